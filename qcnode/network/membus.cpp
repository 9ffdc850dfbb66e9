/*
 * Turns sends, ticket messages and peer changes into items on one queue, which Pump empties by
 * calling the receivers on its own thread. An item carries copies of the sender's id, shard and
 * address as they were when it was queued, while the receiver is looked up only at delivery. The
 * bus mutex is not recursive, so it is released before a receiver is called; that lets a receiver
 * send from inside its callback. DeliverNow, DeliverOne and the two Report methods skip the queue
 * and call the receiver directly.
 */
#include "network/membus.h"

#include <algorithm>

namespace qc::network {

using netsub::datatrain::DataSliceClass;

Error MemBus::Endpoint::InitNetwork(IFacadeNetworkReceiver* receiver) {
  std::lock_guard g(bus_->mtx_);
  receiver_ = receiver;
  return {};
}

LocalTime MemBus::Endpoint::GetLocalTime() { return bus_->Now() + skew_.load(); }

int16_t MemBus::Endpoint::GetTnsBaseClass() {
  std::lock_guard g(bus_->mtx_);
  return tns_;
}

ShardNum MemBus::Endpoint::Shard() const {
  std::lock_guard g(bus_->mtx_);
  return shard_;
}

Error MemBus::Endpoint::Connect(ShardNum shard, const NodeID& id, const Bytes&, const Bytes&, int16_t tnsBaseClass) {
  if (id.IsEmpty()) return Error::Text("empty node id");
  std::lock_guard g(bus_->mtx_);
  if (connected_) return Error::Text("already connected now");
  id_ = id;
  shard_ = shard;
  tns_ = tnsBaseClass;
  connected_ = true;
  // The id, shard and class must be set by now, because the announcement copies them into the
  // queued items and the link rule may look at this endpoint.
  bus_->announceLocked(this);
  return {};
}

Error MemBus::Endpoint::EnterShard(ShardNum shard, ShardNum) {
  std::lock_guard g(bus_->mtx_);
  // Before Connect the shard is only stored, and Connect then overwrites it with its own argument.
  if (!connected_ || shard == shard_) {
    shard_ = shard;
    return {};
  }
  shard_ = shard;
  // Peers learn of the move through another Connect item with the new shard, with no Disconnect
  // before it; the moving endpoint itself gets no item.
  for (auto& other : bus_->eps_)
    if (other.get() != this && other->connected_ && bus_->linked(*this, *other))
      bus_->q_.push_back(item{item::Connect, other.get(), id_, shard_, ip_, tns_, {}});
  return {};
}

Error MemBus::Endpoint::SendToPeer(const NodeID& target, bool, const std::vector<DataSlice>& messages) {
  std::lock_guard g(bus_->mtx_);
  // Sending while unconnected, or to oneself, reports success and queues nothing, whereas an
  // unknown or unlinked target is an error.
  if (!connected_ || target == id_) return {};
  for (auto& other : bus_->eps_) {
    if (other->connected_ && other->id_ == target && bus_->linked(*this, *other)) {
      // All messages of one call share one block, so reordering moves them together, while the
      // filter still sees them one by one after decoding.
      bus_->q_.push_back(item{item::Block, other.get(), id_, -1, {}, 0, DataSliceClass::EncodeMessageToNet(messages)});
      return {};
    }
  }
  return Error::Text("peer is not connected");
}

Error MemBus::Endpoint::CloseNetwork() {
  std::lock_guard g(bus_->mtx_);
  if (!connected_) return Error::Text("no connection to stop");
  for (auto& other : bus_->eps_)
    if (other.get() != this && other->connected_ && bus_->linked(*this, *other)) {
      // Both ends are told: the peer loses this endpoint, and this endpoint loses each linked
      // peer.
      bus_->q_.push_back(item{item::Disconnect, other.get(), id_, -1, {}, 0, {}});
      bus_->q_.push_back(item{item::Disconnect, this, other->id_, -1, {}, 0, {}});
    }
  // Items already queued for this endpoint are still delivered, since Pump looks only at the
  // receiver and not at this flag.
  connected_ = false;
  return {};
}

// Skips the queue but still passes the filter and is counted.
void MemBus::Endpoint::DeliverNow(const NodeID& from, const DataSlice& block) { bus_->deliver(this, from, block); }

// Bypasses the filter and the delivery counts as well as the queue, so the receiver's own error
// comes back to the caller.
Error MemBus::Endpoint::DeliverOne(const NodeID& from, const Chunk& message) {
  IFacadeNetworkReceiver* r;
  {
    std::lock_guard g(bus_->mtx_);
    r = receiver_;
  }
  return r ? r->OnReceiveFromPeer(from, message) : Error::Text("no receiver");
}

void MemBus::Endpoint::ActAsPeerxNet(std::vector<std::string> peerIPList) {
  std::lock_guard g(debugMu_);
  actAsPeerxNet_ = true;
  debugPeerIPs_ = std::move(peerIPList);
}

void MemBus::Endpoint::SetRelayedPeer(const NodeID& id) {
  std::lock_guard g(debugMu_);
  relayedPeers_.push_back(id);
}

bool MemBus::Endpoint::DebugIsPeerxNet() const {
  std::lock_guard g(debugMu_);
  return actAsPeerxNet_;
}

std::pair<bool, bool> MemBus::Endpoint::DebugIsRelayConnected(const NodeID& id) {
  std::lock_guard g(debugMu_);
  const bool relayed = std::find(relayedPeers_.begin(), relayedPeers_.end(), id) != relayedPeers_.end();
  return {relayed, relayed};
}

std::vector<std::string> MemBus::Endpoint::DebugGetPeerIPList() {
  std::lock_guard g(debugMu_);
  return debugPeerIPs_;
}

MemBus::Endpoint* MemBus::NewEndpoint() {
  std::lock_guard g(mtx_);
  eps_.push_back(std::unique_ptr<Endpoint>(new Endpoint(this, "127.0.0." + std::to_string(eps_.size() + 1))));
  return eps_.back().get();
}

// The rule runs while the bus lock is held, so it must not call anything that takes that lock,
// such as Shard(); ID() takes none.
void MemBus::SetLinkRule(std::function<bool(const Endpoint&, const Endpoint&)> rule) {
  std::lock_guard g(mtx_);
  rule_ = std::move(rule);
}

void MemBus::SetFilter(std::function<int(const NodeID&, const NodeID&, const Chunk&)> filter) {
  std::lock_guard g(mtx_);
  filter_ = std::move(filter);
}

void MemBus::SetReorder(uint64_t seed) {
  std::lock_guard g(mtx_);
  reorder_ = seed;
}

// The caller must hold the bus lock. Every linked pair gets two items, one for each side, so a
// third endpoint joining two connected ones queues four.
void MemBus::announceLocked(Endpoint* ep) {
  for (auto& other : eps_) {
    if (other.get() == ep || !other->connected_ || !linked(*ep, *other)) continue;
    q_.push_back(item{item::Connect, other.get(), ep->id_, ep->shard_, ep->ip_, ep->tns_, {}});
    q_.push_back(item{item::Connect, ep, other->id_, other->shard_, other->ip_, other->tns_, {}});
  }
}

size_t MemBus::Pending() {
  std::lock_guard g(mtx_);
  return q_.size();
}

int64_t MemBus::DeliveredCount(MsgType id) {
  std::lock_guard g(countMtx_);
  auto it = delivered_.find(id);
  return it == delivered_.end() ? 0 : it->second;
}

void MemBus::deliver(Endpoint* to, const NodeID& from, const DataSlice& block) {
  IFacadeNetworkReceiver* r;
  std::function<int(const NodeID&, const NodeID&, const Chunk&)> filter;
  {
    // Copies are taken so that the filter and the receiver both run without the bus lock.
    std::lock_guard g(mtx_);
    r = to->receiver_;
    filter = filter_;
  }
  if (!r) return;
  auto msgs = DataSliceClass::DecodeMessageFromNet(block);
  if (!msgs.ok()) return;
  for (const Chunk& c : *msgs) {
    // A count of 0 or less drops the message; each further copy is a separate call and is counted
    // separately.
    const int copies = filter ? filter(from, to->id_, c) : 1;
    for (int k = 0; k < copies; ++k) {
      if (c.size() >= 2) {
        std::lock_guard g(countMtx_);
        // The id is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234 before the
        // mask. Shorter messages are delivered uncounted.
        ++delivered_[static_cast<MsgType>(((c.data()[0] << 8) | c.data()[1]) & MSG_ID_MASK)];
      }
      (void)r->OnReceiveFromPeer(from, c);
    }
  }
}

size_t MemBus::Pump(size_t max) {
  size_t n = 0;
  // The queue is looked at afresh each round, so items that receivers add during delivery go out
  // in the same call. With the default `max`, receivers that keep answering each other keep this
  // loop running.
  while (n < max) {
    item it;
    IFacadeNetworkReceiver* r;
    {
      std::lock_guard g(mtx_);
      if (q_.empty()) break;
      size_t pick = 0;
      if (reorder_ != 0) {
        // xorshift64; a block among the blocks at the head of the queue
        reorder_ ^= reorder_ << 13;
        reorder_ ^= reorder_ >> 7;
        reorder_ ^= reorder_ << 17;
        // Only the unbroken run of blocks at the head, at most 8, is eligible, so no block
        // overtakes a peer change or a ticket message. With Block, Block, Connect, Block queued,
        // the pick is 0 or 1.
        size_t blocks = 0;
        while (blocks < 8 && blocks < q_.size() && q_[blocks].kind == item::Block) ++blocks;
        if (blocks > 1) pick = static_cast<size_t>(reorder_ % blocks);
      }
      it = std::move(q_[pick]);
      q_.erase(q_.begin() + static_cast<std::ptrdiff_t>(pick));
      r = it.to->receiver_;
    }
    // Counts items taken off the queue, including those dropped because no receiver is set.
    ++n;
    if (!r) continue;
    switch (it.kind) {
      case item::Connect:
        (void)r->OnPeerConnect(it.from, it.shard, it.ip, it.tns);
        break;
      case item::Disconnect:
        (void)r->OnPeerDisconnect(it.from);
        break;
      case item::Block:
        deliver(it.to, it.from, it.block);
        break;
      case item::Ticket:
        // Ticket support is a separate interface, and a receiver without it drops the item
        // silently. The chunks are joined into one, so their boundaries are lost, and neither the
        // filter nor the counts apply.
        if (auto* tr = dynamic_cast<IFacadeTicketReceiver*>(r)) {
          Bytes flat;
          for (const Chunk& c : it.block.Chunks()) flat.insert(flat.end(), c.View().begin(), c.View().end());
          (void)tr->OnReceiveByTicket(Chunk(std::move(flat)), it.ticket);
        }
        break;
    }
  }
  return n;
}

Error MemBus::Endpoint::SendByTicket(const TicketID& ticket, const DataSlice& message) {
  std::lock_guard g(bus_->mtx_);
  auto it = bus_->tickets_.find(ticket);
  // Membership of the ticket is the only condition; neither the connected state nor the link rule
  // is consulted.
  if (it == bus_->tickets_.end() ||
      std::find(it->second.begin(), it->second.end(), this) == it->second.end())
    return Error::Text("no such ticket");
  for (Endpoint* to : it->second) {
    // With members A, B and C, a send from A queues one item for B and one for C.
    if (to == this) continue;
    item x;
    x.kind = item::Ticket;
    x.to = to;
    x.from = id_;
    x.ticket = ticket;
    x.block = message;
    bus_->q_.push_back(std::move(x));
  }
  return {};
}

void MemBus::BindTicket(const TicketID& ticket, std::vector<Endpoint*> members) {
  std::lock_guard g(mtx_);
  // Binding a ticket again replaces its members, but items already queued keep their targets.
  tickets_[ticket] = std::move(members);
}

void MemBus::ReportIncoming(Endpoint* to, const TicketID& ticket) {
  IFacadeNetworkReceiver* r;
  {
    std::lock_guard g(mtx_);
    r = to->receiver_;
  }
  // The cast gives null both for a missing receiver and for one without ticket support, so either
  // case is skipped.
  if (auto* tr = dynamic_cast<IFacadeTicketReceiver*>(r)) (void)tr->OnIncomingByTicket(ticket);
}

void MemBus::ReportTicketExpired(Endpoint* to, const TicketID& ticket) {
  IFacadeNetworkReceiver* r;
  {
    std::lock_guard g(mtx_);
    r = to->receiver_;
  }
  if (auto* tr = dynamic_cast<IFacadeTicketReceiver*>(r)) (void)tr->OnTicketExpired(ticket);
}

}  // namespace qc::network
