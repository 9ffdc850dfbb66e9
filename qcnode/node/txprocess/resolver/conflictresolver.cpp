/*
 * Holds the resolver's upkeep, its timeout proofs and message marks, and the way a proposal enters
 * and leaves the node. A received proposal is decoded, tested for its shard and an earlier
 * arrival, relayed if it is not too old, and then handed to the registered callback or to
 * ProcessProposeTx. The node's own proposals go through the same PropagateProposeTx, so both kinds
 * share one arrival memory. Signature-failure notices are judged against the marks that accepted
 * and failed proposals left in the message store.
 */
#include "node/txprocess/resolver/conflictresolver.h"

#include <algorithm>
#include <climits>

#include "ledger/recvinfo/recvinfodef.h"
#include "types/core/switches.h"
#include "util/swatch/swatch.h"

namespace qc::node::txprocess::resolver {

// A null node is tolerated here, in localNow and in DidArriveRecently, where the time is then 0.
// The timer, sending and receiving methods use node_ unchecked and need a real one.
ConflictResolver::ConflictResolver(INode* node, ConflictBook::MarkFn mark, ConflictBook::MarkFn unmark)
    : node_(node), conflicts_(std::move(mark), std::move(unmark)) {
  network::NetFacade* f = node_ ? node_->GetNetFacade() : nullptr;
  arrivals_.Init(f ? f->GetNetworkTime() : 0);
}

LocalTime ConflictResolver::localNow() const {
  network::NetFacade* f = node_ ? node_->GetNetFacade() : nullptr;
  return f ? f->GetLocalTime() : 0;
}

void ConflictResolver::OnTimer() {
  const LocalTime now = localNow();
  msgHashes_.RemoveTimeout(now);
  if (now < nextProcessTime_) return;
  // Set before the ready check below, so a node that is not ready is held to the same pace. After
  // a run at 5.0 s, a call at 5.4 s only drops expired message hashes.
  nextProcessTime_ = now + 1'000'000'000;
  noteWaitingStoreRefusals();
  pendingVotes_.RemoveOld(now);
  // Without a node tag nothing is profiled.
  const int tag = Tag ? static_cast<int>(*Tag) : INT_MIN;
  if (conflicts_.Size() > 0) {
    const util::swatch::HoldProf h = util::swatch::Prof(tag, "crOnTimerRemoveUConf");
    removeUnnecessaryConflict();
    h.End(tag);
  }
  // Until the node is ready, waiting transactions are neither tried nor aged.
  if (!node_->IsNodeStateReady()) return;
  util::swatch::HoldProf h = util::swatch::Prof(tag, "crOnTimerProcessTx");
  h.Next(tag, "crOnTimerCleanupMissingTx");
  CleanupMissingTxFromCache();
  h.Next(tag, "crOnTimerProcNonPushedTx");
  ProcessNonPushedTx();
  h.End(tag);
  // Aged after ProcessNonPushedTx, so that an entry about to expire gets one more try at the
  // ledger.
  nonPushed_.RemoveOld(now);
}

Error ConflictResolver::AddTimeoutProof(const types::Address& addr, const ledger::recvinfo::TxTimeoutProof& proof) {
  if (!proof.RecvInfo || !proof.RecvInfo->TxiLead || !proof.RecvInfo->TxiLead->Tx)
    return Error::Text("timeout proof without its lead");
  // The key needs the lead's height, which is why the whole pointer chain is checked above. A
  // second proof for the same address and height replaces the first.
  timeoutProofs_[types::TxKey{addr, proof.RecvInfo->TxiLead->Tx->Height}] = proof;
  return {};
}

void ConflictResolver::DelTimeoutProof(const types::Address& addr, types::TxHeight h) {
  timeoutProofs_.erase(types::TxKey{addr, h});
}

std::optional<ledger::recvinfo::TxTimeoutProof> ConflictResolver::GetTimeoutProof(const types::Address& addr,
                                                                        types::TxHeight h) const {
  auto it = timeoutProofs_.find(types::TxKey{addr, h});
  if (it == timeoutProofs_.end()) return std::nullopt;
  return it->second;
}

std::vector<ledger::recvinfo::TxTimeoutProof> ConflictResolver::GetTimeoutProofs(const types::Address& addr) const {
  std::vector<ledger::recvinfo::TxTimeoutProof> out;
  // Starts at the lowest possible height and stops at the first other owner; this relies on the
  // map keeping each owner's keys together.
  for (auto it = timeoutProofs_.lower_bound(types::TxKey{addr, INT32_MIN});
       it != timeoutProofs_.end() && it->first.Owner == addr; ++it)
    out.push_back(it->second);
  // RecvInfo can be dereferenced because AddTimeoutProof refuses a proof without it. The sort is
  // stable, so proofs that compare equal stay in map order.
  std::stable_sort(out.begin(), out.end(), [](const ledger::recvinfo::TxTimeoutProof& a, const ledger::recvinfo::TxTimeoutProof& b) {
    return ledger::recvinfo::Compare(*a.RecvInfo, *b.RecvInfo) < 0;
  });
  return out;
}

Error ConflictResolver::AddTxMsgHash(const MsgProposeTx& m, bool verifiedHere) {
  // The verified bit is added to the accepted one, never set alone, so HasTxMsgHash finds the
  // message either way.
  return msgHashes_.Add(m, verifiedHere ? (TxMsgAccepted | TxMsgVerified) : TxMsgAccepted, localNow());
}

Error ConflictResolver::AddTxMsgSignFailMsgHash(const MsgProposeTx& m) {
  return msgHashes_.Add(m, TxMsgSignFailed, localNow());
}

// Gives back the arrival key along with the answer; PropagateProposeTx passes that key to
// AddArrivalTx to note the arrival.
std::pair<bool, types::Digest> ConflictResolver::DidArriveRecently(const types::TxData& tx, uint8_t bit) {
  network::NetFacade* f = node_ ? node_->GetNetFacade() : nullptr;
  return arrivals_.DidArriveRecently(f ? f->GetNetworkTime() : 0, tx, bit);
}

}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {

namespace {
// In nanoseconds. The comparison is strict, so a delay of exactly 30 s is still relayed.
constexpr int64_t kProposeRelayLimit = 30'000'000'000;
}  // namespace

// The callback is kept even without a facade. The handler captures this, so the resolver must
// outlive its registration.
void ConflictResolver::RegisterProposeHandler(FnOnProposal onProposal) {
  onProposal_ = std::move(onProposal);
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return;
  f->SetPeerMessageHandler(MSG_PROPOSE_TX, 0, true,
                           [this](const network::PeerRef& peer, const network::MessagePtr& m,
                                  types::NetworkTime arrival) { return OnReceiveProposeTx(peer, m, arrival); });
}

// If the first copy is handled after 31 s, it is noted, counted and returned as TooOld; a second
// copy inside the arrival window is SeenBefore and does not raise the count.
ConflictResolver::Relay ConflictResolver::PropagateProposeTx(const network::PeerRef* source, int64_t arrivalDelay,
                                                             const types::TxData& tx, const network::MessagePtr& m,
                                                             int limit) {
  auto [seen, key] = DidArriveRecently(tx, 0);
  if (seen) return Relay::SeenBefore;
  // The arrival is noted in either case, so the copies that came behind a
  // late one are dropped as seen.
  AddArrivalTx(key, 0);
  if (arrivalDelay > kProposeRelayLimit) {
    // Counted, and logged with the waiting store's refusals.
    ++proposalsTooOld_;
    return Relay::TooOld;
  }
  network::NetFacade* f = node_->GetNetFacade();
  // Relayed is also the answer when there is nothing to send with: the receiving side reads it as
  // leave to take the proposal in.
  if (!f || !m) return Relay::Relayed;
  // This node's own proposal goes to every peer whole: an entry with a jump
  // link (a proof of some kilobytes) sent as a large-data knock reached the
  // peers a round trip later, behind its children, which then had to wait
  // for it.
  if (!source && limit == 0) {
    (void)f->PropagateWhole(m, true);
    return Relay::Relayed;
  }
  (void)f->Propagate(source ? *source : network::PeerRef{}, m, types::TF_USE_PROPOSETX_GOSSIP ? limit : 0, true);
  return Relay::Relayed;
}

void ConflictResolver::RegisterTransferTime(types::NetworkTime now, const types::TxData* tx) {
  auto [round, ts] = node_->CalculateTimeStampFromNetworkTime(now);
  statChecker_.Register(round, ts, tx);
}

void ConflictResolver::RegisterTransferTime(const types::TxData* tx) {
  network::NetFacade* f = node_->GetNetFacade();
  RegisterTransferTime(f ? f->GetNetworkTime() : 0, tx);
}

// Success means that the message was built, not that it went out: the relay's answer is ignored,
// and a transaction that already arrived in the window is not sent again.
Error ConflictResolver::SendProposal(const MsgProposeTx& msg) {
  network::NetFacade* f = node_->GetNetFacade();
  if (!f || !msg.Tx) return Error::Text("invalid tx");
  PayloadOf<MsgProposeTx> payload(msg);
  auto m = f->MakeMessageIM(MSG_PROPOSE_TX, &payload, 0);
  if (!m.ok()) return m.error();
  if (Error err = (*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(node_->GetLocalShard())))
    return err;
  (void)PropagateProposeTx(nullptr, 0, *msg.Tx, *m, 0);
  return {};
}

Error ConflictResolver::OnReceiveProposeTx(const network::PeerRef& peer, const network::MessagePtr& m,
                                           types::NetworkTime arrival) {
  if (!m) return {};
  // Shared, because the closures below carry the proposal into ProcessProposeTx and may outlive
  // this call.
  auto msg = std::make_shared<MsgProposeTx>();
  types::BytesReader r(m->Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  const bool skipPropagation = m->IsPulledMessage();
  network::NetFacade* f = node_->GetNetFacade();
  // Drop unless the proposal is of the local or the sibling shard and this
  // is its first arrival in the window; then relay it to 2 peers, unless it
  // is handled more than 30 s after it came: then it is taken in unrelayed,
  // and not passed to the committee either (whose members would spread it
  // in the shard again).
  auto unrelayed = std::make_shared<bool>(false);
  auto checkPropagation = [this, f, peer, m, msg, arrival, unrelayed]() {
    bool ours = msg->TxShard == node_->GetLocalShard();
    if (!ours && f) {
      auto [has, sibling] = f->GetLocalSiblingShard();
      ours = has && sibling == msg->TxShard;
    }
    if (!ours) return true;
    // Without a facade the delay counts as 0, so the proposal is not taken as too old.
    const int64_t delay = f ? f->GetNetworkTime() - arrival : 0;
    const Relay relay = PropagateProposeTx(&peer, delay, *msg->Tx, m, 2);
    if (relay == Relay::SeenBefore) return true;
    *unrelayed = relay == Relay::TooOld;
    RegisterTransferTime(msg->Tx.get());
    return false;
  };
  if (onProposal_) {
    // A pulled message skips the shard and arrival checks as well as the relay, and goes straight
    // to the callback.
    if (!skipPropagation && checkPropagation()) return {};
    return onProposal_(peer, *msg, skipPropagation);
  }
  auto toCommittee = [this, msg, unrelayed]() {
    if (*unrelayed) return;
    // Only a node with a host address that sits on the committee of the current round passes the
    // proposal on.
    std::optional<types::Address> host = node_->GetHost();
    if (!host || !node_->IsCommittee(*host, node_->GetRound())) return;
    PayloadOf<MsgProposeTx> payload(*msg);
    (void)node_->BroadcastToRSCommitteeChannel(MSG_PROPOSE_TX_TO_COMMITTEE, &payload);
  };
  return ProcessProposeTx(peer, msg, 1, true, skipPropagation, checkPropagation, toCommittee);
}

}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {

Result<ConflictResolver::SignFailVerdict> ConflictResolver::CheckSignFailNotice(const MsgProposeTx& m,
                                                                                const types::VPublicKey& senderKey) {
  if (!m.Tx) return Error::Text("invalid tx");
  // A repeated notice ends here, so while the failure mark is kept one message cannot ask for a
  // second rewind.
  if (HasTxMsgSignFailMsgHash(m)) return SignFailVerdict::Ignored;
  auto signing = m.Serialize();
  if (!signing.ok()) return signing.error();
  // The signature holds after all, so the notice is unfounded and nothing is recorded.
  if (types::VerifyByValidationKey(&senderKey, *signing, &m.Sign)) return SignFailVerdict::Ignored;
  // Asked before the failure is recorded, so that the answer rests on the marks as they stood
  // before this notice. If recording then fails, the error is returned and no rewind is reported.
  const bool rewind = MayRewindOnSignFailure(m);
  if (Error err = AddTxMsgSignFailMsgHash(m)) return err;
  return rewind ? SignFailVerdict::Rewind : SignFailVerdict::Recorded;
}

}  // namespace qc::node::txprocess::resolver
