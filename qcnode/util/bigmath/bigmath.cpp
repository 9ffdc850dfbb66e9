/*
 * Computes small vector operations, stores Point4 by bit pattern and maps a seed to a point on the
 * unit sphere. The Point3 operations that yield a vector write it into the receiver and return it,
 * so calls can be chained. Sphere points draw from a generator seeded by the source bytes, and
 * their coordinates pass through the same rounding that Point4 offers.
 */
#include "util/bigmath/bigmath.h"

#include <bit>
#include <cmath>
#include <numbers>

#include "util/alfg/alfg.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::bigmath {

Point3& Point3::Add(const Point3& a, const Point3& b) {
  x = a.x + b.x;
  y = a.y + b.y;
  z = a.z + b.z;
  return *this;
}
Point3& Point3::Sub(const Point3& a, const Point3& b) {
  x = a.x - b.x;
  y = a.y - b.y;
  z = a.z - b.z;
  return *this;
}
Point3& Point3::Mul(const Point3& p, double v) {
  x = p.x * v;
  y = p.y * v;
  z = p.z * v;
  return *this;
}
Point3& Point3::Div(const Point3& p, double v) {
  x = p.x / v;
  y = p.y / v;
  z = p.z / v;
  return *this;
}
Point3& Point3::Cross(const Point3& a, const Point3& b) {
  // Each component needs the other two of both operands, so storing x early would spoil y and z
  // when the output is also an operand.
  const double cx = a.y * b.z - a.z * b.y;
  const double cy = a.z * b.x - a.x * b.z;
  const double cz = a.x * b.y - a.y * b.x;
  x = cx;
  y = cy;
  z = cz;
  return *this;
}
double Point3::Dot(const Point3& o) const { return x * o.x + y * o.y + z * o.z; }

Point4 ToPoint4(const Point3& a, double w) { return {a.x, a.y, a.z, w}; }

double Point4::Dot(const Point4& o) const { return x * o.x + y * o.y + z * o.z + w * o.w; }

bool Point4::Equal(const Point4& o) const {
  auto b = [](double d) { return std::bit_cast<uint64_t>(d); };
  return b(x) == b(o.x) && b(y) == b(o.y) && b(z) == b(o.z) && b(w) == b(o.w);
}

Point4& Point4::Copy(const Point4& o) {
  *this = o;
  return *this;
}

Error Point4::Write(codec::Writer& wr) const {
  return codec::BinaryWrites(wr, std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y), std::bit_cast<uint64_t>(z),
                             std::bit_cast<uint64_t>(w));
}

Error Point4::Read(codec::ByteReader& r) {
  // Decoded into locals first, so a failed read leaves the point as it was.
  uint64_t bx = 0, by = 0, bz = 0, bw = 0;
  if (Error e = codec::BinaryReads(r, bx, by, bz, bw)) return e;
  x = std::bit_cast<double>(bx);
  y = std::bit_cast<double>(by);
  z = std::bit_cast<double>(bz);
  w = std::bit_cast<double>(bw);
  return Error();
}

std::string Point4::String() const { return strfmt::Sprintf("(%f, %f, %f, %f)", x, y, z, w); }

double float64CutOffLowBits(double c) {
  constexpr double k = 1e14;
  return std::round(c * k) / k;  // std::round: halves away from zero
}

void Point4::Float64CutOffLowBits() {
  x = float64CutOffLowBits(x);
  y = float64CutOffLowBits(y);
  z = float64CutOffLowBits(z);
  w = float64CutOffLowBits(w);
}

Result<Point3> GeneratePointOnSphere(codec::ByteView source, uint8_t trial) {
  if (source.size() < 8) return codec::ErrUnexpectedEnd();
  uint64_t s = 0;
  for (int i = 7; i >= 0; --i) s = (s << 8) | source[static_cast<std::size_t>(i)];
  alfg::LaggedFibonacci g(static_cast<int64_t>(s));
  auto uniform = [&g] {
    for (;;) {
      const double u = static_cast<double>(g.Int63()) / 9223372036854775808.0;  // 2^63
      // An output close to 2^63 rounds up to 2^63 as a double and gives exactly 1.0; drawing again
      // keeps the value below 1.
      if (u != 1.0) return u;
    }
  };
  double theta = 0, phi = 0;
  // Each round overwrites the angles, so only the last pair counts and earlier ones just advance
  // the generator. With trial 0 both angles stay 0 and the point is (0, 0, 1). Swapping the draws
  // of u and v would change the points.
  for (int i = 0; i < trial; ++i) {
    const double u = uniform();
    const double v = uniform();
    theta = 2 * std::numbers::pi * u;
    // This makes cos(phi) equal 2v - 1, so z is spread evenly over the sphere's height; v = 0.5
    // lands on the equator.
    phi = std::numbers::pi / 2 - std::asin(2 * v - 1);
  }
  Point3 p;
  p.x = float64CutOffLowBits(std::sin(phi) * std::cos(theta));
  p.y = float64CutOffLowBits(std::sin(phi) * std::sin(theta));
  p.z = float64CutOffLowBits(std::cos(phi));
  return p;
}

}  // namespace qc::util::bigmath
