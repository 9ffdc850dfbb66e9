// The shell's plugin commands that need no window toolkit: events, app
// information, paths, deep links, the opener, the HTTP client, the updater,
// process restart and resource release. Each is bound on a Bridge under its
// "plugin:GROUP|COMMAND" name; blocking work runs on the task pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/config.h"
#include "lib/task_pool.h"
#include "shell/bridge.h"
#include "shell/deep_link.h"
#include "shell/http_fetch.h"

namespace velt::shell {

// A command's argument text as a JSON object; an empty one when the text is not an object.
nlohmann::json command_args(const std::string& text);

struct PluginEnv {
  const app::AppConfig* config = nullptr;
  // The scope of the HTTP client's commands (the application context's);
  // empty, nothing may be fetched.
  app::UrlScope http_scope;
  // A certificate authority (PEM) the HTTP client trusts instead of the
  // system's; empty in the program (a test setting).
  std::string http_ca_pem;
  std::shared_ptr<lib::TaskPool> pool;
  std::shared_ptr<CurrentLinks> links;
  std::function<std::filesystem::path()> app_data_dir;
  // Opens a URL with the system's handler (after the scope check).
  std::function<Status(const std::string& url)> open_url;
  // Restarts the program (the exit handling runs first).
  std::function<void()> restart;
  // The program file the updater replaces.
  std::function<std::string()> program_file;
  std::function<void(const std::string&)> log_info;
};

void bind_plugins(Bridge& bridge, const PluginEnv& env);

// The system's handler for a URL: "xdg-open URL", detached.
Status xdg_open(const std::string& url);

}  // namespace velt::shell
