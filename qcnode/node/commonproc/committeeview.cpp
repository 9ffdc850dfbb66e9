/*
 * Answers the committee code's questions by forwarding them to the shard ledger or to the world
 * info, adding only small conversions. LedgerCommitteeView goes straight to the ledger's round
 * states, epochs and accounts. WorldInfoCommitteeView asks the world info directly for shard
 * facts, but hands the seed and world committee-round rules a nested worldView, which exposes the
 * same object through the IWorldView interface they expect. Both adapters hold plain references,
 * so the ledger or world info must outlive them.
 */
#include "node/commonproc/committeeview.h"

#include "ledger/ledger.h"
#include "ledger/world/cmtrounds.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldview.h"

namespace qc::node::commonproc {

// ---------------------------------------------------------------------------
// The shard ledger

ShardNum LedgerCommitteeView::Shard() const { return l.shard; }

ledger::account::PivotState* LedgerCommitteeView::PivotStateAtRound(RoundNum round) {
  return l.epochs.epstate.GetPivotStateAtRound(round);
}

std::pair<bool, Error> LedgerCommitteeView::SetUseSplitTableOfPivotState(RoundNum round) {
  return l.epochs.SetUseSplitTableOfPivotState(round);
}

std::vector<RoundNum> LedgerCommitteeView::RSCommitteeRounds(RoundNum round, int duration) {
  return ledger::world::CollectRSCommitteeRounds(l.roundStates, round, duration);
}

std::optional<ledger::account::OnOffState> LedgerCommitteeView::AliveFlagState(const Address& addr, RoundNum round) {
  // No event gives nullopt rather than an off state, so a caller can tell an unknown account from
  // one whose flag is off.
  const std::optional<ledger::account::AliveFlagEvent> ev = l.GetAccountAliveFlag(addr, round);
  if (!ev) return std::nullopt;
  return ev->On;
}

bool LedgerCommitteeView::HasRoundState() { return l.roundStates.GetLatestRoundState() != nullptr; }

ledger::roundstate::RoundStatePtr LedgerCommitteeView::ValidatedRoundState(RoundNum round) {
  return l.GetValidatedRoundState(round);
}

// ---------------------------------------------------------------------------
// The world info

// The world info as the seed and committee-round rules read it.
class WorldInfoCommitteeView::worldView final : public ledger::world::IWorldView {
 public:
  explicit worldView(ledger::world::WorldInfo& wi) : wi(wi) {}
  RoundNum CurrentRound() const override { return wi.GetRound(); }
  int ShardCount() const override { return static_cast<int>(wi.GetTotalShardCount()); }
  ledger::world::WRSCorePtr GetValidatedWorldRoundState(RoundNum round) const override {
    return coreOf(wi.GetValidatedWorldRoundState(round));
  }
  ledger::world::WRSCorePtr GetWorldRoundState(RoundNum round) const override {
    return coreOf(wi.GetWorldRoundState(round));
  }

 private:
  static ledger::world::WRSCorePtr coreOf(const ledger::world::WorldRoundStatePtr& w) {
    // Builds an aliasing shared pointer: it points at Core but shares ownership of the whole world
    // round state, so the core stays valid after w is gone. A null w has to be caught first, since
    // there is no Core to take the address of.
    return w ? ledger::world::WRSCorePtr(w, &w->Core) : nullptr;
  }
  ledger::world::WorldInfo& wi;
};

WorldInfoCommitteeView::WorldInfoCommitteeView(ledger::world::WorldInfo& wi)
    : wi(wi), view(std::make_unique<worldView>(wi)) {}
// Defined here, where worldView is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
WorldInfoCommitteeView::~WorldInfoCommitteeView() = default;

int WorldInfoCommitteeView::ShardCount() const { return static_cast<int>(wi.GetTotalShardCount()); }

const ledger::world::ShardInfo* WorldInfoCommitteeView::GetShardInfo(ShardNum shard) const {
  return wi.GetShardInfo(shard);
}

std::pair<Digest, bool> WorldInfoCommitteeView::ConsensusSeedHash(RoundNum round) const {
  return ledger::world::GetConsensusSeedHash(*view, round);
}

unsigned WorldInfoCommitteeView::EmergencyLevel(ShardNum shard, RoundNum round) const {
  // The level is looked up through GetWorldRoundState, not the validated variant. A negative
  // result is turned into 0 before the cast, because -1 cast to unsigned would become a huge
  // level.
  const int level =
      ledger::world::GetEmergencyLevel(shard, round, [this](RoundNum r) { return view->GetWorldRoundState(r); });
  return level < 0 ? 0u : static_cast<unsigned>(level);
}

std::vector<RoundNum> WorldInfoCommitteeView::WRSCommitteeRounds(RoundNum round, int duration) const {
  return ledger::world::CollectWRSCommitteeRounds(*view, round, duration);
}

std::vector<RoundNum> WorldInfoCommitteeView::ShardRSCommitteeRounds(ShardNum shard, RoundNum round,
                                                                     int duration) const {
  ledger::world::ShardInfo* si = wi.GetShardInfo(shard);
  // An unknown shard yields an empty list, the same answer as a shard with no committee rounds, so
  // callers that must tell them apart check GetShardInfo first.
  if (!si) return {};
  ledger::store::ShardsStorage& st = wi.GetShardsStorage();
  return ledger::world::CollectShardRSCommitteeRounds([si, &st](RoundNum r) { return si->GetRoundState(r, st); }, round,
                                                      duration);
}

ShardNum WorldInfoCommitteeView::GetShardAtRound(ShardNum shard, RoundNum round) const {
  return wi.GetShardAtRound(shard, round);
}

bool WorldInfoCommitteeView::IsBranchShard(ShardNum shard, RoundNum round) const {
  return wi.IsBranchShard(shard, round);
}

}  // namespace qc::node::commonproc
