// Contract transaction lists signed by the proposing node, single contract
// transactions pushed after their jump-link check, committee proposals, and
// the hooks that connect the resolver to the traffic between shards.
#include "ledger/account/account.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::TxPtr;

namespace {

// Lists that start with one of these kinds are accepted only in the contract's home shard.
bool ctxIsNewAccountKind(types::TxType t) { return t == 0 || t == 1 || t == 32 || t == 39 || t == 45; }

}  // namespace

// Signs the list with the host's validation key, notes its transactions in the local mont list and
// relays it within the own shard. It fails before any side effect if the list is empty, there is
// no host or signing does not work.
Error InterShardTx::ProposeContractTxList(const Address& contract, const std::vector<ContractTxToPropose>& list) {
  if (list.empty()) return Error::Text("empty txs");
  auto host = node_->GetHost();
  if (!host) return Error::Text("no host");
  MsgProposeContractTxList msg;
  msg.TxOwner = contract;
  msg.Txs = list;
  msg.TxShard = node_->GetLocalShard();
  msg.Sender = *host;
  // The other fields must be set by now: the signature is made over these bytes, and
  // VerifyProposeContractTxList serializes the received message again to check it.
  Result<types::Bytes> signing = msg.Serialize();
  if (!signing.ok()) return signing.error();
  Result<types::VSign> sig = types::SignByValidationKey(node_->GetHostValidateSecretKey(), *signing);
  if (!sig.ok()) return sig.error();
  msg.Sign = *sig;
  auto l = ledger();
  for (const auto& e : list) {
    if (!e.Tx || !l) continue;
    // A transaction enters the mont list only if this node is selected for the contract and no
    // conflict is recorded at its height.
    if (selectedFor(types::ByteView(contract.data(), contract.size()), 16) &&
        !resolver_->Conflicts().IsInConflict(contract, e.Tx->Height))
      (void)l->GetMontList().InsertTx(contract, e.Tx);
  }
  network::NetFacade* f = facade();
  // Without a network facade the call still succeeds; the local inserts stand and nothing is sent.
  if (!f) return {};
  PayloadOf<MsgProposeContractTxList> p(msg);
  auto m = f->MakeMessageIM(MSG_PROPOSE_CONTRACT_TXLIST, &p, 0);
  if (!m.ok()) return m.error();
  if (Error err = (*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(node_->GetLocalShard())))
    return err;
  (void)resolver_->PropagateProposeTx(nullptr, 0, *list.back().Tx, *m, 0);
  return {};
}

// Decodes a list, relays it and hands it on for processing. A pulled message skips the relay and
// the check for the node's own lists, and goes straight to processing.
Error InterShardTx::OnReceiveProposeContractTxList(const network::PeerRef& peer, const network::MessagePtr& m,
                                                   types::NetworkTime arrival) {
  if (!m) return {};
  MsgProposeContractTxList msg;
  types::BytesReader r(m->Data.View());
  if (Error err = msg.Unmarshal(r)) return err;
  if (msg.Txs.empty()) return Error::Text("empty txs");
  if (!m->IsPulledMessage()) {
    auto host = node_->GetHost();
    // The node's own list has come back through the network and needs no second handling.
    if (host && msg.Sender == *host) return {};
    network::NetFacade* f = facade();
    const int64_t delay = f ? f->GetNetworkTime() - arrival : 0;
    // A list seen before is dropped; one handled more than 30 s after it
    // came is taken in unrelayed.
    if (resolver_->PropagateProposeTx(&peer, delay, *msg.Txs.back().Tx, m, 2) ==
        ConflictResolver::Relay::SeenBefore)
      return {};
  }
  return ProcessReceivedProposeContractTxList(peer, msg);
}

// The cheap checks come first: shard, home shard for new accounts, then sync state. Signature and
// contract code follow, and only then are transactions pushed. A list for another shard is dropped
// without an error.
Error InterShardTx::ProcessReceivedProposeContractTxList(const network::PeerRef& peer,
                                                         const MsgProposeContractTxList& msg) {
  if (msg.TxShard != node_->GetLocalShard() || msg.Txs.empty() || !msg.Txs.front().Tx) return {};
  auto l = ledger();
  if (!l) return {};
  const TxPtr& first = msg.Txs.front().Tx;
  if (ctxIsNewAccountKind(first->Type)) {
    ledger::world::WorldInfo* wi = node_->GetWorldInfo();
    if (!wi || wi->GetHomeShard(&msg.TxOwner) != node_->GetLocalShard())
      return util::cerrors::New(util::cerrors::E_HomeShardMismatch);
  }
  if (node_->IsInSync()) {
    // Peer and message are captured by value, and the whole method runs again after the sync, so
    // the shard and home shard checks are repeated against the newer state.
    node_->AddSyncCompleteCallback("", [this, peer, msg]() { (void)ProcessReceivedProposeContractTxList(peer, msg); });
    return {};
  }
  if (Error err = VerifyProposeContractTxList(msg)) return err;
  // The contract's code must be readable, except for a list that starts by opening the contract at
  // height 0, when the ledger may not have the code yet.
  if (!(first->Height == 0 && first->Type == types::TX_ACTIVATE_OPEN_CONTRACT)) {
    if (!l->GetContractCode(msg.TxOwner).ok()) return Error::Text("failed to identify vmId");
  }
  // Each listed transaction is pushed (its error is not passed on) and its
  // transfer time counted, all at the network time of the list's arrival.
  const types::TxHeight base = first->Height;
  network::NetFacade* f = facade();
  const types::NetworkTime now = f ? f->GetNetworkTime() : 0;
  for (const auto& e : msg.Txs) {
    if (!e.Tx) continue;
    pushListedContractTx(*l, msg.TxOwner, e, base);
    resolver_->RegisterTransferTime(now, e.Tx.get());
  }
  return {};
}

// Pushes one entry of a verified list. A transaction whose nonzero round is blocked by a consensus
// lock is left out; after a successful push it joins the mont list if this node is selected for
// the contract.
void InterShardTx::pushListedContractTx(ledger::Ledger& l, const Address& contract, const ContractTxToPropose& e,
                                        types::TxHeight base) {
  if (e.Tx->Round != 0 && l.IsBlockedByConsensusLock(e.Tx->Round)) return;
  Error err = resolver_->CheckNPushTxToLedger(contract, e.Tx, e.JumpLinkProof, base);
  if (!err) {
    if (selectedFor(types::ByteView(contract.data(), contract.size()), 16)) (void)l.GetMontList().InsertTx(contract, e.Tx);
    return;
  }
  const int code = ErrCode(err);
  // A missing parent or wrong position suggests a gap in the local chain, so the missing
  // transactions are asked for. Other errors end the attempt for this entry.
  if (code == util::cerrors::E_PushTx_NoParentTx || code == util::cerrors::E_WrongPosition)
    resolver_->CheckAndRequestMissingAccountTx(contract, e.Tx);
}

// One signature covers the whole list. It is checked with the key the sender had at the round of
// the first transaction, so that round decides which key counts.
Error InterShardTx::VerifyProposeContractTxList(const MsgProposeContractTxList& msg) {
  auto l = ledger();
  if (!l || msg.Txs.empty() || !msg.Txs.front().Tx) return Error::Text("invalid msg sign");
  auto [key, err] = l->GetAccountValidateKey(msg.Sender, msg.Txs.front().Tx->Round);
  if (err) return err;
  Result<types::Bytes> signing = msg.Serialize();
  if (!signing.ok()) return signing.error();
  if (!types::VerifyByValidationKey(&key, *signing, &msg.Sign))
    return types::GetVerifyErrorV("invalid msg sign", &key, &msg.Sign);
  return {};
}

// The jump link is checked before the resolver sees the transaction, so one with a failed proof
// can neither be pushed nor raise a conflict.
Error InterShardTx::PushContractTx(const Address& contract, const TxPtr& tx,
                                   const std::shared_ptr<types::HSMT::JumpLinkProof>& jumpLinkProof) {
  if (!tx) return Error::Text("invalid tx");
  if (!ledger::account::VerifyTxJumpLink(tx, jumpLinkProof.get()))
    return util::cerrors::New(util::cerrors::E_JumpLinkProofFailed);
  return resolver_->CheckConflictAndPushTxToLedger(contract, tx);
}

// Decodes a committee's proposal and gives it to ProcessProposeTx, together with a callback that
// decides on relay or drop. Shard test and relay therefore happen when the resolver runs the
// callback, not during decoding.
Error InterShardTx::OnReceiveCommitteeProposeTx(const network::MessagePtr& m) {
  if (!m) return {};
  auto msg = std::make_shared<MsgProposeTx>();
  types::BytesReader r(m->Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  if (!msg->Tx) return Error::Text("invalid tx");
  // Spread in the shard as an ordinary proposal, once per arrival window;
  // true drops the proposal.
  auto checkPropagation = [this, msg]() -> bool {
    network::NetFacade* f = facade();
    // A proposal counts as ours if it names the local shard or the sibling shard that the facade
    // reports; any other is dropped.
    bool ours = msg->TxShard == node_->GetLocalShard();
    if (!ours && f) {
      auto [has, sibling] = f->GetLocalSiblingShard();
      ours = has && sibling == msg->TxShard;
    }
    if (!ours) return true;
    network::MessagePtr relay;
    if (f) {
      PayloadOf<MsgProposeTx> p(*msg);
      auto made = f->MakeMessageIM(MSG_PROPOSE_TX, &p, 0);
      // An Error that tests false means success, so relay is set only if both building and
      // addressing worked. Otherwise it stays null, and PropagateProposeTx is still asked whether
      // the proposal was seen.
      if (made.ok() && !(*made)->SetProtocolTo((*made)->GetProtocol(), network::GetSingleRegion(node_->GetLocalShard())))
        relay = *made;
    }
    if (resolver_->PropagateProposeTx(nullptr, 0, *msg->Tx, relay, 2) == ConflictResolver::Relay::SeenBefore)
      return true;
    // Reached only by proposals not seen before, so repeats do not distort the average transfer
    // time.
    resolver_->RegisterTransferTime(msg->Tx.get());
    return false;
  };
  return resolver_->ProcessProposeTx(network::PeerRef{}, msg, 1, true, false, checkPropagation, nullptr);
}

// ---- hooks ----

ConflictResolver::PushHooks InterShardPushHooks(InterShardTx& ist, ConflictResolver::PushHooks base) {
  // Three hooks are replaced and the others in base pass through unchanged. They hold ist by
  // reference, so it must outlive their use by the resolver.
  base.NotifyTxToShard = [&ist](const Address& owner, const TxPtr& tx) { (void)ist.CheckAndNotifyTxToShard(tx, owner); };
  base.CheckShardTxProof = [&ist](const ledger::TxProofInfo& proof, std::function<Error()> onVerified) -> Error {
    // Both proofs are dereferenced below, so an incomplete one is refused here.
    if (!proof.Tx || !proof.AddrProof || !proof.TxProof) return Error::Text("invalid proof");
    ledger::store::ShardTxProofWithNegativeInfo p;
    p.Proof = {proof.ProofShard, proof.ProofRound, *proof.AddrProof, *proof.TxProof};
    return ist.CheckShardTxProof(proof.Owner, proof.Tx, p, std::move(onVerified), nullptr);
  };
  base.RequestLeadVtx = [&ist](const Address& owner, const types::RefTxInfo& ref) { (void)ist.RequestLeadVtx(owner, ref); };
  return base;
}

ConflictResolver::ConflictNoticeHooks InterShardConflictNoticeHooks(InterShardTx& ist, ConflictResolver& cr) {
  ConflictResolver::ConflictNoticeHooks h;
  // A withdrawal goes out with the transaction alone, while a conflict notice also needs a
  // competitor from the conflict record. ist and cr are held by reference and must outlive the
  // hook.
  h.SendToShard = [&ist, &cr](types::ShardNum shard, const Address& owner, const TxPtr& tx, bool withdraw) {
    if (!tx) return;
    MsgNotifyConflictToShard msg;
    msg.TxOwner = owner;
    msg.Tx = tx;
    if (!withdraw) {
      // The notice carries the competing transaction of the same height.
      Result<types::Digest> own = types::CalculateLinkHash(tx.get());
      if (resolver::ConflictInfo* rec = cr.Conflicts().Get(owner, tx->Height); rec && own.ok()) {
        for (const TxPtr& other : rec->AllTxs()) {
          if (!other || other->Height != tx->Height) continue;
          Result<types::Digest> ol = types::CalculateLinkHash(other.get());
          // Compared by link hash, not by pointer, so another copy of the same transaction is not
          // taken for its competitor.
          if (ol.ok() && *ol != *own) {
            msg.OtherTx = other;
            break;
          }
        }
      }
      // No competitor was found, so there is no conflict to show and nothing is sent.
      if (!msg.OtherTx) return;
    }
    PayloadOf<MsgNotifyConflictToShard> p(msg);
    (void)ist.BroadcastTo(shard, withdraw ? MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD : MSG_NOTIFY_CONFLICT_TO_SHARD, &p);
  };
  h.WhenOutgoing = [&ist](const Address& receiver, const std::function<void(types::ShardNum)>& onOutgoing) {
    (void)ist.ExecuteCallbackWhenAccountIsOutgoing(receiver, ist.CurrentRound(), onOutgoing);
  };
  return h;
}

// Builds the object and connects it with the resolver in both directions: it keeps cr as a plain
// pointer, and the resolver's hooks refer back to it. The caller owns the result and must keep it
// alive while the resolver can still call those hooks.
std::unique_ptr<InterShardTx> InitInterShardTx(INode* node, ConflictResolver* cr, ConflictResolver::PushHooks base) {
  auto ist = std::make_unique<InterShardTx>(
      node, cr, [cr](const Address& owner, const TxPtr& tx, const TxPtr& other) {
        if (tx && other) (void)cr->AddConflictInfo(owner, tx->Height, tx, other);
      });
  ist->RegisterHandlers();
  cr->SetPushHooks(InterShardPushHooks(*ist, std::move(base)));
  cr->SetConflictNoticeHooks(InterShardConflictNoticeHooks(*ist, *cr));
  return ist;
}

}  // namespace qc::node::txprocess::shardtx
