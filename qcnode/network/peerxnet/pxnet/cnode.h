// The peer-network node CNode: one per running network.
//
// The node owns its session managers (IPv4, and IPv6 for an IPv6 boot node
// only), its peer tables (the prober, made by Start), the connection table
// (peer id to the session-transport connection bound to it, with the ping
// status of each peer), the request callbacks, the block queues between the
// node and its adapter, and the queues that carry peer changes, wake-ups of
// the maintenance pass and the stop signal.
//
// Life cycle: newCNode builds it, Start opens the boot connection, starts
// the managers, makes the prober and the handler table and starts the boot
// task; the publish loop (PublishLoop) is the connected phase; Stop tells
// the closest peers that the node expires, waits 2 s, stops the managers,
// marks the node stopped (nConnected -1), clears callbacks and closes every
// queue, ExitC last. A stopped node is never restarted.
//
// Ping status per peer (udpx::PeerHoleStatus): 0 never dialled, 1 a dial
// runs, 2 a connection is bound, 3 the dial failed. Only a peer with status
// 2 and a stored connection is reached directly; a dial runs at most once
// at a time per peer ("Duplicated dial").
//
// Extension points: the relay through peers (IRelay) and the maintenance
// of the connected phase (IConnectedPhase) are installed on the node before
// Start; without them a send that has no direct connection fails and the
// publish loop only sends blocks.
//
// Concurrency: every public operation may be called from any task. Lock
// order: mtxConns, then the session manager's locks, then the connection
// table's own lock; mtxPingSent is never held together with mtxConns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/netsub/datatrain/datatrain.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/netsub/prober/prober.h"
#include "network/peerxnet/csmap/csmap.h"
#include "network/peerxnet/fast_channel/health.h"
#include "network/peerxnet/fast_track/fast_track.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/nat/nat.h"
#include "network/peerxnet/pxconfig/pxconfig.h"
#include "network/peerxnet/protocolback/protocolback.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/pxnet/chcontent.h"
#include "network/peerxnet/pxnet/msgentry.h"
#include "network/peerxnet/pxnet/qc_peers/qc_peers.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "network/peerxnet/udpx/udpx.h"
#include "network/peerxnet/util/chan.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet {

using netsub::datatrain::Chunk;
using netsub::datatrain::DataSlice;
using netsub::nodeid::NodeID;
using netsub::nodeid::TicketID;
using netsub::prober::Prober;
using netsub::prober::peer::Peer;
using netsub::prober::peer::Peers;
using pxenv::ThreadRunMode;
using udpx::PeerHoleStatus;

class CNode;

// The raw id text of a node id: its 32 bytes, or the empty text for the
// all-zero id (the sender id every message carries).
std::string IdText(const NodeID& id);
// The first 32 bytes of a sender id text, zero-padded when shorter.
NodeID IdFromText(const std::string& s);
// An IP literal (IPv6 in brackets or bare), a colon and a port 1 to 65535;
// none for anything else (no name look-up).
std::optional<UDPAddr> ResolveUDPText(const std::string& text);

// ---- block records ----

// One outgoing block: the messages of one send and its targets.
struct PublishBlock {
  std::optional<std::vector<DataSlice>> Data;  // absent: never set
  std::vector<NodeID> Includeid;               // empty: every connected peer
  std::vector<NodeID> Excludeid;               // never sent to
  bool IsEmpty() const { return !Data.has_value(); }
};

// One incoming block: its sender (zero for a ticket block), its ticket (zero
// for a block from a peer; bit 0 of the first byte fast track, bit 1
// channel) and its messages.
struct ReceivedBlock {
  NodeID ID{};
  netsub::nodeid::TicketID TicketID{};
  std::vector<Chunk> Data;
};

// An unbounded list in front of a bounded ready queue.
template <class T>
class BlockQue {
 public:
  // Appends at the back; the length after the push.
  size_t Push(T b) {
    std::lock_guard g(mu_);
    list_.push_back(std::move(b));
    return list_.size();
  }
  // The oldest block, or none.
  std::optional<T> Pop() {
    std::lock_guard g(mu_);
    if (list_.empty()) return std::nullopt;
    T b = std::move(list_.front());
    list_.pop_front();
    return b;
  }
  size_t Len() const {
    std::lock_guard g(mu_);
    return list_.size();
  }
  bool IsZero() const { return Len() == 0; }
  bool IsFull() const { return Len() >= static_cast<size_t>(pxenv::MAX_PBQUE); }
  // Held while blocks move from this list into its ready queue.
  std::mutex& MoveMu() { return moveMu_; }

 private:
  mutable std::mutex mu_;
  std::mutex moveMu_;
  std::deque<T> list_;
};
using PBQue = BlockQue<PublishBlock>;
using RBQue = BlockQue<ReceivedBlock>;

// ---- contents of the liveness commands ----

// CMD_PING and CMD_PONG: Way 0 lets the receiver take the sender's public
// endpoint from the connection; the sender's own record.
struct ParamPingpong {
  int32_t Way = 0;
  Peer Sender;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// CMD_KEEPALIVE: the sender's credit and shard (8 bytes).
struct ParamKeepAlive {
  netsub::prober::timepoint::TimePoint Credit;
  types::ShardNum SID = -1;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

// A command handler: (node, connection the message came on or none, the
// message, run mode).
using Handler = Error (*)(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);

// A new CMD_GENERAL_RESPONSE carrying the content under the callback index.
template <class T>
msgx::Msg MakeResponse(const CNode& c, int32_t cbIndex, const T& content);

// ---- extension points ----

// The relay through peers: used for sends without a direct connection and
// for the relay step of the relay-capable handlers.
class IRelay {
 public:
  virtual ~IRelay() = default;
  // Sends `m` towards `dest`, which has no usable direct connection.
  virtual Error SendThroughRelay(CNode& c, Peer dest, msgx::Msg m, ThreadRunMode mode) = 0;
  // True when the relayed message was seen before (and records it).
  virtual bool IsDupRelayMsg(CNode& c, const msgx::Msg& m) = 0;
  // True when the message is not for this node (it was forwarded or
  // dropped), false when it is to be handled here: then m is rewritten as if
  // its originator had sent it (its relay part stays).
  virtual bool ResendRelayIfNotDeliveredToTarget(CNode& c, const udpx::ConnPtr& conn, msgx::Msg& m,
                                                 ThreadRunMode mode, bool returnToUpdateMySid) = 0;
  // Handles CMD_RELAY_DONE.
  virtual Error ReceiveNotifyRelaySuccess(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m) = 0;
  // Counts a relayed message (1 forwarded, 2 delivered here).
  virtual void AddRelayOccured(int index) = 0;
  // The relay of channel messages: sends `m` towards `dest` (chHash names
  // the broadcast; none for a message passed on).
  virtual Error SendFastChannelMessageThroughRelay(CNode& c, const NodeID& dest, msgx::Msg& m,
                                                   const std::array<uint8_t, 16>* chHash, ThreadRunMode mode) = 0;
  // The relay step of a received channel message: true when the handler is
  // done (a duplicate, or passed on towards its target); false to handle m
  // here (rewritten to carry the ticket again).
  virtual bool FastChannelRelayStep(CNode& c, const udpx::ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode) = 0;
};

// The boot-node join and the maintenance of the connected phase.
class IConnectedPhase {
 public:
  virtual ~IConnectedPhase() = default;
  // Registers with a boot node and looks up the first peers (the boot task
  // of Start, with loadSaved; the publish loop without peers, without).
  virtual Error TryConnectBootNode(CNode& c, bool loadSaved) = 0;
  // Runs the maintenance pass and the periodic jobs until the loop ends
  // (IsPublishLoop false or the node no longer connected).
  virtual void Run(CNode& c) = 0;
  // Reports every connected peer as disconnected and empties the list.
  virtual void DisconnectAll(CNode& c) = 0;
};

// Installs the extension points on every node newCNode makes (the packages
// that provide them set it once; none leaves nodes without them).
void SetNodePartsInstaller(std::function<void(CNode&)> install);

// ---- the node ----

// The boot task's pauses between further boot tries while no publish loop
// runs: the first, doubled after each try up to the last.
inline constexpr std::chrono::milliseconds BOOT_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds BOOT_RETRY_MAX{30000};

struct PeersWithRelay {
  NodeID ID{};
  bool Relay = false;
};

class CNode : public ISessionNode, public IMessageNode, public fast_track::ICNode, public fast_channel::ICNode {
 public:
  struct Init {
    std::unique_ptr<SessionMgr> s;
    std::unique_ptr<SessionMgr> s6;
    std::shared_ptr<nat::Interface> natDevice;
    uint16_t intPort = 0, extPort = 0;
    std::shared_ptr<pxconfig::NodeConfig> cfg;
    int16_t tnsBaseClass = 0;
    types::Bytes pk, sk;
  };
  explicit CNode(Init in);
  ~CNode() override;
  CNode(const CNode&) = delete;
  CNode& operator=(const CNode&) = delete;

  // ---- accessors ----
  Peer Self() const override { return self_->Get(); }
  const std::shared_ptr<netsub::prober::SelfRecord>& SelfRecord() const { return self_; }
  NodeID GetNodeID() const override { return id_; }
  std::string String() const override;
  std::shared_ptr<Prober> GetProber() const override;
  // The facade's network time (set by the adapter with its receiver);
  // without one, the local time.
  void SetNetworkTimeSource(std::function<types::LocalTime()> f);
  types::LocalTime GetNetworkTime() const override;
  SessionMgr* GetSessionMgr() const { return s_.get(); }
  SessionMgr* GetSessionMgr6() const { return s6_.get(); }
  udpx::ISessionMgr* GetISessionMgr() override { return s_.get(); }
  udpx::ConnPtr GetSessionMgrConn() const;
  udpx::ConnPtr GetSessionMgrConn6() const;
  void SetSessionMgrConn(udpx::ConnPtr c);
  void SetSessionMgrConn6(udpx::ConnPtr c);
  NodeID GetSessionMgrID() const { return s_ ? s_->GetID() : NodeID{}; }
  void SetSessionMgrID(const NodeID& id) {
    if (s_) s_->SetID(id);
  }
  bool IsIpv6Possible() const { return enableIpv6_; }
  // The checkpoint of the node's last-time timer (set to now by Start; the
  // peer backup reads and replaces it).
  types::TimeDuration GetLastTime() const { return types::TimeDuration(lastTime_.load()); }
  void SetLastTime(types::TimeDuration checkpoint) { lastTime_.store(checkpoint.ns); }
  // With a value: stores it. The result: the state is 1.
  bool IsConnected(std::optional<int32_t> v) {
    if (v) nConnected_.store(*v);
    return nConnected_.load() == 1;
  }
  bool IsConnected() const override { return nConnected_.load() == 1; }
  bool IsPrepared() const { return nConnected_.load() != -1; }
  int32_t State() const { return nConnected_.load(); }
  bool IsPublishLoop(std::optional<bool> v = std::nullopt) {
    if (v) isPublishLoop_.store(*v);
    return isPublishLoop_.load();
  }
  std::shared_ptr<pxconfig::NodeConfig> Config() const { return cfg_; }
  uint16_t IntPort() const { return intPort_; }
  uint16_t ExtPort() const { return extPort_; }
  int64_t DEBUG_FORCE_RELAY() const { return debugForceRelay_.load(); }
  void SetDebugForceRelay(int64_t v) { debugForceRelay_.store(v); }

  // The extension points (set before Start; owned by the node).
  void SetRelay(std::unique_ptr<IRelay> r) { relay_ = std::move(r); }
  IRelay* Relay() const { return relay_.get(); }
  void SetConnectedPhase(std::unique_ptr<IConnectedPhase> p) { phase_ = std::move(p); }
  IConnectedPhase* ConnectedPhase() const { return phase_.get(); }
  // Adds or replaces a command handler (before Start; Start keeps it).
  void RegisterHandler(pxenv::CMD_TYPE t, Handler h);
  // How long Stop waits for the expire notices to leave (2 s).
  std::chrono::milliseconds StopGrace{2000};

  // ---- boot node ----
  void SetBootNode(std::optional<UDPAddr> a4, std::optional<UDPAddr> a6);
  std::string GetBootNodeEndpoint() const;
  bool AmIBootNode() const;
  bool IsConnectedBootNode() const;
  Error SetBootNodeConn();
  Error SetBootNode6Conn();
  // Boot address text to the id that answered from it.
  void SetBootNodeId(const std::string& addr, const NodeID& id);
  std::optional<NodeID> GetBootNodeId(const std::string& addr) const;

  // ---- connection table and ping status ----
  udpx::ConnPtr GetPeerConn(const std::string& id);
  void SetPeerConn(const std::string& id, udpx::ConnPtr conn);
  bool SetPeerConnEP(const NodeID& nid, const std::string& ep, bool useExisting);
  void RemovePeerConn(const std::string& id);
  PeerHoleStatus GetPingSent(const std::string& id);
  bool SetPingSent(const std::string& id, PeerHoleStatus st);
  bool isRelayConnected(const NodeID& id);

  // ---- dialing ----
  udpx::ConnPtr GetConnOrDial(const Peer& p);
  Error DialPeer(udpx::ConnCallback cb, Peer p);

  // ---- sending ----
  Error SendCmd(const NodeID& dest, msgx::Msg m);
  Error SendCmdEvenSelf(const NodeID& dest, msgx::Msg m, ThreadRunMode mode);
  void SignalSenders() override;
  Error sendToPeerOrThroughRelay(const Peer* dest, msgx::Msg m, ThreadRunMode mode);
  Error SendKeepHealthToPeer(const Peer& dest, ThreadRunMode mode);
  Error SendExpireMeToPeer(const Peer& dest);
  Error SendBanMeToPeer(const NodeID& dest, types::ShardNum sid);

  // ---- dispatch ----
  Handler GetEventHandler(pxenv::CMD_TYPE t) const;
  Error handleMsgEvent(const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
  // The receive path's entry for every message of the managers.
  void ServerReceiveCallback(const udpx::ConnPtr& conn, const msgx::Msg& m) { serverReceiveCallback(*this, conn, m); }

  // ---- blocks ----
  Error SendBlock(std::optional<PublishBlock> b);
  Error SendImmBlock(std::optional<PublishBlock> b);
  void ReceiveBlock(std::optional<ReceivedBlock> b);
  void ReceiveImmBlock(std::optional<ReceivedBlock> b);
  // The next received block; false once the queue was closed.
  bool WaitReceive(bool imm, ReceivedBlock& out);
  // Moves waiting blocks of all four lists into their ready queues.
  void FlushQueues();
  void sendPublishedBlock(pxenv::CMD_TYPE cmd, const PublishBlock& b);
  void cnodeReceiveBlock(const NodeID& sender, bool imm, const TicketID& tid, std::vector<Chunk> data);
  void CNodeReceiveBlock(const NodeID& sender, bool imm, std::vector<Chunk> data) {
    cnodeReceiveBlock(sender, imm, TicketID{}, std::move(data));
  }
  // A message that came by a fast-track or channel ticket: one ordinary
  // block of one message, without a sender.
  void CNodeReceiveFastTrackBlock(const TicketID& tid, ThreadRunMode, Chunk data) {
    cnodeReceiveBlock(NodeID{}, false, tid, std::vector<Chunk>{std::move(data)});
  }
  void CNodeReceiveFastChannelBlock(const TicketID& tid, Chunk data) {
    cnodeReceiveBlock(NodeID{}, false, tid, std::vector<Chunk>{std::move(data)});
  }
  // Runs the connected phase with the first peers (returns when it ends).
  void PublishLoop(const Peers& peers);
  // Starts PublishLoop on a task of its own unless one runs or is starting;
  // false when none was started.
  bool StartPublishLoop(const Peers& peers);

  // ---- waits of the adapter ----
  std::pair<NodeID, bool> WaitForConnected();
  // The oldest peer change: (change, added, open). Changes come out in the
  // order they were posted, so a peer's connect that follows its
  // disconnect (a connection made again) is never overtaken by it.
  std::tuple<ChangedNode, bool, bool> WaitPeerChange();
  // The maintenance pass reports a peer that entered (PostConnect) or left
  // (PostLeft) the node's peer sets; false once closed.
  bool PostConnect(const ChangedNode& ev);
  bool PostLeft(const ChangedNode& ev);
  // A peer of the sets whose connection the session manager reported gone
  // (PostDisconnect) is reported connected again once a live connection to
  // it is back; true when nothing was to be posted or the post went in.
  bool PostConnectIfBack(const ChangedNode& ev);
  // Forgets the gone connections of nodes outside `kept` (they left the
  // peer sets: their entry would only grow the table).
  void KeepGoneConnsOf(const std::vector<NodeID>& kept);
  // A live connection to the node on either session manager.
  bool HasLiveConn(const NodeID& id);

  // ---- request callbacks ----
  protocolback::Protocolback& ProtocolCB() override { return protocolCB; }
  // The dial's ping: a timed entry bound to the dialled peer and connection.
  int32_t AddPingCallback(const NodeID& peer, const udpx::ConnPtr& conn, protocolback::EventCB reply,
                          protocolback::TimeoutCB timeout);
  void FirePingReply(int32_t idx, const std::string& sender, const udpx::ConnPtr& conn, ThreadRunMode mode);
  void FireResponse(int32_t idx, const std::string& sender, const types::Bytes& content, const udpx::ConnPtr& conn,
                    ThreadRunMode mode);

  // ---- connected peers ----
  // Adds the id; while connected, hands a held early block of it on.
  void AddQcPeer(const NodeID& id);
  void PushEarlyNode(const NodeID& id, std::vector<types::Bytes> items) { qcpeers.PushEarlyNode(id, std::move(items)); }
  void RemoveQcPeer(const NodeID& id);
  bool IsQcPeers(const NodeID& id);
  std::vector<NodeID> GetQcPeers();
  void CleanupQcPeers();

  // ---- life cycle and shard ----
  Error Start(const pxconfig::NodeConfig& cfg);
  // The part of Start that makes the peer tables and the handler table,
  // the node monitor's commands and its peer-list report among them (a node
  // that only dispatches, as in fuzzing, needs no more).
  void InitTables();
  void Stop();
  void CleanUp();
  // Starts the exit watch on a task that the node's stop does not wait for
  // (the watch is the one that stops the node).
  void startExitWatch(std::function<void()> fn) { startTask("Run.ExitWatch", std::move(fn)); }
  void KeepShardId(Peer& p);
  void ChangeMyShard(types::ShardNum shard, ThreadRunMode mode);

  // ---- node monitor ----
  // With a value: stores it as the watch state (1 on, 0 off, anything else
  // kept as it came). The result: the watch state while ALLOW_WATCHER is on,
  // else 0.
  int64_t CanNodeMonitor(std::optional<int64_t> v = std::nullopt) {
    if (v) watch_.store(*v);
    return pxenv::ALLOW_WATCHER.load() ? watch_.load() : 0;
  }
  // With a value: stores it as the connection to the node monitor (a null
  // connection clears it; only a boot node keeps one). The result: that
  // connection, or none.
  udpx::ConnPtr HasNodeMonitorConn(std::optional<udpx::ConnPtr> conn = std::nullopt) {
    std::lock_guard g(watcherMu_);
    if (conn) watcher_ = std::move(*conn);
    return watcher_;
  }

  // ---- fast tracks ----
  // The guest's temporary tickets (key pair until the transit data comes).
  fast_track::TripTrack* TicketTracksTemp() { return &ticketFasttracksTemp; }
  // A new ticket with the own endpoint (not stored).
  fast_track::TicketTrackPtr ReserveTicketAtArrival();
  udpx::ConnPtr LivePeerConn(const NodeID& id) override { return GetPeerConn(IdText(id)); }
  // Host: picks a connected peer as the ticket's transit and asks it; the
  // callback gets its answer ticket (or none) exactly once, at once in run
  // mode 0 when no peer can be asked.
  void PrepareTransitAtArrival(const fast_track::TicketTrack& ticket, fast_track::AskTransitCallback cb);
  // Transit: binds the ticket's host and guest; false when refused.
  bool BindTicketAtTransit(const fast_track::TicketTrack& ticket, const udpx::ConnPtr& asking);
  // Guest: connects to the ticket's transit and binds it. "ticket is nil"
  // or the connection's error.
  Error BindTransitAtDeparture(const fast_track::TicketTrackPtr& ticket);
  // Sends the chunks as one CMD_FT_BLOCK toward the ticket's other end.
  // "targetConn is self", "targetConn is nil" or the send's error.
  Error SendByTicket(const fast_track::TicketTrack& ticket, DataSlice chunks);
  // Called when a transit ticket expires (the adapter sets it).
  void SetCallbacksIfTransitExpired(std::function<void(const TicketID&)> cb);
  void CallbackIfTransitExpired(const TicketID& tid);

  // ---- fast channels ----
  using TicketChannelPtr = fast_channel::TicketChannelPtr;
  using MemberInfos = fast_channel::MemberInfos;
  using ChMemberID = netsub::nodeid::ChMemberID;
  // (channel, members the caller's list lacked, environment proof updated,
  // members updated, error).
  using FnUpdateMyChannel =
      std::function<void(const TicketChannelPtr& ch, const MemberInfos& surplus, bool envUpdated, bool membersUpdated,
                         Error err)>;
  fast_channel::TripChannel& ChannelMap() override { return ticketChannels; }
  fast_channel::IChannelReceiver* ChannelReceiver() override { return chReceiver_.load(); }
  // The facade's member checks (the adapter sets it; none refuses every
  // member).
  void SetChannelReceiver(fast_channel::IChannelReceiver* r) { chReceiver_.store(r); }
  Error SendFastChannelMessageThroughRelay(const NodeID& dest, msgx::Msg& m, const fast_channel::FrameHash* chHash,
                                           ThreadRunMode mode) override;
  // The channel of the ticket unless it is leaving; none otherwise.
  TicketChannelPtr GetLiveChannel(const TicketID& tid);
  // The channel of the ticket (a leaving one is replaced), and true when it
  // was made now.
  std::pair<TicketChannelPtr, bool> CreateChannel(network::ChannelKind kind, int64_t expire, ChMemberID dna,
                                                  const TicketID& tid);
  // Marks the channel leaving and broadcasts the own removal; "invalid
  // ticket id" for none or a leaving one.
  Error LeaveChannel(const TicketChannelPtr& ch);
  // (verified, own proof updated, ticket expired). A proof refused by the
  // facade drops the channel from the map.
  std::tuple<bool, bool, bool> SetMyChannelMemberProof(const TicketChannelPtr& ch, const types::Bytes& memberProof,
                                                       const types::Bytes& envProof, ThreadRunMode mode);
  void UpdateMyChannel(const TicketID& tid, network::ChannelKind kind, const MemberInfos& members,
                       const std::optional<types::Bytes>& envProof, ThreadRunMode mode, FnUpdateMyChannel cb);
  // An announcement of the members; `claim` is the announced member's own
  // (a joiner's, passed on by the member that answered it).
  Error InformFastChannelEnterMembers(const TicketChannelPtr& ch, const MemberInfos& members, ChMemberID dna,
                                      const std::optional<netsub::prober::peer::Endpoint2>& ep, ThreadRunMode mode,
                                      const std::optional<memberClaim>& claim = std::nullopt);
  // A signed health change about the member; the node's own alive report
  // carries its claim.
  Error InformFastChannelHealthChange(const TicketChannelPtr& ch, ChMemberID member, bool remove, ThreadRunMode mode);
  // The node's claim of its membership in the channel now (none without an
  // own proof or when signing fails).
  std::optional<memberClaim> OwnChannelClaim(const TicketChannelPtr& ch);
  // Takes the member in once its proof passes: then with `ep` as external
  // peer, answering its ask-connect when `answerAsk`, and reporting it alive
  // to the channel when `vouch` (this node heard it itself).
  void TakeInChannelMember(const TicketChannelPtr& ch, const fast_channel::MemberInfo& m,
                           const std::optional<netsub::prober::peer::Endpoint2>& ep, bool vouch, bool answerAsk,
                           ThreadRunMode mode);
  // The leave reports of a whole list: each that reads, is signed by the
  // member that left and is news here is recorded, and that member removed.
  void ApplyLeaveReports(const TicketChannelPtr& ch, const std::vector<types::BinData>& reports);
  // A keep-health to each evicted member whose probe is due, on a
  // connection to the endpoint it had.
  void ProbeEvictedChannelMembers(const TicketChannelPtr& ch);
  // Sends the channel's whole member list (an inform-enter marked whole) on
  // the connection only: to a peer just reached, to one whose member digest
  // differs, to one that holds no working link back, and in answer to a
  // whole list that lacks members held here.
  Error SendFastChannelMemberList(const TicketChannelPtr& ch, const udpx::ConnPtr& conn);
  // A keep-health and the member list to every channel peer whose
  // connection has become active since it was last sent one (the periodic
  // job, every run).
  void sendMemberListsToReachedPeers();
  Error AskFastChannelConnect(const TicketChannelPtr& ch, std::optional<ChMemberID> answerTo, bool advance,
                              ThreadRunMode mode);
  // A signed ask to connect (with the node's claim) to each of `receivers`.
  void askChannelConnectOf(const TicketChannelPtr& ch, const std::vector<ChMemberID>& receivers, ThreadRunMode mode);
  void retryFastChannelConnect(ThreadRunMode mode);
  Error SendByTicketChannel(const TicketChannelPtr& ch, const DataSlice& data, ThreadRunMode mode);
  Error receiveFastChannelBroadcast(const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode,
                                    const fast_channel::FnChannelReceive& handler);
  // The members applied from an inform-enter, and the announced member's
  // endpoint taken once that member is verified.
  void onReceiveInformFastChannelEnterMembers(const TicketChannelPtr& ch, const MemberInfos& members,
                                              ChMemberID announced,
                                              const std::optional<netsub::prober::peer::Endpoint2>& ep,
                                              ThreadRunMode mode);
  void onReceiveInformFastChannelEndpoint(const TicketChannelPtr& ch, ChMemberID dna,
                                          const std::optional<netsub::prober::peer::Endpoint2>& ep,
                                          ThreadRunMode mode);
  // The channel work of the periodic job: the health check of the closest
  // channel peers, the removal reports, the health sweep, the reset of
  // channels left without peers, the probes of evicted members and the
  // connection retries.
  void channelHealthWork(ThreadRunMode mode);
  // The listing of the debug job.
  std::string BuildExistingTicketIds();
  std::pair<std::vector<TicketID>, std::vector<TicketID>> provideExistingTicketID();

  // ---- debug ----
  std::pair<netsub::prober::PeerInTables, netsub::prober::PeerInTables> Debug_GetPeersInTables();
  std::pair<std::vector<PeersWithRelay>, std::vector<PeersWithRelay>> Debug_GetPeerstWithRelay();
  std::pair<bool, bool> Debug_IsRelayConnected(const NodeID& id);

  // ---- ISessionNode / IMessageNode ----
  types::Bytes PublicKey() const override { return pk_; }
  types::Bytes SecretKey() const override { return sk_; }
  // Waits for room while the node runs; once its stop has begun the event
  // is dropped rather than hold up the managers' tasks that the stop joins.
  void PostDisconnect(const ChangedNode& ev) override;
  int32_t ConnectedState() const override { return nConnected_.load(); }
  fast_track::TripTrack* TicketTracks() override { return &ticketFasttracks; }
  ITicketChannels* TicketChannels() override { return &channelView_; }
  bool HasProber() const override { return GetProber() != nullptr; }
  NodeID OwnID() const override { return id_; }
  std::optional<types::ShardNum> FindPeerShard(const NodeID& id) override;
  void ResetAliveTime(const std::string& senderId, types::ShardNum sid) override;
  Error HandleMsgEvent(const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) override {
    return handleMsgEvent(conn, m, mode);
  }

  // ---- queues (bounded; closed by Stop) ----
  util::Chan<int64_t> LoopC{1};
  util::Chan<NodeID> ConnectedMyIdC{1};
  util::Chan<PublishBlock> PublishC{pxenv::MAX_PBCHANNEL};
  util::Chan<ReceivedBlock> ReceiveC{pxenv::MAX_RBCHANNEL};
  util::Chan<PublishBlock> PublishImmC{pxenv::MAX_IMMPBCHANNEL};
  util::Chan<ReceivedBlock> ReceiveImmC{pxenv::MAX_IMMRBCHANNEL};
  struct PeerChange {
    ChangedNode node;
    bool added = false;
  };
  util::Chan<PeerChange> PeerChangeC{256};
  util::Chan<int> ExitC{1};
  PBQue PublishQ, PublishImmQ;
  RBQue ReceiveQ, ReceiveImmQ;

  // Live fast-track tickets and airports, and the guest's temporary
  // tickets (before the request callbacks, which use them: they go last).
  fast_track::TripTrack ticketFasttracks;
  fast_track::TripTrack ticketFasttracksTemp;
  // The node's channels.
  fast_channel::TripChannel ticketChannels;
  qc_peers::QcPeers qcpeers;
  protocolback::Protocolback protocolCB;

  // Process-wide profiling counts of the dispatcher (TF_PROFILE_SEND_TO_PEER).
  static std::map<std::string, int64_t>& G_countHandleMsgEvent();

  // The most ping statuses kept: beyond it, statuses of peers that are
  // neither connected nor being dialled are forgotten.
  static constexpr size_t MAX_PING_SENT = 65536;

 private:
  friend class CNodeTestAccess;
  void dialCallback(const Peer& p, udpx::ConnCallback cb, const udpx::ConnPtr& conn, bool ok);
  Error dialPeer(udpx::ConnCallback cb, const Peer& p);
  void closeSession(const std::string& id);
  template <class Q, class T>
  void handOver(BlockQue<T>& list, Q& ready, std::optional<T> b, size_t warnLen, const char* warn);
  void senderLoop(util::Chan<PublishBlock>& q, pxenv::CMD_TYPE cmd);
  void startTask(const std::string& label, std::function<void()> fn);
  void joinTasks();
  // The boot task after its first try: further tries until a publish loop
  // runs or the node stops.
  void keepTryingBootNodes();

  const NodeID id_;
  std::shared_ptr<netsub::prober::SelfRecord> self_;
  std::shared_ptr<pxconfig::NodeConfig> cfg_;
  std::unique_ptr<SessionMgr> s_, s6_;
  const bool enableIpv6_;
  std::shared_ptr<nat::Interface> natDevice_;
  const uint16_t intPort_, extPort_;
  const types::Bytes pk_, sk_;

  mutable std::mutex bootMu_;  // bootnode, bootnode6, bootNodeIds, sConn, sConn6
  std::optional<UDPAddr> bootnode_, bootnode6_;
  std::map<std::string, NodeID> bootNodeIds_;
  udpx::ConnPtr sConn_, sConn6_;

  mutable std::mutex proberMu_;
  std::shared_ptr<Prober> prober_;

  csmap::ConcurrentSMap<std::string, udpx::ConnPtr> pConns_;
  std::shared_mutex mtxConns_;
  // Peers whose connection the session manager reported gone since their
  // last connect report; the lock also orders the posts of the peer-change
  // queue against the test of that set.
  std::mutex peerChangeMu_;
  std::set<NodeID> connGone_;
  std::unordered_map<std::string, PeerHoleStatus> pingSent_;
  std::mutex mtxPingSent_;

  std::atomic<int32_t> nConnected_{0};
  std::atomic<bool> isPublishLoop_{false};
  std::atomic<bool> publishLoopStarting_{false};
  std::atomic<int64_t> debugForceRelay_{0};
  std::atomic<int64_t> watch_{0};
  std::mutex watcherMu_;  // watcher_ (a lock: the atomic shared pointer of the library is opaque to race checkers)
  udpx::ConnPtr watcher_;
  std::atomic<int64_t> lastTime_{0};
  mutable std::mutex timeMu_;
  std::function<types::LocalTime()> networkTime_;

  std::unordered_map<uint16_t, Handler> eventHandler_;
  std::vector<std::pair<pxenv::CMD_TYPE, Handler>> extraHandlers_;
  // The node monitor's report of the peers a publish loop starts with, sent
  // while the watch state is on (InitTables installs it).
  using PeerListReport = void (*)(CNode& c, const Peers& peers);
  std::atomic<PeerListReport> peerListReport_{nullptr};
  std::mutex singleLoopMu_;

  std::unique_ptr<IRelay> relay_;
  std::unique_ptr<IConnectedPhase> phase_;
  // The transport's view of the channel map.
  class ChannelView final : public ITicketChannels {
   public:
    explicit ChannelView(CNode& c) : c_(c) {}
    std::shared_ptr<ITicketChannel> Get(const TicketID& tid) override;

   private:
    CNode& c_;
  };
  ChannelView channelView_{*this};
  std::atomic<fast_channel::IChannelReceiver*> chReceiver_{nullptr};
  std::mutex mtxCallbackIfTransitExpired_;
  std::function<void(const TicketID&)> callbackIfTransitExpired_;


  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopping_{false};
};

// The node's command handlers, each named after its command.
namespace handlers {
Error CMD_GENERAL_RESPONSE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_UPDATE_NODE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_EXPIRE_ME(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_BAN_ME(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_PING(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_PONG(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_PERFORM_DRUM(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_RELAY_DONE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_IMM_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_SESSION_OFFER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_SESSION_ANSWER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_KEEPALIVE_NEW(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_KEEPALIVE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_DUMMY(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_ASK_FASTTRACK_TRANSIT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FT_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FC_ASK_CONNECT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FC_INFORM_ENTER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FC_INFORM_HEALTH_CHANGE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FC_KEEP_HEALTH(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FC_WARN_DISCONNECT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_FC_BLOCK(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
}  // namespace handlers

// Refreshes the sender's endpoint (when not relayed) and shard from a block
// command.
void updateNodeInfo(CNode& c, const msgx::Msg& m, const udpx::ConnPtr& conn, ThreadRunMode mode);

template <class T>
msgx::Msg MakeResponse(const CNode& c, int32_t cbIndex, const T& content) {
  msgx::Msg m;
  m.Type = pxenv::CMD_GENERAL_RESPONSE;
  m.CBIndex = cbIndex;
  m.Content = msgx::EncodeContent(content);
  m.SenderID = IdText(c.GetNodeID());
  return m;
}

}  // namespace qc::network::peerxnet::pxnet
