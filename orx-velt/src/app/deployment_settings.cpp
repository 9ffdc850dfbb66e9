/*
 * Merges the settings file and the environment into one ordered list of texts, and derives from it
 * what the rest of the program needs. Loading does not stop at bad input: it notes a problem and
 * goes on with what is left. The derived values are the page's script, the frame sources of the
 * security policy, the HTTP client's scope and the update endpoints. Addresses meant for the
 * policy or the scope first pass through https_origin, which reduces them to a normalized origin
 * or drops them.
 */
#include "app/deployment_settings.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/fsutil.h"

namespace velt::app {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Compact, ASCII-only output. The `replace` handler matters because environment values may not be
// valid UTF-8, on which dump would otherwise throw.
std::string dump_json(const json& j) { return j.dump(-1, ' ', true, json::error_handler_t::replace); }

// Host names and IPv4 addresses of an origin: letters, digits, '-' and '.'.
bool origin_host_ok(std::string_view host) {
  // Refuses empty labels, as in ".a", "a." or "a..b". With the character set below, no space, ";"
  // or "*" can get from a host into a policy or a scope pattern.
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

// The order here becomes the order of DeploymentSettings::values. A name in the file that is not
// in this table is reported as unknown.
const std::vector<SettingField>& setting_fields() {
  static const std::vector<SettingField> f = {
      {"backendUrl", "ORX_BACKEND_URL"},
      {"backendPollMs", "ORX_BACKEND_POLL_MS"},
      {"authBase", "ORX_AUTH_BASE"},
      {"assetBase", "ORX_ASSET_BASE"},
      {"apiUrl", "ORX_API_URL"},
      {"apiKey", "ORX_API_KEY"},
      {"rpcUrl", "ORX_RPC_URL"},
      {"blockExplorerUrl", "ORX_EXPLORER_URL"},
      {"communityUrl", "ORX_COMMUNITY_URL"},
      {"marketplaceUrl", "ORX_MARKETPLACE_URL"},
      {"marketApiUrl", "ORX_MARKET_API_URL"},
      {"marketToken", "ORX_MARKET_TOKEN"},
      {"authSiteUrl", "ORX_AUTH_SITE_URL"},
      {"supportEmail", "ORX_SUPPORT_EMAIL"},
      {"tournamentUrl", "ORX_TOURNAMENT_URL"},
      {"launcherUrl", "ORX_LAUNCHER_URL"},
      {"termsUrl", "ORX_TERMS_URL"},
      {"walletExtensionId", "ORX_WALLET_EXTENSION_ID"},
      {"walletExtensionUrl", "ORX_WALLET_EXTENSION_URL"},
      {"ormixTokenAddress", "ORX_ORMIX_TOKEN"},
      {"nftAuctionAddress", "ORX_NFT_AUCTION"},
      {"playSwitchAddress", "ORX_PLAY_SWITCH"},
      {"polygonContractAddress", "ORX_POL_ADDRESS"},
      {"productName", "ORX_PRODUCT_NAME"},
      {"legalNotice", "ORX_LEGAL_NOTICE"},
      {"updaterUrl", "ORX_UPDATER_URL"},
  };
  return f;
}

// An empty text counts as unset here, although the entry stays in `values` and so reaches the page
// script.
std::optional<std::string> DeploymentSettings::get(const std::string& key) const {
  for (const auto& [k, v] : values)
    if (k == key) return v.empty() ? std::nullopt : std::optional<std::string>(v);
  return std::nullopt;
}

std::optional<fs::path> settings_file_path(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is passed over, and HOME is tried instead.
  if (xdg && *xdg == '/') return fs::path(xdg) / identifier / "settings.json";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".config" / identifier / "settings.json";
  return std::nullopt;
}

DeploymentSettings load_deployment_settings(const std::optional<fs::path>& file, const EnvLookup& env) {
  DeploymentSettings s;
  json from_file = json::object();
  if (file) {
    // Set before the file is looked for, so that the page can name the path even when no file
    // exists yet.
    s.file = *file;
    std::error_code ec;
    auto st = fs::status(*file, ec);
    if (fs::exists(st)) {
      auto size = fs::is_regular_file(st) ? fs::file_size(*file, ec) : 0;
      // Type and size are checked before the read, so a folder or an oversized file is not loaded
      // into memory.
      if (!fs::is_regular_file(st)) {
        s.problems.push_back(file->string() + " is not a file; it is ignored");
      } else if (ec || size > kMaxSettingsFile) {
        s.problems.push_back(file->string() + " is larger than " + std::to_string(kMaxSettingsFile) + " bytes; it is ignored");
      } else if (auto text = platform::read_file(*file); !text) {
        s.problems.push_back(text.error() + "; it is ignored");
      } else {
        // With exceptions turned off, a syntax error gives a discarded value, tested on the next
        // line.
        auto j = json::parse(*text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          s.problems.push_back(file->string() + " is not a JSON object; it is ignored");
        } else {
          s.file_found = true;
          from_file = std::move(j);
        }
      }
    }
  }
  // Names are compared exactly, so "backendURL" is reported as unknown. When the file was ignored,
  // from_file is still the empty object and the loop does nothing.
  for (auto it = from_file.begin(); it != from_file.end(); ++it) {
    const auto& fields = setting_fields();
    bool known = std::any_of(fields.begin(), fields.end(), [&](const SettingField& f) { return it.key() == f.key; });
    if (!known) s.problems.push_back(s.file.string() + ": unknown setting " + dump_json(it.key()) + " is ignored");
  }
  for (const auto& f : setting_fields()) {
    // `env` may be an empty function. A variable that is set wins even when its text is empty: the
    // file's value is then not looked at, and get() reports the field as unset.
    std::optional<std::string> v = env ? env(f.env) : std::nullopt;
    if (!v) {
      auto it = from_file.find(f.key);
      if (it != from_file.end()) {
        // A number is accepted for backendPollMs alone and kept as text: 5000 becomes "5000". A
        // null counts as not set and raises no problem.
        if (it->is_string()) v = it->get<std::string>();
        else if (std::string(f.key) == "backendPollMs" && it->is_number_integer()) v = std::to_string(it->get<int64_t>());
        else if (!it->is_null())
          s.problems.push_back(s.file.string() + ": setting " + dump_json(f.key) + " is not a text; it is ignored");
      }
    }
    // One entry per field at most, in table order.
    if (v) s.values.emplace_back(f.key, std::move(*v));
  }
  return s;
}

// Object.assign keeps members that are already in the page's object and overwrites those of the
// same name.
std::string page_config_script(const DeploymentSettings& s) {
  json o = json::object();
  for (const auto& [k, v] : s.values) o[k] = v;
  if (!s.file.empty()) o["settingsFile"] = s.file.string();
  // ASCII only: the text is a script of its own, never inside a page.
  return "window.__ORX_CONFIG__ = Object.assign(window.__ORX_CONFIG__ || {}, " + dump_json(o) + ");";
}

std::optional<std::string> https_origin(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return std::nullopt;
  std::string lower = url.substr(0, kHttps.size());
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != kHttps) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(kHttps.size());
  // The authority ends at the first "/", "?" or "#", or at the end of the text, so an "@" further
  // on in the path does not count as a user part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    // The checks for at most five digits come first, so std::stoul can neither throw nor overflow;
    // 99999 passes them and fails the range.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)
      return std::nullopt;
    // 443 is the https default, so it is dropped to give the same origin as an address without a
    // port.
    if (port == "443") port = {};
  }
  if (!origin_host_ok(host)) return std::nullopt;
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return "https://" + h + (port.empty() ? "" : ":" + std::string(port));
}

std::vector<std::string> legal_page_origins(const DeploymentSettings& s, const std::optional<std::string>& deployment_json) {
  std::vector<std::string> out;
  // A configured authSiteUrl settles the matter: if it is no https address the result is empty,
  // without falling back to the build's list.
  if (auto site = s.get("authSiteUrl")) {
    if (auto o = https_origin(*site)) out.push_back(*o);
    return out;
  }
  if (!deployment_json) return out;
  auto j = json::parse(*deployment_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto it = j.find("legalPageOrigins");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    auto o = https_origin(v.get<std::string>());
    // Origins only: an entry with a path is no origin.
    if (o && *o == v.get<std::string>() && std::find(out.begin(), out.end(), *o) == out.end()) out.push_back(*o);
  }
  return out;
}

// Replaces the directive up to its ";" and keeps the text on both sides; a policy without
// frame-src gets one appended.
std::string csp_with_frame_sources(const std::string& csp, const std::vector<std::string>& origins) {
  std::string sources;
  for (const auto& o : origins) sources += (sources.empty() ? "" : " ") + o;
  if (sources.empty()) sources = "'none'";
  std::string directive = "frame-src " + sources;
  auto at = csp.find("frame-src ");
  if (at == std::string::npos) return csp + (csp.empty() ? "" : "; ") + directive;
  auto end = csp.find(';', at);
  return csp.substr(0, at) + directive + (end == std::string::npos ? "" : csp.substr(end));
}

// Takes the scope by value, so the caller's copy is unchanged. Addresses that are not https are
// skipped, and apiUrl and backendUrl on one host add a single pattern.
UrlScope scope_with_services(UrlScope scope, const DeploymentSettings& s) {
  for (const char* key : {"authBase", "apiUrl", "backendUrl"}) {
    auto v = s.get(key);
    if (!v) continue;
    auto o = https_origin(*v);
    if (!o) continue;
    std::string pattern = *o + "/**";
    if (std::find(scope.allow.begin(), scope.allow.end(), pattern) == scope.allow.end()) scope.allow.push_back(pattern);
  }
  return scope;
}

// The template is passed on unchecked and unfilled; unlike the scope above, it is not limited to
// https.
std::vector<std::string> updater_endpoints(const DeploymentSettings& s) {
  if (auto u = s.get("updaterUrl")) return {*u};
  return {};
}

}  // namespace velt::app
