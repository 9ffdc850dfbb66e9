/*
 * Seals secret bytes with AES-GCM and opens them again, under a key that comes either from this
 * process's settings or from a key file. Each seal or unseal fetches the key through
 * LoadHostKeySealingKey, uses it once and wipes its local copy. The secret-key functions are thin
 * wrappers over the byte functions, adding a fixed size on the way back. One mutex guards the key
 * and path settings; it is not recursive, so no function may call another locking one while
 * holding it.
 */
#include "ledger/store/hostkeyseal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "crypto/bigint.h"
#include "crypto/rand/rand.h"
#include "types/keystore/keystore.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::store {

namespace {
constexpr size_t kNonceLen = 12;

// An empty file means the default path, which is worked out at each lookup and not stored here, so
// a changed environment variable takes effect on the next call.
struct SealSettings {
  std::mutex mu;
  std::optional<SealingKey> key;
  std::string file;
};
SealSettings& settings() {
  static SealSettings s;
  return s;
}

// An empty variable counts as unset. With only HOME=/home/u the result is
// /home/u/.config/qcnode/hostkey.seal; with neither variable it is ./.config/qcnode/hostkey.seal,
// relative to the working directory.
std::string defaultKeyFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.config";
  }
  return base + "/qcnode/hostkey.seal";
}

// Reads errno, so it belongs directly after the failed call.
Error sysError(const char* what, const std::string& path) {
  return Error::Text(util::strfmt::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

Result<SealingKey> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("cannot open sealing key file", path);
  SealingKey k{};
  ssize_t n = ::read(fd, k.data(), k.size());
  ::close(fd);
  // A file of 31 bytes gives n = 31 and a failed read gives -1; both end in this error, so a
  // partly filled key is not returned.
  if (n != static_cast<ssize_t>(k.size())) return Error::Text("invalid sealing key file " + path);
  return k;
}

Result<SealingKey> createKeyFile(const std::string& path) {
  std::error_code ec;
  // The error code is ignored because a folder that could not be made shows up as the failure of
  // the open below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // O_EXCL makes creation fail if the file has appeared since the caller's stat, so an existing
  // key is not overwritten. The loser of such a race reads the file that is there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return readKeyFile(path);
    return sysError("cannot create sealing key file", path);
  }
  SealingKey k{};
  Error err = crypto::rand::ReadFull(crypto::rand::Reader(), k);
  // The key is returned only after fsync succeeds, so nothing gets sealed under a key that was not
  // yet flushed.
  bool ok = !err && ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // A short file left behind would make each later load fail as invalid, since creation is tried
  // only when the path is absent.
  if (!ok) {
    ::unlink(path.c_str());
    crypto::Wipe(k);
    return err ? err : sysError("cannot write sealing key file", path);
  }
  return k;
}
}  // namespace

void SetHostKeySealingKey(const std::optional<SealingKey>& key) {
  std::lock_guard lock(settings().mu);
  settings().key = key;
}

void SetHostKeyFile(const std::string& path) {
  std::lock_guard lock(settings().mu);
  settings().file = path;
}

std::string GetHostKeyFile() {
  std::lock_guard lock(settings().mu);
  return settings().file.empty() ? defaultKeyFile() : settings().file;
}

Result<SealingKey> LoadHostKeySealingKey(bool create) {
  {
    // The inner scope releases the mutex before GetHostKeyFile locks it again; holding it across
    // that call would deadlock.
    std::lock_guard lock(settings().mu);
    if (settings().key) return *settings().key;
  }
  const std::string path = GetHostKeyFile();
  struct stat st {};
  if (!create || ::stat(path.c_str(), &st) == 0) return readKeyFile(path);
  return createKeyFile(path);
}

std::string HostKeySealSource() {
  {
    std::lock_guard lock(settings().mu);
    if (settings().key) return "the host-key sealing key set in this process";
  }
  return "the host-key seal file " + GetHostKeyFile();
}

Result<types::Bytes> SealHostBytes(types::ByteView plain, types::ByteView aad) {
  Result<SealingKey> key = LoadHostKeySealingKey();
  if (!key.ok()) return key.error();
  // The header is built in place: format byte at 0, nonce at 1 to 12. Ciphertext and tag are
  // appended later, so 32 plain bytes give 1 + 12 + 32 + 16 = 61.
  types::Bytes out(1 + kNonceLen);
  out[0] = SealedHostKeyFormat;
  if (Error e = crypto::rand::ReadFull(crypto::rand::Reader(), std::span<uint8_t>(out.data() + 1, kNonceLen))) {
    crypto::Wipe(*key);
    return e;
  }
  Result<types::Bytes> sealed = types::keystore::SealAESGCM(*key, types::ByteView(out.data() + 1, kNonceLen), plain, aad);
  // Wiping comes before the result is examined, so success and failure both pass through it.
  crypto::Wipe(*key);
  if (!sealed.ok()) return sealed.error();
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<types::Bytes> UnsealHostBytes(types::ByteView sealed, types::ByteView aad) {
  // The bound is 61 - 32 = 29 bytes, which is format, nonce and tag around an empty plaintext. The
  // size test must come first, as it keeps sealed[0] and both subspans within range.
  if (sealed.size() < SealedHostKeySize - types::VSecretKeySize || sealed[0] != SealedHostKeyFormat)
    return Error::Text("invalid sealed host key");
  Result<SealingKey> key = LoadHostKeySealingKey(false);
  if (!key.ok()) return key.error();
  Result<types::Bytes> plain =
      types::keystore::OpenAESGCM(*key, sealed.subspan(1, kNonceLen), sealed.subspan(1 + kNonceLen), aad);
  crypto::Wipe(*key);
  return plain;
}

Result<types::Bytes> SealHostSecretKey(const types::VSecretKey& vsk, types::ByteView aad) {
  return SealHostBytes(vsk.Bytes(), aad);
}

Result<types::VSecretKey> UnsealHostSecretKey(types::ByteView sealed, types::ByteView aad) {
  // The exact size matters for the copy below: 61 - 1 - 12 - 16 leaves 32 plain bytes, just what
  // vsk holds.
  if (sealed.size() != SealedHostKeySize || sealed[0] != SealedHostKeyFormat)
    return Error::Text("invalid sealed host key");
  Result<types::Bytes> plain = UnsealHostBytes(sealed, aad);
  if (!plain.ok()) return plain.error();
  types::VSecretKey vsk{};
  std::copy(plain->begin(), plain->end(), vsk.begin());
  crypto::Wipe(*plain);
  return vsk;
}

}  // namespace qc::ledger::store
