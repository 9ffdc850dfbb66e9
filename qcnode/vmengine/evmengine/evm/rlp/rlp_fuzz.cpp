// The RLP decoder on arbitrary input: no crash, and every accepted value
// re-encodes to exactly the bytes it was read from.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace rlp = qc::vmengine::evmengine::evm::rlp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  rlp::Value v;
  if (!rlp::DecodeBytes(in, &v)) {
    auto out = rlp::EncodeToBytes(v);
    if (!out.ok() || *out != std::vector<uint8_t>(data, data + size)) abort();
  }
  rlp::RawValue raw;
  if (!rlp::DecodeBytes(in, &raw) && raw != std::vector<uint8_t>(data, data + size)) abort();
  std::vector<uint64_t> ints;
  if (!rlp::DecodeBytes(in, &ints)) {
    auto out = rlp::EncodeToBytes(ints);
    if (!out.ok() || *out != std::vector<uint8_t>(data, data + size)) abort();
  }
  (void)rlp::CountValues(in);
  auto s = rlp::Split(in);
  (void)s;
  return 0;
}
