#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/state/trie_prefetcher.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using testing::h;

class PrefetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<testing::MapDatabase>();
    std::map<Bytes, Bytes> contents;
    for (uint8_t i = 1; i <= 20; i++) contents[testing::MapTrie::hashed(h(i))] = Bytes{i};
    db->stored[root] = contents;
  }
  std::shared_ptr<testing::MapDatabase> db;
  const Hash root = h(0xee);
};

Bytes key(uint8_t i) { return h(i).Bytes(); }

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
  p->prefetch(Hash{}, root, {key(9)});
  EXPECT_GE(f->pendingTasks(), 1u);
  p->close();
}

TEST_F(PrefetcherTest, DuplicatesAreCountedAndWasteFollowsUse) {
  auto p = newTriePrefetcher(db, root, "test");
  p->prefetch(Hash{}, root, {key(1), key(1), key(2)});
  subfetcher* f = p->fetcherOf(Hash{}, root);
  // Wait for the worker by asking for a copy (answered between keys or when idle).
  for (int i = 0; i < 1000 && f->pendingTasks() > 0; i++) (void)f->peek();
  p->used(Hash{}, root, {key(1), key(2)});
  f->abort();
  f->abort();  // a second stop returns at once
  EXPECT_EQ(f->seenCount() + static_cast<size_t>(f->dups()) + f->pendingTasks(), 3u);
  if (f->pendingTasks() == 0) {
    EXPECT_EQ(f->seenCount(), 2u);
    EXPECT_EQ(f->dups(), 1);
    EXPECT_EQ(f->wasted(), 0u);
  }
  p->close();
}

TEST_F(PrefetcherTest, InactiveCopyServesStoredTriesOnly) {
  auto p = newTriePrefetcher(db, root, "test");
  p->prefetch(Hash{}, root, {key(4)});
  auto c = p->copy();
  EXPECT_FALSE(c->active());
  c->prefetch(Hash{}, h(1), {key(1)});  // ignored
  EXPECT_EQ(c->fetcherOf(Hash{}, h(1)), nullptr);
  auto t = c->trie(Hash{}, root);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->TryGet(h(4)), Bytes{4});
  EXPECT_FALSE(c->trie(h(5), root));
  EXPECT_EQ(c->deliveryMisses(), 1);
  auto cc = c->copy();
  EXPECT_TRUE(cc->trie(Hash{}, root));
  p->close();
}

TEST_F(PrefetcherTest, FailedOpenEndsTheWorker) {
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
  auto p = newTriePrefetcher(std::make_shared<refusing>(failing), root, "test");
  p->prefetch(h(1), h(2), {key(1)});
  EXPECT_FALSE(p->trie(h(1), h(2)));
  EXPECT_EQ(p->deliveryMisses(), 1);
  p->close();
}

TEST_F(PrefetcherTest, ManyWorkersCloseCleanly) {
  auto p = newTriePrefetcher(db, root, "test");
  for (uint8_t w = 0; w < 8; w++) {
    std::vector<Bytes> keys;
    for (uint8_t i = 1; i <= 20; i++) keys.push_back(key(i));
    p->prefetch(h(w), root, keys);
  }
  auto copy = p->copy();
  p->close();
  p.reset();
  EXPECT_TRUE(copy->trie(h(3), root) != nullptr || copy->deliveryMisses() == 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
