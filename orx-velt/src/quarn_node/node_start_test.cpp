#include "quarn_node/node_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quarn_node/fake/fake_control.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::quarn_node {
namespace {

namespace fs = std::filesystem;
using testsupport::TestShell;

const char* const kVars[] = {"ORMIX_QUARN_BOOT_NODE",   "ORMIX_QUARN_ADDR_MANAGER", "ORMIX_QUARN_MEMO",
                             "ORMIX_QUARN_BUILD_TIME",  "ORMIX_QUARN_NETWORK_ID",   "ORMIX_QUARN_CHARGE_URL",
                             "ORMIX_QUARN_VERSION_URL", "ORMIX_QUARN_RPC_PORT",     "ORMIX_QUARN_DATA_PATH"};

class EnvGuard {
 public:
  EnvGuard() {
    for (auto* v : kVars) unsetenv(v);
  }
  ~EnvGuard() {
    for (auto* v : kVars) unsetenv(v);
  }
};

// No address has a built-in value: unset, the charge and version URLs are
// empty and the boot node and node manager are named as missing.
TEST(NodeConfig, Defaults) {
  EnvGuard env;
  auto c = quarn_node_config_from_env();
  EXPECT_EQ(c.memo, "@game");
  EXPECT_EQ(c.build_time, "150");
  EXPECT_EQ(c.network_id, "60131");
  EXPECT_EQ(c.rpc_port, 29595);
  EXPECT_FALSE(c.build_time_explicit);
  EXPECT_FALSE(c.network_id_explicit);
  EXPECT_EQ(c.boot_node, "");
  EXPECT_EQ(c.addr_manager, "");
  EXPECT_EQ(c.charge_url, "");
  EXPECT_EQ(c.version_url, "");
  EXPECT_EQ(c.missing, (std::vector<std::string>{"ORMIX_QUARN_BOOT_NODE", "ORMIX_QUARN_ADDR_MANAGER"}));
  // Set, even empty, they are the installation's own and pass as they are.
  setenv("ORMIX_QUARN_BOOT_NODE", "127.0.0.1:30803", 1);
  EXPECT_EQ(quarn_node_config_from_env().missing, std::vector<std::string>{"ORMIX_QUARN_ADDR_MANAGER"});
  setenv("ORMIX_QUARN_ADDR_MANAGER", "", 1);
  EXPECT_TRUE(quarn_node_config_from_env().missing.empty());
}

TEST(NodeConfig, ExplicitValuesPassAsTheyAre) {
  EnvGuard env;
  setenv("ORMIX_QUARN_BUILD_TIME", "", 1);
  setenv("ORMIX_QUARN_NETWORK_ID", " 12 ", 1);
  setenv("ORMIX_QUARN_MEMO", "", 1);
  setenv("ORMIX_QUARN_BOOT_NODE", "\xff", 1);  // not UTF-8: counts as unset
  auto c = quarn_node_config_from_env();
  EXPECT_TRUE(c.build_time_explicit);
  EXPECT_TRUE(c.network_id_explicit);
  EXPECT_EQ(c.build_time, "");
  EXPECT_EQ(c.network_id, " 12 ");
  EXPECT_EQ(c.memo, "");
  EXPECT_EQ(c.boot_node, "");
  EXPECT_EQ(c.missing, (std::vector<std::string>{"ORMIX_QUARN_BOOT_NODE", "ORMIX_QUARN_ADDR_MANAGER"}));
}

TEST(NodeConfig, RpcPort) {
  EnvGuard env;
  struct Case {
    const char* text;
    uint16_t want;
  } cases[] = {{"+8080", 8080}, {"8080", 8080}, {"65535", 65535}, {"0", 0},     {"-1", 29595},
               {"65536", 29595}, {" 8080", 29595}, {"+", 29595},   {"", 29595},  {"80a", 29595},
               {"0000008080", 8080}, {"99999999999999999999", 29595}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    setenv("ORMIX_QUARN_RPC_PORT", c.text, 1);
    EXPECT_EQ(quarn_node_config_from_env().rpc_port, c.want);
  }
}

TEST(NodeVersion, Parse) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<int64_t> build;
    std::optional<std::string> net;
  } cases[] = {
      {R"({"BuildTime":151,"NetworkID":"7"})", true, 151, "7"},
      {R"({"BuildTime":-5})", true, -5, std::nullopt},
      {R"({"BuildTime":null,"NetworkID":null,"Other":[1]})", true, std::nullopt, std::nullopt},
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"BuildTime":151,"NetworkID":7})", false, std::nullopt, std::nullopt},
      {R"({"BuildTime":1.5})", false, std::nullopt, std::nullopt},
      {R"({"BuildTime":"151"})", false, std::nullopt, std::nullopt},
      {R"({"BuildTime":18446744073709551615})", false, std::nullopt, std::nullopt},
      {R"([151])", false, std::nullopt, std::nullopt},
      {R"(<html>)", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = parse_node_version(c.body);
    ASSERT_EQ(v.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v->build_time, c.build);
    EXPECT_EQ(v->network_id, c.net);
  }
}

TEST(NodeCstring, DropsNul) {
  EXPECT_EQ(node_cstring(std::string("6\0" "01\0", 5)), "601");
  EXPECT_EQ(node_cstring(""), "");
}

// A node set up from a fresh copy of the stand-in library in a resource folder.
struct Started {
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
  QuarnNode node;
  fs::path old_cwd = fs::current_path();
  std::unique_ptr<fake::FakeNode> fake;

  Started() {
    fs::path res = shell->root() / "res";
    fs::create_directories(res / "native");
    const fs::path file = fs::path(FAKE_QCNODE).filename();
    fs::copy_file(FAKE_QCNODE, res / "native" / file);
    shell->set_resource_dir(res);
    fake = std::make_unique<fake::FakeNode>(res / "native" / file);
    node.library_file = file.string();
    node.shell = shell;
    node.pool = std::make_shared<lib::TaskPool>();
    node.bridge = std::make_shared<NodeBridge>();
    node.status = std::make_shared<NodeStatusState>();
    node.poll_interval = std::chrono::milliseconds(20);
    setenv("ORMIX_QUARN_DATA_PATH", (shell->root() / "node data").c_str(), 1);
    // The two addresses the node cannot start without, unless a test set them.
    setenv("ORMIX_QUARN_BOOT_NODE", "127.0.0.1:30803", 0);
    setenv("ORMIX_QUARN_ADDR_MANAGER", "127.0.0.1:8080", 0);
  }
  ~Started() {
    shutdown_quarn_node(node);
    node.pool->wait_idle();
    fs::current_path(old_cwd);
  }
  void run(const std::vector<std::string>& args = {}) {
    setup_quarn_node(node, args);
    node.pool->wait_idle();
  }
  size_t count_logs(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : shell->logs()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(NodeStart, VersionRecordCompletesTheSettings) {
  EnvGuard env;
  testsupport::LoopbackServer server([](const testsupport::Request&, testsupport::Conn& c) {
    c.reply(404, "{\"BuildTime\":151,\"NetworkID\":\"7\\u00009\"}");  // the status is not checked
  });
  setenv("ORMIX_QUARN_VERSION_URL", server.url("/node_version.json").c_str(), 1);
  setenv("ORMIX_QUARN_RPC_PORT", "+8080", 1);
  setenv("ORMIX_QUARN_BOOT_NODE", "boot:1", 1);
  Started s;
  s.run({"", "x", "-x", "-y"});
  ASSERT_EQ(s.fake->wait_running(30), 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(fs::current_path(), s.shell->root() / "node data");
  const char* want[] = {"boot:1", nullptr, "@game", "151", "79", "", nullptr};
  for (int i = 0; i < 7; ++i)
    if (want[i]) { EXPECT_EQ(std::string(s.fake->start_arg(i)), want[i]) << i; }
  EXPECT_EQ(s.fake->rpc_port(), 8080);
  EXPECT_EQ(s.node.status->rpc_port.load(), 8080);
  EXPECT_EQ(s.count_logs("WARN orx_velt_lib::quarn_node [quarn-node] process launched with flag-like arg \"-x\""), 1u);
  EXPECT_EQ(s.count_logs("WARN orx_velt_lib::quarn_node [quarn-node] process launched with flag-like arg"), 1u);
  EXPECT_EQ(s.count_logs("INFO orx_velt_lib::quarn_node::imp [quarn-node] starting node: boot=boot:1 rpc_port=8080"), 1u);
}

TEST(NodeStart, OneExplicitValueKeepsIt) {
  struct Case {
    const char* name;
    const char* body;
    const char* build_env;  // null: unset
    const char* want_build;
    const char* want_net;
    bool warned;
  } cases[] = {
      {"only build time set", R"({"BuildTime":151,"NetworkID":"7"})", "99", "99", "7", false},
      {"negative build time", R"({"BuildTime":-5})", nullptr, "-5", "60131", false},
      {"network id a number", R"({"BuildTime":151,"NetworkID":7})", nullptr, "150", "60131", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    std::string body = c.body;
    testsupport::LoopbackServer server([&](const testsupport::Request&, testsupport::Conn& conn) { conn.reply(200, body); });
    std::string url = server.url("/v");
    setenv("ORMIX_QUARN_VERSION_URL", url.c_str(), 1);
    if (c.build_env) setenv("ORMIX_QUARN_BUILD_TIME", c.build_env, 1);
    Started s;
    s.run();
    ASSERT_EQ(s.fake->wait_running(30), 1);
    EXPECT_EQ(std::string(s.fake->start_arg(3)), c.want_build);
    EXPECT_EQ(std::string(s.fake->start_arg(4)), c.want_net);
    std::string warn = "WARN orx_velt_lib::quarn_node::imp [quarn-node] could not fetch " + url + "; using buildTime=" +
                       c.want_build + " networkID=" + c.want_net;
    EXPECT_EQ(s.count_logs(warn), c.warned ? 1u : 0u);
  }
}

TEST(NodeStart, BothExplicitMakesNoRequest) {
  EnvGuard env;
  testsupport::LoopbackServer server([](const testsupport::Request&, testsupport::Conn& c) { c.reply(200, "{}"); });
  setenv("ORMIX_QUARN_VERSION_URL", server.url("/v").c_str(), 1);
  setenv("ORMIX_QUARN_BUILD_TIME", "", 1);
  setenv("ORMIX_QUARN_NETWORK_ID", "", 1);
  Started s;
  s.run();
  ASSERT_EQ(s.fake->wait_running(30), 1);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(std::string(s.fake->start_arg(3)), "");
  EXPECT_EQ(std::string(s.fake->start_arg(4)), "");
  EXPECT_EQ(s.fake->starts(), 1);
}

// With the boot node or the node manager unset (no service host is built
// in) the library is not even bound and no node starts: the log and the
// status's last error name what is missing and where to set it. The version
// record is not asked for either.
TEST(NodeStart, AMissingAddressStartsNoNodeAndSaysWhatToSet) {
  struct Case {
    const char* name;
    std::vector<const char*> unset;
    const char* text;
  } cases[] = {
      {"both", {"ORMIX_QUARN_BOOT_NODE", "ORMIX_QUARN_ADDR_MANAGER"},
       "The node is not started: ORMIX_QUARN_BOOT_NODE and ORMIX_QUARN_ADDR_MANAGER are not set (no service host is "
       "built in). Set them in the launcher's environment to the network's address (HOST:PORT) and start the launcher "
       "again."},
      {"the manager", {"ORMIX_QUARN_ADDR_MANAGER"},
       "The node is not started: ORMIX_QUARN_ADDR_MANAGER is not set (no service host is built in). Set it in the "
       "launcher's environment to the network's address (HOST:PORT) and start the launcher again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    Started s;
    for (const char* v : c.unset) unsetenv(v);
    s.run();
    EXPECT_FALSE(s.node.bridge->bound());
    EXPECT_FALSE(s.node.bridge->started());
    EXPECT_EQ(s.fake->starts(), 0);
    EXPECT_EQ(s.node.bridge->last_error(), std::optional<std::string>(c.text));
    EXPECT_EQ(s.count_logs(std::string("ERROR orx_velt_lib::quarn_node [quarn-node] ") + c.text), 1u);
  }
}

// Without a version URL no record is fetched: the given or default build
// time and network id are used, and the log says why.
TEST(NodeStart, NoVersionUrlNoRequest) {
  EnvGuard env;
  setenv("ORMIX_QUARN_NETWORK_ID", "60030", 1);
  Started s;
  s.run();
  ASSERT_EQ(s.fake->wait_running(30), 1);
  EXPECT_EQ(std::string(s.fake->start_arg(0)), "127.0.0.1:30803");
  EXPECT_EQ(std::string(s.fake->start_arg(1)), "127.0.0.1:8080");
  EXPECT_EQ(std::string(s.fake->start_arg(3)), "150");
  EXPECT_EQ(std::string(s.fake->start_arg(4)), "60030");
  EXPECT_EQ(std::string(s.fake->start_arg(6)), "");
  EXPECT_EQ(s.count_logs("INFO orx_velt_lib::quarn_node::imp [quarn-node] no version record: ORMIX_QUARN_VERSION_URL "
                         "is not set; using buildTime=150 networkID=60030"),
            1u);
  EXPECT_EQ(s.count_logs("WARN orx_velt_lib::quarn_node::imp [quarn-node] could not fetch"), 0u);
}

// The exit closed the node while the start task was still on its way (for
// instance waiting for the version record): the task starts no node, which
// would run on with nobody to close it.
TEST(NodeStart, NoNodeStartsAfterTheClose) {
  EnvGuard env;
  Started s;
  const fs::path path = *find_native_library(*s.shell, s.node.library_file);
  std::optional<QuarnNodeLibrary> bound;
  s.node.bridge->bind_and_start(path, *s.shell, [&](const QuarnNodeLibrary& lib) { bound = lib; });
  ASSERT_TRUE(bound);
  shutdown_quarn_node(s.node);
  EXPECT_EQ(s.fake->closes(), 1);
  QuarnNodeConfig c;
  c.build_time_explicit = c.network_id_explicit = true;
  start_quarn_node(s.node, *bound, c);
  EXPECT_TRUE(s.node.status->wait_node_thread(std::chrono::milliseconds(0))) << "no node thread was started";
  EXPECT_EQ(s.fake->starts(), 0);
  EXPECT_EQ(s.count_logs("INFO orx_velt_lib::quarn_node::imp [quarn-node] closed before its start; node not started"), 1u);
  EXPECT_EQ(s.count_logs("INFO orx_velt_lib::quarn_node::imp [quarn-node] starting node:"), 0u);
}

// The set-up looks for the platform's library name (a folder holding only the
// stand-in under its own name has none), logs that name and starts nothing.
TEST(NodeStart, MissingLibraryIsNamedAsThePlatformNamesIt) {
  EnvGuard env;
  Started s;
  s.node.library_file = kNodeLibraryName;
  s.run();
  EXPECT_EQ(s.count_logs("ERROR orx_velt_lib::quarn_node [quarn-node] libqcnode.so not found in resources; node not started"),
            1u);
  EXPECT_FALSE(s.node.bridge->bound());
  EXPECT_FALSE(s.node.bridge->started());
}

}  // namespace
}  // namespace velt::quarn_node
