/*
 * Checks which failure text a read leaves behind and, when several reads fail, which failure
 * answers. The first test runs a table of single reads, each over a reader of its own, and
 * compares Failure() with the wanted text; it then compares strict with loose token pairs. The
 * second test puts several reads on one reader, because under each Rule the order and kind of the
 * failures decide the outcome. Records are named values declared before their readers, since a
 * reader keeps only a pointer to its record.
 */
#include "nodeext/rpcquarn/fieldreader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"

namespace qc::nodeext::rpcquarn {
namespace {

// Byte i is i * 7 + 1 cut to 8 bits, so the address starts 1, 8, 15. As 7 is odd, no value repeats
// within 256 bytes, and a shifted or swapped byte makes the comparison fail.
types::Address frAddr() {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
  return a;
}

// Takes the expected text from the address decoder itself, so the table keeps matching when the
// decoder's wording changes. It is meant for texts that do not decode.
std::string frDecoderErr(std::string_view text) {
  types::Address a{};
  return a.DecodeFromString(text).text();
}

// One read of a record and the failure it leaves.
struct frCase {
  // Printed when the failure differs, the only sign of which row of the table broke.
  const char* what;
  RpcObject rec;
  // Checks the value it reads with its own EXPECTs where that matters; the loop that runs it looks
  // only at the failure.
  std::function<void(FieldReader&)> read;
  std::string want;  // the failure's text, "" none
};

TEST(FieldReader, EachReasonAnswersWhatTheFieldsOnFailSays) {
  const std::string addr = frAddr().EncodeToString();
  // The empty text is what OnFail::Prefix and OnFail::Decoder hand to the decoder, for an absent
  // field as well, so those rows expect this error and not "empty address".
  const std::string lenErr = frDecoderErr("");
  // The rows that use this capture it by reference, so it has to live until the loop below has run
  // them.
  const qc::Error own = qc::Error::Text("invalid sender address");
  // The integer rows sit on the edges of the widths: 1 << 40 is far above the int32_t maximum of
  // 2147483647, 1 << 63 is one more than int64_t holds and so reads only through the unsigned
  // path, and -1 is below the lower bound 0 of uint32_t. All three have the right JSON type, so
  // only the range check can tell them apart.
  const frCase cases[] = {
      // texts and numbers
      {"a text absent is empty", {}, [](FieldReader& r) { EXPECT_EQ(r.OptText("T"), ""); }, ""},
      {"a text null is empty", {{"T", RpcValue()}}, [](FieldReader& r) { EXPECT_EQ(r.OptText("t"), ""); }, ""},
      {"a number for a text", {{"T", 5}}, [](FieldReader& r) { r.OptText("T"); }, "invalid T: not a text"},
      {"an int beyond its width", {{"H", int64_t{1} << 40}}, [](FieldReader& r) { r.OptInt<int32_t>("H"); },
       "invalid H"},
      {"an integral double is an int", {{"H", 7.0}}, [](FieldReader& r) { EXPECT_EQ(r.OptInt<int32_t>("H"), 7); }, ""},
      {"a fraction is none", {{"H", 7.5}}, [](FieldReader& r) { r.OptInt<int64_t>("H"); }, "invalid H"},
      {"a text is no int", {{"H", "7"}}, [](FieldReader& r) { r.OptInt<int64_t>("H", "bad height"); }, "bad height"},
      {"an unsigned beyond int64", {{"U", uint64_t{1} << 63}},
       [](FieldReader& r) { EXPECT_EQ(r.OptInt<uint64_t>("U"), uint64_t{1} << 63); }, ""},
      {"a negative unsigned", {{"U", -1}}, [](FieldReader& r) { r.OptInt<uint32_t>("U"); }, "invalid U"},
      {"a truth value", {{"B", 1}}, [](FieldReader& r) { r.OptBool("B"); }, "invalid B"},
      {"a list", {{"L", "x"}}, [](FieldReader& r) { r.OptList("L"); }, "invalid L: not a list"},
      // addresses in the reader's words, a whole error, a prefix, the decoder's
      {"address read", {{"A", addr}}, [](FieldReader& r) { EXPECT_EQ(r.NeedAddress("a"), frAddr()); }, ""},
      {"address absent", {}, [](FieldReader& r) { r.NeedAddress("A"); }, "invalid A: empty address"},
      {"address malformed", {{"A", "zz"}}, [](FieldReader& r) { r.NeedAddress("A"); }, frDecoderErr("zz")},
      {"address whole: absent", {}, [&](FieldReader& r) { r.NeedAddress("A", own); }, own.text()},
      {"address whole: another kind", {{"A", 5}}, [&](FieldReader& r) { r.NeedAddress("A", own); }, own.text()},
      {"address prefix: empty", {{"A", ""}}, [](FieldReader& r) { r.NeedAddress("A", OnFail::Prefix("p: ")); },
       "p: " + lenErr},
      {"address prefix: another kind", {{"A", true}},
       [](FieldReader& r) { r.NeedAddress("A", OnFail::Prefix("p: ")); }, "p: not a text"},
      {"address decoder: absent", {}, [](FieldReader& r) { r.NeedAddress("A", OnFail::Decoder()); }, lenErr},
      {"address decoder: another kind is the kind's own", {{"A", 5}},
       [](FieldReader& r) { r.NeedAddress("A", OnFail::Decoder()); }, "invalid A: not a text"},
      {"a wrong kind of its own", {{"A", 5}},
       [](FieldReader& r) { r.NeedAddress("A", OnFail::Decoder().WrongKind(qc::Error::Text("kind"))); }, "kind"},
      {"optional address absent", {},
       [](FieldReader& r) { EXPECT_FALSE(r.OptAddress("A", "bad").has_value()); }, ""},
      {"optional address malformed", {{"A", "zz"}}, [](FieldReader& r) { r.OptAddress("A", "bad"); }, "bad"},
      // amounts, signatures, digests, bytes
      {"amount", {{"M", "123456789012345678901"}},
       [](FieldReader& r) { EXPECT_EQ(r.NeedAmount("M").String(), "123456789012345678901"); }, ""},
      {"amount absent is zero", {}, [](FieldReader& r) { EXPECT_EQ(r.OptAmount("M").String(), "0"); }, ""},
      {"amount needed", {{"M", ""}}, [](FieldReader& r) { r.NeedAmount("M", "invalid amount"); }, "invalid amount"},
      {"amount malformed", {{"M", "1.5"}}, [](FieldReader& r) { r.OptAmount("M"); }, "fail to set string"},
      {"no signature", {{"Sig", ""}}, [](FieldReader& r) { EXPECT_FALSE(r.OptSignature("Sig")); }, ""},
      {"signature of another kind", {{"Sig", 5}}, [](FieldReader& r) { r.OptSignature("Sig"); },
       "invalid Sig: not a text"},
      {"blank signature", {{"Sig", types::FlexSignature{}.EncodeToString()}},
       [](FieldReader& r) { r.OptSignature("Sig"); }, "invalid sign: the signature holds no bytes"},
      {"digest of 32 bytes", {{"D", types::Digest{}.EncodeToString()}}, [](FieldReader& r) { r.NeedDigest("D"); },
       ""},
      {"digest of other bytes", {{"D", "AAEC"}}, [](FieldReader& r) { r.NeedDigest("D", "bad digest"); },
       "bad digest"},
      {"bytes, quotes dropped", {{"B", "\"aGVsbG8\""}},
       [](FieldReader& r) { EXPECT_EQ(r.OptBase64("B"), types::Bytes({'h', 'e', 'l', 'l', 'o'})); }, ""},
      // lists of texts and token pairs
      {"a null entry is no text", {{"L", RpcList{"a", RpcValue()}}},
       [](FieldReader& r) {
         // The entry "a" decodes; the null one is then of another kind than a text, because
         // entries, unlike fields, do not read null as empty. The message names the list field,
         // not the entry's position.
         r.Texts<std::string>(r.OptList("L"), "L", [](std::string_view t) { return qc::Result<std::string>(std::string(t)); });
       },
       "invalid L: not a text"},
      {"token pairs", {{"T", RpcList{RpcObject{{"TokenID", addr}, {"AmountToken", "5"}}, RpcObject{{"TokenID", addr}}}}},
       [](FieldReader& r) {
         types::TokenValues v = r.OptTokenAmounts("T", Presence::Opt);
         // ASSERT leaves the lambda on a mismatch, which keeps the indexing below within the
         // vector.
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(v[0].TokenValue.String(), "5");
         EXPECT_EQ(v[1].TokenValue.String(), "0");
       },
       ""},
      {"a token pair needs its amount", {{"T", RpcList{RpcObject{{"TokenID", addr}}}}},
       [](FieldReader& r) { r.OptTokenAmounts("T", Presence::Need); }, "invalid amount token"},
      {"a null token pair has no id", {{"T", RpcList{RpcValue()}}},
       [](FieldReader& r) { r.OptTokenAmounts("T", Presence::Opt); }, "invalid token id"},
  };
  for (const frCase& c : cases) {
    const RpcValue rec(c.rec);
    // A failure stays in its reader and stops later reads, so sharing one reader between rows
    // would hide every failure after the first.
    FieldReader r(rec);
    c.read(r);
    EXPECT_EQ(r.Failure().text(), c.want) << c.what;
  }
  const RpcValue nullPair(RpcObject{{"T", RpcList{RpcValue()}}});
  FieldReader withCode(nullPair);
  (void)withCode.OptTokenAmounts("T", Presence::Opt);
  // The text alone would not show that the error carries its number, which callers can test for.
  EXPECT_EQ(ErrCode(withCode.Failure()), util::cerrors::E_InvalidTokenId);
  // Strictly, an entry that is no record, or a field of another kind in
  // one, is of another kind in the outer record.
  const RpcValue numberId(RpcObject{{"T", RpcList{RpcObject{{"TokenID", 5}}}}});
  // Both records break on the token id, one through a null entry and one through the number 5, and
  // each is read in both modes.
  for (const RpcValue* rec : {&nullPair, &numberId}) {
    FieldReader strict(*rec, qc::Error::Text("invalid input parameters"));
    (void)strict.OptTokenAmounts("T", Presence::Opt, EntryKinds::Strict);
    EXPECT_EQ(strict.Failure().text(), "invalid input parameters") << rec->String();
    // The reader's own error for another kind is given here too, yet must not answer: the null
    // entry merely lacks a TokenID, and the 5 fails with that field's error.
    FieldReader loose(*rec, qc::Error::Text("invalid input parameters"));
    (void)loose.OptTokenAmounts("T", Presence::Opt, EntryKinds::Loose);
    EXPECT_EQ(loose.Failure().text(), "invalid token id") << rec->String();
  }
}

TEST(FieldReader, TheRuleDecidesWhichFailureAnswers) {
  // A is a text that does not decode, while H is a text where a number is wanted, so the two reads
  // fail for different reasons.
  const RpcValue rec{RpcObject{{"A", "zz"}, {"H", "x"}, {"S", "!!"}}};
  const qc::Error wrongKind = qc::Error::Text("invalid input parameters");

  // In order: the first failure, and nothing is decoded after it.
  FieldReader inOrder(rec, wrongKind);
  inOrder.NeedAddress("A", "invalid caller address");
  int ran = 0;
  (void)inOrder.Then([&] {
    // Counts the runs of the step; Then must return 0 without calling it once the address has
    // failed.
    ++ran;
    return qc::Result<int>(1);
  });
  // Looking at H would find a value of another kind, but the reader has already stopped, so the
  // first failure stands.
  inOrder.OptInt<int32_t>("H");
  EXPECT_EQ(inOrder.Failure().text(), "invalid caller address");
  EXPECT_EQ(ran, 0);

  // Kinds first: the height's kind answers though the address came first;
  // the reader's error for another kind beats the field's own.
  FieldReader kinds(rec, wrongKind, FieldReader::Rule::KindsFirst);
  kinds.NeedAddress("A", "invalid caller address");
  // The failed address ends decoding but not the check of kinds, so H is still looked at and its
  // failure replaces the earlier answer.
  kinds.OptInt<int32_t>("H", "never this");
  EXPECT_EQ(kinds.Failure().text(), "invalid input parameters");
  const RpcValue twoValues(RpcObject{{"A", "zz"}, {"S", "!!"}});
  FieldReader values(twoValues, wrongKind, FieldReader::Rule::KindsFirst);
  values.NeedAddress("A", "invalid caller address");
  // Both values are texts, so no failure of kind arises and the first text that did not decode
  // keeps the answer.
  values.OptSignature("S");
  EXPECT_EQ(values.Failure().text(), "invalid caller address");

  // Lenient: nothing fails, what does not read is its default.
  FieldReader lenient(rec, {}, FieldReader::Rule::Lenient);
  EXPECT_EQ(lenient.OptInt<int64_t>("H"), 0);
  // A plain text read decodes nothing, so "zz" comes back as it is although it is no address.
  EXPECT_EQ(lenient.OptText("A"), "zz");
  EXPECT_TRUE(lenient.ok());

  // A record inside: its failures are the outer reader's, it answers no
  // reader error of its own for another kind.
  const RpcValue nested(RpcObject{{"Source", RpcObject{{"Height", "x"}}}, {"Next", 5}});
  FieldReader outer(nested, wrongKind);
  // The inner reader records failures in the outer one's state, so the outer reader must outlive
  // it. Readers cannot be copied; the returned one is built in place.
  FieldReader src = outer.OptRecord("Source");
  src.OptInt<int32_t>("Height");
  // Next holds a number and would answer "invalid input parameters", but the failure inside Source
  // has already stopped the outer reader.
  outer.OptText("Next");
  EXPECT_EQ(outer.Failure().text(), "invalid Height");
  const RpcValue sourceNumber(RpcObject{{"Source", 5}});
  FieldReader notRecord(sourceNumber);
  (void)notRecord.OptRecord("Source");
  // Without a reader error for another kind, the field's default words answer.
  EXPECT_EQ(notRecord.Failure().text(), "invalid Source: not a record");

  // A handler's own failure between reads counts in its place.
  FieldReader own(rec);
  own.Fail(qc::Error::Text("account already exist"));
  // "zz" would fail to decode, so the unchanged answer shows that Fail stops reads as a failed
  // field does.
  own.NeedAddress("A");
  EXPECT_EQ(own.Failure().text(), "account already exist");
  // A reader over no record has no fields.
  FieldReader none(static_cast<const RpcValue*>(nullptr));
  EXPECT_EQ(none.OptText("A"), "");
  EXPECT_TRUE(none.ok());
}

}  // namespace
}  // namespace qc::nodeext::rpcquarn
