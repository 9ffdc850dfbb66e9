// Throughput of one running qcnode program on loopback: a developer-network
// genesis node in a temporary folder with its own RPC port and network id,
// started by the benchmark and killed when the benchmark is done with it.
// A genesis node confirms its rounds alone; a round lasts 120 s, and before
// the first one has ended nothing can be proposed, so each node is measured
// only after its first round (some two minutes after its start).
//
//   BM_TwoStepTransferThroughRpc: transfers from the genesis account as a
//     wallet makes them, one after the other: the unsigned transfer's hash
//     from a first call, signed by the client, and the signed call. A
//     queued call wakes the node's loop, which serves it at once rather
//     than at its next RPC pass (every 250 ms on its 62.5 ms tick).
//   BM_ConfirmedTransfersThroughOneShard: test accounts that the client
//     makes (keys, funding from the genesis account, opening) send
//     transfers to each other at a target rate, one sender per client
//     thread, while the node's round states count the transactions the
//     shard confirms; the figures are the confirmed counts over the rounds
//     that passed, per round time as the throughput driver reports them.
//     QC_BENCH_ROUNDS (default 10) sets the rounds measured, QC_BENCH_TPS
//     (default 125) the rate offered and QC_BENCH_SENDERS (default 96) the
//     senders; the load gives up after the rounds' time and three more.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/transferload_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::AccountKeys;
using testing::DevnetAccount;
using testing::EnvInt;
using testing::FailureTally;
using testing::LatestRoundState;
using testing::ROUND_SECONDS;
using testing::RoundMark;
using testing::TransferLoad;
using testing::ValidatedHeightsByAccount;
using testing::FIRST_ROUND_WAIT;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::ReadGenesisKeys;
using testing::Succeeded;
using testing::RpcResult;
using testing::TempFolder;
using testing::TransferCoin;
using testing::UnheldAddress;
using testing::WaitFirstRound;

// The last `n` characters of a text.
std::string tailOf(const std::string& s, size_t n) { return s.substr(s.size() > n ? s.size() - n : 0); }

// One genesis node program with its genesis keys, ready for proposals.
struct benchNode {
  TempFolder dir;
  int port = 0;
  std::unique_ptr<NodeProcess> proc;
  std::optional<AccountKeys> keys;
  std::string failure;  // why the node is not usable; empty when it is

  benchNode() {
    port = FreeLoopbackPort();
    // Its own network id, so that no other developer network on this machine takes part.
    const std::string net = std::to_string(62000 + ::getpid() % 3000);
    proc = std::make_unique<NodeProcess>(
        QC_QCNODE_PROGRAM, std::vector<std::string>{"-devnet", "-rpcport", std::to_string(port), "-net", net, "-log", "1"},
        dir.str());
    if (!proc->WaitForRpc(port, PROGRAM_START_WAIT)) {
      failure = "the node did not open its RPC port: " + tailOf(proc->Output(true), 2000);
    } else if (!WaitFirstRound(port, FIRST_ROUND_WAIT)) {
      failure = "the node did not finish its first round: " + tailOf(proc->Output(true), 2000);
    } else if (!(keys = ReadGenesisKeys(port))) {
      failure = "the node does not show its genesis keys";
    }
  }
};

// The node of the named benchmark: one node program per benchmark, kept
// over the benchmark's runs; a new name ends the previous node first.
benchNode& nodeFor(const std::string& name) {
  static std::unique_ptr<benchNode> node;
  static std::string of;
  if (!node || of != name) {
    node.reset();
    of = name;
    node = std::make_unique<benchNode>();
  }
  return *node;
}

// The receivers of the transfers: user addresses that no ledger holds.
std::vector<std::string> testAddresses(uint8_t firstFill, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(UnheldAddress(static_cast<uint8_t>(firstFill + i)));
  return out;
}

void BM_TwoStepTransferThroughRpc(benchmark::State& st) {
  benchNode& node = nodeFor("two-step");
  if (!node.failure.empty()) {
    st.SkipWithError(node.failure.c_str());
    return;
  }
  const std::vector<std::string> to = testAddresses(0x60, 16);
  int64_t done = 0;
  FailureTally failures;
  size_t next = 0;
  for (auto _ : st) {
    const json answer = TransferCoin(node.port, *node.keys, to[next++ % to.size()], "1");
    if (Succeeded(answer)) ++done;
    else failures.Add(answer);
  }
  if (done == 0) {
    const std::string text = "no transfer succeeded:\n" + failures.Text();
    st.SkipWithError(text.c_str());
    return;
  }
  if (failures.Total() > 0) std::cerr << "failed transfers:\n" << failures.Text();
  const int64_t failed = failures.Total();
  st.counters["transfers/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  st.counters["calls/s"] = benchmark::Counter(static_cast<double>(2 * done), benchmark::Counter::kIsRate);
  st.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_TwoStepTransferThroughRpc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

// The sum of the accounts' chain heights at the latest validated round:
// the transactions of their chains the shard has confirmed.
std::optional<int64_t> validatedHeights(int port, const std::vector<DevnetAccount>& accounts) {
  const auto heights = ValidatedHeightsByAccount(port);
  if (!heights) return std::nullopt;
  int64_t sum = 0;
  for (const DevnetAccount& a : accounts) {
    auto it = heights->find(a.keys.account);
    if (it != heights->end()) sum += it->second;
  }
  return sum;
}

void BM_ConfirmedTransfersThroughOneShard(benchmark::State& st) {
  const int64_t rounds = EnvInt("QC_BENCH_ROUNDS", 10, 1, 100);
  const int64_t offered = EnvInt("QC_BENCH_TPS", 125, 1, 100000);
  // A sender's transfers go one after the other (each builds on its chain's
  // height), and one two-step transfer waits for two RPC services of the
  // node: enough senders that together they can offer the rate.
  const size_t senders = static_cast<size_t>(EnvInt("QC_BENCH_SENDERS", 96, 2, 96));
  for (auto _ : st) {
    benchNode& node = nodeFor("confirmed");
    if (!node.failure.empty()) {
      st.SkipWithError(node.failure.c_str());
      return;
    }
    std::vector<DevnetAccount> accounts;
    const std::string made = testing::MakeTestAccounts(node.port, *node.keys, senders, seconds(static_cast<int64_t>(ROUND_SECONDS) * 5), accounts);
    if (!made.empty()) {
      st.SkipWithError(made.c_str());
      return;
    }

    TransferLoad load(node.port, accounts, static_cast<double>(offered));
    load.Start();
    const auto loadStart = load.Started();
    const auto deadline = loadStart + seconds(static_cast<int64_t>(ROUND_SECONDS) * (rounds + 3));

    // The count starts at the first round state stored after the load began.
    const testing::RoundWindow w = testing::WatchRounds(node.port, rounds, deadline, seconds(1), [&](RoundMark& rs) {
      const std::optional<int64_t> validated = validatedHeights(node.port, accounts);
      if (!validated) std::cerr << "the validated heights could not be read\n";
      rs.sendersValidated = validated.value_or(0);
      std::cerr << "round state " << rs.nextRound << " seen after "
                << std::chrono::duration<double>(steady_clock::now() - loadStart).count() << " s of load: total "
                << rs.totalTxs << ", test accounts' validated heights " << rs.sendersValidated << ", sent "
                << load.Sent() << ", failed " << load.Failures().Total() << "\n";
    });
    load.Stop();
    const double wall = std::chrono::duration<double>(steady_clock::now() - loadStart).count();
    st.SetIterationTime(wall);
    if (load.Failures().Total() > 0) std::cerr << "failed transfers:\n" << load.Failures().Text();
    st.counters["senders"] = static_cast<double>(accounts.size());
    st.counters["offered/s"] = static_cast<double>(offered);
    st.counters["sent/s"] = static_cast<double>(load.Sent()) / wall;
    st.counters["failed"] = static_cast<double>(load.Failures().Total());
    const std::optional<RoundMark>&first = w.first, &last = w.last;
    if (!first || !last) {
      st.SkipWithError("fewer than two round states were stored under load");
      return;
    }
    const int64_t passed = last->nextRound - first->nextRound;
    const int64_t confirmed = last->totalTxs - first->totalTxs;
    st.counters["rounds"] = static_cast<double>(passed);
    st.counters["confirmed"] = static_cast<double>(confirmed);
    // Per round time, as the throughput driver reports it, and per second
    // of wall time between the two round states.
    st.counters["confirmed/s"] = static_cast<double>(confirmed) / (ROUND_SECONDS * static_cast<double>(passed));
    st.counters["test-txs/s"] = static_cast<double>(last->sendersValidated - first->sendersValidated) /
                                (ROUND_SECONDS * static_cast<double>(passed));
    st.counters["confirmed/wall-s"] =
        static_cast<double>(confirmed) / std::max(1e-9, std::chrono::duration<double>(w.lastSeen - w.firstSeen).count());
    if (passed < rounds) std::cerr << "only " << passed << " of " << rounds << " rounds passed in time\n";
  }
}
BENCHMARK(BM_ConfirmedTransfersThroughOneShard)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
