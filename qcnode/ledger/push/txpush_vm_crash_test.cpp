// Kill-and-reopen of stake and contract transactions on LevelDB folders: a
// forked child applies a stake lock, a stake unlock, a VM engine's opening,
// a synthetic account's opening, a contract's opening from its VM result or
// a call activation, and is
// killed before each of its store writes; the reopened ledger holds the
// transaction wholly or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/vmrecord/contract.h"
#include "ledger/crashledger_test.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/sync/syncdata_test.h"
#include "ledger/push/txpush.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::LatestRound;
using recvinfo::RI_RECEIVE;
using store::AccountsStorage;
using testing::Addr;

namespace {

// A user account: its stake is read back by the account's own readers.
const Address kVmCrashAccount = Addr(2);
const Address kVmCrashEngine = Addr(9, types::AccountClass_VmEngine);
const Address kVmCrashCaller = Addr(3);
const Address kVmCrashContract = Addr(14, types::AccountClass_Contract);
const Address kVmCrashSynth = Addr(15, types::AccountClass_Synthetic);

types::Currency vmcrashCoins(int64_t n) { return types::CurrencyFromI64(n); }

// The stake lock or unlock of 7 applied by the writers (the same in every
// process).
TxPtr vmcrashStake(Ledger& l, RoundNum round, bool lock) {
  AccountPtr a = l.accounts.getRawAccount(kVmCrashAccount).first;
  AccountsStorage& st = l.getAccountsStorage();
  const types::Currency locked = a->getLatestLockBalance(&kVmCrashEngine, st);
  TxPtr out;
  types::Currency* balance = nullptr;
  if (lock) {
    auto tx = std::make_shared<types::TxLockStakeForVme>();
    tx->Type = types::TX_LOCK_STAKE_FOR_VME;
    tx->VmeId = kVmCrashEngine;
    tx->LockAmount = vmcrashCoins(7);
    tx->LockBalance = locked.Add(tx->LockAmount);
    balance = &tx->Balance;
    out = tx;
  } else {
    auto tx = std::make_shared<types::TxUnlockStake>();
    tx->Type = types::TX_UNLOCK_STAKE;
    tx->VmeId = kVmCrashEngine;
    tx->UnlockAmount = vmcrashCoins(7);
    tx->LockBalance = locked.Sub(tx->UnlockAmount);
    balance = &tx->Balance;
    out = tx;
  }
  out->Height = a->getTxChainHeight();
  out->PrevLink = l.GetAccountLatestTxLink(kVmCrashAccount).first;
  out->SetTimeStamp(round, 0);
  Result<types::Currency> fee = push::txpushFeeOf(l.txPush, *out);
  const types::Currency moved = lock ? vmcrashCoins(-7) : vmcrashCoins(7);
  *balance = a->getLatestBalance(st).Add(moved).Sub(fee.ok() ? *fee : types::Currency());
  out->ClearHashCache();
  const Digest h = *types::calculateTxHash(*out, false);
  *out->GetSignature() = *SyncKey(7).sk.Sign(h);
  out->ClearHashCache();
  return out;
}

// A lead of the caller to the contract (its chain is not needed: the
// activation takes the lead from the contract's list).
TxPtr vmcrashLead(bool create) {
  TxPtr out;
  if (create) {
    auto t = std::make_shared<types::TxCreateContract>();
    t->Type = types::TX_CREATE_CONTRACT;
    t->Height = 1;
    t->Target = kVmCrashContract;
    t->Amount = vmcrashCoins(50);
    t->FuelLimit = vmcrashCoins(20);
    t->Until = 90;
    t->SysId = kVmCrashEngine;
    t->SysType = {7};
    t->Code = {1, 2};
    out = t;
  } else {
    auto t = std::make_shared<types::TxCallContract>();
    t->Type = types::TX_CALL_CONTRACT;
    t->Height = 2;
    t->Target = kVmCrashContract;
    t->Amount = vmcrashCoins(6);
    t->FuelLimit = vmcrashCoins(8);
    t->Func = {1};
    out = t;
  }
  out->SetTimeStamp(create ? 20 : 40, 0);
  out->ClearHashCache();
  return out;
}

// The engine's result of the lead: the opening keeps the 50 and returns 5
// fuel; the call keeps the 6 and returns 3 fuel.
std::shared_ptr<types::VmTxState> vmcrashResult(const TxPtr& lead, bool create) {
  types::VtxBuilder b;
  b.RefLink = *types::MakeRefTxInfo(kVmCrashCaller, *lead);
  b.RefTxRound = lead->Round;
  b.RefTimeoutLimit = 90;
  b.VMStateHash = Dig(create ? 1 : 2);
  b.Balance = vmcrashCoins(create ? 50 : 56);
  b.RetFuel = vmcrashCoins(create ? 5 : 3);
  return b.Build(create ? 0 : 1);
}

// Puts the lead and its confirmed result into the contract's list and
// applies the contract's activation of it.
Error vmcrashActivate(Ledger& l, bool create) {
  TxPtr lead = vmcrashLead(create);
  auto vtx = vmcrashResult(lead, create);
  const RoundNum round = lead->Round + 1;
  auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, kVmCrashCaller, lead);
  if (!entry) return Error::Text("lead not listed");
  entry->TxiLead->ConfirmedRound = lead->Round;
  l.recvInfos.writeTxRecvInfo(RI_RECEIVE, kVmCrashContract, *entry);
  if (!l.AddVmeRecvInfo(kVmCrashContract, kVmCrashCaller, vtx, kVmCrashEngine, lead->Round).first)
    return Error::Text("result not recorded");
  TxPtr tx;
  if (create) {
    auto [open, err] = l.CreateTxActivateOpenContract(round, kVmCrashContract, kVmCrashCaller, lead, vtx);
    if (err) return err;
    tx = open;
  } else {
    Ledger::CreatedTx c = l.CreateTxActivateCallContract(round, kVmCrashContract, kVmCrashCaller, lead, vtx);
    if (c.err) return c.err;
    tx = c.tx;
  }
  auto [added2, err] = l.PushAccountTx(kVmCrashContract, tx);
  (void)added2;
  return err;
}

// The opening of the engine from its creation lead waiting in its list.
Error vmcrashOpenEngine(Ledger& l) {
  auto lead = std::make_shared<types::TxCreateVmEngine>();
  lead->Type = types::TX_CREATE_VME;
  lead->Height = 3;
  lead->SysId = kVmCrashEngine;
  lead->SysType = {7};
  lead->LockAmount = vmcrashCoins(5);
  lead->LockBalance = vmcrashCoins(5);
  lead->SetTimeStamp(22, 0);
  lead->ClearHashCache();
  auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, kVmCrashCaller, lead);
  if (!entry) return Error::Text("lead not listed");
  entry->TxiLead->ConfirmedRound = 22;
  l.recvInfos.writeTxRecvInfo(RI_RECEIVE, kVmCrashEngine, *entry);
  auto [open, err] = l.CreateTxActivateOpenVmEngine(23, kVmCrashEngine, kVmCrashCaller, lead);
  if (err) return err;
  return l.PushAccountTx(kVmCrashEngine, open).second;
}

// The engine: absent before its opening; opened, alive from it, after.
CrashState vmcrashEngineState(const std::string& folder) {
  CrashLedger c(folder, Ldb());
  if (!c.ok) return CrashState::Mixed;
  AccountPtr a = c.l.accounts.getRawAccount(kVmCrashEngine).first;
  const TxHeight top = a ? a->getTxChainHeight() : 0;
  if (top == 0) return CrashState::Before;
  if (top != 1 || !a->isAlive(25)) return CrashState::Mixed;
  return CrashState::After;
}

// The opening of a synthetic account from its creation lead waiting in its
// list.
Error vmcrashOpenSynth(Ledger& l) {
  auto lead = std::make_shared<types::TxCreateSynthAccount>();
  lead->Type = types::TX_CREATE_SA;
  lead->Height = 4;
  lead->Target = kVmCrashSynth;
  lead->Amount = vmcrashCoins(30);
  lead->SetTimeStamp(24, 0);
  lead->ClearHashCache();
  auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, kVmCrashCaller, lead);
  if (!entry) return Error::Text("lead not listed");
  entry->TxiLead->ConfirmedRound = 24;
  l.recvInfos.writeTxRecvInfo(RI_RECEIVE, kVmCrashSynth, *entry);
  auto [open, err] = l.CreateTxActivateOpenSynthAccount(25, kVmCrashSynth, kVmCrashCaller, lead);
  if (err) return err;
  return l.PushAccountTx(kVmCrashSynth, open).second;
}

// The synthetic account: absent before its opening; opened, alive from it,
// with the amount sent, after.
CrashState vmcrashSynthState(const std::string& folder) {
  CrashLedger c(folder, Ldb());
  if (!c.ok) return CrashState::Mixed;
  AccountPtr a = c.l.accounts.getRawAccount(kVmCrashSynth).first;
  const TxHeight top = a ? a->getTxChainHeight() : 0;
  if (top == 0) return CrashState::Before;
  if (top != 1 || !a->isAlive(27)) return CrashState::Mixed;
  if (a->getLatestBalance(c.l.getAccountsStorage()).Cmp(vmcrashCoins(30)) != 0) return CrashState::Mixed;
  return CrashState::After;
}

void vmcrashPrepareStaker(const std::string& folder, bool locked) {
  CrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  OpenTestAccount(c.l, kVmCrashAccount, 5);
  auto open = std::make_shared<types::TxOpenAccount>();
  open->Type = types::TX_OPEN_ACCOUNT;
  open->Round = 6;
  open->Addr = kVmCrashAccount;
  open->Host = kVmCrashAccount;
  open->Key = SyncKey(7).pk;
  open->Balance = vmcrashCoins(1000);
  open->ClearHashCache();
  AppendTestTx(c.l, kVmCrashAccount, open);
  if (locked) {
    ASSERT_FALSE(c.l.PushAccountTx(kVmCrashAccount, vmcrashStake(c.l, 40, true)).second);
  }
  c.l.storage.DeleteTxDelayed();
}

void vmcrashPrepareContract(const std::string& folder, bool opened) {
  CrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  if (opened) {
    ASSERT_FALSE(vmcrashActivate(c.l, true));
  }
  c.l.storage.DeleteTxDelayed();
}

// The writers: one push each, then the round's trie commit.
void vmcrashWrite(const std::string& folder, const util::storage::StorageFactory& f,
                  const std::function<Error(Ledger&)>& push) {
  CrashLedger c(folder, f);
  if (!c.ok) std::_Exit(4);
  if (push(c.l)) std::_Exit(5);
  (void)c.l.GetAccountsSnapshot(c.world.GetRound());
  c.l.storage.DeleteTxDelayed();
}

const bool regVmCrashLock =
    RegisterCrashWriter("ledger-stake-lock", [](const std::string& folder, const util::storage::StorageFactory& f) {
      vmcrashWrite(folder, f, [](Ledger& l) { return l.PushAccountTx(kVmCrashAccount, vmcrashStake(l, 50, true)).second; });
    });
const bool regVmCrashUnlock =
    RegisterCrashWriter("ledger-stake-unlock", [](const std::string& folder, const util::storage::StorageFactory& f) {
      vmcrashWrite(folder, f,
                   [](Ledger& l) { return l.PushAccountTx(kVmCrashAccount, vmcrashStake(l, 50, false)).second; });
    });
const bool regVmCrashEngine =
    RegisterCrashWriter("ledger-engine-open", [](const std::string& folder, const util::storage::StorageFactory& f) {
      vmcrashWrite(folder, f, vmcrashOpenEngine);
    });
const bool regVmCrashSynth =
    RegisterCrashWriter("ledger-synth-open", [](const std::string& folder, const util::storage::StorageFactory& f) {
      vmcrashWrite(folder, f, vmcrashOpenSynth);
    });
const bool regVmCrashOpen =
    RegisterCrashWriter("ledger-contract-open", [](const std::string& folder, const util::storage::StorageFactory& f) {
      vmcrashWrite(folder, f, [](Ledger& l) { return vmcrashActivate(l, true); });
    });
const bool regVmCrashCall =
    RegisterCrashWriter("ledger-contract-call", [](const std::string& folder, const util::storage::StorageFactory& f) {
      vmcrashWrite(folder, f, [](Ledger& l) { return vmcrashActivate(l, false); });
    });

// The staker's chain: its opening, then the lock (2), then the unlock (3);
// the balance and lock balance read back are those its top states.
CrashState vmcrashStakerState(const std::string& folder, TxHeight before) {
  CrashLedger c(folder, Ldb());
  if (!c.ok) return CrashState::Mixed;
  AccountPtr a = c.l.accounts.getRawAccount(kVmCrashAccount).first;
  if (!a) return CrashState::Mixed;
  AccountsStorage& st = c.l.getAccountsStorage();
  const TxHeight top = a->getTxChainHeight();
  if (top != before && top != before + 1) return CrashState::Mixed;
  TxPtr last = a->getLatestTx(st);
  auto [has, stated] = types::GetBalanceFromTx(last.get());
  if (!has || a->getLatestBalance(st).Cmp(stated) != 0) return CrashState::Mixed;
  const types::Currency lock = a->getLatestLockBalance(&kVmCrashEngine, st);
  const types::Currency wantLock = vmcrashCoins(top == 2 ? 7 : 0);
  if (lock.Cmp(wantLock) != 0) return CrashState::Mixed;
  return top == before ? CrashState::Before : CrashState::After;
}

// The contract: absent (or empty) before its opening, then opened with the
// first result, then with the call's.
CrashState vmcrashContractState(const std::string& folder, TxHeight before) {
  CrashLedger c(folder, Ldb());
  if (!c.ok) return CrashState::Mixed;
  AccountPtr a = c.l.accounts.getRawAccount(kVmCrashContract).first;
  const TxHeight top = a ? a->getTxChainHeight() : 0;
  if (top != before && top != before + 1) return CrashState::Mixed;
  if (top == 0) return CrashState::Before;
  AccountsStorage& st = c.l.getAccountsStorage();
  // Opened: alive from its opening, with the balances, state and fuel of
  // its latest result.
  if (!a->isAlive(35)) return CrashState::Mixed;
  Result<Digest> state = getVMStateHash(*a, LatestRound, st);
  if (!state.ok() || *state != Dig(static_cast<uint8_t>(top))) return CrashState::Mixed;
  if (a->getLatestBalance(st).Cmp(vmcrashCoins(top == 1 ? 50 : 56)) != 0) return CrashState::Mixed;
  if (getLatestGatheredFuelBalance(*a, st).Cmp(vmcrashCoins(top == 1 ? 15 : 20)) != 0) return CrashState::Mixed;
  return top == before ? CrashState::Before : CrashState::After;
}

TEST(TxPushVmCrash, StakeAndContractTransactionsAreWhollyThereOrAbsent) {
  struct Case {
    const char* writer;
    std::function<void(const std::string&)> prepare;
    std::function<CrashState(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"ledger-stake-lock", [](const std::string& d) { vmcrashPrepareStaker(d, false); },
       [](const std::string& d) { return vmcrashStakerState(d, 1); }},
      {"ledger-stake-unlock", [](const std::string& d) { vmcrashPrepareStaker(d, true); },
       [](const std::string& d) { return vmcrashStakerState(d, 2); }},
      {"ledger-engine-open", [](const std::string& d) { vmcrashPrepareContract(d, false); }, vmcrashEngineState},
      {"ledger-synth-open", [](const std::string& d) { vmcrashPrepareContract(d, false); }, vmcrashSynthState},
      {"ledger-contract-open", [](const std::string& d) { vmcrashPrepareContract(d, false); },
       [](const std::string& d) { return vmcrashContractState(d, 0); }},
      {"ledger-contract-call", [](const std::string& d) { vmcrashPrepareContract(d, true); },
       [](const std::string& d) { return vmcrashContractState(d, 1); }},
  };
  for (const Case& c : cases) {
    KillPointReport r = ForEachKillPoint(c.writer, c.prepare, c.check);
    EXPECT_GT(r.writes, 0) << c.writer;
    EXPECT_EQ(r.killed, r.writes) << c.writer;
    EXPECT_GT(r.after, 0) << c.writer;
  }
}

}  // namespace
}  // namespace qc::ledger::testing
