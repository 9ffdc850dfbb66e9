// The entry of complete messages into the peer-network node.
//
// serverReceiveCallback filters each message a session manager delivers,
// refreshes the sender's alive time in the peer tables, hands the message to
// the node's command dispatcher and answers a failed command with an error
// message. A message whose SenderID is not the connection's authenticated
// peer (ticket blocks excepted: their SenderID is the ticket) is refused.
// It runs on the managers' message workers, any number at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/udpx/udpx.h"

namespace qc::network::peerxnet::pxnet {

// What the message entry needs of the peer-network node.
class IMessageNode {
 public:
  virtual ~IMessageNode() = default;
  // False until the node has made its peer tables.
  virtual bool HasProber() const = 0;
  virtual bool IsConnected() const = 0;
  virtual netsub::nodeid::NodeID OwnID() const = 0;
  // The shard of a peer in the tables, or none when it is not there.
  virtual std::optional<types::ShardNum> FindPeerShard(const netsub::nodeid::NodeID& id) = 0;
  virtual void ResetAliveTime(const std::string& senderId, types::ShardNum sid) = 0;
  virtual Error HandleMsgEvent(const udpx::ConnPtr& conn, const msgx::Msg& m, pxenv::ThreadRunMode mode) = 0;
};

// Counters of the send-to-peer profile (while TF_PROFILE_SEND_TO_PEER is on).
inline std::mutex MtxServerReceiveCallback;
inline int64_t G_countServerReceiveCallback = 0;
inline int64_t G_countHandleMsgEvent1st = 0;
inline int64_t G_countHandleMsgEvent2nd = 0;

void serverReceiveCallback(IMessageNode& node, const udpx::ConnPtr& uc, const msgx::Msg& m);

}  // namespace qc::network::peerxnet::pxnet
