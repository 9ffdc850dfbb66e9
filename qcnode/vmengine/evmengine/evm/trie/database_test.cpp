/*
 * Exercises the trie node database over an in-memory store, from insertion to disk. Most tests
 * build a trie, hand its committed nodes to Update so that they become dirty entries, then call
 * Commit, Cap or Dereference and check what the dirty cache, clean cache and disk hold. Reopening
 * the same store through a new database shows that a root can be read without the old caches.
 * Static fixture helpers expose the private counters and links, a log handler records messages,
 * and a wrapper store makes batch writes fail on demand.
 */
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/textbytes_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <random>
#include <string>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "util/testsupport/testsupport.h"

namespace qc::vmengine::evmengine::evm::trie {

// Reads the dirty cache's bookkeeping for the checks below.
class DatabaseTest : public ::testing::Test {
 protected:
  // Database befriends this fixture, and friendship does not pass to the classes TEST_F derives
  // from it, so the private fields are reached through these static helpers. They take no lock and
  // are for moments when no other thread writes. at() throws when the hash is not dirty.
  static uint32_t parents(Database& db, const Hash& h) { return db.dirties_.at(h).parents; }
  static int childCount(Database& db, const Hash& parent, const Hash& child) {
    const auto& e = db.dirties_.at(parent);
    // The children map is allocated only when needed, so a null pointer counts as no links. The
    // zero hash is a valid parent here: it names the meta-root entry.
    if (!e.children) return 0;
    auto it = e.children->find(child);
    return it == e.children->end() ? 0 : it->second;
  }
  static double childrenSize(Database& db) { return db.childrenSize_; }
  static bool dirty(Database& db, const Hash& h) { return db.dirties_.count(h) > 0; }
  // Without a configured clean cache the pointer is null, and the answer is false instead of a
  // crash.
  static bool clean(Database& db, const Hash& h) { return db.cleans_ && db.cleans_->Has(h.Bytes()); }
  static size_t cleanBytes(Database& db) { return db.cleans_ ? db.cleans_->Bytes() : 0; }
  // The flush list from oldest to newest.
  static std::vector<Hash> flushList(Database& db) {
    std::vector<Hash> out;
    // The zero hash marks the end of the list, so an empty cache yields an empty vector. A link to
    // a hash that is no longer dirty makes at() throw, which exposes a broken list.
    for (Hash h = db.oldest_; h != Hash{}; h = db.dirties_.at(h).flushNext) out.push_back(h);
    return out;
  }
};

namespace {


// Hashes the eight bytes of the integer as they lie in memory, so equal numbers give equal keys
// within a run and the keys spread over the trie.
Hash keyHash(uint64_t i) {
  return crypto::Keccak256Hash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&i), sizeof i));
}

// A trie of n hashed keys committed into db; returns the root.
Hash commitTrie(Database& db, const Hash& owner, int n, std::vector<std::pair<Hash, Bytes>>* kv = nullptr) {
  // A zero root opens an empty trie, so the result depends on owner and n alone and a repeated
  // call produces the same nodes.
  auto t = Trie::New(ID{Hash{}, owner, Hash{}}, &db).value();
  for (int i = 0; i < n; ++i) {
    // The owner's first byte moves the key range by multiples of 2^20. With the zero owner the
    // keys are plainly keyHash(0) to keyHash(n-1), which lets tests look up keyHash(5) or
    // keyHash(9) directly.
    Hash k = keyHash(static_cast<uint64_t>(i) + (owner[0] << 20));
    Bytes v = b("value-" + std::to_string(i));
    // An Error is true when it holds a failure, so EXPECT_FALSE means success here and in the
    // tests below. The EXPECT form is needed because ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_FALSE(t->TryUpdate(k, v));
    if (kv) kv->emplace_back(k, v);
  }
  auto c = t->Commit(false).value();
  // The trie's own Commit only collects nodes. They become readable through db, and the root can
  // be reopened, only after this Update.
  EXPECT_FALSE(db.Update(*NewWithNodeSet(c.nodes)));
  return c.root;
}

// Records log messages for as long as it lives. The handler sits on the global root logger and
// holds this object's address, so the object must stay in place, and two captures should not
// overlap: the destructor installs a discarding handler, not the previous one.
struct logCapture {
  logCapture() {
    log::Root().SetHandler(log::FuncHandler([this](const log::Record& r) {
      records.push_back(r);
      return Error();
    }));
  }
  ~logCapture() { log::Root().SetHandler(log::DiscardHandler()); }
  bool has(const std::string& msg) const {
    for (const auto& r : records) {
      if (r.Msg == msg) return true;
    }
    return false;
  }
  std::vector<log::Record> records;
};

TEST_F(DatabaseTest, CommitWritesEveryNodeAndReopens) {
  auto disk = ethdb::memorydb::New();
  auto db = NewDatabase(disk);
  std::vector<std::pair<Hash, Bytes>> kv;
  Hash root = commitTrie(*db, Hash{}, 500, &kv);
  EXPECT_FALSE(db->Nodes().empty());
  // Readable from the dirty cache before anything is on disk.
  EXPECT_EQ(disk->Len(), 0);
  // The disk is still empty, so this lookup can succeed only through the dirty entries.
  auto t = Trie::New(TrieID(root), db.get()).value();
  EXPECT_EQ(t->TryGet(kv[7].first).value(), kv[7].second);

  ASSERT_FALSE(db->Commit(root, false));
  EXPECT_TRUE(db->Nodes().empty());
  EXPECT_EQ(db->Size().first.v, 0);
  EXPECT_TRUE(disk->Has(root).value());

  // A second database starts with an empty dirty cache and no clean cache, so each node below has
  // to come from disk.
  auto fresh = NewDatabase(disk);
  auto t2 = Trie::New(TrieID(root), fresh.get()).value();
  for (const auto& [k, v] : kv) ASSERT_EQ(t2->TryGet(k).value(), v);
  EXPECT_EQ(t2->HashRoot(), root);
}

TEST_F(DatabaseTest, ReadsOfMissingNodes) {
  auto disk = ethdb::memorydb::New();
  auto db = NewDatabase(disk);
  // The zero hash is the key of the meta-root entry, which carries no node, so asking for it must
  // give "not found" and not that entry.
  EXPECT_EQ(db->Node(Hash{}).error().text(), "not found");
  EXPECT_EQ(db->node(Hash{}), nullptr);
  EXPECT_EQ(db->Scheme(), "hashScheme");
  Hash never = keyHash(99);
  auto r = db->GetReader(never);
  ASSERT_TRUE(r);
  // Unlike Node, a reader reports a missing node as success with a null node or an empty blob. The
  // caller has to check for that, as opening a trie does further down.
  EXPECT_EQ(r->NodeOf(Hash{}, {}, never).value(), nullptr);
  EXPECT_TRUE(r->NodeBlob(Hash{}, {}, never).value().empty());
  // An empty record under a node's hash reads as not found.
  ASSERT_FALSE(disk->Put(never, Bytes{}));
  EXPECT_EQ(db->Node(never).error().text(), "not found");
  EXPECT_EQ(db->node(never), nullptr);
  // A stored record that does not decode reads as missing instead of ending the process.
  logCapture logs;
  // As RLP this is a well-formed list of three one-byte items, but a trie node has 2 or 17 items,
  // so it is the node decoding that fails.
  ASSERT_FALSE(disk->Put(never, Bytes{0xc3, 0x01, 0x02, 0x03}));
  EXPECT_EQ(db->node(never), nullptr);
  EXPECT_TRUE(logs.has("Failed to decode stored trie node"));
  // Removes the undecodable record so that the next check meets a root that is truly absent.
  ASSERT_FALSE(disk->Delete(never));
  // Opening a trie at a missing root reports the missing node.
  auto t = Trie::New(TrieID(never), db.get());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsMissingNodeError(t.error()));
}

TEST_F(DatabaseTest, CommittedNodesMoveToTheCleanCache) {
  auto disk = ethdb::memorydb::New();
  Config cfg{16, "", false};
  auto db = NewDatabaseWithConfig(disk, &cfg);
  Hash root = commitTrie(*db, Hash{}, 50);
  // The clean cache holds only encodings known to be on disk, so Update alone must not fill it.
  EXPECT_FALSE(clean(*db, root));
  ASSERT_FALSE(db->Commit(root, true));
  EXPECT_FALSE(dirty(*db, root));
  EXPECT_TRUE(clean(*db, root));
  // Served from the clean cache even once the disk forgets it.
  Bytes enc = disk->Get(root).value();
  // The dirty entry is already gone, so with the disk record deleted too, only the clean cache can
  // answer.
  ASSERT_FALSE(disk->Delete(root));
  EXPECT_EQ(db->Node(root).value(), enc);

  // The saved cache loads back into a new database.
  const util::testsupport::TempFolder tmp("trie-clean");
  const std::filesystem::path dir = tmp / "cache";
  ASSERT_FALSE(db->SaveCache(dir.string()));
  Config again{16, dir.string(), false};
  // The new database gets an empty store, so the root can come only from the saved cache folder.
  auto db2 = NewDatabaseWithConfig(ethdb::memorydb::New(), &again);
  EXPECT_TRUE(clean(*db2, root));
  EXPECT_EQ(db2->Node(root).value(), enc);
}

TEST_F(DatabaseTest, UpdateLinksAccountsToStorageRoots) {
  auto disk = ethdb::memorydb::New();
  auto db = NewDatabase(disk);
  Hash owner = keyHash(1000);
  // Storage trie.
  auto st = Trie::New(ID{Hash{}, owner, Hash{}}, db.get()).value();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(st->TryUpdate(keyHash(i), b("slot-" + std::to_string(i))));
  auto sc = st->Commit(false).value();
  // Account trie: two accounts share the storage root, one has none.
  auto at = Trie::New(ID{}, db.get()).value();
  core::types::StateAccount acc;
  acc.Nonce = 1;
  acc.Balance = common::BigInt(5);
  acc.Root = sc.root;
  acc.CodeHash = crypto::Keccak256Hash(Bytes{}).Bytes();
  // The account is stored under the same hash that owns the storage trie, so the trie can later be
  // opened by that owner.
  ASSERT_FALSE(at->TryUpdate(owner, rlp::EncodeToBytes(acc).value()));
  acc.Nonce = 2;
  ASSERT_FALSE(at->TryUpdate(keyHash(1001), rlp::EncodeToBytes(acc).value()));
  acc.Root = emptyRoot();
  ASSERT_FALSE(at->TryUpdate(keyHash(1002), rlp::EncodeToBytes(acc).value()));
  // Passing true makes the commit collect leaves, which Update needs to find the storage roots.
  // All three accounts are collected, including the one with the empty root, so it is Update that
  // gives that one no link.
  auto ac = at->Commit(true).value();
  ASSERT_EQ(ac.nodes->leaves.size(), 3u);

  auto merged = NewMergedNodeSet();
  // The account set is merged first on purpose of no ordering: Update itself inserts storage tries
  // before the account trie.
  ASSERT_FALSE(merged->Merge(ac.nodes));
  ASSERT_FALSE(merged->Merge(sc.nodes));
  double before = childrenSize(*db);
  ASSERT_FALSE(db->Update(*merged));
  // Two different leaves hold the storage root: two parents, one count each.
  EXPECT_EQ(parents(*db, sc.root), 2u);
  // Summing over all three leaves avoids relying on their order; the account with the empty root
  // adds 0.
  EXPECT_EQ(childCount(*db, ac.nodes->leaves[0]->parent, sc.root) +
                childCount(*db, ac.nodes->leaves[1]->parent, sc.root) +
                childCount(*db, ac.nodes->leaves[2]->parent, sc.root),
            2);
  // Two links at 82 bytes each make 164. The 34 matches one map entry, a 32-byte hash and a
  // two-byte count. Links between nodes inside a trie add nothing to this figure.
  EXPECT_EQ(childrenSize(*db) - before, 2 * (48 + 34));

  // Commit of the account root writes the storage trie too.
  ASSERT_FALSE(db->Commit(ac.root, false));
  EXPECT_TRUE(db->Nodes().empty());
  EXPECT_TRUE(disk->Has(sc.root).value());
  // The temporary database pointer dies at the end of this statement. The lookup below still works
  // because the trie's reader keeps the database alive.
  auto reopened = Trie::New(StorageTrieID(ac.root, owner, sc.root), NewDatabase(disk).get()).value();
  EXPECT_EQ(reopened->TryGet(keyHash(3)).value(), b("slot-3"));
}

TEST_F(DatabaseTest, UpdateRefusesBadSets) {
  auto db = NewDatabase(ethdb::memorydb::New());
  auto set = NewNodeSet(Hash{});
  // Lists the path 01 02 in the order without adding a node for it. The explicit length makes the
  // string exactly two bytes, and the error prints them as decimals.
  set->updates.order.push_back(std::string("\x01\x02", 2));
  Error err = db->Update(*NewWithNodeSet(set));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "missing node 0000000000000000000000000000000000000000000000000000000000000000 [1 2]");

  auto bad = NewNodeSet(Hash{});
  auto l = std::make_shared<leaf>();
  // These bytes are not an RLP account. The set has the zero owner, so it is taken as the account
  // trie, whose leaves Update must decode.
  l->blob = Bytes{0x01, 0x02};
  bad->addLeaf(l);
  EXPECT_TRUE(db->Update(*NewWithNodeSet(bad)));
}

TEST_F(DatabaseTest, CapFlushesOldestFirst) {
  auto disk = ethdb::memorydb::New();
  auto db = NewDatabase(disk);
  Hash root = commitTrie(*db, Hash{}, 200);
  std::vector<Hash> order = flushList(*db);
  ASSERT_FALSE(order.empty());
  // Insertion order puts children ahead of their parent, so flushing from the oldest end writes a
  // node's children before the node itself.
  EXPECT_EQ(order.back(), root);  // children first, the root last

  // A limit equal to the current size already fits, so nothing is written and the list stays as it
  // was.
  ASSERT_FALSE(db->Cap(db->Size().first));
  EXPECT_EQ(disk->Len(), 0);
  EXPECT_EQ(flushList(*db), order);

  // A limit of 0 writes every dirty node.
  ASSERT_FALSE(db->Cap(StorageSize{0}));
  EXPECT_TRUE(db->Nodes().empty());
  EXPECT_EQ(disk->Len(), static_cast<int>(order.size()));
  auto t = Trie::New(TrieID(root), NewDatabase(disk).get()).value();
  EXPECT_EQ(t->TryGet(keyHash(5)).value(), b("value-5"));
}

TEST_F(DatabaseTest, ReferenceAndDereference) {
  auto db = NewDatabase(ethdb::memorydb::New());
  logCapture logs;
  db->Dereference(Hash{});
  EXPECT_TRUE(logs.has("Attempted to dereference the trie cache meta root"));

  Hash root = commitTrie(*db, Hash{}, 100);
  size_t n = db->Nodes().size();
  // The zero hash as parent pins the root from outside. Repeating the same pair raises its count
  // instead of adding a second entry, so two calls need two Dereference calls.
  db->Reference(root, Hash{});
  db->Reference(root, Hash{});
  EXPECT_EQ(childCount(*db, Hash{}, root), 2);
  EXPECT_EQ(parents(*db, root), 2u);
  db->Dereference(root);
  EXPECT_EQ(childCount(*db, Hash{}, root), 1);
  EXPECT_EQ(db->Nodes().size(), n);
  // The last reference goes, so the root and everything below it that nothing else holds leave the
  // cache, and the accounted size returns to 0.
  db->Dereference(root);
  EXPECT_TRUE(db->Nodes().empty());
  EXPECT_EQ(db->Size().first.v, 0);
}

// Building the same 30 entries gives the same hashes. A second insert must not add to the size,
// move entries in the flush list or count as a reference, so the root still has 0 parents.
TEST_F(DatabaseTest, InsertingADirtyNodeAgainChangesNothing) {
  auto db = NewDatabase(ethdb::memorydb::New());
  Hash root = commitTrie(*db, Hash{}, 30);
  auto size = db->Size().first.v;
  auto list = flushList(*db);
  (void)commitTrie(*db, Hash{}, 30);  // the same nodes
  EXPECT_EQ(db->Size().first.v, size);
  EXPECT_EQ(flushList(*db), list);
  EXPECT_EQ(parents(*db, root), 0u);
}

TEST_F(DatabaseTest, PreimagesWaitForFourMebibytes) {
  auto disk = ethdb::memorydb::New();
  Config cfg{0, "", true};
  auto db = NewDatabaseWithConfig(disk, &cfg);
  auto store = db->preimages();
  ASSERT_TRUE(store);
  // 4,194,304 bytes pending (32 + preimage length each).
  const size_t total = 4 * 1024 * 1024;
  const size_t each = 1024;
  for (size_t i = 0; i < total / each; ++i) {
    // Each entry counts 32 + 992 = 1024 bytes, and 4096 of them reach exactly 4,194,304. The
    // values are filler: the store takes the given hash without checking it against the bytes.
    store->insertPreimage({{keyHash(i), Bytes(each - 32, 1)}});
  }
  EXPECT_EQ(store->size().v, double(total));
  // Present hashes keep their first preimage.
  store->insertPreimage({{keyHash(0), Bytes{9}}});
  EXPECT_EQ(store->preimage(keyHash(0)), Bytes(each - 32, 1));
  // Exactly 4 MiB is not past the limit, so Cap leaves the preimages in memory.
  ASSERT_FALSE(db->Cap(StorageSize{0}));
  EXPECT_EQ(disk->Len(), 0);
  // Adds 32 + 1 = 33 bytes, for 4,194,337 in all, so the next Cap writes all 4097 entries.
  store->insertPreimage({{keyHash(1u << 30), Bytes{7}}});
  ASSERT_FALSE(db->Cap(StorageSize{0}));
  EXPECT_EQ(disk->Len(), static_cast<int>(total / each) + 1);
  EXPECT_EQ(store->size().v, 0);
  EXPECT_EQ(store->preimage(keyHash(1u << 30)), Bytes{7});
  // Commit always writes them, even with nothing to commit.
  store->insertPreimage({{keyHash(5u << 30), Bytes{8}}});
  logCapture logs;
  // No node has this hash, yet Commit succeeds and still logs its summary.
  ASSERT_FALSE(db->Commit(keyHash(12345), false));
  EXPECT_TRUE(logs.has("Persisted trie from memory database"));
  EXPECT_EQ(rawdb::ReadPreimage(*disk, keyHash(5u << 30)), Bytes{8});
  EXPECT_EQ(db->Size().second.v, 0);
}

// A memory store whose batches fail to write while `fail` is set.
class failingStore final : public ethdb::KeyValueStore {
 public:
  Result<bool> Has(ByteView key) override { return mem->Has(key); }
  Result<Bytes> Get(ByteView key) override { return mem->Get(key); }
  Error Put(ByteView key, ByteView value) override { return mem->Put(key, value); }
  Error Delete(ByteView key) override { return mem->Delete(key); }
  std::unique_ptr<ethdb::Iterator> NewIterator(ByteView p, ByteView s) override { return mem->NewIterator(p, s); }
  Error Close() override { return mem->Close(); }
  Error Compact(ByteView a, ByteView b) override { return mem->Compact(a, b); }
  // The batch receives the address of the flag, not its value, so switching fail also affects
  // batches created earlier. A batch must therefore not outlive its store.
  std::unique_ptr<ethdb::Batch> NewBatch() override { return std::make_unique<batch>(mem->NewBatch(), &fail); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
  Result<std::shared_ptr<ethdb::Snapshot>> NewSnapshot() override { return mem->NewSnapshot(); }
  Result<std::string> Stat(const std::string& p) override { return mem->Stat(p); }

  std::shared_ptr<ethdb::memorydb::Database> mem = ethdb::memorydb::New();
  bool fail = false;

 private:
  class batch final : public ethdb::Batch {
   public:
    batch(std::unique_ptr<ethdb::Batch> b, const bool* fail) : b_(std::move(b)), fail_(fail) {}
    Error Put(ByteView k, ByteView v) override { return b_->Put(k, v); }
    Error Delete(ByteView k) override { return b_->Delete(k); }
    Error Replay(ethdb::KeyValueWriter& w) override { return b_->Replay(w); }
    void Reset() override { b_->Reset(); }
    int ValueSize() override { return b_->ValueSize(); }
    // Puts and deletes are buffered normally and the failure appears only here, when the batch is
    // written. The wrapped batch is then left untouched.
    Error Write() override { return *fail_ ? Error::Text("disk full") : b_->Write(); }

   private:
    std::unique_ptr<ethdb::Batch> b_;
    const bool* fail_;
  };
};

TEST_F(DatabaseTest, FailedCommitKeepsNodesDirty) {
  auto disk = std::make_shared<failingStore>();
  Config cfg{16, "", false};
  auto db = NewDatabaseWithConfig(disk, &cfg);
  Hash root = commitTrie(*db, Hash{}, 300);
  size_t dirtyNodes = db->Nodes().size();
  logCapture logs;
  disk->fail = true;
  Error err = db->Commit(root, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "disk full");
  EXPECT_TRUE(logs.has("Failed to write trie to disk") || logs.has("Failed to commit trie from trie database"));
  // Entries may leave the dirty cache only after their write succeeded; otherwise the sole copy
  // would be lost and the retry below could not work.
  EXPECT_EQ(db->Nodes().size(), dirtyNodes);
  // No node whose write failed enters the clean cache.
  EXPECT_FALSE(clean(*db, root));
  EXPECT_EQ(cleanBytes(*db), 0u);
  EXPECT_TRUE(db->Cap(StorageSize{0}));
  EXPECT_TRUE(logs.has("Failed to write flush list to disk"));
  // Once the store writes again the same root commits in full.
  disk->fail = false;
  EXPECT_EQ(cleanBytes(*db), 0u);
  ASSERT_FALSE(db->Commit(root, false));
  EXPECT_TRUE(db->Nodes().empty());
  EXPECT_TRUE(clean(*db, root));
  // Reads the inner store directly, which shows that the retried writes reached it.
  auto t = Trie::New(TrieID(root), NewDatabase(disk->mem).get()).value();
  EXPECT_EQ(t->TryGet(keyHash(9)).value(), b("value-9"));
}

TEST_F(DatabaseTest, ConcurrentReadersBesideCommit) {
  auto disk = ethdb::memorydb::New();
  Config cfg{8, "", false};
  auto db = NewDatabaseWithConfig(disk, &cfg);
  std::vector<std::pair<Hash, Bytes>> kv;
  Hash root = commitTrie(*db, Hash{}, 2000, &kv);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    // The loop variable r is captured by value because it changes while the threads start; the
    // other captures outlive the threads, which are joined below.
    readers.emplace_back([&, r] {
      auto t = Trie::New(TrieID(root), db.get()).value();
      size_t i = static_cast<size_t>(r);
      while (!done.load()) {
        auto got = t->TryGet(kv[i % kv.size()].first);
        if (!got.ok() || *got != kv[i % kv.size()].second) bad++;
        // The step of 7 shares no factor with 2000, so a reader that runs long enough visits every
        // key.
        i += 7;
        // A new trie starts again from the root, so the next lookup goes back to the database
        // while Commit moves nodes out of the dirty cache.
        t = Trie::New(TrieID(root), db.get()).value();
      }
    });
  }
  ASSERT_FALSE(db->Commit(root, false));
  // The readers loop until this flag is set, so it has to come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
