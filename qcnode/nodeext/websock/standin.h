// A stand-in node manager on a loopback address, for tests and developers'
// networks: it answers "check-networkid" with a configured network id, and
// every "rpc-notify" with "allow-connect" (allowed, refused, or no answer),
// keeps every message it receives, and can drop its connections or send an
// act to every connected node. Boost stays in the .cpp file.
//
// It relays the throughput test's addresses as a manager does: it keeps the
// last "send-addresses" of every node (known by the node id and memo of its
// "rpc-notify"; a node that reconnects keeps its entry) and answers
// "get-addresses" with "res-get-addresses", the entries of the other nodes
// in the order they first announced, as many as fit in one message the link
// accepts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodeext/websock/addresses.h"
#include "nodeext/websock/websock.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::websock {

class StandInManager {
 public:
  enum class Admission { Allow, Refuse, Silent };
  struct Received {
    std::string act;
    std::string text;  // the whole message
  };
  // The most nodes whose addresses are kept, and the most bytes their
  // entries take together; announcements beyond are not kept.
  static constexpr size_t MaxRelayedNodes = 1024;
  static constexpr size_t MaxRelayedBytes = 8 * MaxManagerMessageBytes;

  StandInManager();
  ~StandInManager();
  StandInManager(const StandInManager&) = delete;
  StandInManager& operator=(const StandInManager&) = delete;

  // Listens on `host` (a loopback address) and `port` (0: any free port).
  Error Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int Port() const;
  // "host:port" for the link's manager address.
  std::string Address() const;

  // The answer to "check-networkid"; absent: no answer.
  void SetNetworkIdAnswer(std::optional<int> id);
  void SetAdmission(Admission a);

  std::vector<Received> Messages() const;
  int CountAct(const std::string& act) const;
  int Connections() const;
  // The address entries kept, in the order the nodes first announced.
  std::vector<AddressesFromNM> Addresses() const;
  // Closes every open connection without a close message.
  void DropConnections();
  // Sends {"Act": act, "Data": dataJson} to every connected node.
  void SendToAll(const std::string& act, const std::string& dataJson);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qc::nodeext::websock
