/*
 * Checks how snapshot layers answer reads over a key-value store that can be told to fail. The
 * slim account tests need no layer. The disk layer tests put entries straight into the store and
 * read them through a layer with a chosen generation marker, and the diff layer tests stack Update
 * calls on such a layer, then read, flatten or walk the stack. They keep apart three answers that
 * are easy to mix up: a value, an empty value for a confirmed absence, and an error. A fixture has
 * one store per test, so a failure switched on also affects layers built earlier.
 */
#include <gtest/gtest.h>

#include <map>

#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"
#include "vmengine/evmengine/evm/core/state/snapshot/flakystore_test.h"
#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {
namespace {

// The balance is ten times the nonce, so acct(4) and acct(44) differ in both fields and a read
// answered by the wrong layer shows up in the comparison.
Bytes acct(uint64_t nonce) { return SlimAccountRLP(nonce, BigInt(nonce * 10), emptyRoot(), emptyCode().Bytes()); }

TEST(SlimAccount, EmptyAccountEncodingAndRoundTrip) {
  Bytes slim = SlimAccountRLP(0, BigInt(0), emptyRoot(), emptyCode().Bytes());
  // 0xc4 opens an RLP list with four payload bytes, and each 0x80 is an empty string: nonce 0,
  // balance 0, then the root and code hash, which the slim form leaves out when they are the empty
  // ones.
  EXPECT_EQ(slim, (Bytes{0xc4, 0x80, 0x80, 0x80, 0x80}));
  auto full = FullAccountRLP(slim);
  ASSERT_TRUE(full.ok());
  // The expected bytes come from encoding a StateAccount with both 32-byte hashes filled in, so
  // the check does not rest on the slim code for its own answer.
  types::StateAccount sa;
  sa.Nonce = 0;
  sa.Balance = BigInt(0);
  sa.Root = emptyRoot();
  sa.CodeHash = emptyCode().Bytes();
  auto want = rlp::EncodeToBytes(sa);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*full, *want);

  // A full account turns back into the same slim form.
  auto fa = FullAccount(slim);
  ASSERT_TRUE(fa.ok());
  EXPECT_EQ(SlimAccountRLP(fa->Nonce, fa->Balance, common::BytesToHash(fa->Root), fa->CodeHash), slim);

  Hash root = hh(7, 7);
  Bytes code(32, 9);
  Bytes other = SlimAccountRLP(5, BigInt(1000), root, code);
  auto back = FullAccount(other);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Root, root.Bytes());
  EXPECT_EQ(back->CodeHash, code);
  EXPECT_EQ(*back->Balance, 1000);
}

TEST(SlimAccount, CodeHashForms) {
  EXPECT_TRUE(SlimAccount(0, BigInt(0), emptyRoot(), {}).CodeHash.empty());
  auto fa = FullAccount(SlimAccountRLP(0, BigInt(0), emptyRoot(), {}));
  ASSERT_TRUE(fa.ok());
  EXPECT_EQ(fa->CodeHash, emptyCode().Bytes());
  // A code hash of unusual length is kept as given, neither rejected nor replaced by the empty
  // code hash.
  Bytes odd{1, 2, 3};
  EXPECT_EQ(SlimAccount(0, BigInt(0), emptyRoot(), odd).CodeHash, odd);
  // 0xc3 opens a list of three fields where four are needed, and 0x80 is a string instead of a
  // list. Both must give an error, not a half-filled account.
  EXPECT_FALSE(FullAccount(Bytes{0xc3, 0x80, 0x80, 0x80}).ok());
  EXPECT_FALSE(FullAccountRLP(Bytes{0x80}).ok());
}

class DiskLayerTest : public ::testing::Test {
 protected:
  // Each layer gets a fresh cache over the shared store, so a result cached by one cannot answer
  // for another. A nullopt marker means generation is complete; empty bytes mean nothing is
  // covered yet.
  std::shared_ptr<diskLayer> layerWith(std::optional<Bytes> marker) {
    return std::make_shared<diskLayer>(store, nullptr, std::make_shared<cleanCache>(1 << 20), hh(0xff), marker);
  }
  std::shared_ptr<flakyStore> store = std::make_shared<flakyStore>();
};

TEST_F(DiskLayerTest, MarkerCoverage) {
  const Hash a = hh(0x50), lower = hh(0x40), higher = hh(0x60), s = hh(0x10), later = hh(0x20);
  ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, a, acct(1)));
  ASSERT_FALSE(rawdb::WriteStorageSnapshot(*store, lower, s, Bytes{0x01}));

  auto none = layerWith(std::nullopt);
  // higher was not written, yet the read succeeds: in a complete layer a missing entry is an
  // answer, not an error.
  EXPECT_TRUE(none->AccountRLP(higher).ok());

  auto empty = layerWith(Bytes{});
  // lower and its slot are in the store, so these errors come from the marker and not from
  // absence.
  EXPECT_TRUE(Error::Same(empty->AccountRLP(lower).error(), ErrNotCoveredYet()));
  EXPECT_TRUE(Error::Same(empty->Storage(lower, s).error(), ErrNotCoveredYet()));

  // A 32-byte marker covers the account itself but none of its slots, because a followed by s
  // sorts after a alone. Slots of a lower account are covered.
  auto atA = layerWith(a.Bytes());
  EXPECT_EQ(*atA->AccountRLP(a), acct(1));
  EXPECT_TRUE(atA->AccountRLP(lower).ok());
  EXPECT_TRUE(Error::Same(atA->AccountRLP(higher).error(), ErrNotCoveredYet()));
  EXPECT_TRUE(Error::Same(atA->Storage(a, s).error(), ErrNotCoveredYet()));
  EXPECT_EQ(*atA->Storage(lower, s), Bytes{0x01});

  // A 64-byte marker stops inside account 0x50 just after slot 0x10, so that slot is readable and
  // 0x20 is not.
  Bytes as = a.Bytes();
  as.insert(as.end(), s.begin(), s.end());
  auto atAS = layerWith(as);
  EXPECT_TRUE(atAS->AccountRLP(a).ok());
  EXPECT_TRUE(atAS->Storage(a, s).ok());
  EXPECT_TRUE(Error::Same(atAS->Storage(a, later).error(), ErrNotCoveredYet()));
}

TEST_F(DiskLayerTest, AbsenceIsCachedButReadFailuresAreNot) {
  auto dl = layerWith(std::nullopt);
  const Hash a = hh(1);
  // A confirmed absence is cached: later reads need no store.
  EXPECT_TRUE(dl->AccountRLP(a)->empty());
  // From here a read that reached the store would fail, so success shows that the cache answered.
  store->fail = true;
  auto again = dl->AccountRLP(a);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());

  // A failing store is reported and leaves nothing behind in the cache.
  const Hash b = hh(2);
  store->fail = false;
  ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, b, acct(3)));
  store->fail = true;
  auto failed = dl->AccountRLP(b);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "disk gone");
  store->fail = false;
  // Had the failure been cached as an absence, this would return empty bytes; it has to ask the
  // store again.
  EXPECT_EQ(*dl->AccountRLP(b), acct(3));
  auto acc = dl->Account(b);
  ASSERT_TRUE(acc.ok());
  ASSERT_TRUE(acc->has_value());
  EXPECT_EQ((*acc)->Nonce, 3u);
}

TEST_F(DiskLayerTest, StaleLayerRefusesCachedReads) {
  auto dl = layerWith(std::nullopt);
  ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, hh(1), acct(1)));
  // Fills the cache first, so the refusal below shows that staleness is checked even for an entry
  // the cache could serve.
  EXPECT_TRUE(dl->AccountRLP(hh(1)).ok());
  dl->markStale();
  EXPECT_TRUE(Error::Same(dl->AccountRLP(hh(1)).error(), ErrSnapshotStale()));
  EXPECT_TRUE(Error::Same(dl->Storage(hh(1), hh(2)).error(), ErrSnapshotStale()));
  auto bare = NewDiskLayer(store->inner);
  EXPECT_EQ(bare->Root(), Hash{});
}

TEST_F(DiskLayerTest, Iterators) {
  for (uint8_t i : {0x10, 0x20, 0x30}) ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, hh(i), acct(i)));
  // A key of another length under the account prefix is never yielded.
  Bytes odd = rawdb::accountSnapshotKey(hh(0x18));
  // The extra byte sorts this key between 0x10 and 0x20, in the middle of the walk, where an
  // iterator that ignored key length would trip over it.
  odd.push_back(0);
  ASSERT_FALSE(store->Put(odd, Bytes{1}));
  for (uint8_t i : {1, 2}) ASSERT_FALSE(rawdb::WriteStorageSnapshot(*store, hh(0x10), hh(0, i), Bytes{i}));
  auto dl = layerWith(std::nullopt);

  struct Case {
    Hash seek;
    std::vector<uint8_t> want;
  };
  // The seek position is an inclusive lower bound: 0x15 and 0x20 both start at 0x20, while 0x31
  // lies past the last entry and yields nothing.
  for (const Case& c : {Case{Hash{}, {0x10, 0x20, 0x30}}, Case{hh(0x15), {0x20, 0x30}}, Case{hh(0x20), {0x20, 0x30}},
                        Case{hh(0x31), {}}}) {
    auto it = dl->AccountIterator(c.seek);
    std::vector<uint8_t> got;
    while (it->Next()) {
      got.push_back(it->Hash()[0]);
      EXPECT_EQ(*it->Account(), acct(it->Hash()[0]));
    }
    EXPECT_FALSE(it->Error());
    EXPECT_EQ(got, c.want);
    it->Release();
    it->Release();
  }
  auto [sit, destructed] = dl->StorageIterator(hh(0x10), Hash{});
  EXPECT_FALSE(destructed);
  std::vector<uint8_t> slots;
  while (sit->Next()) slots.push_back(sit->Hash()[31]);
  EXPECT_EQ(slots, (std::vector<uint8_t>{1, 2}));
}

// Next returns false both at the end and on failure, and Error tells the two apart. Three accounts
// are stored but the walk breaks after one; the error must stay readable after Release.
TEST_F(DiskLayerTest, IteratorFailureIsNotAnEnd) {
  for (uint8_t i : {0x10, 0x20, 0x30}) ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, hh(i), acct(i)));
  store->failIter = true;
  auto dl = layerWith(std::nullopt);
  auto it = dl->AccountIterator(Hash{});
  EXPECT_TRUE(it->Next());
  EXPECT_FALSE(it->Next());
  ASSERT_TRUE(it->Error());
  EXPECT_EQ(it->Error().text(), "iterator broke");
  it->Release();
  EXPECT_TRUE(it->Error());
}

// Base data for the stacks: accounts 0x10, 0x20 and 0x30, with slots 1 and 2 under 0x10. The disk
// layer is complete, so it has no uncovered range.
class DiffLayerTest : public DiskLayerTest {
 protected:
  void SetUp() override {
    for (uint8_t i : {0x10, 0x20, 0x30}) ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, hh(i), acct(i)));
    ASSERT_FALSE(rawdb::WriteStorageSnapshot(*store, hh(0x10), hh(0, 1), Bytes{0x0a}));
    ASSERT_FALSE(rawdb::WriteStorageSnapshot(*store, hh(0x10), hh(0, 2), Bytes{0x0b}));
    disk = layerWith(std::nullopt);
  }
  std::shared_ptr<diskLayer> disk;
};

TEST_F(DiffLayerTest, ReadsThroughTheChain) {
  // A: writes 0x40, rewrites 0x20. B: deletes 0x20. C: destructs and recreates 0x10 with one slot.
  auto A = disk->Update(hh(0xa0), {}, {{hh(0x40), acct(4)}, {hh(0x20), acct(22)}}, {});
  auto B = A->Update(hh(0xb0), {hh(0x20)}, {}, {});
  auto C = B->Update(hh(0xc0), {hh(0x10)}, {{hh(0x10), acct(11)}}, {{hh(0x10), {{hh(0, 2), Bytes{0x0c}}}}});
  EXPECT_EQ(*A->AccountRLP(hh(0x20)), acct(22));
  // The deletion in B has to stop the search; falling through to A would return acct(22).
  EXPECT_TRUE(B->AccountRLP(hh(0x20))->empty());
  EXPECT_EQ(*C->AccountRLP(hh(0x30)), acct(0x30));  // straight to the disk layer
  EXPECT_EQ(*C->AccountRLP(hh(0x10)), acct(11));
  EXPECT_EQ(*C->Storage(hh(0x10), hh(0, 2)), Bytes{0x0c});
  EXPECT_TRUE(C->Storage(hh(0x10), hh(0, 1))->empty());  // old storage is gone
  EXPECT_EQ(*B->Storage(hh(0x10), hh(0, 1)), Bytes{0x0a});

  // An empty slot value is a deletion, so D must answer with it and not fall through to the 0x0c
  // in C.
  auto D = C->Update(hh(0xd0), {}, {}, {{hh(0x10), {{hh(0, 2), Bytes{}}}}});
  auto cleared = D->Storage(hh(0x10), hh(0, 2));
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->empty());

  auto list = B->AccountList();
  EXPECT_EQ(*list, std::vector<Hash>{hh(0x20)});
  // C both destructs and recreates 0x10, and the list still names it once.
  auto listC = C->AccountList();
  EXPECT_EQ(*listC, std::vector<Hash>{hh(0x10)});
  // The second result says whether this layer destructed the account. B did so for 0x20 and holds
  // no slots for it; A has nothing on 0x99.
  auto [sl, destructed] = B->StorageList(hh(0x20));
  EXPECT_FALSE(sl);
  EXPECT_TRUE(destructed);
  auto [sl2, d2] = A->StorageList(hh(0x99));
  EXPECT_FALSE(sl2);
  EXPECT_FALSE(d2);
}

TEST_F(DiffLayerTest, FlattenMergesAndStaleReadsAreErrors) {
  auto A = disk->Update(hh(0xa0), {}, {{hh(0x40), acct(4)}, {hh(0x45), acct(45)}},
                        {{hh(0x40), {{hh(0, 1), Bytes{1}}}}});
  auto B = A->Update(hh(0xb0), {hh(0x40)}, {{hh(0x40), acct(44)}}, {});
  auto C = B->Update(hh(0xc0), {}, {{hh(0x50), acct(5)}}, {{hh(0x40), {{hh(0, 2), Bytes{2}}}}});
  EXPECT_EQ(disk->Update(hh(0xe0), {}, {}, {})->flatten().ok(), true);
  // A diff layer directly on the disk layer has nothing to merge with, so flatten hands back that
  // very layer.
  auto direct = disk->Update(hh(0xe1), {}, {}, {});
  EXPECT_EQ(direct->flatten()->get(), direct.get());

  // Taken before the merge. The merged layer reports the plain sum, although the destruct in B
  // drops slot 1 of 0x40, which A had counted.
  const uint64_t mem = A->memory() + B->memory() + C->memory();
  auto flat = C->flatten();
  ASSERT_TRUE(flat.ok());
  auto merged = std::dynamic_pointer_cast<diffLayer>(*flat);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Root(), hh(0xc0));
  EXPECT_EQ(merged->Parent().get(), disk.get());
  EXPECT_EQ(merged->memory(), mem);
  EXPECT_EQ(*merged->AccountRLP(hh(0x40)), acct(44));
  EXPECT_EQ(*merged->AccountRLP(hh(0x50)), acct(5));
  EXPECT_TRUE(merged->Storage(hh(0x40), hh(0, 1))->empty());
  EXPECT_EQ(*merged->Storage(hh(0x40), hh(0, 2)), Bytes{2});
  EXPECT_TRUE(A->Stale());
  EXPECT_FALSE(B->Stale());
  EXPECT_FALSE(C->Stale());
  // B falls through to the merged-away A.
  EXPECT_TRUE(Error::Same(B->AccountRLP(hh(0x45)).error(), ErrSnapshotStale()));
  EXPECT_EQ(*merged->AccountRLP(hh(0x45)), acct(45));
  // A second merge into the same parent is refused, not taken silently.
  auto again = C->flatten();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "parent diff layer is stale");

  // 0x30 is in no diff layer, so the merged layer must ask the disk layer and pass on its stale
  // error.
  disk->markStale();
  EXPECT_TRUE(Error::Same(merged->AccountRLP(hh(0x30)).error(), ErrSnapshotStale()));
}

// Drains the iterator into pairs of first hash byte and account bytes. A failed walk ends the loop
// too, so callers that care must check Error afterwards.
std::vector<std::pair<uint8_t, Bytes>> collectAccounts(AccountIterator& it) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  while (it.Next()) out.emplace_back(it.Hash()[0], *it.Account());
  return out;
}

TEST_F(DiffLayerTest, MergedIterators) {
  auto A = disk->Update(hh(0xa0), {}, {{hh(0x20), acct(22)}, {hh(0x40), acct(4)}}, {});
  auto B = A->Update(hh(0xb0), {hh(0x30)}, {{hh(0x20), acct(222)}}, {});
  auto C = B->Update(hh(0xc0), {hh(0x10)}, {{hh(0x10), acct(11)}},
                     {{hh(0x10), {{hh(0, 3), Bytes{3}}, {hh(0, 4), Bytes{}}}}});
  auto it = newFastIterator(C, Hash{}, Hash{}, true);
  ASSERT_TRUE(it.ok());
  auto got = collectAccounts(**it);
  EXPECT_FALSE((*it)->Error());
  // 0x10 comes from C, 0x20 from B over the older values in A and on disk, and 0x40 from A. 0x30
  // is missing because B deleted it.
  std::vector<std::pair<uint8_t, Bytes>> want{{0x10, acct(11)}, {0x20, acct(222)}, {0x40, acct(4)}};
  EXPECT_EQ(got, want);
  (*it)->Release();

  auto sit = newFastIterator(C, hh(0x10), Hash{}, false);
  ASSERT_TRUE(sit.ok());
  std::vector<uint8_t> slots;
  while ((*sit)->Next()) slots.push_back((*sit)->Hash()[31]);
  EXPECT_FALSE((*sit)->Error());
  // Slot 4 was written empty and counts as deleted, and the destruct in C hides disk slots 1 and
  // 2.
  EXPECT_EQ(slots, std::vector<uint8_t>{3});

  // Below C, the disk slots of 0x10 show, and a deleted slot hides its disk value.
  auto D = disk->Update(hh(0xd0), {}, {}, {{hh(0x10), {{hh(0, 1), Bytes{}}}}});
  auto dit = newFastIterator(D, hh(0x10), Hash{}, false);
  slots.clear();
  while ((*dit)->Next()) slots.push_back((*dit)->Hash()[31]);
  EXPECT_EQ(slots, std::vector<uint8_t>{2});

  // Seeking to 0x21 passes 0x20, and the next account, 0x30, is deleted in B, which leaves 0x40.
  auto seek = newFastIterator(C, Hash{}, hh(0x21), true);
  auto fromSeek = collectAccounts(**seek);
  ASSERT_EQ(fromSeek.size(), 1u);
  EXPECT_EQ(fromSeek[0].first, 0x40);
}

TEST_F(DiffLayerTest, MergedIteratorReportsAStaleLayer) {
  auto A = disk->Update(hh(0xa0), {}, {{hh(0x20), acct(22)}, {hh(0x25), acct(25)}}, {});
  auto B = A->Update(hh(0xb0), {hh(0x30)}, {}, {});
  auto it = newFastIterator(B, Hash{}, Hash{}, true);
  ASSERT_TRUE(it.ok());
  EXPECT_TRUE((*it)->Next());  // 0x10 from disk
  ASSERT_TRUE(B->flatten().ok());  // A is merged away under the iterator
  std::vector<uint8_t> after;
  while ((*it)->Next()) after.push_back((*it)->Hash()[0]);
  // The stale layer does not drop out quietly (which would bring back the
  // deleted 0x30 or the overwritten disk value of 0x20): the walk fails.
  ASSERT_TRUE((*it)->Error());
  EXPECT_TRUE(Error::Same((*it)->Error(), ErrSnapshotStale()));
  // Entries may still be yielded before the failure is noticed, so the test forbids the deleted
  // account and does not fix the whole list.
  for (uint8_t h : after) EXPECT_NE(h, 0x30);
}

TEST(HoldableIterator, HoldServesTheEntryOnceMore) {
  auto db = ethdb::memorydb::New();
  for (uint8_t i = 1; i <= 3; i++) ASSERT_FALSE(db->Put(Bytes{i}, Bytes{static_cast<uint8_t>(i * 10)}));
  holdableIterator it(db->NewIterator({}, {}));
  it.Hold();  // nothing current yet: no effect
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(Bytes(it.Key().begin(), it.Key().end()), Bytes{1});
  // A hold lasts for one call: the keys seen are 1, 1 again, then 2.
  it.Hold();
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(Bytes(it.Key().begin(), it.Key().end()), Bytes{1});
  EXPECT_EQ(Bytes(it.Value().begin(), it.Value().end()), Bytes{10});
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(Bytes(it.Key().begin(), it.Key().end()), Bytes{2});
  it.Release();
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
