// The one-second tick of a stable node and the confirmation work of a round.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ledger/ledger.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/roundstate/validatedevents.h"
#include "network/membus.h"
#include "node/node.h"
#include "node/state/nodeflags.h"
#include "types/keys/validationkey.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::node {
namespace {

constexpr int64_t BENCH_SECOND = 1'000'000'000;

// A started node (LevelDB in a temporary folder) whose local ledger holds
// `accounts` open accounts, in the stable state; with `withHost` its host
// is set (the node connects, its proposal, subscription and VM engine
// manager contexts work for the host).
struct benchNode {
  std::string dir;
  std::string before;
  network::MemBus bus{230'000'000'000'000'000};
  Node node;
  explicit benchNode(int accounts, bool withHost = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc_nodebench_XXXXXX").string();
    if (const char* p = ::mkdtemp(tmpl.data())) dir = p;
    before = state::NodeFlags().dbLocation->Get();
    state::NodeFlags().dbLocation->Store(dir);
    node.Tag = 1;
    if (node.StartNode(bus.NewEndpoint(), util::storage::leveldbstorage::Factory(), true, false)) std::abort();
    node.impl.SetLocalShard(0);
    ledger::Ledger& l = *node.localLedger;
    for (int i = 0; i < accounts; ++i) {
      types::Address a{};
      a[0] = static_cast<uint8_t>(i);
      a[1] = static_cast<uint8_t>(i >> 8);
      a[2] = static_cast<uint8_t>(i >> 16);
      auto [acc, existed] = l.accounts.createAccount(a);
      (void)existed;
      acc->aliveFlags.SetAtPos(ledger::account::AF_on, 1, false);
      (void)l.accounts.updateAccount(acc, 1);
    }
    if (withHost) {
      node.config.SetDefault(state::CFG_NODE_ID, std::string(62, '0') + "b1");
      node.config.SetDefault(state::CFG_NET_PUBLIC_KEY, "0102");
      node.config.SetDefault(state::CFG_NET_PRIVATE_KEY, "0304");
      types::Address host{};
      host[0] = 0xb1;
      const types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
      if (node.SetHostAccount(host, vk.sk, vk.pk)) std::abort();
    }
    node.impl.State().setNodeState(state::NODE_STATE_STABLE);
  }
  ~benchNode() {
    (void)node.EndNode();
    state::NodeFlags().dbLocation->Store(before);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_StableNodeTick(benchmark::State& state) {
  benchNode b(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    b.bus.Advance(BENCH_SECOND);
    benchmark::DoNotOptimize(b.node.ProcessNode());
  }
}
BENCHMARK(BM_StableNodeTick)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_StableHostNodeTick(benchmark::State& state) {
  benchNode b(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    b.bus.Advance(BENCH_SECOND);
    benchmark::DoNotOptimize(b.node.ProcessNode());
  }
}
BENCHMARK(BM_StableHostNodeTick)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_OnConfirmRoundState(benchmark::State& state) {
  benchNode b(1000);
  ledger::Ledger& l = *b.node.localLedger;
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = 2;
  rs.Core.PrevNextRound = 1;
  rs.Core.AcctHash[0] = 1;
  l.roundStates.rsChain.pushRoundState(&rs);
  ledger::roundstate::ValidatedEventList events;
  for (int i = 0; i < state.range(0); ++i) {
    types::Address a{};
    a[0] = static_cast<uint8_t>(i);
    a[1] = static_cast<uint8_t>(i >> 8);
    ledger::roundstate::ValidatedEvents& ev = events.Events(a);
    types::TxBase t;
    t.Type = types::TX_TRANSFER_COIN;
    t.Height = 1;
    t.Round = 2;
    ev.Emigration = (i % 10 == 0) ? types::CreateTxData(t) : nullptr;
  }
  for (auto _ : state) b.node.impl.RoundWork().OnConfirmRoundState(2, &events, true);
}
BENCHMARK(BM_OnConfirmRoundState)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::node
