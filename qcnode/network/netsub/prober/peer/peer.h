// The records through which the peer network describes a node: where it is
// reached (Endpoint, IntAddr, Endpoint2), who it is and what is known of it
// (Peer, PeerWithoutID), lists of them (Peers) and discovery replies
// (DiscoveredNodes).
//
// Wire forms use the binary codec (types/core/codec.h): fixed-width numbers
// big-endian, texts behind a Count15 length, list counts as Count7, optional
// values behind a presence byte. Every read gives fresh values: nothing of
// what a record held before survives a Read (a failed Read leaves the fields
// read so far and the rest empty). Plain values without locks: whoever keeps
// them guards them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/ip.h"
#include "network/netsub/prober/timepoint/timepoint.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::netsub::prober::peer {

using nodeid::NodeID;
using timepoint::TimePoint;

inline constexpr int64_t MinEndpointSize = 6;
inline constexpr int64_t MinEndpoint2Size = 18;
// The bound that list reads use (the smallest written Peer is 102 bytes).
inline constexpr int64_t MinPeerSize = 90;

// True when ip lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (an
// IPv4-mapped IPv6 form counts as its IPv4 address; other IPv6 addresses
// never do); "invalid IP address: %s" for a text that is not an IP literal.
Result<bool> IsPrivateIP(std::string_view ip);

// A network address: an IP literal (without brackets) and a port.
struct Endpoint {
  std::string IP;
  int32_t Port = 0;

  // "ip:port"; an IPv6 address stands without brackets.
  std::string String() const;
  std::string StringWithPort(int64_t port) const;
  // True when the port is 0 or negative or the IP is empty.
  bool IsEmpty() const { return Port <= 0 || IP.empty(); }
  bool Equal(const Endpoint& o) const { return IP == o.IP && Port == o.Port; }
  bool Equal2(std::string_view ip, int32_t port) const { return IP == ip && Port == port; }
  Result<bool> IsInternalIP() const { return IsPrivateIP(IP); }
  // The IP parsed as a literal (no IP when it does not parse) and the port.
  UDPAddr ToUDPAddr() const;

  // Port first, then the IP text.
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, Port, IP); }
  Error Read(types::ByteReader& r);
  bool operator==(const Endpoint&) const = default;
};

// A node's local addresses and local port.
struct IntAddr {
  std::vector<std::string> IPs;
  int32_t Port = 0;

  Error Write(types::Writer& w) const { return types::BinaryWrites(w, IPs, Port); }
  Error Read(types::ByteReader& r);
  bool operator==(const IntAddr&) const = default;
};

// Everything needed to reach a node.
struct Endpoint2 {
  std::optional<nodeid::NodeID> NodeID;  // absent when unknown
  peer::Endpoint Endpoint;               // where the node is reached
  peer::Endpoint BootViewAddr;           // its address as its boot node saw it
  int32_t ForwardedPort = 0;             // the port mapped on its gateway; 0 none
  std::optional<peer::IntAddr> LocalAddr;

  // No node id or local addresses, both endpoints empty, no forwarded port.
  void Clear();
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  bool operator==(const Endpoint2&) const = default;
};

// What is known of one node.
struct Peer : Endpoint2 {
  nodeid::NodeID ID{};
  types::ShardNum SID = -1;  // -1: none
  std::string LocalEpStr;    // "ip:port" of the last ping or pong marked local
  nodeid::NodeID FromID{};   // the node this record was learnt from
  TimePoint Credit;          // accumulated up time in seconds
  int16_t TnsBaseClass = 0;
  types::TimeDuration LastAliveTime;  // alive time by the sender's timer when listed

  const nodeid::NodeID& GetID() const { return ID; }
  void SetID(const nodeid::NodeID& id) { ID = id; }
  types::ShardNum GetSI() const { return SID; }
  void SetSI(types::ShardNum s) { SID = s; }
  TimePoint GetCredit() const { return Credit; }
  void SetCredit(TimePoint t) { Credit = t; }
  int16_t GetTnsBaseClass() const { return TnsBaseClass; }
  void SetFromID(const nodeid::NodeID& id) { FromID = id; }
  Endpoint2& GetEndpoint2() { return *this; }
  const Endpoint2& GetEndpoint2() const { return *this; }

  // "N[%.4x]:SID[%d] localEp[%s] ep:[%s]".
  std::string String() const;

  // ID, then the body.
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  // Every field but ID.
  Error writeBodyInfo(types::Writer& w) const;
  Error readBodyInfo(types::ByteReader& r);
  bool operator==(const Peer&) const = default;
};

// A Peer whose wire form lacks the ID (the sender's id comes from the
// message envelope); BindIDToPeer makes it a Peer.
struct PeerWithoutID : Peer {
  Error Write(types::Writer& w) const { return writeBodyInfo(w); }
  // The body; the ID is left as it was.
  Error Read(types::ByteReader& r) { return readBodyInfo(r); }
};

// Sets the record's ID and views the same record as a Peer (no copy).
Peer& BindIDToPeer(PeerWithoutID& rec, const nodeid::NodeID& id);

// An ordered list of Peer copies.
struct Peers : std::vector<Peer> {
  using std::vector<Peer>::vector;

  int64_t Len() const { return static_cast<int64_t>(size()); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // A copy of the first entry with that ID.
  std::optional<Peer> Find(const nodeid::NodeID& id) const;
  void PushBack(const Peer& p) { push_back(p); }
  // False (list unchanged) when an entry with the same ID exists.
  bool PushIfAbsent(const Peer& p);
  // Removes and returns the FIRST entry, so that PushBack and PopBack make a
  // first-in first-out queue. The list must not be empty.
  Peer PopBack();
  // Removes every entry with that ID; the others keep their order.
  void RemoveId(const nodeid::NodeID& id);
  // "len:%d" followed by "[%s]" for each entry.
  std::string String() const;

  Error Write(types::Writer& w) const;
  // A count that cannot fit in the bytes left (count x 90) fails with "read
  // overflow" before anything is read; otherwise the list becomes `count`
  // fresh records, read in order (the first error ends the read).
  Error Read(types::ByteReader& r);
};

// A discovery reply: the replying node and the peers it names.
struct DiscoveredNodes {
  Peer Sender;
  peer::Peers Peers;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, Sender, Peers); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, Sender, Peers); }
};

// The JSON form of a peer list (the saved reliable peers): an array of
// objects with the keys NodeID (32 numbers or null), Endpoint, BootViewAddr
// ({IP, Port}), ForwardedPort, LocalAddr ({IPs, Port} or null), ID, SID,
// LocalEpStr, FromID, Credit, TnsBaseClass, LastAliveTime (nanoseconds).
std::string PeersToJSON(const Peers& peers);
// The reverse; a text that is not such a list fails with an error and gives
// no partial list.
Result<Peers> PeersFromJSON(std::string_view text);

}  // namespace qc::network::netsub::prober::peer
