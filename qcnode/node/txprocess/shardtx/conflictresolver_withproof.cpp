// Transfers with their proofs to the receiver's shard, confirmations inside
// one shard, and receive-info proofs back to the sender's shard.
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "node/txprocess/shardtx/recvproofledger.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::ShardNum;
using types::TxPtr;

namespace {

// Keeps the leading bytes of a digest, as many as a ShortDigest holds, so that a full link hash
// can be compared with the RefLink a transaction carries.
types::ShortDigest wpShort(const types::Digest& d) {
  types::ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

std::string wpHex(types::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The shard count falls back to 1 when there is no world info or it counts no shards, so a count
// of zero is never passed on.
ShardNum wpHomeShard(INode* node, const Address& a) {
  ledger::world::WorldInfo* wi = node->GetWorldInfo();
  return ledger::world::CalculateHomeShard(a, wi && wi->GetShardInfoCount() > 0 ? wi->GetShardInfoCount() : 1);
}

}  // namespace

// Copies the entry, because the callbacks of the pointer overload may run after the caller's
// reference has gone. A proof that check writes into the caller's own object does not reach this
// copy; a check that fills in the proof needs the pointer overload.
Error InterShardTx::NotifyTxWithProofToShard(const ledger::TxProofInfo& entry,
                                             std::function<bool(ShardNum)> check) {
  return NotifyTxWithProofToShard(std::make_shared<ledger::TxProofInfo>(entry), std::move(check));
}

// Finds the shard that works on the receiver's account and sends the transfer with its proof there
// or, when that shard is this one, brings the local receive list up to date. A missing entry,
// transaction or target counts as nothing to do and gives no error.
Error InterShardTx::NotifyTxWithProofToShard(const ledger::TxProofInfoPtr& entry,
                                             std::function<bool(ShardNum)> check) {
  if (!entry || !entry->Tx) return {};
  const Address* target = types::GetTargetFromTx(entry->Tx.get());
  if (!target) return {};
  const Address to = *target;
  // This snapshot holds the proof as it was before check ran. The local branches below use it,
  // while sendTo reads the live entry.
  const ledger::TxProofInfo e = *entry;
  // The destination check may make the proof in the entry itself: the proof
  // sent is read from the entry after it.
  auto sendTo = [this, entry, check](ShardNum s) -> Error {
    if (check && !check(s)) return {};
    const ledger::TxProofInfo& now = *entry;
    // Both halves of the proof are needed; with either one missing nothing is sent and the caller
    // sees success.
    if (!now.AddrProof || !now.TxProof) return {};
    ledger::store::AddrTxCombinedProof p{now.ProofShard, now.ProofRound, *now.AddrProof, *now.TxProof};
    return NotifyTxWithProofTo(now.Owner, s, now.Tx, p, now.Sources);
  };
  return node_->RequestAccountWorkingShard(
      to, node_->GetRound(), true,
      [this, to, e, sendTo](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        const ShardNum local = node_->GetLocalShard();
        auto l = ledger();
        if (!ws) {
          // Without a working shard for the receiver, its home shard stands in. If that is the
          // local shard, the transfer is marked in the receive list instead of being sent.
          const ShardNum home = wpHomeShard(node_, to);
          if (home != local) return sendTo(home);
          if (l) {
            ledger::store::AddrTxCombinedProof p;
            if (e.AddrProof && e.TxProof) p = {e.ProofShard, e.ProofRound, *e.AddrProof, *e.TxProof};
            (void)l->GetReceiveList().CheckAndMarkConfirmationOfTx(l.get(), e.Owner, e.Tx, p);
          }
          return {};
        }
        if (ws->Shard != local) return sendTo(ws->Shard);
        if (ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), [sendTo](ShardNum s) { (void)sendTo(s); }))
          return {};
        if (!l) return {};
        auto [same, info] = l->GetReceiveList().GetTxRecvInfoFromReceiveList(e.Owner, e.Tx);
        // The receive list has no entry for this transfer, so the nodes of this shard are told of
        // it first and then it is activated here. A failed notice does not stop the activation.
        if (!info) {
          (void)NotifyTxConfirmed(e.Owner, e.Tx, e.Sources);
          if (e.Tx->Type == types::TX_TRANSFER_COIN_EXPRESS) {
            util::assert::Should(!e.Sources.empty(), "express transfer without sources");
            for (const auto& src : e.Sources)
              l->GetExpressTxRefList().AddTx(src.Addr, src.Tx, {types::AddrTxPair{e.Owner, e.Tx}});
          }
          return ActivateTransferTx(e.Owner, e.Tx, nullptr);
        }
        // The entry holds another lead than this one. It is replaced by a state with round 0, so
        // the test below fails on this pass and the monitored entry is not marked as replied.
        if (!same) {
          info->TxiLead = std::make_shared<ledger::recvinfo::TxiState>(e.Tx, 0);
          l->GetReceiveList().UpdateTxRecvInfoInStorage(info);
        }
        const types::RoundNum lv = l->GetLatestValidatedRound();
        // The lead must be confirmed at least one round before the latest validated one: with lv
        // at 10, a lead confirmed in round 9 counts and one in round 10 does not. The test of lv
        // against 0 comes first so that lv - 1 cannot drop below zero.
        if (info->TxiLead && info->TxiLead->ConfirmedRound != 0 && lv > 0 && info->TxiLead->ConfirmedRound <= lv - 1)
          (void)l->SetMonitorInfoReplied(e.Owner, node_->GetRound(), e.Tx);
        return {};
      },
      nullptr);
}

Error InterShardTx::NotifyTxWithProofTo(const Address& owner, ShardNum dest, const TxPtr& tx,
                                        const ledger::store::AddrTxCombinedProof& proof,
                                        std::vector<types::AddrTxPair> refList) {
  if (!tx) return Error::Text("invalid tx");
  // An express transfer must travel with its chain of sources, since VerifyRefList turns down an
  // empty list on the other side. A caller without a list passes an empty one and it is collected
  // here from the ledger.
  if (tx->Type == types::TX_TRANSFER_COIN_EXPRESS && refList.empty()) {
    if (auto l = ledger()) refList = l->CollectAllSourceTxs(owner, tx);
    util::assert::Should(!refList.empty() && refList.back().Tx &&
                             refList.back().Tx->Type != types::TX_TRANSFER_COIN_EXPRESS,
                         "incomplete source chain");
  }
  MsgNotifyTxWithProofToShard msg;
  msg.TxOwner = owner;
  msg.Tx = tx;
  msg.Proof = proof;
  msg.Refs.RefList = std::move(refList);
  PayloadOf<MsgNotifyTxWithProofToShard> p(msg);
  return BroadcastTo(dest, MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD, &p);
}

// Carries no reference list; the handler takes a closing transaction out before it checks
// references.
Error InterShardTx::NotifyCloseAccountProofToWorld(const Address& owner, const TxPtr& tx,
                                                   const ledger::store::AddrTxCombinedProof& proof) {
  MsgNotifyTxWithProofToShard msg;
  msg.TxOwner = owner;
  msg.Tx = tx;
  msg.Proof = proof;
  PayloadOf<MsgNotifyTxWithProofToShard> p(msg);
  return node_->BroadcastToWorld(MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD, &p);
}

Error InterShardTx::NotifyContractExecTxWithProofToShard(const Address& owner, const TxPtr& tx,
                                                         const ledger::store::AddrTxCombinedProof& proof) {
  if (!tx) return {};
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return {};
  return NotifyTxWithProofTo(owner, wpHomeShard(node_, *target), tx, proof, {});
}

// Announces a transfer inside this shard by owner, height and link hash, so a receiving node has
// to find the transaction in its own ledger. The checks here make sure that this node holds that
// same transaction before it speaks for it.
Error InterShardTx::NotifyTxConfirmed(const Address& owner, const TxPtr& tx,
                                      const std::vector<types::AddrTxPair>& sources) {
  if (!tx) return Error::Text("invalid tx");
  auto l = ledger();
  if (!l) return Error::Text("tx does not exist");
  Result<types::Digest> link = types::CalculateLinkHash(tx.get());
  if (!link.ok()) return link.error();
  Result<TxPtr> local = l->GetAccountTx(owner, tx->Height);
  if (!local.ok()) return local.error();
  if (!*local) return Error::Text("tx does not exist");
  if ((*local)->Round < l->GetPrunedRound()) return Error::Text("tx did not pruned");
  Result<types::Digest> ll = types::CalculateLinkHash(local->get());
  if (!ll.ok() || *ll != *link) return Error::Text("not equal tx link hash");
  MsgNotifyTxConfirmed msg{owner, tx->Height, *link, sources};
  PayloadOf<MsgNotifyTxConfirmed> p(msg);
  return BroadcastInShard(MSG_NOTIFY_TX_CONFIRMED, &p);
}

// The message names the transaction but does not carry it, so the local copy is loaded and its
// link hash compared; another transaction at the same height is refused.
Error InterShardTx::HandleNotifyTxConfirmed(const MsgNotifyTxConfirmed& msg) {
  auto l = ledger();
  if (!l) return {};
  Result<TxPtr> local = l->GetAccountTx(msg.Owner, msg.Height);
  if (!local.ok()) return local.error();
  if (!*local) return Error::Text("tx does not exist");
  Result<types::Digest> ll = types::CalculateLinkHash(local->get());
  if (!ll.ok() || *ll != msg.Hash) return Error::Text("not equal tx link hash");
  for (const auto& src : msg.Sources)
    l->GetExpressTxRefList().AddTx(src.Addr, src.Tx, {types::AddrTxPair{msg.Owner, *local}});
  // A transaction from a round before the latest validated one is activated at once; a later one
  // only enters the receive list. With round 20 validated, round 19 activates and round 20 goes
  // into the list.
  if ((*local)->Round < l->GetLatestValidatedRound()) return ActivateTransferTx(msg.Owner, *local, nullptr);
  (void)l->GetReceiveList().InsertTx(msg.Owner, *local);
  return {};
}

// Marks the lead in the receive list, then deals with the receiver's answer: a follow transaction
// already in the ledger is inserted, otherwise a receiver account held by this node is activated
// through the node. proof may be null; the marking then gets a default-built one.
Error InterShardTx::ActivateTransferTx(const Address& owner, const TxPtr& lead, const ledger::TxProofInfo* proof) {
  if (!lead) return {};
  const Address* target = types::GetTargetFromTx(lead.get());
  if (!target) return {};
  const Address receiver = *target;
  auto l = ledger();
  if (!l) return {};
  ledger::store::AddrTxCombinedProof p;
  if (proof && proof->AddrProof && proof->TxProof)
    p = {proof->ProofShard, proof->ProofRound, *proof->AddrProof, *proof->TxProof};
  if (!l->GetReceiveList().CheckAndMarkConfirmationOfTx(l.get(), owner, lead, p)) return {};
  Result<types::Digest> link = types::CalculateLinkHash(lead.get());
  if (!link.ok()) return link.error();
  // The search for a follow starts at the round after the lead's, so a lead of round 30 is looked
  // up from 31. Once a follow is in the list, the node is not asked to activate the transfer
  // again.
  bool followIn = false;
  if (TxPtr follow = l->SearchFollowTx(receiver, owner, lead->Height, wpShort(*link), lead->Round + 1))
    followIn = l->GetReceiveList().InsertTx(receiver, follow);
  if (!followIn && node_->IsHoldingAccount(receiver).first)
    return node_->ActivateTransferTx(receiver, owner, lead, proof);
  return {};
}

// A transaction can matter here in two roles: as the answer to a transfer monitored in this shard,
// and as a transfer to a receiver in this shard. The roles are tried in turn, and the joining one
// does not end the handling. Closing transactions go straight to the proof check.
Error InterShardTx::HandleNotifyTxWithProofToShard(const MsgNotifyTxWithProofToShard& msg,
                                                   const network::MessagePtr& raw) {
  if (!msg.Tx) return Error::Text("invalid tx");
  ledger::store::ShardTxProofWithNegativeInfo proof;
  proof.Proof = msg.Proof;
  if (msg.Tx->Type == types::TX_CLOSE_ACCOUNT) return CheckAndProcessLeadTxProof(msg.TxOwner, msg.Tx, proof, true);
  // Checked before the list is used, because ApplyExternalTxToRecvList is handed it as it came.
  if (Error err = msg.Refs.VerifyRefList(*msg.Tx)) return err;
  network::NetFacade* f = facade();
  auto forward = [f, raw](ShardNum s) {
    if (f && raw) (void)f->BroadcastToShard(s, raw);
  };
  auto l = ledger();
  if (!l) return {};
  if (types::IsJoiningTx(*msg.Tx)) {
    if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(msg.Tx.get())) {
      // The answer is checked only if the referred account is not leaving this shard and its
      // transaction is still monitored at that height.
      if (!ExecuteCallbackWhenAccountIsOutgoing(ref->RefAddr, node_->GetRound(), forward) &&
          l->GetMontList().GetMontInfo(ref->RefAddr, ref->RefIndex))
        (void)CheckAndProcessShardActivateTxProof(msg.Tx, proof, msg.TxOwner);
    }
  }
  if (!types::IsBranchingTx(*msg.Tx)) return {};
  const Address* target = types::GetTargetFromTx(msg.Tx.get());
  if (!target) return {};
  // When the receiver's account is leaving, the message is passed on and the local handling goes
  // on as well, unlike the joining case above.
  const Address to = *target;
  (void)ExecuteCallbackWhenAccountIsOutgoing(to, node_->GetRound(), forward);

  auto [sameLink, found] = l->GetReceiveList().GetTxRecvInfoFromReceiveList(msg.TxOwner, msg.Tx);
  const bool same = sameLink;
  const ledger::recvinfo::TxRecvInfoPtr info = found;
  // The list holds another lead for this transfer. The held lead is replaced only in the callback
  // handed to CheckShardTxProof, and activation comes after the replacement.
  if (info && !same) {
    const Address owner = msg.TxOwner;
    const TxPtr tx = msg.Tx;
    const ledger::store::AddrTxCombinedProof combined = msg.Proof;
    return CheckShardTxProof(
        owner, tx, proof,
        [this, owner, tx, combined, info]() -> Error {
          auto lg = ledger();
          if (!lg) return {};
          info->TxiLead = std::make_shared<ledger::recvinfo::TxiState>(tx, 0);
          lg->GetReceiveList().UpdateTxRecvInfoInStorage(info);
          return activateWithCombinedProof(owner, tx, combined);
        },
        nullptr);
  }
  // This lead is already confirmed here, so the reply is a proof back to the sender's shard. The
  // receiver's own follow transaction is preferred; the receive info is sent when no follow can be
  // proven yet.
  if (info && same && info->TxiLead && info->TxiLead->ConfirmedRound != 0) {
    const types::RoundNum c = l->GetLatestValidatedRound();
    std::shared_ptr<ledger::roundstate::RoundState> p = c > 0 ? l->roundStates.GetValidatedRoundState(c - 1) : nullptr;
    // If the state before the latest validated round has NextRound 50, a follow confirmed in round
    // 49 is sent and one confirmed in round 50 is not.
    if (p && info->TxiFollow && info->TxiFollow->ConfirmedRound != 0 && p->Core.NextRound > 0 &&
        info->TxiFollow->ConfirmedRound <= p->Core.NextRound - 1)
      return NotifyRecvTxWithProofToShard(msg.TxOwner, to, info->TxiFollow->Tx, c);
    if (c > 0 && info->TxiLead->ConfirmedRound <= c - 1) return NotifyRecvInfoWithProofToShard(msg.TxOwner, to, info);
    // A follow exists but neither reply was ready, so the message is dropped. Without a follow the
    // lead goes on to the proof check below.
    if (info->TxiFollow) return {};
  }
  if (!info) {
    if (msg.Tx->Round < l->GetPrunedRound()) return {};
    if (Error err = ApplyExternalTxToRecvList(msg.TxOwner, msg.Tx, msg.Refs.RefList)) return err;
  }
  return CheckAndProcessLeadTxProof(msg.TxOwner, msg.Tx, proof, true);
}

Error InterShardTx::NotifyRecvInfoWithProofToShard(const Address& sender, const Address& receiver,
                                                   const ledger::recvinfo::TxRecvInfoPtr& entry) {
  if (!entry) return {};
  return node_->RequestAccountWorkingShard(
      sender, node_->GetRound(), true,
      [this, sender, receiver, entry](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        if (!ws) return {};
        if (ws->Shard != node_->GetLocalShard()) return NotifyRecvInfoWithProofTo(sender, receiver, ws->Shard, entry);
        if (entry->IsLeadVtx() || !entry->TxiLead) return {};
        if (auto l = ledger()) (void)l->SetMonitorInfoReplied(sender, node_->GetRound(), entry->TxiLead->Tx);
        return {};
      },
      nullptr);
}

Error InterShardTx::NotifyRecvInfoWithProofTo(const Address& sender, const Address& receiver, ShardNum dest,
                                              const ledger::recvinfo::TxRecvInfoPtr& entry) {
  // During sync the whole call is put off and repeated with the same arguments. entry is a shared
  // pointer, so the later run sees the state it has by then.
  if (node_->IsInSync()) {
    node_->AddSyncCompleteCallback("", [this, sender, receiver, dest, entry]() {
      (void)NotifyRecvInfoWithProofTo(sender, receiver, dest, entry);
    });
    return {};
  }
  // With the switch on, only nodes selected by the receiver's address go on; the others return
  // success without sending.
  if (types::TF_TNS_SEND_TX_PROOF &&
      !selectedFor(types::ByteView(receiver.data(), receiver.size()), types::TF_TNS_DIVIDER_COUNT_FOR_INTER_MSG))
    return {};
  auto l = ledger();
  if (!l || !entry) return {};
  LedgerRecvProofView pl(*l);
  ledger::recvinfo::RecvInfoProver prover(l.get(), &pl, &l->GetReceiveList());
  auto [proof, err] = prover.GenerateRecvInfoProof(receiver, *entry);
  if (err) return err;
  if (!proof) return {};
  ledger::recvinfo::MsgRecvInfoProof msg;
  msg.Shard = l->GetShard();
  msg.RecvInfo = entry;
  msg.RecvInfoProof = *proof;
  PayloadOf<ledger::recvinfo::MsgRecvInfoProof> p(msg);
  return BroadcastTo(dest, MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD, &p);
}

Error InterShardTx::NotifyRecvTxWithProofToShard(const Address& sender, const Address& receiver,
                                                 const TxPtr& follow, types::RoundNum confirmed) {
  if (!follow) return {};
  return node_->RequestAccountWorkingShard(
      sender, node_->GetRound(), true,
      [this, sender, receiver, follow, confirmed](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        if (!ws) return {};
        auto l = ledger();
        if (!l) return {};
        if (ws->Shard != node_->GetLocalShard()) {
          Result<ledger::store::TxListWithShardProof> made =
              l->GenerateTxShardProof(receiver, follow->Height, 1, confirmed);
          if (!made.ok()) return made.error();
          ledger::store::AddrTxCombinedProof p{node_->GetLocalShard(), made->CheckRound, made->AddrProof,
                                               made->TxsProof};
          // The roles turn round: the receiver owns the follow, so it goes out as the owner, and
          // the joining branch of HandleNotifyTxWithProofToShard picks the message up in the
          // sender's shard.
          return NotifyTxWithProofTo(receiver, ws->Shard, follow, p, {});
        }
        // In the local case the lead is found through the reference in the follow. The short link
        // must match too, because address and height alone could name another transaction than the
        // one answered.
        const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(follow.get());
        if (!ref) return util::cerrors::New(util::cerrors::E_InvalidTx);
        Result<TxPtr> lead = l->GetAccountTx(ref->RefAddr, ref->RefIndex);
        if (!lead.ok()) return lead.error();
        if (!*lead) return util::cerrors::New(util::cerrors::E_InvalidTx);
        Result<types::Digest> link = types::CalculateLinkHash(lead->get());
        if (!link.ok() || wpShort(*link) != ref->RefLink) return util::cerrors::New(util::cerrors::E_InvalidTx);
        (void)l->SetMonitorInfoReplied(sender, node_->GetRound(), *lead);
        return {};
      },
      nullptr);
}

Error InterShardTx::CheckNNotifyRecvInfoWithProofToShard() {
  auto l = ledger();
  if (!l) return {};
  const types::RoundNum c = l->GetLatestValidatedRound();
  (void)l->GetReceiveList().GenerateRecvHashMerkleTree(0, c);
  // Entries are gathered first and sent after the enumeration ends, so no message goes out while
  // the receive list is being walked.
  std::vector<std::tuple<Address, Address, ledger::recvinfo::TxRecvInfoPtr>> todo;
  (void)l->GetReceiveList().EnumLatestConfirmedTxRecvInfo(
      [&todo](const Address& sender, const Address& receiver, const ledger::recvinfo::TxRecvInfoPtr& e) {
        if (e && !e->IsLeadVtx()) todo.emplace_back(sender, receiver, e);
      });
  for (const auto& [s, r, e] : todo) (void)NotifyRecvInfoWithProofToShard(s, r, e);
  return {};
}

// Checks the entry against the RecvHash in the given shard's validated round state, then runs
// onHolds. If that state is not here yet, success is returned and the check is repeated once it
// arrives, so a success does not mean that the proof held.
Error InterShardTx::ProcessRecvInfoProof(ShardNum shard, const ledger::recvinfo::TxRecvInfoPtr& entry,
                                         const ledger::recvinfo::RecvInfoProof& proof, const std::string& waitId,
                                         FnProofHolds onHolds) {
  if (!entry) return Error::Text("VerifyRecvInfoProof failed");
  const types::RoundNum r = proof.ConfirmingRound;
  ledger::world::IShardRSView* v = view();
  std::shared_ptr<ledger::roundstate::RoundState> rs = v ? v->GetValidatedRoundState(shard, r) : nullptr;
  // The RecvHash must come from the state whose NextRound is the confirming round: for round 120,
  // a state with NextRound 119 leads to waiting.
  if (rs && rs->Core.NextRound == r) {
    if (!proof.VerifyRecvInfoProof(*entry, rs->Core.RecvHash)) return Error::Text("VerifyRecvInfoProof failed");
    return onHolds ? onHolds() : Error{};
  }
  node_->RegisterOnReceiveShardRSCallback(shard, r, waitId, [this, shard, entry, proof, waitId, onHolds]() {
    (void)ProcessRecvInfoProof(shard, entry, proof, waitId, onHolds);
  });
  return {};
}

Error InterShardTx::HandleNotifyRecvInfoWithProofToShard(const ledger::recvinfo::MsgRecvInfoProof& msg) {
  if (!msg.RecvInfo || !msg.RecvInfo->TxiLead || !msg.RecvInfo->TxiLead->Tx) return {};
  const Address sender = msg.RecvInfo->Sender;
  const TxPtr lead = msg.RecvInfo->TxiLead->Tx;
  // The id is made of shard, round, owner and height, so repeats of one proof share an id both
  // when waiting for sync and when waiting for the round state.
  const std::string waitId =
      util::strfmt::Sprintf("processReceiveNotifyRecvInfoWithProofToShard>shard:%d,round:%d,owner:%s,height:%d",
                            msg.Shard, msg.RecvInfoProof.ConfirmingRound, wpHex(sender), lead->Height);
  if (node_->IsInSync()) {
    node_->AddSyncCompleteCallback(waitId, [this, msg]() { (void)HandleNotifyRecvInfoWithProofToShard(msg); });
    return {};
  }
  bool forwarded = ExecuteCallbackWhenAccountIsOutgoing(sender, node_->GetRound(), [this, msg](ShardNum s) {
    PayloadOf<ledger::recvinfo::MsgRecvInfoProof> p(msg);
    (void)BroadcastTo(s, MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD, &p);
  });
  if (forwarded) return {};
  auto l = ledger();
  if (!l) return {};
  ledger::TxProofInfoPtr mi = l->GetMontList().GetMontInfo(sender, lead->Height);
  if (!mi || !mi->Tx) return {};
  const TxPtr monitored = mi->Tx;
  // The proven entry must hold the monitored transaction, not another one
  // of the same height.
  Result<types::Digest> ml = types::CalculateLinkHash(monitored.get());
  Result<types::Digest> pl = types::CalculateLinkHash(lead.get());
  if (!ml.ok() || !pl.ok() || *ml != *pl) return {};
  // A proof that holds shows the receiver's shard holds the transfer,
  // whichever shard made it: the monitored entry is answered.
  return ProcessRecvInfoProof(msg.Shard, msg.RecvInfo, msg.RecvInfoProof, waitId, [this, sender, monitored]() -> Error {
    if (auto lg = ledger()) (void)lg->SetMonitorInfoReplied(sender, node_->GetRound(), monitored);
    return {};
  });
}

}  // namespace qc::node::txprocess::shardtx
