/*
 * Builds a real hash-linked chain in memory and runs the chain algorithms over it. TestChain makes
 * objects in height order, since each one needs the link hash of its predecessor and looks up
 * older objects for its jump link; Chain1003 shares one such chain between the tests. The tests
 * then check which heights get jump links, that altered proofs fail, which path the search picks,
 * that proofs fold to the expected link hash, and that the wire form round-trips.
 */
#include "types/HSMT/hsmt.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace qc::types::HSMT {
namespace {

struct Obj {
  int32_t height = 0;
  Digest prev{};
  std::optional<Digest> jump;
  uint8_t dist = 0;
  Digest self{};
};
using P = const Obj*;

struct Traits {
  static bool IsNil(const P& o) { return o == nullptr; }
  static int32_t GetIndex(const P& o) { return o->height; }
  static Digest GetIndexHash(const P& o) { return detail::IndexDigest(static_cast<uint32_t>(o->height)); }
  static int32_t GetPrevIndex(const P& o) { return o->height - 1; }
  static const Digest& GetPrevLink(const P& o) { return o->prev; }
  static const Digest* GetJumpLink(const P& o) { return o->jump ? &*o->jump : nullptr; }
  static uint8_t GetJumpDist(const P& o) { return o->dist; }
  static Digest CalculateObjHash(const P& o) { return o->self; }
};
using C = Chain<P, int32_t, Traits>;

// A chain of heights 0..top with every jump link the rule allows.
struct TestChain {
  // Held by pointer so that object addresses, which the getter hands out, survive growth of the
  // vector.
  std::vector<std::unique_ptr<Obj>> objs;
  std::map<int32_t, JumpLinkProof> proofs;
  explicit TestChain(int32_t top) {
    for (int32_t h = 0; h <= top; ++h) {
      auto o = std::make_unique<Obj>();
      o->height = h;
      // Two height bytes are hashed because heights pass 255; with one byte, heights 1 and 257
      // would get the same hash.
      o->self = types::GetDigest(std::vector<uint8_t>{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0x5A});
      if (h > 0) {
        o->prev = C::CalculateObjLinkHash(objs.back().get());
        // The new object is not in objs yet, so the getter can reach only its predecessors. Its
        // jump fields must be set before the next round, because the next PrevLink hashes them.
        auto j = C::GenerateObjJumpLink(h, h - 1, get());
        EXPECT_FALSE(j.err);
        if (j.link) {
          o->jump = j.link;
          o->dist = j.exp;
          proofs[h] = *j.proof;
        }
      }
      objs.push_back(std::move(o));
    }
  }
  C::GetObj get() const {
    return [this](int32_t h) -> P { return h >= 0 && h < static_cast<int32_t>(objs.size()) ? objs[static_cast<std::size_t>(h)].get() : nullptr; };
  }
  P at(int32_t h) const { return objs[static_cast<std::size_t>(h)].get(); }
};

const TestChain& Chain1003() {
  static const TestChain c(1003);
  return c;
}

TEST(HSMT, JumpRule) {
  const auto& c = Chain1003();
  // The last digit L of the height selects a jump of 10^(L+1). Height 101 has L = 1, and 101 % 100
  // = 1, so it jumps 100 back to 1. Height 11 also has L = 1 but is below 1 + 100, and height 9
  // would need 10^10, which Pow10 refuses.
  struct Case {
    int32_t h;
    uint8_t dist;
    int32_t target;
  } cases[] = {{9, 0, 0}, {11, 0, 0}, {10, 1, 0}, {101, 2, 1}, {1002, 3, 2}, {100, 1, 90}, {201, 2, 101}};
  for (const auto& k : cases) {
    EXPECT_EQ(c.at(k.h)->dist, k.dist) << k.h;
    if (k.dist) { EXPECT_EQ(*c.at(k.h)->jump, C::CalculateObjLinkHash(c.at(k.target))) << k.h; }
  }
  // Height 20 links to height 10, which has a jump link of its own.
  const auto& hp = c.proofs.at(20).HeightProof;
  // Object hash, previous link and jump link of the target; height 10 jumps to 0, which has no
  // jump link, so its own proof holds two digests.
  ASSERT_EQ(hp.size(), 3u);
  EXPECT_EQ(hp[0], c.at(10)->self);
  EXPECT_EQ(hp[2], *c.at(10)->jump);
  EXPECT_EQ(c.proofs.at(10).HeightProof.size(), 2u);
  // Height 10 passes the digit rule, so the predecessor is fetched and its absence is an error
  // rather than "no link".
  auto noPrev = C::GenerateObjJumpLink(10, 9, [](int32_t) -> P { return nullptr; });
  EXPECT_EQ(noPrev.err.text(), "obj is nil");
}

TEST(HSMT, VerifyJumpLinks) {
  const auto& c = Chain1003();
  for (const auto& [h, proof] : c.proofs) EXPECT_TRUE(C::VerifyObjJumpLink(c.at(h), &proof)) << h;
  EXPECT_TRUE(C::VerifyObjJumpLink(c.at(9), nullptr));
  EXPECT_FALSE(C::VerifyObjJumpLink(c.at(10), nullptr));
  EXPECT_FALSE(C::VerifyObjJumpLink(nullptr, nullptr));

  JumpLinkProof bad = c.proofs.at(101);
  // The first digest feeds the recomputed link hash, so this fails at the comparison with the jump
  // link, before the Merkle part is used.
  bad.HeightProof[0][0] ^= 1;
  EXPECT_FALSE(C::VerifyObjJumpLink(c.at(101), &bad));
  JumpLinkProof badSibling = c.proofs.at(101);
  ASSERT_GT(badSibling.LinkProof.Siblings.size(), 0u);
  // Here the height proof still matches, so the refusal has to come from the Merkle part.
  badSibling.LinkProof.Siblings[0][5] ^= 1;
  EXPECT_FALSE(C::VerifyObjJumpLink(c.at(101), &badSibling));
  JumpLinkProof empty;
  EXPECT_FALSE(C::VerifyObjJumpLink(c.at(101), &empty));

  Obj far = *c.at(10);
  far.dist = 12;  // 10^12 positions back: not representable
  EXPECT_FALSE(C::VerifyObjJumpLink(&far, &c.proofs.at(10)));
}

// Heights come out ascending from goal to start, because FindObjPath walks down and puts each
// object in front of the list.
std::vector<int32_t> PathOf(int32_t start, int32_t goal) {
  auto p = C::FindObjPath({}, start, goal, Chain1003().get());
  EXPECT_TRUE(p.ok());
  std::vector<int32_t> hs;
  for (auto n = *p; n; n = n->Next) hs.push_back(n->Obj->height);
  return hs;
}

TEST(HSMT, PathSearch) {
  EXPECT_EQ(PathOf(120, 3), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}));
  // With goal 0 the jump from 110 to 100 is declined: the distance 109 - 0 + 1 = 110 is not below
  // 11 * 10 - 1 = 109. Walking down to 101 instead reaches its 100-jump to 1. With goal 3 the
  // distance is 107, so the jump to 100 is taken.
  EXPECT_EQ(PathOf(120, 0), (std::vector<int32_t>{0, 1, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 120}));
  EXPECT_EQ(PathOf(1002, 0), (std::vector<int32_t>{0, 1, 2, 1002}));
  EXPECT_EQ(C::FindObjPath({}, 3, 3, Chain1003().get()).error().text(), "invalid range");
  auto missing = C::FindObjPath({}, 5, 2, [](int32_t) -> P { return nullptr; });
  EXPECT_EQ(missing.error().text(), "findTxPath : obj not found for height 5");
  // Objects not reachable through getObj come from the saved list.
  const auto& c = Chain1003();
  // Must be in ascending height order: the backward search stops at the first object below the
  // wanted height.
  std::vector<P> saved = {c.at(3), c.at(4), c.at(5)};
  auto fromSaved = C::FindObjPath(saved, 5, 3, [](int32_t) -> P { return nullptr; });
  ASSERT_TRUE(fromSaved.ok());
  EXPECT_EQ((*fromSaved)->Obj->height, 3);
}

TEST(HSMT, ChainProofs) {
  const auto& c = Chain1003();
  auto proof = C::GenerateObjProof(nullptr, {}, 3, 120, c.get());
  ASSERT_TRUE(proof.ok());
  ASSERT_TRUE(proof->has_value());
  EXPECT_EQ((*proof)->ComputeProof(C::CalculateObjLinkHash(c.at(3)), false), C::CalculateObjLinkHash(c.at(120)));
  // The proof ends at the link hash of 120, which is what object 121 stores as PrevLink; hence the
  // goal object is one above the proof's end.
  EXPECT_TRUE(C::VerifyObjProof(**proof, c.at(3), c.at(121)));
  EXPECT_FALSE(C::VerifyObjProof(**proof, c.at(4), c.at(121)));

  auto same = C::GenerateObjProof(nullptr, {}, 5, 5, c.get());
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(C::GenerateObjProof(nullptr, {}, 6, 5, c.get()).error().text(), "invalid argument");
}

TEST(HSMT, JumpLinkProofWireForm) {
  JumpLinkProof p;
  p.HeightProof = {Digest{}, Digest{}, Digest{}};
  p.HeightProof[1][0] = 7;
  types::Buffer w;
  ASSERT_FALSE(p.Write(w));
  types::Buffer emptyProof;
  ASSERT_FALSE(MerkleProof().Write(emptyProof));
  ASSERT_EQ(w.Len(), 1 + 96 + emptyProof.Len());
  EXPECT_EQ(w.Data()[0], 3);
  // Offset 33 is the count byte plus one 32-byte digest, so it is the first byte of the second
  // digest.
  EXPECT_EQ(w.Data()[33], 7);
  JumpLinkProof r;
  types::BytesReader rd(w.View());
  ASSERT_FALSE(r.Read(rd));
  EXPECT_EQ(r.HeightProof, p.HeightProof);

  // A count of 200 would need 6400 digest bytes, but three follow.
  const std::vector<uint8_t> shortInput = {200, 1, 2, 3};
  types::BytesReader sr(shortInput);
  EXPECT_TRUE(r.Read(sr));
  EXPECT_EQ(r.HeightProof, p.HeightProof);  // unchanged on failure
}

}  // namespace
}  // namespace qc::types::HSMT
