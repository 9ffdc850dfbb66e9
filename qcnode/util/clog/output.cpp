#include "util/clog/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qc::util::clog {

FileRotator::~FileRotator() {
  if (file) std::fclose(file);
}

Result<int64_t> FileRotator::Write(std::string_view p) {
  if (file == nullptr) {
    const int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0755);
    if (fd < 0) {
      // The node library does not end its host's process over a log file:
      // the error goes to standard error and to the caller.
      Error err = Error::Text("open " + Path + ": " + std::strerror(errno));
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return err;
    }
    file = ::fdopen(fd, "a");
    if (file == nullptr) {
      ::close(fd);
      return Error::Text("open " + Path + ": " + std::strerror(errno));
    }
  }
  const size_t n = std::fwrite(p.data(), 1, p.size(), file);
  written += static_cast<int64_t>(n);
  if (MaxSize == 0) MaxSize = kDefaultMaxSize;
  if (!isPreventSplit() && written > MaxSize) {
    std::fflush(file);
    ::fsync(::fileno(file));
    std::fclose(file);
    file = nullptr;
    ++block;
    Path = strfmt::Sprintf("./.logs/%s.%s%06d.log", FName, created, block);
    const int64_t finished = written;
    written = 0;
    const strfmt::Arg arg[] = {finished};
    loggerRuntime().Printf(CL_Main, 15, "fr.written= %d\n", arg);
  }
  if (n < p.size()) return Error::Text("write " + Path + ": short write");
  return static_cast<int64_t>(n);
}

FileRotator& g_file() {
  static auto* f = new FileRotator();
  return *f;
}

}  // namespace qc::util::clog
