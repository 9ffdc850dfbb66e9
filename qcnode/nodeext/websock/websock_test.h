// Helpers of the link's tests: a node as the link sees it, settings with
// short waits, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "nodeext/websock/websock.h"

namespace qc::nodeext::websock::testing {

using namespace std::chrono_literals;

class FakeManagedNode : public IManagedNode {
 public:
  int index = 3;
  std::string nodeId = "abcd0123";
  NodeStatusFigures status;
  bool detailFails = false;
  int Index() override { return index; }
  std::string NodeIDHex() override { return nodeId; }
  std::string HostMasterPublicKey() override { return "MPUB"; }
  std::string HostNodePublicKey() override { return "NPUB"; }
  NodeStatusFigures NodeStatus() override { return status; }
  PeersFigures Peers() override { return PeersFigures{{"127.0.0.1"}, {1}, {"id"}, {0}, {2}}; }
  std::string ChannelStats() override { return "chan"; }
  std::optional<MessageFigures> MessageStats() override {
    MessageFigures m;
    m.IsPeerNet = true;
    m.Outgoing = {125, 9000};
    m.PXNOutgoing = {30, 40};
    return m;
  }
  bool OnPeerNet() override { return true; }
  std::vector<PacketStatRecord> PacketStats() override { return {PacketStatRecord{"p", 1, 2, 3, 4, 5, 6}}; }
  HostAccountFigures HostAccount(const std::string&) override {
    HostAccountFigures h;
    h.NumGuests = 4;
    return h;
  }
  Result<AccountDetailFigures> HostAccountDetail(const std::string&) override {
    if (detailFails) return Error::Text("no detail");
    return AccountDetailFigures{"1000", 7, 8, 12};
  }
  VoteFigures Votes() override { return VoteFigures{1, 2, "3", "4", 5, 6}; }
  int CountResync() override { return 2; }
  std::chrono::nanoseconds LatestElapsedResync() override { return 3723500ms; }
  std::string TotalTxChainHeight() override { return "99"; }
};

// Short waits so the link's timing rules run in milliseconds.
inline Settings fastSettings(const std::string& addr) {
  Settings s;
  s.addrManager = addr;
  s.termToCheckNetworkId = 20ms;
  s.waitingForCleanUp = 20ms;
  s.waitingForConnectToManager = 20ms;
  s.waitingForReplyFromManager = 50ms;
  s.reconnectWait = 100ms;
  s.handshakeTimeout = 2000ms;
  return s;
}

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Registers `node` with the manager of the current settings (build time
// "bt", network 5) and closes the link again: "allowed=A allow=N" with the
// link's view of the answer, or the link's error.
inline std::string Registration(IManagedNode* node, int rpcPort, int serverPort) {
  ConnectResult r = ConnectToManager(node, rpcPort, serverPort, "bt", 5, 10);
  if (r.err) return r.err.text();
  if (!r.client) return "no link";
  const std::string answer =
      std::string("allowed=") + (r.allowed ? "1" : "0") + " allow=" + std::to_string(r.client->Allow());
  r.client->CloseWebSocket();
  return answer;
}

}  // namespace qc::nodeext::websock::testing
