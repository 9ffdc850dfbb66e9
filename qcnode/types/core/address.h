// Room types/core: the values every part of the node shares: the binary codec
// (codec.h) and the feature switches (switches.h), rounds and time (round.h),
// Currency (currency.h), digests (digest.h), addresses and their text forms
// (this header, addresscodec.h), the flexible keys (flexkey.h) and the chain's
// constants (constants.h). It includes no other room of types. Its names sit
// in the inline namespace qc::types::core, so users write qc::types::Address;
// a class of it declared ahead elsewhere is declared in that namespace. Plain
// values and functions, owned by whoever holds them.
//
// Account addresses and token identifiers.
//
// Address (24 bytes): bytes 0..19 the key part (KeyAddress), bytes 20..22
// the creation hour (ATU) little-endian, each byte added modulo 256 to
// address byte 0, 1 or 2, byte 23 the account class. TokenID has the same
// shape and text form. All are plain values ordered bytewise; their text form
// is the 42-character checksummed base32 (addresscodec.h).
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/rand/rand.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::types::inline core {

inline constexpr size_t AddressSize = 24;
inline constexpr size_t KeyAddressSize = 20;
inline constexpr size_t AddressHashSize = 20;
inline constexpr size_t TokenIDSize = 24;
inline constexpr size_t addressHashOffset = 0;
inline constexpr size_t addressHashEnd = 20;
inline constexpr size_t addressATUOffset = 20;
inline constexpr size_t addressATUEnd = 23;
inline constexpr size_t AgeTimeUnitSize = 3;
inline constexpr size_t addressClassOffset = 23;
inline constexpr size_t AccountClassSize = 1;

// Whole hours since TIME_ORIGIN (age-time units); an address keeps the low 24 bits.
using AgeTimeUnitNum = uint32_t;
inline constexpr TimeDuration AgeTimeUnit = TimeHour;

using AccountClass = uint8_t;
inline constexpr AccountClass AccountClass_User = 0;
inline constexpr AccountClass AccountClass_Synthetic = 1;
inline constexpr AccountClass AccountClass_Contract = 2;
inline constexpr AccountClass AccountClass_VmEngine = 3;
inline constexpr AccountClass AccountClass_UserToken = 4;
inline constexpr AccountClass AccountClass_ContractToken = 5;
inline constexpr AccountClass AccountClass_Observer = 6;
inline constexpr AccountClass AccountClass_AssetNFT = 7;
inline constexpr AccountClass AccountClass_AssetToken = 8;
inline constexpr int Max_AccountClass = 9;

// Hours from TIME_ORIGIN to GetNow() (truncated), and to a given time.
AgeTimeUnitNum GetCurrentATU();
AgeTimeUnitNum GetATUFromTime(WallTime t);
// The low 24 bits, least significant byte first, and back.
std::array<uint8_t, 3> AsBytes(AgeTimeUnitNum atu);
AgeTimeUnitNum MakeATU(const std::array<uint8_t, 3>& b);

struct Address;

namespace detail {
// Text, JSON and reference operations shared by the 24-byte identifiers.
template <class A>
struct AddressTextOps : DigestOps<A> {
  bool operator==(const AddressTextOps&) const = default;
  auto operator<=>(const AddressTextOps&) const = default;

  std::string EncodeToString() const;
  // Decodes the 42-character text; the value is all zero on failure.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
  // Removes every '"' from the raw token, then decodes.
  Error UnmarshalJSON(std::string_view data);
};
}  // namespace detail

struct KeyAddress : std::array<uint8_t, KeyAddressSize>, detail::DigestOps<KeyAddress> {
  bool operator==(const KeyAddress&) const = default;
  auto operator<=>(const KeyAddress&) const = default;

  // The key bytes with the creation hour mixed in and the class.
  Address GetAddress(AgeTimeUnitNum atu, AccountClass cls) const;
};

struct Address : std::array<uint8_t, AddressSize>, detail::AddressTextOps<Address> {
  using DigestOps<Address>::Xor;
  bool operator==(const Address&) const = default;
  auto operator<=>(const Address&) const = default;

  KeyAddress GetKeyAddress() const;
  AccountClass GetClass() const { return (*this)[addressClassOffset]; }
  // The creation hour modulo 2^24.
  AgeTimeUnitNum GetATU() const;
  // Bytes 20 to 23 as one big-endian word.
  uint32_t GetAttr() const;
  // Bytes 0 and 1 big-endian.
  ShardNum GetObserverShard() const;
  // True when the key part is the first 20 bytes of BLAKE2b-256 of mpk's byte form.
  bool IsCompatibleToMPkey(const FlexPublicKey* mpk) const;
  bool IsUserAddress() const { return GetClass() == AccountClass_User; }
  bool IsSyntheticAddress() const { return GetClass() == AccountClass_Synthetic; }
  bool IsContractAddress() const { return GetClass() == AccountClass_Contract; }
  bool IsVmEngineAddress() const { return GetClass() == AccountClass_VmEngine; }
  bool IsObserverAddress() const { return GetClass() == AccountClass_Observer; }
  // True when the class is below 32 and its bit is set in mask.
  bool IsMatched(uint32_t mask) const { return GetClass() < 32 && ((mask >> GetClass()) & 1) != 0; }
  // Usable from one hour before its creation hour until 840 hours after it
  // (one hour after it for synthetic and contract addresses).
  bool IsInCurrentUsableRange() const;
  // The same window around a given hour (an hour every node agrees on, such
  // as the hour of a round).
  bool IsInUsableRangeAt(AgeTimeUnitNum cur) const;
  // The last hour in which the address is still usable.
  AgeTimeUnitNum GetCreationTimeoutTime() const;
  // The 24 bytes followed by 8 zero bytes.
  Digest GetDigest() const;
  // Bytes 0 to 7.
  ShortDigest GetShortDigest() const;
  // 48 lower-case hexadecimal digits.
  std::string ToHex() const;
};

struct TokenID : std::array<uint8_t, TokenIDSize>, detail::AddressTextOps<TokenID> {
  using DigestOps<TokenID>::Xor;
  bool operator==(const TokenID&) const = default;
  auto operator<=>(const TokenID&) const = default;
};

inline int CmpAddress(const Address& a, const Address& b) { return a.Compare(b); }
inline bool AddrLess(const Address& a, const Address& b) { return a.Compare(b) < 0; }
inline bool KeyAddrLess(const KeyAddress& a, const KeyAddress& b) { return a.Compare(b) < 0; }
inline bool TokenIDLess(const TokenID& a, const TokenID& b) { return a.Compare(b) < 0; }

// The address of a new user account for the master public key (an absent
// key hashes the empty byte string).
Address NewAddress(const FlexPublicKey* mpk);
// A random address (synthetic, contract or VM engine) whose low bits of the
// first bytes carry `shard` under the mask of the shard count.
Address newSyntheticAddress(ShardNum shard, ShardNum totalShardCount, crypto::rand::IReader& rnd, AccountClass cls);

// Per class, the round before which an idle account is retireable (0: never).
struct RetireChecker {
  std::array<RoundNum, Max_AccountClass> retireRounds{};

  // (retireable, balance lost) of an account last active in lastRoundWithActivity.
  std::pair<bool, Currency> IsRetireable(const Address& addr, RoundNum lastRoundWithActivity) const;
};
RetireChecker MakeRetireChecker(RoundNum round, const std::function<RoundNum(AgeTimeUnitNum)>& getRoundFromATU);

// The labels of posted data: two heights, 8 bytes in all.
struct StoredDataInfo {
  TxHeight Label = 0;
  TxHeight PrevHeight = 0;
  QC_FIELDS(Label, PrevHeight)
  Error Writev(Writer& w) const { return BinaryWrites(w, Label, PrevHeight); }
  Error Write(Writer& w) const { return Writev(w); }
  Error Read(ByteReader& r) { return BinaryReads(r, Label, PrevHeight); }
  std::string MarshalJSON() const;
  bool operator==(const StoredDataInfo&) const = default;
};

// The address text of any 24 bytes.
std::string EncodeAddressFromBytes(ByteView b);
std::string EncodeTokenID(const TokenID& id);
// The id of the token an address issues: the address bytes with, for a
// user (class 0), byte 23 set to 4; for a contract (class 2), byte 19 set
// to 1 and byte 23 set to 5. None for any other class.
std::optional<TokenID> GetTokenIDForAddress(const Address& addr);

// Removes '"', a leading "0x" and spaces, then decodes hexadecimal digits
// into a new address (missing bytes zero, extra bytes ignored). A decoding
// failure logs "AddressFromHex failed %s" (one line of a kind in 10 s, the
// others counted) and yields none.
std::optional<Address> AddressFromHex(std::string_view hexAddr);

}  // namespace qc::types::core
