// Small double-precision vectors and deterministic points on the unit sphere.
//
// Point3 is used for splitting a shard's accounts by their positions on a
// sphere; Point4 is also stored (32 bytes: x, y, z, w as big-endian binary64
// bit patterns). Every node must compute identical bits: operations are
// single IEEE-754 operations in the order written (no contraction).
#pragma once

#include <cstdint>
#include <string>

#include "util/cerrors/error.h"
#include "util/codec/codec.h"

namespace qc::util::bigmath {

struct Point3 {
  double x = 0, y = 0, z = 0;

  Point3& Add(const Point3& a, const Point3& b);
  Point3& Sub(const Point3& a, const Point3& b);
  Point3& Mul(const Point3& p, double v);
  Point3& Div(const Point3& p, double v);
  Point3& Cross(const Point3& a, const Point3& b);
  double Dot(const Point3& o) const;
};

struct Point4 {
  double x = 0, y = 0, z = 0, w = 0;

  double Dot(const Point4& o) const;
  // All four coordinates have identical bit patterns (0 and -0 differ).
  bool Equal(const Point4& o) const;
  Point4& Copy(const Point4& o);
  Error Write(codec::Writer& wr) const;
  Error Read(codec::ByteReader& r);
  // "(%f, %f, %f, %f)".
  std::string String() const;
  // Each coordinate c becomes round(c * 1e14) / 1e14 (halves away from zero).
  void Float64CutOffLowBits();
};

Point4 ToPoint4(const Point3& a, double w);

// round(c * 1e14) / 1e14, halves away from zero.
double float64CutOffLowBits(double c);

// A point on the unit sphere drawn from the first 8 bytes of `source` (a
// little-endian signed 64-bit seed) after `trial` draws of (u, v).
Result<Point3> GeneratePointOnSphere(codec::ByteView source, uint8_t trial);

}  // namespace qc::util::bigmath
