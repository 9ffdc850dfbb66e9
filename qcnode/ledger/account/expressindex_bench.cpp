// What an activation's looks cost on a receiver's chain (the chain on
// LevelDB with its usual transaction cache), through the account's express
// index beside the chain walk that reads every transaction down to the
// activated transfer's round, in the same run.
//
// The look for express transfers costs on an account whose
// chain grew by N transactions since the activated transfer's round (one in
// 64 an express transfer), the chain on LevelDB with its usual transaction
// cache: the walk through the account's express index beside the chain walk
// that reads every transaction down to that round, in the same run. Before
// the index every activation of a receiver made that chain walk twice (its
// creation and its push), so its cost grew with the transactions the
// receiver made since, and a busy round's activations with the square of
// them.
//
//   taskset -c 12 build/default/qcnode/ledger/account/qc_ledger_account_bench --benchmark_filter=BM_ActivationFollowLook
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ledger/account/account.h"
#include "ledger/account/accountsfixture_test.h"
#include "ledger/account/followwalk_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using types::RoundNum;
using types::TxHeight;

namespace {

constexpr RoundNum kXiSentRound = 100;

struct xiBenchChain {
  std::string dir;
  AccountsStorage st;
  Account a{testing::Addr(7)};
  Error err;

  explicit xiBenchChain(int n) {
    store::EnableStorage(true);
    auto p = std::filesystem::temp_directory_path() / ("qc_bench_expressindex_" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    dir = p.string();
    st.txStorage.SetStorage(util::storage::leveldbstorage::Factory()());
    err = st.txStorage.Open(dir + "/tx", 4);
    st.txStorage.SetWritable(true);
    a.txCacheSize = MIN_ACCOUNTTX_CACHE_LIMIT;
    testing::ChainBuilder c{a, st};
    for (int i = 0; i < 64 && !err; ++i) err = push(c, kXiSentRound - 1, false);
    for (int i = 0; i < n && !err; ++i) err = push(c, kXiSentRound + static_cast<RoundNum>(i / 256), i % 64 == 5);
  }
  ~xiBenchChain() {
    st.txStorage.Close();
    std::filesystem::remove_all(dir);
  }
  static Error push(testing::ChainBuilder& c, RoundNum round, bool express) {
    types::TxPtr t;
    if (express) {
      auto x = std::make_shared<types::TxTransferCoinExpress>();
      x->Type = types::TX_TRANSFER_COIN_EXPRESS;
      x->Source.RefAddr = testing::Addr(9);
      x->Amount = types::CurrencyFromI64(1);
      t = x;
    } else {
      auto x = std::make_shared<types::TxTransferCoin>();
      x->Type = types::TX_TRANSFER_COIN;
      x->Target = testing::Addr(9);
      x->Amount = types::CurrencyFromI64(1);
      x->Balance = types::CurrencyFromI64(1000);
      t = x;
    }
    t->Round = round;
    return c.Push(t);
  }
};

// Times `look` (the express transfers it found) on a chain of state.range(0)
// transactions since the sent round.
template <class Look>
void xiBenchRun(benchmark::State& state, Look look) {
  xiBenchChain b(static_cast<int>(state.range(0)));
  if (b.err) {
    state.SkipWithError(b.err.text().c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state) found += look(b);
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_ActivationExpressLookThroughIndex(benchmark::State& state) {
  xiBenchRun(state, [](xiBenchChain& b) { return b.a.expressTxsDownToRound(kXiSentRound, b.st).size(); });
}
BENCHMARK(BM_ActivationExpressLookThroughIndex)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ActivationExpressLookByChainWalk(benchmark::State& state) {
  xiBenchRun(state, [](xiBenchChain& b) {
    size_t found = 0;
    for (types::TxPtr t = b.a.getLatestTx(b.st); t && t->Round >= kXiSentRound; t = b.a.getPrevTx(t, b.st))
      if (t->Type == types::TX_TRANSFER_COIN_EXPRESS) ++found;
    return found;
  });
}
BENCHMARK(BM_ActivationExpressLookByChainWalk)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The look for the activation of a received transfer (Account::
// searchFollowTx), which the round end's activation pass makes for every
// confirmed receive entry before it activates one: N transactions since
// the transfer's round, every second one an activation of another
// transfer; the one looked for is not there (the pass's usual case: not
// yet activated), so the walk reads all N. A new round every `perRound`
// transactions.
struct xiFollowBenchChain : xiBenchChain {
  explicit xiFollowBenchChain(int n, int perRound = 256) : xiBenchChain(0) {
    testing::ChainBuilder c{a, st};
    c.prev = testing::LinkHash(*a.getLatestTx(st));
    for (int i = 0; i < n && !err; ++i) {
      if (i % 2 == 1) {
        err = push(c, kXiSentRound + static_cast<RoundNum>(i / perRound), false);
        continue;
      }
      auto x = std::make_shared<types::TxActivateCoin>();
      x->Type = types::TX_ACTIVATE_COIN;
      x->Round = kXiSentRound + static_cast<RoundNum>(i / perRound);
      x->RefLink.RefAddr = testing::Addr(9);
      x->RefLink.RefIndex = i;
      x->Amount = types::CurrencyFromI64(1);
      x->Balance = types::CurrencyFromI64(1000);
      err = c.Push(x);
    }
    looked.RefAddr = testing::Addr(9);
    looked.RefIndex = 1;
  }
  types::RefTxInfo looked;
};

void BM_ActivationFollowLookThroughIndex(benchmark::State& state) {
  xiFollowBenchChain b(static_cast<int>(state.range(0)));
  if (b.err) {
    state.SkipWithError(b.err.text().c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state)
    found += b.a.searchFollowTx(b.looked.RefAddr, b.looked.RefIndex, b.looked.RefLink, kXiSentRound, b.st) != nullptr;
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActivationFollowLookThroughIndex)->Arg(256)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

void BM_ActivationFollowLookByChainWalk(benchmark::State& state) {
  xiFollowBenchChain b(static_cast<int>(state.range(0)));
  if (b.err) {
    state.SkipWithError(b.err.text().c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state) found += testing::FollowByChainWalk(b.a, b.looked, kXiSentRound, b.st) != nullptr;
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActivationFollowLookByChainWalk)->Arg(256)->Arg(1024)->Arg(4096)->Arg(8192)->Unit(benchmark::kMicrosecond);

// The same look on a chain of 24,576 transactions (every second one an
// activation, a round every 16), more than the pushes leave in the index's
// stretch (ExpressTxIndexMaxRefs referring transactions): the transfer's
// round begins range(0) heights below the stretch's bottom, or at height 0
// for -1 (the chain's first round). That is where an activation backlog's
// receive entries lie, those more than some four rounds behind their
// receiver's newest transaction at the design load; the activation pass
// looks for each of them every round.
void BM_ActivationFollowLookBelowTheStretch(benchmark::State& state) {
  xiFollowBenchChain b(24576 - 64, 16);
  if (b.err) {
    state.SkipWithError(b.err.text().c_str());
    return;
  }
  const TxHeight from = b.a.expressIndex.From();
  if (from == 0) {
    state.SkipWithError("the stretch covers the whole chain");
    return;
  }
  RoundNum round = kXiSentRound - 1;
  if (state.range(0) >= 0) {
    Result<types::TxPtr> t = b.a.getTx(from - static_cast<TxHeight>(state.range(0)), b.st);
    if (!t.ok()) {
      state.SkipWithError(t.error().text().c_str());
      return;
    }
    round = (*t)->Round;
  }
  size_t found = 0;
  for (auto _ : state)
    found += b.a.searchFollowTx(b.looked.RefAddr, b.looked.RefIndex, b.looked.RefLink, round, b.st) != nullptr;
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActivationFollowLookBelowTheStretch)->Arg(500)->Arg(-1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::ledger::account
