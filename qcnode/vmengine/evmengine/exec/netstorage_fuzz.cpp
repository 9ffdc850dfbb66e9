// Storage-client frames from arbitrary bytes: a length, then a message
// stream, read in pieces as a connection delivers them. No crash, no
// allocation beyond the frame cap; a message that decodes encodes back to
// a stream that decodes to the same message.
#include <cstdint>
#include <cstring>

#include "vmengine/evmengine/exec/netstorage.h"

namespace ve = qc::vmengine::evmengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  ve::NsReadFn read = [&](uint8_t* p, size_t n) -> qc::Result<size_t> {
    const size_t k = std::min(n, size - pos);
    if (k > 0) std::memcpy(p, data + pos, k);
    pos += k;
    return k;
  };
  ve::NsBytes buf(size > 0 ? 1 + data[0] % 61 : 16);
  auto m = ve::ReadFrame(read, buf);
  if (!m.ok()) {
    (void)ve::DecodeMsg({data, size});
    return 0;
  }
  auto again = ve::EncodeMsg(*m);
  if (!again.ok()) __builtin_trap();
  auto back = ve::DecodeMsg(*again);
  if (!back.ok() || !(*back == *m)) __builtin_trap();
  return 0;
}
