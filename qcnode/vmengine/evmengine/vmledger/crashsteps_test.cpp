// Kill-and-reopen runs of the VM ledger's steps: transaction push,
// round-state push and restore, consensus-state writes, pruning and the
// application of an accounts diff. A child is killed before each of its
// store writes; the reopened folder must load, show the state before or
// after the step, and its state proofs fold to the round state's hash.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

namespace lt = ledger::testing;
using testing::ContractAddr;
using testing::DefaultVoters;
using testing::GrowChain;
using testing::LedgerOn;

// Kills a child process inside larger ledger steps, which may need several store writes, and
// checks that no kill point leaves a state in between. stepsBase prepares the folder, runStep
// loads it and takes one registered step, and each test reopens the result, folds its state proofs
// and classifies it. The diff application works on two ledgers instead: A, which has reached the
// goal round, and B, which holds A's round states but older accounts. There the accounts hash and
// the jump links read from A decide which state B is in. The last round set here lies above every
// round used by the steps on the single ledger.
constexpr RoundNum stepsLast = 30;

// Two contracts with 12 records each (record h in round h + 1) and
// validated round states of rounds 10 and 14 over them.
void stepsBase(const std::string& folder) {
  LedgerOn on(folder, lt::Ldb(), true);
  VmLedger& l = *on.ledger;
  on.last = stepsLast;
  for (uint8_t n = 1; n <= 2; ++n) {
    auto a = std::make_shared<VmAccount>(ContractAddr(n));
    a->aliveFlags.SetAtPos(1, 1, false);
    // Twelve records fill rounds 1 to 12, so the top record is 9 at round 10 and 11 at round 14.
    GrowChain(*a, l.accountsStorage(), 12, [](TxHeight h) { return RoundNum(h + 1); });
    ASSERT_FALSE(l.bindAccount(a));
    ASSERT_FALSE(l.storeAccount(*a));
  }
  // The accounts are complete before this point, because each round state carries their root hash
  // at its own round.
  VmRoundState r1 = testing::MakeRS(1, 10, nullptr, l.GetAccountsSnapshot(10)->GetRootHash(), &DefaultVoters());
  ASSERT_FALSE(l.PushRoundState(r1, r1.SignInfo.Validators, {}).second);
  // Built on r1 and pushed after it, so that the heights 1 and 2 form one chain.
  VmRoundState r2 = testing::MakeRS(2, 14, &r1, l.GetAccountsSnapshot(14)->GetRootHash(), &DefaultVoters());
  ASSERT_FALSE(l.PushRoundState(r2, r2.SignInfo.Validators, {}).second);
}

// The reopened ledger, loaded and checked; none when it does not load.
struct Reopened {
  std::unique_ptr<LedgerOn> on;
  bool ok = false;
};
Reopened reopen(const std::string& folder) {
  Reopened r;
  r.on = std::make_unique<LedgerOn>(folder);
  r.on->last = stepsLast;
  // Starts as an error, so a read that never gives its verdict leaves ok false.
  Error verdict = Error::Text("no verdict");
  Error err = r.on->ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error e) { verdict = e; });
  r.ok = !err && !verdict;
  // A folder that does not load fails the test here with its text, besides being classified as
  // Mixed by the caller.
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(verdict) << verdict.text();
  return r;
}

// Whether the state proof of every live account's top record at the latest
// validated round folds to that round state's hash.
bool proofsFold(VmLedger& l) {
  VmRoundStatePtr v = l.GetLatestValidatedRoundState();
  if (!v) return false;
  for (const auto& [addr, a] : l.accounts.accounts) {
    // An account opened after the validated round is not covered by its hash. Contract 3, opened
    // in round 20, is passed over while the validated round is 14.
    if (!a->isAliveAtRound(v->Core.NextRound)) continue;
    auto [h, tx, err] = a->getRoundTxHeight(v->Core.NextRound, true, l.accountsStorage());
    if (err || !tx) continue;
    // h counts the records up to the round, so the top one is h - 1: with 12 records at round 14
    // the proof is made for height 11.
    auto [proof, perr] = l.GenerateVmTxStateProof(addr, h - 1, v->Core.NextRound);
    if (perr || !proof) return false;
    // The fold starts from the hash of the record's core and must end at the hash in the round
    // state, which ties the stored record to what the voters signed.
    if (proof->ComputeProof(tx->GetCore().CalculateHash().value(), false) != v->Core.Hash) return false;
  }
  return true;
}

template <class Step>
void runStep(const std::string& folder, const util::storage::StorageFactory& f, Step step) {
  LedgerOn on(folder, f);
  on.last = stepsLast;
  // Set only by a verdict without error, so a read that returns without giving one ends with code
  // 5, apart from code 4 for a failed read and 6 for a failed step.
  bool answered = false;
  if (on.ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error e) { answered = !e; })) std::_Exit(4);
  if (!answered) std::_Exit(5);
  // The step gets the whole LedgerOn. When it fails, the process leaves at once and does not reach
  // CloseStorage.
  if (!step(on)) std::_Exit(6);
  on.ledger->CloseStorage();
}

// Contract 3 is not in the base, so this step has to store both a new account and its first
// record. Round 20 comes after the last round state's round 14.
[[maybe_unused]] const bool regOpen = lt::RegisterCrashWriter(
    "vm-step-push-open", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runStep(folder, f, [](LedgerOn& on) {
        types::TxCreateContract ref;
        auto tx = on.ledger->CreateVmTxActivateOpenContract(20, ContractAddr(3), &ref, testing::resultOf(5, 5), {});
        // The result is tested before it is dereferenced; a failed creation makes the step false
        // and ends the child with code 6.
        return tx.ok() && !on.ledger->PushVmAccountTx(ContractAddr(3), *tx).second;
      });
    });

[[maybe_unused]] const bool regCall = lt::RegisterCrashWriter(
    "vm-step-push-call", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runStep(folder, f, [](LedgerOn& on) {
        types::TxCallContract ref;
        // Contract 2 already has records 0 to 11, so the call becomes record 12 of an existing
        // chain.
        auto c = on.ledger->CreateVmTxActivateCallContract(20, ContractAddr(2), &ref, testing::resultOf(7, 7));
        return !c.err && !on.ledger->PushVmAccountTx(ContractAddr(2), c.tx).second;
      });
    });

// prev must not be null: its height plus one becomes the new height. The accounts hash is taken
// from the ledger as it stands, at the given round.
VmRoundState stepRS(VmLedger& l, RoundNum round, const VmRoundState* prev) {
  return testing::MakeRS(prev->Core.Height + 1, round, prev, l.GetAccountsSnapshot(round)->GetRootHash(), &DefaultVoters());
}

[[maybe_unused]] const bool regRSPush = lt::RegisterCrashWriter(
    "vm-step-rs-push", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runStep(folder, f, [](LedgerOn& on) {
        // The pointer from get() stays valid for the call, because the temporary shared pointer
        // lives until the end of the full expression; stepRS returns its result by value.
        VmRoundState r3 = stepRS(*on.ledger, 16, on.ledger->GetLatestRoundState().get());
        return !on.ledger->PushRoundState(r3, r3.SignInfo.Validators, {}).second;
      });
    });

[[maybe_unused]] const bool regRSRestore = lt::RegisterCrashWriter(
    "vm-step-rs-restore", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runStep(folder, f, [](LedgerOn& on) {
        // r4 is built on r3 while neither is in the ledger, so its height is 4. The list is passed
        // with the newest first, and the step succeeds only if the restore answers 2.
        VmRoundState r3 = stepRS(*on.ledger, 16, on.ledger->GetLatestRoundState().get());
        VmRoundState r4 = stepRS(*on.ledger, 18, &r3);
        return on.ledger->RestoreRoundStateChain({r4, r3}, nullptr) == 2;
      });
    });

[[maybe_unused]] const bool regCState = lt::RegisterCrashWriter(
    "vm-step-cstate", [](const std::string& folder, const util::storage::StorageFactory& f) {
      runStep(folder, f, [](LedgerOn& on) {
        VmConsensusState cs;
        cs.Init(*on.ledger);
        const auto& v = DefaultVoters();
        // One voter is both candidate and voter here, and signs the runner info made of its own
        // address and key.
        const Address& cand = v.order[0];
        const types::VPublicKey& key = v.keys.at(cand).pk;
        auto s = types::SignByValidationKey(&v.keys.at(cand).sk, SerializeVmRunnerInfo(cand, key));
        // The first member of an empty committee: members and candidates in one batch.
        return s.ok() && !cs.AddVoteToCandidate(20, cand, key, 0, cand, key, *s) && cs.committee.size() == 1;
      });
    });

[[maybe_unused]] const bool regPrune = lt::RegisterCrashWriter(
    "vm-step-prune", [](const std::string& folder, const util::storage::StorageFactory& f) {
      // Set in the writer too, because the step runs in a process of its own, apart from the test
      // that checks the folder.
      isEnableReducingStorage = true;
      runStep(folder, f, [](LedgerOn& on) { return !on.ledger->PruneLedger(16, nullptr); });
    });

// Classifies by the round of the latest round state; the base ends at 14. When two states are
// restored and after is 18, a top of 16 means that only the first was kept, which is Mixed.
lt::CrashState rsState(const std::string& folder, RoundNum after) {
  Reopened r = reopen(folder);
  if (!r.ok || !proofsFold(*r.on->ledger)) return lt::CrashState::Mixed;
  const RoundNum top = r.on->ledger->GetLatestNextRound();
  if (top == 14) return lt::CrashState::Before;
  return top == after ? lt::CrashState::After : lt::CrashState::Mixed;
}

// The number of writes has a lower bound only, so a step may use more. The sum still rules out
// Mixed: with 3 writes, before and after must add up to 4. At least one run must also reach the
// new state.
void expectBeforeOrAfter(const lt::KillPointReport& r, int64_t minWrites) {
  EXPECT_GE(r.writes, minWrites);
  EXPECT_EQ(r.before + r.after, r.writes + 1);
  EXPECT_GE(r.after, 1);
}

TEST(VmLedgerCrashSteps, PushOpenAndCall) {
  // Expects at least two writes, so some run is killed between them. The folder must then still
  // load and show either no contract 3 or the finished one.
  expectBeforeOrAfter(lt::ForEachKillPoint("vm-step-push-open", stepsBase,
                                           [](const std::string& folder) {
                                             Reopened r = reopen(folder);
                                             if (!r.ok || !proofsFold(*r.on->ledger)) return lt::CrashState::Mixed;
                                             VmAccountPtr a = r.on->ledger->getRawAccount(ContractAddr(3));
                                             if (!a) return lt::CrashState::Before;
                                             // An account without its first record, or with a
                                             // record that cannot be read, is half a step and
                                             // counts as Mixed.
                                             return a->getTxChainHeight() == 1 && a->getLatestTx(r.on->ledger->accountsStorage())
                                                        ? lt::CrashState::After
                                                        : lt::CrashState::Mixed;
                                           }),
                      2);
  expectBeforeOrAfter(lt::ForEachKillPoint("vm-step-push-call", stepsBase,
                                           [](const std::string& folder) {
                                             Reopened r = reopen(folder);
                                             if (!r.ok || !proofsFold(*r.on->ledger)) return lt::CrashState::Mixed;
                                             VmAccountPtr a = r.on->ledger->getRawAccount(ContractAddr(2));
                                             // A missing account gives -1, which matches neither
                                             // 12 nor 13 and so ends as Mixed.
                                             const TxHeight h = a ? a->getTxChainHeight() : -1;
                                             if (h == 12) return lt::CrashState::Before;
                                             return h == 13 ? lt::CrashState::After : lt::CrashState::Mixed;
                                           }),
                      1);
}

TEST(VmLedgerCrashSteps, RoundStatePushAndRestore) {
  expectBeforeOrAfter(
      lt::ForEachKillPoint("vm-step-rs-push", stepsBase, [](const std::string& f) { return rsState(f, 16); }), 1);
  // Both restored round states must appear together, hence the expected round 18 and not 16.
  expectBeforeOrAfter(
      lt::ForEachKillPoint("vm-step-rs-restore", stepsBase, [](const std::string& f) { return rsState(f, 18); }), 1);
}

TEST(VmLedgerCrashSteps, ConsensusState) {
  expectBeforeOrAfter(lt::ForEachKillPoint("vm-step-cstate", stepsBase,
                                           [](const std::string& folder) {
                                             Reopened r = reopen(folder);
                                             if (!r.ok || !proofsFold(*r.on->ledger)) return lt::CrashState::Mixed;
                                             VmConsensusState cs;
                                             // Init binds the object to the reopened ledger before
                                             // ReadData fetches the stored members and candidates.
                                             cs.Init(*r.on->ledger);
                                             // Records that do not read are no state of either.
                                             if (Error e = cs.ReadData()) return lt::CrashState::Mixed;
                                             if (cs.committee.empty() && cs.candidates.empty())
                                               return lt::CrashState::Before;  // neither key stored yet
                                             // The new member must have left the candidates when
                                             // it enters the committee; finding it in both, or
                                             // still only a candidate, is Mixed.
                                             return cs.committee.size() == 1 && cs.candidates.empty()
                                                        ? lt::CrashState::After
                                                        : lt::CrashState::Mixed;
                                           }),
                      1);
}

TEST(VmLedgerCrashSteps, Pruning) {
  // Keeps the setting on in this process while the folders are reopened, and puts the old value
  // back when the test ends.
  lt::ScopedSetting<bool> reduce(isEnableReducingStorage, true);
  expectBeforeOrAfter(lt::ForEachKillPoint("vm-step-prune", stepsBase,
                                           [](const std::string& folder) {
                                             Reopened r = reopen(folder);
                                             if (!r.ok || !proofsFold(*r.on->ledger)) return lt::CrashState::Mixed;
                                             VmLedger& l = *r.on->ledger;
                                             // Counts the fully pruned accounts. Only 0 and 2 are
                                             // accepted below, so a folder with one account pruned
                                             // and the other untouched is Mixed.
                                             int pruned = 0;
                                             for (uint8_t n = 1; n <= 2; ++n) {
                                               VmAccountPtr a = l.getRawAccount(ContractAddr(n));
                                               if (!a) return lt::CrashState::Mixed;
                                               // Record 0 counts as gone when reading it gives an
                                               // error.
                                               const bool gone = l.accountsStorage()->txStorage.Read(a->addr, 0).second != Error();
                                               // Bottom position 10 means that the summary stands
                                               // for records 0 to 9, the rounds 1 to 10. Summary,
                                               // bottom and removed record must agree; one without
                                               // the others is Mixed.
                                               if (a->summary && a->heightChunks.GetBottomPos() == 10 && gone)
                                                 ++pruned;
                                               else if (a->summary || gone)
                                                 return lt::CrashState::Mixed;
                                             }
                                             // A record whose read fails is neither state.
                                             auto pr = l.storage.etcStorage.Read(EtcPrunedRound);
                                             // Tells a round that was never stored from one whose
                                             // read failed, since only the first belongs to the
                                             // state before pruning.
                                             const bool prNone = !pr.ok() && util::storage::IsNotStored(pr.error());
                                             if (pruned == 0 && prNone) return lt::CrashState::Before;
                                             return pruned == 2 && pr.ok() ? lt::CrashState::After : lt::CrashState::Mixed;
                                           }),
                      2);
}

// --- the diff application: A in <folder>/a, B behind it in <folder>/b ---

constexpr RoundNum syncGoal = 12, syncBehind = 5;

// A prunes before it hashes the goal round: its summaries of round 6 stand
// for the records below them, and the links later jumps reach below them
// travel with the diff.
void syncBase(const std::string& folder) {
  // The setting is on for the preparation only and goes back to its old value on return.
  lt::ScopedSetting<bool> reduce(isEnableReducingStorage, true);
  LedgerOn a(folder + "/a", lt::Ldb(), true);
  testing::Activity::run(a, 1, syncGoal - 1);
  std::map<RoundNum, VmRoundState> agreed;
  std::vector<VmRoundState> list;
  // Collected before the pruning leg: the map, keyed by round, gives B the round states to follow,
  // and the list is what B restores afterwards.
  for (const VmRoundStatePtr& rs : a.ledger->GetRoundStateList(0, nullptr, 1000, nullptr)) {
    agreed[rs->Core.NextRound] = *rs;
    list.push_back(*rs);
  }
  testing::Activity::run(a, syncGoal - 1, syncGoal, nullptr, true);
  // Adds the round state of the last leg, which the list taken above could not contain yet.
  list.push_back(*a.ledger->GetLatestRoundState());
  LedgerOn b(folder + "/b", lt::Ldb(), true);
  // B follows A's agreed round states up to round 5, so the two share their early history and
  // differ only in what B has not done yet.
  testing::Activity::run(b, 1, syncBehind, &agreed);
  b.last = syncGoal + 1;
  // B now knows A's later round states while its accounts stay at round 5. This gap is what the
  // diff has to close.
  ASSERT_GT(b.ledger->RestoreRoundStateChain(list, nullptr), 0u);
}

void runStepB(const std::string& folder, const util::storage::StorageFactory& f, VmLedger& a) {
  LedgerOn b(folder + "/b", f);
  b.last = syncGoal + 1;
  // Behind, B's latest round state (A's) does not check against B's
  // accounts yet: everything else is loaded.
  Error err = b.ledger->ReadLedgerData(DefaultVoters().Lookup(), nullptr);
  // Only the hash mismatch is expected here. A clean load would mean that B is not behind, and
  // another error that the folder is damaged; both end with code 5.
  if (err.text() != ErrStateHashMismatched.text()) std::_Exit(5);
  // Describes B's accounts at the goal round, so that A can work out what B lacks.
  auto histo = b.ledger->GenerateCurrentAccountHistogram(syncGoal);
  if (!histo.ok()) std::_Exit(6);
  // A gets a copy, so the histogram B applies the diff against stays as B made it, whatever A does
  // with its argument.
  AccountsHistogram atA = *histo;
  auto diff = a.GenerateAccountsHistogramDiff(atA, syncGoal);
  if (!diff.ok()) std::_Exit(7);
  if (!b.ledger->AdjustLedger_ApplyAccountsHistogramDiff(syncGoal, *histo, *diff, nullptr, nullptr).success) std::_Exit(8);
  b.ledger->CloseStorage();
}

[[maybe_unused]] const bool regDiff = lt::RegisterCrashWriter(
    "vm-step-diff", [](const std::string& folder, const util::storage::StorageFactory& f) {
      // A is opened with a factory of its own and not with f, so that f serves only B's store.
      LedgerOn a(folder + "/a", lt::Ldb());
      a.last = syncGoal + 1;
      bool ok = false;
      // A must load completely, with a good verdict, before it can serve as the source; otherwise
      // the child ends with code 4.
      if (a.ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error e) { ok = !e; }) || !ok) std::_Exit(4);
      runStepB(folder, f, *a.ledger);
    });

TEST(VmLedgerCrashSteps, AccountsDiff) {
  expectBeforeOrAfter(lt::ForEachKillPoint("vm-step-diff", syncBase,
                                           [](const std::string& folder) {
                                             // The reference values come from A: the accounts hash
                                             // at the goal round and the jump links of each
                                             // account that has any. A's ledger is closed at the
                                             // end of the inner block, before B is opened.
                                             Digest goal{};
                                             std::map<Address, std::map<TxHeight, Digest>> kept;
                                             {
                                               LedgerOn a(folder + "/a");
                                               a.last = syncGoal + 1;
                                               bool ok = false;
                                               (void)a.ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error e) { ok = !e; });
                                               if (!ok) return lt::CrashState::Mixed;
                                               goal = a.ledger->GetAccountsSnapshot(syncGoal)->GetRootHash();
                                               for (const auto& [addr, acc] : a.ledger->accounts.accounts)
                                                 if (!acc->jumpLinks.empty()) kept[addr] = acc->jumpLinks;
                                               // Contracts 1 to 3 have summaries with links below them.
                                               if (kept.size() != 3) return lt::CrashState::Mixed;
                                             }
                                             LedgerOn b(folder + "/b");
                                             b.last = syncGoal + 1;
                                             // Stays an error if B's read stops before giving a
                                             // verdict, so After cannot be reached without one.
                                             Error verdict = Error::Text("none");
                                             Error err = b.ledger->ReadLedgerData(DefaultVoters().Lookup(),
                                                                                  [&](Error e) { verdict = e; });
                                             // The accounts hash decides which side B is on. It is
                                             // computed from B's own accounts, even when the read
                                             // above ended with the mismatch.
                                             const Digest root = b.ledger->GetAccountsSnapshot(syncGoal)->GetRootHash();
                                             // The kept jump links B read back: none before, A's after.
                                             bool noLinks = true, linksOfA = true;
                                             // Both flags are needed, because links for only some
                                             // of the accounts make both false, and such a folder
                                             // is then Mixed on either side of the hash check.
                                             for (const auto& [addr, links] : kept) {
                                               VmAccountPtr acc = b.ledger->getRawAccount(addr);
                                               // An account that B does not have yet counts as
                                               // having no links.
                                               const bool none = !acc || acc->jumpLinks.empty();
                                               noLinks = noLinks && none;
                                               linksOfA = linksOfA && acc && acc->jumpLinks == links;
                                             }
                                             if (root != goal) {
                                               // Before: the latest round state (A's) does not check yet.
                                               return err.text() == ErrStateHashMismatched.text() && noLinks
                                                          ? lt::CrashState::Before
                                                          : lt::CrashState::Mixed;
                                             }
                                             // An equal hash is not enough: the load, the
                                             // inspection of the synced accounts, the state proofs
                                             // and the jump links must all agree before the folder
                                             // counts as After.
                                             return !err && !verdict && !b.ledger->InspectSyncedAccounts(syncGoal) &&
                                                            proofsFold(*b.ledger) && linksOfA
                                                        ? lt::CrashState::After
                                                        : lt::CrashState::Mixed;
                                           }),
                      2);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
