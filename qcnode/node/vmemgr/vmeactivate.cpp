// The native chain catching up with a received VM engine block: results into
// the receive lists, the activations of contract accounts and the block's
// rewards, proposed per account in chain order.
#include <algorithm>

#include "node/vmemgr/vmemgr.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::vmemgr {

namespace {

// Orders by engine id first, then by block height, so height 9 of a lower id comes before height 1
// of a higher one. The binary searches on both the pending and the done list use it, so both must
// stay sorted this way.
bool vmeActItemLess(const std::shared_ptr<vmeResultItem>& a, const vmIdBlkHeightPair& k) {
  const int c = a->key.VmeId.Compare(k.VmeId);
  return c < 0 || (c == 0 && a->key.BlockHeight < k.BlockHeight);
}

// Each transaction's PrevLink is the link hash of the one before it.
bool vmeInChainOrder(const std::vector<TxInfoToPropose>& list) {
  // Starts at the second entry: lists of zero or one transaction pass, and the first entry's own
  // PrevLink is not checked.
  for (size_t i = 1; i < list.size(); ++i) {
    auto link = types::CalculateLinkHash(list[i - 1].Tx.get());
    if (!link.ok() || !list[i].Tx || list[i].Tx->PrevLink != *link) return false;
  }
  return true;
}

}  // namespace

// The order of steps matters. Results must enter the receive lists before processVmeRecvList reads
// them, and rewards come last so that an account's reward transactions follow its activations in
// the collected list. Each account is then proposed once, and a failure for one is logged without
// stopping the others.
void VmEngineManager::processVmeResults(const Address& vmId, const types::VmEngineBlock& block) {
  addVmeResultToVmeRecvInfo(vmId, block);
  std::map<Address, std::vector<TxInfoToPropose>> collection = processVmeRecvList(vmId);
  processBlockRewards(vmId, block, collection);
  for (const auto& [owner, list] : collection) {
    if (list.empty()) continue;
    util::assert::Should(vmeInChainOrder(list), "proposal list of %.4x is not in chain order", owner);
    if (Error err = node->ProposeContractTxList(owner, list))
      logAt(1, "ProposeContractTxList failed, err:%v\n", err.text());
  }
}

void VmEngineManager::addVmeResultToVmeRecvInfo(const Address& vmId, const types::VmEngineBlock& block) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return;
  const vmIdBlkHeightPair ik{vmId, block.Height};
  // A block already done returns here, so receiving it again adds nothing and sends no second
  // notice.
  if (findItem(vmeResults.done, ik)) return;
  auto pit = std::lower_bound(vmeResults.pending.begin(), vmeResults.pending.end(), ik, vmeActItemLess);
  // lower_bound gives the first item not below the key, which may belong to another block, hence
  // the test for equality.
  if (pit == vmeResults.pending.end() || (*pit)->key != ik) return;
  types::Buffer b;
  if (block.Write(b)) return;
  // A pending item can hold several results for one height. The digest of the serialized block
  // picks the one that belongs to this block.
  std::shared_ptr<vmeResult> result = (*pit)->Find(types::GetDigest(b.View()));
  util::assert::Should(result != nullptr, "no result of the block %d of %.4x", block.Height, vmId);
  if (!result) return;
  const RoundNum round = node->GetCurRound();
  const RoundNum validated = l->GetLatestValidatedRound();
  std::vector<Address> accounts;
  for (const auto& [addr, list] : result->vtxList.Map) accounts.push_back(addr);
  // Sorting gives a fixed processing order that does not depend on how the map iterates.
  std::sort(accounts.begin(), accounts.end(), [](const Address& a, const Address& c) { return a.Compare(c) < 0; });
  for (const Address& addr : accounts) {
    const auto& list = result->vtxList.Map[addr];
    if (list.empty() || !list.front() || !list.front()->Vtx) continue;
    if (!l->CanUpdateAccount(addr, validated)) continue;
    // The first record decides for the account's whole list.
    if (!isLocalShardTx(l, round, addr, *list.front())) continue;
    for (const auto& rec : list) {
      if (!rec || !rec->Vtx) continue;
      // Kept in a local until the notice is sent, because the notice gets a pointer into it.
      // Without a preview it gets false and null.
      std::optional<std::pair<bool, types::MerkleProof>> preview = l->FindPreviewProof(addr, *rec->Vtx);
      if (!l->AddVmeRecvInfo(addr, addr, rec->Vtx, vmId, round)) continue;
      (void)node->NotifyVtxToReceiverShard(addr, *rec, vmId, round, preview && preview->first,
                                           preview ? &preview->second : nullptr);
    }
  }
  // The item leaves pending; the result alone goes to done.
  auto it = std::lower_bound(vmeResults.pending.begin(), vmeResults.pending.end(), ik, vmeActItemLess);
  // Searched again instead of reusing the earlier iterator, so the erase does not rely on the list
  // being unchanged by the ledger and node calls above. The shared pointer keeps the chosen result
  // alive after its item is gone.
  if (it != vmeResults.pending.end() && (*it)->key == ik) vmeResults.pending.erase(it);
  auto dit = std::lower_bound(vmeResults.done.begin(), vmeResults.done.end(), ik, vmeActItemLess);
  const bool twice = dit != vmeResults.done.end() && (*dit)->key == ik;
  util::assert::Should(!twice, "the block %d of %.4x is done twice", block.Height, vmId);
  if (twice) return;
  auto item = std::make_shared<vmeResultItem>();
  item->key = ik;
  item->results.push_back(result);
  vmeResults.done.insert(dit, std::move(item));
}

// True for an account that exists at the round. An account about to be opened does not exist yet,
// so a first record of height 0 is also accepted when its reference transaction is found and
// creates a contract.
bool VmEngineManager::isLocalShardTx(IVmLedger* l, RoundNum round, const Address& addr, const types::VtxRec& first) {
  if (l->HasAccountAtRound(addr, round)) return true;
  if (!first.Vtx || first.Vtx->Height != 0) return false;
  auto [tx, err] = l->GetRefTx(first.Vtx->RefLink.RefAddr, first.Vtx->RefLink.RefIndex, addr, round);
  if (err || !tx) return false;
  return tx->Type == types::TX_CREATE_CONTRACT || tx->Type == types::TX_CREATE_CONTRACT_FEE;
}

std::map<Address, std::vector<TxInfoToPropose>> VmEngineManager::processVmeRecvList(const Address& vmId) {
  std::map<Address, std::vector<TxInfoToPropose>> collection;
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return collection;
  std::vector<VmLeadRecvEntry> entries;
  // Matching entries are copied out first, so the rewinds and ClearFollow calls below do not run
  // in the middle of the enumeration.
  l->EnumConfirmedVmLeads([&](const VmLeadRecvEntry& e) {
    if (e.vmId != vmId || e.leadType == types::TX_LEAD_VTX || !e.vtx) return;
    entries.push_back(e);
  });
  for (const VmLeadRecvEntry& e : entries) {
    (void)pushVmeResultTx(e.receiver, e.vtx, [&](const VmCreatedTx& c) -> Error {
      if (c.err || !c.tx) {
        // The follow height has to be read before ClearFollow. If there is one, the account chain
        // is rewound to it.
        if (std::optional<types::TxHeight> follow = l->GetFollowHeight(e))
          (void)l->RewindAccountChain(e.receiver, *follow);
        l->ClearFollow(e);
        return c.err ? c.err : util::cerrors::New(util::cerrors::E_InvalidTx);
      }
      Error err = subProposeActivatedTx(e.receiver, c.tx, c.jumpLinkProof, nullptr, 0, {});
      // Only transactions proposed without error are collected. They were sent singly just above
      // and go out again as part of the account's list in processVmeResults.
      if (!err) collection[e.receiver].push_back(TxInfoToPropose{c.tx, c.jumpLinkProof});
      return err;
    });
  }
  return collection;
}

// Creates the activation, pushes it on the account chain and hands the outcome to cont. The early
// returns do not call cont, so in those cases its rewind and clearing do not happen either.
Error VmEngineManager::pushVmeResultTx(const Address& owner, const std::shared_ptr<types::VmTxState>& vtx,
                                       const std::function<Error(const VmCreatedTx&)>& cont) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l || !vtx) return util::cerrors::New(util::cerrors::E_NoVtx);
  const bool open = vtx->Height == 0;
  const RoundNum round = node->GetCurRound();
  auto [ref, err] = l->GetRefTx(vtx->RefLink.RefAddr, vtx->RefLink.RefIndex, owner, round);
  // The height of the vtx selects the kind: height 0 opens a contract and needs a create
  // transaction as reference, while height 3, say, needs a call transaction.
  const bool kindOk =
      ref && (open ? (ref->Type == types::TX_CREATE_CONTRACT || ref->Type == types::TX_CREATE_CONTRACT_FEE)
                   : (ref->Type == types::TX_CALL_CONTRACT || ref->Type == types::TX_CALL_CONTRACT_FEE));
  if (err || !kindOk) return util::cerrors::New(util::cerrors::E_WrongRefTxType);
  VmCreatedTx c = open ? l->CreateTxActivateOpenContract(round, owner, vtx->RefLink.RefAddr, ref, vtx)
                       : l->CreateTxActivateCallContract(round, owner, vtx->RefLink.RefAddr, ref, vtx);
  // A failed push is stored in the same field as a failed creation, so cont has one error to test,
  // even though c.tx may be set.
  if (!c.err && c.tx) c.err = node->PushContractTx(owner, c.tx, c.jumpLinkProof);
  return cont(c);
}

Error VmEngineManager::subProposeActivatedTx(const Address& owner, const types::TxPtr& tx, const JumpLinkProofPtr& jlp,
                                             const ledger::TxProofInfo* refProof, RoundNum refRound, Error incoming) {
  if (incoming) return incoming;
  if (types::VSign* slot = tx->GetVSignature()) {
    auto sk = node->GetHostValidateSecretKey();
    // The hash is taken before the slot is filled. A transaction without a signature slot skips
    // this block and is proposed as it is.
    auto hash = types::calculateTxHash(*tx, false);
    if (!hash.ok()) return hash.error();
    auto sign = types::SignByValidationKey(sk ? &*sk : nullptr, hash->Byte());
    if (!sign.ok()) return sign.error();
    *slot = *sign;
    // The signature has just changed the transaction, so a hash cached earlier must not be reused.
    tx->ClearHashCache();
  }
  return node->ProposeTx(owner, tx, jlp, refProof, refRound);
}

void VmEngineManager::processBlockRewards(const Address& vmId, const types::VmEngineBlock& block,
                                          std::map<Address, std::vector<TxInfoToPropose>>& collection) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return;
  std::map<Address, int64_t> table;
  // Weights add up per receiver: entries of 2 and 3 for the same address become 5.
  for (const types::VmReward& r : block.Rewards) table[r.Receiver] += r.Weight;
  const RoundNum round = node->GetCurRound();
  std::map<Address, types::TxHeight> rollbackInfo;
  // Every reward transaction of a contract, in creation (chain) order: a
  // contract paid twice in one block proposes both.
  std::map<Address, std::vector<TxInfoToPropose>> txListToPropose;
  Error err = l->CalculateVmeReward(
      vmId, block.Height, table,
      [&](const Address& contract, const Address& receiver, const types::Currency& amount) -> Error {
        VmCreatedTx c = l->CreateTxContractTransferReward(round, contract, receiver, amount, block.Height);
        if (c.err) return c.err;
        if (!c.tx) return util::cerrors::New(util::cerrors::E_InvalidTx);
        if (Error perr = node->PushContractTx(contract, c.tx, c.jumpLinkProof)) return perr;
        auto it = rollbackInfo.find(contract);
        // Keeps the lowest height pushed per contract. With rewards at heights 8 and 9, a rollback
        // goes to 8 and covers both.
        if (it == rollbackInfo.end() || c.tx->Height < it->second) rollbackInfo[contract] = c.tx->Height;
        txListToPropose[contract].push_back(TxInfoToPropose{c.tx, c.jumpLinkProof});
        return {};
      });
  // One failure cancels the rewards of the whole block: the contracts with a recorded push are
  // rewound and nothing reaches the collection.
  if (err) {
    for (const auto& [contract, height] : rollbackInfo) {
      Error rerr = l->RewindAccountChain(contract, height);
      util::assert::Should(!rerr, "rewind of %.4x to %d failed", contract, height);
    }
    return;
  }
  // Merged only after the whole calculation succeeded, and appended behind any activations of the
  // same account to keep chain order.
  for (auto& [contract, list] : txListToPropose)
    for (auto& t : list) collection[contract].push_back(std::move(t));
}

}  // namespace qc::node::vmemgr
