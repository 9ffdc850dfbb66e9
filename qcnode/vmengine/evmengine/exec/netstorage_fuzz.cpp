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
  ve::exec::NsReadFn read = [&](uint8_t* p, size_t n) -> qc::Result<size_t> {
    const size_t k = std::min(n, size - pos);
    if (k > 0) std::memcpy(p, data + pos, k);
    pos += k;
    return k;
  };
  ve::exec::NsBytes buf(size > 0 ? 1 + data[0] % 61 : 16);
  auto m = ve::exec::ReadFrame(read, buf);
  if (!m.ok()) {
    (void)ve::exec::DecodeMsg({data, size});
    return 0;
  }
  auto again = ve::exec::EncodeMsg(*m);
  if (!again.ok()) __builtin_trap();
  auto back = ve::exec::DecodeMsg(*again);
  if (!back.ok() || !(*back == *m)) __builtin_trap();
  return 0;
}
