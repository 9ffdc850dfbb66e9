// Seeded damage to one node's accounts is found by the snapshot check and
// the int/ext trie comparison, and a local sync from its peers repairs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/grand/grand.h"
#include "ledger/ledger.h"
#include "ledger/ledger_faultinject_test.h"
#include "node/localproc/localsync_test.h"
#include "types/switches.h"
#include "util/assert/assertspy_test.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;
using lstest::AccountAddr;
using lstest::kGoalRound;
using lstest::kWorldRound;

// Print and Printf text is kept as finished lines for Has to search by substring. What arrives
// through Printw or the raw calls is thrown away, so a test cannot look for it here.
class lscLogLines final : public util::clog::ILoggerRuntime {
 public:
  void Print(util::clog::Bits, unsigned, std::string_view m) override { lines.emplace_back(m); }
  void Printf(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    lines.push_back(util::strfmt::Format(format, args));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view, util::clog::Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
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
  // Must exist before the damage is seeded, so that its draws come from the deterministic source.
  lscDebugRun() : rec(std::make_shared<lscLogLines>()) {
    crypto::grand::SetRandomType(crypto::grand::RT_DebugRand);
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;
    types::TF_DETAIL_LOG_ON_EXTMPT = true;
    util::clog::SetLoggerRuntime(rec);
  }
  // Puts back fixed defaults, not the values found at construction, so two of these must not
  // overlap: the end of the inner one would also end the outer one's setup.
  ~lscDebugRun() {
    util::clog::SetLoggerRuntime(nullptr);
    types::TF_DETAIL_LOG_ON_EXTMPT = false;
    types::TF_DETERMINISTIC_RANDOM_FOR_TEST = false;
    crypto::grand::SetRandomType(crypto::grand::RT_CryptoRand);
  }
  std::shared_ptr<lscLogLines> rec;
};

// The first three address bytes as the %v text of an int list, the form in which the detail lines
// are searched for an account.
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
  // One goal state, taken from node 1, is given to all three nodes. The snapshot check passing on
  // each of them shows that they start out equal, so a later failure on node 0 comes from the
  // damage.
  ledger::roundstate::RoundState goal = lstest::GoalOf(ledgerOf(1));
  for (size_t n = 0; n < shard.Size(); ++n) {
    ledger::roundstate::RoundState rs = goal;
    ledgerOf(n).roundStates.rsChain.pushRoundState(&rs);
    ASSERT_TRUE(ledgerOf(n).DebugCheckAccountsSnapshot(kGoalRound)) << "node " << n;
  }

  // Heights before the damage serve twice: a shorter chain marks an account as damaged, and the
  // sync must bring back exactly these heights.
  std::map<Address, uint32_t> before;
  for (const auto& [a, txs] : accounts) before[a] = ledgerOf(0).DebugGetAccountChainHeight(a);
  util::assert::testing::AssertSpy spy;
  lscDebugRun run;
  ledger::testing::DebugContaminateAccount(ledgerOf(0));
  std::vector<Address> damaged;
  for (const auto& [a, h] : before)
    if (ledgerOf(0).DebugGetAccountChainHeight(a) < h) damaged.push_back(a);
  // Between 1 and 15 of the 16 accounts must be cut, or one of the two log loops below would have
  // nothing to check.
  ASSERT_FALSE(damaged.empty()) << "the seeded draws cut no chain";
  ASSERT_LT(damaged.size(), accounts.size()) << "the draws of 0 leave some chains whole";

  EXPECT_FALSE(ledgerOf(0).DebugCheckAccountsSnapshot(kGoalRound));
  EXPECT_TRUE(run.rec->Has("snapshot is different from RS!"));
  // Node 0's accounts rebuilt from its records against a peer's stored trie.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> peer = ledgerOf(1).GetAccountsSnapshot(kGoalRound);
  ASSERT_TRUE(peer);
  ledgerOf(0).DebugCompareAccountMPT(*peer, kGoalRound);
  EXPECT_TRUE(spy.Saw("Account unequal detected on int/extmpt"));
  // The round is spelled out in the searched text, not built from kGoalRound, so a change of that
  // constant needs a change here.
  for (const Address& a : damaged)
    EXPECT_TRUE(run.rec->Has("recalc - round:20, addr:" + lscPrefix3(a))) << lscPrefix3(a);
  // The comparison must also be precise: an account whose chain kept its height may not appear in
  // a detail line with a height.
  for (const auto& [a, txs] : accounts) {
    if (std::find(damaged.begin(), damaged.end(), a) != damaged.end()) continue;
    EXPECT_FALSE(run.rec->Has("addr:" + lscPrefix3(a) + ", h:")) << "whole chain named: " << lscPrefix3(a);
  }

  network::protocol::SyncConnHolder th;
  lstest::OnlyHear(shard, 2);
  lstest::AccountsRun sync = lstest::RunAccountsSync(shard, 0, goal, th);
  ASSERT_TRUE(sync.finished);
  ASSERT_FALSE(sync.expired);
  EXPECT_FALSE(sync.result.Err) << sync.result.Err.text();
  for (const auto& [a, h] : before) EXPECT_EQ(ledgerOf(0).DebugGetAccountChainHeight(a), h);
  EXPECT_TRUE(ledgerOf(0).DebugCheckAccountsSnapshot(kGoalRound));
  // The spy still holds the inequality reported before the sync, and a snapshot cached from the
  // damaged accounts could answer for the repaired ones. Both are cleared so that the next
  // comparison speaks only for the state after the sync.
  spy.messages.clear();
  ledgerOf(0).accounts.accountMPT.dbg_snapshotCache.Clear();
  ledgerOf(0).DebugCompareAccountMPT(*peer, kGoalRound);
  // The message is streamed only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
  // Agreement with the peer's trie is not enough: node 0's own stored trie must match its records
  // too.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> own = ledgerOf(0).GetAccountsSnapshot(kGoalRound);
  ASSERT_TRUE(own);
  ledgerOf(0).DebugCompareAccountMPT(*own, kGoalRound);
  EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
}

}  // namespace
}  // namespace qc::node::localproc
