// Speed of the contract block commit over a LevelDB contract database:
// blocks of 1, 100 and 1000 transactions, each transaction with one log, one
// function log and one balance change (blocks per second).
//
// Reads after a block of a million logs (BM_ReadsAfterBigBlock): the store
// of 20,000 accounts and one block of 1,000,000 logs of a LOG0 loop (a 27 MB
// record), compacted and opened again as after a restart, every record read
// once; then each read of a small record (a trie node, a header) or of an
// account through the trie from the root (as a view's StateDB::Exist does),
// one after the other: their p50, p99 and longest, the reads over 1 ms and
// the bytes read from the tables per read. Side by side: the logs in pieces
// (as the commit keeps them now), the logs whole under their hash (as older
// stores hold them), and a block of no logs; and the accounts through a trie
// database with a clean-node cache, as the engine's opened state reads them:
//   taskset -c 5 build/default/qcnode/vmengine/evmengine/qc_vmengine_evmengine_bench
//     --benchmark_filter=BM_ReadsAfterBigBlock
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/exec/bigblock_test.h"
#include "vmengine/evmengine/exec/evmproc_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

void BM_CommitContractBlock(benchmark::State& state) {
  const int txCount = static_cast<int>(state.range(0));
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("qc_evmproc_bench_" + std::to_string(txCount))).string();
  std::filesystem::remove_all(folder);
  auto ldb = evm::rawdb::NewLevelDBDatabase(folder, 16, 16, "bench", false);
  if (!ldb.ok()) {
    state.SkipWithError(ldb.error().text().c_str());
    return;
  }
  exec::proctest::ContractDB cdb(*ldb);
  std::optional<exec::proctest::QuietStdout> quiet(std::in_place);
  auto p = cdb.Open(nullptr, exec::EvmHash{}, exec::EvmHash{}, 0);
  uint32_t serial = 0;
  for (auto _ : state) {
    for (int i = 0; i < txCount; ++i, ++serial) {
      auto tx = exec::proctest::CallTx(static_cast<uint8_t>(i));
      tx->TxHash[0] = static_cast<uint8_t>(serial >> 24);
      tx->TxHash[1] = static_cast<uint8_t>(serial >> 16);
      tx->TxHash[2] = static_cast<uint8_t>(serial >> 8);
      tx->TxHash[3] = static_cast<uint8_t>(serial);
      (void)p->InsertTx(tx);
      p->StateDB().SetTxContext(tx->TxHash, i);
      exec::proctest::AddTestLog(p->StateDB(), static_cast<uint8_t>(i));
      p->FuncLogs()->push_back({7, static_cast<uint8_t>(i)});
      p->StateDB().AddBalance(exec::proctest::EAddr(static_cast<uint8_t>(i)), evm::common::BigInt(1));
    }
    auto b = p->Commit();
    if (!b.ok()) {
      state.SkipWithError(b.error().text().c_str());
      break;
    }
    p = cdb.OpenAfter(nullptr, **b);
  }
  quiet.reset();
  state.SetItemsProcessed(state.iterations());
  p.reset();
  (void)cdb.mdb->Close();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CommitContractBlock)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

enum class bigLayout { pieces, whole, noLogs };

// The store of a layout, written at its first use and kept for the run.
struct bigBlockStore {
  util::testsupport::TempFolder folder{"bigblock-bench"};
  Result<proctest::BigBlock> block = Error::Text("not written");
};

bigBlockStore& bigStoreOf(bigLayout layout) {
  static bigBlockStore stores[3];
  bigBlockStore& s = stores[static_cast<int>(layout)];
  if (!s.block.ok()) {
    proctest::BigBlockShape shape;
    shape.accounts = 20'000;
    shape.logs = layout == bigLayout::noLogs ? 0 : 1'000'000;
    shape.dataBytes = 0;
    shape.logAddresses = 1;
    shape.wholeLogs = layout == bigLayout::whole;
    s.block = proctest::WriteBigBlock((s.folder / "contract_db").string(), shape);
  }
  return s;
}

double bigPercentileUs(std::vector<double> us, double q) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
}

// What is read: small records, accounts through the trie, or accounts
// through a trie database with a clean-node cache of 16 MiB (as the engine's
// opened state has), all reads sharing it.
enum class bigReads { records, accounts, accountsCached };

void BM_ReadsAfterBigBlock(benchmark::State& state, bigLayout layout, bigReads reads) {
  bigBlockStore& s = bigStoreOf(layout);
  if (!s.block.ok()) return state.SkipWithError(s.block.error().text().c_str());
  proctest::TableReadCounter disk;
  auto store = proctest::OpenEngineStore((s.folder / "contract_db").string(), disk);
  if (!store.ok()) return state.SkipWithError(store.error().text().c_str());
  proctest::ContractDB cdb(*store);
  if (reads == bigReads::accountsCached) {
    evm::trie::Config cfg;
    cfg.Cache = 16;
    cdb.db = evm::core::state::NewDatabaseWithConfig(cdb.mdb, &cfg);
  }
  std::vector<std::vector<uint8_t>> small;
  {
    auto it = cdb.mdb->NewIterator({}, {});
    while (it->Next())
      if (it->Value().size() <= 4096) small.emplace_back(it->Key().begin(), it->Key().end());
  }
  for (const auto& k : small) (void)cdb.mdb->Get(k);
  if (small.empty()) return state.SkipWithError("no records");
  const uint32_t accountCount = 20'000;
  std::vector<double> us;
  uint64_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t read0 = disk.Read();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    if (reads != bigReads::records) {
      auto st = evm::core::state::StateDB::New(s.block->root, cdb.db, nullptr);
      ok = st.ok() && (*st)->Exist(proctest::BigBlockAccount(static_cast<uint32_t>(i % accountCount)));
    } else {
      ok = cdb.mdb->Get(small[i % small.size()]).ok();
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
    if (!ok) return state.SkipWithError("not read");
    bytes += disk.Read() - read0;
    us.push_back(took.count());
    state.SetIterationTime(took.count() / 1e6);
    ++i;
  }
  state.counters["p50_us"] = bigPercentileUs(us, 0.50);
  state.counters["p99_us"] = bigPercentileUs(us, 0.99);
  state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  state.counters["over_1ms"] = static_cast<double>(std::count_if(us.begin(), us.end(), [](double t) { return t > 1000; }));
  state.counters["bytes_per_read"] = static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(us.size(), 1));
  state.counters["record_MB"] = static_cast<double>(s.block->recordBytes) / 1e6;
  (void)cdb.mdb->Close();
}
// Each case: the store's layout, what is read, and how many reads.
#define QC_BIG_BLOCK_READS(name, layout, reads, n) \
  BENCHMARK_CAPTURE(BM_ReadsAfterBigBlock, name, layout, reads)->Iterations(n)->UseManualTime()->Unit(benchmark::kMicrosecond)
QC_BIG_BLOCK_READS(records_pieces, bigLayout::pieces, bigReads::records, 40'000);
QC_BIG_BLOCK_READS(records_whole, bigLayout::whole, bigReads::records, 40'000);
QC_BIG_BLOCK_READS(records_nologs, bigLayout::noLogs, bigReads::records, 40'000);
QC_BIG_BLOCK_READS(accounts_pieces, bigLayout::pieces, bigReads::accounts, 20'000);
QC_BIG_BLOCK_READS(accounts_whole, bigLayout::whole, bigReads::accounts, 20'000);
QC_BIG_BLOCK_READS(accounts_nologs, bigLayout::noLogs, bigReads::accounts, 20'000);
QC_BIG_BLOCK_READS(accounts_cached_pieces, bigLayout::pieces, bigReads::accountsCached, 20'000);
QC_BIG_BLOCK_READS(accounts_cached_whole, bigLayout::whole, bigReads::accountsCached, 20'000);
#undef QC_BIG_BLOCK_READS

}  // namespace
}  // namespace qc::vmengine::evmengine::exec
