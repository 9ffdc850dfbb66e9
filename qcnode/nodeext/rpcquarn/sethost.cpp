/*
 * Checks a one-time password against a secret file: it opens the file, judges type, mode and size,
 * reads it, strips line ends and compares. Every failure returns the same error, so the caller
 * cannot tell a missing file from a wrong password.
 */
#include "nodeext/rpcquarn/sethost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qc::nodeext::rpcquarn {

qc::Error CheckSetHostOtp(const std::string& folder, std::string_view otp) {
  const qc::Error refused = qc::Error::Text("invalid one-time password");
  if (folder.empty() || otp.empty()) return refused;
  const std::string path = folder + "/" + kSetHostSecretFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refused;
  struct stat st {};
  std::string secret;
  // fstat asks the open descriptor, so the mode judged belongs to the file being read. Mode 0640
  // is refused: 0640 & 077 leaves 040.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size > 0 &&
      st.st_size <= 4096) {
    secret.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, secret.data(), secret.size());
    secret.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) return refused;
  // Constant time over the secret's length; a length mismatch still walks it.
  unsigned char diff = secret.size() == otp.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    const unsigned char o = i < otp.size() ? static_cast<unsigned char>(otp[i]) : 0;
    diff |= static_cast<unsigned char>(secret[i]) ^ o;
  }
  return diff == 0 ? qc::Error() : refused;
}

}  // namespace qc::nodeext::rpcquarn
