// The ledger debug registry, the key-ordered merge comparison and the
// cross-node checks between ledgers of one process. The ledgers here are
// "paused nodes": each registers a poster that runs the call at once on the
// test's thread.
#include "ledger/debug/ledger_debugregistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ledger/debug/ledger_debugregistry_test.h"
#include "ledger/directory/directory_test.h"
#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "types/core/switches.h"
#include "util/assert/assertspy_test.h"

namespace qc::ledger {
namespace {

using testing::Addr;
using testing::LedgerEnv;
using testing::ScopedSetting;

std::vector<DebugEntry<Address>> dbrEntries(std::vector<std::pair<uint8_t, uint8_t>> keyAndHash) {
  std::vector<DebugEntry<Address>> out;
  for (auto [k, h] : keyAndHash) out.push_back({Addr(k), testing::Dig(h), Addr(k)});
  return out;
}
std::vector<uint8_t> dbrKeys(const std::vector<std::any>& data) {
  std::vector<uint8_t> out;
  for (const std::any& d : data) out.push_back(std::any_cast<Address>(d)[0]);
  return out;
}

TEST(DebugMergeCompare, SixListsOfTwoKeyOrderedWalks) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> first, second;
    std::vector<uint8_t> more, less, diff;
  } cases[] = {
      {"interleaved keys", {{1, 1}, {3, 3}}, {{2, 2}, {4, 4}}, {1, 3}, {2, 4}, {}},
      {"equal content", {{1, 1}, {2, 2}}, {{1, 1}, {2, 2}}, {}, {}, {}},
      {"a key only in the first", {{1, 1}, {2, 2}, {5, 5}}, {{1, 1}, {2, 2}}, {5}, {}, {}},
      {"same key, other hash", {{1, 1}, {2, 2}}, {{1, 1}, {2, 9}}, {}, {}, {2}},
      {"second empty", {{7, 1}}, {}, {7}, {}, {}},
      {"first empty", {}, {{7, 1}, {8, 1}}, {}, {7, 8}, {}},
  };
  for (const Case& c : cases) {
    DebugEntryIterator<Address> a(dbrEntries(c.first)), b(dbrEntries(c.second));
    util::gutil::CompareLists r = DebugCompareSnapshotByAddress(a, b);
    EXPECT_EQ(dbrKeys(r.more), c.more) << c.name;
    EXPECT_EQ(dbrKeys(r.less), c.less) << c.name;
    EXPECT_EQ(r.moreNode.size(), c.more.size()) << c.name;
    EXPECT_EQ(r.lessNode.size(), c.less.size()) << c.name;
    ASSERT_EQ(r.diff.size(), c.diff.size()) << c.name;
    ASSERT_EQ(r.diffNode.size(), c.diff.size()) << c.name;
    for (size_t i = 0; i < c.diff.size(); ++i) {
      EXPECT_EQ(std::any_cast<Address>(r.diff[i].first)[0], c.diff[i]) << c.name;
      // The pair's nodes: the first side's hash first.
      EXPECT_EQ(std::any_cast<Digest>(r.diffNode[i].first), testing::Dig(2)) << c.name;
      EXPECT_EQ(std::any_cast<Digest>(r.diffNode[i].second), testing::Dig(9)) << c.name;
    }
  }
}

TEST(DebugMergeCompare, KeyAddressesCompareAsUnsignedBytes) {
  auto key = [](uint8_t b) {
    types::KeyAddress k{};
    k[0] = b;
    return k;
  };
  std::vector<DebugEntry<types::KeyAddress>> first{{key(0x01), testing::Dig(1), 1}, {key(0xF0), testing::Dig(2), 2}};
  std::vector<DebugEntry<types::KeyAddress>> second{{key(0x7F), testing::Dig(3), 3}, {key(0xF0), testing::Dig(2), 4}};
  DebugEntryIterator<types::KeyAddress> a(first), b(second);
  util::gutil::CompareLists r = DebugCompareSnapshotByKeyAddress(a, b);
  ASSERT_EQ(r.more.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(r.more[0]), 1);
  ASSERT_EQ(r.less.size(), 1u);
  EXPECT_EQ(std::any_cast<int>(r.less[0]), 3) << "0x7F sorts below 0xF0";
  EXPECT_TRUE(r.diff.empty());
}

// A ledger registered under its own tag, with a poster that runs calls at
// once (the node is paused: the test's thread is its thread) and counts them.
struct dbrNode {
  LedgerEnv env;
  std::shared_ptr<Ledger> ledger;
  int posted = 0;
  explicit dbrNode(int64_t tag, bool voting = true) {
    env.ledger->Tag = std::make_shared<const int64_t>(tag);
    ledger = std::shared_ptr<Ledger>(env.ledger.get(), [](Ledger*) {});
    if (voting) testing::AddVotingAccounts(*env.ledger);
  }
  void Register(const Address& host = Address{}) {
    DebugSetHost(*ledger->Tag, host, "node" + std::to_string(*ledger->Tag));
    DebugSetLedger(*ledger->Tag, ledger, [this](std::function<void()> f) {
      ++posted;
      f();
      return true;
    });
  }
};

struct dbrSwitches {
  ScopedSetting<bool> registry{world::ENABLE_LEDGER_DEBUG_INFO, true};
  ScopedSetting<bool> omniscient{types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW, true};
};

TEST(DebugRegistry, OffKeepsNothingAndAnswersEmpty) {
  ScopedSetting<bool> off(world::ENABLE_LEDGER_DEBUG_INFO, false);
  dbrNode n(401, false);
  n.Register(Addr(5));
  EXPECT_EQ(n.ledger->DebugGetNodeId(), "");
  EXPECT_FALSE(DebugCallOnNode(401, [](debug::LedgerDebug&) {}));
  EXPECT_TRUE(DebugRegisteredTags().empty());
  n.ledger->DebugSetProposedSnapshot(n.ledger->GetAccountsSnapshot(1));
  EXPECT_EQ(n.ledger->DebugGetProposedSnapshot(), nullptr);
  ScopedSetting<bool> on(world::ENABLE_LEDGER_DEBUG_INFO, true);
  EXPECT_FALSE(DebugGetNodeIdentity(401)) << "the writes made while off left no record";
}

TEST(DebugRegistry, RecordsHostNodeIdLedgerAndProposal) {
  dbrSwitches on;
  dbrNode n(402, false);
  n.Register(Addr(6));
  EXPECT_EQ(n.ledger->DebugGetNodeId(), "node402");
  std::optional<DebugNodeIdentity> id = DebugGetNodeIdentity(402);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host, Addr(6));
  EXPECT_TRUE(id->hasLedger);
  std::shared_ptr<account::AccountMPTSnapshot> s = n.ledger->GetAccountsSnapshot(1);
  n.ledger->DebugSetProposedSnapshot(s);
  EXPECT_EQ(n.ledger->DebugGetProposedSnapshot(), s);
  int ran = 0;
  EXPECT_TRUE(DebugCallOnNode(402, [&](debug::LedgerDebug& l) { ran += l.Tag && *l.Tag == 402; }));
  EXPECT_EQ(ran, 1);
  // A ledger that is gone is never reached.
  DebugSetLedger(402, std::make_shared<Ledger>(), [](std::function<void()> f) {
    f();
    return true;
  });
  EXPECT_FALSE(DebugCallOnNode(402, [](debug::LedgerDebug&) {}));
  EXPECT_FALSE(DebugCallOnNode(499, [](debug::LedgerDebug&) {})) << "an unknown tag";
}

TEST(DebugRegistry, SnapshotCompareRaisesOnlyOnDifference) {
  dbrSwitches on;
  util::assert::testing::AssertSpy spy;
  dbrNode a(411), b(412), c(413, false);
  // c holds one account more than a and b.
  testing::OpenTestAccount(*c.env.ledger, Addr(77), 2);
  testing::AddVotingAccounts(*c.env.ledger);
  a.Register();
  b.Register();
  c.Register();

  DebugSnapshotCompare(411, 412, 8);
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
  EXPECT_EQ(b.posted, 1) << "the other node was asked on its own thread";
  EXPECT_EQ(a.posted, 1) << "and its answer came back to the asking node's thread";

  DebugSnapshotCompare(411, 413, 8);
  EXPECT_TRUE(spy.Saw("Sync inconsistent detected at round:8"));

  spy.messages.clear();
  DebugSnapshotCompare(411, 419, 8);
  EXPECT_TRUE(spy.messages.empty()) << "an unregistered node is skipped";
  {
    ScopedSetting<bool> off(types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW, false);
    DebugSnapshotCompare(411, 413, 8);
    EXPECT_TRUE(spy.messages.empty());
  }
}

TEST(DebugRegistry, ProposerCheckAsksTheLargestTagOfTheProposer) {
  dbrSwitches on;
  dbrNode own(421), p1(422), p2(423);
  own.Register(Addr(1));
  p1.Register(Addr(40));
  p2.Register(Addr(40));
  roundstate::RoundState rs;
  rs.Core.NextRound = 8;
  std::vector<roundstate::VoteInfo> votes(1);
  votes[0].Voter = Addr(40);  // no proposer: the first voter stands in
  std::shared_ptr<account::AccountMPTSnapshot> s = own.ledger->GetAccountsSnapshot(8);
  ASSERT_TRUE(s);
  p2.ledger->DebugSetProposedSnapshot(p2.ledger->GetAccountsSnapshot(8));
  own.ledger->DebugCompareAccountsSnapshotToProposer(*s, rs, votes);
  EXPECT_EQ(p1.posted, 0);
  EXPECT_EQ(p2.posted, 1);
  EXPECT_EQ(own.posted, 1) << "the proposer's snapshot came back for the comparison";
  own.ledger->DebugCompareAccountsSnapshotToProposer(*s, rs, {});
  EXPECT_EQ(p2.posted, 1) << "neither proposer nor votes: nothing to compare";
}

// The receive-list check of two ledgers whose confirmed lists agree, then
// differ; the switches it raises come back as they were.
TEST(DebugRegistry, ReceiveListCheckAcrossNodes) {
  testing::RecvCheckSetting set;
  util::assert::testing::AssertSpy spy;
  dbrNode q(431, false), a(432, false);
  q.Register();
  a.Register();

  q.ledger->DebugCompareRecvInfo(true, 432, 14, 0, 14);
  EXPECT_TRUE(set.Logged("Iblt RecvInfo Sync OK!!! useIblt:true"));
  EXPECT_FALSE(spy.Saw("recv org and iblt results are not same"));
  EXPECT_TRUE(set.Unchanged());

  // The answerer holds a confirmed transfer the querier lacks.
  auto acc = std::make_shared<recvinfo::accountRecvInfo>();
  acc->addr = Addr(60);
  acc->txRecvInfos = {recvinfo::recvtest::TestEntry(Addr(61), 2, 5)};
  a.env.ledger->recvInfos.accountInfos[acc->addr] = acc;
  set.log->lines.clear();
  q.ledger->DebugCompareRecvInfo(false, 432, 14, 0, 14);
  EXPECT_FALSE(set.Logged("Sync OK"));
  EXPECT_TRUE(set.Logged("a(432) recvinfo: tag : [0432] > DebugDumpTxRecvInfos"));
  EXPECT_TRUE(spy.Saw("recv org and iblt results are not same"));
  EXPECT_TRUE(set.Unchanged());
}

TEST(DebugRegistry, ReceiveCheckStartRound) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  struct Case {
    RoundNum afterSync, hashRound, start;
  } cases[] = {{10, 14, 14}, {14, 14, 14}, {20, 14, 20}};
  for (const Case& c : cases)
    EXPECT_EQ(l.debugRecvCompareStart(c.afterSync, c.hashRound), c.start) << c.afterSync << " " << c.hashRound;
  testing::AddValidatedRS(l, 12, 11);
  EXPECT_EQ(l.debugRecvCompareStart(10, 14), 12u) << "the first round with its own round state";
}

// With every switch off the diagnostics write nothing and assert nothing.
TEST(DebugRegistry, SilentWithEverySwitchOff) {
  ScopedSetting<bool> a(world::ENABLE_LEDGER_DEBUG_INFO, false), b(types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW, false),
      c(types::TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE, false), d(types::TF_CONFIRMED_RECV_SYNC_IBLT_DEBUG_LOG, false),
      e(types::TF_TEST_TX_RECV_LIST_LOG, false), f(types::TF_TEST_INCENTIVE_RECV_LIST_LOG, false),
      g(types::TF_TEST_RECV_HASH_MISMATCH_LOG, false), h(types::TF_DEBUG_LOG, false);
  dbrNode n(441);
  n.Register();
  auto log = std::make_shared<recvinfo::recvtest::LogLines>();
  util::clog::SetLoggerRuntime(log);
  util::assert::testing::AssertSpy spy;
  roundstate::RoundState rs;
  rs.Core.NextRound = 8;
  n.ledger->DebugCompareRecvInfo(true, 441, 0, 0, 8);
  n.ledger->PrintReceiveInfoDetail("t", 8);
  n.ledger->DebugPrintRecvHashMismatch(rs);
  recvinfo::RecvDiffList more;
  more.add(Addr(1), Addr(2), 3);
  n.ledger->DebugPrintRecvIblt(&more, nullptr, nullptr, 2, 4);
  DebugSnapshotCompare(441, 441, 8);
  n.ledger->DebugCompareAccountsSnapshotToProposer(*n.ledger->GetAccountsSnapshot(8), rs, {});
  n.ledger->DebugCompareDir(8, 441);
  n.ledger->DebugCompareDirSnapshot(8);
  n.ledger->DebugCompareDirSnapshotMPT(8);
  bool wrote = false;
  n.ledger->DebugListAccountHsahAllNode([&wrote](const std::string&) { wrote = true; });
  EXPECT_FALSE(wrote);
  EXPECT_EQ(n.posted, 0);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_TRUE(log->lines.empty()) << log->lines.front();
  EXPECT_TRUE(spy.messages.empty());
}

// Directory entries with keys and working shard 0 from round 10.
void dbrAddDirectory(Ledger& l, std::initializer_list<uint8_t> addrs) {
  for (uint8_t a : addrs) {
    ASSERT_TRUE(l.directory.UpdateAccountDirKeyInfo(Addr(a), testing::KeyInfo(10, a), true, true).first);
    ASSERT_TRUE(l.directory.UpdateAccountShard(Addr(a), 10, 0, directory::UPDATESHARDREASON_IMMIGRATION).first);
  }
}

// The same directory on a and b, one entry more on c: the sync's check of
// an answering node finds c's trie of the round and its current trie off,
// and b's alike; only the node that answered is asked.
TEST(DebugRegistry, DirectoryCheckAgainstTheAnsweringNode) {
  dbrSwitches on;
  util::assert::testing::AssertSpy spy;
  dbrNode a(451, false), b(452, false), c(453, false);
  dbrAddDirectory(*a.ledger, {31, 32});
  dbrAddDirectory(*b.ledger, {31, 32});
  dbrAddDirectory(*c.ledger, {31, 32, 33});
  a.Register();
  b.Register();
  c.Register();

  a.ledger->DebugCompareDir(20, 452);
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
  EXPECT_EQ(b.posted, 1);
  EXPECT_EQ(c.posted, 0);
  EXPECT_EQ(a.posted, 1) << "the answer came back to the asking node";

  a.ledger->DebugCompareDir(20, 453);
  EXPECT_TRUE(spy.Saw("directory inconsistent detected at round:20"));
  EXPECT_TRUE(spy.Saw("current directory inconsistent detected at round:20"));

  spy.messages.clear();
  a.ledger->DebugCompareDir(20, 459);
  EXPECT_TRUE(spy.messages.empty()) << "an unregistered node is skipped";
  // The answering node cannot write its trie's pending change: it has no
  // snapshot to give.
  b.ledger->storage.directoryStorage.dirMPTStorage.GetDataStorage()->Close();
  dbrAddDirectory(*b.ledger, {34});
  a.ledger->DebugCompareDir(21, 452);
  EXPECT_TRUE(spy.Saw("directory snapshot is nil at round:21"));
}

// The proposer of the validated round state (Addr(90)) is looked up by its
// host; its recorded snapshot of the round stands before its own one.
TEST(DebugRegistry, DirectoryChecksAgainstTheProposer) {
  dbrSwitches on;
  util::assert::testing::AssertSpy spy;
  recvinfo::recvtest::CapturedLog captured;
  const unsigned level = util::clog::GetLogLevel();
  util::clog::SetLogLevel(9);
  dbrNode own(461, false), proposer(462, false);
  dbrAddDirectory(*own.ledger, {31, 32});
  dbrAddDirectory(*proposer.ledger, {31, 32, 33});
  testing::AddValidatedRS(*own.ledger, 20, 0);
  own.Register(Addr(1));
  proposer.Register(Addr(90));

  own.ledger->DebugCompareDirSnapshotMPT(20);
  EXPECT_TRUE(spy.Saw("directory differs from proposer at round:20"));
  EXPECT_EQ(proposer.posted, 1);

  own.ledger->DebugCompareDirSnapshot(20);
  EXPECT_TRUE(captured.Has("directory against proposer"));
  EXPECT_TRUE(captured.Has("at round 20: more 0, less 1, diff 0"));

  auto recorded = std::make_shared<directory::DirectorySnapshot>(own.ledger->directory.getDirectorySnapshot(20));
  proposer.ledger->DebugSetProposedDirSnapshot(recorded);
  captured.log->lines.clear();
  own.ledger->DebugCompareDirSnapshot(20);
  EXPECT_TRUE(captured.Has("at round 20: more 0, less 0, diff 0")) << "the recorded snapshot was compared";

  // A round without a validated round state compares nothing.
  const int askedBefore = proposer.posted;
  own.ledger->DebugCompareDirSnapshot(1);
  own.ledger->DebugCompareDirSnapshotMPT(1);
  EXPECT_EQ(proposer.posted, askedBefore);
  util::clog::SetLogLevel(level);
}

// Two nodes with the same accounts and rounds 3..7 in their chains: one
// block per round from the top down, one line per node in tag order with
// the round state's account hash and the snapshot's root.
TEST(DebugRegistry, AccountHashTableOfEveryNode) {
  dbrSwitches on;
  dbrNode a(471), b(472), empty(473, false);
  a.Register();
  b.Register();
  empty.Register();
  std::string text;
  int writes = 0;
  a.ledger->DebugListAccountHsahAllNode([&](const std::string& s) {
    text = s;
    ++writes;
  });
  ASSERT_EQ(writes, 1);
  EXPECT_EQ(empty.posted, 1) << "asked, but a node without accounts has no lines";
  auto hex3 = [](const Digest& d) {
    char s[7];
    std::snprintf(s, sizeof s, "%02x%02x%02x", d[0], d[1], d[2]);
    return std::string(s);
  };
  const std::string sep = "xhash ----------------------\n";
  std::string want = "xhash no s ro rshash mpthash 000000\n" + sep;
  const auto& idx = a.ledger->roundStates.rsChain.index;
  ASSERT_GT(idx.GetChunkCount(), 0u);
  const RoundNum top = idx.GetTopPos(), bottom = std::max(idx.GetBottomPos(), a.ledger->GetPrunedRound());
  for (RoundNum r = top; r >= bottom && r > 0; --r) {
    for (dbrNode* n : {&a, &b}) {
      roundstate::RoundStatePtr rs = n->ledger->roundStates.GetRoundState(r);
      const Digest rsHash = rs && rs->Core.NextRound == r ? rs->Core.AcctHash : types::BlankDigest;
      std::shared_ptr<account::AccountMPTSnapshot> snap = n->ledger->GetAccountsSnapshot(r);
      const Digest root = snap ? snap->GetRootHash() : types::BlankDigest;
      char line[64];
      std::snprintf(line, sizeof line, "xhash %2d %1d %2d ", static_cast<int>(*n->ledger->Tag), 0, static_cast<int>(r));
      want += line + hex3(rsHash) + " " + hex3(root) + "\n";
    }
    want += sep;
    if (r == bottom) break;
  }
  EXPECT_EQ(text, want);
  EXPECT_NE(text.find("xhash 471 0  7 "), std::string::npos) << text;
}

}  // namespace
}  // namespace qc::ledger
