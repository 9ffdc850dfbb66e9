// Kill-and-reopen runs of the VM ledger's writers: a child process is killed
// before each of its store writes, and the reopened folder must show the
// state before or after the step, load, and keep every round state.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

namespace lt = ledger::testing;
using testing::ContractAddr;
using testing::D;
using testing::GrowChain;
using testing::LedgerOn;
using testing::Voters;

// Runs five single-write steps of the ledger in a child process and classifies the folder each
// kill leaves behind. A writer is registered under a name; its test passes that name, prepareBase
// and a classifying function to ForEachKillPoint. The writer loads the folder, does its step and
// closes the storage, while the classifier loads the folder again and answers Before, After or
// Mixed. The tests expect one store write per step, so everything that must agree has to travel in
// that write. Preparation, writers and checks share these voters, because the prepared round state
// is signed by them and looked up again on load.
const Voters& crashVoters() {
  static const Voters v(3, 7);
  return v;
}

// Record 0 falls in round 1 and record 4 in round 5, so the five records all lie below the round
// state's round 10.
RoundNum roundOf(TxHeight h) { return static_cast<RoundNum>(h + 1); }

// Two accounts with chains of 5 records (rounds 1..5) and a signed round
// state of round 10 over them.
void prepareBase(const std::string& folder) {
  LedgerOn on(folder, lt::Ldb(), true);
  VmLedger& l = *on.ledger;
  // Later than every round used by the writers, the highest of which is 22.
  on.last = 30;
  for (uint8_t n = 1; n <= 2; ++n) {
    auto a = std::make_shared<VmAccount>(ContractAddr(n));
    a->aliveFlags.SetAtPos(1, 1, false);
    GrowChain(*a, l.accountsStorage(), 5, roundOf);
    ASSERT_FALSE(l.bindAccount(a));
    ASSERT_FALSE(l.storeAccount(*a));
  }
  // Made only after both accounts are stored, because it carries the root hash of the accounts at
  // round 10.
  VmRoundState r1 = testing::MakeRS(1, 10, nullptr, l.GetAccountsSnapshot(10)->GetRootHash(), &crashVoters());
  ASSERT_FALSE(l.storage.roundStateStorage.Write(1, r1));
  // Only RefIndex is set; this is the value that LatestExecutedValues recognises as Before.
  RefTxInfo ref;
  ref.RefIndex = 1;
  ASSERT_TRUE(l.SetLatestExecutedTxLink(ref));
}

// Opens the folder and runs the start-up read; none when it fails or any
// round state went missing.
struct Loaded {
  std::unique_ptr<LedgerOn> on;
  bool ok = false;
};
Loaded load(const std::string& folder, size_t wantRoundStates) {
  Loaded r;
  r.on = std::make_unique<LedgerOn>(folder);
  r.on->last = 30;
  VmLedger& l = *r.on->ledger;
  // Starts as an error, so a load whose callback never runs does not pass as ok.
  Error verdict = Error::Text("no verdict");
  Error err = l.ReadLedgerData(crashVoters().Lookup(), [&](Error e) { verdict = e; });
  std::vector<BlockHeight> heights;
  (void)l.storage.roundStateStorage.GetKeys(heights);
  // A lost round state fails the load even when reading reports no error: the number of stored
  // keys must be the one the caller expects.
  r.ok = !err && !verdict && heights.size() == wantRoundStates;
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(verdict) << verdict.text();
  return r;
}

// Each writer opens the prepared folder, loads it and does one step.
template <class Step>
void runWriter(const std::string& folder, const util::storage::StorageFactory& f, Step step) {
  LedgerOn on(folder, f);
  on.last = 30;
  VmLedger& l = *on.ledger;
  // The exit codes tell the failures apart: 4 for a failed read, 5 for a missing or bad verdict, 6
  // for a step that did not succeed.
  bool answered = false;
  if (l.ReadLedgerData(crashVoters().Lookup(), [&](Error e) { answered = !e; })) std::_Exit(4);
  if (!answered) std::_Exit(5);
  if (!step(l)) std::_Exit(6);
  l.CloseStorage();
}

// The initializer of this namespace-scope constant does the registering, so the writer is known by
// name before any test runs. The value itself is never read.
[[maybe_unused]] const bool regAccount = lt::RegisterCrashWriter(
    "vm-account-summary", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runWriter(folder, f, [](VmLedger& l) {
        auto [acc, alive] = l.getAccount(ContractAddr(1));
        // A summary of round 20, after the stored round state's round.
        return alive && prepareSummaryInfo(*acc, 20, 22, l.accountsStorage()).ok() && !l.storeAccount(*acc);
      });
    });

[[maybe_unused]] const bool regNewAccount = lt::RegisterCrashWriter(
    "vm-account-new", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runWriter(folder, f, [](VmLedger& l) {
        // A new account, switched on after the stored round state's round.
        auto a = std::make_shared<VmAccount>(ContractAddr(3));
        // Round 20 lies after the stored round state's round 10, so the accounts hash that state
        // carries still holds on the next load.
        a->aliveFlags.SetAtPos(1, 20, false);
        return !l.bindAccount(a) && !l.storeAccount(*a);
      });
    });

[[maybe_unused]] const bool regPush = lt::RegisterCrashWriter(
    "vm-push-tx", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runWriter(folder, f, [](VmLedger& l) {
        auto [acc, alive] = l.getAccount(ContractAddr(2));
        if (!alive) return false;
        // The top is record 4; the new record 5 must link to its hash, and its round 12 comes
        // after round 5 of the top.
        VmTxPtr top = acc->getLatestTx(l.accountsStorage());
        auto tx = testing::ChainTx(5, vmtypes::CalculateVmTxLinkHash(top), 12);
        if (!acc->setupTxJumpLink(*tx, l.accountsStorage()).ok()) return false;
        // The round index is updated before the push, so that record and index can go out in the
        // single write the test expects.
        acc->updateRoundTxHeight(top, 12, 5);
        return !acc->pushTx(tx, l.accountsStorage());
      });
    });

[[maybe_unused]] const bool regRS = lt::RegisterCrashWriter(
    "vm-round-state", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runWriter(folder, f, [](VmLedger& l) {
        VmRoundStatePtr r1 = l.GetLatestRoundState();
        VmRoundState r2 = testing::MakeRS(2, 12, r1.get(), l.GetAccountsSnapshot(12)->GetRootHash(), &crashVoters());
        return !l.storage.roundStateStorage.Write(2, r2);
      });
    });

[[maybe_unused]] const bool regEtc = lt::RegisterCrashWriter(
    "vm-latest-executed", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runWriter(folder, f, [](VmLedger& l) {
        RefTxInfo ref;
        // All three fields differ from the prepared value, so a partly written one would equal
        // neither state.
        ref.RefAddr = ContractAddr(2);
        ref.RefIndex = 4;
        ref.RefLink = D(3).GetShortDigest();
        return l.SetLatestExecutedTxLink(ref);
      });
    });

TEST(VmLedgerCrash, AccountWithSummary) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-account-summary", prepareBase, [](const std::string& folder) {
    Loaded ld = load(folder, 1);
    if (!ld.ok) return lt::CrashState::Mixed;
    auto [acc, alive] = ld.on->ledger->getAccount(ContractAddr(1));
    if (!alive) return lt::CrashState::Mixed;
    if (!acc->summary) return lt::CrashState::Before;
    return acc->summary->Round == 20 ? lt::CrashState::After : lt::CrashState::Mixed;
  });
  // A Mixed outcome counts on neither side. With 1 write, before and after must add up to 2: the
  // run killed ahead of the write and the run that completes.
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
}

TEST(VmLedgerCrash, NewAccount) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-account-new", prepareBase, [](const std::string& folder) {
    Loaded ld = load(folder, 1);
    if (!ld.ok) return lt::CrashState::Mixed;
    // The base has two accounts; a third counts as After only if it is the new one.
    const auto& accs = ld.on->ledger->accounts.accounts;
    if (accs.size() == 2) return lt::CrashState::Before;
    return accs.size() == 3 && accs.count(ContractAddr(3)) ? lt::CrashState::After : lt::CrashState::Mixed;
  });
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
}

TEST(VmLedgerCrash, TransactionWithHeightIndex) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-push-tx", prepareBase, [](const std::string& folder) {
    Loaded ld = load(folder, 1);
    if (!ld.ok) return lt::CrashState::Mixed;
    VmLedger& l = *ld.on->ledger;
    auto [acc, alive] = l.getAccount(ContractAddr(2));
    if (!alive) return lt::CrashState::Mixed;
    // The stored record and the index agree: either both name height 5 or neither.
    const bool stored = !l.accountsStorage()->txStorage.Read(acc->addr, 5).second;
    // The chain height counts records: 5 means records 0 to 4, and 6 means that record 5 is
    // indexed too.
    const TxHeight h = acc->getTxChainHeight();
    if (h == 5 && !stored) return lt::CrashState::Before;
    if (h == 6 && stored && acc->getLatestTx(l.accountsStorage())) return lt::CrashState::After;
    return lt::CrashState::Mixed;
  });
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
}

TEST(VmLedgerCrash, RoundState) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-round-state", prepareBase, [](const std::string& folder) {
    // One or two round states may be stored, depending on the kill point, so they are counted
    // first and the count is given to load. The probe is released before load opens the same
    // folder.
    std::unique_ptr<LedgerOn> probe = std::make_unique<LedgerOn>(folder);
    std::vector<BlockHeight> heights;
    (void)probe->ledger->storage.roundStateStorage.GetKeys(heights);
    probe.reset();
    Loaded ld = load(folder, heights.size());
    if (!ld.ok) return lt::CrashState::Mixed;
    const BlockHeight top = ld.on->ledger->GetLatestBlockHeight();
    if (top == 1 && heights.size() == 1) return lt::CrashState::Before;
    // Loading the second round state must also bring the consensus lock to its round, 12.
    if (top == 2 && heights.size() == 2 && ld.on->ledger->consensusLock == 12) return lt::CrashState::After;
    return lt::CrashState::Mixed;
  });
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
}

TEST(VmLedgerCrash, LatestExecutedValues) {
  lt::KillPointReport r = lt::ForEachKillPoint("vm-latest-executed", prepareBase, [](const std::string& folder) {
    Loaded ld = load(folder, 1);
    if (!ld.ok) return lt::CrashState::Mixed;
    const RefTxInfo ref = ld.on->ledger->GetLatestExecutedTxLink();
    RefTxInfo before;
    before.RefIndex = 1;
    RefTxInfo after;
    after.RefAddr = ContractAddr(2);
    after.RefIndex = 4;
    after.RefLink = D(3).GetShortDigest();
    // Whole values are compared, so a mixture of old and new fields falls through to Mixed.
    if (ref == before) return lt::CrashState::Before;
    if (ref == after) return lt::CrashState::After;
    return lt::CrashState::Mixed;
  });
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
