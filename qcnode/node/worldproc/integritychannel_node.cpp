/*
 * Ties the world context to the integrity channel and handles notices that a host has moved to
 * another shard. A move notice carries a proof that the receiver checks against the shard's
 * validated round state, or holds until that state arrives. The host's reliability at a round
 * decides whether the node joins the channel or leaves it. The shard integrity question combines
 * what the channel shows with the shard's lag in the world round state.
 */
#include "node/worldproc/integritychannel_node.h"

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/worldproc/worldsyncrules.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc {

namespace {

constexpr uint64_t icnShard = util::clog::CL_Shard.value();

// The world node as the integrity channel sees it.
class icnNodeIntCh final : public INodeIntCh {
 public:
  explicit icnNodeIntCh(INodeW* n) : n_(n) {}
  std::optional<Address> GetHost() override { return n_->GetHost(); }
  std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() override { return n_->GetJoinChannelContext(); }
  ShardNum GetLocalShard() override { return n_->GetLocalShard(); }
  network::NetFacade* GetNetFacade() override { return n_->GetNetFacade(); }
  RoundNum GetRound() override { return n_->GetRound(); }
  ledger::world::WorldInfo* GetWorldInfo() override { return n_->GetWorldInfo(); }

 private:
  INodeW* n_;
};

}  // namespace

// ---- 203

Error msgNotifyCompleteMoveShard::Marshal(types::Writer& w) const {
  if (Error e = types::BinaryWrites(w, host, shard, round)) return e;
  if (addrProof) return addrProof->Write(w);
  // The reader expects a proof every time, so a missing one is written as an empty proof.
  return types::MerkleProof{}.Write(w);
}

Error msgNotifyCompleteMoveShard::Unmarshal(types::ByteReader& r) {
  if (Error e = types::BinaryReads(r, host, shard, round)) return e;
  addrProof = std::make_shared<types::MerkleProof>();
  return addrProof->Read(r);
}

Digest completeMoveShardLeaf(const Address& host) {
  Digest d{};
  // The address goes to the front of the leaf and any bytes after it stay zero.
  std::copy(host.begin(), host.end(), d.begin());
  return d;
}

Error NotifyCompleteMoveShard(WorldContext& c, const Address& host, ShardNum shard, RoundNum round) {
  LedgerPtr l = c.node ? c.node->GetLocalLedger() : nullptr;
  if (!l) return Error::Text("not found validated rs");
  std::shared_ptr<RoundState> vrs = l->GetValidatedRoundState(round);
  // The state found must be for exactly this round, since the receiver checks the proof against
  // that round's account hash.
  if (!vrs || vrs->Core.NextRound != round) return Error::Text("not found validated rs");
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l->GetAccountsSnapshot(round);
  std::optional<types::MerkleProof> proof = snap ? ledger::account::GenerateAddrProof(host, snap.get()) : std::nullopt;
  if (!proof) {
    util::clog::Printf(util::clog::CL_Shard, 9, false, "N%d#%02d failed to NotifyCompleteMoveShard, addr:%.2x, round:%d\n",
                       c.node->GetLocalShard(), c.GetTag(), host, round);
    return Error::Text("failed to generate proof");
  }
  c.print(icnShard, 3, "notify to be completed moving to %d shard of H%.2x at round %d.\n", shard, host, round);
  msgNotifyCompleteMoveShard m;
  m.host = host;
  m.shard = shard;
  m.round = round;
  m.addrProof = std::make_shared<types::MerkleProof>(std::move(*proof));
  return c.BroadcastToWorld(MSG_NOTIFY_COMPLETE_MOVE_SHARD, &m);
}

Error WorldContext::onReceiveNotifyCompleteMoveShard(const network::MessagePtr& msg) {
  if (!msg) return {};
  auto m = std::make_shared<msgNotifyCompleteMoveShard>();
  types::BytesReader r(msg->Data.View());
  if (Error e = m->Unmarshal(r)) return e;
  return processReceiveNotifyCompleteMoveShard(*this, m);
}

// Runs for a fresh notice and again from the callback it registers. A notice with a proof is
// dropped as too old, judged against the shard's state of its round, or parked until that state
// arrives.
Error processReceiveNotifyCompleteMoveShard(WorldContext& c, const std::shared_ptr<msgNotifyCompleteMoveShard>& m) {
  ledger::world::WorldInfo* wi = c.node ? c.node->GetWorldInfo() : nullptr;
  if (!wi || !m) return {};
  c.print(icnShard, 9, "received notify msg to be completed moving to %d shard of H%.2x at round #%d.\n", m->shard,
          m->host, m->round);
  if (!m->addrProof) return Error::Text("proof is nil");
  RoundStatePtr lrs = wi->GetLatestValidatedRoundState(m->shard);
  // A notice for round 100 is still handled while the latest state is at 105 and silently dropped
  // at 106. Widening to 64 bits keeps the sum from wrapping.
  if (lrs && static_cast<uint64_t>(lrs->Core.NextRound) > static_cast<uint64_t>(m->round) + 5) return {};
  RoundStatePtr rs = wi->GetValidatedRoundState(m->shard, m->round);
  if (lrs && rs && rs->Core.NextRound == m->round) {
    if (!m->addrProof->VerifyProof(completeMoveShardLeaf(m->host), rs->Core.AcctHash, false))
      return Error::Text("addr does not match to shard RS");
    (void)wi->GetGlobalInfo().UpdateAcceptedRoundOfEvictedNodeInfo(m->host, m->shard, m->round);
    return {};
  }
  // The callback may run after the context is gone, so it holds a life token instead of c; m is
  // shared and lives as long as the callback.
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  c.node->RegisterOnReceiveShardRSCallback(
      m->shard, m->round,
      util::strfmt::Sprintf("processReceiveNotifyCompleteMoveShard>shard:%d,round:%d,host:%.2x", m->shard, m->round,
                            m->host),
      [token, m] {
        WithWorldContext(token, "processReceiveNotifyCompleteMoveShard",
                         [&](WorldContext& cc) { return processReceiveNotifyCompleteMoveShard(cc, m); });
      });
  return {};
}

// ---- notices again after a world round state

void NotifyNewLocalInfoAfterWRS(WorldContext& c, RoundNum nextRound, const WRSCore& core) {
  INodeW* n = c.node;
  if (!n) return;
  std::optional<Address> host = n->GetHost();
  // Only a committee member for nextRound sends its shard's notices again.
  if (!host || !n->IsCommittee(*host, nextRound)) return;
  LedgerPtr l = n->GetLocalLedger();
  if (!l) return;
  const RoundNum latestRound = l->GetLatestRSRound();
  if (latestRound == 0) return;
  const ShardNum shard = n->GetLocalShard();
  // -1 stands for no diff, when the world round state does not cover the local shard.
  const int64_t d = shard >= 0 && shard < core.RoundDiffs.GetCount() ? core.RoundDiffs.GetDiff(shard) : -1;
  auto it = c.shardRSMessages.find(shard);
  if (it == c.shardRSMessages.end()) return;
  // Counted in 64 bits, so the loop ends even if latestRound is the largest round value. Rounds
  // without a stored message are skipped.
  for (int64_t r = resendNoticeFirstRound(nextRound, d); r <= static_cast<int64_t>(latestRound); ++r) {
    auto m = it->second.find(static_cast<RoundNum>(r));
    if (m != it->second.end() && m->second) (void)c.BroadcastToWorld(MSG_NOTIFY_SHARD_RS, m->second.get());
  }
}

// ---- reliable nodes

void WorldContext::checkAndProcessReliableNode(RoundNum round) {
  if (round < 3 || !node) return;
  ledger::world::WorldInfo* wi = node->GetWorldInfo();
  std::optional<Address> host = node->GetHost();
  if (wi && host && wi->IsReliableNodeHost(*host, round)) {
    if (!integrityChContext) {
      integrityChContext = std::make_shared<IntegrityChContext>();
      INodeIntCh* ic = dynamic_cast<INodeIntCh*>(node);
      if (!ic) {
        // The channel context uses its node through a raw pointer, so it also owns the adapter
        // through ownNode; an adapter local to this block would dangle.
        integrityChContext->ownNode = std::make_shared<icnNodeIntCh>(node);
        ic = integrityChContext->ownNode.get();
      }
      integrityChContext->InitChannelProtocols(ic);
    }
    // An empty ticket means that no join has succeeded or the last one expired. The error is
    // dropped because the next call for a reliable host tries again.
    if (integrityChContext->ticket[0] == 0) (void)integrityChContext->JoinIntegrityChannel(round);
    return;
  }
  // Reached when the host is unknown or not reliable at this round. The context is kept, so its
  // registered callbacks stay live for a later round.
  if (integrityChContext)
    if (network::NetFacade* net = node->GetNetFacade()) (void)net->LeaveChannel(integrityChContext->ticket);
}

// No context means no channel to measure, which is answered as no violation and no error.
std::pair<bool, Error> IsReliableNodeAndWorldNetworkIntegrityViolated(WorldContext& c, RoundNum round) {
  if (!c.integrityChContext) return {false, {}};
  return c.integrityChContext->IsWorldNetworkIntegrityViolated(round);
}

// Asks the channel first, and a violation there settles it. Otherwise the shard's lag is judged,
// so even a failed channel measurement can end in a definite verdict.
std::pair<bool, Error> IsReliableNodeAndShardNetworkIntegrityViolated(WorldContext& c, ShardNum shard, RoundNum round) {
  if (!c.integrityChContext) return {false, {}};
  auto [v, err] = c.integrityChContext->IsShardNetworkIntegrityViolated(shard, round);
  if (!err && v) return {true, {}};
  ledger::world::WorldInfo* wi = c.node ? c.node->GetWorldInfo() : nullptr;
  if (!wi) return {false, err};
  const ShardNum total = wi->GetTotalShardCountAtRound(round);
  ledger::world::WorldRoundStatePtr w = round > 1 && total > 1 ? wi->GetWorldRoundState(round) : nullptr;
  switch (judgeShardLag(shard, round, total, w.get())) {
    case shardLagVerdict::NotJudged:
    // These two verdicts keep the channel's error, if any, whereas Violated and NotViolated
    // replace it with an answer of their own.
    case shardLagVerdict::SmallLag: return {false, err};
    case shardLagVerdict::NoWRS: return {false, util::cerrors::New(util::cerrors::E_NoWRS)};
    case shardLagVerdict::Violated: return {true, {}};
    case shardLagVerdict::NotViolated: return {false, {}};
  }
  return {false, err};
}

}  // namespace qc::node::worldproc
