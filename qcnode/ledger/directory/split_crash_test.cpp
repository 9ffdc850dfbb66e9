// Kill-and-reopen of the split marks on real LevelDB folders: a child marks
// one account group for the new shard and is killed before each of its
// store writes. The folder is reopened as the ledger opens it (finishing
// any marks left recorded) and must hold the group as before (no member
// marked, no pending alive flag, no record) or as after (every member
// marked and pending, no record), never a part of it.
#include <gtest/gtest.h>

#include "ledger/directory/splitapply.h"
#include "ledger/world/split_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::directory {

using account::AccountPtr;
using account::AF_on;
using account::AF_splitting1;
using roundstate::IncentiveInfo;
using store::EnableStorage;
using store::LedgerStorage;
using types::TxHeight;
using types::TxPtr;
using world::AccountGroup;
using world::AccountGroups;
using world::EvictedNodes;
using world::ISplitPivotState;
using world::ShardSplitter;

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

// The accounts and split tables of the folder, and an applier over them.
struct SplitCrashEnv {
  SplitCrashEnv(const util::storage::StorageFactory& f, const std::string& folder) : env(f, folder) {
    OpenTable(storage.afPendingAddrStorage, f, folder + "/afpnd");
    OpenTable(storage.etcStorage, f, folder + "/etc");
  }
  ~SplitCrashEnv() {
    storage.afPendingAddrStorage.Close();
    storage.etcStorage.Close();
    env.Close();
  }
  AccountsEnv env;
  LedgerStorage storage;
  SplitTestLedger splitLedger{env.accounts.get()};
  ShardSplitter splitter{env.accounts.get(), &splitLedger};
  EvictTestLedger evictLedger;
  EvictedNodes evicted{env.accounts.get(), &storage, &evictLedger};
  SplitCrashLedger applyLedger;
  ShardSplitApplier applier{env.accounts.get(), &storage, &splitter, &evicted, nullptr, nullptr, &applyLedger};
};

// The group's marks on the folder.
Error splitCrashMark(const std::string& folder, const util::storage::StorageFactory& f) {
  EnableStorage(true);
  SplitCrashEnv e(f, folder);
  const std::vector<Address> m = splitCrashMembers();
  AccountGroups groups{AccountGroup{m[0], {}, 0, {m[1], m[2], m[3]}}};
  return e.applier.AdjustLedger_SetSplittingAccountGroup(kSplitCrashRound, groups, {}, AF_splitting1, false);
}

[[maybe_unused]] const bool regSplitMarks =
    RegisterCrashWriter("splitmarks", [](const std::string& folder, const util::storage::StorageFactory& f) {
      if (splitCrashMark(folder, f)) std::_Exit(5);
    });

struct SplitCrashSeen {
  int marked = 0;         // members carrying the mark; -1 when a record does not reopen
  int pending = 0;        // members in the pending alive-flag table
  bool recorded = false;  // the marks record is still there
};

// Reopens the folder as the ledger does (finishing recorded marks) and
// reads what the group looks like.
SplitCrashSeen splitCrashSeen(const std::string& folder) {
  SplitCrashSeen out;
  SplitCrashEnv e(util::storage::leveldbstorage::Factory(), folder);
  EXPECT_FALSE(e.applier.FinishPendingSplitMarks());
  out.recorded = e.storage.etcStorage.Read(SplitMarksKey).ok();
  std::vector<Address> pending;
  EXPECT_FALSE(e.storage.afPendingAddrStorage.GetKeys(pending));
  for (const Address& a : splitCrashMembers()) {
    auto [acc, ok] = e.env.accounts->getRawAccount(a);
    if (!ok || !acc) {
      out.marked = -1;
      return out;
    }
    if (acc->aliveFlags.GetLatestV() == AF_splitting1 && acc->aliveFlags.GetLatestPos() == kSplitCrashRound) {
      if (out.marked >= 0) ++out.marked;
    } else if (acc->aliveFlags.GetLatestV() != AF_on) {
      out.marked = -1;
    }
    if (std::find(pending.begin(), pending.end(), a) != pending.end()) ++out.pending;
  }
  return out;
}

TEST(SplitCrash, EveryKillPointReopensToBeforeOrAfterTheWholeGroup) {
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
  int finished = 0;  // kill points after which the reopen carried out recorded marks
  auto check = [&](const std::string& folder) {
    bool recordedBefore = false;
    {
      SplitCrashEnv e(util::storage::leveldbstorage::Factory(), folder);
      recordedBefore = e.storage.etcStorage.Read(SplitMarksKey).ok();
    }
    const SplitCrashSeen s = splitCrashSeen(folder);
    if (s.recorded) return CrashState::Mixed;
    if (s.marked == 0 && s.pending == 0) return recordedBefore ? CrashState::Mixed : CrashState::Before;
    if (s.marked == 4 && s.pending == 4) {
      finished += recordedBefore ? 1 : 0;
      return CrashState::After;
    }
    return CrashState::Mixed;
  };
  KillPointReport r = ForEachKillPoint("splitmarks", prepare, check);
  EXPECT_GT(r.writes, 4) << "one account write at least per member";
  EXPECT_EQ(r.before + r.after, r.writes + 1);
  EXPECT_EQ(r.before, 1) << "the marks record is the first write";
  EXPECT_EQ(finished, r.writes - 1) << "every kill after the record and before its removal is finished at reopen";

  // Marking again once done changes nothing and leaves no record.
  TempDir dir;
  prepare(dir.path);
  ASSERT_FALSE(splitCrashMark(dir.path, util::storage::leveldbstorage::Factory()));
  ASSERT_FALSE(splitCrashMark(dir.path, util::storage::leveldbstorage::Factory()));
  const SplitCrashSeen s = splitCrashSeen(dir.path);
  EXPECT_EQ(s.marked, 4);
  EXPECT_EQ(s.pending, 4);
  EXPECT_FALSE(s.recorded);
}

}  // namespace
}  // namespace qc::ledger::directory
