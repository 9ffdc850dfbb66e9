/*
 * These tests feed a Bridge the JSON call messages a page would send and compare the exact
 * JavaScript it hands to its eval callback. A message passes the origin and token checks, then
 * runs as a bound command or a plugin on the task pool, and its scripts collect in a list guarded
 * by a mutex. The tests wait for the pool to go idle before they read that list. Binding the
 * plugins again with another PluginEnv changes the configuration or HTTP scope in the middle of a
 * test.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "lib/json_text.h"
#include "shell/plugins.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::shell {
namespace {

// The commands' shell resolves channels through the bridge, as the program's does.
struct BridgeShell : testsupport::TestShell {
  // Not owned, and null until SetUp points it at the fixture's bridge, so no command may ask for a
  // channel before then.
  Bridge* bridge = nullptr;
  std::shared_ptr<lib::ProgressChannel> channel(const std::string& ref) override { return bridge->channel(ref); }
};

// Members are built in the order they are declared: the mutex and the list come before the bridge
// whose callback writes to them, and the shell and pool before the dispatcher that takes both.
// Reordering them would hand out members that are not built yet.
struct BridgeFixture : ::testing::Test {
  std::mutex mu;
  std::vector<std::string> scripts;
  std::shared_ptr<BridgeShell> shell = std::make_shared<BridgeShell>();
  std::shared_ptr<lib::TaskPool> pool = std::make_shared<lib::TaskPool>();
  Bridge bridge{"tok", [this](const std::string& js) {
                  // Scripts can arrive from pool threads while the test thread reads the list,
                  // hence the lock.
                  std::lock_guard lk(mu);
                  scripts.push_back(js);
                }};
  std::shared_ptr<lib::Dispatcher> d = std::make_shared<lib::Dispatcher>(shell, pool);
  const app::CallOrigin main_local{"main", true};

  void SetUp() override {
    shell->bridge = &bridge;
    d->bind("wallet_is_unlocked", [](const lib::Args&) { return lib::Reply::boolean(false); });
    // Sends one channel message before it returns, so a test can check that the message comes
    // ahead of the answer.
    d->bind("download_game", [](const lib::Args& a) {
      a.channel("onProgress")->send("{\"status\":\"downloading\"}");
      return lib::Reply::null();
    });
    bridge.set_dispatcher(d);
    PluginEnv env;
    env.config = &app::app_config();
    env.pool = pool;
    env.links = std::make_shared<CurrentLinks>();
    env.app_data_dir = [this] { return shell->data_dir(); };
    env.open_url = [](const std::string&) { return Status::Ok(); };
    env.restart = [] {};
    env.program_file = [] { return std::string("/nonexistent"); };
    env.log_info = [](const std::string&) {};
    bind_plugins(bridge, env);
  }
  // Sends one call with the fixed callback id 7, which is why the expected scripts start with
  // settle(7. The payload is pasted in as raw JSON, while the command and token are quoted here.
  // The result is the newest script in the list, which is not cleared first. A call that uses a
  // channel ends with the end mark, so its settlement has to be read through taken().
  std::string call(const std::string& cmd, const std::string& payload, const app::CallOrigin& o,
                   const std::string& token = "tok") {
    bridge.handle("{\"cmd\":" + lib::json_string(cmd) + ",\"callback\":7,\"payload\":" + payload +
                      ",\"token\":" + lib::json_string(token) + "}",
                  o);
    pool->wait_idle();
    std::lock_guard lk(mu);
    return scripts.empty() ? "" : scripts.back();
  }
  // Copies and empties the list under one lock, so a later check sees just the scripts that came
  // after this point.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    auto s = scripts;
    scripts.clear();
    return s;
  }
};

TEST_F(BridgeFixture, OwnCommandsFromTheEmbeddedPage) {
  // The first flag says that the call succeeded; the second value is the command's own JSON
  // answer, here false.
  EXPECT_EQ(call("wallet_is_unlocked", "{}", main_local), "window.__VELT_IPC__.settle(7,true,false)");
  // SetUp binds no command of this name, and the page still gets a settlement, so its call does
  // not stay pending.
  EXPECT_EQ(call("Wallet_lock", "{}", main_local),
            "window.__VELT_IPC__.settle(7,false,\"Command Wallet_lock not found\")");
}

TEST_F(BridgeFixture, TheUpdateCheckAsksOnlyAConfiguredEndpoint) {
  testsupport::LoopbackServer srv([](const testsupport::Request&, testsupport::Conn& c) { c.reply(204, ""); });
  // The built configuration names no endpoint: no update, no request, no failure.
  EXPECT_EQ(call("plugin:updater|check", "{}", main_local), "window.__VELT_IPC__.settle(7,true,null)");
  // Both checks in this test settle with null, so the server's request list is what tells "not
  // asked" from "asked, no update".
  EXPECT_TRUE(srv.requests().empty());
  // With the installation's endpoint the check asks that address, filled in.
  app::AppConfig configured = app::app_config();
  configured.updater_endpoints = {srv.url("/launcher/{{target}}/{{arch}}/{{current_version}}")};
  PluginEnv env;
  env.config = &configured;
  env.pool = pool;
  env.links = std::make_shared<CurrentLinks>();
  env.log_info = [](const std::string&) {};
  // Binding again replaces the updater handler from SetUp, which the request seen below depends
  // on.
  bind_plugins(bridge, env);
  EXPECT_EQ(call("plugin:updater|check", "{}", main_local), "window.__VELT_IPC__.settle(7,true,null)");
  auto asked = srv.requests();
  ASSERT_EQ(asked.size(), 1u);
  // The expected path follows the architecture the test is built for, so it holds on both x86_64
  // and aarch64.
  EXPECT_EQ(asked[0].target, "/launcher/linux/" + std::string(
#if defined(__aarch64__)
                                                      "aarch64"
#else
                                                      "x86_64"
#endif
                                                      ) + "/" + configured.version);
}

TEST_F(BridgeFixture, CommandsFromAForeignOriginAreRefused) {
  // The label is the same as in main_local; just the second field, which marks an embedded page,
  // differs. The refusals below therefore come from the origin and not from the window.
  const app::CallOrigin remote{"main", false};
  EXPECT_EQ(call("wallet_is_unlocked", "{}", remote),
            "window.__VELT_IPC__.settle(7,false,\"Command wallet_is_unlocked not allowed by ACL\")");
  EXPECT_EQ(call("plugin:app|version", "{}", remote),
            "window.__VELT_IPC__.settle(7,false,\"Command plugin:app|version not allowed by ACL\")");
  // A page of the embedded origin that lacks the bridge's token (a frame
  // that did not get the bridge script) counts as foreign too.
  EXPECT_EQ(call("wallet_is_unlocked", "{}", main_local, "guess"),
            "window.__VELT_IPC__.settle(7,false,\"Command wallet_is_unlocked not allowed by ACL\")");
}

TEST_F(BridgeFixture, PluginCommandsOutsideThePermissionTable) {
  // The version is a JSON string, so its quotes are part of the script. The literal has to follow
  // a change of the program's version.
  EXPECT_EQ(call("plugin:app|version", "{}", main_local), "window.__VELT_IPC__.settle(7,true,\"0.1.7\")");
  EXPECT_EQ(call("plugin:dialog|save", "{}", main_local),
            "window.__VELT_IPC__.settle(7,false,\"Command plugin:dialog|save not allowed by ACL\")");
  EXPECT_EQ(call("plugin:process|exit", "{}", main_local),
            "window.__VELT_IPC__.settle(7,false,\"Command plugin:process|exit not allowed by ACL\")");
  // The same command succeeds for "main" above, so the permission depends on the window label as
  // well as on the command.
  EXPECT_EQ(call("plugin:app|version", "{}", app::CallOrigin{"other", true}),
            "window.__VELT_IPC__.settle(7,false,\"Command plugin:app|version not allowed by ACL\")");
}

// No host is built in: with no configured address every fetch is refused,
// the hosts of the service's own deployment too; a configured origin is
// reached, and nothing beside it.
TEST_F(BridgeFixture, FetchOutsideTheScopeIsRefused) {
  // The URL goes into the JSON without escaping, so it must not hold quotes or backslashes.
  auto fetch = [&](const std::string& url) {
    return call("plugin:http|fetch", "{\"clientConfig\":{\"method\":\"GET\",\"url\":\"" + url + "\",\"headers\":[]}}",
                main_local);
  };
  auto refused = [](const std::string& url) {
    return "window.__VELT_IPC__.settle(7,false,\"url not allowed on the configured scope: " + url + "\")";
  };
  for (const char* url : {"https://api.ormix.io/x", "https://api.dev.ormix.io/x", "https://a.ormix.site/x",
                          "https://q.ormix.cloud/x", "https://evil.example/x"})
    EXPECT_EQ(fetch(url), refused(url));

  PluginEnv env;
  env.config = &app::app_config();
  env.http_scope = app::UrlScope{{"https://api.example.test/**"}, {}};
  env.pool = pool;
  env.links = std::make_shared<CurrentLinks>();
  env.log_info = [](const std::string&) {};
  bind_plugins(bridge, env);
  EXPECT_EQ(fetch("http://api.example.test/x"), refused("http://api.example.test/x"));
  EXPECT_EQ(fetch("https://api.ormix.io/x"), refused("https://api.ormix.io/x"));
  // Inside the scope a request id comes back (nothing is sent yet).
  EXPECT_EQ(fetch("https://api.example.test/x"), "window.__VELT_IPC__.settle(7,true,1)");
  EXPECT_EQ(call("plugin:opener|open_url", "{\"url\":\"file:///etc/passwd\"}", main_local),
            "window.__VELT_IPC__.settle(7,false,\"Not allowed to open url file:///etc/passwd\")");
}

// A deployment configured at its own addresses: the UI build declares its auth address, the program's context takes the
// scope from that declaration, and the page's token exchange goes through
// the shell's HTTP commands over TLS to that address; other hosts and a
// neighbouring port are outside the scope.
TEST(ConfiguredDeployment, TokenExchangeThroughTheHttpCommands) {
  // Answers 200 just when both the path and the bearer token match, and 401 otherwise, so a 200
  // proves that the Authorization header came through the shell's commands intact.
  testsupport::LoopbackServer auth(
      [](const testsupport::Request& q, testsupport::Conn& c) {
        if (q.target == "/auth/api/auth/convex/token" && q.header("authorization") == "Bearer sess-valid")
          return c.reply(200, "{\"token\":\"acc-sess-valid\"}", {{"Content-Type", "application/json"}});
        c.reply(401, "{\"message\":\"unauthorized\"}");
      },
      testsupport::LoopbackServer::Transport::Tls);
  const std::string base = auth.url("/auth");  // https://127.0.0.1:PORT/auth, the UI's auth base
  std::string declaration = "{\"nativeHttpScope\":[\"https://127.0.0.1:" + std::to_string(auth.port()) + "/**\"]}";
  auto ctx = app::build_context(app::app_config(), declaration);
  ASSERT_TRUE(ctx.ok()) << ctx.error();

  std::mutex mu;
  std::vector<std::string> scripts;
  auto pool = std::make_shared<lib::TaskPool>();
  Bridge bridge("tok", [&](const std::string& js) {
    std::lock_guard lk(mu);
    scripts.push_back(js);
  });
  PluginEnv env;
  env.config = ctx->config;
  env.http_scope = ctx->http_scope;
  // The test server's own certificate is handed over as a CA, so that the TLS connection to it can
  // be verified.
  env.http_ca_pem = auth.cert_pem();
  env.pool = pool;
  env.links = std::make_shared<CurrentLinks>();
  bind_plugins(bridge, env);
  // One call as the page makes it; the settled value (or error text) back.
  auto call = [&](const std::string& cmd, const nlohmann::json& args, bool& ok) {
    {
      std::lock_guard lk(mu);
      // Emptying the list first lets the size check below prove that this call produced exactly
      // one script.
      scripts.clear();
    }
    bridge.handle(nlohmann::json{{"cmd", cmd}, {"callback", 7}, {"payload", args}, {"token", "tok"}}.dump(),
                  app::CallOrigin{"main", true});
    pool->wait_idle();
    std::lock_guard lk(mu);
    const std::string pre = "window.__VELT_IPC__.settle(7,";
    EXPECT_EQ(scripts.size(), 1u);
    std::string s = scripts.empty() ? "" : scripts.back();
    // For a script that is not a settlement of callback 7 the result is a null value and ok keeps
    // its earlier state.
    if (s.rfind(pre, 0) != 0) return nlohmann::json();
    ok = s.compare(pre.size(), 5, "true,") == 0;
    // Cuts out the JSON between the flag and the closing parenthesis. The prefix has 29 characters
    // and "true," has 5, so in settle(7,true,1) the value starts at 34 and has length 36 - 29 - 5
    // - 1 = 1, giving "1". "false," takes 6.
    return nlohmann::json::parse(s.substr(pre.size() + (ok ? 5 : 6), s.size() - pre.size() - (ok ? 5 : 6) - 1));
  };
  // Runs a request in the page's three steps: fetch yields a request id, fetch_send turns it into
  // a head with the status and a second id, and fetch_read_body is repeated with that second id.
  // If one of the first two steps fails, its error value is returned with ok false.
  auto exchange = [&](const std::string& url, const std::string& token, bool& ok) {
    nlohmann::json cc = {{"method", "GET"}, {"url", url}, {"headers", nlohmann::json::array({nlohmann::json::array({"Authorization", "Bearer " + token})})}, {"data", nullptr}};
    auto rid = call("plugin:http|fetch", {{"clientConfig", cc}}, ok);
    if (!ok) return rid;
    auto head = call("plugin:http|fetch_send", {{"rid", rid}}, ok);
    if (!ok) return head;
    std::string body;
    // The limit keeps a body that never ends from hanging the test.
    for (int i = 0; i < 100; ++i) {
      auto part = call("plugin:http|fetch_read_body", {{"rid", head["rid"]}}, ok);
      // An empty part marks the end of the body.
      if (!ok || part.empty()) break;
      // Body parts arrive as arrays of byte values, for example 123 for an opening brace.
      for (const auto& b : part) body.push_back(static_cast<char>(b.get<int>()));
    }
    return nlohmann::json{{"status", head["status"]}, {"body", body}};
  };

  bool ok = false;
  auto r = exchange(base + "/api/auth/convex/token", "sess-valid", ok);
  ASSERT_TRUE(ok) << r.dump();
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], "{\"token\":\"acc-sess-valid\"}");
  r = exchange(base + "/api/auth/convex/token", "sess-unknown", ok);
  // A 401 is still a successful call: ok reports that the exchange worked, and the status carries
  // the server's verdict.
  ASSERT_TRUE(ok) << r.dump();
  EXPECT_EQ(r["status"], 401);
  // These differ from the allowed address in host, port and scheme. At port 65535 the neighbour
  // becomes 1, since 65536 is not a valid port.
  for (const std::string& outside :
       {std::string("https://api.ormix.io/api/auth/convex/token"),
        "https://127.0.0.1:" + std::to_string(auth.port() == 65535 ? 1 : auth.port() + 1) + "/auth/api/auth/convex/token",
        "http://127.0.0.1:" + std::to_string(auth.port()) + "/auth/api/auth/convex/token"}) {
    r = exchange(outside, "sess-valid", ok);
    EXPECT_FALSE(ok) << outside;
    EXPECT_EQ(r, "url not allowed on the configured scope: " + outside);
  }
  // The two requests are the exchanges inside the scope; the refused ones never reached the
  // server.
  EXPECT_EQ(auth.requests().size(), 2u);
}

TEST_F(BridgeFixture, ChannelMessagesThenTheAnswerThenTheEndMark) {
  taken();
  call("download_game", "{\"onProgress\":\"__CHANNEL__:42\",\"gameId\":\"g\",\"url\":\"u\",\"version\":\"1\",\"sha256\":\"s\",\"launchPath\":\"l\",\"installRoot\":\"r\",\"folderName\":\"f\"}", main_local);
  auto s = taken();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "window.__VELT_IPC__.call(42,{index:0,message:{\"status\":\"downloading\"}})");
  EXPECT_EQ(s[1], "window.__VELT_IPC__.settle(7,true,null)");
  // The end mark takes the next index after the last message: one message at 0, so the end is at
  // 1.
  EXPECT_EQ(s[2], "window.__VELT_IPC__.call(42,{index:1,end:true})");
  // A reference needs both the prefix and a numeric id; otherwise there is no channel.
  EXPECT_EQ(bridge.channel("__CHANNEL__:x"), nullptr);
  EXPECT_EQ(bridge.channel("42"), nullptr);
}

TEST_F(BridgeFixture, EventsReachTheirListenersUntilUnlistenOrANewPage) {
  // The answer is the event id 1, which is separate from the page's handler 99. Delivery calls the
  // handler, while unlisten names the event id.
  EXPECT_EQ(call("plugin:event|listen", "{\"event\":\"quarn-node-status\",\"target\":{\"kind\":\"Any\"},\"handler\":99}",
                 main_local),
            "window.__VELT_IPC__.settle(7,true,1)");
  taken();
  bridge.emit("quarn-node-status", "{\"state\":1}");
  // Nobody listens to this event, so it must add no script.
  bridge.emit("other", "{}");
  auto s = taken();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "window.__VELT_IPC__.call(99,{event:\"quarn-node-status\",id:1,payload:{\"state\":1}})");
  call("plugin:event|unlisten", "{\"event\":\"quarn-node-status\",\"eventId\":1}", main_local);
  taken();
  bridge.emit("quarn-node-status", "{}");
  EXPECT_TRUE(taken().empty());
  call("plugin:event|listen", "{\"event\":\"e\",\"handler\":5}", main_local);
  bridge.page_reset();
  // Drops the settlement of the listen call, so that a script found afterwards could just come
  // from the emit.
  taken();
  bridge.emit("e", "{}");
  EXPECT_TRUE(taken().empty());
}

TEST_F(BridgeFixture, MalformedMessagesAreDropped) {
  taken();
  bridge.handle("not json", main_local);
  // This one is valid JSON but has no callback id, so there is nothing a settlement could be
  // addressed to.
  bridge.handle("{\"cmd\":\"wallet_is_unlocked\"}", main_local);
  EXPECT_TRUE(taken().empty());
}

TEST(BridgeScript, CarriesTheTokenAndTheBridgeObject) {
  // The callback does nothing because this test just reads the script text and makes no calls.
  Bridge b("abc123", [](const std::string&) {});
  auto s = b.page_script();
  EXPECT_NE(s.find("\"abc123\""), std::string::npos);
  EXPECT_NE(s.find("__TAURI_INTERNALS__"), std::string::npos);
  EXPECT_EQ(new_bridge_token().size(), 32u);
  EXPECT_NE(new_bridge_token(), new_bridge_token());
}

}  // namespace
}  // namespace velt::shell
