/*
 * Fills buffers from getrandom and, separately, draws 32-bit numbers from a Mersenne Twister
 * seeded once per thread.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "platform/fsutil.h"

namespace velt::platform {

Status secure_random(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("random source unavailable: " + os_error_text(errno));
    }
    // getrandom may deliver fewer bytes than asked for, so the loop asks again for the rest.
    out += got;
    n -= static_cast<size_t>(got);
  }
  return Status::Ok();
}

uint32_t random_u32() {
  thread_local std::mt19937 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }());
  return static_cast<uint32_t>(gen());
}

}  // namespace velt::platform
