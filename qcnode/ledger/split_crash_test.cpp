// Kill-and-reopen of the split marks on real LevelDB folders: a child marks
// one account group for the new shard and is killed before each of its
// store writes. Every account record reopens whole; a folder holding some
// marks is brought to the after state by marking again (the marks are
// idempotent: an account already marked at the round is left alone).
#include <gtest/gtest.h>

#include "ledger/split_test.h"
#include "ledger/splitapply.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger {
namespace {

using namespace testing;

class SplitCrashLedger : public ISplitApplyLedger {
 public:
  RoundNum WorldRound() const override { return 100; }
  std::vector<std::shared_ptr<const ISplitPivotState>> EpochPivotStates() const override { return {}; }
  std::vector<std::shared_ptr<const IncentiveInfo>> EpochIncentives() const override { return {}; }
  types::TxPtr isAccountEmigrating(const AccountPtr&, RoundNum) override { return nullptr; }
  void RemoveMontTx(const Address&, const TxPtr&) override {}
  void RewindAccountsChain(const std::map<Address, TxHeight>&, const std::function<void(const Address&, const TxPtr&)>&,
                           const std::function<void(const Address&, const Error&)>&) override {}
};

constexpr RoundNum kSplitCrashRound = 20;

std::vector<Address> splitCrashMembers() { return {SplitRepr(0), SplitRepr(100), SplitRepr(101), SplitRepr(102)}; }

// The group's marks on an accounts container over the folder.
Error splitCrashMark(const std::string& folder, const util::storage::StorageFactory& f) {
  EnableStorage(true);
  AccountsEnv env(f, folder);
  LedgerStorage storage;
  OpenTable(storage.afPendingAddrStorage, f, folder + "/afpnd");
  SplitTestLedger splitLedger(env.accounts.get());
  ShardSplitter splitter(env.accounts.get(), &splitLedger);
  EvictTestLedger evictLedger;
  EvictedNodes evicted(env.accounts.get(), &storage, &evictLedger);
  SplitCrashLedger applyLedger;
  ShardSplitApplier applier(env.accounts.get(), &storage, &splitter, &evicted, nullptr, nullptr, &applyLedger);
  const std::vector<Address> m = splitCrashMembers();
  AccountGroups groups{AccountGroup{m[0], {}, 0, {m[1], m[2], m[3]}}};
  Error e = applier.AdjustLedger_SetSplittingAccountGroup(kSplitCrashRound, groups, {}, AF_splitting1, false);
  storage.afPendingAddrStorage.Close();
  env.Close();
  return e;
}

[[maybe_unused]] const bool regSplitMarks =
    RegisterCrashWriter("splitmarks", [](const std::string& folder, const util::storage::StorageFactory& f) {
      if (splitCrashMark(folder, f)) std::_Exit(5);
    });

// How many members carry the mark; -1 when a record does not reopen.
int splitCrashMarked(const std::string& folder) {
  AccountsEnv env(util::storage::leveldbstorage::Factory(), folder);
  int marked = 0;
  for (const Address& a : splitCrashMembers()) {
    auto [acc, ok] = env.accounts->getRawAccount(a);
    if (!ok || !acc) return -1;
    if (acc->aliveFlags.GetLatestV() == AF_splitting1 && acc->aliveFlags.GetLatestPos() == kSplitCrashRound) ++marked;
    else if (acc->aliveFlags.GetLatestV() != AF_on) return -1;
  }
  env.Close();
  return marked;
}

TEST(SplitCrash, MarksReopenWholeAndCompleteWhenRepeated) {
  EnableStorage(true);
  auto prepare = [](const std::string& folder) {
    AccountsEnv env(util::storage::leveldbstorage::Factory(), folder);
    const std::vector<Address> m = splitCrashMembers();
    for (const Address& a : m) {
      AccountPtr acc = env.Stored(a, 2);
      ChainBuilder{*acc, env.st}.Open(3, m[0], 10);
      ASSERT_FALSE(env.accounts->updateAccount(acc, 3));
    }
    env.Close();
  };
  int completed = 0;
  auto check = [&](const std::string& folder) {
    const int marked = splitCrashMarked(folder);
    if (marked == 0) return CrashState::Before;
    if (marked == 4) return CrashState::After;
    if (marked < 0) return CrashState::Mixed;
    // Some members marked: marking again completes the group.
    if (splitCrashMark(folder, util::storage::leveldbstorage::Factory())) return CrashState::Mixed;
    if (splitCrashMarked(folder) != 4) return CrashState::Mixed;
    ++completed;
    return CrashState::After;
  };
  KillPointReport r = ForEachKillPoint("splitmarks", prepare, check);
  EXPECT_GT(r.writes, 4) << "one account write at least per member";
  EXPECT_EQ(r.before + r.after, r.writes + 1);
  EXPECT_GT(completed, 0) << "a kill between members leaves a part that marking again completes";
}

}  // namespace
}  // namespace qc::ledger
