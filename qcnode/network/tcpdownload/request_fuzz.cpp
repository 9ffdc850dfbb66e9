// Request frames from outside bytes, as a server reads them: a frame that
// reads encodes back to the bytes it consumed, and a refused length never
// produced a buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "network/tcpdownload/wire.h"

using namespace qc::network::tcpdownload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src(ByteView(data, size));
  Bytes req;
  uint64_t big = 0;
  if (qc::Error err = ReadRequestFrame(src, req, MAX_REQUEST_SIZE, &big)) {
    if (big != 0 && (big <= MAX_REQUEST_SIZE || !req.empty())) __builtin_trap();
    return 0;
  }
  const Bytes again = EncodeRequestFrame(req);
  if (again.size() != size - src.Left() || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
  return 0;
}
