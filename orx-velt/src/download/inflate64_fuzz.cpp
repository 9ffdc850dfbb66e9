// Outside bytes as a raw Deflate64 or Deflate stream (the first byte picks),
// fed in pieces of input-chosen size. No crash; a plain Deflate stream that
// zlib decodes must decode here to the same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "download/inflate64.h"

using namespace velt;

namespace {

constexpr size_t kMaxOut = 4 << 20;

// zlib's raw inflate of the whole input; false for a stream it refuses or
// one that expands beyond kMaxOut.
bool zlib_inflate(const uint8_t* data, size_t size, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  unsigned char buf[1 << 14];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    if (out.size() > kMaxOut) rc = Z_MEM_ERROR;
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;  // needs more input than there is
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool d64 = data[0] & 1;
  const size_t piece = 1 + data[1] % 64;  // input arrives in pieces of this size
  data += 2;
  size -= 2;
  size_t at = 0;
  std::string out;
  Status st = download::inflate_raw(
      [&](uint8_t* b, size_t cap) {
        size_t n = std::min({cap, piece, size - at});
        std::memcpy(b, data + at, n);
        at += n;
        return static_cast<long>(n);
      },
      [&](const uint8_t* d, size_t n) {
        if (out.size() + n > kMaxOut) return Status(fail("too large"));
        out.append(reinterpret_cast<const char*>(d), n);
        return Status::Ok();
      },
      d64);
  if (!d64) {
    std::string ref;
    const bool zok = zlib_inflate(data, size, ref);
    if (zok && (!st || out != ref)) std::abort();
  }
  return 0;
}
