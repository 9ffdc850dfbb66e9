/*
 * Converts IP addresses between text and raw bytes, with the byte count telling the family.
 * UDPAddr::String builds on IPString, which asks To4 first so that IPv4-mapped addresses print
 * dotted.
 */
#include "network/netsub/prober/peer/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace qc::network::netsub::prober::peer {

std::optional<Bytes> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Bytes(buf, buf + 4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return Bytes(buf, buf + 16);
  return std::nullopt;
}

std::optional<Bytes> To4(ByteView ip) {
  if (ip.size() == 4) return Bytes(ip.begin(), ip.end());
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) return Bytes(ip.begin() + 12, ip.end());
  return std::nullopt;
}

std::string IPString(ByteView ip) {
  if (ip.empty()) return "<nil>";
  char out[INET6_ADDRSTRLEN] = {};
  if (auto v4 = To4(ip)) {
    inet_ntop(AF_INET, v4->data(), out, sizeof out);
    return out;
  }
  if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), out, sizeof out);
    return out;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = "?";
  // Bytes 0x0A and 0xFF give "?0aff".
  for (uint8_t b : ip) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string UDPAddr::String() const {
  const std::string port = std::to_string(Port);
  if (IP.empty()) return ":" + port;
  const std::string host = IPString(IP);
  // Only IPv6 text contains a colon; the brackets keep its last group apart from the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace qc::network::netsub::prober::peer
