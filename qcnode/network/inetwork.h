// The two sides of the line between the network facade and the peer network.
//
// INetwork is what the facade drives (the peer-network node's adapter, or an
// in-memory bus in tests); IFacadeNetworkReceiver is what the network calls
// back, from its own tasks: peer changes from one peer-change task, received
// messages from two receive tasks (immediate and normal deliveries). The
// network never reports the node's own id, hands every received facade
// message as one contiguous chunk (unpacked with
// DataSliceClass::DecodeMessageFromNet) and discards the receiver's errors.
//
// Channels: the network asks the facade to check channel members' proofs
// (OnVerifyChannelMember) and hands channel blocks to the ticket receiver
// (network/ticketrecv.h); the facade drives the node's channels through the
// channel methods of INetwork. Both sides have refusing defaults, so a
// network or receiver without channels needs none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "network/channelstate.h"
#include "network/message.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/ticketrecv.h"
#include "util/cerrors/error.h"

namespace qc::network {

// ---- channel types handed across (kinds, states and members in
// network/channelstate.h) ----

// Channel data and join request data: bytes the facade carries between
// nodes without looking inside.
using ChannelData = Bytes;

// A channel's state in the debug listing.
struct DebugChannelStat {
  ExtChannelState State;
  TicketID Ticket{};
  int16_t ConnCount = 0;
};

// The answer of a channel operation: (in-call-thread, ticket, channel data
// for the other side or none, error).
using FnAsyncOnChannelUpdated = std::function<void(bool inCallThread, TicketID ticket, const ChannelData* data, Error err)>;
// The verifier's answer to a member check; called exactly once.
using FnVerifyAnswer = std::function<void(bool ok)>;

class IFacadeNetworkReceiver {
 public:
  virtual ~IFacadeNetworkReceiver() = default;
  virtual NetworkTime GetNetworkTime() = 0;
  virtual Error OnPeerConnect(NodeID id, ShardNum shardId, const std::string& ip, int16_t tnsBaseClass) = 0;
  virtual Error OnPeerDisconnect(NodeID id) = 0;
  virtual Error OnReceiveFromPeer(NodeID sender, const Chunk& data) = 0;

  // ---- channels ----
  // (Ticket messages and ticket events reach the facade through
  // IFacadeTicketReceiver of network/ticketrecv.h.)

  // Checks a channel member's proof: with inCallThread at once on this
  // thread, otherwise queued for the processing thread. `answer` is called
  // exactly once, at once or later. Refused here: false at once.
  virtual void OnVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& ticket, ChMemberID dna,
                                     const Bytes& memberProof, FnVerifyAnswer answer, const Bytes& envProof) {
    (void)inCallThread, (void)kind, (void)ticket, (void)dna, (void)memberProof, (void)envProof;
    answer(false);
  }
};

// The peer table as the facade uses it.
class IProber {
 public:
  virtual ~IProber() = default;
  // Resets the ban time of every pooled peer of the shard.
  virtual void ClearBannedAlives(ShardNum shard) = 0;
  // Adds or refreshes a peer record learnt from outside the peer tables'
  // own exchanges; gives the tables' update result.
  virtual uint16_t Update(netsub::prober::peer::Peer p) = 0;
  // A copy of the node's own peer record.
  virtual netsub::prober::peer::Peer Self() = 0;
};

// The network's debug side (message statistics and the like).
class INetDebug {
 public:
  virtual ~INetDebug() = default;
  // The members of a channel (or of the given channel data) as text; the
  // hint's integer is a column count.
  virtual std::string DebugPrintChannelMembers(const TicketID& ticket, const ChannelData* data, int hint) {
    (void)ticket, (void)data, (void)hint;
    return "no channel at ticket";
  }
  // The channels the node takes part in; none before the node is made.
  virtual std::vector<DebugChannelStat> DebugGetAllChannelStats() { return {}; }
  // True for the peer network (the node's real network).
  virtual bool DebugIsPeerxNet() const { return false; }
  // (the peer is reached through a relay, the id is a connected peer).
  virtual std::pair<bool, bool> DebugIsRelayConnected(const NodeID& id) {
    (void)id;
    return {false, false};
  }
  // The own address first, then those of the pooled peers in node id
  // order; empty when the network keeps no pool.
  virtual std::vector<std::string> DebugGetPeerIPList() { return {}; }
};

class INetwork {
 public:
  virtual ~INetwork() = default;
  // Stores the receiver that the network's tasks call; gives none.
  virtual Error InitNetwork(IFacadeNetworkReceiver* receiver) = 0;
  // The node's local time: ns since the time origin, from the settable clock.
  virtual LocalTime GetLocalTime() = 0;
  virtual uint32_t GetNetworkID() = 0;
  // The peer table, or none before the network has started.
  virtual IProber* GetProber() = 0;
  virtual Error EnterShard(ShardNum shard, ShardNum maxShardNum) = 0;
  virtual Error Connect(ShardNum shard, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t tnsBaseClass) = 0;
  // All slices to the target as one block (each slice one facade message),
  // on the immediate queue when immediate is true. The own id, or a network
  // that has not started, sends nothing and gives none.
  virtual Error SendToPeer(const NodeID& target, bool immediate, const std::vector<DataSlice>& messages) = 0;
  virtual Error CloseNetwork() = 0;
  virtual INetDebug* GetIDebug() = 0;
  virtual int16_t GetTnsBaseClass() = 0;

  // ---- fast tracks and ticket sends (the facade's processing thread) ----
  // A network without fast tracks refuses them.

  virtual Result<RequestData> MakeRequestDataAtDeparture() { return Error::Text("fast tracks are not supported"); }
  virtual std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const RequestData& req, FnAsyncOnTransitReady cb) {
    (void)req, (void)cb;
    return {TicketID{}, false, Error::Text("fast tracks are not supported")};
  }
  virtual Error BindTransitAtDeparture(const TicketID& ticket, const EndpointData& transitData) {
    (void)ticket, (void)transitData;
    return Error::Text("fast tracks are not supported");
  }
  // Sends along the fast track, or broadcasts on the channel, of the ticket.
  virtual Error SendByTicket(const TicketID& ticket, const DataSlice& message) {
    (void)ticket, (void)message;
    return Error::Text("tickets are not supported");
  }

  // ---- channels (called on the facade's processing thread) ----
  // A network without channels answers the blank state and refuses the rest.

  virtual std::shared_ptr<const ExtChannelState> GetChannelState(const TicketID& ticket) {
    (void)ticket;
    return BlankExtChannelState();
  }
  // (join request data, update result, error).
  virtual std::tuple<ChannelData, ChannelUpdateResult, Error> PrepareChannelJoin(const TicketID& ticket,
                                                                                 ChMemberID myDna, ChannelKind kind,
                                                                                 types::TimeDuration expire,
                                                                                 const Bytes& memberProof,
                                                                                 const Bytes& envProof) {
    (void)ticket, (void)myDna, (void)kind, (void)expire, (void)memberProof, (void)envProof;
    return {ChannelData{}, CR_NOT_CHANGED, Error::Text("channels are not supported")};
  }
  virtual Error RegisterChannelDecoyProofs(const TicketID& ticket, const std::vector<Bytes>& proofs) {
    (void)ticket, (void)proofs;
    return Error::Text("channel does not exist");
  }
  virtual bool IsSelectedForAcceptChannelJoin(const TicketID& ticket, ChMemberID dna) {
    (void)ticket, (void)dna;
    return false;
  }
  virtual Error UpdateChannelMember(const TicketID& ticket, const ChannelData& data, const Bytes& envProof,
                                    FnAsyncOnChannelUpdated onResponse) {
    (void)ticket, (void)data, (void)envProof, (void)onResponse;
    return Error::Text("channel does not exist");
  }
  virtual Error LeaveChannel(const TicketID& ticket) {
    (void)ticket;
    return Error::Text("channel does not exist");
  }
};

}  // namespace qc::network
