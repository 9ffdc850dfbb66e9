// The adapter's channel methods: joining, membership, state and debug
// listings of the node's fast channels.
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/chjoin.h"
#include "network/peerxnet/peerxnet.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::network::peerxnet {

namespace chlog = netsub::prober::utils;
namespace fc = fast_channel;

namespace {

// Strips verified member records down to DNA and proof pairs, the form that UpdateMyChannel and
// InformFastChannelEnterMembers take. PrepareChannelJoin uses it both for the whole verified list
// and for this node's own entry.
fc::MemberInfos channelMembersOf(const std::vector<fc::MemberInfo>& list) {
  fc::MemberInfos out;
  out.List.reserve(list.size());
  for (const fc::MemberInfo& m : list) out.AppendIfMissing(m.Dna, m.MemberProof);
  return out;
}

// Works on a copy of the node's own endpoint, so filling in the node ID leaves the node's record
// alone. The ID has to be there: the UpdateChannelMember that receives this endpoint refuses one
// without a node ID, or with one that does not verify against the sender's DNA.
netsub::prober::peer::Endpoint2 channelAdapterOwnEndpoint(const pxnet::CNode& node) {
  netsub::prober::peer::Endpoint2 ep = static_cast<const netsub::prober::peer::Endpoint2&>(node.Self());
  ep.NodeID = node.GetNodeID();
  return ep;
}

// The facade's answer to one member check, read when the call returns: no
// answer by then counts as a refusal.
bool channelVerifyNow(IFacadeNetworkReceiver* rcv, ChannelKind kind, const TicketID& tid, ChMemberID dna,
                      const Bytes& proof, const Bytes& env) {
  // Without a facade nobody can vouch for a member, so the check fails closed.
  if (rcv == nullptr) return false;
  // The record is shared with the callback because a receiver might answer after this function has
  // returned: a late write then lands in a record nobody reads instead of in a dead stack frame.
  auto answer = std::make_shared<std::optional<bool>>();
  rcv->OnVerifyChannelMember(true, kind, tid, dna, proof, [answer](bool ok) { *answer = ok; }, env);
  return answer->value_or(false);
}

}  // namespace

// Passes a member check on to the facade. The receiver is loaded once, so the null test and the
// call see the same pointer, and a caller is still answered, with a refusal, when no receiver is
// set.
void PeerxNetwork::OnVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& tid, ChMemberID dna,
                                         const Bytes& memberProof, std::function<void(bool)> answer,
                                         const Bytes& envProof) {
  IFacadeNetworkReceiver* rcv = receiver_.load();
  if (rcv == nullptr) {
    answer(false);
    return;
  }
  rcv->OnVerifyChannelMember(inCallThread, kind, tid, dna, memberProof, std::move(answer), envProof);
}

// The timeout callback holds the channel map by raw pointer: the map is part of the node and holds
// the callback itself, so capturing the node's shared_ptr here would make the node keep itself
// alive.
void PeerxNetwork::installChannelCallbacks(const std::shared_ptr<pxnet::CNode>& node) {
  node->SetChannelReceiver(this);
  fc::TripChannel* map = &node->ticketChannels;
  // The session is closed while its ticket still has an entry in the map, then the entry goes, and
  // only then is the ticket receiver told. The receiver is looked up at expiry, so one set after
  // this installation is told as well.
  map->SetCallbackForTimeoutTicket([this, map](const TicketID& tid) {
    map->CloseSession(tid);
    map->Delete(tid);
    if (IFacadeTicketReceiver* rcv = ticketReceiver_.load()) (void)rcv->OnTicketExpired(tid);
  });
}

// A missing node and a missing live channel give the same error; the caller cannot tell them
// apart.
Error PeerxNetwork::sendMessageByChannel(const TicketID& tid, const DataSlice& message) {
  auto node = Node();
  fc::TicketChannelPtr ch = node ? node->GetLiveChannel(tid) : nullptr;
  if (!ch) return Error::Text("ticket does not exist");
  return ch->SendBroadcast(pxenv::CMD_FC_BLOCK, false, message, std::nullopt, pxenv::RUNMODE_MAINTHREAD);
}

// Derives the state from peers first and members second. With one channel peer and two distinct
// members it is CONNECTED; with no peers and three verified members it is DISCONNECTED; with no
// peers and only the node itself verified it is ALONE.
std::shared_ptr<ExtChannelState> ChannelStateOf(fast_channel::TicketChannel& ch) {
  std::shared_ptr<ExtChannelState> st = ch.GetExtChannelState();
  if (ch.GetChannelPeerLen(true) > 0) {
    st->State = ch.GetDistinctMemberCount() < 2 ? CHSTATE_ALONE : CHSTATE_CONNECTED;
  } else if (ch.GetVerifiedMemberCount() < 2) {
    st->State = CHSTATE_ALONE;
  } else {
    // A query leaves the members alone: the periodic channel work starts a
    // channel without peers over with the node alone.
    st->State = CHSTATE_DISCONNECTED;
  }
  return st;
}

// An unknown ticket is not reported as an error: the caller gets a blank state record.
std::shared_ptr<const ExtChannelState> PeerxNetwork::GetChannelState(const TicketID& tid) {
  auto node = Node();
  fc::TicketChannelPtr ch = node ? node->GetLiveChannel(tid) : nullptr;
  if (!ch) return BlankExtChannelState();
  return ChannelStateOf(*ch);
}

// Creates or finds the channel, checks this node's own proof, runs the member update and returns a
// signed join request, which another member's UpdateChannelMember decodes. Each failure returns
// empty ChannelData with CR_NOT_CHANGED and an error, so the error has to be read before the data.
std::tuple<ChannelData, ChannelUpdateResult, Error> PeerxNetwork::PrepareChannelJoin(
    const TicketID& tid, ChMemberID myDna, ChannelKind kind, types::TimeDuration expire, const Bytes& memberProof,
    const Bytes& envProof) {
  auto node = Node();
  if (!node) return {ChannelData{}, CR_NOT_CHANGED, Error::Text("no running node")};
  auto [ch, isNew] = node->CreateChannel(kind, expire.ns, myDna, tid);
  auto [verified, ownUpdated, expired] =
      node->SetMyChannelMemberProof(ch, memberProof, envProof, pxenv::RUNMODE_MAINTHREAD);
  if (!verified) {
    if (expired) {
      ch->CloseSession();
      if (IFacadeTicketReceiver* rcv = ticketReceiver_.load()) (void)rcv->OnTicketExpired(tid);
    }
    chlog::PrintError("CHL: K[%s] : N[%.4x] : SetMyChannelMemberProof tid=%.4x memberProof failed. expired:%v\n",
                      ChannelKindString(kind), node->GetNodeID(), tid, expired);
    return {ChannelData{}, CR_NOT_CHANGED, Error::Text("invalid memberProof")};
  }
  // The update may answer later, from another thread, when this call has
  // long returned: its answer goes to a shared record, never to this frame.
  struct updateOutcome {
    std::mutex mtx;
    bool answered = false;
    bool envUpdated = false;
    Error err;
  };
  auto outcome = std::make_shared<updateOutcome>();
  // The update is given the members already verified here, so in this call it is chiefly the new
  // envProof that can bring a change. Only that flag and the error are kept from the answer.
  node->UpdateMyChannel(tid, kind, channelMembersOf(ch->GetVerifiedMembers(0)), envProof, pxenv::RUNMODE_MAINTHREAD,
                        [outcome](const fc::TicketChannelPtr&, const fc::MemberInfos&, bool envUpd, bool, Error e) {
                          std::lock_guard lk(outcome->mtx);
                          outcome->answered = true;
                          outcome->envUpdated = envUpd;
                          outcome->err = std::move(e);
                        });
  // This error stands if the callback has not run by now. An update that succeeds a moment later
  // is therefore still reported to this caller as a failure.
  Error err = Error::Text("UpdateMyChannel not returned");
  bool envUpdated = false;
  {
    // The callback may be writing from another thread, so flag, error and result are read together
    // under its lock.
    std::lock_guard lk(outcome->mtx);
    if (outcome->answered) {
      err = outcome->err;
      envUpdated = outcome->envUpdated;
    }
  }
  if (err) {
    qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                           "CHL: K[%s] : N[%.4x] : UpdateMyChannel error : ticket=%.4x : err=%s\n",
                           ChannelKindString(kind), node->GetNodeID(), tid, err);
    return {ChannelData{}, CR_NOT_CHANGED, err};
  }
  // Only a channel that existed before can have peers holding the old proof, so a new one
  // announces nothing here. A failed announcement does not stop the join request from being made.
  if (!isNew && ownUpdated) {
    (void)node->InformFastChannelEnterMembers(ch, channelMembersOf(ch->GetVerifiedMembers(ch->Dna)), 0, std::nullopt,
                                              pxenv::RUNMODE_MAINTHREAD);
  }
  // The request carries the channel's EncPK: the answering member encrypts its reply to that key,
  // and UpdateChannelMember here opens the reply with the matching DecSk.
  auto req = encodeJoinReqDataWithProof(ch->EncPK, tid, ch->Dna, memberProof, node->PublicKey(), node->SecretKey());
  if (!req.ok()) return {ChannelData{}, CR_NOT_CHANGED, req.error()};
  // New outranks changed: a new channel whose proof was also updated gives CR_NEW. An existing one
  // with only envProof changed gives CR_CHANGED. With neither, the result is CR_NOT_CHANGED, yet
  // the request is still returned and usable.
  const ChannelUpdateResult r = isNew ? CR_NEW : (ownUpdated || envUpdated) ? CR_CHANGED : CR_NOT_CHANGED;
  return {std::move(*req), r, Error()};
}

// An empty list counts as success and leaves proofs set earlier in place; it does not clear them.
Error PeerxNetwork::RegisterChannelDecoyProofs(const TicketID& tid, const std::vector<Bytes>& proofs) {
  auto node = Node();
  fc::TicketChannelPtr ch = node ? node->GetLiveChannel(tid) : nullptr;
  if (!ch) return Error::Text("channel does not exist");
  if (!proofs.empty()) ch->SetDecoyProofs(proofs);
  return Error();
}

bool PeerxNetwork::IsSelectedForAcceptChannelJoin(const TicketID& tid, ChMemberID dna) {
  auto node = Node();
  fc::TicketChannelPtr ch = node ? node->GetLiveChannel(tid) : nullptr;
  return ch && ch->IsMyPossibleChannelPeer(dna);
}

// Takes both halves of a join: a joiner's signed request, and the encrypted channel data another
// member sends back. Both are reduced to the same locals and then go through one UpdateMyChannel
// call. Errors found before that call are returned and onResponse is not called; later ones reach
// only onResponse.
Error PeerxNetwork::UpdateChannelMember(const TicketID& tid, const ChannelData& data, const Bytes& envProof,
                                        FnAsyncOnChannelUpdated onResponse) {
  auto node = Node();
  fc::TicketChannelPtr ch = node ? node->GetLiveChannel(tid) : nullptr;
  if (!ch) {
    qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                           "CHL: UpdateChannelMember : fail to get channel info : tid = %.4x\n", tid);
    return Error::Text("channel does not exist");
  }
  // While this node's own membership is unverified the message is dropped as a success: no update
  // runs and onResponse is not called.
  if (!ch->IsOwnerVerified()) return Error();

  const bool isJoin = isJoinReqData(data);
  Bytes otherPk;
  ChannelKind kind = ch->Kind;
  // These stay empty for a join request, so a request by itself adds no member in the update
  // below; only channel data fills them.
  fc::MemberInfos members;
  ChMemberID senderDna = 0;
  std::optional<netsub::prober::peer::Endpoint2> senderEp;
  std::optional<pxnet::memberClaim> senderClaim;
  std::vector<memberEndpoint> senderPeers;
  if (isJoin) {
    auto req = decodeJoinReqData(data);
    if (!req.ok()) return req.error();
    // Only a joiner that proves its membership is answered with the
    // channel's members and endpoints.
    if (Error err = verifyJoinProof(*req, tid)) return err;
    // The kind is taken from this node's channel, since the request is judged against what is held
    // here; the other branch uses the kind named in the decrypted data.
    if (!channelVerifyNow(receiver_.load(), ch->Kind, tid, req->Proof->Dna, req->Proof->MemberProof, envProof)) {
      qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                             "CHL: UpdateChannelMember error: fail to verify rMemberProof : tid = %.4x\n", tid);
      return Error::Text("fail to verify rMemberProof @JoinChannel");
    }
    // Its signed request is the joiner's own word: it is heard now.
    ch->NoteOwnClaim(req->Proof->Dna);
    otherPk = req->EncPK;
  } else {
    auto [plain, err] = decodeChannelData(&data, ch->DecSk);
    if (err) {
      qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                             "CHL: UpdateChannelMember : decodeChannelData : tid = %.4x error:%v\n", tid, err);
      return err;
    }
    // The proof listed in the message is preferred. A sender that leaves itself out of its list
    // can still pass with the proof verified here earlier; with neither, it is refused below
    // without asking the facade.
    std::optional<Bytes> proof;
    if (const fc::MemberInfo* m = plain.Members.Get(plain.Dna)) {
      proof = m->MemberProof;
    } else if (auto found = ch->GetVerifiedMembers(plain.Dna); !found.empty()) {
      proof = found.front().MemberProof;
    }
    // Ties the endpoint to the sender: its node ID must yield the claimed DNA for this ticket, or
    // a member could have its DNA point at another node. The claim check further down dereferences
    // the same NodeID and relies on it being present.
    if (plain.Endpoint) {
      if (!plain.Endpoint->NodeID || !netsub::nodeid::VerifyDna(plain.Dna, *plain.Endpoint->NodeID, tid)) {
        chlog::PrintError("UpdateChannelMember tid=%.4x invalid DNA\n", tid);
        return Error::Text("invalid received DNA");
      }
    }
    if (!proof || !channelVerifyNow(receiver_.load(), plain.Kind, tid, plain.Dna, *proof, envProof)) {
      qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                             "CHL: UpdateChannelMember error: fail to verify rMemberProof : tid = %.4x\n", tid);
      return Error::Text("fail to verify rMemberProof @JoinChannel");
    }
    otherPk = plain.EncPK;
    kind = plain.Kind;
    members = std::move(plain.Members);
    senderDna = plain.Dna;
    senderEp = std::move(plain.Endpoint);
    // The sender's own claim (its join): it ends the record of an earlier
    // removal it came after, and goes on with the announcement of it.
    if (plain.Claim && ch->IsDeparted(senderDna) &&
        (!senderEp || netsub::nodeid::MakeNodeId(plain.Claim->NodePk) == *senderEp->NodeID) &&
        !pxnet::verifyMemberClaim(*plain.Claim, tid, senderDna, types::GetCurrentTime())) {
      (void)ch->OwnWord(senderDna, plain.Claim->Time);
      // The claim travels on only if the sender was recorded as departed, the claim's key matches
      // the endpoint's node ID where there is one, and the claim verifies. It is moved last
      // because OwnWord still reads its time.
      senderClaim = std::move(plain.Claim);
    }
    senderPeers = std::move(plain.Endpoints);
  }

  // Builds this node's encrypted answer and hands it to the callback. Everything is captured by
  // value, since the update may finish after UpdateChannelMember has returned.
  auto answerWith = [node, ch, tid, otherPk, isJoin](const fc::MemberInfos& surplus,
                                                     const FnAsyncOnChannelUpdated& cb) {
    ChannelDataPlain out;
    out.EncPK = ch->EncPK;
    // Members that left or are being removed stay out of the answer: the
    // other side would take them in after their removal went out.
    const fc::MemberInfos sendable = ch->MembersToSend();
    // With a surplus of A, B and C where B is leaving, the answer names A and C.
    for (const fc::MemberInfo& m : surplus.List)
      if (sendable.HasDna(m.Dna)) out.Members.AppendIfMissing(m.Dna, m.MemberProof);
    out.Kind = ch->Kind;
    out.Dna = ch->Dna;
    out.Endpoint = channelAdapterOwnEndpoint(*node);
    out.Claim = node->OwnChannelClaim(ch);
    // A joiner is also told where the members this node reaches are.
    if (isJoin) {
      for (auto& [dna, ep] : ch->PeerEndpoints(MAX_CHANNEL_DATA_ENDPOINTS)) out.Endpoints.push_back({dna, ep});
    }
    auto enc = encodeChannelData(out, otherPk);
    if (!enc.ok()) {
      cb(true, tid, nullptr, enc.error());
      return;
    }
    // The callback gets a pointer to this local, valid only during the call; a receiver that needs
    // the data later has to copy it.
    const ChannelData d = std::move(*enc);
    cb(true, tid, &d, Error());
  };
  node->UpdateMyChannel(
      tid, kind, members, envProof, pxenv::RUNMODE_MAINTHREAD,
      [node, ch, tid, isJoin, members, senderDna, senderEp, senderClaim, senderPeers, onResponse, answerWith](
          const fc::TicketChannelPtr&, const fc::MemberInfos& surplus, bool envUpd, bool memUpd, Error err) {
        if (err) {
          if (onResponse) onResponse(true, tid, nullptr, err);
          chlog::PrintError("UpdateChannelMember tid=%.4x error:%v\n", tid, err);
          return;
        }
        // The sender's endpoint is stored only once the update has succeeded. A join request
        // carries none into this step.
        if (senderEp) ch->AddExtChannelPeer(senderDna, senderEp);
        // The answer to this node's own join: the members the answering
        // member holds are heard (see hearing.h).
        if (!isJoin && onResponse) ch->NoteJoinAnswer(members);
        // A joiner told where members are reaches its channel peers among
        // them; the others it keeps, to reach two of them should it be left
        // without a live channel peer (the member that answered it gone
        // before announcing it).
        std::vector<std::pair<ChMemberID, netsub::prober::peer::Endpoint2>> spare;
        // If S answers naming S, A and B, and A's endpoint is taken as that of a channel peer,
        // only B is spare: S is left out because its endpoint was handled above.
        for (const memberEndpoint& e : senderPeers)
          if (!ch->GivePeerEndpoint(e.Dna, e.Ep) && e.Dna != senderDna) spare.emplace_back(e.Dna, e.Ep);
        if (!spare.empty()) ch->KeepSpareEndpoints(std::move(spare));
        // An initialized channel answers the joiner at once and announces nothing here. One that
        // is not yet initialized falls through and announces before it answers.
        if (onResponse && isJoin && ch->IsInitialized()) {
          answerWith(surplus, onResponse);
          qc::util::clog::Printf(qc::util::clog::CL_Channel, 3, true,
                                 "CHL: UpdateChannelMember : only returned own data : ticket=%.4x\n", tid);
          return;
        }
        if (envUpd || memUpd || isJoin) {
          if (Error e = node->InformFastChannelEnterMembers(ch, members, senderDna, senderEp,
                                                            pxenv::RUNMODE_MAINTHREAD, senderClaim)) {
            if (onResponse) onResponse(true, tid, nullptr, e);
          } else if (onResponse) {
            // Ownership is checked again because this may run well after the check at the top of
            // the method, and member data must not go out if it no longer holds.
            if (ch->IsOwnerVerified()) {
              answerWith(surplus, onResponse);
            } else {
              onResponse(true, tid, nullptr, Error::Text("owner not verified"));
            }
          }
        }
      });
  // Success means the message passed the checks and the update was started; its outcome comes
  // through onResponse.
  return Error();
}

// Only a missing node is answered here; a ticket without a live channel is passed on for the node
// to judge.
Error PeerxNetwork::LeaveChannel(const TicketID& tid) {
  auto node = Node();
  if (!node) return qc::util::cerrors::New(qc::util::cerrors::E_InvalidTicketId);
  return node->LeaveChannel(node->GetLiveChannel(tid));
}

// Looks in the channel map directly instead of asking for a live channel, so one that is shutting
// down can still be listed, marked with "[Exit] ". When data is given, its members are printed
// instead of the channel's and hint is not used.
std::string PeerxNetwork::DebugPrintChannelMembers(const TicketID& tid, const ChannelData* data, int hint) {
  auto node = Node();
  fc::TicketChannelPtr ch = node ? node->ticketChannels.Get(tid) : nullptr;
  if (!ch) return "no channel at ticket";
  if (data != nullptr) {
    auto [plain, err] = decodeChannelData(data, ch->DecSk);
    if (plain.Members.Len() == 0) return "channel is nil";
    return plain.Members.String();
  }
  return std::string(ch->IsExiting.load() ? "[Exit] " : "") + ch->DebugPrintVerifiedMembers(hint);
}

// Returning false from the callback moves the enumeration on to the next channel, so exiting
// channels are skipped without ending the listing. The reserve is a starting size, not a limit.
std::vector<DebugChannelStat> PeerxNetwork::DebugGetAllChannelStats() {
  std::vector<DebugChannelStat> out;
  auto node = Node();
  if (!node) return out;
  out.reserve(10);
  node->ticketChannels.Enum([&](const TicketID& tid, const fc::TicketChannelPtr& ch) {
    if (!ch || ch->IsExiting.load()) return false;
    DebugChannelStat s;
    // The state is copied by value, so resetting State to CHSTATE_NONE touches only the listing.
    // The connection state is not worked out here; ConnCount shows how many channel peers there
    // are.
    s.State = *ch->GetExtChannelState();
    s.State.State = CHSTATE_NONE;
    s.Ticket = tid;
    s.ConnCount = static_cast<int16_t>(ch->GetChannelPeerLen(true));
    out.push_back(std::move(s));
    return false;
  });
  return out;
}

}  // namespace qc::network::peerxnet
