// The message layer of one VM engine: broadcasts to the engine's contract
// runners, queries with replies and answers, surveys and exchanges over
// fast-track tickets, all carried as VM engine packets (packet.h). A packet
// goes over the VM engine channel while this node is a connected member
// (never the join message), else the node carries it as message 505 to the
// engine of the same id on every runner; replies and answers to a query that
// came by a fast track go back over that ticket.
//
// Queries: a query handler keys a query by the BLAKE2b-256 of its payload,
// so identical queries share one context and only its first answer counts;
// a survey handler gives each call a fresh key and delivers every answer.
// A context ends by the timed callback of the last caller that joined it.
//
// Suspension: a message whose handler is registered with flags that meet the
// set suspend flags is held in arrival order and replayed when they are
// lifted (only broadcasts and queries; replies and answers pass at once).
// Held messages come from peers before any signature or membership check,
// for as long as the engine syncs, so the queue is bounded by count
// (VmSuspendedEventsMax) and by bytes (VmSuspendedBytesMax, payloads plus a
// fixed charge per message). A message that would pass a bound pushes out
// the oldest held ones: after the sync the newest messages (the current
// round's votes, signatures and runner records) are the ones still worth
// handling, and a flood sent before a legitimate message cannot keep it out.
// A message larger than the byte bound by itself is not held. Every drop is
// counted (SuspendedDropCount) and logged.
//
// Runs on the node's processing thread; no locks. Callbacks handed to the
// node's facade hold the facade's life token and only log once it is gone.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "network/msgids.h"
#include "vmengine/evmengine/vmprotocol/channel.h"
#include "vmengine/evmengine/vmprotocol/fasttrack.h"
#include "vmengine/evmengine/vmprotocol/packet.h"

namespace qc::vmengine::evmengine::vmprotocol {

using network::digestHash;
using network::FnOnMessage;

inline constexpr SuspendType VmSuspendSync = 2;
// Bounds of the held (suspended) messages of one engine.
inline constexpr size_t VmSuspendedEventsMax = 4096;
inline constexpr size_t VmSuspendedBytesMax = size_t{16} << 20;
// The fixed charge of one held message against VmSuspendedBytesMax, beside
// its payload (the record, its key and ticket).
inline constexpr size_t VmSuspendedEventCharge = 128;
QC_MSGS_VM_CHANNEL(QC_MSG_USING)  // the ids: network/msgids.h

class VmNetFacade;

class implNetAdaptor final : public INetAdaptor {
 public:
  explicit implNetAdaptor(VmNetFacade* parent) : parent(parent) {}
  void AddPeerDisconnectHandler(network::FnOnPeer) override {}
  Error BindTransitAtDeparture(const TicketID& ticket, const network::EndpointData& transitData) override;
  Error FtSendByTicketIM(const TicketID& ticket, const IMarshal* msg, TimeDuration expireDuration,
                         TimeDuration extendTime, FnOnReceiveByTicket onReceive,
                         FnOnTicketExpireWev onExpire) override;
  Error FtSendNoReplyByTicket(const TicketID&) override { return {}; }
  const NodeID& GetID() override;
  LocalTime GetLocalTime() override;
  PeerRef GetPID() override;
  int GetPeerCount(bool all, bool includeTemporary) override;
  uint32_t GetTraceTagForNextQuery() override;
  bool IsSelectedForTask(ByteView task, int divider, bool withExternalPeer) override;
  Result<network::RequestData> MakeRequestDataAtDeparture() override;
  uint32_t NewTraceTagForNextQuery() override;
  std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData& depData,
                                                            network::FnOnTransitReady onTransitReady) override;
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override;
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                          FnOnExpire onExpire) override;
  Error SendQueryToWorld(MsgType, const IMarshal*, FnOnReturn, FnOnExpire) override {
    return Error::Text("no available channel");
  }
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  void SetPeerSurveyHandler(MsgType id, TimeDuration expireDuration, SuspendType suspendable,
                            FnOnQuery handler) override;
  Error SetTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                         FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) override;
  Error SkipReply(const ReplyKey& key, Error err) override;

  VmNetFacade* parent;
};

class VmNetFacade {
 public:
  using FnOnMessageData = std::function<Error(const network::Message& m)>;

  struct msgHandler {
    SuspendType suspendable = 0;
    std::function<Error(ByteView payload)> onRecv;
  };
  struct queryCallbackBlock {
    FnOnReturn onReturn;
    FnOnExpire onExpire;
  };
  struct queryContext {
    Bytes sharedAnswer;
    bool hasSharedAnswer = false;
    int replyCount = 0;
    int answerCount = 0;
    std::vector<queryCallbackBlock> callbacks;
    int extendCount = 0;
  };
  struct queryHandler {
    TimeDuration expireDuration;
    SuspendType suspendable = 0;
    bool shareQA = false;
    bool callSelf = false;
    FnOnQuery onQuery;
    std::unordered_map<Digest, std::shared_ptr<queryContext>, digestHash> contexts;
    std::set<Digest> selfQueries;
  };
  struct ftHandler {
    FnOnReceiveByTicket onReceive;
    FnOnTicketExpireWev onExpire;
  };
  enum vmNetEventType : uint8_t { evBroadcast = 0, evQuery = 1, evSelfQuery = 2 };
  struct event {
    vmNetEventType type_ = evBroadcast;
    MsgType id = 0;
    std::shared_ptr<const TicketID> ticket;
    Digest key{};
    Bytes m;
    SuspendType suspend = 0;
  };

  // vmeId is owned by the engine and outlives the facade.
  static std::unique_ptr<VmNetFacade> MakeVmNetFacade(const Address* vmeId, network::NetFacade* net);
  explicit VmNetFacade(const Address* vmeId, network::NetFacade* net);
  VmNetFacade(const VmNetFacade&) = delete;
  VmNetFacade& operator=(const VmNetFacade&) = delete;
  ~VmNetFacade();

  void Init(INodeChannel* node, MsgType joinChannelMsg, const Address* vmeId, const std::string& msgDesc);
  void SetVmCstate(vmledger::VmConsensusState* cs) { ch.SetVmCstate(cs); }

  // ---- registration (replaces an earlier handler of the id)
  void SetMessageHandler(MsgType msgID, SuspendType suspendable, FnOnMessageData callback);
  void SetQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                       FnOnQuery onQuery);
  void SetSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                        FnOnQuery onSurvey);

  // ---- sending
  Error BroadcastToContractRunners(MsgType id, const IMarshal* msg);
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire);
  Error SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                          FnOnExpire onExpire);
  Error SendReply(const ReplyKey& callerKey, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire);
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg);
  Error SkipReply(const ReplyKey& key, Error err);

  // ---- receiving
  Error ReceiveVmBroadcast(ByteView data) { return onReceive(nullptr, data); }
  Error onReceive(const std::shared_ptr<const TicketID>& ticket, ByteView data);
  void dispatchReceiveByTicket(const TicketID& ticket, ByteView bytes, WaitEvent wev);
  void dispatchTicketExpire(const TicketID& ticket, WaitEvent wev);

  // ---- suspension
  void SuspendMessage(SuspendType flags, bool suspend);
  SuspendType SuspendedState() const { return suspendedState; }
  size_t SuspendedCount() const { return suspendedQ.size(); }
  // Bytes charged for the held messages (payloads plus the fixed charge).
  size_t SuspendedBytes() const { return suspendedBytes; }
  // Held messages dropped at the bounds since the facade was made.
  uint64_t SuspendedDropCount() const { return suspendedDrops; }

  // ---- channel and route
  std::pair<int, Error> OpenVmeChannel(RoundNum round);
  std::shared_ptr<const network::ExtChannelState> GetVmeChannelState();
  void DebugPrintVmeChannelMembers(const NodeID& nodeId, int tag);
  Error SendFasttrack_SelectFirstN(int selectCount, const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga,
                                   const IMarshal* msgd, FnQRRAReturn onReturn, FnQRRAExpire onExpire);
  Error ReplyFasttrack(const PeerRef& peer, ByteView requesterData, const VPublicKey& hostVpkey,
                       const VPublicKey& callerVPkey, const ReplyKey& key, network::protocol::FnProceed proceed);
  void DropHoldingTicket() { ticketHolder.DropTicket(); }
  TicketHolder& GetTicketHolder() { return ticketHolder; }
  ChContext& Channel() { return ch; }
  INetAdaptor* AsNetAdaptor() { return &netAdaptor; }

  // ---- the node's facade
  network::NetFacade* NodeFacade() const { return netFacade; }
  const NodeID& GetID();
  PeerRef GetPID();
  LocalTime GetLocalTime();
  types::NetworkTime GetNetworkTime();
  void AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg, network::FnAlarm cb);
  uint32_t NewTraceTagForNextQuery();
  uint32_t GetTraceTagForNextQuery();

  // ---- internals (also used by the adaptor)
  Error setTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                         FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  Error ftSendByTicketIM(const TicketID& ticket, const IMarshal* msg, TimeDuration expireDuration,
                         TimeDuration extendTime, FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  void setQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool shareQA,
                       bool callSelf, FnOnQuery onQuery);
  std::shared_ptr<queryHandler> findQueryHandler(MsgType id) const;
  bool HasFtHandler(const TicketID& t) const { return ftHandlers.count(t) != 0; }

  int* Tag = nullptr;

 private:
  Error send(vmNetProtocol pr, MsgType id, const Digest* ckey, const Digest* key, ByteView payload);
  Error sendByTicket(const TicketID& ticket, vmNetProtocol pr, MsgType id, const Digest* ckey, const Digest* key,
                     ByteView payload);
  Error broadcast(MsgType id, ByteView payload);
  Error receiveBroadcast(MsgType id, ByteView payload);
  Error sendQuery(MsgType id, ByteView payload, FnOnReturn onReturn, FnOnExpire onExpire);
  Error sendQueryByTicket(const TicketID& ticket, MsgType id, ByteView payload, FnOnReturn onReturn,
                          FnOnExpire onExpire);
  // (key or none, error)
  std::pair<std::optional<Digest>, Error> subSendQuery(MsgType id, ByteView payload, FnOnReturn onReturn,
                                                       FnOnExpire onExpire);
  void updateQueryContext(const std::shared_ptr<queryHandler>& h, const Digest& key, MsgType id, FnOnReturn onReturn,
                          FnOnExpire onExpire);
  void expireQueryContext(MsgType id, const Digest& key);
  Error receiveQuery(const std::shared_ptr<const TicketID>& ticket, MsgType id, const Digest& key, ByteView payload,
                     bool calledBySelf);
  Error sendReply(const ReplyKey& rk, ByteView payload, FnOnReturn onReturn, FnOnExpire onExpire);
  Error receiveReply(const std::shared_ptr<const TicketID>& ticket, const PeerRef& peer, MsgType id,
                     const Digest& ckey, const Digest& key, ByteView payload);
  Error sendAnswer(const ReplyKey& rk, ByteView payload);
  Error receiveAnswer(const std::shared_ptr<const TicketID>& ticket, const PeerRef& peer, MsgType id,
                      const Digest& key, ByteView payload);
  void expireHoldingTicket(const TicketID& ticket);
  // Appends to suspendedQ within its bounds (dropping the oldest).
  void holdEvent(event ev);
  // Drops the oldest held messages until `count` more of `size` bytes fit.
  void trimSuspended(size_t count, size_t size);
  void noteSuspendedDrops(uint64_t n, MsgType id);
  Digest newDigestKey();
  FnOnReceiveByTicket ticketReceiver();
  FnOnTicketExpireWev ticketExpirer();

  const Address* vmeId;
  network::NetFacade* netFacade;
  INodeChannel* node = nullptr;
  implNetAdaptor netAdaptor;
  ChContext ch;
  TicketHolder ticketHolder;
  std::map<MsgType, std::shared_ptr<msgHandler>> msgHandlers;
  std::map<MsgType, std::shared_ptr<queryHandler>> queryHandlers;
  std::map<TicketID, ftHandler> ftHandlers;
  std::deque<event> suspendedQ;
  size_t suspendedBytes = 0;
  uint64_t suspendedDrops = 0;
  SuspendType suspendedState = 0;
  uint32_t keySerial = 0;
  std::shared_ptr<VmNetFacade*> life_;
};

}  // namespace qc::vmengine::evmengine::vmprotocol
