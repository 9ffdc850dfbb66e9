/*
 * Pins the wire format and the refusals of the codec manager and the linear codec by comparing
 * exact bytes and error texts. The records cover a list, a string, a bool, raw bytes, a pointer
 * and an interface, and manager() sets up version 0 with two registered types. An Error is true
 * when it holds a failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/codec/codec.h"

namespace qc::vmengine::evmengine::evm::sync::codec {
namespace {

using reflectcodec::Field;
using reflectcodec::Polymorphic;

struct listRec final : Polymorphic {
  static constexpr const char* kTypeName = "test.listRec";
  std::vector<uint32_t> Items;
  std::string Text;
  bool Flag = false;
  static constexpr auto SerializeFields() {
    return std::make_tuple(Field("Items", &listRec::Items), Field("Text", &listRec::Text), Field("Flag", &listRec::Flag));
  }
};

// hidden is left out of SerializeFields and therefore never reaches the wire: the encoding is just
// the two version bytes.
struct noFields final : Polymorphic {
  static constexpr const char* kTypeName = "test.noFields";
  int hidden = 3;
  static constexpr auto SerializeFields() { return std::tuple<>(); }
};

struct byteRec final : Polymorphic {
  static constexpr const char* kTypeName = "test.byteRec";
  std::vector<uint8_t> Data;
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Data", &byteRec::Data)); }
};

struct ptrRec final : Polymorphic {
  static constexpr const char* kTypeName = "test.ptrRec";
  std::shared_ptr<byteRec> Inner;
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Inner", &ptrRec::Inner)); }
};

class Shape : public Polymorphic {
 public:
  static constexpr const char* kTypeName = "test.Shape";
  virtual int Corners() const = 0;
};
struct square final : Shape {
  static constexpr const char* kTypeName = "test.square";
  uint16_t Side = 0;
  int Corners() const override { return 4; }
  static constexpr auto SerializeFields() { return std::make_tuple(Field("Side", &square::Side)); }
};

// The registration order fixes the type IDs that the tests spell out in raw bytes, so a new type
// belongs after these two.
std::shared_ptr<Manager> manager(int64_t maxSize = 1 << 20) {
  auto m = NewManager(maxSize);
  auto c = linearcodec::NewDefault();
  EXPECT_FALSE(c->RegisterType<byteRec>());  // id 0
  EXPECT_FALSE(c->RegisterType<square>());   // id 1
  EXPECT_FALSE(m->RegisterCodec(0, c));
  return m;
}

TEST(Codec, LayoutOfEmptyValues) {
  auto m = manager();
  EXPECT_EQ(m->Marshal(0, listRec{}).value(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));  // version, count, text, flag
  EXPECT_EQ(m->Marshal(0, noFields{}).value(), (Bytes{0, 0}));
  EXPECT_EQ(m->Size(0, listRec{}).value(), 9);
  EXPECT_EQ(m->Marshal(1, listRec{}).error().text(), "unknown codec version");
}

TEST(Codec, ListLimitBothWays) {
  // The default bound of 1 << 20 would be too small: 262144 items of 4 bytes alone fill 1048576
  // bytes, and the version and the other fields add 9.
  auto m = manager(4 << 20);
  listRec ok;
  ok.Items.assign(262144, 7);
  auto enc = m->Marshal(0, ok);
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  listRec back;
  ASSERT_FALSE(m->Unmarshal(enc.value(), &back));
  EXPECT_EQ(back.Items.size(), 262144u);
  listRec over;
  over.Items.assign(262145, 7);
  EXPECT_EQ(m->Marshal(0, over).error().text(),
            "maximum marshal slice limit exceeded; slice length, 262145, exceeds maximum length, 262144");
  Bytes raw = enc.value();
  // The count sits in bytes 2 to 5 as 00 04 00 00, so setting the last one to 1 gives 262145. The
  // element inserted next keeps the data in step with the count, which leaves the limit as the
  // only reason to refuse.
  raw[5] = 0x01;  // count 262145
  raw.insert(raw.begin() + 6, {0, 0, 0, 7});
  EXPECT_EQ(m->Unmarshal(raw, &back).text(),
            "couldn't unmarshal struct: maximum marshal slice limit exceeded; array length, 262145, exceeds maximum "
            "length, 262144");
}

TEST(Codec, AnnouncedCountsAreBoundByTheInput) {
  auto m = manager();
  // 262144 elements announced, four bytes present: refused without allocating them.
  Bytes raw{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  listRec back;
  // The first element uses up four of the five bytes after the count; the second finds a single
  // byte left and fails.
  Error e = m->Unmarshal(raw, &back);
  EXPECT_EQ(e.text(), "couldn't unmarshal struct: couldn't unmarshal slice element: packer has insufficient length for input");
  EXPECT_LT(back.Items.capacity(), 1000u);
  // Announces 0x1000 = 4096 bytes and carries one.
  Bytes bytesRaw{0, 0, 0, 0, 0x10, 0, 1};
  byteRec br;
  EXPECT_EQ(m->Unmarshal(bytesRaw, &br).text(), "couldn't unmarshal struct: packer has insufficient length for input");
}

TEST(Codec, SizeBoundTrailingAndVersion) {
  auto m = manager(16);
  byteRec r;
  r.Data.assign(10, 1);  // 2 + 4 + 10 = 16 bytes
  auto enc = m->Marshal(0, r);
  ASSERT_TRUE(enc.ok());
  byteRec back;
  EXPECT_FALSE(m->Unmarshal(enc.value(), &back));
  // One more byte makes 17, over the bound of 16, and encoding fails rather than cutting the
  // output short.
  r.Data.push_back(1);
  EXPECT_EQ(m->Marshal(0, r).error().text(), "packer has insufficient length for input");
  Bytes longer = enc.value();
  longer.push_back(0);
  EXPECT_EQ(m->Unmarshal(longer, &back).text(), "byte array exceeds maximum length, 16");
  auto m2 = manager();
  // The same 17 bytes pass the larger bound of m2, so decoding gets as far as the one byte left
  // over.
  EXPECT_EQ(m2->Unmarshal(longer, &back).text(), "trailing buffer space");
  EXPECT_EQ(m2->Unmarshal(Bytes{0}, &back).text(), "couldn't unpack codec version");
  uint16_t version = 0;
  EXPECT_EQ(m2->Unmarshal(Bytes{0, 1, 0, 0, 0, 0}, &back, &version).text(), "unknown codec version");
  EXPECT_EQ(version, 1);
  listRec lr;
  EXPECT_EQ(m2->Unmarshal(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 2}, &lr).text(),
            "couldn't unmarshal struct: couldn't unmarshal bool: unexpected value when unpacking bool");
  EXPECT_EQ(m2->RegisterCodec(0, linearcodec::NewDefault()).text(), "duplicated codec version");
}

TEST(Codec, InterfacesAndReferences) {
  auto m = manager();
  auto sq = std::make_shared<square>();
  sq->Side = 0x0102;
  std::shared_ptr<Shape> held = sq;
  auto enc = m->Marshal(0, held);
  ASSERT_TRUE(enc.ok());
  // Version 0, then the four-byte type ID 1 of square, then Side. The ID comes from the object
  // held, not from the pointer's type Shape.
  EXPECT_EQ(enc.value(), (Bytes{0, 0, 0, 0, 0, 1, 1, 2}));
  std::shared_ptr<Shape> back;
  ASSERT_FALSE(m->Unmarshal(enc.value(), &back));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Corners(), 4);
  // A registered type that is no Shape, and an unknown id.
  EXPECT_EQ(m->Unmarshal(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &back).text(),
            "couldn't unmarshal interface: test.byteRec does not implement interface test.Shape");
  EXPECT_EQ(m->Unmarshal(Bytes{0, 0, 0, 0, 0, 9}, &back).text(), "couldn't unmarshal interface: unknown type ID 9");
  std::shared_ptr<Shape> none;
  EXPECT_EQ(m->Marshal(0, none).error().text(), "can't marshal nil pointer or interface");
  ptrRec p;
  EXPECT_EQ(m->Marshal(0, p).error().text(), "can't marshal nil pointer or interface");
  ptrRec decoded;
  // A pointer field adds no marker of its own: after the version only Inner's zero count follows.
  ASSERT_FALSE(m->Unmarshal(Bytes{0, 0, 0, 0, 0, 0}, &decoded));
  EXPECT_TRUE(decoded.Inner);  // never null after decoding
  auto c = linearcodec::NewDefault();
  ASSERT_FALSE(c->RegisterType<square>());
  EXPECT_EQ(c->RegisterType<square>().text(), "type test.square has already been registered");
  ASSERT_FALSE(c->RegisterType<byteRec>());
  auto m3 = NewManager(1 << 20);
  ASSERT_FALSE(m3->RegisterCodec(0, c));
  // Byte 5 is the low byte of the type ID, behind the two version bytes and the three higher ID
  // bytes.
  EXPECT_EQ(m3->Marshal(0, held).value()[5], 0);  // square kept id 0: the failed registration took none
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::codec
