// VM engine blocks: their spread to the runners and the holders of the
// VM-engine account (509), the results kept per engine and height, the
// in-progress results handed to newcomers (510) and the proofs of confirmed
// TX_VME_BLOCK transactions (507).
#include <algorithm>

#include "node/vmemgr/vmemgr.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::vmemgr {

namespace {

using ResultList = std::vector<std::shared_ptr<vmeResultItem>>;

// Orders by engine address first and height second, so the items of one engine lie side by side
// with rising heights. The pending and done lists must keep this order, because lookups and insert
// positions in both are found by binary search.
bool vmeItemLess(const std::shared_ptr<vmeResultItem>& a, const vmIdBlkHeightPair& k) {
  const int c = a->key.VmeId.Compare(k.VmeId);
  return c < 0 || (c == 0 && a->key.BlockHeight < k.BlockHeight);
}

// Removes the records whose state does not lead through its proof to the
// block's root (a record without a proof passes only when its hash is the
// root), with sort also orders each account's records by height, and drops
// accounts left empty.
vmengine::VtxRecList vmeCleanVtxList(const vmengine::VtxRecList& in, const types::Digest& root, bool sort) {
  // The input is left as it is and a new list is built, so a caller may pass a list it still
  // holds.
  vmengine::VtxRecList out;
  for (const auto& [addr, list] : in.Map) {
    std::vector<std::shared_ptr<types::VtxRec>> kept;
    for (const auto& rec : list) {
      // Null records and records without a Vtx must go first: the hash below and the height
      // comparison in the sort both read through these pointers.
      if (!rec || !rec->Vtx) continue;
      auto h = rec->Vtx->CalculateHash();
      // A record whose hash cannot be calculated is dropped like one that fails its proof; it does
      // not make the whole list fail.
      if (!h.ok()) continue;
      const bool ok = rec->Proof ? rec->Proof->VerifyProof(*h, root, false) : *h == root;
      if (ok) kept.push_back(rec);
    }
    if (kept.empty()) continue;
    // The stable sort keeps records of equal height in their incoming order: heights 7, 5a, 5b
    // become 5a, 5b, 7. The receive path passes sort as false and leaves the ordering to
    // addVmeResult, which cleans the list once more.
    if (sort)
      std::stable_sort(kept.begin(), kept.end(),
                       [](const auto& a, const auto& b) { return a->Vtx->Height < b->Vtx->Height; });
    out.Map[addr] = std::move(kept);
  }
  return out;
}

// The digest of the serialized block tells results of the same engine and height apart. A repeated
// copy gives the same digest and is merged by addVmeResult, while a block with other bytes is
// stored as a result of its own.
Result<types::Digest> vmeBlockKey(const types::VmEngineBlock& block) {
  types::Buffer b;
  if (Error err = block.Write(b)) return err;
  return types::GetDigest(b.View());
}

// Looks at the first transaction only and copies the block out, so the result does not depend on
// how long the proof lives. An empty list, a null entry or another transaction type gives null. It
// checks no proof; onReplyInProgressVmeResults does that as a separate step.
std::shared_ptr<types::VmEngineBlock> vmeBlockOfProof(const ledger::store::TxListWithShardProof& proof) {
  if (proof.Txs.empty() || !proof.Txs.front()) return nullptr;
  const auto* tx = dynamic_cast<const types::TxVmEngineBlock*>(proof.Txs.front().get());
  if (!tx) return nullptr;
  return std::make_shared<types::VmEngineBlock>(tx->Block);
}

}  // namespace

// The binary search gives the first item not below the key, which may belong to a later height or
// another engine, so equality has to be tested. With heights 3 and 8 held, a search for 5 lands on
// 8 and returns null.
std::shared_ptr<vmeResultItem> VmEngineManager::findItem(ResultList& list, const vmIdBlkHeightPair& key) const {
  auto it = std::lower_bound(list.begin(), list.end(), key, vmeItemLess);
  return it != list.end() && (*it)->key == key ? *it : nullptr;
}

// ---------------------------------------------------------------------------
// Sending and receiving blocks

void VmEngineManager::putBlock(const Address& vmId, const types::VmEngineBlock& block, vmengine::VtxRecList vtxList,
                               const Address& signer, const types::VSign& sign) {
  // The signature that receivers check covers the serialized block, not the record list. The
  // records are tied to the block in another way: each must lead to the block's RootHash.
  msgPropagateVmeBlockWithVtx msg;
  msg.vmId = vmId;
  msg.block = std::make_shared<types::VmEngineBlock>(block);
  msg.vtxList = std::move(vtxList);
  msg.signer = signer;
  msg.sign = sign;
  MarshalRef<msgPropagateVmeBlockWithVtx> out(msg);
  if (Error err = BroadcastToContractRunners(MSG_PROPAGATE_VMEBLOCK_WITH_VTX, &out))
    logAt(3, "putBlock: broadcast failed: %s\n", err.text());
}

Error VmEngineManager::onReceivePropagateVmeBlockWithVtx(types::ByteView payload) {
  if (node->IsInSync()) {
    // syncReplays counts the waiting replays and is shared with onConfirmVmeEngineBlock, so both
    // together stay within VmeMaxSyncReplays. A block over the limit is logged and dropped, and
    // the call still returns no error.
    if (syncReplays >= VmeMaxSyncReplays) {
      logAt(3, "VM engine block dropped while syncing: %d wait already\n", syncReplays);
      return {};
    }
    syncReplays++;
    // The payload is only a view, so its bytes are copied for the later call. The weak pointer
    // turns the callback into a no-op once the manager is gone. The counter goes down before the
    // replay, so a replay that meets another sync can take a place again.
    node->AddSyncCompleteCallback("", [w = std::weak_ptr<VmEngineManager*>(life_),
                                       data = types::Bytes(payload.begin(), payload.end())]() {
      auto p = w.lock();
      if (!p || !*p) return;
      (*p)->syncReplays--;
      (void)(*p)->onReceivePropagateVmeBlockWithVtx(data);
    });
    return {};
  }
  auto msg = std::make_shared<msgPropagateVmeBlockWithVtx>();
  types::BytesReader r(payload);
  if (Error err = msg->Read(r)) return err;
  // This test must precede the cleaning step, which reads RootHash through the block pointer.
  if (!msg->block) return Error::Text("invalid vme block");
  msg->vtxList = vmeCleanVtxList(msg->vtxList, msg->block->RootHash, false);
  handleBlockMessage(msg, 0);
  return {};
}

// First of two asynchronous gates: here the signer's key and signature, then in checkBlockSigner
// the signer's right to publish. The message is shared so that it lives through both. The count
// starts at 0 and an expiry repeats the lookup while trial is below VmeMaxTrial, so with a limit
// of 3 it runs at most four times.
void VmEngineManager::handleBlockMessage(const std::shared_ptr<msgPropagateVmeBlockWithVtx>& msg, int trial) {
  const std::weak_ptr<VmEngineManager*> w = life_;
  Error err = node->RequestAccountValidateKey(
      msg->signer, node->GetRound(),
      [w, msg](const types::VPublicKey* pk) -> Error {
        // A signer without a validation key ends the handling quietly, with neither an error nor
        // another trial.
        if (!pk) return {};
        types::Buffer b;
        // The signature is checked over the block as Write serializes it here, not over the
        // received bytes, so the sender must have signed the same form.
        if (Error err = msg->block->Write(b)) return err;
        if (!types::VerifyByValidationKey(pk, b.View(), &msg->sign)) return Error::Text("failed to verify the signature");
        auto p = w.lock();
        // The second gate counts its own trials from 0, whatever the key lookup used up.
        if (p && *p) (*p)->checkBlockSigner(msg, 0);
        return {};
      },
      [w, msg, trial]() {
        auto p = w.lock();
        if (p && *p && trial < VmeMaxTrial) (*p)->handleBlockMessage(msg, trial + 1);
      });
  if (err) logAt(3, "VM engine block: key lookup failed: %s\n", err.text());
}

// Runs after the signature has been verified and decides whether this signer may publish for the
// engine: the creator for a "PREVM" engine, a contract runner of the current round for other
// types. A block that fails is dropped without a message.
void VmEngineManager::checkBlockSigner(const std::shared_ptr<msgPropagateVmeBlockWithVtx>& msg, int trial) {
  const std::weak_ptr<VmEngineManager*> w = life_;
  // The creator decides a "PREVM" block; it is trusted only from the
  // engine's configuration, the local ledger or the cache (which holds only
  // what the local ledger gave).
  std::optional<Address> trustedCreator;
  if (const VmeConfig* cfg = GetVmeConfig(msg->vmId); cfg && cfg->Creator != Address{}) trustedCreator = cfg->Creator;
  IVmLedger* l = node->GetLocalLedger();
  IVmWorld* world = node->GetWorldInfo();
  // This has to be settled before the request, because the callback cannot see where its answer
  // came from. The two conditions match the cases in which RequestContractAccountInfo answers
  // without the network: a cached entry, or an account whose home is this shard.
  const bool localAnswer = cachedAccInfo(msg->vmId) != nullptr ||
                           (l && world && world->CalculateHomeShard(msg->vmId) == l->GetShard());
  Error err = RequestContractAccountInfo(
      msg->vmId,
      [w, msg, trustedCreator, localAnswer](const Address* vmId, const std::string& sysType, const Address* creator) {
        auto p = w.lock();
        if (!p || !*p) return;
        VmEngineManager* m = *p;
        if (sysType == "PREVM") {
          std::optional<Address> c = trustedCreator;
          if (!c && localAnswer && creator) c = *creator;
          // With no creator in the configuration and an answer from another shard, c stays empty
          // and the block is dropped, even if that answer names the signer as creator.
          if (!c || *c != msg->signer) return;
        } else if (!m->node->IsContractRunnerNode(msg->signer, m->node->GetRound())) {
          return;
        }
        m->processReceivedBlock(msg->vmId, *msg->block, msg->vtxList);
      },
      [w, msg, trial]() {
        auto p = w.lock();
        if (p && *p && trial < VmeMaxTrial) (*p)->checkBlockSigner(msg, trial + 1);
      });
  if (err) logAt(3, "VM engine block: account information failed: %s\n", err.text());
}

void VmEngineManager::processReceivedBlock(const Address& vmId, const types::VmEngineBlock& block,
                                           const vmengine::VtxRecList& list) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return;
  const RoundNum round = node->GetCurRound();
  // A result that could not be stored goes no further: it is neither proposed as a transaction nor
  // handed to processVmeResults.
  if (!addVmeResult(vmId, block, list, round)) return;
  if (l->HasAccount(vmId)) {
    // Height 0 places the search at the engine's first pending item, and the loop runs until the
    // address changes. With heights 4, 5 and 6 pending, the arrival of 6 proposes all three again,
    // not just the new one.
    const vmIdBlkHeightPair lo{vmId, 0};
    auto it = std::lower_bound(vmeResults.pending.begin(), vmeResults.pending.end(), lo, vmeItemLess);
    // The blocks are copied out first, so no iterator into pending is in use while the ledger and
    // the node are called.
    std::vector<types::VmEngineBlock> blocks;
    for (; it != vmeResults.pending.end() && (*it)->key.VmeId == vmId; ++it)
      for (const auto& r : (*it)->results) blocks.push_back(r->block);
    for (const auto& b : blocks) {
      VmCreatedTx c = l->CreateTxVmEngineBlock(round, vmId, b);
      // A block for which the ledger creates no transaction is passed over, and the remaining ones
      // are still proposed.
      if (c.err || !c.tx) continue;
      (void)node->ProposeTx(vmId, c.tx, c.jumpLinkProof, nullptr, 0);
    }
  }
  processVmeResults(vmId, block);
}

// Returns true when pending holds the block afterwards, be it new or a repeat. It returns false
// when the list or the item is full, the block cannot be serialized, or the result cannot be made
// or inserted. The records are filtered and sorted here, so callers may pass them in any order.
bool VmEngineManager::addVmeResult(const Address& vmId, const types::VmEngineBlock& block,
                                   const vmengine::VtxRecList& list, RoundNum recvRound) {
  vmengine::VtxRecList cleaned = vmeCleanVtxList(list, block.RootHash, true);
  auto key = vmeBlockKey(block);
  if (!key.ok()) return false;
  const vmIdBlkHeightPair ik{vmId, block.Height};
  auto it = std::lower_bound(vmeResults.pending.begin(), vmeResults.pending.end(), ik, vmeItemLess);
  if (it == vmeResults.pending.end() || (*it)->key != ik) {
    boundPending();
    // Still being full means that boundPending found too few activated copies to drop. The
    // newcomer is then refused, so that no height awaiting activation is pushed out.
    if (vmeResults.pending.size() >= VmePendingMaxItems) {
      logAt(3, "VM engine result of height %d dropped: %d pending\n", block.Height, vmeResults.pending.size());
      return false;
    }
    auto item = std::make_shared<vmeResultItem>();
    item->key = ik;
    auto r = vmeResult::Make(block, static_cast<types::TxRoundNum>(recvRound), std::move(cleaned));
    if (!r.ok()) return false;
    item->results.push_back(*r);
    // boundPending may have replaced the whole vector, which leaves the iterator of the first
    // search invalid. The position is therefore searched again before the insert.
    it = std::lower_bound(vmeResults.pending.begin(), vmeResults.pending.end(), ik, vmeItemLess);
    vmeResults.pending.insert(it, std::move(item));
    return true;
  }
  // For a block already held only the records can bring something new, so they are merged. Its
  // recvRound is not touched, and a repeat does not put off the proof request that
  // checkVmeBlockProof bases on it.
  if (auto existing = (*it)->Find(*key)) {
    MergeVtxRecList(existing->vtxList, cleaned);
    return true;
  }
  // Different blocks of the same engine and height are kept side by side, up to this limit.
  if ((*it)->results.size() >= VmePendingMaxResultsPerItem) return false;
  auto r = vmeResult::Make(block, static_cast<types::TxRoundNum>(recvRound), std::move(cleaned));
  return r.ok() && (*it)->Insert(*r);
}

void VmEngineManager::boundPending() {
  if (vmeResults.pending.size() < VmePendingMaxItems) return;
  // Make room by dropping copies of heights already activated, oldest
  // first; heights not yet activated stay.
  std::vector<size_t> copies;
  for (size_t i = 0; i < vmeResults.pending.size(); ++i)
    if (findItem(vmeResults.done, vmeResults.pending[i]->key)) copies.push_back(i);
  // An item is as old as its earliest received result. One without results yields UINT32_MAX and
  // so is dropped last among the copies.
  auto firstRound = [&](size_t i) {
    uint32_t r = UINT32_MAX;
    for (const auto& x : vmeResults.pending[i]->results) r = std::min<uint32_t>(r, x->recvRound);
    return r;
  };
  std::stable_sort(copies.begin(), copies.end(), [&](size_t a, size_t b) { return firstRound(a) < firstRound(b); });
  // The extra one leaves room for the caller's insert: with a limit of 100 and 100 items held, one
  // is dropped. The early return above guarantees that the subtraction does not wrap.
  const size_t drop = std::min(copies.size(), vmeResults.pending.size() - VmePendingMaxItems + 1);
  // Marking by index and rebuilding in one pass keeps the collected indices valid and the
  // remaining items in sorted order.
  std::vector<bool> gone(vmeResults.pending.size(), false);
  for (size_t i = 0; i < drop; ++i) gone[copies[i]] = true;
  ResultList kept;
  for (size_t i = 0; i < vmeResults.pending.size(); ++i)
    if (!gone[i]) kept.push_back(vmeResults.pending[i]);
  vmeResults.pending = std::move(kept);
}

void VmEngineManager::pruneOldVmeResults(RoundNum round) {
  const uint32_t now = static_cast<uint32_t>(round);
  // The keep time is added to recvRound, not subtracted from now, so low round numbers do not
  // wrap. With a keep time of 10, a result of round 50 stays through round 60 and goes in round
  // 61.
  auto aged = [now](const std::shared_ptr<vmeResult>& r) { return r->recvRound + VmeDoneKeepRounds < now; };
  for (auto& item : vmeResults.done) std::erase_if(item->results, aged);
  // Emptied items must go too, or findItem would go on reporting their height as done.
  std::erase_if(vmeResults.done, [](const auto& item) { return item->results.empty(); });
}

// ---------------------------------------------------------------------------
// Block proofs

void VmEngineManager::checkVmeBlockProof(RoundNum round) {
  // Together with the strict comparison below this skips fresh results: one received in round 10
  // is not asked for in round 11 (10 < 10 fails) but is in round 12 (10 < 11).
  const uint32_t limit = static_cast<uint32_t>(round) - 1;
  struct ask {
    Address vmId;
    types::VmEngineBlock block;
  };
  // The questions are copied out first, so the requests start only after the loops over pending
  // have ended.
  std::vector<ask> asks;
  for (const auto& item : vmeResults.pending)
    for (const auto& r : item->results)
      if (r->recvRound < limit) asks.push_back({item->key.VmeId, r->block});
  for (const auto& a : asks) {
    node->RequestVmEngineBlockProof(
        a.vmId, a.block,
        [w = std::weak_ptr<VmEngineManager*>(life_), vmId = a.vmId](
            types::ShardNum shard, std::shared_ptr<ledger::store::TxListWithShardProof> proof) {
          auto p = w.lock();
          if (!p || !*p || !proof) return;
          auto block = vmeBlockOfProof(*proof);
          if (!block) return;
          (*p)->onConfirmVmeEngineBlock(vmId, *block, shard, proof);
        },
        [](Error) {});
  }
}

void VmEngineManager::onConfirmVmeEngineBlock(const Address& vmId, const types::VmEngineBlock& block,
                                              types::ShardNum shard,
                                              const std::shared_ptr<ledger::store::TxListWithShardProof>& proof) {
  if (!node->IsInSync()) return;
  if (syncReplays >= VmeMaxSyncReplays) return;
  syncReplays++;
  node->AddSyncCompleteCallback("", [w = std::weak_ptr<VmEngineManager*>(life_), vmId, block, shard, proof]() {
    auto p = w.lock();
    if (!p || !*p) return;
    (*p)->syncReplays--;
    (*p)->onConfirmVmeEngineBlock(vmId, block, shard, proof);
  });
}

void VmEngineManager::makeAndShareVmeBlockProof(
    RoundNum round, const std::vector<std::shared_ptr<ledger::roundstate::VmeBlockEvent>>& events) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l || events.empty()) return;
  // The validated account hash of the round is what the proofs are checked against, so without it
  // nothing is made or sent.
  const std::optional<types::Digest> acctHash = l->GetValidatedAccountHash(round);
  if (!acctHash) return;
  msgNotifyVmEngineBlockProof msg;
  msg.shard = l->GetShard();
  for (const auto& ev : events) {
    if (!ev || !l->HasAccount(ev->VmeId)) continue;
    vmeBlockProofPair pair;
    pair.vmId = ev->VmeId;
    for (auto it = ev->TxList.rbegin(); it != ev->TxList.rend(); ++it) {
      const auto* tx = dynamic_cast<const types::TxVmEngineBlock*>(it->get());
      if (!tx) continue;
      auto proof = l->GenerateTxShardProof(ev->VmeId, tx->Height, 1, round);
      if (!proof.ok()) continue;
      auto p = std::make_shared<ledger::store::TxListWithShardProof>(std::move(*proof));
      // A proof made here is checked like any other before it is used or shared. One that fails is
      // left out, and the rest still go out.
      auto [ok, err] = p->Verify(*acctHash);
      if (!ok || err) continue;
      onConfirmVmeEngineBlock(ev->VmeId, tx->Block, msg.shard, p);
      pair.proofs.push_back(std::move(p));
    }
    msg.data.push_back(std::move(pair));
  }
  if (msg.data.empty()) return;
  std::sort(msg.data.begin(), msg.data.end(), [](const auto& a, const auto& b) { return a.vmId.Compare(b.vmId) < 0; });
  MarshalRef<msgNotifyVmEngineBlockProof> out(msg);
  if (Error err = BroadcastToContractRunners(MSG_NOTIFY_VMEBLOCK_PROOF, &out))
    logAt(3, "share VM engine block proofs: %s\n", err.text());
}

Error VmEngineManager::onReceiveNotifyVmEngineBlockProof(types::ByteView payload) {
  msgNotifyVmEngineBlockProof msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  IVmWorld* world = node->GetWorldInfo();
  for (const auto& pair : msg.data) {
    for (const auto& proof : pair.proofs) {
      if (!proof || proof->Txs.empty() || !proof->Txs.front() || proof->Txs.front()->Type != types::TX_VME_BLOCK)
        return util::cerrors::New(util::cerrors::E_InvalidTxType);
      if (!world) return Error::Text("verifyTxProof failed");
      auto [ok, err] = world->VerifyTxShardProof(msg.shard, *proof);
      // E_OutdatedRS is no verdict on the proof, so it must be caught before the general error
      // test, which would end the whole message. The proof is queued under its shard if
      // admitPendingProof allows. Either way the break skips the rest of this pair only, and the
      // next pair is still read.
      if (ErrCode(err) == util::cerrors::E_OutdatedRS) {
        if (!admitPendingProof(msg.shard, proof->CheckRound, queuedFor(pendingProofs.vmeBlock, msg.shard))) break;
        auto e = std::make_shared<pendingVmeBlockProofEntity>();
        e->shard = msg.shard;
        e->proof = proof;
        pendingProofs.vmeBlock.Add(msg.shard, std::move(e));
        break;
      }
      if (err) return err;
      if (!ok) return Error::Text("verifyTxProof failed");
      pendingVmeBlockProofEntity e;
      e.shard = msg.shard;
      e.proof = proof;
      (void)processNotifiedVmEngineBlockProof(e);
    }
  }
  return {};
}

Error VmEngineManager::processNotifiedVmEngineBlockProof(const pendingVmeBlockProofEntity& e) {
  if (!e.proof) return {};
  auto block = vmeBlockOfProof(*e.proof);
  if (!block) return {};
  // The engine address comes from the proof itself, not from the pair that carried it in the
  // message.
  onConfirmVmeEngineBlock(e.proof->Addr, *block, e.shard, e.proof);
  return {};
}

// ---------------------------------------------------------------------------
// In-progress results

void VmEngineManager::RequestInProgressVmeResults(int trial) {
  const std::weak_ptr<VmEngineManager*> w = life_;
  struct emptyRequest final : network::IMarshal {
    Error Marshal(types::Writer&) const override { return {}; }
  } req;
  Error err = SendQueryToContractRunners(
      MSG_REQUEST_INPROGRESS_VME_RESULTS, &req,
      [w](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload, network::WaitEvent) -> Error {
        auto p = w.lock();
        return p && *p ? (*p)->onReplyInProgressVmeResults(payload) : Error{};
      },
      [w, trial](int answerCount, int, network::WaitEvent) {
        auto p = w.lock();
        if (p && *p) (*p)->onInProgressExpire(trial, answerCount);
      });
  if (err) logAt(3, "RequestInProgressVmeResults: %s\n", err.text());
}

void VmEngineManager::onInProgressExpire(int trial, int answerCount) {
  // Only complete silence leads to another request; a single answer ends the series, and so does
  // reaching VmeMaxTrial.
  if (answerCount == 0 && trial < VmeMaxTrial) RequestInProgressVmeResults(trial + 1);
}

Error VmEngineManager::onReceiveRequestInProgressVmeResults(const network::ReplyKey& key) {
  network::NetFacade* net = node->GetNetFacade();
  // With nothing to offer, the node sends no answer instead of an empty one, so it does not count
  // towards the asker's answerCount and cannot end its retries.
  if (!net || (vmeResults.pending.empty() && vmeResults.done.empty())) return {};
  const std::optional<Address> host = node->GetHost();
  IVmWorld* world = node->GetWorldInfo();
  if (!host || !world || !world->IsReliableNodeHost(*host, node->GetRound())) return {};
  msgReplyInProgressVmeResults ans;
  ans.pending = vmeResults.pending;
  ans.done = vmeResults.done;
  MarshalRef<msgReplyInProgressVmeResults> out(ans);
  return net->SendAnswer(key, &out);
}

Error VmEngineManager::onReplyInProgressVmeResults(types::ByteView payload) {
  msgReplyInProgressVmeResults ans;
  types::BytesReader r(payload);
  if (Error err = ans.Read(r)) return err;
  const RoundNum round = node->GetCurRound();
  // At most as many results of an answer are looked at as pending may hold.
  size_t budget = VmePendingMaxItems;
  // Pending results: the key is taken again from the block and every record
  // must lead to the block's root; they join the own pending list like a
  // received copy (activation still needs a signed block).
  for (const auto& item : ans.pending) {
    if (!item) continue;
    for (const auto& res : item->results) {
      if (budget == 0) break;
      // A block whose height differs from its item's key is skipped before the budget is charged.
      if (!res || res->block.Height != item->key.BlockHeight) continue;
      budget--;
      (void)addVmeResult(item->key.VmeId, res->block, res->vtxList, round);
    }
  }
  // Done results: each joins the own done list only once the holders of
  // the engine account prove the block's transaction.
  for (const auto& item : ans.done) {
    if (!item) continue;
    for (const auto& res : item->results) {
      // The budget is shared with the pending loop above, which is served first. With a limit of
      // 100 and 70 pending results looked at, 30 remain for done ones.
      if (budget == 0) break;
      if (!res || res->block.Height != item->key.BlockHeight) continue;
      if (findItem(vmeResults.done, item->key)) continue;  // already known as done
      budget--;
      const vmIdBlkHeightPair ik = item->key;
      const types::VmEngineBlock block = res->block;
      vmengine::VtxRecList cleaned = vmeCleanVtxList(res->vtxList, block.RootHash, true);
      // The result's age starts with this node's current round, not with the round the sender
      // noted, so pruneOldVmeResults counts from the time it was learned here.
      auto recvRound = static_cast<types::TxRoundNum>(round);
      node->RequestVmEngineBlockProof(
          ik.VmeId, block,
          [w = std::weak_ptr<VmEngineManager*>(life_), ik, block, cleaned = std::move(cleaned), recvRound](
              types::ShardNum shard, std::shared_ptr<ledger::store::TxListWithShardProof> proof) {
            auto p = w.lock();
            if (!p || !*p || !proof || proof->Addr != ik.VmeId) return;
            auto proven = vmeBlockOfProof(*proof);
            // The proof must name the same engine and carry exactly the offered block; only then
            // is it worth verifying against the shard.
            if (!proven || !proven->Equal(block)) return;
            IVmWorld* world = (*p)->node->GetWorldInfo();
            if (!world) return;
            auto [ok, err] = world->VerifyTxShardProof(shard, *proof);
            if (!ok || err) return;
            auto made = vmeResult::Make(block, recvRound, cleaned);
            if (!made.ok()) return;
            auto& done = (*p)->vmeResults.done;
            // The list is searched again because it may have changed while the proof was under
            // way, for instance through another answer for the same height. An existing item takes
            // the result in, so a key does not appear twice.
            if (auto existing = (*p)->findItem(done, ik)) {
              existing->Insert(*made);
              return;
            }
            auto fresh = std::make_shared<vmeResultItem>();
            fresh->key = ik;
            fresh->results.push_back(*made);
            done.insert(std::lower_bound(done.begin(), done.end(), ik, vmeItemLess), std::move(fresh));
          },
          [](Error) {});
    }
  }
  return {};
}

}  // namespace qc::node::vmemgr
