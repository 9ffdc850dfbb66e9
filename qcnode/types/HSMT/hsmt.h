// Jump links and link proofs over hash-linked chains.
//
// In a hash-linked chain every object has an index one above its
// predecessor's and carries the link hash of its predecessor (PrevLink); some
// objects also carry a jump link: the link hash of the object 10^k positions
// back. This package computes link hashes, decides which objects get a jump
// link and builds it with its proof, verifies jump links, and builds and
// verifies Merkle proofs that one object's link leads to a later object,
// taking jump links where they shorten the way.
//
// Every algorithm takes the object type O (a nullable handle such as a
// pointer), its index type I (a 32-bit integer) and a traits type Tr with
// static members:
//   bool IsNil(const O&);            I GetIndex(const O&);
//   Digest GetIndexHash(const O&);   I GetPrevIndex(const O&);
//   const Digest& GetPrevLink(const O&);
//   const Digest* GetJumpLink(const O&);   // nullptr when there is none
//   uint8_t GetJumpDist(const O&);         // 0 when there is none
//   Digest CalculateObjHash(const O&);
// Index arithmetic is done in 64 bits; jump exponents whose 10^k does not fit
// an index are refused. Stateless: the objects and getObj belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::HSMT {

using types::Digest;
using types::MerkleProof;

struct JumpLinkProof {
  std::vector<Digest> HeightProof;
  MerkleProof LinkProof;

  // Wire form: count (1 byte, the low 8 bits of the list length), the
  // digests, then the Merkle proof.
  Error Write(types::Writer& w) const;
  // Reads a fresh proof; a count the bytes left cannot hold is refused.
  Error Read(types::ByteReader& r);
};

namespace detail {
// 10^exp when it fits 32 bits (exp <= 9); nullopt otherwise.
std::optional<int64_t> Pow10(int exp);
Digest Hash2(const Digest& a, const Digest& b);
// The 4-byte big-endian form of a 32-bit index, padded with zeros to 32 bytes.
Digest IndexDigest(uint32_t index);
}  // namespace detail

template <class O>
struct ObjPath {
  O Obj;
  std::shared_ptr<ObjPath> Next;
};

template <class O, class I, class Tr>
struct Chain {
  using GetObj = std::function<O(I)>;

  static Digest CalculateObjIndexHash(const O& obj) { return detail::Hash2(Tr::GetIndexHash(obj), Tr::CalculateObjHash(obj)); }

  static Digest CalculateObjLinkHash(const O& obj) {
    Digest h = CalculateObjIndexHash(obj);
    h = detail::Hash2(h, Tr::GetPrevLink(obj));
    if (const Digest* j = Tr::GetJumpLink(obj)) h = detail::Hash2(h, *j);
    return h;
  }

  struct JumpLinkResult {
    uint8_t exp = 0;
    std::optional<Digest> link;
    std::optional<JumpLinkProof> proof;
    Error err;
  };

  // The jump link of a new object at `height` whose predecessor is at `prev`.
  static JumpLinkResult GenerateObjJumpLink(I height, I prev, const GetObj& getObj) {
    JumpLinkResult r;
    const int64_t h = static_cast<int64_t>(height);
    if (h < 0) return r;
    const int L = static_cast<int>(h % 10);
    const std::optional<int64_t> J = detail::Pow10(L + 1);
    if (!J || h < L + *J || h % *J != L) return r;
    const O p = getObj(prev);
    if (Tr::IsNil(p)) {
      r.err = Error::Text("obj is nil");
      return r;
    }
    auto built = makeJumpLink(*J, h, static_cast<int64_t>(Tr::GetIndex(p)), getObj);
    if (!built) return r;
    r.exp = static_cast<uint8_t>(L + 1);
    r.link = built->first;
    r.proof = std::move(built->second);
    return r;
  }

  static bool VerifyObjJumpLink(const O& obj, const JumpLinkProof* proof) {
    if (Tr::IsNil(obj)) return false;
    const Digest* jump = Tr::GetJumpLink(obj);
    if (!jump) return true;
    if (!proof || proof->HeightProof.empty()) return false;
    const std::optional<int64_t> s = detail::Pow10(Tr::GetJumpDist(obj));
    if (!s) return false;
    const int64_t t = static_cast<int64_t>(Tr::GetIndex(obj)) - *s;
    if (t < 0) return false;
    Digest d = detail::Hash2(detail::IndexDigest(static_cast<uint32_t>(t)), proof->HeightProof[0]);
    for (std::size_t i = 1; i < proof->HeightProof.size(); ++i) d = detail::Hash2(d, proof->HeightProof[i]);
    if (d != *jump) return false;
    return proof->LinkProof.VerifyProof(*jump, Tr::GetPrevLink(obj), false);
  }

  // Positions i-1, i-2, ... down to 0: the object whose index is `height`.
  static std::pair<bool, int> SearchObjBackward(const std::vector<O>& objs, int64_t height, int i) {
    for (int k = i - 1; k >= 0; --k) {
      const int64_t idx = static_cast<int64_t>(Tr::GetIndex(objs[static_cast<std::size_t>(k)]));
      if (idx == height) return {true, k};
      if (idx < height) return {false, k};
    }
    return {false, -1};
  }

  static bool isObjJumpLinkBetter(int64_t cur, int64_t prev, int64_t goal, uint8_t stepExp) {
    if (stepExp == 0) return false;
    const std::optional<int64_t> s = detail::Pow10(stepExp);
    if (!s) return false;  // a jump longer than any index cannot be taken
    const int64_t D = prev - goal + 1;
    if (D < *s) return false;
    int64_t r = (cur - *s) % (10 * *s);
    if (r < 0) r += 10 * *s;
    if (r >= *s) return true;
    return D < 11 * *s - 1;
  }

  // The path from the object at `goal` up to the object at `start`.
  static Result<std::shared_ptr<ObjPath<O>>> FindObjPath(const std::vector<O>& savedObjs, I start, I goal, const GetObj& getObj) {
    int64_t s = static_cast<int64_t>(start);
    const int64_t g = static_cast<int64_t>(goal);
    if (g >= s) return Error::Text("invalid range");
    std::shared_ptr<ObjPath<O>> path;
    while (s >= g) {
      O o = getObj(static_cast<I>(s));
      bool fromGetObj = !Tr::IsNil(o);
      if (!fromGetObj) {
        auto [found, pos] = SearchObjBackward(savedObjs, s, static_cast<int>(savedObjs.size()));
        if (!found) return Error::Text(util::strfmt::Sprintf("findTxPath : obj not found for height %d", s));
        o = savedObjs[static_cast<std::size_t>(pos)];
      }
      if (fromGetObj && static_cast<int64_t>(Tr::GetIndex(o)) < s) {
        --s;
        continue;
      }
      path = std::make_shared<ObjPath<O>>(ObjPath<O>{o, path});
      const int64_t prev = static_cast<int64_t>(Tr::GetPrevIndex(o));
      const uint8_t dist = Tr::GetJumpDist(o);
      int64_t next = isObjJumpLinkBetter(s, prev, g, dist) ? s - *detail::Pow10(dist) : prev;
      if (next >= s) next = s - 1;  // always move down
      s = next;
    }
    return path;
  }

  // A proof that folds from the link hash of the object at `from` to the link
  // hash of the object at `to`; appended to `proof` when given.
  static Result<std::optional<MerkleProof>> GenerateObjProof(const MerkleProof* proof, const std::vector<O>& savedObjs, I from, I to,
                                                             const GetObj& getObj) {
    if (from == to) return std::optional<MerkleProof>();
    if (to < from) return Error::Text("invalid argument");
    auto path = FindObjPath(savedObjs, to, from, getObj);
    if (!path.ok()) return path.error();
    MerkleProof p = proof ? *proof : MerkleProof();
    for (auto x = *path; x && x->Next; x = x->Next) {
      const O& lo = x->Obj;
      const O& hi = x->Next->Obj;
      if (static_cast<int64_t>(Tr::GetPrevIndex(hi)) > static_cast<int64_t>(Tr::GetIndex(lo))) {
        p.AddHash(1, detail::Hash2(CalculateObjIndexHash(hi), Tr::GetPrevLink(hi)));
      } else {
        p.AddHash(1, CalculateObjIndexHash(hi));
        if (const Digest* j = Tr::GetJumpLink(hi)) p.AddHash(0, *j);
      }
    }
    return std::optional<MerkleProof>(std::move(p));
  }

  static bool VerifyObjProof(const MerkleProof& proof, const O& fromObj, const O& goalObj) {
    return proof.VerifyProof(CalculateObjLinkHash(fromObj), Tr::GetPrevLink(goalObj), false);
  }

 private:
  static std::optional<std::pair<Digest, JumpLinkProof>> makeJumpLink(int64_t J, int64_t t, int64_t q, const GetObj& getObj) {
    if (t < J) return std::nullopt;
    const O x = getObj(static_cast<I>(t - J));
    if (Tr::IsNil(x)) return std::nullopt;
    JumpLinkProof jp;
    jp.HeightProof = {Tr::CalculateObjHash(x), Tr::GetPrevLink(x)};
    if (Tr::GetJumpDist(x) != 0)
      if (const Digest* j = Tr::GetJumpLink(x)) jp.HeightProof.push_back(*j);
    const Digest link = CalculateObjLinkHash(x);
    if (t - J == q) return std::make_pair(link, std::move(jp));  // predecessor is the target: empty proof
    MerkleProof empty;
    empty.Init(static_cast<int>(J - 1));
    auto proof = GenerateObjProof(&empty, {}, static_cast<I>(t - J), static_cast<I>(q), getObj);
    if (!proof.ok() || !proof->has_value()) return std::nullopt;
    jp.LinkProof = std::move(**proof);
    return std::make_pair(link, std::move(jp));
  }
};

}  // namespace qc::types::HSMT
