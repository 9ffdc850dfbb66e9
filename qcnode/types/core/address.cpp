/*
 * Builds 24-byte account addresses and token ids, takes them apart, and decides from their hour
 * and class whether they are usable or retireable. A new address starts from a key hash or random
 * bytes and goes through mix last, because mix adds the hour to bytes 0..2 and GetATU subtracts
 * those same bytes again. The range checks read the hour and class back from the address, while
 * RetireChecker compares rounds from a table that MakeRetireChecker fills beforehand. The base32
 * text goes through the address codec; hexadecimal text is parsed here.
 */
#include "types/core/address.h"

#include <cstring>

#include "types/core/addresscodec.h"
#include "types/core/constants.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"

namespace qc::types::inline core {

namespace detail {

template <class A>
std::string AddressTextOps<A>::EncodeToString() const {
  return EncodeAddressFromBytes(static_cast<const A&>(*this));
}

template <class A>
Error AddressTextOps<A>::DecodeFromString(std::string_view str) {
  A& self = static_cast<A&>(*this);
  // DecodeAddress takes only an Address, so a TokenID is decoded through this local. It is copied
  // even on an error: DecodeAddress zeroes its output first, so a failed decode replaces the old
  // value with zeros.
  Address a;
  Error err = DecodeAddress(str, a);
  std::memcpy(self.data(), a.data(), AddressSize);
  return err;
}

template <class A>
Error AddressTextOps<A>::UnmarshalJSON(std::string_view data) {
  return DecodeFromString(StripQuotes(data));
}

// The template bodies above are visible in this source file only, so each identifier type that
// uses them needs its own instantiation here, or other sources fail to link.
template struct AddressTextOps<Address>;
template struct AddressTextOps<TokenID>;

}  // namespace detail

AgeTimeUnitNum GetATUFromTime(WallTime t) {
  // The division below drops the part of an hour already begun: 77777 h 30 min after TIME_ORIGIN
  // gives 77777.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - TIME_ORIGIN).count();
  return static_cast<AgeTimeUnitNum>(ns / AgeTimeUnit.ns);
}

AgeTimeUnitNum GetCurrentATU() { return GetATUFromTime(GetNow()); }

// Bits 24 and up are lost: 0x7012345 becomes 45 23 01, which MakeATU turns into 0x012345.
std::array<uint8_t, 3> AsBytes(AgeTimeUnitNum atu) {
  return {static_cast<uint8_t>(atu), static_cast<uint8_t>(atu >> 8), static_cast<uint8_t>(atu >> 16)};
}

AgeTimeUnitNum MakeATU(const std::array<uint8_t, 3>& b) {
  return AgeTimeUnitNum{b[0]} | AgeTimeUnitNum{b[1]} << 8 | AgeTimeUnitNum{b[2]} << 16;
}

namespace {

// Bytes 20..22 = key bytes 0..2 plus the hour bytes; byte 23 the class.
void mix(Address& a, AgeTimeUnitNum atu, AccountClass cls) {
  const auto h = AsBytes(atu);
  // Each byte wraps on its own, with no carry into the next. Key byte 200 plus hour byte 100 is
  // 300, stored as 44; GetATU later computes 44 - 200 modulo 256 and has 100 back.
  for (size_t i = 0; i < AgeTimeUnitSize; ++i) a[addressATUOffset + i] = static_cast<uint8_t>(a[i] + h[i]);
  a[addressClassOffset] = cls;
}

Digest keyDigest(const FlexPublicKey* mpk) {
  if (mpk == nullptr) return GetDigest({});
  return GetDigest(mpk->ToBytes());
}

}  // namespace

Address KeyAddress::GetAddress(AgeTimeUnitNum atu, AccountClass cls) const {
  Address a{};
  std::memcpy(a.data(), data(), KeyAddressSize);
  mix(a, atu, cls);
  return a;
}

Address NewAddress(const FlexPublicKey* mpk) {
  const AgeTimeUnitNum atu = GetCurrentATU();
  const Digest d = keyDigest(mpk);
  Address a{};
  std::memcpy(a.data(), d.data(), AddressHashSize);
  mix(a, atu, AccountClass_User);
  return a;
}

Address newSyntheticAddress(ShardNum shard, ShardNum totalShardCount, crypto::rand::IReader& rnd, AccountClass cls) {
  // Only 19 random bytes are drawn, so byte 19 stays 0.
  Address a{};
  Error ignored;
  (void)rnd.Read(std::span<uint8_t>(a.data(), 19), ignored);
  // The smallest power of two not below the shard count, less one, is the mask: 1000 shards give
  // 1023, and a single shard gives 0, which skips the loop and leaves the bytes random.
  int32_t mask = 1;
  while (totalShardCount > mask) mask *= 2;
  mask -= 1;
  for (size_t i = 0; mask > 0 && i < AddressHashSize; ++i) {
    // The shard goes in low byte first. Shard 0x2E8 under mask 0x3FF makes byte 0 0xE8; then shard
    // 2 under mask 3 replaces the low two bits of byte 1. The shard must not exceed the mask, or
    // the sum would carry into the random bits.
    a[i] = static_cast<uint8_t>((a[i] & ~mask) + shard);
    shard /= 256;
    mask >>= 8;
  }
  // This has to follow the shard loop: the hour is added to bytes 0..2, and changing them
  // afterwards would change what GetATU returns.
  mix(a, GetCurrentATU(), cls);
  return a;
}

AgeTimeUnitNum Address::GetATU() const {
  AgeTimeUnitNum atu = 0;
  for (size_t i = 0; i < AgeTimeUnitSize; ++i) {
    // The cast brings a negative difference back into 0..255; without it the sign bits would spill
    // into the higher hour bytes.
    atu |= AgeTimeUnitNum{static_cast<uint8_t>((*this)[addressATUOffset + i] - (*this)[i])} << (8 * i);
  }
  return atu;
}

// Bytes 20..22 still have the key bytes added in, so the word does not show the plain hour.
uint32_t Address::GetAttr() const {
  return uint32_t{(*this)[20]} << 24 | uint32_t{(*this)[21]} << 16 | uint32_t{(*this)[22]} << 8 | (*this)[23];
}

// This byte order is the reverse of the one newSyntheticAddress writes, so it does not read back
// that shard.
ShardNum Address::GetObserverShard() const { return static_cast<ShardNum>(uint32_t{(*this)[0]} << 8 | (*this)[1]); }

bool Address::IsCompatibleToMPkey(const FlexPublicKey* mpk) const {
  const Digest d = keyDigest(mpk);
  // Hour and class are left out, so addresses made from one key at different hours all match it.
  return std::memcmp(d.data(), data(), AddressHashSize) == 0;
}

namespace {
// Every class other than synthetic and contract falls through to the account window, observers and
// VM engines included.
uint32_t usableWindow(AccountClass c) {
  return c == AccountClass_Synthetic   ? MinValidNewSAATUDepth
         : c == AccountClass_Contract ? MinValidNewContractATUDepth
                                       : MinValidNewAccountATUDepth;
}
}  // namespace

bool Address::IsInCurrentUsableRange() const { return IsInUsableRangeAt(GetCurrentATU()); }

bool Address::IsInUsableRangeAt(AgeTimeUnitNum cur) const {
  const uint32_t a = GetATU();
  const uint32_t w = usableWindow(GetClass());
  // Adding to the address hour avoids an unsigned difference that would wrap for an address one
  // hour ahead. A user address of hour 10000 passes from 9999 to 10840.
  if (cur > a + w) return false;
  if (a > cur + 1) return false;
  return true;
}

AgeTimeUnitNum Address::GetCreationTimeoutTime() const { return GetATU() + usableWindow(GetClass()); }

RetireChecker MakeRetireChecker(RoundNum round, const std::function<RoundNum(AgeTimeUnitNum)>& getRoundFromATU) {
  RetireChecker rc;
  const AgeTimeUnitNum t = GetCurrentATU() - MinNoactivityATUDepthForRetireAccount;
  const RoundNum r0 = getRoundFromATU(t);
  // A limit that lies after the given round is stored as 0, which means never. Slots not set here
  // keep their initial 0.
  rc.retireRounds[AccountClass_User] = r0 > round ? 0 : r0;
  const RoundNum r1 = getRoundFromATU(t);  // the same depth for synthetic accounts
  rc.retireRounds[AccountClass_Synthetic] = r1 > round ? 0 : r1;
  return rc;
}

std::pair<bool, Currency> RetireChecker::IsRetireable(const Address& addr, RoundNum lastRoundWithActivity) const {
  const AccountClass c = addr.GetClass();
  // The class byte comes from input: classes outside the table never retire.
  if (c >= Max_AccountClass) return {false, Currency()};
  const RoundNum rr = retireRounds[c];
  if (lastRoundWithActivity >= rr) return {false, Currency()};
  // The check above leaves rr greater, so the count is at least 1: limit 130 and last activity 100
  // charge 30 rounds.
  const int64_t rounds = static_cast<int64_t>(static_cast<uint32_t>(rr - lastRoundWithActivity));
  if (c == AccountClass_User) return {true, BALANCE_DECAY_PER_ROUND_FOR_RETIRE_ACCOUNT.MulI64(rounds)};
  if (c == AccountClass_Synthetic) return {true, BALANCE_DECAY_PER_ROUND_FOR_RETIRE_SA.MulI64(rounds)};
  return {true, Currency()};
}

std::string StoredDataInfo::MarshalJSON() const {
  return "{\"Label\":" + std::to_string(Label) + ",\"PrevHeight\":" + std::to_string(PrevHeight) + "}";
}

KeyAddress Address::GetKeyAddress() const {
  KeyAddress k;
  std::memcpy(k.data(), data(), KeyAddressSize);
  return k;
}

// A padded copy of the address, not a hash like the free GetDigest that keyDigest calls.
Digest Address::GetDigest() const {
  Digest d{};
  std::memcpy(d.data(), data(), AddressSize);
  return d;
}

ShortDigest Address::GetShortDigest() const {
  ShortDigest s;
  std::memcpy(s.data(), data(), ShortDigestSize);
  return s;
}

std::string Address::ToHex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * AddressSize);
  for (uint8_t b : *this) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string EncodeAddressFromBytes(ByteView b) {
  Address a{};
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  // Short input is filled up with zeros and long input is cut.
  if (!b.empty()) std::memcpy(a.data(), b.data(), std::min(b.size(), AddressSize));
  return EncodeAddress(a);
}

std::string EncodeTokenID(const TokenID& id) { return EncodeAddressFromBytes(id); }

std::optional<TokenID> GetTokenIDForAddress(const Address& addr) {
  TokenID id{};
  std::memcpy(id.data(), addr.data(), TokenIDSize);
  switch (addr[23]) {
    case AccountClass_User:
      id[23] = AccountClass_UserToken;
      return id;
    case AccountClass_Contract:
      // Byte 19 takes no part in the hour mixing, so the id still yields the hour of its contract.
      id[19] = 1;
      id[23] = AccountClass_ContractToken;
      return id;
    default:
      return std::nullopt;
  }
}

std::optional<Address> AddressFromHex(std::string_view hexAddr) {
  std::string s = StripQuotes(hexAddr);
  // The prefix is looked for before spaces go, and in lower case only: "0X" or a space ahead of
  // "0x" leaves the x to fail as a digit.
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.erase(0, 2);
  std::string t;
  for (char c : s)
    if (c != ' ') t.push_back(c);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  std::string msg;
  for (size_t i = 0; i < t.size(); i += 2) {
    const int hi = nib(t[i]);
    if (hi < 0) {
      msg = "encoding/hex: invalid byte: " + std::to_string(static_cast<uint8_t>(t[i]));
      break;
    }
    if (i + 1 >= t.size()) {
      msg = "encoding/hex: odd length hex string";
      break;
    }
    const int lo = nib(t[i + 1]);
    if (lo < 0) {
      msg = "encoding/hex: invalid byte: " + std::to_string(static_cast<uint8_t>(t[i + 1]));
      break;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (!msg.empty()) {
    // Any client or peer can send such a text at will: a line of a kind at
    // most every 10 s, the others counted.
    static util::clog::CountedLines failures(util::clog::CL_Main, util::clog::L_MINOR_ERROR);
    if (failures.Note("AddressFromHex failed " + util::clog::ErrorKind(msg)))
      util::clog::PrintfOutside(util::clog::CL_Main, util::clog::L_MINOR_ERROR, "AddressFromHex failed %s\n",
                                util::clog::OutsideText(msg));
    return std::nullopt;
  }
  Address a{};
  // Empty text raises no error and gives the all-zero address, so callers cannot take a value as
  // proof that digits were present.
  if (!out.empty()) std::memcpy(a.data(), out.data(), std::min(out.size(), AddressSize));
  return a;
}

}  // namespace qc::types::core
