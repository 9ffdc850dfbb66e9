/*
 * Turns trie leaves into stored bytes and back, hashes them, and moves the bytes to and from their
 * store. Records to be written arrive as one flat list of alternating keys and values; object
 * records pass through assetTable, statistics records go straight into a map. Leaf hashes are
 * cached on the shared record itself: loading fills them from the stored bytes and a blank one is
 * computed on request, so code that changes a record must blank its hash. assetTable holds
 * gathered operations in memory from Begin until Flush or Discard.
 */
#include "ledger/assetstorage/assettraits.h"

#include "util/cerrors/cerrors.h"

namespace qc::ledger::assetstorage {

namespace {

const Error& errNoTable() {
  static const Error e = Error::Text("ldb error");
  return e;
}

// Write, read and delete on the statistics map must all derive their key here, or a stored record
// is not found again.
Digest hashOfKey(ByteView key) { return types::GetDigest(key); }

}  // namespace

Digest assetHashCombine::operator()(const Digest& h1, const Digest& h2) const {
  if (h1.IsBlank()) return h2;
  if (h2.IsBlank()) return h1;
  return types::GetSumDigest({h1.Byte(), h2.Byte()});
}

const Error& errNodeDataNotAssetObject() {
  static const Error e = Error::Text("nodeData not AssetObject");
  return e;
}

// ---------------------------------------------------------------------------
// assetStatsValue

Result<Bytes> assetStatsValue::Encode() const {
  // The count is cast to uint16_t below, so 65536 ids would be written as 0; this test has to come
  // before the cast.
  if (ObjectList.size() > 0xFFFF) return Error::Text("too many objects of one asset id");
  types::Buffer b(8 + 2 + 32 * ObjectList.size());
  if (Error e = types::BinaryWrites(b, Amount, static_cast<uint16_t>(ObjectList.size()))) return e;
  for (const auto& id : ObjectList)
    if (Error e = types::BinaryWrites(b, id)) return e;
  return b.Take();
}

Error assetStatsValue::Decode(ByteView b) {
  types::BytesReader r(b);
  Currency amount;
  uint16_t count = 0;
  if (Error e = types::BinaryReads(r, amount, count)) return e;
  if (Error e = types::CheckListCount(r, count, sizeof(AssetObjectId))) return e;
  // Allocated only after CheckListCount has accepted the count. Results stay in locals until the
  // last read succeeds, so a failed Decode leaves Amount, ObjectList and hash as they were.
  std::vector<AssetObjectId> ids(count);
  for (auto& id : ids)
    if (Error e = types::BinaryReads(r, id)) return e;
  Amount = std::move(amount);
  ObjectList = std::move(ids);
  hash = types::GetDigest(b);
  return {};
}

// Encodes afresh on each call, whatever hash already holds. When encoding fails, the blank digest
// is returned but the cached value is not touched.
Digest assetStatsValue::MakeHash() {
  auto enc = Encode();
  if (!enc.ok()) return Digest{};
  hash = types::GetDigest(*enc);
  return hash;
}

std::string assetStatsValue::MarshalJSON() const {
  std::string s = "{\"Amount\":" + Amount.MarshalJSON() + ",\"Objects\":";
  // An empty list is written as null, not as [].
  if (ObjectList.empty()) return s + "null}";
  s += "[";
  for (size_t i = 0; i < ObjectList.size(); ++i) {
    if (i) s += ",";
    s += ObjectList[i].MarshalJSON();
  }
  return s + "]}";
}

// ---------------------------------------------------------------------------
// assetTable

Error assetTable::Write(const std::vector<Bytes>& keyDataList) {
  if (!st_) return errNoTable();
  if (grouping_) {
    // Items pair up as key, then value; in a list of five the last item has no partner and is
    // passed over. A later write to a key replaces an earlier write or a gathered delete of it.
    for (size_t i = 0; i + 1 < keyDataList.size(); i += 2) pending_[keyDataList[i]] = keyDataList[i + 1];
    return {};
  }
  auto batch = st_->NewBatch();
  for (size_t i = 0; i + 1 < keyDataList.size(); i += 2)
    if (Error e = batch->Put(keyDataList[i], keyDataList[i + 1])) return e;
  return batch->Write();
}

Result<Bytes> assetTable::Read(ByteView key) {
  if (!st_) return errNoTable();
  if (grouping_ && !pending_.empty()) {
    auto it = pending_.find(Bytes(key.begin(), key.end()));
    if (it != pending_.end()) {
      // A gathered delete answers as not found without asking the table, which may still hold the
      // old record until Flush.
      if (!it->second) return util::cerrors::New(util::cerrors::E_DB_NotFound);
      return *it->second;
    }
  }
  return st_->Read(key);
}

Error assetTable::Delete(ByteView key) {
  if (!st_) return errNoTable();
  if (grouping_) {
    pending_[Bytes(key.begin(), key.end())] = std::nullopt;
    return {};
  }
  return st_->Del(key);
}

// The group ends before anything can fail, so after a batch error grouping is off, the gathered
// operations are gone, and the caller has to repeat them after a new Begin. Operations are applied
// in key order rather than call order, which gives the same result because the map keeps one
// outcome per key.
Error assetTable::Flush() {
  grouping_ = false;
  if (pending_.empty()) return {};
  if (!st_) return errNoTable();
  auto batch = st_->NewBatch();
  for (const auto& [k, v] : pending_) {
    Error e = v ? batch->Put(k, *v) : batch->Delete(k);
    if (e) {
      pending_.clear();
      return e;
    }
  }
  Error e = batch->Write();
  pending_.clear();
  return e;
}

// ---------------------------------------------------------------------------
// Object trie

Result<Bytes> assetStorageMptTraits::MarshalNodeData(const AssetObjectId&, R, Arg&, const std::optional<Value>& v) {
  // A leaf can be missing in two ways: an empty optional, or an optional that holds a null
  // pointer.
  if (!v || !*v) return errNodeDataNotAssetObject();
  return (*v)->Encode();
}

Result<std::optional<ObjectPtr>> assetStorageMptTraits::UnmarshalNodeData(const AssetObjectId&, R, Arg&,
                                                                          ByteView bin) {
  auto obj = std::make_shared<AssetObject>();
  types::BytesReader r(bin);
  types::byteCopyReader copying(r);
  if (Error e = obj->read(copying)) return e;
  // The digest of the stored bytes serves as the record's hash, so GetNodeDataHash need not encode
  // a loaded object again.
  obj->Hash = types::GetDigest(bin);
  return std::optional<ObjectPtr>(std::move(obj));
}

Digest assetStorageMptTraits::GetNodeDataHash(const std::optional<Value>& v, R, Arg&) {
  if (!v || !*v) return Digest{};
  AssetObject& o = **v;
  // The hash is stored through the shared pointer, so other holders of the object see it too. If
  // MakeHash fails it stays blank and the next call tries again.
  if (o.Hash.IsBlank()) {
    auto h = o.MakeHash();
    o.Hash = h.ok() ? *h : Digest{};
  }
  return o.Hash;
}

Error assetStorageMptTraits::WriteToStorage(const R*, const std::vector<Bytes>& keyDataList, Arg& arg) {
  if (!arg) return errNoTable();
  return arg->Write(keyDataList);
}

Result<Bytes> assetStorageMptTraits::ReadFromStorage(const R*, ByteView key, Arg& arg) {
  if (!arg) return errNoTable();
  return arg->Read(key);
}

Error assetStorageMptTraits::DeleteFromStorage(const R*, ByteView key, Arg& arg) {
  if (!arg) return errNoTable();
  return arg->Delete(key);
}

// ---------------------------------------------------------------------------
// Statistics trie

Result<Bytes> assetStatsMptTraits::MarshalNodeData(const AssetId&, R, Arg&, const std::optional<Value>& v) {
  if (!v || !*v) return errNodeDataNotAssetObject();
  return (*v)->Encode();
}

Result<std::optional<StatsPtr>> assetStatsMptTraits::UnmarshalNodeData(const AssetId&, R, Arg&, ByteView bin) {
  auto v = std::make_shared<assetStatsValue>();
  if (Error e = v->Decode(bin)) return e;
  return std::optional<StatsPtr>(std::move(v));
}

Digest assetStatsMptTraits::GetNodeDataHash(const std::optional<Value>& v, R, Arg&) {
  if (!v || !*v) return Digest{};
  // MakeHash leaves its result in hash, so the return value is not needed here.
  if ((*v)->hash.IsBlank()) (*v)->MakeHash();
  return (*v)->hash;
}

Error assetStatsMptTraits::WriteToStorage(const R*, const std::vector<Bytes>& keyDataList, Arg& arg) {
  if (!arg) return Error::Text("hashKey not found");
  for (size_t i = 0; i + 1 < keyDataList.size(); i += 2) (*arg)[hashOfKey(keyDataList[i])] = keyDataList[i + 1];
  return {};
}

Result<Bytes> assetStatsMptTraits::ReadFromStorage(const R*, ByteView key, Arg& arg) {
  if (arg) {
    auto it = arg->find(hashOfKey(key));
    if (it != arg->end()) return it->second;
  }
  // A null map and an absent key give the same error.
  return Error::Text("hashKey not found");
}

Error assetStatsMptTraits::DeleteFromStorage(const R*, ByteView key, Arg& arg) {
  // Deleting an absent key, or deleting without a map, counts as success.
  if (arg) arg->erase(hashOfKey(key));
  return {};
}

}  // namespace qc::ledger::assetstorage
