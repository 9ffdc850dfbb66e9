// Fast-track queries of a VM engine: a runner asks the first runners that
// reply, signs each selected reply and gets the answer over a fast track
// (a ticket route through a transit node). The ticket of the last route that
// delivered an accepted answer is kept in a TicketHolder and serves the next
// query once; a query by that ticket that goes unanswered is retried once as
// a fresh query with the same query id.
//
// The requester signs BLAKE2b-256 of the text "qcnode vme fasttrack reply"
// followed by the reply's exact bytes, never the received bytes themselves,
// so that a replier cannot have the requester's validation key sign a
// message of its choice; the replier checks the same digest with the key the
// request names before it computes an answer.
//
// Records (the node's wire forms): msgVPKeyTicket (166: key, ticket, transit
// data), msgVSignDetail (183: signature, detail), msgWithReqData.
//
// Runs on the node's processing thread; the holder and the per-query state
// take no locks.
#pragma once

#include <memory>

#include "network/protocol/fasttrack.h"
#include "vmengine/evmengine/vmprotocol/netadaptor.h"

namespace qc::vmengine::evmengine::vmprotocol {

using network::protocol::FnLongExpire;
using network::protocol::FnQRRAExpire;
using network::protocol::FnQRRAReturn;
using network::protocol::msgVPKeyTicket;
using network::protocol::msgVSignDetail;
using network::protocol::msgWithReqData;
using network::protocol::protocoldef::FnRecvReply;
using network::protocol::protocoldef::ResponsePtr;
using types::VPublicKey;
using types::VSecretKey;
using types::VSign;

inline constexpr int64_t VmFasttrackWait = 20'000'000'000;
inline const char* const VmFasttrackSignContext = "qcnode vme fasttrack reply";

// The digest a requester signs for a reply.
Digest vmFasttrackSignDigest(ByteView replyBytes);
Result<VSign> signVmFasttrackReply(const VSecretKey* sk, ByteView replyBytes);
bool verifyVmFasttrackReply(const VPublicKey& pk, ByteView replyBytes, const VSign& sig);

// The engine adaptor's side of the fast-track steps.
struct VmFasttrackTraits {
  using Net = INetFacadeFT;
  static constexpr util::clog::Bits logMask = util::clog::CL_VmSync;
  // Queries over the engine channel are answered over its ticket.
  static constexpr bool channelTicketIsRoute = true;
  static constexpr bool plainWhenFasttrackOff = false;
  static Error SetHandler(Net* net, const TicketID& ticket, TimeDuration wait, TimeDuration ext,
                          network::FnOnReceiveByTicket onReceive, network::FnOnTicketExpireWev onExpire);
  static Result<VSign> SignReply(const VSecretKey* sk, ByteView replyBytes);
  static Error CheckRequest(const VPublicKey& caller, ByteView replyBytes, const VSign& sig);
  static network::protocol::protocoldef::SendQRAPtr QueryDest(Net* net);
};

// The ticket responder over the engine's adaptor.
using vmTicketFunc = network::protocol::basicTicketFunc<VmFasttrackTraits>;
std::shared_ptr<vmTicketFunc> makeVmTicketFunc(const TicketID& ticket, INetFacadeFT* net, TimeDuration extendTime,
                                               int64_t qid, bool finalize);
// The query destination of key responders over the adaptor.
network::protocol::protocoldef::SendQRAPtr makeFtQueryDest(INetFacadeFT* net);

class TicketHolder : public network::protocol::TicketRoute {
 public:
  TicketID openTicket() const { return GetTicket(); }

  Error SendFasttrack_SelectFirstN(int selectCount, INetFacadeFT* net, const VSecretKey* hostVSkey, MsgType id,
                                   const IMarshal* msga, const IMarshal* msgd, FnQRRAReturn onReturn,
                                   FnQRRAExpire onExpire);
  Error SendLongFasttrack_SelectFirstN(int64_t qid, int selectCount, INetFacadeFT* net, const VSecretKey* hostVSkey,
                                       MsgType id, const IMarshal* msga, const IMarshal* msgd, FnRecvReply onReturn,
                                       FnLongExpire onExpire);
};

// The replier: called by a query handler with the requester data that
// UnmarshalWithReqData read and the key the request names.
Error ReplyFasttrack(INetFacadeFT* net, const PeerRef& peer, ByteView requesterData, const VPublicKey& hostVpkey,
                     const VPublicKey& callerVPkey, const ReplyKey& key, network::protocol::FnProceed proceed);
Error ReplyLongFasttrack(int64_t qid, INetFacadeFT* net, const PeerRef& peer, ByteView requesterData,
                         const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                         FnRecvReply proceed);
// Checks a received detail against the reply bytes and runs proceed.
Error processReqSendAnswer(int64_t qid, INetFacadeFT* net, const VPublicKey& callerVPkey, uint32_t traceTag,
                           const FnRecvReply& proceed, ByteView message, ByteView rmsgData, WaitEvent wev,
                           const ResponsePtr& resp);

}  // namespace qc::vmengine::evmengine::vmprotocol
