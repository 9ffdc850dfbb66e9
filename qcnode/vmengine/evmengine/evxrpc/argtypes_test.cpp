/*
 * Checks the JSON argument decoders against literal inputs, expected values and error texts. Most
 * tests feed a decoder a table or a sequence of texts, then compare the decoded fields or the
 * error. One test instead compares two routes to the same type: a member decoded inside its
 * object, and the type reading the JSON library's own text of that member. Several tests decode
 * repeatedly into one target, so the order of their steps matters: later checks also show that a
 * decode replaces what an earlier one left.
 */
#include "vmengine/evmengine/evxrpc/argtypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

// 62 zeros and "ab" make 64 digits, so the text has 66 characters, the length at which
// BlockNumberOrHash reads a string as a hash.
const std::string kHash = "0x" + std::string(62, '0') + "ab";
// 48 digits, 24 bytes. The first four bytes are zero, so the same address also has a 40-digit
// form, which the filter test uses.
const std::string kAddr24 = "0x" + std::string(46, '0') + "01";

TEST(EvxRpcArgs, BlockNumbersByNameAndQuantity) {
  struct Case {
    std::string json;
    int64_t want;
    std::string err;
  };
  // The upper rows sit on the limits: 0x7fffffffffffffff is 2^63 - 1 and passes,
  // 0x8000000000000000 still fits 64 bits and fails only the int64 check, and 0x10000000000000000,
  // with 17 digits, already fails as a hex number.
  const std::vector<Case> cases = {
      {R"("latest")", -1, ""},
      {R"("earliest")", 0, ""},
      {R"("pending")", -2, ""},
      {R"("finalized")", -3, ""},
      {R"("safe")", -4, ""},
      {R"( "0x0" )", 0, ""},
      {R"("0x1f")", 31, ""},
      {R"("0x7fffffffffffffff")", INT64_MAX, ""},
      {R"("0x00")", 0, "hex number with leading zero digits"},
      {R"("0x8000000000000000")", 0, "block number larger than int64"},
      {R"("0x10000000000000000")", 0, "hex number > 64 bits"},
      {R"("Latest")", 0, "hex string without 0x prefix"},
      {R"("0x")", 0, "hex string \"0x\""},
  };
  for (const Case& c : cases) {
    // 123 is no row's wanted value, so a decoder that reported success without writing would be
    // noticed. Failing rows compare only the error text; their want of 0 is not used.
    BlockNumber n{123};
    Error err = n.UnmarshalJSON(c.json);
    EXPECT_EQ(err.text(), c.err) << c.json;
    if (c.err.empty()) {
      EXPECT_EQ(n.value, c.want) << c.json;
    }
  }
}

TEST(EvxRpcArgs, BlockNumberOrHashForms) {
  // The same object takes every form in turn, so each successful step also tests that fields set
  // by the step before do not linger.
  BlockNumberOrHash v;
  ASSERT_FALSE(v.UnmarshalJSON(R"("latest")"));
  EXPECT_EQ(v.Number(), std::optional<int64_t>(-1));
  EXPECT_FALSE(v.GetHash());
  EXPECT_EQ(v.String(), "-1");

  ASSERT_FALSE(v.UnmarshalJSON("\"" + kHash + "\""));
  EXPECT_FALSE(v.Number()) << "a hash replaces the number read before";
  ASSERT_TRUE(v.GetHash());
  EXPECT_EQ(v.GetHash()->Hex(), kHash);
  EXPECT_EQ(v.String(), kHash);

  ASSERT_FALSE(v.UnmarshalJSON(R"({"BLOCKNUMBER":"0x10","requireCanonical":true})"));
  EXPECT_EQ(v.Number(), std::optional<int64_t>(16)) << "keys are matched without regard to case";
  EXPECT_TRUE(v.RequireCanonical);

  // The two fields exclude each other even when each is valid by itself.
  EXPECT_EQ(v.UnmarshalJSON(R"({"blockNumber":"0x1","blockHash":")" + kHash + "\"}").text(),
            "cannot specify both BlockHash and BlockNumber, choose one or the other");
  // An unknown key is ignored and a null counts as absent, so all three objects specify neither
  // field.
  for (const char* neither : {"{}", R"({"foo":1})", R"({"blockNumber":null})"})
    EXPECT_EQ(v.UnmarshalJSON(neither).text(), "neither blockNumber nor blockHash specified") << neither;
  // The same quantity fails in BlockNumber with another text, "block number larger than int64";
  // callers see which argument form they used.
  EXPECT_EQ(v.UnmarshalJSON(R"("0x8000000000000000")").text(), "blocknumber too high");
  // "0x", 63 zeros and "g" are 66 characters, so the text is taken as a hash and fails on its last
  // digit, not as an oversized number.
  EXPECT_EQ(v.UnmarshalJSON("\"0x" + std::string(63, '0') + "g\"").text(), "invalid hex string");
  EXPECT_EQ(v.UnmarshalJSON("5").text(), "json: cannot unmarshal number into value of type string");
  BlockNumberOrHash none;
  EXPECT_EQ(none.String(), "nil");
}

TEST(EvxRpcArgs, FilterCriteriaBlocksAddressesAndTopics) {
  struct Case {
    std::string json;
    std::string err;
  };
  // "safe" is a name to BlockNumber, but here it is read as a hex quantity and fails for its
  // missing prefix. In the address rows, 42 digits are 21 bytes, one more than the short form; a
  // lone address reports no index, while a list element reports its zero-based one.
  const std::vector<Case> bad = {
      {R"({"fromBlock":"safe"})", "hex string without 0x prefix"},
      {R"({"toBlock":"0x8000000000000000"})", "block number larger than int64"},
      {R"({"blockHash":")" + kHash + R"(","fromBlock":"0x1"})",
       "cannot specify both BlockHash and FromBlock/ToBlock, choose one or the other"},
      {R"({"address":"0x)" + std::string(42, '1') + "\"}",
       "invalid address: hex has invalid length 21 after decoding; expected 20 or 24 for address"},
      {R"({"address":[")" + kAddr24 + R"(",7]})", "non-string address at index 1"},
      {R"({"address":[")" + kAddr24 + R"(","0x1"]})", "invalid address at index 1: hex string of odd length"},
      {R"({"address":{}})", "invalid addresses in query"},
      {R"({"topics":[5]})", "invalid topic(s)"},
      {R"({"topics":[[5]]})", "invalid topic(s)"},
      {R"({"topics":["0x01"]})", "hex has invalid length 1 after decoding; expected 32 for topic"},
  };
  for (const Case& c : bad) {
    // A fresh filter for each row keeps one row's fields from influencing the next row's error.
    FilterCriteria f;
    EXPECT_EQ(f.UnmarshalJSON(c.json).text(), c.err) << c.json;
  }

  FilterCriteria f;
  ASSERT_FALSE(f.UnmarshalJSON(R"({"fromBlock":"earliest","toBlock":"latest","address":")" + kAddr24 + "\"}"));
  EXPECT_EQ(f.FromBlock, std::optional<int64_t>(0));
  EXPECT_EQ(f.ToBlock, std::optional<int64_t>(-1));
  ASSERT_EQ(f.Addresses.size(), 1u);
  // Byte 23 is the last of the 24, where the final "01" of kAddr24 lands.
  EXPECT_EQ(f.Addresses[0][23], 1);
  EXPECT_FALSE(f.BlockHash);
  // A 20-byte address is the 24-byte one with four leading zero bytes.
  ASSERT_FALSE(f.UnmarshalJSON(R"({"address":["0x)" + std::string(38, '0') + R"(01",")" + kAddr24 + "\"]}"));
  // Two spellings of one address give two entries: the decoder does not merge duplicates, but both
  // normalize to the same 24 bytes.
  ASSERT_EQ(f.Addresses.size(), 2u);
  EXPECT_EQ(f.Addresses[0], f.Addresses[1]);

  // A null inside a position's list clears what was gathered before it.
  ASSERT_FALSE(f.UnmarshalJSON(R"({"topics":[null,[")" + kHash + R"(",null]]})"));
  // Open positions still count. Dropping the leading null would shift later topics to the wrong
  // position.
  ASSERT_EQ(f.Topics.size(), 2u);
  EXPECT_FALSE(f.Topics[0]);
  EXPECT_FALSE(f.Topics[1]);
  EXPECT_TRUE(f.Addresses.empty()) << "a new decode starts from an empty filter";

  ASSERT_FALSE(f.UnmarshalJSON(R"({"topics":[[")" + kHash + "\",\"" + kHash + R"("],")" + kHash + R"("],"blockHash":")" +
                               kHash + "\"}"));
  // The first position lists one hash twice and keeps both; the second is a bare string, which
  // becomes a list of one.
  ASSERT_EQ(f.Topics.size(), 2u);
  ASSERT_TRUE(f.Topics[0] && f.Topics[1]);
  EXPECT_EQ(f.Topics[0]->size(), 2u);
  EXPECT_EQ(f.Topics[1]->size(), 1u);
  // A block hash is accepted here because no block range accompanies it.
  EXPECT_TRUE(f.BlockHash);
  EXPECT_FALSE(f.FromBlock);
}

TEST(EvxRpcArgs, TransactionArgsAndTheirLegacyTransaction) {
  TransactionArgs a;
  ASSERT_FALSE(a.UnmarshalJSON(R"({"FROM":"0x)" + std::string(40, 'a') + R"(","to":"0x)" + std::string(40, 'b') +
                               R"(","gas":"0x5208","gasPrice":"0x3e8","value":"0x10","nonce":"0x7","data":"0x0102","input":"0x03","other":1})"));
  // The assertions stop the test if an optional is empty, since the lines below dereference them.
  // The upper-case "FROM" must have matched, and the unknown key "other" must not have caused an
  // error.
  ASSERT_TRUE(a.From && a.To && a.Gas && a.Nonce);
  ASSERT_NE(a.data(), nullptr);
  EXPECT_EQ(a.data()->bytes(), (std::vector<uint8_t>{3})) << "input wins over data";
  const vmtypes::EthLegacyTx tx = a.ToTransaction();
  EXPECT_EQ(tx.Nonce, 7u);
  // 0x5208 is 5 * 4096 + 2 * 256 + 8 = 21000.
  EXPECT_EQ(tx.Gas, 21000u);
  ASSERT_TRUE(tx.GasPrice && tx.Value && tx.To);
  EXPECT_EQ(*tx.GasPrice, 1000);
  EXPECT_EQ(*tx.Value, 16);
  // All 40 digits of "to" are "b", so its first byte is 0xbb.
  EXPECT_EQ((*tx.To)[0], 0xbb);
  EXPECT_EQ(tx.Data, (std::vector<uint8_t>{3}));

  TransactionArgs d;
  ASSERT_FALSE(d.UnmarshalJSON(R"({"data":"0x0102","to":null})"));
  EXPECT_FALSE(d.To) << "null gives the empty value";
  // Without "input" the call data falls back to "data".
  EXPECT_EQ(d.ToTransaction().Data, (std::vector<uint8_t>{1, 2}));

  EXPECT_EQ(d.UnmarshalJSON(R"({"from":"0x01"})").text(),
            "hex has invalid length 1 after decoding; expected 20 or 24 for address");
  EXPECT_EQ(d.UnmarshalJSON(R"({"to":5})").text(), "json: cannot unmarshal non-string into value of type Address");
  // A 24-byte "to" is kept whole; its legacy transaction names bytes 4..23.
  ASSERT_FALSE(d.UnmarshalJSON(R"({"to":"0x2400000b)" + std::string(40, 'b') + "\"}"));
  ASSERT_TRUE(d.To);
  // The first four bytes are 24 00 00 0b, not all zero, so Eth has no 20-byte form to give, yet
  // ToTransaction still fills To by dropping them.
  EXPECT_EQ(d.To->value[0], 0x24);
  EXPECT_FALSE(d.To->Eth());
  ASSERT_TRUE(d.ToTransaction().To);
  EXPECT_EQ(d.ToTransaction().To->MarshalText(), "0x" + std::string(40, 'b'));
  // The hex error is wrapped with the name of the target type, unlike the bare texts that
  // BlockNumber returns.
  EXPECT_EQ(d.UnmarshalJSON(R"({"gas":"0x10000000000000000"})").text(),
            "json: cannot unmarshal hex number > 64 bits into value of type hexutil.Uint64");
  // Valid JSON that is not an object is refused; only the failure is checked here, not its
  // wording.
  EXPECT_TRUE(d.UnmarshalJSON("[1]"));
}

// Every member of a call's arguments reads as its type reads the JSON
// library's text of the member's value (what the object's decoder handed it
// before a text went to the type as it stands, without the library's
// writing): the same value and the same error text, for texts plain,
// escaped, not ASCII, not JSON at all, of the wrong type and of megabytes.
TEST(EvxRpcArgs, MembersReadAsTheirTypesReadTheLibrarysTextOfThem) {
  using memberJson = nlohmann::ordered_json;
  // What a decoder made of a text: its error and the text of its value.
  using outcome = std::pair<std::string, std::string>;
  // AddressArg has a value member and no String, so the requires test picks AddressText for it at
  // compile time; the other member types print themselves.
  auto shown = [](const auto& v) -> std::string {
    if constexpr (requires { v.value; }) return AddressText(v.value);
    else return v.String();
  };
  // A member of the call's arguments: the object's decoder, and its type
  // reading a text.
  struct member {
    std::string key;
    std::function<outcome(const std::string& object)> object;
    std::function<outcome(const std::string& text)> type;
  };
  // Builds both routes for one member from a pointer to its field. The inner lambdas capture by
  // copy because they are stored in the returned object and run after slot has gone out of scope.
  auto argsMember = [&](std::string key, auto TransactionArgs::*slot) {
    return member{key,
                  [=](const std::string& object) -> outcome {
                    TransactionArgs a;
                    const Error err = a.UnmarshalJSON(object);
                    // A member that decoded to nothing, as null does, shows as an empty text,
                    // matching the default outcome in the loop below.
                    return {err.text(), !err && a.*slot ? shown(*(a.*slot)) : ""};
                  },
                  [=](const std::string& text) -> outcome {
                    // Applying the pointer to a temporary yields an rvalue reference, so the
                    // reference must be removed before the optional's value_type can be named.
                    typename std::remove_reference_t<decltype(TransactionArgs{}.*slot)>::value_type v;
                    const Error err = v.UnmarshalJSON(text);
                    return {err.text(), err ? "" : shown(v)};
                  }};
  };
  const std::vector<member> decoders = {
      argsMember("from", &TransactionArgs::From),
      argsMember("to", &TransactionArgs::To),
      argsMember("gas", &TransactionArgs::Gas),
      argsMember("gasPrice", &TransactionArgs::GasPrice),
      argsMember("maxFeePerGas", &TransactionArgs::MaxFeePerGas),
      argsMember("value", &TransactionArgs::Value),
      argsMember("nonce", &TransactionArgs::Nonce),
      argsMember("data", &TransactionArgs::Data),
      argsMember("input", &TransactionArgs::Input),
      // A filter's block hash, of the same type as its topics.
      member{"blockHash",
             [](const std::string& object) -> outcome {
               FilterCriteria f;
               const Error err = f.UnmarshalJSON(object);
               return {err.text(), !err && f.BlockHash ? f.BlockHash->Hex() : ""};
             },
             [](const std::string& text) -> outcome {
               Hash h;
               const Error err = h.UnmarshalJSON(text);
               return {err.text(), err ? "" : h.Hex()};
             }},
  };
  // 1 << 20 is 1048576 digits, an even count, which as byte data is 524288 bytes.
  const std::string megabytes = "0x" + std::string(1 << 20, 'c');
  const std::vector<std::string> values = {
      R"("0x12ab")", R"("0x")", R"("")", R"("0x0")", R"("0x1f")", R"("0x00")", R"("0x12a")", R"("12ab")",
      R"("0x12zz")", R"("0X12")", "\"" + kHash + "\"", "\"" + kAddr24 + "\"", "\"0x" + std::string(40, 'b') + "\"",
      // Escapes: some read as plain hex, others leave a character that the
      // library writes escaped.
      R"("\u0030x12ab")", R"("0x\u0031\u0032")", R"("0x12\n")", R"("0x\"1")", R"("0x\\1")", R"("0x\/1")",
      R"("0x\u0001")", R"("\t0x12")", R"(" 0x12")",
      // Not ASCII: valid UTF-8 (raw and escaped), DEL, and bytes that are no
      // UTF-8 or no JSON (the object then does not read).
      "\"0x\xc3\xa9\"", R"("0x\u00e9")", R"("0x\ud83d\ude00")", "\"0x12\x7f\"", "\"0x\xff\xfe\"", "\"0x\xc3\"",
      "\"0x\x01\"", R"("0x\ud83d")",
      // Other types.
      "12", "-0", "1.5", "true", "null", "{}", "[]", R"(["0x12"])", R"({"a":"0x12"})",
      // Megabytes, plain and with an escape at their end.
      "\"" + megabytes + "\"", "\"" + megabytes + "\\n\"",
  };
  for (const std::string& value : values) {
    for (const member& m : decoders) {
      // The value is pasted in as raw text, so escapes and malformed bytes reach the object's
      // decoder exactly as listed.
      const std::string object = "{\"" + m.key + "\":" + value + "}";
      outcome want;
      auto parsed = network::jsonrpc::ReadJsonText<memberJson>(object);
      // An object that does not parse must give the parser's own error. A null member leaves want
      // empty, with neither error nor value. Otherwise the type reads the library's text, where
      // the replace handler writes a substitute for invalid UTF-8 where dump would otherwise
      // throw.
      if (!parsed.ok()) want = {parsed.error().text(), ""};
      else if (const memberJson& v = parsed.value()[m.key]; !v.is_null())
        want = m.type(v.dump(-1, ' ', false, memberJson::error_handler_t::replace));
      // The message shows 40 characters of the value, as some run to a megabyte.
      EXPECT_EQ(m.object(object), want) << m.key << " = " << value.substr(0, 40);
    }
  }
}

// An address whose first four bytes are zero travels as its 20 bytes, any
// other as all 24; either form reads back to the same 24 bytes.
TEST(EvxRpcArgs, AddressesInTheirTwentyOrTwentyFourByteForm) {
  struct Case {
    std::string name;
    types::Address addr;
    std::string text;
  };
  types::Address eth{}, top{}, topLast{}, zero{};
  // Byte 4 is the first one the short form writes, so this address begins "0xa8" there.
  eth[4] = 0xa8;
  eth[23] = 0x69;
  top[0] = 0x24;
  top[23] = 0x01;
  // Byte 3 is the last of the four that must be zero; setting it alone already forces the 48-digit
  // form.
  topLast[3] = 0x01;
  for (const Case& c : std::vector<Case>{
           {"Ethereum address", eth, "0xa8" + std::string(36, '0') + "69"},
           {"first byte set", top, "0x24" + std::string(44, '0') + "01"},
           {"fourth byte set", topLast, "0x00000001" + std::string(40, '0')},
           {"zero", zero, "0x" + std::string(40, '0')},
       }) {
    EXPECT_EQ(AddressText(c.addr), c.text) << c.name;
    types::Address back{};
    // Starting from 0xff proves that reading a 40-digit text also writes zeros into the four
    // leading bytes.
    back.fill(0xff);
    ASSERT_FALSE(DecodeAddressText(c.text, back)) << c.name;
    EXPECT_EQ(back, c.addr) << c.name;
    AddressArg arg;
    ASSERT_FALSE(arg.UnmarshalJSON(" \"" + c.text + "\" ")) << c.name;
    EXPECT_EQ(arg.value, c.addr) << c.name;
    // 42 characters are "0x" and 40 digits, so the 20-byte form exists exactly when the short text
    // was expected.
    EXPECT_EQ(arg.Eth().has_value(), c.text.size() == 42) << c.name;
    // The full 24-byte text of the same address reads the same.
    ASSERT_FALSE(DecodeAddressText(evm::common::hexutil::Encode(c.addr), back)) << c.name;
    EXPECT_EQ(back, c.addr) << c.name;
  }
  types::Address out{};
  // A pattern that none of the texts contains makes even a partial write by a failing decode
  // visible in the last check.
  out.fill(0x5a);
  const types::Address before = out;
  for (const char* bad : {"0x", "0x01", "0x0000000000000000000000000000000000000000aa"})
    EXPECT_NE(DecodeAddressText(bad, out).text().find("expected 20 or 24 for address"), std::string::npos) << bad;
  EXPECT_EQ(DecodeAddressText(std::string(40, '0'), out).text(), "hex string without 0x prefix");
  EXPECT_EQ(out, before) << "nothing written on failure";
}

TEST(EvxRpcArgs, PlainForms) {
  std::string s;
  EXPECT_FALSE(DecodeText(R"("hi")", s));
  EXPECT_EQ(s, "hi");
  EXPECT_TRUE(DecodeText("3", s));
  bool b = false;
  EXPECT_FALSE(DecodeBool("true", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(DecodeBool(R"("true")", b));

  std::vector<uint8_t> bytes;
  EXPECT_FALSE(DecodeByteList(R"("AQID")", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  // Padding ends the data after two bytes. The target still held three from the call before, so
  // this also shows that decoding replaces and does not append.
  EXPECT_FALSE(DecodeByteList(R"("AQI=")", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(DecodeByteList("[4,5,255]", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 5, 255}));
  // Array elements must fit a byte: 255 passed above, while 256 and -1 are refused, not wrapped.
  EXPECT_TRUE(DecodeByteList("[256]", bytes));
  EXPECT_TRUE(DecodeByteList("[-1]", bytes));
  EXPECT_TRUE(DecodeByteList(R"("!!")", bytes));

  types::Address a{};
  a[23] = 2;
  // A nonzero byte among the first four shows that the node's text form carries all 24 bytes.
  a[3] = 9;
  types::Address back{};
  EXPECT_FALSE(DecodeNodeAddress("\"" + a.EncodeToString() + "\"", back));
  EXPECT_EQ(back, a);
  EXPECT_TRUE(DecodeNodeAddress(R"("AAAA")", back));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
