/*
 * Writes the new contents to a uniquely named temporary file beside the target, then syncs, closes
 * and renames it, and syncs the folder last. Until the rename, errors go through one cleanup
 * lambda that owns the descriptor and the temporary name.
 */
#include "util/osfile/replacefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qc::util::osfile {
namespace {

Error replaceErr(const char* what, const std::string& path, int err) {
  return Error::Text(std::string(what) + " " + path + ": " + std::strerror(err));
}

// The folder that holds `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode, const std::function<void()>& step) {
  auto at = [&step] {
    if (step) step();
  };
  std::string tmp = path + ".tmp-XXXXXX";
  at();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return replaceErr("cannot create temporary file for", path, errno);
  // Reads errno before close and unlink can overwrite it, so it must be called directly after the
  // call that failed.
  auto fail = [&](const char* what) {
    const Error err = replaceErr(what, tmp, errno);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // mkstemp creates the file with mode 0600; fchmod sets the wanted bits regardless of the process
  // mask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("cannot set mode of");
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t done = 0; done < data.size();) {
    at();
    const ssize_t n = ::write(fd, data.data() + done, std::min(kPiece, data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<size_t>(n);
  }
  at();
  if (::fsync(fd) != 0) return fail("cannot sync");
  const int closed = ::close(fd);
  // Cleared before the result is checked, so that fail does not close a number another thread may
  // have been given since.
  fd = -1;
  if (closed != 0) return fail("cannot close");
  at();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return replaceErr("cannot replace", path, err);
  }
  // The rename is in the folder's entries: sync them too. A file system
  // that cannot sync a folder (EINVAL) has nothing more to do.
  at();
  const std::string dir = folderOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error comes after the rename: the path already holds the new contents.
  if (dfd < 0) return replaceErr("cannot open folder", dir, errno);
  const bool synced = ::fsync(dfd) == 0 || errno == EINVAL;
  const int syncErr = errno;
  ::close(dfd);
  if (!synced) return replaceErr("cannot sync folder", dir, syncErr);
  return {};
}

}  // namespace qc::util::osfile
