// The desktop program's spine without the window toolkit: the shell the
// native commands see (data folder, channels and events through the bridge,
// the log, the resource folder), the clean argument list the program runs
// with, and the steps of start-up and exit that concern the node and the
// media server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/deployment_settings.h"
#include "download/download_task.h"
#include "lib/dispatcher.h"
#include "lib/game_launch.h"
#include "lib/shell.h"
#include "manifest_install/install_task.h"
#include "media_server/media_server.h"
#include "quarn_node/node_status.h"
#include "shell/bridge.h"
#include "shell/log.h"
#include "wallet/wallet.h"

namespace velt::desktop {

inline constexpr const char* kTarget = "orx_velt_lib";
inline constexpr const char* kLibraryVersion = "0.1.0";

class DesktopShell : public lib::Shell {
 public:
  DesktopShell(std::string identifier, std::shared_ptr<shell::Log> log, shell::Bridge* bridge);
  Res<std::filesystem::path> app_data_dir() override;
  std::shared_ptr<lib::ProgressChannel> channel(const std::string& ref) override;
  bool emit(const std::string& event, const std::string& json) override;
  void log_info(const std::string& target, const std::string& text) override;
  void log_warn(const std::string& target, const std::string& text) override;
  void log_error(const std::string& target, const std::string& text) override;
  // The folder "resources" beside the program file.
  Res<std::filesystem::path> resource_dir() override;

 private:
  std::string identifier_;
  std::shared_ptr<shell::Log> log_;
  shell::Bridge* bridge_;
};

// The environment variable that carries the start's arguments across the
// program's re-start with a clean argument list.
inline constexpr const char* kArgsVariable = "ORX_VELT_START_ARGS";

// The arguments after the program name. The node library reads the process
// command line as its own options (and ends the process on one it does not
// know), so the program never runs with its own arguments in place: when
// there are any, it starts itself again with the program name only and
// takes them from kArgsVariable. Where that restart fails, the argument
// texts are blanked in place instead.
std::vector<std::string> take_clean_arguments(int argc, char** argv);

// The arguments of this process as the system shows them (after the name).
std::vector<std::string> process_arguments();

// "orx-velt starting: version=0.1.0 pid=N".
std::string start_line();

// A test setting: the file name (a plain name, no folder) under which the
// node library is looked up instead of the platform's own name, so that
// checks can run the program with a stand-in of another name.
inline constexpr const char* kNodeLibraryVariable = "ORX_VELT_NODE_LIBRARY";

// The node bridge of the running program: the media server starts for the
// first node id; the library file name is kNodeLibraryVariable when set.
quarn_node::QuarnNode make_node(std::shared_ptr<lib::Shell> shell, std::shared_ptr<lib::TaskPool> pool,
                                std::shared_ptr<media_server::MediaBridge> media);

// The node's set-up (quarn_node::setup_quarn_node) and the media library's
// check; when no node was started, the media server's status names why
// (the node's last error, or that its library is not installed), since the
// server starts only with the node's id.
void setup_node_and_media(const quarn_node::QuarnNode& node, media_server::MediaBridge& media,
                          const std::vector<std::string>& args);

// Logs where the deployment settings came from and which fields are set
// (names only: some are secrets), what was ignored, and a warning when no
// backend address is set (the page then says that no service address is set).
void log_deployment_settings(lib::Shell& shell, const app::DeploymentSettings& settings);

// The final exit step: the exit line, the media server's Shutdown (when it
// was started) and then the node's close, each at most once.
// The state the program's commands work on.
struct CommandEnvs {
  wallet::WalletEnv& wallet;
  download::TaskEnv& download;
  manifest_install::InstallEnv& install;
  lib::LaunchEnv& launch;
  lib::BackendEnv& backend;
  const quarn_node::QuarnNode& node;
  std::shared_ptr<media_server::MediaBridge> media;
};

// Binds the handler of every command of lib/commands.h, each by the package
// the list names.
void bind_commands(lib::Dispatcher& d, const CommandEnvs& envs);

void app_exit(lib::Shell& shell, media_server::MediaBridge& media, const quarn_node::QuarnNode& node);

}  // namespace velt::desktop
