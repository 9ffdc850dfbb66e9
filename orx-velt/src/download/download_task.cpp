/*
 * Fetches a game package over HTTP into a part file in the staging directory, checks its digest if
 * one is given, and unpacks or moves it into the game folder, sending progress along the way. The
 * bound commands build the arguments and enter through download_game, which registers the game
 * with the manager, does the work and unregisters it. The control command goes through the same
 * manager, whose flag the transfer loop polls. The part file is the state kept between attempts: a
 * pause or a broken transfer leaves it for resuming, while a cancel or a checksum mismatch deletes
 * it.
 */
#include "download/download_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/fsutil.h"

namespace velt::download {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::path_text;

namespace {

constexpr const char* kTarget = "orx_velt_lib::download";

// `text` is the launch path for Done and the error or state word otherwise; download_game returns
// it to the caller in both cases.
struct Outcome {
  enum Kind { Done, Paused, Cancelled, Failed } kind;
  std::string text;
};

Outcome failed(std::string t) { return Outcome{Outcome::Failed, std::move(t)}; }

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Total size from a Content-Range value "bytes a-b/size"; none for "*" or junk.
std::optional<uint64_t> range_total(const std::string& v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
  size_t slash = v.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string t = v.substr(slash + 1);
  size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  t = t.substr(b, e - b + 1);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  // The largest 64-bit value has 20 digits, so anything longer is refused, even if it is padded
  // with zeros.
  if (t.empty() || t.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since n * 10 + d fits exactly when n is at most
    // (UINT64_MAX - d) / 10.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Start of a Content-Range value "bytes a-b/size"; none when it has no start.
std::optional<uint64_t> range_start(const std::string& v) {
  size_t p = v.find_first_of("0123456789");
  if (p == std::string::npos || v.substr(0, p).find('/') != std::string::npos) return std::nullopt;
  uint64_t n = 0;
  size_t k = p;
  for (; k < v.size() && v[k] >= '0' && v[k] <= '9'; ++k) {
    if (n > UINT64_MAX / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(v[k] - '0');
  }
  if (k >= v.size() || v[k] != '-') return std::nullopt;
  return n;
}

// A missing or non-numeric header gives 0, so a total of 0 in the progress messages can mean that
// the length is not known.
uint64_t parse_u64(const std::optional<std::string>& v) {
  if (!v) return 0;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The version becomes part of a file name, so separators, dot names and a drive prefix such as
// "C:" are refused; "1.2" passes.
bool plain_stem(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.find_first_of("/\\") != std::string::npos || s.find('\0') != std::string::npos) return false;
  if (s.size() >= 2 && s[1] == ':') return false;
  return true;
}

// Closes the descriptor on every early return. close() resets fd to -1, so the destructor does
// nothing after an explicit close.
struct FileCloser {
  int fd = -1;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~FileCloser() { close(); }
};

Outcome run(TaskEnv& env, const DownloadArgs& a, const ControlFlag& flag) {
  lib::ProgressChannel& ch = *a.on_progress;
  auto dirs = resolve_install_dirs(env.shell, a.install_root, a.folder_name, a.game_id);
  if (!dirs) return failed(dirs.error());
  if (!plain_stem(a.version)) return failed("Invalid version for a file name: " + a.version);
  auto launch = launch_path_in(dirs->game, a.launch_path);
  if (!launch) return failed(launch.error());
  // The name carries the version, so a part file of one version is not continued with the bytes of
  // another.
  fs::path part = dirs->staging / (a.version + ".part");
  uint64_t offset = 0;
  {
    // A missing part file only sets `ec`, which leaves the offset at 0 and requests the whole
    // file.
    std::error_code ec;
    auto sz = fs::file_size(part, ec);
    if (!ec) offset = sz;
  }
  platform::HttpHeaders headers;
  if (offset > 0) headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  auto resp = platform::HttpStream::get(a.url, headers, env.http);
  if (!resp) return failed(resp.error());
  auto& http = **resp;
  int status = http.status();
  if (status < 200 || status > 299) return failed("HTTP " + std::to_string(status));

  uint64_t total = 0;
  // A 200 answer to a range request carries the whole body, so the offset goes back to 0 and the
  // part file is truncated below.
  bool resume = status == 206 && offset > 0;
  if (resume) {
    auto cr = http.header("Content-Range");
    if (cr) {
      // Appending a range that does not start at the file's end would corrupt it.
      auto start = range_start(*cr);
      if (start && *start != offset)
        return failed("HTTP 206 range starts at " + std::to_string(*start) + ", expected " + std::to_string(offset));
    }
    std::optional<uint64_t> t = cr ? range_total(*cr) : std::nullopt;
    // The Content-Length of a 206 covers only the remaining bytes: with 500 on disk and 500 to
    // come, the total is 1000.
    total = t ? *t : offset + parse_u64(http.header("Content-Length"));
  } else {
    offset = 0;
    total = parse_u64(http.header("Content-Length"));
  }

  FileCloser file;
  file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC), 0644);
  if (file.fd < 0) return failed(os_error_text(errno));

  uint64_t downloaded = offset;
  auto last = std::chrono::steady_clock::now();
  send_progress(ch, status_progress(a.game_id, "downloading", downloaded, total));

  auto cancel = [&] {
    file.close();
    std::error_code ec;
    fs::remove(part, ec);
    send_progress(ch, status_progress(a.game_id, "cancelled", downloaded, total));
    return Outcome{Outcome::Cancelled, "cancelled"};
  };

  for (;;) {
    auto chunk = http.next_chunk();
    if (chunk && chunk->empty()) break;  // end of body
    // Read before the chunk's error is looked at, so a pause or cancel wins over a failed read. On
    // pause the chunk in hand is dropped unwritten; the next attempt asks for data from the file's
    // end, so it is fetched again.
    uint8_t f = flag->load();
    if (f == kPause) {
      send_progress(ch, status_progress(a.game_id, "paused", downloaded, total));
      file.close();
      return Outcome{Outcome::Paused, "paused"};
    }
    if (f == kCancel) return cancel();
    if (!chunk) return failed(chunk.error());
    if (auto st = platform::write_all(file.fd, chunk->data(), chunk->size()); !st) return failed(st.error());
    downloaded += chunk->size();
    auto now = std::chrono::steady_clock::now();
    // Limits the messages to about ten a second; the "verifying" message after the loop carries
    // the final count.
    if (now - last >= std::chrono::milliseconds(100)) {
      last = now;
      send_progress(ch, status_progress(a.game_id, "downloading", downloaded, total));
    }
  }
  if (flag->load() == kCancel) return cancel();
  file.close();

  send_progress(ch, status_progress(a.game_id, "verifying", downloaded, total));
  if (a.sha256.empty()) {
    env.shell.log_warn(kTarget, "no SHA-256 given for " + a.game_id + "; the package is installed unchecked");
  } else {
    auto digest = sha256_file(part);
    if (!digest) return failed(digest.error());
    if (!hex_equal_ignore_case(*digest, a.sha256)) {
      std::error_code ec;
      // If the bad file stayed, the next attempt would resume from its end and keep the wrong
      // bytes.
      fs::remove(part, ec);
      return failed("Checksum mismatch \xE2\x80\x94 download corrupted");
    }
  }
  // Last look at the flag: from here the old game files are removed, and a cancel no longer stops
  // the installation.
  if (flag->load() == kCancel) return cancel();

  send_progress(ch, status_progress(a.game_id, "extracting", downloaded, total));
  // Comes after the checksum so that a bad download leaves the installed game alone. Staging is
  // spared because it holds the part file about to be installed.
  clear_game_folder(dirs->game, dirs->staging);

  // Without the query, "/game.zip?v=2" is still recognised as a ZIP.
  std::string base = a.url.substr(0, a.url.find('?'));
  if (lower(base).size() >= 4 && lower(base).substr(lower(base).size() - 4) == ".zip") {
    if (auto st = extract_zip(part, dirs->game, env.zip); !st) return failed(st.error());
  } else {
    std::string name = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
    // An address ending in "/" leaves an empty name, which becomes game.bin.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos) name = "game.bin";
    std::error_code ec;
    fs::rename(part, dirs->game / name, ec);
    if (ec) return failed(os_error_text(ec));
  }
  {
    std::error_code ec;
    fs::remove(part, ec);
  }
  DownloadProgress done = status_progress(a.game_id, "done", downloaded, total);
  done.installPath = path_text(dirs->game);
  done.launchPath = path_text(*launch);
  send_progress(ch, done);
  return Outcome{Outcome::Done, path_text(*launch)};
}

}  // namespace

Res<std::string> download_game(TaskEnv& env, const DownloadArgs& a) {
  auto flag = env.manager.register_download(a.game_id);
  if (!flag) {
    send_progress(*a.on_progress, error_progress(a.game_id, flag.error()));
    return fail(flag.error());
  }
  Outcome out = run(env, a, *flag);
  env.manager.unregister_download(a.game_id, *flag);
  if (out.kind == Outcome::Done) return out.text;
  // Paused and cancelled have already sent their own messages in run(), so only failures are
  // reported here; all three still return a failure to the caller.
  if (out.kind == Outcome::Failed) send_progress(*a.on_progress, error_progress(a.game_id, out.text));
  return fail(out.text);
}

void clear_game_folder(const fs::path& game, const fs::path& staging) {
  std::error_code ec;
  fs::directory_iterator it(game, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    // Compares path spelling, not the directory on disk, so `staging` must be written as `game`
    // plus the entry name to be kept.
    if (p == staging) continue;
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

}  // namespace velt::download

#include "lib/dispatcher.h"
#include "lib/json_text.h"

namespace velt::download {

// The handlers keep a pointer to `env`, which must therefore outlive the dispatcher's use of them.
void bind_download_commands(lib::Dispatcher& d, TaskEnv& env) {
  TaskEnv* e = &env;
  d.bind(lib::cmd::download_game, [e](const lib::Args& a) {
    DownloadArgs da{a.channel("onProgress"), a.text("gameId"), a.text("url"), a.text("version"), a.text("sha256"),
                    a.text("launchPath"), a.opt_text("installRoot"), a.opt_text("folderName")};
    return lib::Reply::from(download_game(*e, da));
  });
  d.bind(lib::cmd::control_download, [e](const lib::Args& a) {
    Status st = control_download(e->manager, a.text("gameId"), a.text("action"));
    return st ? lib::Reply::null() : lib::Reply::error(st.error());
  });
  d.bind(lib::cmd::available_disk_space, [](const lib::Args& a) {
    auto free = available_disk_space(a.text("path"));
    return free ? lib::Reply::json(std::to_string(*free)) : lib::Reply::null();
  });
}

}  // namespace velt::download
