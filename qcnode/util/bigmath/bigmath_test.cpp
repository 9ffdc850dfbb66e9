/*
 * Checks the vector operations, the rounding, the stored form of Point4 and the repeatability of
 * sphere points, mostly by exact comparison.
 */
#include "util/bigmath/bigmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qc::util::bigmath {
namespace {

TEST(BigMath, VectorOps) {
  Point3 a{1, 2, 3}, b{4, 5, 6}, r;
  EXPECT_EQ(r.Add(a, b).Dot(Point3{1, 1, 1}), 21);
  r.Cross(a, b);
  EXPECT_EQ(r.x, -3);
  EXPECT_EQ(r.y, 6);
  EXPECT_EQ(r.z, -3);
  // Here r is (-3, 6, -3), so x is 6 * 3 - (-3) * 2 = 24.
  r.Cross(r, a);  // aliasing the output is safe
  EXPECT_EQ(r.x, 24);
  // The difference is (3, 3, 3), doubled to 6 and divided by 4.
  EXPECT_EQ(r.Sub(b, a).Mul(r, 2).Div(r, 4).z, 1.5);
  const Point4 p = ToPoint4(a, 0.5);
  EXPECT_EQ(p.Dot(p), 14.25);
  EXPECT_FALSE((Point4{0, 0, 0, 0}).Equal(Point4{-0.0, 0, 0, 0}));
  EXPECT_EQ(p.String(), "(1.000000, 2.000000, 3.000000, 0.500000)");
}

TEST(BigMath, CutOffLowBits) {
  EXPECT_EQ(float64CutOffLowBits(0.123456789012345678), 0.12345678901235);
  EXPECT_EQ(float64CutOffLowBits(-0.123456789012345678), -0.12345678901235);
  Point4 p{0.123456789012345678, 1, -2.5, 0};
  p.Float64CutOffLowBits();
  EXPECT_EQ(p.x, 0.12345678901235);
}

TEST(BigMath, Point4WireForm) {
  const Point4 p{1.5, -0.0, 1e-300, -7};
  codec::Buffer w;
  ASSERT_FALSE(p.Write(w));
  ASSERT_EQ(w.Len(), 32u);
  EXPECT_EQ(w.Data()[0], 0x3F);  // 1.5 = 0x3FF8000000000000
  EXPECT_EQ(w.Data()[1], 0xF8);
  // The second coordinate begins at byte 8, and negative zero has only its sign bit set.
  EXPECT_EQ(w.Data()[8], 0x80);  // -0
  Point4 r;
  codec::BytesReader rd(w.View());
  ASSERT_FALSE(r.Read(rd));
  EXPECT_TRUE(r.Equal(p));
  // One byte short of the 32 that four values need, so the read has to fail.
  codec::BytesReader shortr(codec::ByteView(w.Data().data(), 31));
  EXPECT_TRUE(Point4().Read(shortr));
}

TEST(BigMath, PointOnSphere) {
  const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99};
  // Zero trials draw nothing and leave both angles at 0, which is the pole.
  auto zero = GeneratePointOnSphere(src, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->x, 0);
  EXPECT_EQ(zero->y, 0);
  EXPECT_EQ(zero->z, 1);
  EXPECT_FALSE(GeneratePointOnSphere(codec::ByteView(src.data(), 7), 3).ok());

  auto a = GeneratePointOnSphere(src, 3);
  auto b = GeneratePointOnSphere(codec::ByteView(src.data(), 8), 3);  // bytes after the eighth are ignored
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->x, b->x);
  EXPECT_EQ(a->y, b->y);
  EXPECT_EQ(a->z, b->z);
  const double norm = a->x * a->x + a->y * a->y + a->z * a->z;
  // Coordinates are rounded to 14 decimals, so the squared length is only close to 1.
  EXPECT_NEAR(norm, 1.0, 1e-12);
  // The fourth draw replaces the third, so the point moves.
  auto c = GeneratePointOnSphere(src, 4);
  EXPECT_FALSE(c->x == a->x && c->y == a->y);
}

}  // namespace
}  // namespace qc::util::bigmath
