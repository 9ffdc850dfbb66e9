// Test helpers of the peer tables: ids with a chosen first byte (and so a
// chosen distance to the own id), peers, and a Prober on a fake clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/netsub/prober/prober.h"
#include "network/netsub/prober/ptimer/fakeclock_test.h"

namespace qc::network::netsub::prober::testing {

// Byte 0 is `first`; bytes 28 to 31 hold n (big-endian), byte 1 the tag.
inline NodeID MakeID(uint8_t first, uint32_t n, uint8_t tag = 0) {
  NodeID id{};
  id[0] = first;
  id[1] = tag;
  id[28] = static_cast<uint8_t>(n >> 24);
  id[29] = static_cast<uint8_t>(n >> 16);
  id[30] = static_cast<uint8_t>(n >> 8);
  id[31] = static_cast<uint8_t>(n);
  return id;
}

// The own id of the fixtures: byte 0 is 0x80, so a peer whose byte 0 is
// 0x80 is at distance 16, 0x00 at 0, 0xC0 at 1, 0xA0 at 2, 0x90 at 3, ...
inline NodeID OwnID() { return MakeID(0x80, 0, 0xEE); }
// The first byte of an id at distance d (0 to 7, or 16) from OwnID.
inline uint8_t FirstByteAt(int d) { return d == 16 ? 0x80 : static_cast<uint8_t>(0x80 ^ (0x80 >> d)); }

inline Peer MakePeer(const NodeID& id, ShardNum sid, std::string ip = "10.0.0.1", int32_t port = 30803) {
  Peer p;
  p.ID = id;
  p.NodeID = id;
  p.SID = sid;
  p.Endpoint = {std::move(ip), port};
  return p;
}

// A Prober for OwnID in shard `mySid`, on a fake clock.
struct Tables {
  ptimer::testing::FakeClock clock;
  std::shared_ptr<SelfRecord> self;
  std::shared_ptr<Prober> p;

  explicit Tables(ShardNum mySid = 0) {
    Peer me = MakePeer(OwnID(), mySid, "198.51.100.7", 30803);
    me.LocalEpStr = "192.168.1.7:30803";
    self = std::make_shared<SelfRecord>(me);
    p = NewProber(self);
  }
  // Files a peer and gives it a sign of life now.
  uint16_t AddAlive(const NodeID& id, ShardNum sid) {
    p->Timer()->ResetAliveTime(id.AsBinStr(), sid);
    return p->Update(MakePeer(id, sid));
  }
};

inline std::vector<NodeID> IDsOf(const Peers& l) {
  std::vector<NodeID> out;
  for (const auto& q : l) out.push_back(q.ID);
  return out;
}

}  // namespace qc::network::netsub::prober::testing
