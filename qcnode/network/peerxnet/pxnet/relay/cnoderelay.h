// The relay of a peer-network node: Relay over the node's connection table,
// ping statuses and prober, installed as the node's IRelay.
#pragma once

#include <memory>

#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/relay/relay.h"

namespace qc::network::peerxnet::pxnet::relay {

// Plays two roles at once: the node sees an IRelay, and the Relay held inside sees a RelayHost. A
// send therefore goes from the node through this object into relay_, and comes back through the
// host methods to look up peers and connections. InstallRelay creates it on the heap, so the
// address given to relay_ stays fixed.
class CNodeRelay final : public IRelay, public RelayHost {
 public:
  explicit CNodeRelay(CNode& c);

  // IRelay
  Error SendThroughRelay(CNode& c, Peer dest, msgx::Msg m, ThreadRunMode mode) override;
  bool IsDupRelayMsg(CNode& c, const msgx::Msg& m) override;
  bool ResendRelayIfNotDeliveredToTarget(CNode& c, const udpx::ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode,
                                         bool returnToUpdateMySid) override;
  Error ReceiveNotifyRelaySuccess(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m) override;
  void AddRelayOccured(int index) override { relay_.AddRelayOccured(index); }
  Error SendFastChannelMessageThroughRelay(CNode& c, const NodeID& dest, msgx::Msg& m,
                                           const std::array<uint8_t, 16>* chHash, ThreadRunMode mode) override {
    (void)c;
    // Passes the address of the caller's dest, which is certain to be valid only for the length of
    // this call.
    return relay_.SendFastChannelMessageThroughRelay(&dest, m, chHash, mode);
  }
  bool FastChannelRelayStep(CNode& c, const udpx::ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode) override {
    (void)c;
    return relay_.FastChannelRelayStep(conn, m, mode);
  }

  // RelayHost
  NodeID OwnID() const override;
  types::ShardNum OwnShard() const override;
  bool ForceRelay() const override;
  ConnPtr GetPeerConn(const NodeID& id) override;
  udpx::PeerHoleStatus GetPingSent(const NodeID& id) override;
  ConnPtr GetConnOrDial(const Peer& p) override;
  std::optional<Peer> FindPeer(const NodeID& id) override;
  Peers GetClosestRelayPeers(const NodeID& target) override;
  void ResetAliveTime(const NodeID& id, types::ShardNum sid) override;
  void ChangePeerShardIfDiff(const NodeID& id, types::ShardNum sid) override;
  Error SendOn(const ConnPtr& conn, const msgx::Msg& m) override;
  Error SendCmdEvenSelf(const msgx::Msg& m, ThreadRunMode mode) override;
  NodeID BootNodeID() const override;
  types::LocalTime Now() const override;

  // Gives direct access to the inner relay, which stays owned by this object.
  Relay& Core() { return relay_; }

 private:
  // Not owned. It is declared before relay_ so that it is already bound when relay_ is constructed
  // with this object as its host.
  CNode& c_;
  Relay relay_;
};

// Gives the node its relay.
void InstallRelay(CNode& c);

}  // namespace qc::network::peerxnet::pxnet::relay
