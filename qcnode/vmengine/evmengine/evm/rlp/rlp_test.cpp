/*
 * Checks the RLP codec against fixed hex vectors, covering encoding, decoding, field options,
 * splitting, the pull-style Stream and exact error texts. H and X turn hex into bytes and back,
 * and Enc yields the hex of an encoded value, so most expectations are plain string comparisons.
 * The small records declare their members through RlpFields and a display name through kRlpName,
 * which the expected errors quote. Two late tests push the same input through an in-memory reader
 * and a one-byte-at-a-time source and require equal values and errors. Field rules are derived
 * once per type and cached for the process, so tests share those results.
 */
#include <gtest/gtest.h>

#include <string>

#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace rlp = qc::vmengine::evmengine::evm::rlp;
using qc::Error;
using rlp::BigInt;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes two digits at a time, so H("c20102") gives the three bytes c2 01 02. The i + 1 bound drops
// an odd last digit, so vectors need an even number of digits.
Bytes H(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// A plain source (no single-byte reads) that gives one byte per read.
struct oneByteSource : rlp::Reader {
  Bytes data;
  size_t pos = 0;
  // Writes b[0] without looking at the length of b, so the span must hold at least one byte. At
  // the end of data the count is 0 and the error is ErrEOF.
  std::pair<size_t, Error> Read(std::span<uint8_t> b) override {
    if (pos >= data.size()) return {0, rlp::ErrEOF};
    b[0] = data[pos++];
    return {1, Error()};
  }
};

std::string X(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
template <class T>
std::string Enc(const T& v) {
  // A failed encoding is recorded as a non-fatal failure and yields an empty string, so the
  // caller's comparison fails as well instead of dereferencing a missing result.
  auto r = rlp::EncodeToBytes(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? X(*r) : "";
}
BigInt Pow2(unsigned k) {
  BigInt r;
  // Filled through GMP because the values needed, such as 2^64, do not fit a built-in integer.
  mpz_ui_pow_ui(r.get_mpz_t(), 2, k);
  return r;
}

struct Simple {
  uint64_t A = 0;
  std::string B;
  static constexpr const char* kRlpName = "rlp.Simple";
  static auto RlpFields() { return std::make_tuple(rlp::F("A", &Simple::A), rlp::F("B", &Simple::B)); }
};

// Trailing optional fields that are zero are left out on output, and fields missing from the input
// decode to zero.
struct WithOptional {
  uint64_t A = 0;
  uint64_t B = 0;
  uint64_t C = 0;
  static constexpr const char* kRlpName = "rlp.WithOptional";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("A", &WithOptional::A), rlp::F("B", &WithOptional::B, "optional"),
                           rlp::F("C", &WithOptional::C, "optional"));
  }
};

// The optional around the vector is what separates absent from empty: IsZero is true for a missing
// reference but never for a vector held by value.
struct WithOptSlice {
  uint64_t A = 0;
  std::optional<std::vector<uint64_t>> L;
  static constexpr const char* kRlpName = "rlp.WithOptSlice";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("A", &WithOptSlice::A), rlp::F("L", &WithOptSlice::L, "optional"));
  }
};

// The tail elements sit directly in the record's own list: A = 1 and T = {2, 3} give c3010203, not
// c401c20203.
struct WithTail {
  uint64_t A = 0;
  std::vector<uint64_t> T;
  static constexpr const char* kRlpName = "rlp.WithTail";
  static auto RlpFields() { return std::make_tuple(rlp::F("A", &WithTail::A), rlp::F("T", &WithTail::T, "tail")); }
};

// With "nil" an empty string decodes to an absent P; Plain below has the same member without the
// option and gets a present 0.
struct WithNil {
  std::optional<uint64_t> P;
  static constexpr const char* kRlpName = "rlp.WithNil";
  static auto RlpFields() { return std::make_tuple(rlp::F("P", &WithNil::P, "nil")); }
};

struct Plain {
  std::optional<uint64_t> P;
  static constexpr const char* kRlpName = "rlp.Plain";
  static auto RlpFields() { return std::make_tuple(rlp::F("P", &Plain::P)); }
};

// Deriving the codec of this type reaches the type again through Next. onceValue answers that
// inner request with its empty default, meaning no error, and that ends the recursion.
struct Recursive {
  uint64_t V = 0;
  std::unique_ptr<Recursive> Next;
  static constexpr const char* kRlpName = "rlp.Recursive";
  static auto RlpFields() { return std::make_tuple(rlp::F("V", &Recursive::V), rlp::F("Next", &Recursive::Next, "nil")); }
};

struct WithTxs {
  uint64_t N = 0;
  std::vector<uint64_t> Txs;
  static constexpr const char* kRlpName = "rlp.WithTxs";
  static auto RlpFields() { return std::make_tuple(rlp::F("N", &WithTxs::N), rlp::F("Txs", &WithTxs::Txs)); }
};

struct HeaderLike {
  std::optional<BigInt> Difficulty;
  std::optional<BigInt> Number;
  static constexpr const char* kRlpName = "types.Header";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Difficulty", &HeaderLike::Difficulty), rlp::F("Number", &HeaderLike::Number));
  }
};

// Records with invalid options.
struct BadOptTail {
  uint64_t A = 0;
  std::vector<uint64_t> T;
  static constexpr const char* kRlpName = "rlp.BadOptTail";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("A", &BadOptTail::A), rlp::F("T", &BadOptTail::T, "optional,tail"));
  }
};
// Breaks the order rule: once a field is optional, each later one must be optional too or be the
// tail.
struct BadOrder {
  uint64_t A = 0;
  uint64_t B = 0;
  static constexpr const char* kRlpName = "rlp.BadOrder";
  static auto RlpFields() { return std::make_tuple(rlp::F("A", &BadOrder::A, "optional"), rlp::F("B", &BadOrder::B)); }
};
// Has valid options itself, so the error it reports comes from its member's type.
struct Outer {
  BadOrder In;
  static constexpr const char* kRlpName = "rlp.Outer";
  static auto RlpFields() { return std::make_tuple(rlp::F("In", &Outer::In)); }
};

// A type with its own hooks.
struct Hooked {
  uint64_t v = 0;
  // List returns the token that ListEnd needs, and the payload goes between the two calls. For v =
  // 7 the result is c2 07 78, since the one-character string "x" is its own byte 0x78.
  Error EncodeRLP(rlp::Writer& w) const {
    auto b = rlp::NewEncoderBuffer(&w);
    size_t l = b.List();
    b.WriteUint64(v);
    b.WriteString("x");
    b.ListEnd(l);
    return b.Flush();
  }
  // Mirrors the write order. ListEnd comes last because it refuses while elements remain, so a
  // list with a third element is an error.
  Error DecodeRLP(rlp::Stream& s) {
    auto l = s.List();
    if (!l.ok()) return l.error();
    auto u = s.Uint64();
    if (!u.ok()) return u.error();
    v = *u;
    auto x = s.Bytes();
    if (!x.ok()) return x.error();
    return s.ListEnd();
  }
};

}  // namespace

TEST(RlpEncode, Integers) {
  struct Case {
    uint64_t v;
    const char* want;
  } cases[] = {{0, "80"},   {127, "7f"},    {128, "8180"},   {255, "81ff"},
               {256, "820100"}, {1024, "820400"}, {UINT64_MAX, "88ffffffffffffffff"},
               {0xFFFFFF, "83ffffff"}, {0x1000000, "8401000000"}, {0xFFFFFFFFFF, "85ffffffffff"},
               {1ull << 40, "86010000000000"}, {(1ull << 56) - 1, "87ffffffffffffff"},
               {1ull << 56, "880100000000000000"}};
  // Zero is the empty string 80 and values up to 0x7f are their own byte. Larger ones get 0x80
  // plus the byte count, then big-endian bytes without leading zeros: 1024 is 0x0400, hence 82 04
  // 00.
  for (const auto& c : cases) EXPECT_EQ(Enc(c.v), c.want) << c.v;
  EXPECT_EQ(Enc(false), "80");
  EXPECT_EQ(Enc(true), "01");
  EXPECT_EQ(Enc(uint8_t{0x7f}), "7f");
}

TEST(RlpEncode, BigIntegers) {
  EXPECT_EQ(Enc(BigInt(0)), "80");
  // 2^64 takes nine bytes, one more than a uint64 holds, so the header is 0x80 + 9 = 89.
  EXPECT_EQ(Enc(Pow2(64)), "89010000000000000000");
  EXPECT_EQ(Enc(std::optional<BigInt>()), "80");
  // 32 bytes give the header a0; the first byte is 80 and 31 zero bytes follow, which is the digit
  // 8 and then 63 zeros.
  EXPECT_EQ(Enc(Pow2(255)), "a08" + std::string(63, '0'));
  auto neg = rlp::EncodeToBytes(BigInt(-1));
  ASSERT_FALSE(neg.ok());
  EXPECT_TRUE(Error::Same(neg.error(), rlp::ErrNegativeBigInt));
  // The hand-driven writer ignores the sign.
  auto b = rlp::NewEncoderBuffer(nullptr);
  b.WriteBigInt(BigInt(-1));
  EXPECT_EQ(X(b.ToBytes()), "01");
  b.Flush();
}

TEST(RlpEncode, Strings) {
  EXPECT_EQ(Enc(Bytes{}), "80");
  EXPECT_EQ(Enc(Bytes{0x61}), "61");
  EXPECT_EQ(Enc(Bytes{0x80}), "8180");
  // 55 bytes is the longest string with a one-byte header, 0x80 + 55 = b7. From 56 on, the header
  // is b7 plus the number of size bytes, then the size: b8 38 for 56, b9 0400 for 1024.
  EXPECT_EQ(Enc(Bytes(55, 1)), "b7" + X(Bytes(55, 1)));
  EXPECT_EQ(Enc(Bytes(56, 1)), "b838" + X(Bytes(56, 1)));
  EXPECT_EQ(Enc(Bytes(1024, 2)), "b90400" + X(Bytes(1024, 2)));
  EXPECT_EQ(Enc(std::string("dog")), "83646f67");
}

TEST(RlpEncode, ByteArrays) {
  EXPECT_EQ(Enc(std::array<uint8_t, 0>{}), "80");
  // A byte array keeps its zero byte and gives 00, whereas the integer 0 gives 80.
  EXPECT_EQ(Enc(std::array<uint8_t, 1>{0}), "00");
  EXPECT_EQ(Enc(std::array<uint8_t, 1>{0x7f}), "7f");
  EXPECT_EQ(Enc(std::array<uint8_t, 1>{0x80}), "8180");
  EXPECT_EQ(Enc(std::array<uint8_t, 24>{}), "98" + std::string(48, '0'));
  EXPECT_EQ(Enc(std::array<uint8_t, 32>{}), "a0" + std::string(64, '0'));
}

TEST(RlpEncode, Lists) {
  EXPECT_EQ(Enc(std::vector<uint64_t>{}), "c0");
  EXPECT_EQ(Enc(std::vector<std::vector<uint64_t>>{{}}), "c1c0");
  // The 55-byte string takes 56 bytes with its header, which pushes the enclosing list into the
  // long form f8 38.
  EXPECT_EQ(Enc(std::vector<Bytes>{Bytes(55, 1)}), "f838b7" + X(Bytes(55, 1)));
  EXPECT_EQ(Enc(std::vector<std::vector<std::vector<uint64_t>>>{{{}}}), "c2c1c0");
  EXPECT_EQ(Enc(std::vector<std::string>{"cat", "dog"}), "c88363617483646f67");
  EXPECT_EQ(Enc(Simple{5, "ab"}), "c405826162");
  // Payloads at the ends of one- and two-byte size fields.
  EXPECT_EQ(Enc(std::vector<Bytes>{Bytes(253, 3)}), "f8ffb8fd" + X(Bytes(253, 3)));
  EXPECT_EQ(Enc(std::vector<Bytes>{Bytes(254, 3)}), "f90100b8fe" + X(Bytes(254, 3)));
  EXPECT_EQ(Enc(Bytes(256, 4)), "b90100" + X(Bytes(256, 4)));
}

// The same values written whole, through a plain sink and after other bytes
// give the same bytes: list headers merged on output agree with those made
// into the byte array, at the size boundaries and in nested lists.
TEST(RlpEncode, AllOutputsAgree) {
  std::vector<std::vector<Bytes>> cases = {
      {}, {Bytes{}}, {Bytes(54, 1)}, {Bytes(55, 1)}, {Bytes(56, 1)}, {Bytes(1, 0x80), Bytes(300, 9)}, {Bytes(253, 3)}};
  for (const auto& c : cases) {
    const std::string whole = Enc(c);
    Bytes sunk;
    rlp::VectorWriter w(sunk);
    ASSERT_FALSE(rlp::Encode(w, c));
    EXPECT_EQ(X(sunk), whole);
    // The byte already in the vector must stay in front and must not be counted in any list size.
    Bytes appended{0xAB};
    ASSERT_FALSE(rlp::AppendEncoded(appended, c));
    EXPECT_EQ(X(appended), "ab" + whole);
    std::vector<Bytes> back;
    ASSERT_FALSE(rlp::DecodeBytes(sunk, &back));
    EXPECT_EQ(back, c);
  }
}

TEST(RlpEncode, NullReferencesAndDynamic) {
  // An absent reference is written as the empty form of what it refers to: c0 for a record, 80 for
  // an integer or a byte array.
  EXPECT_EQ(Enc(std::unique_ptr<Simple>()), "c0");
  EXPECT_EQ(Enc(std::optional<uint64_t>()), "80");
  EXPECT_EQ(Enc(std::optional<std::array<uint8_t, 24>>()), "80");
  // An empty dynamic value is written like an empty list, so the two cannot be told apart from the
  // bytes.
  EXPECT_EQ(Enc(rlp::Value{}), "c0");
  EXPECT_EQ(Enc(Plain{}), "c180");
}

TEST(RlpEncode, OptionalAndTail) {
  EXPECT_EQ(Enc(WithOptional{1, 0, 0}), "c101");
  EXPECT_EQ(Enc(WithOptional{1, 2, 0}), "c20102");
  // B is zero but C is not, so B has to be written as 80; without it the 3 would be read back as
  // B.
  EXPECT_EQ(Enc(WithOptional{1, 0, 3}), "c3018003");
  EXPECT_EQ(Enc(WithOptSlice{1, std::nullopt}), "c101");
  // A present but empty list is written as c0, unlike the absent one above, which leaves no trace.
  EXPECT_EQ(Enc(WithOptSlice{1, std::vector<uint64_t>{}}), "c201c0");
  EXPECT_EQ(Enc(WithTail{1, {}}), "c101");
  EXPECT_EQ(Enc(WithTail{1, {2, 3}}), "c3010203");
}

TEST(RlpEncode, EncodeIntoBufferAndHooks) {
  EXPECT_EQ(Enc(Hooked{7}), "c20778");
  // Each hook yields three bytes, so the outer header is c0 + 6 = c6.
  EXPECT_EQ(Enc(std::vector<Hooked>{{1}, {2}}), "c6c20178c20278");
  // Encode into a handle appends to that handle's buffer.
  auto outer = rlp::NewEncoderBuffer(nullptr);
  size_t l = outer.List();
  ASSERT_FALSE(rlp::Encode(*outer.buffer(), uint64_t{9}));
  // This handle shares outer's buffer, so its 10 lands after the 9 inside the list that outer
  // still has open. Its Flush leaves the bytes there, and outer closes the list afterwards.
  rlp::EncoderBuffer derived = rlp::NewEncoderBuffer(outer.buffer());
  derived.WriteUint64(10);
  EXPECT_FALSE(derived.Reset(nullptr).ok());  // derived handles refuse
  EXPECT_EQ(rlp::NewEncoderBuffer(outer.buffer()).Reset(outer.buffer()).text(), "can't Reset derived EncoderBuffer");
  EXPECT_FALSE(derived.Flush());
  outer.ListEnd(l);
  EXPECT_EQ(X(outer.ToBytes()), "c2090a");
  Bytes pre{0xaa};
  // Appending after ToBytes gives the same bytes again: reading the buffer does not consume it, so
  // both calls come before the Flush.
  outer.AppendToBytes(pre);
  EXPECT_EQ(X(pre), "aac2090a");
  outer.Flush();
  Bytes sink;
  rlp::VectorWriter vw(sink);
  ASSERT_FALSE(rlp::Encode(vw, std::vector<std::vector<uint64_t>>{{1}, {}}));
  EXPECT_EQ(X(sink), "c3c101c0");
}

TEST(RlpEncode, SinkErrorStopsOutput) {
  // Refuses the first write, and Encode must hand that same error back to its caller.
  struct Failing : rlp::Writer {
    Error Write(std::span<const uint8_t>) override { return Error::Text("disk full"); }
  } f;
  EXPECT_EQ(rlp::Encode(f, std::vector<uint64_t>{1}).text(), "disk full");
}

TEST(RlpTags, OptionErrors) {
  using rlp::internal::rlpstruct::Field;
  using rlp::internal::rlpstruct::ProcessFields;
  // ProcessFields works on run-time descriptions, so the rules can be tried on made-up field lists
  // without declaring a record for each.
  auto u64 = rlp::Describe<uint64_t>();
  auto vec = rlp::Describe<std::vector<uint64_t>>();
  auto arr = rlp::Describe<std::array<uint64_t, 2>>();
  auto ptr = rlp::Describe<std::optional<uint64_t>>();
  struct Case {
    // Each entry holds the name, declared index, exported flag, type description and option text.
    std::vector<Field> fields;
    std::string want;  // empty: accepted
  } cases[] = {
      {{{"A", 0, true, u64, ""}, {"T", 1, true, vec, "optional,tail"}},
       "rlp: invalid struct tag \"tail\" for S.T (also has \"optional\" tag)"},
      {{{"A", 0, true, u64, ""}, {"T", 1, true, vec, "tail,optional"}},
       "rlp: invalid struct tag \"optional\" for S.T (also has \"tail\" tag)"},
      {{{"T", 0, true, arr, "tail"}}, "rlp: invalid struct tag \"tail\" for S.T (field type is not slice)"},
      {{{"T", 0, true, vec, "tail"}, {"X", 1, true, u64, "-"}},
       "rlp: invalid struct tag \"tail\" for S.T (must be on last field)"},
      {{{"T", 0, true, vec, "tail"}, {"x", 1, false, u64, ""}}, ""},
      {{{"A", 0, true, u64, "nil"}}, "rlp: invalid struct tag \"nil\" for S.A (field is not a pointer)"},
      {{{"A", 0, true, u64, " optional "}}, ""},
      {{{"A", 0, true, u64, "optional,"}}, ""},
      {{{"A", 0, true, u64, "nilStr"}}, "rlp: invalid struct tag \"nilStr\" for S.A (unknown tag)"},
      {{{"A", 0, true, u64, "optional"}, {"B", 1, true, u64, ""}},
       "rlp: invalid struct tag \"\" for S.B (must be optional because preceding field \"A\" is optional)"},
      {{{"A", 0, true, u64, "optional"}, {"T", 1, true, vec, "tail"}}, ""},
      {{{"P", 0, true, ptr, "nilList"}}, ""},
  };
  for (const auto& c : cases) {
    // The accepted cases show that spaces around an option and an empty part after a comma are
    // ignored. An exported field marked "-" still counts as standing after a tail, while an
    // unexported one does not.
    auto p = ProcessFields(c.fields, "S");
    if (c.want.empty()) {
      EXPECT_FALSE(p.err.has_value()) << p.err->Error();
    } else {
      ASSERT_TRUE(p.err.has_value()) << c.want;
      EXPECT_EQ(p.err->Error(), c.want);
    }
  }
  // Without a record name the field is named alone.
  rlp::internal::rlpstruct::TagError te{"", "A", "x", "unknown tag"};
  EXPECT_EQ(te.Error(), "rlp: invalid struct tag \"x\" for field A (unknown tag)");
}

TEST(RlpTags, DerivationErrorsAreReturnedOnUse) {
  // Bad options come back as an ordinary error when the type is first used, not as a failure to
  // compile.
  auto r = rlp::EncodeToBytes(BadOptTail{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "rlp: invalid struct tag \"tail\" for rlp.BadOptTail.T (also has \"optional\" tag)");
  BadOrder bo;
  // The input would be well formed for two integers, so the error comes from the type and not from
  // the bytes.
  EXPECT_EQ(rlp::DecodeBytes(H("c20102"), &bo).text(),
            "rlp: invalid struct tag \"\" for rlp.BadOrder.B (must be optional because preceding field \"A\" is "
            "optional)");
  auto o = rlp::EncodeToBytes(Outer{});
  ASSERT_FALSE(o.ok());
  // The inner record's message is kept whole and the path of the outer field is appended by
  // structFieldError.
  EXPECT_EQ(o.error().text(),
            "rlp: invalid struct tag \"\" for rlp.BadOrder.B (must be optional because preceding field \"A\" is "
            "optional) (struct field rlp.Outer.In)");
}

TEST(RlpTags, NilKinds) {
  // String-like kinds, integers and byte arrays included, have the empty string 80 as their nil
  // value; records and other sequences have the empty list c0.
  EXPECT_EQ(rlp::Describe<uint64_t>()->DefaultNilValue(), 0x80);
  using A24 = std::array<uint8_t, 24>;
  EXPECT_EQ(rlp::Describe<A24>()->DefaultNilValue(), 0x80);
  EXPECT_EQ(rlp::Describe<Bytes>()->DefaultNilValue(), 0x80);
  EXPECT_EQ(rlp::Describe<Simple>()->DefaultNilValue(), 0xC0);
  EXPECT_EQ(rlp::Describe<std::vector<uint64_t>>()->DefaultNilValue(), 0xC0);
}

TEST(RlpTags, SelfReferencingRecord) {
  Recursive r{1, std::make_unique<Recursive>()};
  r.Next->V = 2;
  auto enc = rlp::EncodeToBytes(r);
  ASSERT_TRUE(enc.ok());
  // The inner record is c2 02 c0, with c0 for its absent Next. Those three bytes and the leading
  // 01 make a payload of 4, hence c4.
  EXPECT_EQ(X(*enc), "c401c202c0");
  Recursive back;
  ASSERT_FALSE(rlp::DecodeBytes(*enc, &back));
  ASSERT_TRUE(back.Next);
  EXPECT_EQ(back.Next->V, 2u);
  EXPECT_FALSE(back.Next->Next);
}

TEST(RlpSplit, Cases) {
  struct Case {
    const char* in;
    rlp::Kind kind;
    const char* content;
    const char* rest;
    // Null means the split succeeds; only then are kind and content compared.
    const Error* err;
  } cases[] = {
      {"05ff", rlp::Kind::Byte, "05", "ff", nullptr},
      {"8180", rlp::Kind::String, "80", "", nullptr},
      {"8105", rlp::Kind::Byte, "", "8105", &rlp::ErrCanonSize},
      {"81", rlp::Kind::Byte, "", "81", &rlp::ErrValueTooLarge},
      {"", rlp::Kind::Byte, "", "", &rlp::ErrUnexpectedEOF},
      {"b901", rlp::Kind::Byte, "", "b901", &rlp::ErrUnexpectedEOF},
      {"c20102ff", rlp::Kind::List, "0102", "ff", nullptr},
  };
  for (const auto& c : cases) {
    Bytes in = H(c.in);
    auto r = rlp::Split(in);
    if (c.err) {
      EXPECT_TRUE(Error::Same(r.err, *c.err)) << c.in << ": " << r.err.text();
    } else {
      EXPECT_FALSE(r.err) << c.in;
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(X(Bytes(r.content.begin(), r.content.end())), c.content);
    }
    // Checked in both outcomes: after an error the rest is the whole input, unconsumed. A cut
    // header such as b901 gives ErrUnexpectedEOF, while a complete header with too little payload,
    // such as 81, gives ErrValueTooLarge.
    EXPECT_EQ(X(Bytes(r.rest.begin(), r.rest.end())), c.rest) << c.in;
  }
  // The long form for 55 bytes is refused because the short form can hold them. The payload is
  // filled in so that missing bytes cannot be the cause.
  Bytes b = H("b837");
  b.resize(2 + 55);
  EXPECT_TRUE(Error::Same(rlp::Split(b).err, rlp::ErrCanonSize));
  // Here the size 64 would deserve the long form, but it is written as 0040 with a leading zero
  // byte.
  Bytes b2 = H("b90040");
  b2.resize(3 + 64);
  EXPECT_TRUE(Error::Same(rlp::Split(b2).err, rlp::ErrCanonSize));

  Bytes one = H("05");
  EXPECT_EQ(X(Bytes(rlp::SplitString(one).content.begin(), rlp::SplitString(one).content.end())), "05");
  Bytes c0 = H("c0");
  auto ss = rlp::SplitString(c0);
  EXPECT_TRUE(Error::Same(ss.err, rlp::ErrExpectedString));
  // The wrong kind consumes nothing: the c0 is still in the rest.
  EXPECT_EQ(ss.rest.size(), 1u);
  Bytes e80 = H("80");
  EXPECT_TRUE(Error::Same(rlp::SplitList(e80).err, rlp::ErrExpectedList));

  EXPECT_EQ(*rlp::CountValues({}), 0);
  Bytes three = H("0102c0");
  EXPECT_EQ(*rlp::CountValues(three), 3);
  // The first value is whole and the second declares two bytes that are not there, so the count
  // fails as a whole instead of returning 1.
  Bytes bad = H("0182");
  EXPECT_TRUE(Error::Same(rlp::CountValues(bad).error(), rlp::ErrValueTooLarge));
}

TEST(RlpDecode, Scalars) {
  // Starts non-zero so that decoding 80 is seen to overwrite it; the string and byte vector below
  // are prefilled for the same reason.
  uint64_t u = 9;
  ASSERT_FALSE(rlp::DecodeBytes(H("80"), &u));
  EXPECT_EQ(u, 0u);
  ASSERT_FALSE(rlp::DecodeBytes(H("8180"), &u));
  EXPECT_EQ(u, 128u);
  bool b = false;
  ASSERT_FALSE(rlp::DecodeBytes(H("01"), &b));
  EXPECT_TRUE(b);
  std::string s = "x";
  ASSERT_FALSE(rlp::DecodeBytes(H("80"), &s));
  EXPECT_EQ(s, "");
  Bytes by{1};
  ASSERT_FALSE(rlp::DecodeBytes(H("80"), &by));
  EXPECT_TRUE(by.empty());

  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"00", "rlp: non-canonical integer (leading zero bytes) for uint64"},
      {"8105", "rlp: non-canonical size information for uint64"},
      {"820080", "rlp: non-canonical integer (leading zero bytes) for uint64"},
      {"89010000000000000000", "rlp: input string too long for uint64"},
      {"c0", "rlp: expected input string or byte for uint64"},
  };
  // Zero must be written as 80, values below 0x80 as a bare byte, and nine bytes cannot fit a
  // uint64, so each input has one refusal to show.
  for (const auto& c : cases) EXPECT_EQ(rlp::DecodeBytes(H(c.in), &u).text(), c.want) << c.in;
  EXPECT_EQ(rlp::DecodeBytes(H("00"), &b).text(), "rlp: non-canonical integer (leading zero bytes) for bool");
  EXPECT_EQ(rlp::DecodeBytes(H("02"), &b).text(), "rlp: invalid boolean value: 2");
  Bytes b5 = H("b805");
  // Two header bytes and five payload bytes: the value is complete, so the needless long form is
  // the fault found.
  b5.resize(7);
  rlp::BytesReader r5(b5);
  rlp::Stream s5(&r5, 0);
  EXPECT_TRUE(Error::Same(s5.Bytes().error(), rlp::ErrCanonSize));
  EXPECT_EQ(rlp::DecodeBytes(H("8105"), &by).text(), "rlp: non-canonical size information for []uint8");
  std::array<uint8_t, 1> a1{};
  EXPECT_EQ(rlp::DecodeBytes(H("8105"), &a1).text(), "rlp: non-canonical size information for [1]uint8");
}

TEST(RlpDecode, BigIntegersAndHeaderPath) {
  BigInt v;
  ASSERT_FALSE(rlp::DecodeBytes(H("89010000000000000000"), &v));
  EXPECT_EQ(v, Pow2(64));
  // v still holds 2^64 here, so this also shows that an empty string resets it to 0.
  ASSERT_FALSE(rlp::DecodeBytes(H("80"), &v));
  EXPECT_EQ(v, 0);
  HeaderLike h;
  rlp::BytesReader r(H("c401820001"));
  Bytes in = H("c401820001");
  rlp::BytesReader rr(in);
  rlp::Stream s(&rr, 0);
  // The second field is the two-byte integer 00 01, whose leading zero is refused. The error text
  // then gains the record's display name and the field.
  Error err = s.Decode(&h);
  EXPECT_EQ(err.text(), "rlp: non-canonical integer (leading zero bytes) for *big.Int, decoding into (types.Header).Number");
}

TEST(RlpDecode, FixedArraysAndMoreThanOne) {
  std::array<uint8_t, 24> addr{};
  Bytes good = H("98");
  // The header 98 is 0x80 + 24, so 25 bytes in total hold exactly one array.
  good.resize(25, 7);
  ASSERT_FALSE(rlp::DecodeBytes(good, &addr));
  EXPECT_EQ(addr[23], 7);
  Bytes short20 = H("94");
  // 20 bytes for a 24-byte array: lengths must match exactly, with no padding.
  short20.resize(21, 1);
  EXPECT_EQ(rlp::DecodeBytes(short20, &addr).text(), "rlp: input string too short for [24]uint8");
  EXPECT_EQ(rlp::DecodeBytes(H("c0"), &addr).text(), "rlp: expected input string or byte for [24]uint8");
  uint64_t u;
  // DecodeBytes takes exactly one value, so a second one after it is an error, and so is empty
  // input.
  EXPECT_TRUE(Error::Same(rlp::DecodeBytes(H("0102"), &u), rlp::ErrMoreThanOneValue));
  EXPECT_TRUE(Error::Same(rlp::DecodeBytes({}, &u), rlp::ErrEOF));

  std::array<uint64_t, 3> a3{};
  // An array of anything but bytes is a list, and its element count must be exact in both
  // directions.
  EXPECT_EQ(rlp::DecodeBytes(H("c20102"), &a3).text(), "rlp: input list has too few elements for [3]uint64");
  EXPECT_EQ(rlp::DecodeBytes(H("c401020304"), &a3).text(), "rlp: input list has too many elements for [3]uint64");
}

TEST(RlpDecode, Records) {
  // All members start at 9, so the missing C is seen to be reset to 0 rather than left as it was.
  WithOptional o{9, 9, 9};
  ASSERT_FALSE(rlp::DecodeBytes(H("c20102"), &o));
  EXPECT_EQ(o.B, 2u);
  EXPECT_EQ(o.C, 0u);
  Simple s;
  // B is not optional, so leaving it out is an error, unlike in WithOptional.
  EXPECT_EQ(rlp::DecodeBytes(H("c101"), &s).text(), "rlp: too few elements for rlp.Simple");
  EXPECT_EQ(rlp::DecodeBytes(H("c3018001"), &s).text(), "rlp: input list has too many elements for rlp.Simple");
  // An item declaring more than its list holds; a header beyond the input.
  EXPECT_TRUE(Error::Same(rlp::DecodeBytes(H("c28201"), &s), rlp::ErrElemTooLarge));
  EXPECT_TRUE(Error::Same(rlp::DecodeBytes(H("c501"), &s), rlp::ErrValueTooLarge));
  WithTail t;
  ASSERT_FALSE(rlp::DecodeBytes(H("c3010203"), &t));
  EXPECT_EQ(t.T, (std::vector<uint64_t>{2, 3}));
  WithOptSlice os;
  ASSERT_FALSE(rlp::DecodeBytes(H("c201c0"), &os));
  ASSERT_TRUE(os.L.has_value());
  EXPECT_TRUE(os.L->empty());
  // L was present after the previous decode, so this shows that a missing field clears it.
  ASSERT_FALSE(rlp::DecodeBytes(H("c101"), &os));
  EXPECT_FALSE(os.L.has_value());
}

TEST(RlpDecode, NilOption) {
  WithNil w;
  // A present value to begin with, so that the empty string is seen to clear it.
  w.P = 3;
  ASSERT_FALSE(rlp::DecodeBytes(H("c180"), &w));
  EXPECT_FALSE(w.P.has_value());
  // The empty value must be of the kind that fits the element: 80 for an integer. An empty list is
  // refused, not taken as absent.
  EXPECT_EQ(rlp::DecodeBytes(H("c1c0"), &w).text(),
            "rlp: wrong kind of empty value (got List, want Str) for *uint64, decoding into (rlp.WithNil).P");
  ASSERT_FALSE(rlp::DecodeBytes(H("c105"), &w));
  EXPECT_EQ(*w.P, 5u);
  Plain p;
  ASSERT_FALSE(rlp::DecodeBytes(H("c180"), &p));
  ASSERT_TRUE(p.P.has_value());
  EXPECT_EQ(*p.P, 0u);
}

TEST(RlpDecode, ErrorPathThroughElements) {
  WithTxs w;
  // N is 1 and the list holds 01, 02 and 00. The last is an invalid zero, so the error path ends
  // in index 2.
  Bytes in = H("c501c3010200");
  rlp::BytesReader r(in);
  rlp::Stream s(&r, 0);
  EXPECT_EQ(s.Decode(&w).text(),
            "rlp: non-canonical integer (leading zero bytes) for uint64, decoding into (rlp.WithTxs).Txs[2]");
}

TEST(RlpStream, RawKindAndLists) {
  Bytes in = H("c6c20102c20304");
  rlp::BytesReader r(in);
  rlp::Stream s(&r, 0);
  auto k1 = s.Kind();
  // Asking twice must not consume anything: the second call reports the same size.
  auto k2 = s.Kind();
  EXPECT_EQ(k1.kind, rlp::Kind::List);
  EXPECT_EQ(k1.size, k2.size);
  // Raw returns the header too, even though Kind has already looked at it.
  auto raw = s.Raw();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(X(*raw), "c6c20102c20304");
  // At top level the end of the input is ErrEOF; inside a list the end is EOL, as checked further
  // down.
  EXPECT_TRUE(Error::Same(s.Kind().err, rlp::ErrEOF));

  Bytes in2 = H("c3010203");
  rlp::BytesReader r2(in2);
  rlp::Stream s2(&r2, 0);
  ASSERT_EQ(*s2.List(), 3u);
  // The refusal leaves the position alone, so the reads below still start at the first element.
  EXPECT_TRUE(Error::Same(s2.ListEnd(), rlp::errNotAtEOL));
  EXPECT_EQ(*s2.Uint64(), 1u);
  EXPECT_TRUE(s2.MoreDataInList());
  (void)s2.Uint64();
  (void)s2.Uint64();
  EXPECT_FALSE(s2.MoreDataInList());
  EXPECT_TRUE(Error::Same(s2.Kind().err, rlp::EOL));
  EXPECT_FALSE(s2.ListEnd());
  // The list was closed by the call above, so there is none left to end.
  EXPECT_TRUE(Error::Same(s2.ListEnd(), rlp::errNotInList));

  Bytes in3 = H("8301020305");
  rlp::BytesReader r3(in3);
  rlp::Stream s3(&r3, 0);
  std::array<uint8_t, 2> two{};
  EXPECT_EQ(s3.ReadBytes(two).text(), "input value has wrong size 3, want 2");
}

TEST(RlpStream, UnbufferedSourceAndInterface) {
  // A source without single-byte reads is buffered.
  oneByteSource slow;
  slow.data = H("c7c20102c3820304");
  rlp::Value v;
  ASSERT_FALSE(rlp::Decode(slow, &v));
  ASSERT_EQ(v.tag, rlp::Value::Tag::List);
  ASSERT_EQ(v.list.size(), 2u);
  // The second element is the list c3 82 03 04, whose one item is the two-byte string 03 04.
  EXPECT_EQ(v.list[1].list[0].bytes, (Bytes{3, 4}));
  EXPECT_EQ(Enc(v), "c7c20102c3820304");
}

TEST(RlpRoundTrip, HookAndNested) {
  Hooked h;
  ASSERT_FALSE(rlp::DecodeBytes(H("c20778"), &h));
  EXPECT_EQ(h.v, 7u);
  // The 60-character string makes the second record need long headers for both the string and the
  // list around it.
  std::vector<Simple> list{{1, "a"}, {300, std::string(60, 'z')}};
  auto enc = rlp::EncodeToBytes(list);
  ASSERT_TRUE(enc.ok());
  std::vector<Simple> back;
  ASSERT_FALSE(rlp::DecodeBytes(*enc, &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].A, 300u);
  EXPECT_EQ(back[1].B, std::string(60, 'z'));
  // A 55-byte payload needs one header byte, a 56-byte one needs two, so the total jumps from 56
  // to 58.
  EXPECT_EQ(rlp::ListSize(55), 56u);
  EXPECT_EQ(rlp::ListSize(56), 58u);
}

// Headers read in place from bytes in memory and the same input read one byte
// at a time from a plain source of the same length limit give the same values
// and the same errors, long headers and headers that cross the end of their
// list or of the input included.
TEST(RlpDecode, InMemoryHeadersMatchStreamedOnes) {
  // This item is 58 bytes long, 0x3a, which is why the lists holding it start with f83a.
  const std::string s56 = "b838" + X(Bytes(56, 7));
  const std::string canon = "non-canonical size information";
  const std::string tooLarge = "exceeds available input length";
  const std::string elemTooLarge = "element is larger than containing list";
  struct Case {
    std::string in;
    std::string err;  // a part of the error text; empty: decodes
    size_t values;    // list elements when it decodes
  } cases[] = {
      {"c0", "", 0},
      {"c3010203", "", 3},
      {"f83a" + s56, "", 1},
      {"f9003a" + s56, canon, 0},
      {"f837" + X(Bytes(55, 1)), canon, 0},
      {"c4b9003801", canon, 0},
      {"c5b8370101", tooLarge, 0},
      {"c3b83801", elemTooLarge, 0},
      {"c2b8", tooLarge, 0},
      {"c38180", tooLarge, 0},
      {"f8", tooLarge, 0},
      {"f83a" + s56.substr(0, 20), tooLarge, 0},
  };
  // Some inputs break two rules and fix which one is reported: in c4b9003801 the size 0038 has a
  // leading zero and also exceeds the list, and the canonical-form error must win.
  for (const auto& c : cases) {
    const Bytes in = H(c.in);
    std::vector<Bytes> mem, streamed;
    rlp::BytesReader r(in);
    rlp::Stream sm(&r, 0);
    Error em = sm.Decode(&mem);
    oneByteSource src;
    src.data = in;
    // The plain source offers nothing but Read, so the input length has to be handed to the
    // Stream.
    rlp::Stream ss(&src, in.size());
    Error es = ss.Decode(&streamed);
    if (c.err.empty()) {
      ASSERT_FALSE(em) << c.in << ": " << em.text();
      EXPECT_EQ(mem.size(), c.values) << c.in;
      EXPECT_EQ(Enc(mem), c.in);
    } else {
      EXPECT_NE(em.text().find(c.err), std::string::npos) << c.in << ": " << em.text();
    }
    EXPECT_EQ(em.text(), es.text()) << c.in;
    // Compared after failures as well, so both paths must leave the same partly filled result.
    EXPECT_EQ(mem, streamed) << c.in;
  }
}

// One member for each field kind under test. In c68080820000c0 N is 0, D is empty, A is two zero
// bytes and L is empty: 1 + 1 + 3 + 1 = 6 payload bytes.
struct Mixed {
  uint64_t N = 0;
  Bytes D;
  std::array<uint8_t, 2> A{};
  std::vector<uint64_t> L;
  static constexpr const char* kRlpName = "rlp.Mixed";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("N", &Mixed::N), rlp::F("D", &Mixed::D), rlp::F("A", &Mixed::A),
                           rlp::F("L", &Mixed::L));
  }
  // Needed to compare whole vectors of records at the end of the test.
  bool operator==(const Mixed&) const = default;
};

// Records of integers, strings, fixed arrays and nested lists read from bytes
// in memory and from a plain source of the same length limit give the same
// values and the same errors: string sizes at the short/long boundary, the
// canonical-form refusals, and fields that cross the end of their list or of
// the input.
TEST(RlpDecode, InMemoryRecordsMatchStreamedOnes) {
  struct Case {
    std::string in;
    std::string err;  // a part of the error text; empty: decodes
  } cases[] = {
      {"c7c68080820000c0", ""},
      {"cccb820100818082aabbc20102", ""},
      {"f842f8407fb7" + X(Bytes(55, 5)) + "8201ffc3c20102", "expected input string or byte"},
      {"f841f83f7fb7" + X(Bytes(55, 5)) + "8201ffc20102", ""},
      {"f843f8417fb838" + X(Bytes(56, 5)) + "8201ffc20102", ""},
      {"f844f8427fb90038" + X(Bytes(56, 5)) + "8201ffc20102", "non-canonical size"},
      {"c9c882000180820000c0", "non-canonical integer"},
      {"c8c7817f80820000c0", "non-canonical size"},
      {"c7c60080820000c0", "non-canonical integer"},
      {"c8c7808100820000c0", "non-canonical size"},
      {"c6c580808100c0", "input string too short"},
      {"c8c7808083010203c0", "input string too long"},
      {"c7c68080820102c1", "element is larger than containing list"},
      {"c7c6808082010201", "expected input list"},
      {"c8c78080820102c005", "input list has too many elements"},
      {"c7c680808201", "input length"},
      {"cfce88010000000000000080820102c0", ""},
      {"d0cf8901000000000000000080820102c0", "input string too long"},
  };
  for (const auto& c : cases) {
    const Bytes in = H(c.in);
    std::vector<Mixed> mem, streamed;
    rlp::BytesReader r(in);
    rlp::Stream sm(&r, 0);
    Error em = sm.Decode(&mem);
    oneByteSource src;
    src.data = in;
    rlp::Stream ss(&src, in.size());
    Error es = ss.Decode(&streamed);
    if (c.err.empty()) {
      ASSERT_FALSE(em) << c.in << ": " << em.text();
      // Encoding the result must give back the input, so nothing was lost or normalised on the way
      // in.
      EXPECT_EQ(Enc(mem), c.in);
    } else {
      EXPECT_NE(em.text().find(c.err), std::string::npos) << c.in << ": " << em.text();
    }
    // The full texts must agree, field path included, although the table holds just a part of
    // each.
    EXPECT_EQ(em.text(), es.text()) << c.in;
    EXPECT_EQ(mem, streamed) << c.in;
  }
}
