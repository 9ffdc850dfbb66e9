/*
 * Tests the ABI package from type texts through JSON reading and encoding to decoding. The helpers
 * build 32-byte words and argument lists, so the expected bytes are spelled out by hand instead of
 * being taken from the encoder. Most cases sit in tables whose rows pair an input with the exact
 * result or error text, so a changed message fails a test as a changed value does. The last test
 * joins both directions by decoding what Pack has produced.
 */
#include "vmengine/evmengine/evm/accounts/abi/abi.h"

#include <gtest/gtest.h>

#include <sstream>


namespace qc::vmengine::evmengine::evm::accounts::abi {
namespace {

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}
// Takes two digits at a time; a single digit left at the end is dropped.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
// Big-endian: byte i of v, counted from the lowest, goes to position 31 - i, and the upper 24
// bytes stay zero. wordOf(128) thus ends in 0x80.
Bytes wordOf(uint64_t v) {
  Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a list of unnamed, non-indexed arguments, so UnpackValues gives one value for each type
// text.
Arguments args(std::initializer_list<const char*> types) {
  Arguments a;
  for (const char* t : types) {
    auto ty = NewType(t);
    EXPECT_TRUE(ty.ok()) << t << ": " << ty.error().text();
    a.push_back(Argument{"", *ty, false});
  }
  return a;
}

// On a failed read the test is marked as failed and an empty ABI comes back, so a following
// Methods.at throws instead of working on half-read tables.
ABI parse(const std::string& text) {
  std::istringstream in(text);
  auto a = JSON(in);
  EXPECT_TRUE(a.ok()) << a.error().text();
  return a.ok() ? std::move(*a) : ABI{};
}

// Each byte differs, from 0xA0 upwards, so a shifted or reversed address in the encoded word
// cannot pass unnoticed.
common::Address sampleAddress() {
  common::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
  return a;
}

// Pins how a type text maps to ABI kind, host value kind, size and host type name. String() must
// give back the text exactly as written, even with a trailing space or a leading minus, because
// signatures are hashed from it.
TEST(AbiType, TypeTexts) {
  struct Case {
    const char* text;
    uint8_t T;
    ValueKind kind;
    int64_t size;
    std::string host;
  };
  // Some rows fix lenient readings: "bytes0" is the dynamic bytes type, "uint8[a]" has no digits
  // and becomes a slice, and "uint8[-1]" is an array of 1. The last bracket is the outermost, so
  // "uint8[2][3]" has size 3. An integer width without a host type of its own, such as 24, uses
  // the big integer. For address the expected Size is 20, although the host Address has 24 bytes,
  // so Size must not be taken as the host's width.
  const std::vector<Case> cases = {
      {"uint256", UintTy, ValueKind::BigInt, 256, "*big.Int"},
      {"int256", IntTy, ValueKind::BigInt, 256, "*big.Int"},
      {"uint8", UintTy, ValueKind::Uint8, 8, "uint8"},
      {"int64", IntTy, ValueKind::Int64, 64, "int64"},
      {"uint24", UintTy, ValueKind::BigInt, 24, "*big.Int"},
      {"bool", BoolTy, ValueKind::Bool, 0, "bool"},
      {"string", StringTy, ValueKind::String, 0, "string"},
      {"bytes", BytesTy, ValueKind::List, 0, "[]uint8"},
      {"bytes0", BytesTy, ValueKind::List, 0, "[]uint8"},
      {"bytes32", FixedBytesTy, ValueKind::FixedArray, 32, "[32]uint8"},
      {"bytes33", FixedBytesTy, ValueKind::FixedArray, 33, "[33]uint8"},
      {"address", AddressTy, ValueKind::FixedArray, 20, "common.Address"},
      {"address20", AddressTy, ValueKind::FixedArray, 20, "common.Address"},
      {"function", FunctionTy, ValueKind::FixedArray, 24, "[24]uint8"},
      {"uint8[]", SliceTy, ValueKind::List, 0, "[]uint8"},
      {"uint8[2][3]", ArrayTy, ValueKind::FixedArray, 3, "[3][2]uint8"},
      {"uint8[][2]", ArrayTy, ValueKind::FixedArray, 2, "[2][]uint8"},
      {"uint8[a]", SliceTy, ValueKind::List, 0, "[]uint8"},
      {"uint8[-1]", ArrayTy, ValueKind::FixedArray, 1, "[1]uint8"},
      {"uint256 ", UintTy, ValueKind::BigInt, 256, "*big.Int"},
      {"-uint256", UintTy, ValueKind::BigInt, 256, "*big.Int"},
  };
  for (const auto& c : cases) {
    auto t = NewType(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->T, c.T) << c.text;
    EXPECT_EQ(t->Kind, c.kind) << c.text;
    EXPECT_EQ(t->Size, c.size) << c.text;
    EXPECT_EQ(t->Host->String(), c.host) << c.text;
    EXPECT_EQ(t->String(), c.text);
  }
  auto a = NewType("address");
  EXPECT_TRUE(*a->Host == *AddressHost());
  // The inner array carries the first bracket: 2 here, against 3 for the outer type.
  EXPECT_EQ(NewType("uint8[2][3]")->Elem->Size, 2);
}

// Pins the exact refusal texts. The integer types need an explicit width, and names are
// case-sensitive, unlike the JSON keys.
TEST(AbiType, RefusedTypeTexts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"uint", "unsupported arg type: uint"},
      {"int", "unsupported arg type: int"},
      {"tuple", "unsupported arg type: tuple"},
      {"fixed", "unsupported arg type: fixed"},
      {"UINT256", "unsupported arg type: UINT256"},
      {"fixed128x18", "abi: error parsing variable size: strconv.ParseInt: parsing \"128x18\": invalid syntax"},
      {"uint8[2x3]", "invalid formatting of array type"},
      {"uint8[2", "invalid arg type in abi"},
      {"", "unsupported arg type: "},
      {"[2]", "unsupported arg type: "},
  };
  // deep carries exactly kMaxTypeNesting suffixes and must still parse; one more level in tooDeep
  // must be refused. This fixes the limit as inclusive.
  std::string deep = "uint8", tooDeep;
  for (int i = 0; i < kMaxTypeNesting; ++i) deep += "[]";
  tooDeep = deep + "[2]";
  EXPECT_TRUE(NewType(deep).ok());
  EXPECT_EQ(NewType(tooDeep).error().text(), "abi: type nested deeper than 64 levels");
  for (const auto& [text, want] : cases) {
    auto t = NewType(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().text(), want) << text;
  }
}

// A small token interface with two methods, one event, a constructor and a fallback entry. The
// selectors and the topic expected below depend on its names and types, so changing either here
// changes those hashes.
const char* kErc20 = R"([
  {"type":"function","name":"transfer","constant":false,
   "inputs":[{"name":"to","type":"address"},{"name":"value","type":"uint256"}],
   "outputs":[{"name":"","type":"bool"}]},
  {"type":"function","name":"balanceOf","constant":true,
   "inputs":[{"name":"who","type":"address"}],"outputs":[{"name":"balance","type":"uint256"}]},
  {"type":"event","name":"Transfer","anonymous":false,
   "inputs":[{"name":"from","type":"address","indexed":true},{"name":"to","type":"address","indexed":true},
             {"name":"value","type":"uint256","indexed":false}]},
  {"type":"constructor","inputs":[{"name":"supply","type":"uint256"}]},
  {"type":"fallback"}
])";

// Compares the hashes with their well-known values for this token interface, so a wrong signature
// text or a wrong hash variant shows up at once.
TEST(Abi, SelectorsTopicsAndTexts) {
  ABI abi = parse(kErc20);
  const Method& m = abi.Methods.at("transfer");
  EXPECT_EQ(m.Sig(), "transfer(address,uint256)");
  EXPECT_EQ(hex(m.Id()), "a9059cbb");
  EXPECT_EQ(hex(abi.Methods.at("balanceOf").Id()), "70a08231");
  EXPECT_EQ(m.String(), "function transfer(to address, value uint256) returns(bool)");
  EXPECT_EQ(abi.Methods.at("balanceOf").String(), "function balanceOf(who address) constant returns(balance uint256)");
  const Event& e = abi.Events.at("Transfer");
  const common::Hash topic = e.Id();
  EXPECT_EQ(hex(Bytes(topic.begin(), topic.end())), "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  EXPECT_EQ(e.String(), "event Transfer(from indexed address, to indexed address, value uint256)");
  EXPECT_EQ(abi.Constructor.Inputs.size(), 1u);
  // The constructor is kept apart and the fallback entry is ignored, so only transfer and
  // balanceOf are counted.
  EXPECT_EQ(abi.Methods.size(), 2u);

  // Five bytes are given: the lookup compares the first four and must ignore the rest.
  auto found = abi.MethodById(unhex("a9059cbb00"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Name, "transfer");
  EXPECT_EQ(abi.MethodById(unhex("01020304")).error().text(), "no method with id: 0x01020304");
  // Two bytes are too short for a selector and are refused before any method is compared.
  EXPECT_FALSE(abi.MethodById(unhex("a905")).ok());
}

TEST(Abi, ReadingRules) {
  // Later overloads replace earlier ones; letter case of keys is free; other
  // entry kinds are ignored but their arguments are still checked.
  ABI abi = parse(R"([
    {"TYPE":"function","Name":"f","Inputs":[{"name":"a","type":"uint8"}]},
    {"type":"function","name":"f","inputs":[{"name":"a","type":"uint16"},{"name":"b","type":"bool"}]},
    {"type":"Function","name":"g"},
    {"type":"receive"},
    {"name":"","inputs":[]}
  ] trailing text is not read)");
  // The two entries left are "f" and the empty name. "Function" with a capital is not taken as a
  // function, since only keys are matched without regard to case, not their values. The entry
  // without a type counts as a function.
  ASSERT_EQ(abi.Methods.size(), 2u);
  EXPECT_EQ(abi.Methods.at("f").Sig(), "f(uint16,bool)");
  EXPECT_TRUE(abi.Methods.count(""));
  auto packed = abi.Pack("f", {ArgValue::Uint(ValueKind::Uint16, 7), ArgValue::Bool(true)});
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  // A 4-byte selector and one word for each of the two static arguments. The uint16 and bool
  // values fit only the second overload, the one that remains.
  EXPECT_EQ(packed->size(), 4u + 64u);

  // In turn: a bad argument type in an entry that is otherwise ignored, an object where the list
  // belongs, a number as argument, a number as name, and empty input, which the JSON parser
  // refuses.
  for (const char* bad : {R"([{"type":"fallback","inputs":[{"type":"uint"}]}])", R"({"type":"function"})",
                          R"([{"type":"function","inputs":[7]}])", R"([{"type":"function","name":5}])", ""}) {
    std::istringstream in(bad);
    auto r = JSON(in);
    EXPECT_FALSE(r.ok()) << bad;
  }
  std::istringstream in(R"([{"type":"fallback","inputs":[{"type":"uint"}]}])");
  // The type error must arrive unchanged, without the prefix that errors in an argument's fields
  // get.
  EXPECT_EQ(JSON(in).error().text(), "unsupported arg type: uint");

  Argument a;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the read
  // succeeded.
  EXPECT_FALSE(a.UnmarshalJSON(R"({"name":"x","type":"bytes32","indexed":true})"));
  EXPECT_EQ(a.Type.T, FixedBytesTy);
  EXPECT_TRUE(a.Indexed);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message stays open.
  EXPECT_EQ(a.UnmarshalJSON("[1]").text().rfind("argument json err: ", 0), 0u);
}

TEST(AbiPack, TransferCallData) {
  ABI abi = parse(kErc20);
  auto out = abi.Pack("transfer", {ArgValue::Addr(sampleAddress()), ArgValue::Big(1)});
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Eight zero bytes and the 24 address bytes make up one full word.
  Bytes addrWord(8, 0);
  const common::Address a = sampleAddress();
  addrWord.insert(addrWord.end(), a.begin(), a.end());
  EXPECT_EQ(hex(*out), "a9059cbb" + hex(addrWord) + hex(wordOf(1)));
  // The name is looked up before the values matter, so an empty value list still gives the "not
  // found" text.
  EXPECT_EQ(abi.Pack("nope", {}).error().text(), "method 'nope' not found");
  // The constructor under the empty name, without a selector.
  auto c = abi.Pack("", {ArgValue::Big(5)});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, wordOf(5));
  // An interface without a constructor entry has a constructor with no inputs: no values encode to
  // no bytes, and one value is a count mismatch.
  ABI empty;
  EXPECT_TRUE(empty.Pack("", {})->empty());
  EXPECT_EQ(empty.Pack("", {ArgValue::Big(1)}).error().text(), "argument count mismatch: 1 for 0");
}

// Offsets count from the start of the argument block and must skip the whole head, in which a
// fixed array takes one word per element rather than a single word.
TEST(AbiPack, HeadOffsets) {
  // The head is 3 array words and 1 offset word, 4 * 32 = 128 bytes. The offset word therefore
  // stands at byte 96 and holds 128; the tail adds a length word and one padded data word.
  auto v3 = ArgValue::Array(HostOf(ValueKind::BigInt), {ArgValue::Big(1), ArgValue::Big(2), ArgValue::Big(3)});
  auto p1 = args({"uint256[3]", "string"}).Pack({v3, ArgValue::String("abc")});
  ASSERT_TRUE(p1.ok()) << p1.error().text();
  EXPECT_EQ(Bytes(p1->begin() + 96, p1->begin() + 128), wordOf(128));
  EXPECT_EQ(p1->size(), 128u + 64u);

  auto row = [](uint64_t a, uint64_t b) {
    return ArgValue::Array(HostOf(ValueKind::BigInt), {ArgValue::Big(a), ArgValue::Big(b)});
  };
  // The host array lists 3 rows of 2, as the last bracket is the outer one. The rows lie flat in 6
  // words, 192 bytes, so the offset word stands at 192 and holds 224. The word before it is the
  // last element, 6.
  auto m = ArgValue::Array(ArrayOf(HostOf(ValueKind::BigInt), 2), {row(1, 2), row(3, 4), row(5, 6)});
  auto p2 = args({"uint256[2][3]", "string"}).Pack({m, ArgValue::String("abc")});
  ASSERT_TRUE(p2.ok()) << p2.error().text();
  EXPECT_EQ(Bytes(p2->begin() + 192, p2->begin() + 224), wordOf(224));
  EXPECT_EQ(Bytes(p2->begin() + 160, p2->begin() + 192), wordOf(6));

  auto list = ArgValue::List(HostOf(ValueKind::BigInt), {ArgValue::Big(7), ArgValue::Big(8)});
  auto p3 = args({"uint256[]"}).Pack({list});
  ASSERT_TRUE(p3.ok());
  // A lone dynamic argument has a head of one word, hence offset 32, followed by the count and the
  // elements.
  EXPECT_EQ(*p3, cat({wordOf(32), wordOf(2), wordOf(7), wordOf(8)}));
}

// Checks one value of each kind against its words. Numbers and addresses are padded on the left,
// byte strings and function values on the right.
TEST(AbiPack, ValueEncodings) {
  // 2^256 + 5 does not fit a word; the encoder keeps it modulo 2^256, so 5 is expected instead of
  // an error.
  BigInt two256p5 = 1;
  two256p5 <<= 256;
  two256p5 += 5;
  Bytes abc = {'a', 'b', 'c'};
  Bytes abcWord = abc;
  abcWord.resize(32, 0);
  Bytes b32(32, 0x11);
  Bytes twenty(20, 0x22);
  struct Case {
    const char* type;
    ArgValue v;
    Bytes want;
  };
  // Negative numbers fill the word with 0xFF, whatever their width. The empty string is its length
  // word alone, with no data word after it. A 20-byte array is accepted for address and gets 12
  // zero bytes in front, where the host Address gets 8.
  const std::vector<Case> cases = {
      {"bool", ArgValue::Bool(true), wordOf(1)},
      {"int8", ArgValue::Int(ValueKind::Int8, -1), Bytes(32, 0xFF)},
      {"int256", ArgValue::Big(-1), Bytes(32, 0xFF)},
      {"uint256", ArgValue::Big(two256p5), wordOf(5)},
      {"uint64", ArgValue::Uint(ValueKind::Uint64, 9), wordOf(9)},
      {"string", ArgValue::String("abc"), cat({wordOf(3), abcWord})},
      {"string", ArgValue::String(""), wordOf(0)},
      {"bytes", ArgValue::ByteList(b32), cat({wordOf(32), b32})},
      {"bytes4", ArgValue::ByteArray({1, 2, 3, 4}), cat({Bytes{1, 2, 3, 4}, Bytes(28, 0)})},
      {"address", ArgValue::ByteArray(twenty), cat({Bytes(12, 0), twenty})},
      {"function", ArgValue::ByteArray(Bytes(24, 0x33)), cat({Bytes(24, 0x33), Bytes(8, 0)})},
  };
  for (const auto& c : cases) {
    auto t = NewType(c.type);
    ASSERT_TRUE(t.ok());
    Arguments a{Argument{"", *t, false}};
    auto out = a.Pack({c.v});
    ASSERT_TRUE(out.ok()) << c.type << ": " << out.error().text();
    // Dynamic values stand after their offset word.
    Bytes body = t->requiresLengthPrefix() ? Bytes(out->begin() + 32, out->end()) : *out;
    EXPECT_EQ(hex(body), hex(c.want)) << c.type;
  }
}

// Values are matched by host type without conversion: a uint64 is refused for uint256 even though
// the number would fit. The texts name kinds, so a big integer reads "ptr", and a slice type is
// shown with length 0.
TEST(AbiPack, TypeChecks) {
  struct Case {
    const char* type;
    ArgValue v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"bytes4", ArgValue::ByteArray({1, 2, 3}), "abi: cannot use [3]uint8 as type [4]uint8 as argument"},
      {"uint256", ArgValue::Uint(ValueKind::Uint64, 1), "abi: cannot use uint64 as type ptr as argument"},
      {"uint256[2]", ArgValue::Array(HostOf(ValueKind::BigInt), {ArgValue::Big(1)}), "abi: cannot use [1]ptr as type [2]ptr as argument"},
      {"uint8[]", ArgValue::Bool(true), "abi: cannot use bool as type [0]slice as argument"},
      {"uint8[]", ArgValue::List(HostOf(ValueKind::Bool), {ArgValue::Bool(true)}), "abi: cannot use []bool as type [0]uint8 as argument"},
      {"address", ArgValue::Array(HostOf(ValueKind::Bool), {ArgValue::Bool(true)}), "abi: cannot use [1]bool as type common.Address as argument"},
      {"bool", ArgValue(), "abi: absent value as argument"},
  };
  for (const auto& c : cases) {
    Arguments a{Argument{"", *NewType(c.type), false}};
    auto out = a.Pack({c.v});
    ASSERT_FALSE(out.ok()) << c.type;
    EXPECT_EQ(out.error().text(), c.want) << c.type;
  }
  // Indexed arguments count and are encoded like the others.
  ABI abi = parse(kErc20);
  // All three inputs are encoded, the two indexed ones included, which gives 3 * 32 = 96 bytes; a
  // single value fails the count test.
  const common::Address a = sampleAddress();
  auto ev = abi.Events.at("Transfer").Inputs.Pack({ArgValue::Addr(a), ArgValue::Addr(a), ArgValue::Big(3)});
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->size(), 96u);
  EXPECT_FALSE(abi.Events.at("Transfer").Inputs.Pack({ArgValue::Big(3)}).ok());
}

// Decodes single words first, then arrays through UnpackValues. Several rows put other bytes into
// the unused part of the word to show that the decoder does not look at them.
TEST(AbiUnpack, Values) {
  // Only the lowest byte counts for int8: 0xFF under 31 zero bytes is -1, although the word as a
  // whole is 255.
  Bytes int8Neg = Bytes(31, 0);
  int8Neg.push_back(0xFF);
  Bytes int8Five = Bytes(32, 0x77);
  // The 0x77 bytes above the value are ignored, so the result is 5.
  int8Five[31] = 5;
  Bytes addrWord(32, 0x99);
  struct Case {
    const char* type;
    Bytes data;
    ArgValue want;
  };
  // 2^256 - 1, the unsigned reading of the word of 0xFF bytes that int256 reads as -1.
  BigInt max = 1;
  max <<= 256;
  max -= 1;
  common::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0x99;
  Bytes abc = {'a', 'b', 'c'};
  abc.resize(32, 0);
  const std::vector<Case> cases = {
      {"int8", int8Neg, ArgValue::Int(ValueKind::Int8, -1)},
      {"int8", int8Five, ArgValue::Int(ValueKind::Int8, 5)},
      {"int256", Bytes(32, 0xFF), ArgValue::Big(-1)},
      {"uint256", Bytes(32, 0xFF), ArgValue::Big(max)},
      {"address", addrWord, ArgValue::Addr(a)},
      {"bool", wordOf(1), ArgValue::Bool(true)},
      {"string", cat({wordOf(32), wordOf(3), abc}), ArgValue::String("abc")},
      {"bytes2", cat({Bytes{7, 8}, Bytes(30, 1)}), ArgValue::ByteArray({7, 8})},
      {"function", cat({Bytes(24, 4), Bytes(8, 0)}), ArgValue::ByteArray(Bytes(24, 4))},
  };
  for (const auto& c : cases) {
    auto v = toNativeType(0, *NewType(c.type), c.data);
    ASSERT_TRUE(v.ok()) << c.type << ": " << v.error().text();
    EXPECT_TRUE(*v == c.want) << c.type;
  }
  // Arrays in the head, then the number after them; lists of arrays with a
  // 64-byte stride.
  auto vals = args({"uint256[2]", "uint256"}).UnpackValues(cat({wordOf(1), wordOf(2), wordOf(3)}));
  ASSERT_TRUE(vals.ok()) << vals.error().text();
  ASSERT_EQ(vals->size(), 2u);
  EXPECT_EQ((*vals)[0].At(1).AsBig(), 2);
  EXPECT_EQ((*vals)[1].AsBig(), 3);
  // Word 0 is the offset, word 1 the count, and each row takes two words. Row 1 starts after the
  // row holding 1 and 2, so its first element is 3; a stride of 32 would give 2.
  auto lst = args({"uint256[2][]"}).UnpackValues(cat({wordOf(32), wordOf(2), wordOf(1), wordOf(2), wordOf(3), wordOf(4)}));
  ASSERT_TRUE(lst.ok()) << lst.error().text();
  ASSERT_EQ((*lst)[0].Len(), 2u);
  EXPECT_EQ((*lst)[0].At(1).At(0).AsBig(), 3);
}

// Each row must end in an error instead of a read past the data. The sizes and offsets stand in
// the message texts, so the rows also pin the arithmetic of the bounds tests.
TEST(AbiUnpack, RefusedData) {
  struct Case {
    const char* type;
    Bytes data;
    const char* wantPrefix;
  };
  Bytes badBool = wordOf(2);
  Bytes badBool2 = wordOf(1);
  // The last byte is a valid 1, but a set byte further up makes the word something other than 0 or
  // 1, so looking at the last byte alone would not be enough.
  badBool2[3] = 1;
  // A function value takes 24 bytes, and the 8 after them must be zero; here they are 1.
  Bytes fn = Bytes(32, 1);
  // 2^200 exceeds 64 bits, so the offset and length must be tested as big integers before they are
  // narrowed.
  BigInt huge = 1;
  huge <<= 200;
  Bytes hugeWord = common::math::PaddedBigBytes(huge, 32);
  // Offset 64 needs its length word to end at 96, but there are 32 bytes. A length of 33 starting
  // at byte 64 ends at 97, past the 96 given. A list of 2 needs 64 + 2 * 32 = 128 bytes and has
  // 96. The three nested sizes multiply to 2^96, more than 64 bits hold, and must be refused
  // without wrapping or allocating.
  const std::vector<Case> cases = {
      {"bool", badBool, "abi: improperly encoded boolean value"},
      {"bool", badBool2, "abi: improperly encoded boolean value"},
      {"function", fn, "abi: got improperly encoded function type, got [1 1 1"},
      {"uint256", Bytes(31, 0), "abi: cannot marshal into host type: length insufficient 31 require 32"},
      {"string", wordOf(64), "abi: cannot marshal into host slice: offset 96 would go over slice boundary (len=32)"},
      {"string", hugeWord, "abi: cannot marshal into host slice: offset"},
      {"string", cat({wordOf(32), hugeWord}), "abi length larger than int64: "},
      {"string", cat({wordOf(32), wordOf(33), Bytes(32, 0)}), "abi: cannot marshal into host type: length insufficient 96 require 97"},
      {"uint8[]", cat({wordOf(32), wordOf(2), wordOf(1)}), "abi: cannot marshal into host array: offset 128 would go over"},
      {"uint8[]", cat({wordOf(32), wordOf(3), wordOf(1), wordOf(1)}), "abi: cannot marshal into host array: offset 160 would go over"},
      {"uint8[1000000000000]", wordOf(0), "abi: cannot marshal into host array"},
      {"uint8[4294967296][4294967296][4294967296]", wordOf(0), "abi: cannot marshal into host array"},
      {"bytes40", wordOf(0), "abi: fixed bytes of 40 bytes do not fit a word"},
  };
  for (const auto& c : cases) {
    auto v = toNativeType(0, *NewType(c.type), c.data);
    ASSERT_FALSE(v.ok()) << c.type;
    EXPECT_EQ(v.error().text().rfind(c.wantPrefix, 0), 0u) << c.type << ": " << v.error().text();
  }
}

// Follows decoded outputs into the kinds of place and pins the error for each shape that does not
// fit. The functions differ in their output names, since records are matched by name and lists by
// position.
TEST(AbiUnpack, Places) {
  ABI abi = parse(R"([
    {"type":"function","name":"one","outputs":[{"name":"amount","type":"uint256"}]},
    {"type":"function","name":"two","outputs":[{"name":"amount","type":"uint256"},{"name":"ok","type":"bool"},{"name":"extra","type":"uint8"}]},
    {"type":"function","name":"dup","outputs":[{"name":"_a","type":"uint256"},{"name":"a","type":"uint256"}]},
    {"type":"function","name":"anon","outputs":[{"name":"","type":"uint256"},{"name":"b","type":"uint256"}]},
    {"type":"event","name":"ev","inputs":[{"name":"who","type":"address","indexed":true},{"name":"v","type":"uint256"}]}
  ])");
  // A typed place needs a value that already has its host type, which Zero provides; the decoder
  // checks against that type.
  ArgValue big = ArgValue::Zero(HostOf(ValueKind::BigInt));
  Place p = Place::Typed(&big);
  ASSERT_FALSE(abi.Unpack(&p, "one", wordOf(5)));
  EXPECT_EQ(big.AsBig(), 5);
  // 33 bytes are refused for a method, while the event at the end of this test accepts the same
  // length.
  EXPECT_EQ(abi.Unpack(&p, "one", cat({wordOf(5), Bytes{1}})).text(), "abi: improperly formatted output");
  EXPECT_EQ(abi.Unpack(&p, "one", {}).text(), "abi: unmarshalling empty output");
  EXPECT_EQ(abi.Unpack(&p, "zzz", wordOf(1)).text(), "abi: could not locate named method or event");
  // The number 5 would fit, but a place of type uint64 does not take a big integer.
  ArgValue wrong = ArgValue::Zero(HostOf(ValueKind::Uint64));
  Place pw = Place::Typed(&wrong);
  EXPECT_EQ(abi.Unpack(&pw, "one", wordOf(5)).text(), "abi: cannot unmarshal *big.Int in to uint64");
  EXPECT_EQ(abi.Unpack(nullptr, "one", wordOf(5)).text(), "abi: Unpack(non-pointer <nil>)");

  // Records: fields by capitalised name; unmatched outputs are skipped.
  ArgValue amount = ArgValue::Zero(HostOf(ValueKind::BigInt)), ok;
  Place fa = Place::Typed(&amount), fo = Place::Holder(&ok);
  // Output "amount" goes to field "Amount" and "ok" to "Ok"; "extra" has no field and is passed
  // over.
  Place rec = Place::Record({{"Amount", &fa}, {"Ok", &fo}});
  ASSERT_FALSE(abi.Unpack(&rec, "two", cat({wordOf(9), wordOf(1), wordOf(3)})));
  EXPECT_EQ(amount.AsBig(), 9);
  EXPECT_TRUE(ok.AsBool());
  // "_a" and "a" both turn into field "A". That is refused even though the record has no such
  // field.
  EXPECT_EQ(abi.Unpack(&rec, "dup", cat({wordOf(1), wordOf(2)})).text(), "abi: multiple outputs mapping to the same struct field 'A'");
  EXPECT_EQ(abi.Unpack(&rec, "anon", cat({wordOf(1), wordOf(2)})).text(), "abi: purely underscored output cannot unpack to struct");

  // Lists of places.
  ArgValue h0, h1, h2;
  Place e0 = Place::Holder(&h0), e1 = Place::Holder(&h1), e2 = Place::Holder(&h2);
  Place three = Place::List({&e0, &e1, &e2});
  ASSERT_FALSE(abi.Unpack(&three, "two", cat({wordOf(9), wordOf(0), wordOf(3)})));
  EXPECT_EQ(h2.AsUint(), 3u);
  // A list with fewer places than outputs is an error, unlike a record, which may leave outputs
  // out.
  Place two = Place::List({&e0, &e1});
  EXPECT_EQ(abi.Unpack(&two, "two", cat({wordOf(9), wordOf(0), wordOf(3)})).text(),
            "abi: insufficient number of elements in the list/array for unpack, want 3, got 2");
  // The first element is itself a list of places, which cannot take a single number.
  Place nested = Place::List({&two, &e1, &e2});
  EXPECT_EQ(abi.Unpack(&nested, "two", cat({wordOf(9), wordOf(0), wordOf(3)})).text(),
            "abi: cannot unmarshal *big.Int into [2]place");
  EXPECT_EQ(abi.Unpack(&p, "two", cat({wordOf(9), wordOf(0), wordOf(3)})).text(), "abi: cannot unmarshal tuple into *big.Int");

  // An event reads its non-indexed inputs only, from word 0, without the
  // length test.
  ArgValue v0, v1;
  Place ev0 = Place::Holder(&v0), ev1 = Place::Holder(&v1);
  // Two places for the one non-indexed input: a list may be longer than the outputs, and the place
  // left over stays without a value.
  Place evl = Place::List({&ev0, &ev1});
  ASSERT_FALSE(abi.Unpack(&evl, "ev", cat({wordOf(42), Bytes{0}})));
  EXPECT_EQ(v0.AsBig(), 42);
  EXPECT_FALSE(v1.IsValid());
}

// Encodes one value of many kinds together and decodes them again. The head has 10 words, as
// uint64[2] takes two, so the first tail, that of the string, begins at byte 320. Each value is
// built with the host type that its ABI type decodes to; otherwise Pack would refuse it or the
// comparison would fail.
TEST(AbiUnpack, PackedValuesComeBack) {
  auto a = args({"address", "uint256", "bool", "string", "bytes", "int32", "uint8[]", "bytes3", "uint64[2]"});
  std::vector<ArgValue> vals = {
      ArgValue::Addr(sampleAddress()),
      ArgValue::Big(BigInt("123456789012345678901234567890")),
      ArgValue::Bool(true),
      ArgValue::String("hello, world"),
      ArgValue::ByteList(Bytes(70, 0x5A)),
      ArgValue::Int(ValueKind::Int32, -77),
      ArgValue::List(HostOf(ValueKind::Uint8), {ArgValue::Uint(ValueKind::Uint8, 1), ArgValue::Uint(ValueKind::Uint8, 2)}),
      ArgValue::ByteArray({9, 8, 7}),
      ArgValue::Array(HostOf(ValueKind::Uint64), {ArgValue::Uint(ValueKind::Uint64, 5), ArgValue::Uint(ValueKind::Uint64, 6)}),
  };
  auto packed = a.Pack(vals);
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  auto back = a.UnpackValues(*packed);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->size(), vals.size());
  for (size_t i = 0; i < vals.size(); ++i) EXPECT_TRUE((*back)[i] == vals[i]) << i;
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::accounts::abi
