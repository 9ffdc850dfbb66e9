// What a held account's token-balance prune (the one each new summary of a
// host's account makes) takes on LevelDB: a chain whose first transaction
// states a token balance, then `perRound` transfers in each of rounds
// 2..21, the stored base at round 11, pruned at round 16. BM_HeldTokenPrune
// prunes the chain as it was inserted (its kind index skips the transfers);
// BM_HeldTokenPruneLoaded reopens it first, as after a start (no index: the
// walks read the transfers between the base and the prune round). Each run
// builds the chain anew.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/token/token.h"
#include "types/tx/txfields.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::testing {

namespace {

using holdchain::HoldTxChain;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::TxPtr;

struct heldBenchChain {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qc_bench_held_" + std::to_string(::getpid()));
  std::unique_ptr<HoldTxChain> chain;
  const Address addr = Addr(31);

  void open() {
    store::EnableStorage(true);
    chain = std::make_unique<HoldTxChain>();
    chain->Init(nullptr);
    (void)chain->SetStorage(util::storage::leveldbstorage::Factory(), dir.string(), false);
    chain->SetStorageWritable(true);
  }
  explicit heldBenchChain(int perRound) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    open();
    (void)chain->AddAccount(addr, 1);
    auto first = std::make_shared<types::TxTransferToken>();
    first->Type = types::TX_TRANSFER_TOKEN;
    first->Round = 1;
    types::TokenID id{};
    id[0] = 1;
    id[23] = 4;
    first->Tokens.push_back(types::TokenValueAB{id, types::CurrencyFromI64(1), types::CurrencyFromI64(5)});
    first->TokenHash = token::CalculateTokenHash({types::TokenValuePair{id, types::CurrencyFromI64(5)}});
    TxPtr last = first;
    (void)chain->InsertAccountTx(addr, last);
    for (RoundNum r = 2; r <= 21; ++r) {
      for (int k = 0; k < perRound; ++k) {
        TxPtr tx = MakeTx(last->Height + 1, LinkHash(*last), k + 1);
        tx->Round = r;
        tx->ClearHashCache();
        (void)chain->InsertAccountTx(addr, tx);
        last = tx;
      }
    }
    (void)chain->PruneTokenBalances(addr, 11);
  }
  void reopen() {
    chain->CloseStorage();
    open();
    (void)chain->LoadStorage();
  }
  ~heldBenchChain() {
    chain->CloseStorage();
    chain.reset();
    std::filesystem::remove_all(dir);
  }
};

void heldTokenPrune(benchmark::State& state, bool loaded) {
  const int perRound = static_cast<int>(state.range(0));
  for (auto _ : state) {
    heldBenchChain b(perRound);
    if (loaded) b.reopen();
    const auto start = std::chrono::steady_clock::now();
    const Error err = b.chain->PruneTokenBalances(b.addr, 16);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (err) state.SkipWithError(err.text().c_str());
  }
  state.counters["chain_txs"] = 1 + 20.0 * perRound;
}

void BM_HeldTokenPrune(benchmark::State& state) { heldTokenPrune(state, false); }
void BM_HeldTokenPruneLoaded(benchmark::State& state) { heldTokenPrune(state, true); }

BENCHMARK(BM_HeldTokenPrune)->Arg(100)->Arg(1000)->Arg(2500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldTokenPruneLoaded)->Arg(100)->Arg(1000)->Arg(2500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::ledger::testing
