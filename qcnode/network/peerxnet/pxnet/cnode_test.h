// Test helpers of the peer-network node: nodes over the fake network or on
// loopback sockets, and waits.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/run.h"
#include "util/osfile/osfile.h"
#include "util/testsupport/testsupport.h"

namespace qc::network::peerxnet::pxnet::testing {

// The node's files (logs, history, saved peers) of a whole test program go
// to a fresh folder, removed at the end.
class NodeFilesEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<qc::util::testsupport::TempFolder>("pxnode");
    qc::util::osfile::SetWd(dir_->str());
    pxenv::MOTHER_PATH.clear();
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<qc::util::testsupport::TempFolder> dir_;
};

// Polls cond every 10 ms until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct NodeSpec {
  UDPAddr at;        // where the node's socket is (fake network), or 127.0.0.1:0 on loopback
  UDPAddr boot;      // its boot node's address
  std::function<void(CNode&)> configure;
};

// A started node whose IPv4 manager uses `sock`; fresh keys; a short stop
// grace so that tests stop quickly.
inline Result<std::shared_ptr<CNode>> StartTestNode(std::unique_ptr<IDatagramSocket> sock, const UDPAddr& boot,
                                                    std::function<void(CNode&)> configure = nullptr) {
  auto keys = netsub::nodeid::NewNodeID();
  if (!keys.ok()) return keys.error();
  auto cfg = std::make_shared<pxconfig::NodeConfig>();
  cfg->NodeID = keys->id;
  cfg->ShardID = 0;
  RunArgs a;
  a.s = SessionMgr::WithSocket(std::move(sock));
  a.s->MessageWorkers = 3;
  a.cfg = cfg;
  a.pk = keys->pk;
  a.sk = keys->sk;
  a.bootnode = boot;
  a.configure = [configure](CNode& c) {
    c.StopGrace = std::chrono::milliseconds(100);
    if (configure) configure(c);
  };
  return run(std::move(a));
}

// The record through which another node dials `c` at `at`.
inline netsub::prober::peer::Peer RecordAt(const CNode& c, const UDPAddr& at) {
  netsub::prober::peer::Peer p = c.Self();
  p.Endpoint.IP = netsub::prober::peer::IPString(at.IP);
  p.Endpoint.Port = at.Port;
  p.NodeID = p.ID;
  return p;
}

// Stops a node through the registry and waits for it.
inline void StopTestNode(const std::shared_ptr<CNode>& c) {
  if (c) (void)Stop(c->GetNodeID().AsBinStr());
}

}  // namespace qc::network::peerxnet::pxnet::testing
