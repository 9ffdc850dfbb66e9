/*
 * Sorts IP addresses into local, special-purpose and other ones, and uses this to pick out the
 * machine's own local IPv4 addresses. The class checks first bring an address to family form, so
 * an IPv4-mapped address is held against the IPv4 lists. GetLocalIp copies the system's interface
 * addresses into raw bytes and passes them to LocalIpsOf, which filters them through IsGoodIp. The
 * four constant lists are the only shared state and are not changed here after construction.
 */
#include "network/peerxnet/netutil/netutil.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "network/netsub/prober/peer/ip.h"
#include "network/peerxnet/pxerrors/pxerrors.h"
#include "util/clog/clog.h"

namespace qc::network::peerxnet::netutil {

namespace peer = qc::network::netsub::prober::peer;

namespace {

// The address in the family form the lists use: 4 bytes for IPv4 and
// IPv4-mapped, 16 for other IPv6; empty for any other length.
Bytes familyForm(ByteView ip) {
  if (auto v4 = peer::To4(ip)) return *v4;
  if (ip.size() == 16) return Bytes(ip.begin(), ip.end());
  return {};
}

bool isLoopback(const Bytes& a) {
  if (a.size() == 4) return a[0] == 127;
  if (a.size() == 16) {
    for (int i = 0; i < 15; ++i)
      if (a[static_cast<size_t>(i)]) return false;
    return a[15] == 1;
  }
  return false;
}
bool isMulticast(const Bytes& a) {
  // The top four bits 1110 cover first bytes 224 (0xE0) to 239 (0xEF).
  if (a.size() == 4) return (a[0] & 0xF0) == 0xE0;
  return a.size() == 16 && a[0] == 0xFF;
}
bool isUnspecified(const Bytes& a) {
  // familyForm gives an empty result for an unsupported length; without this check the loop would
  // find no set byte and call it unspecified.
  if (a.empty()) return false;
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

const Netlist lan4{"0.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
const Netlist lan6{"fe80::/10", "fc00::/7"};
const Netlist special4{"192.0.0.0/29",    "192.0.0.9/32",   "192.0.0.170/32",  "192.0.0.171/32", "192.0.2.0/24",
                       "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24", "192.175.48.0/24", "198.18.0.0/15",
                       "198.51.100.0/24", "203.0.113.0/24", "255.255.255.255/32"};
const Netlist special6{"100::/64",     "2001::/32",    "2001:1::1/128", "2001:2::/48", "2001:3::/32", "2001:4:112::/48",
                       "2001:5::/32",  "2001:10::/28", "2001:20::/28",  "2001:db8::/32", "2002::/16"};

bool inLists(ByteView ip, const Netlist& v4, const Netlist& v6) {
  const Bytes a = familyForm(ip);
  if (a.size() == 4) return v4.Contains(a);
  if (a.size() == 16) return v6.Contains(a);
  return false;
}

}  // namespace

Netlist::Netlist(std::initializer_list<const char*> cidrs) {
  // The lists are fixed texts that all parse (the tests check members of each).
  for (const char* c : cidrs) (void)Add(c);
}

bool Netlist::Add(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto ip = peer::ParseIP(cidr.substr(0, slash));
  if (!ip) return false;
  int bits = 0;
  const std::string_view b = cidr.substr(slash + 1);
  // Three digits at most keep bits at 999 or below, so the sum cannot overflow before the range
  // check.
  if (b.empty() || b.size() > 3) return false;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(ip->size()) * 8) return false;
  Net n{*ip, Bytes(ip->size(), 0)};
  for (size_t i = 0; i < n.mask.size(); ++i) {
    const int left = bits - static_cast<int>(8 * i);
    n.mask[i] = left >= 8 ? 0xFF : (left <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - left)));
    n.ip[i] &= n.mask[i];
  }
  nets_.push_back(std::move(n));
  return true;
}

bool Netlist::Contains(ByteView ip) const {
  for (const Net& n : nets_) {
    // Lengths must agree, so a mapped address has to be cut to 4 bytes before it can match an IPv4
    // network; inLists does that.
    if (n.ip.size() != ip.size()) continue;
    bool in = true;
    for (size_t i = 0; i < ip.size() && in; ++i) in = (ip[i] & n.mask[i]) == n.ip[i];
    if (in) return true;
  }
  return false;
}

bool IsLAN(ByteView ip) {
  if (isLoopback(familyForm(ip))) return true;
  return inLists(ip, lan4, lan6);
}

bool IsSpecialNetwork(ByteView ip) {
  if (isMulticast(familyForm(ip))) return true;
  return inLists(ip, special4, special6);
}

Error IsGoodIp(std::string_view text) {
  auto ip = peer::ParseIP(text);
  if (!ip) return pxerrors::ErrInvalid;
  const Bytes a = familyForm(*ip);
  if (isUnspecified(a)) return pxerrors::ErrUnspecified;
  if (IsSpecialNetwork(*ip)) return pxerrors::ErrSpecial;
  // IsLAN is true for loopback as well, so loopback has to be turned away first.
  if (isLoopback(a)) return pxerrors::ErrLoopback;
  if (IsLAN(*ip)) return {};
  return pxerrors::ErrLAN;
}

std::vector<std::string> LocalIpsOf(const std::vector<Bytes>& addrs) {
  std::vector<std::string> out;
  for (const Bytes& a : addrs) {
    const std::string text = peer::IPString(a);
    // A set Error means the address is not a usable local one.
    if (IsGoodIp(text)) continue;
    // Local IPv6 such as fe80::1 passes IsGoodIp but has no 4-byte form, so it is dropped here.
    if (auto v4 = peer::To4(a)) out.push_back(peer::IPString(*v4));
  }
  return out;
}

std::vector<std::string> GetLocalIp() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    qc::util::clog::Printf(qc::util::clog::CL_Main, 1, false, "Could not get net.InterfaceAddrs(). %s\n",
                           std::strerror(errno));
    return {};
  }
  std::vector<Bytes> addrs;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&s->sin_addr);
      // The address is in network byte order, so its bytes are already in textual order. They are
      // copied because the list is freed before LocalIpsOf runs.
      addrs.emplace_back(p, p + 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
      addrs.emplace_back(p, p + 16);
    }
  }
  ::freeifaddrs(list);
  return LocalIpsOf(addrs);
}

}  // namespace qc::network::peerxnet::netutil
