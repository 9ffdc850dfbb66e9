#include "node/protocol/fasttrack.h"

#include <mutex>
#include <unordered_map>

#include "types/switches.h"
#include "util/clog/clog.h"

namespace qc::node::protocol {

namespace clog = util::clog;

// ---------------------------------------------------------------- records

Error msgVPKeyTicket::Marshal(Writer& w) const {
  const uint8_t t[1] = {msgRType};
  if (Error err = w.Write(ByteView(t, 1))) return err;
  if (Error err = w.Write(vpKey.Bytes())) return err;
  if (Error err = w.Write(ByteView(ticket.data(), ticket.size()))) return err;
  return types::BinaryWriteByteSlice(w, transitData);
}
Error msgVPKeyTicket::Unmarshal(ByteReader& r) {
  uint8_t t[1] = {0};
  if (Error err = types::ReadFull(r, t)) return err;
  msgRType = t[0];
  if (Error err = types::ReadFull(r, vpKey)) return err;
  if (msgRType != typeMsgVPKeyTicket) return Error::Text("not msgVPKeyTicket");
  if (Error err = types::ReadFull(r, ticket)) return err;
  return types::BinaryReadByteSlice(r, transitData);
}

Error msgVSignDetail::Marshal(Writer& w) const {
  const uint8_t t[1] = {msgRType};
  if (Error err = w.Write(ByteView(t, 1))) return err;
  if (Error err = w.Write(sign.Bytes())) return err;
  return types::BinaryWriteByteSlice(w, detail);
}
Error msgVSignDetail::Unmarshal(ByteReader& r) {
  uint8_t t[1] = {0};
  if (Error err = types::ReadFull(r, t)) return err;
  msgRType = t[0];
  if (Error err = types::ReadFull(r, sign)) return err;
  if (msgRType != typeMsgVSignDetail) return Error::Text("not msgVSignDetail");
  return types::BinaryReadByteSlice(r, detail);
}

Error msgWithReqData::Marshal(Writer& w) const {
  if (msg)
    if (Error err = msg->Marshal(w)) return err;
  return types::BinaryWriteByteSlice(w, reqData);
}

bool IsValidFasttrackReplyMessage(ByteView data) {
  if (!types::TF_USE_FASTTRACK) return IsValidQRRAReplyMessage(data);
  {
    types::BytesReader r(data);
    msgVPKeyTicket k;
    if (!k.Unmarshal(r)) return true;
  }
  types::BytesReader r(data);
  msgVSignDetail s;
  return !s.Unmarshal(r);
}

// ---------------------------------------------------------------- extension table

namespace {
std::mutex g_mtxExtType;
std::unordered_map<MsgType, TimeDuration>& ftExtTable() {
  static std::unordered_map<MsgType, TimeDuration> t;
  return t;
}
const TimeDuration kFtWait(FASTTRACK_TICKET_WAIT);

struct NodeIdView {
  ByteView v;
};
NodeIdView ftNid(NetFacade* net) { return NodeIdView{ByteView(net->GetID().data(), net->GetID().size())}; }
}  // namespace

void SetFasttrackExpireExtendTime(MsgType id, TimeDuration extendTime) {
  std::lock_guard g(g_mtxExtType);
  ftExtTable()[id] = extendTime;
}

TimeDuration getFasttrackExtendTime(MsgType id) {
  std::lock_guard g(g_mtxExtType);
  auto it = ftExtTable().find(id);
  return it == ftExtTable().end() ? TimeDuration(0) : it->second;
}

// ---------------------------------------------------------------- ticket handle

std::shared_ptr<ticketFunc> GenerateTicketSendResponseFunc(const TicketID& ticket, NetFacade* net,
                                                           TimeDuration extendTime, int64_t qid, bool finalize) {
  auto f = std::make_shared<ticketFunc>();
  f->ticket = ticket;
  f->net = net;
  f->extendTime = extendTime;
  f->qid = qid;
  f->finalize = finalize;
  return f;
}

Error ticketFunc::SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) {
  if (!net) return Error::Text("no network facade");
  if (onReturn || onExpire) {
    Called = true;
    auto count = std::make_shared<int>(0);
    NetFacade* n = net;
    const TimeDuration ext = extendTime;
    const int64_t q = qid;
    const bool fin = finalize;
    return net->FtSendByTicketIM(
        ticket, msg, kFtWait, extendTime,
        [count, n, ext, q, fin, onReturn](const TicketID& tn, ByteView m, WaitEvent wev) {
          ++*count;
          if (onReturn) (void)onReturn(q, m, wev, GenerateTicketSendResponseFunc(tn, n, ext, q, fin));
        },
        [count, q, onExpire](const TicketID&, WaitEvent wev) {
          if (onExpire) onExpire(q, *count, wev);
        });
  }
  if (msg) {
    if (finalize) return net->FtSendByTicketIM(ticket, msg, kFtWait, extendTime, nullptr, nullptr);
    return {};
  }
  (void)net->FtSendNoReplyByTicket(ticket);
  return err;
}

// ---------------------------------------------------------------- requester

namespace {

// What every path of one exchange shares, the fallback included.
struct ftCall {
  int64_t qid = 0;
  int selectCount = 1;
  NetFacade* net = nullptr;
  SendQRAPtr dest;
  std::optional<VSecretKey> sk;
  MsgType id = 0;
  std::shared_ptr<network::MarshalWrapper> msga;
  Bytes detail;
  FnRecvReply onReturn;
  // The caller's expiry callback, cleared after its one call.
  std::shared_ptr<FnLongExpire> cell;
  std::weak_ptr<TicketID> holder;

  void expire(int step, int ans, int rq, WaitEvent wev) {
    if (!cell || !*cell) return;
    FnLongExpire f = std::move(*cell);
    *cell = nullptr;
    f(qid, step, ans, rq, wev);
  }
  // The signed request for a reply's bytes; none when signing fails.
  std::optional<msgVSignDetail> request(ByteView replyBytes) const {
    auto sig = types::SignByValidationKey(sk ? &*sk : nullptr, replyBytes);
    if (!sig.ok()) return std::nullopt;
    msgVSignDetail req;
    req.sign = *sig;
    req.detail = detail;
    return req;
  }
};

struct ftState {
  std::shared_ptr<ftCall> call;
  int queryReplied = 0;
  bool answerArrived = false;
  int step = 0;
  msgVPKeyTicket reply;
  WaitEvent selectedWev;
};

Error ftSendNormal(const std::shared_ptr<ftCall>& call);
Error ftSendExisting(const std::shared_ptr<ftCall>& call, const TicketID& ticket);

Error ftRun(const std::shared_ptr<ftCall>& call) {
  if (auto h = call->holder.lock()) {
    const TicketID open = *h;
    if (!open.IsEmpty())
      if (!ftSendExisting(call, open)) return {};
  }
  return ftSendNormal(call);
}

void ftRemoveHandler(NetFacade* net, const TicketID& t, TimeDuration ext) {
  (void)net->SetFasttrackHandler(t, kFtWait, ext, nullptr, nullptr);
}

Error ftSendNormal(const std::shared_ptr<ftCall>& call) {
  NetFacade* net = call->net;
  auto st = std::make_shared<ftState>();
  st->call = call;
  const TimeDuration ext = getFasttrackExtendTime(call->id);
  Bytes reqData;
  if (auto rd = net->MakeRequestDataAtDeparture(); rd.ok()) reqData = *rd;

  auto onSelectedExpireT = [st](const TicketID&, WaitEvent wev2) {
    if (st->answerArrived) return;
    st->call->expire(st->step, 0, 0, WaitEvent{static_cast<uint8_t>(wev2.v | st->selectedWev.v)});
  };
  auto onSelectedExpireK = [st](int, int, WaitEvent wev2) {
    if (st->answerArrived) return;
    st->call->expire(st->step, 0, 0, WaitEvent{static_cast<uint8_t>(wev2.v | st->selectedWev.v)});
  };
  auto onTicketAnswer = [st, net, ext](const TicketID& t2, ByteView m2, WaitEvent wev2) {
    ++st->step;
    auto resp = GenerateTicketSendResponseFunc(t2, net, ext, st->call->qid, false);
    if (st->call->onReturn)
      if (Error err = st->call->onReturn(st->call->qid, m2, wev2, resp)) return;
    if (!st->answerArrived) {
      st->answerArrived = true;
      if (auto h = st->call->holder.lock()) *h = st->reply.ticket;
    }
    if (!resp->Called) ftRemoveHandler(net, t2, ext);
  };
  auto onKeyAnswer = [st](const ReplyKey& key2, const PeerRef&, ByteView m2, WaitEvent wev2) -> Error {
    ++st->step;
    ResponsePtr resp = GenerateKeySendResponseFunc(key2, st->call->dest, st->call->qid, false);
    Error err = st->call->onReturn ? st->call->onReturn(st->call->qid, m2, wev2, resp) : Error{};
    if (!err) st->answerArrived = true;
    return {};
  };
  auto onQueryReturn = [st, net, ext, onTicketAnswer, onKeyAnswer, onSelectedExpireT, onSelectedExpireK](
                           const ReplyKey& key, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    ++st->step;
    if (st->queryReplied >= st->call->selectCount || st->answerArrived) return {};
    msgVPKeyTicket rep;
    types::BytesReader r(m);
    if (rep.Unmarshal(r)) return {};
    auto req = st->call->request(m);
    if (!req) return {};
    st->reply = rep;
    st->selectedWev = wev;
    ++st->queryReplied;
    Error err;
    if (!rep.transitData.empty()) {
      (void)net->BindTransitAtDeparture(rep.ticket, rep.transitData);
      err = net->FtSendByTicketIM(rep.ticket, &*req, kFtWait, ext, onTicketAnswer, onSelectedExpireT);
    } else {
      err = st->call->dest->SendReply(key, &*req, onKeyAnswer, onSelectedExpireK);
    }
    // A request that did not go out selects nobody; the query's expiry
    // still ends the exchange.
    if (err) --st->queryReplied;
    return err;
  };
  auto onQueryExpire = [st](int ans, int rq, WaitEvent wev) {
    if (st->queryReplied > 0) return;
    st->call->expire(st->step, ans, rq, wev);
  };
  msgWithReqData q;
  q.msg = call->msga.get();
  q.reqData = std::move(reqData);
  return call->dest->SendQuery(call->id, &q, onQueryReturn, onQueryExpire);
}

Error ftSendExisting(const std::shared_ptr<ftCall>& call, const TicketID& ticket) {
  NetFacade* net = call->net;
  if (auto h = call->holder.lock())
    if (*h == ticket) *h = TicketID{};
  const TimeDuration ext = getFasttrackExtendTime(call->id);
  auto st = std::make_shared<ftState>();
  st->call = call;
  const uint32_t tt = net->GetTraceTagForNextQuery();

  auto onSelectedExpire = [st](const TicketID&, WaitEvent wev2) {
    if (st->answerArrived) return;
    st->call->expire(st->step, 0, 0, WaitEvent{static_cast<uint8_t>(wev2.v | st->selectedWev.v)});
  };
  auto onAnswer = [st, net, ext](const TicketID& t2, ByteView m2, WaitEvent wev2) {
    auto resp = GenerateTicketSendResponseFunc(t2, net, ext, st->call->qid, false);
    if (st->call->onReturn)
      if (Error err = st->call->onReturn(st->call->qid, m2, wev2, resp)) return;
    st->answerArrived = true;
    ++st->step;
    if (!resp->Called) ftRemoveHandler(net, t2, ext);
  };
  auto onTicketQueryReturn = [st, net, ext, onAnswer, onSelectedExpire](const ReplyKey&, const PeerRef&, ByteView m,
                                                                        WaitEvent wev) -> Error {
    if (st->queryReplied > 0 || st->answerArrived) return {};
    msgVPKeyTicket rep;
    types::BytesReader r(m);
    if (Error err = rep.Unmarshal(r)) return err;
    auto req = st->call->request(m);
    if (!req) return Error::Text("ERROR: vsk is nil");
    st->reply = rep;
    st->selectedWev = wev;
    st->queryReplied = 1;
    ++st->step;
    return net->FtSendByTicketIM(rep.ticket, &*req, kFtWait, ext, onAnswer, onSelectedExpire);
  };
  auto onTicketQueryExpire = [st, ticket, tt, net](int, int, WaitEvent) {
    if (st->queryReplied > 0) return;
    if (auto h = st->call->holder.lock())
      if (*h == ticket) *h = TicketID{};
    st->queryReplied = 1;
    if (tt)
      clog::Printf(clog::CL_LedgerSync, 5, false,
                   "N[%.2x] : sendByExistingFasttrack : SendQueryByTicket : onExpire : retry normal : Ticket = %.4x, "
                   "traceTag(%x)\n",
                   ftNid(net).v, ByteView(ticket.data() + 1, ticket.size() - 1), tt);
    (void)ftSendNormal(st->call);
  };
  if (Error err = net->SendQueryByTicket(ticket, call->id, call->msga.get(), onTicketQueryReturn, onTicketQueryExpire)) {
    st->queryReplied = 1;
    return err;
  }
  return {};
}

}  // namespace

Error TicketHolder::SendFasttrack_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest,
                                               const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                               const IMarshal* msgd, FnQRRAReturn onReturn, FnQRRAExpire onExpire) {
  return subSendFasttrack_SelectFirstN(
      0, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
      [onReturn](int64_t, ByteView d, WaitEvent wev, const ResponsePtr&) -> Error {
        return onReturn ? onReturn(d, wev) : Error{};
      },
      [onExpire](int64_t, int step, int ans, int rq, WaitEvent wev) {
        if (onExpire) onExpire(step, ans, rq, wev);
      });
}

Error TicketHolder::SendLongFasttrack_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                                   const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                                   const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire) {
  if (qid == 0) qid = NewQuerySessionId();
  return subSendFasttrack_SelectFirstN(qid, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
                                       std::move(onReturn), std::move(onExpire));
}

Error TicketHolder::subSendFasttrack_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                                  const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                                  const IMarshal* msgd, FnRecvReply onReturn,
                                                  FnLongExpire onExpire) {
  if (!net) return Error::Text("no network facade");
  auto call = std::make_shared<ftCall>();
  call->qid = qid;
  call->selectCount = selectCount;
  call->net = net;
  call->dest = dest ? std::move(dest) : std::make_shared<QueryDest>(net);
  if (hostVSkey) call->sk = *hostVSkey;
  call->id = id;
  {
    types::Buffer b;
    if (msga) (void)msga->Marshal(b);
    call->msga = std::make_shared<network::MarshalWrapper>(b.Take());
  }
  {
    types::Buffer b;
    if (msgd) (void)msgd->Marshal(b);
    call->detail = b.Take();
  }
  call->onReturn = std::move(onReturn);
  call->cell = std::make_shared<FnLongExpire>(std::move(onExpire));
  call->holder = open_;
  if (!types::TF_USE_FASTTRACK) {
    // The plain exchange carries the detail record in its own request.
    return subSendQRRA_SelectFirstN(
        qid, selectCount, net, call->dest, hostVSkey, id, msga, msgd, call->onReturn,
        [call](int64_t, int step, int ans, int rq, WaitEvent wev) { call->expire(step, ans, rq, wev); });
  }
  return ftRun(call);
}

// ---------------------------------------------------------------- replier

namespace {

struct ftReplier {
  int64_t qid = 0;
  NetFacade* net = nullptr;
  SendQRAPtr dest;
  VPublicKey caller{};
  uint32_t traceTag = 0;
  FnRecvReply proceed;
  Bytes written;  // the reply as sent: what the requester signed
  TimeDuration ext;
};

Error ftProcessRequest(const std::shared_ptr<ftReplier>& rp, ByteView message, WaitEvent wev,
                       const ResponsePtr& resp) {
  msgVSignDetail req;
  types::BytesReader r(message);
  if (Error err = req.Unmarshal(r)) return err;
  if (rp->traceTag)
    clog::Printf(clog::CL_LedgerSync, 5, false,
                 "N[%.2x] : ReplyFasttrack : process enter : traceTag(%x), localTime(%v)\n", ftNid(rp->net).v,
                 rp->traceTag, rp->net->GetLocalTime());
  if (!types::VerifyByValidationKey(&rp->caller, rp->written, &req.sign))
    return InvalidSelectSignError(rp->caller, req.sign);
  if (!rp->proceed) return {};
  return rp->proceed(rp->qid, req.detail, wev, resp);
}

Bytes ftWrite(const msgVPKeyTicket& m) {
  types::Buffer b;
  (void)m.Marshal(b);
  return b.Take();
}

}  // namespace

Error ReplyFasttrack(NetFacade* net, const PeerRef& peer, SendQRAPtr dest, ByteView requesterData,
                     const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                     FnProceed proceed, const RequesterCheck* check) {
  return ReplyLongFasttrack(
      0, net, peer, std::move(dest), requesterData, hostVpkey, callerVPkey, key,
      [proceed](int64_t, ByteView d, WaitEvent wev, const ResponsePtr& resp) -> Error {
        return proceed ? proceed(d, wev, resp) : Error{};
      },
      check);
}

Error ReplyLongFasttrack(int64_t qid, NetFacade* net, const PeerRef&, SendQRAPtr dest, ByteView requesterData,
                         const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                         FnRecvReply proceed, const RequesterCheck* check) {
  if (!net) return Error::Text("no network facade");
  if (!dest) dest = std::make_shared<QueryDest>(net);
  if (qid == 0) qid = NewQuerySessionId();
  const bool overTicket = key.Ticket && !key.Ticket->IsEmpty();
  const bool overFasttrack = overTicket && !key.Ticket->IsChannel();
  if (!overTicket && !types::TF_USE_FASTTRACK)
    return ReplyLongQRRA(qid, net, dest, hostVpkey, callerVPkey, key, std::move(proceed), check);
  if (check)
    if (Error err = CheckRequesterKey(*check, callerVPkey)) return dest->SkipReply(key, err);

  auto rp = std::make_shared<ftReplier>();
  rp->qid = qid;
  rp->net = net;
  rp->dest = dest;
  rp->caller = callerVPkey;
  rp->traceTag = key.traceTag;
  rp->proceed = std::move(proceed);
  rp->ext = getFasttrackExtendTime(key.ID & network::MSG_ID_MASK);

  auto onTicketRequest = [rp](const TicketID& t, ByteView m, WaitEvent wev) {
    (void)ftProcessRequest(rp, m, wev, GenerateTicketSendResponseFunc(t, rp->net, rp->ext, rp->qid, true));
  };
  auto onKeyRequest = [rp](const ReplyKey& key2, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    return ftProcessRequest(rp, m, wev, GenerateKeySendResponseFunc(key2, rp->dest, rp->qid, true));
  };

  msgVPKeyTicket reply;
  reply.vpKey = hostVpkey;
  if (overFasttrack) {
    reply.ticket = *key.Ticket;
    rp->written = ftWrite(reply);
    (void)net->SetFasttrackHandler(reply.ticket, kFtWait, rp->ext, onTicketRequest, nullptr);
    network::MarshalWrapper w(rp->written);
    return dest->SendReply(key, &w, onKeyRequest, nullptr);
  }

  auto onTransitReady = [rp, key, reply, onTicketRequest, onKeyRequest](const TicketID& t, const Bytes& transit,
                                                                       const Error& err) {
    if (err) (void)rp->dest->SkipReply(key, err);
    msgVPKeyTicket rep = reply;
    if (!err) {
      rep.ticket = t;
      rep.transitData = transit;
    }
    rp->written = ftWrite(rep);
    if (!rep.transitData.empty())
      (void)rp->net->SetFasttrackHandler(rep.ticket, kFtWait, rp->ext, onTicketRequest, nullptr);
    network::MarshalWrapper w(rp->written);
    (void)rp->dest->SendReply(key, &w, onKeyRequest, nullptr);
  };
  auto [ticket, selfCall, perr] = net->PrepareTransitAtArrival(Bytes(requesterData.begin(), requesterData.end()),
                                                               onTransitReady);
  (void)ticket;
  if (!selfCall) {
    if (perr) return dest->SkipReply(key, perr);
    return {};
  }
  rp->written = ftWrite(reply);
  network::MarshalWrapper w(rp->written);
  (void)dest->SendReply(key, &w, onKeyRequest, nullptr);
  return dest->SkipReply(key, Error{});
}

}  // namespace qc::node::protocol
