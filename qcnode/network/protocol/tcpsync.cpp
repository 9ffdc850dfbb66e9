/*
 * Carries sync requests over a bulk-download channel where one is available and over the fast
 * track otherwise. The requester signs the message id and both bodies, sends them through
 * tcpClient_, and repeats the request on the fast track when the channel brings no answer. The
 * responder unpacks such a request in ReceiveSyncRequest and dispatches it like an ordinary query,
 * with the signature and reply key in the key's OptTag. The reply functions look at that tag to
 * choose the channel. On the bulk channel the first byte of a reply is 1 before a body and 0 for a
 * decline. The last part lets nodes ask each other for the download server's address.
 */
#include "network/protocol/tcpsync.h"

#include <atomic>

#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"

namespace qc::network::protocol {

namespace clog = util::clog;

namespace {

constexpr int64_t kTsTimeLimit = 5'000'000'000;

// A null message gives empty bytes.
Bytes tsWrite(const IMarshal* m) {
  types::Buffer b;
  if (m) (void)m->Marshal(b);
  return b.Take();
}

// The server named in the request's context goes before the global one. The pointer form of
// any_cast gives null for a tag of another type instead of throwing. The result may be null and is
// not owned by the caller.
TcpDownloadServer* tsServer(const ReplyKey& key) {
  if (const auto* c = std::any_cast<contextMsgDetail>(&key.OptTag))
    if (c->server) return c->server;
  return network::tcpdownload::G_TcpDownloadServer.get();
}

// The single 0 byte makes the requester's onReply start its fallback at once, without waiting for
// the time limit.
Error tsSendDecline(const contextMsgDetail& c) {
  TcpDownloadServer* s = c.server ? c.server : network::tcpdownload::G_TcpDownloadServer.get();
  if (!s) return Error::Text("no bulk download server");
  return s->SendReply(c.reply_key, Bytes{0});
}

}  // namespace

// ---------------------------------------------------------------- bodies

Result<Bytes> encodeMsgRequestSync(MsgType id, ByteView msga, ByteView msgd, const VSecretKey* sk) {
  types::Buffer b;
  if (Error err = types::BinaryWrites(b, id)) return err;
  if (Error err = types::BinaryWriteByteSlice(b, msga)) return err;
  if (Error err = types::BinaryWriteByteSlice(b, msgd)) return err;
  // Signs all that was written so far: the id, msga and msgd with their lengths. The signature
  // follows raw, so the decoder must know where the signed part ends.
  auto sig = types::SignByValidationKey(sk, b.View());
  if (!sig.ok()) return sig.error();
  if (Error err = b.Write(sig->Bytes())) return err;
  return b.Take();
}

Result<decodedRequestSync> decodeMsgRequestSync(ByteView body) {
  decodedRequestSync d;
  types::BytesReader r(body);
  if (Error err = types::BinaryReads(r, d.id)) return err;
  if (Error err = types::BinaryReadByteSlice(r, d.msga)) return err;
  if (Error err = types::BinaryReadByteSlice(r, d.msgd)) return err;
  // The offset after msgd marks the end of the signed part. Those bytes are copied from the body
  // as received, so the later verification runs over what was signed and not over a new encoding.
  const size_t signedLen = r.Offset();
  if (Error err = types::ReadFull(r, d.sign)) return err;
  d.signedData.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(signedLen));
  return d;
}

Error tcpDownloadFunc::SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) {
  // This channel carries one reply and nothing after it, so there is no later answer or expiry to
  // hand to callbacks.
  util::assert::Should(!onReturn && !onExpire, "SendReply is not supported on TcpDownload server");
  Bytes body;
  if (msg) {
    types::Buffer b;
    (void)b.Write(Bytes{1});
    (void)msg->Marshal(b);
    body = b.Take();
  } else {
    // No message is sent as a decline, which makes the requester turn to the fast track.
    body = Bytes{0};
  }
  // The result of sending is dropped; the caller gets back the err it passed in.
  if (tcpServer) (void)tcpServer->SendReply(reply_key, body);
  return err;
}

// ---------------------------------------------------------------- requester

void SyncConnHolder::Init(NetFacade*) { tcpClient_ = network::tcpdownload::G_TcpDownloadClient.get(); }

// Has no effect while the switch is off or before Init has found a client.
void SyncConnHolder::UpdateTcpDownloadServerIP(const std::string& ipPort, ShardNum shard) {
  if (!types::TF_USE_TCP_DOWNLOAD || !tcpClient_) return;
  tcpClient_->SetIpPort(ipPort, shard, serverKey_, false);
}

bool SyncConnHolder::isTcpDownloadAvailable() const { return types::TF_USE_TCP_DOWNLOAD && tcpClient_ != nullptr; }

Error SyncConnHolder::SendSyncRequest_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest,
                                                   const VSecretKey* hostVSkey, MsgType id, bool isWorldInfo,
                                                   const IMarshal* msga, const IMarshal* msgd, FnSyncReturn onReturn,
                                                   FnQRRAExpire onExpire) {
  // Kept only to log how long the answer took. The callback holds net as a raw pointer, so net
  // must outlive the request.
  const network::LocalTime sendTime = net ? net->GetLocalTime() : 0;
  return subSendSyncReq(
      0, selectCount, net, std::move(dest), hostVSkey, id, isWorldInfo, msga, msgd,
      [net, id, sendTime, onReturn](int64_t, ByteView data, WaitEvent wev, const ResponsePtr&) -> Error {
        clog::Printf(clog::CL_TcpDownload, 1, true, "SendSyncRequest_SelectFirstN %v %v\n", network::MsgTypeString(id),
                     net ? net->GetLocalTime() - sendTime : 0);
        return onReturn ? onReturn(data, wev) : Error{};
      },
      [onExpire](int64_t, int step, int ans, int rq, WaitEvent wev) {
        if (onExpire) onExpire(step, ans, rq, wev);
      });
}

Error SyncConnHolder::SendLongSyncRequest_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                                       const VSecretKey* hostVSkey, MsgType id, bool isWorldInfo,
                                                       const IMarshal* msga, const IMarshal* msgd,
                                                       FnRecvReply onReturn, FnLongExpire onExpire) {
  // 0 asks for a fresh session id, which is later passed to onReturn or onExpire.
  if (qid == 0) qid = NewQuerySessionId();
  return subSendSyncReq(qid, selectCount, net, std::move(dest), hostVSkey, id, isWorldInfo, msga, msgd,
                        std::move(onReturn), std::move(onExpire));
}

Error SyncConnHolder::subSendSyncReq(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                     const VSecretKey* hostVSkey, MsgType id, bool isWorldInfo, const IMarshal* msga,
                                     const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire) {
  // Without a host key the request cannot be signed for the bulk channel, so it goes to the fast
  // track directly, as it also does when encoding fails.
  if (!isTcpDownloadAvailable() || !hostVSkey)
    return th_->subSendFasttrack_SelectFirstN(qid, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
                                              std::move(onReturn), std::move(onExpire));
  // The caller's messages are only borrowed, and the fallback may run after this call has
  // returned. It therefore resends from these serialised copies. A null msgd stays null, so the
  // fast track sees the same arguments as in a direct call.
  auto a = std::make_shared<network::MarshalWrapper>(tsWrite(msga));
  auto d = msgd ? std::make_shared<network::MarshalWrapper>(tsWrite(msgd)) : nullptr;
  auto body = encodeMsgRequestSync(id, a->Body, d ? ByteView(d->Body) : ByteView{}, hostVSkey);
  if (!body.ok())
    return th_->subSendFasttrack_SelectFirstN(qid, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
                                              std::move(onReturn), std::move(onExpire));
  // Copied for the same reason: hostVSkey may no longer be valid when the fallback runs.
  const VSecretKey sk = *hostVSkey;
  std::weak_ptr<TicketHolder> wth = th_;
  // The fallback: the same request again on the fast track.
  auto fallback = [wth, qid, selectCount, net, dest, sk, id, a, d, onReturn, onExpire]() {
    auto th = wth.lock();
    if (!th) {
      clog::Printf(clog::CL_TcpDownload, 4, false, "sync request %v: sender gone before the fallback\n",
                   network::MsgTypeString(id));
      return;
    }
    (void)th->subSendFasttrack_SelectFirstN(qid, selectCount, net, dest, &sk, id, a.get(), d.get(), onReturn,
                                            onExpire);
  };
  auto onReply = [qid, onReturn, fallback](const Bytes& reply) {
    // An empty reply counts as a decline too. A reply {1, 7, 8} passes {7, 8} to onReturn.
    if (reply.empty() || reply[0] == 0) {
      fallback();
      return;
    }
    // The null response tells onReturn that it cannot send anything back on this channel.
    if (onReturn) (void)onReturn(qid, ByteView(reply).subspan(1), WaitEvent{}, nullptr);
  };
  // Without a net there is no local shard to name, and -1 is passed.
  const ShardNum shard = net ? net->GetLocalShard() : -1;
  return tcpClient_->SendRequest(*body, shard, isWorldInfo, TimeDuration(kTsTimeLimit), onReply, fallback);
}

// ---------------------------------------------------------------- responder

void SetSyncQueryHandler(NetFacade* net, MsgType msgID, TimeDuration expireDuration, network::SuspendType suspendable,
                         bool callSelf, network::FnPrecheckMsgForPropagate precheck, network::FnOnQuery onSurvey) {
  // The handler keeps net as a raw pointer, so net must outlive the registration.
  net->SetPowSurveyHandler(
      msgID, expireDuration, suspendable, callSelf, nullptr, 0, 0, TimeDuration(0), std::move(precheck),
      [net, onSurvey](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
        // A request from another node, whether it came over the network or
        // over the bulk-download channel (no peer), is declined.
        if (net->IsObserver() && (!peer || peer != net->GetPID())) return SkipSyncRequest(net, key, Error{});
        return onSurvey ? onSurvey(key, peer, payload) : Error{};
      });
}

// Decodes but does not verify: the caller's key is not known here, so the signature and signed
// bytes travel on in the context until ReplyLongSyncRequest checks them.
Error ReceiveSyncRequest(NetFacade* net, const Bytes& reply_key, const Bytes& req_msg, TcpDownloadServer* server) {
  auto d = decodeMsgRequestSync(req_msg);
  if (!d.ok()) {
    // A peer may send such requests at will: a line of a kind at most every
    // 10 s, the others counted.
    static clog::CountedLines refused(clog::CL_TcpDownload, 1);
    if (refused.Note("ReceiveSyncRequest decodeMsgRequestSync error " + clog::ErrorKind(d.error().text())))
      clog::Printf(clog::CL_TcpDownload, 1, true, "ReceiveSyncRequest decodeMsgRequestSync error\n", d.error());
    return d.error();
  }
  contextMsgDetail c;
  c.reply_key = reply_key;
  c.msgd = std::move(d->msgd);
  c.sign = d->sign;
  c.signedData = std::move(d->signedData);
  c.server = server;
  // Only msga becomes the query's payload; msgd waits in the context for the reply step. The
  // attached context is what makes isUsingTcpDownload choose the bulk channel for this key.
  return net->DispatchReceivedQuery(d->id, d->msga, std::any(std::move(c)));
}

// Any tag passes this test, whatever its type, so callers still have to check that it holds a
// contextMsgDetail.
bool isUsingTcpDownload(const ReplyKey& key) {
  return types::TF_USE_TCP_DOWNLOAD && key.OptTag.has_value() && tsServer(key) != nullptr;
}

Error ReplySyncRequest(NetFacade* net, const PeerRef& peer, SendQRAPtr dest, ByteView requesterData,
                       const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                       FnProceed proceed, const RequesterCheck* check) {
  // The 0 lets the long form make its own session id, which this wrapper then hides from proceed.
  return ReplyLongSyncRequest(
      0, net, peer, std::move(dest), requesterData, hostVpkey, callerVPkey, key,
      [proceed](int64_t, ByteView d, WaitEvent wev, const ResponsePtr& resp) -> Error {
        return proceed ? proceed(d, wev, resp) : Error{};
      },
      check);
}

Error ReplyLongSyncRequest(int64_t qid, NetFacade* net, const PeerRef& peer, SendQRAPtr dest,
                           ByteView requesterData, const VPublicKey& hostVpkey, const VPublicKey& callerVPkey,
                           const ReplyKey& key, FnRecvReply proceed, const RequesterCheck* check) {
  if (qid == 0) qid = NewQuerySessionId();
  // On the fast track requesterData and dest are passed on. On the bulk channel neither is used,
  // and proceed gets the msgd that came with the request.
  if (!isUsingTcpDownload(key))
    return ReplyLongFasttrack(qid, net, peer, std::move(dest), requesterData, hostVpkey, callerVPkey, key,
                              std::move(proceed), check);
  const auto* c = std::any_cast<contextMsgDetail>(&key.OptTag);
  if (!c) return Error::Text("invalid opt tag");
  // The order matters: the optional key check and then the signature check must both pass before
  // proceed sees any data. Each refusal also sends a decline, so the requester can fall back
  // early.
  if (check)
    if (Error err = CheckRequesterKey(*check, callerVPkey)) {
      (void)tsSendDecline(*c);
      return err;
    }
  // Checks the signature over the received bytes with the key the caller of this function names,
  // which ties msgd to that key.
  if (!types::VerifyByValidationKey(&callerVPkey, c->signedData, &c->sign)) {
    (void)tsSendDecline(*c);
    return InvalidSelectSignError(callerVPkey, c->sign);
  }
  auto resp = std::make_shared<tcpDownloadFunc>();
  // Held as a raw pointer, so the server must outlive a response that proceed keeps for later.
  resp->tcpServer = tsServer(key);
  resp->reply_key = c->reply_key;
  if (proceed) (void)proceed(qid, c->msgd, WaitEvent{}, resp);
  return {};
}

Error SkipSyncRequest(NetFacade* net, const ReplyKey& key, Error err) {
  // A query that came over the network is skipped through the facade. One from the bulk channel
  // gets the 0 byte instead, and err goes back to the caller.
  if (!isUsingTcpDownload(key)) return net->SkipReply(key, std::move(err));
  const auto* c = std::any_cast<contextMsgDetail>(&key.OptTag);
  if (!c) return Error::Text("invalid opt tag");
  (void)tsSendDecline(*c);
  return err;
}

// ---------------------------------------------------------------- server address

Error msgReqTcpDownloadServerIP::Marshal(Writer& w) const { return types::BinaryWrites(w, shard, round); }
Error msgReqTcpDownloadServerIP::Unmarshal(ByteReader& r) { return types::BinaryReads(r, shard, round); }
Error msgReplyTcpDownloadServerIP::Marshal(Writer& w) const { return types::BinaryWriteText(w, ipAddr); }
Error msgReplyTcpDownloadServerIP::Unmarshal(ByteReader& r) { return types::BinaryReadText(r, ipAddr); }

Error RequestTcpDownloadServerIP(NetFacade* net, MsgType id, RoundNum round,
                                 std::function<Error(const std::string& ipPort, WaitEvent wev)> onReturn,
                                 std::function<void(WaitEvent wev)> onExpire) {
  msgReqTcpDownloadServerIP q;
  q.shard = net->GetLocalShard();
  q.round = round;
  return net->SendQuery(
      id, &q,
      [onReturn](const ReplyKey&, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
        msgReplyTcpDownloadServerIP a;
        types::BytesReader r(m);
        // An answer that does not decode returns its error, and onReturn is not called for it.
        if (Error err = a.Unmarshal(r)) return err;
        return onReturn ? onReturn(a.ipAddr, wev) : Error{};
      },
      [onExpire](int, int, WaitEvent wev) {
        if (onExpire) onExpire(wev);
      });
}

Error OnReceiveRequestTcpDownloadServerIP(NetFacade* net, RoundNum curRound, const ReplyKey& key, ByteView message,
                                          TcpDownloadServer* server) {
  if (!server) server = network::tcpdownload::G_TcpDownloadServer.get();
  // A node without a download server has no address to give and declines without an error.
  if (!server) return net->SkipReply(key, Error{});
  msgReqTcpDownloadServerIP q;
  types::BytesReader r(message);
  if (Error err = q.Unmarshal(r)) return net->SkipReply(key, err);
  // -1 in the request matches any shard.
  const bool shardOk = q.shard == -1 || q.shard == net->GetLocalShard();
  // Accepts curRound - 1 to curRound + 1 with one comparison, as lower values wrap to large
  // unsigned ones. With curRound 10, round 9 gives 0 and 11 gives 2, both accepted; 12 gives 3 and
  // 8 gives 4294967295, both declined.
  const bool roundOk = static_cast<uint32_t>(q.round - (curRound - 1)) <= 2u;
  if (!shardOk || !roundOk) return net->SkipReply(key, Error{});
  msgReplyTcpDownloadServerIP a;
  a.ipAddr = server->GetIpPort();
  return net->SendAnswer(key, &a);
}

namespace {
// Starts false, so address queries fail the precheck until SetTcpDownloadServerRunning(true) is
// called. Atomic, so it can be set on one thread while another runs a precheck.
std::atomic<bool> g_tcpServerRunning{false};
}  // namespace

void SetTcpDownloadServerRunning(bool running) { g_tcpServerRunning.store(running); }

// A query must decode and also find the server marked as running. An answer only has to decode,
// since a node without a server may still ask for an address. Other protocols are rejected.
bool PrecheckMsgRequestTcpDownloadServerIP(const network::Message& m, int offset, const network::PrecheckInfo&) {
  const ByteView d = precheckData(m, offset);
  types::BytesReader r(d);
  switch (m.GetProtocol()) {
    case network::PROTOCOL_QUERY: {
      msgReqTcpDownloadServerIP q;
      return !q.Unmarshal(r) && g_tcpServerRunning.load();
    }
    case network::PROTOCOL_ANSWER: {
      msgReplyTcpDownloadServerIP a;
      return !a.Unmarshal(r);
    }
    default:
      return false;
  }
}

}  // namespace qc::network::protocol
