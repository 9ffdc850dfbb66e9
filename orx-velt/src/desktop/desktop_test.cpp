/*
 * Checks the start and exit steps of the desktop program against a test shell that records logs
 * and events. The node and media libraries are replaced by fakes, which are copied into a folder
 * of the test so that the real loading path is used. The exit test reads the order of library
 * calls from a file the fakes write, while the others look at log lines, bound names and the state
 * of the bridges. Several tests change environment variables or the working directory, which
 * belong to the whole process, and so must not run side by side in one process.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/credential_store.h"
#include "platform/fsutil.h"
#include "quarn_node/fake/fake_control.h"
#include "quarn_node/node_start.h"
#include "testsupport/test_shell.h"

namespace velt::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::TestShell;

// The settings line names the file and the fields set, never a value (the
// API key is a secret); a missing backend address is warned about.
TEST(Desktop, DeploymentSettingsAreLoggedWithoutTheirValues) {
  TestShell shell;
  app::DeploymentSettings s;
  s.file = "/home/u/.config/com.ormix.launcher/settings.json";
  s.values = {{"authBase", "https://auth.test"}, {"apiKey", "secret-key-1"}};
  s.problems = {"bad line"};
  log_deployment_settings(shell, s);
  auto logs = shell.logs();
  // file_found is left at its default, hence "(not read)" below. The three lines come in a fixed
  // order: the summary, one line per problem, then the missing backend address.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "INFO orx_velt_lib deployment settings: /home/u/.config/com.ormix.launcher/settings.json (not read); set: authBase apiKey");
  EXPECT_EQ(logs[1], "WARN orx_velt_lib deployment settings: bad line");
  EXPECT_NE(logs[2].find("WARN orx_velt_lib no backend address is set"), std::string::npos);
  for (const auto& l : logs) EXPECT_EQ(l.find("secret-key-1"), std::string::npos) << l;

  TestShell with_backend;
  // Names are logged in the order of the values, so the added backendUrl comes last. Comparing the
  // whole list with a single line also proves that both warnings are gone.
  s.values.emplace_back("backendUrl", "https://b.test");
  s.problems.clear();
  s.file_found = true;
  log_deployment_settings(with_backend, s);
  EXPECT_EQ(with_backend.logs(), std::vector<std::string>{
      "INFO orx_velt_lib deployment settings: /home/u/.config/com.ormix.launcher/settings.json; set: authBase apiKey backendUrl"});
}

TEST(Desktop, StartLineNamesTheLibraryVersionAndPid) {
  EXPECT_EQ(start_line(), "orx-velt starting: version=0.1.0 pid=" + std::to_string(getpid()));
}

// The program's wiring serves every command of the list, each bound by the
// package the list names, and nothing else reaches a handler.
TEST(Desktop, BindCommandsServesEveryListedCommand) {
  auto shell = std::make_shared<TestShell>();
  auto pool = std::make_shared<lib::TaskPool>();
  auto media = std::make_shared<media_server::MediaBridge>();
  quarn_node::QuarnNode node{shell, pool, std::make_shared<quarn_node::NodeBridge>(),
                             std::make_shared<quarn_node::NodeStatusState>(), {}};
  // Kept in memory so that the test needs no Secret Service and leaves no password behind.
  platform::MemoryCredentialStore store;
  wallet::WalletState wallet_state;
  wallet::WalletEnv wallet_env{*shell, wallet_state, store};
  download::DownloadManager downloads;
  download::TaskEnv download_env{*shell, downloads, {}, {}};
  manifest_install::InstallEnv install_env{*shell, downloads, {}};
  lib::SessionWatchers watchers;
  lib::LaunchEnv launch_env{*shell, watchers};
  lib::BackendEnv backend_env{};
  const CommandEnvs envs{wallet_env, download_env, install_env, launch_env, backend_env, node, media};

  lib::Dispatcher all(shell, pool);
  bind_commands(all, envs);
  for (const auto& c : lib::command_table()) EXPECT_TRUE(all.bound(c.name)) << c.name;
  // Near misses: a different capital, a name of another form and a trailing space. They show that
  // names are matched exactly, without trimming or folding case.
  for (const char* name : {"Wallet_lock", "plugin:log|log", "wallet_lock "}) EXPECT_FALSE(all.bound(name)) << name;
  // A bind of a name outside the list is refused.
  EXPECT_FALSE(all.bind("wallet_backup", [](const lib::Args&) { return lib::Reply::null(); }));
  // The refused bind must leave no trace, so the name is still unbound afterwards.
  EXPECT_FALSE(all.bound("wallet_backup"));

  // Each package binds exactly the commands the list gives it.
  using Binder = std::function<void(lib::Dispatcher&)>;
  const std::vector<std::pair<std::string, Binder>> packages = {
      {"wallet", [&](lib::Dispatcher& d) { wallet::bind_wallet_commands(d, wallet_env); }},
      {"download", [&](lib::Dispatcher& d) { download::bind_download_commands(d, download_env); }},
      {"manifest_install", [&](lib::Dispatcher& d) { manifest_install::bind_manifest_commands(d, install_env); }},
      {"lib", [&](lib::Dispatcher& d) { lib::bind_shell_commands(d, launch_env, backend_env); }},
      {"quarn_node", [&](lib::Dispatcher& d) { quarn_node::bind_node_commands(d, node); }},
      {"media_server", [&](lib::Dispatcher& d) { media_server::bind_media_commands(d, media); }},
  };
  // Each package gets a dispatcher of its own, otherwise the bindings of one would hide a gap in
  // another. The comparison works both ways: a command the package fails to bind is reported, and
  // so is one that it binds although the list gives it to another owner.
  for (const auto& [owner, bind] : packages) {
    lib::Dispatcher one(shell, pool);
    bind(one);
    for (const auto& c : lib::command_table()) EXPECT_EQ(one.bound(c.name), c.owner == owner) << owner << ": " << c.name;
  }
}

// Exit with a started media server and a running node: the exit line, then
// the media server's Shutdown, then SynthCloseNode, each once, and the exit
// waits for the node thread.
TEST(Desktop, ExitStopsTheMediaServerThenTheNode) {
  auto shell = std::make_shared<TestShell>();
  fs::path calls = shell->root() / "calls.txt";
  // Set before the libraries are loaded and started, so that the log holds their calls from the
  // first one on.
  setenv("FAKE_CALL_LOG", calls.c_str(), 1);
  setenv("ORMIX_MEDIA_BOOT_ADDR", "127.0.0.1:30903", 1);
  fs::path node_lib = shell->root() / fs::path(FAKE_QCNODE).filename(), media_lib = shell->root() / "libavrelay-hub.so";
  fs::copy_file(FAKE_QCNODE, node_lib);
  fs::copy_file(FAKE_AVRELAY, media_lib);
  // Made for the same copied file that the bridge loads below, so the test controls the very
  // library the node runs on.
  quarn_node::fake::FakeNode fake(node_lib);

  auto pool = std::make_shared<lib::TaskPool>();
  auto media = std::make_shared<media_server::MediaBridge>();
  quarn_node::QuarnNode node{shell, pool, std::make_shared<quarn_node::NodeBridge>(),
                             std::make_shared<quarn_node::NodeStatusState>(), {}};
  // A short interval lets the node's values be noticed quickly and keeps the test fast.
  node.poll_interval = std::chrono::milliseconds(5);
  std::shared_ptr<lib::Shell> sh = shell;
  // Stands in for the callback of make_node and names the media library by path, since the copy
  // lies in the test's root. The captures are by value because the callback can run on another
  // thread.
  node.on_node_id = [media, sh, media_lib](const std::string& id, uint16_t port) {
    media_server::start_media_server(media, sh, media_lib, id, port);
  };
  fake.set(2, "abcd", "", 0);
  quarn_node::QuarnNodeConfig c;
  c.build_time_explicit = c.network_id_explicit = true;
  node.bridge->bind_and_start(node_lib, *shell,
                              [&](const quarn_node::QuarnNodeLibrary& l) { quarn_node::start_quarn_node(node, l, c); });
  ASSERT_EQ(fake.wait_running(30), 1);
  // Without this wait the exit could overtake the media server's start, and "Start" and "Shutdown"
  // might be missing from the call log.
  ASSERT_TRUE(shell->wait_events(2, 30));  // the node's status and the media server's start

  // Called twice on purpose: the second call must not reach the libraries again, which the exact
  // text and the count of closes below confirm.
  app_exit(*shell, *media, node);
  app_exit(*shell, *media, node);
  pool->wait_idle();
  unsetenv("FAKE_CALL_LOG");
  unsetenv("ORMIX_MEDIA_BOOT_ADDR");

  auto text = platform::read_file(calls);
  ASSERT_TRUE(text.ok());
  std::string t = *text;
  auto start = t.find("SynthStartNode argc=");
  ASSERT_NE(start, std::string::npos);
  // The start line carries the node's arguments, which are not the subject here, so it is cut out
  // with its newline. For "SynthStartNode argc=3\n" at position 0 the newline is at 21, and 21 + 1
  // - 0 = 22 characters go.
  t.erase(start, t.find('\n', start) + 1 - start);
  EXPECT_EQ(t, "Start\nShutdown\nSynthCloseNode\n");
  EXPECT_EQ(fake.closes(), 1);
  size_t exit_lines = 0;
  for (const auto& l : shell->logs())
    if (l == "INFO orx_velt_lib orx-velt exiting: shutting down media server + quarn node") ++exit_lines;
  // Two lines for two calls: the exit line has no guard of its own, while the shutdown calls
  // behind it run once.
  EXPECT_EQ(exit_lines, 2u);
}

// With no node started the media server, which starts with the node's id,
// says why: the node's missing settings, or its missing library.
TEST(Desktop, MediaWaitsForANodeThatIsNotStartedAndSaysWhy) {
  std::error_code ec;
  // Remembered so that a change of the working directory during the set-up can be undone after
  // each case; the next case and later tests then start from the same place.
  const fs::path cwd = fs::current_path(ec);
  struct Case {
    const char* what;
    bool library;
    std::string want;
  } cases[] = {
      {"no node settings", true,
       "The node is not started: ORMIX_QUARN_BOOT_NODE and ORMIX_QUARN_ADDR_MANAGER are not set (no service host is "
       "built in)."},
      {"no node library", false, "The node is not started: libvelt_fake_qcnode.so is not installed with the launcher."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shell = std::make_shared<TestShell>();
    setenv("ORMIX_QUARN_DATA_PATH", (shell->root() / "node").c_str(), 1);
    // Both settings are removed, so values from the environment of the test run cannot start a
    // node or change the expected reason.
    unsetenv("ORMIX_QUARN_BOOT_NODE");
    unsetenv("ORMIX_QUARN_ADDR_MANAGER");
    shell->set_resource_dir(shell->root() / "res");
    fs::create_directories(shell->root() / "res");
    // The media library is present in both cases, which leaves the node as the one reason for the
    // waiting text.
    fs::copy_file(FAKE_AVRELAY, shell->root() / "res" / "libavrelay-hub.so");
    if (c.library) fs::copy_file(FAKE_QCNODE, shell->root() / "res" / fs::path(FAKE_QCNODE).filename());
    quarn_node::QuarnNode node{shell, std::make_shared<lib::TaskPool>(), std::make_shared<quarn_node::NodeBridge>(),
                               std::make_shared<quarn_node::NodeStatusState>(), {}};
    // The fake has a file name of its own, so the node is told to look for that name, as
    // kNodeLibraryVariable does in make_node. The second case expects this name in its message.
    node.library_file = fs::path(FAKE_QCNODE).filename().string();
    media_server::MediaBridge media;
    setup_node_and_media(node, media, {});
    fs::current_path(cwd, ec);
    unsetenv("ORMIX_QUARN_DATA_PATH");
    EXPECT_FALSE(node.bridge->started());
    const std::string waiting = media_server::media_waiting_for(media);
    // A prefix test again: the text must begin with the waiting sentence, ". " and the reason, and
    // may go on after that. The actual text is printed on failure.
    EXPECT_EQ(waiting.rfind(std::string(media_server::kWaitsForNodeText) + ". " + c.want, 0), 0u) << waiting;
  }
}

TEST(Desktop, ExitWithoutLibrariesCallsNothing) {
  auto shell = std::make_shared<TestShell>();
  auto media = std::make_shared<media_server::MediaBridge>();
  quarn_node::QuarnNode node{shell, std::make_shared<lib::TaskPool>(), std::make_shared<quarn_node::NodeBridge>(),
                             std::make_shared<quarn_node::NodeStatusState>(), {}};
  app_exit(*shell, *media, node);
  ASSERT_EQ(shell->logs().size(), 1u);
  // With neither library loaded, the exit line is still written but both bridges stay unmarked:
  // the flags stand for a shutdown that took place, not for a call of app_exit.
  EXPECT_FALSE(media->shut_down());
  EXPECT_FALSE(node.bridge->stopped());
}

}  // namespace
}  // namespace velt::desktop
