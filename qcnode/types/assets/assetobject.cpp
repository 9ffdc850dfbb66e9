/*
 * Derives asset ids by hashing, and turns asset objects and the lists that carry them into binary
 * form and JSON and back. AssetObject::write and read hold the shared field order; Encode,
 * MakeHash, the transaction form and the proof objects build on them. List writers put a 16-bit
 * count ahead of the entries, and list readers compare it with the bytes left before they make
 * room. The written form leaves out Hash, so reading proof objects computes it anew.
 */
#include "types/assets/assetobject.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "types/core/addresscodec.h"

namespace qc::types::inline assets {

namespace {

ByteView keyBytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Error writeCount16(Writer& w, size_t n) {
  // Checked before the cast, since 65536 would otherwise be written as 0 and the entries after it
  // misread.
  if (n > 0xFFFF) return Error::Text("asset list: more than 65535 entries");
  return BinaryWrites(w, static_cast<uint16_t>(n));
}

Error readCount16(ByteReader& r, uint16_t& n, uint64_t minSize) {
  if (Error err = BinaryReads(r, n)) return err;
  // The entries need at least n times minSize bytes. With minSize 26 and n 3, fewer than 78 bytes
  // left is an error, so a short input cannot cause a large allocation.
  return CheckListCount(r, n, minSize);
}

}  // namespace

// --- ids

Address AssetId::ToAddress() const {
  Address a;
  std::memcpy(a.data(), data(), 24);
  return a;
}

std::string AssetId::EncodeToString() const { return EncodeAddressFromBytes(*this); }

Error AssetId::DecodeFromString(std::string_view str) {
  Address a;
  // Decoding goes to a local address first, so a failure returns before the id is touched.
  if (Error err = DecodeAddress(str, a)) return err;
  std::memcpy(data(), a.data(), 24);
  return {};
}

Error AssetId::UnmarshalJSON(std::string_view data) { return DecodeFromString(StripQuotes(data)); }

Digest AssetObjectId::ToDigest() const {
  Digest d;
  std::memcpy(d.data(), data(), 32);
  return d;
}

std::string AssetObjectId::EncodeToString() const { return EncodeBase64(*this); }

Error AssetObjectId::DecodeFromString(std::string_view str) {
  Digest d = ToDigest();
  if (Error err = d.DecodeFromString(str)) return err;
  std::memcpy(data(), d.data(), 32);
  return {};
}

Error AssetObjectId::UnmarshalJSON(std::string_view data) { return DecodeFromString(StripQuotes(data)); }

// index tells apart objects of one account at one height. The key text closes the hashed bytes and
// keeps these digests apart from those of getAssetId.
AssetObjectId getAssetObjectId(const Address& addr, TxHeight txHeight, uint32_t index) {
  Buffer b(64);
  (void)BinaryWrites(b, addr, txHeight, index);
  (void)b.Write(keyBytes(assetObjectKeyID));
  const Digest d = GetDigest(b.View());
  AssetObjectId id;
  std::memcpy(id.data(), d.data(), 32);
  return id;
}

AssetId getAssetId(const Address& addr, TxHeight txHeight, std::string_view objectType, bool fixedAmount) {
  Buffer b(64);
  (void)BinaryWrites(b, addr, txHeight, objectType);
  (void)b.Write(keyBytes(assetIdKeyID));
  const Digest d = GetDigest(b.View());
  AssetId id;
  std::memcpy(id.data(), d.data(), 24);
  // Byte 23 of the digest is overwritten by the class, so 23 bytes come from the hash and the ids
  // for fixed and other amounts differ in this byte alone. This must follow the memcpy, which
  // would erase it.
  id[assetIdClassOffset] = fixedAmount ? AccountClass_AssetNFT : AccountClass_AssetToken;
  return id;
}

// --- asset object

Error AssetObject::write(Writer& w) const {
  return BinaryWrites(w, Version, ObjectId, Type, AssetId, Operator, Amount, MetaData);
}

Error AssetObject::read(ByteReader& r) {
  return BinaryReads(r, Version, ObjectId, Type, AssetId, Operator, Amount, MetaData);
}

Error AssetObject::TxWrite(Writer& w, bool) const {
  if (Error err = write(w)) return err;
  return BinaryWrites(w, Hash);
}

Error AssetObject::TxRead(ByteReader& r) {
  if (Error err = read(r)) return err;
  return BinaryReads(r, Hash);
}

Result<Bytes> AssetObject::Encode() const {
  Buffer b;
  if (Error err = write(b)) return err;
  return b.Take();
}

Error AssetObject::Decode(ByteView b) {
  BytesReader r(b);
  return read(r);
}

Result<Digest> AssetObject::MakeHash() const {
  auto enc = Encode();
  if (!enc.ok()) return enc.error();
  return GetDigest(*enc);
}

Result<std::string> AssetObject::EncodeJSON() const {
  // The text is joined by hand to keep this key order, as nlohmann::json sorts the keys of an
  // object by default. Type goes through dump for escaping, with the replace handler because the
  // default one throws on bytes that are not UTF-8.
  std::string s = "{\"Version\":" + std::to_string(Version) + ",\"Type\":" + nlohmann::json(Type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                  ",\"AssetId\":" + AssetId.MarshalJSON() + ",\"ObjectId\":" + ObjectId.MarshalJSON() +
                  ",\"Amount\":" + Amount.MarshalJSON() + ",\"Operator\":" + Operator.MarshalJSON() +
                  ",\"MetaData\":" + MetaData.MarshalJSON() + ",\"Hash\":" + Hash.MarshalJSON() + "}";
  return s;
}

Error AssetObject::DecodeJSON(std::string_view b) {
  nlohmann::json j = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Text("invalid JSON for an asset object");
  // Fields gather in a local object that replaces this one only at the end. An error leaves this
  // object as it was, and an absent key gives the default, not the old value.
  AssetObject o;
  auto text = [&](const char* key, auto& dst) -> Error {
    auto it = j.find(key);
    if (it == j.end()) return {};
    return dst.UnmarshalJSON(it->is_string() ? it->template get<std::string>() : it->dump());
  };
  if (auto it = j.find("Version"); it != j.end()) {
    // Rejects -1, 1.5 and quoted numbers by kind and 4294967296 by range, before the cast to 32
    // bits could cut it.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) return Error::Text("invalid asset object Version");
    o.Version = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (auto it = j.find("Type"); it != j.end()) {
    if (!it->is_string()) return Error::Text("invalid asset object Type");
    o.Type = it->get<std::string>();
  }
  if (Error err = text("AssetId", o.AssetId)) return err;
  if (Error err = text("ObjectId", o.ObjectId)) return err;
  if (Error err = text("Amount", o.Amount)) return err;
  if (Error err = text("Operator", o.Operator)) return err;
  if (Error err = text("MetaData", o.MetaData)) return err;
  if (Error err = text("Hash", o.Hash)) return err;
  *this = std::move(o);
  return {};
}

// --- lists

Error AssetAmounts::Write(Writer& w) const {
  if (Error err = writeCount16(w, size())) return err;
  for (const auto& p : *this)
    if (Error err = p.Write(w)) return err;
  return {};
}

Error AssetAmounts::Read(ByteReader& r) {
  clear();
  uint16_t n = 0;
  if (Error err = readCount16(r, n, AssetAmountPairMinSize)) return err;
  resize(n);
  for (auto& p : *this)
    if (Error err = p.Read(r)) return err;
  return {};
}

namespace {
Error readInfos(ByteReader& r, std::vector<AssetObjectInfo>& list, uint16_t n) {
  list.clear();
  if (Error err = CheckListCount(r, n, AssetObjectInfoMinSize)) return err;
  list.resize(n);
  for (auto& e : list)
    if (Error err = e.read(r)) return err;
  return {};
}
}  // namespace

Error AssetTransferInfo::write(Writer& w) const {
  // The form has no mark for an absent object, so a null one is refused before anything is
  // written.
  if (!TargetObject) return ErrNilValue("AssetTransferInfo.TargetObject");
  if (Error err = TargetObject->TxWrite(w)) return err;
  if (Error err = writeCount16(w, InsertObjects.size())) return err;
  if (Error err = writeCount16(w, RemoveObjects.size())) return err;
  for (const auto& e : InsertObjects)
    if (Error err = e.write(w)) return err;
  for (const auto& e : RemoveObjects)
    if (Error err = e.write(w)) return err;
  return {};
}

Error AssetTransferInfo::read(ByteReader& r) {
  TargetObject = std::make_shared<AssetObject>();
  if (Error err = TargetObject->TxRead(r)) return err;
  uint16_t ni = 0, nr = 0;
  if (Error err = BinaryReads(r, ni, nr)) return err;
  // Bounds both lists together before either is allocated: counts of 2 and 1 need at least 3 * 34
  // = 102 bytes.
  if (Error err = CheckListCount(r, uint64_t{ni} + nr, AssetObjectInfoMinSize)) return err;
  if (Error err = readInfos(r, InsertObjects, ni)) return err;
  return readInfos(r, RemoveObjects, nr);
}

Error AssetTransferList::write(Writer& w) const {
  if (Error err = writeCount16(w, size())) return err;
  for (const auto& t : *this)
    if (Error err = t.write(w)) return err;
  return {};
}

Error AssetTransferList::read(ByteReader& r) {
  clear();
  uint16_t n = 0;
  if (Error err = readCount16(r, n, AssetTransferInfoMinSize)) return err;
  // Entries are read into a local vector and moved over at the end, so a failed read leaves this
  // list empty.
  std::vector<AssetTransferInfo> list(n);
  for (auto& t : list)
    if (Error err = t.read(r)) return err;
  assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return {};
}

AssetAmounts AssetTransferList::ExtractAs() const {
  // Transfers without a target are passed over and equal asset ids are not merged, so positions
  // need not match those in this list.
  AssetAmounts out;
  for (const auto& t : *this)
    if (t.TargetObject) out.push_back(AssetAmountPair{t.TargetObject->AssetId, t.TargetObject->Amount});
  return out;
}

Error AssetProofObjects::Writev(Writer& w) const {
  if (Error err = writeCount16(w, Objects.size())) return err;
  // With no objects the form is the two count bytes alone, even if AssetProof is set; Read stops
  // at the same point.
  if (Objects.empty()) return {};
  for (const auto& o : Objects) {
    if (!o) return ErrNilValue("AssetProofObjects.Objects");
    if (Error err = o->write(w)) return err;
  }
  if (AssetProof) return AssetProof->Write(w);
  return MerkleProofMulti().Write(w);
}

Error AssetProofObjects::Read(ByteReader& r) {
  Objects.clear();
  AssetProof.reset();
  uint16_t n = 0;
  if (Error err = readCount16(r, n, AssetObjectMinSize)) return err;
  if (n == 0) return {};
  Objects.resize(n);
  for (auto& o : Objects) {
    o = std::make_shared<AssetObject>();
    if (Error err = o->read(r)) return err;
    // MakeHash works on the fields just read, so Hash matches them without having been sent.
    auto h = o->MakeHash();
    if (!h.ok()) return h.error();
    o->Hash = *h;
  }
  AssetProof = std::make_shared<MerkleProofMulti>();
  return AssetProof->Read(r);
}

}  // namespace qc::types::assets
