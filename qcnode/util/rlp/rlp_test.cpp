/*
 * Checks the RLP encoder and decoder against hand-written bytes and exact error texts. The sample
 * records describe themselves through kRlpName and kRlpFields, and those names come back in the
 * expected messages, so renaming a record or field means changing the texts as well. An Error is
 * true when something failed, hence EXPECT_FALSE around a decode means it succeeded. Most tests go
 * through EncodeToBytes and DecodeBytes, while the split functions and the Stream reader are also
 * driven directly.
 */
#include "util/rlp/rlp.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::util::rlp {
namespace {

// Takes ints so that byte literals need no casts; a value above 255 would silently lose its high
// bits.
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

struct Inner {
  uint16_t A = 0;
  Bytes B;
  static constexpr const char* kRlpName = "rlp.Inner";
  static constexpr auto kRlpFields = std::make_tuple(Field("A", &Inner::A), Field("B", &Inner::B));
};

struct Id {
  uint32_t Round = 0;
  uint16_t Branch = 0;
  Bytes Key;
  static constexpr const char* kRlpName = "rlp.Id";
  static constexpr auto kRlpFields =
      std::make_tuple(Field("Round", &Id::Round), Field("Branch", &Id::Branch), Field("Key", &Id::Key));
};

struct Outer {
  uint32_t N = 0;
  Inner In;
  std::array<Bytes, 16> Slots;
  std::vector<Inner> List;
  static constexpr const char* kRlpName = "rlp.Outer";
  static constexpr auto kRlpFields = std::make_tuple(Field("N", &Outer::N), Field("In", &Outer::In),
                                                     Field("Slots", &Outer::Slots), Field("List", &Outer::List));
};

// The "tail" elements sit directly in the record's own list, not in a nested list, so a decoder
// can tell where they end only by the end of the record.
struct Tailed {
  uint8_t A = 0;
  std::vector<uint32_t> Rest;
  static constexpr const char* kRlpName = "rlp.Tailed";
  static constexpr auto kRlpFields = std::make_tuple(Field("A", &Tailed::A), Field("Rest", &Tailed::Rest, "tail"));
};

// Deliberately malformed: a tail takes all remaining elements, so a field after it could never be
// filled.
struct BadTail {
  std::vector<uint32_t> Rest;
  uint8_t A = 0;
  static constexpr const char* kRlpName = "rlp.BadTail";
  static constexpr auto kRlpFields = std::make_tuple(Field("Rest", &BadTail::Rest, "tail"), Field("A", &BadTail::A));
};

// Puts a known word before an unknown one. The expected error quotes "bogus" without the blank
// that follows the comma.
struct BadWord {
  uint8_t A = 0;
  static constexpr const char* kRlpName = "rlp.BadWord";
  static constexpr auto kRlpFields = std::make_tuple(Field("A", &BadWord::A, "nil, bogus"));
};

// Covers a plain pointer, a "nil" pointer, a field left out of the encoding by "-", and a pointer
// to a byte array, whose null form differs from that of a record.
struct WithPtrs {
  std::unique_ptr<Inner> P;
  std::unique_ptr<Inner> Q;
  uint8_t Skip = 7;
  std::unique_ptr<std::array<uint8_t, 4>> R;
  static constexpr const char* kRlpName = "rlp.WithPtrs";
  static constexpr auto kRlpFields = std::make_tuple(Field("P", &WithPtrs::P), Field("Q", &WithPtrs::Q, "nil"),
                                                     Field("Skip", &WithPtrs::Skip, "-"), Field("R", &WithPtrs::R));
};

TEST(Rlp, UintVectors) {
  // Integers are big-endian strings without leading zeros, so 0 is the empty string 0x80. Values
  // up to 127 are their own byte, while 128 needs a length header: 0x81, 0x80.
  struct Case {
    uint64_t v;
    Bytes enc;
  } cases[] = {{0, H({0x80})}, {1, H({0x01})}, {127, H({0x7F})}, {128, H({0x81, 0x80})},
               {256, H({0x82, 0x01, 0x00})}, {0xFFFFFFFFFFFFFFFFull, H({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}};
  for (const auto& c : cases) {
    auto e = EncodeToBytes(c.v);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, c.enc) << c.v;
    // Starts at a value that is in none of the cases, so a decode that reports success without
    // storing anything is caught.
    uint64_t back = 99;
    EXPECT_FALSE(DecodeBytes(c.enc, &back));
    EXPECT_EQ(back, c.v);
  }
}

TEST(Rlp, UintDecodeErrors) {
  // Canonical form allows one encoding per value. Thus 0x81 0x05 is refused because 5 must stand
  // alone, 0xB8 0x05 because lengths up to 55 belong in the short header, and 0xB9 0x00 0x40
  // because the length itself starts with a zero byte.
  struct Case {
    Bytes in;
    std::string text;
  } cases[] = {
      {H({0x00}), "rlp: non-canonical integer (leading zero bytes) for uint64"},
      {H({0x81, 0x05}), "rlp: non-canonical size information for uint64"},
      {H({0x82, 0x00, 0x05}), "rlp: non-canonical integer (leading zero bytes) for uint64"},
      {H({0xC0}), "rlp: expected input string or byte for uint64"},
      {H({0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "rlp: input string too long for uint64"},
      {H({0xB8, 0x05, 1, 2, 3, 4, 5}), "rlp: non-canonical size information for uint64"},
      {H({0xB9, 0x00, 0x40}), "rlp: non-canonical size information for uint64"},
      {H({}), "EOF"},
      {H({0x82, 0x01}), "rlp: value size exceeds available input length"},
      {H({0x05, 0x06}), "rlp: input contains more than one value"},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    Error err = DecodeBytes(c.in, &v);
    EXPECT_EQ(err.text(), c.text);
  }
}

TEST(Rlp, Booleans) {
  EXPECT_EQ(*EncodeToBytes(true), H({0x01}));
  EXPECT_EQ(*EncodeToBytes(false), H({0x80}));
  // Holds the opposite of the value decoded next, here and again before the 0x01 case, so each
  // decode has to change it.
  bool b = true;
  EXPECT_FALSE(DecodeBytes(H({0x80}), &b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(DecodeBytes(H({0x01}), &b));
  EXPECT_TRUE(b);
  // 0x02 is a canonical integer, so this is refused for its value, whereas 0x00 below already
  // fails as an integer.
  EXPECT_EQ(DecodeBytes(H({0x02}), &b).text(), "rlp: invalid boolean value: 2");
  EXPECT_EQ(DecodeBytes(H({0x00}), &b).text(), "rlp: non-canonical integer (leading zero bytes) for bool");
}

TEST(Rlp, RecordRoundTripAndShapes) {
  Outer o;
  o.N = 300;
  o.In = {5, H({0xAA, 0xBB})};
  o.Slots[3] = H({0x10});
  // Sixty bytes exceed the 55 that a short header can express, so this slot takes the long form:
  // 0xB8, 0x3C, then the content.
  o.Slots[15] = Bytes(60, 0x42);
  o.List = {{1, {}}, {2, H({0x7F})}};
  auto e = EncodeToBytes(o);
  ASSERT_TRUE(e.ok());
  auto top = SplitList(*e);
  ASSERT_FALSE(top.err);
  EXPECT_TRUE(top.rest.empty());
  // One value per field of Outer: the sixteen slots form one nested list, and so do the two List
  // entries.
  EXPECT_EQ(CountValues(top.content).first, 4);
  Outer back;
  ASSERT_FALSE(DecodeBytes(*e, &back));
  EXPECT_EQ(back.N, 300u);
  EXPECT_EQ(back.In.A, 5);
  EXPECT_EQ(back.In.B, o.In.B);
  EXPECT_EQ(back.Slots, o.Slots);
  ASSERT_EQ(back.List.size(), 2u);
  EXPECT_EQ(back.List[1].B, H({0x7F}));

  // Empty things.
  EXPECT_EQ(*EncodeToBytes(Bytes{}), H({0x80}));
  EXPECT_EQ(*EncodeToBytes(std::string()), H({0x80}));
  EXPECT_EQ(*EncodeToBytes(std::vector<Inner>{}), H({0xC0}));
  // Starts with an element, so decoding an empty list must clear the vector rather than append to
  // it.
  std::vector<Inner> ev{{1, {}}};
  ASSERT_FALSE(DecodeBytes(H({0xC0}), &ev));
  EXPECT_TRUE(ev.empty());
}

TEST(Rlp, FieldErrorsCarryContext) {
  // Inner whose A holds three content bytes.
  Error err;
  Inner in;
  // The list holds 0x83 with three bytes for A and 0x80 for B. A uint16 takes two bytes at most,
  // and the message names the field being filled.
  err = DecodeBytes(H({0xC5, 0x83, 1, 2, 3, 0x80}), &in);
  EXPECT_EQ(err.text(), "rlp: input string too long for uint16, decoding into (rlp.Inner).A");
  // The list ends after A = 5, so the error is reported against B, the first field without an
  // element.
  err = DecodeBytes(H({0xC1, 0x05}), &in);
  EXPECT_EQ(err.text(), "rlp: too few elements for rlp.Inner, decoding into (rlp.Inner).B");
  err = DecodeBytes(H({0xC3, 0x05, 0x80, 0x80}), &in);
  EXPECT_EQ(err.text(), "rlp: input list has too many elements for rlp.Inner");
  // After 0x05 and the 0x82 header one byte of the list remains, but the string claims two.
  err = DecodeBytes(H({0xC3, 0x05, 0x82, 0x01}), &in);
  EXPECT_EQ(err.text(), "rlp: element is larger than containing list");
  // A long header inside a list: its content is judged against what the
  // list has left after the header, before anything is allocated.
  std::vector<Bytes> strs;
  // 0xBD announces six length bytes, which give 0x81008800B700. Of the eight list bytes, seven are
  // used by the header, so only one is left for that content.
  err = DecodeBytes(H({0xC8, 0xBD, 0x81, 0x00, 0x88, 0x00, 0xB7, 0x00, 0x00}), &strs);
  EXPECT_EQ(err.text(), "rlp: element is larger than containing list");
  // Nested records whose last string claims a size far beyond the input:
  // refused before any allocation of that size.
  std::vector<Id> ids;
  EXPECT_TRUE(DecodeBytes(H({0xC6, 0xC6, 0x0C, 0x7C, 0x83, 0xC1, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x81, 0x11,
                              0xBD, 0xB5, 0xBD, 0xC5, 0x80, 0x05, 0xBD, 0x81, 0x00, 0x88, 0x00, 0xB7, 0x00,
                              0xC1, 0x00, 0x59}),
                          &ids));
  // An empty string is not an empty list, even though both have no content.
  err = DecodeBytes(H({0x80}), &in);
  EXPECT_EQ(err.text(), "rlp: expected input list for rlp.Inner");
}

TEST(Rlp, FixedArrays) {
  std::array<Bytes, 16> a;
  auto e = EncodeToBytes(a);
  ASSERT_TRUE(e.ok());
  // Sixteen empty strings take one byte each, so the list header is 0xC0 + 16 = 0xD0. The lists of
  // 15 and 17 below start with 0xCF and 0xD1 for the same reason.
  EXPECT_EQ(*e, [] { Bytes b{0xD0}; b.insert(b.end(), 16, 0x80); return b; }());
  Bytes l15{0xCF};
  l15.insert(l15.end(), 15, 0x80);
  EXPECT_EQ(DecodeBytes(l15, &a).text(), "rlp: input list has too few elements for [16][]uint8");
  Bytes l17{0xD1};
  l17.insert(l17.end(), 17, 0x80);
  EXPECT_EQ(DecodeBytes(l17, &a).text(), "rlp: input list has too many elements for [16][]uint8");

  // A byte array is a string, not an integer, so a zero byte is kept as 0x00 and is valid when
  // decoded.
  std::array<uint8_t, 1> one{0x00};
  EXPECT_EQ(*EncodeToBytes(one), H({0x00}));
  std::vector<std::array<uint8_t, 1>> ones;
  ASSERT_FALSE(DecodeBytes(H({0xC2, 0x00, 0x05}), &ones));
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0][0], 0);
  EXPECT_EQ(ones[1][0], 5);
  std::array<uint8_t, 3> three;
  // The length must match exactly; a short string is not padded and a long one is not cut.
  EXPECT_EQ(DecodeBytes(H({0x82, 1, 2}), &three).text(), "rlp: input string too short for [3]uint8");
  EXPECT_EQ(DecodeBytes(H({0x84, 1, 2, 3, 4}), &three).text(), "rlp: input string too long for [3]uint8");
  EXPECT_EQ(DecodeBytes(H({0x81, 0x05}), &one).text(), "rlp: non-canonical size information for [1]uint8");
}

TEST(Rlp, TailAndTags) {
  Tailed t{9, {1, 2, 300}};
  auto e = EncodeToBytes(t);
  ASSERT_TRUE(e.ok());
  // 300 is 0x012C and takes three bytes with its header, so the content is 1 + 1 + 1 + 3 = 6 bytes
  // and the header is 0xC6.
  EXPECT_EQ(*e, H({0xC6, 0x09, 0x01, 0x02, 0x82, 0x01, 0x2C}));
  Tailed back;
  ASSERT_FALSE(DecodeBytes(*e, &back));
  EXPECT_EQ(back.Rest, t.Rest);

  BadTail bt;
  EXPECT_EQ(EncodeToBytes(bt).error().text(), "rlp: invalid struct tag \"tail\" for rlp.BadTail.Rest (must be on last field)");
  // The tag error wins even though the empty list also lacks an element for A.
  EXPECT_EQ(DecodeBytes(H({0xC0}), &bt).text(), "rlp: invalid struct tag \"tail\" for rlp.BadTail.Rest (must be on last field)");
  BadWord bw;
  EXPECT_EQ(EncodeToBytes(bw).error().text(), "rlp: unknown struct tag \"bogus\" on rlp.BadWord.A");
}

TEST(Rlp, Pointers) {
  WithPtrs w;
  auto e = EncodeToBytes(w);
  ASSERT_TRUE(e.ok());
  // Null P and Q become empty lists because Inner is a record, null R becomes an empty string
  // because it points to bytes, and Skip adds nothing.
  EXPECT_EQ(*e, H({0xC3, 0xC0, 0xC0, 0x80}));
  WithPtrs back;
  // Set beforehand so that the empty list has to reset the pointer, not merely leave it alone.
  back.Q = std::make_unique<Inner>();
  ASSERT_FALSE(DecodeBytes(H({0xC9, 0xC2, 0x05, 0x80, 0xC0, 0x84, 1, 2, 3, 4}), &back));
  ASSERT_TRUE(back.P);
  EXPECT_EQ(back.P->A, 5);
  EXPECT_FALSE(back.Q);  // empty list with "nil"
  ASSERT_TRUE(back.R);
  EXPECT_EQ((*back.R)[3], 4);
  std::unique_ptr<uint32_t> np;
  EXPECT_EQ(*EncodeToBytes(np), H({0x80}));
}

TEST(Rlp, StreamAndSplit) {
  auto s = Split(H({0x81, 0x05}));
  EXPECT_EQ(s.err, ErrCanonSize);
  auto sl = SplitList(H({0x82, 0x01, 0x02}));
  EXPECT_EQ(sl.err, ErrExpectedList);
  // On failure the rest is the whole input, so nothing has been consumed.
  EXPECT_EQ(sl.rest.size(), 3u);
  auto v = Split(H({0x05, 0x80}));
  EXPECT_EQ(v.kind, Kind::Byte);
  EXPECT_EQ(v.content.size(), 1u);
  EXPECT_EQ(v.rest.size(), 1u);
  // Counts top-level values: 0x05, 0x80 and the list 0xC1 0x01, whose own element is not counted.
  EXPECT_EQ(CountValues(H({0x05, 0x80, 0xC1, 0x01})).first, 3);
  // 0xB9 needs two length bytes and gets one, so the header itself is cut short.
  EXPECT_EQ(CountValues(H({0xB9, 0x01})).second, ErrUnexpectedEOF);

  // A list of four content bytes, holding 1 and a two-byte string, followed by a string header
  // that claims three bytes the input does not have.
  Bytes in = H({0xC4, 0x01, 0x82, 0x01, 0x02, 0x83});
  BytesReader r(in);
  Stream st(&r, 0);
  ASSERT_EQ(*st.List(), 4u);
  EXPECT_EQ(*st.Uint(), 1u);
  EXPECT_EQ(*st.Raw(), H({0x82, 0x01, 0x02}));
  // At the end of a list Kind keeps answering EOL; ListEnd has to be called before the stream
  // moves on to what follows. A second ListEnd fails, as no list is open.
  EXPECT_EQ(st.Kind().err, EOL);
  EXPECT_FALSE(st.ListEnd());
  EXPECT_EQ(st.ListEnd(), errNotInList);
  EXPECT_EQ(st.Kind().err, ErrValueTooLarge);
  EXPECT_EQ(KindString(Kind::String), "Str");
  EXPECT_EQ(KindString(7), "Unknown(7)");
}

// The threads share no values of their own, so a clash could come only from what the library keeps
// between calls. Lengths run from 0 to 69 and so use both short and long headers.
TEST(Rlp, ConcurrentUse) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        Inner in{static_cast<uint16_t>(i + t), Bytes(i % 70, 0x90)};
        auto e = EncodeToBytes(in);
        Inner back;
        ASSERT_FALSE(DecodeBytes(*e, &back));
        ASSERT_EQ(back.A, in.A);
        ASSERT_EQ(back.B, in.B);
      }
    });
  // Destroying a std::thread that is still joinable ends the process, so all are joined before the
  // vector goes away.
  for (auto& th : ts) th.join();
}

}  // namespace
}  // namespace qc::util::rlp
