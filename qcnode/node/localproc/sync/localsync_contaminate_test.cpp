// Seeded damage to one node's accounts or directory is found by the
// ledger's checks (the accounts snapshot against its round state, the
// rebuilt tries against a peer's stored ones), and a local sync from the
// peers repairs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/grand/grand.h"
#include "ledger/directory/directory_test.h"
#include "ledger/ledger.h"
#include "ledger/ledger_faultinject_test.h"
#include "node/localproc/sync/localsync_test.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/localproc/testshard_test.h"
#include "types/core/switches.h"
#include "util/assert/assertspy_test.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;
using lstest::AccountAddr;
using lstest::kGoalRound;
using lstest::kWorldRound;

// Printed lines are stored as they come, formatted ones after Format has filled in their
// arguments, so a test can search for finished text. Output through Printw, RawPrint and RawPrintf
// is dropped, and Has can't find it.
class lscLogLines final : public util::clog::ILoggerRuntime {
 public:
  void Print(util::clog::Bits, unsigned, std::string_view m) override { lines.emplace_back(m); }
  void Printf(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    lines.push_back(util::strfmt::Format(format, args));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view, util::clog::Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
  // A plain substring search over the lines stored since the last clear. An expected text must
  // therefore be long enough not to match a line about another account.
  bool Has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// The deterministic random source, the int/ext detail lines and a log
// recorder while it lives.
struct lscDebugRun {
  // The random source is switched before a test draws its damage, which makes the same accounts or
  // entries come out on each run. These settings are process-wide, so two of these objects must
  // not overlap.
  lscDebugRun() : rec(std::make_shared<lscLogLines>()) {
    crypto::grand::SetRandomType(crypto::grand::RT_DebugRand);
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;
    types::TF_DETAIL_LOG_ON_EXTMPT = true;
    util::clog::SetLoggerRuntime(rec);
  }
  // The logger is detached first and the switches go back to fixed values, not to whatever they
  // held before. Without this, later tests in the same process would run with the debug random
  // source.
  ~lscDebugRun() {
    util::clog::SetLoggerRuntime(nullptr);
    types::TF_DETAIL_LOG_ON_EXTMPT = false;
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = false;
    crypto::grand::SetRandomType(crypto::grand::RT_CryptoRand);
  }
  std::shared_ptr<lscLogLines> rec;
};

// The bytes go through a vector of int and %v because the result is matched inside logged lines.
// It has to spell an address prefix just as those lines do.
std::string lscPrefix3(const Address& a) { return util::strfmt::Sprintf("%v", std::vector<int>{a[0], a[1], a[2]}); }

TEST(AccountsContamination, SeededDamageIsFoundAndALocalSyncFromThePeersRepairsIt) {
  lstest::NoFasttrack plainExchanges;
  TestShard shard(3);
  auto ledgerOf = [&](size_t i) -> ledger::Ledger& { return *shard.Node(i).local; };
  std::vector<std::pair<Address, std::vector<types::TxPtr>>> accounts;
  for (uint32_t i = 0; i < 16; ++i) {
    const Address a = AccountAddr(i);
    accounts.emplace_back(a, lstest::MakeChain(a, 2, {5, 8, 11}));
  }
  for (size_t n = 0; n < shard.Size(); ++n) {
    shard.At(n).world.SetRound(kWorldRound);
    shard.Node(n).round = kWorldRound;
    lstest::PutAccounts(ledgerOf(n), accounts);
  }
  // The goal comes from node 1, which stays undamaged, so it can serve both as the reference for
  // node 0's checks and as the target of the sync.
  ledger::roundstate::RoundState goal = lstest::GoalOf(ledgerOf(1));
  for (size_t n = 0; n < shard.Size(); ++n) {
    // Each node is handed its own copy, since pushRoundState takes a pointer and the goal is
    // needed unchanged for the sync below.
    ledger::roundstate::RoundState rs = goal;
    ledgerOf(n).roundStates.rsChain.pushRoundState(&rs);
    // Passing here on each node shows that the failure expected after the damage comes from the
    // damage and not from the setup.
    ASSERT_TRUE(ledgerOf(n).DebugCheckAccountsSnapshot(kGoalRound)) << "node " << n;
  }

  // Heights are taken before the damage. They serve twice: a lower height afterwards marks an
  // account as damaged, and the sync must bring each one back to its old value.
  std::map<Address, uint32_t> before;
  for (const auto& [a, txs] : accounts) before[a] = ledgerOf(0).DebugGetAccountChainHeight(a);
  util::assert::testing::AssertSpy spy;
  lscDebugRun run;
  ledger::testing::DebugContaminateAccount(ledgerOf(0));
  std::vector<Address> damaged;
  for (const auto& [a, h] : before)
    if (ledgerOf(0).DebugGetAccountChainHeight(a) < h) damaged.push_back(a);
  ASSERT_FALSE(damaged.empty()) << "the seeded draws cut no chain";
  // At least one chain must stay whole, or the loop below that checks for wrongly named accounts
  // would have nothing to test.
  ASSERT_LT(damaged.size(), accounts.size()) << "the draws of 0 leave some chains whole";

  EXPECT_FALSE(ledgerOf(0).DebugCheckAccountsSnapshot(kGoalRound));
  EXPECT_TRUE(run.rec->Has("snapshot is different from RS!"));
  // Node 0's accounts rebuilt from its records against a peer's stored trie.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> peer = ledgerOf(1).GetAccountsSnapshot(kGoalRound);
  ASSERT_TRUE(peer);
  ledgerOf(0).DebugCompareAccountMPT(*peer, kGoalRound);
  EXPECT_TRUE(spy.Saw("Account unequal detected on int/extmpt"));
  for (const Address& a : damaged)
    EXPECT_TRUE(run.rec->Has("recalc - round:20, addr:" + lscPrefix3(a))) << lscPrefix3(a);
  // The opposite check: an account whose chain was not cut must not appear in the comparison's
  // detail lines.
  for (const auto& [a, txs] : accounts) {
    if (std::find(damaged.begin(), damaged.end(), a) != damaged.end()) continue;
    EXPECT_FALSE(run.rec->Has("addr:" + lscPrefix3(a) + ", h:")) << "whole chain named: " << lscPrefix3(a);
  }

  network::protocol::SyncConnHolder th;
  lstest::OnlyHear(shard, 2);
  lstest::AccountsRun sync = lstest::RunAccountsSync(shard, 0, goal, th);
  // These two stop the test if the sync never ended or ran out of time, so that the result is read
  // only from a completed run.
  ASSERT_TRUE(sync.finished);
  ASSERT_FALSE(sync.expired);
  EXPECT_FALSE(sync.result.Err) << sync.result.Err.text();
  for (const auto& [a, h] : before) EXPECT_EQ(ledgerOf(0).DebugGetAccountChainHeight(a), h);
  EXPECT_TRUE(ledgerOf(0).DebugCheckAccountsSnapshot(kGoalRound));
  // The first comparison left its messages in the spy, and they would make the emptiness check
  // fail. The snapshot cache is cleared as well, so that the rebuilt side reflects the repaired
  // records.
  spy.messages.clear();
  ledgerOf(0).accounts.accountMPT.dbg_snapshotCache.Clear();
  ledgerOf(0).DebugCompareAccountMPT(*peer, kGoalRound);
  // front() is evaluated only when the expectation fails, which means the list is not empty at
  // that point.
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
  // The peer's trie has vouched for node 0's records. Comparing with node 0's own stored trie also
  // covers the snapshot that the sync left behind.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> own = ledgerOf(0).GetAccountsSnapshot(kGoalRound);
  ASSERT_TRUE(own);
  ledgerOf(0).DebugCompareAccountMPT(*own, kGoalRound);
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
}

// The three first bytes of a key address as the directory's lines print them.
std::string lscKeyHex(const Address& a) { return util::strfmt::Sprintf("%.3x", a.GetKeyAddress()); }

// The first byte alone keeps the addresses distinct, so a three-byte prefix in a log line points
// to one entry. For example, 3 gives the bytes 3, 0x6C, 15.
Address lscDirAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  a[1] = 0x6C;
  a[2] = static_cast<uint8_t>(b * 5);
  return a;
}

struct lscDirBlocks {
  RoundNum kr = 0, sr = 0;
  bool operator==(const lscDirBlocks&) const = default;
};

// A missing chain counts as round 0, so entries can be compared without null checks.
lscDirBlocks lscBlocksOf(const ledger::directory::accountDirectory& e) {
  return {e.keyChain ? e.keyChain->info.Round : 0, e.shardChain ? e.shardChain->info.WorkingShard.Round : 0};
}

TEST(DirectoryContamination, SeededShiftsAreStoredFoundAgainstAPeerAndRepairedByADirectorySync) {
  TestShard shard(2, true, true);
  ledger::Ledger& q = *shard.Node(0).local;
  ledger::Ledger& a = *shard.Node(1).local;
  constexpr RoundNum kRound = 9;
  // Twelve entries from rounds 3 .. 6, and two from round 1 (not above the
  // pruned round + 1: never shifted), alike on both nodes.
  std::vector<Address> addrs;
  for (uint8_t i = 1; i <= 14; ++i) {
    const Address addr = lscDirAddr(i);
    // The remainder spreads the rounds: i = 3 gives round 6, i = 4 gives round 3, and 13 and 14
    // get round 1.
    const RoundNum r = i > 12 ? 1 : static_cast<RoundNum>(3 + i % 4);
    for (ledger::Ledger* l : {&q, &a}) {
      ledger::directory::DirectoryInfo& di = l->GetDirectory();
      auto [ch, err] = di.UpdateAccountDirKeyInfo(addr, ledger::testing::KeyInfo(r, i, 9), true, true);
      ASSERT_FALSE(err) << err.text();
      auto [ch2, err2] = di.UpdateAccountShard(addr, r, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
      ASSERT_FALSE(err2) << err2.text();
    }
    addrs.push_back(addr);
  }
  ledger::roundstate::RoundState goal;
  // Round states are pushed in rising order, each naming the one before it, and both nodes get the
  // same ones. After the loop the goal is the state of round 9, which the checks and the sync use.
  for (RoundNum r = 2; r <= kRound; ++r) {
    goal = ledger::roundstate::RoundState{};
    goal.Core.NextRound = r;
    goal.Core.PrevNextRound = r - 1;
    goal.Core.AcctHash[0] = static_cast<uint8_t>(r);
    goal.Core.DirHash = a.GetDirectory().CalculateDirectoryHash(r);
    for (ledger::Ledger* l : {&q, &a}) l->roundStates.rsChain.pushRoundState(&goal);
  }
  ASSERT_EQ(q.GetDirectory().CalculateDirectoryHash(kRound), goal.Core.DirHash);

  util::assert::testing::AssertSpy spy;
  lscDebugRun run;
  ledger::testing::ScopedSetting<bool> allLines(types::TF_DEBUG_LOG, true);
  // Node 0's hash for this round was just computed on the intact directory. The cache is emptied
  // so that the later check sees the damaged entries.
  q.GetDirectory().dbg_dirHashCache.Clear();
  ledger::testing::DebugContaminateDirectory(q);

  ledger::directory::DirectoryInfo& qd = q.GetDirectory();
  std::vector<Address> shifted;
  for (const Address& addr : addrs) {
    const types::KeyAddress k = addr.GetKeyAddress();
    const lscDirBlocks mine = lscBlocksOf(*qd.directory.at(k));
    const lscDirBlocks theirs = lscBlocksOf(*a.GetDirectory().directory.at(k));
    // The table holds what memory holds.
    Result<ledger::directory::accountDirectory> stored = qd.storage->dirStorage.Read<ledger::directory::accountDirectory>(k);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(lscBlocksOf(*stored), mine) << lscKeyHex(addr);
    // Taking the smaller from the larger keeps the difference from wrapping when node 0's round
    // moved down: 3 against 4 gives 1 either way.
    EXPECT_LE(std::max(mine.kr, theirs.kr) - std::min(mine.kr, theirs.kr), 1u);
    EXPECT_LE(std::max(mine.sr, theirs.sr) - std::min(mine.sr, theirs.sr), 1u);
    if (theirs.kr <= 1) {
      EXPECT_EQ(mine, theirs) << "an entry of round 1 moved";
    }
    if (!(mine == theirs)) shifted.push_back(addr);
    // A changed entry is logged with the smallest of its four rounds.
    const std::string line = util::strfmt::Sprintf(
        "contaminate - dir - addr:%v, round:%v, NextNround:%v, oldKR:%v, newKR:%v, oldSR:%v, newSR:%v",
        lscPrefix3(addr), std::min({theirs.kr, theirs.sr, mine.kr, mine.sr}),
        std::min({theirs.kr, theirs.sr, mine.kr, mine.sr}) + 1, theirs.kr, mine.kr, theirs.sr, mine.sr);
    // The line is required only for entries that differ. If the peer has 4 and 4 and node 0 has 3
    // and 4, the smallest is 3, so the text reads round:3, NextNround:4, oldKR:4, newKR:3,
    // oldSR:4, newSR:4.
    if (!(mine == theirs)) {
      EXPECT_TRUE(run.rec->Has(line)) << line;
    }
  }
  ASSERT_FALSE(shifted.empty()) << "the seeded draws shifted no entry";
  // The two entries of round 1 can't shift, so they are taken off: of the twelve others, at most
  // eleven may have moved.
  ASSERT_LT(shifted.size(), addrs.size() - 2) << "the draws of 0 leave some entries alone";

  // The node's directory no longer gives the validated hash, and its rebuilt
  // trie against the peer's stored one names exactly the shifted entries.
  EXPECT_NE(qd.CalculateDirectoryHash(kRound), goal.Core.DirHash);
  std::unique_ptr<ledger::directory::DirectorySnapshotMPT> peer = a.GetDirectory().GetSnapshot(kRound);
  ASSERT_TRUE(peer);
  // Only the comparison's own lines may count below, so those recorded during the damage are
  // removed.
  run.rec->lines.clear();
  qd.DebugCompareDirectoryMPT(peer.get(), kRound);
  EXPECT_TRUE(spy.Saw("Directory unequal detected on int/extmpt"));
  for (const Address& addr : addrs) {
    const bool named = run.rec->Has("kaddr:" + lscKeyHex(addr));
    const bool isShifted = std::find(shifted.begin(), shifted.end(), addr) != shifted.end();
    EXPECT_EQ(named, isShifted) << lscKeyHex(addr);
  }

  network::protocol::SyncConnHolder th;
  // The callbacks write to these locals by reference, so both must outlive the run. An empty
  // optional means no answer yet, while one holding an empty Error means success.
  std::optional<Error> done;
  int expired = 0;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  ASSERT_FALSE(RequestDirectorySync(*sc, th, &goal, nullptr, [&](Error e) { done = e; }, [&] { ++expired; }));
  // The run stops as soon as either callback has fired. An expiry ends it too, but leaves the
  // optional empty and fails the next assertion.
  shard.RunFor(200, [&] { return done.has_value() || expired > 0; });
  ASSERT_TRUE(done.has_value()) << "expired " << expired;
  EXPECT_FALSE(*done) << done->text();
  EXPECT_EQ(qd.CalculateDirectoryHash(kRound), goal.Core.DirHash);
  for (const Address& addr : addrs)
    EXPECT_EQ(lscBlocksOf(*qd.directory.at(addr.GetKeyAddress())),
              lscBlocksOf(*a.GetDirectory().directory.at(addr.GetKeyAddress())));
  // The peer snapshot taken before the sync is used again, now with the spy and the hash cache
  // emptied, so a message here can only come from the repaired directory.
  spy.messages.clear();
  qd.dbg_dirHashCache.Clear();
  qd.DebugCompareDirectoryMPT(peer.get(), kRound);
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
}

}  // namespace
}  // namespace qc::node::localproc::sync
