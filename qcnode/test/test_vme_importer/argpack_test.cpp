/*
 * Checks how argument texts become ABI call data, mostly by running abiFuncPack against one small
 * parsed ABI and comparing the resulting bytes as hexadecimal text. Apart from ping and transfer,
 * the functions of that ABI take a single argument, so a test picks a parameter type by picking a
 * function name. Expected words are built by small helpers that do not use the packer. The other
 * tests call the integer and address parsers directly, and drive AbiCache first with a counting
 * loader and then with files in a temporary folder. A test that needs the ABI parses its own copy,
 * so the order of the tests does not matter.
 */
#include "test/test_vme_importer/argpack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "types/core/addresscodec.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"
#include "util/testsupport/testsupport.h"

namespace qc::test::test_vme_importer {
namespace {

using Bytes = std::vector<uint8_t>;

// The file loader test also writes this text to disk and looks for transfer in it. No entry may be
// called U8, because the call shape test relies on that name being absent while u8 exists.
const char* kAbiJson = R"([
  {"type":"function","name":"u8","inputs":[{"name":"x","type":"uint8"}]},
  {"type":"function","name":"i8","inputs":[{"name":"x","type":"int8"}]},
  {"type":"function","name":"u64","inputs":[{"name":"x","type":"uint64"}]},
  {"type":"function","name":"u256","inputs":[{"name":"x","type":"uint256"}]},
  {"type":"function","name":"i256","inputs":[{"name":"x","type":"int256"}]},
  {"type":"function","name":"flag","inputs":[{"name":"x","type":"bool"}]},
  {"type":"function","name":"addr","inputs":[{"name":"x","type":"address"}]},
  {"type":"function","name":"b32","inputs":[{"name":"x","type":"bytes32"}]},
  {"type":"function","name":"list","inputs":[{"name":"x","type":"uint256[]"}]},
  {"type":"function","name":"name","inputs":[{"name":"x","type":"string"}]},
  {"type":"function","name":"ping","inputs":[]},
  {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"v","type":"uint256"}]}
])";

// EXPECT_TRUE records a failure without leaving the function, so a value is still needed then; an
// empty ABI makes the later lookups fail instead of dereferencing an error result.
abi::ABI testAbi() {
  std::istringstream in(kAbiJson);
  Result<abi::ABI> a = abi::JSON(in);
  EXPECT_TRUE(a.ok()) << a.error().text();
  return a.ok() ? *a : abi::ABI{};
}

// The selector comes from the parsed method itself, so comparing with it proves that abiFuncPack
// chose the right method; the transfer test pins a selector as a literal.
Bytes selectorOf(const abi::ABI& a, const std::string& name) { return a.Methods.at(name).Id(); }

// The one 32-byte word of a packed single-argument call.
Bytes wordOf(const Result<Bytes>& packed) {
  // 36 is the 4 selector bytes plus one word. A failure or any other size gives an empty result,
  // whose hexadecimal text cannot equal the 64 digits of an expected word, so the comparison fails
  // without reading out of bounds.
  if (!packed.ok() || packed->size() != 36) return {};
  return Bytes(packed->begin() + 4, packed->end());
}

// ABI words are big-endian with the number at the end: 1000 is 0x03e8, so w[31] becomes 0xe8,
// w[30] becomes 0x03 and the rest stays zero.
Bytes wordOfU64(uint64_t v) {
  Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

// Starting from 0xff bytes extends the sign over the upper 24 bytes, so v must be negative. For
// -128 the last byte is 0x80 and the 31 before it are 0xff.
Bytes wordOfNegative(int64_t v) {
  Bytes w(32, 0xff);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return w;
}

std::string hexOf(const Bytes& b) {
  std::string s;
  // Two digits and the terminating null that snprintf writes.
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// Integer texts through the ABI, by parameter type: the packed word or the failure.
TEST(ArgPack, IntegerTextsChooseTheirBaseAndKeepToTheParameterRange) {
  const abi::ABI a = testAbi();
  struct Case {
    const char* fn;
    const char* text;
    bool ok;
    Bytes word;          // when ok
    const char* failure; // part of the error text otherwise
  };
  // A leading zero by itself selects base 8, so "010" is 8 while "08" fails because 8 is not an
  // octal digit. An underscore may stand between digits or right after a base prefix, but may not
  // lead, trail or be doubled. Unsigned types refuse either sign, even on a value that would fit.
  const Case cases[] = {
      {"u64", "010", true, wordOfU64(8), ""},
      {"u64", "0x10", true, wordOfU64(16), ""},
      {"u64", "0X1f", true, wordOfU64(31), ""},
      {"u64", "0b10", true, wordOfU64(2), ""},
      {"u64", "0o17", true, wordOfU64(15), ""},
      {"u64", "1_000", true, wordOfU64(1000), ""},
      {"u64", "0x_ff", true, wordOfU64(255), ""},
      {"u64", "0", true, wordOfU64(0), ""},
      {"u64", "18446744073709551615", true, wordOfU64(UINT64_MAX), ""},
      {"u64", "18446744073709551616", false, {}, "out of range"},
      {"u64", "-1", false, {}, "invalid syntax"},
      {"u64", "+1", false, {}, "invalid syntax"},
      {"u64", "08", false, {}, "invalid syntax"},
      {"u64", "0x", false, {}, "invalid syntax"},
      {"u64", "1__0", false, {}, "invalid syntax"},
      {"u64", "_1", false, {}, "invalid syntax"},
      {"u64", "1_", false, {}, "invalid syntax"},
      {"u64", "", false, {}, "invalid syntax"},
      {"u64", " 1", false, {}, "invalid syntax"},
      {"u8", "255", true, wordOfU64(255), ""},
      {"u8", "256", false, {}, "out of range"},
      {"u8", "0x100", false, {}, "out of range"},
      {"i8", "-1", true, wordOfNegative(-1), ""},
      {"i8", "-128", true, wordOfNegative(-128), ""},
      {"i8", "-0x80", true, wordOfNegative(-128), ""},
      {"i8", "+127", true, wordOfU64(127), ""},
      {"i8", "128", false, {}, "out of range"},
      {"i8", "-129", false, {}, "out of range"},
      {"i8", "-", false, {}, "invalid syntax"},
      {"u256", "0x", false, {}, "invalid syntax"},
      {"u256", "abc", false, {}, "invalid syntax"},
      {"u256", "1_000", true, wordOfU64(1000), ""},
      {"i256", "-1", true, Bytes(32, 0xff), ""},
      {"i256", "-0b11", true, wordOfNegative(-3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " \"" + c.text + "\"");
    Result<Bytes> packed = abiFuncPack(a, c.fn, {c.text});
    // The branches below read either the bytes or the error, and only one of them exists, so a
    // wrong outcome has to end the test here.
    ASSERT_EQ(packed.ok(), c.ok) << (packed.ok() ? "" : packed.error().text());
    if (c.ok) {
      EXPECT_EQ(hexOf(Bytes(packed->begin(), packed->begin() + 4)), hexOf(selectorOf(a, c.fn)));
      EXPECT_EQ(hexOf(wordOf(packed)), hexOf(c.word));
    } else {
      EXPECT_NE(packed.error().text().find(c.failure), std::string::npos) << packed.error().text();
      EXPECT_NE(packed.error().text().find('"' + std::string(c.text) + '"'), std::string::npos)
          << "the error names the text: " << packed.error().text();
    }
  }
}

TEST(ArgPack, BigIntegersTakeAnyLength) {
  const abi::ABI a = testAbi();
  // 2^256 - 1 in hexadecimal, and a 70-digit decimal number (reduced to 256 bits by the codec).
  EXPECT_EQ(hexOf(wordOf(abiFuncPack(a, "u256", {"0x" + std::string(64, 'f')}))), std::string(64, 'f'));
  // 0x1 followed by 40 zeros is 2^160, which needs 21 bytes: a one and 20 zero bytes.
  Result<BigIntText> big = ParseBigIntText("0x1" + std::string(40, '0'));
  ASSERT_TRUE(big.ok());
  EXPECT_FALSE(big->negative);
  ASSERT_EQ(big->magnitude.size(), 21u);
  EXPECT_EQ(big->magnitude[0], 1);
  // Zero has a single form, without sign or magnitude bytes, so the minus of "-0" must be dropped.
  Result<BigIntText> zero = ParseBigIntText("-0");
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(zero->negative);
  EXPECT_TRUE(zero->magnitude.empty());
  // This value needs 97 bits, so it cannot have passed through a 64-bit integer on the way.
  EXPECT_EQ(hexOf(wordOf(abiFuncPack(a, "u256", {"123456789012345678901234567890"}))),
            "00000000000000000000000000000000000000018ee90ff6c373e0ee4e3f0ad2");
}

TEST(ArgPack, BoolTexts) {
  const abi::ABI a = testAbi();
  // The number is the expected value of the word, or -1 for a text that must be refused. Only
  // fixed spellings count: "True" is accepted, "tRUE" is not.
  const std::pair<const char*, int> cases[] = {
      {"1", 1},     {"t", 1},     {"T", 1},  {"TRUE", 1}, {"true", 1}, {"True", 1},  {"0", 0},
      {"f", 0},     {"F", 0},     {"FALSE", 0}, {"false", 0}, {"False", 0}, {"yes", -1}, {"tRUE", -1},
      {"", -1},     {"2", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Result<Bytes> packed = abiFuncPack(a, "flag", {c.first});
    ASSERT_EQ(packed.ok(), c.second >= 0);
    if (packed.ok()) {
      EXPECT_EQ(hexOf(wordOf(packed)), hexOf(wordOfU64(static_cast<uint64_t>(c.second))));
    }
  }
}

TEST(ArgPack, CallShapeErrorsAndUnhandledKinds) {
  const abi::ABI a = testAbi();
  struct Case {
    const char* fn;
    std::vector<std::string> args;
    const char* error;
  };
  // Each row breaks one rule only. "U8" comes with a correct argument count so that the name is at
  // fault, and b32 and list get one argument each so that the parameter type is.
  const Case cases[] = {
      {"nosuch", {}, "ABI method not found"},
      {"U8", {"1"}, "ABI method not found"},  // names are exact
      {"u8", {}, "wrong ABI arguments"},
      {"u8", {"1", "2"}, "wrong ABI arguments"},
      {"b32", {"0x00"}, "Invalid argument types"},
      {"list", {"1"}, "Invalid argument types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    Result<Bytes> packed = abiFuncPack(a, c.fn, c.args);
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().text(), c.error);
  }
  // No inputs: the four selector bytes alone.
  Result<Bytes> ping = abiFuncPack(a, "ping", {});
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(hexOf(*ping), hexOf(selectorOf(a, "ping")));
  EXPECT_EQ(ping->size(), 4u);
  // A string is taken as it stands.
  Result<Bytes> s = abiFuncPack(a, "name", {" any text "});
  ASSERT_TRUE(s.ok());
  // After the selector come the offset word, the length word and one data word, since the 10
  // characters are padded to 32 bytes: 100 bytes in all.
  EXPECT_EQ(s->size(), 4u + 32 + 32 + 32);
  // The characters start after the selector and two words, at 4 + 32 + 32 = 68, and both outer
  // spaces must survive.
  EXPECT_EQ(std::string(s->begin() + 68, s->begin() + 78), " any text ");
}

TEST(ArgPack, TransferPacksSelectorAddressAndAmount) {
  const abi::ABI a = testAbi();
  const std::string hex20 = "0102030405060708090a0b0c0d0e0f1011121314";
  Result<Bytes> packed = abiFuncPack(a, "transfer", {"0x" + hex20, "1000"});
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  // The ABI word of an address: 8 zero bytes and the 24 address bytes, the
  // 20 given bytes at the end of those.
  EXPECT_EQ(hexOf(*packed), "a9059cbb" + std::string(16, '0') + std::string(8, '0') + hex20 +
                                hexOf(wordOfU64(1000)));
}

TEST(ArgPack, AddressTexts) {
  types::Address full{};
  // The bytes run upwards from 0xa0 without repeating, so a shifted, reversed or shortened result
  // cannot compare equal.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string base32 = types::EncodeAddress(full);
  const std::string hex20 = "0102030405060708090a0b0c0d0e0f1011121314";
  types::Address twenty{};
  // Bytes 4 to 23 become 01 to 14 in hexadecimal, the same sequence as hex20.
  for (size_t i = 0; i < 20; ++i) twenty[4 + i] = static_cast<uint8_t>(i + 1);
  types::Address frontFilled{};
  frontFilled[0] = 0x12;
  frontFilled[1] = 0x34;

  // The address text form, whole.
  EXPECT_EQ(parseArgumentAddress(base32), full);
  EXPECT_EQ(parseContractAddress(base32), full);
  // 40 digits: four zero bytes, then the 20 bytes, in both places.
  EXPECT_EQ(parseArgumentAddress("0x" + hex20), twenty);
  EXPECT_EQ(parseArgumentAddress(hex20), twenty);
  EXPECT_EQ(parseContractAddress("0x" + hex20), twenty);
  EXPECT_EQ(parseContractAddress("\"" + hex20 + "\""), twenty);
  // 48 digits fill the whole address.
  EXPECT_EQ(parseContractAddress(full.ToHex()), full);
  EXPECT_EQ(parseArgumentAddress("0x" + full.ToHex()), full);
  // Other lengths: an argument goes to the end, a contract address fills from the front.
  types::Address atEnd{};
  atEnd[22] = 0x12;
  atEnd[23] = 0x34;
  EXPECT_EQ(parseArgumentAddress("0x1234"), atEnd);
  EXPECT_EQ(parseContractAddress("0x1234"), frontFilled);
  // An odd count of digits gets a leading zero; decoding stops at the first bad pair.
  types::Address odd{};
  odd[23] = 0x01;
  odd[22] = 0x00;
  // "001" is padded to "0001" and decodes to the bytes 00 and 01, which land at positions 22 and
  // 23.
  EXPECT_EQ(parseArgumentAddress("0x001"), odd);
  // The first pair is already bad, so nothing is decoded and the result is the zero address,
  // although valid digits follow.
  EXPECT_EQ(parseArgumentAddress("0xzz" + hex20), types::Address{});
  types::Address partial{};
  partial[23] = 0x12;
  // Only 12 is decoded before the bad pair. The single byte goes to the end, and the 34 is never
  // reached.
  EXPECT_EQ(parseArgumentAddress("12zz34"), partial);
  // Neither base32 nor hexadecimal: no contract address.
  EXPECT_FALSE(parseContractAddress("not an address").has_value());
}

TEST(ArgPack, AbiCacheLoadsAPathOnceAndKeepsOnlySuccesses) {
  int loads = 0;
  bool failNext = true;
  // The loader captures both variables by reference, which lets the test switch it from failing to
  // succeeding between calls. They are declared before the cache and so outlive it.
  AbiCache cache([&](const std::string& path) -> Result<std::shared_ptr<const abi::ABI>> {
    ++loads;
    if (failNext) return Error::Text("missing " + path);
    return std::shared_ptr<const abi::ABI>(std::make_shared<abi::ABI>(testAbi()));
  });
  Result<std::shared_ptr<const abi::ABI>> first = cache.openAbiObject("c.abi");
  ASSERT_FALSE(first.ok());
  // The cache reports its own fixed text; the loader's "missing c.abi" does not reach the caller.
  EXPECT_EQ(first.error().text(), "fail to ABI TargetObject");
  failNext = false;
  Result<std::shared_ptr<const abi::ABI>> second = cache.openAbiObject("c.abi");
  Result<std::shared_ptr<const abi::ABI>> third = cache.openAbiObject("c.abi");
  ASSERT_TRUE(second.ok() && third.ok());
  // Equal pointers show that the third call shares the object of the second; an equal but newly
  // parsed ABI would fail here.
  EXPECT_EQ(second->get(), third->get());
  EXPECT_EQ(loads, 2);  // the failure was not kept, the success was
}

TEST(ArgPack, FileLoaderReadsAbiJsonFiles) {
  namespace fs = std::filesystem;
  const util::testsupport::TempFolder tmp("argpack");
  const std::string dir = tmp.str();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the cache opens it.
  std::ofstream(dir + "/good.abi") << kAbiJson;
  std::ofstream(dir + "/bad.abi") << "{ not json";
  AbiCache cache;
  Result<std::shared_ptr<const abi::ABI>> good = cache.openAbiObject(dir + "/good.abi");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)->Methods.count("transfer"), 1u);
  // A file changed after its first load is not read again.
  std::ofstream(dir + "/good.abi") << "[]";
  // The file now holds an empty list, so finding transfer below shows that the answer came from
  // the cache.
  Result<std::shared_ptr<const abi::ABI>> again = cache.openAbiObject(dir + "/good.abi");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Methods.count("transfer"), 1u);
  EXPECT_FALSE(cache.openAbiObject(dir + "/bad.abi").ok());
  EXPECT_FALSE(cache.openAbiObject(dir + "/missing.abi").ok());
}

}  // namespace
}  // namespace qc::test::test_vme_importer
