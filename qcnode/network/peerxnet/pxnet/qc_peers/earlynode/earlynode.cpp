/*
 * Keeps the list of early senders as a plain vector searched linearly by SenderId. PushNode
 * creates or extends an entry, and PopNode or GetAbsentEarlyNode takes entries out, which makes
 * room for new senders. Operations that lock Mu themselves must not be called while it is held,
 * because a shared_mutex is not recursive.
 */
#include "network/peerxnet/pxnet/qc_peers/earlynode/earlynode.h"

#include <algorithm>
#include <set>

namespace qc::network::peerxnet::pxnet::qc_peers::earlynode {

void EarlyNodes::PushNode(const NodeID& id, std::vector<types::Bytes> items) {
  std::unique_lock<std::shared_mutex> g(Mu);
  auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const EarlyNode& n) { return n.SenderId == id; });
  if (it == Nodes.end()) {
    // Only a new sender is refused when the list is full; a recorded one can still gain items.
    if (Nodes.size() >= MAX_EARLY_NODES) return;
    Nodes.push_back(EarlyNode{id, {}});
    it = Nodes.end() - 1;
  }
  for (auto& item : items) {
    if (it->Content.size() >= MAX_EARLY_ITEMS) break;
    it->Content.push_back(std::move(item));
  }
}

std::optional<EarlyNode> EarlyNodes::PopNode(const NodeID& id) {
  std::unique_lock<std::shared_mutex> g(Mu);
  auto it = std::find_if(Nodes.begin(), Nodes.end(), [&](const EarlyNode& n) { return n.SenderId == id; });
  if (it == Nodes.end()) return std::nullopt;
  // Moved out before erase, which shifts later entries over this slot.
  EarlyNode out = std::move(*it);
  Nodes.erase(it);
  return out;
}

std::vector<NodeID> EarlyNodes::GetAbsentEarlyNode(const std::vector<NodeID>& closest) {
  const std::set<NodeID> present(closest.begin(), closest.end());
  std::vector<NodeID> absent;
  // The predicate runs once per entry in list order, so it can collect ids while it filters.
  std::erase_if(Nodes, [&](const EarlyNode& n) {
    if (present.count(n.SenderId) != 0) return true;
    absent.push_back(n.SenderId);
    return false;
  });
  return absent;
}

void EarlyNodes::Cleanup() {
  std::unique_lock<std::shared_mutex> g(Mu);
  Nodes.clear();
}

std::vector<EarlyNode> EarlyNodes::Snapshot() {
  std::unique_lock<std::shared_mutex> g(Mu);
  return Nodes;
}

size_t EarlyNodes::Len() {
  std::unique_lock<std::shared_mutex> g(Mu);
  return Nodes.size();
}

}  // namespace qc::network::peerxnet::pxnet::qc_peers::earlynode
