// RoundMPT: a persistent, round-versioned, 16-way Merkle-Patricia trie over
// 4-bit key segments. Every node version is one RLP record stored under the
// RLP of its identity [Round, Branch, Key] (Branch 0xFFFF for a leaf); a
// commit writes the nodes changed since the previous commit, the round's
// root state ("ROOT_<r>"), diff list ("DIFF_<r>"), remove list ("RMVE_<r>")
// and the round index (key "INDEX\0") in one storage batch. Every committed
// round stays readable as a snapshot until a rollback or a prune removes it.
//
// The trie is generic over the key K (a fixed-size byte array), the hash H
// (a 32-byte Digest) and a stateless traits type T (concept RoundMPTTraits)
// that supplies key segments, hashing, value encoding and storage access;
// T::Arg is the opaque context value handed to every value and storage
// operation, T::Value the value object of a leaf.
//
// The trie owns its nodes (loaded lazily from storage and then kept); a
// snapshot shares the trie's node cache and nothing else. No locks: a trie
// and its snapshots are used from one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include "util/strfmt/source_location.h"
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/LRUcache/pacache.h"
#include "util/assert/assert.h"
#include "util/cerrors/error.h"
#include "util/chunklist/chunklist.h"
#include "util/clog/clog.h"
#include "util/codec/codec.h"
#include "util/gutil/generic_util.h"
#include "util/rlp/rlp.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::extmpt {

using R = uint32_t;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
inline constexpr uint16_t kLeafBranch = 0xFFFF;
// The node cache holds round-state records and the records of internal
// nodes at branch positions below kCachedBranches (the upper levels, which
// every round rewrites and every lookup passes); room for several rounds'
// versions of them.
inline constexpr int64_t kNodeCacheLimit = 4096;
inline constexpr uint16_t kCachedBranches = 3;

// A node's identity. A node never written has no identity (valid false);
// every identity read back from storage is valid, even with an empty key.
struct RoundNodeId {
  uint32_t Round = 0;
  uint16_t Branch = 0;
  Bytes Key;
  bool valid = false;
  static constexpr const char* kRlpName = "extmpt.RoundNodeId";
  static constexpr auto kRlpFields = std::make_tuple(rlp::Field("Round", &RoundNodeId::Round),
                                                     rlp::Field("Branch", &RoundNodeId::Branch),
                                                     rlp::Field("Key", &RoundNodeId::Key));
  bool isValid() const { return valid; }
  std::string String() const;
};

struct mptRootState {
  uint32_t Round = 0;
  RoundNodeId RootID;
  Bytes DiffKey;
  Bytes RemoveKey;
  uint32_t LeafCount = 0;
  static constexpr const char* kRlpName = "extmpt.mptRootState";
  static constexpr auto kRlpFields = std::make_tuple(
      rlp::Field("Round", &mptRootState::Round), rlp::Field("RootID", &mptRootState::RootID),
      rlp::Field("DiffKey", &mptRootState::DiffKey), rlp::Field("RemoveKey", &mptRootState::RemoveKey),
      rlp::Field("LeafCount", &mptRootState::LeafCount));
};

struct EncInternalNode {
  uint32_t Branch = 0;
  Bytes Key;
  Bytes Hash;
  std::array<Bytes, 16> Child;
  static constexpr const char* kRlpName = "extmpt.EncInternalNode";
  static constexpr auto kRlpFields =
      std::make_tuple(rlp::Field("Branch", &EncInternalNode::Branch), rlp::Field("Key", &EncInternalNode::Key),
                      rlp::Field("Hash", &EncInternalNode::Hash), rlp::Field("Child", &EncInternalNode::Child));
};

struct EncLeafNode {
  Bytes Key;
  Bytes Value;
  Bytes Hash;
  static constexpr const char* kRlpName = "extmpt.EncLeafNode";
  static constexpr auto kRlpFields = std::make_tuple(rlp::Field("Key", &EncLeafNode::Key),
                                                     rlp::Field("Value", &EncLeafNode::Value),
                                                     rlp::Field("Hash", &EncLeafNode::Hash));
};

// Position order of identities: Key bytes over the shorter length, then Branch.
int cmpNodeId(const RoundNodeId& a, const RoundNodeId& b);
// Whether the sorted list holds the position of id, and where (or where it
// would be inserted).
std::pair<bool, size_t> findNodeId(const std::vector<RoundNodeId>& list, const RoundNodeId& id);
// The storage key of a node record.
Bytes encodeNodeId(const RoundNodeId& id);
// Whether a storage record goes through the node cache: every record that
// is not a node's, and internal nodes above kCachedBranches.
bool isCachedRecord(ByteView key);
// The records of EncInternalNode (child[i] null for an empty slot) and of
// EncLeafNode, written with buf as scratch space.
void encodeInternalRecord(rlp::EncBuf& buf, uint32_t branch, ByteView key, ByteView hash,
                          const std::array<const RoundNodeId*, 16>& child, Bytes* out);
void encodeLeafRecord(rlp::EncBuf& buf, ByteView key, ByteView value, ByteView hash, Bytes* out);

// Direct readers of the record types for input in the plain canonical form,
// on which the codec gives the same values. False means "not plain": the
// caller then decodes with the codec, which accepts or rejects it with its
// own error text. Views point into the input.
struct LeafRecordView {
  ByteView Key, Value, Hash;
};
struct InternalRecordView {
  uint32_t Branch = 0;
  ByteView Key, Hash;
  std::array<ByteView, 16> Child;
};
bool readLeafRecord(ByteView listContent, LeafRecordView* out);
bool readInternalRecord(ByteView listContent, InternalRecordView* out);
bool readNodeId(ByteView b, RoundNodeId* out);
// The RLP list of identities, as the codec writes it.
Bytes encodeNodeIdList(const std::vector<RoundNodeId>& list);
// A list of identities, each decoded identity valid.
Result<std::vector<RoundNodeId>> decodeNodeIdList(ByteView b);
// Entries of a only (by position) and entries of a also in b.
std::pair<std::vector<RoundNodeId>, std::vector<RoundNodeId>> compareNodeIds(const std::vector<RoundNodeId>& a,
                                                                             const std::vector<RoundNodeId>& b);
// Merge in position order; a position in both is taken from b.
std::vector<RoundNodeId> unionNodeIds(const std::vector<RoundNodeId>& a, const std::vector<RoundNodeId>& b);
// Unsigned bytewise comparison; a prefix sorts first.
int CmpSliceKey(ByteView a, ByteView b);

Bytes getRootStateRoundKey(R r);
Bytes getDiffRoundKey(R r);
Bytes getRemoveRoundKey(R r);
const Bytes& getRoundIndexKey();

// Segment helpers for 4-bit segments over byte keys.
inline int segmentAt(ByteView key, int i) {
  if (i < 0 || i >= static_cast<int>(key.size()) * 2) return 0;
  uint8_t b = key[static_cast<size_t>(i / 2)];
  return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
}
// (pos, seg1, seg2): the first differing segment in [nStart, nLimit).
template <class K>
std::tuple<int, int, int> GetDiffPos(const K& k1, const K& k2, int nStart, int nLimit) {
  if (nLimit < nStart) return {nStart, 0, 0};
  ByteView a(reinterpret_cast<const uint8_t*>(k1.data()), k1.size());
  ByteView b(reinterpret_cast<const uint8_t*>(k2.data()), k2.size());
  int s = 0;
  for (int i = nStart; i < nLimit; ++i) {
    int s1 = segmentAt(a, i), s2 = segmentAt(b, i);
    if (s1 != s2) return {i, s1, s2};
    s = s1;
  }
  return {nLimit, s, s};
}
// A copy of the key with every segment from cutPos on set to zero.
template <class K>
K GetPrefixKey(const K& key, int cutPos) {
  K out = key;
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  const int n = static_cast<int>(out.size());
  if (cutPos < 0) cutPos = 0;
  if (cutPos >= n * 2) return out;
  int i = cutPos / 2;
  if (cutPos % 2 == 1) {
    p[i] &= 0xF0;
    ++i;
  }
  for (; i < n; ++i) p[i] = 0;
  return out;
}

// Detail log of the tries: written only with TF_DETAIL_LOG_ON_EXTMPT on or
// when forced; the line names the owner's tag, its shard and the caller.
void DebugLogLine(bool force, int64_t tag, int64_t shard, const util::SourceLocation& where, const std::string& text);

template <class T, class K, class H>
concept RoundMPTTraits = requires(const K& k, const H& h, typename T::Arg& arg, const R* rp, ByteView bv,
                                  const std::optional<typename T::Value>& v, const std::vector<Bytes>& kvs) {
  { T::Debug_GetStorage(arg) } -> std::convertible_to<storage::IDataStorage*>;
  { T::Debug_GetTag(arg) } -> std::convertible_to<std::pair<int64_t, int64_t>>;
  { T::DeleteFromStorage(rp, bv, arg) } -> std::same_as<Error>;
  { T::GetNodeDataHash(v, R{}, arg) } -> std::convertible_to<H>;
  { T::GetNodeDataValue(k, arg) } -> std::same_as<std::pair<std::optional<typename T::Value>, Error>>;
  { T::GetPrefixKey(k, 0) } -> std::convertible_to<K>;
  { T::HashCombine(h, h) } -> std::convertible_to<H>;
  { T::HashEqual(h, h) } -> std::convertible_to<bool>;
  { T::KeyDiffPos(k, k, 0, 0) } -> std::convertible_to<std::tuple<int, int, int>>;
  { T::KeyEqual(k, k) } -> std::convertible_to<bool>;
  { T::KeySegmentAt(k, 0) } -> std::convertible_to<int>;
  { T::KeySegmentLimit(k) } -> std::convertible_to<int>;
  { T::MarshalHash(h) } -> std::convertible_to<Bytes>;
  { T::MarshalKey(k, 0) } -> std::convertible_to<Bytes>;
  { T::MarshalNodeData(k, R{}, arg, v) } -> std::same_as<Result<Bytes>>;
  { T::ReadFromStorage(rp, bv, arg) } -> std::same_as<Result<Bytes>>;
  { T::UnmarshalHash(bv) } -> std::same_as<Result<H>>;
  { T::UnmarshalKey(bv, 0) } -> std::same_as<Result<K>>;
  { T::UnmarshalNodeData(k, R{}, arg, bv) } -> std::same_as<Result<std::optional<typename T::Value>>>;
  { T::WriteToStorage(rp, kvs, arg) } -> std::same_as<Error>;
};

// Traits that also write a list of deletions in the same storage batch as
// the records: a commit's writes and the deletions of the records it
// replaced then reach the store together, or not at all. Without it the
// deletions follow the batch one by one.
template <class T>
concept BatchDeleteTraits = requires(const R* rp, const std::vector<Bytes>& kvs, typename T::Arg& arg) {
  { T::WriteBatchToStorage(rp, kvs, kvs, arg) } -> std::same_as<Error>;
};

// Key and hash operations shared by the instances: 4-bit segments over a
// fixed byte array, of which the first SegLimit take part in branching;
// BLAKE2b-256 combination that passes a blank side through.
template <class K, int SegLimit, class H, class Combine>
struct SegmentKeyTraitsBase {
  static K GetPrefixKey(const K& k, int cut) { return extmpt::GetPrefixKey(k, cut); }
  static std::tuple<int, int, int> KeyDiffPos(const K& a, const K& b, int s, int l) { return GetDiffPos(a, b, s, l); }
  static bool KeyEqual(const K& a, const K& b) { return a == b; }
  static int KeySegmentAt(const K& k, int i) {
    return segmentAt(ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size()), i);
  }
  static int KeySegmentLimit(const K&) { return SegLimit; }
  static bool HashEqual(const H& a, const H& b) { return a == b; }
  static H HashCombine(const H& a, const H& b) { return Combine{}(a, b); }
  static Bytes MarshalHash(const H& h) { return Bytes(h.begin(), h.end()); }
  static Result<H> UnmarshalHash(ByteView b) {
    H h{};
    if (b.size() != h.size()) return Error::Text("invalid hash length");
    std::copy(b.begin(), b.end(), h.begin());
    return h;
  }
  static Bytes MarshalKey(const K& k, int branch) {
    const auto* p = reinterpret_cast<const uint8_t*>(k.data());
    const int n = static_cast<int>(k.size());
    if (branch >= 0 && branch < n * 2) return Bytes(p, p + (branch + 1) / 2);
    return Bytes(p, p + n);
  }
  static Result<K> UnmarshalKey(ByteView b, int branch) {
    K k{};
    const int n = static_cast<int>(k.size());
    size_t want = (branch >= 0 && branch < n * 2) ? static_cast<size_t>((branch + 1) / 2) : static_cast<size_t>(n);
    if (b.size() != want) return Error::Text("invalid key length");
    std::copy(b.begin(), b.end(), reinterpret_cast<uint8_t*>(k.data()));
    return k;
  }
};

}  // namespace qc::util::extmpt

#include "util/extmpt/roundmpt.h"
