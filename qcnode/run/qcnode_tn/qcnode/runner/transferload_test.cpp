// The every-ledger check of the throughput runs over stand-in chains: four
// nodes showing the chains of three accounts that sent each other transfers
// and activated what they received, each read as the check reads a node's
// RPC. A transfer answered taken that a node lost, that stands at another
// height or with another signature, or that its receiver's chain does not
// activate, fails the check; the whole set passes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/transferload_test.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {
namespace {

constexpr int64_t kBefore = 10;  // each chain's height before the load
constexpr int kRounds = 3;       // each account sends once a round

// The nodes' chains by RPC port (1..4), then by account, then by height.
using Chains = std::map<int, std::map<std::string, std::map<int64_t, ChainEntry>>>;

struct StandInLoad {
  std::vector<DevnetAccount> accounts;
  std::vector<int64_t> taken, unanswered;
  std::vector<TakenTransfer> transfers;
  ChainsBefore before;
  Chains chains;
  std::vector<std::pair<std::string, int>> nodes{{"genesis", 1}, {"node1", 2}, {"node2", 3}, {"node3", 4}};

  // Each round every account sends to the next one at its next height, then
  // activates the transfer it received at the height after; every node
  // shows the same chains.
  StandInLoad() {
    for (const char* name : {"acctA", "acctB", "acctC"}) {
      DevnetAccount a;
      a.keys.account = name;
      accounts.push_back(a);
      before.heights.push_back(kBefore);
      before.validated[name] = kBefore;
    }
    const size_t n = accounts.size();
    taken.assign(n, 0);
    unanswered.assign(n, 0);
    std::map<std::string, std::map<int64_t, ChainEntry>> one;
    std::vector<int64_t> next(n, kBefore);
    for (int r = 0; r < kRounds; ++r) {
      std::vector<std::string> sent(n);
      for (size_t i = 0; i < n; ++i) {
        const size_t to = (i + 1) % n;
        const int64_t h = next[i]++;
        const std::string sig = "\"sig-" + name(i) + "-" + std::to_string(h) + "\"";
        one[name(i)][h] = ChainEntry{"TX_TRANSFER_COIN", "link-" + std::to_string(h), sig, ""};
        transfers.push_back(TakenTransfer{i, to, h, "link-" + std::to_string(h), sig});
        sent[to] = name(i) + "@" + std::to_string(h);
        ++taken[i];
        ++taken[to];
      }
      for (size_t i = 0; i < n; ++i) {
        const int64_t h = next[i]++;
        one[name(i)][h] = ChainEntry{"TX_ACTIVATE_COIN", "link-" + std::to_string(h),
                                     "\"act-" + name(i) + "-" + std::to_string(h) + "\"", sent[i]};
      }
    }
    for (const auto& [name, port] : nodes) chains[port] = one;
  }
  std::string name(size_t i) const { return accounts[i].keys.account; }

  LedgerReads reads() const {
    LedgerReads r;
    r.heights = [this](int port, const std::vector<DevnetAccount>& as) -> std::optional<std::vector<int64_t>> {
      std::vector<int64_t> out;
      for (const DevnetAccount& a : as) {
        const auto& chain = chains.at(port).at(a.keys.account);
        out.push_back(chain.empty() ? kBefore : chain.rbegin()->first + 1);
      }
      return out;
    };
    r.validated = [this](int port) -> std::optional<std::map<std::string, int64_t>> {
      std::map<std::string, int64_t> out;
      for (const auto& [account, chain] : chains.at(port))
        out[account] = chain.empty() ? kBefore : chain.rbegin()->first + 1;
      return out;
    };
    r.entries = [this](int port, const std::string& account, int64_t from,
                       int64_t to) -> std::optional<std::map<int64_t, ChainEntry>> {
      std::map<int64_t, ChainEntry> out;
      for (const auto& [h, e] : chains.at(port).at(account))
        if (h >= from && h < to) out[h] = e;
      return out;
    };
    return r;
  }
  LedgerTally tally() const { return TallyEveryLedger(nodes, accounts, before, taken, unanswered, transfers, reads()); }
};

TEST(EveryLedgerCheck, FailsOnATransferTakenThatANodeLacksOrHoldsOtherwiseAndPassesTheWholeSet) {
  struct Case {
    const char* name;
    std::function<void(StandInLoad&)> change;
    int64_t lacking, disagreeing;
  };
  const Case cases[] = {
      {"every transfer on every node", [](StandInLoad&) {}, 0, 0},
      // acctA's send at height 12 is on no chain: its height holds the
      // host's own activation, and acctB's entry there activates nothing;
      // every chain keeps its length, so only the check by transfer sees it.
      {"lost on every node, its height taken by an activation",
       [](StandInLoad& l) {
         for (auto& [port, chains] : l.chains) {
           chains["acctA"][12] = ChainEntry{"TX_ACTIVATE_COIN", "link-12", "\"act-acctA-12\"", ""};
           chains["acctB"][13].activates = "";
         }
       },
       1, 0},
      {"missing on one node, its chain shorter",
       [](StandInLoad& l) { l.chains[3]["acctC"].erase(kBefore + 2 * kRounds - 1); }, 0, 1},
      {"at another height on one node",
       [](StandInLoad& l) { std::swap(l.chains[2]["acctA"][10], l.chains[2]["acctA"][11]); }, 1, 0},
      {"with another signature on one node",
       [](StandInLoad& l) { l.chains[4]["acctB"][12].signature = "\"sig-other\""; }, 1, 0},
      {"not activated on its receiver's chain on one node",
       [](StandInLoad& l) { l.chains[2]["acctC"][11].activates = ""; }, 1, 0},
      {"not activated on the genesis node, activated twice elsewhere on its chain",
       [](StandInLoad& l) { l.chains[1]["acctA"][11].activates = l.chains[1]["acctA"][13].activates; }, 1, 0},
  };
  for (const Case& c : cases) {
    StandInLoad load;
    c.change(load);
    const LedgerTally t = load.tally();
    EXPECT_EQ(t.Whole(), c.lacking == 0 && c.disagreeing == 0) << c.name << "\n" << t.detail;
    EXPECT_EQ(t.lacking, c.lacking) << c.name << "\n" << t.detail;
    EXPECT_EQ(t.disagreeing, c.disagreeing) << c.name << "\n" << t.detail;
    EXPECT_EQ(t.beyond, 0) << c.name;
    // The by-transfer check runs once every chain's length agrees.
    if (c.disagreeing == 0) {
      EXPECT_EQ(t.checked + t.lacking, static_cast<int64_t>(load.transfers.size())) << c.name;
    }
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner::testing
