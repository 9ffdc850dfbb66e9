// The deployment settings a user or packager gives the installed program:
// the service addresses (backend, auth, assets, backend HTTP API, chain RPC
// endpoint) and the other fields of the web UI's settings, by the names the
// UI reads from `window.__ORX_CONFIG__`. They come from the settings file
// `$XDG_CONFIG_HOME/<identifier>/settings.json` (a JSON object of those
// names) and from the environment (`ORX_BACKEND_URL`, … : "ORX_" and the
// name of the UI build's variable without "VITE_ORX_"), the environment
// winning. The page gets them as a script that runs before its own; the
// window's content security policy frames exactly the configured legal-page
// origins, and the native HTTP client's scope takes the configured https
// service origins besides those of the UI build.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/acl.h"

namespace velt::app {

// One field: its name in the UI's settings and its environment variable.
struct SettingField {
  const char* key;
  const char* env;
};
// Every field, in the order the page gets them.
const std::vector<SettingField>& setting_fields();

// The settings file is refused above this size.
inline constexpr size_t kMaxSettingsFile = 64 * 1024;

struct DeploymentSettings {
  std::filesystem::path file;                               // the settings file looked for
  bool file_found = false;                                  // it existed and was read
  std::vector<std::pair<std::string, std::string>> values;  // key -> text, in setting_fields() order
  std::vector<std::string> problems;                        // what was ignored, and why (for the log)

  // The value of `key`, when set and not empty.
  std::optional<std::string> get(const std::string& key) const;
};

// `$XDG_CONFIG_HOME/<identifier>/settings.json` ($HOME/.config when
// XDG_CONFIG_HOME is unset or not absolute); none without a home folder.
std::optional<std::filesystem::path> settings_file_path(const std::string& identifier);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the file (when `file` is set; a missing file is no problem) and the
// environment through `env`. A file that cannot be read, is larger than
// kMaxSettingsFile or is not a JSON object is ignored whole; a field whose
// value is not a string (backendPollMs: or a whole number) and a name that
// is no field are ignored one by one. Each is listed in `problems`.
DeploymentSettings load_deployment_settings(const std::optional<std::filesystem::path>& file, const EnvLookup& env);

// The script that defines `window.__ORX_CONFIG__` from the settings, with
// the settings file's name as "settingsFile" (where the UI tells the user
// to set a missing address).
std::string page_config_script(const DeploymentSettings& s);

// "https://host[:port]" of an https address without user parts, else none.
std::optional<std::string> https_origin(const std::string& url);

// The legal pages' origins: the configured authSiteUrl's (https only) when
// it is set, else the UI build's "legalPageOrigins" in deployment.json
// (entries that are no https origin are left out).
std::vector<std::string> legal_page_origins(const DeploymentSettings& s, const std::optional<std::string>& deployment_json);

// `csp` with its frame sources replaced by exactly `origins` ('none' when
// there are none).
std::string csp_with_frame_sources(const std::string& csp, const std::vector<std::string>& origins);

// `scope` with the https origins of the configured authBase, apiUrl and
// backendUrl added as "https://HOST[:PORT]/**" (each once).
UrlScope scope_with_services(UrlScope scope, const DeploymentSettings& s);

// The update endpoints of the installation: the configured updaterUrl (its
// "{{target}}", "{{arch}}" and "{{current_version}}" are filled in at each
// check), none when it is not set; without one no update check is made.
std::vector<std::string> updater_endpoints(const DeploymentSettings& s);

}  // namespace velt::app
