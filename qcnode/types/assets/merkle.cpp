/*
 * Builds Merkle trees over digests and makes, joins, checks and serialises proofs for their
 * leaves. A proof lists siblings from leaf to root with one position bit each; bit 1 means that
 * the node being proved is the right child. MerkleTree finds siblings by walking down from the
 * root, while the digest array functions reach the same root without keeping a tree. JoinProof
 * folds single proofs into one MerkleProofMulti, whose ComputeProof uses blanked slots as working
 * space and so changes the object.
 */
#include "types/assets/merkle.h"

#include <algorithm>
#include <cstring>

#include "types/core/addresscodec.h"
#include "util/gutil/generic_util.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::inline assets {

using util::strfmt::Sprintf;

namespace {

int wordsFor(int count) { return (count + 15) / 16; }

// BLAKE2b-256 of a ‖ b through one reused 64-byte buffer.
struct Combiner {
  uint8_t buf[64];
  Digest hash(const Digest& a, const Digest& b) {
    std::memcpy(buf, a.data(), 32);
    std::memcpy(buf + 32, b.data(), 32);
    return GetDigest(ByteView(buf, 64));
  }
  // With skipBlank a blank side passes the other digest up unhashed. Builder and verifier must
  // agree on the flag, or the roots can differ.
  Digest combine(const Digest& a, const Digest& b, bool skipBlank) {
    if (skipBlank && a.IsBlank()) return b;
    if (skipBlank && b.IsBlank()) return a;
    return hash(a, b);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// MerkleProof

void MerkleProof::Init(int capacity) {
  if (capacity < 0) capacity = 0;
  Positions.clear();
  Siblings.clear();
  Positions.reserve(wordsFor(capacity));
  Siblings.reserve(capacity);
}

std::pair<int, const Digest*> MerkleProof::GetSiblingAt(int index) const { return {bit(index), &Siblings[index]}; }

void MerkleProof::AddHash(int myPos, const Digest& sibling) {
  const int count = GetCount();
  // A new word starts at each multiple of 16. Otherwise the level's bit sits in the last word:
  // with 17 siblings present, the next one uses bit 1 of the second word.
  if (count % 16 == 0) {
    Positions.push_back(static_cast<uint16_t>(myPos != 0 ? 1 : 0));
  } else {
    const uint16_t m = static_cast<uint16_t>(1u << (count % 16));
    if (myPos != 0) {
      Positions.back() |= m;
    } else {
      // The bit is cleared explicitly, as words taken from input may have unused high bits set.
      Positions.back() &= static_cast<uint16_t>(~m);
    }
  }
  Siblings.push_back(sibling);
}

void MerkleProof::RemoveLastHash(int n) {
  const int count = std::max(GetCount() - std::max(n, 0), 0);
  Siblings.resize(count);
  Positions.resize(wordsFor(count));
  // Clears the bits of removed levels, because Equal compares whole words. Keeping 13 levels gives
  // the mask 0x1FFF.
  if (count % 16 != 0) Positions.back() &= static_cast<uint16_t>((1u << (count % 16)) - 1);
}

int MerkleProof::SearchForSiblingHash(const Digest& d) const {
  for (size_t i = 0; i < Siblings.size(); ++i)
    if (Siblings[i] == d) return static_cast<int>(i);
  return -1;
}

void MerkleProof::Concatenate(const MerkleProof* m1) {
  if (m1 == nullptr) return;
  const MerkleProof other = *m1;  // m1 may be this proof
  Positions.reserve(wordsFor(GetCount() + other.GetCount()));
  Siblings.reserve(GetCount() + other.GetCount());
  // Goes bit by bit since the words need not line up: after 5 existing levels, bit 0 of the other
  // proof becomes bit 5.
  for (int i = 0; i < other.GetCount(); ++i) AddHash(other.bit(i), other.Siblings[i]);
}

Digest MerkleProof::computeProof(const Digest& data, int startIndex, int endIndex, bool skipBlank) const {
  Combiner c;
  Digest d = data;
  for (int i = startIndex; i < endIndex; ++i) {
    // The bit says on which side d stands, and the order matters to the hash. An empty range
    // returns data unchanged.
    d = bit(i) ? c.combine(Siblings[i], d, skipBlank) : c.combine(d, Siblings[i], skipBlank);
  }
  return d;
}

Digest MerkleProof::ComputeProof(const Digest& data, bool skipBlank) const {
  return computeProof(data, 0, GetCount(), skipBlank);
}

bool MerkleProof::VerifyProof(const Digest& data, const Digest& goal, bool skipBlank) const {
  return ComputeProof(data, skipBlank) == goal;
}

namespace {

// Blank flags of a proof and how many siblings are blank.
std::vector<uint16_t> blankFlags(const MerkleProof& m, int& blankCount) {
  std::vector<uint16_t> flags(wordsFor(m.GetCount()), 0);
  blankCount = 0;
  for (int i = 0; i < m.GetCount(); ++i) {
    if (m.Siblings[i].IsBlank()) {
      flags[i / 16] |= static_cast<uint16_t>(1u << (i % 16));
      ++blankCount;
    }
  }
  return flags;
}

// Trimming costs 2 bytes per flag word and saves 32 per blank sibling. One blank among 20 siblings
// costs 4 and saves 32; from 241 siblings on, a single blank no longer pays.
bool useTrimming(int count, int blankCount) { return 2 * wordsFor(count) < 32 * blankCount; }

Error writeWords(Writer& w, const std::vector<uint16_t>& words) {
  Bytes buf(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) {
    buf[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    buf[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  return w.Write(buf);
}

Error readWords(ByteReader& r, std::vector<uint16_t>& words, size_t n) {
  // Allocates before it reads, so the caller must first compare n with the bytes left.
  words.assign(n, 0);
  return BinaryReads(r, std::span<uint16_t>(words));
}

}  // namespace

std::pair<int, bool> MerkleProof::DbgGetCountAndTrimmingFlag() const {
  int blanks = 0;
  blankFlags(*this, blanks);
  return {GetCount(), useTrimming(GetCount(), blanks)};
}

Error MerkleProof::Write(Writer& w) const {
  const int count = GetCount();
  int blanks = 0;
  const std::vector<uint16_t> flags = blankFlags(*this, blanks);
  std::vector<uint16_t> pos = Positions;
  pos.resize(wordsFor(count), 0);
  if (useTrimming(count, blanks)) {
    // The top bit marks the trimmed form: blank flags, positions, then only the siblings that are
    // not blank.
    if (Error err = BinaryWrites(w, static_cast<uint32_t>(count) | 0x80000000u)) return err;
    if (Error err = writeWords(w, flags)) return err;
    if (Error err = writeWords(w, pos)) return err;
    Bytes buf;
    buf.reserve(32 * (count - blanks));
    for (const Digest& d : Siblings)
      if (!d.IsBlank()) buf.insert(buf.end(), d.begin(), d.end());
    return w.Write(buf);
  }
  if (Error err = BinaryWrites(w, static_cast<uint32_t>(count))) return err;
  if (Error err = writeWords(w, pos)) return err;
  return BinaryWrites(w, Siblings);
}

Error MerkleProof::Read(ByteReader& r) {
  uint32_t raw = 0;
  if (Error err = BinaryReads(r, raw)) return err;
  Positions.clear();
  Siblings.clear();
  if (raw & 0x80000000u) {
    const uint64_t count = raw & 0x7FFFFFFFu;
    const uint64_t words = (count + 15) / 16;
    const int64_t left = r.Len();
    // Blank siblings cost only a flag bit here, so the bytes left do not bound count tightly and a
    // fixed maximum is needed too. 4 * words covers the flag and position lists. A negative length
    // is clamped, as the cast would make it huge.
    if (count > MaxMerkleProofCount || static_cast<uint64_t>(std::max<int64_t>(left, 0)) < 4 * words) {
      return Error::Text(Sprintf("MerkleProof readWithTrimming invalid count -  r.Len():%v, count:%v, bitSize(count)*2:%v",
                                 left, count, 4 * words));
    }
    std::vector<uint16_t> flags;
    if (Error err = readWords(r, flags, words)) return err;
    if (Error err = readWords(r, Positions, words)) return err;
    uint64_t blanks = 0;
    for (uint64_t i = 0; i < count; ++i) blanks += (flags[i / 16] >> (i % 16)) & 1;
    // The siblings that follow must be there before the list is made.
    const int64_t rest = r.Len();
    if (static_cast<uint64_t>(std::max<int64_t>(rest, 0)) < 32 * (count - blanks)) {
      Positions.clear();
      return ErrListReadOverflow(count - blanks, 32, rest);
    }
    Siblings.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      if ((flags[i / 16] >> (i % 16)) & 1) continue;
      if (Error err = BinaryReads(r, Siblings[i])) return err;
    }
    return {};
  }
  const uint64_t count = raw;
  const uint64_t words = (count + 15) / 16;
  const int64_t left = r.Len();
  // count fits in 32 bits, so the 64-bit sum cannot overflow. One sibling needs 32 + 2 = 34 bytes.
  if (static_cast<uint64_t>(std::max<int64_t>(left, 0)) < 32 * count + 2 * words) {
    return Error::Text(
        Sprintf("MerkleProof Read invalid count -  r.Len():%v, count:%v, bitSize(count):%v, count*(DigestSize):%v", left,
                count, 2 * words, 32 * count));
  }
  if (count == 0) return {};
  if (Error err = readWords(r, Positions, words)) return err;
  Siblings.resize(count);
  return BinaryReads(r, std::span<Digest>(Siblings));
}

bool MerkleProof::Equal(const MerkleProof& m1) const {
  return Positions == m1.Positions && Siblings == m1.Siblings;
}

namespace {
// JSON form of the proofs: a string of the base64 of the wire form.
template <class P>
std::string marshalBase64(const P& p) {
  Buffer b;
  (void)p.Write(b);
  return "\"" + EncodeBase64(b.Data()) + "\"";
}
template <class P>
Error unmarshalBase64(P& p, std::string_view data) {
  auto bytes = BytesFromBase64(data);
  if (!bytes.ok()) return bytes.error();
  BytesReader r(*bytes);
  return p.Read(r);
}
}  // namespace

std::string MerkleProof::MarshalJSON() const { return marshalBase64(*this); }
Error MerkleProof::UnmarshalJSON(std::string_view data) { return unmarshalBase64(*this, data); }

std::string MerkleProof::String() const { return Sprintf("&{%v %v}", Positions, Siblings); }

// ---------------------------------------------------------------------------
// MerkleProofMulti

int MerkleProofMulti::pathStart(int k) const { return k == 0 ? 0 : IndexPairs[2 * k - 2]; }

int MerkleProofMulti::pathEnd(int k) const {
  // Path k ends where path k + 1 starts, the last one at the end of Bin. Each later path has a
  // pair in IndexPairs: its start and the slot it joins. For leaves 0 and 2 of eight, Bin holds 4
  // siblings and the pair is {3, 1}: path 0 has slots 0 to 2, path 1 has slot 3 and joins at slot
  // 1.
  return k + 1 < GetProofCount() ? IndexPairs[2 * k] : Bin.GetCount();
}

bool MerkleProofMulti::wellFormed() const {
  if (IndexPairs.size() % 2 != 0) return false;
  if (Bin.Positions.size() != static_cast<size_t>(wordsFor(Bin.GetCount()))) return false;
  int prev = 0;
  for (int k = 1; k < GetProofCount(); ++k) {
    const int s = pathStart(k);
    // Starts may not fall, and a path joins a slot before its own start. That slot therefore
    // belongs to an earlier path, which lets ComputeProof run backwards and the walks over joined
    // paths come to an end.
    if (s < prev || s > Bin.GetCount() || joinPos(k) >= s) return false;
    prev = s;
  }
  return true;
}

int MerkleProofMulti::pathContaining(int t) const {
  for (int q = 0; q < GetProofCount(); ++q)
    if (pathStart(q) <= t && t < pathEnd(q)) return q;
  return -1;
}

Error MerkleProofMulti::JoinProof(const MerkleProof& proof, const Digest& data, bool skipBlank) {
  if (!wellFormed()) return Error::Text("cannot join proof: malformed multi-proof");
  if (Bin.GetCount() == 0) {
    Bin.Positions = proof.Positions;
    Bin.Siblings = proof.Siblings;
    return {};
  }
  // Walks down from the root through Bin and the new proof together. Equal bits mean that both
  // still follow the same node. Where they differ, the new path runs through the sibling in slot
  // i; if a path k already joins there, the walk goes on from the top of k, otherwise this is the
  // fork.
  int i = pathEnd(0) - 1;
  int start = 0;
  int level = proof.GetCount() - 1;
  while (level >= 0 && i >= 0) {
    if (proof.bit(level) == Bin.bit(i)) {
      --i;
    } else {
      int k = -1;
      for (int p = 1; p < GetProofCount(); ++p) {
        if (joinPos(p) == i) {
          k = p;
          break;
        }
      }
      if (k < 0) break;
      start = pathStart(k);
      i = pathEnd(k) - 1;
    }
    --level;
    if (i < start) break;
  }
  if (i < 0 || level < 0) {
    return Error::Text(Sprintf("cannot join proof: joinPos:%v, proofPos:%v, proof.count:%v, proof:%v", i, level,
                               proof.GetCount(), proof));
  }
  // The node computed from data up to the fork must equal the sibling stored there, which ties the
  // new proof to the same tree. The check precedes the changes, so a failed join alters nothing.
  const Digest h = proof.computeProof(data, 0, level, skipBlank);
  if (Bin.Siblings[i] != h) return Error::Text("cannot join proof: m.Bin.Siblings[joinPos] != *data");
  const int oldCount = Bin.GetCount();
  for (int l = 0; l < level; ++l) Bin.AddHash(proof.bit(l), proof.Siblings[l]);
  // ComputeProof works this digest out again from the new path, so the slot is blanked, which
  // Write can trim.
  Bin.Siblings[i] = BlankDigest;
  IndexPairs.push_back(static_cast<uint16_t>(oldCount));
  IndexPairs.push_back(static_cast<uint16_t>(i));
  return {};
}

std::optional<Digest> MerkleProofMulti::ComputeProof(const std::vector<Digest>& data, bool skipBlank,
                                                     bool preserveData) {
  const int n = GetProofCount();
  if (static_cast<int>(data.size()) != n || !wellFormed()) return std::nullopt;
  Digest h;
  // data holds one leaf digest per path, in join order. Later paths go first, because each result
  // fills the slot that an earlier path needs as its sibling; path 0 comes last and yields the
  // root.
  for (int p = n - 1; p >= 0; --p) {
    h = Bin.computeProof(data[p], pathStart(p), pathEnd(p), skipBlank);
    if (p > 0) Bin.Siblings[joinPos(p)] = h;
  }
  if (preserveData) {
    // Blanks the joined slots again, so that Equal and Write see the proof as it was joined.
    // Without this the computed hashes stay in Bin.
    for (int p = 1; p < n; ++p) Bin.Siblings[joinPos(p)] = BlankDigest;
  }
  return h;
}

bool MerkleProofMulti::VerifyProof(const std::vector<Digest>& data, const Digest& goal, bool skipBlank,
                                   bool preserveData) {
  auto h = ComputeProof(data, skipBlank, preserveData);
  if (!h) return false;
  return *h == goal;
}

int MerkleProofMulti::GetCount(int pathIndex) const {
  if (pathIndex < 0 || pathIndex >= GetProofCount() || !wellFormed()) return 0;
  int total = pathEnd(pathIndex) - pathStart(pathIndex);
  int cur = pathIndex;
  while (cur > 0) {
    const int t = joinPos(cur);
    const int q = pathContaining(t);
    if (q < 0) break;
    // From the join slot up, the path shares the levels of q. With the pair {3, 1} and 4 siblings,
    // path 1 has 1 own level plus 3 - 1 = 2, so 3 in all.
    total += pathEnd(q) - t;
    cur = q;
  }
  return total;
}

std::pair<int, const Digest*> MerkleProofMulti::GetSiblingAt(int pathIndex, int index) const {
  if (pathIndex < 0 || pathIndex >= GetProofCount() || index < 0 || !wellFormed()) return {-1, nullptr};
  const int own = pathEnd(pathIndex) - pathStart(pathIndex);
  if (index < own) {
    const int at = pathStart(pathIndex) + index;
    return {Bin.bit(at), &Bin.Siblings[at]};
  }
  int rem = index - own;
  int cur = pathIndex;
  while (cur > 0) {
    const int t = joinPos(cur);
    const int q = pathContaining(t);
    if (q < 0) break;
    const int diff = pathEnd(q) - t;
    if (rem < diff) {
      const int at = t + rem;
      int b = Bin.bit(at);
      // At the fork the path stands on the opposite side from the one whose bit is stored, so the
      // bit is flipped; above it both have the same side.
      if (rem == 0) b ^= 1;
      return {b, &Bin.Siblings[at]};
    }
    rem -= diff;
    cur = q;
  }
  return {-1, nullptr};
}

std::vector<int> MerkleProofMulti::positionList(int pathIndex, int skip) const {
  std::vector<int> bits;
  const int n = GetCount(pathIndex);
  for (int i = std::max(skip, 0); i < n; ++i) bits.push_back(GetSiblingAt(pathIndex, i).first);
  return bits;
}

// Tells whether the leaf of pathIndex0 stands directly left of that of pathIndex1. A negative
// index stands for no neighbour, so the other path must be the last leaf (bits all 1) or the first
// (bits all 0). Each skip drops that many levels from the leaf end.
bool MerkleProofMulti::VerifyAdjacency(int pathIndex0, int skip0, int pathIndex1, int skip1) const {
  if (pathIndex0 == pathIndex1) return false;
  if (pathIndex0 < 0 && pathIndex1 < 0) return false;
  if (pathIndex0 >= 0 && pathIndex1 < 0) {
    const auto b = positionList(pathIndex0, skip0);
    return std::all_of(b.begin(), b.end(), [](int x) { return x == 1; });
  }
  if (pathIndex0 < 0) {
    const auto b = positionList(pathIndex1, skip1);
    return std::all_of(b.begin(), b.end(), [](int x) { return x == 0; });
  }
  const auto a = positionList(pathIndex0, skip0);
  const auto b = positionList(pathIndex1, skip1);
  int ia = static_cast<int>(a.size()) - 1;
  int ib = static_cast<int>(b.size()) - 1;
  // Strips the shared levels from the root down. At the fork the left path must have 0 and the
  // right 1; below it the left keeps to the right edge and the right to the left edge. Leaves 1
  // and 2 of four have bits 1,0 and 0,1 from the leaf up, and pass.
  while (ia >= 0 && ib >= 0 && a[ia] == b[ib]) {
    --ia;
    --ib;
  }
  if (ia < 0 || ib < 0) return false;
  if (a[ia] != 0 || b[ib] != 1) return false;
  for (int k = 0; k < ia; ++k)
    if (a[k] != 1) return false;
  for (int k = 0; k < ib; ++k)
    if (b[k] != 0) return false;
  return true;
}

bool MerkleProofMulti::Equal(const MerkleProofMulti& m1) const {
  return Bin.Equal(m1.Bin) && IndexPairs == m1.IndexPairs;
}

Error MerkleProofMulti::Write(Writer& w) const {
  if (IndexPairs.size() / 2 > 0xFFFF) return Error::Text("MerkleProofMulti: too many paths");
  if (Error err = Bin.Write(w)) return err;
  if (Error err = BinaryWrites(w, static_cast<uint16_t>(IndexPairs.size() / 2))) return err;
  return writeWords(w, std::vector<uint16_t>(IndexPairs.begin(), IndexPairs.begin() + (IndexPairs.size() / 2) * 2));
}

Error MerkleProofMulti::Read(ByteReader& r) {
  IndexPairs.clear();
  if (Error err = Bin.Read(r)) return err;
  uint16_t n = 0;
  if (Error err = BinaryReads(r, n)) return err;
  if (Error err = CheckListCount(r, 2 * uint64_t{n}, 2)) return err;
  if (Error err = readWords(r, IndexPairs, 2 * size_t{n})) return err;
  // Later calls use these pairs as indices into Bin, so bad ones must be refused here.
  if (!wellFormed()) return Error::Text("MerkleProofMulti Read: malformed index pairs");
  return {};
}

std::string MerkleProofMulti::MarshalJSON() const { return marshalBase64(*this); }
Error MerkleProofMulti::UnmarshalJSON(std::string_view data) { return unmarshalBase64(*this, data); }

Error MerkleProofMultis::Write(Writer& w) const {
  if (size() > 0xFFFF) return Error::Text("MerkleProofMultis: too many elements");
  if (Error err = BinaryWrites(w, static_cast<uint16_t>(size()))) return err;
  for (const auto& e : *this) {
    // Each element starts with a byte, 1 for a null pointer and 0 for a proof that follows. An
    // absent one is that byte alone, hence the minimum of 1 in Read.
    if (Error err = BinaryWrites(w, static_cast<uint8_t>(e ? 0 : 1))) return err;
    if (e)
      if (Error err = e->Write(w)) return err;
  }
  return {};
}

Error MerkleProofMultis::Read(ByteReader& r) {
  clear();
  uint16_t n = 0;
  if (Error err = BinaryReads(r, n)) return err;
  if (n == 0) return {};
  if (Error err = CheckListCount(r, n, 1)) return err;
  resize(n);
  for (auto& e : *this) {
    uint8_t absent = 0;
    if (Error err = BinaryReads(r, absent)) return err;
    if (absent == 1) continue;
    e = std::make_shared<MerkleProofMulti>();
    if (Error err = e->Read(r)) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Digest lists

namespace {

// Reduces the array level by level to its root, recording in mp the siblings of the leaf at index.
// Without allocBuffer the caller's array is overwritten. One digest is its own root.
Digest reduce(MerkleProof* mp, std::vector<Digest>& workArray, int index, bool allocBuffer) {
  if (workArray.empty()) return BlankDigest;
  std::vector<Digest> own;
  std::vector<Digest>* a = &workArray;
  if (allocBuffer) {
    own = workArray;
    a = &own;
  }
  std::vector<Digest>& v = *a;
  Combiner c;
  size_t n = v.size();
  while (n > 1) {
    // With an odd count the first digest moves up unpaired. Five become three, then two, then the
    // root, so leaf 0 gets a proof of one sibling and the others three.
    size_t i = n % 2;
    size_t j = i;
    for (; i + 1 < n; i += 2) {
      if (mp) {
        // The sibling is recorded before v[j] is written, since j may equal i. As j does not pass
        // i, digests still to be read stay intact. An index of -1 matches nothing.
        if (index == static_cast<int>(i)) {
          mp->AddHash(0, v[i + 1]);
          index = static_cast<int>(j);
        } else if (index == static_cast<int>(i + 1)) {
          mp->AddHash(1, v[i]);
          index = static_cast<int>(j);
        }
      }
      v[j] = c.hash(v[i], v[i + 1]);
      ++j;
    }
    n = j;
  }
  return v[0];
}

int ceilLog2(size_t n) {
  int k = 0;
  while ((size_t{1} << k) < n) ++k;
  return k;
}

}  // namespace

Digest ReduceDigestArray(std::vector<Digest>& workArray, bool allocBuffer) {
  return reduce(nullptr, workArray, -1, allocBuffer);
}

std::pair<MerkleProof, Digest> GenerateProofFromDigestArray(const MerkleProof* mp, std::vector<Digest>& workArray,
                                                            int index, bool allocBuffer) {
  MerkleProof proof;
  if (mp) {
    // A given proof is extended: the new levels go above those it already has.
    proof = *mp;
  } else {
    proof.Init(ceilLog2(workArray.size()));
  }
  Digest root = reduce(&proof, workArray, index, allocBuffer);
  return {std::move(proof), root};
}

// ---------------------------------------------------------------------------
// MerkleTree

std::unique_ptr<MerkleTree> MerkleTree::BuildMerkleTreeFromDigestArray(const std::vector<Digest>& workArray,
                                                                       DigestCmp cmp) {
  if (workArray.empty()) return nullptr;
  auto t = std::make_unique<MerkleTree>();
  t->leafNode = workArray;
  if (cmp) {
    // Indices refer to this sorted order from here on, not to the order of the input.
    std::sort(t->leafNode.begin(), t->leafNode.end(), [cmp](const Digest& a, const Digest& b) { return cmp(a, b) < 0; });
  }
  t->build();
  return t;
}

// Pairs nodes just as reduce does, so both give the same root, but keeps them. In work and child,
// a value of 0 or more is a leaf and -k is intrNode[k - 1]. Three leaves give node -1 over leaves
// 1 and 2, then root -2 over leaf 0 and node -1.
void MerkleTree::build() {
  intrNode.clear();
  const size_t n = leafNode.size();
  if (n < 2) return;
  intrNode.reserve(n - 1);
  std::vector<int> work(n);
  for (size_t i = 0; i < n; ++i) work[i] = static_cast<int>(i);
  Combiner c;
  size_t cnt = n;
  while (cnt > 1) {
    size_t j = cnt % 2;
    for (size_t i = j; i + 1 < cnt; i += 2) {
      Node node;
      node.hash = c.hash(hashOf(work[i]), hashOf(work[i + 1]));
      node.baseIndex[0] = leftmost(work[i]);
      node.baseIndex[1] = leftmost(work[i + 1]);
      node.child[0] = work[i];
      node.child[1] = work[i + 1];
      intrNode.push_back(node);
      work[j] = -static_cast<int>(intrNode.size());
      ++j;
    }
    cnt = j;
  }
}

const Digest* MerkleTree::GetRootHash() const {
  if (!intrNode.empty()) return &intrNode.back().hash;
  if (!leafNode.empty()) return &leafNode.back();
  return nullptr;
}

std::pair<int, bool> MerkleTree::FindIndex(const Digest& h, DigestCmp cmp) const {
  if (cmp) {
    // This search needs leaves sorted by the same cmp.
    auto [pos, found] = util::gutil::OrderedSliceSearchPos(leafNode, h, cmp);
    return {static_cast<int>(pos), found};
  }
  for (size_t i = 0; i < leafNode.size(); ++i)
    if (leafNode[i] == h) return {static_cast<int>(i), true};
  return {-1, false};
}

MerkleProof MerkleTree::GenerateProof(const MerkleProof* mp, int index) const {
  struct Step {
    int myPos;
    int sibling;
  };
  std::vector<Step> steps;
  // A single leaf or an index out of range gives no steps, so the result is empty or a copy of mp.
  if (!intrNode.empty() && index >= 0 && index < static_cast<int>(leafNode.size())) {
    int ref = -static_cast<int>(intrNode.size());
    while (ref < 0) {
      const Node& node = intrNode[-ref - 1];
      // baseIndex[1] is the first leaf under the right child, so a smaller index lies to the left.
      if (index < node.baseIndex[1]) {
        steps.push_back({0, node.child[1]});
        ref = node.child[0];
      } else {
        steps.push_back({1, node.child[0]});
        ref = node.child[1];
      }
    }
  }
  MerkleProof proof;
  if (mp) {
    proof = *mp;
  } else {
    proof.Init(static_cast<int>(steps.size()));
  }
  // The walk went from root to leaf, but a proof runs from leaf to root.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) proof.AddHash(it->myPos, hashOf(it->sibling));
  return proof;
}

std::vector<MerkleProof> MerkleTree::GenerateProofs(const std::vector<int>& indices) const {
  std::vector<MerkleProof> out;
  out.reserve(indices.size());
  for (int i : indices) out.push_back(GenerateProof(nullptr, i));
  return out;
}

MerkleProofMulti MerkleTree::GenerateMultiProof(const std::vector<int>& indices) const {
  MerkleProofMulti m;
  const std::vector<MerkleProof> proofs = GenerateProofs(indices);
  for (size_t k = 0; k < indices.size(); ++k) {
    const int i = indices[k];
    // An index out of range adds no path, nor does a repeated one. Path numbers then fall behind
    // positions in indices, and ComputeProof wants data for the added paths only.
    if (i < 0 || i >= static_cast<int>(leafNode.size())) continue;
    (void)m.JoinProof(proofs[k], leafNode[i], false);
  }
  return m;
}

// Only the leaves are written, as build makes the inner nodes again from their order.
Error MerkleTree::Write(Writer& w) const { return BinaryWriteFlatSlice(w, leafNode); }

Error MerkleTree::Read(ByteReader& r) {
  Error err = BinaryReadFlatSlice(r, leafNode, DigestSize);
  if (!err) build();
  return err;
}

}  // namespace qc::types::assets
