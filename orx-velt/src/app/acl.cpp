/*
 * Decides whether a call from the UI may run and whether a URL may be fetched or opened.
 * check_call refuses non-embedded pages first, then looks "plugin:" names up in the flattened
 * table and globs the window label. URL checks go through scope_allows, where url_pattern_match
 * splits pattern and URL into parts and leaves the wildcard work to glob_impl. The fetch scope
 * comes from the caller, usually built by http_scope_from_deployment, while the opener's scope is
 * fixed here. The tables are function-local statics, built on first use and only read afterwards.
 */
#include "app/acl.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace velt::app {

namespace {

struct Granted {
  const char* group;
  std::vector<const char*> commands;
};

// Source of the names that granted_commands() joins as "plugin:GROUP|COMMAND", so adding a row
// here grants the command. The unit test pins the total at 107.
const std::vector<Granted>& groups() {
  static const std::vector<Granted> g = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "shell_version", "version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
  };
  return g;
}

// A command granted in the "http" group but not listed here gets 0, which AclEntry reads as no
// scope.
int http_scope_id(std::string_view command) {
  if (command == "fetch") return 1;
  if (command == "fetch_cancel") return 2;
  if (command == "fetch_send") return 3;
  if (command == "fetch_read_body") return 4;
  if (command == "fetch_cancel_body") return 5;
  return 0;
}

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast matters because std::tolower is undefined for negative char values, which non-ASCII
  // bytes can be.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Glob with "*" (any run, or any run without `stop` characters when given),
// "**" (any run) and "?".
bool glob_impl(std::string_view p, std::string_view t, std::string_view stop) {
  size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  bool star_any = false;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_any = pi + 1 < p.size() && p[pi + 1] == '*';
      pi += star_any ? 2 : 1;
      star_p = pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (star_p != std::string_view::npos) {
      // The star takes one more character, unless that one may not be crossed.
      if (!star_any && stop.find(t[star_t]) != std::string_view::npos) return false;
      ++star_t;
      ti = star_t;
      pi = star_p;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

struct UrlParts {
  std::string scheme, host, rest;
  bool user = false;
  std::string port;
};

std::optional<UrlParts> split_url(std::string_view u) {
  auto sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts r;
  r.scheme = lower(u.substr(0, sep));
  std::string_view after = u.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view auth = after.substr(0, end);
  r.rest = end == std::string_view::npos ? "/" : std::string(after.substr(end));
  if (!r.rest.empty() && r.rest[0] != '/') r.rest = "/" + r.rest;
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    r.user = true;
    auth = auth.substr(at + 1);
  }
  // A "]" marks a bracketed IPv6 address, whose colons are not port separators. Such a host keeps
  // its brackets, and host_match then refuses it.
  if (auto colon = auth.rfind(':'); colon != std::string_view::npos && auth.find(']') == std::string_view::npos) {
    r.port = std::string(auth.substr(colon + 1));
    auth = auth.substr(0, colon);
  }
  r.host = lower(auth);
  return r;
}

// Expects both sides already lowercased by split_url. "*.actions.test" is compared as the suffix
// ".actions.test", so "a.actions.test" passes but the bare "actions.test" is too short. The
// character before the suffix may not be a dot, which rules out an empty label.
bool host_match(std::string_view pattern, std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  if (pattern.rfind("*.", 0) == 0) {
    std::string_view domain = pattern.substr(1);  // ".domain"
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] != '.';
  }
  return pattern == host;
}

}  // namespace

const std::vector<std::string>& granted_commands() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const auto& g : groups())
      for (const char* c : g.commands) v.push_back(std::string("plugin:") + g.group + "|" + c);
    return v;
  }();
  return all;
}

// The lookup compares the full name exactly and with case. Each granted command gets the window
// pattern "main"; only the "plugin:http|" ones get a scope id other than 0.
std::optional<AclEntry> acl_entry(std::string_view command) {
  const auto& all = granted_commands();
  if (std::find(all.begin(), all.end(), command) == all.end()) return std::nullopt;
  AclEntry e{"main", true, 0};
  constexpr std::string_view http = "plugin:http|";
  if (command.rfind(http, 0) == 0) e.scope_id = http_scope_id(command.substr(http.size()));
  return e;
}

namespace {

constexpr size_t kMaxDeclaredPatterns = 64;

// "https://" HOST [":" PORT] "/**", HOST being letters, digits, "-" and "."
// labels, or "*." and such a domain.
bool declared_pattern_ok(const std::string& p) {
  constexpr std::string_view scheme = "https://", tail = "/**";
  if (p.size() <= scheme.size() + tail.size() || p.rfind(scheme, 0) != 0 ||
      p.compare(p.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string_view auth(p.data() + scheme.size(), p.size() - scheme.size() - tail.size());
  std::string_view host = auth, port;
  if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    // The length and digit tests come before std::stoul, which would otherwise throw on text that
    // is not a number or is too large. "99999" gets past them and fails the range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return false;
  }
  // Only a leading "*." is dropped, so a lone "*" stays and fails the character test; a
  // declaration cannot admit every host.
  if (host.rfind("*.", 0) == 0) host.remove_prefix(2);
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

Res<UrlScope> http_scope_from_deployment(const std::optional<std::string>& deployment_json) {
  if (!deployment_json) return UrlScope{};
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  auto j = nlohmann::json::parse(*deployment_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("deployment.json is not a JSON object");
  auto it = j.find("nativeHttpScope");
  if (it == j.end() || it->is_null()) return UrlScope{};
  if (!it->is_array()) return fail("deployment.json: nativeHttpScope is not a list");
  if (it->size() > kMaxDeclaredPatterns) return fail("deployment.json: nativeHttpScope has too many entries");
  UrlScope s;
  for (const auto& v : *it) {
    // One bad entry fails the whole declaration rather than being skipped. The replace handler
    // keeps dump from throwing on invalid UTF-8 while the message is built.
    if (!v.is_string() || !declared_pattern_ok(v.get<std::string>()))
      return fail("deployment.json: invalid nativeHttpScope entry " +
                  v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (std::find(s.allow.begin(), s.allow.end(), v.get<std::string>()) == s.allow.end())
      s.allow.push_back(v.get<std::string>());
  }
  return s;
}

const UrlScope& opener_scope() {
  static const UrlScope s{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return s;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Status check_call(std::string_view command, const CallOrigin& origin) {
  // Must come before the prefix test, since commands without "plugin:" return Ok right after it
  // and have no other check.
  if (!origin.local) return fail(not_allowed_text(command));
  if (command.rfind("plugin:", 0) != 0) return Status::Ok();
  auto e = acl_entry(command);
  if (!e || !glob_match(e->window_pattern, origin.window_label)) return fail(not_allowed_text(command));
  return Status::Ok();
}

bool valid_glob(std::string_view pattern) {
  // Character classes are not part of this glob form; an unbalanced bracket
  // is a pattern error.
  return pattern.find_first_of("[]") == std::string_view::npos;
}

bool glob_match(std::string_view pattern, std::string_view text) { return glob_impl(pattern, text, ""); }

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  if (pattern.find("://") == std::string_view::npos) return glob_impl(pattern, url, "");
  auto p = split_url(pattern);
  auto u = split_url(url);
  if (!p || !u) return false;
  if (p->host == "*") return glob_impl(pattern, url, "");
  if (p->scheme != u->scheme || u->user) return false;
  if (!u->port.empty()) {
    const char* def = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
    if (u->port != def && u->port != p->port) return false;
  } else if (!p->port.empty()) {
    return false;
  }
  if (!host_match(p->host, u->host)) return false;
  return glob_impl(p->rest, u->rest, "/");
}

// Deny patterns are tried first and win over allow patterns. A URL that matches neither is
// refused, so an empty scope admits nothing.
bool scope_allows(const UrlScope& scope, std::string_view url) {
  for (const auto& d : scope.deny)
    if (url_pattern_match(d, url)) return false;
  for (const auto& a : scope.allow)
    if (url_pattern_match(a, url)) return true;
  return false;
}

Status check_fetch_url(const UrlScope& scope, std::string_view url) {
  if (!scope_allows(scope, url)) return fail("url not allowed on the configured scope: " + std::string(url));
  return Status::Ok();
}

Status check_open_url(std::string_view url) {
  if (!scope_allows(opener_scope(), url)) return fail("Not allowed to open url " + std::string(url));
  return Status::Ok();
}

}  // namespace velt::app
