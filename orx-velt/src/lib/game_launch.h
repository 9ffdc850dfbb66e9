// Game launch and the session watcher, the folder scan, and the backend
// API commands: the desktop shell's own commands.
//
// launch_game starts the game as a child process with the optional
// achievements and DLC-keys file arguments and returns at once; one
// detached watcher thread per game waits for it, collects the unlocked
// achievement keys, removes the files and emits "game-session-ended". The
// files live in a private folder (mode 0700) made for each launch below the
// temporary folder, with unpredictable names, and the DLC file is created
// exclusively. SessionWatchers counts running watchers so a caller can wait
// for them (the command-line harness does).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/shell.h"
#include "platform/http.h"

namespace velt::lib {

class SessionWatchers {
 public:
  void started();
  void ended();
  // Waits until no watcher runs, up to `seconds`; false on time-out.
  bool wait_all(int seconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

struct LaunchEnv {
  Shell& shell;
  SessionWatchers& watchers;
};

Reply launch_game(LaunchEnv& env, const std::string& path, const std::optional<std::string>& game_id,
                  const std::optional<std::vector<std::string>>& owned_dlc_keys);

// The keys of an achievements file's text: trimmed, non-empty, first
// appearance only.
std::vector<std::string> achievement_keys(const std::string& text);

Reply scan_games_in_folder(const std::string& folder_path);

// Backend reads; each makes one GET and answers the body text.
struct BackendEnv {
  platform::HttpOptions http;
};
Reply fetch_ormix_user(BackendEnv& e, const std::string& session_token, const std::string& api_key,
                       const std::string& api_url);
Reply fetch_user_zt(BackendEnv& e, const std::string& session_token, const std::string& api_key,
                    const std::string& api_url);
Reply fetch_user_zt_transactions(BackendEnv& e, const std::string& session_token, const std::string& api_key,
                                 const std::string& api_url, uint32_t page, uint32_t limit);
Reply fetch_vexhall_club_posts(BackendEnv& e, const std::string& club_id, uint32_t limit,
                               const std::optional<std::string>& cursor, const std::string& api_key,
                               const std::string& api_url, const std::optional<std::string>& session_token);
Reply fetch_vexhall_hot_posts(BackendEnv& e, const std::string& club_id, uint32_t limit,
                              const std::optional<std::string>& cursor, const std::string& api_key,
                              const std::string& api_url, const std::optional<std::string>& session_token);

// Binds launch_game, scan_games_in_folder and the five backend commands.
void bind_shell_commands(Dispatcher& d, LaunchEnv& launch, BackendEnv& backend);

}  // namespace velt::lib
