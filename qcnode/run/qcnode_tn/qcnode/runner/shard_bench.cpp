// The throughput ceiling of one shard of four node programs on loopback: a
// developer-network genesis node and three nodes that join it through its
// boot address (admitted by a stand-in manager), each in a temporary folder
// of its own (the joiners with -autoact: each opens its host account once
// the genesis account's transfer to it waits). The test accounts are hosted
// by the four nodes in turn, each opened through its host's RPC port, and
// send one-coin transfers to each other, each through its own host, one
// sender a thread, each sender's transfers one after the other on its own
// chain; the offered rate rises step by step. They share five billion of
// the genesis account's seven billion coins.
//
//   BM_ShardCeilingStep/<rate>: one step at <rate> transfers/s offered.
//     Figures over the step's round states (the first new round state after
//     the step began opens the window, so the previous step's tail is not
//     counted): confirmed/s (the shard's round-state total per 120 s of
//     round time; it holds each transfer and its receiver's activation),
//     sent/s (proposals the node took), commit-s and commit-max-s (how long
//     after a round's end each node showed its round state, from the round
//     clock's start that the genesis node reports; the mean and the largest
//     over the four nodes, some 0.5 s of polling error), and per node
//     cpu%-<node> (user and system time per wall time over the window, 100
//     is one core) and rss-MB-<node> (resident memory at the step's end);
//     failed and failed-balance count the refused proposals and those
//     refused "insufficient balance" (all of them by text on stderr, and
//     each new round state's line shows the first sender's balance).
//   BM_ShardCeilingEveryTransferOnEveryLedger: after the steps, every test
//     account's chain on the genesis node holds, validated, each transfer
//     that node took from it or for it (a transfer adds to both chains; one
//     whose proposal got no answer may be there or not), every node's
//     ledger holds the same chains, and each transfer answered taken stands
//     on every node at its height on its sender's chain, with its
//     signature, and activated on its receiver's (transfers-checked counts
//     those); waits for that at most
//     QC_BENCH_CHECK_ROUNDS rounds (default 5). When it does not pass it
//     shows, for the first lacking account of each host, the transfers
//     taken from and for it, its height on every node, what each node
//     keeps waiting for it and which of its entries the genesis node lacks
//     (sent transfers whose height holds another entry or none, received
//     ones that no entry activates), and keeps the nodes' logs where
//     QC_KEEP_NODE_LOGS names.
//
// QC_BENCH_STEPS (default 125,250,500,1000,2000) sets the offered rates,
// QC_BENCH_STEP_ROUNDS (default 5) the rounds of a step and QC_BENCH_SENDERS
// (default 96, at most 1000) the senders; a step gives up after its rounds'
// time and three more. A queued RPC call wakes the node's loop, so a
// two-step transfer no longer waits for two of its 250-ms RPC passes.
//
// The short form with all four nodes and the benchmark on one core
// (taskset -c 14), before and after the loop's wake, the grant cache's
// in-round answers and the sorted insertion into receive lists:
//   offered 125:  sent/s 99 -> 103, confirmed/s 211 -> 202, commit-s
//     119/203 -> 111/176 (mean/max), cpu% genesis 43 -> 47, joined 13-15
//     -> 12-16, rss-MB genesis 235 -> 224;
//   offered 1000: sent/s 102 -> 127, confirmed/s 181 -> 188, commit-s
//     104/134 -> 145/204, cpu% genesis 50 -> 51, joined 13-17 -> 11-18,
//     rss-MB genesis 362 -> 381, joined 379-611 -> 325-529.
// Every transfer was on every ledger after both runs. On one core the four
// nodes share about 100 % of it: that core is the bound of this form. The
// genesis node's profile at 1,000 offered lost the receive-list sort (14 %
// of its samples before, 0.3 % after); LevelDB transaction reads
// (LevelDBStorage::Read, leveldb's key compares, transaction decoding, the
// transaction cache's evictions) and malloc led it then: the activations'
// look for express spends walked the receiver's chain down to the
// activated transfer's round, reading every transaction. With the
// account's express index (taskset -c 12 for all, 96 senders):
//   offered 125:  sent/s 109, confirmed/s 221, commit-s 102/207, cpu%
//     genesis 37, joined 13-15, rss-MB genesis 237, joined 157-169;
//   offered 1000: sent/s 119, confirmed/s 238, commit-s 129/194, cpu%
//     genesis 41, joined 19-20, rss-MB genesis 501, joined 515-615.
// The core had no idle time in the 1,000 step: it is still the bound of
// this form. The genesis node's thread is now led by the transfer calls
// (the ledger push with the owner signature's check and the journal's
// batch, building the transfer, the monitored-sent list, the proposal's
// signature, the answer's JSON), some 1.5 ms of it a transfer.
//
// With the accounts hosted by the four nodes, each sender through its own
// host, one step at 1,000 offered (256 senders, 5 rounds, taskset -c 4-11
// for all):
//   offered 1000: sent/s 325, confirmed/s 282, commit-s 139/298, cpu%
//     genesis 110, joined 98-111, rss-MB genesis 806, joined 1,247-1,372.
// The four nodes took 975 transfers/s between them over the step's first
// 159 s (154,958 transfers; one node took some 140/s before), and the
// round of that load held 114,026 entries. Then the fee rule stopped the
// load, not a node: from 200 entries/s a round up, the world round state's
// fee level is (entries/s - 190) / 10 (at most 100, never below the last
// one until a round holds 128/s or fewer) and each level doubles the base
// fee of the next round (10 micro-coins at level 0). At that round's 950
// entries/s the level is 76, some 7.6e17 coins a transfer, beyond the
// 1.2e10 coins of the whole supply: the first sender's 19.5 million coins fell to
// 118,000 over round state 11, and from then on the senders were refused
// "insufficient balance" (234,999 of 394,921 refusals), so the step's
// rounds confirm little beyond what its first one took. Once a round held
// fewer than 128 entries/s the level fell to 0 and the load came back
// (133,000 transfers more before round state 14), and with it the round
// commits' lag (up to 298 s) and 154,493 answers "node not ready". The
// every-ledger check that followed did not pass within its five rounds:
// its last look could not read the genesis node's heights (its detail
// keeps only the last look), so this run does not show every transfer on
// every ledger. No funding carries it: the
// genesis account's five billion coins pay five rounds of fees at some
// 500 entries/s (level 31, 21,475 coins a transfer) and not at 520
// (level 33). The genesis node's thread in the first round was led by its
// store of proposals it could not push yet (NonPushedTxStore: full at
// 8,192, every new one walks all of it in RemoveOld, 10 % of its samples
// with the tree walk; it now keeps its oldest entry's time and walks only
// once that entry has aged out) and malloc; a joined node's by LevelDB
// reads and the decoding of what they read. One step at 250 offered after
// that change (256 senders, 5 rounds, taskset -c 4-11):
//   offered 250: sent/s 244, confirmed/s 423 (some 480-500 in each full
//     round), commit-s 71/96, cpu% genesis 44, joined 40-44, rss-MB
//     genesis 513, joined 446-916; no refusal for the balance.
// Its every-ledger check did not pass: five rounds after the load the
// genesis node showed every test account's chain 75 to 185 entries short
// of the transfers the four nodes took from and for it (1,201 of 1,363,
// say); with every account on the genesis node the check passed. The
// nodes lost them: at a round's end each host activates every transfer its
// accounts received in it and sends those activations at once, a peer that
// gets an account's entries children first parks them until the parent
// lands (some 9,000 at once on a node), and the store of parked entries
// refused all past 8,192. A node that had refused some differed from the
// round state and synced its accounts; where the round state lacked a
// host's own entries, that host's sync took them off its chains, and with
// them the transfers of those senders that followed (the answered
// transfers of one host's senders over the last 90 s of a round, up to 114
// of a sender). With room for 131,072 parked entries no node refused one
// and none synced its accounts; the check passed after a step at 250 of 2
// rounds. After one of 5 rounds no account lacked an entry, but some (26
// shown) held one or two more than counted: the client gives up on an answer after
// 5 s and starts the transfer over, the first attempt taken as well; the
// load counts such attempts among those that may be on the chains, and
// the check passed after a step of 5 rounds at 250 (369,992 chain entries,
// 3,604 attempts unanswered). At 1,000 offered (2 rounds) accounts ended
// 1 to 4 entries short on every node in three of five runs. The named
// entries showed how: a host that had synced its accounts (its round state
// differed) ran the activation pass that the round state's confirmation had
// left for the sync's end before its round clock moved on, so the
// activations carried a round that had run its time; the peers, settling
// that round, dropped them and the transfers its senders chained on them,
// the next round state lacked them all, and the host's next sync took them
// off its chains. The activations were made again from the receive list;
// the answered transfers were lost. The pass now waits for the next
// confirmation when its round has ended. Two steps at 1,000 (2 rounds)
// after that: confirmed/s 1,330 and 1,245, commit-s 104/146 and 103/131,
// cpu% 76-93, rss-MB 724-791; in the first two nodes synced their accounts
// once, and the check passed after both (414,580 and 380,834 chain
// entries, 4,322 and 3,896 attempts unanswered).
//
// The full run (5 steps of 5 rounds, some 70 minutes with the start), from
// the source folder:
//   taskset -c 0-12 build/default/qcnode/run/qcnode_tn/qcnode/runner/qc_run_qcnode_tn_qcnode_runner_bench --benchmark_filter=BM_ShardCeiling
// A short one (two steps of 2 rounds, some 30 minutes):
//   QC_BENCH_STEPS=125,1000 QC_BENCH_STEP_ROUNDS=2 taskset -c 0-12 build/default/qcnode/run/qcnode_tn/qcnode/runner/qc_run_qcnode_tn_qcnode_runner_bench --benchmark_filter=BM_ShardCeiling
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/devnetshard_test.h"
#include "run/qcnode_tn/qcnode/runner/transferload_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
namespace t = testing;

// ---- a node program's figures from /proc

// User plus system time of process `pid`, in seconds (none when it is gone).
std::optional<double> ceilCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces: the fields follow its last ')'.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream f(all.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  if (!f) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The resident memory of process `pid` in MB (none when it is gone).
std::optional<double> ceilResidentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::atoll(line.c_str() + 6)) / 1024.0;
  return std::nullopt;
}

// ---- the shard, kept over the steps

// The coins the test accounts share.
constexpr int64_t CEIL_FUNDED_COINS = 5000000000;

// An account's balance as the node at `port` shows it ("?" when unread).
std::string ceilBalance(int port, const std::string& account) {
  const json d = t::RpcResult(port, "quarn_getAccountDetail", json::array({{{"Account", account}}}));
  return d.is_object() && d.contains("Balance") && d["Balance"].is_string() ? d["Balance"].get<std::string>() : "?";
}

struct ceilShard {
  t::DevnetShard shard{58000 + ::getpid() % 3000};
  std::optional<t::AccountKeys> keys;
  std::vector<t::DevnetAccount> accounts;
  t::ChainsBefore base;  // on the genesis node when the first step began
  // By account, over the steps: the transfers the genesis node took from
  // it and for it, and those of either kind whose proposal got no answer.
  std::vector<int64_t> taken, unanswered;
  std::vector<int64_t> sentTaken;    // of `taken`, those from it
  std::vector<t::TakenTransfer> takenTransfers;  // each one taken, over the steps
  int64_t roundOneStart = 0;         // Unix time at which round 1 began
  std::string failure;               // why the shard is not usable; empty when it is

  int genesisPort() const { return shard.nodes.front()->rpcPort; }

  ceilShard() { failure = start(); }

  std::string start() {
    if (std::string err = shard.OpenManager(); !err.empty()) return err;
    if (std::string err = shard.StartGenesis(); !err.empty()) return err;
    // With -autoact a joiner opens its host account once a transfer waits for it.
    for (int i = 1; i <= 3; ++i)
      if (std::string err = shard.StartJoiner("node" + std::to_string(i), {"-autoact"}); !err.empty()) return err;
    std::cerr << "four node programs started in " << shard.root.str() << "\n";
    if (!t::WaitFirstRound(genesisPort(), t::FIRST_ROUND_WAIT)) return "the genesis node did not finish its first round";
    if (!(keys = t::ReadGenesisKeys(genesisPort()))) return "the genesis node does not show its genesis keys";
    const std::set<std::string> synced = {"NODE_STATE_SYNC_COMPLETE", "NODE_STATE_STABLE"};
    const bool ready = t::WaitUntil(seconds(1200), [&] {
      for (t::ShardNode* n : shard.All())
        if (n->proc->Wait(milliseconds(0)) || !synced.count(t::ConciseStatus(n->rpcPort).value("SyncState", ""))) return false;
      return true;
    });
    if (!ready || !t::DevnetShard::WaitJoined(shard.All(), 3, seconds(300))) {
      std::string states;
      for (t::ShardNode* n : shard.All()) states += "\n" + n->name + ": " + t::ConciseStatus(n->rpcPort).dump();
      return "the four nodes did not sync in one shard:" + states;
    }
    std::cerr << "the four nodes are synced in one shard\n";
    const json status = t::RpcResult(genesisPort(), "debug_getNodeStatus", json::array());
    if (!status.is_object() || !status.contains("BaseTime") || !status["BaseTime"].is_number_integer())
      return "the genesis node does not show its round clock: " + status.dump();
    roundOneStart = status["BaseTime"].get<int64_t>();
    // A joiner's host account enters the ledger from a transfer to it; the
    // joiner opens it, and its validation key (which the accounts it hosts
    // are opened with) is in force from then on. Until then an opening
    // through it is refused and tried again on the next pass.
    for (t::ShardNode* n : shard.All()) {
      if (n == shard.nodes.front().get()) continue;
      const std::string host = t::ConciseStatus(n->rpcPort).value("Host", "");
      if (host.empty()) return n->name + " does not show its host account";
      const json sent = t::RetryProposal(
          [&] { return t::TransferCoin(genesisPort(), *keys, host, "1000000000000000000000"); });
      if (!t::Succeeded(sent)) return "funding " + n->name + "'s host: " + sent.dump();
    }
    const size_t senders = static_cast<size_t>(t::EnvInt("QC_BENCH_SENDERS", 96, 2, 1000));
    // Each opening pass asks for every account not yet open, one call after the other.
    const seconds openLimit(600 + 2 * static_cast<int64_t>(senders));
    // The accounts are hosted by the four nodes in turn, and each sender
    // sends through its account's host. Each gets an equal share of five of
    // the genesis account's seven billion coins: the base fee doubles with
    // every 10 entries/s a round holds above 190 (the world round state's
    // fee level), so a smaller share runs out from the second round of a
    // step at 250 transfers/s offered.
    t::TestAccountPlan plan;
    for (t::ShardNode* n : shard.All()) plan.hostPorts.push_back(n->rpcPort);
    plan.funds = std::to_string(CEIL_FUNDED_COINS / static_cast<int64_t>(senders)) + "000000000000000000";
    if (std::string err = t::MakeTestAccounts(genesisPort(), *keys, senders, openLimit, accounts, plan); !err.empty())
      return err;
    const auto before = t::ReadChainsBefore(genesisPort(), accounts);
    if (!before) return "the test accounts' heights could not be read";
    base = *before;
    taken.assign(accounts.size(), 0);
    sentTaken.assign(accounts.size(), 0);
    unanswered.assign(accounts.size(), 0);
    return "";
  }
};

ceilShard& theShard() {
  static ceilShard s;
  return s;
}

// When each node showed its round states: the lag after each round's end.
class commitClock {
 public:
  commitClock(const ceilShard& s) : s_(s), seen_(s.shard.nodes.size(), 0) {}
  // Looks at every node once; lags are kept only while `counting`.
  void Poll(bool counting) {
    for (size_t i = 0; i < s_.shard.nodes.size(); ++i) {
      const json st = t::ConciseStatus(s_.shard.nodes[i]->rpcPort);
      const int64_t next = st.is_object() ? st.value("RsNextRound", int64_t{0}) : 0;
      if (next <= seen_[i]) continue;
      // The round state of round `next` - 1 closes it: that round ended
      // (next - 1) rounds after round 1 began.
      const double ended = static_cast<double>(s_.roundOneStart) + t::ROUND_SECONDS * static_cast<double>(next - 1);
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      if (counting && seen_[i] != 0) lags_.push_back(now - ended);
      seen_[i] = next;
    }
  }
  double Mean() const {
    double sum = 0;
    for (double l : lags_) sum += l;
    return lags_.empty() ? 0 : sum / static_cast<double>(lags_.size());
  }
  double Max() const { return lags_.empty() ? 0 : *std::max_element(lags_.begin(), lags_.end()); }

 private:
  const ceilShard& s_;
  std::vector<int64_t> seen_;
  std::vector<double> lags_;
};

void BM_ShardCeilingStep(benchmark::State& st) {
  const int64_t rounds = t::EnvInt("QC_BENCH_STEP_ROUNDS", 5, 1, 100);
  const double offered = static_cast<double>(st.range(0));
  for (auto _ : st) {
    ceilShard& s = theShard();
    if (!s.failure.empty()) {
      st.SkipWithError(s.failure.c_str());
      return;
    }
    t::TransferLoad load(s.genesisPort(), s.accounts, offered);
    load.Start();
    const auto deadline = load.Started() + seconds(static_cast<int64_t>(t::ROUND_SECONDS) * (rounds + 3));
    commitClock commits(s);
    std::vector<double> cpuAtStart(s.shard.nodes.size(), 0);
    int64_t sentAtStart = 0;
    bool counting = false;
    const t::RoundWindow w = t::WatchRounds(
        s.genesisPort(), rounds, deadline, milliseconds(500),
        [&](t::RoundMark& rs) {
          std::cerr << "step " << offered << "/s: round state " << rs.nextRound << " after "
                    << std::chrono::duration<double>(steady_clock::now() - load.Started()).count() << " s, total "
                    << rs.totalTxs << ", sent " << load.Sent() << ", failed " << load.Failures().Total()
                    << " (insufficient balance " << load.Failures().Count("insufficient balance") << "), first sender's balance "
                    << ceilBalance(s.accounts.front().hostPort, s.accounts.front().keys.account) << "\n";
        },
        [&](bool inWindow) {
          if (inWindow && !counting) {
            counting = true;
            sentAtStart = load.Sent();
            for (size_t i = 0; i < s.shard.nodes.size(); ++i)
              cpuAtStart[i] = ceilCpuSeconds(s.shard.nodes[i]->proc->Pid()).value_or(0);
          }
          commits.Poll(counting);
        });
    const int64_t sentInWindow = load.Sent() - sentAtStart;
    load.Stop();
    for (size_t i = 0; i < s.taken.size(); ++i) {
      s.taken[i] += load.SentBy()[i] + load.ReceivedBy(i);
      s.sentTaken[i] += load.SentBy()[i];
      s.unanswered[i] += load.UnansweredBy()[i] + load.UnansweredTo(i);
    }
    s.takenTransfers.insert(s.takenTransfers.end(), load.Taken().begin(), load.Taken().end());
    const double wall = std::chrono::duration<double>(steady_clock::now() - load.Started()).count();
    st.SetIterationTime(wall);
    if (load.Failures().Total() > 0) std::cerr << "failed transfers:\n" << load.Failures().Text();
    st.counters["senders"] = static_cast<double>(s.accounts.size());
    st.counters["offered/s"] = offered;
    st.counters["failed"] = static_cast<double>(load.Failures().Total());
    st.counters["failed-balance"] = static_cast<double>(load.Failures().Count("insufficient balance"));
    if (!w.first || !w.last) {
      st.SkipWithError("fewer than two round states were stored under load");
      return;
    }
    const double window = std::max(1e-9, std::chrono::duration<double>(w.lastSeen - w.firstSeen).count());
    const int64_t passed = w.Passed();
    const int64_t confirmed = w.last->totalTxs - w.first->totalTxs;
    st.counters["rounds"] = static_cast<double>(passed);
    st.counters["confirmed"] = static_cast<double>(confirmed);
    st.counters["confirmed/s"] = static_cast<double>(confirmed) / (t::ROUND_SECONDS * static_cast<double>(passed));
    st.counters["confirmed/wall-s"] = static_cast<double>(confirmed) / window;
    st.counters["sent/s"] = static_cast<double>(sentInWindow) / window;
    st.counters["commit-s"] = commits.Mean();
    st.counters["commit-max-s"] = commits.Max();
    for (size_t i = 0; i < s.shard.nodes.size(); ++i) {
      const t::ShardNode& n = *s.shard.nodes[i];
      const std::optional<double> cpu = ceilCpuSeconds(n.proc->Pid());
      if (!cpu) {
        const std::string text = n.name + " has ended:\n" + n.Log().substr(0, 4000);
        st.SkipWithError(text.c_str());
        return;
      }
      st.counters["cpu%-" + n.name] = 100.0 * (*cpu - cpuAtStart[i]) / window;
      st.counters["rss-MB-" + n.name] = ceilResidentMb(n.proc->Pid()).value_or(0);
    }
    if (passed < rounds) std::cerr << "only " << passed << " of " << rounds << " rounds passed in time\n";
  }
}

// The offered rates of the steps (QC_BENCH_STEPS, comma-separated).
void ceilSteps(benchmark::internal::Benchmark* b) {
  const char* v = std::getenv("QC_BENCH_STEPS");
  std::string text = v && *v ? v : "125,250,500,1000,2000";
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const long long rate = std::atoll(item.c_str());
    if (rate > 0 && rate <= 100000) b->Arg(rate);
  }
}
BENCHMARK(BM_ShardCeilingStep)->Apply(ceilSteps)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// What the node at `port` keeps waiting for `account`: the sizes of its
// inactive list's parts ("?" when unread).
std::string ceilWaiting(int port, const std::string& account) {
  const json r = t::RpcResult(port, "quarn_getInactiveTxList", json::array({{{"Account", account}}}));
  if (!r.is_object()) return "waiting lists unread";
  std::string out;
  for (const char* part : {"Txs", "UnconfirmedTxs", "PendingTxs", "UnspreadTxs", "ConflictedTxs", "TimeOutTxs"})
    out += std::string(out.empty() ? "" : ", ") + part + " " +
           (r.contains(part) && r[part].is_array() ? std::to_string(r[part].size()) : "?");
  return out;
}

// Which of the transfers taken from and for account i the chain on the node at
// `port` lacks: a sent one whose height holds another entry or none, a
// received one that no entry activates (some of each, with counts).
std::string ceilMissingEntries(ceilShard& s, size_t i, int port, int64_t height) {
  const std::string& me = s.accounts[i].keys.account;
  const auto chain = t::ReadChainEntries(port, me, s.base.heights[i] - 1, height);
  if (!chain) return "    its chain could not be read\n";
  std::set<std::string> activated;
  for (const auto& [h, e] : *chain)
    if (!e.activates.empty()) activated.insert(e.activates);
  int64_t sentLost = 0, receivedLost = 0;
  std::string sent, received;
  for (const t::TakenTransfer& tt : s.takenTransfers) {
    if (tt.from == i) {
      auto it = chain->find(tt.height);
      if (it != chain->end() && it->second.prevLink == tt.prevLink) continue;
      if (++sentLost <= 8)
        sent += " " + std::to_string(tt.height) + "(" + (it == chain->end() ? "none" : it->second.type) + ")";
    }
    if (tt.to == i) {
      const std::string ref = s.accounts[tt.from].keys.account + "@" + std::to_string(tt.height);
      if (activated.count(ref)) continue;
      if (++receivedLost <= 8) received += " " + ref;
    }
  }
  return "    " + std::to_string(chain->size()) + " entries read; sent, not there: " + std::to_string(sentLost) + sent +
         "; received, not activated: " + std::to_string(receivedLost) + received + "\n";
}

// For the first lacking account of each host: its chain on every node, what
// each node keeps waiting for it, and the transfers taken from and for it.
std::string ceilLackingDetail(ceilShard& s, const std::vector<int64_t>& heights) {
  std::string out;
  std::set<int> hostsSeen;
  for (size_t i = 0; i < s.accounts.size(); ++i) {
    const t::DevnetAccount& a = s.accounts[i];
    if (heights[i] >= s.base.heights[i] + s.taken[i] || !hostsSeen.insert(a.hostPort).second) continue;
    std::string host = "?";
    for (t::ShardNode* n : s.shard.All())
      if (n->rpcPort == a.hostPort) host = n->name;
    out += a.keys.account + " (host " + host + "): from it " + std::to_string(s.sentTaken[i]) + ", for it " +
           std::to_string(s.taken[i] - s.sentTaken[i]) + ", unanswered " + std::to_string(s.unanswered[i]) +
           ", height at the start " + std::to_string(s.base.heights[i]) + "\n";
    for (t::ShardNode* n : s.shard.All()) {
      const auto h = t::AccountHeights(n->rpcPort, {a});
      out += "  " + n->name + ": height " + (h ? std::to_string(h->front()) : "unread") + "; " +
             ceilWaiting(n->rpcPort, a.keys.account) + "\n";
    }
    out += ceilMissingEntries(s, i, s.genesisPort(), heights[i]);
  }
  return out;
}

void BM_ShardCeilingEveryTransferOnEveryLedger(benchmark::State& st) {
  const int64_t rounds = t::EnvInt("QC_BENCH_CHECK_ROUNDS", 5, 1, 100);
  for (auto _ : st) {
    ceilShard& s = theShard();
    if (!s.failure.empty()) {
      st.SkipWithError(s.failure.c_str());
      return;
    }
    // A transfer adds to the chains of its sender and of its receiver. An
    // unanswered proposal may or may not be on them; every node must show
    // the same chains as the genesis node.
    int64_t transfers = 0, unknown = 0;
    for (size_t i = 0; i < s.taken.size(); ++i) {
      transfers += s.taken[i];
      unknown += s.unanswered[i];
    }
    const auto began = steady_clock::now();
    t::LedgerTally tally;
    std::vector<std::pair<std::string, int>> nodes;
    for (t::ShardNode* n : s.shard.All()) nodes.emplace_back(n->name, n->rpcPort);
    auto check = [&] {
      tally = t::TallyEveryLedger(nodes, s.accounts, s.base, s.taken, s.unanswered, s.takenTransfers);
      return tally.Whole();
    };
    const bool ok = t::WaitUntil(seconds(static_cast<int64_t>(t::ROUND_SECONDS) * rounds), check);
    if (!ok) {
      if (const auto mine = t::AccountHeights(s.genesisPort(), s.accounts)) tally.detail += ceilLackingDetail(s, *mine);
      const std::string kept = s.shard.KeepLogs("shard-ceiling");
      if (!kept.empty()) tally.detail += "the nodes' logs are in " + kept + "\n";
    }
    st.SetIterationTime(std::chrono::duration<double>(steady_clock::now() - began).count());
    st.counters["accounts"] = static_cast<double>(s.accounts.size());
    st.counters["nodes"] = static_cast<double>(s.shard.nodes.size());
    st.counters["chain-entries"] = static_cast<double>(transfers);
    st.counters["transfers"] = static_cast<double>(s.takenTransfers.size());
    st.counters["transfers-checked"] = static_cast<double>(tally.checked);
    st.counters["unanswered"] = static_cast<double>(unknown);
    st.counters["lacking"] = static_cast<double>(tally.lacking);
    st.counters["beyond"] = static_cast<double>(tally.beyond);
    st.counters["disagreeing"] = static_cast<double>(tally.disagreeing);
    if (!ok) {
      const std::string text = "not every transfer is on every ledger (lacking " + std::to_string(tally.lacking) +
                               ", beyond " + std::to_string(tally.beyond) + ", disagreeing " + std::to_string(tally.disagreeing) +
                               " of " + std::to_string(transfers) + " chain entries):\n" + tally.detail;
      st.SkipWithError(text.c_str());
    }
  }
}
BENCHMARK(BM_ShardCeilingEveryTransferOnEveryLedger)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
