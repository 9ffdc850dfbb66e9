// The runner's loop rules without a node: which timed steps a pass at a
// given time runs, and what a runner command's words mean.
#include "run/qcnode_tn/qcnode/runner/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/netsub/prober/prenv/prenv.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/pxnet/config.h"
#include "node/state/nodeflags.h"
#include "util/clog/logcapture_test.h"
#include "util/osfile/osfile.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A start on a disk still full: its stores cannot open (LevelDB's open
// writes a table and a manifest), and the start is tried again every 10 s
// until they do, each try logged; a failure for another reason ends it at
// once, and so does a stop while it waits. Before, the program ended at the
// first try.
TEST(RunnerStart, AStartOnAFullDiskWaitsForSpaceAndTriesAgain) {
  const Error full = Error::Text("store /d/hold/host: IO error: /d/hold/host/000005.ldb: No space left on device");
  const Error waiting = Error::Text("store /d/l/acc refuses writes since a write failed (…); they resume once it is "
                                    "reopened: store /d/l/acc waits for space: 0 bytes free, 1048576 needed");
  const Error other = Error::Text("config file /d/config.json: not a JSON object");
  struct startCase {
    const char* name;
    std::vector<Error> tries;  // what each try of the start answers
    int stopAtWait;            // the wait during which a stop comes (0: none)
    size_t made;               // tries made
    std::string answer;        // the start's error ("": it started)
  };
  const std::vector<startCase> cases = {
      {"full twice, then space", {full, waiting, Error()}, 0, 3, ""},
      {"another failure", {other}, 0, 1, other.text()},
      {"full, then another failure", {full, other}, 0, 2, other.text()},
      {"a stop while it waits", {full, full}, 1, 1, ERR_STOPPED_WAITING_FOR_SPACE},
  };
  for (const startCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t made = 0;
    int waits = 0, before = 0;
    const Error err = CreateWaitingForSpace(
        [&] { return made < c.tries.size() ? c.tries[made++] : Error::Text("tried too often"); }, [&] { ++before; },
        [&](std::chrono::steady_clock::time_point until) {
          ++waits;
          const auto left = until - std::chrono::steady_clock::now();
          EXPECT_GT(left, START_SPACE_RETRY - seconds(1));
          EXPECT_LE(left, START_SPACE_RETRY);
          return waits != c.stopAtWait;
        });
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(before, waits);
    EXPECT_EQ(err ? err.text() : std::string(), c.answer);
  }
}

// A start that waits for the machine's peer-port lock (another node program
// holds it while it picks and binds its port) ends at a stop (SIGINT,
// SIGTERM, the host's close) without waiting on: the lock is tried again
// between waits that the stop ends. Before, the start waited its 30 s for
// the lock first, and a node asked to stop then took some 45 s to end.
TEST(RunnerStart, AStopEndsTheWaitForThePeerPortLock) {
  testing::DevnetRunSettings settings;
  testing::TempFolder tmp;
  const char* tmpBefore = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmp = tmpBefore ? std::optional<std::string>(tmpBefore) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", tmp.str().c_str(), 1), 0);
  // The lock, held as another node program would hold it.
  const int held = ::open((tmp.str() + "/qcnode-peerport.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  RunOptions opt;
  opt.args = {"-devnet", "-rpcport=" + std::to_string(testing::FreeLoopbackPort())};
  std::promise<Error> ran;
  std::future<Error> ended = ran.get_future();
  std::thread run([&] { ran.set_value(QCmain(opt)); });
  // The developer folder is made just before the lock is taken.
  const std::filesystem::path folder = settings.dir.str() + "/" + DEVNET_FOLDER;
  for (int i = 0; i < 1000 && !std::filesystem::exists(folder); ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(300));  // well into the wait
  const auto asked = std::chrono::steady_clock::now();
  RequestStop();
  const bool endedSoon = ended.wait_for(seconds(5)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - asked;
  run.join();
  util::clog::SetLoggerRuntime(nullptr);
  ::close(held);
  if (savedTmp) ::setenv("TMPDIR", savedTmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
  RunnerFlags().devnet->Store(false);
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_TRUE(endedSoon) << "the start ended "
                         << std::chrono::duration_cast<milliseconds>(took).count() << " ms after the stop";
  EXPECT_EQ(ended.get().text(), ERR_STOPPED_BEFORE_START);
  EXPECT_TRUE(lines->Has("stop requested while waiting for the peer-port lock"));
  EXPECT_FALSE(lines->Has("searching without it"));
  EXPECT_FALSE(Running());
}

TEST(RunnerLoop, TimedStepsAtTheTick) {
  LoopClock clock;
  clock.reportEvery = seconds(10);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> rpcPasses, gatePasses, reportPasses;
  int tpsSteps = 0;
  for (int pass = 0; pass < 170; ++pass) {  // 10.6 s of passes at the 62.5 ms tick
    const auto due = clock.Step(t0 + microseconds(62500) * pass);
    if (due.rpc) rpcPasses.push_back(pass);
    if (due.gate) gatePasses.push_back(pass);
    if (due.report) reportPasses.push_back(pass);
    if (due.tps) ++tpsSteps;
  }
  // The first pass runs every step at once.
  ASSERT_FALSE(rpcPasses.empty());
  EXPECT_EQ(rpcPasses[0], 0);
  EXPECT_EQ(gatePasses[0], 0);
  EXPECT_EQ(reportPasses, (std::vector<int>{0, 160}));
  // Without a queued call, RPC service every fourth pass (250 ms).
  for (size_t i = 1; i < rpcPasses.size(); ++i) EXPECT_EQ(rpcPasses[i] - rpcPasses[i - 1], 4);
  // Node processing at most once a second: every sixteenth pass.
  for (size_t i = 1; i < gatePasses.size(); ++i) EXPECT_EQ(gatePasses[i] - gatePasses[i - 1], 16);
  EXPECT_EQ(tpsSteps, 170) << "a TPS step every pass";

  // A pass that took long leaves no backlog: the next pass runs each step once.
  LoopClock late;
  (void)late.Step(t0);
  const auto d = late.Step(t0 + seconds(30));
  EXPECT_TRUE(d.rpc && d.gate && d.report);
  const auto again = late.Step(t0 + seconds(30) + microseconds(62500));
  EXPECT_FALSE(again.rpc || again.gate || again.report);
}

// A call queued for the node thread ends the loop's wait before its tick
// and makes the RPC step due in that pass alone; the other steps keep their
// periods. A mark given while no one waits ends the next wait; a wait that
// ends at its time or at a stop reports no call.
TEST(RunnerLoop, AQueuedCallEndsTheWaitAndMakesTheRpcStepDue) {
  LoopClock clock;
  const auto t0 = std::chrono::steady_clock::now();
  (void)clock.Step(t0);
  const auto woken = clock.Step(t0 + microseconds(1000), true);
  EXPECT_TRUE(woken.rpc);
  EXPECT_FALSE(woken.gate || woken.report);
  EXPECT_FALSE(clock.Step(t0 + microseconds(62500)).rpc) << "the RPC period starts again at the woken pass";

  LoopWake wake;
  const auto far = std::chrono::steady_clock::now() + seconds(60);
  auto never = [] { return false; };
  std::thread caller([&] { wake.CallQueued(); });
  EXPECT_TRUE(wake.Wait(far, never)) << "woken by the call, not by its time";
  caller.join();
  wake.CallQueued();
  EXPECT_TRUE(wake.Wait(far, never)) << "a mark given before the wait";
  EXPECT_FALSE(wake.Wait(std::chrono::steady_clock::now(), never)) << "the mark is cleared by the wait that saw it";
  EXPECT_FALSE(wake.Wait(far, [] { return true; })) << "a stop ends the wait without a call";
}

TEST(RunnerLoop, OnlyTheFirstWordOfACommandCounts) {
  struct row {
    std::vector<std::string> words;
    RunnerCommand want;
  };
  const row rows[] = {
      {{"kill"}, RunnerCommand::Kill},          {{"kill", "now", "please"}, RunnerCommand::Kill},
      {{"renode"}, RunnerCommand::Renode},      {{"resync", "x"}, RunnerCommand::Resync},
      {{"stop"}, RunnerCommand::None},          {{"KILL"}, RunnerCommand::None},
      {{}, RunnerCommand::None},                {{"", "kill"}, RunnerCommand::None},
  };
  for (const row& r : rows) EXPECT_EQ(RunnerCommandOf(r.words), r.want) << (r.words.empty() ? "" : r.words[0]);
}

TEST(RunnerLoop, NoStopAndNoSecondRunWithoutARun) {
  EXPECT_FALSE(Running());
  RequestStop();  // nothing to stop
  EXPECT_TRUE(WaitNotRunning(std::chrono::milliseconds(0)));
  EXPECT_EQ(GameChain(), nullptr);
  EXPECT_TRUE(ExtProcs().empty());
}

// A host's close can reach the library while its start call is still on
// the way into the run (the desktop program starts the node on a thread and
// may close at once): that run must end before it starts, and a close with
// no start on its way must not end a later run.
TEST(RunnerLoop, AStopWhileAStartIsOnItsWayEndsThatRunOnly) {
  RunOptions unknownFlag;
  unknownFlag.args = {"-no-such-flag-here"};
  auto runText = [](const RunOptions& opt) { return QCmain(opt).text(); };
  const std::string parseError = runText(unknownFlag);
  ASSERT_NE(parseError, ERR_STOPPED_BEFORE_START);
  ASSERT_FALSE(parseError.empty());

  RequestStop();  // no run, no start on its way: dropped
  {
    PendingStart pending;
    EXPECT_EQ(runText(unknownFlag), parseError);
  }
  {
    PendingStart pending;
    RequestStop();
    EXPECT_EQ(runText(unknownFlag), ERR_STOPPED_BEFORE_START);
    EXPECT_EQ(CurrentNode(), nullptr);
    EXPECT_FALSE(Running());
    EXPECT_EQ(runText(unknownFlag), parseError) << "the stop ended with the run it stopped";
  }
  {
    PendingStart pending;
    RequestStop();  // the start gives up before any run
  }
  PendingStart next;
  EXPECT_EQ(runText(unknownFlag), parseError) << "a kept stop leaves with the last pending start";
}

// A developer network's boot address (127.0.0.1 and a port of the range)
// and its port.
int devnetPortOf(const std::string& addr) {
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  const int port = std::atoi(addr.c_str() + addr.find(':') + 1);
  EXPECT_GE(port, DEVNET_FIRST_PEER_PORT) << addr;
  EXPECT_LT(port, DEVNET_FIRST_PEER_PORT + DEVNET_PEER_PORT_RANGE) << addr;
  return port;
}
// The boot address of a developer network is the port its own peer network
// takes: the first free UDP port from 30803 up, so a second network on the
// machine does not boot from the first one's genesis node.
TEST(RunnerDevnet, TheGenesisNodeBootsFromTheFirstFreePeerPort) {
  const int first = devnetPortOf(DevnetBootAddress());
  // Taken by another network's node: the next free one.
  const int fd = testing::HoldUdpPort(first);
  if (fd < 0) GTEST_SKIP() << "port " << first << " was taken meanwhile";
  const int next = devnetPortOf(DevnetBootAddress());
  ::close(fd);
  EXPECT_GT(next, first);
}

// The genesis node picks its boot port at its flags, and its peer network
// opens a port once the node is made: when another program takes the
// picked port meanwhile (it searched while the peer-port lock was held
// elsewhere), the node would open the next port and boot from that program
// for good, never reaching itself. Looked at again once the lock is held,
// before the node is made, the pick moves to a free port; one still free
// stays.
TEST(RunnerDevnet, AGenesisNodeWhoseBootPortWasTakenMeanwhileBootsFromAFreeOne) {
  const std::string picked = DevnetBootAddress();
  const int port = devnetPortOf(picked);
  const int fd = testing::HoldUdpPort(port);
  if (fd < 0) GTEST_SKIP() << "port " << port << " was taken meanwhile";
  const std::string moved = RecheckSelfBootAddress(picked);
  ::close(fd);
  EXPECT_NE(devnetPortOf(moved), port);
  // Still free: the pick stays (the port just freed, unless another program
  // took it at once).
  const std::string again = RecheckSelfBootAddress(picked);
  if (again != picked) GTEST_SKIP() << "port " << port << " was taken again meanwhile";
  EXPECT_EQ(again, picked);
}

// A genesis node started again in its folder prefers the port it held
// before (its joiners boot from it) over a lower one freed meanwhile; when
// that port is taken, the search goes on from 30803 up.
TEST(RunnerDevnet, AGenesisNodePrefersThePortItsFolderKeeps) {
  const int first = devnetPortOf(DevnetBootAddress());
  const int fd = testing::HoldUdpPort(first);
  if (fd < 0) GTEST_SKIP() << "port " << first << " was taken meanwhile";
  const int kept = devnetPortOf(DevnetBootAddress());
  ::close(fd);
  ASSERT_GT(kept, first);
  // `first` is free again: the kept port still wins while free.
  EXPECT_EQ(devnetPortOf(DevnetBootAddress(kept)), kept);
  const int other = testing::HoldUdpPort(kept);
  if (other < 0) GTEST_SKIP() << "port " << kept << " was taken meanwhile";
  EXPECT_NE(devnetPortOf(DevnetBootAddress(kept)), kept);
  ::close(other);
}

// The folder's record of the port: written and read back; anything but a
// port of the search's range reads as none, so a damaged record only
// costs the preference.
TEST(RunnerDevnet, TheFolderKeepsThePeerPortAndReadsOnlyAPortOfTheRange) {
  testing::TempFolder dir;
  EXPECT_EQ(ReadDevnetPeerPort(dir.str()), 0) << "no record";
  ASSERT_FALSE(WriteDevnetPeerPort(dir.str(), 30812));
  EXPECT_EQ(ReadDevnetPeerPort(dir.str()), 30812);
  ASSERT_FALSE(WriteDevnetPeerPort(dir.str(), 30815));
  EXPECT_EQ(ReadDevnetPeerPort(dir.str()), 30815) << "a later port replaces the record";
  const struct {
    const char* content;
    int port;
  } cases[] = {
      {"30810", 30810},   {"30810\n", 30810}, {"", 0},      {"\n", 0},      {"abc", 0},
      {"30810x", 0},      {"30810 1", 0},     {"80", 0},    {"30802", 0},    {"31803", 0},
      {"-30810", 0},      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(std::filesystem::path(dir.str()) / DEVNET_PEER_PORT_FILE, std::ios::trunc) << c.content;
    EXPECT_EQ(ReadDevnetPeerPort(dir.str()), c.port) << "record \"" << c.content << "\"";
  }
}

// The peer network's settings carry the peer tables' closest-set sizes and
// replacement count: applying them writes those back, and zero sizes would
// leave a joining node without any peer to dial.
TEST(RunnerPeerNetworkSettings, KeepThePeerTablesSizesAndTakeTheFlags) {
  namespace prenv = network::netsub::prober::prenv;
  const prenv::ClosestPeerSize delta = prenv::Delta;
  const int64_t replacement = prenv::Replacement;
  const std::string boot = RunnerFlags().bootaddr->Get();
  RunnerFlags().bootaddr->Store("127.0.0.1:40123");
  struct row {
    const char* buildtime;
    int64_t minor;
  };
  for (const row& r : {row{"150", 150}, row{"0", 0}, row{"no number", 0}, row{"", 0}}) {
    const auto cc = PeerNetworkSettings(60131, r.buildtime);
    EXPECT_EQ(cc.Delta.Intra, delta.Intra) << r.buildtime;
    EXPECT_EQ(cc.Delta.Inter, delta.Inter) << r.buildtime;
    EXPECT_GT(cc.Delta.Intra, 0);
    EXPECT_GT(cc.Delta.Inter, 0);
    EXPECT_EQ(cc.Replacement, replacement);
    EXPECT_EQ(cc.NetworkID, 60131);
    EXPECT_EQ(cc.MinorID, r.minor) << r.buildtime;
    EXPECT_EQ(cc.Bootnode, "127.0.0.1:40123");
  }
  RunnerFlags().bootaddr->Store(boot);
}

// A developer network's genesis node boots from itself at the port picked
// as free: its port search starts there, not at 30803, which another
// network's node may have freed meanwhile (the node then took 30803 and did
// not answer at its boot address, and no node could join it). A node that
// boots from another node searches from 30803. Only the node that boots
// from itself boots from whatever port its socket ends up holding.
TEST(RunnerPeerNetworkSettings, ANodeBootingFromItselfTakesItsBootAddressPort) {
  const std::string boot = RunnerFlags().bootaddr->Get();
  struct row {
    std::string bootaddr, self;
    int64_t port;
    bool fromSelf;
  };
  const row rows[] = {
      {"127.0.0.1:30811", "127.0.0.1:30811", 30811, true},
      {"127.0.0.1:30803", "127.0.0.1:30803", 30803, true},
      {"127.0.0.1:30811", "", DEVNET_FIRST_PEER_PORT, false},
      {"127.0.0.1:30811", "127.0.0.1:30812", DEVNET_FIRST_PEER_PORT, false},  // told another boot address
  };
  for (const row& r : rows) {
    RunnerFlags().bootaddr->Store(r.bootaddr);
    const auto cc = PeerNetworkSettings(60131, "0", r.self);
    EXPECT_EQ(cc.PublicPort, r.port) << r.bootaddr << " / " << r.self;
    EXPECT_EQ(cc.Bootnode, r.bootaddr);
    EXPECT_EQ(cc.BootFromSelf, r.fromSelf) << r.bootaddr << " / " << r.self;
  }
  RunnerFlags().bootaddr->Store(boot);
}

// A node folder made before the settings carried the peer tables' sizes:
// its "pxnet.config.json" holds a zero "delta" and "replacement". The runner
// starts it with the peer tables' sizes all the same and leaves the file as
// it is.
TEST(RunnerPeerNetworkSettings, AnOldFolderWithZeroSizesStartsWithThePeerTablesSizes) {
  namespace prenv = network::netsub::prober::prenv;
  const prenv::ClosestPeerSize delta = prenv::Delta;
  const int64_t replacement = prenv::Replacement;
  testing::TempFolder dir;
  ASSERT_FALSE(dir.str().empty());
  // The working folder (as the node sees it), the database flag and the
  // base folder come back whatever the outcome.
  struct inFolder {
    std::string wd = util::osfile::GetWd();
    std::string db = node::state::NodeFlags().dbLocation->Get();
    explicit inFolder(const std::string& path) {
      util::osfile::SetWd(path);
      node::state::NodeFlags().dbLocation->Store("db");
    }
    ~inFolder() {
      node::state::NodeFlags().dbLocation->Store(db);
      network::peerxnet::pxenv::MOTHER_PATH.clear();
      util::osfile::SetWd(wd);
    }
  } in(dir.str());
  const std::string db = dir.str() + "/db";
  std::filesystem::create_directories(db);
  const std::string old =
      "{\n\t\"networkid\":60131,\n\t\"bootnode\":\"127.0.0.1:40123\",\n\t\"delta\":{\n\t\t\"Inter\":0,\n\t\t"
      "\"Intra\":0\n\t},\n\t\"replacement\":0,\n\t\"motherpath\":\"db\"\n}";
  std::ofstream(db + "/pxnet.config.json") << old;
  std::ofstream(db + "/pxnet.bootnodes.json") << R"(["127.0.0.1:40123"])";

  auto got = network::peerxnet::pxnet::ImportConfig(PeerNetworkSettings(60131, "0"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Delta.Intra, delta.Intra);
  EXPECT_EQ(got->Delta.Inter, delta.Inter);
  EXPECT_EQ(got->Replacement, replacement);
  EXPECT_EQ(got->MotherPath, "db");
  std::ifstream file(db + "/pxnet.config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), old) << "the old file is kept";
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
