// A joined node stopped in its first sync, at any of its steps, starts
// again from its folders and syncs on, keeping what it had taken. Nodes of
// the peer fixture (nodepeer_test.h) over loopback: a genesis node and, for
// each step of the table, a joiner that starts with empty folders and is
// stopped in the tick in which its first sync began that step: ended as
// SIGINT and SIGTERM end the program (its stores closed), or killed as
// SIGKILL kills it (its folder as it stood between two ticks, with no
// close). All of them start again at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/nodepeer_test.h"
#include "node/sync/nodesync.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "util/testsupport/testsupport.h"

namespace qc::node {
namespace {

using network::protocol::SyncElements;
using peertest::PeerShard;

// The steps of a first sync (state::SYNC_ALL_ELEMENTS) in the order it
// runs them, the highest element first.
const SyncElements firstsyncSteps[] = {
    sync::SeWaitForAnyPeers,  sync::SeBasisInfo,          sync::SeWRSChain,         sync::SeShards,
    sync::SeWorldGlobalInfo,  sync::SeWorkingShard,       sync::SeWaitForIntraPeers, sync::SeRSChain,
    sync::SeLatestRSTrigger,  sync::SeEpochState,         sync::SeDirectory,        sync::SeAccounts,
    sync::SeReceiveList,      sync::SeVmPreviewHashTable, sync::SeExpressTxRefList, sync::SeCurrentList,
    sync::SeApplySyncedData,
};

// The folder as a kill leaves it: every file's bytes, read twice in a row
// until both reads agree (the stores' own threads may be writing).
std::map<std::string, std::string> firstsyncKillImage(const std::string& folder) {
  for (int i = 0; i < 100; ++i) {
    std::map<std::string, std::string> a = util::testsupport::FileTree(folder);
    if (a == util::testsupport::FileTree(folder)) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << folder << " did not stand still";
  return {};
}

void firstsyncWriteImage(const std::string& folder, const std::map<std::string, std::string>& image) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : image) {
    const std::filesystem::path at = std::filesystem::path(folder) / name;
    if (!name.empty() && name.back() == '/') {
      std::filesystem::create_directories(at);
      continue;
    }
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << bytes;
  }
}

// What a joiner holds when it stops, to compare with what it holds once
// started again.
struct firstsyncHeld {
  RoundNum rs = 0;
  RoundNum wrs = 0;
  int64_t accounts = 0;
  bool inFirstSync = false;
  bool operator==(const firstsyncHeld&) const = default;
  std::string String() const {
    return util::strfmt::Sprintf("(round states to %d, world round states to %d, %d accounts%s)", rs, wrs, accounts,
                                 inFirstSync ? ", first sync under way" : "");
  }
};
firstsyncHeld firstsyncHolds(Node& n) {
  firstsyncHeld h;
  if (n.localLedger) {
    h.rs = n.localLedger->GetLatestRSRound();
    h.inFirstSync = n.localLedger->InFirstSync();
  }
  if (n.worldInfo) {
    ledger::world::WorldRoundStatePtr w = n.worldInfo->GetLatestWorldRoundState();
    h.wrs = w ? w->Core.NextRound : 0;
  }
  h.accounts = n.DebugGetAccountsCount();
  return h;
}

// A joiner and the step of the table it stops at.
struct firstsyncJoiner {
  size_t index = 0;
  SyncElements step;
  bool kill = false;
  uint32_t begun = 0;  // the elements its sync has begun
  bool stopped = false;
  firstsyncHeld held;  // at the stop
};

// Notes the elements the joiner's sync has begun (the one running and those
// of its history; all of them once the sync has completed, which clears
// the history): whether its step is among them.
bool firstsyncReached(Node& n, firstsyncJoiner& j) {
  auto* sc = dynamic_cast<sync::syncContext*>(n.impl.State().GetMainSync().get());
  if (!sc) return false;
  if (n.IsNodeStateReady()) j.begun = state::SYNC_ALL_ELEMENTS.v;
  j.begun |= sc->GetRunningSyncElement().v;
  const std::string history = sc->FetchSyncHistory();
  for (SyncElements e : firstsyncSteps)
    if (history.find("(" + e.String() + ",") != std::string::npos) j.begun |= e.v;
  return (j.begun & j.step.v) != 0;
}

// For each step of the table a joiner of a fresh shard, stopped in the tick
// in which its sync began the step (`kill`: killed there). All start again
// from their folders at once, holding what they held, and sync on to the
// genesis node's rounds. (In a shard of twice as many nodes, one stopped
// and one killed at each step, the genesis node loses its peers as they
// leave: a test for each way.)
void firstsyncStopAtEachStep(bool kill) {
  if (const char* level = std::getenv("QC_NODEPEER_LOG")) {
    util::clog::SetLogEnable(true);
    util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(level)));
    util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
  }
  uint32_t all = 0;
  for (SyncElements e : firstsyncSteps) all |= e.v;
  ASSERT_EQ(all, state::SYNC_ALL_ELEMENTS.v) << "the table holds every step of a first sync";
  constexpr size_t steps = std::size(firstsyncSteps);
  constexpr size_t nodes = steps + 1;
  // Each node keeps some 130 descriptors open (its stores and sockets).
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 250 * nodes;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    if (lim.rlim_max < want) lim.rlim_max = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0) << "the test runs " << nodes << " nodes: " << want
                                                    << " descriptors";
  }

  PeerShard s(static_cast<int>(nodes));
  ASSERT_NO_FATAL_FAILURE(s.StartGenesis());
  ledger::Ledger& g = *s.At(0).localLedger;
  ASSERT_TRUE(s.RunUntil(600, [&] { return g.GetLatestRSRound() >= 2 && s.At(0).IsNodeStateStable(); }))
      << s.Describe();
  std::vector<firstsyncJoiner> joiners(steps);
  for (size_t i = 0; i < steps; ++i) {
    joiners[i].index = i + 1;
    joiners[i].step = firstsyncSteps[i];
    joiners[i].kill = kill;
    ASSERT_NO_FATAL_FAILURE(s.StartJoining(i + 1));
  }
  ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << s.Describe();
  auto describe = [&] {
    std::string out = s.Describe();
    for (const firstsyncJoiner& j : joiners)
      out += util::strfmt::Sprintf("\nnode %d at %s: %s %s", j.index, j.step.String(),
                                   j.stopped ? (j.kill ? "killed" : "stopped") : "not reached", j.held.String());
    return out;
  };
  auto allStopped = [&] {
    return std::all_of(joiners.begin(), joiners.end(), [](const firstsyncJoiner& j) { return j.stopped; });
  };
  // The whole first sync takes some 25 s of the clock.
  for (int64_t t = 0; t < int64_t{600} * 5 && !allStopped(); ++t) {
    s.Step();
    for (firstsyncJoiner& j : joiners) {
      if (j.stopped || !firstsyncReached(s.At(j.index), j)) continue;
      peertest::PeerNode& p = *s.nodes[j.index];
      j.held = firstsyncHolds(*p.node);
      j.stopped = true;
      if (!j.kill) {
        s.End(p);
        continue;
      }
      // Its folder as it stands, put back once it has ended. (Its peers
      // hear it leave, as they would not after a kill: on the test's fast
      // clock the others' syncs would ask it for some minutes meanwhile.)
      const std::map<std::string, std::string> image = firstsyncKillImage(p.Folder());
      s.End(p);
      ASSERT_NO_FATAL_FAILURE(firstsyncWriteImage(p.Folder(), image));
    }
  }
  ASSERT_TRUE(allStopped()) << describe();

  // Started again with the same folders: each start reads what the stop
  // left and keeps it.
  for (firstsyncJoiner& j : joiners) {
    SCOPED_TRACE(util::strfmt::Sprintf("node %d %s at %s", j.index, j.kill ? "killed" : "stopped", j.step.String()));
    peertest::PeerNode& p = *s.nodes[j.index];
    p.Make();
    ASSERT_FALSE(p.ReadSavedConfig());
    const Error err = s.Start(p, false, true);
    EXPECT_FALSE(err) << "the start again: " << err.text();
    if (!err) {
      EXPECT_EQ(firstsyncHolds(*p.node), j.held) << "what it had taken";
    }
  }
  if (::testing::Test::HasFailure()) return;
  // They sync on: each completes its sync with the genesis node's account
  // and round states, and its first sync has ended.
  ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << describe();
  ASSERT_TRUE(s.RunUntil(900, [&] {
    return std::all_of(joiners.begin(), joiners.end(),
                       [&](const firstsyncJoiner& j) { return s.At(j.index).IsNodeStateReady(); });
  })) << describe();
  const Address genesisAddr = s.nodes[0]->keys.addr;
  for (const firstsyncJoiner& j : joiners) {
    SCOPED_TRACE(util::strfmt::Sprintf("node %d %s at %s", j.index, j.kill ? "killed" : "stopped", j.step.String()));
    Node& n = s.At(j.index);
    EXPECT_FALSE(n.localLedger->InFirstSync()) << "its first sync has ended";
    ASSERT_TRUE(n.localLedger->HasAccount(genesisAddr));
    EXPECT_EQ(s.BalanceAt(j.index, genesisAddr), s.BalanceAt(0, genesisAddr));
    const RoundNum r = std::min(n.localLedger->GetLatestRSRound(), g.GetLatestRSRound());
    ledger::roundstate::RoundStatePtr mine = n.localLedger->GetRoundState(r);
    ledger::roundstate::RoundStatePtr theirs = g.GetRoundState(r);
    ASSERT_TRUE(mine && theirs) << "round " << r;
    EXPECT_EQ(mine->CalculateLinkHash(), theirs->CalculateLinkHash()) << "round " << r;
  }
}

TEST(NodePeer, AJoinerStoppedAtAnyStepOfItsFirstSyncStartsAgainAndSyncsOn) {
  firstsyncStopAtEachStep(false);
}

TEST(NodePeer, AJoinerKilledAtAnyStepOfItsFirstSyncStartsAgainAndSyncsOn) {
  firstsyncStopAtEachStep(true);
}

}  // namespace
}  // namespace qc::node
