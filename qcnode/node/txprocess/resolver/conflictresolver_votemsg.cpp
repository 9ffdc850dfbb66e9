// The conflict-vote messages: the request to the shard (102) and one node's
// signed vote (103).
#include "ledger/ledger.h"
#include "network/protocol/syncelements.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::resolver {

namespace {

// Used only when a received vote message is passed on; requests and votes this node makes itself
// go out with 0 whatever the switch says.
int voteMsgRelayLimit() { return types::TF_USE_GOSSIP_IN_CONFLICT_VOTE ? 2 : 0; }

// A transaction's link hash for the debug lines (blank when it cannot be made).
types::Digest vmLinkHash(const types::TxData& tx) {
  auto h = types::CalculateLinkHash(&tx);
  return h.ok() ? *h : types::Digest{};
}

// A message made for the local shard alone.
Result<network::MessagePtr> voteMsgForShard(network::NetFacade& f, network::MsgType id, const network::IMarshal* p,
                                            types::ShardNum shard) {
  auto m = f.MakeMessageIM(id, p, 0);
  if (!m.ok()) return m.error();
  // Keeps the message's own protocol and narrows just the region, so the one-shard limit has to be
  // set before the message is propagated.
  if (Error err = (*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(shard))) return err;
  return *m;
}

}  // namespace

// Asks the shard to vote on a conflict already on record. Without a network facade, or without a
// record at exactly this height, it does nothing and reports no error. The result of the
// propagation is dropped, so an error means the message could not be made.
Error ConflictResolver::SendConflictVoteReq(const types::Address& owner, types::TxHeight h) {
  network::NetFacade* f = node_->GetNetFacade();
  ConflictInfo* rec = conflicts_.Get(owner, h);
  if (!f || !rec) return {};
  print(util::clog::CL_ConflictResolver, 5, "[%.2x:%d] > [vote] send req\n", owner, h);
  MsgConflictVoteReq req;
  req.TxOwner = owner;
  req.Height = h;
  req.TxShard = node_->GetLocalShard();
  req.Round = node_->GetRound();
  req.Txs = rec->ConflictTxList();
  PayloadOf<MsgConflictVoteReq> payload(req);
  auto m = voteMsgForShard(*f, MSG_CONFLICT_VOTE_REQ, &payload, req.TxShard);
  if (!m.ok()) return m.error();
  if (types::TF_DEBUG_LOG_CONFLICT_VOTE && !req.Txs.empty())
    debugLog("sendConflictVoteReq - txOwner:%.2x, height:%v, hash:%.2x", owner, h, vmLinkHash(*req.Txs.front()));
  (void)f->Propagate(network::PeerRef{}, *m, 0, true);
  return {};
}

// Answers a request with this node's own vote. The checks narrow step by step: right shard, valid
// owner signatures, a transaction held at that height, and selection as a task node for the owner.
// Failing the last two ends quietly, while a bad signature is returned as an error.
Error ConflictResolver::OnReceiveConflictVoteReq(const network::PeerRef& peer, const network::MessagePtr& m,
                                                 types::NetworkTime) {
  if (!m || node_->IsBlockedSyncReply(network::protocol::SeAccounts)) return {};
  MsgConflictVoteReq req;
  types::BytesReader r(m->Data.View());
  if (Error err = req.Unmarshal(r)) return err;
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  debugLog("onReceiveConflictVoteReq 1 - caller:%.2x, txOwner:%.2x, height:%v", network::GetNodeID(peer), req.TxOwner,
           req.Height);
  // A request for another shard is never answered here; it is relayed only when that shard is the
  // local sibling, and otherwise ends here.
  if (req.TxShard != node_->GetLocalShard()) {
    auto [has, sibling] = f->GetLocalSiblingShard();
    if (has && sibling == req.TxShard) (void)f->Propagate(peer, m, voteMsgRelayLimit(), true);
    return {};
  }
  (void)f->Propagate(peer, m, voteMsgRelayLimit(), true);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {};
  // Each listed transaction must be signed for the named owner; the first one that fails ends the
  // handling, and no vote is sent.
  for (const auto& tx : req.Txs)
    if (Error err = l->VerifyTxSign(req.TxOwner, *tx)) return err;
  print(util::clog::CL_ConflictResolver, 5, "[%.2x:%d] > [vote] recv req\n", req.TxOwner, req.Height);
  // The vote goes to the transaction this ledger holds at the height, not to one picked from the
  // request's list. A node that holds none has nothing to vote for.
  Result<types::TxPtr> held = l->GetAccountTx(req.TxOwner, req.Height);
  if (!held.ok() || !*held) return {};
  const types::ByteView task(req.TxOwner.data(), req.TxOwner.size());
  if (types::TF_DEBUG_LOG_CONFLICT_VOTE)
    debugLog("onReceiveConflictVoteReq 2 - caller:%.2x, txOwner:%.2x, height:%v - %s", network::GetNodeID(peer), req.TxOwner,
             (*held)->Height, f->DbgGetMemberLevel(task, 16, false));
  if (!isTaskNodeOf(req.TxOwner)) return {};
  if (types::TF_DEBUG_LOG_CONFLICT_VOTE)
    debugLog("onReceiveConflictVoteReq 3 - caller:%.2x, txOwner:%.2x, height:%v, hash:%.2x", network::GetNodeID(peer),
             req.TxOwner, (*held)->Height, vmLinkHash(**held));
  return SendConflictVoteAck(&peer, req.TxOwner, *held);
}

// Builds and signs the host's vote for `tx`, and records that vote locally on the way, so calling
// it changes state even if the message is never sent. The account check comes before the
// recording: a host without an account key at this round leaves no vote behind.
Result<MsgConflictVoteAck> ConflictResolver::GetConflictVoteAckMsg(const types::Address& owner,
                                                                   const types::TxPtr& tx) {
  std::optional<types::Address> host = node_->GetHost();
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!host || !l || !tx) return util::cerrors::New(util::cerrors::E_InvalidAccount);
  const types::RoundNum round = node_->GetRound();
  auto signKey = types::GetTxSignKey(*tx);
  if (!signKey.ok()) return signKey.error();
  if (auto [key, err] = l->GetAccountKey(*host, round); err) {
    printTx(util::clog::CL_ConflictResolver, 5, owner, *tx, "[vote] send ack as %.2x : invalid account\n", *signKey);
    return util::cerrors::New(util::cerrors::E_InvalidAccount);
  }
  const VoteInfo* mine = GetVoteInfo(*host, owner, tx);
  // The number orders one voter's votes. A first vote gets 0; repeating a vote for the same
  // transaction keeps its number, say 3; switching to another transaction makes it 4. Without the
  // step up, receivers that already hold 3 would treat the new choice as old.
  uint64_t seq = 0;
  if (mine) {
    seq = types::IsSameTx(mine->Tx.get(), tx.get()) ? mine->Seq : mine->Seq + 1;
    if (seq != mine->Seq) (void)AddVoteInfo(*host, owner, tx, seq);
  } else {
    (void)AddVoteInfo(*host, owner, tx, 0);
  }
  MsgConflictVoteAck ack;
  ack.TxOwner = owner;
  ack.TxShard = node_->GetLocalShard();
  ack.Round = round;
  ack.Tx = tx;
  ack.Seq = seq;
  ack.Sender = *host;
  printTx(util::clog::CL_ConflictResolver, 5, owner, *tx, "[vote] send ack as %.2x(%v)\n", *signKey, seq);
  // The form is taken before Sign is filled in, while the receiver takes it from the complete
  // message. Both must give the same bytes, so Serialize must not depend on Sign, and any field it
  // covers has to be set above this line.
  auto form = ack.Serialize();
  if (!form.ok()) return form.error();
  auto sig = types::SignByValidationKey(node_->GetHostValidateSecretKey(), *form);
  if (!sig.ok()) return sig.error();
  ack.Sign = *sig;
  return ack;
}

// Serves both the reply to a request and the announcement after the count has changed the winner;
// in the second case `skip` is null and an empty peer is used. A node without a host, or whose
// host has no account in the ledger at the current round, stays silent without an error.
Error ConflictResolver::SendConflictVoteAck(const network::PeerRef* skip, const types::Address& owner,
                                            const types::TxPtr& tx) {
  std::optional<types::Address> host = node_->GetHost();
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  network::NetFacade* f = node_->GetNetFacade();
  if (!host || !l || !f || !l->HasAccountAtRound(*host, node_->GetRound())) return {};
  auto ack = GetConflictVoteAckMsg(owner, tx);
  if (!ack.ok()) return ack.error();
  PayloadOf<MsgConflictVoteAck> payload(*ack);
  auto m = voteMsgForShard(*f, MSG_CONFLICT_VOTE_ACK, &payload, ack->TxShard);
  if (!m.ok()) return m.error();
  (void)f->Propagate(skip ? *skip : network::PeerRef{}, *m, 0, true);
  return {};
}

// Decodes a vote and checks its voter and signature. An ok result does not by itself mean the
// signature was checked, since two cases return early; the caller has to test the shard and go
// through AddVoteInfo.
Result<MsgConflictVoteAck> ConflictResolver::UnmarshalConflictVoteAckMsg(const network::MessagePtr& m) {
  MsgConflictVoteAck ack;
  if (!m) return Error::Text("no message");
  types::BytesReader r(m->Data.View());
  if (Error err = ack.Unmarshal(r)) return err;
  // The voter's key would come from the local ledger, so a vote of another shard is handed back as
  // decoded, for the caller to relay or drop.
  if (ack.TxShard != node_->GetLocalShard()) return ack;
  const VoteInfo* have = GetVoteInfo(ack.Sender, ack.TxOwner, ack.Tx);
  // A vote no newer than the recorded one skips the key lookup and the signature check: with 4 on
  // record, 3 and 4 return here and 5 goes on.
  if (have && have->Seq >= ack.Seq) return ack;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return Error::Text("no ledger");
  // Both the host check and the key lookup use the round written in the vote, not this node's
  // current round, so a voter slightly ahead or behind is judged by its own round.
  if (!l->accounts.IsHostForSomeNode(ack.Sender, ack.Round)) return Error::Text("only host can vote on conflicts");
  auto signKey = types::GetTxSignKey(*ack.Tx);
  if (!signKey.ok()) return signKey.error();
  auto [vkey, err] = l->GetAccountValidateKey(ack.Sender, ack.Round);
  if (err) {
    printTx(util::clog::CL_ConflictResolver, 5, ack.TxOwner, *ack.Tx,
                         "[vote] recv ack from N%.2x as %.2x(%v) : invalid account\n", ack.Sender, *signKey, ack.Seq);
    return util::cerrors::New(util::cerrors::E_InvalidAccount);
  }
  auto form = ack.Serialize();
  if (!form.ok()) return form.error();
  if (!types::VerifyByValidationKey(&vkey, *form, &ack.Sign))
    return types::GetVerifyErrorV("invalid msg sign", &vkey, &ack.Sign);
  printTx(util::clog::CL_ConflictResolver, 5, ack.TxOwner, *ack.Tx, "[vote] recv ack from N%.2x as %.2x(%v)\n", ack.Sender, *signKey, ack.Seq);
  return ack;
}

// A vote can be the first sign of a conflict: if it names another transaction than the one the
// ledger holds at that height, a record is opened from the two. The held one is passed first,
// which makes it the starting winner.
void ConflictResolver::addConflictInfoIfNeeded(const types::Address& owner, types::TxHeight h,
                                               const types::TxPtr& tx) {
  if (conflicts_.Get(owner, h)) return;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  Result<types::TxPtr> held = l->GetAccountTx(owner, h);
  if (!held.ok() || !*held || types::IsSameTx(held->get(), tx.get())) return;
  (void)AddConflictInfo(owner, h, *held, tx);
}

// Takes in one node's vote. With no record for the height, the vote first waits among the pending
// ones; opening the record then merges it, and the count at the end sees it. Counting before
// either step would miss this vote.
Error ConflictResolver::OnReceiveConflictVoteAck(const network::PeerRef& peer, const network::MessagePtr& m,
                                                 types::NetworkTime) {
  if (!m || node_->IsBlockedSyncReply(network::protocol::SeAccounts)) return {};
  auto ack = UnmarshalConflictVoteAckMsg(m);
  if (!ack.ok()) return ack.error();
  network::NetFacade* f = node_->GetNetFacade();
  if (ack->TxShard != node_->GetLocalShard()) {
    if (f) {
      auto [has, sibling] = f->GetLocalSiblingShard();
      if (has && sibling == ack->TxShard) (void)f->Propagate(peer, m, voteMsgRelayLimit(), true);
    }
    return {};
  }
  const types::TxHeight h = ack->Tx->Height;
  if (types::TF_DEBUG_LOG_CONFLICT_VOTE && f)
    debugLog("onReceiveConflictVoteAck 1 - caller:%.2x, txOwner:%.2x, height:%v, hash:%.2x", network::GetNodeID(peer),
             ack->TxOwner, h, vmLinkHash(*ack->Tx));
  // A vote that is not taken in stops here: it is neither relayed nor does it cause a new count.
  if (!AddVoteInfo(ack->Sender, ack->TxOwner, ack->Tx, ack->Seq)) return {};
  if (types::TF_DEBUG_LOG_CONFLICT_VOTE && f)
    debugLog("onReceiveConflictVoteAck 2 - caller:%.2x, txOwner:%.2x, height:%v, hash:%.2x", network::GetNodeID(peer),
             ack->TxOwner, h, vmLinkHash(*ack->Tx));
  if (f) (void)f->Propagate(peer, m, voteMsgRelayLimit(), true);
  addConflictInfoIfNeeded(ack->TxOwner, ack->Tx->Height, ack->Tx);
  ProcessVoteInfo(ack->TxOwner, ack->Tx->Height);
  return {};
}

}  // namespace qc::node::txprocess::resolver
