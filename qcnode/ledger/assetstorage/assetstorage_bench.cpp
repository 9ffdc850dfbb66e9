// Asset-transfer verification per second beside a plain MerkleProof check
// of the same depth: an account of n objects sends one whole object (one
// removed leaf, no inserted leaf); the baseline hashes the object and folds
// a single proof of that leaf.
#include <benchmark/benchmark.h>

#include "ledger/assetstorage/testutil_test.h"

using namespace qc;
using namespace qc::types;
using namespace qc::ledger::assetstorage;
using namespace qc::ledger::assetstorage::testutil;

namespace {

struct Account {
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  AssetStorage st;
  AssetId gold = testAssetId("gold");
  Digest prev{}, next{};
  AssetTransferList list;
  MerkleProofMulti multi;
  MerkleProof single;
  ObjectPtr sent;
  explicit Account(int n) {
    (void)st.Init("bench", space->Factory());
    for (int i = 0; i < n; ++i) (void)st.InsertObject(makeObject(gold, createdId(1, static_cast<uint32_t>(i)), 1 + i % 7));
    (void)st.Commit(1);
    prev = *st.GetRootHash();
    sent = *st.GetObject(createdId(1, 0));
    multi = multiProofOf(st, {sent->ObjectId});
    single = *st.BuildMerkleProof(sent->ObjectId);
    AssetTransferInfo e;
    e.TargetObject = sent;
    e.RemoveObjects.push_back({sent->ObjectId, sent->Amount});
    list.push_back(e);
    (void)st.RemoveObject(sent->ObjectId);
    (void)st.Commit(2);
    next = *st.GetRootHash();
  }
};

void BM_PlainMerkleProof(benchmark::State& s) {
  Account a(static_cast<int>(s.range(0)));
  s.counters["depth"] = a.single.GetCount();
  for (auto _ : s) benchmark::DoNotOptimize(a.single.VerifyProof(*a.sent->MakeHash(), a.prev, true));
  s.SetItemsProcessed(s.iterations());
}

void BM_AssetTransferVerify(benchmark::State& s) {
  Account a(static_cast<int>(s.range(0)));
  if (VerifyAssetObjectTransfer(testAccount(), 2, a.prev, a.next, &a.list, &a.multi, false)) {
    s.SkipWithError("transfer does not verify");
    return;
  }
  for (auto _ : s)
    benchmark::DoNotOptimize(VerifyAssetObjectTransfer(testAccount(), 2, a.prev, a.next, &a.list, &a.multi, false));
  s.SetItemsProcessed(s.iterations());
}

}  // namespace

BENCHMARK(BM_PlainMerkleProof)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_AssetTransferVerify)->Arg(16)->Arg(256)->Arg(4096);
