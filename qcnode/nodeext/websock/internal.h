// Helpers shared by the link's source files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nodeext/websock/addresses.h"

namespace qc::nodeext::websock {

std::optional<int64_t> parseNewNetworkId(const std::string& text);
std::optional<bool> parseAllowConnect(const std::string& text);
std::string encodeCheckNetworkId(int networkId, const std::string& buildTime, const std::string& memo,
                                 bool useCheckNid);
std::string encodeGuestAddresses(const std::string& host, const std::vector<std::string>& guests);

// What a manager reads of a node's messages: the NodeID and Memo of
// "rpc-notify", and the Host and Guests of "send-addresses" (Memo and NodeID
// left empty). Absent for another act or unreadable data.
std::optional<AddressesFromNM> parseRpcNotifyIdentity(const std::string& text);
std::optional<AddressesFromNM> parseSendAddresses(const std::string& text);
// The entry as it stands in the list of "res-get-addresses" (compact JSON).
std::string encodeAddressesFromNM(const AddressesFromNM& e);
// "res-get-addresses" with the encoded entries (compact JSON), in order: the
// frame of the empty list plus each entry and a comma between two.
std::string encodeResGetAddresses(const std::vector<std::string>& entries);

// An HTTP proxy reached with CONNECT; auth is the Proxy-Authorization value.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string auth;
};
// "http://[user:password@]host[:port]" or "host:port"; port 80 by default.
std::optional<ProxyTarget> parseProxyURL(const std::string& url);
// The proxy for a connection to `managerHost`.
std::optional<ProxyTarget> proxyFor(const std::string& managerHost, const std::optional<std::string>& configured,
                                    const std::function<const char*(const char*)>& env);

}  // namespace qc::nodeext::websock
