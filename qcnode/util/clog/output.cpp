/*
 * Appends bytes to the current path, opening it on demand, and moves on to a numbered path once
 * the running total passes the limit. A descriptor of -1 is the one sign that a file must be
 * opened, so a failed open is tried again by the next Write, and a rotation leaves the new file
 * uncreated until then.
 */
#include "util/clog/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qc::util::clog {

FileRotator::~FileRotator() {
  if (file >= 0) ::close(file);
}

Result<int64_t> FileRotator::Write(std::string_view p) {
  if (file < 0) {
    file = ::open(Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0755);
    if (file < 0) {
      // The node library does not end its host's process over a log file:
      // the error goes to standard error and to the caller.
      Error err = Error::Text("open " + Path + ": " + std::strerror(errno));
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return err;
    }
  }
  size_t n = 0;
  int werr = 0;
  while (n < p.size()) {
    const ssize_t w = ::write(file, p.data() + n, p.size() - n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      werr = w < 0 ? errno : EIO;
      break;
    }
    n += static_cast<size_t>(w);
  }
  // Bytes that went out before a failure still count toward the limit.
  written += static_cast<int64_t>(n);
  Error err;
  if (werr != 0) err = Error::Text("write " + Path + ": " + std::strerror(werr));
  if (MaxSize == 0) MaxSize = kDefaultMaxSize;
  // Checked after the whole chunk is out, so no chunk is split across two files.
  if (!isPreventSplit() && written > MaxSize) {
    ::fsync(file);
    ::close(file);
    file = -1;
    ++block;
    Path = strfmt::Sprintf("./.logs/%s.%s%06d.log", FName, created, block);
    const int64_t finished = written;
    written = 0;
    const strfmt::Arg arg[] = {finished};
    loggerRuntime().Printf(CL_Main, 15, "fr.written= %d\n", arg);
  }
  if (err) return err;
  return static_cast<int64_t>(n);
}

FileRotator& g_file() {
  // Never deleted, so it stays usable while the process exits.
  static auto* f = new FileRotator();
  return *f;
}

}  // namespace qc::util::clog
