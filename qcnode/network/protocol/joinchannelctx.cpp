#include "network/protocol/joinchannelctx.h"

#include <random>

#include "network/netsub/nodeid/nodeid.h"
#include "types/core/codec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"

namespace qc::network::protocol {

namespace cerrors = util::cerrors;

namespace {

ByteView jcTail(const TicketID& t) { return ByteView(t.data() + 1, t.size() - 1); }
ByteView jcId(const NodeID& n) { return ByteView(n.data(), n.size()); }
ByteView jcMe(NetFacade* net) { return net ? jcId(net->GetID()) : ByteView(); }
std::string jcKind(ChannelKind k) { return network::ChannelKindString(k); }

}  // namespace

// ---- records

Error msgJoinChannel::Marshal(Writer& w) const {
  if (Error e = types::BinaryWriteByteSlice(w, userData)) return e;
  if (Error e = types::BinaryWrites(w, shard)) return e;
  if (types::TF_USE_MSG_TAG)
    if (Error e = types::BinaryWrites(w, tag)) return e;
  if (Error e = w.Write(ByteView(ticketId.data(), ticketId.size()))) return e;
  if (Error e = types::BinaryWrites(w, dna)) return e;
  if (Error e = types::BinaryWriteByteSlice(w, joinReq)) return e;
  if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG)
    if (Error e = w.Write(ByteView(owner.data(), owner.size()))) return e;
  return {};
}
Error msgJoinChannel::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReadByteSlice(r, userData)) return e;
  if (Error e = types::BinaryReads(r, shard)) return e;
  if (types::TF_USE_MSG_TAG)
    if (Error e = types::BinaryReads(r, tag)) return e;
  if (Error e = types::ReadFull(r, ticketId)) return e;
  if (Error e = types::BinaryReads(r, dna)) return e;
  if (Error e = types::BinaryReadByteSlice(r, joinReq)) return e;
  if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG)
    if (Error e = types::ReadFull(r, owner)) return e;
  return {};
}

Error msgAcceptChannel::Marshal(Writer& w) const {
  if (Error e = types::BinaryWriteByteSlice(w, channelData)) return e;
  if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG)
    if (Error e = w.Write(ByteView(owner.data(), owner.size()))) return e;
  return {};
}
Error msgAcceptChannel::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReadByteSlice(r, channelData)) return e;
  if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG)
    if (Error e = types::ReadFull(r, owner)) return e;
  return {};
}

Error msgAskDecoyJoin::Marshal(Writer& w) const {
  if (Error e = types::BinaryWrites(w, msgId)) return e;
  if (Error e = w.Write(ByteView(ticketId.data(), ticketId.size()))) return e;
  if (Error e = types::BinaryWriteByteSlice(w, userData)) return e;
  if (Error e = types::BinaryWriteByteSlice(w, channelSeed)) return e;
  if (Error e = types::BinaryWrites(w, channelKind)) return e;
  return types::BinaryWriteByteSlice(w, decoyMemberProof);
}
Error msgAskDecoyJoin::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReads(r, msgId)) return e;
  if (Error e = types::ReadFull(r, ticketId)) return e;
  if (Error e = types::BinaryReadByteSlice(r, userData)) return e;
  if (Error e = types::BinaryReadByteSlice(r, channelSeed)) return e;
  if (Error e = types::BinaryReads(r, channelKind)) return e;
  return types::BinaryReadByteSlice(r, decoyMemberProof);
}

std::tuple<std::optional<Bytes>, ShardNum, int, Error> ExtractUserData(ByteView message) {
  types::BytesReader r(message);
  Bytes ud;
  ShardNum shard = 0;
  uint16_t tag = 0;
  if (Error e = types::BinaryReadByteSlice(r, ud)) return {std::nullopt, -1, -1, e};
  if (Error e = types::BinaryReads(r, shard)) return {std::nullopt, -1, -1, e};
  if (types::TF_USE_MSG_TAG)
    if (Error e = types::BinaryReads(r, tag)) return {std::nullopt, -1, -1, e};
  return {std::move(ud), shard, tag, Error()};
}

bool PrecheckMsgJoinChannel(const network::Message& m, int offset, const PrecheckInfo& info,
                            const std::function<bool(const Bytes&)>& precheckUserData) {
  const ByteView all = m.Data.View();
  if (offset < 0 || static_cast<size_t>(offset) > all.size()) return false;
  types::BytesReader r(all.subspan(static_cast<size_t>(offset)));
  switch (m.GetProtocol()) {
    case 2: {
      msgJoinChannel j;
      if (j.Unmarshal(r)) return false;
      if (info.net && info.net->HasTicketHandler(j.ticketId)) return false;
      return precheckUserData ? precheckUserData(j.userData) : true;
    }
    case 3: {
      msgAcceptChannel a;
      return !a.Unmarshal(r);
    }
    default: return false;
  }
}

bool DefPrecheckMsgJoinChannel(const network::Message& m, int offset, const PrecheckInfo& info) {
  return PrecheckMsgJoinChannel(m, offset, info, nullptr);
}

std::string MakeJoinChannelKey(const std::optional<Bytes>& seed, ChannelKind kind) {
  types::Buffer b;
  (void)types::BinaryWrites(b, kind);
  (void)types::BinaryWriteByteSlice(b, seed ? ByteView(*seed) : ByteView());
  const auto& d = b.Data();
  return std::string(d.begin(), d.end());
}

// ---- context

struct JoinChannelContext::joinArgs {
  std::optional<Bytes> seed;
  NetFacade* net = nullptr;
  std::shared_ptr<ISendQRA> dest;
  MsgType id = 0, idAd = 0;
  ChannelKind chKind = 0;
  bool rejoin = false;
  Bytes userData, myEnvProof;
  FnMakeChannelMemberProof makeProof;
  FnOnChannelTicketExpire onChannelExpire;
  FnVerifyChannelMember verify;
};

void JoinChannelContext::Init() {
  joinRequestedList = std::make_unique<std::unordered_map<std::string, tidTimePair>>();
  decoyRequestedList = std::make_unique<std::map<TicketID, int>>();
  decoyChannels = std::make_unique<std::map<TicketID, decoyJoinParam>>();
  asksThisRound.clear();
}

std::optional<int> JoinChannelContext::DecoysRequested(const TicketID& t) const {
  if (!decoyRequestedList) return std::nullopt;
  auto it = decoyRequestedList->find(t);
  if (it == decoyRequestedList->end()) return std::nullopt;
  return it->second;
}

void JoinChannelContext::forgetTicket(const TicketID& t) {
  if (decoyRequestedList) decoyRequestedList->erase(t);
  if (decoyChannels) decoyChannels->erase(t);
}

std::pair<TicketID, Error> JoinChannelContext::JoinChannel(
    const std::optional<Bytes>& seed, NetFacade* net, std::shared_ptr<ISendQRA> dest, MsgType id, MsgType idAd, ChannelKind chKind,
    ChannelRejoinType forceRejoin, const Bytes& userData, const Bytes& myEnvProof, FnMakeChannelMemberProof makeProof,
    FnOnChannelTicketExpire onChannelExpire, FnVerifyChannelMember instanceMemberVerifyFn) {
  if (!net) return {TicketID{}, cerrors::New(cerrors::E_InternalError)};
  if (net->IsObserver()) {
    clog::Printf(clog::CL_Channel, 3, false, "CHL: K[-] : N[%.2x] : JoinChannel : not supported by observer node\n",
                 jcMe(net));
    return {TicketID{}, cerrors::New(cerrors::E_NotSupportedByObserver)};
  }
  auto a = std::make_shared<joinArgs>();
  a->seed = seed;
  a->net = net;
  a->dest = std::move(dest);
  a->id = id;
  a->idAd = idAd;
  a->chKind = chKind;
  a->rejoin = forceRejoin;
  a->userData = userData;
  a->myEnvProof = myEnvProof;
  a->makeProof = std::move(makeProof);
  a->onChannelExpire = std::move(onChannelExpire);
  a->verify = std::move(instanceMemberVerifyFn);
  auto [t, err] = joinChannel(a);
  if (!err && t != TicketID{} && decoyChannels) decoyChannels->erase(t);
  return {t, err};
}

std::pair<TicketID, Error> JoinChannelContext::joinChannel(const std::shared_ptr<joinArgs>& a) {
  NetFacade* net = a->net;
  const std::string hdrKind = jcKind(a->chKind);
  const std::string key = MakeJoinChannelKey(a->seed, a->chKind);
  const LocalTime now = net->GetLocalTime();
  if (joinRequestedList) {
    auto it = joinRequestedList->find(key);
    if (it != joinRequestedList->end()) {
      if (it->second.addTime + JOINCHANNEL_WAIT_LIMIT >= now)
        return {it->second.tid, cerrors::New(cerrors::E_PendingRequest)};
      joinRequestedList->erase(it);
    }
  }
  if (!a->seed) return {TicketID{}, Error::Text("invalid channel seed")};
  const auto made = net->MakeChannelTicket(net->GetID(), a->seed, a->chKind);
  const TicketID ticket = made.first;
  const ChMemberID myDna = made.second;
  if (a->verify) net->SetChannelInstanceMemberVerifierFunction(ticket, a->verify);

  auto preview = net->GetChannelState(ticket);
  auto [myProof, perr] = a->makeProof ? a->makeProof(ticket, myDna, a->myEnvProof, preview->MemberProof)
                                      : std::pair<Bytes, Error>{Bytes{}, Error::Text("no member proof")};
  if (perr) {
    if (preview->State != network::CHSTATE_NONE) (void)net->LeaveChannel(ticket);
    return {TicketID{}, Error()};
  }
  clog::Printf(clog::CL_Channel, 5, false, "CHL: K[%s] : N[%.2x] : JoinChannel : prepare : seed = %x\n", hdrKind,
               jcMe(net), ByteView(*a->seed));
  auto [joinReq, change, jerr] = net->PrepareChannelJoin(ticket, myDna, a->chKind, myProof, a->myEnvProof);
  if (jerr) {
    clog::Printf(clog::CL_Channel, 3, false,
                 "CHL: K[%s] : N[%.2x] : JoinChannel : error : PrepareChannelJoin() : %s, Ticket = %.2x\n", hdrKind,
                 jcMe(net), jerr.text(), jcTail(ticket));
    return {ticket, jerr};
  }
  bool rejoin = a->rejoin || net->GetChannelState(ticket)->State != network::CHSTATE_CONNECTED;
  if (change == network::CR_NOT_CHANGED) {
    if (!rejoin) {
      clog::Printf(clog::CL_Channel, 3, false,
                   "CHL: K[%s] : N[%.2x] : JoinChannel : NotForceRejoinChannel : seed = %x, ticket = %.4x\n", hdrKind,
                   jcMe(net), ByteView(*a->seed), jcTail(ticket));
      return {ticket, Error()};
    }
    clog::Printf(clog::CL_Channel, 3, false,
                 "CHL: K[%s] : N[%.2x] : JoinChannel : ForceRejoinChannel : seed = %x, ticket = %.4x\n", hdrKind,
                 jcMe(net), ByteView(*a->seed), jcTail(ticket));
  }
  msgJoinChannel msg;
  msg.userData = a->userData;
  msg.shard = net->GetLocalShard();
  msg.tag = static_cast<uint16_t>(net->Tag);
  msg.ticketId = ticket;
  msg.dna = myDna;
  msg.joinReq = joinReq;
  uint32_t trace = 0;
  if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG) {
    msg.owner = net->GetID();
    trace = net->NewTraceTagForNextQuery();
  }
  clog::Printf(clog::CL_Channel, 3, false, "CHL: K[%s] : N[%.2x] : JoinChannel : seed = %x, tracetag = %d, Ticket = %.2x\n",
               hdrKind, jcMe(net), ByteView(*a->seed), trace, jcTail(ticket));
  if (!joinRequestedList) return {ticket, cerrors::New(cerrors::E_InternalError)};
  (*joinRequestedList)[key] = tidTimePair{ticket, now};
  if (!a->dest) a->dest = std::make_shared<protocoldef::QueryDest>(net);

  // Shared between the handlers; the handlers hold the context weakly.
  struct sharedState {
    Error replyErr;
    int replied = 0;
  };
  auto st = std::make_shared<sharedState>();
  std::weak_ptr<JoinChannelContext> wctx = weak_from_this();
  auto onReturn = [wctx, a, st, ticket](const ReplyKey& rk, const PeerRef&, ByteView payload,
                                        WaitEvent) -> Error {
    NetFacade* n = a->net;
    msgAcceptChannel rep;
    types::BytesReader r(payload);
    if (Error e = rep.Unmarshal(r)) {
      st->replyErr = e;
      clog::Printf(clog::CL_Channel, 3, false,
                   "CHL: K[%s] : N[%.2x] : JoinChannel : receiveReply : error : Unmarshal() : %s, tracetag = %d\n",
                   jcKind(a->chKind), jcMe(n), e.text(), rk.GetTraceTag());
      return e;
    }
    Error e = n->UpdateChannelMember(
        ticket, rep.channelData, a->myEnvProof,
        [wctx, a, st, rk](const TicketID& t, const ChannelData* surplus, const Error& e1) {
          NetFacade* n2 = a->net;
          if (e1) {
            clog::Printf(clog::CL_Channel, 5, false,
                         "CHL: K[%s] : N[%.2x] : sendSurveyJoinChannel : error : UpdateChannelMember()-callback : %s, "
                         "Ticket = %.4x, tracetag = %d\n",
                         jcKind(a->chKind), jcMe(n2), e1.text(), jcTail(t), rk.GetTraceTag());
            return;
          }
          st->replied++;
          msgAcceptChannel ans;
          ans.tag = static_cast<uint16_t>(n2->Tag);
          if (surplus) ans.channelData = *surplus;
          if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG) ans.owner = n2->GetID();
          (void)a->dest->SendAnswer(rk, &ans);
          auto c = wctx.lock();
          if (!c) {
            clog::Printf(clog::CL_Channel, 5, false, "CHL: K[-] : N[%.2x] : receiveReply : context gone\n", jcMe(n2));
            return;
          }
          c->askForDecoyIfNeeded(*a, t);
        });
    if (e) st->replyErr = e;
    return e;
  };
  auto onExpire = [wctx, a, ticket, key](int ansCount, int rqCount, WaitEvent) {
    auto c = wctx.lock();
    if (!c) {
      clog::Printf(clog::CL_Channel, 7, false, "CHL: K[-] : N[%.2x] : onExpire : context gone\n", jcMe(a->net));
      return;
    }
    if (ansCount == 0 && rqCount == 0 && ticket != TicketID{} &&
        a->net->GetChannelState(ticket)->State == network::CHSTATE_ALONE)
      c->askForDecoyIfNeeded(*a, ticket);
    clog::Printf(clog::CL_Channel, 7, false, "CHL: K[%s] : N[%.2x] : Ticket = %.2x : onExpire : ansCount = %d, rqCount = %d\n",
                 jcKind(a->chKind), jcMe(a->net), jcTail(ticket), ansCount, rqCount);
    if (c->joinRequestedList) c->joinRequestedList->erase(key);
  };
  clog::Printf(clog::CL_Channel, 5, false, "CHL: K[%s] : N[%.2x] : sendSurveyJoinChannel : Ticket = %.2x\n", hdrKind,
               jcMe(net), jcTail(ticket));
  (void)a->dest->SendQuery(a->id, &msg, onReturn, onExpire);
  if (st->replyErr) {
    clog::Printf(clog::CL_Channel, 3, false, "CHL: K[%s] : N[%.2x] : JoinChannel : error : CreateChannel() : %s\n",
                 hdrKind, jcMe(net), st->replyErr.text());
    return {ticket, st->replyErr};
  }
  network::FnOnTicketExpireWev onTicketExpire = [wctx, a](const TicketID& t, WaitEvent wev) {
    if (auto c = wctx.lock()) c->forgetTicket(t);
    if (a->onChannelExpire) a->onChannelExpire(t, wev);
  };
  if (Error e = net->SetChannelHandler(ticket, nullptr, onTicketExpire)) return {ticket, e};
  return {ticket, Error()};
}

void JoinChannelContext::askForDecoyIfNeeded(const joinArgs& a, const TicketID& ticket) {
  if (!decoyRequestedList) return;
  if (decoyRequestedList->count(ticket)) return;
  auto st = a.net->GetChannelState(ticket);
  if (st->MyDecoyCount != 0) return;
  int askCount = GetNumDecoy(a.chKind);
  if (st->MemberCount >= askCount + 3) askCount = 0;
  if (askCount > 0 && a.idAd != 0) {
    auto proofs = askDecoyJoinToPeers(a, askCount, ticket);
    (void)a.net->RegisterChannelDecoyProofs(ticket, proofs);
  }
  (*decoyRequestedList)[ticket] = askCount;
}

std::vector<Bytes> JoinChannelContext::askDecoyJoinToPeers(const joinArgs& a, int askCount, const TicketID& ticket) {
  std::vector<PeerRef> cands =
      a.chKind == network::CHKIND_RS_COMMITTEE ? a.net->GetPeers(false) : a.net->GetAllPeers();
  if (askCount > static_cast<int>(cands.size())) askCount = static_cast<int>(cands.size());
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<Bytes> proofs;
  while (static_cast<int>(proofs.size()) < askCount && !cands.empty()) {
    std::uniform_int_distribution<size_t> d(0, cands.size() - 1);
    const size_t i = d(rng);
    PeerRef peer = cands[i];
    cands.erase(cands.begin() + static_cast<std::ptrdiff_t>(i));
    const ChMemberID peerDna = network::netsub::nodeid::MakeDna(network::GetNodeID(peer), ticket);
    auto [proof, perr] = a.makeProof ? a.makeProof(ticket, peerDna, a.myEnvProof, Bytes{})
                                     : std::pair<Bytes, Error>{Bytes{}, Error::Text("no member proof")};
    if (perr) continue;
    msgAskDecoyJoin ask;
    ask.msgId = a.id;
    ask.ticketId = ticket;
    ask.userData = a.userData;
    ask.channelSeed = a.seed ? *a.seed : Bytes{};
    ask.channelKind = a.chKind;
    ask.decoyMemberProof = proof;
    auto m = a.net->MakeMessageIM(a.idAd, &ask, 0);
    if (!m.ok()) continue;
    if (a.net->SendToPeer(peer, *m)) continue;
    proofs.push_back(std::move(proof));
  }
  return proofs;
}

std::pair<int8_t, Error> JoinChannelContext::ReceiveJoinChannel(const ReplyKey& key, NetFacade* net,
                                                                const PeerRef& peer,
                                                                const std::shared_ptr<ISendQRA>& destIn,
                                                                ByteView message,
                                                                const std::optional<Bytes>& envProofIn) {
  if (!net) return {network::CHSTATE_NONE, cerrors::New(cerrors::E_InternalError)};
  if (net->IsObserver()) {
    clog::Printf(clog::CL_Channel, 3, false,
                 "CHL: K[-] : N[%.2x] : ReceiveJoinChannel : not supported by observer node\n", jcMe(net));
    return {network::CHSTATE_NONE, cerrors::New(cerrors::E_NotSupportedByObserver)};
  }
  std::shared_ptr<ISendQRA> dest = destIn ? destIn : std::make_shared<protocoldef::QueryDest>(net);
  msgJoinChannel msg;
  types::BytesReader r(message);
  if (Error e = msg.Unmarshal(r)) {
    // A peer may send such messages at will: a line of a kind at most every
    // 10 s, the others counted.
    static clog::CountedLines refused(clog::CL_Channel, 3);
    if (refused.Note("ReceiveJoinChannel : error : Unmarshal() : " + clog::ErrorKind(e.text())))
      clog::PrintfOutside(clog::CL_Channel, 3, "CHL: K[-] : N[%.2x] : ReceiveJoinChannel : error : Unmarshal() : %s\n",
                   jcMe(net), clog::OutsideText(e.text()));
    return {network::CHSTATE_NONE, e};
  }
  auto st = net->GetChannelState(msg.ticketId);
  const std::string k = jcKind(st->Kind);
  if (st->State == network::CHSTATE_NONE) {
    clog::Printf(clog::CL_Channel, 7, false,
                 "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : not ready (%d) : Ticket = %.4x, tracetag = %d\n", k,
                 jcMe(net), st->DNA, jcTail(msg.ticketId), key.GetTraceTag());
    return {st->State, Error()};
  }
  if (peer && peer == net->GetPID()) {
    clog::Printf(clog::CL_Channel, 7, false,
                 "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : self call : Ticket = %.4x, tracetag = %d\n", k,
                 jcMe(net), jcTail(msg.ticketId), key.GetTraceTag());
    return {st->State, Error()};
  }
  if (!net->IsSelectedForAcceptChannelJoin(msg.ticketId, msg.dna))
    return {st->State, cerrors::New(cerrors::E_NotSelectedByTNS)};
  const Bytes envProof = envProofIn ? *envProofIn : st->EnvProof;
  const TicketID ticket = msg.ticketId;
  const ChannelKind kind = st->Kind;
  Error e = net->UpdateChannelMember(
      ticket, msg.joinReq, envProof,
      [net, dest, key, envProof, kind](const TicketID& t, const ChannelData* chData, const Error& e1) {
        if (e1) {
          clog::Printf(clog::CL_Channel, 5, false,
                       "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : error : UpdateChannelMember()-callback : %s, "
                       "Ticket = %.4x, tracetag = %d\n",
                       jcKind(kind), jcMe(net), e1.text(), jcTail(t), key.GetTraceTag());
          return;
        }
        msgAcceptChannel rep;
        rep.tag = static_cast<uint16_t>(net->Tag);
        if (chData) rep.channelData = *chData;
        if (types::TF_USE_NODEID_IN_CHANNEL_FOR_DEBUG) rep.owner = net->GetID();
        auto onAnswer = [net, envProof, t, kind](const ReplyKey& rk, const PeerRef&, ByteView payload,
                                                 WaitEvent) -> Error {
          msgAcceptChannel ans;
          types::BytesReader ar(payload);
          if (Error ee = ans.Unmarshal(ar)) {
            clog::Printf(clog::CL_Channel, 3, false,
                         "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : receiveAnswer : error : Unmarshal() : %s, "
                         "tracetag = %d\n",
                         jcKind(kind), jcMe(net), ee.text(), rk.GetTraceTag());
            return ee;
          }
          Error ue = net->UpdateChannelMember(t, ans.channelData, envProof, nullptr);
          if (ue)
            clog::Printf(clog::CL_Channel, 5, false,
                         "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : receiveAnswer : error : UpdateChannelMember() : "
                         "%s, Ticket = %.4x, key = Answer\n",
                         jcKind(kind), jcMe(net), ue.text(), jcTail(t));
          return ue;
        };
        if (Error se = dest->SendReply(key, &rep, onAnswer, nullptr))
          clog::Printf(clog::CL_Channel, 5, false,
                       "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : sendReply : Ticket = %.4x, tracetag = %d, "
                       "sendAnswer : %s\n",
                       jcKind(kind), jcMe(net), jcTail(t), key.GetTraceTag(), se.text());
      });
  if (e) {
    clog::Printf(clog::CL_Channel, 5, false,
                 "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : error : UpdateChannelMember() : %s, Ticket = %.4x\n", k,
                 jcMe(net), e.text(), jcTail(ticket));
    return {st->State, e};
  }
  return {st->State, Error()};
}

std::pair<TicketID, Error> JoinChannelContext::ReceiveAskDecoyJoin(NetFacade* net, const PeerRef& peer,
                                                                   ByteView message, FnGetChannelEnvProof getEnvProof,
                                                                   FnVerifyChannelMember verify) {
  if (!net) return {TicketID{}, cerrors::New(cerrors::E_InternalError)};
  if (net->IsObserver()) {
    clog::Printf(clog::CL_Channel, 3, false,
                 "CHL: K[-] : N[%.2x] : ReceiveAskDecoyJoin : not supported by observer node\n", jcMe(net));
    return {TicketID{}, cerrors::New(cerrors::E_NotSupportedByObserver)};
  }
  if (!decoyChannels) return {TicketID{}, cerrors::New(cerrors::E_InternalError)};
  msgAskDecoyJoin msg;
  types::BytesReader r(message);
  if (Error e = msg.Unmarshal(r)) return {TicketID{}, e};
  if (net->GetChannelState(msg.ticketId)->State != network::CHSTATE_NONE) return {msg.ticketId, Error()};
  const NodeID master = peer ? network::GetNodeID(peer) : NodeID{};
  // A peer may not make this node hold channels without bound: asks per
  // peer and round, and decoy channels held, are capped.
  if (!decoyChannels->count(msg.ticketId)) {
    int& n = asksThisRound[master];
    if (n >= MAX_DECOY_ASKS_PER_PEER_ROUND) {
      clog::Printf(clog::CL_Channel, 5, false,
                   "CHL: K[%s] : N[%.2x] : ReceiveAskDecoyJoin : too many asks from %.2x this round\n",
                   jcKind(msg.channelKind), jcMe(net), jcId(master));
      return {TicketID{}, Error::Text("too many decoy requests")};
    }
    if (decoyChannels->size() >= MAX_DECOY_CHANNELS) {
      clog::Printf(clog::CL_Channel, 5, false, "CHL: K[%s] : N[%.2x] : ReceiveAskDecoyJoin : decoy channels full\n",
                   jcKind(msg.channelKind), jcMe(net));
      return {TicketID{}, Error::Text("too many decoy channels")};
    }
    ++n;
  }
  ShardNum peerShard = peer ? net->GetPeerShard(peer) : -1;
  if (peerShard < 0) peerShard = net->GetLocalShard();
  (*decoyChannels)[msg.ticketId] = decoyJoinParam{msg, master, getEnvProof, verify};
  auto d = std::make_shared<protocoldef::QueryDest>(net);
  Bitset set;
  set.Init(static_cast<int>(net->GetMaxShardNum()) + 1);
  if (peerShard < set.Size()) set.SetAt(peerShard);
  d->ShardSet = set;
  return joinDecoyChannel(net, d, msg, getEnvProof, verify);
}

std::pair<TicketID, Error> JoinChannelContext::joinDecoyChannel(NetFacade* net, const std::shared_ptr<ISendQRA>& dest,
                                                                const msgAskDecoyJoin& msg,
                                                                const FnGetChannelEnvProof& getEnvProof,
                                                                const FnVerifyChannelMember& verify) {
  std::optional<Bytes> env = getEnvProof ? getEnvProof() : std::nullopt;
  if (!env) {
    (void)net->LeaveChannel(msg.ticketId);
    if (decoyChannels) decoyChannels->erase(msg.ticketId);
    return {msg.ticketId, Error()};
  }
  auto a = std::make_shared<joinArgs>();
  a->seed = msg.channelSeed;
  a->net = net;
  a->dest = dest;
  a->id = msg.msgId;
  a->idAd = 0;
  a->chKind = msg.channelKind;
  a->rejoin = false;
  a->userData = msg.userData;
  a->myEnvProof = *env;
  const Bytes proof = msg.decoyMemberProof;
  a->makeProof = [proof](const TicketID&, ChMemberID, const Bytes&, const Bytes&) {
    return std::pair<Bytes, Error>{proof, Error()};
  };
  a->verify = verify;
  return joinChannel(a);
}

void JoinChannelContext::ProcessDecoyChannels(NetFacade* net, RoundNum round) {
  if (round != askRound) {
    askRound = round;
    asksThisRound.clear();
  }
  if (!net || !decoyChannels) return;
  // Channels that are gone no longer hold their decoy-ask record.
  if (decoyRequestedList)
    for (auto it = decoyRequestedList->begin(); it != decoyRequestedList->end();)
      it = net->GetChannelState(it->first)->State == network::CHSTATE_NONE ? decoyRequestedList->erase(it)
                                                                          : std::next(it);
  std::vector<TicketID> tickets;
  for (const auto& [t, p] : *decoyChannels) tickets.push_back(t);
  if (!types::TF_DETERMINISTIC_RANDOM_FOR_TEST) std::shuffle(tickets.begin(), tickets.end(), std::mt19937(round));
  for (const auto& t : tickets) {
    auto it = decoyChannels->find(t);
    if (it == decoyChannels->end()) continue;
    const decoyJoinParam p = it->second;
    auto st = net->GetChannelState(t);
    const int limit = (GetNumDecoy(st->Kind) + 1) * 2;
    bool leave = false;
    if (st->MemberCount <= limit || (round & 3u) != (st->DNA & 3u)) {
      PeerRef master = net->HasNodePID(p.masterPeer);
      const ShardNum shard = master ? net->GetPeerShard(master) : -1;
      if (master && shard >= 0) {
        auto d = std::make_shared<protocoldef::QueryDest>(net);
        Bitset set;
        set.Init(static_cast<int>(net->GetMaxShardNum()) + 1);
        if (shard < set.Size()) set.SetAt(shard);
        d->ShardSet = set;
        (void)joinDecoyChannel(net, d, p.askMsg, p.fnGetEnvProof, p.fnInstanceMemberVerify);
        if (decoyChannels->count(t)) (*decoyChannels)[t] = p;
      } else {
        leave = true;
      }
    } else {
      leave = true;
    }
    if (leave) {
      (void)net->LeaveChannel(t);
      decoyChannels->erase(t);
    }
  }
}

}  // namespace qc::network::protocol
