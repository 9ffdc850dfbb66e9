// Fast-track exchanges: the four steps of a QRRA exchange, with the signed
// request and the answer moved onto a fast-track ticket route between the
// two nodes. A requester keeps the route of its last answered exchange in a
// TicketHolder and sends its next query straight over it (once); a route
// that is gone falls back to the normal path. With TF_USE_FASTTRACK off both
// sides run the plain QRRA exchange.
//
// Lock: the expiry-extension table has a mutex of its own; everything else
// runs on the node's processing thread.
#pragma once

#include <memory>
#include <utility>

#include "network/protocol/qrra.h"
#include "util/clog/clog.h"

namespace qc::network::protocol {

using types::TimeDuration;

inline constexpr uint8_t typeMsgVPKeyTicket = 166;
inline constexpr uint8_t typeMsgVSignDetail = 183;
// Every ticket handler of an exchange waits this long (plus the extension).
inline constexpr int64_t FASTTRACK_TICKET_WAIT = 20'000'000'000;

// The reply of a fast-track exchange.
struct msgVPKeyTicket final : IMarshal {
  uint8_t msgRType = typeMsgVPKeyTicket;
  VPublicKey vpKey{};
  TicketID ticket{};
  Bytes transitData;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};
inline constexpr size_t msgVPKeyTicketMinSize = 1 + types::VPublicKeySize + 32 + types::MinByteSliceSize;

// The signed request of a fast-track exchange.
struct msgVSignDetail final : IMarshal {
  uint8_t msgRType = typeMsgVSignDetail;
  VSign sign{};
  Bytes detail;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};
inline constexpr size_t msgVSignDetailMinSize = 1 + types::VSignSize + types::MinByteSliceSize;

// The query on the normal path: the caller's record, then the request data
// of the transit as a byte string.
struct msgWithReqData final : IMarshal {
  const IMarshal* msg = nullptr;
  Bytes reqData;
  Error Marshal(Writer& w) const override;
};

// Reads the query record, then the request data when bytes are left (none
// when the query came over an existing route).
template <ProtoReadable T>
std::pair<Bytes, Error> UnmarshalWithReqData(ByteReader& r, T& msg) {
  if (Error err = msg.Unmarshal(r)) return {Bytes{}, err};
  if (r.Len() <= 0) return {Bytes{}, Error{}};
  Bytes req;
  Error err = types::BinaryReadByteSlice(r, req);
  return {std::move(req), err};
}

// The handle over a fast-track ticket of a facade (see fasttrackflow.h for
// the traits type).
template <class Traits>
struct basicTicketFunc final : IResponse {
  TicketID ticket{};
  typename Traits::Net* net = nullptr;
  TimeDuration extendTime;
  int64_t qid = 0;
  bool finalize = false;
  bool Called = false;
  Error SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) override;
};

// The node facade's side of the fast-track steps.
struct NodeFasttrackTraits {
  using Net = NetFacade;
  static constexpr util::clog::Bits logMask = util::clog::CL_LedgerSync;
  static constexpr bool channelTicketIsRoute = false;
  static constexpr bool plainWhenFasttrackOff = true;
  static Error SetHandler(Net* net, const TicketID& ticket, TimeDuration wait, TimeDuration ext,
                          network::FnOnReceiveByTicket onReceive, network::FnOnTicketExpireWev onExpire);
  static Result<VSign> SignReply(const VSecretKey* sk, ByteView replyBytes);
  static Error CheckRequest(const VPublicKey& caller, ByteView replyBytes, const VSign& sig);
  static SendQRAPtr QueryDest(Net* net);
};

using ticketFunc = basicTicketFunc<NodeFasttrackTraits>;
std::shared_ptr<ticketFunc> GenerateTicketSendResponseFunc(const TicketID& ticket, NetFacade* net,
                                                           TimeDuration extendTime, int64_t qid, bool finalize);

void SetFasttrackExpireExtendTime(MsgType id, TimeDuration extendTime);
TimeDuration getFasttrackExtendTime(MsgType id);

// The route of the last exchange answered over a fast track. Exchanges hold
// it weakly: one that ends after its holder is gone stores nothing.
class TicketRoute {
 public:
  TicketRoute() : open_(std::make_shared<TicketID>()) {}
  TicketRoute(const TicketRoute&) = delete;
  TicketRoute& operator=(const TicketRoute&) = delete;

  void DropTicket() { *open_ = TicketID{}; }
  TicketID GetTicket() const { return *open_; }
  void ExpireTicket(const TicketID& ticket) {
    if (*open_ == ticket) *open_ = TicketID{};
  }
  void registerOpenTicket(const TicketID& ticket) { *open_ = ticket; }

 protected:
  std::weak_ptr<TicketID> route() const { return open_; }

 private:
  std::shared_ptr<TicketID> open_;
};

class TicketHolder : public TicketRoute {
 public:
  Error SendFasttrack_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest, const VSecretKey* hostVSkey,
                                   MsgType id, const IMarshal* msga, const IMarshal* msgd, FnQRRAReturn onReturn,
                                   FnQRRAExpire onExpire);
  Error SendLongFasttrack_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                       const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                       const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire);
  Error subSendFasttrack_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                      const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                      const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire);
};

// The replier; requesterData is what UnmarshalWithReqData read.
Error ReplyFasttrack(NetFacade* net, const PeerRef& peer, SendQRAPtr dest, ByteView requesterData,
                     const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                     FnProceed proceed, const RequesterCheck* check = nullptr);
Error ReplyLongFasttrack(int64_t qid, NetFacade* net, const PeerRef& peer, SendQRAPtr dest, ByteView requesterData,
                         const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                         FnRecvReply proceed, const RequesterCheck* check = nullptr);

bool IsValidFasttrackReplyMessage(ByteView data);

template <ProtoReadable Q, ProtoReadable A>
bool DefaultPrecheckLongFasttrack(const network::Message& m, int offset, Q& qmsg, A& amsg) {
  return DefaultPrecheckLongQRRA(m, offset, qmsg, amsg);
}
template <ProtoReadable Q, ProtoReadable A>
bool DefaultPrecheckFasttrack(const network::Message& m, int offset, Q& qmsg, A& amsg) {
  if (m.GetProtocol() == network::PROTOCOL_RETURNQUERY) return IsValidFasttrackReplyMessage(precheckData(m, offset));
  return DefaultPrecheckLongQRRA(m, offset, qmsg, amsg);
}

}  // namespace qc::network::protocol
