/*
 * Joins the committee channels of the node's shard, remembers their tickets and sends consensus
 * messages over those that are connected. A join asks net for a ticket and registers it in
 * committeeChannelTicket; the expiry callback given with that join takes it out again. Sends read
 * the list and ask net for each ticket's state at that moment, so a registered ticket is not
 * necessarily a usable one. The facade's handlers and the join callbacks reach the channel through
 * life_, and initChannelProtocols has to install the handlers before the facade can pass on
 * incoming joins or member checks.
 */
#include "node/localproc/committee/committeechannel.h"

#include <algorithm>

#include "network/msgids.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::node::localproc::committee {

namespace clog = util::clog;

void CommitteeTicketList::RegisterTicket(const TicketID& t, ShardNum shard, RoundNum round) {
  // Finds the first entry not below t, which is either t's own entry or the place to insert it.
  // With tickets 3 and 9 in the list, 5 lands on 9 and is inserted before it. The search relies on
  // the list being sorted.
  auto it = std::lower_bound(entries.begin(), entries.end(), t,
                             [](const Entry& e, const TicketID& k) { return e.Ticket < k; });
  if (it != entries.end() && it->Ticket == t) {
    // Joining again under the same ticket only refreshes shard and round. A second entry would
    // make each broadcast go out twice on that channel.
    it->OptInfo = {shard, round};
    return;
  }
  entries.insert(it, Entry{t, {shard, round}});
}

void CommitteeTicketList::UnregisterTicket(const TicketID& t) {
  // The remaining entries keep their order, which the binary search in RegisterTicket needs. An
  // unknown ticket changes nothing.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.Ticket == t; }),
                entries.end());
}

// Returns copies of the tickets, so a sender can walk the result even if the list changes during
// the sends.
std::vector<TicketID> CommitteeTicketList::GetValidTickets(const std::function<int8_t(const TicketID&)>& state) const {
  std::vector<TicketID> out;
  for (const Entry& e : entries)
    if (state(e.Ticket) == network::CHSTATE_CONNECTED) out.push_back(e.Ticket);
  return out;
}

namespace {

// The channel behind a life token, or none (after a log line) when it is
// gone.
RSCommitteeChannel* ccAlive(const std::weak_ptr<RSCommitteeChannel*>& w, const char* what) {
  // Both tests matter: lock() fails once the token is freed, and *s is null when the destructor
  // has cleared the token while someone still holds a share of it.
  if (std::shared_ptr<RSCommitteeChannel*> s = w.lock(); s && *s) return *s;
  clog::Printf(clog::CL_Channel, clog::L_MINOR_INFO, false, "%s: committee channel is gone\n", what);
  return nullptr;
}

}  // namespace

void RSCommitteeChannel::initChannelProtocols(network::NetFacade& facade) {
  const std::weak_ptr<RSCommitteeChannel*> w = life_;
  facade.SetSurveyHandler(network::msgid::MSG_JOIN_CHANNEL_FOR_COMMITTEE, 20 * types::TimeSecond, 0, false, nullptr,
                          [w](const network::ReplyKey& key, const network::PeerRef& peer, ByteView body) -> Error {
                            RSCommitteeChannel* c = ccAlive(w, "committee channel join");
                            // A survey that comes in after the channel is gone yields an empty
                            // Error, so the facade does not see it as a failure.
                            return c ? c->onReceiveJoinCommitteeChannel(key, peer, body) : Error{};
                          });
  facade.SetPeerMessageHandler(
      network::msgid::MSG_ASK_DECOY_JOIN_FOR_COMMITTEE, 0, true,
      [w](const network::PeerRef& peer, const network::MessagePtr& m, network::NetworkTime) -> Error {
        RSCommitteeChannel* c = ccAlive(w, "committee channel decoy ask");
        return c ? c->onReceiveAskDecoyJoinCommitteeChannel(peer, m) : Error{};
      });
  facade.SetChannelKindTrait(network::CHKIND_RS_COMMITTEE, 0,
                             [w](ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                 network::FnVerifyAnswer answer) {
                               if (RSCommitteeChannel* c = ccAlive(w, "committee channel member check")) {
                                 c->verifyCommitteeChannelMemberProof(dna, proof, envProof, answer);
                               } else if (answer) {
                                 // The check still gets its answer when the channel is gone: the
                                 // member is refused rather than left waiting. answer may be
                                 // empty, hence the test.
                                 answer(false);
                               }
                             });
}

Error RSCommitteeChannel::joinCommitteeChannel(RoundNum round) {
  const std::optional<Address> host = net.GetHost();
  // Having no host or being an observer is not an error; there is simply nothing to join.
  if (!host || host->IsObserverAddress()) return {};
  const ShardNum local = net.GetLocalShard();
  // The node's own shard comes first. If that join fails, the function stops here, so channels of
  // other shards are not closed. A pending join counts as success and does not stop it.
  if (Error err = joinShardRSCommitteeChannel(local, round)) return err;
  const auto [hasSibling, sibling] = net.GetLocalSiblingShard();
  // Of two siblings only the higher-numbered joins both channels. A node in shard 5 with sibling 4
  // joins 5 and 4 and closes nothing; a node in shard 4 with sibling 5 joins 4 and leaves the
  // rest. An error from the sibling's join is dropped, as the own channel is already joined.
  if (hasSibling && sibling < local) {
    (void)joinShardRSCommitteeChannel(sibling, round);
  } else {
    closeNonLocalShardChannels(local);
  }
  return {};
}

Error RSCommitteeChannel::joinShardRSCommitteeChannel(ShardNum shard, RoundNum round) {
  // The seed depends on the shard alone, so nodes joining for the same shard use the same seed in
  // any round.
  const std::string seedText = CommitteeChannelSeed(shard);
  const Bytes seed(seedText.begin(), seedText.end());
  // Decoys are asked for only in the node's own shard; 0 turns them off for a sibling's channel.
  const network::MsgType decoy = shard == net.GetLocalShard() ? network::msgid::MSG_ASK_DECOY_JOIN_FOR_COMMITTEE : 0;
  clog::Printf(clog::CL_Channel, 3, false, "CHL: K[%s] : N[%.2x] : JoinChannel [RSConsensus] : round = %d\n",
               RSCommitteeKindName, net.LogNodeId(), net.GetRound());
  auto [ticket, err] = net.JoinChannel(
      seed, shard, network::msgid::MSG_JOIN_CHANNEL_FOR_COMMITTEE, decoy, network::CHKIND_RS_COMMITTEE, MakeRoundEnvProof(round),
      [w = std::weak_ptr<RSCommitteeChannel*>(life_)](const TicketID& t, ChMemberID dna, const Bytes& envProof,
                                                      const Bytes& oldProof) -> Result<Bytes> {
        RSCommitteeChannel* c = ccAlive(w, "committee channel member proof");
        if (!c) return Error::Text("committee channel is gone");
        return c->makeCommitteeChannelMemberProof(t, dna, envProof, oldProof);
      },
      [w = std::weak_ptr<RSCommitteeChannel*>(life_)](const TicketID& t) {
        if (RSCommitteeChannel* c = ccAlive(w, "committee channel expiry")) c->onExpireCommitteeChannelTicket(t);
      });
  // An earlier request is still open. That is reported as success, but there is no ticket to
  // register yet.
  if (err && err.code() == ErrCodePendingRequest) return {};
  if (!err && !ticket.IsEmpty()) committeeChannelTicket.RegisterTicket(ticket, shard, round);
  return err;
}

void RSCommitteeChannel::closeNonLocalShardChannels(ShardNum shard) {
  // Entries are not erased here, which would upset the loop over the same list. They stay until
  // onExpireCommitteeChannelTicket removes them.
  for (const auto& e : committeeChannelTicket.GetTickets())
    if (e.OptInfo.Shard != shard) (void)net.LeaveChannel(e.Ticket);
}

Result<Bytes> RSCommitteeChannel::makeCommitteeChannelMemberProof(const TicketID&, ChMemberID dna,
                                                                  const Bytes& envProof, const Bytes& oldProof) {
  // Making and verifying pass the same TF_USE_RS_RINGSIGN switch; a change on one side has to be
  // made on the other as well.
  return MakeCommitteeChannelMemberProof(proofs, types::TF_USE_RS_RINGSIGN, dna, envProof, oldProof);
}

void RSCommitteeChannel::verifyCommitteeChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                                           const std::function<void(bool)>& result) {
  VerifyCommitteeChannelMemberProof(proofs, types::TF_USE_RS_RINGSIGN, dna, proof, envProof, result);
}

Error RSCommitteeChannel::onReceiveJoinCommitteeChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                                        ByteView msg) {
  Error err = net.ReceiveJoinChannel(key, peer, msg, makeCommitteeChannelEnvProof());
  // These two codes are ordinary refusals of a join request, so they are not passed on as errors.
  // The decoy handler below drops only the observer code.
  if (err && (err.code() == ErrCodeNotSelectedByTNS || err.code() == ErrCodeNotSupportedByObserver)) return {};
  return err;
}

Error RSCommitteeChannel::onReceiveAskDecoyJoinCommitteeChannel(const network::PeerRef& peer,
                                                                const network::MessagePtr& m) {
  if (!m) return {};
  // The proof is passed as a function, so it is built for the round current when it is called.
  Error err = net.ReceiveAskDecoyJoin(peer, m->Data.View(), [this] { return makeCommitteeChannelEnvProof(); });
  if (err && err.code() == ErrCodeNotSupportedByObserver) return {};
  return err;
}

std::pair<bool, Error> RSCommitteeChannel::broadcastToCommitteeChannel(network::MsgType id,
                                                                       const network::IMarshal* msg) {
  const std::vector<TicketID> usable =
      committeeChannelTicket.GetValidTickets([this](const TicketID& t) { return net.GetChannelState(t); });
  // false means that no channel was tried, which broadcastToCommittee must be able to tell from a
  // send that failed.
  if (usable.empty()) return {false, {}};
  Error last;
  // Each usable ticket is sent to even after an error, and the last result is the one returned: an
  // error on the first of two tickets followed by success on the second gives an empty Error.
  for (const TicketID& t : usable) last = net.BroadcastByTicketIM(t, id, msg);
  return {true, last};
}

Error RSCommitteeChannel::broadcastToCommittee(network::MsgType id, const network::IMarshal* msg) {
  auto [sent, err] = broadcastToCommitteeChannel(id, msg);
  // The shard broadcast replaces the channels only when none is connected. A failed channel send
  // returns its error without falling back.
  if (sent) return err;
  return net.BroadcastIM(id, msg);
}

Error RSCommitteeChannel::queryToCommittee(network::MsgType id, const network::IMarshal* msg,
                                           network::FnOnReturn onReturn, network::FnOnExpire onExpire) {
  const std::vector<TicketID> usable =
      committeeChannelTicket.GetValidTickets([this](const TicketID& t) { return net.GetChannelState(t); });
  if (usable.empty()) return net.SendQuery(id, msg, std::move(onReturn), std::move(onExpire));
  Error last;
  // The callbacks are copied, not moved as in the single query above, because each further ticket
  // needs them too. With two usable channels, both queries carry the same onReturn and onExpire.
  for (const TicketID& t : usable) last = net.SendQueryByTicket(t, id, msg, onReturn, onExpire);
  return last;
}

}  // namespace qc::node::localproc::committee
