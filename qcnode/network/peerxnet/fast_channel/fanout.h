// Channel broadcasts: sending, receiving and passing on.
//
// A member that sends or receives a broadcast passes it on over its own
// links only: to its channel peers and external peers, and through relay to
// peers it cannot reach directly. A receive callback decides per message
// whether it travels on and how: flooded (no parameters), away from its
// source (only Source), or toward goal members along the member trie's
// hypercube (Goals; at most two peers per goal, and only peers closer to the
// goal than this node unless AllowDetour).
//
// Every member drops frames older than 100 s, frames shorter than their
// header, and frames it has seen: a copy of a frame (same hash and time
// stamp) for as long as a frame of its age is taken (the channel's frame
// memory), and the same content under another stamp within 10 s of its
// last sighting (the message history). A member whose frame memory is full
// refuses new frames and counts them. The send and receive operations are
// members of TicketChannel (declared there); this header holds their
// records and the peer selection.
//
// Concurrency: the selection runs under the channel's member lock for
// reading; messages are sent and relayed after every channel lock is
// released. Peer entries are shared, so an entry found under the lock stays
// valid after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "network/peerxnet/fast_channel/chframe.h"
#include "network/peerxnet/fast_channel/members.h"
#include "util/bitset/bitset.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::fast_channel {

// The most peers chosen per goal of a directed dispatch.
inline constexpr int CHANNEL_DISPATCH_LIMIT_PER_GOAL = 2;
// The own distance to a goal whose distance cannot be computed.
inline constexpr int CHANNEL_DISPATCH_UNKNOWN_DISTANCE = 9999999;
// A balanced send stops at this balance; a receive stops at its negative bound.
inline constexpr int8_t CHANNEL_MSG_BALANCE_SEND_LIMIT = 10;
inline constexpr int8_t CHANNEL_MSG_BALANCE_RECV_LIMIT = -100;

// How a received message travels on.
struct DispatchParam {
  std::optional<std::vector<ChMemberID>> Goals;
  std::optional<ChMemberID> Source;
  bool AllowDetour = false;
};

class TicketChannel;

// The receive callback of a command: (channel, frame content) ->
// (forwarding parameters or none, go on).
using FnChannelReceive = std::function<std::pair<std::optional<DispatchParam>, bool>(TicketChannel&, const DataSlice&)>;

// The targets of one dispatch: connections to send on, connections held back
// as unbalanced, node ids to reach through relay.
struct PeerConnLists {
  std::vector<ConnPtr> list;
  std::vector<ConnPtr> ubList;
  std::vector<nodeid::NodeID> noConnList;
};

struct dnaIntPair {
  ChMemberID dna = 0;
  int dist = 0;
  ChannelPeerPtr peer;
};

// The balance rule: with countMsgBalance, a peer at the send limit is held
// back (ubList); otherwise its connection is a target, and with
// countMsgBalance its balance rises by 1.
void applyMsgBalanceRule(ChannelPeer& p, bool countMsgBalance, PeerConnLists& out);

// The peer selection of one directed dispatch over a member trie.
class channelPeerSelector {
 public:
  using PosMap = std::map<ChMemberID, std::optional<qc::util::bitset::Bitset>>;

  // Places the own DNA, each listed DNA (a DNA that is not a member stands
  // for the closest member) and every candidate (channel peers with a
  // connection, then all external peers) in the trie. "internal memberList
  // error" when a listed DNA cannot be placed (an empty trie). Caller holds
  // the member lock.
  Error init(MemberInfoTrie& trie, ChMemberID own, const ChannelPeers& chPeers, const ChannelPeers& extPeers,
             const std::vector<ChMemberID>& dnas);
  // Toward each goal in turn: candidates closer to the goal than this node
  // (any candidate with allowDetour), nearest first when there are more than
  // the limit, each candidate once; the selection ends when a goal's count
  // reaches min(limitPerGoal, candidates). A goal that the message already
  // came closer to (from a peer nearer than this node) is skipped unless
  // allowDetour. `cb` returns true to stop.
  void collectLimitedChannelPeersToward(const qc::util::bitset::Bitset* from, const std::vector<ChMemberID>& goals,
                                        int limitPerGoal, bool allowDetour,
                                        const std::function<bool(const ChannelPeerPtr&)>& cb);
  // Candidates at least as far from the source as this node (every
  // candidate when the source has no position).
  void collectChannelPeersAwayFrom(ChMemberID src, const std::function<bool(const ChannelPeerPtr&)>& cb);

  const qc::util::bitset::Bitset* posOf(ChMemberID dna) const;

  std::optional<qc::util::bitset::Bitset> myPos;
  PosMap posMap;
  std::vector<dnaIntPair> peerDistList;
};

}  // namespace qc::network::peerxnet::fast_channel
