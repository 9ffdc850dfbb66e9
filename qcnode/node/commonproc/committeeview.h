// What the committee weights read of the node's ledger and of its world
// view, as two small interfaces, with their implementations over the
// shard ledger (LedgerCommitteeView) and the world info
// (WorldInfoCommitteeView).
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledger/account/account_summary.h"
#include "ledger/account/pivotstate.h"
#include "ledger/world/worldshardinfo.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
class Ledger;
namespace world {
class WorldInfo;
}
}  // namespace qc::ledger

namespace qc::node::commonproc {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;

// The node's own shard ledger.
class ICommitteeLedger {
 public:
  virtual ~ICommitteeLedger() = default;
  virtual ShardNum Shard() const = 0;
  // The pivot state in force at the round (the first, newest first, whose
  // check round is at or below it), or none.
  virtual ledger::account::PivotState* PivotStateAtRound(RoundNum round) = 0;
  // Chooses the table of that pivot state for the round: (changed, error 46).
  virtual std::pair<bool, Error> SetUseSplitTableOfPivotState(RoundNum round) = 0;
  // The committee rounds of the ledger's round states, newest first.
  virtual std::vector<RoundNum> RSCommitteeRounds(RoundNum round, int duration) = 0;
  // The state of the account's alive flag in force before the round; none
  // without such an account.
  virtual std::optional<ledger::account::OnOffState> AliveFlagState(const Address& addr, RoundNum round) = 0;
  // Whether the ledger holds any round state.
  virtual bool HasRoundState() = 0;
  // The first non-blank round state found for the round, or none.
  virtual ledger::roundstate::RoundStatePtr ValidatedRoundState(RoundNum round) = 0;
};

// The world view: its shards and its world round states.
class ICommitteeWorld {
 public:
  virtual ~ICommitteeWorld() = default;
  // The length of the shard list.
  virtual int ShardCount() const = 0;
  // The shard's record; none outside the list.
  virtual const ledger::world::ShardInfo* GetShardInfo(ShardNum shard) const = 0;
  // (seed, may be kept) of the round.
  virtual std::pair<Digest, bool> ConsensusSeedHash(RoundNum round) const = 0;
  virtual unsigned EmergencyLevel(ShardNum shard, RoundNum round) const = 0;
  virtual std::vector<RoundNum> WRSCommitteeRounds(RoundNum round, int duration) const = 0;
  // The committee rounds of a shard's round states seen from the world.
  virtual std::vector<RoundNum> ShardRSCommitteeRounds(ShardNum shard, RoundNum round, int duration) const = 0;
  virtual ShardNum GetShardAtRound(ShardNum shard, RoundNum round) const = 0;
  virtual bool IsBranchShard(ShardNum shard, RoundNum round) const = 0;
};

class LedgerCommitteeView final : public ICommitteeLedger {
 public:
  explicit LedgerCommitteeView(ledger::Ledger& l) : l(l) {}
  ShardNum Shard() const override;
  ledger::account::PivotState* PivotStateAtRound(RoundNum round) override;
  std::pair<bool, Error> SetUseSplitTableOfPivotState(RoundNum round) override;
  std::vector<RoundNum> RSCommitteeRounds(RoundNum round, int duration) override;
  std::optional<ledger::account::OnOffState> AliveFlagState(const Address& addr, RoundNum round) override;
  bool HasRoundState() override;
  ledger::roundstate::RoundStatePtr ValidatedRoundState(RoundNum round) override;

 private:
  ledger::Ledger& l;
};

class WorldInfoCommitteeView final : public ICommitteeWorld {
 public:
  explicit WorldInfoCommitteeView(ledger::world::WorldInfo& wi);
  ~WorldInfoCommitteeView() override;
  int ShardCount() const override;
  const ledger::world::ShardInfo* GetShardInfo(ShardNum shard) const override;
  std::pair<Digest, bool> ConsensusSeedHash(RoundNum round) const override;
  unsigned EmergencyLevel(ShardNum shard, RoundNum round) const override;
  std::vector<RoundNum> WRSCommitteeRounds(RoundNum round, int duration) const override;
  std::vector<RoundNum> ShardRSCommitteeRounds(ShardNum shard, RoundNum round, int duration) const override;
  ShardNum GetShardAtRound(ShardNum shard, RoundNum round) const override;
  bool IsBranchShard(ShardNum shard, RoundNum round) const override;

 private:
  class worldView;
  ledger::world::WorldInfo& wi;
  std::unique_ptr<worldView> view;
};

}  // namespace qc::node::commonproc
