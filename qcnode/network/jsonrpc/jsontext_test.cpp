/*
 * Holds the direct writer to the output of JsonText, the writer for built values, by producing the
 * same content both ways and comparing the strings. Hex forms, which have no value type to compare
 * with, are checked against literal texts. The last test moves up to the RPC server and checks
 * that a result handed over as text yields the same answer as the value it was made from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/jsontext.h"

namespace qc::network::jsonrpc {
namespace {

TEST(JsonTextWriter, TextsAreEscapedAsValuesWriteThem) {
  std::string everyAscii;
  // Starts at 1 because NUL has its own entry, and stops before 0x80 because one such byte would
  // send the whole text to the JSON library and leave the writer's own escapes untested.
  for (int c = 1; c < 0x80; ++c) everyAscii += static_cast<char>(c);
  // The length 10 beside the NUL text counts the NUL itself; without it the string would end after
  // "nul".
  const std::vector<std::string> texts = {
      "",
      "plain text",
      std::string("nul\0inside", 10),
      everyAscii,
      "quote \" backslash \\ slash / tab \t newline \n return \r",
      "\x01\x1f\x7f",
      "umlaut \xc3\xbc euro \xe2\x82\xac face \xf0\x9f\x98\x80",
      // Broken UTF-8: a lone continuation byte, a cut sequence (also at the
      // end), an overlong form, a surrogate, bytes that never occur.
      "lone \x80 byte",
      "cut \xe2\x82 in the middle",
      "cut at the end \xf0\x9f\x98",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "\xfe\xff",
      "mixed \"\xc3\xbc\" and \x02 and \xff",
  };
  for (const std::string& t : texts) {
    JsonTextWriter w;
    w.String(t);
    EXPECT_EQ(w.text(), JsonText(RpcValue(t))) << t;
    JsonTextWriter k;
    // The same text as a member name, which must be escaped like a value and still be followed by
    // ':' and no comma.
    k.BeginObject().Key(t).Int(1).EndObject();
    RpcValue o{RpcObject{}};
    o.Set(t, RpcValue(int64_t{1}));
    EXPECT_EQ(k.text(), JsonText(o)) << "as a name: " << t;
  }
}

TEST(JsonTextWriter, StructureAndNumbersAsValuesWriteThem) {
  JsonTextWriter w;
  w.BeginObject();
  w.Key("empty object").BeginObject().EndObject();
  w.Key("empty list").BeginArray().EndArray();
  // Scalars of different endings follow each other here, so each must draw a comma; INT64_MIN and
  // UINT64_MAX are also the longest numbers the writer can meet.
  w.Key("list").BeginArray().Null().Bool(true).Bool(false).Int(INT64_MIN).Uint(UINT64_MAX).Int(0);
  // A nested list after a scalar needs a comma, its first object none, and the empty object after
  // '}' one again.
  w.BeginArray().BeginObject().Key("in").String("x").EndObject().BeginObject().EndObject().EndArray();
  w.EndArray();
  w.Key("raw").Raw(R"({"a":[1,2]})");
  w.Key("last").Int(-5);
  w.EndObject();

  RpcValue inner{RpcObject{}};
  inner.Set("in", RpcValue("x"));
  RpcValue want{RpcObject{}};
  want.Set("empty object", RpcValue(RpcObject{}));
  want.Set("empty list", RpcValue(RpcList{}));
  want.Set("list", RpcValue(RpcList{RpcValue(), RpcValue(true), RpcValue(false), RpcValue(int64_t{INT64_MIN}),
                                     RpcValue(uint64_t{UINT64_MAX}), RpcValue(int64_t{0}),
                                     RpcValue(RpcList{inner, RpcValue(RpcObject{})})}));
  // Parsed and written again by JsonText, so the raw text above has to be in the same compact form
  // to match.
  want.Set("raw", ParseJsonValue(R"({"a":[1,2]})").value());
  want.Set("last", RpcValue(int64_t{-5}));
  EXPECT_EQ(w.text(), JsonText(want));
  // Take() comes after the text() check because it empties the writer.
  EXPECT_EQ(w.Take(), JsonText(want));
  EXPECT_EQ(w.size(), 0u) << "taken";
}

TEST(JsonTextWriter, HexTexts) {
  struct Quantity {
    uint64_t v;
    const char* want;
  };
  // The values sit on both sides of a digit step: 0xf has 4 bits and one digit, 0x10 has 5 bits
  // and two; 0x100000000 has 33 bits and nine digits.
  for (const Quantity& q : std::vector<Quantity>{{0, R"("0x0")"},
                                                 {1, R"("0x1")"},
                                                 {0xf, R"("0xf")"},
                                                 {0x10, R"("0x10")"},
                                                 {0xabc, R"("0xabc")"},
                                                 {0x100000000, R"("0x100000000")"},
                                                 {UINT64_MAX, R"("0xffffffffffffffff")"}}) {
    JsonTextWriter w;
    w.HexQuantity(q.v);
    EXPECT_EQ(w.text(), q.want) << q.v;
  }
  struct Bytes {
    std::vector<uint8_t> b;
    const char* want;
  };
  // Unlike quantities, bytes keep their leading zeros, and no bytes at all still give "0x".
  for (const Bytes& c : std::vector<Bytes>{{{}, R"("0x")"},
                                           {{0x00}, R"("0x00")"},
                                           {{0x00, 0x0a, 0x7f, 0x80, 0xff}, R"("0x000a7f80ff")"}}) {
    JsonTextWriter w;
    w.HexBytes(c.b);
    EXPECT_EQ(w.text(), c.want);
  }
  // Both hex forms must also take part in the comma rule when they stand in a list.
  JsonTextWriter list;
  list.BeginArray().HexQuantity(2).HexBytes(std::vector<uint8_t>{0xab}).EndArray();
  EXPECT_EQ(list.text(), R"(["0x2","0xab"])");
}

// A method may give its result as written JSON text: the answers are the
// ones its value would give, on every path of the layer.
TEST(JsonRpcLayer, ResultsGivenAsTextAnswerAsTheirValues) {
  RpcValue record{RpcObject{}};
  // Quotes, a newline and a two-byte character, so that text escaped twice or not at all would
  // show in the answer.
  record.Set("Zeta", RpcValue("a \"quoted\"\n\xc3\xbc text"));
  record.Set("Alpha", RpcValue(RpcList{RpcValue(int64_t{-1}), RpcValue(), RpcValue(true)}));
  const std::vector<RpcValue> values = {record, RpcValue(RpcList{}), RpcValue("0x1"), RpcValue(uint64_t{UINT64_MAX}),
                                        RpcValue(false)};
  for (const RpcValue& v : values) {
    // A new server for each value, since the same three method names are registered again with
    // other results.
    JsonRpcServer srv;
    srv.Register("quarn", "quarn_value", RpcMethod{ParamKind::None, [v](const RpcValue*) {
                                                      return MethodOutcome{{}, v};
                                                    }});
    srv.Register("quarn", "quarn_text", RpcMethod{ParamKind::None, [v](const RpcValue*) {
                                                     MethodOutcome out;
                                                     out.rawResult = JsonText(v);
                                                     return out;
                                                   }});
    // Sets both an error and a text result; the batch below expects the error alone in the answer.
    srv.Register("quarn", "quarn_fail", RpcMethod{ParamKind::None, [](const RpcValue*) {
                                                     MethodOutcome out;
                                                     out.err = qc::Error::Text("boom");
                                                     out.rawResult = "[1]";
                                                     return out;
                                                   }});
    // Pairs a request with its twin that calls quarn_value instead. The loop replaces every
    // occurrence, as a batch has several, and ends because the new name does not contain the old
    // one.
    auto both = [&](const std::string& req) {
      std::string asValue = req;
      for (size_t at = asValue.find("quarn_text"); at != std::string::npos; at = asValue.find("quarn_text"))
        asValue.replace(at, 10, "quarn_value");
      return std::make_pair(req, asValue);
    };
    const std::string text = JsonText(v);
    const std::string single = R"({"jsonrpc":"2.0","id":7,"method":"quarn_text"})";
    const auto [req, asValue] = both(single);
    EXPECT_EQ(srv.Handle(req), srv.Handle(asValue));
    // The literal answer is checked too, as the comparison alone would pass if both methods were
    // answered wrongly in the same way.
    EXPECT_EQ(srv.Handle(req), R"({"jsonrpc":"2.0","id":7,"result":)" + text + "}");
    EXPECT_EQ(srv.HandleSingle(req), srv.HandleSingle(asValue));
    // HandleSingle answers even without an id and leaves the id out, whereas Handle at the end of
    // this test gives an empty text.
    EXPECT_EQ(srv.HandleSingle(R"({"method":"quarn_text"})"), R"({"jsonrpc":"2.0","result":)" + text + "}")
        << "in process without id";
    // Four requests but three answers: the second has no id. The failing one stands between two
    // text results, so error and raw text have to be joined in one list.
    const auto [batch, batchAsValue] = both(
        R"([{"jsonrpc":"2.0","id":"a","method":"quarn_text"},{"jsonrpc":"2.0","method":"quarn_text"},)"
        R"({"jsonrpc":"2.0","id":2,"method":"quarn_fail"},{"jsonrpc":"2.0","id":3,"method":"quarn_text"}])");
    EXPECT_EQ(srv.Handle(batch), srv.Handle(batchAsValue));
    EXPECT_EQ(srv.Handle(batch),
              R"([{"jsonrpc":"2.0","id":"a","result":)" + text +
                  R"(},{"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"boom"}},{"jsonrpc":"2.0","id":3,"result":)" +
                  text + "}]");
    EXPECT_EQ(srv.Handle(R"({"jsonrpc":"2.0","method":"quarn_text"})"), "") << "a notification";
  }
}

}  // namespace
}  // namespace qc::network::jsonrpc
