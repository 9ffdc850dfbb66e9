// Set-up, tick, receive path, events and accessors of the facade.
#include <cstdio>
#include <cstring>

#include "crypto/pow/pow.h"
#include "network/facadestate.h"
#include "network/netfacade.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"
#include "crypto/grand/grand.h"
#include "util/swatch/swatch.h"

namespace qc::network {

namespace clog = util::clog;
namespace swatch = util::swatch;

namespace {

bool trackerMatches(ByteView sum) {
  return sum.size() >= 4 && std::memcmp(sum.data(), types::TF_MSG_TRACKER_HASH.data(), 4) == 0;
}

// The memory proof of work shared by the process.
crypto::pow::MemPow& sharedMemPow() {
  static crypto::pow::MemPow* p = [] {
    auto* m = new crypto::pow::MemPow();
    m->Init(MEM_POW_TABLE_SIZE, false);
    return m;
  }();
  return *p;
}

}  // namespace

NetFacade::NetFacade() : st(std::make_unique<facadeState>()) {}

NetFacade::~NetFacade() {
  st->gossipHandler.stop();
  std::lock_guard g(powLink_->mtx);
  powLink_->f = nullptr;
}

// ---------------------------------------------------------------- receiver

NetworkTime FacadeNetworkReceiver::GetNetworkTime() { return n->GetNetworkTime(); }

Error FacadeNetworkReceiver::OnPeerConnect(NodeID id, ShardNum shardId, const std::string& ip, int16_t tnsBaseClass) {
  return n->onPeerConnect(id, shardId, ip, tnsBaseClass);
}

Error FacadeNetworkReceiver::OnPeerDisconnect(NodeID id) { return n->onPeerDisconnect(id); }

Error FacadeNetworkReceiver::OnReceiveFromPeer(NodeID sender, const Chunk& data) {
  g_cnt.fetch_add(1, std::memory_order_relaxed);
  const bool prof = types::TF_CHECK_TPS && swatch::profiled(static_cast<int>(n->Tag));
  if (prof) {
    swatch::Start("x-or-peerMsg-dur");
    swatch::Start("x-or-peerMsg");
  }
  Error e = n->onReceivePeerMessage(sender, data);
  if (prof) {
    swatch::Stop("x-or-peerMsg");
    swatch::Stop("x-or-peerMsg-dur");
  }
  return e;
}

// ---------------------------------------------------------------- set-up

Error NetFacade::Init(INetwork* network) {
#define QC_NET_MSG_NAME(NAME, ID) (void)DebugBindString(NAME, #NAME);
  QC_MSGS_NET(QC_NET_MSG_NAME)
#undef QC_NET_MSG_NAME
  net = network;
  const LocalTime now = net ? net->GetLocalTime() : types::GetCurrentTime();
  {
    std::lock_guard g(mtxPeers);
    pidMap.clear();
    st->closedPids.Init(now, closedPidExpireTime, closedPidStepTime);
    peerSendQs.clear();
    peers.clear();
    peers.reserve(10);
    externalPeers.clear();
    externalPeers.reserve(10);
    peerRecs.clear();
  }
  {
    std::lock_guard g(mtxAlarms);
    alarmCallbackIndex.clear();
  }
  receiver = std::make_unique<FacadeNetworkReceiver>(this);
  Error netErr = net ? net->InitNetwork(receiver.get()) : Error::Text("no network");
  timer.Init();
  {
    std::lock_guard g(mtxPrecheckers);
    msgPrecheckers.clear();
  }
  {
    std::unique_lock g(mtxHistory);
    st->largeDataRecvHistory.Init(now, LARGE_DATA_MEMORIZE_TIME, LARGE_DATA_STEP_TIME);
    st->largeDataSendHistory.Init(now, LARGE_DATA_MEMORIZE_TIME, LARGE_DATA_STEP_TIME);
    st->propagateMsgHistory.Init(now, PROPAGATE_MEMORIZE_TIME, PROPAGATE_STEP_TIME);
    st->largeDataKnocks.Init(now, LARGE_DATA_MEMORIZE_TIME, LARGE_DATA_STEP_TIME);
  }
  {
    std::unique_lock g(mtxHandlers);
    msgHandlers.clear();
    peerMsgHandlers.clear();
    queryHandlers.clear();
  }
  {
    std::lock_guard g(mtxSuspended);
    suspendedState = 0;
    suspendedLifted = false;
  }
  localShardID.store(-1);
  {
    std::lock_guard g(mtxPeers);
    siblingShardID = -1;
  }
  msgOriginID = crypto::grand::Rand.Uint32();
  {
    std::lock_guard g(mtxPrecheckers);
    precheckInfo.net = this;
    precheckInfo.TotalShardCount = 1;
  }
  {
    std::unique_lock g(mtxTicket);
    ticketHandlers.clear();
    channelKindTraits.clear();
    channelInstanceTraits.clear();
  }
  st->ftEventQ.Clear();
  {
    std::lock_guard g(dataTradeInfo.mtxDataTrade);
    dataTradeInfo.dataTradeQueryInfos.clear();
    dataTradeInfo.dataTradeReplyInfos.clear();
    dataTradeInfo.dataTradeRecvInfos.clear();
  }
  st->gossipHandler.init(this, now);
  return netErr;
}

Error NetFacade::CloseNetwork() { return net ? net->CloseNetwork() : Error(); }

// ---------------------------------------------------------------- tick

Error NetFacade::Process() {
  const int tag = static_cast<int>(Tag);
  swatch::HoldProf h = swatch::Prof(tag, "netTimerOnTimer");
  timer.OnTimer(this, GetPID());
  const LocalTime now = GetLocalTime();
  {
    std::unique_lock g(mtxHistory);
    st->largeDataRecvHistory.AdvanceTime(now);
    st->largeDataSendHistory.AdvanceTime(now);
    st->propagateMsgHistory.AdvanceTime(now);
    st->largeDataKnocks.AdvanceTime(now);
  }
  h.Next(tag, "gossipAdvanceTime");
  st->gossipHandler.advanceTime(now);
  h.Next(tag, "netProcessEvents");
  Error result = processEvents();
  for (int pass = 1; selfBroadcast && pass < 3; ++pass) result = processEvents();
  h.Next(tag, "netProcessTicketEvents");
  processTicketEvents();
  h.Next(tag, "netCallAlarmCallbacks");
  callAlarmCallbacks(now);
  h.Next(tag, "netFlushSendQs");
  flushSendQs(now);
  h.End(tag);
  return result;
}

std::pair<SuspendType, bool> NetFacade::fetchSuspendedState() {
  std::lock_guard g(mtxSuspended);
  const auto out = std::make_pair(suspendedState, suspendedLifted);
  suspendedLifted = false;
  return out;
}

Error NetFacade::processEvents() {
  const int tag = static_cast<int>(Tag);
  selfBroadcast = false;
  const int64_t count = st->eventQ.GetCount();
  const int64_t scount = st->suspendedEventQ.GetCount();
  util::queue::Queue<suspendedEvent> holding;
  swatch::HoldProf h = swatch::Prof(tag, "netFetchSuspendedState");
  const auto [state, lifted] = fetchSuspendedState();
  Error result;
  h.Next(tag, "netPrepareSusPop");
  if (lifted) {
    for (int64_t i = 0; i < scount; ++i) {
      auto [ok, se] = st->suspendedEventQ.PopFront();
      if (!ok) break;
      if (se.types & state) {
        holding.PushBack(std::move(se));
        continue;
      }
      se.ev.nid = refreshPID(se.ev.nid);
      bool suspended = false;
      Error e = processEvent(se.ev, suspended);
      if (e && !suspended) result = e;
    }
  }
  h.Next(tag, "netPreparePop");
  for (int64_t i = 0; i < count; ++i) {
    auto [ok, ev] = st->eventQ.PopFront();
    if (!ok) break;
    bool suspended = false;
    Error e = processEvent(ev, suspended);
    if (e && !suspended) result = e;
  }
  h.Next(tag, "netLinkFront");
  st->suspendedEventQ.LinkFront(&holding);
  h.End(tag);
  return result;
}

Error NetFacade::processEvent(event& ev, bool& suspendedOut) {
  const int tag = static_cast<int>(Tag);
  // What the handlers refuse of a peer's event is counted as that peer's.
  const util::clog::SourceScope from(ev.nid ? PeerSourceName(ev.nid)
                                    : ev.ticket ? TicketSourceName(*ev.ticket)
                                                : std::string());
  if (ev.sumForDebugging.size() >= 4 && trackerMatches(ev.sumForDebugging))
    std::fputs("msg tracker breakpoint\n", stderr);
  switch (ev.type_) {
    case EV_PEER_CONNECT: {
      const swatch::HoldProf h = swatch::Prof(tag, "netCallPeerConnectHandlers");
      for (const auto& f : peerConnectHandlers)
        if (f && f(ev.nid))
          clog::Printf(clog::CL_Network, 5, false, "N%d#%02d OnPeerConnect failed from %.2x\n", GetLocalShard(), Tag,
                       GetNodeID(ev.nid));
      h.End(tag);
      return {};
    }
    case EV_PEER_DISCONNECT: {
      bool disc;
      {
        std::lock_guard g(mtxPeers);
        disc = ev.nid && ev.nid->disconnected;
      }
      if (!disc) return {};
      const swatch::HoldProf h = swatch::Prof(tag, "netCallPeerDisconnectHandlers");
      for (const auto& f : peerDisconnectHandlers)
        if (f && f(ev.nid))
          clog::Printf(clog::CL_Network, 5, false, "N%d#%02d OnPeerDisconnect failed  from %.2x\n", GetLocalShard(),
                       Tag, GetNodeID(ev.nid));
      h.End(tag);
      std::lock_guard g(mtxPeers);
      ev.nid->disconnected = false;
      closePID(ev.nid);
      return {};
    }
    case EV_PEER_MESSAGE: {
      const swatch::HoldProf h = swatch::Prof(tag, "netCallPeerMessageHandler");
      callPeerMessageHandler(ev.nid, ev.m, ev.time);
      h.End(tag);
      return {};
    }
    case EV_BROADCAST: {
      const swatch::HoldProf h = swatch::Prof(tag, "netCallMessageHandler");
      auto [suspended, err] = callMessageHandler(ev.nid, ev.ticket, ev.m);
      h.End(tag);
      suspendedOut = suspended;
      return err;
    }
    case EV_QUERY:
      return receiveQuery(ev.nid, ev.ticket, ev.m, ev.time);
    case EV_ANSWER:
    case EV_ANSWER_NP:
      return receiveAnswer(ev.nid, ev.ticket, ev.m, ev.type_ == EV_ANSWER_NP);
    case EV_RETURNQUERY:
      return receiveReturnQuery(ev.nid, ev.ticket, ev.m);
    default:
      return {};
  }
}

void NetFacade::pushEvent(event ev) { st->eventQ.PushBack(std::move(ev)); }

// ---------------------------------------------------------------- receive path

int NetFacade::getDataOffset(const Message& m) {
  switch (m.GetProtocol()) {
    case PROTOCOL_QUERY: {
      auto h = findQueryHandler(m.GetID());
      return (h && !h->shareQA) ? 32 : 0;
    }
    case PROTOCOL_ANSWER:
      return 32;
    case PROTOCOL_RETURNQUERY:
      return 66;
    default:
      return 0;
  }
}

Error NetFacade::onReceivePeerMessage(const NodeID& sender, const Chunk& data) {
  // Message tracker (a debugging aid).
  Bytes trackSum;
  if (types::TF_USE_MSG_TRACKER_BREAKPOINT && Tag == types::TF_MSG_TRACKER_TAG) {
    const Digest d = types::GetDigest(data.View());
    if (trackerMatches(ByteView(d.data(), 4))) {
      std::fputs("msg tracker breakpoint\n", stderr);
      trackSum.assign(d.begin(), d.begin() + 4);
    }
  }
  PeerRef pid;
  {
    std::lock_guard g(mtxPeers);
    pid = getPID(sender);
  }
  MessagePtr m = decodeMessage(data);
  if (!m) return Error::Text("message decoding error");

  // Age: a creation minute more than 30 minutes behind ours, or more than
  // 30 minutes ahead of it, is refused; so is minute 0 (no facade creates it).
  const uint64_t curMin = MinuteOfNetworkTime(GetNetworkTime());
  const uint64_t created = m->createTimeInMin;
  if (curMin > created + MESSAGE_MAX_AGE_MINUTES || created == 0) return Error::Text("message dropped : too old");
  if (created > curMin + MESSAGE_MAX_AHEAD_MINUTES) return Error::Text("message dropped : created in the future");

  const uint8_t proto = m->GetProtocol();
  const MsgType id = m->GetID();
  const LocalTime now = GetLocalTime();

  if (proto == PROTOCOL_PEER_DIRECT) {
    switch (id) {
      case MSG_NET_SYNC_TIME: {
        auto [diff, err] = timer.OnReceivePeerMessage(this, pid, *m);
        (void)err;
        if (diff < -TIMESYNC_LOG_THRESHOLD || diff > TIMESYNC_LOG_THRESHOLD)
          clog::Printf(clog::CL_Network, 3, false, "%.2x calling OnTimeChanged (diff=%v)\n", sender, diff);
        return {};
      }
      case MSG_NET_HANDSHAKE_KNOCK:
        return handshakeLargeDataKnock(pid, *m, true);
      case MSG_NET_HANDSHAKE_OK:
        return handshakeLargeDataOk(pid, *m, true);
      case MSG_NET_PULLGOSSIP_NOTIFY:
        return st->gossipHandler.onReceiveNotify(pid, *m);
      case MSG_NET_PULLGOSSIP_REQUEST:
        return st->gossipHandler.onReceivePullRequest(pid, *m);
      default:
        break;
    }
    bool recvOnce = false;
    {
      std::lock_guard g(mtxPrecheckers);
      auto it = msgPrecheckers.find(id);
      if (it != msgPrecheckers.end()) recvOnce = it->second.recvOnce;
    }
    const MsgKey key = markLargeDataRecv(data.View());
    if (recvOnce && checkPropagateMsgHistory(key, arrived, true)) return {};
    pushEvent(event{EV_PEER_MESSAGE, pid, nullptr, m, now, std::move(trackSum)});
    return {};
  }

  // The propagation pre-check of the id, on this task.
  auto precheck = [&](const Message& msg, bool& propagateOk) {
    const int offset = getDataOffset(msg);
    std::lock_guard g(mtxPrecheckers);
    auto it = msgPrecheckers.find(msg.GetID());
    if (it == msgPrecheckers.end() || !it->second.prechecker || static_cast<int64_t>(msg.Data.size()) < offset) {
      propagateOk = false;
      return false;
    }
    propagateOk = it->second.prechecker(msg, offset, precheckInfo);
    return true;
  };

  if (proto == PROTOCOL_PULL_PMSG || proto == PROTOCOL_PULL_BMSG) {
    // Pulled copies pass the same filters as direct ones, keyed by the
    // message in its direct form so that the two copies meet.
    const uint8_t base = proto == PROTOCOL_PULL_PMSG ? PROTOCOL_PEER_DIRECT : PROTOCOL_BROADCAST;
    MsgKey key{};
    if (!st->gossipHandler.onPullMessage(*m, base, &key)) return {};
    if (base == PROTOCOL_PEER_DIRECT) {
      if (id <= MSG_NET_PULLGOSSIP_REQUEST) return {};
      bool recvOnce = false;
      {
        std::lock_guard g(mtxPrecheckers);
        auto it = msgPrecheckers.find(id);
        if (it != msgPrecheckers.end()) recvOnce = it->second.recvOnce;
      }
      if (recvOnce && checkPropagateMsgHistory(key, arrived, true)) return {};
      pushEvent(event{EV_PEER_MESSAGE, pid, nullptr, m, now, std::move(trackSum)});
      return {};
    }
    bool propagateOk = false;
    if (precheck(*m, propagateOk) && !propagateOk) return {};
    if (checkPropagateMsgHistory(key, gossipStage, true)) return {};
    pushEvent(event{EV_BROADCAST, pid, nullptr, m, now, std::move(trackSum)});
    return {};
  }

  if (proto == 7) return {};
  bool propagateOk = false;
  const bool prechecked = precheck(*m, propagateOk);
  if (proto == PROTOCOL_BROADCAST) {
    if (prechecked && !propagateOk) return {};
    const MsgKey key = markLargeDataRecv(data.View());
    DataSlice slice;
    if (!data.empty()) slice.AppendChunk(data);
    return broadcast(false, pid, m, std::move(slice), &key, BROADCAST_FAST_PROPAGATION_TARGET_COUNT, true);
  }
  // Queries, answers and return queries: the query layer may relay them
  // here, then queues them for the node thread.
  const MsgKey key = markLargeDataRecv(data.View());
  DataSlice slice;
  if (!data.empty()) slice.AppendChunk(data);
  const bool verdict = prechecked && propagateOk;
  switch (proto) {
    case PROTOCOL_QUERY:
      propagateQRA(EV_QUERY, pid, m, std::move(slice), key, QUERY_FAST_PROPAGATION_TARGET_COUNT, gossipStage,
                   verdict);
      return {};
    case PROTOCOL_ANSWER:
      propagateQRA(EV_ANSWER, pid, m, std::move(slice), key, 0, fullForwardStage, verdict);
      return {};
    case PROTOCOL_RETURNQUERY:
      propagateQRA(EV_RETURNQUERY, pid, m, std::move(slice), key, 0, fullForwardStage, verdict);
      return {};
    default:
      return {};
  }
}

// ---------------------------------------------------------------- wait events, drop

void NetFacade::setWaitEvent(WaitEvent wev) {
  std::vector<std::shared_ptr<queryHandler>> hs;
  {
    std::shared_lock g(mtxHandlers);
    for (auto& [id, h] : queryHandlers) hs.push_back(h);
  }
  for (auto& h : hs) {
    std::lock_guard g(h->mtxContexts);
    for (auto& [k, ctx] : h->contexts) ctx->wev.v |= wev.v;
  }
  std::shared_lock g(mtxTicket);
  for (auto& [t, th] : ticketHandlers) th->wev.v |= wev.v;
}

void NetFacade::DropAllPendingEvents(bool clearSuspended) {
  st->suspendedEventQ.Clear();
  if (clearSuspended) {
    std::lock_guard g(mtxSuspended);
    suspendedState = 0;
  }
  {
    std::lock_guard g(mtxAlarms);
    alarmCallbacks.clear();
    alarmCallbackIndex.clear();
  }
  std::vector<std::shared_ptr<queryHandler>> hs;
  {
    std::shared_lock g(mtxHandlers);
    for (auto& [id, h] : queryHandlers) hs.push_back(h);
  }
  for (auto& h : hs) {
    std::lock_guard g(h->mtxContexts);
    h->contexts = {};
  }
}

// ---------------------------------------------------------------- facts and accessors

void NetFacade::GetPrecheckInfo(const std::function<void(PrecheckInfo&)>& cb) {
  std::lock_guard g(mtxPrecheckers);
  cb(precheckInfo);
}

bool NetFacade::IsObserver() {
  std::lock_guard g(mtxPrecheckers);
  return precheckInfo.Host[23] == 6;
}

Result<MessagePtr> NetFacade::MakeMessage(MsgType id, Bytes data, uint32_t originId) {
  return network::MakeMessage(id, std::move(data), originId, GetNetworkTime());
}

Result<MessagePtr> NetFacade::MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId) {
  return network::MakeMessageIM(id, payload, originId, GetNetworkTime());
}

PeerRef NetFacade::GetPID() {
  std::lock_guard g(mtxPeers);
  return nodePID;
}

const NodeID& NetFacade::GetID() {
  std::lock_guard g(mtxPeers);
  return nodePID ? nodePID->id : EmptyNodeID;
}

std::pair<bool, ShardNum> NetFacade::GetLocalSiblingShard() {
  std::lock_guard g(mtxPeers);
  return {siblingShardID >= 0, siblingShardID};
}

void NetFacade::SetLocalSiblingShard(ShardNum shard) {
  std::lock_guard g(mtxPeers);
  siblingShardID = shard < 0 ? -1 : shard;
}

std::pair<TicketID, ChMemberID> NetFacade::MakeChannelTicket(const NodeID& nid, const std::optional<Bytes>& seed,
                                                             ChannelKind chKind) {
  if (!seed) return {TicketID{}, 0};
  const TicketID t = netsub::nodeid::ChannelTicketOfKind(*seed, chKind);
  return {t, netsub::nodeid::MakeDna(nid, t)};
}

std::string NetFacade::debugLogFormat(std::string_view format) {
  std::string ids;
  for (const PeerRef& p : GetPeers(true)) ids += util::strfmt::Sprintf("%.2x, ", GetNodeID(p));
  if (ids.size() >= 2) ids.resize(ids.size() - 2);
  return util::strfmt::Sprintf("xconf: nodeid:%.2x, [%s] - %s\n", GetID(), ids, format);
}

// ---------------------------------------------------------------- keys, proof of work

namespace {
std::atomic<uint32_t> g_digestKeySerial{0};
}

Digest NewDigestKey(NetFacade* n) {
  uint32_t serial = g_digestKeySerial.fetch_add(1) + 1;
  if (serial == 0) serial = g_digestKeySerial.fetch_add(1) + 1;
  const NodeID id = n ? n->GetID() : EmptyNodeID;
  const NetworkTime t = n ? n->GetNetworkTime() : 0;
  types::Buffer b(46);
  (void)types::BinaryWriteByteSlice(b, ByteView(id.data(), id.size()));
  (void)types::BinaryWrites(b, t, serial);
  return types::GetDigest(b.View());
}

Result<Digest> GetDigestKey(ByteView data) {
  if (data.size() < 32) return types::ErrUnexpectedEnd();
  Digest d;
  std::memcpy(d.data(), data.data(), 32);
  return d;
}

Result<Digest> GetWholeDataKey(ByteView data) { return types::GetDigest(data); }

void NetFacade::FindMemProofOfWorkWithinTime(ByteView input, uint64_t powThreshold, int powAccessCount,
                                             TimeDuration powLimitTime, std::function<void(uint64_t, Error)> onResult,
                                             std::function<void()> onExpire) {
  {
    std::lock_guard g(powLink_->mtx);
    powLink_->f = this;
  }
  // The search runs on tasks of its own; its outcome reaches the node thread
  // as a callback that is due at once, unless the facade is gone by then.
  auto toNodeThread = [link = powLink_](FnAlarm cb) {
    std::lock_guard g(link->mtx);
    if (link->f) link->f->DispatchCallback(std::any(), std::move(cb));
  };
  sharedMemPow().FindProofOfWorkWithinTime(
      input, powThreshold, powAccessCount, std::chrono::nanoseconds(powLimitTime.ns),
      [toNodeThread, onResult](uint64_t nonce, Error err) {
        toNodeThread([onResult, nonce, err](const std::any&) -> Error {
          if (onResult) onResult(nonce, err);
          return {};
        });
      },
      [toNodeThread, onExpire]() {
        toNodeThread([onExpire](const std::any&) -> Error {
          if (onExpire) onExpire();
          return {};
        });
      });
}

bool NetFacade::VerifyMemProofOfWork(ByteView input, uint64_t nonce, uint64_t powThreshold, int powAccessCount) {
  return sharedMemPow().VerifyProofOfWork(input, powThreshold, powAccessCount, nonce);
}

}  // namespace qc::network
