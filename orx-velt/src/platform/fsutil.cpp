/*
 * Turns errno values into texts, checks and repairs UTF-8, and reads and replaces files through
 * raw descriptors. Both UTF-8 functions walk the text with one shared sequence decoder, so they
 * agree on what is valid. The replacing write builds on write_all and moves its temporary file
 * into place only after each earlier step has succeeded.
 */
#include "platform/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace velt::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // On Linux the values of these two categories are errno numbers; other categories have their own
  // numbering and texts.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

namespace {
// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t utf8_seq(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // Tested before the continuation bytes are read, so a sequence cut off at the end never reads
  // past the text.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0 in two bytes, although values below 0x80 take one.
  // The next line rejects surrogates, such as ED A0 80, which decodes to 0xD800.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (!n) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text right after a bad byte is kept; a cut-off E2 82
      // gives two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The extra round at i == path.size() ends the last component; "a//./b" gives "a" and "b".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view comp = path.substr(start, i - start);
      start = i + 1;
      if (!comp.empty() && comp != ".") out.emplace_back(comp);
    }
  }
  return out;
}

Res<std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // write may accept only part of the data, so the loop goes on from the first unwritten byte.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status write_file_atomic(const std::filesystem::path& p, std::string_view data, unsigned mode) {
  auto dir = p.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // O_EXCL makes a name that is already taken an error and leaves that file alone.
  auto tmp = dir / ("." + p.filename().string() + "." + std::to_string(random_u32()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  Status st = write_all(fd, data.data(), data.size());
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (st && ::fsync(fd) != 0) st = fail(os_error_text(errno));
  if (::close(fd) != 0 && st) st = fail(os_error_text(errno));
  if (st && ::rename(tmp.c_str(), p.c_str()) != 0) st = fail(os_error_text(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The new content is already in place, so a failure to flush the folder is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

}  // namespace velt::platform
