// Set-up shared by the fuzz targets of received commands: a node with its
// tables on a fake-network socket, and connections bound to a proved peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/pxnet_fuzz.h"

namespace qc::network::peerxnet::pxnet::fuzzing {

// A node at FuzzAddr(1) of the network that stops at once.
inline std::unique_ptr<CNode> MakeFuzzNode(FakeNet& net) {
  const auto& k = FuzzKeys();
  auto cfg = std::make_shared<pxconfig::NodeConfig>();
  cfg->NodeID = k.id;
  cfg->ShardID = 0;
  CNode::Init in;
  in.s = SessionMgr::WithSocket(std::move(net.Open(FuzzAddr(1))).value());
  in.cfg = cfg;
  in.pk = k.pk;
  in.sk = k.sk;
  auto node = std::make_unique<CNode>(std::move(in));
  node->InitTables();
  node->StopGrace = std::chrono::milliseconds(0);
  return node;
}

// A connection of the node towards FuzzAddr(last) whose proved peer is `peer`.
inline udpx::ConnPtr FuzzProvedConn(CNode& node, const NodeID& peer, uint8_t last, uint32_t connId) {
  udpx::ConnPtr conn = udpx::UDPConn::Make(&node, FuzzAddr(last), connId);
  conn->PeerNodeId.store(std::make_shared<const NodeID>(peer));
  return conn;
}

}  // namespace qc::network::peerxnet::pxnet::fuzzing
