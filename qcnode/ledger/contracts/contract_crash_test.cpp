// Kill-and-reopen of the VM preview table on LevelDB folders: a forked
// child files a preview that turns a call's result into a conflicting
// result, or a hashed pool preview that replaces the unhashed ones of its
// height, and is killed before each store write; the reopened ledger holds
// the step wholly or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ledger/crashledger_test.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::testing {

using testing::Addr;

namespace {

const Address kPrvCrashAccount = Addr(4);
const Address kPrvCrashContract = Addr(5, 2);

// The link, the round and the height are fixed, so the previews made here all answer the same call
// and compete with each other. Tests vary just the balance, the first state hash byte and
// ExecIndex; a hash byte of 0 makes the unhashed kind.
std::shared_ptr<types::VmTxState> prvCrashVtx(int64_t balance, uint8_t hash, uint8_t exec) {
  auto v = std::make_shared<types::VmTxState>();
  v->RefLink.RefAddr = kPrvCrashAccount;
  v->RefLink.RefIndex = 7;
  v->RefTxRound = 20;
  v->Height = 3;
  v->Balance = types::CurrencyFromI64(balance);
  v->VMStateHash[0] = hash;
  v->ExecIndex = exec;
  return v;
}

// Builds the state before the step: one result for the account and two unhashed previews of height
// 3 in the contract's pool, which differ in balance.
void prvCrashPrepare(const std::string& folder) {
  CrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  c.l.vmPreviewResultList.receivePreviewVtx(kPrvCrashAccount, kPrvCrashContract, prvCrashVtx(1, 9, 0));
  auto pool = std::get<0>(c.l.vmPreviewResultList.getAccountVmPreviewResult(kPrvCrashContract, true));
  pool->insertIntoVtxPool({kPrvCrashContract, prvCrashVtx(1, 0, 1), 0});
  pool->insertIntoVtxPool({kPrvCrashContract, prvCrashVtx(2, 0, 1), 0});
}

// Registration runs during static initialisation, before a test starts, and the name must match
// the one given to ForEachKillPoint. The preview filed here differs from the prepared one in
// balance and hash, which makes the two conflict.
const bool regPreviewConflict =
    RegisterCrashWriter("vm-preview-conflict", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f);
      // _Exit ends the child at once, without running destructors or exit handlers.
      if (!c.ok) std::_Exit(4);
      c.l.vmPreviewResultList.receivePreviewVtx(kPrvCrashAccount, kPrvCrashContract, prvCrashVtx(2, 8, 0));
    });

const bool regPreviewPool =
    RegisterCrashWriter("vm-preview-pool", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f);
      if (!c.ok) std::_Exit(4);
      auto pool = std::get<0>(c.l.vmPreviewResultList.getAccountVmPreviewResult(kPrvCrashContract, true));
      // The hash byte 5 makes this preview hashed, so it should displace both unhashed ones of
      // height 3.
      pool->insertIntoVtxPool({kPrvCrashContract, prvCrashVtx(3, 5, 0), 0});
    });

// What the reopened ledger holds for the account and the contract's pool.
struct PrvCrashSeen {
  size_t results = 0, conflicting = 0, pool = 0, hashedPool = 0;
  bool ok = false;
};

// Opens the folder afresh, so the counts come from what reached the store. ok is set last; a
// ledger that does not open is reported as Mixed by both tests.
PrvCrashSeen prvCrashRead(const std::string& folder) {
  PrvCrashSeen s;
  CrashLedger c(folder, Ldb());
  if (!c.ok) return s;
  AccountVmPreviewResultPtr acc = c.l.GetAccountVmPreviewResult(kPrvCrashAccount);
  acc->ReadFromStorage();
  s.results = acc->Results.size();
  // Counts the previews inside the conflict groups and not the groups, so one conflict between two
  // previews gives 2.
  for (const auto& cv : acc->Conflicting) s.conflicting += cv.List.size();
  AccountVmPreviewResultPtr con = c.l.GetAccountVmPreviewResult(kPrvCrashContract);
  s.pool = con->VtxPool.size();
  for (const auto& p : con->VtxPool) s.hashedPool += IsHashedPreview(*p.Vtx) ? 1 : 0;
  s.ok = true;
  return s;
}

TEST(VmPreviewCrash, ConflictStepIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint("vm-preview-conflict", prvCrashPrepare, [](const std::string& folder) {
    const PrvCrashSeen s = prvCrashRead(folder);
    if (!s.ok) return CrashState::Mixed;
    if (s.results == 1 && s.conflicting == 0) return CrashState::Before;
    if (s.results == 0 && s.conflicting == 2) return CrashState::After;
    // For example, the old result gone with no conflict filed (0 and 0), or the result still there
    // beside the conflict (1 and 2), means the step was split.
    return CrashState::Mixed;
  });
  // Without a single store write there would be no kill point and the test would prove nothing.
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

TEST(VmPreviewCrash, PoolStepIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint("vm-preview-pool", prvCrashPrepare, [](const std::string& folder) {
    const PrvCrashSeen s = prvCrashRead(folder);
    if (!s.ok) return CrashState::Mixed;
    if (s.pool == 2 && s.hashedPool == 0) return CrashState::Before;
    // The hashed preview must be there and both old ones gone; three entries, or none, count as
    // Mixed.
    if (s.pool == 1 && s.hashedPool == 1) return CrashState::After;
    return CrashState::Mixed;
  });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::ledger::testing
