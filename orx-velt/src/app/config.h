// The application's configuration: identity and version, the one window,
// the build locations of the web UI, the security settings (content security
// policy of the served pages), and the settings of the deep-link and updater
// components. Fixed at build time and read-only at run time; app_config()
// returns the one instance and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/acl.h"
#include "platform/outcome.h"

namespace velt::app {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 1280.0, height = 720.0;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, visible = true, decorations = true, transparent = false;
  bool always_on_top = false, skip_taskbar = false;
  bool drag_drop_enabled = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

struct AppConfig {
  std::string product_name;  // shown as the application name
  std::string program_name;  // the installed program file's name
  std::string version = "0.1.7";
  std::string identifier;
  std::string authors, description;
  std::string package_name = "orx-velt";
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  WindowConfig window;
  // Content security policy of every served page; the page's inline-script
  // hashes are added to its script sources.
  std::string csp;
  std::vector<std::string> deep_link_schemes;
  // Empty in the built configuration: the update endpoint is a deployment
  // setting, and without one no update check is made.
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;  // Base64 of the minisign public key text
};

const AppConfig& app_config();

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
};
// "MAJOR.MINOR.PATCH" with an optional "-pre" / "+build" suffix (ignored).
Res<SemVer> parse_semver(const std::string& text);
// -1, 0 or 1.
int compare_semver(const SemVer& a, const SemVer& b);

// The application context built at start-up: the configuration with its
// checked values and the HTTP client's scope, resolved from the embedded UI
// build's "deployment.json" (`deployment_json`, none when the build has no
// such file; see acl.h). Building fails when the development URL, the
// version, the window label (as a glob pattern) or the declared scope does
// not parse.
struct AppContext {
  const AppConfig* config = nullptr;
  SemVer version;
  UrlScope http_scope;
};
Res<AppContext> build_context(const AppConfig& config = app_config(),
                              const std::optional<std::string>& deployment_json = std::nullopt);

// The updater endpoint for a target: "{{target}}", "{{arch}}" and
// "{{current_version}}" are replaced, also in their percent-encoded form.
std::string updater_endpoint_url(const std::string& tmpl, const std::string& target, const std::string& arch,
                                 const std::string& current_version);

}  // namespace velt::app
