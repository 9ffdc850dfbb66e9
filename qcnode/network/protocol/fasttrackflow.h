// The steps of a fast-track exchange, written once for every network facade
// that carries them: the node's facade and a VM engine's message layer. A
// facade is described by a traits type:
//
//   struct Traits {
//     using Net = ...;                          // the facade
//     static constexpr clog::Bits logMask;      // where the steps log
//     static constexpr bool channelTicketIsRoute; // a query over a channel ticket answers over it
//     static constexpr bool plainWhenFasttrackOff; // TF_USE_FASTTRACK off: the plain QRRA exchange
//     static Error SetHandler(Net*, const TicketID&, TimeDuration wait, TimeDuration ext,
//                             FnOnReceiveByTicket, FnOnTicketExpireWev);
//     static Result<VSign> SignReply(const VSecretKey*, ByteView replyBytes);
//     static Error CheckRequest(const VPublicKey& caller, ByteView replyBytes, const VSign&);
//     static SendQRAPtr QueryDest(Net*);        // the query path over the facade
//   };
//
// Included by one .cpp file of each package that instantiates the steps.
#pragma once

#include <memory>
#include <optional>

#include "network/protocol/fasttrack.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::network::protocol::ftflow {

inline const TimeDuration ftWait{FASTTRACK_TICKET_WAIT};

inline WaitEvent orWev(WaitEvent a, WaitEvent b) { return WaitEvent{static_cast<uint8_t>(a.v | b.v)}; }

template <class Net>
ByteView netID(Net* net) {
  const auto& id = net->GetID();
  return ByteView(id.data(), id.size());
}
inline ByteView ticketBytes(const TicketID& t) { return ByteView(t.data(), t.size()); }

inline Bytes writeReply(const msgVPKeyTicket& m) {
  types::Buffer b;
  (void)m.Marshal(b);
  return b.Take();
}

template <class Traits>
std::shared_ptr<basicTicketFunc<Traits>> makeTicketFunc(const TicketID& ticket, typename Traits::Net* net,
                                                        TimeDuration extendTime, int64_t qid, bool finalize) {
  auto f = std::make_shared<basicTicketFunc<Traits>>();
  f->ticket = ticket;
  f->net = net;
  f->extendTime = extendTime;
  f->qid = qid;
  f->finalize = finalize;
  return f;
}

// What every path of one exchange shares, the fallback included.
template <class Traits>
struct call {
  using Net = typename Traits::Net;
  int64_t qid = 0;
  int selectCount = 1;
  Net* net = nullptr;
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
  // The signed request for a reply's bytes.
  Result<msgVSignDetail> request(ByteView replyBytes) const {
    auto sig = Traits::SignReply(sk ? &*sk : nullptr, replyBytes);
    if (!sig.ok()) return sig.error();
    msgVSignDetail req;
    req.sign = *sig;
    req.detail = detail;
    return req;
  }
};

template <class Traits>
struct state {
  std::shared_ptr<call<Traits>> c;
  int queryReplied = 0;
  bool answerArrived = false;
  int step = 0;
  msgVPKeyTicket reply;
  WaitEvent selectedWev;
};

template <class Traits>
void removeHandler(typename Traits::Net* net, const TicketID& t, TimeDuration ext) {
  (void)Traits::SetHandler(net, t, ftWait, ext, nullptr, nullptr);
}

// A fresh query: the first selectCount replies are signed and answered over
// the ticket route the reply names, or over the query path without one.
template <class Traits>
Error sendNormal(const std::shared_ptr<call<Traits>>& c) {
  auto* net = c->net;
  auto st = std::make_shared<state<Traits>>();
  st->c = c;
  const TimeDuration ext = getFasttrackExtendTime(c->id);
  Bytes reqData;
  if (auto rd = net->MakeRequestDataAtDeparture(); rd.ok()) reqData = *rd;

  auto onSelectedExpireT = [st](const TicketID&, WaitEvent wev2) {
    if (st->answerArrived) return;
    st->c->expire(st->step, 0, 0, orWev(wev2, st->selectedWev));
  };
  auto onSelectedExpireK = [st](int, int, WaitEvent wev2) {
    if (st->answerArrived) return;
    st->c->expire(st->step, 0, 0, orWev(wev2, st->selectedWev));
  };
  auto onTicketAnswer = [st, net, ext](const TicketID& t2, ByteView m2, WaitEvent wev2) {
    ++st->step;
    auto resp = makeTicketFunc<Traits>(t2, net, ext, st->c->qid, false);
    if (st->c->onReturn)
      if (Error err = st->c->onReturn(st->c->qid, m2, wev2, resp)) return;
    if (!st->answerArrived) {
      st->answerArrived = true;
      if (auto h = st->c->holder.lock()) *h = st->reply.ticket;
    }
    if (!resp->Called) removeHandler<Traits>(net, t2, ext);
  };
  auto onKeyAnswer = [st](const ReplyKey& key2, const PeerRef&, ByteView m2, WaitEvent wev2) -> Error {
    ++st->step;
    ResponsePtr resp = GenerateKeySendResponseFunc(key2, st->c->dest, st->c->qid, false);
    Error err = st->c->onReturn ? st->c->onReturn(st->c->qid, m2, wev2, resp) : Error{};
    if (!err) st->answerArrived = true;
    return {};
  };
  auto onQueryReturn = [st, net, ext, onTicketAnswer, onKeyAnswer, onSelectedExpireT, onSelectedExpireK](
                           const ReplyKey& key, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    ++st->step;
    if (st->queryReplied >= st->c->selectCount || st->answerArrived) return {};
    msgVPKeyTicket rep;
    types::BytesReader r(m);
    if (rep.Unmarshal(r)) return {};
    auto req = st->c->request(m);
    if (!req.ok()) return {};
    st->reply = rep;
    st->selectedWev = wev;
    ++st->queryReplied;
    if (key.traceTag)
      util::clog::Printf(Traits::logMask, 5, false,
                         "N[%.2x] : subSendFasttrack_SelectFirstN : process enter : ticket = %.4x, traceTag(%x)\n",
                         netID(net), ticketBytes(rep.ticket), key.traceTag);
    Error err;
    if (!rep.transitData.empty()) {
      (void)net->BindTransitAtDeparture(rep.ticket, rep.transitData);
      err = net->FtSendByTicketIM(rep.ticket, &*req, ftWait, ext, onTicketAnswer, onSelectedExpireT);
    } else {
      err = st->c->dest->SendReply(key, &*req, onKeyAnswer, onSelectedExpireK);
    }
    // A request that did not go out selects nobody; the query's expiry
    // still ends the exchange.
    if (err) --st->queryReplied;
    return err;
  };
  auto onQueryExpire = [st](int ans, int rq, WaitEvent wev) {
    if (st->queryReplied > 0) return;
    st->c->expire(st->step, ans, rq, wev);
  };
  msgWithReqData q;
  q.msg = c->msga.get();
  q.reqData = std::move(reqData);
  return c->dest->SendQuery(c->id, &q, onQueryReturn, onQueryExpire);
}

// A query over the route of the last answered exchange; unanswered, it is
// retried once as a fresh query.
template <class Traits>
Error sendExisting(const std::shared_ptr<call<Traits>>& c, const TicketID& ticket) {
  auto* net = c->net;
  if (auto h = c->holder.lock())
    if (*h == ticket) *h = TicketID{};
  const TimeDuration ext = getFasttrackExtendTime(c->id);
  auto st = std::make_shared<state<Traits>>();
  st->c = c;
  const uint32_t tt = net->GetTraceTagForNextQuery();
  if (tt)
    util::clog::Printf(Traits::logMask, 5, false,
                       "N[%.2x] : sendByExistingFasttrack : SendQueryByTicket : ticket = %.4x, traceTag(%x)\n",
                       netID(net), ticketBytes(ticket), tt);

  auto onSelectedExpire = [st](const TicketID&, WaitEvent wev2) {
    if (st->answerArrived) return;
    st->c->expire(st->step, 0, 0, orWev(wev2, st->selectedWev));
  };
  auto onAnswer = [st, net, ext](const TicketID& t2, ByteView m2, WaitEvent wev2) {
    auto resp = makeTicketFunc<Traits>(t2, net, ext, st->c->qid, false);
    if (st->c->onReturn)
      if (Error err = st->c->onReturn(st->c->qid, m2, wev2, resp)) return;
    st->answerArrived = true;
    ++st->step;
    if (!resp->Called) removeHandler<Traits>(net, t2, ext);
  };
  auto onTicketQueryReturn = [st, net, ext, onAnswer, onSelectedExpire](const ReplyKey&, const PeerRef&, ByteView m,
                                                                        WaitEvent wev) -> Error {
    if (st->queryReplied > 0 || st->answerArrived) return {};
    msgVPKeyTicket rep;
    types::BytesReader r(m);
    if (Error err = rep.Unmarshal(r)) return err;
    auto req = st->c->request(m);
    if (!req.ok()) return req.error();
    st->reply = rep;
    st->selectedWev = wev;
    st->queryReplied = 1;
    ++st->step;
    return net->FtSendByTicketIM(rep.ticket, &*req, ftWait, ext, onAnswer, onSelectedExpire);
  };
  auto onTicketQueryExpire = [st, ticket, tt, net](int, int, WaitEvent) {
    if (st->queryReplied > 0) return;
    if (auto h = st->c->holder.lock())
      if (*h == ticket) *h = TicketID{};
    st->queryReplied = 1;
    if (tt)
      util::clog::Printf(Traits::logMask, 5, false,
                         "N[%.2x] : sendByExistingFasttrack : SendQueryByTicket : onExpire : retry normal : Ticket = "
                         "%.4x, traceTag(%x)\n",
                         netID(net), ticketBytes(ticket), tt);
    (void)sendNormal<Traits>(st->c);
  };
  if (Error err = net->SendQueryByTicket(ticket, c->id, c->msga.get(), onTicketQueryReturn, onTicketQueryExpire)) {
    st->queryReplied = 1;
    return err;
  }
  return {};
}

// Starts an exchange; the holder's route, when there is one, goes first.
template <class Traits>
Error start(int64_t qid, int selectCount, typename Traits::Net* net, SendQRAPtr dest, const VSecretKey* hostVSkey,
            MsgType id, const IMarshal* msga, const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire,
            std::weak_ptr<TicketID> holder) {
  if (!net) return Error::Text("no network facade");
  auto c = std::make_shared<call<Traits>>();
  c->qid = qid;
  c->selectCount = selectCount;
  c->net = net;
  c->dest = dest ? std::move(dest) : Traits::QueryDest(net);
  if (hostVSkey) c->sk = *hostVSkey;
  c->id = id;
  {
    types::Buffer b;
    if (msga)
      if (Error err = msga->Marshal(b)) return err;
    c->msga = std::make_shared<network::MarshalWrapper>(b.Take());
  }
  {
    types::Buffer b;
    if (msgd)
      if (Error err = msgd->Marshal(b)) return err;
    c->detail = b.Take();
  }
  c->onReturn = std::move(onReturn);
  c->cell = std::make_shared<FnLongExpire>(std::move(onExpire));
  c->holder = std::move(holder);
  if constexpr (Traits::plainWhenFasttrackOff) {
    if (!types::TF_USE_FASTTRACK) {
      // The plain exchange carries the detail record in its own request.
      return subSendQRRA_SelectFirstN(
          qid, selectCount, net, c->dest, hostVSkey, id, msga, msgd, c->onReturn,
          [c](int64_t, int step, int ans, int rq, WaitEvent wev) { c->expire(step, ans, rq, wev); });
    }
  }
  if (auto h = c->holder.lock()) {
    const TicketID open = *h;
    if (!open.IsEmpty())
      if (!sendExisting<Traits>(c, open)) return {};
  }
  return sendNormal<Traits>(c);
}

// ---------------------------------------------------------------- replier

template <class Traits>
struct replier {
  int64_t qid = 0;
  typename Traits::Net* net = nullptr;
  SendQRAPtr dest;
  VPublicKey caller{};
  uint32_t traceTag = 0;
  FnRecvReply proceed;
  Bytes written;  // the reply as sent: what the requester signed
  TimeDuration ext;
};

// Checks a signed request against the reply as sent and runs proceed.
template <class Traits>
Error processRequest(int64_t qid, typename Traits::Net* net, const VPublicKey& caller, uint32_t traceTag,
                     const FnRecvReply& proceed, ByteView message, ByteView written, WaitEvent wev,
                     const ResponsePtr& resp) {
  msgVSignDetail req;
  types::BytesReader r(message);
  if (Error err = req.Unmarshal(r)) return err;
  if (traceTag && net)
    util::clog::Printf(Traits::logMask, 5, false,
                       "N[%.2x] : ReplyFasttrack : process enter : traceTag(%x), localTime(%v)\n", netID(net),
                       traceTag, net->GetLocalTime());
  if (Error err = Traits::CheckRequest(caller, written, req.sign)) return err;
  if (!proceed) return {};
  return proceed(qid, req.detail, wev, resp);
}

template <class Traits>
Error replyLong(int64_t qid, typename Traits::Net* net, SendQRAPtr dest, ByteView requesterData,
                const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key, FnRecvReply proceed,
                const RequesterCheck* check) {
  if (!net) return Error::Text("no network facade");
  if (!dest) dest = Traits::QueryDest(net);
  if (qid == 0) qid = NewQuerySessionId();
  const bool overTicket = key.Ticket && !key.Ticket->IsEmpty();
  const bool overRoute = overTicket && (Traits::channelTicketIsRoute || !key.Ticket->IsChannel());
  if constexpr (Traits::plainWhenFasttrackOff) {
    if (!overTicket && !types::TF_USE_FASTTRACK)
      return ReplyLongQRRA(qid, net, dest, hostVpkey, callerVPkey, key, std::move(proceed), check);
  }
  if (check)
    if (Error err = CheckRequesterKey(*check, callerVPkey)) return dest->SkipReply(key, err);

  auto rp = std::make_shared<replier<Traits>>();
  rp->qid = qid;
  rp->net = net;
  rp->dest = dest;
  rp->caller = callerVPkey;
  rp->traceTag = key.traceTag;
  rp->proceed = std::move(proceed);
  rp->ext = getFasttrackExtendTime(key.ID & network::MSG_ID_MASK);

  auto onTicketRequest = [rp](const TicketID& t, ByteView m, WaitEvent wev) {
    (void)processRequest<Traits>(rp->qid, rp->net, rp->caller, rp->traceTag, rp->proceed, m, rp->written, wev,
                                 makeTicketFunc<Traits>(t, rp->net, rp->ext, rp->qid, true));
  };
  auto onKeyRequest = [rp](const ReplyKey& key2, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    return processRequest<Traits>(rp->qid, rp->net, rp->caller, rp->traceTag, rp->proceed, m, rp->written, wev,
                                  GenerateKeySendResponseFunc(key2, rp->dest, rp->qid, true));
  };

  msgVPKeyTicket reply;
  reply.vpKey = hostVpkey;
  if (overRoute) {
    reply.ticket = *key.Ticket;
    rp->written = writeReply(reply);
    (void)Traits::SetHandler(net, reply.ticket, ftWait, rp->ext, onTicketRequest, nullptr);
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
    rp->written = writeReply(rep);
    if (!rep.transitData.empty())
      (void)Traits::SetHandler(rp->net, rep.ticket, ftWait, rp->ext, onTicketRequest, nullptr);
    network::MarshalWrapper w(rp->written);
    (void)rp->dest->SendReply(key, &w, onKeyRequest, nullptr);
  };
  auto [ticket, selfCall, perr] =
      net->PrepareTransitAtArrival(Bytes(requesterData.begin(), requesterData.end()), onTransitReady);
  (void)ticket;
  if (!selfCall) {
    if (perr) return dest->SkipReply(key, perr);
    return {};
  }
  rp->written = writeReply(reply);
  network::MarshalWrapper w(rp->written);
  (void)dest->SendReply(key, &w, onKeyRequest, nullptr);
  return dest->SkipReply(key, Error{});
}

}  // namespace qc::network::protocol::ftflow

namespace qc::network::protocol {

template <class Traits>
Error basicTicketFunc<Traits>::SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn,
                                            FnExpireReply onExpire) {
  if (!net) return Error::Text("no network facade");
  if (onReturn || onExpire) {
    Called = true;
    auto count = std::make_shared<int>(0);
    auto* n = net;
    const TimeDuration ext = extendTime;
    const int64_t q = qid;
    const bool fin = finalize;
    return net->FtSendByTicketIM(
        ticket, msg, ftflow::ftWait, extendTime,
        [count, n, ext, q, fin, onReturn](const TicketID& tn, ByteView m, WaitEvent wev) {
          ++*count;
          if (onReturn) (void)onReturn(q, m, wev, ftflow::makeTicketFunc<Traits>(tn, n, ext, q, fin));
        },
        [count, q, onExpire](const TicketID&, WaitEvent wev) {
          if (onExpire) onExpire(q, *count, wev);
        });
  }
  if (msg) {
    if (finalize) return net->FtSendByTicketIM(ticket, msg, ftflow::ftWait, extendTime, nullptr, nullptr);
    return {};
  }
  (void)net->FtSendNoReplyByTicket(ticket);
  return err;
}

}  // namespace qc::network::protocol
