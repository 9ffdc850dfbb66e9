#include "lib/game_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/fsutil.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct LaunchFixture : ::testing::Test {
  testsupport::TestShell shell;
  SessionWatchers watchers;
  LaunchEnv env{shell, watchers};
  fs::path out = shell.root() / "out";
  fs::path game = shell.root() / "game.sh";

  void SetUp() override {
    fs::create_directories(out);
    std::string script = "#!/bin/sh\nOUT='" + out.string() + "'\n" + R"SH(echo "$#" > "$OUT/argc"
while [ $# -gt 0 ]; do
  case "$1" in
    --ormix-achievements-file) A="$2"; shift 2;;
    --ormix-dlc-file) D="$2"; shift 2;;
    *) shift;;
  esac
done
if [ -n "$D" ]; then cat "$D" > "$OUT/dlc.txt"; stat -c %a "$(dirname "$D")" > "$OUT/dirmode"; echo "$D" > "$OUT/dlc_path"; fi
if [ -n "$A" ]; then printf ' x \n\ny\nx\ny\r\n' > "$A"; echo "$A" > "$OUT/ach_path"; fi
)SH";
    ASSERT_TRUE(platform::write_file_atomic(game, script, 0755));
  }
  std::string read(const char* name) {
    auto r = platform::read_file(out / name);
    return r ? *r : "<missing>";
  }
};

TEST_F(LaunchFixture, SessionEndReportsUnlockedKeysAndFilesAreRemoved) {
  auto r = launch_game(env, game.string(), std::string("g1"), std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(shell.wait_events(1, 20));
  ASSERT_TRUE(watchers.wait_all(20));
  EXPECT_EQ(read("dlc.txt"), "a\nb");
  EXPECT_EQ(read("argc"), "4\n");
  EXPECT_EQ(read("dirmode"), "700\n");
  auto ev = shell.events()[0];
  EXPECT_EQ(ev.first, "game-session-ended");
  json j = json::parse(ev.second);
  EXPECT_EQ(ev.second.find("{\"gameId\":\"g1\",\"startedAt\":"), 0u);
  EXPECT_EQ(j["unlockedAchievementKeys"], json::array({"x", "y"}));
  EXPECT_EQ(j["seconds"], 0);
  std::string ach = read("ach_path"), dlc = read("dlc_path");
  ach.pop_back();
  dlc.pop_back();
  EXPECT_NE(fs::path(ach).filename().string().find("ormix-achievements-" + std::to_string(j["startedAt"].get<uint64_t>()) + "-"),
            std::string::npos);
  EXPECT_EQ(fs::path(dlc).filename().string().rfind("ormix-dlc-", 0), 0u);
  EXPECT_FALSE(fs::exists(ach));
  EXPECT_FALSE(fs::exists(dlc));
  EXPECT_FALSE(fs::exists(fs::path(dlc).parent_path()));
}

TEST_F(LaunchFixture, WithoutGameIdOrKeysNothingIsPassedOrEmitted) {
  ASSERT_TRUE(launch_game(env, game.string(), std::nullopt, std::vector<std::string>{}).ok);
  ASSERT_TRUE(watchers.wait_all(20));
  EXPECT_EQ(read("argc"), "0\n");
  EXPECT_TRUE(shell.events().empty());
  ASSERT_TRUE(launch_game(env, game.string(), std::string("g2"), std::nullopt).ok);
  ASSERT_TRUE(watchers.wait_all(20));
  EXPECT_EQ(read("argc"), "2\n");
}

TEST_F(LaunchFixture, Failures) {
  EXPECT_EQ(launch_game(env, "/no/such/game", std::nullopt, std::nullopt).body, "Path does not exist: /no/such/game");
  auto dir = launch_game(env, shell.root().string(), std::string("g"), std::vector<std::string>{"k"});
  EXPECT_FALSE(dir.ok);
  EXPECT_NE(dir.body.find("os error"), std::string::npos);
  EXPECT_TRUE(shell.events().empty());
}

TEST(AchievementKeys, TrimmedUniqueInOrder) {
  EXPECT_EQ(achievement_keys(" x \n\ny\nx\ny\r\n"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(achievement_keys(""), std::vector<std::string>{});
  EXPECT_EQ(achievement_keys("a\r\nb"), (std::vector<std::string>{"a", "b"}));
}

TEST(ScanGames, ExeEntriesByName) {
  testsupport::TempDir d;
  for (const char* f : {"Game.EXE", "setup.exe", "readme.txt", "archive.exe.bak", "my.game.exe", ".exe", "bad\xff.exe"})
    ASSERT_TRUE(platform::write_file_atomic(d.path() / f, "x"));
  fs::create_directories(d.path() / "Tools");
  fs::create_directories(d.path() / "Folder.exe");
  auto r = scan_games_in_folder(d.path().string());
  ASSERT_TRUE(r.ok) << r.body;
  std::map<std::string, std::string> found;
  EXPECT_EQ(r.body.find("[{\"title\":"), 0u);
  for (auto& item : json::parse(r.body)) found[item["title"]] = item["path"];
  EXPECT_EQ(found.size(), 5u);
  for (const char* t : {"Game", "setup", "my.game", "Folder", "Unknown App"}) EXPECT_TRUE(found.count(t)) << t;
  EXPECT_EQ(found["Game"], (d.path() / "Game.EXE").string());
  EXPECT_EQ(found["Unknown App"], (d.path() / "bad\xEF\xBF\xBD.exe").string());

  testsupport::TempDir empty;
  EXPECT_EQ(scan_games_in_folder(empty.path().string()).body, "[]");
  auto missing = scan_games_in_folder((d.path() / "none").string());
  EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
  EXPECT_EQ(scan_games_in_folder((d.path() / "setup.exe").string()).body, "Not a directory (os error 20)");
}

struct BackendFixture : ::testing::Test {
  BackendEnv env{platform::HttpOptions{5, 5, false, {}}};
  int status = 200;
  std::string body = "{\"ok\":true}";
  testsupport::LoopbackServer srv{[this](const testsupport::Request&, testsupport::Conn& c) { c.reply(status, body); }};
  std::string api() { return srv.url("/api"); }
};

TEST_F(BackendFixture, RequestsCarryTheirPathsAndHeaders) {
  auto r = fetch_user_zt_transactions(env, "tok", "key", api(), 1, 20);
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "\"{\\\"ok\\\":true}\"");
  auto q = srv.requests().back();
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/api/user/list-zt-transaction?page=1&limit=20");
  EXPECT_EQ(q.header("authorization"), "Bearer key");
  EXPECT_EQ(q.header("x-auth-token"), "tok");
  EXPECT_EQ(q.header("content-type"), "application/json");

  ASSERT_TRUE(fetch_ormix_user(env, "tok", "key", api()).ok);
  EXPECT_EQ(srv.requests().back().target, "/api/user/me");
  EXPECT_EQ(srv.requests().back().header("x-auth-token"), "Bearer tok");
  ASSERT_TRUE(fetch_user_zt(env, "tok", "key", api() + "/").ok);
  EXPECT_EQ(srv.requests().back().target, "/api//user/get-zt");

  ASSERT_TRUE(fetch_vexhall_club_posts(env, "c/1?x", 5, std::nullopt, "key", api(), std::string("tok")).ok);
  q = srv.requests().back();
  EXPECT_EQ(q.target, "/api/post/club/c%2F1%3Fx/posts?limit=5");
  EXPECT_EQ(q.header("c-x-token"), "Bearer key");
  EXPECT_EQ(q.header("x-auth-token"), "Bearer tok");
  EXPECT_EQ(q.header("authorization"), "");
  EXPECT_EQ(q.header("content-type"), "");
  ASSERT_TRUE(fetch_vexhall_hot_posts(env, "c1", 3, std::string("a&b=c"), "key", api(), std::nullopt).ok);
  q = srv.requests().back();
  EXPECT_EQ(q.target, "/api/post/club/hot/c1?limit=3&cursor=a%26b%3Dc");
  EXPECT_EQ(q.header("x-auth-token"), "");
}

TEST_F(BackendFixture, StatusesAndFailures) {
  struct Case { int status; std::string body; bool ok; std::string reply; };
  for (const Case& c : {Case{200, "", true, "\"\""}, Case{204, "", true, "\"\""}, Case{401, "{}", false, "HTTP 401 {}"},
                        Case{404, "", false, "HTTP 404 "}, Case{500, "{\"e\":1}", false, "HTTP 500 {\"e\":1}"}}) {
    status = c.status;
    body = c.body;
    auto r = fetch_user_zt(env, "t", "k", api());
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_EQ(r.body, c.reply) << c.status;
  }
  auto bad = fetch_user_zt(env, "t", "k", "not-a-url");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body.rfind("error sending request for url (", 0), 0u);
}

}  // namespace
}  // namespace velt::lib
