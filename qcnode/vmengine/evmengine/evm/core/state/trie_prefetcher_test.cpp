#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/state/trie_prefetcher.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using testing::h;

// Metrics collection on for the prefetchers made meanwhile; each test gives
// its prefetcher a namespace of its own, so its meters start at zero.
struct MetricsOn {
  MetricsOn() { metrics::Enable(true); }
  ~MetricsOn() { metrics::Enable(false); }
};
// A namespace not used before in this process (tests may be repeated).
std::string freshNs(const std::string& base) {
  static int serial = 0;
  return base + "-" + std::to_string(++serial);
}
int64_t count(const std::string& ns, const std::string& meter) {
  return metrics::DefaultRegistry().GetOrRegisterMeter("trie/prefetch/" + ns + meter)->Count();
}

class PrefetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<testing::MapDatabase>();
    std::map<Bytes, Bytes> contents;
    for (uint8_t i = 1; i <= 20; i++) contents[testing::MapTrie::hashed(h(i))] = Bytes{i};
    db->stored[root] = contents;
  }
  // Waits (bounded) until the database's tries have served n reads.
  bool waitForGets(int n) {
    for (int i = 0; i < 2000 && db->faults->gets.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return db->faults->gets.load() >= n;
  }
  std::shared_ptr<testing::MapDatabase> db;
  const Hash root = h(0xee);
};

Bytes key(uint8_t i) { return h(i).Bytes(); }

TEST_F(PrefetcherTest, MetersAreRegisteredUnderTheNamespace) {
  MetricsOn on;
  const std::string ns = freshNs("names");
  auto p = newTriePrefetcher(db, root, ns);
  const auto names = metrics::DefaultRegistry().Names();
  for (const char* m : {"/deliverymiss", "/account/load", "/account/dup", "/account/skip", "/account/waste",
                        "/storage/load", "/storage/dup", "/storage/skip", "/storage/waste"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), "trie/prefetch/" + ns + m), names.end()) << m;
  }
  // The same namespace shares the meters; a copy keeps them.
  auto q = newTriePrefetcher(db, root, ns);
  EXPECT_EQ(p->meters().storageWasteMeter, q->meters().storageWasteMeter);
  EXPECT_EQ(p->copy()->meters().deliveryMissMeter, p->meters().deliveryMissMeter);
  auto other = newTriePrefetcher(db, root, freshNs("names"));
  EXPECT_NE(other->meters().accountLoadMeter, p->meters().accountLoadMeter);
}

TEST_F(PrefetcherTest, LoadsEachKeyOnceAndHandsOverACopy) {
  auto p = newTriePrefetcher(db, root, "test");
  p->prefetch(Hash{}, root, {key(1), key(2), key(1)});
  p->prefetch(Hash{}, root, {key(2), key(3)});
  auto t = p->trie(Hash{}, root);  // stops the worker, then copies its trie
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->TryGet(h(3)), Bytes{3});
  subfetcher* f = p->fetcherOf(Hash{}, root);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->seenCount() + f->pendingTasks() + static_cast<size_t>(f->dups()), 5u);
  EXPECT_LE(f->seenCount(), 3u);
  // A later prefetch only queues keys on the stopped worker.
  const size_t before = f->pendingTasks();
  p->prefetch(Hash{}, root, {key(9)});
  EXPECT_EQ(f->pendingTasks(), before + 1);
  p->close();
}

// Close marks load = distinct keys read, dup = repeats, skip = keys never
// taken up, waste = read but not reported used; account meters for the
// trie at the prefetcher's root, storage meters for the others.
TEST_F(PrefetcherTest, CloseMarksLoadsDuplicatesSkipsAndWaste) {
  MetricsOn on;
  const std::string ns = freshNs("close");
  auto p = newTriePrefetcher(db, root, ns);
  p->prefetch(Hash{}, root, {key(1), key(1), key(2)});
  ASSERT_TRUE(waitForGets(2));  // key 2 is being read: nothing is left to stop
  subfetcher* acc = p->fetcherOf(Hash{}, root);
  acc->abort();
  acc->abort();  // a second stop returns at once
  EXPECT_EQ(acc->seenCount(), 2u);
  EXPECT_EQ(acc->dups(), 1);
  EXPECT_EQ(acc->pendingTasks(), 0u);
  p->used(Hash{}, root, {key(1), key(2)});
  // A storage trie: one key read and not used, then two keys queued after its worker stopped.
  p->prefetch(h(7), h(8), {key(3)});
  ASSERT_TRUE(waitForGets(3));
  p->fetcherOf(h(7), h(8))->abort();
  p->prefetch(h(7), h(8), {key(4), key(5)});
  p->used(h(7), h(8), {key(9)});
  p->close();
  EXPECT_EQ(p->fetcherOf(Hash{}, root), nullptr);
  EXPECT_EQ(count(ns, "/account/load"), 2);
  EXPECT_EQ(count(ns, "/account/dup"), 1);
  EXPECT_EQ(count(ns, "/account/skip"), 0);
  EXPECT_EQ(count(ns, "/account/waste"), 0);
  EXPECT_EQ(count(ns, "/storage/load"), 1);
  EXPECT_EQ(count(ns, "/storage/dup"), 0);
  EXPECT_EQ(count(ns, "/storage/skip"), 2);
  EXPECT_EQ(count(ns, "/storage/waste"), 1);
  EXPECT_EQ(count(ns, "/deliverymiss"), 0);
}

TEST_F(PrefetcherTest, CloseMarksNothingWithMetricsOff) {
  const std::string ns = freshNs("close-off");
  {
    auto p = newTriePrefetcher(db, root, ns);
    p->prefetch(Hash{}, root, {key(1)});
    ASSERT_TRUE(waitForGets(1));
    metrics::Enable(true);  // meters made while off stay inert
    p->close();
    metrics::Enable(false);
  }
  EXPECT_EQ(count(ns, "/account/load"), 0);
}

TEST_F(PrefetcherTest, InactiveCopyServesStoredTriesOnly) {
  MetricsOn on;
  const std::string ns = freshNs("copy");
  auto p = newTriePrefetcher(db, root, ns);
  p->prefetch(Hash{}, root, {key(4)});
  auto c = p->copy();
  EXPECT_FALSE(c->active());
  c->prefetch(Hash{}, h(1), {key(1)});  // ignored
  EXPECT_EQ(c->fetcherOf(Hash{}, h(1)), nullptr);
  auto t = c->trie(Hash{}, root);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->TryGet(h(4)), Bytes{4});
  EXPECT_EQ(count(ns, "/deliverymiss"), 0);
  EXPECT_FALSE(c->trie(h(5), root));
  EXPECT_EQ(count(ns, "/deliverymiss"), 1);
  auto cc = c->copy();
  EXPECT_TRUE(cc->trie(Hash{}, root));
  p->close();
  EXPECT_FALSE(p->trie(h(6), root));  // active, no such worker
  EXPECT_EQ(count(ns, "/deliverymiss"), 2);
}

TEST_F(PrefetcherTest, FailedOpenEndsTheWorker) {
  MetricsOn on;
  auto failing = std::make_shared<testing::MapDatabase>();
  class refusing final : public Database {
   public:
    explicit refusing(std::shared_ptr<Database> d) : d_(std::move(d)) {}
    Result<Bytes> ContractCode(const Hash& a, const Hash& c) override { return d_->ContractCode(a, c); }
    Result<int> ContractCodeSize(const Hash& a, const Hash& c) override { return d_->ContractCodeSize(a, c); }
    std::unique_ptr<Trie> CopyTrie(Trie& t) override { return d_->CopyTrie(t); }
    ethdb::KeyValueStore* DiskDB() override { return d_->DiskDB(); }
    Result<std::unique_ptr<Trie>> OpenStorageTrie(const Hash&, const Hash&, const Hash&) override {
      return Error::Text("missing trie node");
    }
    Result<std::unique_ptr<Trie>> OpenTrie(const Hash&) override { return Error::Text("missing trie node"); }
    trie::Database* TrieDB() override { return nullptr; }
    std::shared_ptr<Database> d_;
  };
  const std::string ns = freshNs("failed-open");
  auto p = newTriePrefetcher(std::make_shared<refusing>(failing), root, ns);
  p->prefetch(h(1), h(2), {key(1)});
  EXPECT_FALSE(p->trie(h(1), h(2)));
  EXPECT_EQ(count(ns, "/deliverymiss"), 1);
  // Keys scheduled on the ended worker count as skipped at close.
  p->prefetch(h(1), h(2), {key(2), key(3)});
  p->close();
  EXPECT_EQ(count(ns, "/storage/load"), 0);
  EXPECT_GE(count(ns, "/storage/skip"), 2);
}

TEST_F(PrefetcherTest, ManyWorkersCopyAndCloseCleanly) {
  MetricsOn on;
  const std::string ns = freshNs("many");
  auto p = newTriePrefetcher(db, root, ns);
  std::vector<Bytes> keys;
  for (uint8_t i = 1; i <= 20; i++) keys.push_back(key(i));
  for (uint8_t w = 0; w < 8; w++) p->prefetch(h(w), root, keys);
  // Every worker opened its trie, so the copy holds a trie of each id.
  auto copy = p->copy();
  p->close();
  p.reset();
  for (uint8_t w = 0; w < 8; w++) {
    auto t = copy->trie(h(w), root);
    ASSERT_TRUE(t) << int(w);
    EXPECT_EQ(*t->TryGet(h(20)), Bytes{20});
  }
  EXPECT_EQ(count(ns, "/deliverymiss"), 0);
}

TEST(StatePrefetcher, StartWithoutASnapshotLayerDropsThePrefetcher) {
  auto mdb = std::make_shared<testing::MapDatabase>();
  auto sdb = StateDB::New(Hash{}, mdb, nullptr);
  ASSERT_TRUE(sdb.ok()) << sdb.error().text();
  (*sdb)->StartPrefetcher("no-snapshot");
  EXPECT_FALSE((*sdb)->prefetcher);
  (*sdb)->prefetcher = newTriePrefetcher(mdb, Hash{}, "no-snapshot");
  (*sdb)->prefetcher->prefetch(Hash{}, Hash{}, {key(1)});
  (*sdb)->StartPrefetcher("no-snapshot");  // the running one is closed and dropped
  EXPECT_FALSE((*sdb)->prefetcher);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
