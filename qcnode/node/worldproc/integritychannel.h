// The network-integrity channel of the reliable nodes (channel kind 2): its
// context, the join of the channel with the member proofs that keep it to
// reliable nodes of the current round, and the two measurements that tell a
// reliable node whether it sees too few of the world's, or of a shard's,
// reliable nodes to vote.
//
// The context is held by the world context; the facade's and the join's
// callbacks hold it weakly, so one that runs after it is gone does nothing.
// On the node's processing thread; the member verifier answers at once.
#pragma once

#include <memory>
#include <utility>

#include "network/message.h"
#include "node/worldproc/integritychannelrules.h"
#include "node/worldproc/worldnode.h"

namespace qc::node::worldproc {

class IntegrityChContext : public std::enable_shared_from_this<IntegrityChContext> {
 public:
  INodeIntCh* node = nullptr;
  // The joined channel's ticket; the empty ticket while not joined.
  network::TicketID ticket{};
  // The node's view as this context needs it, when the context made it.
  std::shared_ptr<INodeIntCh> ownNode;

  // Registers the join survey (205) and the channel kind's member verifier.
  void InitChannelProtocols(INodeIntCh* n);
  Error JoinIntegrityChannel(RoundNum round);
  void onExpireIntegrityChannelTicket(const network::TicketID& t, network::WaitEvent wev);
  std::pair<types::Bytes, Error> makeIntegrityChannelMemberProof(const network::TicketID& t, network::ChMemberID dna,
                                                          const types::Bytes& envProof, const types::Bytes& oldProof);
  void verifyIntegrityChannelMemberProof(network::ChMemberID dna, const types::Bytes& proof, const types::Bytes& envProof,
                                         const network::FnVerifyAnswer& result);
  Error onReceiveJoinIntegrityChannel(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView msg);
  // (violated, error): "no channel" without a ticket, "channel not ready"
  // without the network's state of it.
  std::pair<bool, Error> IsWorldNetworkIntegrityViolated(RoundNum round);
  std::pair<bool, Error> IsShardNetworkIntegrityViolated(ShardNum shard, RoundNum round);
};

}  // namespace qc::node::worldproc
