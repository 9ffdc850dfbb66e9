/*
 * Checks address layout, creation, lifetime, retirement and text forms against bytes worked out by
 * hand. ClockAt swaps the global GetNow pointer and FixedReader replaces the random source, so
 * hours and shard bits come out exact. The pinned hour is static and shared by all ClockAt
 * objects, so tests using it must not run at the same time in one process.
 */
#include "types/core/address.h"

#include <gtest/gtest.h>

#include "types/core/addresscodec.h"
#include "types/core/constants.h"
#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

// Pins the clock to a given hour for one test.
class ClockAt {
 public:
  // The old clock is saved in the initializer list, before the body replaces it, and the
  // destructor puts it back for later tests.
  explicit ClockAt(AgeTimeUnitNum hour) : saved_(GetNow) {
    hour_ = hour;
    // The lambda must capture nothing to convert to a plain function pointer, which is why hour_
    // is static. The extra 30 minutes show that a begun hour is cut off.
    GetNow = [] { return TIME_ORIGIN + std::chrono::hours(hour_) + std::chrono::minutes(30); };
  }
  ~ClockAt() { GetNow = saved_; }
  static void Set(AgeTimeUnitNum hour) { hour_ = hour; }

 private:
  static inline AgeTimeUnitNum hour_ = 0;
  WallTime (*saved_)();
};

// A random source that hands out a fixed byte.
class FixedReader : public crypto::rand::IReader {
 public:
  explicit FixedReader(uint8_t b) : b_(b) {}
  // The error argument stays untouched and the whole buffer is filled, so a caller sees a complete
  // read.
  size_t Read(std::span<uint8_t> buf, Error&) override {
    for (auto& x : buf) x = b_;
    return buf.size();
  }

 private:
  uint8_t b_;
};

TEST(AddressLayout, MixedHourExample) {
  KeyAddress k{};
  k[0] = 0x10;
  k[1] = 0x20;
  k[2] = 0x30;
  Address a = k.GetAddress(0x012345, AccountClass_Contract);
  // Hour 0x012345 is added low byte first: 0x10 + 0x45 = 0x55, 0x20 + 0x23 = 0x43, 0x30 + 0x01 =
  // 0x31.
  EXPECT_EQ(a[20], 0x55);
  EXPECT_EQ(a[21], 0x43);
  EXPECT_EQ(a[22], 0x31);
  EXPECT_EQ(a.GetClass(), AccountClass_Contract);
  EXPECT_EQ(a.GetATU(), 0x012345u);
  EXPECT_EQ(a.GetKeyAddress(), k);
  EXPECT_EQ(a.GetAttr(), 0x55433102u);
  EXPECT_EQ(k.GetAddress(0x7012345, 0).GetATU(), 0x012345u);  // low 24 bits
  EXPECT_EQ(MakeATU(AsBytes(0xABCDEF)), 0xABCDEFu);
}

TEST(AddressMake, UserAndSynthetic) {
  ClockAt clock(77777);
  Address none = NewAddress(nullptr);
  const Digest empty = GetDigest({});
  EXPECT_TRUE(std::equal(empty.begin(), empty.begin() + 20, none.begin()));
  EXPECT_EQ(none.GetClass(), 0);
  EXPECT_EQ(none.GetATU(), 77777u);
  EXPECT_TRUE(none.IsCompatibleToMPkey(nullptr));

  FlexPublicKey k{KeyAlgorithm_EcSchnorr, Bytes(33, 7)};
  Address a = NewAddress(&k);
  EXPECT_TRUE(a.IsCompatibleToMPkey(&k));
  FlexPublicKey other{KeyAlgorithm_EcSchnorr, Bytes(33, 8)};
  EXPECT_FALSE(a.IsCompatibleToMPkey(&other));
  // The byte form is one byte longer than this key; the 3-byte key below is filled up with zeros
  // at its end.
  EXPECT_EQ(k.ToBytes().size(), 34u);
  FlexPublicKey shortKey{KeyAlgorithm_Ed25519, Bytes(3, 1)};
  EXPECT_EQ(shortKey.ToBytes(), (Bytes{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0}));

  // Byte 0xAB with mask 3 keeps 0xA8, so shard 3 gives 0xAB again and shard 1 gives 0xA9. One
  // shard has mask 0 and changes nothing. Shard 1000 is 0x3E8: byte 0 becomes 0xE8, byte 1 0xA8 +
  // 3.
  struct Case {
    ShardNum shard, total;
    uint8_t b0, b1;
  } cases[] = {{0, 1, 0xAB, 0xAB}, {3, 4, 0xAB, 0xAB}, {1, 4, 0xA9, 0xAB}, {1000 % 1024, 1000, 0xE8, 0xAB}};
  for (const auto& c : cases) {
    FixedReader rnd(0xAB);
    Address s = newSyntheticAddress(c.shard, c.total, rnd, AccountClass_Synthetic);
    EXPECT_EQ(s[0], c.b0) << c.shard << "/" << c.total;
    EXPECT_EQ(s[1], c.b1) << c.shard << "/" << c.total;
    // The source hands out 0xAB, so a 0 here proves that byte 19 is not drawn from it.
    EXPECT_EQ(s[19], 0);
    EXPECT_EQ(s.GetATU(), 77777u);
    EXPECT_TRUE(s.IsSyntheticAddress());
  }
  FixedReader rnd(0xFF);
  Address s = newSyntheticAddress(3, 4, rnd, AccountClass_Synthetic);
  EXPECT_EQ(s[0] & 3, 3);
  FixedReader zero(0);
  Address k1000 = newSyntheticAddress(0x2E8, 1000, zero, AccountClass_Contract);
  EXPECT_EQ(k1000[0], 0xE8);
  EXPECT_EQ(k1000[1] & 3, 2);
}

TEST(AddressUse, UsableRangeAndTimeout) {
  KeyAddress k{};
  k[0] = 200;
  const AgeTimeUnitNum a = 10000;
  // The offsets sit on both sides of each limit: -1 and -2 before the creation hour, 840 and 841
  // after it for users, 1 and 2 for synthetic addresses. Class 6 shares the user window.
  struct Case {
    AccountClass cls;
    int64_t offset;
    bool usable;
  } cases[] = {{0, -1, true},   {0, 840, true},  {0, -2, false}, {0, 841, false},
               {1, 1, true},    {1, 2, false},   {2, 2, false},  {6, 840, true}};
  ClockAt clock(a);
  for (const auto& c : cases) {
    // Only the clock moves; the address keeps hour 10000. Set avoids a nested ClockAt, which would
    // save the pinned clock as the old one.
    ClockAt::Set(static_cast<AgeTimeUnitNum>(a + c.offset));
    EXPECT_EQ(k.GetAddress(a, c.cls).IsInCurrentUsableRange(), c.usable) << int(c.cls) << " " << c.offset;
  }
  EXPECT_EQ(k.GetAddress(a, AccountClass_Observer).GetCreationTimeoutTime(), a + 840);
  EXPECT_EQ(k.GetAddress(a, AccountClass_Synthetic).GetCreationTimeoutTime(), a + 1);
}

TEST(AddressUse, ClassesAndMatching) {
  Address a{};
  // Going past 31 covers the guard in IsMatched, since shifting a 32-bit value by 32 or more is
  // undefined.
  for (int c = 0; c < 40; ++c) {
    a[23] = static_cast<uint8_t>(c);
    EXPECT_EQ(a.IsMatched(Mask_All), c < 32);
    EXPECT_EQ(a.IsMatched(1u << 2), c == 2);
  }
  a[0] = 0x01;
  a[1] = 0x02;
  EXPECT_EQ(a.GetObserverShard(), 0x0102);
  a[23] = AccountClass_Observer;
  EXPECT_TRUE(a.IsObserverAddress());
  Address b = a;
  b.Xor(a);
  EXPECT_EQ(b, Address{});
  EXPECT_TRUE(AddrLess(b, a));
  EXPECT_EQ(CmpAddress(a, a), 0);
  Digest d = a.GetDigest();
  EXPECT_TRUE(std::all_of(d.begin() + 24, d.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(a.GetShortDigest()[1], 0x02);
}

TEST(AddressUse, RetireChecker) {
  ClockAt clock(100000);
  auto toRound = [](AgeTimeUnitNum atu) -> RoundNum { return atu / 100; };  // 95632 -> 956
  // Round 956 lies after the given round 900, so both limits become 0 and nothing retires.
  RetireChecker late = MakeRetireChecker(900, toRound);
  EXPECT_EQ(late.retireRounds[0], 0u);
  EXPECT_EQ(late.retireRounds[1], 0u);
  RetireChecker rc = MakeRetireChecker(2000, [](AgeTimeUnitNum) -> RoundNum { return 130; });
  EXPECT_EQ(rc.retireRounds[0], 130u);
  EXPECT_EQ(rc.retireRounds[1], 130u);
  Address a{};
  // Limit 130 less last activity 100 makes 30 rounds, at one CuUnit each.
  auto [yes, lost] = rc.IsRetireable(a, 100);
  EXPECT_TRUE(yes);
  EXPECT_EQ(lost, MakeCurrency(30, CuUnit));
  // Activity in the limit round itself still protects the account; the comparison is strict.
  EXPECT_FALSE(rc.IsRetireable(a, 130).first);
  a[23] = AccountClass_Contract;
  EXPECT_EQ(rc.IsRetireable(a, 100), std::make_pair(false, Currency()));
  // 9 is the first class past the end of the table, 255 the largest a byte can hold.
  for (int c : {9, 200, 255}) {
    a[23] = static_cast<uint8_t>(c);
    EXPECT_EQ(rc.IsRetireable(a, 0), std::make_pair(false, Currency())) << c;
  }
}

TEST(AddressText, HexAndTokenForms) {
  Address a;
  for (size_t i = 0; i < 24; ++i) a[i] = static_cast<uint8_t>(i * 7);
  const std::string hex = a.ToHex();
  EXPECT_EQ(hex.size(), 48u);
  EXPECT_EQ(AddressFromHex("0x" + hex), a);
  std::string spaced = "\"" + hex.substr(0, 10) + " " + hex.substr(10) + "\"";
  EXPECT_EQ(AddressFromHex(spaced), a);
  EXPECT_FALSE(AddressFromHex("0X" + hex));
  Address partial{};
  partial[0] = 0xAB;
  EXPECT_EQ(AddressFromHex("ab"), partial);

  TokenID t;
  std::copy(a.begin(), a.end(), t.begin());
  EXPECT_EQ(t.EncodeToString(), a.EncodeToString());
  TokenID back;
  ASSERT_FALSE(back.UnmarshalJSON(t.MarshalJSON()));
  EXPECT_EQ(back, t);
  // The text has 4 characters instead of 42 and fails on length. The next check shows that the id
  // decoded before does not survive the failure.
  EXPECT_TRUE(back.UnmarshalJSON("null"));
  EXPECT_EQ(back, TokenID{});
  EXPECT_TRUE(TokenIDLess(TokenID{}, t));
}

TEST(StoredData, WrittenForm) {
  StoredDataInfo s{5, -1};
  Buffer b;
  ASSERT_FALSE(BinaryWrites(b, s));
  // Each height takes four bytes, most significant first, and -1 is written in two's complement.
  EXPECT_EQ(b.Data(), testutil::Hex("00000005 FFFFFFFF"));
  StoredDataInfo back;
  BytesReader r(b.View());
  ASSERT_FALSE(BinaryReads(r, back));
  EXPECT_EQ(back, s);
  EXPECT_EQ(s.MarshalJSON(), "{\"Label\":5,\"PrevHeight\":-1}");
}

}  // namespace
}  // namespace qc::types
