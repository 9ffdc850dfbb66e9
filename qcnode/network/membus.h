// An in-memory network of facades: a stand-in for the peer network in tests
// and in later subsystems' tests.
//
// Each Endpoint is one node's INetwork. Connected endpoints that the link
// rule joins (all pairs by default) see each other as peers; every send is
// packed into one block as the peer network packs it and queued on the bus;
// Pump delivers the queue (peer changes and blocks, in order unless
// reordering is on) on the calling thread, which then plays the peer
// network's task. All endpoints share one settable clock, each with a skew
// of its own. A filter may drop or duplicate single messages on their way.
//
// Thread-safe: the bus lock guards the queue and the endpoints' state and is
// never held while a receiver runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/inetwork.h"

namespace qc::network {

class MemBus {
 public:
  class Endpoint final : public INetwork, public INetDebug {
   public:
    Error InitNetwork(IFacadeNetworkReceiver* receiver) override;
    LocalTime GetLocalTime() override;
    uint32_t GetNetworkID() override { return bus_->networkId_; }
    IProber* GetProber() override { return nullptr; }
    Error EnterShard(ShardNum shard, ShardNum maxShardNum) override;
    Error Connect(ShardNum shard, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t tnsBaseClass) override;
    Error SendToPeer(const NodeID& target, bool immediate, const std::vector<DataSlice>& messages) override;
    Error CloseNetwork() override;
    // Delivers to the other end of a fast-track ticket, or to every other
    // member of a channel ticket (see MemBus::BindTicket), on the bus queue.
    Error SendByTicket(const TicketID& ticket, const DataSlice& message) override;
    INetDebug* GetIDebug() override { return this; }
    int16_t GetTnsBaseClass() override;

    const NodeID& ID() const { return id_; }
    ShardNum Shard() const;
    void SetClockSkew(int64_t ns) { skew_.store(ns); }
    // Hands one block to this endpoint's receiver now, on the calling
    // thread, as if it came from `from`.
    void DeliverNow(const NodeID& from, const DataSlice& block);
    // Hands one facade message to the receiver now and gives its error.
    Error DeliverOne(const NodeID& from, const Chunk& message);

    // ---- debug answers as the peer network gives them (for tests of the
    // node's paths that only the peer network takes); off by default ----
    // From now on DebugIsPeerxNet is true and DebugGetPeerIPList the list.
    void ActAsPeerxNet(std::vector<std::string> peerIPList);
    // DebugIsRelayConnected reports the peer as reached through a relay.
    void SetRelayedPeer(const NodeID& id);
    bool DebugIsPeerxNet() const override;
    std::pair<bool, bool> DebugIsRelayConnected(const NodeID& id) override;
    std::vector<std::string> DebugGetPeerIPList() override;

   private:
    friend class MemBus;
    explicit Endpoint(MemBus* bus, std::string ip) : bus_(bus), ip_(std::move(ip)) {}
    MemBus* bus_;
    std::string ip_;
    NodeID id_{};
    ShardNum shard_ = -1;
    int16_t tns_ = 0;
    bool connected_ = false;
    IFacadeNetworkReceiver* receiver_ = nullptr;
    std::atomic<int64_t> skew_{0};
    mutable std::mutex debugMu_;
    bool actAsPeerxNet_ = false;
    std::vector<std::string> debugPeerIPs_;
    std::vector<NodeID> relayedPeers_;
  };

  explicit MemBus(LocalTime start, uint32_t networkId = 1) : networkId_(networkId), now_(start) {}
  MemBus(const MemBus&) = delete;
  MemBus& operator=(const MemBus&) = delete;

  Endpoint* NewEndpoint();
  LocalTime Now() const { return now_.load(); }
  void SetTime(LocalTime t) { now_.store(t); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }

  // Which connected endpoints are peers of each other (default: all).
  void SetLinkRule(std::function<bool(const Endpoint& a, const Endpoint& b)> rule);
  // Gives how many copies of one message (the chunk of one facade message)
  // arrive: 0 drops it (loss), 2 or more duplicate it.
  void SetFilter(std::function<int(const NodeID& from, const NodeID& to, const Chunk& message)> filter);
  // With a seed other than 0, Pump takes each block from a pseudo-random
  // place among the next few queued blocks (reordering); peer changes keep
  // their order.
  void SetReorder(uint64_t seed);

  // Delivers queued items until the queue is empty or max items were
  // delivered; gives the number delivered.
  size_t Pump(size_t max = SIZE_MAX);
  size_t Pending();
  // The endpoints that a ticket joins: the two ends of a fast track or the
  // members of a channel.
  void BindTicket(const TicketID& ticket, std::vector<Endpoint*> members);
  // Reports to an endpoint's ticket receiver, now, on the calling thread.
  void ReportIncoming(Endpoint* to, const TicketID& ticket);
  void ReportTicketExpired(Endpoint* to, const TicketID& ticket);
  // Facade messages delivered, by message id.
  int64_t DeliveredCount(MsgType id);

 private:
  struct item {
    enum Kind { Connect, Disconnect, Block, Ticket } kind = Block;
    Endpoint* to = nullptr;
    NodeID from{};
    ShardNum shard = -1;
    std::string ip;
    int16_t tns = 0;
    DataSlice block;
    TicketID ticket{};
  };
  bool linked(const Endpoint& a, const Endpoint& b) const { return !rule_ || rule_(a, b); }
  void announceLocked(Endpoint* ep);
  void deliver(Endpoint* to, const NodeID& from, const DataSlice& block);

  const uint32_t networkId_;
  std::atomic<LocalTime> now_;
  std::mutex mtx_;
  std::vector<std::unique_ptr<Endpoint>> eps_;
  std::deque<item> q_;
  std::function<bool(const Endpoint&, const Endpoint&)> rule_;
  std::function<int(const NodeID&, const NodeID&, const Chunk&)> filter_;
  uint64_t reorder_ = 0;
  std::map<TicketID, std::vector<Endpoint*>> tickets_;
  std::mutex countMtx_;
  std::map<MsgType, int64_t> delivered_;
};

}  // namespace qc::network
