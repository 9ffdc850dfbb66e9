/*
 * Fixes the byte layout of the codec and its behaviour on short, oversized and unusual input. Most
 * tests write values into a Buffer, compare the bytes with a hex text and read them back through a
 * BytesReader, often into destinations that already hold other data. An Error converts to true on
 * failure, so ASSERT_FALSE around a call means that it succeeded. The small record types declared
 * between the tests stand for the ways a type can take part: by a list of fields, by its own write
 * and read methods, or not at all. Two tests change global switches and turn them off again.
 */
#include "types/core/codec.h"

#include <gtest/gtest.h>

#include <map>

#include "types/core/testutil_test.h"
#include "util/gutil/generic_util.h"

namespace qc::types {
namespace {

using testutil::Hex;
Bytes hex(std::string_view s) { return Hex(s); }

// Writes the values one after another and returns the bytes. A write error marks the test as
// failed but does not stop it, so the caller then compares whatever had been written.
template <class... T>
Bytes writeAll(const T&... v) {
  Buffer b;
  Error err = BinaryWrites(b, v...);
  EXPECT_FALSE(err) << err.text();
  return b.Take();
}

// A sink that refuses every write after the first `ok` ones.
class FailingWriter : public Writer {
 public:
  // The limit counts calls of Write, not bytes.
  explicit FailingWriter(int ok) : ok_(ok) {}
  Error Write(ByteView p) override {
    // The counter is lowered on refused calls as well, so once the sink is full it stays full.
    if (ok_-- <= 0) return Error::Text("sink full");
    buf.insert(buf.end(), p.begin(), p.end());
    return {};
  }
  Bytes buf;

 private:
  int ok_;
};

// Counts up to 0x7FFF take two bytes. Larger ones set the top bit, keep their low 15 bits in the
// first two bytes and put the rest in two more. For 0x12345 the low bits are 0x2345, written as
// A345, and 0x12345 >> 15 is 2, written as 0002.
TEST(Count15, WrittenForms) {
  struct Case {
    uint64_t n;
    const char* bytes;
  } cases[] = {
      {0, "0000"}, {1, "0001"}, {0x7FFF, "7FFF"}, {0x8000, "80000001"}, {0x12345, "A3450002"}, {0x7FFFFFFF, "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    Buffer b;
    ASSERT_FALSE(WriteCount15(b, c.n));
    EXPECT_EQ(b.Data(), hex(c.bytes)) << c.n;
    BytesReader r(b.View());
    uint64_t got = 99;
    ASSERT_FALSE(ReadCount15(r, got));
    EXPECT_EQ(got, c.n);
    EXPECT_EQ(r.Len(), 0);
  }
  Buffer b;
  // The long form has 15 + 16 = 31 bits, so 0x80000000 is the first count that does not fit. It is
  // refused before a byte is written.
  EXPECT_TRUE(WriteCount15(b, 0x80000000));
  EXPECT_EQ(b.Len(), 0u);
}

// The reader accepts the long form even where the short one would do. It also tells two ends
// apart: ErrEndOfData when no byte was there, ErrUnexpectedEnd when the input stops inside a
// count.
TEST(Count15, LongFormOfZeroAndShortInput) {
  Bytes in = hex("80000000");
  BytesReader r(in);
  uint64_t n = 5;
  ASSERT_FALSE(ReadCount15(r, n));
  EXPECT_EQ(n, 0u);

  Bytes none;
  BytesReader r0(none);
  EXPECT_TRUE(Error::Same(ReadCount15(r0, n), ErrEndOfData()));
  Bytes one = hex("01");
  BytesReader r1(one);
  EXPECT_TRUE(Error::Same(ReadCount15(r1, n), ErrUnexpectedEnd()));
  Bytes three = hex("800000");
  BytesReader r3(three);
  EXPECT_TRUE(Error::Same(ReadCount15(r3, n), ErrUnexpectedEnd()));
}

// Each byte carries 7 bits, lowest group first, and its top bit says that more follow. 300 is 2 *
// 128 + 44, so it becomes AC (44 with the top bit set) and 02. The largest 64-bit value needs ten
// bytes.
TEST(Count7, WrittenForms) {
  struct Case {
    uint64_t n;
    const char* bytes;
  } cases[] = {
      {0, "00"}, {127, "7F"}, {128, "8001"}, {300, "AC02"}, {~uint64_t{0}, "FFFFFFFFFFFFFFFFFF01"},
  };
  for (const auto& c : cases) {
    Buffer b;
    ASSERT_FALSE(WriteCount7(b, c.n));
    EXPECT_EQ(b.Data(), hex(c.bytes)) << c.n;
    BytesReader r(b.View());
    uint64_t got = 99;
    ASSERT_FALSE(ReadCount7(r, got));
    EXPECT_EQ(got, c.n);
  }
}

TEST(Count7, LongFormsAndRunaway) {
  Bytes longZero = hex("8000");
  BytesReader r(longZero);
  uint64_t n = 7;
  ASSERT_FALSE(ReadCount7(r, n));
  EXPECT_EQ(n, 0u);

  // Groups beyond 64 bits add nothing; the value wraps.
  Bytes many = hex("81 80 80 80 80 80 80 80 80 80 80 80 7F");
  BytesReader rm(many);
  ASSERT_FALSE(ReadCount7(rm, n));
  EXPECT_EQ(n, 1u);

  // Every byte says that more follow, so only the end of the input stops the reader. Unlike
  // Count15, a count cut off in the middle gives ErrEndOfData here.
  Bytes runaway(40, 0x80);
  BytesReader rr(runaway);
  EXPECT_TRUE(Error::Same(ReadCount7(rr, n), ErrEndOfData()));
}

// All its fields have a fixed size, so the record does too: 4 + 24 = 28 bytes, with no padding
// between them.
struct Inner {
  int32_t a = 0;
  std::array<uint8_t, 24> id{};
  QC_FIELDS(a, id)
  bool operator==(const Inner&) const = default;
};

// The codec follows the pointer: the record has the size and the bytes of the array referred to,
// and a null pointer is a write error.
struct WithRef {
  int32_t a;
  const std::array<uint8_t, 24>* ref;
  QC_FIELDS(a, ref)
};

// The string has no fixed size, and the type has no write method of its own, so the codec cannot
// write it.
struct WithText {
  int32_t a;
  std::string s;
  QC_FIELDS(a, s)
};

enum class Kind8 : uint8_t { A = 7 };

TEST(FixedSize, LayoutIsBigEndianInDeclarationOrder) {
  Inner in{-2, {}};
  in.id[0] = 0xAA;
  in.id[23] = 0xBB;
  // The 24 bytes of the id are AA, 22 zero bytes (44 hex digits) and BB.
  std::string want = "FFFFFFFE AA" + std::string(44, '0') + "BB";
  EXPECT_EQ(writeAll(in), hex(want));
  EXPECT_EQ(writeAll(true, false, uint16_t{0x0102}, int64_t{-1}, Kind8::A),
            hex("01 00 0102 FFFFFFFFFFFFFFFF 07"));
  EXPECT_EQ(writeAll(1.5, 1.5f), hex("3FF8000000000000 3FC00000"));

  Bytes src = writeAll(in);
  BytesReader r2(src);
  Inner back;
  ASSERT_FALSE(BinaryReads(r2, back));
  EXPECT_EQ(back, in);
}

TEST(FixedSize, SizeOf) {
  EXPECT_EQ(SizeOf<bool>(), 1);
  EXPECT_EQ(SizeOf<uint16_t>(), 2);
  EXPECT_EQ(SizeOf<double>(), 8);
  EXPECT_EQ((SizeOf<std::array<uint32_t, 3>>()), 12);
  EXPECT_EQ(SizeOf<Inner>(), 28);
  EXPECT_EQ(SizeOf<WithRef>(), 28);
  // -1 means that the type has no fixed size. A text makes its whole record or array variable, and
  // a MsgTag takes two bytes or none, depending on its switch.
  EXPECT_EQ(SizeOf<WithText>(), -1);
  EXPECT_EQ(SizeOf<std::string>(), -1);
  EXPECT_EQ(SizeOf<MsgTag>(), -1);
  EXPECT_EQ((SizeOf<std::array<std::string, 2>>()), -1);
}

TEST(FixedSize, ReferencesWriteTheValue) {
  std::array<uint8_t, 24> id{};
  id[1] = 9;
  WithRef w{5, &id};
  Bytes out = writeAll(w);
  ASSERT_EQ(out.size(), 28u);
  // Index 5 is the id's byte 1, after the four bytes of the integer.
  EXPECT_EQ(out[5], 9);
  WithRef nil{5, nullptr};
  Buffer b;
  EXPECT_TRUE(BinaryWrites(b, nil));
}

TEST(FixedSize, BooleansReadAnyNonZeroAsTrue) {
  Bytes in = hex("02 00 FF");
  BytesReader r(in);
  // Each variable starts with the opposite of the value expected, so a read that stores nothing is
  // noticed.
  bool a = false, b = true, c = false;
  ASSERT_FALSE(BinaryReads(r, a, b, c));
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

TEST(FixedSize, ShortInput) {
  Bytes in = hex("0102");
  BytesReader r(in);
  uint32_t v = 0;
  EXPECT_TRUE(Error::Same(BinaryReads(r, v), ErrUnexpectedEnd()));
  EXPECT_EQ(r.Len(), 0);  // what was there stays consumed
  EXPECT_TRUE(Error::Same(BinaryReads(r, v), ErrEndOfData()));
}

// A lone Bytes is written raw, so its reader must know the length beforehand, while BinData and
// strings carry a Count15 length. Lists of strings or byte strings start with a Count7 count, and
// there even Bytes elements get a length. A plain list of numbers has neither count nor length.
TEST(Kinds, PlainBytesRawBinDataPrefixed) {
  Bytes plain = {1, 2, 3};
  BinData bin = {1, 2, 3};
  EXPECT_EQ(writeAll(plain), hex("010203"));
  EXPECT_EQ(writeAll(bin), hex("0003 010203"));
  EXPECT_EQ(writeAll(std::string("hi")), hex("0002 6869"));
  EXPECT_EQ(writeAll(std::vector<std::string>{"a", ""}), hex("02 0001 61 0000"));
  EXPECT_EQ(writeAll(std::vector<BinData>{{9}}), hex("01 0001 09"));
  EXPECT_EQ(writeAll(std::vector<Bytes>{{9}, {}}), hex("02 0001 09 0000"));
  EXPECT_EQ(writeAll(std::vector<uint16_t>{1, 2}), hex("0001 0002"));

  // A plain list is read in place, exactly as many elements as it holds.
  Bytes in = hex("0A0B0C0D");
  BytesReader r(in);
  Bytes dst(3);
  ASSERT_FALSE(BinaryReads(r, dst));
  EXPECT_EQ(dst, hex("0A0B0C"));
  std::array<uint8_t, 1> one{};
  ASSERT_FALSE(BinaryReads(r, std::span<uint8_t>(one)));
  EXPECT_EQ(one[0], 0x0D);
}

TEST(Kinds, ZeroLengthReadsGiveFreshValues) {
  // The byte string and the text each take a two-byte length, and the two lists take a one-byte
  // count each.
  Bytes in = hex("0000 0000 00 00");
  BytesReader r(in);
  BinData bin = {1, 2};
  std::string text = "old";
  std::vector<std::string> texts = {"x"};
  std::vector<Bytes> blobs = {{1}};
  ASSERT_FALSE(BinaryReads(r, bin, text, texts, blobs));
  EXPECT_TRUE(bin.empty());
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(blobs.empty());
}

TEST(Kinds, RoundTripMixed) {
  BinData bin = {0xDE, 0xAD};
  // 40000 is above 0x7FFF, so the length of this text takes the four-byte form, 9C40 0001.
  std::string text(40000, 'z');
  std::vector<std::string> texts = {"alpha", "", "gamma"};
  std::vector<BinData> bins = {{1}, {}, {2, 3}};
  Bytes out = writeAll(uint8_t{7}, bin, text, texts, bins);
  BytesReader r(out);
  uint8_t b = 0;
  BinData bin2;
  std::string text2;
  // The stale lists have the right number of elements already, so the comparison fails if old
  // contents survive in any slot.
  std::vector<std::string> texts2 = {"stale", "stale", "stale"};
  std::vector<BinData> bins2 = {{7}, {7}, {7}};
  ASSERT_FALSE(BinaryReads(r, b, bin2, &text2, texts2, bins2));
  EXPECT_EQ(b, 7);
  EXPECT_EQ(bin2, bin);
  EXPECT_EQ(text2, text);
  EXPECT_EQ(texts2, texts);
  EXPECT_EQ(bins2, bins);
  EXPECT_EQ(r.Len(), 0);
}

TEST(Kinds, ByteStringOverflow) {
  Bytes in = hex("0005 0102");
  BytesReader r(in);
  BinData d;
  Error err = BinaryReads(r, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read overflow : 5>2");
  // The two-byte length is consumed, but the two bytes after it are left in the reader.
  EXPECT_EQ(r.Len(), 2);  // nothing more taken
}

// The count is multiplied by the smallest size of an element, 2 bytes for the length of an empty
// string, and compared with what remains: 3 * 2 > 5. A huge count in a short input is thus refused
// before memory is set aside for it.
TEST(Lists, OverflowIsCheckedBeforeAllocation) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"03 0000 0000 00", "read overflow : 3*2>5"},
      {"FFFFFFFFFFFFFFFFFF01 00", "read overflow : 18446744073709551615*2>1"},
  };
  for (const auto& c : cases) {
    Bytes in = hex(c.in);
    BytesReader r(in);
    std::vector<std::string> texts;
    Error err = BinaryReads(r, texts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_TRUE(texts.empty());
  }
}

TEST(Lists, MinimumSizeZeroStillBoundedByInput) {
  // E807 is 104 + 7 * 128 = 1000. With a minimum size of 0 the product is 0 and would never exceed
  // the input, so the count itself must be held against the bytes left.
  Bytes in = hex("E807 00");  // count 1000, one byte left
  BytesReader r(in);
  std::vector<uint8_t> v;
  Error err = BinaryReadSlice(r, v, 0, BReadFn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read overflow : 1000*0>1");
  EXPECT_TRUE(v.empty());
}

TEST(Lists, ElementWritersAndReaders) {
  std::vector<Inner> items(2);
  items[0].a = 1;
  items[1].a = 2;
  items[1].id[3] = 4;
  Buffer b;
  ASSERT_FALSE(BinaryWriteSlice(b, items, BWriteFn));
  EXPECT_EQ(b.Len(), 1u + 2 * 28);
  BytesReader r(b.View());
  // The destination is longer than the list and holds old data, so the reader has to shrink it as
  // well as overwrite it.
  std::vector<Inner> back(5);
  back[0].a = 77;
  ASSERT_FALSE(BinaryReadSlice(r, back, 28, BReadFn));
  EXPECT_EQ(back, items);

  // A read error leaves the list with its count, the rest zero-valued.
  Bytes shortIn(b.Data().begin(), b.Data().end() - 10);
  BytesReader rs(shortIn);
  std::vector<Inner> part;
  // Of the 56 bytes of records 46 remain: the first record and 18 bytes of the second. A minimum
  // of 1 lets the count pass, where 28 would refuse it at once since 56 > 46. The integer of the
  // second record is in the input, yet it stays 0 because a record of fixed size is not stored in
  // part.
  EXPECT_TRUE(BinaryReadSlice(rs, part, 1, BReadFn));
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part[0], items[0]);
  EXPECT_EQ(part[1].a, 0);
}

struct Rec {
  std::string name;
  uint32_t n = 0;
  Error Write(Writer& w) const { return BinaryWrites(w, name, n); }
  Error Read(ByteReader& r) { return BinaryReads(r, name, n); }
  bool operator==(const Rec&) const = default;
};

// Writes x + 1 rather than x, so the output shows that the type's own method was called: 4 comes
// out as 05.
struct Val {
  uint8_t x = 0;
  Error Writev(Writer& w) const { return BinaryWrites(w, uint8_t(x + 1)); }
};

TEST(SelfWriting, WriteBeforeFixedForm) {
  EXPECT_EQ(writeAll(Rec{"a", 1}), hex("0001 61 00000001"));
  EXPECT_EQ(writeAll(Val{4}), hex("05"));
}

TEST(SelfWriting, UnsupportedRecordFailsAndStops) {
  WithText t{1, "x"};
  Buffer b;
  Error err = BinaryWrites(b, uint8_t{1}, t, uint8_t{2});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("WithText"), std::string::npos) << err.text();
  // The value before the unsupported one stays written, and the one after it is never reached. A
  // caller must not treat the output of a failed write as empty.
  EXPECT_EQ(b.Data(), hex("01"));

  FailingWriter fw(1);
  err = BinaryWrites(fw, uint8_t{1}, uint8_t{2}, uint8_t{3});
  EXPECT_EQ(err.text(), "sink full");
  EXPECT_EQ(fw.buf, hex("01"));
}

TEST(PtrLists, FreshRecordPerSlot) {
  std::vector<std::shared_ptr<Rec>> list = {std::make_shared<Rec>(Rec{"x", 1}), std::make_shared<Rec>(Rec{"", 2})};
  Buffer b;
  ASSERT_FALSE(BinaryWritePtrSlice(b, list));
  BytesReader r(b.View());
  auto shared = std::make_shared<Rec>(Rec{"keep", 9});
  // Both slots share one record. Reading in place would change it for its other holder and leave
  // both slots with the last element, so the reader must create a new record for each.
  std::vector<std::shared_ptr<Rec>> back = {shared, shared};
  // 6 is the smallest size of a Rec: a two-byte length for an empty name and four bytes for the
  // number.
  ASSERT_FALSE(BinaryReadPtrSlice(r, back, 6));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(*back[0], *list[0]);
  EXPECT_EQ(*back[1], *list[1]);
  EXPECT_EQ(shared->name, "keep");  // the old record is not written over

  std::vector<std::unique_ptr<Rec>> uback;
  BytesReader r2(b.View());
  ASSERT_FALSE(BinaryReadPtrSlice(r2, uback, 6));
  EXPECT_EQ(uback[1]->n, 2u);

  // A list has no mark for an absent element, so a null entry is an error when writing.
  std::vector<std::shared_ptr<Rec>> withNil = {nullptr};
  Buffer b2;
  EXPECT_TRUE(BinaryWritePtrSlice(b2, withNil));
}

TEST(Optional, PresenceByte) {
  std::optional<uint32_t> some = 5, none;
  EXPECT_EQ(writeAll(), Bytes{});
  Buffer b;
  ASSERT_FALSE(BinaryWriteOptional(b, some, BWriteFn));
  ASSERT_FALSE(BinaryWriteOptional(b, none, BWriteFn));
  EXPECT_EQ(b.Data(), hex("01 00000005 00"));

  // Any presence byte other than 0 means present: 02 is read like the 01 that the writer produces.
  Bytes in = hex("02 00000007 00");
  BytesReader r(in);
  std::optional<uint32_t> a, c = 3;
  ASSERT_FALSE(BinaryReadOptional(r, a, BReadFn));
  ASSERT_FALSE(BinaryReadOptional(r, c, BReadFn));
  EXPECT_EQ(a, 7u);
  EXPECT_FALSE(c.has_value());  // absent clears the destination

  auto rec = std::make_unique<Rec>(Rec{"r", 3});
  Buffer b2;
  ASSERT_FALSE(BinaryWriteOptionalPtr(b2, rec));
  BytesReader r2(b2.View());
  // The kind of owning pointer is not part of the layout, so a record written from a unique_ptr
  // can be read into a shared_ptr.
  std::shared_ptr<Rec> back;
  ASSERT_FALSE(BinaryReadOptionalPtr(r2, back));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *rec);
}

TEST(FlatLists, OneBlock) {
  using Id = std::array<uint8_t, 24>;
  std::vector<Id> ids(3);
  ids[2][0] = 1;
  Buffer b;
  ASSERT_FALSE(BinaryWriteFlatSlice(b, ids));
  // One byte for the count, then 3 * 24 bytes of elements without any length of their own.
  EXPECT_EQ(b.Len(), 1u + 72);
  BytesReader r(b.View());
  std::vector<Id> back;
  ASSERT_FALSE(BinaryReadFlatSlice(r, back, 24));
  EXPECT_EQ(back, ids);

  Bytes in = hex("03 00");
  BytesReader rs(in);
  Error err = BinaryReadFlatSlice(rs, back, 24);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read overflow : 3*24>1");
  // The list held three ids from the read above; a refused count empties it.
  EXPECT_TRUE(back.empty());
}

TEST(MsgTagTest, TakesBytesOnlyWhenSwitchedOn) {
  MsgTag t{0x1234};
  EXPECT_EQ(writeAll(uint8_t{1}, t), hex("01"));
  TF_USE_MSG_TAG = true;
  Bytes on = writeAll(uint8_t{1}, t);
  MsgTag back;
  BytesReader r(ByteView(on).subspan(1));
  Error err = BinaryReads(r, back);
  // The switch is global and goes off before the first ASSERT, which would leave the function on
  // failure and let later tests write tags.
  TF_USE_MSG_TAG = false;
  EXPECT_EQ(on, hex("01 1234"));
  ASSERT_FALSE(err);
  EXPECT_EQ(back, t);
}

TEST(Readers, ByteCopyReaderOwnsItsBytes) {
  Bytes src = hex("0003 414243 0001 44");
  BytesReader inner(src);
  byteCopyReader r(inner);
  EXPECT_EQ(r.Len(), 8);
  ByteView v = r.Next(2);
  ASSERT_EQ(v.size(), 2u);
  // The view points to the reader's own copy and not into the source.
  EXPECT_NE(v.data(), src.data());
  // Two bytes were already taken from the first reader, so the values are read through a new one
  // from the start.
  BytesReader again(src);
  byteCopyReader rc(again);
  BinData a, b;
  ASSERT_FALSE(BinaryReads(rc, a, b));
  EXPECT_EQ(a, hex("414243"));
  EXPECT_EQ(b, hex("44"));
}

TEST(Switches, SwitchesReadByUtilityPackagesAreHandedOver) {
  struct Case {
    bool& sw;
    // A reference to the utility package's pointer itself, so the test sees the address that was
    // handed over at start-up.
    const bool* const& handed;
    bool (*read)();
  };
  const Case cases[] = {
      {TF_DETERMINISTIC_RANDOM_FOR_TEST, util::gutil::P_TF_DETERMINISTIC_RANDOM_FOR_TEST,
       util::gutil::deterministicForTest},
      {TF_DETAIL_LOG_ON_EXTMPT, util::gutil::P_TF_DETAIL_LOG_ON_EXTMPT, util::gutil::detailLogOnExtMPT},
  };
  for (const Case& c : cases) {
    // The address must be the same, not just the value: the utility package then sees each later
    // change of the switch, as the two flips below confirm.
    EXPECT_EQ(c.handed, &c.sw);
    c.sw = true;
    EXPECT_TRUE(c.read());
    c.sw = false;
    EXPECT_FALSE(c.read());
  }
}

TEST(Readers, NextTakesWhatRemains) {
  Bytes src = hex("010203");
  BytesReader r(src);
  EXPECT_EQ(r.Next(2).size(), 2u);
  // Asking for more than is left is no error: the view is simply shorter, so a caller has to check
  // its size. Read, by contrast, reports the end with ErrEndOfData.
  EXPECT_EQ(r.Next(10).size(), 1u);
  EXPECT_EQ(r.Next(1).size(), 0u);
  uint8_t b;
  auto [n, err] = r.Read(std::span<uint8_t>(&b, 1));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(Error::Same(err, ErrEndOfData()));
}

}  // namespace
}  // namespace qc::types
