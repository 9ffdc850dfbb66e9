// Test support of the committee weights: a shard ledger and a world view
// over plain tables, with real pivot states and shard records.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "node/commonproc/committee.h"
#include "util/cerrors/cerrors.h"
#include "types/core/digest.h"

namespace qc::node::commonproc::cmttest {

// A test address: byte 0 is n.
inline Address Addr(uint8_t n) {
  Address a{};
  a[0] = n;
  return a;
}

// A pivot state whose table has one row of `credit` per address.
inline ledger::account::PivotStatePtr MakeCommitteePivotState(RoundNum checkRound, const std::vector<Address>& rows,
                                                              uint32_t credit) {
  auto p = std::make_shared<ledger::account::PivotState>();
  p->round = checkRound > 3 ? checkRound - 3 : 1;
  p->checkRound = checkRound;
  ledger::account::PivotTable& t = p->mainTable;
  t.vcindex.emplace();
  uint32_t sum = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    sum += credit;
    t.vctable.push_back(sum);
    (*t.vcindex)[rows[i]] = static_cast<uint32_t>(i);
  }
  t.voteCreditCount = static_cast<uint32_t>(rows.size());
  t.totalVoteCredit = sum;
  return p;
}

inline std::vector<Address> CommitteeAddrs(uint8_t from, uint8_t to) {
  std::vector<Address> v;
  for (int n = from; n <= to; ++n) v.push_back(Addr(static_cast<uint8_t>(n)));
  return v;
}

// count distinct addresses (bytes 0 and 1 count up from 1).
inline std::vector<Address> CommitteeManyAddrs(size_t count) {
  std::vector<Address> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i][0] = static_cast<uint8_t>((i + 1) >> 8);
    v[i][1] = static_cast<uint8_t>(i + 1);
  }
  return v;
}

// The seed of a round in these tests.
inline Digest CommitteeTestSeed(RoundNum r) {
  const uint8_t b[4] = {static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
                        static_cast<uint8_t>(r)};
  return types::GetDigest(types::ByteView(b, 4));
}

// A ledger whose round states exist for every round from 1 on (committee
// rounds R, R-1, ..., R-6), with pivot states newest first.
class FakeCommitteeLedger : public ICommitteeLedger {
 public:
  ShardNum Shard() const override { return shard; }
  ledger::account::PivotState* PivotStateAtRound(RoundNum round) override {
    for (auto& p : pivots)
      if (p->checkRound <= round) return p.get();
    return nullptr;
  }
  std::pair<bool, Error> SetUseSplitTableOfPivotState(RoundNum round) override {
    if (!PivotStateAtRound(round)) return {false, util::cerrors::New(util::cerrors::E_NoPivotState)};
    return {false, Error()};
  }
  std::vector<RoundNum> RSCommitteeRounds(RoundNum round, int duration) override {
    std::vector<RoundNum> v;
    for (RoundNum r = round; r > 0 && static_cast<int>(v.size()) < duration; --r) v.push_back(r);
    return v;
  }
  std::optional<ledger::account::OnOffState> AliveFlagState(const Address& addr, RoundNum) override {
    const auto it = alive.find(addr);
    if (it == alive.end()) return std::nullopt;
    return it->second;
  }
  bool HasRoundState() override { return !states.empty(); }
  ledger::roundstate::RoundStatePtr ValidatedRoundState(RoundNum round) override {
    for (auto it = states.upper_bound(round); it != states.begin();) {
      --it;
      if (!it->second->IsBlank()) return it->second;
    }
    return nullptr;
  }
  // A round state at nextRound; blank ones have no account hash and no proposer.
  void AddRoundState(RoundNum nextRound, bool blank) {
    auto rs = std::make_shared<ledger::roundstate::RoundState>();
    rs->Core.NextRound = nextRound;
    if (!blank) rs->Core.AcctHash[0] = 1;
    states[nextRound] = rs;
  }

  ShardNum shard = 0;
  std::vector<ledger::account::PivotStatePtr> pivots;  // newest first
  std::map<Address, ledger::account::OnOffState> alive;
  std::map<RoundNum, ledger::roundstate::RoundStatePtr> states;
};

// A world of shards with given base rounds, world round states for every
// round from 1 on, and seeds from CommitteeTestSeed.
class FakeCommitteeWorld : public ICommitteeWorld {
 public:
  int ShardCount() const override { return static_cast<int>(shards.size()); }
  const ledger::world::ShardInfo* GetShardInfo(ShardNum shard) const override {
    if (shard < 0 || shard >= ShardCount()) return nullptr;
    return shards[static_cast<size_t>(shard)].get();
  }
  std::pair<Digest, bool> ConsensusSeedHash(RoundNum round) const override {
    ++seedCalls;
    return {CommitteeTestSeed(round), round > 3};
  }
  unsigned EmergencyLevel(ShardNum, RoundNum) const override { return level; }
  std::vector<RoundNum> WRSCommitteeRounds(RoundNum round, int duration) const override {
    std::vector<RoundNum> v;
    for (RoundNum r = round; r >= wrsFirstRound && r > 0 && static_cast<int>(v.size()) < duration; --r) v.push_back(r);
    return v;
  }
  std::vector<RoundNum> ShardRSCommitteeRounds(ShardNum, RoundNum round, int duration) const override {
    std::vector<RoundNum> v;
    for (RoundNum r = round; r > 0 && static_cast<int>(v.size()) < duration; --r) v.push_back(r);
    return v;
  }
  ShardNum GetShardAtRound(ShardNum shard, RoundNum) const override { return shard; }
  bool IsBranchShard(ShardNum, RoundNum) const override { return false; }

  // A shard created at baseRound whose one epoch (from round 1, pivot round
  // 1) has a main table of one row of credit 10 per address.
  ledger::world::ShardInfo& AddShard(RoundNum baseRound, const std::vector<Address>& rows) {
    auto si = std::make_unique<ledger::world::ShardInfo>();
    si->id = static_cast<ShardNum>(shards.size());
    si->baseInfo.Round = baseRound;
    ledger::roundstate::IncentiveInfo inc;
    inc.NewEpochRound = 1;
    inc.EndRound = 1;
    si->incentives.push_back(inc);
    ledger::world::ShardPivotState ps;
    ps.round = 1;
    ps.addrs = rows;
    uint32_t sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      sum += 10;
      ps.mainTable.vctable.push_back(sum);
      ps.mainTable.vcindex[rows[i]] = static_cast<uint32_t>(i);
    }
    si->pivotStates.push_back(std::move(ps));
    shards.push_back(std::move(si));
    return *shards.back();
  }

  std::vector<std::unique_ptr<ledger::world::ShardInfo>> shards;
  unsigned level = 0;
  // World round states exist from this round on.
  RoundNum wrsFirstRound = 1;
  mutable int seedCalls = 0;
};

}  // namespace qc::node::commonproc::cmttest
