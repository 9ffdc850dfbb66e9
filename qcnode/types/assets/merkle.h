// Binary BLAKE2b Merkle structures over Digest.
//
// Shape rule of every tree here: on each level nodes are paired left to
// right; on a level of odd length node 0 is carried up unchanged and the
// pairs start at index 1. A parent is BLAKE2b-256(left ‖ right).
//
//   MerkleProof       one sibling and one position bit per level (leaf first);
//                     bit 1 means the path's node is the right child.
//   MerkleProofMulti  several paths of one tree merged, each shared sibling
//                     stored once.
//   MerkleTree        the whole tree over a list of leaves.
//
// Values owned by their creator; no locks. VerifyProof/ComputeProof of a
// MerkleProofMulti write into it, so a multi-proof is verified by one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/core/codec.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"

namespace qc::types::inline assets {

// The most levels a proof read from input may claim (multi-proof indices are
// 16-bit, and no tree of this system comes near it).
inline constexpr uint32_t MaxMerkleProofCount = 65535;

struct MerkleProof {
  std::vector<uint16_t> Positions;
  std::vector<Digest> Siblings;

  // Empties the proof with room for `capacity` levels.
  void Init(int capacity);
  MerkleProof Clone() const { return *this; }
  int GetCount() const { return static_cast<int>(Siblings.size()); }
  // (position bit of level `index`, its sibling); index < GetCount().
  std::pair<int, const Digest*> GetSiblingAt(int index) const;
  void AddHash(int myPos, const Digest& sibling);
  void RemoveLastHash(int n);
  int SearchForSiblingHash(const Digest& d) const;
  void Concatenate(const MerkleProof* m1);
  Digest ComputeProof(const Digest& data, bool skipBlank) const;
  bool VerifyProof(const Digest& data, const Digest& goal, bool skipBlank) const;
  // (count, whether Write uses the trimmed form).
  std::pair<int, bool> DbgGetCountAndTrimmingFlag() const;

  // Wire form: count (u32, bit 31 set for the trimmed form), then for the
  // trimmed form the blank-flag words, the position words and the non-blank
  // siblings; for the plain form the position words and all siblings.
  Error Write(Writer& w) const;
  Error Writev(Writer& w) const { return Write(w); }
  // Reads a fresh proof (a count of 0 gives an empty proof).
  Error Read(ByteReader& r);

  bool Equal(const MerkleProof& m1) const;
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  std::string String() const;

  int bit(int level) const { return (Positions[level / 16] >> (level % 16)) & 1; }
  // The digest reached from `data` over levels [startIndex, endIndex).
  Digest computeProof(const Digest& data, int startIndex, int endIndex, bool skipBlank) const;
};

struct MerkleProofMulti {
  MerkleProof Bin;
  std::vector<uint16_t> IndexPairs;

  Error JoinProof(const MerkleProof& proof, const Digest& data, bool skipBlank);
  bool VerifyProof(const std::vector<Digest>& data, const Digest& goal, bool skipBlank, bool preserveData);
  std::optional<Digest> ComputeProof(const std::vector<Digest>& data, bool skipBlank, bool preserveData);
  int GetProofCount() const { return static_cast<int>(IndexPairs.size() / 2) + 1; }
  int GetCount(int pathIndex) const;
  std::pair<int, const Digest*> GetSiblingAt(int pathIndex, int index) const;
  bool VerifyAdjacency(int pathIndex0, int skip0, int pathIndex1, int skip1) const;
  int Size() const { return 34 * static_cast<int>(Bin.Siblings.size()) + 2 * static_cast<int>(IndexPairs.size()); }
  bool Equal(const MerkleProofMulti& m1) const;

  Error Write(Writer& w) const;
  Error Writev(Writer& w) const { return Write(w); }
  Error Read(ByteReader& r);
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);

  // Ranges of path k in Bin: [pathStart(k), pathEnd(k)); its join position.
  int pathStart(int k) const;
  int pathEnd(int k) const;
  int joinPos(int k) const { return IndexPairs[2 * k - 1]; }
  // Path starts ascending within Bin, each join position inside an earlier
  // path's range: what JoinProof builds and what Read accepts.
  bool wellFormed() const;
  // The first path whose range holds index t; -1 when none.
  int pathContaining(int t) const;
  // The position list of a path's full path, bits at join levels inverted.
  std::vector<int> positionList(int pathIndex, int skip) const;
};

// A list of multi-proofs, any of which may be absent (at most 65,535).
struct MerkleProofMultis : std::vector<std::shared_ptr<MerkleProofMulti>> {
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

// Folds the list into its root (BlankDigest for an empty list). Without
// allocBuffer the list itself is overwritten with the intermediate levels.
Digest ReduceDigestArray(std::vector<Digest>& workArray, bool allocBuffer);
// The proof of element `index` (appended to a copy of *mp when given) and the root.
std::pair<MerkleProof, Digest> GenerateProofFromDigestArray(const MerkleProof* mp, std::vector<Digest>& workArray,
                                                            int index, bool allocBuffer);

using DigestCmp = int (*)(const Digest&, const Digest&);

class MerkleTree {
 public:
  struct Node {
    Digest hash;
    int baseIndex[2] = {0, 0};
    int child[2] = {0, 0};
  };

  // A new tree over a copy of the leaves, sorted by `cmp` when given; none
  // for an empty list.
  static std::unique_ptr<MerkleTree> BuildMerkleTreeFromDigestArray(const std::vector<Digest>& workArray,
                                                                    DigestCmp cmp = nullptr);
  const Digest* GetRootHash() const;
  std::pair<int, bool> FindIndex(const Digest& h, DigestCmp cmp = nullptr) const;
  MerkleProof GenerateProof(const MerkleProof* mp, int index) const;
  std::vector<MerkleProof> GenerateProofs(const std::vector<int>& indices) const;
  MerkleProofMulti GenerateMultiProof(const std::vector<int>& indices) const;

  // The leaves as a flat list; Read rebuilds the internal nodes.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);

  const std::vector<Digest>& Leaves() const { return leafNode; }
  const std::vector<Node>& Internal() const { return intrNode; }

 private:
  void build();
  const Digest& hashOf(int ref) const { return ref >= 0 ? leafNode[ref] : intrNode[-ref - 1].hash; }
  int leftmost(int ref) const { return ref >= 0 ? ref : intrNode[-ref - 1].baseIndex[0]; }

  std::vector<Digest> leafNode;
  std::vector<Node> intrNode;
};

}  // namespace qc::types::assets
