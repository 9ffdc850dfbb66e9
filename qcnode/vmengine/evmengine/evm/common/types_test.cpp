/*
 * Pins down the observable behaviour of Hash, Address, the byte helpers and the size and duration
 * printers, mostly against literal expected values. Each test builds its own inputs, so the tests
 * share no state and can run in any order. An Error converts to true when it holds a failure:
 * ASSERT_FALSE around a call therefore demands success, while text() is compared word for word,
 * which makes the message wording part of the contract.
 */
#include "vmengine/evmengine/evm/common/types.h"

#include <gtest/gtest.h>

#include "crypto/sha3/sha3.h"

namespace common = qc::vmengine::evmengine::evm::common;
using common::Address;
using common::Hash;
using qc::Error;

TEST(Common, AddressConversionsRightAlign) {
  Address a = common::HexToAddress("0x" + std::string(40, 'a'));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0);
  for (int i = 4; i < 24; ++i) EXPECT_EQ(a[i], 0xaa);
  Address full = common::HexToAddress("0x0102" + std::string(40, '0') + "0304");
  EXPECT_EQ(full[0], 1);
  EXPECT_EQ(full[23], 4);
  // 26 bytes: the leading ff ff is cut and the last 24 bytes remain, equal to full.
  Address longer = common::HexToAddress("0xffff0102" + std::string(40, '0') + "0304");
  EXPECT_EQ(longer, full);
  Address one = common::BytesToAddress(std::vector<uint8_t>{1});
  EXPECT_EQ(one[23], 1);
  EXPECT_EQ(one.Big(), 1);
  // 8 bytes of ee, then 24 of 11; narrowing the word to an address must drop exactly the ee bytes.
  Hash word = common::HexToHash("0x" + std::string(16, 'e') + std::string(48, '1'));
  EXPECT_EQ(common::BytesToAddress(word), common::HexToAddress("0x" + std::string(48, '1')));
  // 258 is 0x0102, so byte 22 holds 1 and byte 23 holds 2.
  EXPECT_EQ(common::BigToAddress(common::BigInt(258))[22], 1);
  Hash h = one.Hash();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h[i], 0);
  EXPECT_EQ(h[31], 1);
  // Decoding stops at the first pair, leaving no bytes, and an empty input gives the zero address
  // instead of an error.
  EXPECT_EQ(common::HexToAddress("0xzz"), Address{});
}

TEST(Common, HashText) {
  Hash h = common::HexToHash("0x1");
  EXPECT_EQ(h[31], 1);
  EXPECT_EQ(common::HexToHash("0X01"), h);
  EXPECT_EQ(h.Hex(), "0x" + std::string(63, '0') + "1");
  EXPECT_EQ(h.TerminalString(), "000000..000001");
  EXPECT_EQ(h.Format('x'), std::string(63, '0') + "1");
  EXPECT_EQ(h.Format('x', true), "0x" + std::string(63, '0') + "1");
  EXPECT_EQ(h.Format('t'), "%!t(hash=" + std::string(63, '0') + "1)");
  EXPECT_EQ(h.Format('q'), "\"" + h.Hex() + "\"");
  Hash x;
  ASSERT_FALSE(x.UnmarshalJSON("\"" + h.Hex() + "\""));
  EXPECT_EQ(x, h);
  // UnmarshalText demands all 64 digits, whereas HexToHash pads short text.
  EXPECT_EQ(x.UnmarshalText("0x01").text(), "hex string has length 2, want 64 for Hash");
  // The valid 34 after the bad pair is dropped too.
  EXPECT_EQ(common::FromHex("0x12zz34"), (std::vector<uint8_t>{0x12}));
}

TEST(Common, ChecksumText) {
  Address zero{};
  EXPECT_EQ(zero.String(), "0x" + std::string(48, '0'));
  // 56 digits make 28 bytes, so the first four (5aaeb605) are cut and the address starts at 3f.
  Address a = common::HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed5aaeb6053f3e94c9");
  std::string mixed = a.String();
  ASSERT_EQ(mixed.size(), 50u);
  // Letters are upper case exactly where the digest nibble is 8 or more.
  auto k = qc::crypto::sha3::NewKeccak256();
  // The digest is taken over the 48 lowercase digits as ASCII text without "0x", not over the 24
  // raw bytes.
  std::string lower = a.MarshalText();
  (void)k.Write(std::string_view(lower).substr(2));
  auto d = k.Sum();
  bool sawUpper = false, sawLowerLetter = false;
  for (size_t i = 0; i < 48; ++i) {
    char c = mixed[i + 2];
    // Digit i pairs with digest nibble i, high nibble first: i = 5 reads the low nibble of d[2].
    uint8_t nib = (i % 2 == 0) ? d[i / 2] >> 4 : d[i / 2] & 15;
    // ASCII digits sort below 'a', so only letters get the case check.
    if (lower[i + 2] >= 'a') {
      EXPECT_EQ(c == std::toupper(lower[i + 2]), nib >= 8) << i;
      sawUpper |= c != lower[i + 2];
      sawLowerLetter |= c == lower[i + 2];
    } else {
      EXPECT_EQ(c, lower[i + 2]);
    }
  }
  // Without both cases present, the loop could pass without testing one side of the rule.
  EXPECT_TRUE(sawUpper && sawLowerLetter);
  // The mixed form reads back, and differs from the text form only in case.
  Address back;
  ASSERT_FALSE(back.UnmarshalText(mixed));
  EXPECT_EQ(back, a);
  std::string folded = mixed;
  for (auto& c : folded) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(folded, a.MarshalText());
  EXPECT_EQ(a.Format('x', true), a.MarshalText());
  EXPECT_EQ(a.Format('v'), mixed);
  EXPECT_EQ(a.Format('t'), "%!t(address=" + a.MarshalText().substr(2) + ")");
}

TEST(Common, AddressJSONRefuses20Bytes) {
  Address a;
  // A 20-byte address is refused here, although HexToAddress would right-align it.
  Error e = a.UnmarshalJSON("\"0x" + std::string(40, '1') + "\"");
  EXPECT_EQ(e.text(), "hex string has length 40, want 48 for common.Address");
  ASSERT_FALSE(a.UnmarshalJSON("\"0x" + std::string(48, '1') + "\""));
  EXPECT_EQ(a.MarshalJSON(), "\"0x" + std::string(48, '1') + "\"");
}

TEST(Common, Scan) {
  Address a;
  EXPECT_EQ(a.Scan(std::vector<uint8_t>(20, 1)).text(), "can't scan []byte of len 20 into Address, want 24");
  EXPECT_EQ(a.Scan(std::string("x")).text(), "can't scan string into Address");
  ASSERT_FALSE(a.Scan(std::vector<uint8_t>(24, 1)));
  EXPECT_EQ(a[0], 1);
  Hash h;
  EXPECT_EQ(h.Scan(std::vector<uint8_t>(24, 1)).text(), "can't scan []byte of len 24 into Hash, want 32");
}

TEST(Common, BytesHelpers) {
  EXPECT_EQ(common::RightPadBytes(std::vector<uint8_t>{1}, 3), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(common::LeftPadBytes(std::vector<uint8_t>{1}, 3), (std::vector<uint8_t>{0, 0, 1}));
  // Padding never truncates: 40 bytes stay 40 for a width of 32.
  EXPECT_EQ(common::RightPadBytes(std::vector<uint8_t>(40, 7), 32).size(), 40u);
  EXPECT_FALSE(common::CopyBytes(std::nullopt).has_value());
  EXPECT_TRUE(common::CopyBytes(std::vector<uint8_t>{})->empty());
  std::vector<uint8_t> z{0, 0, 5, 0};
  EXPECT_EQ(common::TrimLeftZeroes(z).size(), 2u);
  EXPECT_EQ(common::TrimRightZeroes(z).size(), 3u);
  // The vector is a temporary, so the returned span may only be used within this expression.
  EXPECT_TRUE(common::TrimLeftZeroes(std::vector<uint8_t>(3, 0)).empty());
  EXPECT_EQ(common::Bytes2Hex(std::vector<uint8_t>{0xab}), "ab");
  EXPECT_EQ(common::Hex2Bytes("abzz"), (std::vector<uint8_t>{0xab}));
}

TEST(Common, SizesAndDurations) {
  // The unit changes only above 1024, not at it.
  EXPECT_EQ(common::StorageSize{1024}.String(), "1024.00 B");
  EXPECT_EQ(common::StorageSize{1025}.String(), "1.00 KiB");
  EXPECT_EQ(common::StorageSize{1025}.TerminalString(), "1.00KiB");
  EXPECT_EQ(common::StorageSize{3.0 * 1073741824}.String(), "3.00 GiB");
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {100, "100ns"},
      {2000, "2\xC2\xB5s"},
      {1500000, "1.5ms"},
      {1234567890, "1.234s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000, "-1.5ms"},
  };
  // Fractions are cut, not rounded: 1234567890 ns gives 1.234s, not 1.235s.
  for (const auto& c : cases) EXPECT_EQ(common::PrettyDuration{c.ns}.String(), c.want) << c.ns;
}
