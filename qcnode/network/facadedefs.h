// What the network facade shares with its state and its pull gossip (both
// below it): the peer record, the hashes of its keys, the message keys and
// their forward stages, the suspend kinds, the large-data knock key and
// what the pull gossip needs of the facade.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/message.h"
#include "types/core/digest.h"

namespace qc::network {

// One shared record per remote node; compared by identity.
struct nodeIdRec {
  NodeID id{};
  bool disconnected = false;  // under mtxPeers
  bool closed = false;        // under mtxPeers
  const NodeID& GetNodeID() const { return id; }
};
using PeerRef = std::shared_ptr<nodeIdRec>;

inline const NodeID EmptyNodeID{};
// The peer's node id (EmptyNodeID for none).
const NodeID& GetNodeID(const PeerRef& p);
// The peer as the source of counted log lines (util::clog::SourceScope):
// "peer " and the first four bytes of its node id in hex; empty for none.
std::string PeerSourceName(const PeerRef& p);
// A ticket's other end as such a source: "ticket " and its first four bytes.
std::string TicketSourceName(const TicketID& t);
// Peers ordered by their node ids.
bool NodePIDLess(const PeerRef& a, const PeerRef& b);

struct digestHash {
  size_t operator()(const types::Digest& d) const noexcept;
};
struct nodeIdHash {
  size_t operator()(const NodeID& id) const noexcept;
};

// The first 24 bytes of BLAKE2b-256 over a message's encoded form.
using MsgKey = std::array<uint8_t, 24>;
struct msgKeyHash {
  size_t operator()(const MsgKey& k) const noexcept;
};

using msgFwdStage = int8_t;
inline constexpr msgFwdStage arrived = 0;
inline constexpr msgFwdStage gossipStage = 1;
inline constexpr msgFwdStage fullForwardStage = 2;

using SuspendType = uint8_t;
inline constexpr SuspendType St_Stable = 1;
inline constexpr SuspendType St_VmStable = 2;

// A knock sent to a peer for a key (message key, then the peer's node id),
// answered at most once per knock.
using knockKey = std::array<uint8_t, 24 + 32>;
struct knockKeyHash {
  size_t operator()(const knockKey& k) const noexcept;
};

// What the pull gossip needs of its network (the facade implements it;
// called from the gossip's task too).
class IGossipNet {
 public:
  virtual LocalTime GetLocalTime() = 0;
  virtual Result<MessagePtr> MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId) = 0;
  // The own shard's peers (includeTemporary: and the sibling shard's).
  virtual std::vector<PeerRef> GetPeers(bool includeTemporary) = 0;
  // Every peer, the external ones too.
  virtual std::vector<PeerRef> GetAllPeers() = 0;
  virtual Error SendToPeer(const PeerRef& peer, const MessagePtr& m) = 0;
  // Sends already written messages (the pulled copies) to a peer at once;
  // nothing without a network.
  virtual Error SendPulledToPeer(const PeerRef& peer, const std::vector<DataSlice>& data) = 0;
  // Renews a closed peer's place among the remembered closed peers; gives p.
  virtual PeerRef refreshPID(const PeerRef& p) = 0;

 protected:
  ~IGossipNet() = default;
};

}  // namespace qc::network
