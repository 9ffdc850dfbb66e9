// The ledger's contract queries and the engine block reward distribution
// (the readers of the VM records are ledger/vmrecord's).
#include <algorithm>

#include "ledger/vmrecord/contract.h"
#include "ledger/contracts/contracts.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::contracts {

using account::Account;
using account::AccountPtr;
using account::af_isAliveAtPos;
using account::ContractSummaryInfo;
using account::LatestRound;
using account::VmEngineSummaryInfo;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using recvinfo::VtxiState;
using store::AccountsStorage;

// ---------------------------------------------------------------------------
// Ledger queries

Result<ContractCode> LedgerContracts::GetContractCode(const Address& contract) {
  auto [account, found] = accounts.getRawAccount(contract);
  if (!found || !account) return util::cerrors::New(40);
  return getContractCode(*account, LatestRound, storage.accountsStorage);
}

// On an error after the balance and state hash have been read, both stay filled in, so callers
// must look at err first.
LedgerContracts::ContractInfoAt LedgerContracts::GetContractInfo(const Address& contract, RoundNum round) {
  ContractInfoAt out;
  auto [account, found] = accounts.getRawAccount(contract);
  // The account must have been alive at the position before round: a query for round 50 tests
  // position 49.
  if (!found || !account || !af_isAliveAtPos(account->aliveFlags, round - 1)) {
    out.err = util::cerrors::New(40);
    return out;
  }
  AccountsStorage& st = storage.accountsStorage;
  Currency balance = account->getBalance(round, st);
  Result<Digest> hash = getVMStateHash(*account, round, st);
  if (!hash.ok()) {
    out.err = hash.error();
    return out;
  }
  out.stateHash = *hash;
  out.balance = std::move(balance);
  auto [height, tx, err] = account->getRoundTxHeight(round, false, st);
  out.height = height;
  if (err) {
    // A failed height lookup is no error when the account's summary covers the round; the height
    // then comes from the summary.
    if (account->summaryApplies(round)) {
      out.height = account->summary->Height;
    } else {
      out.err = err;
    }
  }
  return out;
}

std::pair<types::BinData, Error> LedgerContracts::GetVmEngineType(const Address& vmeId) {
  auto [account, found] = getAccount(vmeId);
  if (!found || !account) return {{}, util::cerrors::New(37)};
  // Without a world view the type is read at LatestRound.
  Result<types::BinData> t = getVmEngineType(*account, worldInfo ? worldInfo->GetRound() : LatestRound,
                                             storage.accountsStorage);
  if (!t.ok()) return {{}, t.error()};
  return {*t, {}};
}

std::pair<Address, Error> LedgerContracts::GetVmEngineCreator(const Address& vmeId) {
  auto [account, found] = accounts.getRawAccount(vmeId);
  if (!found || !account) return {Address{}, util::cerrors::New(37)};
  Result<Address> c = getVmEngineCreator(*account, storage.accountsStorage);
  if (!c.ok()) return {Address{}, c.error()};
  return {*c, {}};
}

// Walks the creator's chain from the latest transaction back, so the ids come newest first, each
// once.
std::vector<Address> LedgerContracts::GetVmEnginesCreatedBy(const Address& creator) {
  std::vector<Address> ids;
  auto [account, found] = accounts.getRawAccount(creator);
  if (!found || !account) return ids;
  AccountsStorage& st = storage.accountsStorage;
  for (TxPtr t = account->getLatestTx(st); t; t = account->getPrevTx(t, st)) {
    if (t->Type != types::TX_CREATE_VME) continue;
    const auto* c = dynamic_cast<const types::TxCreateVmEngine*>(t.get());
    if (c && std::find(ids.begin(), ids.end(), c->SysId) == ids.end()) ids.push_back(c->SysId);
  }
  return ids;
}

// Works in two passes: first it gathers each engine the owner ever named in a lock, then it keeps
// those whose latest locked balance is above zero. Testing the balance during the walk would
// repeat the lookup for each lock of the same engine.
std::vector<Address> LedgerContracts::GetVmEnginesLockedBy(const Address& owner) {
  std::vector<Address> named, ids;
  auto [account, found] = accounts.getRawAccount(owner);
  if (!found || !account || !account->IsUser()) return ids;
  auto name = [&named](const Address& id) {
    if (std::find(named.begin(), named.end(), id) == named.end()) named.push_back(id);
  };
  AccountsStorage& st = storage.accountsStorage;
  for (TxPtr t = account->getLatestTx(st); t; t = account->getPrevTx(t, st)) {
    const types::LockBalanceInfo lock = types::GetLockBalanceFromTx(t.get());
    if (lock.has && lock.vmeId) name(*lock.vmeId);
  }
  // The summary adds engines whose lock transactions the walk did not meet.
  if (account->summary && account->summary->UserInfo)
    for (const types::VmeLockBalance& lock : account->summary->UserInfo->LockBalances) name(lock.SysId);
  for (const Address& id : named)
    if (account->getLatestLockBalance(&id, st).Sign() > 0) ids.push_back(id);
  return ids;
}

std::pair<TxHeight, std::optional<Digest>> LedgerContracts::SearchContractLatestExistingStateDataKey(
    const Address& contract, const Account::CheckExistFn& checkExist) {
  auto [account, found] = accounts.getRawAccount(contract);
  // Height -1 means the contract is not held here.
  if (!found || !account) return {-1, std::nullopt};
  return account->searchContractLatestExistingStateDataKey(storage.accountsStorage, checkExist);
}

std::tuple<TxHeight, TxHeight, std::optional<Digest>, std::optional<Digest>>
LedgerContracts::SearchContractFirstMissingStateDataKey(const Address& contract, const Account::CheckExistFn& checkExist) {
  auto [account, found] = accounts.getRawAccount(contract);
  if (!found || !account) return {-1, -1, std::nullopt, std::nullopt};
  return account->searchContractFirstMissingStateDataKey(storage.accountsStorage, checkExist);
}

// Splits the gathered fuel of each of the engine's contracts among the targets by weight and hands
// each share to onReward. Contracts and weights are all checked before the first call, so a
// refused request pays out nothing.
Error LedgerContracts::CalculateVmeReward(const Address& vmeId, types::BlockHeight refHeight,
                                 const std::map<Address, int64_t>& rewards, const VmeRewardFn& onReward) {
  if (!onReward) return {};
  Result<std::vector<Address>> contracts = storage.contractAddressStorage.Read(vmeId);
  if (!contracts.ok()) return contracts.error();
  if (contracts->empty()) return {};
  AccountsStorage& st = storage.accountsStorage;
  std::vector<AccountPtr> live;
  for (const Address& c : *contracts) {
    auto [account, found] = getAccount(c);
    if (!found || !account) continue;
    Result<types::BlockHeight> last = getLatestLastRewardedHeight(*account, st);
    if (!last.ok()) return last.error();
    // One contract already rewarded at refHeight or above refuses the whole call. With a last
    // height of 100, refHeight 100 fails and 101 passes.
    if (*last >= refHeight) return Error::Text("already rewarded ref height");
    live.push_back(account);
  }
  int64_t total = 0;
  for (const auto& [target, ratio] : rewards) {
    // The sum is tested before the addition, as signed overflow is undefined: with total at
    // INT64_MAX - 1, a weight of 1 still fits and 2 is refused.
    if (ratio < 0 || total > INT64_MAX - ratio) return Error::Text("invalid reward weight");
    total += ratio;
  }
  // total is the divisor below, so it must not be zero once there are targets.
  if (!rewards.empty() && total == 0) return Error::Text("zero total reward weight");
  const RoundNum now = worldInfo ? worldInfo->GetRound() : 0;
  for (const AccountPtr& account : live) {
    // Read once per contract, so all targets share the same base, whatever onReward does with the
    // amounts.
    const Currency fuel = getLatestGatheredFuelBalance(*account, st);
    if (fuel.Sign() <= 0) continue;
    // Targets in ascending address order (the order the reward application
    // accepts, see contract.h).
    for (const auto& [target, ratio] : rewards) {
      if (target == Address{}) continue;
      // Targets with no lock duration for this engine are passed over, including those whose stake
      // began in this very round. Their weight stays in total, so the other shares do not grow.
      if (!worldInfo || worldInfo->getStakeLockedDurationForVme(target, vmeId, now) == 0) continue;
      // Multiplies before dividing, so that small weights are not lost early. Fuel 1000 with
      // weights 1 and 3 gives 1000 * 1000000 * 1 / 4 / 1000000 = 250 for the first target.
      const Currency amount = fuel.MulI64(1000000).MulI64(ratio).DivI64(total).DivI64(1000000);
      if (amount.Sign() <= 0) continue;
      // A failing callback stops the loop, but the shares already handed over are not taken back
      // here.
      if (Error e = onReward(account->Addr(), target, amount)) return e;
    }
  }
  return {};
}

// Attaches the final VM transaction to the receive record of its call. The flag is true just when
// it was newly attached; a repeat returns the record with false, and a refusal returns nullptr
// with false.
std::pair<TxRecvInfoPtr, bool> LedgerContracts::AddVmeRecvInfo(const Address& receiver, const Address& contractOwner,
                                                      const std::shared_ptr<types::VmTxState>& vtx,
                                                      const Address& vmId, RoundNum confirmedRound) {
  (void)contractOwner;
  if (!vtx) return {nullptr, false};
  auto [ri, matched] = recvInfos.GetRecvInfoFromRefLink(receiver, vtx->RefLink);
  if (!ri || !matched || !ri->TxiLead) return {nullptr, false};
  // The timeout applies just to a call that has neither a follow-up nor a VM transaction yet;
  // later arrivals are compared with what is recorded.
  if (!ri->TxiFollow && !ri->VtxiLead && !canActivate(ri->TxiLead.get(), confirmedRound)) {
    util::assert::Should(false, "recv info of vtx is timeout");
    return {nullptr, false};
  }
  if (!ri->VtxiLead) {
    RoundNum r = confirmedRound;
    if (ri->TxiLead->ConfirmedRound == 0) {
      // A confirmed round below the consensus lock is replaced by the current round. With the lock
      // at 100, confirmed round 95 and world round 103, both the call and the VM transaction are
      // recorded with 103. A call that already has its round skips this.
      if (confirmedRound != 0 && confirmedRound < roundStates.consensusLock && worldInfo) r = worldInfo->GetRound();
      ri->SetLeadConfirmedRound(r, false);
    }
    auto v = std::make_shared<VtxiState>();
    v->Vtx = vtx;
    v->VmId = vmId;
    v->ConfirmedRound = r;
    v->VtxHeight = vtx->Height;
    ri->VtxiLead = v;
    // The record is written before the event goes out, so a handler that looks it up finds the VM
    // transaction in place.
    recvInfos.writeTxRecvInfo(RI_RECEIVE, receiver, *ri);
    getEventProc()->OnReceiveVtx(receiver, *vtx);
    return {ri, true};
  }
  // The same transaction for the same engine may arrive again; it is accepted without a second
  // write or event.
  if (ri->VtxiLead->VmId == vmId && ri->VtxiLead->Vtx && ri->VtxiLead->Vtx->Equal(*vtx)) return {ri, false};
  util::assert::Should(false, "recv info does not match vtx");
  return {nullptr, false};
}

}  // namespace qc::ledger::contracts
