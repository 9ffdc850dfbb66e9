// The facade's peer record and key hashes.
#include "network/facadedefs.h"

#include <cstring>

namespace qc::network {

namespace {

size_t hashBytes(const uint8_t* p, size_t n) {
  // The keys hashed here are digests or random ids: their first bytes are
  // already uniform.
  uint64_t h = 0;
  std::memcpy(&h, p, n < sizeof(h) ? n : sizeof(h));
  return static_cast<size_t>(h);
}

}  // namespace

size_t digestHash::operator()(const types::Digest& d) const noexcept { return hashBytes(d.data(), d.size()); }
size_t nodeIdHash::operator()(const NodeID& id) const noexcept { return hashBytes(id.data(), id.size()); }
size_t msgKeyHash::operator()(const MsgKey& k) const noexcept { return hashBytes(k.data(), k.size()); }
size_t knockKeyHash::operator()(const knockKey& k) const noexcept {
  return hashBytes(k.data(), 8) ^ (hashBytes(k.data() + 24, 8) * 0x9E3779B97F4A7C15ULL);
}

const NodeID& GetNodeID(const PeerRef& p) { return p ? p->id : EmptyNodeID; }

namespace {
// `word`, a space and the hex of the first four bytes of `id`: made by hand,
// as it is made for every event of the network's loop (no allocation).
std::string sourceName(const char* word, const uint8_t* id) {
  std::string out = word;
  out += ' ';
  for (size_t i = 0; i < 4; ++i) {
    out += "0123456789abcdef"[id[i] >> 4];
    out += "0123456789abcdef"[id[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string PeerSourceName(const PeerRef& p) { return p ? sourceName("peer", p->id.data()) : std::string(); }

std::string TicketSourceName(const TicketID& t) { return sourceName("ticket", t.data()); }

bool NodePIDLess(const PeerRef& a, const PeerRef& b) { return GetNodeID(a) < GetNodeID(b); }

}  // namespace qc::network
