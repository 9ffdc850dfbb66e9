/*
 * Supports a download from its start to its launch path: control flags by game id, progress
 * records as JSON, install folders, file hashing, path checks and free space. A task registers its
 * id, receives a shared flag to watch, and unregisters with that same flag. Meanwhile
 * control_download changes the flag through set_flag. The mutex guards the map; the flag itself is
 * atomic, so it can be read without the lock.
 */
#include "download/manager.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/disk_space.h"
#include "platform/fsutil.h"

namespace velt::download {

namespace fs = std::filesystem;
using platform::os_error_text;

Res<ControlFlag> DownloadManager::register_download(const std::string& game_id) {
  std::lock_guard lk(mu_);
  if (flags_.count(game_id)) return fail(kAlreadyRunning);
  auto f = std::make_shared<std::atomic<uint8_t>>(kRun);
  flags_[game_id] = f;
  return f;
}

// Compares the flag as well as the id, so a late call with an older flag cannot remove the entry
// of a newer task.
void DownloadManager::unregister_download(const std::string& game_id, const ControlFlag& flag) {
  std::lock_guard lk(mu_);
  auto it = flags_.find(game_id);
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

// Returns false if the id has no running download. Only the latest value is kept.
bool DownloadManager::set_flag(const std::string& game_id, uint8_t value) {
  std::lock_guard lk(mu_);
  auto it = flags_.find(game_id);
  if (it == flags_.end()) return false;
  it->second->exchange(value);
  return true;
}

// The ordered type keeps the keys in the order written here. Texts go through lossy_utf8 first,
// because dump throws on invalid UTF-8. Optional fields that are unset leave no key.
std::string progress_json(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["gameId"] = platform::lossy_utf8(p.gameId);
  j["status"] = p.status;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  if (p.installPath) j["installPath"] = platform::lossy_utf8(*p.installPath);
  if (p.launchPath) j["launchPath"] = platform::lossy_utf8(*p.launchPath);
  if (p.message) j["message"] = platform::lossy_utf8(*p.message);
  return j.dump();
}

DownloadProgress status_progress(const std::string& game_id, const char* status, uint64_t downloaded, uint64_t total) {
  DownloadProgress p;
  p.gameId = game_id;
  p.status = status;
  p.downloaded = downloaded;
  p.total = total;
  return p;
}

DownloadProgress error_progress(const std::string& game_id, const std::string& message) {
  DownloadProgress p = status_progress(game_id, "error", 0, 0);
  p.message = message;
  return p;
}

// The result of send is dropped, so a record that cannot be delivered does not stop the download.
void send_progress(lib::ProgressChannel& ch, const DownloadProgress& p) { (void)ch.send(progress_json(p)); }

// "My Game!" becomes "My-Game-" and then, with outer dashes trimmed, "My-Game". If only dashes
// remain, the game id is returned as it is, which is why the caller still checks the name.
std::string folder_name_for(const std::optional<std::string>& folder_name, const std::string& game_id) {
  if (!folder_name) return game_id;
  const std::string& src = *folder_name;
  std::string out;
  for (size_t k = 0; k < src.size();) {
    unsigned char c = static_cast<unsigned char>(src[k]);
    // One "-" per character, also for a character of several bytes.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A character cut off at the end of the text is taken as single bytes, so substr and k stay in
    // range.
    if (k + len > src.size()) len = 1;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '-';
    k += len;
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return game_id;
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

namespace {
// Accepts only what stays a single folder name when joined to a path: no separators, dot names,
// NUL or drive prefix such as "C:".
bool plain_component(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos) return false;
  if (s.find('\0') != std::string::npos) return false;
  if (s.size() >= 2 && s[1] == ':') return false;
  return true;
}

bool blank(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}
}  // namespace

Res<InstallDirs> resolve_install_dirs(lib::Shell& shell, const std::optional<std::string>& install_root,
                                      const std::optional<std::string>& folder_name, const std::string& game_id) {
  fs::path root;
  // An install root of nothing but white space counts as unset.
  if (install_root && !blank(*install_root)) {
    root = *install_root;
  } else {
    auto d = shell.app_data_dir();
    if (!d) return fail(d.error());
    root = *d;
  }
  std::string name = folder_name_for(folder_name, game_id);
  if (!plain_component(name)) return fail("Invalid game id for a folder name: " + game_id);
  InstallDirs dirs;
  dirs.game = root / "games" / name;
  dirs.staging = dirs.game / ".download";
  std::error_code ec;
  // Creates the game folder along with the staging folder inside it; folders that already exist
  // are no error.
  fs::create_directories(dirs.staging, ec);
  if (ec) return fail(os_error_text(ec));
  return dirs;
}

Res<std::string> sha256_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 65536);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool hex_equal_ignore_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Works on the text alone and does not look at the disk. Any ".." is refused, even in "bin/../x",
// which would stay inside the folder.
Res<fs::path> launch_path_in(const fs::path& game_folder, const std::string& launch_path) {
  const std::string bad = "Invalid launch path: " + launch_path;
  if (!launch_path.empty() && (launch_path[0] == '/' || launch_path[0] == '\\')) return fail(bad);
  if (launch_path.size() >= 2 && launch_path[1] == ':') return fail(bad);
  fs::path out = game_folder;
  for (const auto& comp : platform::path_components(launch_path)) {
    if (comp == "..") return fail(bad);
    out /= comp;
  }
  return out;
}

Status control_download(DownloadManager& m, const std::string& game_id, const std::string& action) {
  uint8_t v;
  if (action == "pause") v = kPause;
  else if (action == "resume") v = kRun;
  else if (action == "cancel") v = kCancel;
  else return fail("Unknown action: " + action);
  // The result is ignored, so an action for a game without a running download still succeeds.
  m.set_flag(game_id, v);
  return Status::Ok();
}

std::optional<uint64_t> available_disk_space(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The folder may not exist yet, so this climbs to the nearest ancestor whose status can be read.
  // A relative path with no existing part ends at an empty parent and gives no answer.
  fs::path probe = path;
  for (;;) {
    std::error_code ec;
    (void)fs::status(probe, ec);
    if (!ec) break;
    fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) return std::nullopt;
    probe = parent;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(probe, ec);
  if (ec) return std::nullopt;
  return platform::free_bytes_for(abs.lexically_normal(), platform::mounted_volumes());
}

}  // namespace velt::download
