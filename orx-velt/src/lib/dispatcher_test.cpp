#include "lib/dispatcher.h"
#include "lib/json_text.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <nlohmann/json.hpp>

#include "testsupport/test_shell.h"

namespace velt::lib {
namespace {

struct Answer {
  bool ok;
  std::string json;
};

struct DispatcherFixture : ::testing::Test {
  std::shared_ptr<testsupport::TestShell> shell = std::make_shared<testsupport::TestShell>();
  std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(4);
  Dispatcher d{shell, pool};
  std::string seen;

  DispatcherFixture() {
    for (const auto& c : command_table()) {
      std::string name = c.name;
      d.bind(name, [this, name](const Args& a) {
        if (name == "launch_game") {
          seen = a.text("path") + "|" + a.opt_text("gameId").value_or("<none>") + "|" +
                 std::to_string(a.opt_list("ownedDlcKeys") ? a.opt_list("ownedDlcKeys")->size() : 99);
          return Reply::null();
        }
        if (name == "fetch_user_zt_transactions")
          return Reply::text(std::to_string(a.u32("page")) + "/" + std::to_string(a.u32("limit")));
        if (name == "fetch_vexhall_club_posts")
          return Reply::text(a.opt_text("sessionToken").value_or("<none>"));
        if (name == "wallet_sign_message") return Reply::text(a.text("message"));
        if (name == "wallet_unlock") return Reply::error("Incorrect password.");
        return Reply::null();
      });
    }
  }

  std::optional<Answer> call(const std::string& name, const std::string& payload, bool raw = false) {
    std::promise<Answer> p;
    int answers = 0;
    bool handled = d.invoke_dispatcher(Call{name, payload, raw}, [&](bool ok, const std::string& j) {
      ++answers;
      p.set_value(Answer{ok, j});
    });
    if (!handled) return std::nullopt;
    auto a = p.get_future().get();
    pool->wait_idle();
    EXPECT_EQ(answers, 1);
    return a;
  }
};

TEST_F(DispatcherFixture, TableHasTheProgramsCommandsOnce) {
  std::set<std::string> names;
  for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_EQ(names.size(), 27u);
}

TEST_F(DispatcherFixture, NamesMatchExactly) {
  EXPECT_FALSE(call("Wallet_lock", "{}"));
  EXPECT_FALSE(call("wallet_lock ", "{}"));
  EXPECT_FALSE(call("plugin:log|log", "{}"));
  auto a = call("wallet_lock", "{}");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->json, "null");
}

TEST_F(DispatcherFixture, ArgumentKinds) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* reply_or_key;  // reply JSON when ok; the key named in the error otherwise
  };
  for (Case c : {
           Case{"launch_game", R"({"path":"/x"})", true, "null"},
           Case{"launch_game", R"({"gameId":"g"})", false, "path"},
           Case{"launch_game", R"({"path":5})", false, "path"},
           Case{"launch_game", R"({"path":"/x","ownedDlcKeys":["a",1]})", false, "ownedDlcKeys"},
           Case{"fetch_user_zt_transactions", R"({"sessionToken":"t","apiKey":"k","apiUrl":"u","page":1,"limit":20})", true,
                R"("1/20")"},
           Case{"fetch_user_zt_transactions", R"({"sessionToken":"t","apiKey":"k","apiUrl":"u","page":-1,"limit":20})",
                false, "page"},
           Case{"fetch_user_zt_transactions",
                R"({"sessionToken":"t","apiKey":"k","apiUrl":"u","page":1,"limit":4294967296})", false, "limit"},
           Case{"fetch_user_zt_transactions", R"({"sessionToken":"t","apiKey":"k","apiUrl":"u","page":1.5,"limit":2})",
                false, "page"},
           Case{"fetch_vexhall_club_posts", R"({"clubId":"c","limit":5,"apiKey":"k","apiUrl":"u","sessionToken":null})",
                true, R"("<none>")"},
           Case{"fetch_vexhall_club_posts", R"({"clubId":"c","limit":5,"apiKey":"k","apiUrl":"u"})", true, R"("<none>")"},
           Case{"download_game", R"({"gameId":"g"})", false, "onProgress"},
           Case{"wallet_sign_message", R"({"message":"q\"\\\u0001"})", true, R"("q\"\\\u0001")"},
           Case{"wallet_unlock", R"({"password":"p"})", false, ""},
       }) {
    auto a = call(c.name, c.payload);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name << " " << c.payload << " -> " << a->json;
    if (c.ok) {
      EXPECT_EQ(a->json, c.reply_or_key) << c.payload;
    } else {
      auto text = nlohmann::json::parse(a->json);
      ASSERT_TRUE(text.is_string());
      EXPECT_NE(text.get<std::string>().find(c.reply_or_key), std::string::npos) << text;
    }
  }
  EXPECT_EQ(call("wallet_unlock", R"({"password":"p"})")->json, R"("Incorrect password.")");
}

TEST_F(DispatcherFixture, MissingKeyTextNamesKeyAndCommand) {
  auto a = call("launch_game", "{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(nlohmann::json::parse(a->json).get<std::string>(),
            "invalid args `path` for command `launch_game`: command launch_game missing required key path");
  auto raw = call("launch_game", "\x01\x02", true);
  EXPECT_FALSE(raw->ok);
  EXPECT_TRUE(call("launch_game", R"({"path":"p","gameId":null,"ownedDlcKeys":null})")->ok);
  EXPECT_EQ(seen, "p|<none>|99");
}

TEST_F(DispatcherFixture, AsyncCommandsAnswerFromTheRuntime) {
  std::vector<std::future<Answer>> fs;
  std::vector<std::shared_ptr<std::promise<Answer>>> ps;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    ps.push_back(p);
    fs.push_back(p->get_future());
    std::string payload = R"({"sessionToken":"t","apiKey":"k","apiUrl":"u","page":)" + std::to_string(i) + R"(,"limit":1})";
    ASSERT_TRUE(d.invoke_dispatcher(Call{"fetch_user_zt_transactions", payload, false},
                                    [p](bool ok, const std::string& j) { p->set_value(Answer{ok, j}); }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fs[i].get().json, "\"" + std::to_string(i) + "/1\"");
}

TEST(SerializeStringResult, EscapesAndRefusesInvalidText) {
  EXPECT_EQ(*serialize_string_result("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_FALSE(serialize_string_result("\xff"));
}

}  // namespace
}  // namespace velt::lib
