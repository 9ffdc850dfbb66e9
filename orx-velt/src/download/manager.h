// What the two install tasks share: the per-game control flags
// (DownloadManager), the progress record and its JSON form, the install
// locations, the file digest, and the two small commands control_download
// and available_disk_space.
//
// DownloadManager is one process-wide object; its lock is held only for one
// lookup, insertion or removal. A ControlFlag is shared between the map and
// the task that registered it; it is written with atomic exchanges and read
// with atomic loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/shell.h"
#include "platform/outcome.h"

namespace velt::download {

// 0 run, 1 pause requested, 2 cancel requested.
using ControlFlag = std::shared_ptr<std::atomic<uint8_t>>;
inline constexpr uint8_t kRun = 0, kPause = 1, kCancel = 2;

inline constexpr const char* kAlreadyRunning = "A download or install for this game is already running";

class DownloadManager {
 public:
  // A new flag (value 0) for the game id. A second task for a game id whose
  // task still runs would share its folders and partial file, so it is
  // refused with kAlreadyRunning.
  Res<ControlFlag> register_download(const std::string& game_id);
  // Removes the entry of the game id when it is `flag` (the caller's own).
  void unregister_download(const std::string& game_id, const ControlFlag& flag);
  // Stores `value` into the flag of the game id; false when there is none.
  bool set_flag(const std::string& game_id, uint8_t value);

 private:
  std::mutex mu_;
  std::map<std::string, ControlFlag> flags_;
};

struct DownloadProgress {
  std::string gameId;
  std::string status;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  std::optional<std::string> installPath;
  std::optional<std::string> launchPath;
  std::optional<std::string> message;
};

// The record's compact JSON form (absent optional fields left out).
std::string progress_json(const DownloadProgress& p);
DownloadProgress status_progress(const std::string& game_id, const char* status, uint64_t downloaded, uint64_t total);
DownloadProgress error_progress(const std::string& game_id, const std::string& message);
// Sends a record on a channel; a failed send is ignored.
void send_progress(lib::ProgressChannel& ch, const DownloadProgress& p);

// The folder name from `folderName`, or the game id when none results.
std::string folder_name_for(const std::optional<std::string>& folder_name, const std::string& game_id);

struct InstallDirs {
  std::filesystem::path game;
  std::filesystem::path staging;
};

// Computes the game folder and its ".download" staging folder and creates
// the staging folder with every missing folder above it.
Res<InstallDirs> resolve_install_dirs(lib::Shell& shell, const std::optional<std::string>& install_root,
                                      const std::optional<std::string>& folder_name, const std::string& game_id);

// SHA-256 of a whole file as 64 lower-case hex digits.
Res<std::string> sha256_file(const std::filesystem::path& p);

// Equal lengths and characters, ASCII letters compared without case.
bool hex_equal_ignore_case(const std::string& a, const std::string& b);

// A path below the game folder for a relative launch path; absolute paths,
// drive prefixes and ".." components are refused.
Res<std::filesystem::path> launch_path_in(const std::filesystem::path& game_folder, const std::string& launch_path);

// Commands.
Status control_download(DownloadManager& m, const std::string& game_id, const std::string& action);
std::optional<uint64_t> available_disk_space(const std::string& path);

}  // namespace velt::download
