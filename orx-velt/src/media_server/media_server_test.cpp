#include "media_server/media_server.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/json_text.h"
#include "platform/fsutil.h"
#include "quarn_node/fake/fake_control.h"
#include "quarn_node/node_start.h"
#include "quarn_node/node_status.h"
#include "testsupport/test_shell.h"

namespace velt::media_server {
namespace {

namespace fs = std::filesystem;
using testsupport::TestShell;

// A fresh copy of the stand-in media library and its controls.
struct FakeMedia {
  void* h = nullptr;
  int (*starts)() = nullptr;
  int (*shutdowns)() = nullptr;
  const char* (*last_start)() = nullptr;
  int (*wait_starts)(int, int) = nullptr;
  explicit FakeMedia(const fs::path& p) {
    h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(dlerror());
    starts = reinterpret_cast<int (*)()>(dlsym(h, "FakeMediaStarts"));
    shutdowns = reinterpret_cast<int (*)()>(dlsym(h, "FakeMediaShutdowns"));
    last_start = reinterpret_cast<const char* (*)()>(dlsym(h, "FakeMediaLastStart"));
    wait_starts = reinterpret_cast<int (*)(int, int)>(dlsym(h, "FakeMediaWaitStarts"));
  }
  ~FakeMedia() { dlclose(h); }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* o = std::getenv(name)) old_ = o;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct MediaFixture : ::testing::Test {
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
  std::shared_ptr<MediaBridge> bridge = std::make_shared<MediaBridge>();
  fs::path lib_path;
  ScopedEnv no_disable{"ORMIX_DISABLE_MEDIA_SERVER", nullptr};
  ScopedEnv no_boot{"ORMIX_MEDIA_BOOT_ADDR", nullptr};
  ScopedEnv no_rpc{"ORMIX_MEDIA_RPC_PORT", nullptr};
  ScopedEnv no_udp{"ORMIX_MEDIA_UDP_PORT", nullptr};

  void SetUp() override {
    lib_path = shell->root() / "libavrelay-hub.so";
    fs::copy_file(FAKE_AVRELAY, lib_path);
  }
  // A started server's thread holds the shell and the bridge until it has
  // told its start: the test ends once it has let them go, and the shell's
  // folder goes with the test.
  void TearDown() override {
    const std::weak_ptr<TestShell> held = shell;
    const fs::path folder = shell->root();
    shell.reset();
    bridge.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held.expired() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(held.expired()) << "the shell is still held 30 s after the test";
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  size_t count_logs(const std::string& part) {
    size_t n = 0;
    for (const auto& l : shell->logs())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(MediaFixture, StatusBeforeAnyStart) {
  EXPECT_EQ(media_server_status(*bridge),
            "{\"supported\":true,\"loaded\":false,\"started\":false,\"nodeId\":\"\",\"bootAddr\":null,"
            "\"rpcPort\":0,\"rootDir\":null,\"lastError\":null,\"installed\":true,\"waitingFor\":" +
                lib::json_string(media_waiting_for(*bridge)) + "}");
}

// An installed server that is not started says what it waits for: the
// node's id, why no node runs when none was started, and the boot address
// when it is not set; a missing library, an error or a start say it instead.
TEST_F(MediaFixture, WaitingForSaysWhatIsMissing) {
  const std::string node_text = "The node is not started: ORMIX_QUARN_BOOT_NODE is not set.";
  const std::string no_boot = " Then the server needs ORMIX_MEDIA_BOOT_ADDR, the media network's boot address (HOST:PORT), which is not set.";
  const std::string base = kWaitsForNodeText;
  struct Case {
    const char* what;
    bool node_not_started, boot_set;
    std::string want;
  } cases[] = {
      {"the node runs, no boot address", false, false, base + "." + no_boot},
      {"the node runs, a boot address", false, true, base},
      {"no node, no boot address", true, false, base + ". " + node_text + no_boot},
      {"no node, a boot address", true, true, base + ". " + node_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MediaBridge b;
    ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", c.boot_set ? "127.0.0.1:30903" : nullptr);
    if (c.node_not_started) note_node_not_started(b, node_text);
    EXPECT_EQ(media_waiting_for(b), c.want);
    auto st = media_server_status(b);
    EXPECT_NE(st.find(",\"waitingFor\":" + lib::json_string(c.want) + "}"), std::string::npos) << st;
  }
  MediaBridge missing;
  missing.missing.store(true);
  MediaBridge failed;
  failed.last_error = "missing export Start";
  for (MediaBridge* b : {&missing, &failed}) {
    EXPECT_EQ(media_waiting_for(*b), "");
    EXPECT_NE(media_server_status(*b).find(",\"waitingFor\":null}"), std::string::npos);
  }
}

TEST_F(MediaFixture, StartsOnceWithTheFirstNodeIdAndShutsDownOnce) {
  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "10.0.0.1:5000");
  ScopedEnv rpc("ORMIX_MEDIA_RPC_PORT", "+4100");
  ScopedEnv udp("ORMIX_MEDIA_UDP_PORT", "4200");
  FakeMedia fake(lib_path);
  start_media_server(bridge, shell, lib_path, "id-a", 29595);
  ASSERT_TRUE(shell->wait_events(1, 30));
  start_media_server(bridge, shell, lib_path, "id-b", 29595);
  EXPECT_EQ(fake.starts(), 1);
  EXPECT_STREQ(fake.last_start(), "10.0.0.1:5000|id-a|4100|4200|29595");
  auto ev = shell->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "media-server-status");
  std::error_code ec;
  std::string root = platform::path_text(fs::current_path(ec));
  EXPECT_EQ(ev[0].second, "{\"supported\":true,\"loaded\":true,\"started\":true,\"nodeId\":\"id-a\",\"bootAddr\":"
                          "\"10.0.0.1:5000\",\"rpcPort\":4100,\"rootDir\":" + lib::json_string(root) +
                              ",\"lastError\":null,\"installed\":true,\"waitingFor\":null}");
  EXPECT_EQ(count_logs("[media-server] node id changed after start (id-a -> id-b); restart the app to apply"), 1u);

  shutdown_media_server(*bridge);
  shutdown_media_server(*bridge);
  EXPECT_EQ(fake.shutdowns(), 1);
  EXPECT_NE(media_server_status(*bridge).find("\"started\":false"), std::string::npos);
}

TEST_F(MediaFixture, ShutdownWithoutStartCallsNothing) {
  FakeMedia fake(lib_path);
  shutdown_media_server(*bridge);
  EXPECT_EQ(fake.shutdowns(), 0);
}

TEST_F(MediaFixture, PortsFallBack) {
  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "127.0.0.1:30903");
  ScopedEnv rpc("ORMIX_MEDIA_RPC_PORT", "70000");
  ScopedEnv udp("ORMIX_MEDIA_UDP_PORT", "abc");
  FakeMedia fake(lib_path);
  start_media_server(bridge, shell, lib_path, "id", 1);
  ASSERT_EQ(fake.wait_starts(1, 30), 1);
  EXPECT_STREQ(fake.last_start(), "127.0.0.1:30903|id|39495|0|1");
  shutdown_media_server(*bridge);
}

// No media boot host is built in: without ORMIX_MEDIA_BOOT_ADDR the library
// is neither loaded nor started, and the status says what to set, told once
// however often a node id comes; an empty address is the installation's own.
TEST_F(MediaFixture, NoBootAddressStartsNothingAndSaysWhatToSet) {
  FakeMedia fake(lib_path);
  start_media_server(bridge, shell, lib_path, "id", 1);
  start_media_server(bridge, shell, lib_path, "id2", 1);
  EXPECT_EQ(fake.starts(), 0);
  EXPECT_EQ(bridge->library(), nullptr);
  EXPECT_FALSE(bridge->started());
  EXPECT_EQ(count_logs(std::string("ERROR orx_velt_lib::media_server::imp [media-server] ") + kNoBootAddrText), 2u);
  auto ev = shell->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, media_server_status(*bridge));
  EXPECT_NE(ev[0].second.find("\"loaded\":false,\"started\":false"), std::string::npos) << ev[0].second;
  EXPECT_NE(ev[0].second.find(std::string("\"lastError\":") + lib::json_string(kNoBootAddrText)), std::string::npos)
      << ev[0].second;

  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "");
  start_media_server(bridge, shell, lib_path, "id", 1);
  ASSERT_EQ(fake.wait_starts(1, 30), 1);
  EXPECT_STREQ(fake.last_start(), "|id|39495|0|1");
  shutdown_media_server(*bridge);
}

TEST_F(MediaFixture, OnlyTheTextOneDisables) {
  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "127.0.0.1:30903");
  for (const char* v : {"true", "0"}) {
    auto b = std::make_shared<MediaBridge>();
    ScopedEnv d("ORMIX_DISABLE_MEDIA_SERVER", v);
    start_media_server(b, shell, lib_path, "id", 1);
    EXPECT_TRUE(b->started()) << v;
  }
  ScopedEnv d("ORMIX_DISABLE_MEDIA_SERVER", "1");
  start_media_server(bridge, shell, lib_path, "id", 1);
  start_media_server(bridge, shell, lib_path, "id2", 1);
  EXPECT_EQ(count_logs("[media-server] disabled via ORMIX_DISABLE_MEDIA_SERVER"), 2u);
  EXPECT_EQ(bridge->library(), nullptr);
  EXPECT_FALSE(bridge->started());
}

TEST_F(MediaFixture, BindingFailures) {
  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "127.0.0.1:30903");
  fs::path partial = shell->root() / "partial.so";
  fs::copy_file(FAKE_AVRELAY_PARTIAL, partial);
  start_media_server(bridge, shell, partial, "id", 1);
  start_media_server(bridge, shell, partial, "id", 1);
  auto st = media_server_status(*bridge);
  EXPECT_NE(st.find("\"loaded\":false,\"started\":false"), std::string::npos) << st;
  EXPECT_NE(st.find("\"lastError\":\"missing export Shutdown: "), std::string::npos) << st;
  EXPECT_EQ(count_logs("[media-server] missing export Shutdown: "), 2u);

  auto missing = bind_media_library(shell->root() / "nothing.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("failed to load " + platform::path_text(shell->root() / "nothing.so") + ": ", 0), 0u);
}

TEST_F(MediaFixture, NotFoundAmongResources) {
  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "127.0.0.1:30903");
  shell->set_resource_dir(shell->root() / "res");
  EXPECT_FALSE(check_media_library(*bridge, *shell));
  EXPECT_NE(media_server_status(*bridge).find("\"installed\":false,\"waitingFor\":null}"), std::string::npos);
  start_media_server_for_node(bridge, shell, "id", 1);
  EXPECT_EQ(count_logs("[media-server] libavrelay-hub.so not found in resources; server not started"), 1u);
  fs::create_directories(shell->root() / "res" / "native");
  fs::copy_file(FAKE_AVRELAY, shell->root() / "res" / "native" / "libavrelay-hub.so");
  FakeMedia fake(shell->root() / "res" / "native" / "libavrelay-hub.so");
  EXPECT_TRUE(check_media_library(*bridge, *shell));
  EXPECT_NE(media_server_status(*bridge).find("\"installed\":true,"), std::string::npos);
  start_media_server_for_node(bridge, shell, "id", 1);
  ASSERT_EQ(fake.wait_starts(1, 30), 1);
  shutdown_media_server(*bridge);
}

// The node's status thread hands the node id over: the server starts once,
// for the first id, however often the id changes later.
TEST_F(MediaFixture, NodeStatusThreadStartsTheServerForTheFirstId) {
  ScopedEnv boot("ORMIX_MEDIA_BOOT_ADDR", "127.0.0.1:30903");
  FakeMedia media(lib_path);
  fs::path node_path = shell->root() / fs::path(FAKE_QCNODE).filename();
  fs::copy_file(FAKE_QCNODE, node_path);
  quarn_node::fake::FakeNode fake(node_path);
  quarn_node::QuarnNode node;
  node.shell = shell;
  node.pool = std::make_shared<lib::TaskPool>();
  node.bridge = std::make_shared<quarn_node::NodeBridge>();
  node.status = std::make_shared<quarn_node::NodeStatusState>();
  node.poll_interval = std::chrono::milliseconds(5);
  auto b = bridge;
  std::shared_ptr<lib::Shell> sh = shell;
  node.on_node_id = [b, sh, path = lib_path](const std::string& id, uint16_t port) {
    start_media_server(b, sh, path, id, port);
  };
  quarn_node::QuarnNodeConfig c;
  c.build_time_explicit = c.network_id_explicit = true;
  c.rpc_port = 4321;
  fake.set(0, "", "", 0);
  node.bridge->bind_and_start(node_path, *shell,
                              [&](const quarn_node::QuarnNodeLibrary& l) { quarn_node::start_quarn_node(node, l, c); });
  ASSERT_EQ(fake.wait_running(30), 1);
  ASSERT_EQ(fake.wait_polls(3, 30), 1);
  EXPECT_EQ(media.starts(), 0);
  fake.set(2, "aa11", "", 0);
  ASSERT_EQ(media.wait_starts(1, 30), 1);
  fake.set(2, "bb22", "", 0);
  int seen = fake.polls();
  ASSERT_EQ(fake.wait_polls(seen + 3, 30), 1);
  EXPECT_EQ(media.starts(), 1);
  EXPECT_STREQ(media.last_start(), "127.0.0.1:30903|aa11|39495|0|4321");
  quarn_node::shutdown_quarn_node(node);
  shutdown_media_server(*bridge);
  node.pool->wait_idle();
}

}  // namespace
}  // namespace velt::media_server
