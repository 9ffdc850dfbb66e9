// Throughput of one running qcnode program on loopback: a developer-network
// genesis node in a temporary folder with its own RPC port and network id,
// started by the benchmark and killed when the benchmark is done with it.
// A genesis node confirms its rounds alone; a round lasts 120 s, and before
// the first one has ended nothing can be proposed, so each node is measured
// only after its first round (some two minutes after its start).
//
//   BM_TwoStepTransferThroughRpc: transfers from the genesis account as a
//     wallet makes them, one after the other: the unsigned transfer's hash
//     from a first call, signed by the client, and the signed call. The
//     node's loop serves waiting calls at most every 200 ms (on its 62.5 ms
//     tick: every 250 ms), so one client's transfer takes some 0.5 s.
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

#include "run/qcnode_tn/qcnode/runner/devnetaccount_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::AccountKeys;
using testing::DevnetAccount;
using testing::MakeDevnetAccount;
using testing::OpenAccount;
using testing::ValidatedHeightsByAccount;
using testing::FIRST_ROUND_WAIT;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::ReadGenesisKeys;
using testing::RetryProposal;
using testing::Succeeded;
using testing::RpcResult;
using testing::TempFolder;
using testing::TransferCoin;
using testing::UnheldAddress;
using testing::WaitFirstRound;

constexpr double ROUND_SECONDS = 120;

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
        dir.path);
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

// The failed proposals of a run by their answer's text (the error message,
// else the whole answer); safe from several threads.
class failureTally {
 public:
  void Add(const json& answer) {
    std::string key = answer.dump();
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
        answer["error"].contains("message") && answer["error"]["message"].is_string())
      key = answer["error"]["message"].get<std::string>();
    std::lock_guard lk(mu_);
    ++counts_[key];
    ++total_;
  }
  int64_t Total() const {
    std::lock_guard lk(mu_);
    return total_;
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [text, n] : counts_) out += "  " + std::to_string(n) + " x " + text + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
  int64_t total_ = 0;
};

int64_t envInt(const char* name, int64_t fallback, int64_t lo, int64_t hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (!end || *end != '\0') return fallback;
  return std::clamp<int64_t>(n, lo, hi);
}

void BM_TwoStepTransferThroughRpc(benchmark::State& st) {
  benchNode& node = nodeFor("two-step");
  if (!node.failure.empty()) {
    st.SkipWithError(node.failure.c_str());
    return;
  }
  const std::vector<std::string> to = testAddresses(0x60, 16);
  int64_t done = 0;
  failureTally failures;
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

// A stored round state of the node: its next round and the total count of
// transactions the shard has added up to it.
struct roundMark {
  int64_t nextRound = 0;
  int64_t totalTxs = 0;
  int64_t sendersValidated = 0;  // filled by the load's observer
};

// The node's latest stored round state (none when the call fails).
std::optional<roundMark> latestRoundState(int port) {
  const json status = RpcResult(port, "quarn_getConciseNodeStatus", json::array());
  if (!status.is_object() || !status.contains("Round") || !status["Round"].is_number_integer()) return std::nullopt;
  const int64_t round = status["Round"].get<int64_t>();
  const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", round + 1}}}));
  if (!rs.is_object() || !rs.contains("NextRound") || !rs.contains("TotalHeight") ||
      !rs["NextRound"].is_number_integer() || !rs["TotalHeight"].is_number_integer())
    return std::nullopt;
  return roundMark{rs["NextRound"].get<int64_t>(), rs["TotalHeight"].get<int64_t>(), 0};
}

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

// `count` test accounts funded by the genesis account and opened, within
// `limit`; the failure when not all could be opened.
std::string makeTestAccounts(const benchNode& node, size_t count, std::chrono::seconds limit,
                             std::vector<DevnetAccount>& out) {
  for (size_t i = 0; i < count; ++i) {
    DevnetAccount a;
    if (std::string err = MakeDevnetAccount(a); !err.empty()) return err;
    out.push_back(std::move(a));
  }
  std::cerr << "funding " << count << " test accounts\n";
  // Enough for every transfer of the run and its fees.
  const std::string funds = "1000000000000000000000000";
  for (const DevnetAccount& a : out) {
    const json sent = RetryProposal([&] { return TransferCoin(node.port, *node.keys, a.keys.account, funds); });
    if (!Succeeded(sent)) return "funding " + a.keys.account + ": " + sent.dump();
  }
  std::cerr << "opening the test accounts\n";
  const auto until = steady_clock::now() + limit;
  std::string last;
  while (steady_clock::now() < until) {
    // An account is open once its opening is validated: its validated
    // chain holds a transaction.
    size_t open = 0;
    const auto heights = ValidatedHeightsByAccount(node.port);
    for (DevnetAccount& a : out) {
      if (!a.open && heights) {
        auto it = heights->find(a.keys.account);
        a.open = it != heights->end() && it->second >= 1;
      }
      if (a.open) ++open;
    }
    if (open == out.size()) return "";
    // The opening transfer must have reached the receiver first: opens
    // that fail are tried again on the next pass.
    for (DevnetAccount& a : out) {
      if (a.open) continue;
      const json r = OpenAccount(node.port, a, node.keys->account);
      if (!Succeeded(r)) last = r.dump();
    }
    std::this_thread::sleep_for(seconds(5));
  }
  return "test accounts not opened in time; last answer: " + last;
}

void BM_ConfirmedTransfersThroughOneShard(benchmark::State& st) {
  const int64_t rounds = envInt("QC_BENCH_ROUNDS", 10, 1, 100);
  const int64_t offered = envInt("QC_BENCH_TPS", 125, 1, 100000);
  // A sender's transfers go one after the other (each builds on its chain's
  // height), and one two-step transfer waits for two RPC services of the
  // node: enough senders that together they can offer the rate.
  const size_t senders = static_cast<size_t>(envInt("QC_BENCH_SENDERS", 96, 2, 96));
  for (auto _ : st) {
    benchNode& node = nodeFor("confirmed");
    if (!node.failure.empty()) {
      st.SkipWithError(node.failure.c_str());
      return;
    }
    std::vector<DevnetAccount> accounts;
    const std::string made = makeTestAccounts(node, senders, seconds(static_cast<int64_t>(ROUND_SECONDS) * 5), accounts);
    if (!made.empty()) {
      st.SkipWithError(made.c_str());
      return;
    }

    // The senders share one schedule: the n-th transfer is due n/offered
    // seconds after the load began.
    const auto loadStart = steady_clock::now();
    const auto deadline = loadStart + seconds(static_cast<int64_t>(ROUND_SECONDS) * (rounds + 3));
    std::atomic<int64_t> tickets{0}, sent{0};
    std::atomic<bool> stop{false};
    failureTally failures;
    std::vector<std::thread> threads;
    for (size_t s = 0; s < accounts.size(); ++s) {
      threads.emplace_back([&, s] {
        size_t to = s;
        while (!stop.load()) {
          const int64_t n = tickets.fetch_add(1);
          const auto due = loadStart + std::chrono::duration_cast<steady_clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(offered)));
          while (!stop.load() && steady_clock::now() < due) std::this_thread::sleep_for(milliseconds(5));
          if (stop.load()) return;
          to = (to + 1) % accounts.size();
          if (to == s) to = (to + 1) % accounts.size();
          // A busy node is asked again after the wait it names (inside the
          // RPC helper); a round that changed between the two steps starts
          // the transfer over.
          const json answer = RetryProposal(
              [&] { return TransferCoin(node.port, accounts[s].keys, accounts[to].keys.account, "1"); });
          if (Succeeded(answer)) {
            sent.fetch_add(1);
          } else {
            failures.Add(answer);
          }
        }
      });
    }

    // The count starts at the first round state stored after the load began.
    std::optional<roundMark> first, last;
    steady_clock::time_point firstSeen{}, lastSeen{};
    std::vector<roundMark> seen;
    while (steady_clock::now() < deadline && !(first && last && last->nextRound - first->nextRound >= rounds)) {
      std::optional<roundMark> rs = latestRoundState(node.port);
      const std::optional<int64_t> validated = rs ? validatedHeights(node.port, accounts) : std::nullopt;
      if (rs && (seen.empty() || rs->nextRound > seen.back().nextRound)) {
        if (!validated) std::cerr << "the validated heights could not be read\n";
        rs->sendersValidated = validated.value_or(0);
        std::cerr << "round state " << rs->nextRound << " seen after "
                  << std::chrono::duration<double>(steady_clock::now() - loadStart).count()
                  << " s of load: total " << rs->totalTxs << ", test accounts' validated heights " << rs->sendersValidated
                  << ", sent " << sent.load() << ", failed " << failures.Total() << "\n";
        seen.push_back(*rs);
        if (!first && seen.size() >= 2) {
          first = rs;
          firstSeen = steady_clock::now();
        } else if (first) {
          last = rs;
          lastSeen = steady_clock::now();
        }
      }
      std::this_thread::sleep_for(seconds(1));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    const double wall = std::chrono::duration<double>(steady_clock::now() - loadStart).count();
    st.SetIterationTime(wall);
    if (failures.Total() > 0) std::cerr << "failed transfers:\n" << failures.Text();
    st.counters["senders"] = static_cast<double>(accounts.size());
    st.counters["offered/s"] = static_cast<double>(offered);
    st.counters["sent/s"] = static_cast<double>(sent.load()) / wall;
    st.counters["failed"] = static_cast<double>(failures.Total());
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
        static_cast<double>(confirmed) / std::max(1e-9, std::chrono::duration<double>(lastSeen - firstSeen).count());
    if (passed < rounds) std::cerr << "only " << passed << " of " << rounds << " rounds passed in time\n";
  }
}
BENCHMARK(BM_ConfirmedTransfersThroughOneShard)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
