/*
 * Pins down the permission table, the URL scopes and the glob rules, including the exact refusal
 * texts. The command tests go through check_call with a window label and an origin; the URL tests
 * go through check_fetch_url with a scope written by hand or parsed from deployment JSON, and
 * through check_open_url. Tables of accepted and refused inputs mark the edges of each rule, so a
 * change in matching shows up as a named case.
 */
#include "app/acl.h"

#include <gtest/gtest.h>

#include <set>

namespace velt::app {
namespace {

// The one label and origin under which granted plugin commands pass; the tests below vary one of
// the two at a time.
const CallOrigin kMain{"main", true};

TEST(Acl, GrantedTableHasTheCommandsOnce) {
  const auto& all = granted_commands();
  // Changing the groups table means changing this number too.
  EXPECT_EQ(all.size(), 107u);
  // A set drops repeats, so equal sizes prove that no command is listed twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  for (const char* c : {"plugin:dialog|message", "plugin:dialog|open", "plugin:process|restart", "plugin:app|version",
                        "plugin:event|listen", "plugin:deep-link|get_current", "plugin:updater|download_and_install",
                        "plugin:resources|close", "plugin:path|resolve_directory", "plugin:opener|open_url"})
    EXPECT_TRUE(check_call(c, kMain).ok()) << c;
}

TEST(Acl, RefusalsNameTheCommand) {
  // Mixes ungranted commands of groups that do exist, such as "save" in dialog, with groups that
  // are absent from the table, such as "log".
  for (const char* c : {"plugin:dialog|save", "plugin:process|exit", "plugin:log|log", "plugin:opener|open_path",
                        "plugin:window|close", "plugin:window|set_size", "plugin:nothing|at_all"}) {
    auto s = check_call(c, kMain);
    // Asserts rather than expects, because the next line reads the error, which only a refusal
    // carries.
    ASSERT_FALSE(s.ok()) << c;
    EXPECT_EQ(s.error(), std::string("Command ") + c + " not allowed by ACL");
  }
}

TEST(Acl, OnlyTheMainWindowAndTheEmbeddedPages) {
  // The page is embedded here, so the refusal comes from the window label alone; the next call
  // turns this round with the right label and a foreign origin.
  EXPECT_FALSE(check_call("plugin:dialog|open", CallOrigin{"other", true}).ok());
  auto remote = check_call("plugin:dialog|open", CallOrigin{"main", false});
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "Command plugin:dialog|open not allowed by ACL");
  // The program's own commands pass from the embedded pages, whatever the
  // window, and are refused from any other origin.
  EXPECT_TRUE(check_call("wallet_is_unlocked", CallOrigin{"other", true}).ok());
  auto foreign = check_call("wallet_sign_hash", CallOrigin{"main", false});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "Command wallet_sign_hash not allowed by ACL");
}

TEST(Acl, HttpScopes) {
  // The optional is dereferenced unchecked, which relies on these three commands being granted.
  EXPECT_EQ(acl_entry("plugin:http|fetch")->scope_id, 1);
  EXPECT_EQ(acl_entry("plugin:http|fetch_send")->scope_id, 3);
  EXPECT_EQ(acl_entry("plugin:dialog|open")->scope_id, 0);
  // One exact host and one subdomain pattern, neither with a port, so each refused URL below
  // breaks a single rule of url_pattern_match.
  const UrlScope scope{{"https://api.example.test/**", "https://*.actions.test/**"}, {}};
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.test/api/users/me", true},
      {"https://api.example.test", true},
      {"https://happy-cat-1.actions.test/auth/token", true},
      {"https://deep.sub.actions.test/q", true},
      {"https://API.EXAMPLE.TEST:443/x", true},
      {"http://api.example.test/api/users/me", false},        // plain HTTP
      {"https://evil.example/api", false},                    // another host
      {"https://actions.test/x", false},                      // the bare domain
      {"https://api.example.test.evil.example/x", false},     // a longer host
      {"https://api.example.test@evil.example/x", false},     // a user part
      {"https://evil.example/.actions.test/x", false},        // the domain in the path
      {"https://api.example.test:8443/x", false},             // another port
  };
  for (const auto& c : cases) {
    auto s = check_fetch_url(scope, c.url);
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    // The refusal must repeat the URL exactly as given, not in the lowercased form used for
    // matching.
    if (!c.ok) {
      EXPECT_EQ(s.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

// The scope follows the UI build's declaration of its deployment: the
// declared hosts (port and all) and nothing else; no declaration, or an
// empty one, gives an empty scope (no host is built in), in which no URL
// passes; a malformed one is an error.
TEST(Acl, HttpScopeFromTheDeployment) {
  // Four entries with one repeated, plus an unrelated key. The result keeps three in their
  // first-seen order and ignores the key.
  auto s = http_scope_from_deployment(
      R"({"nativeHttpScope":["https://auth.example.test/**","https://127.0.0.1:8443/**","https://*.cloud.test/**",)"
      R"("https://auth.example.test/**"],"other":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->allow, (std::vector<std::string>{"https://auth.example.test/**", "https://127.0.0.1:8443/**",
                                                "https://*.cloud.test/**"}));
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://auth.example.test/api/auth/convex/token", true},
      {"https://127.0.0.1:8443/auth/api/auth/convex/token", true},
      {"https://a.cloud.test/x", true},
      {"https://127.0.0.1:8444/auth/api/auth/convex/token", false},
      {"https://127.0.0.1/x", false},
      {"http://auth.example.test/x", false},
      {"https://api.ormix.io/api/users/me", false},  // no other host is added
  };
  // Port 8443 passes only because its entry names it; 8444 and a URL with no port both fail
  // against that entry.
  for (const auto& c : cases) EXPECT_EQ(check_fetch_url(*s, c.url).ok(), c.ok) << c.url;

  // An empty list, a missing key, a null value and no text at all must give the same empty scope,
  // not an error.
  std::vector<std::optional<std::string>> nones = {R"({"nativeHttpScope":[]})", R"({})", R"({"nativeHttpScope":null})",
                                                   std::nullopt};
  for (const auto& none : nones) {
    auto d = http_scope_from_deployment(none);
    ASSERT_TRUE(d) << none.value_or("no deployment.json");
    EXPECT_TRUE(d->allow.empty()) << none.value_or("no deployment.json");
    for (const char* url : {"https://api.ormix.io/api/users/me", "https://api.dev.ormix.io/x",
                            "https://a.ormix.site/auth/token", "https://q.ormix.cloud/q", "https://127.0.0.1/x"})
      EXPECT_FALSE(check_fetch_url(*d, url).ok()) << url;
  }
  for (const char* bad : {"[1]", "{", R"({"nativeHttpScope":"https://a/**"})", R"({"nativeHttpScope":[1]})",
                          R"({"nativeHttpScope":["http://a.test/**"]})", R"({"nativeHttpScope":["https://a.test/x"]})",
                          R"({"nativeHttpScope":["https:///**"]})", R"({"nativeHttpScope":["https://a.test:99999/**"]})",
                          R"({"nativeHttpScope":["https://a b/**"]})", R"({"nativeHttpScope":["https://*/**"]})",
                          R"({"nativeHttpScope":["https://u@a.test/**"]})", R"({"nativeHttpScope":["https://a..b/**"]})"}) {
    auto d = http_scope_from_deployment(std::string(bad));
    EXPECT_FALSE(d) << bad;
  }
  // The quotes around the entry come from dumping it as JSON, so an entry that is not a string
  // would appear without them.
  EXPECT_EQ(http_scope_from_deployment(std::string(R"({"nativeHttpScope":["https://a.test/x"]})")).error(),
            "deployment.json: invalid nativeHttpScope entry \"https://a.test/x\"");
}

TEST(Acl, OpenerScope) {
  for (const char* u : {"mailto:a@b.c", "tel:+123", "https://ormix.io/x", "http://example.com"})
    EXPECT_TRUE(check_open_url(u).ok()) << u;
  // The opener has no deny list; these are refused because no allow pattern starts with their
  // scheme.
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "ormix://oauth-callback"}) {
    auto s = check_open_url(u);
    ASSERT_FALSE(s.ok()) << u;
    EXPECT_EQ(s.error(), std::string("Not allowed to open url ") + u);
  }
}

TEST(Acl, Globs) {
  EXPECT_TRUE(glob_match("main", "main"));
  // The pattern must cover the whole label, so a matching prefix is not enough.
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(valid_glob("main"));
  EXPECT_FALSE(valid_glob("ma[in"));
}

}  // namespace
}  // namespace velt::app
