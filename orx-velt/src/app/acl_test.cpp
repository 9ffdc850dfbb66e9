#include "app/acl.h"

#include <gtest/gtest.h>

#include <set>

namespace velt::app {
namespace {

const CallOrigin kMain{"main", true};

TEST(Acl, GrantedTableHasTheCommandsOnce) {
  const auto& all = granted_commands();
  EXPECT_EQ(all.size(), 107u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  for (const char* c : {"plugin:dialog|message", "plugin:dialog|open", "plugin:process|restart", "plugin:app|version",
                        "plugin:event|listen", "plugin:deep-link|get_current", "plugin:updater|download_and_install",
                        "plugin:resources|close", "plugin:path|resolve_directory", "plugin:opener|open_url"})
    EXPECT_TRUE(check_call(c, kMain).ok()) << c;
}

TEST(Acl, RefusalsNameTheCommand) {
  for (const char* c : {"plugin:dialog|save", "plugin:process|exit", "plugin:log|log", "plugin:opener|open_path",
                        "plugin:window|close", "plugin:window|set_size", "plugin:nothing|at_all"}) {
    auto s = check_call(c, kMain);
    ASSERT_FALSE(s.ok()) << c;
    EXPECT_EQ(s.error(), std::string("Command ") + c + " not allowed by ACL");
  }
}

TEST(Acl, OnlyTheMainWindowAndTheEmbeddedPages) {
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
  for (int id = 1; id <= 5; ++id) ASSERT_NE(command_scope(id), nullptr);
  EXPECT_EQ(acl_entry("plugin:http|fetch")->scope_id, 1);
  EXPECT_EQ(acl_entry("plugin:http|fetch_send")->scope_id, 3);
  EXPECT_EQ(acl_entry("plugin:dialog|open")->scope_id, 0);
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.ormix.io/api/users/me", true},
      {"https://api.ormix.io", true},
      {"https://api.dev.ormix.io/x?y=1", true},
      {"https://happy-cat-1.ormix.site/auth/token", true},
      {"https://deep.sub.ormix.cloud/q", true},
      {"https://API.ORMIX.IO:443/x", true},
      {"http://api.ormix.io/api/users/me", false},        // plain HTTP
      {"https://evil.example/api", false},                // another host
      {"https://ormix.site/x", false},                    // the bare domain
      {"https://api.ormix.io.evil.example/x", false},     // a longer host
      {"https://api.ormix.io@evil.example/x", false},     // a user part
      {"https://evil.example/.ormix.site/x", false},      // the domain in the path
      {"https://api.ormix.io:8443/x", false},             // another port
  };
  for (const auto& c : cases) {
    auto s = check_fetch_url(1, c.url);
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(s.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(Acl, OpenerScope) {
  for (const char* u : {"mailto:a@b.c", "tel:+123", "https://ormix.io/x", "http://example.com"})
    EXPECT_TRUE(check_open_url(u).ok()) << u;
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "ormix://oauth-callback"}) {
    auto s = check_open_url(u);
    ASSERT_FALSE(s.ok()) << u;
    EXPECT_EQ(s.error(), std::string("Not allowed to open url ") + u);
  }
}

TEST(Acl, Globs) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_TRUE(valid_glob("main"));
  EXPECT_FALSE(valid_glob("ma[in"));
}

}  // namespace
}  // namespace velt::app
