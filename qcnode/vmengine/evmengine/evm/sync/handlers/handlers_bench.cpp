// Serving 1024-leaf replies with range proofs from a 100k-account trie
// (random start keys). Target: 200 replies/s (the "target_replies_per_s"
// counter); the measured rate is "replies_per_s".
#include <benchmark/benchmark.h>

#include <random>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/sync/handlers/handlers.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::sync::handlers {
namespace {

void BM_LeafsReplyWithProof(benchmark::State& state) {
  auto db = ethdb::memorydb::New();
  std::vector<std::pair<Hash, Bytes>> leaves;
  for (uint64_t i = 0; i < 100000; ++i) {
    Bytes n(8);
    for (int b = 0; b < 8; ++b) n[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    Bytes val(70, static_cast<uint8_t>(i));  // about the size of an encoded account
    leaves.emplace_back(crypto::Keccak256Hash(n), val);
  }
  std::sort(leaves.begin(), leaves.end());
  auto batch = db->NewBatch();
  trie::StackTrie t([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
    (void)batch->Put(ethdb::ByteView(h.data(), h.size()), blob);
  });
  for (auto& [k, v] : leaves) (void)t.TryUpdate(ethdb::ByteView(k.data(), k.size()), v);
  const Hash root = t.Commit().value();
  (void)batch->Write();
  LeafsRequestHandler h(trie::NewDatabase(db), nullptr, &message::Codec(), stats::NewNoopHandlerStats());
  std::mt19937_64 rng(1);
  size_t replies = 0;
  for (auto _ : state) {
    message::LeafsRequest req;
    req.Root = root;
    req.Start.resize(32);
    for (auto& b : req.Start) b = static_cast<uint8_t>(rng());
    req.Start[0] &= 0xEF;  // keep well before the end of the key space
    req.Limit = 1024;
    req.NodeType = message::StateTrieNode;
    auto out = h.OnLeafsRequest(Context::Background(), ids::EmptyNodeID, 0, req);
    benchmark::DoNotOptimize(out);
    ++replies;
  }
  state.counters["replies_per_s"] = benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kIsRate);
  state.counters["target_replies_per_s"] = 200;
  state.SetLabel("1024 leaves + proof, 100k-leaf trie, target >= 200 replies/s");
}
BENCHMARK(BM_LeafsReplyWithProof)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::handlers
