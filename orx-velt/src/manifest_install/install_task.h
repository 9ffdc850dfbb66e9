// The install_game_manifest command: fetches a remote manifest, downloads
// the blobs the game folder lacks (one at a time, resumable, each checked
// against its SHA-256) into the staging folder, and only then removes what
// the new build lacks, moves the new files into place and records the
// local manifest. Pause and cancel requests are honoured while blobs
// stream. Runs to completion on the calling thread (one runtime task).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "download/manager.h"
#include "lib/shell.h"
#include "platform/http.h"

namespace velt::manifest_install {

struct InstallEnv {
  lib::Shell& shell;
  download::DownloadManager& manager;
  platform::HttpOptions http;
};

struct InstallArgs {
  std::shared_ptr<lib::ProgressChannel> on_progress;
  std::string game_id, manifest_url, launch_path;
  std::optional<std::string> install_root, folder_name;
};

// The launch path text, or "paused", "cancelled" or the failure's text (a
// failure also sends an "error" record).
Res<std::string> install_game_manifest(InstallEnv& env, const InstallArgs& a);

}  // namespace velt::manifest_install

namespace velt::lib {
class Dispatcher;
}

namespace velt::manifest_install {
// Binds install_game_manifest (async); `env` must outlive the dispatcher.
void bind_manifest_commands(lib::Dispatcher& d, InstallEnv& env);
}  // namespace velt::manifest_install
