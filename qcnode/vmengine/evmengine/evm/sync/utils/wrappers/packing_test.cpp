/*
 * Checks the packer's byte layout, its length limits and how the first error blocks later
 * operations. Writers start from writer() or a preallocated buffer, readers from hand-written
 * bytes.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/utils/wrappers/packing.h"

namespace qc::vmengine::evmengine::evm::sync::utils::wrappers {
namespace {

Packer writer() {
  Packer p;
  // With MaxSize left at 0 the empty buffer could not grow and the first pack would fail.
  p.MaxSize = 1 << 20;
  return p;
}

TEST(Packer, BigEndianIntegers) {
  struct {
    std::function<void(Packer&)> pack;
    Bytes want;
  } cases[] = {
      {[](Packer& p) { p.PackInt(258); }, {0, 0, 1, 2}},
      {[](Packer& p) { p.PackShort(258); }, {1, 2}},
      {[](Packer& p) { p.PackLong(1); }, {0, 0, 0, 0, 0, 0, 0, 1}},
      {[](Packer& p) { p.PackBool(true); }, {1}},
      {[](Packer& p) { p.PackBytes(Bytes{9, 8}); }, {0, 0, 0, 2, 9, 8}},
      {[](Packer& p) { p.PackStr("ab"); }, {0, 2, 'a', 'b'}},
  };
  for (auto& c : cases) {
    Packer p = writer();
    c.pack(p);
    EXPECT_FALSE(p.Errored());
    EXPECT_EQ(p.Bytes_, c.want);
  }
  // 14 bytes: 4 for the int, 2 for the short and 8 for the long, so the reads finish exactly at
  // the end.
  Packer r = Packer::Reader(Bytes{0, 0, 1, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(r.UnpackInt(), 258u);
  EXPECT_EQ(r.UnpackShort(), 258u);
  EXPECT_EQ(r.UnpackLong(), 1u);
  EXPECT_FALSE(r.Errored());
}

TEST(Packer, FixedBufferTakesExactlyItsLength) {
  Packer p;
  // MaxSize stays 0, so these 32 bytes are all the room there is and the 33rd write fails.
  p.Bytes_.assign(32, 0);
  for (int i = 0; i < 32; ++i) p.PackByte(static_cast<uint8_t>(i));
  EXPECT_FALSE(p.Errored());
  p.PackByte(1);
  ASSERT_TRUE(p.Errored());
  EXPECT_EQ(p.Err.text(), "packer has insufficient length for input");
}

TEST(Packer, TextLimits) {
  Packer p = writer();
  p.PackStr(std::string(65535, 'x'));
  EXPECT_FALSE(p.Errored());
  // 2 bytes of length and 65535 of text.
  EXPECT_EQ(p.Bytes_.size(), 65537u);
  Packer q = writer();
  q.PackStr(std::string(65536, 'x'));
  ASSERT_TRUE(q.Errored());
  EXPECT_EQ(q.Err.text(), "input does not match expected format");
  // The size is refused before the prefix is written, so not even two bytes appear.
  EXPECT_TRUE(q.Bytes_.empty());
}

TEST(Packer, FirstReadErrorSticks) {
  Packer r = Packer::Reader(Bytes{2, 0, 0, 0, 7});
  EXPECT_FALSE(r.UnpackBool());
  EXPECT_EQ(r.Err.text(), "unexpected value when unpacking bool");
  EXPECT_EQ(r.UnpackInt(), 0u);  // would read 7 without the sticky error
  // One byte is too few for a 4-byte int.
  Packer s = Packer::Reader(Bytes{1});
  EXPECT_EQ(s.UnpackInt(), 0u);
  EXPECT_EQ(s.Err.text(), "packer has insufficient length for input");
  Packer n = Packer::Reader(Bytes{1, 2});
  // The offset is tested before the space, so the error names the offset although two bytes are
  // present.
  n.Offset = -1;
  n.UnpackByte();
  EXPECT_EQ(n.Err.text(), "negative offset");
}

TEST(Packer, LimitedBytes) {
  Bytes ten{0, 0, 0, 10};
  ten.resize(14, 0xAA);
  Packer r = Packer::Reader(ten);
  // A length equal to the limit is accepted; the 11 below is one over.
  EXPECT_EQ(r.UnpackLimitedBytes(10).size(), 10u);
  EXPECT_FALSE(r.Errored());
  Bytes eleven{0, 0, 0, 11};
  eleven.resize(15, 0xAA);
  Packer s = Packer::Reader(eleven);
  // All 11 bytes are present, so it is the limit that refuses them and not the input's size.
  EXPECT_TRUE(s.UnpackLimitedBytes(10).empty());
  EXPECT_EQ(s.Err.text(), "size is larger than limit");
  // An announced length beyond the input is refused, not allocated.
  Packer t = Packer::Reader(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1});
  EXPECT_TRUE(t.UnpackBytes().empty());
  EXPECT_EQ(t.Err.text(), "packer has insufficient length for input");
}

TEST(Errs, KeepsTheFirst) {
  Errs e;
  // The empty Error in front is no failure and is passed over, so the first real one is kept.
  e.Add({Error{}, Error::Text("a"), Error::Text("b")});
  e.Add(Error::Text("c"));
  EXPECT_EQ(e.Err.text(), "a");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::utils::wrappers
