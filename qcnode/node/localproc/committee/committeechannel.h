// Room node/localproc/committee: the shard's round-state committee channel
// (this header) and the member proofs of its seats (committeeproof.h). It
// includes no other part of node/localproc: the node protocol, the facade,
// the ledger and the world are reached through ICommitteeChannelNet and the
// ICommitteeProof*Env interfaces, which the node core implements. The local
// context owns the channel (RSCommitteeChannel); everything runs on the
// node's processing thread.
//
// The shard's round-state committee channel: every node with a host account
// joins, each round, the fast channel of its shard's committee (kind
// CHKIND_RS_COMMITTEE, seed "<<SHARD:%d:RS COMMITTEE CHANNEL>>") and the
// channel of a lower-numbered sibling shard of a recent split; consensus
// messages go over the usable channels, and fall back to the shard
// broadcast and shard queries when there is none.
//
// The join protocol (join surveys, decoys, answers) belongs to the node
// protocol and the ticket broadcast to the facade; both are reached through
// ICommitteeChannelNet. Everything runs on the node's processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "network/channelstate.h"
#include "network/netfacade.h"
#include "node/commonproc/committee.h"
#include "node/localproc/committee/committeeproof.h"

namespace qc::node::localproc::committee {

using network::TicketID;

// Error codes of the join protocol the channel handles.
inline constexpr int ErrCodeNotSelectedByTNS = 50;
inline constexpr int ErrCodeNotSupportedByObserver = 51;
inline constexpr int ErrCodePendingRequest = 58;

// The proof maker the join protocol calls: (ticket, own member id,
// environment proof, old member proof) -> member proof.
using FnMakeChannelMemberProof =
    std::function<Result<Bytes>(const TicketID& ticket, ChMemberID dna, const Bytes& envProof, const Bytes& oldProof)>;

// What the committee channel uses of the node, its join protocol and its
// facade.
class ICommitteeChannelNet {
 public:
  virtual ~ICommitteeChannelNet() = default;
  virtual std::optional<Address> GetHost() = 0;
  virtual ShardNum GetLocalShard() = 0;
  virtual RoundNum GetRound() = 0;
  virtual std::pair<bool, ShardNum> GetLocalSiblingShard() = 0;
  virtual Bytes LogNodeId() = 0;

  // The node protocol's join (JoinChannelContext): to the shard's region,
  // join id and decoy id (0: none), no forced rejoin, no user data.
  virtual std::pair<TicketID, Error> JoinChannel(const Bytes& seed, ShardNum destShard, network::MsgType joinId,
                                                 network::MsgType decoyId, network::ChannelKind kind,
                                                 const Bytes& envProof, FnMakeChannelMemberProof maker,
                                                 std::function<void(const TicketID&)> onExpire) = 0;
  virtual Error ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg,
                                   const Bytes& envProof) = 0;
  virtual Error ReceiveAskDecoyJoin(const network::PeerRef& peer, ByteView data,
                                    std::function<Bytes()> envProofSource) = 0;

  // The facade's channels.
  virtual int8_t GetChannelState(const TicketID& ticket) = 0;
  virtual Error LeaveChannel(const TicketID& ticket) = 0;
  virtual Error BroadcastByTicketIM(const TicketID& ticket, network::MsgType id, const network::IMarshal* msg) = 0;
  virtual Error BroadcastIM(network::MsgType id, const network::IMarshal* msg) = 0;
  virtual Error SendQuery(network::MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                          network::FnOnExpire onExpire) = 0;
  virtual Error SendQueryByTicket(const TicketID& ticket, network::MsgType id, const network::IMarshal* msg,
                                  network::FnOnReturn onReturn, network::FnOnExpire onExpire) = 0;
};

// The joined committee channels, in ascending byte order of the ticket; one
// entry per ticket, with the shard and round of its latest join.
class CommitteeTicketList {
 public:
  struct Entry {
    TicketID Ticket{};
    commonproc::ShardRoundPair OptInfo;  // shard and round of the latest join
  };
  void RegisterTicket(const TicketID& t, ShardNum shard, RoundNum round);
  void UnregisterTicket(const TicketID& t);
  const std::vector<Entry>& GetTickets() const { return entries; }
  // The entries whose channel is connected, in list order.
  std::vector<TicketID> GetValidTickets(const std::function<int8_t(const TicketID&)>& state) const;

 private:
  std::vector<Entry> entries;
};

class RSCommitteeChannel {
 public:
  // net: the channel's services; proofs: what making and checking member
  // proofs needs.
  RSCommitteeChannel(ICommitteeChannelNet& net, ICommitteeProofMakeEnv& proofs)
      : net(net), proofs(proofs), life_(std::make_shared<RSCommitteeChannel*>(this)) {}
  // The handlers and join callbacks hold the channel weakly: one that runs
  // after the channel is gone only logs.
  ~RSCommitteeChannel() { *life_ = nullptr; }
  RSCommitteeChannel(const RSCommitteeChannel&) = delete;
  RSCommitteeChannel& operator=(const RSCommitteeChannel&) = delete;

  // Registers the join survey (154), the decoy request (155) and the
  // channel kind with its member verifier on the facade.
  void initChannelProtocols(network::NetFacade& facade);

  Error joinCommitteeChannel(RoundNum round);
  Error joinShardRSCommitteeChannel(ShardNum shard, RoundNum round);
  void closeNonLocalShardChannels(ShardNum shard);
  Bytes makeCommitteeChannelEnvProof() { return MakeRoundEnvProof(net.GetRound()); }
  Result<Bytes> makeCommitteeChannelMemberProof(const TicketID& ticket, ChMemberID dna, const Bytes& envProof,
                                                const Bytes& oldProof);
  void verifyCommitteeChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                         const std::function<void(bool)>& result);
  Error onReceiveJoinCommitteeChannel(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg);
  Error onReceiveAskDecoyJoinCommitteeChannel(const network::PeerRef& peer, const network::MessagePtr& m);
  void onExpireCommitteeChannelTicket(const TicketID& ticket) { committeeChannelTicket.UnregisterTicket(ticket); }

  std::pair<bool, Error> broadcastToCommitteeChannel(network::MsgType id, const network::IMarshal* msg);
  Error broadcastToCommittee(network::MsgType id, const network::IMarshal* msg);
  Error queryToCommittee(network::MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                         network::FnOnExpire onExpire);

  CommitteeTicketList committeeChannelTicket;

 private:
  ICommitteeChannelNet& net;
  ICommitteeProofMakeEnv& proofs;
  std::shared_ptr<RSCommitteeChannel*> life_;
};

}  // namespace qc::node::localproc::committee
