/*
 * Reads, replaces and appends to whole files. Both writers push their content through writePieces,
 * announce their steps to a callback and end by syncing the parent folder where a name was added
 * or changed. They differ in recovery: ReplaceFile drops its temporary file, while AppendToFile
 * works in place and cuts the file back to the size it had at the start.
 */
#include "util/osfile/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qc::util::osfile {
namespace {

std::function<void(int)> replaceHook;
std::atomic<uint64_t> replaceCounter{0};

Error replaceErr(const char* what, const std::string& path, int e) {
  return Error::Text(std::string(what) + " " + path + ": " + std::strerror(e));
}

// Before a step that changes the disk: the process-wide hook, then the
// call's own one (not at the close).
struct ReplaceSteps {
  const std::function<void()>& own;
  int n = 0;
  // The number passed to the hook counts the close too, the caller's callback does not see it:
  // with one piece the hook gets 0 to 5 and the callback runs five times.
  void operator()(bool close = false) {
    if (replaceHook) replaceHook(n);
    ++n;
    if (!close && own) own();
  }
};

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Syncs the folder `dir` (a file system that cannot sync a folder, EINVAL,
// has nothing more to do).
Error syncFolder(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return replaceErr("open folder", dir, errno);
  const int synced = ::fsync(dfd);
  // Saved here because close may overwrite errno.
  const int e = errno;
  ::close(dfd);
  if (synced != 0 && e != EINVAL) return replaceErr("sync folder", dir, e);
  return {};
}

constexpr size_t kPiece = size_t{1} << 20;

// Writes `content` to `fd` in pieces of at most kPiece, `step` before each.
Error writePieces(int fd, const std::string& path, std::string_view content, const std::function<void()>& step) {
  // Content of 2.5 MiB and one byte goes out as 1 MiB, 1 MiB and 512 KiB plus one byte, if no
  // write falls short. Empty content makes no write and no step.
  size_t off = 0;
  // Bounded: every pass writes at least one byte or ends the loop.
  while (off < content.size()) {
    step();
    const ssize_t n = ::write(fd, content.data() + off, std::min(kPiece, content.size() - off));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO is reported for it.
    if (n <= 0) return replaceErr("write", path, n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Text("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::Text("read " + path + ": failed");
  return ss.str();
}

void SetReplaceStepHook(std::function<void(int step)> hook) { replaceHook = std::move(hook); }

Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                  const std::function<void()>& ownStep) {
  // The process id keeps names apart between running processes, the counter between calls in this
  // one. O_EXCL below turns a name that already exists into an error instead of reusing that file.
  const std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(replaceCounter.fetch_add(1));
  ReplaceSteps step{ownStep};
  step();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return replaceErr("create", tmp, errno);
  Error err;
  if (::fchmod(fd, mode) != 0) err = replaceErr("chmod", tmp, errno);
  if (!err) err = writePieces(fd, tmp, content, [&] { step(); });
  if (!err) {
    step();
    if (::fsync(fd) != 0) err = replaceErr("sync", tmp, errno);
  }
  if (!err) step(true);
  // Closes on every path, but its error counts only when nothing failed earlier, so the first
  // cause is reported.
  if (::close(fd) != 0 && !err) err = replaceErr("close", tmp, errno);
  if (!err) {
    step();
    if (::rename(tmp.c_str(), path.c_str()) != 0) err = replaceErr("rename", path, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  step();
  return syncFolder(parentOf(path));
}

Error AppendToFile(const std::string& path, std::string_view content, mode_t mode, const std::function<void()>& step) {
  auto own = [&] {
    if (step) step();
  };
  own();
  // Made here (O_EXCL) or there before: only a new file needs its folder synced.
  bool made = true;
  // Trying O_EXCL first tells a new file from an existing one in one atomic step. The second open
  // has no O_CREAT, so a file removed in between gives an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return replaceErr("open", path, errno);
  // The size must be taken before the first write, as it is the length a failed append returns to.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error err = replaceErr("stat", path, errno);
    ::close(fd);
    return err;
  }
  Error err;
  if (made && ::fchmod(fd, mode) != 0) err = replaceErr("chmod", path, errno);
  if (!err) err = writePieces(fd, path, content, own);
  if (!err) {
    own();
    if (::fdatasync(fd) != 0) err = replaceErr("sync", path, errno);
  }
  // If a 5-byte file may grow to 100 bytes and 1000 are appended, 95 can land before a write is
  // refused; the cut brings it back to 5.
  if (err && ::ftruncate(fd, st.st_size) != 0)
    err = Error::Text(err.text() + "; cutting it back to " + std::to_string(st.st_size) +
                      " bytes failed: " + std::strerror(errno));
  if (::close(fd) != 0 && !err) err = replaceErr("close", path, errno);
  if (err || !made) return err;
  own();
  return syncFolder(parentOf(path));
}

}  // namespace qc::util::osfile
