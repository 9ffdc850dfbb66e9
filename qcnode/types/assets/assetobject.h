// Room types/assets: asset ids and objects (this header), the Merkle trees and
// proofs (merkle.h), the token lists and the token block of a transaction
// (tokenlist.h) and the data-trade summaries (datatradesummary.h). Of types it
// includes only types/core. Its names sit in the inline namespace
// qc::types::assets (users write qc::types::MerkleTree). Plain values, owned
// by their creator.
//
// Asset ids, asset objects and the lists asset transactions carry.
//
// AssetId (24 bytes, address-shaped; byte 23 is class 7 for fixed-amount
// assets, 8 otherwise) and AssetObjectId (32 bytes) are derived from the
// creating account, transaction height and type or index. An AssetObject is
// written as Version, ObjectId, Type, AssetId, Operator, Amount, MetaData;
// its transaction form adds Hash. All asset list counts are 16-bit; readers
// check counts against the bytes left before allocating.
//
// Plain values used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"

namespace qc::types::inline assets {

inline constexpr uint32_t assetObjectVersion = 1;
inline constexpr size_t assetObjectTypeMaxSize = 48;
inline constexpr size_t assetObjectMetaDataMaxSize = 2048;
inline constexpr size_t assetIdClassOffset = 23;
inline constexpr std::string_view assetIdKeyID = "QuarnChain AssetId v1.00";
inline constexpr std::string_view assetObjectKeyID = "QuarnChain AssetObject v1.00";
// Smallest written sizes, used to bound counts read from input.
inline constexpr uint64_t AssetObjectMinSize = 90;
inline constexpr uint64_t AssetAmountPairMinSize = 26;
inline constexpr uint64_t AssetObjectInfoMinSize = 34;
inline constexpr uint64_t AssetTransferInfoMinSize = AssetObjectMinSize + DigestSize + 4;

struct AssetId : std::array<uint8_t, 24>, core::detail::DigestOps<AssetId> {
  bool operator==(const AssetId&) const = default;
  auto operator<=>(const AssetId&) const = default;
  Address ToAddress() const;
  std::string EncodeToString() const;
  // On error the id is left unchanged.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
  Error UnmarshalJSON(std::string_view data);
};

struct AssetObjectId : std::array<uint8_t, 32>, core::detail::DigestOps<AssetObjectId> {
  bool operator==(const AssetObjectId&) const = default;
  auto operator<=>(const AssetObjectId&) const = default;
  Digest ToDigest() const;
  std::string EncodeToString() const;
  // On error the id is left unchanged.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
  Error UnmarshalJSON(std::string_view data);
};

AssetObjectId getAssetObjectId(const Address& addr, TxHeight txHeight, uint32_t index);
AssetId getAssetId(const Address& addr, TxHeight txHeight, std::string_view objectType, bool fixedAmount);

struct AssetObject {
  uint32_t Version = assetObjectVersion;
  std::string Type;
  ::qc::types::AssetId AssetId{};
  AssetObjectId ObjectId{};
  Currency Amount;
  Address Operator{};
  BinData MetaData;
  Digest Hash{};

  const AssetObjectId& GetId() const { return ObjectId; }
  const std::string& GetType() const { return Type; }
  uint32_t GetVersion() const { return Version; }
  const Address& GetCreator() const { return Operator; }
  const BinData& GetMetaData() const { return MetaData; }

  // The written form (without Hash) and the transaction form (with Hash).
  Error write(Writer& w) const;
  Error read(ByteReader& r);
  Error TxWrite(Writer& w, bool readable = false) const;
  Error TxRead(ByteReader& r);
  Result<Bytes> Encode() const;
  Error Decode(ByteView b);
  // BLAKE2b-256 of Encode(); the stored Hash plays no part.
  Result<Digest> MakeHash() const;
  AssetObject Copy() const { return *this; }
  Result<std::string> EncodeJSON() const;
  Error DecodeJSON(std::string_view b);
};

struct AssetAmountPair {
  ::qc::types::AssetId AssetId{};
  Currency Amount;
  Error Write(Writer& w) const { return BinaryWrites(w, AssetId, Amount); }
  Error Read(ByteReader& r) { return BinaryReads(r, AssetId, Amount); }
  bool operator==(const AssetAmountPair& o) const { return AssetId == o.AssetId && Amount == o.Amount; }
};

struct AssetAmounts : std::vector<AssetAmountPair> {
  using std::vector<AssetAmountPair>::vector;
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

struct AssetObjectInfo {
  AssetObjectId ObjectId{};
  Currency Amount;
  Error write(Writer& w) const { return BinaryWrites(w, ObjectId, Amount); }
  Error read(ByteReader& r) { return BinaryReads(r, ObjectId, Amount); }
  bool operator==(const AssetObjectInfo& o) const { return ObjectId == o.ObjectId && Amount == o.Amount; }
};

struct AssetTransferInfo {
  std::shared_ptr<AssetObject> TargetObject;
  std::vector<AssetObjectInfo> InsertObjects;
  std::vector<AssetObjectInfo> RemoveObjects;
  Error write(Writer& w) const;
  Error read(ByteReader& r);
};

struct AssetTransferList : std::vector<AssetTransferInfo> {
  Error write(Writer& w) const;
  Error read(ByteReader& r);
  AssetAmounts ExtractAs() const;
};

struct AssetProofObjects {
  std::vector<std::shared_ptr<AssetObject>> Objects;
  std::shared_ptr<MerkleProofMulti> AssetProof;
  // With objects but no proof, an empty proof is written so that the form
  // stays readable.
  Error Writev(Writer& w) const;
  Error Write(Writer& w) const { return Writev(w); }
  Error Read(ByteReader& r);
};

}  // namespace qc::types::assets
