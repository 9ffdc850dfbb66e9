#include "quarn_node/node_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "quarn_node/fake/fake_control.h"
#include "testsupport/test_shell.h"

namespace velt::quarn_node {
namespace {

namespace fs = std::filesystem;
using testsupport::TestShell;

// The stand-in's own file name: only the real node library is libqcnode.so.
const std::string kFake = fs::path(FAKE_QCNODE).filename().string();

// The copy is named kFake whatever `from` is called, and an earlier copy in `dir` is replaced.
fs::path place(const fs::path& dir, const fs::path& from) {
  fs::create_directories(dir);
  fs::copy_file(from, dir / kFake, fs::copy_options::overwrite_existing);
  return dir / kFake;
}

// Compares whole lines, with level and target in front of the message, so a line logged at another
// level does not match.
bool has_log(TestShell& shell, const std::string& line) {
  for (const auto& l : shell.logs())
    if (l == line) return true;
  return false;
}

TEST(FindNativeLibrary, CandidatesInOrder) {
  const fs::path beside_exe = fs::path(FAKE_QCNODE);  // built beside the test program
  struct Case {
    const char* name;
    bool native, resource, resource_known;
    const char* want;  // "native", "resource" or "exe"
  } cases[] = {
      {"native wins over resource", true, true, true, "native"},
      {"resource folder", false, true, true, "resource"},
      {"only beside the executable", false, false, true, "exe"},
      {"resource folder unknown", false, false, false, "exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestShell shell;
    fs::path res = shell.root() / "res";
    fs::create_directories(res);
    if (c.native) place(res / "native", FAKE_QCNODE);
    if (c.resource) place(res, FAKE_QCNODE);
    if (c.resource_known) shell.set_resource_dir(res);
    auto got = find_native_library(shell, kFake);
    ASSERT_TRUE(got.has_value());
    fs::path want = std::string(c.want) == "native" ? res / "native" / kFake
                    : std::string(c.want) == "resource" ? res / kFake
                                                        : beside_exe;
    // The two paths may spell the same file differently, so their canonical forms are compared.
    EXPECT_EQ(fs::weakly_canonical(*got), fs::weakly_canonical(want));
  }
}

TEST(FindNativeLibrary, NeverSearchesTheWorkingDirectory) {
  TestShell shell;
  fs::path cwd = shell.root() / "cwd";
  place(cwd / "native", FAKE_QCNODE);
  auto old = fs::current_path();
  fs::current_path(cwd);
  shell.set_resource_dir(".");  // a relative resource folder is not used
  auto got = find_native_library(shell, "libavrelay-hub.so");
  // A copy lies in ./native, so if "." were accepted as resource folder, that copy would be found
  // instead of the one beside the executable.
  auto got_node = find_native_library(shell, kFake);
  // Restored before the checks: a failed ASSERT leaves the test at once and would keep later tests
  // in this folder.
  fs::current_path(old);
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(got_node.has_value());
  EXPECT_EQ(fs::weakly_canonical(*got_node), fs::weakly_canonical(FAKE_QCNODE));
}

TEST(FindNativeLibrary, PlatformNameAndPlainFileNamesOnly) {
  EXPECT_STREQ(kNodeLibraryName, "libqcnode.so");
  TestShell shell;
  fs::path res = shell.root() / "res";
  place(res / "native", FAKE_QCNODE);
  shell.set_resource_dir(res / "native" / "sub");  // "../<fake>" from here would reach the copy
  fs::create_directories(res / "native" / "sub");
  // An absolute right-hand side replaces the folder when paths are joined, so without the slash
  // check the last name would reach the copy directly.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../" + kFake, "native/" + kFake, res.string() + "/native/" + kFake}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(find_native_library(shell, bad).has_value());
  }
}

TEST(BindNodeLibrary, BindsAllExports) {
  TestShell shell;
  fs::path path = place(shell.root() / "a", FAKE_QCNODE);
  // Loading one path twice gives the same instance, so what is set through `node` is what the
  // functions bound below return.
  fake::FakeNode node(path);
  node.set(2, "ab", "host", 1);
  auto lib = bind_node_library(path, &shell);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_EQ(lib->get_node_state(), 2);
  EXPECT_EQ(lib->get_host_open_account(), 1);
  unsigned char buf[16] = {0};
  // The result is the text's length without a terminator: "ab" gives 2.
  EXPECT_EQ(lib->get_node_id(buf, sizeof buf), 2);
  lib->set_rpc_port(4242);
  EXPECT_EQ(node.rpc_port(), 4242);
  EXPECT_TRUE(has_log(shell, "INFO orx_velt_lib::quarn_node::imp [quarn-node] loaded " + path.string()));
}

TEST(BindNodeLibrary, Failures) {
  TestShell shell;
  fs::path partial = FAKE_QCNODE_PARTIAL;
  // GetHostOpenAccount is seventh in the binding order, so six exports are already bound when this
  // fails.
  auto r = bind_node_library(partial, &shell);
  ASSERT_FALSE(r);
  const std::string prefix = "missing export GetHostOpenAccount in " + partial.string() + ": ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().size(), prefix.size());
  // RTLD_NOLOAD only finds a library that is already loaded, so null shows that the failed bind
  // released its handle.
  EXPECT_EQ(dlopen(partial.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stays loaded";

  fs::path junk = shell.root() / "junk.so";
  std::ofstream(junk) << "not a library";
  r = bind_node_library(junk, &shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed to load " + junk.string() + ": ", 0), 0u) << r.error();

  r = bind_node_library(kFake, &shell);  // a relative path is never handed to the loader
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed to load " + kFake + ": ", 0), 0u) << r.error();
}

TEST(NodeBridge, StartsOnceAfterBinding) {
  TestShell shell;
  fs::path path = place(shell.root() / "b", FAKE_QCNODE);
  NodeBridge bridge;
  EXPECT_FALSE(bridge.bound());
  int starts = 0;
  auto start = [&](const QuarnNodeLibrary& lib) {
    ++starts;
    EXPECT_NE(lib.synth_get_logs, nullptr);
  };
  bridge.bind_and_start(path, shell, start);
  // The cell is decided and started_ is set by now, so this call neither binds nor starts.
  bridge.bind_and_start(path, shell, start);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(bridge.bound());
  // running() looks at the bridge's two flags only; the start task here just counts and never
  // enters SynthStartNode.
  EXPECT_TRUE(bridge.running());
  EXPECT_FALSE(bridge.last_error().has_value());
  EXPECT_TRUE(bridge.mark_stopped());
  EXPECT_FALSE(bridge.mark_stopped());
  EXPECT_FALSE(bridge.running());
  EXPECT_TRUE(bridge.started());
}

TEST(NodeBridge, BindingFailureIsFinal) {
  TestShell shell;
  fs::path path = shell.root() / "c" / kFake;
  fs::create_directories(path.parent_path());
  // The incomplete library takes the usual name, so that a complete one can replace it at the same
  // path below.
  fs::copy_file(FAKE_QCNODE_PARTIAL, path);
  NodeBridge bridge;
  int starts = 0;
  bridge.bind_and_start(path, shell, [&](const QuarnNodeLibrary&) { ++starts; });
  ASSERT_TRUE(bridge.last_error().has_value());
  const std::string err = *bridge.last_error();
  EXPECT_EQ(err.rfind("missing export GetHostOpenAccount in " + path.string() + ": ", 0), 0u) << err;
  EXPECT_TRUE(has_log(shell, "ERROR orx_velt_lib::quarn_node::imp [quarn-node] " + err));
  // A good library at the same path later is not tried again.
  fs::copy_file(FAKE_QCNODE, path, fs::copy_options::overwrite_existing);
  bridge.bind_and_start(path, shell, [&](const QuarnNodeLibrary&) { ++starts; });
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(bridge.bound());
  EXPECT_FALSE(bridge.started());
}

}  // namespace
}  // namespace velt::quarn_node
