/*
 * Turns the address and peer records to and from their wire form and carries out the list
 * operations of Peers. A Peer is written as its ID and then a body, and that body begins with the
 * Endpoint2 part; PeerWithoutID goes through the same two body methods without the ID. Reads take
 * the fields in exactly the order in which the writes put them, so both sides of a pair must
 * change together.
 */
#include "network/netsub/prober/peer/peer.h"

#include <cstring>

#include "util/strfmt/strfmt.h"

namespace qc::network::netsub::prober::peer {

Result<bool> IsPrivateIP(std::string_view ip) {
  auto b = ParseIP(ip);
  if (!b) return Error::Text(util::strfmt::Sprintf("invalid IP address: %s", ip));
  auto v4 = To4(*b);
  if (!v4) return false;
  const uint8_t a = (*v4)[0], c = (*v4)[1];
  // The mask keeps the upper four bits of the second byte, so 16 to 31 match: 31 & 0xF0 is 16,
  // while 32 & 0xF0 is 32 and fails.
  return a == 10 || (a == 172 && (c & 0xF0) == 16) || (a == 192 && c == 168);
}

std::string Endpoint::String() const { return IP + ":" + std::to_string(Port); }
std::string Endpoint::StringWithPort(int64_t port) const { return IP + ":" + std::to_string(port); }

UDPAddr Endpoint::ToUDPAddr() const {
  UDPAddr a;
  // A text that does not parse leaves a.IP empty but still sets the port; no error is reported.
  if (auto b = ParseIP(IP)) a.IP = std::move(*b);
  a.Port = Port;
  return a;
}

Error Endpoint::Read(types::ByteReader& r) {
  *this = Endpoint{};
  return types::BinaryReads(r, Port, IP);
}

Error IntAddr::Read(types::ByteReader& r) {
  *this = IntAddr{};
  return types::BinaryReads(r, IPs, Port);
}

void Endpoint2::Clear() { *this = Endpoint2{}; }

Error Endpoint2::Write(types::Writer& w) const {
  if (Error err = types::BinaryWriteOptional(w, NodeID, types::BWriteFn)) return err;
  if (Error err = types::BinaryWrites(w, Endpoint, BootViewAddr, ForwardedPort)) return err;
  return types::BinaryWriteOptional(w, LocalAddr, types::IWriteFn);
}

Error Endpoint2::Read(types::ByteReader& r) {
  Clear();
  if (Error err = types::BinaryReadOptional(r, NodeID, types::BReadFn)) return err;
  if (Error err = types::BinaryReads(r, Endpoint, BootViewAddr, ForwardedPort)) return err;
  return types::BinaryReadOptional(r, LocalAddr, types::IReadFn);
}

std::string Peer::String() const {
  return util::strfmt::Sprintf("N[%.4x]:SID[%d] localEp[%s] ep:[%s]", ID, SID, LocalEpStr, Endpoint.String());
}

Error Peer::writeBodyInfo(types::Writer& w) const {
  if (Error err = Endpoint2::Write(w)) return err;
  return types::BinaryWrites(w, SID, LocalEpStr, FromID, Credit, TnsBaseClass, LastAliveTime);
}

Error Peer::readBodyInfo(types::ByteReader& r) {
  // The whole record is reset, so the ID is saved and put back. Endpoint2::Read alone would clear
  // just the Endpoint2 part and leave an old SID or Credit standing if the read failed early.
  const nodeid::NodeID keep = ID;
  *this = Peer{};
  ID = keep;
  if (Error err = Endpoint2::Read(r)) return err;
  return types::BinaryReads(r, SID, LocalEpStr, FromID, Credit, TnsBaseClass, LastAliveTime);
}

Error Peer::Write(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, ID)) return err;
  return writeBodyInfo(w);
}

Error Peer::Read(types::ByteReader& r) {
  *this = Peer{};
  if (Error err = types::BinaryReads(r, ID)) return err;
  return readBodyInfo(r);
}

Peer& BindIDToPeer(PeerWithoutID& rec, const nodeid::NodeID& id) {
  rec.ID = id;
  return rec;
}

std::optional<Peer> Peers::Find(const nodeid::NodeID& id) const {
  for (const Peer& p : *this)
    if (p.ID == id) return p;
  return std::nullopt;
}

bool Peers::PushIfAbsent(const Peer& p) {
  if (Find(p.ID)) return false;
  push_back(p);
  return true;
}

Peer Peers::PopBack() {
  // The entry is moved out before erase destroys its slot; erase then shifts the remaining entries
  // forward.
  Peer front = std::move(this->front());
  erase(begin());
  return front;
}

void Peers::RemoveId(const nodeid::NodeID& id) {
  std::erase_if(*this, [&](const Peer& p) { return p.ID == id; });
}

std::string Peers::String() const {
  std::string s = "len:" + std::to_string(size());
  for (const Peer& p : *this) s += "[" + p.String() + "]";
  return s;
}

Error Peers::Write(types::Writer& w) const {
  if (Error err = types::WriteCount7(w, size())) return err;
  for (const Peer& p : *this)
    if (Error err = p.Write(w)) return err;
  return {};
}

Error Peers::Read(types::ByteReader& r) {
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  const int64_t left = r.Len();
  // Dividing the bytes left avoids the overflow that count * MinPeerSize could have. With 200
  // bytes left the bound is 200 / 90 = 2, so a count of 3 fails before resize allocates anything.
  // The test for a negative length must come first, as the cast would turn it into a huge bound.
  if (left < 0 || count > static_cast<uint64_t>(left) / MinPeerSize) return Error::Text("read overflow");
  // Fresh records every time: nothing of an earlier content is read over.
  clear();
  resize(static_cast<size_t>(count));
  for (Peer& p : *this)
    if (Error err = p.Read(r)) return err;
  return {};
}

}  // namespace qc::network::netsub::prober::peer
