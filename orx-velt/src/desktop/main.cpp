// orx-velt: the desktop program. One window shows the embedded web UI; the
// UI's native commands, the node bridge and the media server run behind it.
// Start-up: no session bus named where none is found (so that the libraries
// start none), a clean argument list, the application context (built on a
// thread with an 8 MiB stack), the log, the single-instance check, the
// window toolkit, the command bridge with the program's commands and the
// shell plugins, the window "main" and the set-up hook (start line, deep-link
// registration, node set-up), then the event loop. Exit: the exit line, the
// media server's Shutdown and the node's close (waiting for the node).
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/config.h"
#include "app/deployment_settings.h"
#include "desktop/desktop.h"
#include "download/download_task.h"
#include "lib/dispatcher.h"
#include "lib/game_launch.h"
#include "manifest_install/install_task.h"
#include "media_server/media_server.h"
#include "platform/credential_store.h"
#include "platform/env.h"
#include "platform/fsutil.h"
#include "platform/paths.h"
#include "platform/session_bus.h"
#include "shell/deep_link.h"
#include "shell/plugins.h"
#include "shell/single_instance.h"
#include "shell/window.h"
#include "wallet/wallet.h"

namespace velt::app {
const AssetTable& ui_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace velt;

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  Res<app::AppContext> result = fail("not built");
};

// The context, with the HTTP scope that the embedded UI build declares.
void* build_context_thread(void* p) {
  static_cast<ContextJob*>(p)->result = app::build_context(app::app_config(), app::lookup_asset(app::ui_assets(), "/deployment.json"));
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack.
app::AppContext build_context_or_die() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t t;
  int rc = pthread_create(&t, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the context thread with an 8 MiB stack: %s\n", std::strerror(rc));
    std::_Exit(1);
  }
  pthread_join(t, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "error while building velt application: %s\n", job.result.error().c_str());
    std::_Exit(1);
  }
  return *job.result;
}

int run(int argc, char** argv) {
  // Before any library looks for a session bus (platform/session_bus.h).
  const bool no_bus = platform::name_no_session_bus();
  std::vector<std::string> args = desktop::take_clean_arguments(argc, argv);
  app::AppContext ctx = build_context_or_die();
  const app::AppConfig& cfg = *ctx.config;

  auto data_dir = platform::app_data_dir(cfg.identifier);
  fs::path data = data_dir ? *data_dir : platform::temp_dir() / cfg.identifier;
  auto log = std::make_shared<shell::Log>(data / "logs", cfg.program_name);

  // One copy per user: a second start hands its arguments over and ends.
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  shell::SingleInstance single(shell::SingleInstance::default_dir(), cfg.identifier);
  std::function<void(const shell::HandOver&)> on_second;
  auto primary = single.acquire(shell::HandOver{args, cwd}, [&on_second](const shell::HandOver& h) {
    shell::DesktopWindow::post([&on_second, h] {
      if (on_second) on_second(h);
    });
  });
  if (!primary) {
    std::fprintf(stderr, "%s\n", primary.error().c_str());
    return 1;
  }
  if (!*primary) return 0;

  if (auto ok = shell::DesktopWindow::init(); !ok) {
    std::fprintf(stderr, "error while building velt application: %s\n", ok.error().c_str());
    return 1;
  }

  shell::DesktopWindow* window = nullptr;
  shell::Bridge bridge(shell::new_bridge_token(), [&window](const std::string& js) {
    shell::DesktopWindow::post([&window, js] {
      if (window) window->eval(js);
    });
  });
  log->set_webview_sink([&bridge](int level, const std::string& line) {
    bridge.emit("log://log", "{\"level\":" + std::to_string(level) + ",\"message\":" +
                                 nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
  });
  auto sh = std::make_shared<desktop::DesktopShell>(cfg.identifier, log, &bridge);
  auto pool = std::make_shared<lib::TaskPool>();
  auto media = media_server::media_bridge();
  quarn_node::QuarnNode node = desktop::make_node(sh, pool, media);

  // Managed state and the program's commands.
  download::DownloadManager downloads;
  wallet::WalletState wallet_state;
  auto store = platform::system_credential_store();
  wallet::WalletEnv wallet_env{*sh, wallet_state, *store};
  download::TaskEnv download_env{*sh, downloads, {}, {}};
  manifest_install::InstallEnv install_env{*sh, downloads, {}};
  lib::SessionWatchers watchers;
  lib::LaunchEnv launch_env{*sh, watchers};
  lib::BackendEnv backend_env{};
  auto dispatcher = std::make_shared<lib::Dispatcher>(sh, pool);
  desktop::bind_commands(*dispatcher, {wallet_env, download_env, install_env, launch_env, backend_env, node, media});
  bridge.set_dispatcher(dispatcher);

  // The deployment settings of this installation (service addresses and the
  // UI's other fields): the page gets them, the HTTP scope takes their
  // service origins and the window frames exactly their legal pages.
  const app::DeploymentSettings settings = app::load_deployment_settings(
      app::settings_file_path(cfg.identifier), [](const char* n) { return platform::env_text(n); });
  const auto deployment_json = app::lookup_asset(app::ui_assets(), "/deployment.json");
  ctx.http_scope = app::scope_with_services(ctx.http_scope, settings);
  app::AppConfig window_cfg = cfg;
  window_cfg.csp = app::csp_with_frame_sources(cfg.csp, app::legal_page_origins(settings, deployment_json));
  window_cfg.updater_endpoints = app::updater_endpoints(settings);

  auto links = std::make_shared<shell::CurrentLinks>();
  links->set(shell::deep_link_urls(args, cfg.deep_link_schemes));
  bool restart = false;
  shell::PluginEnv penv;
  penv.config = &window_cfg;
  penv.http_scope = ctx.http_scope;
  penv.pool = pool;
  penv.links = links;
  penv.app_data_dir = [data] { return data; };
  penv.open_url = [](const std::string& url) { return shell::xdg_open(url); };
  penv.restart = [&restart] {
    restart = true;
    shell::DesktopWindow::quit();
  };
  penv.program_file = [] {
    std::error_code e;
    return fs::read_symlink("/proc/self/exe", e).string();
  };
  penv.log_info = [sh](const std::string& s) { sh->log_info("orx_velt_lib::updater", s); };
  shell::bind_plugins(bridge, penv);

  shell::WindowHooks hooks;
  hooks.open_external = [sh](const std::string& url) {
    if (auto st = app::check_open_url(url); !st) return sh->log_warn("orx_velt_lib::opener", st.error());
    if (auto st = shell::xdg_open(url); !st) sh->log_warn("orx_velt_lib::opener", st.error());
  };
  hooks.log_info = [sh](const std::string& s) { sh->log_info("orx_velt_lib::shell", s); };
  hooks.log_page_error = [sh](const std::string& s) { sh->log_warn("orx_velt_lib::page", s); };
  hooks.page_settings_script = app::page_config_script(settings);
  hooks.setup = [&]() -> Status {
    sh->log_info(desktop::kTarget, desktop::start_line());
    if (no_bus)
      sh->log_info(desktop::kTarget, std::string("no D-Bus session bus was found: none is started (DBUS_SESSION_BUS_ADDRESS=") +
                                         platform::kNoSessionBus + "), and secrets are not kept in the keyring");
    desktop::log_deployment_settings(*sh, settings);
    std::string scope;
    for (const auto& a : ctx.http_scope.allow) scope += (scope.empty() ? "" : " ") + a;
    sh->log_info("orx_velt_lib::http", "native HTTP scope: " + (scope.empty() ? "none (no service address is set)" : scope));
    auto places = shell::DesktopEntryPlaces::from_env();
    if (!places) return fail(places.error());
    std::error_code e;
    fs::path exe = fs::read_symlink("/proc/self/exe", e);
    if (auto st = shell::register_schemes(cfg.deep_link_schemes, exe, cfg.identifier, cfg.window.title, *places); !st)
      return st;
    desktop::setup_node_and_media(node, *media, args);
    return Status::Ok();
  };
  shell::DesktopWindow win(window_cfg, app::ui_assets(), bridge, hooks);
  window = &win;
  win.bind_plugins(bridge);
  on_second = [&](const shell::HandOver& h) {
    auto urls = shell::deep_link_urls(h.args, cfg.deep_link_schemes);
    if (!urls.empty())
      bridge.emit("deep-link://new-url", nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    win.present();
  };

  Status st = win.run();
  on_second = nullptr;
  window = nullptr;
  if (!st) {
    std::fprintf(stderr, "error while running velt application: %s\n", st.error().c_str());
    sh->log_error(desktop::kTarget, "set-up failed: " + st.error());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  desktop::app_exit(*sh, *media, node);
  std::fflush(nullptr);
  if (restart) {
    char* clean[] = {argv[0], nullptr};
    execv("/proc/self/exe", clean);
  }
  // Detached threads (node status, downloads, game watchers) may still run:
  // end the process without running static destructors under them.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
