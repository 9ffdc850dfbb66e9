// Small file writes of the importer: whole files and appended lines, with
// the permissions the importer's files are made with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "util/cerrors/error.h"

namespace qc::nodeext::immigratenode {

// Writes all of `data` to `fd`; false on the first failed write.
inline bool writeAllTo(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  // Each pass writes at least one byte or fails, so the count bounds it.
  for (size_t passes = 0; off < data.size() && passes <= data.size(); ++passes) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return off == data.size();
}

// Opens `path` write-only with `flags` added (created 0644), writes all of
// `data` and closes it; the system's text on failure.
inline Error writeFileWith(const std::string& path, std::span<const uint8_t> data, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return Error::Text("open " + path + ": " + std::strerror(errno));
  const bool ok = writeAllTo(fd, data);
  const int werr = errno;
  if (::close(fd) != 0 && ok) return Error::Text("close " + path + ": " + std::strerror(errno));
  if (!ok) return Error::Text("write " + path + ": " + std::strerror(werr));
  return {};
}

inline std::span<const uint8_t> textBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qc::nodeext::immigratenode
