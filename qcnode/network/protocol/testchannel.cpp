/*
 * Runs a per-shard test channel on top of the channel join service. JoinTestChannel passes in an
 * environment proof holding round and shard, plus a callback that makes this node's member proof,
 * a single byte taken from its index. Verification decodes the environment proof, compares it with
 * the node's own shard and round, and applies the same qualification rule to that byte. A
 * successful join stores the ticket that SendTestChannel needs, and the expiry callback clears it
 * again, so a join has to come before a send.
 */
#include "network/protocol/testchannel.h"

#include "types/core/codec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::protocol {

namespace {

// A null facade gives an empty view, so the log calls can pass whatever GetNetFacade() returned.
ByteView tcId(NetFacade* net) { return net ? ByteView(net->GetID().data(), net->GetID().size()) : ByteView(); }

}  // namespace

Error msgTestChannel::Marshal(Writer& w) const { return types::BinaryWriteByteSlice(w, message); }
Error msgTestChannel::Unmarshal(ByteReader& r) { return types::BinaryReadByteSlice(r, message); }

// Round first, then shard: decodeTestChannelEnvProof reads them in this order, so both have to
// change together.
Bytes encodeTestChannelEnvProof(RoundNum round, ShardNum shard) {
  types::Buffer b;
  (void)types::BinaryWrites(b, round, shard);
  return b.Take();
}

std::tuple<RoundNum, ShardNum, Error> decodeTestChannelEnvProof(ByteView b) {
  types::BytesReader r(b);
  RoundNum round = 0;
  ShardNum shard = 0;
  // A failed read returns zeros, which could pass for a real round and shard, so callers have to
  // look at the error first.
  if (Error e = types::BinaryReads(r, round, shard)) return {0, 0, e};
  return {round, shard, Error()};
}

// An index qualifies if one of the last testProofDur rounds, the current one included, has the
// same remainder by testProofMod. With a duration of 3 and a modulus of 10, round 25 looks at 25,
// 24 and 23 and admits remainders 5, 4 and 3. The test i < round keeps round - i at 1 or more, so
// nobody qualifies at round 0.
bool TestChannelQualifies(int index, RoundNum round) {
  // The proof carries only the low byte of the index, so the maker must reduce it in the same way
  // before taking the remainder. Index 300 becomes 44 on both sides; with a modulus of 10, leaving
  // it whole would give 0 here and 4 at the verifier.
  const uint32_t k = static_cast<uint32_t>(index) & 0xFFu;
  for (uint32_t i = 0; i < static_cast<uint32_t>(testProofDur); ++i)
    if (i < round && (round - i) % testProofMod == k % testProofMod) return true;
  return false;
}

Bytes TestChannelContext::makeTestChannelEnvProof(RoundNum round) {
  return encodeTestChannelEnvProof(round, node_->GetLocalShard());
}

std::pair<Bytes, Error> TestChannelContext::makeTestChannelMemberProof(const TicketID&, ChMemberID dna,
                                                                       const Bytes& envProof,
                                                                       const Bytes& oldMemberProof) {
  // An earlier proof is kept while it still verifies against the new environment proof. The
  // verifier calls back before it returns, so ok is final when it is read.
  if (!oldMemberProof.empty()) {
    bool ok = false;
    verifyTestChannelMemberProof(dna, oldMemberProof, envProof, [&](bool r) { ok = r; });
    if (ok) return {oldMemberProof, Error()};
  }
  auto [round, shard, err] = decodeTestChannelEnvProof(envProof);
  (void)shard;
  if (!err && TestChannelQualifies(Index(), round))
    return {Bytes{static_cast<uint8_t>(Index() & 0xFF)}, Error()};
  return {Bytes{}, Error::Text("no qualification @makeTestChannelMemberProof")};
}

// Calls ret exactly once on every path. The empty proof is refused up front because the last line
// reads proof[0].
void TestChannelContext::verifyTestChannelMemberProof(ChMemberID, const Bytes& proof, const Bytes& envProof,
                                                      const std::function<void(bool)>& ret) {
  auto [round, shard, err] = decodeTestChannelEnvProof(envProof);
  if (err || proof.empty()) return ret(false);
  NetFacade* net = node_->GetNetFacade();
  if (shard != node_->GetLocalShard()) {
    clog::Printf(clog::CL_Channel, 3, false,
                 "CHL: K[ATEST] : N[%.2x] : verifyTestChannelMemberProof : different shard : envShard(%d) != shard(%d)\n",
                 tcId(net), shard, node_->GetLocalShard());
    return ret(false);
  }
  const RoundNum cur = node_->GetRound();
  if (round != cur) {
    clog::Printf(clog::CL_Channel, 3, false,
                 "CHL: K[ATEST] : N[%.2x] : verifyTestChannelMemberProof : different round : envRound(%d) != round(%d)\n",
                 tcId(net), round, cur);
    return ret(false);
  }
  ret(TestChannelQualifies(proof[0], cur));
}

Error TestChannelContext::JoinTestChannel(RoundNum round) {
  NetFacade* net = node_->GetNetFacade();
  if (!net || !jct_) return util::cerrors::New(util::cerrors::E_InternalError);
  const ShardNum shard = node_->GetLocalShard();
  // Only the shard number varies, so all nodes of a shard derive the same seed for a channel.
  const std::string seed = util::strfmt::Sprintf("<<TEST_CHANNEL_UPDATE,SHARD:%d>>", shard);
  clog::Printf(clog::CL_Channel, 5, false,
               "CHL: K[ATEST] : N[%.2x] : JoinTestChannel : shard = %d, round = %d, seed = %s\n", tcId(net), shard,
               round, seed);
  auto dest = std::make_shared<protocoldef::QueryDest>(net);
  Bitset set;
  // One more than the highest shard number, so that this shard has a bit too: a maximum of 3 needs
  // bits 0 to 3. A shard outside the range leaves the set empty.
  set.Init(static_cast<int>(net->GetMaxShardNum()) + 1);
  if (shard >= 0 && shard < set.Size()) set.SetAt(shard);
  dest->ShardSet = set;
  // The callbacks hold a weak reference, so a pending join does not keep the context alive. The
  // context has to be owned by a shared_ptr, or lock() would fail each time.
  std::weak_ptr<TestChannelContext> w = weak_from_this();
  auto makeProof = [w](const TicketID& t, ChMemberID dna, const Bytes& env, const Bytes& old) {
    auto c = w.lock();
    if (!c) return std::pair<Bytes, Error>{Bytes{}, Error::Text("test channel context gone")};
    return c->makeTestChannelMemberProof(t, dna, env, old);
  };
  auto onExpire = [w](const TicketID& t, network::WaitEvent) {
    auto c = w.lock();
    if (!c) {
      clog::Printf(clog::CL_Channel, 5, false, "CHL: K[ATEST] : test channel expired after its context was gone\n");
      return;
    }
    // A late expiry of an older ticket must not wipe the ticket of a newer join.
    if (c->ticket_ == t) c->ticket_ = TicketID{};
  };
  auto [t, err] = jct_->JoinChannel(Bytes(seed.begin(), seed.end()), net, dest, msgJoin_, msgAskDecoy_,
                                    network::CHKIND_TEST, true, Bytes{}, makeTestChannelEnvProof(round), makeProof,
                                    onExpire, nullptr);
  if (err) return err;
  // Reached only on success, so a failed join leaves the previous ticket in place.
  ticket_ = t;
  return {};
}

Error TestChannelContext::SendTestChannel(RoundNum round) {
  NetFacade* net = node_->GetNetFacade();
  // A default ticket means that no join is in force. This and the unconnected state below return
  // different codes, so a caller can tell when to join from when to wait.
  if (ticket_ == TicketID{})
    return Error::Coded(util::cerrors::E_NoChannel, "channel ticket not exist @SendTestChannel");
  if (!net) return util::cerrors::New(util::cerrors::E_InternalError);
  auto st = net->GetChannelState(ticket_);
  if (st->State != network::CHSTATE_CONNECTED)
    return Error::Coded(util::cerrors::E_ChannelNotReady, "channel ticket is not ready @SendTestChannel");
  const ByteView tail(ticket_.data() + 1, ticket_.size() - 1);
  clog::Printf(clog::CL_Channel, 5, false,
               "CHL: K[ATEST] : N[%.2x] : SendTestChannel : shard = %d, round = %d, ticket = %.4x, state = %d\n",
               tcId(net), node_->GetLocalShard(), round, tail, st->State);
  msgTestChannel m;
  const std::string text = util::strfmt::Sprintf("ticket = %.4x,#%d,R:%d,From:%.2x", tail, Index(), round, tcId(net));
  m.message.assign(text.begin(), text.end());
  return net->BroadcastByTicketIM(ticket_, msgSend_, &m);
}

}  // namespace qc::network::protocol
