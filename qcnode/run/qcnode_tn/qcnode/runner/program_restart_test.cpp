// The program qcnode made anew while it runs and started again from its
// folder: the runner command "renode" replaces the node by one made from the
// same seed behind the same RPC port, and an interrupt ends the node with
// its tables stored, so that the next start finds the applied transfers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "types/core/constants.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::AccountKeys;
using testing::FIRST_ROUND_WAIT;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using testing::ReadGenesisKeys;
using testing::RENODE_WAIT;
using testing::RpcResult;
using testing::TempFolder;
using testing::TransferCoin;
using testing::UnheldAddress;
using testing::WaitFirstRound;

// A developer-network genesis node with its own network id, so that no
// other developer network on this machine takes part.
std::vector<std::string> restartArgs(int port) {
  return {"-devnet", "-rpcport", std::to_string(port), "-net", std::to_string(66000 + ::getpid() % 3000), "-log", "5"};
}

// What a client sees of the node and its genesis account.
struct nodeView {
  std::string nodeId, host, genesis, balance;
  int64_t height = -1;
  std::string syncState;
};

nodeView readView(int port) {
  nodeView v;
  const json status = RpcResult(port, "quarn_getConciseNodeStatus", json::array());
  if (status.is_object()) {
    v.nodeId = status.value("NodeID", "");
    v.host = status.value("Host", "");
  }
  const json sync = RpcResult(port, "quarn_getSyncState", json::array());
  if (sync.is_object()) v.syncState = sync.value("SyncState", "");
  const json g = RpcResult(port, "quarn_getGenesisAccount", json::array());
  if (g.is_object()) v.genesis = g.value("Genesis", "");
  if (v.genesis.empty()) return v;
  const json d = RpcResult(port, "quarn_getAccountDetail", json::array({{{"Account", v.genesis}}}));
  if (d.is_object()) {
    v.balance = d.value("Balance", "");
    v.height = d.value("TxChainHeight", int64_t{-1});
  }
  return v;
}

// Waits until the genesis account's chain has `height` transactions.
bool waitForHeight(int port, int64_t height, milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (readView(port).height >= height) return true;
    std::this_thread::sleep_for(milliseconds(250));
  }
  return false;
}

// The databases of the node's tables under `folder` whose write-ahead log
// still holds records: a flushed table has all of them in its sorted files.
// The shard set's "lazyaddr" table is left out of every flush.
std::vector<std::string> unflushedTables(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log" || !fs::exists(p.parent_path() / "CURRENT")) continue;
    if (p.parent_path().filename() == "lazyaddr") continue;
    if (fs::file_size(p, ec) > 0) out.push_back(fs::relative(p.parent_path(), folder, ec).string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& t : list) s += t + " ";
  return s;
}

// The genesis account's transfer to a user address no ledger holds, made
// after the first round, as a wallet makes it; true when the node took it.
bool transferFromGenesis(int port, uint8_t receiver) {
  const std::optional<AccountKeys> keys = ReadGenesisKeys(port);
  if (!keys) return false;
  const json answer = TransferCoin(port, *keys, UnheldAddress(receiver), "1000");
  return answer.is_object() && answer.value("Success", false);
}

// The restart comes after the first round: a genesis node keeps the first
// epoch's incentive info only in memory until a round state carries it.
TEST(QcnodeProgramRestart, RenodeMakesTheNodeAgainBehindTheSameRpcPort) {
  TempFolder dir;
  const int port = FreeLoopbackPort();
  NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
  ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
  ASSERT_TRUE(WaitFirstRound(port, FIRST_ROUND_WAIT)) << p.Output(true);
  const nodeView before = readView(port);
  ASSERT_EQ(before.nodeId.size(), 64u) << p.Output(true);
  ASSERT_FALSE(before.genesis.empty());
  ASSERT_EQ(before.height, 1) << "the genesis account holds its genesis transaction";

  EXPECT_NE(testing::JsonRpcCall(port, "debug_nodeCmd", R"(["renode"])").find(R"("Result":"ok")"), std::string::npos);
  ASSERT_TRUE(p.WaitForOutput(false, "] Restarted. --", RENODE_WAIT)) << p.Output(false) << p.Output(true);
  const std::string out = p.Output(false);
  const std::string idPrefix = before.nodeId.substr(0, 4);
  const size_t removed = out.find("--  Node[" + idPrefix + "] Removed for Restart. Round ");
  const size_t restarted = out.find("--  Node[" + idPrefix + "] Restarted. --");
  ASSERT_NE(removed, std::string::npos) << out;
  ASSERT_NE(restarted, std::string::npos) << "the new node has the old id\n" << out;
  EXPECT_LT(removed, restarted);

  // The new node answers behind the same port with the same id, host and ledger.
  const nodeView after = readView(port);
  EXPECT_EQ(after.nodeId, before.nodeId);
  EXPECT_EQ(after.host, before.host);
  EXPECT_EQ(after.genesis, before.genesis);
  EXPECT_EQ(after.balance, before.balance);
  EXPECT_EQ(after.height, before.height);
  EXPECT_EQ(after.syncState.rfind("NODE_STATE_", 0), 0u) << after.syncState;
  EXPECT_TRUE(RpcResult(port, "quarn_getRoundState", json::array({{{"Round", 1}}})).is_object())
      << "the new node loaded the stored round state";
  const std::string err = p.Output(true);
  EXPECT_EQ(testing::CountOf(err, "host account created"), 1u) << "the restart made no second host";
  EXPECT_NE(err.find("resume with saved host " + before.host.substr(0, 4)), std::string::npos)
      << "the new node found the saved host\n" << err;
  EXPECT_EQ(testing::CountOf(err, "listening RPC port"), 1u) << "the RPC server kept running";

  // The new node takes a transfer once its start-up sync lets it; made after
  // its round's time had run (a renode that waited for the peer-port lock),
  // once the round has changed: within a round and a minute.
  const auto takeUntil = std::chrono::steady_clock::now() +
                         std::chrono::nanoseconds(types::ROUND_CYCLE.Nanoseconds()) + std::chrono::seconds(60);
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() < takeUntil) {
    taken = transferFromGenesis(port, 0x71);
    if (!taken) std::this_thread::sleep_for(milliseconds(1000));
  }
  EXPECT_TRUE(taken) << p.Output(true);
  EXPECT_TRUE(waitForHeight(port, 2, milliseconds(30000))) << "the transfer is on the genesis chain";
  const nodeView sent = readView(port);
  EXPECT_NE(sent.balance, before.balance);
  EXPECT_EQ(sent.nodeId, before.nodeId);

  EXPECT_NE(testing::JsonRpcCall(port, "debug_nodeCmd", R"(["kill"])").find(R"("Result":"ok")"), std::string::npos);
  auto code = p.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code) << "the node did not end after kill";
  EXPECT_EQ(*code, 0) << p.Output(true);
}

TEST(QcnodeProgramRestart, InterruptStoresTheTablesForTheNextStart) {
  TempFolder dir;
  const int port = FreeLoopbackPort();
  nodeView sent;
  json history;
  size_t firstRunErr = 0;  // the output files are shared by both runs
  {
    NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    ASSERT_TRUE(WaitFirstRound(port, FIRST_ROUND_WAIT)) << p.Output(true);
    const nodeView before = readView(port);
    ASSERT_TRUE(transferFromGenesis(port, 0x72)) << p.Output(true);
    ASSERT_TRUE(waitForHeight(port, 2, milliseconds(30000))) << "the transfer is on the genesis chain";
    sent = readView(port);
    EXPECT_NE(sent.balance, before.balance);
    history = RpcResult(port, "quarn_getAccountHistory", json::array({{{"Account", sent.genesis}, {"Height", 0}, {"Count", 2}}}));
    ASSERT_TRUE(history.is_object()) << history.dump();
    p.Signal(SIGINT);
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << "the node did not end after SIGINT";
    EXPECT_EQ(*code, 0) << p.Output(true);
    EXPECT_NE(p.Output(true).find("endnode from stop request"), std::string::npos);
    const std::string db = dir.str() + "/qcnode-devnet/test_db";
    ASSERT_TRUE(std::filesystem::exists(db + "/l")) << "the shard's tables are under " << db;
    EXPECT_EQ(joined(unflushedTables(db)), "") << "tables ended without their flush";
    firstRunErr = p.Output(true).size();
  }
  NodeProcess again(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
  ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
  const nodeView found = readView(port);
  EXPECT_EQ(found.nodeId, sent.nodeId);
  EXPECT_EQ(found.genesis, sent.genesis);
  EXPECT_EQ(found.height, sent.height) << "the transfer was stored";
  EXPECT_EQ(found.balance, sent.balance);
  const json stored =
      RpcResult(port, "quarn_getAccountHistory", json::array({{{"Account", sent.genesis}, {"Height", 0}, {"Count", 2}}}));
  EXPECT_EQ(stored, history);
  const std::string err = again.Output(true).substr(firstRunErr);
  EXPECT_NE(err.find("resume with saved host " + sent.host.substr(0, 4)), std::string::npos) << err;
  EXPECT_EQ(err.find("host account created"), std::string::npos) << err;
  again.Signal(SIGINT);
  auto code = again.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again.Output(true);
}

// Ends the program by SIGINT, which it ends with exit code 0; the size of
// its standard error then, where the next run's output starts (the output
// files are shared by both runs).
size_t interruptForRestart(NodeProcess& p) {
  p.Signal(SIGINT);
  auto code = p.Wait(PROGRAM_END_WAIT);
  EXPECT_TRUE(code) << "the node did not end after SIGINT";
  if (code) {
    EXPECT_EQ(*code, 0) << p.Output(true);
  }
  return p.Output(true).size();
}

// Ends the program by SIGKILL, as a crash or a kill does; the size of its
// standard error then, where the next run's output starts.
size_t killForRestart(NodeProcess& p) {
  p.Signal(SIGKILL);
  EXPECT_TRUE(p.Wait(PROGRAM_END_WAIT)) << "the node did not end after SIGKILL";
  return p.Output(true).size();
}

// Runs that wait for several real 120-s rounds run on request only.
bool roundsRunRequested() { return testing::NetworkLongRunRequested(); }

// The round of the newest round state the node holds (0 before the first).
int64_t roundStateRound(int port) {
  const json status = RpcResult(port, "quarn_getConciseNodeStatus", json::array());
  return status.is_object() ? status.value("RsNextRound", int64_t{0}) : 0;
}

int64_t epochOf(int port) {
  const json status = RpcResult(port, "quarn_getConciseNodeStatus", json::array());
  return status.is_object() ? status.value("Epoch", int64_t{-1}) : -1;
}

// Waits until the node holds a round state of `round` or later; its round.
int64_t waitForRoundState(int port, int64_t round, milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int64_t now = roundStateRound(port);
  while (now < round && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(2000));
    now = roundStateRound(port);
  }
  return now;
}

// The first round from `round` on whose agreed state names a proposer, read
// as the node stores them (0: none within `timeout`). On a loaded machine
// a round whose proposal came too late is agreed blank, with no proposer.
int64_t waitForProposedRoundState(int port, int64_t round, milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const std::string none = types::Address{}.EncodeToString();
  for (int64_t r = round;;) {
    while (roundStateRound(port) >= r) {
      const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", r}}}));
      if (rs.is_object() && rs.value("Proposer", none) != none) return r;
      ++r;
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(milliseconds(2000));
  }
}

// The round state of `round` was agreed from a proposal: it holds the
// ledger's state (a blank one holds none), carries votes and follows an
// earlier round state. It names its proposer, unless the round's proposer
// draw missed the node and its proposal went as a secondary one (some 1
// round in 150 of a lone node), whose agreed state names none.
void expectValidatedRoundState(int port, int64_t round) {
  const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", round}}}));
  ASSERT_TRUE(rs.is_object()) << rs.dump();
  EXPECT_EQ(rs.value("NextRound", int64_t{0}), round) << rs.dump();
  EXPECT_GE(rs.value("PrevNextRound", int64_t{0}), 1) << rs.dump();
  EXPECT_LT(rs.value("PrevNextRound", int64_t{0}), round) << rs.dump();
  const std::string blank = types::Digest{}.EncodeToString();
  EXPECT_NE(rs.value("Hash", blank), blank) << "a blank round state\n" << rs.dump();
  EXPECT_GT(rs.value("ValidatorsWeight", int64_t{0}), 0) << rs.dump();
}

// A lone genesis node restarted in its first epoch (by an interrupt and by
// "renode") loads that epoch's incentive info again (from the world's record
// of its shard) and goes on agreeing round states: the epoch is 1 as soon as
// the node answers, and no round-state confirmation finds the pivot state
// unannounced. The first stop comes at the first round state, before its
// world round state: the restarts then find no world round state stored
// and sync on the node's own world.
TEST(QcnodeProgramRestart, RoundStatesGoOnAfterRestartsInTheFirstEpoch) {
  if (!roundsRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 10 minutes)";
  constexpr milliseconds NEXT_ROUND_STATE_WAIT{420000};
  const std::string mismatch = "pivot state hash mismatched";
  TempFolder dir;
  const int port = FreeLoopbackPort();
  size_t firstRunErr = 0;  // the output files are shared by both runs
  {
    NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    ASSERT_GE(waitForRoundState(port, 1, FIRST_ROUND_WAIT), 1) << p.Output(true);
    EXPECT_EQ(epochOf(port), 1);
    firstRunErr = interruptForRestart(p);
  }
  NodeProcess again(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
  ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
  const int64_t loaded = roundStateRound(port);
  EXPECT_GE(loaded, 1) << "the stored round states were loaded";
  EXPECT_EQ(epochOf(port), 1) << "the first epoch's incentive info was loaded";
  const int64_t afterStart = waitForProposedRoundState(port, loaded + 1, 2 * NEXT_ROUND_STATE_WAIT);
  ASSERT_GT(afterStart, loaded) << "no round state proposed and agreed after the restart\n"
                                << again.Output(true).substr(firstRunErr);
  expectValidatedRoundState(port, afterStart);
  EXPECT_EQ(again.Output(true).find(mismatch, firstRunErr), std::string::npos) << again.Output(true).substr(firstRunErr);

  const size_t beforeRenode = again.Output(true).size();
  EXPECT_NE(testing::JsonRpcCall(port, "debug_nodeCmd", R"(["renode"])").find(R"("Result":"ok")"), std::string::npos);
  ASSERT_TRUE(again.WaitForOutput(false, "] Restarted. --", RENODE_WAIT)) << again.Output(false);
  EXPECT_EQ(epochOf(port), 1);
  const int64_t afterRenode = waitForProposedRoundState(port, afterStart + 1, 2 * NEXT_ROUND_STATE_WAIT);
  ASSERT_GT(afterRenode, afterStart) << "no round state proposed and agreed after renode\n"
                                     << again.Output(true).substr(beforeRenode);
  expectValidatedRoundState(port, afterRenode);
  EXPECT_EQ(again.Output(true).find(mismatch, beforeRenode), std::string::npos) << again.Output(true).substr(beforeRenode);

  again.Signal(SIGINT);
  auto code = again.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again.Output(true);
}

// The round the node is in and the round of its newest round state.
std::pair<int64_t, int64_t> roundAndRoundState(int port) {
  const json status = RpcResult(port, "quarn_getConciseNodeStatus", json::array());
  if (!status.is_object()) return {0, 0};
  return {status.value("Round", int64_t{0}), status.value("RsNextRound", int64_t{0})};
}

// A genesis node stopped after its round's state was agreed (late in the
// round, as an operator's stop mostly comes) and started again: that round
// is not run once more, the next round's state is the first one it
// proposes and agrees.
TEST(QcnodeProgramRestart, AStopLateInARoundRunsThatRoundNoMoreAfterTheStart) {
  if (!roundsRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 6 minutes)";
  constexpr milliseconds NEXT_ROUND_STATE_WAIT{420000};
  TempFolder dir;
  const int port = FreeLoopbackPort();
  int64_t agreed = 0;
  size_t firstRunErr = 0;  // the output files are shared by both runs
  {
    NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    ASSERT_TRUE(WaitFirstRound(port, FIRST_ROUND_WAIT)) << p.Output(true);
    // From round 2 on (round 1 has a clock of its own): the round in
    // progress has its state.
    const auto end = std::chrono::steady_clock::now() + NEXT_ROUND_STATE_WAIT;
    while (std::chrono::steady_clock::now() < end) {
      const auto [round, state] = roundAndRoundState(port);
      if (round >= 2 && state == round) {
        agreed = state;
        break;
      }
      std::this_thread::sleep_for(milliseconds(1000));
    }
    ASSERT_GE(agreed, 2) << p.Output(true);
    firstRunErr = interruptForRestart(p);
  }
  const auto restarted = std::chrono::steady_clock::now();
  NodeProcess again(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
  ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
  EXPECT_EQ(roundStateRound(port), agreed) << "the stored round states were loaded";
  const int64_t next = waitForRoundState(port, agreed + 1, NEXT_ROUND_STATE_WAIT);
  const std::string err = again.Output(true).substr(firstRunErr);
  ASSERT_EQ(next, agreed + 1) << err;
  testing::ReportFigure("next round state after a lone genesis node's restart, stopped late in a round", testing::SecondsSince(restarted), "s");
  expectValidatedRoundState(port, next);
  // The node's line on its election as the round's proposer.
  const auto proposed = [&err](int64_t round) {
    return err.find("Elected as a primary proposer") != std::string::npos &&
           err.find(") for round #" + std::to_string(round) + "\n") != std::string::npos;
  };
  EXPECT_FALSE(proposed(agreed)) << "round " << agreed << " was run again\n" << err;
  // A state that names its proposer came from the node's election; about
  // one round in 150 the draw misses a lone node and its secondary proposal
  // is agreed, naming none.
  const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", next}}}));
  const std::string none = types::Address{}.EncodeToString();
  if (rs.is_object() && rs.value("Proposer", none) != none) {
    EXPECT_TRUE(proposed(agreed + 1)) << err;
  }

  again.Signal(SIGINT);
  auto code = again.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again.Output(true);
}

// A lone genesis node agrees a round's world round state some 10 s after
// the round's state. Stopped within 2 s of its first round state and again
// within 2 s of the next one after its start, it holds no world round state;
// started a third time, in a later round than round 1, it syncs on its own
// world as on its second start and agrees its next round state.
TEST(QcnodeProgramRestart, ALoneGenesisNodeStartedAThirdTimeSyncsAndAgreesItsNextRoundState) {
  if (!roundsRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 4 minutes)";
  constexpr milliseconds SYNC_WAIT{60000};
  constexpr milliseconds NEXT_ROUND_STATE_WAIT{300000};
  TempFolder dir;
  const int port = FreeLoopbackPort();
  size_t runErr = 0;  // the output files are shared by the runs
  {
    NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    ASSERT_GE(waitForRoundState(port, 1, FIRST_ROUND_WAIT), 1) << p.Output(true);
    runErr = interruptForRestart(p);
  }
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    NodeProcess again(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
    const int64_t stored = roundStateRound(port);
    EXPECT_GE(stored, start - 1) << "the stored round states were loaded";
    EXPECT_FALSE(RpcResult(port, "quarn_getWorldRoundState", json::array({{{"Round", stored}}})).is_object())
        << "a world round state was agreed before the stop";
    const bool synced = testing::WaitUntil(SYNC_WAIT, [&] {
      const std::string state = readView(port).syncState;
      return state == "NODE_STATE_SYNC_COMPLETE" || state == "NODE_STATE_STABLE";
    });
    ASSERT_TRUE(synced) << "still syncing\n" << again.Output(true).substr(runErr);
    const int64_t next = waitForRoundState(port, stored + 1, NEXT_ROUND_STATE_WAIT);
    ASSERT_GT(next, stored) << again.Output(true).substr(runErr);
    expectValidatedRoundState(port, next);
    runErr = interruptForRestart(again);
  }
}

// A genesis node killed some 37 s into a round and started again at once:
// its stored clock reaches the round's consensus start (40 s in) in the
// first seconds of the start, before its sync has begun. That start waits
// for the sync, which begins the round anew, and comes 40 s into it: the
// round's state is agreed, no round is lost.
TEST(QcnodeProgramRestart, AKillJustBeforeARoundsConsensusStartLosesNoRound) {
  if (!roundsRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 4 minutes)";
  constexpr milliseconds ROUND_STATE_WAIT{300000};
  TempFolder dir;
  const int port = FreeLoopbackPort();
  size_t firstRunErr = 0;  // the output files are shared by both runs
  {
    NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    // The change to round 2 (round 1 has a clock of its own), seen within
    // some 0.2 s of the node's tick.
    ASSERT_TRUE(testing::WaitUntil(milliseconds(300000), [&] { return roundAndRoundState(port).first >= 2; }))
        << p.Output(true);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(roundAndRoundState(port).first, 2);
    std::this_thread::sleep_until(began + milliseconds(36800));
    ASSERT_EQ(roundAndRoundState(port), std::make_pair(int64_t{2}, int64_t{1})) << "round 2 has no state yet";
    firstRunErr = killForRestart(p);
  }
  NodeProcess again(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
  ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
  EXPECT_EQ(roundStateRound(port), 1) << "the stored round states were loaded";
  const int64_t next = waitForRoundState(port, 2, ROUND_STATE_WAIT);
  const std::string err = again.Output(true).substr(firstRunErr);
  ASSERT_EQ(next, 2) << "round 2 got no state after the restart\n" << err;
  expectValidatedRoundState(port, 2);
  // The node proposed for round 2 only after its sync.
  const size_t synced = err.find("current sync took");
  const size_t elected = err.find("Elected as a primary proposer");
  ASSERT_NE(synced, std::string::npos) << err;
  if (elected != std::string::npos) {
    EXPECT_GT(elected, synced) << "proposed before the sync\n" << err;
  }
  again.Signal(SIGINT);
  auto code = again.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again.Output(true);
}

// A new genesis node stopped some 40 s after its RPC answers, before its
// first round state (by SIGKILL, and by SIGINT as Ctrl-C in devnet.sh
// does), and started again from its folder: nothing of its network was
// agreed, so it begins anew as on its first start, with the first epoch's
// incentive info (kept only in memory until the first round state carries
// it), syncs and goes on agreeing round states.
TEST(QcnodeProgramRestart, AGenesisNodeStoppedBeforeItsFirstRoundStateBeginsAnewAndGoesOn) {
  if (!roundsRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 9 minutes)";
  constexpr milliseconds ROUND_STATE_WAIT{420000};
  const std::string mismatch = "pivot state hash mismatched";
  for (const int sig : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGINT");
    TempFolder dir;
    const int port = FreeLoopbackPort();
    size_t firstRunErr = 0;  // the output files are shared by both runs
    {
      NodeProcess p(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
      ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
      std::this_thread::sleep_for(milliseconds(40000));
      ASSERT_EQ(roundStateRound(port), 0) << "the first round state came before the stop";
      EXPECT_EQ(epochOf(port), 1);
      firstRunErr = sig == SIGINT ? interruptForRestart(p) : killForRestart(p);
    }
    NodeProcess again(QC_QCNODE_PROGRAM, restartArgs(port), dir.str());
    ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
    EXPECT_EQ(epochOf(port), 1) << "the first epoch's change was made again";
    const std::string started = again.Output(true).substr(firstRunErr);
    EXPECT_NE(started.find("resume with saved host"), std::string::npos) << started;
    EXPECT_NE(started.find("its first round begins anew (epoch 1)"), std::string::npos) << started;
    // Round 1 may close without a proposal (a blank state); round 2's
    // follows a round state.
    const int64_t reached = waitForRoundState(port, 2, ROUND_STATE_WAIT);
    const std::string err = again.Output(true).substr(firstRunErr);
    ASSERT_GE(reached, 2) << "no round state agreed after the restart\n" << err;
    expectValidatedRoundState(port, 2);
    // The first epoch's change is carried by a round state, and so stored.
    bool carried = false;
    for (int64_t round = 1; round <= reached && !carried; ++round) {
      const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", round}}}));
      carried = rs.is_object() && rs.value("IncentiveExist", false) && rs.value("NewEpoch", int64_t{0}) == 1;
    }
    EXPECT_TRUE(carried) << "no round state carries the first epoch's change\n" << err;
    EXPECT_EQ(epochOf(port), 1);
    EXPECT_EQ(err.find(mismatch), std::string::npos) << err;
    const json sync = RpcResult(port, "quarn_getSyncState", json::array());
    ASSERT_TRUE(sync.is_object());
    EXPECT_TRUE(sync.value("SyncState", "") == "NODE_STATE_SYNC_COMPLETE" || sync.value("SyncState", "") == "NODE_STATE_STABLE")
        << sync.dump() << "\n" << err;
    again.Signal(SIGINT);
    auto code = again.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << again.Output(true);
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
