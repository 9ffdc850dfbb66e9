// Stake and VM-engine kinds (36 to 40), the lead kinds of contracts (41 to
// 44) and contract rewards (49, 50).
//
// Unsigned kinds (40 and 49) are accepted only on the account class that
// builds them (a VM engine, a contract) and only for what their record can
// be checked against here: an engine block continues the engine's blocks;
// a reward pays each staker of a block once, out of the gathered fuel, to a
// target that holds stake for the contract's engine, and (when this ledger
// holds the engine's block) exactly the target's share of the block's
// reward weights.
#include <optional>

#include "ledger/vmrecord/contract.h"
#include "ledger/push/txpush.h"
#include "ledger/world/worldinfo.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/tx/txopening.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::Account;
using account::AccountPtr;
using account::AF_on;
using account::AliveFlags;
using account::LatestRound;
using recvinfo::RI_RECEIVE;
using store::AccountsStorage;

namespace txpush_vm_cerrors = qc::util::cerrors;

namespace {

// The share of a contract's gathered fuel that the reward list of the
// engine block at RefHeight gives the reward's target: F x weight / total
// weight (rounded down, as the reward calculation computes it), F being the
// fuel the contract had gathered before the block's first reward. None when
// this ledger does not hold the engine's block.
std::optional<Currency> txpushvmRewardShare(TxPush& l, Account& contract, const types::TxContractTransferReward& t,
                                            const Address& vmeId, AccountsStorage& st) {
  AccountPtr engine = l.accounts.getRawAccount(vmeId).first;
  if (!engine) return std::nullopt;
  const types::VmEngineBlock* block = nullptr;
  TxPtr keep;
  for (TxPtr tx = engine->getLatestTx(st); tx; tx = engine->getPrevTx(tx, st)) {
    const types::VmEngineBlock* b = types::GetVmEngineBlockFromTx(tx.get());
    if (!b) continue;
    if (b->Height < t.RefHeight) break;
    if (b->Height == t.RefHeight) {
      keep = tx;
      block = b;
      break;
    }
  }
  if (!block) return std::nullopt;
  int64_t total = 0, weight = 0;
  for (const types::VmReward& r : block->Rewards) {
    total += r.Weight;
    if (r.Receiver == t.Target) weight += r.Weight;
  }
  if (total == 0) return Currency();
  // The rewards of one block follow one another on the contract's chain.
  Currency fuel = getLatestGatheredFuelBalance(contract, st);
  for (TxPtr tx = contract.getLatestTx(st); tx; tx = contract.getPrevTx(tx, st)) {
    const auto* r = dynamic_cast<const types::TxContractTransferReward*>(tx.get());
    if (!r || r->RefHeight != t.RefHeight) break;
    fuel = r->Gathered.Add(r->RewardAmount);
  }
  return fuel.MulI64(1000000).MulI64(weight).DivI64(total).DivI64(1000000);
}

}  // namespace

Error TxPush::pushTxLockStakeForVme(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxLockStakeForVme>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  if (t->VmeId[23] != types::AccountClass_VmEngine)
    return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidVmeId);
  if (t->LockAmount.Sign() <= 0) return Error::Text("amount should be greater than zero");
  const Currency latest = account->getLatestLockBalance(&t->VmeId, getAccountsStorage());
  if (latest.Add(t->LockAmount).Cmp(t->LockBalance) != 0) return Error::Text("lock balance mismatch");
  if (t->LockBalance.Cmp(types::MinVmeLockAmount) < 0) return Error::Text("insufficient lock balance");
  return pushCommonTxBlock(*this, account, tx, nullptr, &t->LockAmount, &t->Balance, nullptr, nullptr).second;
}

Error TxPush::pushTxUnlockStake(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxUnlockStake>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  if (t->VmeId[23] != types::AccountClass_VmEngine)
    return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidVmeId);
  if (t->UnlockAmount.Sign() <= 0) return Error::Text("amount should be greate than zero");
  const Currency latest = account->getLatestLockBalance(&t->VmeId, getAccountsStorage());
  if (latest.Sub(t->UnlockAmount).Cmp(t->LockBalance) != 0 || t->LockBalance.Sign() < 0)
    return Error::Text("lock balance mismatch");
  const Currency unlock = t->UnlockAmount;
  const Currency stated = t->Balance;
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, &t->Balance, nullptr,
                           [unlock, stated](Currency& balance) -> Error {
                             balance.Add_Set(unlock);
                             if (balance.Cmp(stated) != 0) return Error::Text("balance mismatch");
                             return {};
                           })
      .second;
}

Error TxPush::pushTxCreateVmEngine(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCreateVmEngine>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  if (t->SysId[23] != types::AccountClass_VmEngine) return Error::Text("sysId is not in proper range");
  if (t->LockAmount.Sign() < 0) return Error::Text("negative lock amount");
  const Currency locked = account->getLockBalance(&t->SysId, tx->Round, getAccountsStorage());
  if (locked.Add(t->LockAmount).Cmp(t->LockBalance) != 0) return Error::Text("lock balance mismatch");
  if (t->LockBalance.Cmp(types::MinVmeLockAmount) < 0) return Error::Text("insufficient locked stake");
  return pushCommonTxBlock(*this, account, tx, &t->SysId, &t->LockAmount, &t->Balance, nullptr, nullptr).second;
}

Error TxPush::pushTxActivateOpenVmEngine(const Address& addr, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateOpenVmEngine>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  if (Error e = types::CheckOpeningAddress(addr, *tx)) return e;
  AccountPtr account = ledger.getAccount(addr).first;
  if (!account) account = accounts.createAccount(addr).first;
  if (!account) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidAccount);
  // The engine is alive from its opening in the very record that stores
  // the opening (a crash between two writes leaves both or neither).
  const AliveFlags flagsBefore = account->aliveFlags;
  auto [addToEnd, err] = subPushActivateTxBlock(*this, RI_RECEIVE, account, tx, nullptr, nullptr, true, true, false,
                                                [t, &account, &tx](const TxPtr& lead, Currency&,
                                                                   types::TokenValues&) -> Error {
                                                  // The engine opened is the one its lead created.
                                                  const auto* c = dynamic_cast<const types::TxCreateVmEngine*>(
                                                      lead.get());
                                                  if (!c) return Error::Text("invalid refTx");
                                                  if (c->SysId != t->SysId) return Error::Text("invalid sysId");
                                                  if (!(c->SysType == t->SysType))
                                                    return Error::Text("invalid sysType");
                                                  account->aliveFlags.SetAtPos(AF_on, tx->Round, false);
                                                  return {};
                                                });
  if (err) account->aliveFlags = flagsBefore;
  if (err || !addToEnd) return err;
  accounts.setAccountAliveFlagAtRound(account, AF_on, tx->Round);
  return accounts.writeAccount(account);
}

Error TxPush::pushTxVmEngineBlock(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxVmEngineBlock>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  // Unsigned: only an engine's own chain records blocks, one height after
  // the other.
  if (account->Class() != types::AccountClass_VmEngine) return Error::Text("addr is not in proper range");
  Result<types::VmEngineBlock> last = getVmEngineBlock(*account, LatestRound, getAccountsStorage());
  if (!last.ok()) return last.error();
  if (t->Block.Height != last->Height + 1) return Error::Text("invalid block height");
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, nullptr, nullptr, nullptr).second;
}

Error TxPush::pushTxCreateContract(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCreateContract>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  if (t->Target[23] != types::AccountClass_Contract) return Error::Text("targetAddr is not in proper range");
  if (t->FuelLimit.Sign() < 0 || t->Amount.Sign() < 0)
    return txpush_vm_cerrors::New(txpush_vm_cerrors::E_NegativeAmount);
  const Currency sent = t->Amount.Add(t->FuelLimit);
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushCommonTxBlock(*this, account, tx, &t->Target, &sent, &t->Balance, tokens.get(), nullptr).second;
}

Error TxPush::pushTxCallContract(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCallContract>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  if (t->Target[23] != types::AccountClass_Contract) return Error::Text("targetAddr is not in proper range");
  if (t->FuelLimit.Sign() < 0 || t->Amount.Sign() < 0)
    return txpush_vm_cerrors::New(txpush_vm_cerrors::E_NegativeAmount);
  const Currency sent = t->Amount.Add(t->FuelLimit);
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushCommonTxBlock(*this, account, tx, &t->Target, &sent, &t->Balance, tokens.get(), nullptr).second;
}

Error TxPush::pushTxContractTransferReward(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxContractTransferReward>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  // Unsigned: only a contract pays rewards, out of its own gathered fuel.
  if (account->Class() != types::AccountClass_Contract) return Error::Text("addr is not in proper range");
  if (t->RewardAmount.Sign() <= 0) return Error::Text("invalid fuel amount");
  AccountsStorage& st = getAccountsStorage();
  const Currency gathered = getLatestGatheredFuelBalance(*account, st);
  if (gathered.Cmp(t->RewardAmount) < 0) return Error::Text("insufficient gathered fuel balance");
  if (gathered.Sub(t->RewardAmount).Cmp(t->Gathered) != 0) return Error::Text("invalid gathered fuel balance");
  // Each staker of a block once: a later block, or the same block for a
  // target above the one rewarded last.
  if (Error e = checkContractRewardOrder(*account, t->Target, t->RefHeight, st)) return e;
  // The target must hold stake for the engine that runs the contract.
  Result<ContractCode> code = getContractCode(*account, LatestRound, st);
  if (!code.ok()) return code.error();
  if (!worldInfo || worldInfo->getStakeLockedDurationForVme(t->Target, code->SysId, tx->Round) == 0)
    return Error::Text("reward target holds no stake");
  // The amount is the target's share of the block's rewards.
  if (std::optional<Currency> share = txpushvmRewardShare(*this, *account, *t, code->SysId, st);
      share && share->Cmp(t->RewardAmount) != 0)
    return Error::Text("invalid reward amount");
  return pushCommonTxBlock(*this, account, tx, nullptr, nullptr, nullptr, nullptr, nullptr).second;
}

Error TxPush::pushTxActivateContractReward(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateContractReward>(tx);
  if (!t) return txpush_vm_cerrors::New(txpush_vm_cerrors::E_InvalidTx);
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, nullptr, true, true, nullptr).second;
}

}  // namespace qc::ledger::push
