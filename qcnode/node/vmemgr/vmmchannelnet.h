// The VMM channel's services over the node's real parts: the manager's node
// interface, the world view, the network facade and the node protocol's
// channel-join context.
#pragma once

#include <memory>

#include "network/protocol/joinchannelctx.h"
#include "node/vmemgr/vmmchannel.h"

namespace qc::node::vmemgr {

// Forwards each call to one of three borrowed parts. It owns none of them and uses the pointers
// unchecked, so all three must be set when it is built.
class VmmChannelNet final : public IVmmChannelNet {
 public:
  // All four outlive this record.
  VmmChannelNet(INode* node, network::NetFacade* net, network::protocol::JoinChannelContext* join)
      : node(node), net(net), join(join) {}

  std::optional<Address> GetHost() override { return node->GetHost(); }
  std::optional<types::VSecretKey> GetHostValidateSecretKey() override { return node->GetHostValidateSecretKey(); }
  types::ShardNum GetLocalShard() override { return node->GetLocalShard(); }
  RoundNum GetRound() override { return node->GetRound(); }
  RoundNum GetLatestValidatedRound() override { return node->GetLatestValidatedRound(); }
  // Answers 0 while the node has no world info, so a caller must rule out 0 before dividing by the
  // count or taking a modulo with it.
  types::ShardNum GetShardCount() override {
    IVmWorld* w = node->GetWorldInfo();
    return w ? w->GetShardCount() : 0;
  }
  bool IsContractRunnerNode(const Address& addr, RoundNum round) override {
    return node->IsContractRunnerNode(addr, round);
  }
  // fn runs at most once per request, and gets null when the request ends without an answer, so it
  // must handle null.
  Error RequestAccountValidateKey(const Address& addr, RoundNum round,
                                  std::function<void(const types::VPublicKey*)> fn) override;
  void RequestInProgressVmeResults() override { node->RequestInProgressVmeResults(); }

  // An empty onExpire is allowed and is skipped at expiry. The wait event that comes with the
  // expiry is not passed on.
  std::pair<TicketID, Error> JoinChannel(const Bytes& seed, network::ChannelKind kind, network::MsgType joinId,
                                         network::MsgType decoyId, const Bytes& envProof, FnMakeVmmMemberProof maker,
                                         std::function<void(const TicketID&)> onExpire) override;
  // Returns only the error half of the join context's answer; the first half is dropped.
  Error ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg,
                           const Bytes& envProof) override;

  std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& ticket) override {
    return net->GetChannelState(ticket);
  }
  Error LeaveChannel(const TicketID& ticket) override { return net->LeaveChannel(ticket); }
  Error BroadcastToShardSetIM(const util::bitset::Bitset& dest, network::MsgType id,
                              const network::IMarshal* msg) override {
    return net->BroadcastToShardSetIM(&dest, id, msg);
  }
  Error BroadcastByTicketIM(const TicketID& ticket, network::MsgType id, const network::IMarshal* msg) override {
    return net->BroadcastByTicketIM(ticket, id, msg);
  }
  bool IsSelectedForTask(ByteView task, int divider, bool withExternalPeer) override {
    return net->IsSelectedForTask(task, divider, withExternalPeer);
  }
  network::LocalTime GetLocalTime() override { return net->GetLocalTime(); }
  // sleepNs is in nanoseconds. fn has no result, so the facade is told of success whatever fn did.
  void AddSleepCallback(int64_t sleepNs, std::function<void()> fn) override;

 private:
  INode* node;
  network::NetFacade* net;
  network::protocol::JoinChannelContext* join;
  // A plain counter without a lock, so AddSleepCallback must not run on two threads at once.
  uint64_t sleepSerial = 0;
};

}  // namespace qc::node::vmemgr
