/*
 * Connects the subscription context to the node's ledger, world view, network facade and
 * channel-join context. Account questions go to the local ledger, and shard questions to the world
 * view or to an asynchronous look-up. Registration routes incoming surveys, notifications and
 * member-proof checks into a SubscribeContext, while the two join methods pass the asking and the
 * answering side of a channel join to the join context. Parts are fetched from the node at each
 * call and not kept, so a part the node replaces is picked up by the next call.
 */
#include "node/txprocess/subscribe/subscribenet.h"

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "network/message.h"
#include "network/protocol/protocoldef/querydest.h"

namespace qc::node::txprocess::subscribe {

bool SubscribeNodeNet::CanPublishAddress(const types::Address& addr) {
  // The shared pointer keeps this ledger alive for the whole call, even if the node lets go of it
  // meanwhile. Without a ledger the answer is false.
  auto l = node->GetLocalLedger();
  return l && l->getAccount(addr).second;
}

bool SubscribeNodeNet::HasAccountAtRound(const types::Address& addr, types::RoundNum round) {
  auto l = node->GetLocalLedger();
  // The ledger's result is reduced to whether it has a value, so a caller cannot tell a missing
  // ledger from an account absent at that round.
  return l && l->HasAccountAtRound(addr, round).has_value();
}

types::ShardNum SubscribeNodeNet::CalculateHomeShard(const types::Address& addr) {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  // Without a world view the home shard is computed as if there were a single shard in total.
  return ledger::world::CalculateHomeShard(addr, w ? w->GetTotalShardCount() : 1);
}

Error SubscribeNodeNet::RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round,
                                                   std::function<void(std::optional<types::ShardNum>)> onReturn) {
  // The join continues once: with the reported shard, or with none (the home
  // shard) when the look-up reports nothing or expires.
  auto once = std::make_shared<bool>(false);
  // onReturn is called without a test for an empty function, so the caller must pass one. It can
  // run before this call returns, as it does when the node answers at once.
  return node->RequestAccountWorkingShard(
      addr, round, true,
      [once, onReturn](const network::protocol::ShardRoundPair* ws, bool, network::WaitEvent) -> Error {
        // Both callbacks share this flag, so a repeated answer, or an expiry after an answer,
        // stops here. It is set before onReturn runs, so a callback that leads back here finds it
        // taken.
        if (*once) return {};
        *once = true;
        // Only the shard is handed on and the pair's round is dropped: {4, 8} gives 4, a null pair
        // gives nullopt.
        onReturn(ws ? std::optional<types::ShardNum>(ws->Shard) : std::nullopt);
        return {};
      },
      [once, onReturn](network::WaitEvent) {
        if (*once) return;
        *once = true;
        onReturn(std::nullopt);
      });
}

void SubscribeNodeNet::RegisterSubscribeMessages(SubscribeContext* ctx) {
  network::NetFacade* net = node->GetNetFacade();
  // The node must have its facade by now: without one this returns with no handler registered.
  if (!net) return;
  const types::TimeDuration noLimit(0);
  // Durations are in nanoseconds, so this survey gets 20 seconds and the duplicate search below
  // gets 5.
  net->SetPowSurveyHandler(MSG_JOIN_SUBSCRIBE_CHANNEL, types::TimeDuration(20'000'000'000), 0, false, nullptr, 0, 0,
                           noLimit, network::protocol::DefPrecheckMsgJoinChannel,
                           [ctx](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data) {
                             return ctx->OnReceiveJoinSubscribeChannel(key, peer, data);
                           });
  // The context gives its verdict on a member proof through ret, not as a return value, so it need
  // not have it ready when the call ends.
  net->SetChannelKindTrait(CHKIND_SUBSCRIBE, types::TimeDuration(SUBSCRIBE_CHANNEL_LIFETIME),
                           [ctx](network::ChMemberID dna, const types::Bytes& proof, const types::Bytes& env,
                                 network::FnVerifyAnswer ret) {
                             ctx->VerifySubscribeChannelMemberProof(dna, proof, env, ret);
                           });
  network::DebugChannelToStringMap()[CHKIND_SUBSCRIBE] = subscribeChannelToString;
  net->SetPowSurveyHandler(MSG_FIND_DUP_SUBSCRIBER, types::TimeDuration(5'000'000'000), 0, false, nullptr, 0, 0,
                           noLimit, nullptr,
                           [ctx](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data) {
                             return ctx->OnReceiveFindDuplicateSubscriber(key, peer, data);
                           });
  // Gives the message bytes from offset on, as a view that is valid only while the message lives.
  // An offset equal to the size is accepted and gives an empty view: for 10 bytes, 10 gives an
  // empty payload, while 11 and -1 give nullopt.
  auto payloadAt = [](const network::Message& m, int offset) -> std::optional<types::ByteView> {
    const types::ByteView all = m.Data.View();
    if (offset < 0 || static_cast<size_t>(offset) > all.size()) return std::nullopt;
    return all.subspan(static_cast<size_t>(offset));
  };
  net->SetMessageHandlerTicket(MSG_NOTIFY_SUBSCRIBER, network::St_Stable, true, false,
                               [ctx](const network::MessagePtr& m, const TicketID* ticket) {
                                 return ctx->OnReceiveNotifySubscribers(m->Data.View(), ticket);
                               });
  // The precheck works on the payload alone and does not touch ctx. An offset outside the message
  // counts as a failed check, so the parser never sees it.
  net->SetMessagePropagatePrechecker(MSG_NOTIFY_SUBSCRIBER,
                                     [payloadAt](const network::Message& m, int offset, const network::PrecheckInfo&) {
                                       auto p = payloadAt(m, offset);
                                       return p && SubscribeContext::PrecheckMsgSubscribers(*p);
                                     });
  net->SetMessageHandler(MSG_NOTIFY_SUBSCRIBER_USERMSG, network::St_Stable, true, false,
                         [ctx](const network::MessagePtr& m) {
                           return ctx->OnReceiveNotifySubscriberUserMsg(m->Data.View());
                         });
  net->SetMessagePropagatePrechecker(MSG_NOTIFY_SUBSCRIBER_USERMSG,
                                     [payloadAt](const network::Message& m, int offset, const network::PrecheckInfo&) {
                                       auto p = payloadAt(m, offset);
                                       return p && SubscribeContext::PrecheckMsgSubscriberUserMsg(*p);
                                     });
}

Result<types::Bytes> SubscribeNodeNet::BindChannelMemberProof(const types::Bytes& proof, const TicketID& ticket,
                                                              ChMemberID dna) {
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return Error::Text("no facade");
  return net->BindChannelMemberProof(proof, ticket, dna);
}

std::pair<TicketID, Error> SubscribeNodeNet::JoinChannel(const types::Bytes& seed,
                                                         const std::vector<types::ShardNum>& region, bool forceRejoin,
                                                         const types::Bytes& userData, const types::Bytes& envProof,
                                                         network::protocol::FnMakeChannelMemberProof makeProof,
                                                         std::function<void(const TicketID&)> onExpire) {
  network::protocol::JoinChannelContext* join = node->GetJoinChannelContext();
  network::NetFacade* net = node->GetNetFacade();
  // On failure the ticket is a default one, so callers must look at the Error before using it.
  if (!join || !net) return {TicketID{}, Error::Text("no channel context")};
  auto dest = std::make_shared<network::protocol::protocoldef::QueryDest>(net);
  // Limits the join survey to the shards of the given region.
  dest->ShardSet = network::GetRegion(region);
  // onExpire may be empty, so the wrapper tests it when the ticket expires; the wait event is not
  // passed on.
  return join->JoinChannel(seed, net, dest, MSG_JOIN_SUBSCRIBE_CHANNEL, 0, CHKIND_SUBSCRIBE, forceRejoin, userData,
                           envProof, std::move(makeProof),
                           [onExpire = std::move(onExpire)](const TicketID& t, network::WaitEvent) {
                             if (onExpire) onExpire(t);
                           },
                           nullptr);
}

Error SubscribeNodeNet::ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                           types::ByteView msg, const types::Bytes& envProof) {
  network::protocol::JoinChannelContext* join = node->GetJoinChannelContext();
  if (!join) return Error::Text("no channel context");
  // Only the error half of the join context's result is returned.
  return join->ReceiveJoinChannel(key, node->GetNetFacade(), peer, nullptr, msg, envProof).second;
}

void SubscribeNodeNet::AddSleepCallback(const std::string& id, int64_t sleepNs, std::function<void()> fn) {
  // The facade must exist here. The wrapper drops the callback's argument and reports success,
  // since fn has no result to give.
  node->GetNetFacade()->AddSleepCallback(id, types::TimeDuration(sleepNs), {},
                                         [fn = std::move(fn)](const std::any&) -> Error {
                                           fn();
                                           return {};
                                         });
}

}  // namespace qc::node::txprocess::subscribe
