/*
 * Keeps the connected ids in a vector that Add and Delete edit through ordered-slice helpers
 * sharing one comparison. Each method holds Mu for its whole body, so a reader sees the list
 * before or after a change, not while it is moved into a helper.
 */
#include "network/peerxnet/pxnet/qc_peers/qc_peers.h"

#include <algorithm>

#include "util/gutil/generic_util.h"

namespace qc::network::peerxnet::pxnet::qc_peers {

namespace {
int qcPeersCmp(const NodeID& a, const NodeID& b) { return netsub::nodeid::NodeIDCompare(&a, &b); }
}  // namespace

void QcPeers::Add(const NodeID& id) {
  std::unique_lock<std::shared_mutex> g(Mu);
  peers = qc::util::gutil::OrderedSliceInsert(std::move(peers), id, qcPeersCmp);
}

void QcPeers::Delete(const NodeID& id) {
  std::unique_lock<std::shared_mutex> g(Mu);
  peers = qc::util::gutil::OrderedSliceDelete(std::move(peers), id, qcPeersCmp);
}

bool QcPeers::IsId(const NodeID& id) {
  std::unique_lock<std::shared_mutex> g(Mu);
  // A linear scan does not depend on sorting, so it also works after Update stored ids in another
  // order.
  return std::find(peers.begin(), peers.end(), id) != peers.end();
}

std::vector<NodeID> QcPeers::GetIds() {
  std::unique_lock<std::shared_mutex> g(Mu);
  return peers;
}

void QcPeers::Update(std::vector<NodeID> ids) {
  std::unique_lock<std::shared_mutex> g(Mu);
  peers = std::move(ids);
}

void QcPeers::Cleanup() {
  std::unique_lock<std::shared_mutex> g(Mu);
  peers.clear();
  early.Cleanup();
}

}  // namespace qc::network::peerxnet::pxnet::qc_peers
