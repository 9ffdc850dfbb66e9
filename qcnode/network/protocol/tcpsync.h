// Sync requests: the requester's sender (SyncConnHolder), which takes the
// bulk-download channel when it is on and falls back to the fast-track
// exchange, the responder's side on either channel, and the query for the
// address of the shard's bulk-download server.
//
// A request on the bulk-download channel carries the requester's detail
// record with it, so the responder can run its handler at once; it is
// therefore signed like the request of a fast-track exchange, over the
// request's own bytes, and checked with the requester's key before the
// handler runs. Observer nodes decline every sync request of another node,
// on either channel.
#pragma once

#include <memory>
#include <string>

#include "network/protocol/fasttrack.h"
#include "network/protocol/syncelements.h"
#include "network/tcpdownload/client.h"
#include "network/tcpdownload/server.h"

namespace qc::network::protocol {

using network::tcpdownload::TcpDownloadClient;
using network::tcpdownload::TcpDownloadServer;

// What a request received over the bulk-download channel carries in its
// reply key's option tag.
struct contextMsgDetail {
  Bytes reply_key;
  Bytes msgd;
  VSign sign{};
  Bytes signedData;  // the request's bytes that sign covers
  TcpDownloadServer* server = nullptr;
};

// The request body of the bulk-download channel: message id (2), the query
// record and the detail record as byte strings, then the requester's
// signature (64) over everything before it.
Result<Bytes> encodeMsgRequestSync(MsgType id, ByteView msga, ByteView msgd, const VSecretKey* sk);
struct decodedRequestSync {
  MsgType id = 0;
  Bytes msga, msgd;
  VSign sign{};
  Bytes signedData;
};
Result<decodedRequestSync> decodeMsgRequestSync(ByteView body);
inline constexpr size_t msgRequestSyncMinSize = 2 + 2 * types::MinByteSliceSize + types::VSignSize;

// The reply handle of the bulk-download channel: one reply, no further step.
struct tcpDownloadFunc final : IResponse {
  TcpDownloadServer* tcpServer = nullptr;
  Bytes reply_key;
  Error SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) override;
};

using FnSyncReturn = std::function<Error(ByteView reply, WaitEvent wev)>;

class SyncConnHolder {
 public:
  SyncConnHolder() : th_(std::make_shared<TicketHolder>()) {}
  SyncConnHolder(const SyncConnHolder&) = delete;
  SyncConnHolder& operator=(const SyncConnHolder&) = delete;

  // Takes the process's bulk-download client (none without one).
  void Init(NetFacade* net);
  // For tests and for a node that runs a client of its own.
  void SetTcpClient(TcpDownloadClient* c) { tcpClient_ = c; }
  // The long-lived key of the server node, which the client checks replies
  // against.
  void SetServerKey(const types::FlexPublicKey& pk) { serverKey_ = pk; }
  // Points the client at a server; kept in memory only (the address comes
  // from an unauthenticated answer).
  void UpdateTcpDownloadServerIP(const std::string& ipPort, ShardNum shard);

  void DropTicket() { th_->DropTicket(); }
  TicketID GetTicket() const { return th_->GetTicket(); }
  void ExpireTicket(const TicketID& t) { th_->ExpireTicket(t); }

  Error SendSyncRequest_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest, const VSecretKey* hostVSkey,
                                     MsgType id, bool isWorldInfo, const IMarshal* msga, const IMarshal* msgd,
                                     FnSyncReturn onReturn, FnQRRAExpire onExpire);
  Error SendLongSyncRequest_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                         const VSecretKey* hostVSkey, MsgType id, bool isWorldInfo,
                                         const IMarshal* msga, const IMarshal* msgd, FnRecvReply onReturn,
                                         FnLongExpire onExpire);
  Error SendFasttrack_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest, const VSecretKey* hostVSkey,
                                   MsgType id, const IMarshal* msga, const IMarshal* msgd, FnQRRAReturn onReturn,
                                   FnQRRAExpire onExpire) {
    return th_->SendFasttrack_SelectFirstN(selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
                                           std::move(onReturn), std::move(onExpire));
  }
  Error SendLongFasttrack_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                                       const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                       const IMarshal* msgd, FnRecvReply onReturn, FnLongExpire onExpire) {
    return th_->SendLongFasttrack_SelectFirstN(qid, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
                                               std::move(onReturn), std::move(onExpire));
  }

  bool isTcpDownloadAvailable() const;

 private:
  Error subSendSyncReq(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest, const VSecretKey* hostVSkey,
                       MsgType id, bool isWorldInfo, const IMarshal* msga, const IMarshal* msgd, FnRecvReply onReturn,
                       FnLongExpire onExpire);

  std::shared_ptr<TicketHolder> th_;
  TcpDownloadClient* tcpClient_ = nullptr;
  types::FlexPublicKey serverKey_;
};

// Registers a responder for one sync message id (observers decline the
// requests of other nodes).
void SetSyncQueryHandler(NetFacade* net, MsgType msgID, TimeDuration expireDuration, network::SuspendType suspendable,
                         bool callSelf, network::FnPrecheckMsgForPropagate precheck, network::FnOnQuery onSurvey);

// A request body that arrived over the bulk-download channel, handed to the
// query handler of its id. server: the one that got it.
Error ReceiveSyncRequest(NetFacade* net, const Bytes& reply_key, const Bytes& req_msg,
                         TcpDownloadServer* server = nullptr);

bool isUsingTcpDownload(const ReplyKey& key);

Error ReplySyncRequest(NetFacade* net, const PeerRef& peer, SendQRAPtr dest, ByteView requesterData,
                       const VPublicKey& hostVpkey, const VPublicKey& callerVPkey, const ReplyKey& key,
                       FnProceed proceed, const RequesterCheck* check = nullptr);
Error ReplyLongSyncRequest(int64_t qid, NetFacade* net, const PeerRef& peer, SendQRAPtr dest,
                           ByteView requesterData, const VPublicKey& hostVpkey, const VPublicKey& callerVPkey,
                           const ReplyKey& key, FnRecvReply proceed, const RequesterCheck* check = nullptr);
Error SkipSyncRequest(NetFacade* net, const ReplyKey& key, Error err);

// ---- the server-address query

struct msgReqTcpDownloadServerIP final : IMarshal {
  ShardNum shard = 0;
  RoundNum round = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};
struct msgReplyTcpDownloadServerIP final : IMarshal {
  std::string ipAddr;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

Error RequestTcpDownloadServerIP(NetFacade* net, MsgType id, RoundNum round,
                                 std::function<Error(const std::string& ipPort, WaitEvent wev)> onReturn,
                                 std::function<void(WaitEvent wev)> onExpire);
// server: the process's server (none: G_TcpDownloadServer).
Error OnReceiveRequestTcpDownloadServerIP(NetFacade* net, RoundNum curRound, const ReplyKey& key, ByteView message,
                                          TcpDownloadServer* server = nullptr);
// Whether this process runs a bulk-download server, as the propagation
// precheck (on the network's receive task) sees it; set by whoever starts or
// stops the server.
void SetTcpDownloadServerRunning(bool running);
bool PrecheckMsgRequestTcpDownloadServerIP(const network::Message& m, int offset, const network::PrecheckInfo& info);

}  // namespace qc::network::protocol
