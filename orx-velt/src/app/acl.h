// The permission set of the shell's built-in command groups, resolved when
// the program is built: which "plugin:GROUP|COMMAND" the UI may call, from
// which window (glob patterns over the window label), only from the embedded
// pages, and the URL scopes of the HTTP client and the opener. The tables
// are immutable; every function here is pure and thread-safe.
//
// The HTTP client's scope follows the deployment the embedded UI was built
// for: the UI build declares, in its file "deployment.json", the addresses
// its settings name ({"nativeHttpScope":["https://HOST[:PORT]/**", ...]}),
// so the UI's settings are the one source of both. No host is built in: a UI
// build that declares none gets an empty scope, to which the program adds the
// service addresses of the installation's settings (scope_with_services).
//
// The program's own commands (names without "plugin:") declare no
// permissions and are not in the table; the shell admits them from the
// embedded pages only (see check_call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

namespace velt::app {

struct AclEntry {
  std::string window_pattern;  // glob over the calling window's label
  bool local_only = true;      // only the embedded pages
  int scope_id = 0;            // 0: none
};

struct UrlScope {
  std::vector<std::string> allow, deny;  // URL patterns
};

// The 107 granted command names, in table order.
const std::vector<std::string>& granted_commands();
// The resolved entry of a full command name, or none.
std::optional<AclEntry> acl_entry(std::string_view command);
// The opener's global scope.
const UrlScope& opener_scope();

// The HTTP scope of a UI build's "deployment.json" text (none: the UI build
// declares nothing). Each declared pattern must be "https://" + a host (or
// "*." + a domain) + an optional ":PORT" + "/**"; an empty list, or no
// declaration, gives an empty scope. The error names the bad entry.
Res<UrlScope> http_scope_from_deployment(const std::optional<std::string>& deployment_json);

// Where a call comes from.
struct CallOrigin {
  std::string window_label;
  bool local = false;  // the page is one of the embedded pages
};

// Vets one call before it runs. Program commands pass when they come from
// the embedded pages; "plugin:" commands when the table grants them to the
// window and the origin. The refusal is "Command NAME not allowed by ACL".
Status check_call(std::string_view command, const CallOrigin& origin);
std::string not_allowed_text(std::string_view command);

// Glob over a label: "*" any run of characters, "?" one character.
bool valid_glob(std::string_view pattern);
bool glob_match(std::string_view pattern, std::string_view text);

// A URL against one scope pattern. Patterns with "://" are matched by parts:
// the scheme exactly, the host exactly or, for "*.domain", any subdomain
// (never the bare domain, never across "/", "@" or ":"), no port other than
// the scheme's default, no user part, and the path and query against the
// rest of the pattern ("**" anything, "*" anything but "/"). Other patterns
// ("mailto:*") are a glob over the whole text where "*" matches anything.
bool url_pattern_match(std::string_view pattern, std::string_view url);
bool scope_allows(const UrlScope& scope, std::string_view url);

// The HTTP client's check against the scope its five commands share:
// "url not allowed on the configured scope: URL".
Status check_fetch_url(const UrlScope& scope, std::string_view url);
// The opener's check: "Not allowed to open url URL".
Status check_open_url(std::string_view url);

}  // namespace velt::app
