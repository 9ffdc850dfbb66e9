// The two sides of the line between the network facade and the peer network.
//
// INetwork is what the facade drives (the peer-network node's adapter, or an
// in-memory bus in tests); IFacadeNetworkReceiver is what the network calls
// back, from its own tasks: peer changes from one peer-change task, received
// messages from two receive tasks (immediate and normal deliveries). The
// network never reports the node's own id, hands every received facade
// message as one contiguous chunk (unpacked with
// DataSliceClass::DecodeMessageFromNet) and discards the receiver's errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/message.h"
#include "util/cerrors/error.h"

namespace qc::network {

class IFacadeNetworkReceiver {
 public:
  virtual ~IFacadeNetworkReceiver() = default;
  virtual NetworkTime GetNetworkTime() = 0;
  virtual Error OnPeerConnect(NodeID id, ShardNum shardId, const std::string& ip, int16_t tnsBaseClass) = 0;
  virtual Error OnPeerDisconnect(NodeID id) = 0;
  virtual Error OnReceiveFromPeer(NodeID sender, const Chunk& data) = 0;
};

// The peer table as the facade uses it.
class IProber {
 public:
  virtual ~IProber() = default;
  // Resets the ban time of every pooled peer of the shard.
  virtual void ClearBannedAlives(ShardNum shard) = 0;
};

// The network's debug side (message statistics and the like).
class INetDebug {
 public:
  virtual ~INetDebug() = default;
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
};

}  // namespace qc::network
