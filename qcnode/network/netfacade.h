// The network facade: the node's only way to other nodes.
//
// The node's processing contexts register a handler per message id, send,
// broadcast and gossip through the facade, and wait on it with timed
// callbacks. The peer network's tasks call the facade's receiver; on those
// tasks the facade only decodes, filters, relays and queues. The node thread
// calls Process once per tick: it drains the queues and runs every handler
// and due timed callback, one at a time.
//
// Locks and their order: mtxPeers before mtxPrecheckers; the pull-gossip
// lock before mtxPeers; queue locks innermost; mtxHistory is never held with
// mtxPeers; mtxHandlers (the handler maps, read by network tasks) is never
// held while a handler runs. No facade lock is held while a handler or
// callback runs.
#pragma once

#include <any>
#include <array>
#include <optional>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "network/datatrade.h"
#include "network/facadedefs.h"
#include "network/inetwork.h"
#include "network/message.h"
#include "network/nettimer.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "util/clog/clog.h"

namespace qc::network {

using types::Digest;
using types::TimeDuration;

inline const TicketID EmptyTicketID{};

msgFwdStage getPropStageFromLimit(int limit);

inline constexpr int64_t PROPAGATE_MEMORIZE_TIME = 40'000'000'000;
inline constexpr int64_t PROPAGATE_STEP_TIME = 5'000'000'000;
inline constexpr int64_t LARGE_DATA_MEMORIZE_TIME = 10'000'000'000;
inline constexpr int64_t LARGE_DATA_STEP_TIME = 1'000'000'000;
inline constexpr int64_t LARGE_DATA_KNOCK_MEMORIZE_TIME = 4'000'000'000;
inline constexpr int64_t closedPidExpireTime = 900'000'000'000;
inline constexpr int64_t closedPidStepTime = 300'000'000'000;
inline constexpr int64_t DIRECT_TRANSFER_LIMIT = 1024;
inline constexpr int BROADCAST_FAST_PROPAGATION_TARGET_COUNT = 2;
inline constexpr int MASS_BROADCAST_PROPAGATION_TARGET_COUNT = 3;
// A creation minute at most this far ahead of ours is accepted.
inline constexpr uint32_t MESSAGE_MAX_AGE_MINUTES = 30;
inline constexpr uint32_t MESSAGE_MAX_AHEAD_MINUTES = 30;
inline constexpr uint64_t MEM_POW_TABLE_SIZE = 16777216;

// Event kinds.
inline constexpr int64_t EV_PEER_CONNECT = 0;
inline constexpr int64_t EV_PEER_DISCONNECT = 1;
inline constexpr int64_t EV_PEER_MESSAGE = 2;
inline constexpr int64_t EV_BROADCAST = 3;
inline constexpr int64_t EV_QUERY = 4;
inline constexpr int64_t EV_ANSWER = 5;
inline constexpr int64_t EV_RETURNQUERY = 6;
inline constexpr int64_t EV_ANSWER_NP = 7;

// The queued events and the facade's histories (network/facadestate.h).
struct event;
struct ftEvent;
struct facadeState;

class NetFacade;

// Facts about this node handed to the propagation pre-checks.
struct PrecheckInfo {
  NetFacade* net = nullptr;
  uint32_t SyncElements = 0;
  types::Address Host{};
  ShardNum LocalShard = 0;
  ShardNum TotalShardCount = 0;
  RoundNum Round = 0;
  bool VmmMember = false;
};

using FnPrecheckMsgForPropagate = std::function<bool(const Message& m, int offset, const PrecheckInfo& info)>;
using FnOnMessage = std::function<Error(const MessagePtr& m)>;
using FnOnMessageTicket = std::function<Error(const MessagePtr& m, const TicketID* ticket)>;
using FnOnPeerMessage = std::function<Error(const PeerRef& peer, const MessagePtr& m, NetworkTime arrival)>;
using FnOnPeer = std::function<Error(const PeerRef& peer)>;
using FnOnTicketExpire = std::function<void(const TicketID& ticket)>;
using FnAlarm = std::function<Error(const std::any& arg)>;

// A reply key of the query layer.
struct ReplyKey {
  MsgType ID = 0;
  std::shared_ptr<const Digest> Key;
  std::shared_ptr<const TicketID> Ticket;
  uint32_t traceTag = 0;
  std::any OptTag;
  uint32_t GetTraceTag() const { return traceTag; }
};
using FnOnQuery = std::function<Error(const ReplyKey& key, const PeerRef& peer, ByteView payload)>;
// An asker's return callback: answers (Key none) and return queries (Key =
// the return query's key, which the asker may answer).
using FnOnReturn = std::function<Error(const ReplyKey& key, const PeerRef& peer, ByteView payload, WaitEvent wev)>;
// An asker's expiry callback.
using FnOnExpire = std::function<void(int answerCount, int rqCount, WaitEvent wev)>;
inline constexpr int QUERY_FAST_PROPAGATION_TARGET_COUNT = 2;

// Data-trade records (see network/datatrade.h).
struct DataTradeQueryInfo {
  LocalTime PushTime = 0;
  int32_t Tag = 0;
  network::ReplyKey ReplyKey;
};
struct DataTradeReplyInfo {
  LocalTime PushTime = 0;
  types::Currency Reward;
  CsDataType DataType = 0;
  Bytes Data;
};
struct dataTradeRecvInfo {
  LocalTime pushTime = 0;
  types::Address requester{};
  types::TxHeight reqHeight = 0;
  Digest reqHash{};
  CsDataType dataType = 0;
  types::Address trader{};
  FnOnRecvDataTrade onRecv;
};
struct facadeDataTradeInfo {
  std::unordered_map<Digest, std::shared_ptr<const DataTradeQueryInfo>, digestHash> dataTradeQueryInfos;
  std::map<DataTradeReplyKey, std::shared_ptr<const DataTradeReplyInfo>> dataTradeReplyInfos;
  std::map<DataTradeRecvKey, std::shared_ptr<const dataTradeRecvInfo>> dataTradeRecvInfos;
  std::mutex mtxDataTrade;
};
using FnGetKey = std::function<Result<Digest>(ByteView data)>;
struct PowIdentifier {
  Digest Hash{};
  RoundNum Round = 0;
};
using FnGetPowIdentifier = std::function<std::shared_ptr<const PowIdentifier>(bool sending, RoundNum round)>;

// The per-key state of one query exchange (kept by the query layer).
struct queryCallbackBlock {
  FnOnReturn onReturn;
  FnOnExpire onExpire;
};
struct queryContext {
  std::mutex mtxCallers;
  // The peers this node sent the query (or return query) of this context
  // to: only they may bring its answers.
  std::vector<NodeID> askedPeers;
  // The ticket this node sent the query over (node thread only).
  std::optional<TicketID> sentTicket;
  std::vector<PeerRef> callers;
  std::vector<uint8_t> callerSteps;
  std::vector<uint32_t> originIds;
  MessagePtr sharedAnswer;
  bool handlerCalled = false;
  std::vector<MsgKey> sentRAHash;
  std::atomic<int32_t> rqCount{0};
  std::atomic<int32_t> answerCount{0};
  WaitEvent wev;
  std::atomic<LocalTime> sentLocalTime{0};
  std::atomic<int32_t> extendCount{0};
  std::vector<MsgKey> sentMsgHash;
  // The callback chain, first block first (node thread only).
  std::vector<queryCallbackBlock> callbacks;
  // Of a shared query: how many blocks at the chain's front have taken an
  // answer. An answer a later block refuses leaves the query open, and the
  // next answer goes to the blocks from there on only (node thread only).
  size_t answeredCallbacks = 0;
};

struct msgHandler {
  SuspendType suspendable = 0;
  bool callSelf = false;
  bool massBroadcast = false;
  FnOnMessageTicket onRecv;
  std::string name;
};
struct peerMsgHandler {
  SuspendType suspendable = 0;
  FnOnPeerMessage onRecv;
  std::string name;
};
struct queryHandler {
  TimeDuration expireDuration;
  SuspendType suspendable = 0;
  bool shareQA = false;
  bool propagate = false;
  bool callSelf = false;
  FnGetKey getKey;
  FnGetPowIdentifier getPowIdentifier;
  uint64_t powThreshold = 0;
  int64_t powAccessCount = 0;
  TimeDuration powLimitTime;
  FnOnQuery onQuery;
  std::mutex mtxContexts;
  std::unordered_map<Digest, std::shared_ptr<queryContext>, digestHash> contexts;
};

// Ticket payload kinds: the first byte of every payload sent over a ticket.
inline constexpr uint8_t FTM_DIRECT = 0;
inline constexpr uint8_t FTM_DIRECT_NOREPLY = 1;
inline constexpr uint8_t FTM_DISPATCH = 2;
inline constexpr uint8_t FTM_CLOSE_QUERY = 3;
// Ticket event kinds.
inline constexpr int FTEV_RECEIVE = 0;
inline constexpr int FTEV_RECEIVE_NOREPLY = 1;
inline constexpr int FTEV_EXPIRE = 2;
inline constexpr int FTEV_CLOSE_QUERY = 3;
inline constexpr int FTEV_CALL_ONCE = 4;
inline constexpr int FTEV_INCOMING = 5;
inline constexpr uint32_t MESSAGE_DROP_TIME_IN_MIN = 30;

using FnOnReceiveByTicket = std::function<void(const TicketID& ticket, ByteView data, WaitEvent wev)>;
using FnOnTicketExpireWev = std::function<void(const TicketID& ticket, WaitEvent wev)>;
struct ticketHandler {
  WaitEvent wev;
  LocalTime expireTime = 0;
  TimeDuration extendTime;
  FnOnReceiveByTicket onReceive;
  FnOnTicketExpireWev onExpire;
};
// (member id, member proof, environment proof, result function).
using FnVerifyChannelMember =
    std::function<void(ChMemberID dna, const Bytes& memberProof, const Bytes& envProof, FnVerifyAnswer result)>;
struct ChannelKindTrait {
  FnVerifyChannelMember verifyMemberFn;
  TimeDuration expireTime;
};
using FnOnTransitReady = std::function<void(const TicketID& ticket, const EndpointData& data, const Error& err)>;
using FnOnChannelUpdated = std::function<void(const TicketID& ticket, const ChannelData* data, const Error& err)>;
struct precheckRec {
  FnPrecheckMsgForPropagate prechecker;
  bool recvOnce = false;
};

struct peerInfoRec {
  std::string ip;
  ShardNum shard = -1;
  int16_t tnsBaseClass = 0;
};

struct alarmCallback {
  std::string id;
  LocalTime alarmTime = 0;
  std::any arg;
  FnAlarm callback;
};

// The object handed to the network.
class FacadeNetworkReceiver final : public IFacadeNetworkReceiver, public IFacadeTicketReceiver {
 public:
  explicit FacadeNetworkReceiver(NetFacade* n) : n(n) {}
  NetworkTime GetNetworkTime() override;
  Error OnPeerConnect(NodeID id, ShardNum shardId, const std::string& ip, int16_t tnsBaseClass) override;
  Error OnPeerDisconnect(NodeID id) override;
  Error OnReceiveFromPeer(NodeID sender, const Chunk& data) override;
  Error OnReceiveByTicket(const Chunk& data, const TicketID& ticket) override;
  Error OnIncomingByTicket(const TicketID& ticket) override;
  Error OnTicketExpired(const TicketID& ticket) override;
  void OnVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& ticket, ChMemberID dna,
                             const Bytes& memberProof, FnVerifyAnswer answer, const Bytes& envProof) override;
  NetFacade* n;
};

// Debug counter of OnReceiveFromPeer calls.
inline std::atomic<int64_t> g_cnt{0};

// Fresh 32-byte keys: BLAKE2b-256 over the own node id, the network time
// and a process-wide serial (never 0).
Digest NewDigestKey(NetFacade* n);
// The first 32 bytes of data.
Result<Digest> GetDigestKey(ByteView data);
// BLAKE2b-256 of all of data.
Result<Digest> GetWholeDataKey(ByteView data);

class NetFacade final : private NetTimerReceiver, private IGossipNet {
 public:
  NetFacade();
  ~NetFacade();
  NetFacade(const NetFacade&) = delete;
  NetFacade& operator=(const NetFacade&) = delete;

  int64_t Tag = 0;  // the node's tag; set by the node before Init

  // ---- set-up and tick (node thread)
  Error Init(INetwork* net);
  Error Process();
  Error CloseNetwork();

  // ---- handler registry
  void SetMessageHandler(MsgType msgID, SuspendType suspendable, bool callSelf, bool massBroadcast, FnOnMessage cb);
  void SetMessageHandlerTicket(MsgType msgID, SuspendType suspendable, bool callSelf, bool massBroadcast,
                               FnOnMessageTicket cb);
  void SetPeerMessageHandler(MsgType msgID, SuspendType suspendable, bool recvOnce, FnOnPeerMessage cb);
  void SetQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                       FnGetKey getKey, FnPrecheckMsgForPropagate precheck, FnOnQuery onQuery);
  void SetPeerQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                           FnGetKey getKey, FnOnQuery onQuery);
  void SetPowSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                           FnGetPowIdentifier getPowIdentifier, uint64_t powThreshold, int64_t powAccessCount,
                           TimeDuration powLimitTime, FnPrecheckMsgForPropagate precheck, FnOnQuery onSurvey);
  void SetSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                        FnPrecheckMsgForPropagate precheck, FnOnQuery onSurvey);
  void SetPeerSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, FnOnQuery onSurvey);
  void DeleteQueryHandler(MsgType msgID);
  bool IsSurvey(MsgType msgID);
  void SetMessagePropagatePrechecker(MsgType msgID, FnPrecheckMsgForPropagate cb);
  void AddPeerConnectHandler(FnOnPeer cb);
  void AddPeerDisconnectHandler(FnOnPeer cb);
  void AddTicketExpireHandler(FnOnTicketExpire cb);
  void SuspendMessage(SuspendType flags, bool suspend);
  bool IsSuspended(SuspendType flags);

  void DropAllPendingEvents(bool clearSuspended);

  // ---- pre-check facts
  void GetPrecheckInfo(const std::function<void(PrecheckInfo&)>& cb);
  bool IsObserver();

  // ---- messages
  Result<MessagePtr> MakeMessage(MsgType id, Bytes data, uint32_t originId);
  Result<MessagePtr> MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId) override;

  // ---- accessors
  PeerRef GetPID() override;
  const NodeID& GetID();
  ShardNum GetLocalShard() const { return localShardID.load(std::memory_order_relaxed); }
  ShardNum GetMaxShardNum() const { return maxShardNum.load(std::memory_order_relaxed); }
  std::pair<bool, ShardNum> GetLocalSiblingShard();
  void SetLocalSiblingShard(ShardNum shard);
  INetwork* DebugGetNetwork() const { return net; }
  INetDebug* GetINetDebug() { return net ? net->GetIDebug() : nullptr; }
  uint32_t GetMsgOriginID() const { return msgOriginID; }
  std::pair<TicketID, ChMemberID> MakeChannelTicket(const NodeID& nid, const std::optional<Bytes>& seed,
                                                    ChannelKind chKind);
  // The member proof bound to this node's DNA in the ticket by its network
  // key (netsub::nodeid::BindMemberProof); "no node key" before Connect.
  Result<Bytes> BindChannelMemberProof(const Bytes& proof, const TicketID& ticket, ChMemberID dna);

  // ---- timed callbacks
  void AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg, FnAlarm cb);
  void AddAlarmCallback(const std::string& id, NetworkTime alarmTime, std::any arg, FnAlarm cb);
  void DispatchCallback(std::any arg, FnAlarm cb);
  void UpdateSleepCallbackTime(const std::string& id, TimeDuration sleepTime);
  void UpdateAlarmCallbackTime(const std::string& id, NetworkTime alarmTime);
  void RemoveAlarmCallback(const std::string& id);
  size_t PendingAlarmCount();

  // ---- peers, routing, connection
  Error Connect(ShardNum shard, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t tnsBaseClass);
  void SetLocalShard(ShardNum shardId, ShardNum maxShardNum);
  int GetPeerCount(bool all, bool includeTemporary);
  std::vector<PeerRef> GetPeers(bool includeTemporary) override;
  std::vector<PeerRef> GetAllPeers() override;
  ShardNum GetPeerShard(const PeerRef& p);
  std::string GetPeerIP(const NodeID& id);
  ShardNum DebugGetShard(const NodeID& id);
  std::pair<std::vector<PeerRef>, std::vector<ShardNum>> DebugGetExternalPeers();
  Error SendToPeer(const PeerRef& peer, const MessagePtr& m) override;
  uint32_t GetNetworkID();
  IProber* GetProber();
  void ClearBannedPeers(ShardNum shard);
  LocalTime GetLocalTime() override;
  NetworkTime GetNetworkTime();
  NetworkTime GetNetworkTimeFromLocalTime(LocalTime t) const { return timer.GetNetworkTimeFromLocalTime(t); }
  LocalTime GetLocalTimeFromNetworkTime(NetworkTime t) const { return timer.GetLocalTimeFromNetworkTime(t); }
  NetTimer& GetTimer() { return timer; }

  // ---- peer records
  PeerRef GetNodePID(const NodeID& id);
  PeerRef HasNodePID(const NodeID& id);
  PeerRef refreshPID(const PeerRef& p) override;
  size_t DebugPidCount();

  // ---- propagation and broadcast
  bool SendToPeers(const MessagePtr& m);
  bool Propagate(const PeerRef& source, const MessagePtr& m, int limit, bool usePullGossip);
  // A message made here, sent whole to every peer of a full propagation
  // whatever its size: none of them can hold it yet, so the large-data
  // knock would only add a round trip, during which the messages sent after
  // it (a transaction's children) overtake it.
  bool PropagateWhole(const MessagePtr& m, bool usePullGossip);
  Error CallSelf(const MessagePtr& m, bool forceCall);
  Error CallSelfIM(MsgType id, const IMarshal* payload, bool forceCall);
  void SetForceSelfCallForNextBQ() { forceSelfCallQuery = true; }
  Error Broadcast(const MessagePtr& m);
  Error BroadcastIM(MsgType id, const IMarshal* payload);
  Error BroadcastToShard(ShardNum destShard, const MessagePtr& m);
  Error BroadcastToShardIM(ShardNum destShard, MsgType id, const IMarshal* payload);
  Error BroadcastToShardSet(const Bitset* destShardSet, const MessagePtr& m);
  Error BroadcastToShardSetIM(const Bitset* destShardSet, MsgType id, const IMarshal* payload);
  Error BroadcastToWorld(const MessagePtr& m);
  Error BroadcastToWorldIM(MsgType id, const IMarshal* payload);
  // Broadcast to the members of a ticket's channel (protocol 1, no
  // destination); the own handler gets it too when it has callSelf or the
  // one-shot force flag is set.
  Error BroadcastByTicket(const TicketID& ticket, const MessagePtr& m);
  Error BroadcastByTicketIM(const TicketID& ticket, MsgType id, const IMarshal* payload);
  void DebugPrint(const MessagePtr&, const std::string&) {}
  // Conflict-vote debug line, when TF_DEBUG_LOG_CONFLICT_VOTE is on.
  template <class... A>
  void DebugLog(std::string_view format, const A&... args) {
    if (!types::TF_DEBUG_LOG_CONFLICT_VOTE) return;
    const std::string f = debugLogFormat(format);
    util::clog::Printf(util::clog::CL_ConflictResolver, 1, false, f, args...);
  }
  std::string debugLogFormat(std::string_view format);

  // ---- task node selection
  bool IsSelectedForTask(ByteView task, int divider, bool withExternalPeer);
  std::string DbgGetMemberLevel(ByteView task, int divider, bool withExternalPeer);

  // ---- memory proof of work (results on the node thread)
  void FindMemProofOfWorkWithinTime(ByteView input, uint64_t powThreshold, int powAccessCount,
                                    TimeDuration powLimitTime, std::function<void(uint64_t, Error)> onResult,
                                    std::function<void()> onExpire);
  static bool VerifyMemProofOfWork(ByteView input, uint64_t nonce, uint64_t powThreshold, int powAccessCount);

  // ---- tickets (node thread)
  Error SetFasttrackHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                            FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  Error SetChannelHandler(const TicketID& ticket, FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  Error SendByTicket(const TicketID& ticket, const Bytes& payload);
  Error SendByTicketIM(const TicketID& ticket, const IMarshal* payload);
  Error FtSendByTicket(const TicketID& ticket, const Bytes& payload, TimeDuration expireDuration,
                       TimeDuration extendTime, FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  Error FtSendByTicketIM(const TicketID& ticket, const IMarshal* payload, TimeDuration expireDuration,
                         TimeDuration extendTime, FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  Error FtSendNoReplyByTicket(const TicketID& ticket);
  bool HasTicketHandler(const TicketID& ticket);
  // fast-track set-up and channels (forwarded to the network)
  Result<RequestData> MakeRequestDataAtDeparture();
  std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const RequestData& req, FnOnTransitReady onTransitReady);
  Error BindTransitAtDeparture(const TicketID& ticket, const EndpointData& transitData);
  std::shared_ptr<const ExtChannelState> GetChannelState(const TicketID& ticket);
  void SetChannelKindTrait(ChannelKind kind, TimeDuration expireTime, FnVerifyChannelMember verifyMemberFn);
  void SetChannelInstanceMemberVerifierFunction(const TicketID& ticket, FnVerifyChannelMember verifyMemberFn);
  std::tuple<ChannelData, ChannelUpdateResult, Error> PrepareChannelJoin(const TicketID& ticket, ChMemberID myDna,
                                                                         ChannelKind kind, const Bytes& memberProof,
                                                                         const Bytes& envProof);
  Error RegisterChannelDecoyProofs(const TicketID& ticket, const std::vector<Bytes>& proofs);
  bool IsSelectedForAcceptChannelJoin(const TicketID& ticket, ChMemberID rDna);
  Error LeaveChannel(const TicketID& ticket);
  Error UpdateChannelMember(const TicketID& ticket, const ChannelData& data, const Bytes& envProof,
                            FnOnChannelUpdated onResponse);

  // ---- queries, replies and answers (node thread)
  Error SendQuery(MsgType id, const IMarshal* payload, FnOnReturn onReturn, FnOnExpire onExpire);
  Error SendQueryToShard(ShardNum dest, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                         FnOnExpire onExpire);
  Error SendQueryToShardSet(const Bitset* destSet, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                            FnOnExpire onExpire);
  Error SendQueryToWorld(MsgType id, const IMarshal* payload, FnOnReturn onReturn, FnOnExpire onExpire);
  Error SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                          FnOnExpire onExpire);
  Error SendAnswer(const ReplyKey& key, const IMarshal* payload);
  Error SendReply(const ReplyKey& callerKey, const IMarshal* payload, FnOnReturn onReturn, FnOnExpire onExpire);
  Error SendReturnQuery(const ReplyKey& callerKey, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                        FnOnExpire onExpire);
  Error SkipReply(const ReplyKey& key, Error err);
  Error DispatchReceivedQuery(MsgType id, ByteView data, std::any optionTag);
  uint32_t NewTraceTagForNextQuery();
  uint32_t GetTraceTagForNextQuery() const { return nextTraceTag; }

  // ---- data-trade bookkeeping (node thread)
  bool PushDataTradeQueryInfo(const Digest& key, const ReplyKey& replyKey, int32_t tag);
  std::pair<bool, std::shared_ptr<const DataTradeQueryInfo>> CheckNDeleteDataTradeQueryInfo(const Digest& key);
  bool PushDataTradeReplyInfo(const types::Address& requester, types::TxHeight height, const types::Currency& reward,
                              CsDataType dataType, Bytes data);
  std::tuple<bool, std::shared_ptr<const DataTradeReplyInfo>, DataTradeReplyKey> CheckDataTradeReplyInfo(
      const types::Address& requester, types::TxHeight height);
  void DeleteDataTradeReplyInfo(const DataTradeReplyKey& key);
  bool PushDataTradeRecvInfo(const types::Address& trader, const types::Address& requester, types::TxHeight height,
                             const Digest& reqHash, CsDataType dataType, FnOnRecvDataTrade onRecv);
  void OnRecvDataTrade(const types::Address& trader, const types::Address& requester, types::TxHeight height,
                       const std::vector<types::BinData>& args);

 private:
  friend class FacadeNetworkReceiver;
  friend struct NetFacadeTestPeer;

  using routeCallback = std::function<void(const MessagePtr& m, const std::vector<PeerRef>& peers)>;

  // receive path
  Error onReceivePeerMessage(const NodeID& sender, const Chunk& data);
  int getDataOffset(const Message& m);
  void pushEvent(event ev);
  Error onPeerConnect(const NodeID& id, ShardNum shardId, const std::string& ip, int16_t tnsBaseClass);
  Error onPeerDisconnect(const NodeID& id);

  // events
  Error processEvents();
  Error processEvent(event& ev, bool& suspendedOut);
  std::pair<SuspendType, bool> fetchSuspendedState();
  std::pair<bool, Error> callMessageHandler(const PeerRef& source, const std::shared_ptr<const TicketID>& ticket,
                                            const MessagePtr& m);
  void callPeerMessageHandler(const PeerRef& peer, const MessagePtr& m, LocalTime arrival);
  std::shared_ptr<msgHandler> findMsgHandler(MsgType id);
  std::shared_ptr<peerMsgHandler> findPeerMsgHandler(MsgType id);
  std::shared_ptr<queryHandler> findQueryHandler(MsgType id);
  void setWaitEvent(WaitEvent wev);
  void setPrecheckRecvOnce(MsgType id);

  // timed callbacks
  void addAlarm(const std::string& id, LocalTime alarmTime, std::any arg, FnAlarm cb, const std::string& where);
  void updateAlarm(const std::string& id, LocalTime alarmTime);
  void callAlarmCallbacks(LocalTime curTime);

  // peer records (callers hold mtxPeers)
  PeerRef openPID(const NodeID& id);
  void closePID(const PeerRef& p);
  PeerRef getPID(const NodeID& id);
  void refreshPIDLocked(const PeerRef& p);

  // peers and routing
  void rearrangePeers(ShardNum oldShard, ShardNum newShard);
  std::vector<PeerRef> _getPeers(bool includeTemporary);
  std::tuple<std::vector<PeerRef>, int, int> getPeersTowardShard(bool allLocalPeerAdd, const PeerRef& exclude,
                                                                  const Bitset& dest);
  std::pair<std::vector<PeerRef>, int> getPeersAwayFromShard(ShardNum src, const PeerRef& exclude);
  void routeMessageToward(bool createdMsg, const MessagePtr& m, int limit, const PeerRef& exclude,
                          const routeCallback& cb);
  static std::vector<PeerRef> appendPeers(std::vector<PeerRef> list, const std::vector<PeerRef>& more,
                                          const PeerRef& exclude);
  ShardNum getTotalShardCount();
  Error sendMsgToPeer(const PeerRef& peer, const MessagePtr& m, bool immSend);
  Error sendTimeSyncMsgToPeer(const PeerRef& peer, const MessagePtr& m) override;
  Error SendPulledToPeer(const PeerRef& peer, const std::vector<DataSlice>& data) override;
  Result<DataSlice> makeMsgToPeer(const PeerRef& peer, const MessagePtr& m);
  std::vector<int> genBaseClassList(const std::vector<PeerRef>& list);

 public:
  // ---- propagation internals (also used by the query layer and tests)
  static std::vector<PeerRef> randomSelectMainPeers(std::vector<PeerRef> peers, int fixedPeerCount,
                                                    int mainPeerCount, int limit);
  // whole: every group gets the message itself, never the large-data knock.
  std::pair<bool, std::vector<MsgKey>> propagateToPeers(const MessagePtr& m, DataSlice data, const MsgKey* sum,
                                                        int limit, msgFwdStage checkDupStage, const PeerRef& exclude,
                                                        bool immSend, bool retSentDataKeys, bool whole = false);
  std::pair<bool, std::vector<MsgKey>> gossipPropagateToPeers(const MessagePtr& m, DataSlice data, const MsgKey* sum,
                                                              int limit, msgFwdStage checkDupStage,
                                                              const PeerRef& exclude, bool immSend,
                                                              bool retSentDataKeys, bool usePullGossip,
                                                              bool whole = false);
  std::optional<MsgKey> propagateToPeerGroup(const std::vector<PeerRef>& peers, const MessagePtr& m, DataSlice data,
                                             const MsgKey* sum, msgFwdStage checkDupStage, const PeerRef& exclude,
                                             bool immSend, bool whole = false);
  bool checkPropagateMsgHistory(const MsgKey& sum, msgFwdStage checkDupStage, bool update);
  // forceSelf: the own handler of the id gets the message even without
  // callSelf and whatever the destination (the one-shot force flag).
  Error broadcast(bool createdMsg, const PeerRef& source, const MessagePtr& m, DataSlice data, const MsgKey* sum,
                  int limit, bool immSend, bool forceSelf = false);
  Error netSendToPeer(const PeerRef& pid, const DataSlice& data, bool immSend);
  void flushSendQs(LocalTime curTime);
  MsgKey markLargeDataRecv(ByteView received);
  DataSlice makeHandshakeMessageFor(const DataSlice& data, const MsgKey& sum);
  Error handshakeLargeDataKnock(const PeerRef& peer, const Message& m, bool immSend);
  Error handshakeLargeDataOk(const PeerRef& peer, const Message& m, bool immSend);

 private:
  // encoded form and key on demand; false when the message cannot be encoded
  bool generateMessageSumOnDemand(const Message& m, DataSlice& data, MsgKey& sum, const MsgKey* given);
  // sends data to the peers of a group, knocking when it is large and the
  // group has several peers
  void sendToGroup(const std::vector<PeerRef>& peers, const DataSlice& payload, const DataSlice& data,
                   const MsgKey& sum, const PeerRef& exclude, bool immSend, std::vector<PeerRef>* pushed);
  void noteKnockSent(const MsgKey& sum, const PeerRef& peer);
  Error broadcastEntry(const MessagePtr& m, bool selfFlag);
  bool handlerCallSelf(MsgType id);

  INetwork* net = nullptr;
  PeerRef nodePID;
  Bytes nodePk, nodeSk;  // the network key pair given to Connect
  uint32_t msgOriginID = 0;
  std::atomic<ShardNum> maxShardNum{0};
  std::atomic<ShardNum> localShardID{-1};
  NetTimer timer;

  std::unordered_map<NodeID, PeerRef, nodeIdHash> pidMap;
  std::vector<PeerRef> peers;
  std::vector<PeerRef> externalPeers;
  std::unordered_map<PeerRef, peerInfoRec> peerRecs;
  LocalTime peerAddedLocalTime = 0;
  ShardNum siblingShardID = -1;
  std::unordered_map<PeerRef, std::vector<DataSlice>> peerSendQs;
  std::mutex mtxPeers;

  std::unordered_set<std::string> alarmCallbackIndex;
  std::vector<alarmCallback> alarmCallbacks;
  std::mutex mtxAlarms;

  std::unordered_map<MsgType, precheckRec> msgPrecheckers;
  PrecheckInfo precheckInfo;
  std::mutex mtxPrecheckers;

  bool selfBroadcast = false;
  SuspendType suspendedState = 0;
  bool suspendedLifted = false;
  std::mutex mtxSuspended;

  std::shared_mutex mtxHistory;

  // The histories of closed peers, large data, propagated messages and
  // knocks, the event queues and the pull gossip (network/facadestate.h), so
  // that the facade's users do not read their headers.
  std::unique_ptr<facadeState> st;

  std::unordered_map<MsgType, std::shared_ptr<msgHandler>> msgHandlers;
  std::unordered_map<MsgType, std::shared_ptr<peerMsgHandler>> peerMsgHandlers;
  std::unordered_map<MsgType, std::shared_ptr<queryHandler>> queryHandlers;
  std::shared_mutex mtxHandlers;
  std::vector<FnOnPeer> peerConnectHandlers;
  std::vector<FnOnPeer> peerDisconnectHandlers;
  std::vector<FnOnTicketExpire> ticketExpireHandlers;
  bool forceSelfCallQuery = false;

  std::unique_ptr<FacadeNetworkReceiver> receiver;
  facadeDataTradeInfo dataTradeInfo;

  // query layer
  struct rqHeader {
    Digest key{};
    std::shared_ptr<queryHandler> callerHandler;
    std::shared_ptr<queryContext> callerCtx;
  };
  Result<std::shared_ptr<queryHandler>> getQueryHandler(MsgType id);
  Result<MessagePtr> makeQueryMessage(const std::shared_ptr<queryHandler>& h, MsgType id, const IMarshal* payload);
  Error sendQuery(const std::shared_ptr<queryHandler>& h, const Bitset* destSet,
                  const std::shared_ptr<const TicketID>& ticket, const MessagePtr& m, FnOnReturn onReturn,
                  FnOnExpire onExpire, bool immSend);
  Error generateMpow(const std::shared_ptr<queryHandler>& h, const Digest& key, const MessagePtr& m,
                     std::function<Error()> onProceed, FnOnExpire onExpire);
  std::shared_ptr<queryContext> findQueryContext(const std::shared_ptr<queryHandler>& h, const Digest& key);
  void scheduleQueryExpiry(const std::shared_ptr<queryHandler>& h, MsgType id, const Digest& key, uint32_t traceTag);
  std::shared_ptr<queryContext> updateQueryContextForSend(const std::shared_ptr<queryHandler>& h, MsgType id,
                                                          const Digest& key, const MessagePtr& m,
                                                          FnOnReturn onReturn, FnOnExpire onExpire);
  std::tuple<std::shared_ptr<queryContext>, bool, MessagePtr> updateQueryContextForTransfer(
      const std::shared_ptr<queryHandler>& h, MsgType id, bool calledByTicket, const Digest& key,
      const PeerRef& peer, const Message& m, uint8_t step);
  std::pair<bool, Error> callQueryHandler(const Digest& key, const PeerRef& peer,
                                          const std::shared_ptr<const TicketID>& ticket,
                                          const std::shared_ptr<queryHandler>& h,
                                          const std::shared_ptr<queryContext>& ctx, const Message& m);
  Error callReturnQueryHandler(const Digest& key, const PeerRef& peer, const std::shared_ptr<const TicketID>& ticket,
                               const std::shared_ptr<queryHandler>& callerHandler,
                               const std::shared_ptr<queryHandler>& h,
                               const std::shared_ptr<queryContext>& callerCtx,
                               const std::shared_ptr<queryContext>& ctx, const Message& m);
  Result<rqHeader> readReturnQueryHeader(const Message& m);
  Error verifyQueryPow(const std::shared_ptr<queryHandler>& h, const Message& m);
  void propagateQRA(int64_t kind, const PeerRef& source, const MessagePtr& m, DataSlice data, const MsgKey& sum,
                    int limit, msgFwdStage stage, bool prechecked);
  bool checkPropagateQRAStage(const MsgKey& sum, msgFwdStage stage);
  // Routes a query like propagateToPeers and records the peers it was
  // routed to as asked peers of its context.
  std::vector<MsgKey> propagateQueryToPeers(const std::shared_ptr<queryHandler>& h, const Digest& key,
                                            const MessagePtr& m, DataSlice data, const MsgKey* sum, int limit,
                                            msgFwdStage stage, const PeerRef& exclude, bool immSend);
  // Sends an answer or return query to a context's callers; records the
  // callers as asked peers of askedCtx (the context the message opens).
  void relayToCallers(const std::shared_ptr<queryContext>& ctx, const MessagePtr& m, DataSlice data,
                      const MsgKey* sum, msgFwdStage stage, const PeerRef& exclude, bool immSend,
                      const std::shared_ptr<queryContext>& askedCtx);
  Error receiveQuery(const PeerRef& peer, const std::shared_ptr<const TicketID>& ticket, const MessagePtr& m,
                     LocalTime time);
  Error receiveReturnQuery(const PeerRef& peer, const std::shared_ptr<const TicketID>& ticket, const MessagePtr& m);
  Error receiveAnswer(const PeerRef& peer, const std::shared_ptr<const TicketID>& ticket, const MessagePtr& m,
                      bool propagated);
  void expireQueryContext(MsgType id, const Digest& key);
  Error sendBQRAMessageByTicket(const TicketID& ticket, const MessagePtr& m);
  Error sendExplicitCloseQueryByTicket(const TicketID& ticket, MsgType id, const Digest& key);
  uint32_t nextTraceTag = 0;

  // tickets
  Error setTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                         FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire);
  void checkTicketExpiry(const TicketID& ticket);
  void expireTicket(const TicketID& ticket);
  void onReceiveByTicket(const TicketID& ticket, const Chunk& data);
  Error dispatchBQRAMessageByTicket(const TicketID& ticket, ByteView body);
  std::optional<Digest> readQRAKey(const std::shared_ptr<queryHandler>& h, const Message& m);
  void processTicketEvents();
  std::map<TicketID, std::shared_ptr<ticketHandler>> ticketHandlers;
  std::map<ChannelKind, ChannelKindTrait> channelKindTraits;
  std::map<TicketID, FnVerifyChannelMember> channelInstanceTraits;
  TimeDuration getChannelExpireTime(ChannelKind kind);
  void onVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& ticket, ChMemberID dna,
                             const Bytes& memberProof, FnVerifyAnswer result, const Bytes& envProof);
  std::shared_mutex mtxTicket;
  std::pair<bool, std::shared_ptr<const dataTradeRecvInfo>> checkNDeleteDataTradeRecvInfo(const DataTradeRecvKey& key);

  // Lets a proof-of-work search that outlives the facade find it gone.
  struct powLink {
    std::mutex mtx;
    NetFacade* f = nullptr;
  };
  std::shared_ptr<powLink> powLink_ = std::make_shared<powLink>();
};

}  // namespace qc::network
