/*
 * Pins the exact text forms of addresses, checksummed base32 and base64, mostly through tables of
 * fixed inputs and expected texts. A typical case encodes a value, compares the text, decodes it
 * again and compares the value, while separate tables hold texts that must be refused, some with
 * their exact error. Destinations are often filled with other bytes first, so that a decoder which
 * leaves them untouched is noticed. One test swaps the process-wide logger and resets the counted
 * lines, and it puts both back before it checks its results.
 */
#include "types/core/addresscodec.h"

#include <gtest/gtest.h>

#include "types/core/address.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"
#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

using testutil::Hex;
using testutil::Str;

// Holds the bytes 0, 1, 2 and so on, so that a byte dropped, repeated or moved by the codec
// changes the result, which an all-zero address would not show.
Address seqAddress() {
  Address a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  return a;
}

TEST(Crc16, CheckValues) {
  EXPECT_EQ(Crc16(Str("123456789"), addrCheckSumSeed), 0xCD95);
  EXPECT_EQ(Crc16(Bytes(24, 0), addrCheckSumSeed), 0xD9E5);
  EXPECT_EQ(Crc16(Str("abc"), addrCheckSumSeed), 0x207C);
  // With no input the register keeps its start value 0xFFFF, and the final XOR with 0xFFFF gives
  // 0.
  EXPECT_EQ(Crc16({}, addrCheckSumSeed), 0x0000);
}

// An address text is 24 bytes plus the 2 checksum bytes: 208 bits in 42 characters of 5 bits, with
// 2 bits left over. For the zero address the checksum is 0xD9E5, stored as E5 D9. The last four
// characters carry 00 11100101 11011001 00, which splits into 7, 5, 27 and 4, hence the ending
// HF3E.
TEST(AddressText, Examples) {
  struct Case {
    Address a;
    const char* text;
  } cases[] = {
      {Address{}, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAHF3E"},
      {seqAddress(), "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYOEM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeAddress(c.a), c.text);
    Address back;
    back.fill(0x55);
    ASSERT_FALSE(DecodeAddress(c.text, back)) << c.text;
    EXPECT_EQ(back, c.a);
    EXPECT_EQ(c.a.EncodeToString(), c.text);
    EXPECT_EQ(c.a.MarshalJSON(), std::string("\"") + c.text + "\"");
    Address j;
    ASSERT_FALSE(j.UnmarshalJSON(c.a.MarshalJSON()));
    EXPECT_EQ(j, c.a);
  }
}

TEST(AddressText, DecodeErrors) {
  const std::string good = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAHF3E";
  struct Case {
    std::string text;
    std::string err;  // empty: any error
  } cases[] = {
      {good.substr(0, 41), "the length of the address string should be 42"},
      {good + "A", "the length of the address string should be 42"},
      {"null", "the length of the address string should be 42"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAHF3I", ""},  // a used bit of the last character
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAaHF3E", ""},  // lower case
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "checksum error"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n", ""},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAHF1E", ""},  // '1' is not in the alphabet
  };
  for (const auto& c : cases) {
    Address a;
    a.fill(7);
    Error err = DecodeAddress(c.text, a);
    ASSERT_TRUE(err) << c.text;
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err) << c.text;
    }
    // The address was filled with 7 before the call, so this holds only if a failed decoding
    // clears it, whichever check refused the text.
    EXPECT_EQ(a, Address{}) << c.text;
  }
}

// One character covers 5 adjacent bits, which lie within two neighbouring bytes, and a CRC-16
// detects any change confined to 16 successive bits. A wrong character can therefore never pass.
TEST(AddressText, EveryOneCharacterChangeIsCaught) {
  const std::string good = EncodeAddress(seqAddress());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // The last character is left out because some changes to it touch only its unused bits and are
  // accepted.
  for (size_t i = 0; i + 1 < good.size(); ++i) {
    for (char c : alphabet) {
      if (c == good[i]) continue;
      std::string t = good;
      t[i] = c;
      Address a;
      EXPECT_TRUE(DecodeAddress(t, a)) << t;
    }
  }
}

TEST(AddressText, UnusedBitsOfLastCharacter) {
  // E, F, G and H are 00100 to 00111: the upper three bits, 001, belong to the checksum, and the
  // lower two are ignored. All four endings thus decode to the zero address.
  for (char last : std::string("EFGH")) {
    std::string t = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAHF3";
    t.push_back(last);
    Address a;
    a.fill(1);
    ASSERT_FALSE(DecodeAddress(t, a)) << t;
    EXPECT_EQ(a, Address{});
  }
}

// 32 characters hold exactly 160 bits, or 20 bytes, so the cut falls on a byte boundary and the
// front of an address text is itself a key address text. It carries no checksum.
TEST(KeyAddressText, PrefixOfAddressText) {
  const Address a = seqAddress();
  const std::string t = EncodeAddress(a);
  KeyAddress k;
  ASSERT_FALSE(DecodeKeyAddress(t.substr(0, 32), k));
  EXPECT_EQ(k, a.GetKeyAddress());
  Error err = DecodeKeyAddress(t, k);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the length of the address string should be 32");
  EXPECT_EQ(k, KeyAddress{});
  EXPECT_TRUE(DecodeKeyAddress("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", k));
}

TEST(CrcBase32, Examples) {
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {{"abc", "MFRGG7BA"}, {"abcd", "MFRGGZGGJ4"}, {"", "AAAA"}};
  // For "abc" the checksum 0x207C is stored as 7C 20, so five bytes fill eight characters exactly.
  // Empty input still carries its checksum, two zero bytes, which gives "AAAA".
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBytesToCrcBase32(Str(c.in)), c.text);
    auto back = DecodeCrcBase32ToBytes(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, Bytes(c.in.begin(), c.in.end()));
  }
  EXPECT_EQ(EncodeBytesWithSeed(Str("abcd"), addrCheckSumSeed), "MFRGGZGGJ4======");
  // The padded length is 8 characters for each started group of 5 bytes: 4 data bytes and 2
  // checksum bytes need 2 groups, so 16.
  EXPECT_EQ(EncodeBytesWithSeed(Str("abcd"), addrCheckSumSeed).size(), 8u * ((4 + 2 + 4) / 5));

  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {{"", "invalid encoded input"}, {"AE", "invalid encoded input"}, {"MFRGG7BB", "checksum error"}};
  // "AE" decodes to a single byte, too short to hold the two checksum bytes, so it fails before
  // any checksum is compared.
  for (const auto& b : bad) {
    auto r = DecodeCrcBase32ToBytes(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().text(), b.err) << b.text;
  }
  EXPECT_FALSE(DecodeBytesWithSeed("MFRGG7B", addrCheckSumSeed).ok());  // not a whole group
}

// A group may hold 2, 4, 5, 7 or 8 characters before its padding, for 1 to 5 bytes. With 1, 3 or 6
// the last character would add no whole byte, so those are refused, as is data after padding.
TEST(Base32, PaddingRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* hex;
  } cases[] = {
      {"ME======", true, "61"},     {"MFRA====", true, "6162"},   {"MFRGG===", true, "616263"},
      {"MFRGGZA=", true, "61626364"}, {"M=======", false, ""},    {"MFR=====", false, ""},
      {"MFRGGZ==", false, ""},      {"ME=====A", false, ""},      {"ME==\n====", true, "61"},
      {"me======", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase32(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, Hex(c.hex)) << c.text;
    }
  }
}

TEST(Base64, UnpaddedStandard) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {{"", ""}, {"01", "AQ"}, {"0102", "AQI"}, {"010203", "AQID"}, {"fbff", "+/8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(Hex(c.hex)), c.text);
    auto r = BytesFromBase64(c.text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Hex(c.hex));
  }
  // Refused are padding, a lone character, whose 6 bits make no byte, and the '-' and '_' of the
  // URL alphabet.
  for (const char* bad : {"AQ==", "AQI=", "A", "AQ-", "AQ_"}) EXPECT_FALSE(BytesFromBase64(bad).ok()) << bad;
  auto withQuotes = BytesFromBase64("\"AQ\nID\"");
  ASSERT_TRUE(withQuotes.ok());
  EXPECT_EQ(*withQuotes, Hex("010203"));
}

// A text that does not decode, which any client or peer can send as often
// as it likes, is a line of the log and not of standard output: stamped by
// the logger, naming whose text it was, the first of a kind in 10 s
// written and the others counted; the same for a hex address.
TEST(Base64, AFailedDecodeIsACountedLineOfTheLogNamingItsSource) {
  // Failures in earlier tests may already have used up the one line written per kind in 10 s, so
  // the counts start afresh here.
  util::clog::ResetCountedLines();
  auto log = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(log);
  ::testing::internal::CaptureStdout();
  {
    const util::clog::SourceScope from("127.0.0.1", "client");
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(BytesFromBase64("AQ-").ok());
      EXPECT_FALSE(AddressFromHex("zz").has_value());
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  util::clog::SetLoggerRuntime(nullptr);
  util::clog::ResetCountedLines();
  EXPECT_EQ(out, "");
  // The byte position counts from zero: '-' is at index 2 of "AQ-". Five failures leave one
  // written line.
  EXPECT_EQ(log->Count("[client 127.0.0.1] BytesFromBase64: decoding failed: illegal base64 data at input byte 2\n"), 1u)
      << ::testing::PrintToString(log->lines);
  EXPECT_EQ(log->Count("[client 127.0.0.1] AddressFromHex failed encoding/hex: invalid byte: 122\n"), 1u)
      << ::testing::PrintToString(log->lines);
  EXPECT_EQ(log->Count("decoding failed"), 1u);
}

TEST(Base64, BinDataTextForms) {
  BinData d;
  ASSERT_FALSE(d.UnmarshalJSON("\"AQID\""));
  EXPECT_EQ(d, Hex("010203"));
  EXPECT_EQ(d.EncodeToString(), "AQID");
  EXPECT_EQ(d.MarshalJSON(), "\"AQID\"");
  // The value still holds three bytes from the decoding above, so the next check shows that a
  // failure empties it.
  EXPECT_TRUE(d.DecodeFromString("AQI="));
  EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace qc::types
