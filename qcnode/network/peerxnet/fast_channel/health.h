// The node's channel map (TripChannel), the periodic health work over its
// channels, keep-health handling, release requests to external peers, and
// the signed health-change content.
//
// Concurrency: the periodic job and the peer maintenance pass run on their
// own tasks, the receive handlers on the receiving tasks. The map's lock is
// taken before a channel's mtxMI; keep-health messages are sent and timeout
// callbacks called after the map's lock is released; release requests are
// made while it is held, outside mtxMI.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "network/peerxnet/fast_channel/channel.h"
#include "network/peerxnet/fast_track/tickets.h"

namespace qc::network::peerxnet::fast_channel {

using FnTicketTimeout = std::function<void(const nodeid::TicketID&)>;

class TripChannel : public fast_track::Tickets<TicketChannel> {
 public:
  // Warns and closes every peer session of the channel (not for an absent or
  // exiting one); the entries stay.
  void CloseSession(const nodeid::TicketID& tid);
  void SetCallbackForTimeoutTicket(FnTicketTimeout cb);
  // Drops the expiry timer of every channel that is exiting or whose
  // interval has elapsed, then reports each to the timeout callback (when
  // one is set), outside the map's lock.
  void CleanupTimeoutTicket(const nodeid::NodeID& own);
  // Drops every expiry timer and reports each such channel to the timeout
  // callback (when one is set).
  void ClearAllObjTrip();
  // The ticket of every channel that still has its expiry timer.
  std::vector<nodeid::TicketID> GetAllTicketIds();

 private:
  FnTicketTimeout timeoutCallback();
  std::shared_mutex m;
  FnTicketTimeout onTicketTimeout;
};

// A channel peer whose liveness timer expired.
struct RemoveRec {
  TicketChannelPtr Ticket;
  ChMemberID Dna = 0;
};

// A peer of a channel and the connection it is reached on.
struct PeerConnRec {
  TicketChannelPtr Ticket;
  ChMemberID Dna = 0;
  ConnPtr Conn;
};

// Renews the peers' removed connections (RenewRemovedConns), sends
// keep-health messages (with the member digest) to the live peers of every
// initialized channel, gives timers to peers without one, asks expired
// external peers for release, and returns the expired channel peers. With
// `unanswered`, the channel peers on a live connection whose last
// keep-health is CHANNEL_UNANSWERED_HEALTH_TIME old (but not expired) go
// there: they hold no working link to this node.
std::vector<RemoveRec> HealthCheckClosest(ICNode& node, std::vector<PeerConnRec>* unanswered = nullptr);
// The peers of every initialized channel whose connection has become active
// since they were last sent the member list (TakeNewlyReachedPeers).
std::vector<PeerConnRec> NewlyReachedChannelPeers(ICNode& node);
// One keep-health message (own DNA, colour and member digest) on the
// connection: a peer that holds this node without a link takes it.
void SendKeepHealth(TicketChannel& ch, const ConnPtr& conn);
void ExpireMemberHealthStates(ICNode& node);
void AdvanceTimeChannelMessageHistory(ICNode& node);
// A keep-health message of `senderDna` with its colour, received on `conn`.
// Only the peer whose authenticated connection belongs to that DNA counts;
// a peer entry whose connection the session manager removed takes `conn`.
// True when the sender's health changes to alive (it was silent): the
// caller then reports it alive to the channel.
bool KeepHealthOfChannelPeer(const TicketChannelPtr& ch, ChMemberID senderDna, const ConnPtr& conn,
                             ChMemberID senderColor);
// Asks an external peer to release this node (CMD_FC_WARN_DISCONNECT with
// Ask): removed on consent or after CHANNEL_ASK_DISCONNECT_WAIT_TIME without
// an answer; a refusal refreshes the channel's expiry.
void askDisconnectExtChannelPeer(ICNode& node, const TicketChannelPtr& ch, ChMemberID dna, const ConnPtr& conn);

// The signed part of CMD_FC_INFORM_HEALTH_CHANGE. `Seq` is the sender's clock
// when it made the report: with the per-sender order kept by the channel it
// makes a copied report useless once newer reports were seen or the report
// is older than the window.
struct HealthChangeReport {
  ChMemberID Sender = 0;
  nodeid::NodeID SenderNodeId{};
  types::BinData SenderPk;
  ChMemberID Member = 0;
  bool Remove = false;
  int64_t Seq = 0;
  Error Write(types::Writer& w) const {
    return types::BinaryWrites(w, Sender, SenderNodeId, SenderPk, Member, Remove, Seq);
  }
  Error Read(types::ByteReader& r) {
    return types::BinaryReads(r, Sender, SenderNodeId, SenderPk, Member, Remove, Seq);
  }
  bool operator==(const HealthChangeReport&) const = default;
};

// The content of the node's own report about `member`: the signed part (with
// the channel's next own sequence) and its Ed25519 signature by the node key,
// as two byte strings. "sign failure" when signing gives no signature.
Result<Bytes> encodeContentInformFastChannelHealthChange(TicketChannel& ch, const nodeid::NodeID& ownId,
                                                         const Bytes& ownPk, const Bytes& ownSk, ChMemberID member,
                                                         bool remove);
// Reads a report and checks its author: the read error, "invalid sender
// dna" (the DNA is not that of the sender node id in the ticket) or "sign
// verification failure" (key or signature). Neither its time nor its order
// is checked: that is for a leave report carried in a member list.
Result<HealthChangeReport> readContentInformFastChannelHealthChange(const nodeid::TicketID& tid,
                                                                    types::ByteView content);
// Reads and checks a received report: the read error, "invalid sender dna"
// (the DNA is not that of the sender node id in this channel), "sign
// verification failure" (key or signature), or "stale health report" (a
// replay, or a time outside the window). An accepted report's sequence is
// recorded, so the same content is refused the next time.
Result<HealthChangeReport> decodeContentInformFastChannelHealthChange(TicketChannel& ch, types::ByteView content,
                                                                      types::LocalTime now);

}  // namespace qc::network::peerxnet::fast_channel
