#include "lib/game_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "lib/json_text.h"
#include "platform/fsutil.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"

namespace velt::lib {

namespace fs = std::filesystem;
using platform::os_error_text;

void SessionWatchers::started() {
  std::lock_guard lk(mu_);
  ++running_;
}

void SessionWatchers::ended() {
  {
    std::lock_guard lk(mu_);
    --running_;
  }
  cv_.notify_all();
}

bool SessionWatchers::wait_all(int seconds) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return running_ == 0; });
}

std::vector<std::string> achievement_keys(const std::string& text) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    size_t b = line.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \t\r\n\v\f");
    std::string key = line.substr(b, e - b + 1);
    if (seen.insert(key).second) keys.push_back(key);
  }
  return keys;
}

namespace {

uint32_t unpredictable_u32() {
  uint32_t v = 0;
  if (!platform::secure_random(reinterpret_cast<uint8_t*>(&v), sizeof v)) v = platform::random_u32();
  return v;
}

struct Watch {
  platform::Process proc;
  Shell* shell;
  SessionWatchers* watchers;
  std::optional<fs::path> dlc_path;
  std::optional<std::string> game_id;
  std::optional<fs::path> achievements_path;
  fs::path session_dir;
  uint64_t started_at;
  std::chrono::steady_clock::time_point start;
};

void game_session_watcher(Watch w) {
  (void)w.proc.wait();
  std::error_code ec;
  if (w.dlc_path) fs::remove(*w.dlc_path, ec);
  if (w.game_id) {
    std::vector<std::string> keys;
    if (w.achievements_path) {
      auto text = platform::read_file(*w.achievements_path);
      if (text && platform::valid_utf8(*text)) keys = achievement_keys(*text);
      fs::remove(*w.achievements_path, ec);
    }
    uint64_t seconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - w.start).count());
    nlohmann::ordered_json j;
    j["gameId"] = platform::lossy_utf8(*w.game_id);
    j["startedAt"] = w.started_at;
    j["seconds"] = seconds;
    j["unlockedAchievementKeys"] = nlohmann::json::array();
    for (auto& k : keys) j["unlockedAchievementKeys"].push_back(k);
    (void)w.shell->emit("game-session-ended", j.dump());
  }
  if (!w.session_dir.empty()) fs::remove(w.session_dir, ec);  // only when empty
  w.watchers->ended();
}

}  // namespace

Reply launch_game(LaunchEnv& env, const std::string& path, const std::optional<std::string>& game_id,
                  const std::optional<std::vector<std::string>>& owned_dlc_keys) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Reply::error("Path does not exist: " + path);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  uint64_t started_at = ms > 0 ? static_cast<uint64_t>(ms) : 0;

  bool want_dlc = owned_dlc_keys && !owned_dlc_keys->empty();
  fs::path session_dir;
  if (game_id || want_dlc) {
    std::string tmpl = (platform::temp_dir() / "ormix-session-XXXXXX").string();
    if (char* d = ::mkdtemp(tmpl.data())) session_dir = d;  // mode 0700
  }
  std::optional<fs::path> achievements, dlc;
  if (game_id && !session_dir.empty())
    achievements = session_dir / ("ormix-achievements-" + std::to_string(started_at) + "-" +
                                  std::to_string(unpredictable_u32()) + ".txt");
  if (want_dlc && !session_dir.empty()) {
    fs::path p = session_dir / ("ormix-dlc-" + std::to_string(started_at) + "-" + std::to_string(unpredictable_u32()) + ".txt");
    std::string text;
    for (size_t i = 0; i < owned_dlc_keys->size(); ++i) {
      if (i) text += '\n';
      text += (*owned_dlc_keys)[i];
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool ok = platform::write_all(fd, text.data(), text.size()).ok();
      ::close(fd);
      if (ok) dlc = p;
      else ::unlink(p.c_str());
    }
  }
  std::vector<std::string> args;
  if (achievements) {
    args.push_back("--ormix-achievements-file");
    args.push_back(achievements->string());
  }
  if (dlc) {
    args.push_back("--ormix-dlc-file");
    args.push_back(dlc->string());
  }
  auto proc = platform::Process::spawn(path, args);
  if (!proc) {
    std::error_code ec;
    if (dlc) fs::remove(*dlc, ec);
    if (!session_dir.empty()) fs::remove(session_dir, ec);
    return Reply::error(proc.error());
  }
  Watch w{std::move(*proc), &env.shell, &env.watchers, dlc, game_id, achievements, session_dir, started_at,
          std::chrono::steady_clock::now()};
  env.watchers.started();
  std::thread(game_session_watcher, std::move(w)).detach();
  return Reply::null();
}

Reply scan_games_in_folder(const std::string& folder_path) {
  DIR* d = ::opendir(folder_path.c_str());
  if (!d) return Reply::error(os_error_text(errno));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return Reply::error(os_error_text(err));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = name.substr(dot + 1), stem = name.substr(0, dot);
    if (ext.size() != 3 || !platform::valid_utf8(ext)) continue;
    std::string low = ext;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low != "exe") continue;
    nlohmann::ordered_json item;
    item["title"] = platform::valid_utf8(stem) ? stem : "Unknown App";
    item["path"] = platform::path_text(fs::path(folder_path) / name);
    list.push_back(item);
  }
  return Reply::json(list.dump());
}

namespace {

Reply backend_get(BackendEnv& e, const std::string& url, const platform::HttpHeaders& headers) {
  auto resp = platform::HttpStream::get(url, headers, e.http);
  if (!resp) return Reply::error(resp.error());
  int status = (*resp)->status();
  auto body = (*resp)->read_all();
  if (!body) return Reply::error(body.error());
  std::string text = platform::lossy_utf8(*body);
  if (status >= 200 && status <= 299) return Reply::text(text);
  return Reply::error("HTTP " + std::to_string(status) + " " + text);
}

platform::HttpHeaders points_headers(const std::string& token, const std::string& key, bool bearer_token) {
  return {{"authorization", "Bearer " + key},
          {"x-auth-token", bearer_token ? "Bearer " + token : token},
          {"content-type", "application/json"}};
}

Reply posts(BackendEnv& e, const std::string& path, uint32_t limit, const std::optional<std::string>& cursor,
            const std::string& api_key, const std::string& api_url, const std::optional<std::string>& token) {
  std::string url = api_url + path + "?limit=" + std::to_string(limit);
  if (cursor) url += "&cursor=" + platform::percent_encode(*cursor);
  platform::HttpHeaders h = {{"c-x-token", "Bearer " + api_key}};
  if (token) h.emplace_back("x-auth-token", "Bearer " + *token);
  return backend_get(e, url, h);
}

}  // namespace

Reply fetch_ormix_user(BackendEnv& e, const std::string& t, const std::string& k, const std::string& u) {
  return backend_get(e, u + "/user/me", points_headers(t, k, true));
}

Reply fetch_user_zt(BackendEnv& e, const std::string& t, const std::string& k, const std::string& u) {
  return backend_get(e, u + "/user/get-zt", points_headers(t, k, false));
}

Reply fetch_user_zt_transactions(BackendEnv& e, const std::string& t, const std::string& k, const std::string& u,
                                 uint32_t page, uint32_t limit) {
  return backend_get(e, u + "/user/list-zt-transaction?page=" + std::to_string(page) + "&limit=" + std::to_string(limit),
                     points_headers(t, k, false));
}

Reply fetch_vexhall_club_posts(BackendEnv& e, const std::string& club, uint32_t limit,
                               const std::optional<std::string>& cursor, const std::string& k, const std::string& u,
                               const std::optional<std::string>& t) {
  return posts(e, "/post/club/" + platform::percent_encode(club) + "/posts", limit, cursor, k, u, t);
}

Reply fetch_vexhall_hot_posts(BackendEnv& e, const std::string& club, uint32_t limit,
                              const std::optional<std::string>& cursor, const std::string& k, const std::string& u,
                              const std::optional<std::string>& t) {
  return posts(e, "/post/club/hot/" + platform::percent_encode(club), limit, cursor, k, u, t);
}

void bind_shell_commands(Dispatcher& d, LaunchEnv& launch, BackendEnv& backend) {
  LaunchEnv* l = &launch;
  BackendEnv* b = &backend;
  d.bind(cmd::launch_game, [l](const Args& a) {
    return launch_game(*l, a.text("path"), a.opt_text("gameId"), a.opt_list("ownedDlcKeys"));
  });
  d.bind(cmd::scan_games_in_folder, [](const Args& a) { return scan_games_in_folder(a.text("folderPath")); });
  d.bind(cmd::fetch_ormix_user,
         [b](const Args& a) { return fetch_ormix_user(*b, a.text("sessionToken"), a.text("apiKey"), a.text("apiUrl")); });
  d.bind(cmd::fetch_user_zt,
         [b](const Args& a) { return fetch_user_zt(*b, a.text("sessionToken"), a.text("apiKey"), a.text("apiUrl")); });
  d.bind(cmd::fetch_user_zt_transactions, [b](const Args& a) {
    return fetch_user_zt_transactions(*b, a.text("sessionToken"), a.text("apiKey"), a.text("apiUrl"), a.u32("page"),
                                      a.u32("limit"));
  });
  d.bind(cmd::fetch_vexhall_club_posts, [b](const Args& a) {
    return fetch_vexhall_club_posts(*b, a.text("clubId"), a.u32("limit"), a.opt_text("cursor"), a.text("apiKey"),
                                    a.text("apiUrl"), a.opt_text("sessionToken"));
  });
  d.bind(cmd::fetch_vexhall_hot_posts, [b](const Args& a) {
    return fetch_vexhall_hot_posts(*b, a.text("clubId"), a.u32("limit"), a.opt_text("cursor"), a.text("apiKey"),
                                   a.text("apiUrl"), a.opt_text("sessionToken"));
  });
}

}  // namespace velt::lib
