// Closest over a table of 10k alive peers: 8000 of the own shard spread over
// the distance pools, 2000 of other shards (target: under 50 us a call).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "network/netsub/prober/prober.h"

namespace qc::network::netsub::prober {
namespace {

std::shared_ptr<Prober> table(int peers) {
  Peer me;
  me.ID[0] = 0x80;
  me.NodeID = me.ID;
  me.SID = 0;
  me.Endpoint = {"198.51.100.7", 30803};
  auto p = NewProber(std::make_shared<SelfRecord>(me));
  p->SetMaxShardNum(15);
  // A fixed seed gives the same table in every run, so timings can be compared.
  std::mt19937_64 rng(3);
  for (int i = 0; i < peers; ++i) {
    Peer q;
    for (size_t k = 0; k < q.ID.size(); k += 8) {
      const uint64_t r = rng();
      std::memcpy(q.ID.data() + k, &r, 8);
    }
    q.NodeID = q.ID;
    // Every fifth peer goes to one of the shards 1 to 15, so 10000 peers give 2000 outside the own
    // shard 0.
    q.SID = i % 5 == 0 ? static_cast<ShardNum>(1 + rng() % 15) : 0;
    q.Endpoint = {"10.0.0.1", 30803};
    // Gives the peer a timer record; without one it would count as dead in the selections.
    p->Timer()->ResetAliveTime(q.ID.AsBinStr(), q.SID);
    p->Update(q);
  }
  return p;
}

void BM_Closest10k(benchmark::State& st) {
  auto p = table(10000);
  for (auto _ : st) {
    auto res = p->Closest();
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Closest10k);

void BM_LookupNodeToReply10k(benchmark::State& st) {
  auto p = table(10000);
  Peer dem;
  dem.ID[0] = 0x33;
  dem.SID = 0;
  for (auto _ : st) {
    auto res = p->LookupNodeToReply(dem, prenv::Delta);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_LookupNodeToReply10k);

void BM_Update10k(benchmark::State& st) {
  auto p = table(10000);
  Peer q;
  q.ID[0] = 0x81;
  q.SID = 3;
  for (auto _ : st) {
    // The byte wraps after 256 steps, so past the first 256 iterations Update meets ids it has
    // already been given.
    ++q.ID[31];
    benchmark::DoNotOptimize(p->Update(q));
  }
}
BENCHMARK(BM_Update10k);

}  // namespace
}  // namespace qc::network::netsub::prober
