#include "network/protocol/fasttrack.h"

#include <mutex>
#include <unordered_map>

#include "network/protocol/fasttrackflow.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::network::protocol {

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

// ---------------------------------------------------------------- the node facade

Error NodeFasttrackTraits::SetHandler(Net* net, const TicketID& ticket, TimeDuration wait, TimeDuration ext,
                                      network::FnOnReceiveByTicket onReceive, network::FnOnTicketExpireWev onExpire) {
  return net->SetFasttrackHandler(ticket, wait, ext, std::move(onReceive), std::move(onExpire));
}
Result<VSign> NodeFasttrackTraits::SignReply(const VSecretKey* sk, ByteView replyBytes) {
  return types::SignByValidationKey(sk, replyBytes);
}
Error NodeFasttrackTraits::CheckRequest(const VPublicKey& caller, ByteView replyBytes, const VSign& sig) {
  if (!types::VerifyByValidationKey(&caller, replyBytes, &sig)) return InvalidSelectSignError(caller, sig);
  return {};
}
SendQRAPtr NodeFasttrackTraits::QueryDest(Net* net) { return std::make_shared<protocoldef::QueryDest>(net); }

template struct basicTicketFunc<NodeFasttrackTraits>;

std::shared_ptr<ticketFunc> GenerateTicketSendResponseFunc(const TicketID& ticket, NetFacade* net,
                                                           TimeDuration extendTime, int64_t qid, bool finalize) {
  return ftflow::makeTicketFunc<NodeFasttrackTraits>(ticket, net, extendTime, qid, finalize);
}

// ---------------------------------------------------------------- requester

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
  return ftflow::start<NodeFasttrackTraits>(qid, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
                                            std::move(onReturn), std::move(onExpire), route());
}

// ---------------------------------------------------------------- replier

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
  return ftflow::replyLong<NodeFasttrackTraits>(qid, net, std::move(dest), requesterData, hostVpkey, callerVPkey,
                                                key, std::move(proceed), check);
}

}  // namespace qc::network::protocol
