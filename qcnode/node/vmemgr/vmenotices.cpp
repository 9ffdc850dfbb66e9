// Contract transactions on their way to the engines: unconfirmed ones (514),
// confirmed executions (512) and revocations (513) with their shard proofs,
// the proofs that wait for a newer round state of their shard, and the
// contract leads of local receive lists.
#include "node/vmemgr/vmemgr.h"
#include "util/assert/assert.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::vmemgr {

namespace {

// Both receive handlers compare against this code. It marks the one verification error that makes
// a proof wait in a queue; other errors go straight back to the caller.
constexpr int vmeErrOutdatedRS = util::cerrors::E_OutdatedRS;

// Builds the smallest list an engine accepts: one address mapped to the given transactions. The
// vector is taken by value and moved in, so a caller passing {tx} gets a map with one entry
// holding one transaction.
vmengine::TxList vmeOneTxList(const Address& addr, std::vector<types::TxPtr> txs) {
  vmengine::TxList l;
  l.Map[addr] = std::move(txs);
  return l;
}

}  // namespace

// Only collects; nothing is sent until processUnconfirmedTxs runs. Transactions of one sender keep
// their order of arrival, and a null one is ignored, so the list never gains an empty entry here.
void VmEngineManager::RegisterUnconfirmedContractTx(const Address& sender, const types::TxPtr& tx) {
  if (tx) unconfirmedTxList.Map[sender].push_back(tx);
}

void VmEngineManager::processUnconfirmedTxs() {
  if (unconfirmedTxList.Map.empty()) return;
  vmengine::TxList list;
  // The swap empties the member before the membership check, so a node that is not a channel
  // member discards what it collected instead of letting it grow. A failed broadcast is logged and
  // the list is not put back.
  std::swap(list, unconfirmedTxList);
  if (!IsChannelMember()) return;
  msgPropagateUnconfirmedContractTxs msg;
  msg.txList = std::move(list);
  MarshalRef<msgPropagateUnconfirmedContractTxs> out(msg);
  if (Error err = BroadcastToContractRunners(MSG_PROPAGATE_UNCONFIRMED_CONTRACT_TXS, &out))
    logAt(3, "propagate unconfirmed contract txs: %s\n", err.text());
}

// Receiving side of processUnconfirmedTxs. These transactions carry no proof, so they are handed
// on unverified and go in through PutUnconfirmedContractTxList, apart from the confirmed path.
Error VmEngineManager::onReceivePropagateUnconfirmedContractTxs(types::ByteView payload) {
  msgPropagateUnconfirmedContractTxs msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  // The lookup may answer after this manager is gone. The callbacks therefore hold a weak
  // reference to life_ and check both the lock and the pointer inside before they touch the
  // manager.
  const std::weak_ptr<VmEngineManager*> w = life_;
  for (const auto& [sender, txs] : msg.txList.Map) {
    for (const auto& tx : txs) {
      getVmIdFromTx(
          tx,
          [w, sender = sender, tx](const Address* vmId) {
            auto p = w.lock();
            if (!p || !*p || !vmId) return;
            if (IVmEngine* e = (*p)->GetVmEngine(vmId)) e->PutUnconfirmedContractTxList(vmeOneTxList(sender, {tx}));
          },
          nullptr);
    }
  }
  return {};
}

// The shard sent along is that of the local ledger. The receiver verifies the proof against that
// shard and also uses it as the queue key, so without a ledger nothing can be sent.
void VmEngineManager::NotifyContractExecTx(const std::shared_ptr<ledger::store::TxListWithShardProof>& proof) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return;
  msgNotifyContractExecTx msg;
  msg.shard = l->GetShard();
  msg.txWithProof = proof;
  MarshalRef<msgNotifyContractExecTx> out(msg);
  if (Error err = BroadcastToContractRunners(MSG_NOTIFY_CONTRACT_EXEC_TX, &out))
    logAt(3, "notify contract exec tx: %s\n", err.text());
}

// The revoke travels with the transaction it revokes, because the receiver finds the engine
// through refTx and checks that the revoke really links to it.
void VmEngineManager::NotifyContractRevokeTx(const std::shared_ptr<ledger::store::TxListWithShardProof>& proof,
                                             const types::TxPtr& refTx) {
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return;
  msgNotifyContractRevokeTx msg;
  msg.shard = l->GetShard();
  msg.proof = proof;
  msg.refTx = refTx;
  MarshalRef<msgNotifyContractRevokeTx> out(msg);
  if (Error err = BroadcastToContractRunners(MSG_NOTIFY_CONTRACT_REVOKE_TX, &out))
    logAt(3, "notify contract revoke tx: %s\n", err.text());
}

// Reports two results that callers must both check: the error says whether verification could be
// carried out, ok says whether the proof held. A proof can fail with no error at all, and ok is
// false on the early return.
Error VmEngineManager::verifyPendingProof(types::ShardNum shard, const ledger::store::TxListWithShardProof* proof,
                                          bool& ok) {
  ok = false;
  IVmWorld* world = node->GetWorldInfo();
  if (!world || !proof) return Error::Text("failed to verify proof");
  auto [verified, err] = world->VerifyTxShardProof(shard, *proof);
  ok = verified;
  return err;
}

// Bounds what may wait for a newer round state, so that a peer cannot fill memory with proofs for
// unknown shards or far-off rounds. With a next validated round of 100 and a limit of N rounds
// ahead, check round 100+N still enters and 101+N does not.
bool VmEngineManager::admitPendingProof(types::ShardNum shard, RoundNum checkRound, size_t queued) {
  IVmWorld* world = node->GetWorldInfo();
  if (!world || shard < 0 || shard >= world->GetShardCount()) return false;
  const std::optional<RoundNum> next = world->GetLatestValidatedNextRound(shard);
  // With no validated round for the shard the base is 0. The 64-bit type keeps the sum below from
  // wrapping around.
  const uint64_t base = next ? static_cast<uint32_t>(*next) : 0;
  if (static_cast<uint32_t>(checkRound) > base + static_cast<uint32_t>(VmePendingProofMaxAheadRounds)) return false;
  // The count excludes the new proof, so a queue with one free place still takes it and then is
  // full.
  return queued < VmePendingProofMaxPerShard;
}

// Runs for fresh proofs and for those released from the queue, and expects them to be verified
// already. Address, transaction and round are copied out because the lookup may answer after the
// referenced proof has gone.
void VmEngineManager::processContractExecTx(const ledger::store::TxListWithShardProof& proof) {
  if (proof.Txs.size() != 1 || !proof.Txs.front()) return;
  const types::TxPtr tx = proof.Txs.front();
  const Address addr = proof.Addr;
  const RoundNum checkRound = proof.CheckRound;
  getVmIdFromTx(
      tx,
      [w = std::weak_ptr<VmEngineManager*>(life_), addr, tx, checkRound](const Address* vmId) {
        auto p = w.lock();
        if (!p || !*p || !vmId) return;
        if (IVmEngine* e = (*p)->GetVmEngine(vmId)) e->PutContractTxList(checkRound, vmeOneTxList(addr, {tx}));
      },
      nullptr);
}

// A proof ends in one of three ways: verified and handed on at once, queued because the round
// state is too old, or refused with an error. Queueing counts as success for the sender.
Error VmEngineManager::onReceiveNotifyContractExecTx(types::ByteView payload) {
  msgNotifyContractExecTx msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  if (!msg.txWithProof) return Error::Text("empty proof");
  if (msg.txWithProof->Txs.size() != 1 || !msg.txWithProof->Txs.front()) return Error::Text("invalid tx");
  bool ok = false;
  Error err = verifyPendingProof(msg.shard, msg.txWithProof.get(), ok);
  if (ErrCode(err) == vmeErrOutdatedRS) {
    // When the proof may not wait, the outdated error itself is returned.
    if (!admitPendingProof(msg.shard, msg.txWithProof->CheckRound, queuedFor(pendingProofs.contractExecTx, msg.shard)))
      return err;
    auto e = std::make_shared<pendingContractExecTxProofEntity>();
    // The entity is itself a proof, so only its base part is assigned. This is why
    // ProcessPendingProofs can verify the entity directly, while the other two queues go through a
    // proof member.
    static_cast<ledger::store::TxListWithShardProof&>(*e) = *msg.txWithProof;
    pendingProofs.contractExecTx.Add(msg.shard, std::move(e));
    return {};
  }
  if (err) return err;
  if (!ok) return Error::Text("failed to verify proof");
  processContractExecTx(*msg.txWithProof);
  return {};
}

// The engine is looked up from refTx, not from the revoke, but the list it receives holds the
// transactions of the proof under the proof's address.
void VmEngineManager::processContractRevokeTx(const ledger::store::TxListWithShardProof& proof,
                                              const types::TxPtr& refTx) {
  const Address addr = proof.Addr;
  const std::vector<types::TxPtr> txs = proof.Txs;
  getVmIdFromTx(
      refTx,
      [w = std::weak_ptr<VmEngineManager*>(life_), addr, txs](const Address* vmId) {
        auto p = w.lock();
        if (!p || !*p || !vmId) return;
        if (IVmEngine* e = (*p)->GetVmEngine(vmId)) e->PutRevokeTxList(vmeOneTxList(addr, txs));
      },
      nullptr);
}

Error VmEngineManager::onReceiveNotifyContractRevokeTx(types::ByteView payload) {
  msgNotifyContractRevokeTx msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  if (!msg.proof) return Error::Text("empty proof");
  if (msg.proof->Txs.size() != 1 || !msg.proof->Txs.front()) return util::cerrors::New(util::cerrors::E_InvalidTx);
  const types::TxPtr& revoke = msg.proof->Txs.front();
  if (revoke->Type != types::TX_REVOKE) return Error::Text("invalid revoke tx");
  const auto* body = dynamic_cast<const types::TxRevoke*>(revoke.get());
  // The link hash is recomputed from the refTx received and must equal the one inside the revoke.
  // Otherwise a valid revoke proof could be paired with an unrelated transaction and reach the
  // wrong engine.
  auto link = types::CalculateLinkHash(msg.refTx.get());
  if (!body || !msg.refTx || !link.ok() ||
      !std::equal(body->RefLink.RefLink.begin(), body->RefLink.RefLink.end(), link->begin()))
    return Error::Text("invalid refTx");
  bool ok = false;
  Error err = verifyPendingProof(msg.shard, msg.proof.get(), ok);
  // The link check has already passed here, so a queued entry needs only its shard proof verified
  // later. Both proof and refTx are kept for that.
  if (ErrCode(err) == vmeErrOutdatedRS) {
    if (!admitPendingProof(msg.shard, msg.proof->CheckRound, queuedFor(pendingProofs.contractRevokeTx, msg.shard)))
      return err;
    auto e = std::make_shared<pendingContractRevokeTxProofEntity>();
    e->proof = msg.proof;
    e->refTx = msg.refTx;
    pendingProofs.contractRevokeTx.Add(msg.shard, std::move(e));
    return {};
  }
  if (err) return err;
  if (!ok) return Error::Text("failed to verify proof");
  processContractRevokeTx(*msg.proof, msg.refTx);
  return {};
}

// Tries the waiting proofs of one shard again, blocks first, then executions, then revocations.
// For each queue the first callback verifies and the second does the work that the receive handler
// would have done at once.
void VmEngineManager::ProcessPendingProofs(types::ShardNum shard) {
  pendingProofs.vmeBlock.Process(
      shard, true,
      [this](types::ShardNum s, const std::shared_ptr<pendingVmeBlockProofEntity>& e) {
        bool ok = false;
        Error err = verifyPendingProof(s, e->proof.get(), ok);
        return std::make_pair(ok, err);
      },
      [this](const std::shared_ptr<pendingVmeBlockProofEntity>& e) { return processNotifiedVmEngineBlockProof(*e); });
  pendingProofs.contractExecTx.Process(
      shard, true,
      [this](types::ShardNum s, const std::shared_ptr<pendingContractExecTxProofEntity>& e) {
        bool ok = false;
        Error err = verifyPendingProof(s, e.get(), ok);
        return std::make_pair(ok, err);
      },
      [this](const std::shared_ptr<pendingContractExecTxProofEntity>& e) -> Error {
        processContractExecTx(*e);
        return {};
      });
  pendingProofs.contractRevokeTx.Process(
      shard, true,
      [this](types::ShardNum s, const std::shared_ptr<pendingContractRevokeTxProofEntity>& e) {
        bool ok = false;
        Error err = verifyPendingProof(s, e->proof.get(), ok);
        return std::make_pair(ok, err);
      },
      [this](const std::shared_ptr<pendingContractRevokeTxProofEntity>& e) -> Error {
        if (e->proof) processContractRevokeTx(*e->proof, e->refTx);
        return {};
      });
}

// Marks as outdated the proofs whose check round the shard has already reached, as well as entries
// without a proof. With a next validated round of 120, check round 120 is outdated and 121 still
// waits. If no round has been validated, nothing is touched.
void VmEngineManager::ClearPendingProofs(types::ShardNum shard) {
  IVmWorld* world = node->GetWorldInfo();
  if (!world) return;
  const std::optional<RoundNum> next = world->GetLatestValidatedNextRound(shard);
  if (!next) return;
  const RoundNum limit = *next;
  auto outdated = [limit](const ledger::store::TxListWithShardProof* p) { return !p || p->CheckRound <= limit; };
  pendingProofs.vmeBlock.Clear(shard, [&](const std::shared_ptr<pendingVmeBlockProofEntity>& e) {
    return outdated(e->proof.get());
  });
  pendingProofs.contractExecTx.Clear(shard, [&](const std::shared_ptr<pendingContractExecTxProofEntity>& e) {
    return outdated(e.get());
  });
  pendingProofs.contractRevokeTx.Clear(shard, [&](const std::shared_ptr<pendingContractRevokeTxProofEntity>& e) {
    return outdated(e->proof.get());
  });
}

// Collects the leads into one list per engine and delivers them only when every lead is settled,
// so each engine gets a single PutContractTxList call for the round. Account lookups may answer
// later, so the batch is shared by the callbacks.
void VmEngineManager::ActivateContractTxFromRecvList(RoundNum confirmedRound) {
  IVmLedger* l = node->GetLocalLedger();
  if (!HasVmEngine() || !l || !node->GetHost()) return;
  std::vector<ContractLeadEntry> leads = l->GetActivatableContractLeads(confirmedRound);
  if (leads.empty()) return;
  struct batch {
    size_t total = 0;
    size_t processed = 0;
    std::map<Address, vmengine::TxList> lists;  // engine id to its list
  };
  auto b = std::make_shared<batch>();
  // Must be set before the loop, since leads can be settled while the loop still runs and a
  // smaller total would deliver too early.
  b->total = leads.size();
  const std::weak_ptr<VmEngineManager*> w = life_;
  // Called exactly once per lead, whatever its outcome. Take three leads, a create, a call and
  // another type: the create and the other type bring the count to 2, and the answer to the call
  // brings it to 3 and triggers delivery.
  auto mark = [w, b, confirmedRound]() {
    b->processed++;
    util::assert::Should(b->processed <= b->total, "contract lead batch counted %d of %d", b->processed, b->total);
    if (b->processed > b->total) return;
    if (b->processed != b->total) return;
    auto p = w.lock();
    if (!p || !*p) return;
    for (auto& [vmId, list] : b->lists)
      if (IVmEngine* e = (*p)->GetVmEngine(&vmId)) e->PutContractTxList(confirmedRound, std::move(list));
  };
  for (const ContractLeadEntry& lead : leads) {
    const types::TxPtr tx = lead.tx;
    const Address sender = lead.sender;
    // A null transaction gets a kind that matches no contract type, so it ends in the last branch
    // and is merely counted.
    const types::TxType kind = tx ? tx->Type : types::TxType{-1};
    if (kind == types::TX_CREATE_CONTRACT || kind == types::TX_CREATE_CONTRACT_FEE) {
      auto [vmId, sysType, code] = types::GetContractCodeFromTx(tx.get());
      if (vmId) b->lists[*vmId].Map[sender].push_back(tx);
      mark();
    } else if (kind == types::TX_CALL_CONTRACT || kind == types::TX_CALL_CONTRACT_FEE) {
      const Address* target = types::GetTargetFromTx(tx.get());
      if (!target) {
        mark();
        continue;
      }
      // A request can end through its answer, its failure callback or a returned error. The shared
      // flag lets only the first of them count, as a double count would deliver the batch while
      // another lead is still open.
      auto once = std::make_shared<bool>(false);
      Error err = RequestContractAccountInfo(
          *target,
          [b, sender, tx, mark, once](const Address* vmId, const std::string&, const Address*) {
            if (*once) return;
            *once = true;
            if (vmId) b->lists[*vmId].Map[sender].push_back(tx);
            mark();
          },
          [mark, once]() {
            if (*once) return;
            *once = true;
            mark();
          });
      if (err && !*once) {
        *once = true;
        mark();
      }
    } else {
      // Leads of other types add nothing to the lists but must still be counted, or the batch
      // would never complete.
      mark();
    }
  }
}

// Direct path for one transaction to a known engine, which must exist here and have its account in
// the local ledger. In single mode the transaction goes to the engine's receive list, whose error
// is returned, and confirmedRound is not used.
Error VmEngineManager::PutTransactionToVme(const Address& vmId, RoundNum confirmedRound, const Address& sender,
                                           const types::TxPtr& tx) {
  IVmEngine* e = GetVmEngine(&vmId);
  if (!e) return Error::Text("VmeId not found");
  IVmLedger* l = node->GetLocalLedger();
  if (!l || !l->HasAccount(vmId)) return Error::Text("VME not activate");
  vmengine::TxList list = vmeOneTxList(sender, {tx});
  if (e->IsSingleMode()) return e->PutTransactionToRecvList(std::move(list));
  e->PutContractTxList(confirmedRound, std::move(list));
  return {};
}

}  // namespace qc::node::vmemgr
