// VM transactions: the records a VM engine appends to a contract account's
// chain when it activates a native contract transaction (an open or a call).
//
// A record is a head (VmTxBase: kind, previous link, jump link, round and the
// reference to the transaction executed just before), the execution result
// (Core, a types::VmTxState whose Height is the record's position in its
// chain) and the fields of its kind. Two kinds exist:
//   0 VmTxActivateOpenContract  FuelLimit, Addr, SysType, BakedCode
//   1 VmTxActivateCallContract  FuelLimit, Func, ArgData
//
// Stored and wire form (WriteVmTx / ReadVmTx), big-endian, no length around
// it: Type (1, signed), PrevLink (32), JumpDist (1), PrevExecutedTxLink
// (RefAddr 24, RefIndex 4, RefLink 8), Round (4), JumpLink (32, only when
// JumpDist is not 0), Core (VmTxState::Write), then the kind's fields.
// A head with JumpDist 0 is 74 bytes, with a jump link 106.
//
// Hash form: the head without Round (JumpLink when present), the kind's
// fields, and Round only when signing (withSign). Hashes (B = BLAKE2b-256):
//   vm tx hash  = B( B(hash form) ‖ B(core hash form) )
//   signed hash = vm tx hash with Round
//   link hash   = B( B( B(height digest ‖ signed hash) ‖ PrevLink ) [‖ JumpLink] )
// The link hash is what the next record stores as PrevLink and what jump
// links point to.
//
// Records are built mutable by their creator, get their jump link, and are
// then shared read-only (VmTxPtr); nobody changes a shared record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::vmtypes {

using types::Address;
using types::BinData;
using types::ByteReader;
using types::Currency;
using types::Digest;
using types::MerkleProof;
using types::RefTxInfo;
using types::TxHeight;
using types::TxRoundNum;
using types::VmTxState;
using types::Writer;

using VmTxType = int8_t;
inline constexpr VmTxType VMTX_ACTIVATE_OPEN_CONTRACT = 0;
inline constexpr VmTxType VMTX_ACTIVATE_CALL_CONTRACT = 1;
inline constexpr VmTxType VMTX_LEGACY_TYPE = 2;

// The head's written size without and with a jump link.
inline constexpr size_t VmTxBaseSize = 74;
inline constexpr size_t VmTxBaseWithJumpSize = 106;

// "VMTX_ACTIVATE_OPEN_CONTRACT", "VMTX_ACTIVATE_CALL_CONTRACT",
// "VMTX_LEGACY_TYPE"; "Unknown TX type" for any other value.
std::string VmTxTypeString(VmTxType t);
// The name as a JSON string.
std::string MarshalVmTxTypeJSON(VmTxType t);
// Drops every double quote and looks the rest up among the three names;
// anything else is error 76 "unknown tx type" and leaves `t` unchanged.
Error UnmarshalVmTxTypeJSON(std::string_view data, VmTxType& t);

struct VmTxBase {
  VmTxType Type = 0;
  Digest PrevLink{};
  uint8_t JumpDist = 0;
  std::optional<Digest> JumpLink;  // present exactly when JumpDist != 0
  TxRoundNum Round = 0;
  RefTxInfo PrevExecutedTxLink;

  const Digest* GetJumpLink() const { return JumpLink ? &*JumpLink : nullptr; }
  // The stored head; refuses a head whose JumpLink presence does not match
  // JumpDist (the reader decides by JumpDist).
  Error write(Writer& w) const;
  // The head of the hash form (no Round).
  Error writeForHash(Writer& w) const;
  Error read(ByteReader& r);
};

// One VM transaction, of either kind.
class VmTxData {
 public:
  VmTxData() = default;
  VmTxData(const VmTxData&) = default;
  VmTxData& operator=(const VmTxData&) = default;
  virtual ~VmTxData() = default;

  VmTxBase& GetBaseInfo() { return base_; }
  const VmTxBase& GetBaseInfo() const { return base_; }
  VmTxState& GetCore() { return core_; }
  const VmTxState& GetCore() const { return core_; }
  TxHeight Height() const { return core_.Height; }

  // The kind's own fields (after Core in the stored form).
  virtual Error read(ByteReader& r) = 0;
  // The kind's own fields; `readable` does not change what is written.
  virtual Error write(Writer& w, bool readable) const = 0;
  virtual std::shared_ptr<VmTxData> Clone() const = 0;

 protected:
  VmTxBase base_;
  VmTxState core_;
};

using VmTxPtr = std::shared_ptr<const VmTxData>;
using VmTxMutPtr = std::shared_ptr<VmTxData>;

class VmTxActivateOpenContract final : public VmTxData {
 public:
  Currency FuelLimit;
  Address Addr{};
  BinData SysType;
  BinData BakedCode;

  Error read(ByteReader& r) override;
  Error write(Writer& w, bool readable) const override;
  std::shared_ptr<VmTxData> Clone() const override { return std::make_shared<VmTxActivateOpenContract>(*this); }
};

class VmTxActivateCallContract final : public VmTxData {
 public:
  Currency FuelLimit;
  BinData Func;
  BinData ArgData;

  Error read(ByteReader& r) override;
  Error write(Writer& w, bool readable) const override;
  std::shared_ptr<VmTxData> Clone() const override { return std::make_shared<VmTxActivateCallContract>(*this); }
};

// The empty record of the head's kind holding the head; none for a kind other
// than 0 and 1.
VmTxMutPtr CreateVmTxData(const VmTxBase& base);

// The stored and wire form.
Error WriteVmTx(const VmTxData& tx, Writer& w);
// Reads one record; error 76 "unknown tx type" for a kind other than 0 and 1,
// the codec's error for short or malformed input. No record on failure.
std::pair<VmTxPtr, Error> ReadVmTx(ByteReader& r);
// The stored form as bytes.
Result<types::Bytes> VmTxBytes(const VmTxData& tx);

// The hash form (head without Round, kind fields, Round when withSign).
Error writeVmTxForHash(Writer& w, const VmTxData& tx, bool withSign);
// B(B(hash form) ‖ core hash); the blank digest when a form cannot be written.
Digest calculateVmTxHash(const VmTxData& tx, bool withSign);

// The signed hash; with addHeight B(height, 4 bytes big-endian ‖ signed hash).
Digest CalculateSignedVmTxHash(const VmTxData& tx, bool addHeight);
// The link hash built from its parts.
Digest CombineVmTxHashElements(const Digest& signedHash, TxHeight height, const Digest& prevLink, const Digest* jumpLink);
// The link hash; the blank digest for an absent record.
Digest CalculateVmTxLinkHash(const VmTxData* tx);
inline Digest CalculateVmTxLinkHash(const VmTxPtr& tx) { return CalculateVmTxLinkHash(tx.get()); }

// Appends the step that turns the core hash into calculateVmTxHash(tx,
// withSign): B(hash form) on the left. A failed write leaves the proof as it
// was and is returned.
Error GenerateProofFromCoreHash(MerkleProof& proof, const VmTxData& tx, bool withSign);
// Appends the steps that turn a signed hash into the link hash: the height
// digest on the left, the previous link and (when given) the jump link on the
// right.
void GenerateProofFromVmTxHash(MerkleProof& proof, TxHeight height, const Digest& prevLink, const Digest* jumpLink);

// Same kind, round, equal cores and equal hash forms without Round; two
// absent records are the same.
bool IsSameVmTx(const VmTxData* a, const VmTxData* b);

// Readers of the result state.
std::pair<bool, Currency> GetBalanceFromVmTx(const VmTxData* tx);
std::optional<Digest> GetContractStateHashFromVmTx(const VmTxData* tx);
void EnumTokenBalancesFromVmTx(const VmTxData* tx, const std::function<bool(const types::TokenID&, const Currency&)>& cb);

}  // namespace qc::vmengine::evmengine::vmtypes
