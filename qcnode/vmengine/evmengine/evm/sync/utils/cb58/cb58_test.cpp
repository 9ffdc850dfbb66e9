/*
 * Checks Base58 against fixed texts, the checksummed form by round trip and by damaged input, and
 * the length checks of the hashing helpers.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/utils/cb58/cb58.h"
#include "vmengine/evmengine/evm/sync/utils/hashing/hashing.h"

namespace qc::vmengine::evmengine::evm::sync::utils::cb58 {
namespace {

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base58, KnownTextsAndLeadingZeros) {
  EXPECT_EQ(base58Encode(B("Hello World")), "JxF12TrwUP45BMd");
  EXPECT_EQ(base58Encode(std::vector<uint8_t>{0, 0, 1}), "112");
  EXPECT_EQ(base58Encode({}), "");
  EXPECT_EQ(base58Decode("JxF12TrwUP45BMd").value(), B("Hello World"));
  EXPECT_EQ(base58Decode("112").value(), (std::vector<uint8_t>{0, 0, 1}));
  // These four characters are the look-alikes left out of the alphabet.
  EXPECT_FALSE(base58Decode("0OIl").ok());
}

TEST(Cb58, ChecksumRoundTripAndFailures) {
  hashing::Hash256 scratch;
  auto sum = hashing::Checksum({}, 4, scratch);
  // An empty input still encodes to text, made of its checksum alone.
  EXPECT_EQ(Encode({}).value(), base58Encode(std::vector<uint8_t>(sum.begin(), sum.end())));
  std::vector<uint8_t> id(32);
  // The first byte is 0, so the round trip also covers a leading zero; the largest value, 31 * 7 =
  // 217, fits a byte.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 7);
  auto text = Encode(id).value();
  EXPECT_EQ(Decode(text).value(), id);
  std::string changed = text;
  // Swaps the last character for another one of the alphabet, so that decoding gets past the digit
  // check and fails at the checksum.
  changed.back() = changed.back() == '2' ? '3' : '2';
  auto bad = Decode(changed);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid input checksum");
  // "1" decodes to a single zero byte, fewer than the four of a checksum.
  EXPECT_EQ(Decode("1").error().text(), "input string is smaller than the checksum size");
}

TEST(Hashing, LengthChecks) {
  EXPECT_EQ(hashing::ToHash256(std::vector<uint8_t>(31)).error().text(), "expected 32 bytes but got 31");
  EXPECT_EQ(hashing::ToHash160(std::vector<uint8_t>(21)).error().text(), "expected 20 bytes but got 21");
  EXPECT_TRUE(hashing::ToHash160(std::vector<uint8_t>(20)).ok());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::utils::cb58
