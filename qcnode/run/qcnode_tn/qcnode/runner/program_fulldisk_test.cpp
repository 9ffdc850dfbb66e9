// The program qcnode started on a disk that is still full, as an operator
// meets it: its developer-network folder on a small tmpfs filled to the last
// byte (root only; every tmpfs unmounted at the end, after the programs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "util/storage/tmpfs_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using std::chrono::milliseconds;
using testing::CountOf;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;

// The node's host as its concise status answers it; empty when it does not.
std::string fdHostOf(int port) {
  const nlohmann::json status = testing::RpcResult(port, "quarn_getConciseNodeStatus", nlohmann::json::array());
  return status.is_object() ? status.value("Host", std::string()) : std::string();
}

// The line of each try of the start that a full disk refused.
std::string fdWaitLine(int tryNumber) {
  return "the start is tried again in " + std::to_string(START_SPACE_RETRY.count()) + " s (try " +
         std::to_string(tryNumber) + "; SIGINT or SIGTERM ends the wait)";
}

// A start on a full disk does not end: it logs its wait once per try,
// nothing answers on its RPC port, and once space is freed it starts and
// answers (a folder of an earlier run's with the host it had); SIGINT or
// SIGTERM while it waits ends it before its next try, with status 1 and the
// stop's text. Before, the program ended at the first try ("fail to create
// a node: … No space left on device").
TEST(QcnodeProgramFullDisk, AStartOnAFullDiskWaitsForSpaceAndStartsOnceItIsFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct fdCase {
    const char* name;
    bool ranBefore;  // the folder of a run that stopped normally
    int stop;        // the signal sent while it waits, space never freed (0: none)
  };
  const std::vector<fdCase> cases = {
      {"a new folder", false, 0},
      {"a folder whose earlier run stopped normally", true, 0},
      {"SIGINT while it waits", false, SIGINT},
      {"SIGTERM while it waits", false, SIGTERM},
  };
  TempFolder dir;
  std::vector<std::unique_ptr<util::storage::testing::SmallTmpfs>> disks;  // outlive the programs
  std::vector<std::unique_ptr<NodeProcess>> programs;
  std::vector<std::string> folders, hosts(cases.size());
  std::vector<int> ports;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    folders.push_back(dir.str() + "/" + std::to_string(i));
    ports.push_back(FreeLoopbackPort());
    // The program works in qcnode-devnet below its folder: that is the tmpfs.
    disks.push_back(std::make_unique<util::storage::testing::SmallTmpfs>(folders[i] + "/qcnode-devnet", "16m"));
    if (!disks[i]->mounted) GTEST_SKIP() << "no tmpfs: " << disks[i]->why;
    if (cases[i].ranBefore) {
      NodeProcess first(QC_QCNODE_PROGRAM, testing::DevnetArgs(ports[i]), folders[i]);
      ASSERT_TRUE(first.WaitForRpc(ports[i], PROGRAM_START_WAIT)) << first.Output(true);
      hosts[i] = fdHostOf(ports[i]);
      first.Signal(SIGINT);
      const auto code = first.Wait(PROGRAM_END_WAIT);
      ASSERT_TRUE(code);
      ASSERT_EQ(*code, 0) << first.Output(true);
      ASSERT_FALSE(hosts[i].empty());
      std::filesystem::remove(folders[i] + "/stdout.txt");
      std::filesystem::remove(folders[i] + "/stderr.txt");
    }
    ASSERT_GT(util::storage::testing::FillFileSystem(disks[i]->path + "/filler", 64 << 20, 0), 0);
  }
  for (size_t i = 0; i < cases.size(); ++i)
    programs.push_back(std::make_unique<NodeProcess>(QC_QCNODE_PROGRAM, testing::DevnetArgs(ports[i]), folders[i]));

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NodeProcess& p = *programs[i];
    ASSERT_TRUE(p.WaitForOutput(true, fdWaitLine(1), PROGRAM_START_WAIT)) << p.Output(true);
    EXPECT_NE(p.Output(true).find("No space left on device"), std::string::npos) << p.Output(true);
    EXPECT_FALSE(p.Wait(milliseconds(0))) << "the start ended on the full disk";
    EXPECT_FALSE(testing::HttpCall(ports[i], "GET", "/hello", "", milliseconds(1000)).ok)
        << "the RPC server answers while the start waits";
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stop != 0) {
      programs[i]->Signal(cases[i].stop);
    } else {
      std::filesystem::remove(disks[i]->path + "/filler");
    }
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    NodeProcess& p = *programs[i];
    if (cases[i].stop != 0) {
      const auto code = p.Wait(PROGRAM_END_WAIT);
      ASSERT_TRUE(code) << "the signal did not end the wait";
      EXPECT_EQ(*code, 1);
      const std::string err = p.Output(true);
      EXPECT_NE(err.find(std::string("qcnode: ") + ERR_STOPPED_WAITING_FOR_SPACE), std::string::npos) << err;
      EXPECT_EQ(err.find(fdWaitLine(2)), std::string::npos) << "the stop waited for the next try: " << err;
      continue;
    }
    ASSERT_TRUE(p.WaitForRpc(ports[i], PROGRAM_START_WAIT)) << p.Output(true);
    const std::string host = fdHostOf(ports[i]);
    EXPECT_FALSE(host.empty());
    if (cases[i].ranBefore) {
      EXPECT_EQ(host, hosts[i]) << "the earlier run's host";
      EXPECT_NE(p.Output(true).find("resume with saved host"), std::string::npos) << p.Output(true);
    }
    // One line a try, for each try that the full disk refused.
    const std::string err = p.Output(true);
    const size_t tries = CountOf(err, "the start is tried again in ");
    EXPECT_GE(tries, 1u);
    for (size_t t = 1; t <= tries; ++t) EXPECT_EQ(CountOf(err, fdWaitLine(static_cast<int>(t))), 1u) << err;
    p.Signal(SIGINT);
  }
  // The started ones end as after any start (their ends run side by side).
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stop != 0) continue;
    SCOPED_TRACE(cases[i].name);
    const auto code = programs[i]->Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << programs[i]->Output(true);
  }
}

// A start on a full disk whose next try finds the peer-port lock held by
// another program comes when its line said: a try after the first tries
// the lock once and searches without it. Before, each such try waited its
// 30 s for the lock first, and came 40 s after a line that said 10 s.
TEST(QcnodeProgramFullDisk, ATryComesWhenItsLineSaysWhileAnotherProgramHoldsThePeerPortLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempFolder dir;
  const std::string folder = dir.str() + "/node", tmp = dir.str() + "/tmp";
  std::filesystem::create_directories(tmp);
  util::storage::testing::SmallTmpfs disk(folder + "/qcnode-devnet", "16m");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs: " << disk.why;
  ASSERT_GT(util::storage::testing::FillFileSystem(disk.path + "/filler", 64 << 20, 0), 0);
  const int port = FreeLoopbackPort();
  // The program's lock is that of a temporary folder of its own.
  const char* tmpBefore = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmp = tmpBefore ? std::optional<std::string>(tmpBefore) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  NodeProcess p(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), folder);
  if (savedTmp) ::setenv("TMPDIR", savedTmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(p.WaitForOutput(true, fdWaitLine(1), PROGRAM_START_WAIT)) << p.Output(true);
  // Another program takes the lock the start gave back for its wait.
  const int held = ::open((tmp + "/qcnode-peerport.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  bool locked = false;
  for (int i = 0; i < 500 && !(locked = ::flock(held, LOCK_EX | LOCK_NB) == 0); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  const auto lockedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(locked) << "the start kept the peer-port lock through its wait";
  // The next try well within the wait for the lock that it made before.
  const bool second = p.WaitForOutput(true, fdWaitLine(2), START_SPACE_RETRY + std::chrono::seconds(15));
  const auto took = std::chrono::steady_clock::now() - lockedAt;
  const std::string err = p.Output(true);
  p.Signal(SIGINT);
  const auto code = p.Wait(PROGRAM_END_WAIT);
  ::close(held);
  EXPECT_TRUE(second) << "no second try "
                      << std::chrono::duration_cast<milliseconds>(took).count() << " ms after the lock was taken: " << err;
  EXPECT_NE(err.find("the peer-port lock is held elsewhere at this try of the start; searching without it"),
            std::string::npos)
      << err;
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
