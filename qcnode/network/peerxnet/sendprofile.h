// Process-wide counts of the messages the network adapters send and hand
// to their facades, by routing kind and message name ("intra_", "inter_",
// "1peer_", "world_" or "unknown_" before the name), with byte totals.
// Written only while TF_PROFILE_SEND_TO_PEER is on; each pair of maps has
// its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "network/message.h"

namespace qc::network::peerxnet {

inline std::mutex MtxSendToPeer;
inline std::map<std::string, int64_t> G_countSendToPeer;  // under MtxSendToPeer
inline std::map<std::string, int64_t> G_sizeSendToPeer;   // under MtxSendToPeer
inline std::mutex MtxOnRecvPeer;
inline std::map<std::string, int64_t> G_countOnRecvPeer;  // under MtxOnRecvPeer
inline std::map<std::string, int64_t> G_sizeOnRecvPeer;   // under MtxOnRecvPeer

// The profile key and size of one facade message, decoded as a node of
// shard localShard sees it.
std::pair<std::string, int64_t> ProfileKeyOf(const DataSlice& m, ShardNum localShard);
// Counts messages on the sent or the received side of the node `own`,
// whose shard is that of its settings (nothing while the switch is off).
void CountSentMessages(const std::vector<DataSlice>& ms, const netsub::nodeid::NodeID& own);
void CountReceivedMessage(const Chunk& m, const netsub::nodeid::NodeID& own);

}  // namespace qc::network::peerxnet
