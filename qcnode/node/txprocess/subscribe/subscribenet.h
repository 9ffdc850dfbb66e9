// The subscription context's services over the node's real parts: the
// node through INodeS, its network facade and the node protocol's
// channel-join context.
#pragma once

#include "node/txprocess/nodeview/inodes.h"
#include "node/txprocess/subscribe/subscribectx.h"

namespace qc::node::txprocess::subscribe {

// Plain forwards are written inline here, while methods that check for a missing part or adapt a
// callback are in the .cpp. The node pointer is the only state, so copies would act on the same
// node. The inline methods that go through the facade use it without a null check, so the node
// must have its facade before they are called.
class SubscribeNodeNet final : public ISubscribeNet {
 public:
  // The node outlives this record.
  explicit SubscribeNodeNet(nodeview::INodeS* node) : node(node) {}

  std::optional<types::Address> GetHost() override { return node->GetHost(); }
  Result<types::Bytes> BindChannelMemberProof(const types::Bytes& proof, const TicketID& ticket,
                                              ChMemberID dna) override;
  types::ShardNum GetLocalShard() override { return node->GetLocalShard(); }
  types::RoundNum GetRound() override { return node->GetRound(); }
  bool IsNodeStateReady() override { return node->IsNodeStateReady(); }
  types::IEventProc* GetEventProc() override { return node->GetEventProc(); }
  bool CanPublishAddress(const types::Address& addr) override;
  bool HasAccountAtRound(const types::Address& addr, types::RoundNum round) override;
  types::ShardNum CalculateHomeShard(const types::Address& addr) override;
  // onReturn runs at most once per call. Its nullopt means that no working shard was learned, and
  // the caller then falls back to the home shard.
  Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round,
                                   std::function<void(std::optional<types::ShardNum>)> onReturn) override;
  // The registered handlers keep ctx as a plain pointer, so the context must stay alive for as
  // long as the facade can still deliver messages to them.
  void RegisterSubscribeMessages(SubscribeContext* ctx) override;
  LocalTime GetLocalTime() override { return node->GetNetFacade()->GetLocalTime(); }
  // The ticket is meaningful only when the Error is empty. onExpire may be left empty if the
  // caller does not need to know.
  std::pair<TicketID, Error> JoinChannel(const types::Bytes& seed, const std::vector<types::ShardNum>& region,
                                         bool forceRejoin, const types::Bytes& userData, const types::Bytes& envProof,
                                         network::protocol::FnMakeChannelMemberProof makeProof,
                                         std::function<void(const TicketID&)> onExpire) override;
  Error ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView msg,
                           const types::Bytes& envProof) override;
  // The state is shared and read-only: holding the result keeps that object alive, but it cannot
  // be changed through it.
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& ticket) override {
    return node->GetNetFacade()->GetChannelState(ticket);
  }
  Error LeaveChannel(const TicketID& ticket) override { return node->GetNetFacade()->LeaveChannel(ticket); }
  Error BroadcastByTicketIM(const TicketID& ticket, network::MsgType id, const network::IMarshal* payload) override {
    return node->GetNetFacade()->BroadcastByTicketIM(ticket, id, payload);
  }
  // Unlike the broadcast above, a query has a way back: the answer or the expiry arrives through
  // the two callbacks, which are moved on to the facade.
  Error SendQueryByTicket(const TicketID& ticket, network::MsgType id, const network::IMarshal* payload,
                          network::FnOnReturn onReturn, network::FnOnExpire onExpire) override {
    return node->GetNetFacade()->SendQueryByTicket(ticket, id, payload, std::move(onReturn), std::move(onExpire));
  }
  // The key is of the kind the survey handlers receive, and it ties the answer to its question.
  // SkipReply takes the same key when there is an error to give instead of a payload.
  Error SendAnswer(const network::ReplyKey& key, const network::IMarshal* payload) override {
    return node->GetNetFacade()->SendAnswer(key, payload);
  }
  Error SkipReply(const network::ReplyKey& key, Error err) override {
    return node->GetNetFacade()->SkipReply(key, std::move(err));
  }
  bool IsSelectedForTask(types::ByteView task, int divider, bool withExternalPeer) override {
    return node->GetNetFacade()->IsSelectedForTask(task, divider, withExternalPeer);
  }
  void AddSleepCallback(const std::string& id, int64_t sleepNs, std::function<void()> fn) override;
  // The outcome comes through the callbacks, not from this call. limitNs is in nanoseconds.
  void FindMemProofOfWorkWithinTime(types::ByteView input, uint64_t threshold, int accessCount, int64_t limitNs,
                                    std::function<void(uint64_t, Error)> onResult,
                                    std::function<void()> onExpire) override {
    node->GetNetFacade()->FindMemProofOfWorkWithinTime(input, threshold, accessCount, types::TimeDuration(limitNs),
                                                       std::move(onResult), std::move(onExpire));
  }

 private:
  // Not owned; it is used without a null check.
  nodeview::INodeS* node;
};

}  // namespace qc::node::txprocess::subscribe
