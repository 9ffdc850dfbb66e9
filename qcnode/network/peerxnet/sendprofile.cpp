/*
 * Turns each sent or received message into a routing-kind key with its length, and adds both to
 * the maps of that side. Sends and receipts share ProfileKeyOf, so one message gets the same key
 * at two nodes of the same shard.
 */
#include "network/peerxnet/sendprofile.h"

#include "network/peerxnet/pxconfig/pxconfig.h"
#include "types/core/switches.h"

namespace qc::network::peerxnet {

std::pair<std::string, int64_t> ProfileKeyOf(const DataSlice& m, ShardNum localShard) {
  auto [kind, name, size] = DebugDecodeMessage(m, localShard);
  const char* prefix = "unknown_";
  switch (kind) {
    case 0: prefix = "intra_"; break;
    case 1: prefix = "inter_"; break;
    case 2: prefix = "1peer_"; break;
    case -1: prefix = "world_"; break;
    default: break;
  }
  return {prefix + name, size};
}

namespace {
// Gives -1 as the shard when the node has no settings, so its messages are still counted.
ShardNum profileShardOf(const netsub::nodeid::NodeID& own) {
  auto cfg = pxconfig::GetNodeConfigById(own);
  return cfg ? cfg->ShardID : -1;
}
}  // namespace

void CountSentMessages(const std::vector<DataSlice>& ms, const netsub::nodeid::NodeID& own) {
  if (!types::TF_PROFILE_SEND_TO_PEER) return;
  const ShardNum shard = profileShardOf(own);
  for (const DataSlice& m : ms) {
    auto [key, size] = ProfileKeyOf(m, shard);
    // Taken per message, so a reader holding the mutex finds count and bytes in step, though
    // perhaps mid-batch.
    std::lock_guard g(MtxSendToPeer);
    G_countSendToPeer[key]++;
    G_sizeSendToPeer[key] += size;
  }
}

void CountReceivedMessage(const Chunk& m, const netsub::nodeid::NodeID& own) {
  if (!types::TF_PROFILE_SEND_TO_PEER) return;
  auto [key, size] = ProfileKeyOf(DataSlice(std::vector<Chunk>{m}), profileShardOf(own));
  std::lock_guard g(MtxOnRecvPeer);
  G_countOnRecvPeer[key]++;
  G_sizeOnRecvPeer[key] += size;
}

}  // namespace qc::network::peerxnet
