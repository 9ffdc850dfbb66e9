// Pivot computation over N user accounts (10k and 100k): the vote history of
// one 360-round epoch collected once, then a pivot summary per account (vote
// credit from its own history, average stake over the epoch) and the
// vote-credit table. The stake sums take one look-up per transaction round
// of an account, so the time grows with the accounts, not accounts x rounds.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "ledger/account/account_summarize.h"
#include "ledger/account/accounts.h"
#include "ledger/account/accountsfakes_test.h"
#include "ledger/account/pivotstate_vote.h"
#include "ledger/store/storageset.h"
#include "ledger/world/cmtrounds.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::world {

using account::AccountPtr;
using account::Accounts;
using account::AF_on;
using account::calculatePivotSummaryInfo;
using account::computeVoteParameters;
using account::iLedger;
using account::iRef;
using account::PivotStatePtr;
using account::PivotSummaryInfo;
using account::PivotSummaryPtr;
using account::RSVoteHistory;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using roundstate::VoteStepsOf;
using store::AccountsStorage;
using store::EnableStorage;
using types::Address;
using types::RoundNum;
using util::storage::BaseStorage;

namespace {

// With the pivot at 361 the epoch covers 361 - 1 = 360 rounds. The shard's round states start just
// above this round and end just below the pivot round.
constexpr RoundNum kPivotBenchPrev = 1;
constexpr RoundNum kPivotBenchRound = 361;

// The index goes big-endian into the first four bytes, so different indexes give different
// addresses that sort in index order: 258 becomes 0, 1, 2 in bytes 1 to 3. The constant fifth byte
// keeps index 0 from giving an all-zero address.
Address pivotBenchAddr(uint32_t i) {
  Address a{};
  a[0] = static_cast<uint8_t>(i >> 24);
  a[1] = static_cast<uint8_t>(i >> 16);
  a[2] = static_cast<uint8_t>(i >> 8);
  a[3] = static_cast<uint8_t>(i);
  a[4] = 0x5A;
  return a;
}

// N accounts opened at round 2, each with a transfer later in the epoch;
// round states 2..360 proposed and voted by accounts in turn.
struct pivotBenchShard : iLedger, iRef {
  // n must not be zero, since the round-state loop takes indexes modulo n.
  explicit pivotBenchShard(uint32_t n) {
    ledger.worldRound = 400;
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    auto open = [&](BaseStorage& t, const char* name) {
      t.SetStorage(space->Factory()());
      (void)t.Open(name, 1);
      t.SetWritable(true);
    };
    EnableStorage(true);
    open(st.accountStorage, "acc");
    open(st.txStorage, "tx");
    open(st.accountMPTStorage, "accmpt");
    open(st.lazyAddrStorage, "lazyaddr");
    (void)accounts.Init(&st, &ledger, &recv, &hold);
    for (uint32_t i = 0; i < n; ++i) {
      auto [a, existed] = accounts.createAccount(pivotBenchAddr(i));
      (void)existed;
      a->aliveFlags.SetAtPos(AF_on, 1, false);
      auto open1 = std::make_shared<types::TxOpenAccount>();
      open1->Type = types::TX_OPEN_ACCOUNT;
      open1->Round = 2;
      open1->Height = 0;
      open1->Addr = a->addr;
      open1->Host = a->addr;
      open1->Balance = types::CurrencyFromI64(1000000 + i);
      a->updateRoundTxHeight(2, 0);
      (void)a->pushTx(open1, st);
      auto t = std::make_shared<types::TxTransferCoin>();
      t->Type = types::TX_TRANSFER_COIN;
      // Rounds 100 to 299, spread by index (account 250 transfers at round 150), so every balance
      // changes inside the epoch and the average stake has two levels to weigh.
      t->Round = 100 + i % 200;
      t->Height = 1;
      t->Target = pivotBenchAddr((i + 1) % n);
      t->Amount = types::CurrencyFromI64(1);
      // The balance after the transfer is written out by hand and must stay the opening balance
      // less the amount: account 5 opens with 1000005 and keeps 1000004. No matching receipt is
      // pushed to the target.
      t->Balance = types::CurrencyFromI64(999999 + i);
      a->updateRoundTxHeight(t->Round, 1);
      (void)a->pushTx(t, st);
      (void)accounts.updateAccount(a, 2);
    }
    RoundNum prev = 0;
    for (RoundNum r = 2; r < kPivotBenchRound; ++r) {
      auto s = std::make_shared<RoundState>();
      s->Core.NextRound = r;
      s->Core.PrevNextRound = prev;
      s->Core.AcctHash[0] = 1;
      s->Proposer = pivotBenchAddr(r % n);
      // Twenty consecutive accounts vote in each round: round 2 takes 40 to 59, round 360 takes
      // 7200 to 7219. With 10000 accounts or more nothing wraps, so an account votes at most once
      // and those outside 40 to 7219 have no votes.
      for (uint32_t v = 0; v < 20; ++v) s->Validators.push_back(VoteInfo{pivotBenchAddr((r * 20 + v) % n), 1, {}});
      states[r] = s;
      prev = r;
    }
  }
  // The latest state at or below r: round 361 gives the state of 360, round 1 gives null. The
  // begin check must come before stepping back.
  RoundStatePtr rsAt(RoundNum r) const {
    auto it = states.upper_bound(r);
    return it == states.begin() ? nullptr : std::prev(it)->second;
  }

  std::pair<AccountPtr, bool> getAccountAtRound(const Address& addr, RoundNum round) override {
    AccountPtr a = accounts.getAccountAtRound(addr, round);
    return {a, a != nullptr};
  }
  Error enumAccountsAtRound(RoundNum round, const std::function<Error(const AccountPtr&)>& cb) override {
    return accounts.enumAccountsAtRound(round, cb);
  }
  PivotSummaryPtr getAccountPivotSummary(const Address&, RoundNum) override { return nullptr; }
  Address getHostAddr() override { return Address{}; }
  bool isReliableNodeHostAtPivotRound(const Address&, RoundNum) override { return false; }
  PivotSummaryInfo calculatePivotSummaryInfo(const AccountPtr& account, RoundNum round, RoundNum prevPivotRound,
                                             uint32_t prevTotalVoteCredit, const RSVoteHistory* history,
                                             bool log) override {
    // The full qualification is needed because this member hides the free function of the same
    // name.
    return ::qc::ledger::account::calculatePivotSummaryInfo(
        *account, round, prevPivotRound, prevTotalVoteCredit, history, nullptr,
        VoteStepsOf([this](RoundNum r) { return rsAt(r); }), nullptr, st, log);
  }

  // Accounts is initialised with pointers to the four members before it, so they are declared
  // first and destroyed after it, and the shard must stay at one address.
  AccountsStorage st;
  testing::FakeLedger ledger;
  testing::FakeRecvInfo recv;
  testing::FakeHoldChain hold;
  Accounts accounts;
  std::map<RoundNum, RoundStatePtr> states;
};

// Builds the shard of a size on first use and keeps it, so both benchmarks share it.
pivotBenchShard& pivotBenchShardOf(uint32_t n) {
  static std::map<uint32_t, std::unique_ptr<pivotBenchShard>> shards;
  auto& shard = shards[n];
  if (!shard) shard = std::make_unique<pivotBenchShard>(n);
  return *shard;
}

// The vote history alone.
void BM_PivotVoteHistory(benchmark::State& state) {
  // Fetched before the timed loop, so building the accounts is not measured.
  pivotBenchShard* shard = &pivotBenchShardOf(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    RSVoteHistory history =
        collectRSVoteHistoryOver([&](RoundNum r) { return shard->rsAt(r); }, kPivotBenchPrev, kPivotBenchRound);
    benchmark::DoNotOptimize(history);
  }
}
BENCHMARK(BM_PivotVoteHistory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PivotComputation(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  pivotBenchShard* shard = &pivotBenchShardOf(n);
  for (auto _ : state) {
    // Collected again in each iteration, so the time includes the history; BM_PivotVoteHistory
    // shows that share alone.
    RSVoteHistory history =
        collectRSVoteHistoryOver([&](RoundNum r) { return shard->rsAt(r); }, kPivotBenchPrev, kPivotBenchRound);
    Result<PivotStatePtr> p =
        computeVoteParameters(*shard, {}, kPivotBenchRound, kPivotBenchPrev, 0, *shard, &history, true, false);
    // Every account is open from round 2, so a summary is expected for each one. The ok test comes
    // first because the result is dereferenced next.
    if (!p.ok() || (*p)->pivotInfos.size() != n) state.SkipWithError("pivot computation failed");
    benchmark::DoNotOptimize(p);
  }
  // Counts accounts, 3 x 10000 = 30000 for the smaller run, so the rates of both sizes compare
  // directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_PivotComputation)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qc::ledger::world
