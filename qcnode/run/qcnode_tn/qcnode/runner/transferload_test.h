// The transfer load of the runner's throughput benchmarks: test accounts
// that a client makes on a developer network's genesis node (keys, funding
// from the genesis account, opening), senders that each send one-coin
// transfers from their own account on a thread of their own at a shared
// target rate (a sender's transfers one after the other, each on its chain's
// height), the failed proposals by their answers, and the stored round
// states that count what the shard confirms.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/devnetaccount_test.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {

// A round lasts 120 s of real time.
inline constexpr double ROUND_SECONDS = 120;

// An integer setting from the environment, clamped to [lo, hi]; `fallback`
// when unset or not a whole number.
inline int64_t EnvInt(const char* name, int64_t fallback, int64_t lo, int64_t hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (!end || *end != '\0') return fallback;
  return std::clamp<int64_t>(n, lo, hi);
}

// The failed proposals of a run by their answer's text (the error message,
// else the whole answer); safe from several threads.
class FailureTally {
 public:
  void Add(const nlohmann::json& answer) {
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
  // The failures whose text holds `part`.
  int64_t Count(const std::string& part) const {
    std::lock_guard lk(mu_);
    int64_t n = 0;
    for (const auto& [text, k] : counts_)
      if (text.find(part) != std::string::npos) n += k;
    return n;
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

// A stored round state of a node: its next round and the total count of
// transactions the shard has added up to it.
struct RoundMark {
  int64_t nextRound = 0;
  int64_t totalTxs = 0;
  int64_t sendersValidated = 0;  // filled by the load's observer
};

// The node's latest stored round state (none when the call fails).
inline std::optional<RoundMark> LatestRoundState(int port) {
  using nlohmann::json;
  const json status = RpcResult(port, "quarn_getConciseNodeStatus", json::array());
  if (!status.is_object() || !status.contains("Round") || !status["Round"].is_number_integer()) return std::nullopt;
  const int64_t round = status["Round"].get<int64_t>();
  const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", round + 1}}}));
  if (!rs.is_object() || !rs.contains("NextRound") || !rs.contains("TotalHeight") ||
      !rs["NextRound"].is_number_integer() || !rs["TotalHeight"].is_number_integer())
    return std::nullopt;
  return RoundMark{rs["NextRound"].get<int64_t>(), rs["TotalHeight"].get<int64_t>(), 0};
}

// The round states a node stores under a load: the count runs from the
// second new round state seen after the watch began (the first may close a
// round from before the load) to the last one seen.
struct RoundWindow {
  std::optional<RoundMark> first, last;
  std::chrono::steady_clock::time_point firstSeen{}, lastSeen{};
  int64_t Passed() const { return first && last ? last->nextRound - first->nextRound : 0; }
};

// Polls the node at `port` every `poll` until `rounds` round states have
// passed in the window or `deadline` has come. `onNew` sees each new round
// state before it is kept (it may fill its figures); `onPoll` runs after
// every poll and is told whether the window has begun.
inline RoundWindow WatchRounds(int port, int64_t rounds, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds poll, const std::function<void(RoundMark&)>& onNew,
                               const std::function<void(bool counting)>& onPoll = {}) {
  RoundWindow w;
  std::optional<int64_t> seenNext;
  int64_t seenCount = 0;
  while (std::chrono::steady_clock::now() < deadline && !(w.last && w.Passed() >= rounds)) {
    std::optional<RoundMark> rs = LatestRoundState(port);
    if (rs && (!seenNext || rs->nextRound > *seenNext)) {
      onNew(*rs);
      seenNext = rs->nextRound;
      ++seenCount;
      if (!w.first && seenCount >= 2) {
        w.first = rs;
        w.firstSeen = std::chrono::steady_clock::now();
      } else if (w.first) {
        w.last = rs;
        w.lastSeen = std::chrono::steady_clock::now();
      }
    }
    if (onPoll) onPoll(w.first.has_value());
    std::this_thread::sleep_for(poll);
  }
  return w;
}

// Where test accounts are opened and how much each gets: account i is
// opened through (and so hosted by) the node at hostPorts[i % size] (none:
// the genesis node), with `funds` base units from the genesis account.
struct TestAccountPlan {
  std::vector<int> hostPorts;
  std::string funds = "1000000000000000000000000";  // a million coins
};

// `count` test accounts funded by the genesis account (`genesis` on the
// node at `port`) and opened, within `limit`; the failure when not all
// could be opened.
inline std::string MakeTestAccounts(int port, const AccountKeys& genesis, size_t count, std::chrono::seconds limit,
                                    std::vector<DevnetAccount>& out, const TestAccountPlan& plan = {}) {
  using nlohmann::json;
  for (size_t i = 0; i < count; ++i) {
    DevnetAccount a;
    if (std::string err = MakeDevnetAccount(a); !err.empty()) return err;
    a.hostPort = plan.hostPorts.empty() ? port : plan.hostPorts[i % plan.hostPorts.size()];
    out.push_back(std::move(a));
  }
  std::cerr << "funding " << count << " test accounts\n";
  const std::string& funds = plan.funds;
  for (const DevnetAccount& a : out) {
    const json sent = RetryProposal([&] { return TransferCoin(port, genesis, a.keys.account, funds); });
    if (!Succeeded(sent)) return "funding " + a.keys.account + ": " + sent.dump();
  }
  std::cerr << "opening the test accounts\n";
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    // An account is open once its opening is validated: its validated
    // chain holds a transaction.
    // The node at `port` shows every account of the shard (the debug
    // namespace is a developer network's genesis node's alone).
    size_t open = 0;
    const auto heights = ValidatedHeightsByAccount(port);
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
      const json r = OpenAccount(a.hostPort, a, genesis.account);
      if (!Succeeded(r)) last = r.dump();
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  return "test accounts not opened in time; last answer: " + last;
}

// The chain end of each account as the node at `port` writes it (-1: not an
// account of its shard); none when the call fails or answers another count.
inline std::optional<std::vector<int64_t>> AccountHeights(int port, const std::vector<DevnetAccount>& accounts) {
  nlohmann::json list = nlohmann::json::array();
  for (const DevnetAccount& a : accounts) list.push_back(a.keys.account);
  const nlohmann::json r =
      RpcResult(port, "quarn_getAccountsHeights", nlohmann::json::array({{{"Accounts", list}}}));
  if (!r.is_object() || !r.contains("Heights") || !r["Heights"].is_array() || r["Heights"].size() != accounts.size())
    return std::nullopt;
  std::vector<int64_t> out;
  for (const nlohmann::json& h : r["Heights"]) {
    if (h.is_number_integer()) out.push_back(h.get<int64_t>());
    else if (h.is_string()) out.push_back(std::atoll(h.get<std::string>().c_str()));
    else return std::nullopt;
  }
  return out;
}

// The accounts' chains before a load, as the genesis node shows them.
struct ChainsBefore {
  std::vector<int64_t> heights;
  std::map<std::string, int64_t> validated;  // heights at the latest validated round
};
inline std::optional<ChainsBefore> ReadChainsBefore(int genesisPort, const std::vector<DevnetAccount>& accounts) {
  auto heights = AccountHeights(genesisPort, accounts);
  auto validated = ValidatedHeightsByAccount(genesisPort);
  if (!heights || !validated) return std::nullopt;
  return ChainsBefore{std::move(*heights), std::move(*validated)};
}

// A transfer the node answered as taken: sender and receiver (indexes of the
// load's accounts), the height it has on the sender's chain, the link to its
// parent and its signature (the transaction as the answer shows it; -1 and
// empty when the answer does not show them).
struct TakenTransfer {
  size_t from = 0, to = 0;
  int64_t height = -1;
  std::string prevLink, signature;
};

// The sender's height, parent link and signature in a taken transfer's
// answer.
inline TakenTransfer TakenFrom(size_t from, size_t to, const nlohmann::json& answer) {
  TakenTransfer t{from, to, -1, {}, {}};
  if (!answer.is_object() || !answer.contains("Tx") || !answer["Tx"].is_string()) return t;
  const nlohmann::json tx = nlohmann::json::parse(answer["Tx"].get<std::string>(), nullptr, false);
  if (!tx.is_object()) return t;
  if (tx.contains("Height") && tx["Height"].is_number_integer()) t.height = tx["Height"].get<int64_t>();
  if (tx.contains("PrevLink") && tx["PrevLink"].is_string()) t.prevLink = tx["PrevLink"].get<std::string>();
  if (tx.contains("Signature")) t.signature = tx["Signature"].dump();
  return t;
}

// The chain entry's reference to the transfer it activates, as
// "account@height" (empty when it references none).
inline std::string ActivatedRef(const nlohmann::json& tx) {
  if (!tx.is_object()) return "";
  for (const auto& [key, v] : tx.items()) {
    if (!v.is_object()) continue;
    if (v.contains("Addr") && v["Addr"].is_string() && v.contains("Index") && v["Index"].is_number_integer())
      return v["Addr"].get<std::string>() + "@" + std::to_string(v["Index"].get<int64_t>());
    if (std::string in = ActivatedRef(v); !in.empty()) return in;
  }
  return "";
}

// One entry of an account's chain as a node answers it.
struct ChainEntry {
  std::string type, prevLink, signature;
  std::string activates;  // ActivatedRef
};

// The entries of `account`'s chain on the node at `port` at heights
// [from, to), by height; none when a piece of it could not be read. It reads
// in pieces: one answer of thousands of transactions is past what the node's
// RPC server holds for one call.
inline std::optional<std::map<int64_t, ChainEntry>> ReadChainEntries(int port, const std::string& account, int64_t from,
                                                                      int64_t to) {
  constexpr int64_t piece = 500;
  std::map<int64_t, ChainEntry> out;
  for (int64_t top = to - 1; top >= from && top >= 0; top -= piece) {
    const int64_t count = std::min<int64_t>(piece, top - std::max<int64_t>(from, 0) + 1);
    const nlohmann::json r = RpcResult(port, "quarn_getAccountHistory",
                                       nlohmann::json::array({{{"Account", account}, {"Height", top}, {"Count", count}}}));
    if (!r.is_object() || !r.contains("Txs") || !r["Txs"].is_array()) return std::nullopt;
    for (const nlohmann::json& text : r["Txs"]) {
      const nlohmann::json tx =
          text.is_string() ? nlohmann::json::parse(text.get<std::string>(), nullptr, false) : nlohmann::json();
      if (!tx.is_object() || !tx.contains("Height") || !tx["Height"].is_number_integer()) continue;
      ChainEntry e{tx.value("Type", std::string("?")), tx.value("PrevLink", std::string()),
                   tx.contains("Signature") ? tx["Signature"].dump() : std::string(), ActivatedRef(tx)};
      out[tx["Height"].get<int64_t>()] = std::move(e);
    }
  }
  return out;
}

// Every transfer on every ledger: a transfer adds to the chains of its
// sender and of its receiver, so account i's chain on the genesis node (the
// first of `nodes`, by RPC port) ends between its height before plus the
// transfers taken from and for it, and that plus those whose proposal got no
// answer (which may or may not be on the chains); every height is
// validated; every other node shows the same chains. Once they do, each
// transfer answered taken must stand on every node: at its height on its
// sender's chain with its signature, and activated on its receiver's chain
// (an unanswered attempt that did reach a chain cannot stand in for a lost
// one). The chains are read once their lengths agree, each account's newer
// part once a node, the nodes at once.
struct LedgerTally {
  int64_t lacking = 0, beyond = 0, disagreeing = 0;
  int64_t checked = 0;  // transfers found whole on every node
  std::string detail;   // the first differences, some 2,000 bytes
  bool Whole() const { return lacking == 0 && beyond == 0 && disagreeing == 0; }
};
// What the check reads of a node, by its RPC port: through its RPC, or from
// stand-in chains (the chain entries' reader is called from one thread a
// node, the nodes at once).
struct LedgerReads {
  std::function<std::optional<std::vector<int64_t>>(int port, const std::vector<DevnetAccount>&)> heights =
      AccountHeights;
  std::function<std::optional<std::map<std::string, int64_t>>(int port)> validated = ValidatedHeightsByAccount;
  std::function<std::optional<std::map<int64_t, ChainEntry>>(int port, const std::string& account, int64_t from,
                                                             int64_t to)>
      entries = ReadChainEntries;
};
inline LedgerTally TallyEveryLedger(const std::vector<std::pair<std::string, int>>& nodes,
                                    const std::vector<DevnetAccount>& accounts, const ChainsBefore& before,
                                    const std::vector<int64_t>& taken, const std::vector<int64_t>& unanswered,
                                    const std::vector<TakenTransfer>& transfers, const LedgerReads& reads = {}) {
  LedgerTally t;
  auto note = [&t](const std::string& line) {
    if (t.detail.size() < 2000) t.detail += line + "\n";
  };
  const int genesis = nodes.front().second;
  const auto mine = reads.heights(genesis, accounts);
  const auto validated = reads.validated(genesis);
  if (!mine || !validated) {
    ++t.disagreeing;
    note("the genesis node's heights could not be read");
    return t;
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const std::string& a = accounts[i].keys.account;
    const int64_t low = before.heights[i] + taken[i], high = low + unanswered[i];
    const int64_t got = (*mine)[i];
    if (got < low) t.lacking += low - got;
    if (got > high) t.beyond += got - high;
    if (got < low || got > high)
      note("genesis " + a + ": " + std::to_string(got) + ", not in [" + std::to_string(low) + ", " +
           std::to_string(high) + "]");
    const auto it = validated->find(a);
    const auto base = before.validated.find(a);
    if (it == validated->end() || base == before.validated.end() ||
        it->second - base->second != got - before.heights[i]) {
      ++t.disagreeing;
      note("genesis " + a + ": not every height validated");
    }
  }
  for (size_t n = 1; n < nodes.size(); ++n) {
    const auto got = reads.heights(nodes[n].second, accounts);
    for (size_t i = 0; i < accounts.size(); ++i)
      if (!got || (*got)[i] != (*mine)[i]) {
        ++t.disagreeing;
        note(nodes[n].first + " " + accounts[i].keys.account + ": " + (got ? std::to_string((*got)[i]) : "unread") +
             ", genesis " + std::to_string((*mine)[i]));
      }
  }
  if (!t.Whole()) return t;

  // By node, by account: the chain above its height before the load.
  std::vector<std::vector<std::optional<std::map<int64_t, ChainEntry>>>> chains(
      nodes.size(), std::vector<std::optional<std::map<int64_t, ChainEntry>>>(accounts.size()));
  std::vector<std::thread> readers;
  for (size_t n = 0; n < nodes.size(); ++n)
    readers.emplace_back([&, n] {
      for (size_t i = 0; i < accounts.size(); ++i)
        chains[n][i] = reads.entries(nodes[n].second, accounts[i].keys.account, before.heights[i], (*mine)[i]);
    });
  for (std::thread& r : readers) r.join();
  std::vector<std::vector<std::set<std::string>>> activated(nodes.size(), std::vector<std::set<std::string>>(accounts.size()));
  for (size_t n = 0; n < nodes.size(); ++n)
    for (size_t i = 0; i < accounts.size(); ++i) {
      if (!chains[n][i]) {
        ++t.disagreeing;
        note(nodes[n].first + " " + accounts[i].keys.account + ": its chain could not be read");
        continue;
      }
      for (const auto& [h, e] : *chains[n][i])
        if (!e.activates.empty()) activated[n][i].insert(e.activates);
    }
  if (!t.Whole()) return t;
  for (const TakenTransfer& tt : transfers) {
    const std::string at = accounts[tt.from].keys.account + "@" + std::to_string(tt.height);
    bool whole = true;
    for (size_t n = 0; n < nodes.size(); ++n) {
      const std::map<int64_t, ChainEntry>& chain = *chains[n][tt.from];
      const auto e = chain.find(tt.height);
      if (tt.height < 0 || tt.signature.empty() || e == chain.end() || e->second.signature != tt.signature) {
        whole = false;
        note(nodes[n].first + ": sent " + at + (e == chain.end() ? ", no entry there" : ", another entry there: " + e->second.type));
      } else if (!activated[n][tt.to].count(at)) {
        whole = false;
        note(nodes[n].first + ": sent " + at + ", not activated by " + accounts[tt.to].keys.account);
      }
    }
    if (whole) {
      ++t.checked;
    } else {
      ++t.lacking;
    }
  }
  return t;
}

// Whether a proposal's answer leaves open that the node took it: none came,
// or the server gave up waiting for the node's answer ("timeout").
inline bool MayHaveBeenTaken(const nlohmann::json& answer) {
  if (answer.is_null()) return true;
  return answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
         answer["error"].value("message", "") == "timeout";
}

// One sender a thread: sender s sends one coin at a time from accounts[s]
// to the next account, through the node that hosts accounts[s] (its
// hostPort; the node at `port` when that is 0). The senders share one
// schedule: the n-th transfer is due n/offered seconds after Start. A busy
// node is asked again after the wait it names (inside the RPC helper); a
// round that changed between the two steps starts the transfer over.
class TransferLoad {
 public:
  TransferLoad(int port, const std::vector<DevnetAccount>& accounts, double offered)
      : port_(port),
        accounts_(accounts),
        offered_(offered),
        sentBy_(accounts.size(), 0),
        unansweredBy_(accounts.size(), 0),
        receivedBy_(accounts.size()),
        unansweredTo_(accounts.size()) {}
  ~TransferLoad() { Stop(); }
  TransferLoad(const TransferLoad&) = delete;
  TransferLoad& operator=(const TransferLoad&) = delete;

  void Start() {
    start_ = std::chrono::steady_clock::now();
    for (size_t s = 0; s < accounts_.size(); ++s) threads_.emplace_back([this, s] { send(s); });
  }
  // Ends the load once every sender's transfer under way has its answer.
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  std::chrono::steady_clock::time_point Started() const { return start_; }
  int64_t Sent() const { return sent_.load(); }
  // By account, read after Stop: the transfers the node took from it and
  // for it, and those whose proposal got no answer (the node may have
  // taken them or not).
  const std::vector<int64_t>& SentBy() const { return sentBy_; }
  const std::vector<int64_t>& UnansweredBy() const { return unansweredBy_; }
  int64_t ReceivedBy(size_t i) const { return receivedBy_[i].load(); }
  int64_t UnansweredTo(size_t i) const { return unansweredTo_[i].load(); }
  const FailureTally& Failures() const { return failures_; }
  // Every transfer the nodes answered as taken, read after Stop.
  const std::vector<TakenTransfer>& Taken() const { return taken_; }

 private:
  void send(size_t s) {
    const size_t count = accounts_.size();
    size_t to = s;
    while (!stop_.load()) {
      const int64_t n = tickets_.fetch_add(1);
      const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(n) / offered_));
      while (!stop_.load() && std::chrono::steady_clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (stop_.load()) return;
      to = (to + 1) % count;
      if (to == s) to = (to + 1) % count;
      const int via = accounts_[s].hostPort != 0 ? accounts_[s].hostPort : port_;
      // Every attempt that may have been taken though it was not answered
      // so can add a transfer to the chains, whether or not a later
      // attempt is answered.
      const nlohmann::json answer = RetryProposal(
          [&] { return TransferCoin(via, accounts_[s].keys, accounts_[to].keys.account, "1"); },
          [&](const nlohmann::json& a) {
            if (!MayHaveBeenTaken(a)) return;
            ++unansweredBy_[s];
            unansweredTo_[to].fetch_add(1);
          });
      if (Succeeded(answer)) {
        ++sentBy_[s];
        receivedBy_[to].fetch_add(1);
        sent_.fetch_add(1);
        const std::lock_guard<std::mutex> hold(takenLock_);
        taken_.push_back(TakenFrom(s, to, answer));
      } else {
        failures_.Add(answer);
      }
    }
  }

  const int port_;
  const std::vector<DevnetAccount>& accounts_;
  const double offered_;
  std::chrono::steady_clock::time_point start_{};
  std::atomic<int64_t> tickets_{0}, sent_{0};
  std::atomic<bool> stop_{false};
  std::vector<int64_t> sentBy_, unansweredBy_;  // each written by its sender's thread only
  std::vector<std::atomic<int64_t>> receivedBy_, unansweredTo_;
  FailureTally failures_;
  std::mutex takenLock_;
  std::vector<TakenTransfer> taken_;
  std::vector<std::thread> threads_;
};

}  // namespace qc::run::qcnode_tn::qcnode::runner::testing
