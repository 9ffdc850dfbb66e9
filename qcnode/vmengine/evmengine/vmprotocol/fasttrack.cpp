#include "vmengine/evmengine/vmprotocol/fasttrack.h"

#include "node/protocol/protocoldef/querydest.h"
#include "types/digest.h"
#include "util/clog/clog.h"

namespace qc::vmengine::evmengine::vmprotocol {

namespace clog = util::clog;
using node::protocol::getFasttrackExtendTime;
using node::protocol::GenerateKeySendResponseFunc;
using node::protocol::protocoldef::FnExpireReply;
using node::protocol::protocoldef::NewQuerySessionId;
using node::protocol::protocoldef::SendQRAPtr;

namespace {

const TimeDuration vftWait(VmFasttrackWait);

// ISendQRA over the adaptor, for key responders.
struct vftQueryDest final : node::protocol::protocoldef::ISendQRA {
  explicit vftQueryDest(INetFacadeFT* n) : net(n) {}
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override { return net->SendAnswer(key, msg); }
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    return net->SendQuery(id, msg, std::move(r), std::move(e));
  }
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    return net->SendReply(key, msg, std::move(r), std::move(e));
  }
  Error SkipReply(const ReplyKey& key, Error err) override { return net->SkipReply(key, std::move(err)); }
  INetFacadeFT* net;
};

Bytes vftWrite(const msgVPKeyTicket& m) {
  types::Buffer b;
  (void)m.Marshal(b);
  return b.Take();
}

WaitEvent vftOr(WaitEvent a, WaitEvent b) { return WaitEvent{static_cast<uint8_t>(a.v | b.v)}; }

}  // namespace

Digest vmFasttrackSignDigest(ByteView replyBytes) {
  types::Buffer b(32 + replyBytes.size());
  const std::string_view ctx(VmFasttrackSignContext);
  (void)b.Write(ByteView(reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size()));
  (void)b.Write(replyBytes);
  return types::GetDigest(b.View());
}

Result<VSign> signVmFasttrackReply(const VSecretKey* sk, ByteView replyBytes) {
  const Digest d = vmFasttrackSignDigest(replyBytes);
  return types::SignByValidationKey(sk, d);
}

bool verifyVmFasttrackReply(const VPublicKey& pk, ByteView replyBytes, const VSign& sig) {
  const Digest d = vmFasttrackSignDigest(replyBytes);
  return types::VerifyByValidationKey(&pk, d, &sig);
}

SendQRAPtr makeFtQueryDest(INetFacadeFT* net) { return std::make_shared<vftQueryDest>(net); }

std::shared_ptr<vmTicketFunc> makeVmTicketFunc(const TicketID& ticket, INetFacadeFT* net, TimeDuration extendTime,
                                               int64_t qid, bool finalize) {
  auto f = std::make_shared<vmTicketFunc>();
  f->ticket = ticket;
  f->net = net;
  f->extendTime = extendTime;
  f->qid = qid;
  f->finalize = finalize;
  return f;
}

Error vmTicketFunc::SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) {
  if (!net) return Error::Text("no network facade");
  if (onReturn || onExpire) {
    Called = true;
    auto count = std::make_shared<int>(0);
    INetFacadeFT* n = net;
    const TimeDuration ext = extendTime;
    const int64_t q = qid;
    const bool fin = finalize;
    return net->FtSendByTicketIM(
        ticket, msg, vftWait, extendTime,
        [count, n, ext, q, fin, onReturn](const TicketID& tn, ByteView m, WaitEvent wev) {
          ++*count;
          if (onReturn) (void)onReturn(q, m, wev, makeVmTicketFunc(tn, n, ext, q, fin));
        },
        [count, q, onExpire](const TicketID&, WaitEvent wev) {
          if (onExpire) onExpire(q, *count, wev);
        });
  }
  if (msg) {
    if (finalize) return net->FtSendByTicketIM(ticket, msg, vftWait, extendTime, nullptr, nullptr);
    return {};
  }
  (void)net->FtSendNoReplyByTicket(ticket);
  return err;
}

// ---------------------------------------------------------------- requester

namespace {

struct vftCall {
  int64_t qid = 0;
  int selectCount = 1;
  INetFacadeFT* net = nullptr;
  std::optional<VSecretKey> sk;
  MsgType id = 0;
  std::shared_ptr<network::MarshalWrapper> msga;
  std::optional<Bytes> detail;  // none: the detail could not be written
  FnRecvReply onReturn;
  FnLongExpire onExpire;
  std::weak_ptr<TicketID> holder;
};

struct vftState {
  std::shared_ptr<vftCall> call;
  int queryReplied = 0;
  bool answerArrived = false;
  int step = 0;
  msgVPKeyTicket rmsg;
};

Error vftSendFresh(const std::shared_ptr<vftCall>& call);
Error vftSendExisting(const std::shared_ptr<vftCall>& call, const TicketID& ticket);

Error vftRun(const std::shared_ptr<vftCall>& call) {
  if (auto h = call->holder.lock()) {
    const TicketID open = *h;
    if (!open.IsEmpty())
      if (!vftSendExisting(call, open)) return {};
  }
  return vftSendFresh(call);
}

void vftRemoveHandler(INetFacadeFT* net, const TicketID& t, TimeDuration ext) {
  (void)net->SetTicketHandler(t, vftWait, ext, nullptr, nullptr);
}

Error vftSendFresh(const std::shared_ptr<vftCall>& call) {
  INetFacadeFT* net = call->net;
  auto st = std::make_shared<vftState>();
  st->call = call;
  const TimeDuration ext = getFasttrackExtendTime(call->id);
  Bytes reqData;
  if (auto rd = net->MakeRequestDataAtDeparture(); rd.ok()) reqData = *rd;

  auto onReturn = [st, net, ext](const ReplyKey& key, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    ++st->step;
    if (st->queryReplied >= st->call->selectCount || st->answerArrived) return {};
    msgVPKeyTicket rep;
    types::BytesReader r(m);
    if (rep.Unmarshal(r)) return {};
    auto sig = signVmFasttrackReply(st->call->sk ? &*st->call->sk : nullptr, m);
    if (!sig.ok()) return {};
    if (!st->call->detail) return {};
    msgVSignDetail req;
    req.sign = *sig;
    req.detail = *st->call->detail;
    st->rmsg = rep;
    ++st->queryReplied;
    const TicketID repTicket = rep.ticket;
    if (key.traceTag)
      clog::Printf(clog::CL_VmSync, 5, false,
                   "N[%.2x] : subSendFasttrack_SelectFirstN : process enter : ticket = %.4x, traceTag(%x)\n",
                   net->GetID(), ByteView(repTicket.data(), repTicket.size()), key.traceTag);
    if (!rep.transitData.empty()) {
      (void)net->BindTransitAtDeparture(repTicket, rep.transitData);
      return net->FtSendByTicketIM(
          repTicket, &req, vftWait, ext,
          [st, net, ext, repTicket](const TicketID& t2, ByteView m2, WaitEvent wev2) {
            ++st->step;
            auto resp = makeVmTicketFunc(t2, net, ext, st->call->qid, false);
            if (st->call->onReturn)
              if (st->call->onReturn(st->call->qid, m2, wev2, resp)) return;
            if (!st->answerArrived) {
              st->answerArrived = true;
              if (auto h = st->call->holder.lock()) *h = repTicket;
            }
            if (!resp->Called) vftRemoveHandler(net, t2, ext);
          },
          [st, wev](const TicketID&, WaitEvent wev2) {
            if (st->answerArrived || !st->call->onExpire) return;
            st->call->onExpire(st->call->qid, st->step, 0, 0, vftOr(wev2, wev));
          });
    }
    auto dest = makeFtQueryDest(net);
    return net->SendReply(
        key, &req,
        [st, dest](const ReplyKey& key2, const PeerRef&, ByteView m2, WaitEvent wev2) -> Error {
          ++st->step;
          auto resp = GenerateKeySendResponseFunc(key2, dest, st->call->qid, false);
          if (st->call->onReturn && st->call->onReturn(st->call->qid, m2, wev2, resp)) return {};
          st->answerArrived = true;
          return {};
        },
        [st, wev](int, int, WaitEvent wev2) {
          if (st->answerArrived || !st->call->onExpire) return;
          st->call->onExpire(st->call->qid, st->step, 0, 0, vftOr(wev2, wev));
        });
  };
  auto onExpire = [st](int ans, int rq, WaitEvent wev) {
    if (st->queryReplied > 0 || !st->call->onExpire) return;
    st->call->onExpire(st->call->qid, st->step, ans, rq, wev);
  };
  msgWithReqData q;
  q.msg = call->msga.get();
  q.reqData = std::move(reqData);
  return net->SendQuery(call->id, &q, onReturn, onExpire);
}

Error vftSendExisting(const std::shared_ptr<vftCall>& call, const TicketID& ticket) {
  INetFacadeFT* net = call->net;
  if (auto h = call->holder.lock())
    if (*h == ticket) *h = TicketID{};
  const TimeDuration ext = getFasttrackExtendTime(call->id);
  auto st = std::make_shared<vftState>();
  st->call = call;
  const uint32_t tt = net->GetTraceTagForNextQuery();
  if (tt)
    clog::Printf(clog::CL_VmSync, 5, false, "N[%.2x] : sendByExistingFasttrack : SendQueryByTicket : ticket = %.4x, traceTag(%x)\n",
                 net->GetID(), ByteView(ticket.data(), ticket.size()), tt);

  auto onReturn = [st, net, ext](const ReplyKey&, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    if (st->queryReplied > 0 || st->answerArrived) return {};
    msgVPKeyTicket rep;
    types::BytesReader r(m);
    if (Error err = rep.Unmarshal(r)) return err;
    auto sig = signVmFasttrackReply(st->call->sk ? &*st->call->sk : nullptr, m);
    if (!sig.ok()) return sig.error();
    msgVSignDetail req;
    req.sign = *sig;
    if (st->call->detail) req.detail = *st->call->detail;
    st->queryReplied = 1;
    ++st->step;
    return net->FtSendByTicketIM(
        rep.ticket, &req, vftWait, ext,
        [st, net, ext](const TicketID& t2, ByteView m2, WaitEvent wev2) {
          auto resp = makeVmTicketFunc(t2, net, ext, st->call->qid, false);
          if (st->call->onReturn)
            if (st->call->onReturn(st->call->qid, m2, wev2, resp)) return;
          st->answerArrived = true;
          ++st->step;
          if (!resp->Called) vftRemoveHandler(net, t2, ext);
        },
        [st, wev](const TicketID&, WaitEvent wev2) {
          if (st->answerArrived || !st->call->onExpire) return;
          st->call->onExpire(st->call->qid, st->step, 0, 0, vftOr(wev2, wev));
        });
  };
  auto onExpire = [st, ticket, tt, net](int, int, WaitEvent) {
    if (st->queryReplied > 0) return;
    if (auto h = st->call->holder.lock())
      if (*h == ticket) *h = TicketID{};
    st->queryReplied = 1;
    if (tt)
      clog::Printf(clog::CL_VmSync, 5, false,
                   "N[%.2x] : sendByExistingFasttrack : SendQueryByTicket : onExpire : retry normal : ticket = %.4x, "
                   "traceTag(%x)\n",
                   net->GetID(), ByteView(ticket.data(), ticket.size()), tt);
    (void)vftSendFresh(st->call);
  };
  if (Error err = net->SendQueryByTicket(ticket, call->id, call->msga.get(), onReturn, onExpire)) {
    st->queryReplied = 1;
    return err;
  }
  return {};
}

}  // namespace

Error TicketHolder::SendFasttrack_SelectFirstN(int selectCount, INetFacadeFT* net, const VSecretKey* hostVSkey,
                                               MsgType id, const IMarshal* msga, const IMarshal* msgd,
                                               FnQRRAReturn onReturn, FnQRRAExpire onExpire) {
  return subSendFasttrack_SelectFirstN(
      0, selectCount, net, hostVSkey, id, msga, msgd,
      [onReturn](int64_t, ByteView d, WaitEvent wev, const ResponsePtr&) -> Error {
        return onReturn ? onReturn(d, wev) : Error{};
      },
      onExpire ? FnLongExpire([onExpire](int64_t, int step, int ans, int rq, WaitEvent wev) {
        onExpire(step, ans, rq, wev);
      })
               : FnLongExpire());
}

Error TicketHolder::SendLongFasttrack_SelectFirstN(int64_t qid, int selectCount, INetFacadeFT* net,
                                                   const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                                   const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire) {
  if (qid == 0) qid = NewQuerySessionId();
  return subSendFasttrack_SelectFirstN(qid, selectCount, net, hostVSkey, id, msga, msgd, std::move(onReturn),
                                       std::move(onExpire));
}

Error TicketHolder::subSendFasttrack_SelectFirstN(int64_t qid, int selectCount, INetFacadeFT* net,
                                                  const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                                  const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire) {
  if (!net) return Error::Text("no network facade");
  auto call = std::make_shared<vftCall>();
  call->qid = qid;
  call->selectCount = selectCount;
  call->net = net;
  if (hostVSkey) call->sk = *hostVSkey;
  call->id = id;
  {
    types::Buffer b;
    if (msga)
      if (Error err = msga->Marshal(b)) return err;
    call->msga = std::make_shared<network::MarshalWrapper>(b.Take());
  }
  {
    types::Buffer b;
    if (msgd && msgd->Marshal(b)) {
      call->detail = std::nullopt;
    } else {
      call->detail = b.Take();
    }
  }
  call->onReturn = std::move(onReturn);
  call->onExpire = std::move(onExpire);
  call->holder = open_;
  return vftRun(call);
}

// ---------------------------------------------------------------- replier

namespace {

struct vftReplier {
  int64_t qid = 0;
  INetFacadeFT* net = nullptr;
  VPublicKey caller{};
  uint32_t traceTag = 0;
  FnRecvReply proceed;
  Bytes rmsgData;
  TimeDuration ext;
};

}  // namespace

Error processReqSendAnswer(int64_t qid, INetFacadeFT* net, const VPublicKey& callerVPkey, uint32_t traceTag,
                           const FnRecvReply& proceed, ByteView message, ByteView rmsgData, WaitEvent wev,
                           const ResponsePtr& resp) {
  msgVSignDetail req;
  types::BytesReader r(message);
  if (Error err = req.Unmarshal(r)) return err;
  if (traceTag)
    clog::Printf(clog::CL_VmSync, 5, false, "N[%.2x] : ReplyFasttrack : process enter : traceTag(%x), localTime(%v)\n",
                 net->GetID(), traceTag, TimeDuration(net->GetLocalTime()).String());
  if (!verifyVmFasttrackReply(callerVPkey, rmsgData, req.sign))
    return types::GetVerifyErrorV("invalid vmfasttrack select sign", &callerVPkey, &req.sign);
  if (!proceed) return {};
  return proceed(qid, req.detail, wev, resp);
}

Error ReplyFasttrack(INetFacadeFT* net, const PeerRef& peer, ByteView requesterData, const VPublicKey& hostVpkey,
                     const VPublicKey& callerVPkey, const ReplyKey& key, node::protocol::FnProceed proceed) {
  return ReplyLongFasttrack(0, net, peer, requesterData, hostVpkey, callerVPkey, key,
                            [proceed](int64_t, ByteView d, WaitEvent wev, const ResponsePtr& resp) -> Error {
                              return proceed ? proceed(d, wev, resp) : Error{};
                            });
}

Error ReplyLongFasttrack(int64_t qid, INetFacadeFT* net, const PeerRef&, ByteView requesterData,
                         const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                         FnRecvReply proceed) {
  if (!net) return Error::Text("no network facade");
  if (qid == 0) qid = NewQuerySessionId();
  auto rp = std::make_shared<vftReplier>();
  rp->qid = qid;
  rp->net = net;
  rp->caller = callerVPkey;
  rp->traceTag = key.traceTag;
  rp->proceed = std::move(proceed);
  rp->ext = getFasttrackExtendTime(key.ID & network::MSG_ID_MASK);
  auto dest = makeFtQueryDest(net);

  auto onTicketDetail = [rp](const TicketID& t, ByteView m, WaitEvent wev) {
    (void)processReqSendAnswer(rp->qid, rp->net, rp->caller, rp->traceTag, rp->proceed, m, rp->rmsgData, wev,
                               makeVmTicketFunc(t, rp->net, rp->ext, rp->qid, true));
  };
  auto onKeyDetail = [rp, dest](const ReplyKey& key2, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
    return processReqSendAnswer(rp->qid, rp->net, rp->caller, rp->traceTag, rp->proceed, m, rp->rmsgData, wev,
                                GenerateKeySendResponseFunc(key2, dest, rp->qid, true));
  };

  msgVPKeyTicket rmsg;
  rmsg.vpKey = hostVpkey;
  if (key.Ticket && !key.Ticket->IsEmpty()) {
    rmsg.ticket = *key.Ticket;
    rp->rmsgData = vftWrite(rmsg);
    (void)net->SetTicketHandler(rmsg.ticket, vftWait, rp->ext, onTicketDetail, nullptr);
    network::MarshalWrapper w(rp->rmsgData);
    return net->SendReply(key, &w, onKeyDetail, nullptr);
  }

  auto onTransitReady = [rp, key, rmsg, onTicketDetail, onKeyDetail](const TicketID& t, const Bytes& transit,
                                                                    const Error& err) {
    if (err) (void)rp->net->SkipReply(key, err);
    msgVPKeyTicket rep = rmsg;
    rep.ticket = t;
    rep.transitData = transit;
    rp->rmsgData = vftWrite(rep);
    if (!rep.transitData.empty()) (void)rp->net->SetTicketHandler(rep.ticket, vftWait, rp->ext, onTicketDetail, nullptr);
    network::MarshalWrapper w(rp->rmsgData);
    (void)rp->net->SendReply(key, &w, onKeyDetail, nullptr);
  };
  auto [ticket, selfCall, perr] =
      net->PrepareTransitAtArrival(Bytes(requesterData.begin(), requesterData.end()), onTransitReady);
  (void)ticket;
  if (!selfCall) {
    if (perr) return net->SkipReply(key, perr);
    return {};
  }
  rp->rmsgData = vftWrite(rmsg);
  network::MarshalWrapper w(rp->rmsgData);
  (void)net->SendReply(key, &w, onKeyDetail, nullptr);
  return net->SkipReply(key, Error{});
}

}  // namespace qc::vmengine::evmengine::vmprotocol
