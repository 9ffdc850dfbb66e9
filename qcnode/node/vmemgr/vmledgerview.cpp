/*
 * Adapts the node's ledger to the interface the VM engine manager works with. Most methods forward
 * to the ledger and reshape what it returns: byte strings become std::string, and created
 * transactions become VmCreatedTx. The exception with state is the walk over confirmed VM leads:
 * EnumConfirmedVmLeads gives each entry a numeric handle, and GetFollowHeight and ClearFollow use
 * that handle to find the entry again in the receive list. Those two therefore depend on the
 * latest walk.
 */
#include "node/vmemgr/vmledgerview.h"

#include "ledger/vmrecord/contract.h"
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"

namespace qc::node::vmemgr {

namespace {

// On an error the result carries the error alone, with tx and proof left null. Without an error
// the proof can still be null, when the ledger supplied none, so callers have to test it
// separately.
VmCreatedTx vmlvCreated(ledger::Ledger::CreatedTx&& c) {
  VmCreatedTx out;
  out.err = std::move(c.err);
  if (out.err) return out;
  out.tx = std::move(c.tx);
  if (c.jumpLinkProof) out.jumpLinkProof = std::make_shared<types::HSMT::JumpLinkProof>(std::move(*c.jumpLinkProof));
  return out;
}

}  // namespace

types::ShardNum LedgerVmView::GetShard() { return l->shard; }
bool LedgerVmView::HasAccount(const types::Address& addr) { return l->HasAccount(addr); }
// The ledger's answer is an optional; its content is dropped and just its presence counts.
bool LedgerVmView::HasAccountAtRound(const types::Address& addr, types::RoundNum round) {
  return l->HasAccountAtRound(addr, round).has_value();
}
bool LedgerVmView::CanUpdateAccount(const types::Address& addr, types::RoundNum round) {
  return l->CanUpdateAccount(addr, round);
}
types::RoundNum LedgerVmView::GetLatestValidatedRound() { return l->GetLatestValidatedRound(); }

std::pair<std::string, Error> LedgerVmView::GetVmEngineType(const types::Address& vmeId) {
  auto [type, err] = l->GetVmEngineType(vmeId);
  if (err) return {std::string(), err};
  return {std::string(type.begin(), type.end()), {}};
}

std::pair<types::Address, Error> LedgerVmView::GetVmEngineCreator(const types::Address& vmeId) {
  return l->GetVmEngineCreator(vmeId);
}

std::vector<types::Address> LedgerVmView::GetVmEnginesCreatedBy(const types::Address& creator) {
  return l->GetVmEnginesCreatedBy(creator);
}

std::vector<types::Address> LedgerVmView::GetVmEnginesLockedBy(const types::Address& owner) {
  return l->GetVmEnginesLockedBy(owner);
}

// The first element is the engine's id (SysId), not the contract's address. A failed lookup passes
// the ledger's error on unchanged.
Result<std::pair<types::Address, std::string>> LedgerVmView::GetContractCode(const types::Address& contract) {
  Result<ledger::ContractCode> code = l->GetContractCode(contract);
  if (!code.ok()) return code.error();
  return std::pair<types::Address, std::string>{code->SysId, std::string(code->SysType.begin(), code->SysType.end())};
}

VmCreatedTx LedgerVmView::CreateTxVmEngineBlock(types::RoundNum round, const types::Address& vmeId,
                                                const types::VmEngineBlock& block) {
  return vmlvCreated(l->CreateTxVmEngineBlock(round, vmeId, block));
}

std::optional<types::Digest> LedgerVmView::GetValidatedAccountHash(types::RoundNum nextRound) {
  // The chain gives the validated state at or before the round: only the one
  // of exactly that round counts.
  ledger::roundstate::RoundStatePtr rs = l->roundStates.GetValidatedRoundState(nextRound);
  // If round 120 is asked for and the newest validated state before it has NextRound 118, the
  // answer is none, not the hash of 118.
  if (!rs || rs->Core.NextRound != nextRound) return std::nullopt;
  return rs->GetAccountsHash();
}

Result<ledger::store::TxListWithShardProof> LedgerVmView::GenerateTxShardProof(const types::Address& addr,
                                                                               types::TxHeight baseHeight, int count,
                                                                               types::RoundNum checkRound) {
  return l->GenerateTxShardProof(addr, baseHeight, count, checkRound);
}

std::tuple<types::TxPtr, Error> LedgerVmView::GetRefTx(const types::Address& sender, types::TxHeight index,
                                                       const types::Address& receiver, types::RoundNum round) {
  // The confirmed flag is dropped here, so success alone does not tell the caller that the
  // transaction is confirmed.
  auto [tx, confirmed, err] = l->GetRefTx(sender, index, receiver, round);
  (void)confirmed;
  if (err) return {nullptr, err};
  return {tx, {}};
}

std::optional<std::pair<bool, types::MerkleProof>> LedgerVmView::FindPreviewProof(const types::Address& addr,
                                                                                   const types::VmTxState& vtx) {
  ledger::AccountVmPreviewResultPtr previews = l->GetAccountVmPreviewResult(addr);
  if (!previews) return std::nullopt;
  // The preview is matched by its reference (RefAddr and RefIndex), not by content. A preview that
  // differs from vtx therefore still yields a pair, with false in first place; callers must look
  // at the flag and not just at whether a value came back.
  std::shared_ptr<types::VmTxState> preview = previews->SearchFromVtxChain(vtx.RefLink.RefAddr, vtx.RefLink.RefIndex);
  if (!preview) return std::nullopt;
  const bool equal = preview->Equal(vtx);
  return std::pair<bool, types::MerkleProof>{equal, l->GenerateVmPreviewProof(l->GetLatestValidatedRound(), vtx)};
}

bool LedgerVmView::AddVmeRecvInfo(const types::Address& receiver, const types::Address& contractOwner,
                                  const std::shared_ptr<types::VmTxState>& vtx, const types::Address& vmId,
                                  types::RoundNum round) {
  if (!vtx) return false;
  auto [entry, added] = l->AddVmeRecvInfo(receiver, contractOwner, vtx, vmId, round);
  // False covers two cases, no entry at all and an entry that was there before, so it cannot be
  // read as a failure.
  return entry && added;
}

// Works in two passes: the walk collects snapshots into out, then fn runs on them. Changes made by
// fn thus cannot disturb the walk, but a later snapshot may be stale by the time fn sees it, which
// is why GetFollowHeight asks the ledger again.
void LedgerVmView::EnumConfirmedVmLeads(const std::function<void(const VmLeadRecvEntry&)>& fn) {
  // Handles of the previous walk end here. fn must not start another walk if it still needs the
  // handles of the current one.
  leadEntries.clear();
  std::vector<VmLeadRecvEntry> out;
  (void)l->GetReceiveList().EnumConfirmedVtxRecvInfo(
      [&](const types::Address&, const types::Address& receiver, const ledger::recvinfo::TxRecvInfoPtr& e) {
        // Entries that have no VM lead, or one without a Vtx, are passed over, so fn can rely on
        // vtx being set.
        if (!e || !e->VtxiLead || !e->VtxiLead->Vtx) return;
        VmLeadRecvEntry v;
        v.receiver = receiver;
        v.vmId = e->VtxiLead->VmId;
        // The lead transaction itself may be absent; the type is then 0.
        v.leadType = e->TxiLead && e->TxiLead->Tx ? e->TxiLead->Tx->Type : 0;
        v.vtx = e->VtxiLead->Vtx;
        if (e->TxiFollow && e->TxiFollow->Tx) v.followHeight = e->TxiFollow->Tx->Height;
        // The counter is not reset with the map. If one walk hands out 1 to 3, the next starts at
        // 4, and an old handle 2 finds nothing instead of a wrong entry.
        v.id = ++nextHandle;
        // The map stores the receiver and the entry's key, not the entry pointer, so that a later
        // lookup sees the receive list as it is then.
        leadEntries[v.id] = leadKey{receiver, e->GetKey()};
        out.push_back(std::move(v));
      });
  // The walk is over before the caller changes the ledger.
  for (const VmLeadRecvEntry& v : out) fn(v);
}

// Returns null for a handle from an earlier walk. Callers must also expect null from the receive
// list lookup and check before use.
ledger::recvinfo::TxRecvInfoPtr LedgerVmView::liveEntry(const VmLeadRecvEntry& entry) {
  auto it = leadEntries.find(entry.id);
  if (it == leadEntries.end()) return nullptr;
  return l->GetReceiveList().getTxRecvInfo(ledger::recvinfo::RI_RECEIVE, it->second.receiver, it->second.key.Owner,
                                           it->second.key.Height);
}

// Reads the current follow, whereas entry.followHeight holds the one seen during the walk. An
// entry that can no longer be found gives none, the same as one without a follow.
std::optional<types::TxHeight> LedgerVmView::GetFollowHeight(const VmLeadRecvEntry& entry) {
  ledger::recvinfo::TxRecvInfoPtr e = liveEntry(entry);
  if (!e || !e->TxiFollow || !e->TxiFollow->Tx) return std::nullopt;
  return e->TxiFollow->Tx->Height;
}

// Does nothing when the entry cannot be found or has no follow, so a second call on the same entry
// is harmless.
void LedgerVmView::ClearFollow(const VmLeadRecvEntry& entry) {
  ledger::recvinfo::TxRecvInfoPtr e = liveEntry(entry);
  if (!e || !e->TxiFollow) return;
  // The reset has to come before the storage update, or the entry would be stored with its old
  // follow.
  e->TxiFollow.reset();
  l->GetReceiveList().UpdateTxRecvInfoInStorage(e);
}

// The ledger returns no jump link proof for this kind, so jumpLinkProof stays null even on
// success, unlike in CreateTxActivateCallContract, which can carry one.
VmCreatedTx LedgerVmView::CreateTxActivateOpenContract(types::RoundNum round, const types::Address& owner,
                                                       const types::Address& sender, const types::TxPtr& refTx,
                                                       const std::shared_ptr<types::VmTxState>& vtx) {
  auto [tx, err] = l->CreateTxActivateOpenContract(round, owner, sender, refTx, vtx);
  VmCreatedTx out;
  out.err = err;
  if (!err) out.tx = tx;
  return out;
}

VmCreatedTx LedgerVmView::CreateTxActivateCallContract(types::RoundNum round, const types::Address& owner,
                                                       const types::Address& caller, const types::TxPtr& refTx,
                                                       const std::shared_ptr<types::VmTxState>& vtx) {
  return vmlvCreated(l->CreateTxActivateCallContract(round, owner, caller, refTx, vtx));
}

// The callback passes the transactions that the ledger reports during the rewind to
// AddCanceledSyncTx, on the same ledger.
Error LedgerVmView::RewindAccountChain(const types::Address& addr, types::TxHeight height) {
  return l->RewindAccountChain(addr, height,
                               [this](const types::Address& a, const types::TxPtr& tx) { l->AddCanceledSyncTx(a, tx); });
}

Error LedgerVmView::CalculateVmeReward(const types::Address& vmeId, types::BlockHeight refHeight,
                                       const std::map<types::Address, int64_t>& rewards, const VmeRewardFn& fn) {
  return l->CalculateVmeReward(vmeId, refHeight, rewards, fn);
}

VmCreatedTx LedgerVmView::CreateTxContractTransferReward(types::RoundNum round, const types::Address& contract,
                                                         const types::Address& target, const types::Currency& amount,
                                                         types::BlockHeight refHeight) {
  return vmlvCreated(l->CreateTxContractTransferReward(round, contract, target, amount, refHeight));
}

// A lead qualifies when it has no follow yet, is confirmed at confirmedRound and passes
// canLeadActivate for that round. The results follow the order of the contract account list, and
// each holds the sender and the lead transaction but not the contract's address from the loop.
std::vector<ContractLeadEntry> LedgerVmView::GetActivatableContractLeads(types::RoundNum confirmedRound) {
  std::vector<ContractLeadEntry> out;
  ledger::recvinfo::RecvInfoHolder& ri = l->GetReceiveList();
  for (const types::Address& contract : ri.GetContractAccountList()) {
    ledger::recvinfo::TxRecvInfos list = ri.getTxRecvList(ledger::recvinfo::RI_RECEIVE, contract, [&](const ledger::recvinfo::txRecvInfo& e) {
      return !e.TxiFollow && ledger::recvinfo::isConfirmed(e.TxiLead.get(), confirmedRound) && e.canLeadActivate(confirmedRound);
    });
    // The filter does not look at the lead's Tx, so it is tested here before it is handed out.
    for (const ledger::recvinfo::TxRecvInfoPtr& e : list)
      if (e && e->TxiLead && e->TxiLead->Tx) out.push_back(ContractLeadEntry{e->Sender, e->TxiLead->Tx});
  }
  return out;
}

}  // namespace qc::node::vmemgr
