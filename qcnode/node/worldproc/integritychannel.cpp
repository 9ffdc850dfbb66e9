/*
 * Joins the node to a channel of reliable nodes and measures how many of them it can see there.
 * Setup registers the join handler and the member verifier, a join stores the ticket, and expiry
 * clears it and joins again while the host is still reliable. Members are judged by an environment
 * proof that names a round and a member proof that names an owner. The two measurements look up
 * the network's state by the ticket and compare member counts with the world info's counts of
 * reliable nodes.
 */
#include "node/worldproc/integritychannel.h"

#include "ledger/world/worldinfo.h"
#include "network/protocol/joinchannelctx.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::node::worldproc {

using types::Bytes;
using types::ByteView;

namespace {

constexpr uint64_t icCL = util::clog::CL_Channel.value();

// A missing node or world info counts as not reliable.
bool icReliableAt(INodeIntCh* n, const Address& a, RoundNum r) {
  ledger::world::WorldInfo* wi = n ? n->GetWorldInfo() : nullptr;
  return wi && wi->IsReliableNodeHost(a, r);
}

network::NodeID icNodeId(INodeIntCh* n) {
  network::NetFacade* net = n ? n->GetNetFacade() : nullptr;
  return net ? net->GetID() : network::NodeID{};
}

}  // namespace

void IntegrityChContext::InitChannelProtocols(INodeIntCh* n) {
  ticket = network::TicketID{};
  node = n;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  // Without a facade nothing is registered, though node is already set and the ticket already
  // emptied.
  if (!net) return;
  // Empty unless a shared_ptr already owns this context, in which case lock() would fail in each
  // callback below; so create the context with make_shared before calling this.
  std::weak_ptr<IntegrityChContext> self = weak_from_this();
  net->SetPowSurveyHandler(
      MSG_JOIN_INTEGRITY_CHANNEL, types::TimeDuration(20 * types::TimeSecond.ns), 0, false, nullptr, 0, 0,
      types::TimeDuration(0),
      [](const network::Message& m, int o, const network::PrecheckInfo& info) {
        return network::protocol::DefPrecheckMsgJoinChannel(m, o, info);
      },
      [self](const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg) -> Error {
        if (auto c = self.lock()) return c->onReceiveJoinIntegrityChannel(key, peer, msg);
        return {};
      });
  net->SetChannelKindTrait(INTEGRITY_CHANNEL_KIND, types::TimeDuration(0),
                           [self](network::ChMemberID dna, const Bytes& proof, const Bytes& env,
                                  network::FnVerifyAnswer result) {
                             if (auto c = self.lock()) return c->verifyIntegrityChannelMemberProof(dna, proof, env, result);
                             // The verifier still answers when the context is gone, and the answer
                             // is a refusal.
                             if (result) result(false);
                           });
}

Error IntegrityChContext::JoinIntegrityChannel(RoundNum round) {
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (!host) return util::cerrors::New(util::cerrors::E_NoHost);
  network::NetFacade* net = node->GetNetFacade();
  std::shared_ptr<network::protocol::JoinChannelContext> jc = node->GetJoinChannelContext();
  if (!net || !jc) return Error::Text("no channel context");
  util::clog::Printf(util::clog::CL_Channel, 5, false,
                     "CHL: K[iNTGRTY] : N[%.2x] : JoinIntegrityChannel : addr = %.2x, round = %d, seed = %s\n",
                     icNodeId(node), *host, round, std::string(INTEGRITY_CHANNEL_SEED));
  std::weak_ptr<IntegrityChContext> self = weak_from_this();
  const Bytes seed(INTEGRITY_CHANNEL_SEED.begin(), INTEGRITY_CHANNEL_SEED.end());
  auto [t, err] = jc->JoinChannel(
      seed, net, nullptr, MSG_JOIN_INTEGRITY_CHANNEL, 0, INTEGRITY_CHANNEL_KIND, true, Bytes{},
      makeIntegrityChannelEnvProof(round),
      [self](const network::TicketID& tk, network::ChMemberID dna, const Bytes& env,
             const Bytes& old) -> std::pair<Bytes, Error> {
        if (auto c = self.lock()) return c->makeIntegrityChannelMemberProof(tk, dna, env, old);
        return {Bytes{}, Error::Text("integrity channel is gone")};
      },
      [self](const network::TicketID& tk, network::WaitEvent wev) {
        if (auto c = self.lock()) c->onExpireIntegrityChannelTicket(tk, wev);
      },
      nullptr);
  // A failed join leaves ticket untouched. After an expiry it is empty, so the measurements report
  // no channel and checkAndProcessReliableNode can try again.
  if (err) return err;
  ticket = t;
  return {};
}

void IntegrityChContext::onExpireIntegrityChannelTicket(const network::TicketID&, network::WaitEvent) {
  // Emptied before the join, because a successful join stores its new ticket here; emptying it
  // afterwards would lose that ticket.
  ticket = network::TicketID{};
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (host && icReliableAt(node, *host, node->GetRound())) (void)JoinIntegrityChannel(node->GetRound());
}

std::pair<Bytes, Error> IntegrityChContext::makeIntegrityChannelMemberProof(const network::TicketID& tk,
                                                                            network::ChMemberID dna,
                                                                            const Bytes& envProof,
                                                                            const Bytes& oldProof) {
  // An old proof is kept while it holds and is bound to this member.
  if (IntegrityChannelMemberProofBound(oldProof, dna)) {
    bool ok = false;
    // ok is captured by reference, which works only because the verifier answers before it
    // returns; a later answer would write to a dead local.
    verifyIntegrityChannelMemberProof(dna, oldProof, envProof, [&ok](bool v) { ok = v; });
    if (ok) return {oldProof, {}};
  }
  std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (!host) return {Bytes{}, util::cerrors::New(util::cerrors::E_NoHost)};
  // Qualification is judged at the round in the environment proof, not at the node's present
  // round. ok() is tested first because *round has no value otherwise.
  auto round = decodeIntegrityChannelEnvProof(envProof);
  if (!round.ok() || !icReliableAt(node, *host, *round))
    return {Bytes{}, Error::Text("no qualification @makeIntegrityChannelMemberProof")};
  // Bound to this member by the node's key; a node whose facade holds no key
  // yet presents the address alone, as nodes of an earlier build do.
  Bytes proof = encodeIntegrityChannelMemberProof(*host);
  network::NetFacade* net = node->GetNetFacade();
  auto bound = net ? net->BindChannelMemberProof(proof, tk, dna) : Result<Bytes>(Error::Text("no facade"));
  return {bound.ok() ? std::move(*bound) : std::move(proof), {}};
}

// Answers through result exactly once before returning: false for an undecodable proof, a binding
// to another member or a round other than the node's, else whether the owner is reliable at that
// round. With an empty result nothing is checked.
void IntegrityChContext::verifyIntegrityChannelMemberProof(network::ChMemberID dna, const Bytes& proof,
                                                           const Bytes& envProof, const network::FnVerifyAnswer& result) {
  if (!result) return;
  auto round = decodeIntegrityChannelEnvProof(envProof);
  auto owner = decodeIntegrityChannelMemberProof(proof);
  if (!round.ok() || !owner.ok() || !node) return result(false);
  // A proof bound to a member is good for that member only; an unbound one
  // (made by a node of an earlier build) is still taken.
  if (network::netsub::nodeid::CheckMemberProofBinding(proof, types::AddressSize, IntegrityChannelTicket(), dna) ==
      std::optional<bool>(false)) {
    // Only a definite false ends here; true and an empty optional both go on to the round check.
    return result(false);
  }
  const RoundNum cur = node->GetRound();
  // The rounds must match exactly: an environment proof for round 100 is refused once this node is
  // at 101, even if the owner is reliable at both.
  if (*round == cur) return result(icReliableAt(node, *owner, cur));
  util::clog::Printf(util::clog::CL_Channel, 3, false,
                     "CHL: K[iNTGRTY] : N[%.2x] : verifyIntegrityChannelMemberProof : different round : envRound(%d) "
                     "!= round(%d)\n",
                     icNodeId(node), *round, cur);
  result(false);
}

Error IntegrityChContext::onReceiveJoinIntegrityChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                                        ByteView msg) {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  std::shared_ptr<network::protocol::JoinChannelContext> jc = node ? node->GetJoinChannelContext() : nullptr;
  if (!net || !jc) return {};
  // The environment proof handed over states this node's present round, not one taken from the
  // message.
  return jc->ReceiveJoinChannel(key, net, peer, nullptr, msg, makeIntegrityChannelEnvProof(node->GetRound())).second;
}

std::pair<bool, Error> IntegrityChContext::IsWorldNetworkIntegrityViolated(RoundNum round) {
  if (ticket[0] == 0) return {false, util::cerrors::New(util::cerrors::E_NoChannel)};
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  std::shared_ptr<const network::ExtChannelState> st = net ? net->GetChannelState(ticket) : nullptr;
  if (!st) return {false, util::cerrors::New(util::cerrors::E_ChannelNotReady)};
  const int64_t total = static_cast<int64_t>(node->GetWorldInfo()->GetTotalReliableNodeCount(round));
  return {integrityCountViolated(total, st->MemberCount), {}};
}

// Counts the channel members whose home is the shard, taking each owner's address from its member
// proof, and compares that with the shard's reliable nodes at the round.
std::pair<bool, Error> IntegrityChContext::IsShardNetworkIntegrityViolated(ShardNum shard, RoundNum round) {
  if (ticket[0] == 0) return {false, util::cerrors::New(util::cerrors::E_NoChannel)};
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  std::shared_ptr<const network::ExtChannelState> st = net ? net->GetChannelState(ticket) : nullptr;
  if (!st) return {false, util::cerrors::New(util::cerrors::E_ChannelNotReady)};
  ledger::world::WorldInfo* wi = node->GetWorldInfo();
  // An address's home depends on the shard count, so the count of the judged round is used, not
  // the present one.
  const ShardNum n = wi->GetTotalShardCountAtRound(round);
  int64_t count = 0;
  if (st->EnumMembers)
    (void)st->EnumMembers([&](network::ChMemberID, const network::ChMemberInfo& m, bool) {
      auto a = decodeIntegrityChannelMemberProof(m.GetMemberProof());
      // A member whose proof cannot be decoded is not counted, and n > 0 keeps a zero shard count
      // out of the home calculation.
      if (a.ok() && n > 0 && ledger::world::CalculateHomeShard(*a, n) == shard) ++count;
      return false;
    });
  const int64_t total = static_cast<int64_t>(wi->GetReliableNodeCountAtShard(shard, round));
  return {integrityCountViolated(total, count), {}};
}

}  // namespace qc::node::worldproc
