// Relay through peers: how a node reaches a peer it has no working session
// with, and how it forwards messages for others.
//
// A relayed message carries a relay part (target, originator, a 16-byte
// duplicate hash and a hop counter). Each relay node forwards it toward the
// target; the target answers with CMD_RELAY_DONE, which travels back along
// the recorded path; every node on that path then remembers the neighbour
// that leads to the target (the memorized relay) and tries it first next
// time.
//
// Safety rules of this implementation:
// - The duplicate hash covers the originator too (target, command,
//   originator, content), so equal messages of different originators are no
//   duplicates of each other.
// - The target accepts a relayed message only when the hash matches what the
//   message claims (its target, command, originator and content) and the
//   originator is a peer it knows; anything else is dropped unannounced.
//   The message keeps its relay part, so handlers can tell that its sender
//   was named by a relay and not authenticated by a session.
// - A delivery notice counts only when it comes from a neighbour that this
//   node handed the message to, for the target the message was for; only
//   then is that neighbour memorized.
// - A send to the memorized relay must succeed; otherwise the memory is
//   dropped and the other relay candidates are tried.
//
// The histories also move on by themselves at every use once a step has
// passed, so they stay bounded in time without the periodic job.
//
// Locks: the histories' mutex is held only around history operations, never
// across a send, a peer-table call or a dial. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/udpx/udpx.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/dupchk/dupchecker.h"

namespace qc::network::peerxnet::pxnet::relay {

using netsub::nodeid::NodeID;
using netsub::prober::peer::Peer;
using netsub::prober::peer::Peers;
using pxenv::ThreadRunMode;
using udpx::ConnPtr;
using DupHash = std::array<uint8_t, 16>;

// How many relay candidates must accept a message, by the hop counter at the
// time of sending.
inline constexpr int relayTransmissionTable[5] = {2, 2, 1, 1, 1};
inline constexpr int8_t MAX_RELAY_DEPTH = 5;
// The most neighbours remembered per relayed message as handed the message.
inline constexpr size_t MAX_RELAY_NEXT_HOPS = 8;

// What the relay needs of its node.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  virtual NodeID OwnID() const = 0;
  virtual types::ShardNum OwnShard() const = 0;
  // True when direct connections are to be ignored (debug forced relay).
  virtual bool ForceRelay() const = 0;
  // The bound connection of a peer (dial state success), or none.
  virtual ConnPtr GetPeerConn(const NodeID& id) = 0;
  // The peer's dial state; an id seen for the first time is recorded as
  // PeerHoleInit.
  virtual udpx::PeerHoleStatus GetPingSent(const NodeID& id) = 0;
  // The connection of the peer, or none after starting a dial.
  virtual ConnPtr GetConnOrDial(const Peer& p) = 0;
  virtual std::optional<Peer> FindPeer(const NodeID& id) = 0;
  // Relay candidates for the target, closest first, connected peers before
  // unconnected ones.
  virtual Peers GetClosestRelayPeers(const NodeID& target) = 0;
  // The sign-of-life of a peer (its shard, or -1 when unknown).
  virtual void ResetAliveTime(const NodeID& id, types::ShardNum sid) = 0;
  virtual void ChangePeerShardIfDiff(const NodeID& id, types::ShardNum sid) = 0;
  // Sends the message on the connection (written out before it returns).
  virtual Error SendOn(const ConnPtr& conn, const msgx::Msg& m) = 0;
  // Runs the message's own handler here, without a connection.
  virtual Error SendCmdEvenSelf(const msgx::Msg& m, ThreadRunMode mode) = 0;
  // The boot node's id (the IPv4 session manager's), zero when unknown.
  virtual NodeID BootNodeID() const = 0;
  // The node's clock (nanoseconds).
  virtual types::LocalTime Now() const = 0;
};

// The content of CMD_RELAY_DONE: 49 bytes.
struct contentRelayDoneNotification {
  DupHash relayMsgHash{};
  NodeID target{};
  int8_t ctr = 0;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  bool operator==(const contentRelayDoneNotification&) const = default;
};

// Counters: 1 messages forwarded for others, 2 relayed messages delivered
// here (0 is never raised).
class RelayStat {
 public:
  void Increase(int index);
  // True on the first call, and later when more than d passed since the last
  // true answer and a counter changed since then.
  bool ReturnTrueAndResetIfElapsed(types::TimeDuration d, types::LocalTime now);
  std::array<uint32_t, 3> GetRelayCounter() const;

 private:
  mutable std::mutex mutex;
  std::array<uint32_t, 3> values{}, previousValues{};
  std::optional<types::LocalTime> last;
};

// The duplicate hash of a message for its target and originator.
DupHash CalculateRelayHash(const msgx::Msg& m, const NodeID& target, const std::string& originator);
// The duplicate hash of a channel message: BLAKE2b-256 of channel hash,
// target and ticket id (cut or zero-padded to 32 bytes), first 16 bytes.
DupHash calcRelayHashFromFastChannelHash(const DupHash& chHash, const NodeID& target, const std::string& ticket);

// What the relay remembers of a relayed message.
struct RelayRecord {
  NodeID Node{};  // the neighbour that handed it here; zero: this node originated it
  int8_t Ctr = 0;
  NodeID Target{};
  std::vector<NodeID> SentTo;  // neighbours this node handed it to
};
// A memorized relay.
struct NodeCtrPair {
  NodeID Node{};
  int8_t Ctr = 0;
};

struct DupHashHasher {
  size_t operator()(const DupHash& h) const;
};
struct NodeIdHasher {
  size_t operator()(const NodeID& id) const;
};

class Relay {
 public:
  explicit Relay(RelayHost& host);

  // The sender of the node's own commands: directly when there is a
  // connection, else through relays.
  Error SendToPeerOrThroughRelay(const Peer* dest, msgx::Msg& m, ThreadRunMode mode);
  // The relay branch of the sender (a destination without a usable
  // connection whose dial was made and did not succeed).
  Error SendThroughRelays(Peer dest, msgx::Msg& m, ThreadRunMode mode);
  // The sender of channel messages; chHash may be absent for a forwarded one.
  Error SendFastChannelMessageThroughRelay(const NodeID* dest, msgx::Msg& m, const DupHash* chHash,
                                           ThreadRunMode mode);

  // True when the relay part was seen before (and records it).
  bool IsDupRelayMsg(const msgx::Msg& m);
  // True when the message was not for this node (forwarded or dropped);
  // false when it is to be handled here (then rewritten as if the originator
  // had sent it).
  bool ResendRelayIfNotDeliveredToTarget(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode,
                                         bool returnToUpdateMySid);
  bool ResendFastChannelRelayIfNotDeliveredToTarget(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode);
  // The first step of every relay-capable handler: true when the handler is
  // done (a duplicate, forwarded or dropped), false to go on with m.
  bool RelayStep(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode, bool returnToUpdateMySid);
  bool FastChannelRelayStep(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode);

  bool SendToMemorizedRelay(const NodeID& target, msgx::Msg& m);
  // As above, never to `prevHop` nor the originator `originator` (raw id).
  bool SendToMemorizedRelay(const NodeID& target, msgx::Msg& m, const NodeID& prevHop, const std::string& originator);
  Error NotifyRelaySuccessToCaller(const ConnPtr& conn, const DupHash& hash, const NodeID& target, int8_t ctr);
  // The CMD_RELAY_DONE handler.
  Error ReceiveNotifyRelaySuccess(const ConnPtr& conn, const msgx::Msg& m);

  void AdvanceTimeRelayMsgHistory();
  void AddRelayOccured(int index) { stat_.Increase(index); }
  void PrintRelayStat();
  const RelayStat& Stat() const { return stat_; }
  // The memorized relay of a target (inspection).
  std::optional<NodeCtrPair> MemorizedRelay(const NodeID& target);

 private:
  msgx::Relay newRelayInfo(const msgx::Msg& m, const NodeID& target, types::ShardNum targetSid) const;
  msgx::Relay newFastChannelRelayInfo(const DupHash& chHash, const NodeID& target, const std::string& ticket) const;
  void stampSender(msgx::Msg& m, std::optional<types::ShardNum> receiverSid) const;
  void noteSentTo(const DupHash& hash, const NodeID& neighbour);
  void forgetMemorizedRelay(const NodeID& target);
  bool verifiedAtTarget(const msgx::Msg& m);
  // Moves both histories on when a step passed (caller holds mtxRelayHistory).
  void advanceLocked(types::LocalTime now);

  RelayHost& host_;
  std::mutex mtxRelayHistory;
  qc::util::dupchk::DuplicationChecker<DupHash, RelayRecord, DupHashHasher> relayMsgHistory;
  qc::util::dupchk::DuplicationChecker<NodeID, NodeCtrPair, NodeIdHasher> relayTargetHistory;
  RelayStat stat_;
  types::LocalTime lastAdvance_ = 0;
};


}  // namespace qc::network::peerxnet::pxnet::relay
