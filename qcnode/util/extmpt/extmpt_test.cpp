#include "util/extmpt/extmpt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "util/extmpt/testtraits_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::util::extmpt::testing {
namespace {

Key K(std::initializer_list<int> head) {
  Key k{};
  size_t i = 0;
  for (int b : head) k[i++] = static_cast<uint8_t>(b);
  return k;
}
Bytes V(const std::string& s) { return Bytes(s.begin(), s.end()); }
using Map2 = std::map<Key, Bytes>;
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(ExtMpt, StorageKeysAndHelpers) {
  Key seq{};
  for (int i = 0; i < 32; ++i) seq[i] = static_cast<uint8_t>(i);
  Bytes leaf5 = encodeNodeId({5, kLeafBranch, Bytes(seq.begin(), seq.end()), true});
  Bytes want = H({0xE5, 0x05, 0x82, 0xFF, 0xFF, 0xA0});
  want.insert(want.end(), seq.begin(), seq.end());
  EXPECT_EQ(leaf5, want);
  Bytes l0 = encodeNodeId({0, kLeafBranch, Bytes(32, 0), true});
  EXPECT_EQ(Bytes(l0.begin(), l0.begin() + 6), H({0xE5, 0x80, 0x82, 0xFF, 0xFF, 0xA0}));
  Bytes l300 = encodeNodeId({300, kLeafBranch, Bytes(32, 0), true});
  EXPECT_EQ(Bytes(l300.begin(), l300.begin() + 8), H({0xE7, 0x82, 0x01, 0x2C, 0x82, 0xFF, 0xFF, 0xA0}));
  Key k1234 = K({0x12, 0x34});
  EXPECT_EQ(TestTraits::MarshalKey(k1234, 3), H({0x12, 0x34}));
  RoundNodeId in{7, 3, TestTraits::MarshalKey(GetPrefixKey(k1234, 3), 3), true};
  EXPECT_EQ(encodeNodeId(in), H({0xC5, 0x07, 0x03, 0x82, 0x12, 0x30}));
  EXPECT_EQ(encodeNodeId({7, 0, TestTraits::MarshalKey(k1234, 0), true}), H({0xC3, 0x07, 0x80, 0x80}));
  EXPECT_EQ(*rlp::EncodeToBytes(encodeNodeId(in)), H({0x86, 0xC5, 0x07, 0x03, 0x82, 0x12, 0x30}));

  Key full = K({0xAB, 0xCD, 0xEF});
  EXPECT_EQ(GetPrefixKey(full, 3), K({0xAB, 0xC0}));
  EXPECT_EQ(GetPrefixKey(full, 0), K({}));
  EXPECT_EQ(GetPrefixKey(full, 64), full);
  EXPECT_EQ(GetDiffPos(full, full, 2, 10), std::make_tuple(10, 0, 0));
  EXPECT_EQ(GetDiffPos(K({0x12, 0x35}), K({0x12, 0x36}), 0, 48), std::make_tuple(3, 5, 6));
  EXPECT_EQ(GetDiffPos(full, full, 5, 2), std::make_tuple(5, 0, 0));
}

// The field-by-field record writers give the codec's bytes of the record
// types, and the cache takes exactly the round-state records and the upper
// levels' internal nodes.
TEST(ExtMpt, RecordWritersMatchCodec) {
  const std::vector<uint32_t> rounds = {0, 1, 0x7F, 0x80, 300, 0xFFFFFF, 0xFFFFFFFF};
  const std::vector<uint16_t> branches = {0, 1, 2, 3, 0x7F, 0x80, 47, kLeafBranch};
  const std::vector<Bytes> keys = {{}, H({0x05}), H({0x80}), Bytes(32, 0xAB), Bytes(60, 0x11)};
  std::mt19937 rng(7);
  rlp::EncBuf buf;
  std::vector<RoundNodeId> all;
  EXPECT_EQ(encodeNodeIdList(all), *rlp::EncodeToBytes(all));
  for (uint32_t r : rounds)
    for (uint16_t b : branches)
      for (const Bytes& k : keys) {
        RoundNodeId id{r, b, k, true};
        ASSERT_EQ(encodeNodeId(id), *rlp::EncodeToBytes(id)) << id.String();
        all.push_back(id);
        if (all.size() <= 3) {
          EXPECT_EQ(encodeNodeIdList(all), *rlp::EncodeToBytes(all)) << all.size();
        }
        EXPECT_EQ(isCachedRecord(encodeNodeId(id)), b < kCachedBranches) << id.String();
        EncLeafNode leaf{k, Bytes(rng() % 70, static_cast<uint8_t>(r)), Bytes(32, static_cast<uint8_t>(b))};
        Bytes got;
        encodeLeafRecord(buf, leaf.Key, leaf.Value, leaf.Hash, &got);
        ASSERT_EQ(got, *rlp::EncodeToBytes(leaf));
        EncInternalNode in;
        in.Branch = b;
        in.Key = k;
        in.Hash = Bytes(32, 0x5C);
        std::array<RoundNodeId, 16> ids;
        std::array<const RoundNodeId*, 16> child{};
        for (int i = 0; i < 16; ++i) {
          if (rng() % 3 == 0) continue;
          ids[i] = {static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng() % 2 ? kLeafBranch : rng() % 48),
                    Bytes(rng() % 33, static_cast<uint8_t>(rng())), true};
          child[i] = &ids[i];
          in.Child[i] = encodeNodeId(ids[i]);
        }
        encodeInternalRecord(buf, in.Branch, in.Key, in.Hash, child, &got);
        ASSERT_EQ(got, *rlp::EncodeToBytes(in));
      }
  EXPECT_EQ(encodeNodeIdList(all), *rlp::EncodeToBytes(all));  // a long list: multi-byte length
  for (const Bytes& k : {getRootStateRoundKey(5), getDiffRoundKey(5), getRemoveRoundKey(5), getRoundIndexKey()})
    EXPECT_TRUE(isCachedRecord(k));
}

// Wherever the direct readers take a record, the codec takes it too and
// reads the same fields: valid records and single-byte damage of them.
TEST(ExtMpt, RecordReadersAgreeWithCodec) {
  std::mt19937 rng(11);
  rlp::EncBuf buf;
  int taken = 0, declined = 0;
  auto bytesOf = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  for (int n = 0; n < 400; ++n) {
    std::array<RoundNodeId, 16> ids;
    std::array<const RoundNodeId*, 16> child{};
    for (int i = 0; i < 16; ++i)
      if (rng() % 2) {
        ids[i] = {static_cast<uint32_t>(rng() % 3 ? rng() % 300 : rng()), static_cast<uint16_t>(rng() % 2 ? kLeafBranch : rng() % 48),
                  Bytes(rng() % 33, static_cast<uint8_t>(rng())), true};
        child[i] = &ids[i];
      }
    Bytes leaf, internal;
    encodeLeafRecord(buf, Bytes(32, static_cast<uint8_t>(n)), Bytes(rng() % 4, static_cast<uint8_t>(rng() % 3)), Bytes(32, 1), &leaf);
    encodeInternalRecord(buf, static_cast<uint32_t>(rng() % 200), Bytes(rng() % 3, 0x80), Bytes(32, 2), child, &internal);
    for (Bytes rec : {leaf, internal, encodeNodeId(ids[rng() % 16])}) {
      if (n % 4) rec[rng() % rec.size()] = static_cast<uint8_t>(rng() % 4 ? rng() : rng() % 3 + 0x80);
      auto sl = rlp::SplitList(rec);
      LeafRecordView lv;
      if (!sl.err && sl.rest.empty() && readLeafRecord(sl.content, &lv)) {
        ++taken;
        EncLeafNode enc;
        ASSERT_FALSE(rlp::DecodeBytes(rec, &enc));
        EXPECT_EQ(enc.Key, bytesOf(lv.Key));
        EXPECT_EQ(enc.Value, bytesOf(lv.Value));
        EXPECT_EQ(enc.Hash, bytesOf(lv.Hash));
      } else {
        ++declined;
      }
      InternalRecordView iv;
      if (!sl.err && sl.rest.empty() && readInternalRecord(sl.content, &iv)) {
        ++taken;
        EncInternalNode enc;
        ASSERT_FALSE(rlp::DecodeBytes(rec, &enc));
        EXPECT_EQ(enc.Branch, iv.Branch);
        EXPECT_EQ(enc.Key, bytesOf(iv.Key));
        EXPECT_EQ(enc.Hash, bytesOf(iv.Hash));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(enc.Child[i], bytesOf(iv.Child[i]));
      } else {
        ++declined;
      }
      RoundNodeId id;
      if (readNodeId(rec, &id)) {
        ++taken;
        RoundNodeId want;
        ASSERT_FALSE(rlp::DecodeBytes(rec, &want));
        EXPECT_EQ(id.Round, want.Round);
        EXPECT_EQ(id.Branch, want.Branch);
        EXPECT_EQ(id.Key, want.Key);
      } else {
        ++declined;
      }
    }
  }
  EXPECT_GT(taken, 300);
  EXPECT_GT(declined, 300);
}

struct MemFixture : ::testing::Test {
  std::shared_ptr<storage::MemDataStorage> st = std::make_shared<storage::MemDataStorage>();
  void SetUp() override { ASSERT_FALSE(st->Open("mem-trie", 0)); }
  std::unique_ptr<Trie> open() { return Trie::NewRoundTrie(TestArg{st.get()}); }
};

TEST_F(MemFixture, HashingAndProofs) {
  auto t = open();
  EXPECT_EQ(*t->GetRootHash(), Digest{});
  EXPECT_EQ(t->GetStats().getRootHashCount, 0u);
  EXPECT_EQ(t->BuildMerkleProof(K({1}), nullptr).text(), "invalid shapshot");
  ASSERT_TRUE(t->Insert(K({0x30}), V("a")));
  EXPECT_FALSE(t->Insert(K({0x30}), V("a")));
  EXPECT_EQ(*t->GetRootHash(), HashOf(V("a")));
  int calls = 0;
  EXPECT_FALSE(t->BuildMerkleProof(K({0x30}), [&](int, int, int, const Digest*) { ++calls; return Error(); }));
  EXPECT_EQ(calls, 0);
  // Two children in slots 3 and 12 hash as if adjacent.
  ASSERT_TRUE(t->Insert(K({0xC0}), V("b")));
  Combine c;
  EXPECT_EQ(*t->GetRootHash(), c(HashOf(V("a")), HashOf(V("b"))));
  // 16 leaves in distinct first segments, a 17th sharing segment 5.
  auto t2 = open();
  for (int s = 0; s < 16; ++s) t2->Insert(K({s << 4}), V("v" + std::to_string(s)));
  t2->Insert(K({0x51}), V("x"));
  Digest root = *t2->GetRootHash();
  struct Case {
    Key key;
    int levels;
  } cases[] = {{K({0x50}), 8}, {K({0x51}), 8}, {K({0x00}), 4}, {K({0xF0}), 4}};
  for (const auto& cs : cases) {
    Digest h = *t2->GetHash(cs.key);
    std::vector<int> sides;
    ASSERT_FALSE(t2->BuildMerkleProof(cs.key, [&](int levels, int, int side, const Digest* sib) {
      EXPECT_EQ(levels, cs.levels);
      sides.push_back(side);
      if (sib) h = side == 1 ? c(*sib, h) : c(h, *sib);
      return Error();
    }));
    EXPECT_EQ(h, root);
    EXPECT_EQ(static_cast<int>(sides.size()), cs.levels);
    if (cs.key == K({0x50})) {
      EXPECT_EQ((std::vector<int>(sides.begin() + 4, sides.end())), (std::vector<int>{1, 0, 1, 0}));
    }
  }
  EXPECT_EQ(t2->BuildMerkleProof(K({0x52}), nullptr).text(), "invalid key");
}

// A leaf hash given with the insert stands for the value: the trie does not
// hash the value again, neither to compare it with the leaf it replaces nor
// at the commit; given as the value's own hash, the trie comes out as one
// built without it (leaf at the root, in a split and in an empty slot).
TEST_F(MemFixture, GivenLeafHashStandsForTheValue) {
  const Digest given = HashOf(V("given"));
  auto t = open();
  ASSERT_TRUE(t->Insert(K({0x30}), V("a"), given));
  EXPECT_EQ(*t->GetRootHash(), given);
  EXPECT_FALSE(t->Insert(K({0x30}), V("b"), given)) << "same hash: no change";
  ASSERT_FALSE(t->SetCommitRound(1));
  auto [root, err] = t->Commit();
  ASSERT_FALSE(err);
  EXPECT_EQ(root, given);
  EXPECT_EQ(*open()->GetRootHash(), given) << "the record carries the given hash";
  ASSERT_TRUE(t->Insert(K({0x30}), V("b")));
  EXPECT_EQ(*t->GetHash(K({0x30})), HashOf(V("b")));

  const std::pair<Key, std::string> leaves[] = {{K({0x30}), "a"}, {K({0x31}), "b"}, {K({0xC0}), "c"}, {K({0x31}), "d"}};
  storage::MemDataStorage plainStore, hashedStore;
  ASSERT_FALSE(plainStore.Open("plain", 0));
  ASSERT_FALSE(hashedStore.Open("hashed", 0));
  auto plain = Trie::NewRoundTrie(TestArg{&plainStore}), hashed = Trie::NewRoundTrie(TestArg{&hashedStore});
  for (const auto& [k, v] : leaves) {
    EXPECT_EQ(plain->Insert(k, V(v)), hashed->Insert(k, V(v), HashOf(V(v)))) << v;
    EXPECT_EQ(*plain->GetRootHash(), *hashed->GetRootHash()) << v;
  }
}

TEST_F(MemFixture, LookupByPrefixAndOrder) {
  auto t = open();
  for (int b : {0xF0, 0x10, 0x01, 0x00}) t->Insert(K({b}), V(std::to_string(b)));
  std::vector<int> order;
  ASSERT_FALSE(t->Enum([&](const Key& k, const std::optional<Bytes>&) { order.push_back(k[0]); return Error(); }));
  EXPECT_EQ(order, (std::vector<int>{0x00, 0x01, 0x10, 0xF0}));
  EXPECT_EQ(*t->GetByPrefix(K({0xF0, 0x99}), 2), V("240"));
  EXPECT_FALSE(t->GetByPrefix(K({0x00}), 1));  // two leaves under 0
  EXPECT_FALSE(t->GetByPrefix(K({}), 0));
  auto one = open();
  one->Insert(K({0x42}), V("only"));
  EXPECT_EQ(*one->GetByPrefix(K({0x99}), 0), V("only"));
}

TEST_F(MemFixture, CommitRecordsAndReopen) {
  auto t = open();
  ASSERT_FALSE(t->SetCommitRound(5));
  t->Insert(K({0x12, 0x34}), V("a"));
  t->Insert(K({0x12, 0x35}), V("b"));
  auto [h, err] = t->Commit();
  ASSERT_FALSE(err);
  EXPECT_EQ(t->GetRoundIndex().GetTopPos(), 5u);
  EXPECT_EQ(t->SetCommitRound(4).text(), "cannot commit to previous round");
  EXPECT_FALSE(t->SetCommitRound(5));
  // Nothing changed: nothing written.
  int64_t keys = st->GetKeyCount();
  EXPECT_EQ(t->Commit().first, h);
  EXPECT_EQ(st->GetKeyCount(), keys);
  auto re = open();
  EXPECT_EQ(re->GetCommitRound(), 5u);
  EXPECT_EQ(*re->GetRootHash(), h);
  EXPECT_EQ(*re->Get(K({0x12, 0x35})), V("b"));
  EXPECT_TRUE(re->GetRoundIndex().HasPos(5));
  // Removing every leaf commits an empty root.
  ASSERT_FALSE(re->SetCommitRound(6));
  re->Remove(K({0x12, 0x34}));
  re->Remove(K({0x12, 0x35}));
  ASSERT_FALSE(re->Commit().second);
  auto re2 = open();
  EXPECT_EQ(re2->GetCount(), 0u);
  EXPECT_EQ(re2->GetCommitRound(), 6u);
  EXPECT_TRUE(re2->DebugLeakedKeys()->empty());
  auto snap = re2->GetSnapshot(5);
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap->Get(K({0x12, 0x34})), V("a"));
}

TEST_F(MemFixture, SnapshotRefusesWrites) {
  auto t = open();
  ASSERT_FALSE(t->SetCommitRound(3));
  t->Insert(K({0x21}), V("a"));
  t->Insert(K({0x22}), V("b"));
  auto [h, err] = t->Commit();
  ASSERT_FALSE(err);
  auto snap = t->GetSnapshot(3);
  ASSERT_TRUE(snap);
  const int64_t keys = st->GetKeyCount();
  const std::string refused = "extmpt: snapshot is read-only";
  EXPECT_FALSE(snap->Insert(K({0x23}), V("c")));
  EXPECT_FALSE(snap->Insert(K({0x21}), V("changed")));
  EXPECT_FALSE(snap->Remove(K({0x22})));
  EXPECT_EQ(snap->SetCommitRound(4).text(), refused);
  auto [sh, serr] = snap->Commit();
  EXPECT_EQ(serr.text(), refused);
  EXPECT_EQ(snap->RollbackTrieTo(3).text(), refused);
  EXPECT_EQ(snap->PruneTrieBefore(3).text(), refused);
  // Nothing was written and both views still read the committed round.
  EXPECT_EQ(st->GetKeyCount(), keys);
  EXPECT_EQ(snap->GetCount(), 2u);
  EXPECT_EQ(*snap->Get(K({0x21})), V("a"));
  EXPECT_FALSE(snap->Get(K({0x23})));
  EXPECT_EQ(*snap->GetRootHash(), h);
  EXPECT_EQ(*t->GetRootHash(), h);
  // A snapshot of a snapshot is read-only too and commits nothing.
  auto again = snap->GetSnapshot(9);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Insert(K({0x24}), V("d")));
  EXPECT_EQ(*again->Get(K({0x22})), V("b"));
  EXPECT_EQ(st->GetKeyCount(), keys);
  // The trie itself still takes writes.
  ASSERT_FALSE(t->SetCommitRound(4));
  EXPECT_TRUE(t->Insert(K({0x23}), V("c")));
  ASSERT_FALSE(t->Commit().second);
  EXPECT_FALSE(snap->Get(K({0x23})));
}

TEST_F(MemFixture, DecodeFailuresOfRecords) {
  auto t = open();
  RoundNodeId id{1, kLeafBranch, Bytes(32, 0), true};
  struct Case {
    Bytes rec;
    std::string text;
  } cases[] = {{{}, "unexpected EOF"},
               {H({0xC2, 0x80, 0x80}), "invalid number of list elements: 2"},
               {H({0xC5, 0x80, 0x80, 0x80, 0x80, 0x80}), "invalid number of list elements: 5"},
               {H({0x85, 1}), "decode error: rlp: value size exceeds available input length"}};
  for (const auto& c : cases) {
    st->Write(encodeNodeId(id), c.rec);
    ASSERT_FALSE(st->Write(getRootStateRoundKey(1), *rlp::EncodeToBytes(mptRootState{1, id, {}, {}, 1})));
    codec::Buffer b;
    chunklist::ChunkList<R> idx;
    idx.InsertPos(1);
    (void)idx.Write(b);
    st->Write(getRoundIndexKey(), b.Data());
    ::testing::internal::CaptureStdout();
    auto tr = open();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(tr->GetCount(), 0u);
  }
}

TEST_F(MemFixture, FailedCommitLeavesTrieAsBefore) {
  TestArg arg{st.get()};
  auto t = Trie::NewRoundTrie(arg);
  t->SetCommitRound(1);
  t->Insert(K({0x10}), V("a"));
  t->Insert(K({0x20}), V("b"));
  ASSERT_FALSE(t->Commit().second);
  t->SetCommitRound(2);
  t->Insert(K({0x30}), V("c"));
  t->Remove(K({0x10}));
  TestArg failing{st.get(), true};
  t->SetArg(failing);
  auto [h, err] = t->Commit();
  EXPECT_EQ(err.text(), "write refused");
  EXPECT_FALSE(t->GetRoundIndex().HasPos(2));
  t->SetArg(arg);
  auto [h2, err2] = t->Commit();
  ASSERT_FALSE(err2);
  EXPECT_EQ(h2, h);
  auto re = open();
  EXPECT_EQ(re->GetCommitRound(), 2u);
  EXPECT_EQ(*re->Get(K({0x30})), V("c"));
  EXPECT_FALSE(re->Get(K({0x10})));
  EXPECT_TRUE(re->DebugLeakedKeys()->empty());
}

TEST_F(MemFixture, UnreadableChildFailsHashAndKeepsSubtree) {
  auto t = open();
  t->SetCommitRound(1);
  t->Insert(K({0x10}), V("a"));
  t->Insert(K({0x11}), V("b"));
  t->Insert(K({0x20}), V("c"));
  ASSERT_FALSE(t->Commit().second);
  // Damage the internal node under slot 1.
  Bytes internalKey = encodeNodeId({1, 1, H({0x10}), true});
  ASSERT_TRUE(st->Read(internalKey).ok());
  st->Del(internalKey);
  auto re = open();
  re->SetCommitRound(2);
  re->Insert(K({0x30}), V("d"));
  EXPECT_TRUE(re->Commit().second);  // the hash cannot be formed
  EXPECT_FALSE(re->Insert(K({0x12}), V("x")));  // would land over the unreadable subtree
}

TEST_F(MemFixture, LeafWithBadValueLoadsForRemoval) {
  auto t = open();
  t->SetCommitRound(1);
  t->Insert(K({0x10}), H({0xEE}));
  t->Insert(K({0x20}), V("ok"));
  ASSERT_FALSE(t->Commit().second);
  auto re = open();
  EXPECT_FALSE(re->Get(K({0x10})));
  re->SetCommitRound(2);
  EXPECT_TRUE(re->Remove(K({0x10})));
  ASSERT_FALSE(re->Commit().second);
  EXPECT_EQ(re->GetCount(), 1u);
}

// A round that changes many leaves of a stored trie reads each record it
// needs once, writes the same root as a trie built in memory, and a second
// commit reads nothing.
TEST_F(MemFixture, CommitReadsEachRecordOnce) {
  auto keyOf = [](int i) {
    Key k{};
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
    for (int b = 0; b < 4; ++b) k[b] = static_cast<uint8_t>(x >> (24 - 8 * b));
    return k;
  };
  auto t = open();
  t->SetCommitRound(1);
  for (int i = 0; i < 3000; ++i) t->Insert(keyOf(i), V("a" + std::to_string(i)));
  ASSERT_FALSE(t->Commit().second);
  std::map<Bytes, int> reads;
  auto re = Trie::NewRoundTrie(TestArg{st.get(), false, nullptr, &reads});
  auto mem = open();
  ASSERT_FALSE(re->SetCommitRound(2));
  for (int i = 0; i < 3000; ++i) mem->Insert(keyOf(i), V((i % 7 ? "a" : "b") + std::to_string(i)));
  for (int i = 0; i < 3000; i += 7) ASSERT_TRUE(re->Insert(keyOf(i), V("b" + std::to_string(i))));
  auto [h, err] = re->Commit();
  ASSERT_FALSE(err);
  EXPECT_EQ(h, *mem->GetRootHash());
  EXPECT_GT(reads.size(), 1000u);
  for (const auto& [k, n] : reads) EXPECT_EQ(n, 1) << strfmt::Sprintf("%x", k);
  reads.clear();
  ASSERT_FALSE(re->Commit().second);
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(re->DebugLeakedKeys()->empty());
}

// A trie kept open over many changes and rounds rehashes only what changed;
// its root must stay that of a trie built afresh from the same content,
// whatever mix of inserts, overwrites, removals (which fold and unfold
// internal nodes), intermediate hashes, leaf hash reads and commits came first.
TEST_F(MemFixture, LongLivedRootMatchesFreshTrie) {
  std::mt19937 rng(424242);
  auto t = open();
  std::map<Key, Bytes> model;
  R round = 1;
  ASSERT_FALSE(t->SetCommitRound(round));
  for (int step = 0; step < 1500; ++step) {
    // Few distinct segments, so that slots fill, empty and collapse.
    Key k{};
    k[0] = static_cast<uint8_t>((rng() % 4) << 4 | rng() % 3);
    k[1] = static_cast<uint8_t>((rng() % 3) << 4);
    const int op = static_cast<int>(rng() % 10);
    if (op < 3 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_TRUE(t->Remove(it->first));
      model.erase(it);
    } else {
      Bytes v = V("v" + std::to_string(rng() % 4));
      t->Insert(k, v);
      model[k] = v;
    }
    switch (rng() % 8) {
      case 0:
        (void)t->GetRootHash();
        break;
      case 1:
        if (!model.empty()) (void)t->GetHash(model.begin()->first);
        break;
      case 2:
        ASSERT_FALSE(t->Commit().second);
        break;
      case 3:
        ASSERT_FALSE(t->Commit().second);
        ASSERT_FALSE(t->SetCommitRound(++round));
        break;
      default:
        break;
    }
    if (step % 5) continue;
    storage::MemDataStorage freshStore;
    ASSERT_FALSE(freshStore.Open("fresh-trie", 0));
    auto fresh = Trie::NewRoundTrie(TestArg{&freshStore});
    for (const auto& [mk, mv] : model) fresh->Insert(mk, mv);
    ASSERT_EQ(*t->GetRootHash(), *fresh->GetRootHash()) << "step " << step;
  }
  // And after a reopen of what was committed last.
  ASSERT_FALSE(t->Commit().second);
  auto re = open();
  storage::MemDataStorage freshStore;
  ASSERT_FALSE(freshStore.Open("fresh-trie", 0));
  auto fresh = Trie::NewRoundTrie(TestArg{&freshStore});
  for (const auto& [mk, mv] : model) fresh->Insert(mk, mv);
  EXPECT_EQ(*re->GetRootHash(), *fresh->GetRootHash());
  EXPECT_EQ(*t->GetRootHash(), *fresh->GetRootHash());
}

// Rolling back to round 0 drops every round's records, so a later commit of
// a dropped round merges nothing old; rolling back below the pruned round is
// refused and changes nothing.
TEST_F(MemFixture, RollbackToZeroAndBelowPruned) {
  auto t = open();
  t->SetCommitRound(1);
  t->Insert(K({0x10}), V("a"));
  t->Insert(K({0x20}), V("b"));
  ASSERT_FALSE(t->Commit().second);
  t->SetCommitRound(2);
  t->Remove(K({0x10}));
  t->Insert(K({0x30}), V("c"));
  ASSERT_FALSE(t->Commit().second);
  ASSERT_FALSE(t->RollbackTrieTo(0));
  EXPECT_EQ(t->GetCount(), 0u);
  EXPECT_EQ(st->GetKeyCount(), 1);  // only the round index
  EXPECT_TRUE(t->DebugLeakedKeys()->empty());
  t->SetCommitRound(2);
  t->Insert(K({0x40}), V("d"));
  ASSERT_FALSE(t->Commit().second);
  auto re = open();
  EXPECT_EQ(re->GetCount(), 1u);
  EXPECT_FALSE(re->Get(K({0x20})));
  EXPECT_FALSE(re->Get(K({0x30})));
  EXPECT_EQ(*re->Get(K({0x40})), V("d"));
  EXPECT_TRUE(re->DebugLeakedKeys()->empty());

  re->SetCommitRound(3);
  re->Insert(K({0x50}), V("e"));
  ASSERT_FALSE(re->Commit().second);
  re->SetCommitRound(4);
  re->Insert(K({0x60}), V("f"));
  ASSERT_FALSE(re->Commit().second);
  ASSERT_FALSE(re->PruneTrieBefore(3));
  EXPECT_EQ(re->RollbackTrieTo(2).text(), "rollback violation on extmpt");
  EXPECT_EQ(re->GetCount(), 3u);
  EXPECT_TRUE(re->GetSnapshot(3));
  EXPECT_TRUE(re->GetSnapshot(4));
  EXPECT_EQ(*re->Get(K({0x60})), V("f"));
  EXPECT_TRUE(re->DebugLeakedKeys()->empty());
}

// Changes made before the commit round is set to the next round remove
// records of the round then current; that round still reaches them, so they
// stay until its version is pruned, and rolling the new round back gives
// that round back whole.
TEST_F(MemFixture, ChangesBeforeSetCommitRoundKeepTheCommittedRound) {
  auto t = open();
  t->SetCommitRound(1);
  t->Insert(K({0x10}), V("a"));
  t->Insert(K({0x11}), V("b"));
  t->Insert(K({0x20}), V("c"));
  ASSERT_FALSE(t->Commit().second);
  const Digest r1 = *t->GetRootHash();
  // Remove a leaf of round 1 (its parent collapses) before moving on.
  ASSERT_TRUE(t->Remove(K({0x11})));
  t->Insert(K({0x30}), V("d"));
  ASSERT_FALSE(t->SetCommitRound(2));
  ASSERT_FALSE(t->Commit().second);
  EXPECT_TRUE(t->DebugLeakedKeys()->empty());
  auto s1 = t->GetSnapshot(1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1->GetRootHash(), r1);
  EXPECT_EQ(*s1->Get(K({0x11})), V("b"));
  ASSERT_FALSE(t->RollbackTrieTo(2));
  auto re = open();
  EXPECT_EQ(*re->GetRootHash(), r1);
  EXPECT_EQ(*re->Get(K({0x11})), V("b"));
  EXPECT_TRUE(re->DebugLeakedKeys()->empty());
  // Pruning below round 2 deletes the removed records.
  re->SetCommitRound(2);
  ASSERT_TRUE(re->Remove(K({0x11})));
  ASSERT_FALSE(re->SetCommitRound(3));
  ASSERT_FALSE(re->Commit().second);
  re->SetCommitRound(4);
  re->Insert(K({0x40}), V("e"));
  ASSERT_FALSE(re->Commit().second);
  const int64_t before = st->GetKeyCount();
  ASSERT_FALSE(re->PruneTrieBefore(3));
  EXPECT_LT(st->GetKeyCount(), before);
  EXPECT_TRUE(re->DebugLeakedKeys()->empty());
  EXPECT_FALSE(re->Get(K({0x11})));
}

// A leaf of the commit round removed and put back keeps its record's
// deletion pending: carried out when the new leaf goes again before the
// commit, named for pruning when the round moves on first.
TEST_F(MemFixture, LeafPutBackInItsRoundLeavesNoRecordBehind) {
  auto t = open();
  t->SetCommitRound(1);
  t->Insert(K({0x10}), V("a"));
  t->Insert(K({0x20}), V("b"));
  t->Insert(K({0x21}), V("c"));
  ASSERT_FALSE(t->Commit().second);
  ASSERT_TRUE(t->Remove(K({0x10})));
  ASSERT_TRUE(t->Insert(K({0x10}), V("a2")));
  ASSERT_TRUE(t->Remove(K({0x10})));
  ASSERT_FALSE(t->Commit().second);
  EXPECT_TRUE(t->DebugLeakedKeys()->empty());
  EXPECT_FALSE(open()->Get(K({0x10})));
  EXPECT_EQ(open()->GetCount(), 2u);

  ASSERT_TRUE(t->Remove(K({0x20})));
  ASSERT_TRUE(t->Insert(K({0x20}), V("b2")));
  ASSERT_FALSE(t->SetCommitRound(2));
  ASSERT_FALSE(t->Commit().second);
  EXPECT_TRUE(t->DebugLeakedKeys()->empty());
  EXPECT_EQ(*t->GetSnapshot(1)->Get(K({0x20})), V("b"));
  t->SetCommitRound(3);
  t->Insert(K({0x30}), V("d"));
  ASSERT_FALSE(t->Commit().second);
  t->SetCommitRound(4);
  t->Insert(K({0x31}), V("e"));
  ASSERT_FALSE(t->Commit().second);
  ASSERT_FALSE(t->PruneTrieBefore(3));
  EXPECT_TRUE(t->DebugLeakedKeys()->empty());
  const Key k20 = K({0x20});
  EXPECT_FALSE(st->Read(encodeNodeId({1, kLeafBranch, Bytes(k20.begin(), k20.end()), true})).ok());
  EXPECT_EQ(*open()->Get(K({0x20})), V("b2"));
}

// A re-commit of the top round that drops records the round wrote earlier
// (a removed leaf of the round, a collapsed internal node of the round).
template <class TrieT>
void runRecommitScenario(storage::MemDataStorage& mem, int failAfterWrites) {
  auto t = TrieT::NewRoundTrie(TestArg{&mem});
  t->SetCommitRound(1);
  t->Insert(K({0x10}), V("a"));
  t->Insert(K({0x11}), V("b"));
  t->Insert(K({0x20}), V("c"));
  ASSERT_FALSE(t->Commit().second);
  t->SetCommitRound(2);
  t->Insert(K({0x30}), V("d"));
  t->Insert(K({0x12}), V("e"));
  t->Insert(K({0x41}), V("f"));
  t->Insert(K({0x42}), V("g"));
  ASSERT_FALSE(t->Commit().second);
  ASSERT_TRUE(t->Remove(K({0x12})));
  ASSERT_TRUE(t->Remove(K({0x42})));  // its parent, written in round 2, folds
  ASSERT_TRUE(t->Remove(K({0x11})));
  t->Insert(K({0x30}), V("d2"));
  int calls = 0;
  TestArg arg{&mem};
  arg.writeCalls = &calls;
  arg.failAfterWrites = failAfterWrites;
  t->SetArg(arg);
  (void)t->Commit();
}

// The records a re-commit drops go in the commit's own batch: a process that
// ends at any store write of that commit leaves the round's old version or
// its new one, and no record that nothing reaches; with the deletions after
// the batch the stored data is the same once all went through.
TEST(ExtMptCommit, DroppedRecordsGoInTheCommitBatch) {
  storage::MemDataStorage whole, split;
  ASSERT_FALSE(whole.Open("whole", 0));
  ASSERT_FALSE(split.Open("split", 0));
  runRecommitScenario<Trie>(whole, -1);
  runRecommitScenario<SplitDeletesTrie>(split, -1);
  std::vector<Bytes> wk(static_cast<size_t>(whole.GetKeyCount())), sk(static_cast<size_t>(split.GetKeyCount()));
  ASSERT_FALSE(whole.GetKeys(wk));
  ASSERT_FALSE(split.GetKeys(sk));
  ASSERT_EQ(wk, sk);
  for (const auto& k : wk) EXPECT_EQ(*whole.Read(k), *split.Read(k)) << strfmt::Sprintf("%x", k);
  const Map2 before{{K({0x10}), V("a")}, {K({0x11}), V("b")}, {K({0x20}), V("c")}, {K({0x30}), V("d")},
                    {K({0x12}), V("e")}, {K({0x41}), V("f")}, {K({0x42}), V("g")}};
  const Map2 after{{K({0x10}), V("a")}, {K({0x20}), V("c")}, {K({0x30}), V("d2")}, {K({0x41}), V("f")}};
  for (int cut = 0; cut < 3; ++cut) {
    SCOPED_TRACE(cut);
    storage::MemDataStorage mem;
    ASSERT_FALSE(mem.Open("cut", 0));
    runRecommitScenario<Trie>(mem, cut);
    auto re = Trie::NewRoundTrie(TestArg{&mem});
    Map2 got;
    ASSERT_FALSE(re->Enum([&](const Key& k, const std::optional<Bytes>& v) { got[k] = *v; return Error(); }));
    EXPECT_EQ(got, cut == 0 ? before : after);
    auto leaked = re->DebugLeakedKeys();
    ASSERT_TRUE(leaked.ok());
    EXPECT_TRUE(leaked->empty()) << leaked->size() << " records nothing reaches";
  }
}

// Randomized model: insert, remove, commit, re-commit of the top round,
// snapshots, rollback and prune against a per-round reference map.
template <class TrieT>
void runRandomModel(const std::string& name) {
  const util::testsupport::TempFolder dir(name);
  auto st = std::make_shared<storage::leveldbstorage::LevelDBStorage>();
  ASSERT_FALSE(st->Open(dir.str(), 0));
  std::mt19937 rng(20261215);
  using Map = std::map<Key, Bytes>;
  std::map<R, Map> committed;
  Map cur;
  R pruned = 0;
  auto t = TrieT::NewRoundTrie(TestArg{st.get()});
  const R rounds[] = {0, 1, 9, 12, 99, 100, 101, 120, 999, 1000, 1200, 1201};
  size_t ri = 0;
  int rollbacks = 0, prunes = 0, recommits = 0, failedCommits = 0;
  Combine comb;
  // The root of the content built afresh in memory: what every trie that
  // holds it must answer, whatever hashes it kept from earlier rounds.
  auto freshRoot = [](const Map& m) {
    storage::MemDataStorage mem;
    EXPECT_FALSE(mem.Open("model-fresh", 0));
    auto f = Trie::NewRoundTrie(TestArg{&mem});
    for (const auto& [k, v] : m) f->Insert(k, v);
    return *f->GetRootHash();
  };
  auto checkRound = [&](R r, const Map& want) {
    auto s = t->GetSnapshot(r);
    ASSERT_TRUE(s) << r;
    Map got;
    ASSERT_FALSE(s->Enum([&](const Key& k, const std::optional<Bytes>& v) { got[k] = *v; return Error(); }));
    ASSERT_EQ(got, want) << "round " << r;
    Digest root = *s->GetRootHash();
    ASSERT_EQ(root, freshRoot(want)) << "round " << r;
    int n = 0;
    for (const auto& [k, v] : want) {
      if (n++ % 7) continue;
      Digest h = *s->GetHash(k);
      ASSERT_FALSE(s->BuildMerkleProof(k, [&](int, int, int side, const Digest* sib) {
        if (sib) h = side ? comb(*sib, h) : comb(h, *sib);
        return Error();
      }));
      ASSERT_EQ(h, root);
    }
  };
  auto checkAll = [&] {
    for (const auto& [r, m] : committed) checkRound(r, m);
    auto leaked = t->DebugLeakedKeys();
    ASSERT_TRUE(leaked.ok());
    ASSERT_TRUE(leaked->empty()) << leaked->size() << " leaked";
  };
  for (int step = 0; step < 260 && ri < std::size(rounds); ++step) {
    const R r = rounds[ri];
    ASSERT_FALSE(t->SetCommitRound(r));
    int ops = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < ops; ++i) {
      Key k{};
      k[0] = static_cast<uint8_t>(rng() % 40);
      k[1] = static_cast<uint8_t>(rng() % 3 << 4);
      if (rng() % 3 == 0 && !cur.empty()) {
        auto it = cur.begin();
        std::advance(it, rng() % cur.size());
        ASSERT_TRUE(t->Remove(it->first));
        cur.erase(it);
      } else {
        Bytes v = V("v" + std::to_string(rng() % 5));
        t->Insert(k, v);
        cur[k] = v;
      }
    }
    ASSERT_EQ(t->GetCount(), cur.size());
    if (rng() % 4 == 0) {
      // A commit refused by the store (at its first write or a later one)
      // changes nothing that the next commit or a reader sees.
      int calls = 0;
      TestArg failing{st.get()};
      failing.writeCalls = &calls;
      failing.failAfterWrites = 0;
      t->SetArg(failing);
      if (t->Commit().second) ++failedCommits;  // (a round without changes writes nothing)
      t->SetArg(TestArg{st.get()});
    }
    auto [root, err] = t->Commit();
    ASSERT_FALSE(err);
    ASSERT_EQ(root, freshRoot(cur)) << "step " << step;
    // A leaf put back and removed again in a re-committed round once left
    // its record of the round behind: look after every commit.
    auto leakedNow = t->DebugLeakedKeys();
    ASSERT_TRUE(leakedNow.ok());
    ASSERT_TRUE(leakedNow->empty()) << "step " << step << ": " << leakedNow->size() << " leaked";
    committed[r] = cur;
    int action = static_cast<int>(rng() % 10);
    if (action < 5) {
      ++ri;
    } else if (action > 6) {
      ++recommits;  // next round; otherwise re-commit the same top round
    } else if (action == 5 && committed.size() > 2) {
      auto it = committed.begin();
      std::advance(it, 1 + rng() % (committed.size() - 1));
      R back = it->first;
      if (back >= pruned) {
        ASSERT_FALSE(t->RollbackTrieTo(back));
        ++rollbacks;
        committed.erase(it, committed.end());
        cur = committed.empty() ? Map{} : committed.rbegin()->second;
        ASSERT_EQ(t->GetCount(), cur.size());
        ASSERT_EQ(*t->GetRootHash(), freshRoot(cur)) << "after rollback to " << back;
        while (ri > 0 && rounds[ri] >= back) --ri;
        ++ri;
      }
    } else if (action == 6 && committed.size() > 2) {
      auto it = committed.begin();
      std::advance(it, rng() % (committed.size() - 1));
      R cut = it->first;
      ASSERT_FALSE(t->PruneTrieBefore(cut));
      pruned = cut;
      ++prunes;
      committed.erase(committed.begin(), it);
      ASSERT_EQ(*t->GetRootHash(), freshRoot(cur)) << "after prune before " << cut;
      ++ri;
    }
    if (step % 20 == 0) checkAll();
  }
  checkAll();
  EXPECT_GT(rollbacks, 0);
  EXPECT_GT(prunes, 0);
  EXPECT_GT(recommits, 0);
  EXPECT_GT(failedCommits, 0);
  // Rolling back below the pruned round is refused and changes nothing.
  if (pruned > 0) {
    EXPECT_EQ(t->RollbackTrieTo(pruned - 1).text(), "rollback violation on extmpt");
    checkAll();
  }
  // Reopen the store: the same rounds, the same content, nothing leaked.
  t.reset();
  st->Close();
  st = std::make_shared<storage::leveldbstorage::LevelDBStorage>();
  ASSERT_FALSE(st->Open(dir.str(), 0));
  t = TrieT::NewRoundTrie(TestArg{st.get()});
  EXPECT_EQ(t->GetCount(), cur.size());
  checkAll();
  // Rolling back to 0 removes everything.
  if (pruned == 0) {
    ASSERT_FALSE(t->RollbackTrieTo(0));
    EXPECT_EQ(t->GetCount(), 0u);
    EXPECT_EQ(st->GetKeyCount(), 1);  // only the round index
  }
  t.reset();
  st->Close();
}

// The same with the commit's deletions in its batch and after it.
TEST(ExtMptModel, RandomAgainstReferenceOnLevelDB) { runRandomModel<Trie>("extmpt-model-"); }
TEST(ExtMptModel, RandomAgainstReferenceSplitDeletes) { runRandomModel<SplitDeletesTrie>("extmpt-model-split-"); }

}  // namespace
}  // namespace qc::util::extmpt::testing
