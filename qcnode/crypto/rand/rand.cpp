/*
 * Serves random bytes from getrandom(2) through one shared reader, and repeats reads on a given
 * reader until a buffer is full.
 */
#include "crypto/rand/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace qc::crypto::rand {
namespace {

class cryptoReader_t final : public IReader {
 public:
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    std::lock_guard<std::mutex> lock(mtx_);
    size_t done = 0;
    while (done < buf.size()) {
      // getrandom may deliver fewer bytes than asked, so each pass requests only the rest; an
      // interrupted call is simply repeated.
      ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error::Text(std::string("getrandom: ") + std::strerror(errno));
        return done;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  std::mutex mtx_;
};

}  // namespace

IReader& Reader() {
  static cryptoReader_t reader;
  return reader;
}

Error ReadFull(IReader& r, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    Error err;
    size_t n = r.Read(buf.subspan(done), err);
    done += n;
    // A full buffer wins over an error that came with its last bytes.
    if (done >= buf.size()) return Error();
    if (err) return err;
    // Without this exit, a source giving neither bytes nor an error would loop forever.
    if (n == 0) return Error::Text("unexpected EOF");
  }
  return Error();
}

}  // namespace qc::crypto::rand
