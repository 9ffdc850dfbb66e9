// The node's record of the peers that count as connected: the ids the
// adapter reported to the network facade as connected, kept in ascending
// byte order without duplicates, and the early-node list of senders that
// were not connected yet.
//
// Lock order: Mu before the early list's lock (Cleanup); nothing takes them
// the other way. All operations take their lock exclusively.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "network/peerxnet/pxnet/qc_peers/earlynode/earlynode.h"

namespace qc::network::peerxnet::pxnet::qc_peers {

using earlynode::EarlyNode;
using netsub::nodeid::NodeID;

class QcPeers {
 public:
  void Add(const NodeID& id);
  void Delete(const NodeID& id);
  bool IsId(const NodeID& id);
  std::vector<NodeID> GetIds();
  // Replaces the list with `ids`, in the given order.
  void Update(std::vector<NodeID> ids);
  // Empties the ids, then the early list.
  void Cleanup();

  void PushEarlyNode(const NodeID& id, std::vector<types::Bytes> items = {}) { early.PushNode(id, std::move(items)); }
  std::optional<EarlyNode> PopEarlyNode(const NodeID& id) { return early.PopNode(id); }
  void LockEarlyNode() { early.Mu.lock(); }
  void UnlockEarlyNode() { early.Mu.unlock(); }
  // Caller holds the early lock.
  std::vector<NodeID> GetAbsentEarlyNode(const std::vector<NodeID>& closest) {
    return early.GetAbsentEarlyNode(closest);
  }
  earlynode::EarlyNodes& Early() { return early; }

  std::shared_mutex Mu;

 private:
  std::vector<NodeID> peers;  // guarded by Mu
  earlynode::EarlyNodes early;
};

}  // namespace qc::network::peerxnet::pxnet::qc_peers
