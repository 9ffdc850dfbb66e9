// The address lists of the throughput test: what the node manager keeps of
// each node ("rpc-notify" and "send-addresses") and hands out again
// ("res-get-addresses").
#pragma once

#include <string>
#include <vector>

namespace qc::nodeext::websock {

// One node's entry of "res-get-addresses".
struct AddressesFromNM {
  std::string Memo;
  std::string NodeID;
  std::string Host;
  std::vector<std::string> Guests;
  bool operator==(const AddressesFromNM&) const = default;
};

}  // namespace qc::nodeext::websock
