#include <benchmark/benchmark.h>

#include "node/commonproc/committee.h"
#include "node/commonproc/committee_test.h"

namespace {

using namespace qc::node::commonproc;

// A shard of 10000 accounts with one pivot state and round states for
// every round.
struct cmtBenchSetUp {
  cmtBenchSetUp() {
    const std::vector<Address> rows = cmttest::CommitteeManyAddrs(10000);
    world.AddShard(0, rows);
    world.AddShard(0, rows);
    ledger.pivots.push_back(cmttest::MakeCommitteePivotState(1, rows, 7));
  }
  cmttest::FakeCommitteeWorld world;
  cmttest::FakeCommitteeLedger ledger;
};

// A seven-round map made from nothing: 7 draws and the rescale.
void BM_SevenRoundMapCold(benchmark::State& st) {
  cmtBenchSetUp s;
  qc::types::RoundNum r = 1000;
  for (auto _ : st) {
    CommonCache c;
    c.Init(&s.world);
    benchmark::DoNotOptimize(c.GetLedgerCommitteeWeightMap(s.ledger, r++, true));
  }
}
BENCHMARK(BM_SevenRoundMapCold);

// The next round's map: six of its seven draws are cached.
void BM_SevenRoundMapNextRound(benchmark::State& st) {
  cmtBenchSetUp s;
  CommonCache c;
  c.Init(&s.world);
  qc::types::RoundNum r = 1000;
  for (auto _ : st) benchmark::DoNotOptimize(c.GetLedgerCommitteeWeightMap(s.ledger, r++, true));
}
BENCHMARK(BM_SevenRoundMapNextRound);

// One account's weight from the cached map.
void BM_CommitteeWeightCached(benchmark::State& st) {
  cmtBenchSetUp s;
  CommonCache c;
  c.Init(&s.world);
  const Address a = s.ledger.pivots[0]->GetVoteCreditTable().rowAddrs[5];
  for (auto _ : st) benchmark::DoNotOptimize(c.GetLedgerCommitteeWeightFor(s.ledger, a, 1000, true));
}
BENCHMARK(BM_CommitteeWeightCached);

// A world weight of a new account at a new round (7 vote shards, 7 draws).
void BM_WorldWeightCold(benchmark::State& st) {
  cmtBenchSetUp s;
  qc::types::RoundNum r = 1000;
  for (auto _ : st) {
    CommonCache c;
    c.Init(&s.world);
    benchmark::DoNotOptimize(c.GetWorldCommitteeWeightFor(cmttest::Addr(3), r++, true));
  }
}
BENCHMARK(BM_WorldWeightCold);

}  // namespace
