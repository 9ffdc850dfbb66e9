// The runner's link to the node manager: the network-id check before the
// node is made, the admission once its RPC port is open, and the periodic
// status report. The WebSocket link of the node-manager package implements
// it; a developer network runs without a manager (DevnetManagerLink).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::run::qcnode_tn::qcnode::runner {

// Answers of CheckNetworkId.
inline constexpr int64_t NETID_SAME = -1;
inline constexpr int64_t NETID_INVALID_BUILD = -2;
inline constexpr int64_t NETID_NO_ANSWER = -4;

class INodeManagerLink {
 public:
  virtual ~INodeManagerLink() = default;
  // > 0: the network id to use; -1: the offered one stands; -2: the build
  // time is not served; anything else: no check possible.
  virtual int64_t CheckNetworkId(const std::string& buildtime, int64_t net, int timeoutSec, bool reconnect) = 0;
  // Connects and asks for admission; `admitted` tells the answer.
  virtual Error ConnectToManager(node::Node* node, int rpcPort, int udpPort, const std::string& buildtime,
                                 int64_t networkId, int timeoutSec, bool& admitted) = 0;
  virtual void SendWebSocketInfo(node::Node* node) = 0;
  // The throughput test's address lists: announces this node's host and the
  // guests made for the test, and asks for the other nodes' accounts (the
  // answer arrives on the link's own task). A link without a manager has
  // none to give.
  virtual Error SendGuestAddresses(const std::string& host, const std::vector<std::string>& guests) {
    (void)host;
    (void)guests;
    return Error::Text("no node manager");
  }
  virtual Error GetAddresses() { return Error::Text("no node manager"); }
  // The manager's address as the link dials it, for the operator's
  // messages; empty for a link without a manager.
  virtual std::string Where() const { return ""; }
  // Ends the link's tasks; also called when no connection was made.
  virtual void Close() = 0;
};

// Where the link connects: the `addrman` and `memo` values, or those of the
// start export that replace them.
struct ManagerAddress {
  std::string addrman;
  std::string memo;
};
using ManagerLinkFactory = std::function<std::unique_ptr<INodeManagerLink>(const ManagerAddress&)>;

// The link a run uses: the factory set here, or none (the run then cannot
// check its network and gives up, as with a manager that does not answer).
void SetManagerLinkFactory(ManagerLinkFactory f);
std::unique_ptr<INodeManagerLink> NewManagerLink(const ManagerAddress& where);

// A developer network without a manager: the offered network id stands and
// the node is admitted; no reports are sent.
class DevnetManagerLink final : public INodeManagerLink {
 public:
  int64_t CheckNetworkId(const std::string&, int64_t, int, bool) override { return NETID_SAME; }
  Error ConnectToManager(node::Node*, int, int, const std::string&, int64_t, int, bool& admitted) override {
    admitted = true;
    return {};
  }
  void SendWebSocketInfo(node::Node*) override {}
  void Close() override {}
};

}  // namespace qc::run::qcnode_tn::qcnode::runner
