// The download_game command: one package file fetched with a resumable
// ranged transfer into the game's staging folder, checked against its
// SHA-256, then unpacked (ZIP) or stored (single file) in the game folder.
// Progress records go to the UI's channel; a pause or cancel request ends
// the task with the error text "paused" or "cancelled". Runs to completion
// on the calling thread (one task of the runtime).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "download/manager.h"
#include "download/zip.h"
#include "lib/shell.h"
#include "platform/http.h"

namespace velt::download {

struct TaskEnv {
  lib::Shell& shell;
  DownloadManager& manager;
  platform::HttpOptions http;
  ZipLimits zip;
};

struct DownloadArgs {
  std::shared_ptr<lib::ProgressChannel> on_progress;
  std::string game_id, url, version, sha256, launch_path;
  std::optional<std::string> install_root, folder_name;
};

// The launch path text on success; "paused", "cancelled" or the failure's
// text otherwise (a failure also sends an "error" record first).
Res<std::string> download_game(TaskEnv& env, const DownloadArgs& a);

// Removes every entry of the game folder except the staging folder;
// failures are ignored.
void clear_game_folder(const std::filesystem::path& game, const std::filesystem::path& staging);

}  // namespace velt::download

namespace velt::lib {
class Dispatcher;
}

namespace velt::download {
// Binds download_game (async), control_download and available_disk_space;
// `env` must outlive the dispatcher.
void bind_download_commands(lib::Dispatcher& d, TaskEnv& env);
}  // namespace velt::download
