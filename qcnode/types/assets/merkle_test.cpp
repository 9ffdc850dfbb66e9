/*
 * Checks the Merkle code against roots worked out by hand and against itself. Leaves are digests
 * of a counter, so a test can rebuild an expected node from leaf numbers alone. The array
 * functions and MerkleTree run over the same lists and must agree on root and proofs, and
 * multi-proofs are compared with the single proofs of the same tree. The wire tests write, read
 * back and compare, and also pin byte sizes and error texts, so a changed layout or message fails
 * here.
 */
#include "types/assets/merkle.h"

#include <gtest/gtest.h>

#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

// Hashes i as four big-endian bytes, so leaf(258) is the digest of 00 00 01 02. The same i gives
// the same digest in each test, which lets a test name a leaf it never stored.
Digest leaf(int i) {
  uint8_t b[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                  static_cast<uint8_t>(i)};
  return GetDigest(ByteView(b, 4));
}

std::vector<Digest> leaves(int n) {
  std::vector<Digest> v;
  for (int i = 0; i < n; ++i) v.push_back(leaf(i));
  return v;
}

// The left child goes first: H(a, b) and H(b, a) are different nodes, so the argument order in the
// expected values below matters.
Digest H(const Digest& a, const Digest& b) { return GetSumDigest({a.Byte(), b.Byte()}); }

Bytes wire(const MerkleProof& p) {
  Buffer b;
  EXPECT_FALSE(p.Write(b));
  return b.Take();
}

TEST(Merkle, ThreeLeaves) {
  const Digest A = leaf(0), B = leaf(1), C = leaf(2);
  std::vector<Digest> v = {A, B, C};
  // Three is odd, so A moves up alone while B and C are paired; the next level is then A and H(B,
  // C).
  const Digest root = H(A, H(B, C));
  EXPECT_EQ(ReduceDigestArray(v, true), root);
  EXPECT_EQ(v[0], A);  // allocBuffer keeps the list

  auto [pa, ra] = GenerateProofFromDigestArray(nullptr, v, 0, true);
  EXPECT_EQ(ra, root);
  // A is carried past the leaf level and gets no entry for it, so its proof has one level where
  // C's has two. Proof lengths can differ within one tree.
  ASSERT_EQ(pa.GetCount(), 1);
  EXPECT_EQ(pa.GetSiblingAt(0).first, 0);
  EXPECT_EQ(*pa.GetSiblingAt(0).second, H(B, C));

  auto [pc, rc] = GenerateProofFromDigestArray(nullptr, v, 2, true);
  ASSERT_EQ(pc.GetCount(), 2);
  EXPECT_EQ(pc.GetSiblingAt(0).first, 1);
  EXPECT_EQ(*pc.GetSiblingAt(0).second, B);
  EXPECT_EQ(pc.GetSiblingAt(1).first, 1);
  EXPECT_EQ(*pc.GetSiblingAt(1).second, A);
  EXPECT_TRUE(pc.VerifyProof(C, root, false));
  EXPECT_FALSE(pc.VerifyProof(B, root, false));

  auto tree = MerkleTree::BuildMerkleTreeFromDigestArray(v);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree->GetRootHash(), root);
  EXPECT_TRUE(tree->GenerateProof(nullptr, 2).Equal(pc));
  EXPECT_TRUE(tree->GenerateProof(nullptr, 0).Equal(pa));

  std::vector<Digest> work = v;
  EXPECT_EQ(ReduceDigestArray(work, false), root);
  EXPECT_EQ(work[0], root);  // overwritten in place
}

TEST(Merkle, TreeAndArrayAgreeForManySizes) {
  // The sizes cover a lone leaf, full trees and repeated carrying: 33 leaves shrink to 17, 9, 5,
  // 3, 2 and 1 nodes, with an odd level five times in a row.
  for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 33, 100}) {
    std::vector<Digest> v = leaves(n);
    auto tree = MerkleTree::BuildMerkleTreeFromDigestArray(v);
    const Digest root = ReduceDigestArray(v, true);
    EXPECT_EQ(*tree->GetRootHash(), root) << n;
    for (int i = 0; i < n; ++i) {
      MerkleProof p = tree->GenerateProof(nullptr, i);
      auto [q, r] = GenerateProofFromDigestArray(nullptr, v, i, true);
      EXPECT_TRUE(p.Equal(q)) << n << ":" << i;
      EXPECT_TRUE(p.VerifyProof(v[i], root, false)) << n << ":" << i;
    }
  }
  std::vector<Digest> none;
  EXPECT_EQ(ReduceDigestArray(none, true), BlankDigest);
  EXPECT_FALSE(MerkleTree::BuildMerkleTreeFromDigestArray(none));
  std::vector<Digest> one = leaves(1);
  auto [p, r] = GenerateProofFromDigestArray(nullptr, one, 0, true);
  EXPECT_EQ(p.GetCount(), 0);
  EXPECT_EQ(r, one[0]);
  std::vector<Digest> four = leaves(4);
  // An index past the leaves gives an empty proof and no failure, the same proof a single-leaf
  // list gives, so a caller can't tell the two apart by its length.
  EXPECT_EQ(GenerateProofFromDigestArray(nullptr, four, 9, true).first.GetCount(), 0);
}

TEST(Merkle, SortedTreeFindIndex) {
  std::vector<Digest> v = leaves(9);
  auto tree = MerkleTree::BuildMerkleTreeFromDigestArray(v, CompareDigest);
  for (const Digest& d : v) {
    // Sorting moves the leaves, so i is a place in Leaves() and not in v. The search must use the
    // comparison the tree was built with.
    auto [i, found] = tree->FindIndex(d, CompareDigest);
    ASSERT_TRUE(found);
    EXPECT_EQ(tree->Leaves()[i], d);
  }
  EXPECT_FALSE(tree->FindIndex(leaf(100), CompareDigest).second);
  auto plain = MerkleTree::BuildMerkleTreeFromDigestArray(v);
  // A tree built without a comparison keeps the input order, so the index found is the one in v; a
  // miss gives -1.
  EXPECT_EQ(plain->FindIndex(v[4]), std::make_pair(4, true));
  EXPECT_EQ(plain->FindIndex(leaf(100)), std::make_pair(-1, false));

  Buffer b;
  ASSERT_FALSE(tree->Write(b));
  // One byte comes before the nine 32-byte leaves, 289 bytes in all. Internal nodes are not
  // written, which is why the root is compared again after Read has rebuilt them.
  EXPECT_EQ(b.Len(), 1u + 9 * 32);
  MerkleTree back;
  BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(*back.GetRootHash(), *tree->GetRootHash());
}

TEST(MerkleProofTest, PositionWordsAndRemoval) {
  MerkleProof p;
  for (int i = 0; i < 16; ++i) p.AddHash(1, leaf(i));
  EXPECT_EQ(p.Positions.size(), 1u);
  // A position word holds 16 levels, so the seventeenth entry opens a second word.
  p.AddHash(1, leaf(16));
  EXPECT_EQ(p.Positions.size(), 2u);
  for (int i = 17; i < 20; ++i) p.AddHash(1, leaf(i));
  // Going from 20 levels to 16 must drop the second word as well. Its bits were all 1, so the 0
  // added next would show any bit left behind.
  p.RemoveLastHash(4);
  EXPECT_EQ(p.GetCount(), 16);
  EXPECT_EQ(p.Positions.size(), 1u);
  p.AddHash(0, leaf(99));
  EXPECT_EQ(p.Positions.size(), 2u);
  EXPECT_EQ(p.Positions[1], 0);
  // Removing more levels than there are empties the proof.
  p.RemoveLastHash(100);
  EXPECT_EQ(p.GetCount(), 0);
  EXPECT_TRUE(p.Positions.empty());

  MerkleProof a, b;
  a.AddHash(1, leaf(1));
  b.AddHash(0, leaf(2));
  b.AddHash(1, leaf(3));
  a.Concatenate(&b);
  EXPECT_EQ(a.GetCount(), 3);
  // The levels of b follow those of a, so their bits move up by one: a gives bit 0 = 1, b gives
  // bit 1 = 0 and bit 2 = 1, which is 101.
  EXPECT_EQ(a.Positions[0], 0b101);
  EXPECT_EQ(a.SearchForSiblingHash(leaf(2)), 1);
  EXPECT_EQ(a.SearchForSiblingHash(leaf(9)), -1);
}

TEST(MerkleProofTest, SkipBlank) {
  MerkleProof p;
  p.AddHash(0, BlankDigest);
  p.AddHash(1, leaf(1));
  const Digest d = leaf(0);
  // With skipBlank the blank level leaves the digest as it is, so one hash remains, with leaf(1)
  // on the left because its bit is 1. Without it the blank digest is hashed like any other
  // sibling, and the two results differ.
  EXPECT_EQ(p.ComputeProof(d, true), H(leaf(1), d));
  EXPECT_EQ(p.ComputeProof(d, false), H(leaf(1), H(d, BlankDigest)));
}

TEST(MerkleProofTest, WireForms) {
  // Twenty levels need two position words, 4 bytes. The plain form takes 4 + 4 + 20 * 32 = 648
  // bytes. The trimmed form adds 4 bytes of blank flags and saves 32 for each blank sibling: two
  // blanks give 4 + 4 + 4 + 18 * 32 = 588. One blank is already enough to make trimming shorter.
  struct Case {
    int count, blanks;
    size_t size;
    bool trimmed;
  } cases[] = {{20, 2, 588, true}, {20, 0, 648, false}, {20, 1, 4 + 4 + 4 + 19 * 32, true}, {0, 0, 4, false}};
  for (const auto& c : cases) {
    MerkleProof p;
    for (int i = 0; i < c.count; ++i) p.AddHash(i % 3 == 0, i < c.blanks ? BlankDigest : leaf(i));
    Bytes w = wire(p);
    EXPECT_EQ(w.size(), c.size) << c.count << "/" << c.blanks;
    EXPECT_EQ(p.DbgGetCountAndTrimmingFlag(), std::make_pair(c.count, c.trimmed));
    MerkleProof back;
    back.AddHash(1, leaf(50));  // stale content is replaced
    BytesReader r(w);
    ASSERT_FALSE(back.Read(r));
    EXPECT_TRUE(back.Equal(p));
    EXPECT_EQ(r.Len(), 0);
  }
  MerkleProof p;
  p.AddHash(1, leaf(1));
  MerkleProof j;
  ASSERT_FALSE(j.UnmarshalJSON(p.MarshalJSON()));
  EXPECT_TRUE(j.Equal(p));
}

TEST(MerkleProofTest, ReadRejectsCountsBeyondInput) {
  // Hex input and the exact error text. In the first case a count of 2 needs 2 position bytes and
  // 64 sibling bytes, but 2 bytes are left. In the second, bit 31 selects the trimmed form and the
  // other bits claim 2147483647 levels.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"00000002 0000", "MerkleProof Read invalid count -  r.Len():2, count:2, bitSize(count):2, count*(DigestSize):64"},
      {"FFFFFFFF", "MerkleProof readWithTrimming invalid count -  r.Len():0, count:2147483647, bitSize(count)*2:536870912"},
      // 32 levels of which only one is blank, but no sibling bytes follow.
      {"80000020 00010000 00000000", "read overflow : 31*32>0"},
      // A claim far beyond any tree, backed by enough flag bytes.
      {"80010000", "MerkleProof readWithTrimming invalid count -  r.Len():0, count:65536, bitSize(count)*2:16384"},
  };
  for (const auto& c : cases) {
    Bytes in = testutil::Hex(c.in);
    BytesReader r(in);
    MerkleProof p;
    Error err = p.Read(r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(MerkleMulti, TwoLeavesOfFour) {
  std::vector<Digest> v = leaves(4);
  auto tree = MerkleTree::BuildMerkleTreeFromDigestArray(v);
  MerkleProofMulti m = tree->GenerateMultiProof({0, 1});
  EXPECT_EQ(m.Bin.GetCount(), 2);
  // The second path starts at index 2, the end of Bin, and joins at position 0, where leaf 1 is
  // stored as the sibling of leaf 0. It therefore adds no sibling of its own.
  EXPECT_EQ(m.IndexPairs, (std::vector<uint16_t>{2, 0}));
  EXPECT_EQ(m.GetProofCount(), 2);
  const MerkleProofMulti copy = m;
  EXPECT_TRUE(m.VerifyProof({v[0], v[1]}, *tree->GetRootHash(), false, true));
  EXPECT_TRUE(m.Equal(copy));
  // Data is matched to paths by position, so swapped leaves fail, and so does a list with fewer
  // leaves than paths.
  EXPECT_FALSE(m.VerifyProof({v[1], v[0]}, *tree->GetRootHash(), false, true));
  EXPECT_FALSE(m.VerifyProof({v[0]}, *tree->GetRootHash(), false, true));

  Error err = m.JoinProof(tree->GenerateProof(nullptr, 1), v[1], false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("cannot join proof: joinPos:", 0), 0u) << err.text();
  // The data must belong to the proof: leaf 2's path started from leaf 3 doesn't reach the sibling
  // stored where it would join.
  err = m.JoinProof(tree->GenerateProof(nullptr, 2), v[3], false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot join proof: m.Bin.Siblings[joinPos] != *data");
}

TEST(MerkleMulti, ManyLeavesVerifyAndAdjacency) {
  for (int n : {4, 5, 7, 13}) {
    std::vector<Digest> v = leaves(n);
    auto tree = MerkleTree::BuildMerkleTreeFromDigestArray(v);
    std::vector<int> idx;
    std::vector<Digest> data;
    for (int i = 0; i < n; i += 1) {
      idx.push_back(i);
      data.push_back(v[i]);
    }
    MerkleProofMulti m = tree->GenerateMultiProof(idx);
    ASSERT_EQ(m.GetProofCount(), n);
    EXPECT_TRUE(m.VerifyProof(data, *tree->GetRootHash(), false, true)) << n;
    for (int p = 0; p < n; ++p) {
      MerkleProof single = tree->GenerateProof(nullptr, p);
      ASSERT_EQ(m.GetCount(p), single.GetCount()) << n << ":" << p;
      for (int k = 0; k < single.GetCount(); ++k) EXPECT_EQ(m.GetSiblingAt(p, k).first, single.bit(k)) << p << ":" << k;
      EXPECT_EQ(m.GetSiblingAt(p, single.GetCount()).first, -1);
    }
    for (int a = 0; a < n; ++a) {
      // With no levels skipped, adjacency is directed: b must be the very next leaf after a, so
      // the reversed pair and a leaf with itself both fail.
      for (int b = 0; b < n; ++b) EXPECT_EQ(m.VerifyAdjacency(a, 0, b, 0), b == a + 1) << n << ": " << a << "," << b;
      // A -1 in the second place asks whether a is the rightmost leaf; in the first place, whether
      // it is the leftmost.
      EXPECT_EQ(m.VerifyAdjacency(a, 0, -1, 0), a == n - 1);
      EXPECT_EQ(m.VerifyAdjacency(-1, 0, a, 0), a == 0);
    }
    // Without preserveData the join positions keep the computed hashes.
    const MerkleProofMulti before = m;
    auto root = m.ComputeProof(data, false, false);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, *tree->GetRootHash());
    EXPECT_FALSE(m.Equal(before));
  }
}

TEST(MerkleMulti, WireForms) {
  std::vector<Digest> v = leaves(6);
  auto tree = MerkleTree::BuildMerkleTreeFromDigestArray(v);
  auto m = std::make_shared<MerkleProofMulti>(tree->GenerateMultiProof({1, 4}));
  Buffer b;
  ASSERT_FALSE(m->Write(b));
  MerkleProofMulti back;
  BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.Equal(*m));
  // Two paths need one pair of 16-bit indices, which is the 4 added here.
  EXPECT_EQ(m->Size(), 34 * m->Bin.GetCount() + 4);
  MerkleProofMulti j;
  ASSERT_FALSE(j.UnmarshalJSON(m->MarshalJSON()));
  EXPECT_TRUE(j.Equal(*m));

  MerkleProofMultis list;
  list.push_back(nullptr);
  list.push_back(m);
  Buffer lb;
  ASSERT_FALSE(list.Write(lb));
  // The list starts with its length in two big-endian bytes, 00 02. Then a byte of 1 marks the
  // absent first entry, and 0 comes before a proof that is present.
  EXPECT_EQ(lb.Data()[0], 0);
  EXPECT_EQ(lb.Data()[1], 2);
  EXPECT_EQ(lb.Data()[2], 1);
  EXPECT_EQ(lb.Data()[3], 0);
  MerkleProofMultis lback;
  BytesReader lr(lb.View());
  ASSERT_FALSE(lback.Read(lr));
  ASSERT_EQ(lback.size(), 2u);
  EXPECT_FALSE(lback[0]);
  EXPECT_TRUE(lback[1]->Equal(*m));

  // The first input claims FFFF index data that doesn't follow, and the second puts a path start
  // of 5 into an empty Bin. The third is for the list reader, so the loop below stops at two.
  struct Bad {
    const char* in;
  } bad[] = {{"00000000 FFFF"}, {"00000000 0001 0005 0000"}, {"FFFF 01"}};
  for (int k = 0; k < 2; ++k) {
    Bytes in = testutil::Hex(bad[k].in);
    BytesReader br(in);
    MerkleProofMulti x;
    EXPECT_TRUE(x.Read(br)) << bad[k].in;
  }
  Bytes in = testutil::Hex(bad[2].in);
  BytesReader br(in);
  MerkleProofMultis xl;
  Error err = xl.Read(br);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read overflow : 65535*1>1");
}

}  // namespace
}  // namespace qc::types
