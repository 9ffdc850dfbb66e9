// The power function of the binomial draw, built only from IEEE-754 basic
// operations (add, subtract, multiply, divide), each rounded once: the same
// bits on every processor and C library. A C library's pow may pick another
// code path by processor (fused multiply-add variants) and differ in the
// last bit, which would make a claimed count fail on some nodes.
//
// x^y = exp(y log x), both in double-double arithmetic (about 100 bits), so
// the one final rounding to a double is nearly always the correct one.
#include <cmath>
#include <cstdint>
#include <limits>

#include "types/sortition/sortition.h"

namespace qc::types::sortition {
namespace {

struct dd {
  double hi;
  double lo;
};

// a + b exactly as hi + lo.
dd ddTwoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  const double err = (a - (s - bb)) + (b - bb);
  return {s, err};
}

dd ddQuickTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// Splits a into two halves of 26 bits (Veltkamp).
void ddSplit(double a, double& hi, double& lo) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

// a * b exactly as hi + lo (Dekker), without a fused multiply-add.
dd ddTwoProd(double a, double b) {
  const double p = a * b;
  double ah, al, bh, bl;
  ddSplit(a, ah, al);
  ddSplit(b, bh, bl);
  const double err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return {p, err};
}

dd ddAdd(dd a, dd b) {
  dd s = ddTwoSum(a.hi, b.hi);
  dd t = ddTwoSum(a.lo, b.lo);
  s.lo = s.lo + t.hi;
  s = ddQuickTwoSum(s.hi, s.lo);
  s.lo = s.lo + t.lo;
  return ddQuickTwoSum(s.hi, s.lo);
}

dd ddMul(dd a, dd b) {
  dd p = ddTwoProd(a.hi, b.hi);
  p.lo = p.lo + (a.hi * b.lo + a.lo * b.hi);
  return ddQuickTwoSum(p.hi, p.lo);
}

dd ddMulD(dd a, double b) {
  dd p = ddTwoProd(a.hi, b);
  p.lo = p.lo + a.lo * b;
  return ddQuickTwoSum(p.hi, p.lo);
}

dd ddDiv(dd a, dd b) {
  const double q1 = a.hi / b.hi;
  dd r = ddAdd(a, ddMulD(b, -q1));
  const double q2 = r.hi / b.hi;
  r = ddAdd(r, ddMulD(b, -q2));
  const double q3 = r.hi / b.hi;
  dd q = ddQuickTwoSum(q1, q2);
  return ddAdd(q, dd{q3, 0});
}

// ln 2 as a double-double.
constexpr dd kLn2 = {0.6931471805599453094, 2.319046813846299558e-17};
constexpr double kSqrtHalf = 0.70710678118654752440;

constexpr int kLogTerms = 24;  // s^48 / 49 is far below 2^-106
constexpr int kExpTerms = 30;  // 0.35^30 / 30! is far below 2^-106

// 1 / (2k + 1) for the log series and 1 / n for the exp series, made once
// (the same basic operations on every node).
struct ddReciprocals {
  dd odd[kLogTerms + 1];
  dd inv[kExpTerms + 1];
  ddReciprocals() {
    for (int k = 0; k <= kLogTerms; ++k) odd[k] = ddDiv(dd{1, 0}, dd{2.0 * k + 1, 0});
    inv[0] = {1, 0};
    for (int n = 1; n <= kExpTerms; ++n) inv[n] = ddDiv(dd{1, 0}, dd{static_cast<double>(n), 0});
  }
};

const ddReciprocals& reciprocals() {
  static const ddReciprocals r;
  return r;
}

// log(x) for finite x > 0.
dd ddLog(double x) {
  int e = 0;
  double m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1): exact
  if (m < kSqrtHalf) {
    m = m * 2;  // exact
    e = e - 1;
  }
  // log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
  const dd num = {m - 1, 0};  // exact for m in [0.5, 2]
  const dd den = ddTwoSum(m, 1);
  const dd s = ddDiv(num, den);
  const dd s2 = ddMul(s, s);
  const ddReciprocals& rc = reciprocals();
  dd t = rc.odd[kLogTerms];
  for (int k = kLogTerms - 1; k >= 0; --k) t = ddAdd(ddMul(t, s2), rc.odd[k]);
  const dd logm = ddMulD(ddMul(s, t), 2);
  return ddAdd(ddMulD(kLn2, static_cast<double>(e)), logm);
}

// exp(z) for |z.hi| within the double range.
double ddExp(dd z) {
  const double k = std::floor(z.hi / kLn2.hi + 0.5);
  const dd r = ddAdd(z, ddMulD(kLn2, -k));  // |r| below about 0.35
  const ddReciprocals& rc = reciprocals();
  dd t = {1, 0};
  for (int n = kExpTerms; n >= 1; --n) t = ddAdd(dd{1, 0}, ddMul(ddMul(t, r), rc.inv[n]));
  const double v = t.hi + t.lo;
  return std::ldexp(v, static_cast<int>(k));
}

bool isOddInteger(double y) {
  if (std::fabs(y) >= 9007199254740992.0) return false;  // 2^53 and above are even
  const double h = y / 2;
  return std::floor(y) == y && std::floor(h) != h;
}

}  // namespace

double Pow(double x, double y) {
  if (y == 0) return 1;
  if (x == 1) return 1;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  const bool yInt = std::floor(y) == y;
  if (x < 0) {
    if (std::isinf(x)) {
      const double mag = y > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      return isOddInteger(y) ? -mag : mag;
    }
    if (!yInt) return std::numeric_limits<double>::quiet_NaN();
    const double mag = Pow(-x, y);
    return isOddInteger(y) ? -mag : mag;
  }
  if (x == 0) return y > 0 ? 0.0 : std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return y > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  if (std::isinf(y)) {
    if (x < 1) return y > 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return y > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  const dd lx = ddLog(x);
  // Far outside the double range the plain product decides; it also keeps
  // the exact products below from overflowing.
  const double estimate = lx.hi * y;
  if (estimate > 710) return std::numeric_limits<double>::infinity();
  if (estimate < -746) return 0.0;
  const dd z = ddMulD(lx, y);
  if (!std::isfinite(z.hi)) return std::numeric_limits<double>::quiet_NaN();
  if (z.hi > 709.79) return std::numeric_limits<double>::infinity();
  if (z.hi < -745.2) return 0.0;
  return ddExp(z);
}

}  // namespace qc::types::sortition
