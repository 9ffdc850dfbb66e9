// The traits of the two asset tries and the statistics record.
//
// The object trie (keyed by the 32-byte AssetObjectId, leaves AssetObject
// records, root = the account's asset hash) and the statistics trie (keyed
// by the 24-byte AssetId, leaves assetStatsValue records) are RoundMPT
// instances. Keys branch on 4-bit segments over their whole width (64
// segments for an object id, 48 for an asset id), so ids that share a long
// prefix are still two leaves. Hashes combine with BLAKE2b-256 and pass a
// blank side through, so an empty trie has the blank root and a trie of one
// leaf has that leaf's hash as its root.
//
// The object trie's records go into the account's table through an
// assetTable, which can gather every write and delete of one store
// operation into one batch (see Begin/Flush); the statistics trie lives in
// an in-memory map. The traits keep no state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/assets/assetobject.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"
#include "util/extmpt/extmpt.h"
#include "util/storage/storage.h"

namespace qc::ledger::assetstorage {

using types::AssetId;
using types::AssetObject;
using types::AssetObjectId;
using types::Bytes;
using types::ByteView;
using types::Currency;
using types::Digest;
using util::extmpt::R;

// The statistics of one asset id: the sum of its objects' amounts, their ids
// (in the order object selection takes them) and the cached leaf hash.
struct assetStatsValue {
  Currency Amount;
  std::vector<AssetObjectId> ObjectList;
  Digest hash{};

  // Amount (codec form), a 16-bit count, the ids; more than 65535 ids cannot
  // be written faithfully and are refused.
  Result<Bytes> Encode() const;
  // Reads amount, count and ids (the count checked against the bytes left);
  // hash := BLAKE2b-256 of the whole input.
  Error Decode(ByteView b);
  // BLAKE2b-256 of Encode, cached in hash; blank when encoding fails.
  Digest MakeHash();
  // Same amount and ids, hash blank.
  assetStatsValue Copy() const { return assetStatsValue{Amount, ObjectList, Digest{}}; }
  // {"Amount":"<digits>","Objects":["<base64>",...]}
  std::string MarshalJSON() const;
};

using ObjectPtr = std::shared_ptr<AssetObject>;
using StatsPtr = std::shared_ptr<assetStatsValue>;

// The account's table as the object trie sees it. Outside a group every
// write is one batch and every delete goes straight to the table. Between
// Begin and Flush, writes and deletes are gathered (reads see them) and
// Flush applies them in one batch; Discard drops them.
class assetTable {
 public:
  explicit assetTable(std::shared_ptr<util::storage::IDataStorage> st) : st_(std::move(st)) {}
  util::storage::IDataStorage* Storage() const { return st_.get(); }
  void Begin() { grouping_ = true; }
  Error Flush();
  void Discard() {
    grouping_ = false;
    pending_.clear();
  }
  bool Grouping() const { return grouping_; }

  Error Write(const std::vector<Bytes>& keyDataList);
  Result<Bytes> Read(ByteView key);
  Error Delete(ByteView key);

 private:
  std::shared_ptr<util::storage::IDataStorage> st_;
  bool grouping_ = false;
  std::map<Bytes, std::optional<Bytes>> pending_;  // none: delete
};

using StatsMemStorage = std::map<Digest, Bytes>;

// h2 when h1 is blank, h1 when h2 is blank, else BLAKE2b-256(h1 ‖ h2).
struct assetHashCombine {
  Digest operator()(const Digest& h1, const Digest& h2) const;
};

// Key and hash operations over a fixed-width key whose every 4-bit segment
// takes part in branching; stored keys and hashes of the wrong size fail.
template <class K>
struct extMptTraits_Key : util::extmpt::SegmentKeyTraitsBase<K, static_cast<int>(2 * sizeof(K)), Digest,
                                                             assetHashCombine> {
  static Result<K> UnmarshalKey(ByteView bin, int prefix) {
    constexpr int W = static_cast<int>(sizeof(K));
    const size_t n = prefix >= 0 && prefix < 2 * W ? static_cast<size_t>((prefix + 1) / 2) : static_cast<size_t>(W);
    if (bin.size() != n) return Error::Text("Key Digest Size error");
    K k{};
    std::copy(bin.begin(), bin.end(), k.begin());
    return k;
  }
  static Result<Digest> UnmarshalHash(ByteView bin) {
    if (bin.size() != types::DigestSize) return Error::Text("Hash Size error");
    Digest d{};
    std::copy(bin.begin(), bin.end(), d.begin());
    return d;
  }
};

using extMptTraits_AssetObjectIdDigest = extMptTraits_Key<AssetObjectId>;
using extMptTraits_AssetIdDigest = extMptTraits_Key<AssetId>;

const Error& errNodeDataNotAssetObject();

// The object trie: leaves are AssetObject records in their written form.
struct assetStorageMptTraits : extMptTraits_AssetObjectIdDigest {
  using Arg = assetTable*;
  using Value = ObjectPtr;
  static Result<Bytes> MarshalNodeData(const AssetObjectId& key, R round, Arg& arg, const std::optional<Value>& v);
  static Result<std::optional<Value>> UnmarshalNodeData(const AssetObjectId& key, R round, Arg& arg, ByteView bin);
  static Digest GetNodeDataHash(const std::optional<Value>& v, R round, Arg& arg);
  static std::pair<std::optional<Value>, Error> GetNodeDataValue(const AssetObjectId&, Arg&) { return {}; }
  static Error WriteToStorage(const R* round, const std::vector<Bytes>& keyDataList, Arg& arg);
  static Result<Bytes> ReadFromStorage(const R* round, ByteView key, Arg& arg);
  // Deletes the record: rollback and pruning give the table's space back.
  static Error DeleteFromStorage(const R* round, ByteView key, Arg& arg);
  static util::storage::IDataStorage* Debug_GetStorage(Arg& arg) { return arg ? arg->Storage() : nullptr; }
  static std::pair<int64_t, int64_t> Debug_GetTag(Arg&) { return {0, 0}; }
};

// The statistics trie: records in an in-memory map under BLAKE2b-256 of
// their storage key.
struct assetStatsMptTraits : extMptTraits_AssetIdDigest {
  using Arg = StatsMemStorage*;
  using Value = StatsPtr;
  static Result<Bytes> MarshalNodeData(const AssetId& key, R round, Arg& arg, const std::optional<Value>& v);
  static Result<std::optional<Value>> UnmarshalNodeData(const AssetId& key, R round, Arg& arg, ByteView bin);
  static Digest GetNodeDataHash(const std::optional<Value>& v, R round, Arg& arg);
  static std::pair<std::optional<Value>, Error> GetNodeDataValue(const AssetId&, Arg&) { return {}; }
  static Error WriteToStorage(const R* round, const std::vector<Bytes>& keyDataList, Arg& arg);
  static Result<Bytes> ReadFromStorage(const R* round, ByteView key, Arg& arg);
  static Error DeleteFromStorage(const R* round, ByteView key, Arg& arg);
  static util::storage::IDataStorage* Debug_GetStorage(Arg&) { return nullptr; }
  static std::pair<int64_t, int64_t> Debug_GetTag(Arg&) { return {0, 0}; }
};

using AssetStorageMPT = util::extmpt::RoundMPT<AssetObjectId, Digest, assetStorageMptTraits>;
using AssetStatsTrie = util::extmpt::RoundMPT<AssetId, Digest, assetStatsMptTraits>;

}  // namespace qc::ledger::assetstorage
