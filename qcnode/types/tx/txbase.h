// Transaction header and the small records that name a transaction.
//
// TxBase is the header every transaction record starts with: kind, height in
// the account's chain, previous link, jump link, round and time stamp. Its
// stored form is 44 bytes (76 with a jump link); its hash form leaves out
// round and time stamp (38 or 70 bytes). A header keeps JumpLink present
// exactly when JumpDist is not 0; writing refuses a header that breaks this,
// because the reader decides by JumpDist.
//
// TxData is the interface of every transaction record (a header plus a body
// and a signature holder); records are owned through TxPtr. The cached signed
// hash lives in the header and is dropped by read, ClearHashCache and
// SetTimeStamp. Records take no locks: one thread changes a record at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::types::inline core {
struct FlexSignature;
}  // namespace qc::types::core

namespace qc::types::inline keys {
struct VSign;
}  // namespace qc::types::keys

namespace qc::types::inline tx {

struct TxJsonObject;

using TxType = int8_t;

inline constexpr uint8_t TxJumpDistBase = 10;
inline constexpr size_t TxKeySize = 28;
inline constexpr size_t TxBaseStoredSize = 44;
inline constexpr size_t TxBaseHashSize = 38;

// The header of a transaction record.
struct TxBase {
  TxType Type = 0;
  TxHeight Height = 0;
  Digest PrevLink{};
  uint8_t JumpDist = 0;
  std::shared_ptr<Digest> JumpLink;  // present exactly when JumpDist != 0
  TxRoundNum Round = 0;
  ::qc::types::TimeStamp TimeStamp = 0;

  TxBase* GetBaseInfo() { return this; }
  const TxBase* GetBaseInfo() const { return this; }
  void ClearHashCache() const { txCacheHash.reset(); }
  void SetTimeStamp(TxRoundNum round, ::qc::types::TimeStamp timeStamp) {
    Round = round;
    TimeStamp = timeStamp;
    ClearHashCache();
  }
  // The stored form (readable) or the hash form; refuses a header whose
  // JumpLink presence does not match JumpDist.
  Error write(Writer& w, bool readable) const;
  // Reads the stored form; drops the cached hash first.
  Error read(ByteReader& r);

  // The cached signed hash (shared by copies made by the factory).
  mutable std::shared_ptr<const Digest> txCacheHash;
};

// The interface of every transaction record. A record is a header with a
// body; GetSignature and GetVSignature name its signature (never both).
class TxData : public TxBase {
 public:
  TxData() = default;
  TxData(const TxData&) = default;
  TxData& operator=(const TxData&) = default;
  virtual ~TxData() = default;

  virtual FlexSignature* GetSignature() { return nullptr; }
  virtual VSign* GetVSignature() { return nullptr; }
  const FlexSignature* GetSignature() const { return const_cast<TxData*>(this)->GetSignature(); }
  const VSign* GetVSignature() const { return const_cast<TxData*>(this)->GetVSignature(); }

  // The body in its stored form.
  virtual Error read(ByteReader& r) = 0;
  // The body: stored form when readable, else the hash form.
  virtual Error write(Writer& w, bool readable) const = 0;
  // A copy of the whole record (header and cached-hash reference included).
  virtual std::shared_ptr<TxData> Clone() const = 0;
  // The body's and the holder's JSON members, appended to / read from the
  // transaction's JSON object (defined where the JSON forms are made,
  // types/tx/txjson.cpp).
  virtual void bodyToJson(TxJsonObject& obj) const = 0;
  virtual Error bodyFromJson(const TxJsonObject& obj) = 0;

  TxBase& Base() { return *this; }
  const TxBase& Base() const { return *this; }
};

using TxPtr = std::shared_ptr<TxData>;

// Height digests: the 4-byte big-endian height, then 28 zero bytes.
Digest GetDigest(TxHeight h);
Digest GetDigest(BlockHeight h);
using core::GetDigest;  // of bytes
inline std::string TxHeightString(TxHeight h) { return std::to_string(h); }

// Names a lead transaction: its account, height and the first 8 bytes of
// its link hash. 36 bytes.
struct RefTxInfo {
  Address RefAddr{};
  TxHeight RefIndex = 0;
  ShortDigest RefLink{};
  QC_FIELDS(RefAddr, RefIndex, RefLink)
  bool operator==(const RefTxInfo&) const = default;
  // JSON keys Addr, Index, Link.
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
};
int Compare(const RefTxInfo& a, const RefTxInfo& b);

// Key of the ledger's transaction tables (28 bytes).
struct TxKey {
  Address Owner{};
  TxHeight Height = 0;
  QC_FIELDS(Owner, Height)
  Error Write(Writer& w) const { return BinaryWrites(w, Owner, Height); }
  Error Read(ByteReader& r) { return BinaryReads(r, Owner, Height); }
  bool operator==(const TxKey&) const = default;
};
// Owner bytes, then height.
int Compare(const TxKey& key, const TxKey& a);
inline bool TxKeyLess(const TxKey& a, const TxKey& b) { return Compare(a, b) < 0; }

// Key of the proposed-transaction tables (32 bytes).
struct TxKeyNRound {
  Address Owner{};
  TxHeight Height = 0;
  RoundNum Round = 0;
  QC_FIELDS(Owner, Height, Round)
  Error Write(Writer& w) const { return BinaryWrites(w, Owner, Height, Round); }
  Error Read(ByteReader& r) { return BinaryReads(r, Owner, Height, Round); }
  bool operator==(const TxKeyNRound&) const = default;
};

struct TxKeyHeightHash {
  TxHeight Height = 0;
  Digest Hash{};
};
bool TxKeyHeightHashLess(const TxKeyHeightHash& a, const TxKeyHeightHash& b);

}  // namespace qc::types::tx
