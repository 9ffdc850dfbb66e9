// Address classes of the peer network: local-network and special-purpose
// addresses, the check of usable local addresses, and the machine's own
// local IPv4 addresses.
//
// An address of 4 bytes, or of 16 bytes in IPv4-mapped form, is treated as
// IPv4 (its last four bytes); any other 16-byte address as IPv6; other
// lengths match no list. The lists are fixed when the package starts and
// read without a lock afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::netutil {

using types::ByteView;
using types::Bytes;

// A list of IP networks.
class Netlist {
 public:
  Netlist() = default;
  Netlist(std::initializer_list<const char*> cidrs);
  // Appends the network of a CIDR text; false for a text that does not parse.
  bool Add(std::string_view cidr);
  // True when a network of the list contains the address (of its family).
  bool Contains(ByteView ip) const;

 private:
  struct Net {
    Bytes ip;    // 4 or 16 bytes, already masked
    Bytes mask;  // the same length
  };
  std::vector<Net> nets_;
};

// Loopback, or inside "0.0.0.0/8", 10/8, 172.16/12, 192.168/16 (IPv4) or
// fe80::/10, fc00::/7 (IPv6).
bool IsLAN(ByteView ip);
// Multicast, or inside one of the special-purpose networks.
bool IsSpecialNetwork(ByteView ip);
// No error for a usable local-network address; otherwise, in this order of
// checks: ErrInvalid (not an IP), ErrUnspecified, ErrSpecial, ErrLoopback,
// and ErrLAN for every address outside the local networks (public ones
// included).
Error IsGoodIp(std::string_view ip);
// The addresses among `addrs` that GetLocalIp keeps, as dotted texts.
std::vector<std::string> LocalIpsOf(const std::vector<Bytes>& addrs);
// The machine's interface addresses that pass IsGoodIp and are IPv4, in the
// order the system lists them; empty (after a log line) when the list
// cannot be read.
std::vector<std::string> GetLocalIp();

}  // namespace qc::network::peerxnet::netutil
