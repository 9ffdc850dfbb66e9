// Cost of one put and one get on a LevelDB table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace {

using qc::util::storage::Bytes;
using qc::util::storage::leveldbstorage::LevelDBStorage;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qc-leveldb-bench-XXXXXX").string();
  // mkdtemp puts the final name into tmpl's own buffer, so the string returned is the folder made.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

Bytes key(uint64_t i) {
  Bytes k(24);
  // Big-endian in the last 8 bytes, so LevelDB's byte order matches numeric order: 258 puts 1 in
  // k[22] and 2 in k[23].
  for (int b = 0; b < 8; ++b) k[16 + b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  return k;
}

void BM_LevelDBPut(benchmark::State& state) {
  const std::string dir = tempDir();
  LevelDBStorage s;
  if (s.Open(dir + "/t", 3)) state.SkipWithError("open failed");
  const Bytes value(static_cast<size_t>(state.range(0)), 0x5A);
  // Grows with each iteration, so each put adds a new key in ascending order and none overwrites.
  uint64_t i = 0;
  for (auto _ : state) {
    qc::Error err = s.Write(key(i++), value);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
  s.Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LevelDBPut)->Arg(32)->Arg(256);

void BM_LevelDBGet(benchmark::State& state) {
  const std::string dir = tempDir();
  LevelDBStorage s;
  if (s.Open(dir + "/t", 3)) state.SkipWithError("open failed");
  constexpr uint64_t n = 100000;
  const Bytes value(static_cast<size_t>(state.range(0)), 0x5A);
  // Filled before the timed loop, so these writes are not measured.
  for (uint64_t i = 0; i < n; ++i) s.Write(key(i), value);
  uint64_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100000, so 100000 reads visit each key once, in scattered order:
    // 0, 7919, 15838 and so on, wrapping from 95028 to 2947.
    auto got = s.Read(key((i++ * 7919) % n));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  s.Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LevelDBGet)->Arg(32)->Arg(256);

}  // namespace
