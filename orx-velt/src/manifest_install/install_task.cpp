#include "manifest_install/install_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "download/download_task.h"
#include "manifest_install/manifest.h"
#include "platform/fsutil.h"

namespace velt::manifest_install {

namespace fs = std::filesystem;
using download::kCancel;
using download::kPause;
using download::send_progress;
using download::status_progress;
using platform::os_error_text;

namespace {

struct Outcome {
  enum Kind { Done, Paused, Cancelled, Failed } kind;
  std::string text;
};
Outcome failed(std::string t) { return Outcome{Outcome::Failed, std::move(t)}; }

std::string short_hash(const std::string& h) { return (h.size() > 12 ? h.substr(0, 12) : h) + "\xE2\x80\xA6"; }

Outcome run(InstallEnv& env, const InstallArgs& a, const download::ControlFlag& flag) {
  lib::ProgressChannel& ch = *a.on_progress;
  auto dirs = download::resolve_install_dirs(env.shell, a.install_root, a.folder_name, a.game_id);
  if (!dirs) return failed(dirs.error());
  auto launch = download::launch_path_in(dirs->game, a.launch_path);
  if (!launch) return failed(launch.error());
  send_progress(ch, status_progress(a.game_id, "downloading", 0, 0));

  auto resp = platform::HttpStream::get(a.manifest_url, {}, env.http);
  if (!resp) return failed(resp.error());
  auto body = (*resp)->read_all();
  if (!body) return failed(body.error());
  // An error page must never be taken for a (possibly empty) build.
  int status = (*resp)->status();
  if (status < 200 || status > 299) return failed("HTTP " + std::to_string(status) + " fetching manifest");
  auto manifest = decode_manifest(*body);
  if (!manifest) return failed("Invalid manifest: " + manifest.error());

  std::error_code ec;
  bool had_local = fs::exists(fs::symlink_status(dirs->game / kLocalManifestName, ec));
  auto local = read_local_manifest(dirs->game);
  std::string base = blob_base(a.manifest_url);

  std::vector<const ManifestEntry*> fetch;
  uint64_t total = 0;
  for (const auto& e : *manifest) {
    auto it = local.find(e.path);
    if (it == local.end() || it->second != e.hash) {
      fetch.push_back(&e);
      total += e.size;
    }
  }
  uint64_t downloaded = 0;
  auto last = std::chrono::steady_clock::now();
  send_progress(ch, status_progress(a.game_id, "downloading", 0, total));

  for (const ManifestEntry* e : fetch) {
    fs::path finished = dirs->staging / e->hash;
    if (fs::exists(finished, ec)) continue;
    fs::path part = dirs->staging / (e->hash + ".part");
    uint64_t existing = 0;
    if (auto sz = fs::file_size(part, ec); !ec) existing = sz;
    platform::HttpHeaders headers;
    if (existing > 0) headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
    auto blob = platform::HttpStream::get(base + "/" + e->hash, headers, env.http);
    if (!blob) return failed(blob.error());
    int st = (*blob)->status();
    if (st < 200 || st > 299) return failed("HTTP " + std::to_string(st) + " fetching blob " + short_hash(e->hash));
    bool resume = existing > 0 && st == 206;
    if (resume) {
      auto cr = (*blob)->header("Content-Range");
      if (cr && cr->find("bytes " + std::to_string(existing) + "-") != 0)
        return failed("HTTP 206 range does not start at " + std::to_string(existing) + " for blob " + short_hash(e->hash));
    } else {
      fs::remove(part, ec);
    }
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return failed(os_error_text(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    for (;;) {
      auto chunk = (*blob)->next_chunk();
      if (chunk && chunk->empty()) break;
      uint8_t f = flag->load();
      if (f == kPause) {
        send_progress(ch, status_progress(a.game_id, "paused", downloaded, total));
        return Outcome{Outcome::Paused, "paused"};
      }
      if (f == kCancel) {
        send_progress(ch, status_progress(a.game_id, "cancelled", downloaded, total));
        return Outcome{Outcome::Cancelled, "cancelled"};
      }
      if (!chunk) return failed(chunk.error());
      if (auto w = platform::write_all(fd, chunk->data(), chunk->size()); !w) return failed(w.error());
      downloaded += chunk->size();
      auto now = std::chrono::steady_clock::now();
      if (now - last >= std::chrono::milliseconds(100)) {
        last = now;
        send_progress(ch, status_progress(a.game_id, "downloading", downloaded, total));
      }
    }
    if (flag->load() == kCancel) {
      send_progress(ch, status_progress(a.game_id, "cancelled", downloaded, total));
      return Outcome{Outcome::Cancelled, "cancelled"};
    }
    auto digest = download::sha256_file(part);
    if (!digest) return failed(digest.error());
    if (!download::hex_equal_ignore_case(*digest, e->hash)) {
      fs::remove(part, ec);
      return failed("Checksum mismatch for blob " + short_hash(e->hash));
    }
    fs::rename(part, finished, ec);
    if (ec) return failed(os_error_text(ec));
  }

  // Every blob must be present before the game folder is touched.
  std::map<std::string, size_t> uses;
  for (const ManifestEntry* e : fetch) {
    if (!fs::exists(dirs->staging / e->hash, ec)) return failed("blob " + short_hash(e->hash) + " is missing");
    uses[e->hash]++;
  }
  send_progress(ch, status_progress(a.game_id, "extracting", downloaded, total));

  if (had_local) {
    std::set<std::string> keep;
    for (const auto& e : *manifest) keep.insert(e.path);
    for (const auto& [path, hash] : local)
      if (!keep.count(path)) fs::remove(entry_target(dirs->game, path), ec);
  } else {
    download::clear_game_folder(dirs->game, dirs->staging);
  }

  for (const ManifestEntry* e : fetch) {
    fs::path target = entry_target(dirs->game, e->path);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return failed(os_error_text(ec));
    fs::path blob = dirs->staging / e->hash;
    // Several entries may share one blob: copy it for all but its last use.
    if (--uses[e->hash] > 0) {
      fs::copy_file(blob, target, fs::copy_options::overwrite_existing, ec);
    } else {
      fs::rename(blob, target, ec);
    }
    if (ec) return failed(os_error_text(ec));
  }
  if (auto w = write_local_manifest(dirs->game, *manifest); !w) return failed(w.error());

  download::DownloadProgress done = status_progress(a.game_id, "done", downloaded, total);
  done.installPath = platform::path_text(dirs->game);
  done.launchPath = platform::path_text(*launch);
  send_progress(ch, done);
  return Outcome{Outcome::Done, platform::path_text(*launch)};
}

}  // namespace

Res<std::string> install_game_manifest(InstallEnv& env, const InstallArgs& a) {
  auto flag = env.manager.register_download(a.game_id);
  if (!flag) {
    send_progress(*a.on_progress, download::error_progress(a.game_id, flag.error()));
    return fail(flag.error());
  }
  Outcome out = run(env, a, *flag);
  env.manager.unregister_download(a.game_id, *flag);
  if (out.kind == Outcome::Done) return out.text;
  if (out.kind == Outcome::Failed) send_progress(*a.on_progress, download::error_progress(a.game_id, out.text));
  return fail(out.text);
}

}  // namespace velt::manifest_install

#include "lib/dispatcher.h"

namespace velt::manifest_install {

void bind_manifest_commands(lib::Dispatcher& d, InstallEnv& env) {
  InstallEnv* e = &env;
  d.bind(lib::cmd::install_game_manifest, [e](const lib::Args& a) {
    InstallArgs ia{a.channel("onProgress"), a.text("gameId"), a.text("manifestUrl"), a.text("launchPath"),
                   a.opt_text("installRoot"), a.opt_text("folderName")};
    return lib::Reply::from(install_game_manifest(*e, ia));
  });
}

}  // namespace velt::manifest_install
