/*
 * Connects the native commands to the desktop program and runs its start and exit steps.
 * DesktopShell passes channels and events to the bridge and log lines to the log.
 * take_clean_arguments belongs at the very start, since it may replace the running process; the
 * list it returns can then be handed to setup_node_and_media. make_node ties the media server to
 * the node by a callback that fires with the node's id, and app_exit takes the two down in the
 * opposite order.
 */
#include "desktop/desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/fsutil.h"
#include "platform/paths.h"
#include "quarn_node/node_start.h"

namespace velt::desktop {

namespace fs = std::filesystem;

// The bridge is borrowed, not owned, and may be null: channel then gives null and emit gives
// false. The log is used without a check, so it must be set.
DesktopShell::DesktopShell(std::string identifier, std::shared_ptr<shell::Log> log, shell::Bridge* bridge)
    : identifier_(std::move(identifier)), log_(std::move(log)), bridge_(bridge) {}

Res<fs::path> DesktopShell::app_data_dir() { return platform::app_data_dir(identifier_); }

std::shared_ptr<lib::ProgressChannel> DesktopShell::channel(const std::string& ref) {
  return bridge_ ? bridge_->channel(ref) : nullptr;
}

bool DesktopShell::emit(const std::string& event, const std::string& json) {
  return bridge_ ? bridge_->emit(event, json) : false;
}

void DesktopShell::log_info(const std::string& target, const std::string& text) {
  log_->write(shell::LogLevel::Info, target, text);
}
void DesktopShell::log_warn(const std::string& target, const std::string& text) {
  log_->write(shell::LogLevel::Warn, target, text);
}
void DesktopShell::log_error(const std::string& target, const std::string& text) {
  log_->write(shell::LogLevel::Error, target, text);
}

Res<fs::path> DesktopShell::resource_dir() {
  auto exe = platform::executable_dir();
  // The failure is moved on to the caller unchanged. On success the path is only put together;
  // whether the folder exists is not tested.
  if (!exe) return std::move(exe).take_fail();
  return *exe / "resources";
}

std::vector<std::string> process_arguments() {
  auto text = platform::read_file("/proc/self/cmdline");
  std::vector<std::string> out;
  if (!text) return out;
  size_t p = 0;
  bool first = true;
  // The entries are separated by NUL bytes. For "orx\0--a\0" the first round finds e=3 and skips
  // the name, the second starts at p=4, finds e=7 and stores "--a", and p=8 ends the loop. Empty
  // arguments are kept as empty texts. An unreadable file gives the same empty list as a start
  // without arguments.
  while (p < text->size()) {
    size_t e = text->find('\0', p);
    if (e == std::string::npos) e = text->size();
    if (!first) out.push_back(text->substr(p, e - p));
    first = false;
    p = e + 1;
  }
  return out;
}

std::vector<std::string> take_clean_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  // Looking for the variable first is what stops the restart from repeating: the second run takes
  // this branch and does not reach execv. A start with "--x 1" arrives here as ["--x","1"]. Text
  // that is not a JSON array yields nothing, and elements that are not strings are skipped.
  if (const char* carried = std::getenv(kArgsVariable)) {
    auto j = nlohmann::json::parse(carried, nullptr, false);
    if (j.is_array())
      for (const auto& v : j)
        if (v.is_string()) args.push_back(v.get<std::string>());
    // Removed so that programs started later do not inherit it and take these arguments as their
    // own. The pointer carried must not be used after this; its text has already been parsed.
    unsetenv(kArgsVariable);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.empty()) return args;
  // dump throws on bytes that are not valid UTF-8 unless told otherwise; here they are replaced,
  // so such an argument does not cross the restart byte for byte.
  std::string text = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  setenv(kArgsVariable, text.c_str(), 1);
  char* clean[] = {argv[0], nullptr};
  // The path leads to the running program file whatever the working directory or PATH. execv
  // passes on the current environment, which carries the variable across, and it returns only when
  // it failed.
  execv("/proc/self/exe", clean);
  // The restart failed: blank the arguments where the process keeps them.
  unsetenv(kArgsVariable);
  // Clears just the characters up to each terminator, so argc stays the same and every entry
  // becomes an empty text. args holds copies and is returned intact.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
  return args;
}

std::string start_line() {
  return std::string("orx-velt starting: version=") + kLibraryVersion + " pid=" + std::to_string(getpid());
}

quarn_node::QuarnNode make_node(std::shared_ptr<lib::Shell> shell, std::shared_ptr<lib::TaskPool> pool,
                                std::shared_ptr<media_server::MediaBridge> media) {
  quarn_node::QuarnNode node{shell, std::move(pool), quarn_node::node_bridge(),
                             std::make_shared<quarn_node::NodeStatusState>(), {}};
  // The callback owns shares of the shell and the media bridge, so both live as long as any copy
  // of it. This is why shell is copied into the node above while pool can be moved.
  node.on_node_id = [shell, media](const std::string& id, uint16_t port) {
    media_server::start_media_server_for_node(media, shell, id, port);
  };
  if (auto name = platform::env_text(kNodeLibraryVariable); name && !name->empty()) node.library_file = *name;
  return node;
}

void setup_node_and_media(const quarn_node::QuarnNode& node, media_server::MediaBridge& media,
                          const std::vector<std::string>& args) {
  quarn_node::setup_quarn_node(node, args);
  if (!media_server::check_media_library(media, *node.shell))
    node.shell->log_warn("orx_velt_lib::media_server", std::string("[media-server] ") + media_server::kMediaLibraryName +
                                                           " is not installed; the media server will not start");
  // Tested after the set-up, because only then is it known whether a node runs. The bridge's own
  // error is preferred, and the missing library is named when there is none. A missing media
  // library only causes a warning and does not stop the node.
  if (!node.bridge->started())
    media_server::note_node_not_started(
        media, node.bridge->last_error().value_or("The node is not started: " + node.library_file +
                                                  " is not installed with the launcher."));
}

// The media server depends on the node's id and goes first. A repeated call writes the exit line
// again.
void app_exit(lib::Shell& shell, media_server::MediaBridge& media, const quarn_node::QuarnNode& node) {
  shell.log_info(kTarget, "orx-velt exiting: shutting down media server + quarn node");
  media_server::shutdown_media_server(media);
  quarn_node::shutdown_quarn_node(node);
}

void log_deployment_settings(lib::Shell& shell, const app::DeploymentSettings& settings) {
  std::string file = settings.file.empty() ? std::string("(no settings file: the home folder is unknown)") : settings.file.string();
  std::string names;
  // Collects the names of fields with a non-empty value, separated by spaces: authBase set and
  // apiKey empty gives "set: authBase". Keep values out of this line, as some are secrets.
  for (const auto& [k, v] : settings.values)
    if (!v.empty()) names += (names.empty() ? "" : " ") + k;
  shell.log_info(kTarget, "deployment settings: " + file + (settings.file_found ? "" : " (not read)") +
                              "; set: " + (names.empty() ? std::string("none") : names));
  for (const auto& p : settings.problems) shell.log_warn(kTarget, "deployment settings: " + p);
  if (!settings.get("backendUrl"))
    shell.log_warn(kTarget, "no backend address is set (\"backendUrl\" in " + file +
                                " or ORX_BACKEND_URL): the page says that no service address is set");
}

// envs owns nothing but a share of the media bridge. The other members are references, so the
// objects behind them must stay alive while the commands can run.
void bind_commands(lib::Dispatcher& d, const CommandEnvs& envs) {
  wallet::bind_wallet_commands(d, envs.wallet);
  download::bind_download_commands(d, envs.download);
  manifest_install::bind_manifest_commands(d, envs.install);
  lib::bind_shell_commands(d, envs.launch, envs.backend);
  quarn_node::bind_node_commands(d, envs.node);
  media_server::bind_media_commands(d, envs.media);
}

}  // namespace velt::desktop
