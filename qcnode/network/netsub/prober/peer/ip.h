// IP addresses and UDP addresses of the peer network.
//
// An IP is held as its bytes: 4 for an IPv4 address, 16 for an IPv6 address
// (an IPv4-mapped IPv6 address, ::ffff:a.b.c.d, counts as IPv4 wherever a
// family matters). Plain values; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/core/codec.h"

namespace qc::network::netsub::prober::peer {

using types::ByteView;
using types::Bytes;

// The bytes of an IP literal (IPv4 dotted decimal: 4 bytes; IPv6: 16), or
// none when the text is not an IP literal (no brackets, ports or zones).
std::optional<Bytes> ParseIP(std::string_view text);
// The 4 bytes of an IPv4 or IPv4-mapped address, or none.
std::optional<Bytes> To4(ByteView ip);
// The text of an IP: dotted for IPv4 and IPv4-mapped, RFC 5952 for IPv6;
// "<nil>" for no bytes and "?" followed by hex for another length.
std::string IPString(ByteView ip);

// A UDP address: an IP (possibly empty) and a port.
struct UDPAddr {
  Bytes IP;
  int Port = 0;
  // "ip:port", IPv6 in brackets ("[::1]:30803"); ":port" without an IP.
  std::string String() const;
  bool operator==(const UDPAddr&) const = default;
};

}  // namespace qc::network::netsub::prober::peer
