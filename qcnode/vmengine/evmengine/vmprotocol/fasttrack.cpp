/*
 * Binds the shared fast-track flow of network::protocol::ftflow to the VM engine's net adaptor.
 * VmFasttrackTraits is the link: through it the flow installs ticket handlers, signs, checks
 * signatures and obtains its sender, all on INetFacadeFT. A requester enters through TicketHolder,
 * which hands over its message pair, host key and route. A replier enters through the Reply
 * functions, which hand over the request bytes, both public keys and the reply key. The short
 * forms use session id 0 and adapt their callbacks to the long forms' signatures.
 */
#include "vmengine/evmengine/vmprotocol/fasttrack.h"

#include "network/protocol/fasttrackflow.h"
#include "network/protocol/protocoldef/querydest.h"
#include "types/core/digest.h"
#include "util/clog/clog.h"

namespace qc::vmengine::evmengine::vmprotocol {

using network::protocol::protocoldef::NewQuerySessionId;
using network::protocol::protocoldef::SendQRAPtr;

namespace {

// ISendQRA over the adaptor, for key responders.
struct vftQueryDest final : network::protocol::protocoldef::ISendQRA {
  explicit vftQueryDest(INetFacadeFT* n) : net(n) {}
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override { return net->SendAnswer(key, msg); }
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    return net->SendQuery(id, msg, std::move(r), std::move(e));
  }
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn r, FnOnExpire e) override {
    return net->SendReply(key, msg, std::move(r), std::move(e));
  }
  Error SkipReply(const ReplyKey& key, Error err) override { return net->SkipReply(key, std::move(err)); }
  // Borrowed, not owned: the adaptor must outlive every holder of this object.
  INetFacadeFT* net;
};

}  // namespace

// The signer and the checker both take their digest from here. The context goes in front of the
// reply bytes, so a signature made over the bare reply does not verify. Changing the context or
// the order makes nodes on either side of the change refuse each other's signatures.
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

// The shared pointer keeps the forwarding object alive but not net, so a copy kept in a pending
// callback must not be used once the adaptor is gone.
SendQRAPtr makeFtQueryDest(INetFacadeFT* net) { return std::make_shared<vftQueryDest>(net); }

Error VmFasttrackTraits::SetHandler(Net* net, const TicketID& ticket, TimeDuration wait, TimeDuration ext,
                                    network::FnOnReceiveByTicket onReceive, network::FnOnTicketExpireWev onExpire) {
  return net->SetTicketHandler(ticket, wait, ext, std::move(onReceive), std::move(onExpire));
}
Result<VSign> VmFasttrackTraits::SignReply(const VSecretKey* sk, ByteView replyBytes) {
  return signVmFasttrackReply(sk, replyBytes);
}
// The signature checked is the caller's, made over the reply bytes with the key whose public half
// is given here. It therefore binds the caller to one exact reply: a signature for other bytes
// fails, even from the right caller.
Error VmFasttrackTraits::CheckRequest(const VPublicKey& caller, ByteView replyBytes, const VSign& sig) {
  if (!verifyVmFasttrackReply(caller, replyBytes, sig))
    return types::GetVerifyErrorV("invalid vmfasttrack select sign", &caller, &sig);
  return {};
}
SendQRAPtr VmFasttrackTraits::QueryDest(Net* net) { return makeFtQueryDest(net); }

}  // namespace qc::vmengine::evmengine::vmprotocol

// An explicit instantiation must stand in a namespace that encloses its template, so the engine's
// namespace is closed before it and opened again after. The program may hold one such definition
// for these traits.
template struct qc::network::protocol::basicTicketFunc<qc::vmengine::evmengine::vmprotocol::VmFasttrackTraits>;

namespace qc::vmengine::evmengine::vmprotocol {

std::shared_ptr<vmTicketFunc> makeVmTicketFunc(const TicketID& ticket, INetFacadeFT* net, TimeDuration extendTime,
                                               int64_t qid, bool finalize) {
  return network::protocol::ftflow::makeTicketFunc<VmFasttrackTraits>(ticket, net, extendTime, qid, finalize);
}

// ---------------------------------------------------------------- requester

Error TicketHolder::SendFasttrack_SelectFirstN(int selectCount, INetFacadeFT* net, const VSecretKey* hostVSkey,
                                               MsgType id, const IMarshal* msga, const IMarshal* msgd,
                                               FnQRRAReturn onReturn, FnQRRAExpire onExpire) {
  return network::protocol::ftflow::start<VmFasttrackTraits>(
      0, selectCount, net, nullptr, hostVSkey, id, msga, msgd,
      [onReturn](int64_t, ByteView d, WaitEvent wev, const ResponsePtr&) -> Error {
        // The session id and response handle are dropped, as the short callback has no place for
        // them. With no callback set, a reply counts as handled without error.
        return onReturn ? onReturn(d, wev) : Error{};
      },
      onExpire ? FnLongExpire([onExpire](int64_t, int step, int ans, int rq, WaitEvent wev) {
        // An empty onExpire is passed on as an empty function. Wrapped in this lambda it would
        // look set to the flow, and the call would then reach an empty callback.
        onExpire(step, ans, rq, wev);
      })
               : FnLongExpire(),
      route());
}

Error TicketHolder::SendLongFasttrack_SelectFirstN(int64_t qid, int selectCount, INetFacadeFT* net,
                                                   const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                                   const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire) {
  // Zero means the caller has no session id, so a new one is drawn. It is not returned, so a
  // caller that must know the id beforehand passes its own nonzero one, which is kept.
  if (qid == 0) qid = NewQuerySessionId();
  return network::protocol::ftflow::start<VmFasttrackTraits>(qid, selectCount, net, nullptr, hostVSkey, id, msga, msgd,
                                                          std::move(onReturn), std::move(onExpire), route());
}

// ---------------------------------------------------------------- replier

Error processReqSendAnswer(int64_t qid, INetFacadeFT* net, const VPublicKey& callerVPkey, uint32_t traceTag,
                           const FnRecvReply& proceed, ByteView message, ByteView rmsgData, WaitEvent wev,
                           const ResponsePtr& resp) {
  return network::protocol::ftflow::processRequest<VmFasttrackTraits>(qid, net, callerVPkey, traceTag, proceed, message,
                                                                   rmsgData, wev, resp);
}

Error ReplyFasttrack(INetFacadeFT* net, const PeerRef& peer, ByteView requesterData, const VPublicKey& hostVpkey,
                     const VPublicKey& callerVPkey, const ReplyKey& key, network::protocol::FnProceed proceed) {
  return ReplyLongFasttrack(0, net, peer, requesterData, hostVpkey, callerVPkey, key,
                            [proceed](int64_t, ByteView d, WaitEvent wev, const ResponsePtr& resp) -> Error {
                              // Unlike the requester's short form, this one hands the response
                              // handle on and drops just the session id. An empty proceed ends
                              // without error.
                              return proceed ? proceed(d, wev, resp) : Error{};
                            });
}

// The peer has no influence here: the requester is identified by callerVPkey and the message to
// answer by key. A qid of 0 goes to the flow as it is, whereas the long requester call replaces it
// first.
Error ReplyLongFasttrack(int64_t qid, INetFacadeFT* net, const PeerRef&, ByteView requesterData,
                         const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                         FnRecvReply proceed) {
  return network::protocol::ftflow::replyLong<VmFasttrackTraits>(qid, net, nullptr, requesterData, hostVpkey,
                                                              callerVPkey, key, std::move(proceed), nullptr);
}

}  // namespace qc::vmengine::evmengine::vmprotocol
