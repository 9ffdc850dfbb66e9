// The node's network: the adapter between the network facade and one
// running peer-network node.
//
// The runner creates an empty PeerxNetwork (with its node-ready callback)
// and hands it to the facade as its INetwork; the facade calls InitNetwork
// with its receiver and Connect with the node's identity, which runs a node
// (pxnet::Run) and four workers: the ready watch, the peer-change worker and
// one receive worker per block class. Sends become blocks on the node's
// ordinary or immediate queue; received blocks and peer changes become calls
// of the facade's receiver, from the workers' tasks.
//
// Fast tracks: the guest makes request data, the host reserves a ticket and
// asks a connected peer to be the transit, the guest binds the transit data
// (a Kyber512-agreed AES-256 key), and both ends send sealed messages by
// ticket. Ticket blocks reach the facade's ticket receiver (decrypted for
// fast tracks); the facade learns of arriving and expired tickets.
//
// Concurrency: Connect, Disconnect and CloseNetwork are serialised by one
// lock; every other operation may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/inetwork.h"
#include "network/peerxnet/fast_track/fast_track.h"
#include "network/ticketrecv.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/run.h"

namespace qc::network::peerxnet {

using netsub::nodeid::NodeID;

// The state of a channel for the facade: connected with a peer and at least
// two distinct members, alone, or disconnected (members but no peer).
std::shared_ptr<ExtChannelState> ChannelStateOf(fast_channel::TicketChannel& ch);

class PeerxNetwork final : public INetwork, public INetDebug, public fast_channel::IChannelReceiver {
 public:
  PeerxNetwork();
  ~PeerxNetwork() override;
  PeerxNetwork(const PeerxNetwork&) = delete;
  PeerxNetwork& operator=(const PeerxNetwork&) = delete;

  // ---- INetwork ----
  Error InitNetwork(IFacadeNetworkReceiver* receiver) override;
  LocalTime GetLocalTime() override;
  uint32_t GetNetworkID() override;
  IProber* GetProber() override;
  Error EnterShard(ShardNum shard, ShardNum maxShardNum) override;
  // "Empty node id when call PeerxNetwork.Connect", "already connected now"
  // (the settings are refreshed, the running node is untouched), "nodeconfig
  // is nil", "nodeconfig.NodeID != pn.nodeId", or the node's start error.
  Error Connect(ShardNum shard, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t tnsBaseClass) override;
  // Queues the messages as one block for the target. The own id sends
  // nothing and succeeds; "no running node" without a node; "node is not
  // connected" before the node has found peers.
  Error SendToPeer(const NodeID& target, bool immediate, const std::vector<DataSlice>& messages) override;
  Error CloseNetwork() override { return Disconnect(); }
  INetDebug* GetIDebug() override { return this; }
  int16_t GetTnsBaseClass() override { return tnsBaseClass_.load(); }

  // ---- fast tracks ----
  // Guest: the request data (own endpoint, Kyber512 public key, the random
  // key of the temporary ticket that holds the key pair).
  Result<RequestData> MakeRequestDataAtDeparture() override;
  // Host: reserves a ticket for the guest of the request data and asks a
  // transit; (ticket id, self-call flag, error). Unless it fails or is a
  // self call, cb is called exactly once: with the ticket id and the
  // transit data, or with the empty ticket id and an error.
  std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const RequestData& req, FnAsyncOnTransitReady cb) override;
  // Guest: takes the host's transit data, agrees the ticket's key and
  // binds the transit.
  Error BindTransitAtDeparture(const TicketID& ticket, const EndpointData& transitData) override;
  // Sends the message by a fast-track ticket (sealed) or a channel ticket.
  Error SendByTicket(const TicketID& ticket, const DataSlice& message) override;

  // ---- channels (the facade's processing thread) ----
  // Leaving channels count as absent everywhere but DebugPrintChannelMembers.
  std::shared_ptr<const ExtChannelState> GetChannelState(const TicketID& ticket) override;
  // The channel of the ticket made (or reused) with the own member proof;
  // the join request data (signed, with the own member proof) to send.
  std::tuple<ChannelData, ChannelUpdateResult, Error> PrepareChannelJoin(const TicketID& ticket, ChMemberID myDna,
                                                                         ChannelKind kind, types::TimeDuration expire,
                                                                         const Bytes& memberProof,
                                                                         const Bytes& envProof) override;
  Error RegisterChannelDecoyProofs(const TicketID& ticket, const std::vector<Bytes>& proofs) override;
  bool IsSelectedForAcceptChannelJoin(const TicketID& ticket, ChMemberID dna) override;
  // Join request data is answered (through onResponse) only when its proof
  // holds: signed by the joiner, its DNA, and its member proof verified.
  Error UpdateChannelMember(const TicketID& ticket, const ChannelData& data, const Bytes& envProof,
                            FnAsyncOnChannelUpdated onResponse) override;
  Error LeaveChannel(const TicketID& ticket) override;
  std::string DebugPrintChannelMembers(const TicketID& ticket, const ChannelData* data, int hint) override;
  std::vector<DebugChannelStat> DebugGetAllChannelStats() override;
  // The facade's member checks, for the node's channels.
  void OnVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& tid, ChMemberID dna,
                             const Bytes& memberProof, std::function<void(bool)> answer,
                             const Bytes& envProof) override;

  // Stops the running node ("no connection to stop" without one) and
  // removes its gateway mapping.
  Error Disconnect();

  // ---- further operations ----
  void SetNodeReadyCallback(std::function<void(PeerxNetwork&)> cb);
  // The runner's node tag, shown in the ready line.
  void SetTag(int64_t tag) { tag_.store(tag); }
  NodeID GetID() const;
  uint32_t GetMinorID() const;
  int64_t GetTag();
  std::vector<NodeID> GetPeers();
  void DebugIncreaseCount() { debugCount_++; }
  int64_t DebugCount() const { return debugCount_.load(); }
  void DebugPrintPeers();
  int32_t DebugGetMyProberShard();
  std::vector<std::string> DebugGetPeerIPList() override;
  bool DebugIsPeerxNet() const override { return true; }
  std::pair<bool, bool> DebugIsRelayConnected(const NodeID& id) override;
  std::pair<netsub::prober::PeerInTables, netsub::prober::PeerInTables> Debug_GetPeersInTables();
  std::pair<std::vector<pxnet::PeersWithRelay>, std::vector<pxnet::PeersWithRelay>> Debug_GetPeerstWithRelay();
  std::string Debug_GetIp();
  int Debug_GetSessionMgrPort();
  void EnableDebugForceRelay();
  void DisableDebugForceRelay();
  bool GetDebugForceRelay();
  void SetTrafficAlertCallback(std::function<void()>) {}
  // A free-form report to the node monitor (the report name, the id text it
  // is about, the text); nothing without a running node or while reporting
  // is off.
  void SendMsgToNodeMonitor(const std::string& cmd, const std::string& target, const std::string& msg);

  // The running (or last) node, or none.
  std::shared_ptr<pxnet::CNode> Node() const;
  // How Connect runs a node (pxnet::Run by default; tests run theirs).
  using NodeStarter = std::function<Result<std::shared_ptr<pxnet::CNode>>(
      std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk, int16_t tnsBaseClass)>;
  void SetNodeStarter(NodeStarter s) { starter_ = std::move(s); }

 private:
  Error startConnect();
  Error stopConnect();
  void connectWork(const std::shared_ptr<pxnet::CNode>& node);
  void readyWatch(std::shared_ptr<pxnet::CNode> node);
  void processPeerChange(std::shared_ptr<pxnet::CNode> node);
  void processReceive(std::shared_ptr<pxnet::CNode> node, bool imm);
  void joinWorkers();
  Error sendMessageByTicket(const TicketID& ticket, const DataSlice& message);
  Error sendMessageByChannel(const TicketID& ticket, const DataSlice& message);
  void installTicketCallbacks(const std::shared_ptr<pxnet::CNode>& node);
  void deliverByTicket(pxnet::CNode& node, const TicketID& ticket, const Chunk& msg);
  void installChannelCallbacks(const std::shared_ptr<pxnet::CNode>& node);

  std::atomic<IFacadeNetworkReceiver*> receiver_{nullptr};
  std::atomic<IFacadeTicketReceiver*> ticketReceiver_{nullptr};
  mutable std::mutex idMu_;  // nodeId_, keys
  NodeID nodeId_{};
  types::Bytes publicKey_, privateKey_;
  std::atomic<int16_t> tnsBaseClass_{0};
  std::atomic<bool> alreadyConnected_{false};
  mutable std::mutex impMu_;
  std::shared_ptr<pxnet::CNode> imp_;
  std::atomic<int64_t> debugCount_{0};
  std::mutex readyMu_;
  std::function<void(PeerxNetwork&)> nodeReadyCallback_;
  std::atomic<int64_t> tag_{0};
  std::shared_mutex mtxConn_;
  std::shared_mutex mtxPeer_conn_;
  NodeStarter starter_;
  std::mutex workersMu_;
  std::vector<std::thread> workers_;

  class ProberView;
  std::unique_ptr<ProberView> proberView_;
};

}  // namespace qc::network::peerxnet
