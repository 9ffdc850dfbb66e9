// Nodes that sent this node a block before they counted as connected.
//
// An entry holds the sender's id and the items recorded with it (one empty
// item per block, by the block handler). The list grows from remote input,
// so it is bounded: at most MAX_EARLY_NODES entries (senders beyond that
// are not recorded until room is made) and MAX_EARLY_ITEMS items per entry
// (later items of a full entry are dropped). Entries keep the order in which
// they were first recorded.
//
// Mu guards Nodes; every operation takes it except GetAbsentEarlyNode, whose
// caller holds it (LockEarlyNode of QcPeers).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "types/core/codec.h"

namespace qc::network::peerxnet::pxnet::qc_peers::earlynode {

using netsub::nodeid::NodeID;

inline constexpr size_t MAX_EARLY_NODES = 1024;
inline constexpr size_t MAX_EARLY_ITEMS = 256;

struct EarlyNode {
  NodeID SenderId{};
  std::vector<types::Bytes> Content;
  bool operator==(const EarlyNode&) const = default;
};

class EarlyNodes {
 public:
  // Appends the items to the sender's entry, or records a new entry at the end.
  void PushNode(const NodeID& id, std::vector<types::Bytes> items = {});
  // Removes and returns the first entry of the id.
  std::optional<EarlyNode> PopNode(const NodeID& id);
  // Caller holds Mu: removes every entry whose id is among `closest` and
  // returns the ids of the others, in list order.
  std::vector<NodeID> GetAbsentEarlyNode(const std::vector<NodeID>& closest);
  void Cleanup();
  // A copy of the entries (inspection).
  std::vector<EarlyNode> Snapshot();
  size_t Len();

  std::shared_mutex Mu;

 private:
  std::vector<EarlyNode> Nodes;  // guarded by Mu
};

}  // namespace qc::network::peerxnet::pxnet::qc_peers::earlynode
