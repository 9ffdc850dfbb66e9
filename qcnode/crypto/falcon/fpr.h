// Floating-point primitives of the Falcon code.
//
// An fpr is one IEEE-754 binary64 value. Every primitive performs exactly one
// operation, rounded on its own in the default mode (round to nearest, ties
// to even); the build forbids contraction into fused multiply-add and fast
// math, so the results are the same on every machine. The FFT, key
// generation and the signer call these primitives in a fixed order; that
// order decides the keys and signatures they produce.
//
// The type may alias 32-bit words: key generation keeps floating values in a
// buffer of words, two words per value (low word first).
#pragma once

#include <cstdint>
#include <cmath>

namespace qc::crypto::falcon {

struct __attribute__((may_alias)) fpr {
  double v;
};

inline fpr FPR(double v) { return fpr{v}; }

inline fpr fpr_of(int64_t i) { return fpr{static_cast<double>(i)}; }
inline fpr fpr_scaled(int64_t i, int sc) { return fpr{std::ldexp(static_cast<double>(i), sc)}; }
inline fpr fpr_inverse_of(int32_t i) { return fpr{1.0 / static_cast<double>(i)}; }

inline const fpr fpr_zero{0.0};
inline const fpr fpr_one{1.0};
inline const fpr fpr_two{2.0};
inline const fpr fpr_onehalf{0.5};
inline const fpr fpr_log2{0.69314718055994530941723212146};
inline const fpr fpr_p63{9223372036854775808.0};

// Nearest integer, ties to even. A value of 2^63 or more gives the bit
// pattern 0x8000000000000000 (read by the sampler as the unsigned 2^63).
inline int64_t fpr_rint(fpr x) {
  double r = std::nearbyint(x.v);
  if (!(r < 9223372036854775808.0) || !(r >= -9223372036854775808.0)) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(r);
}

// Largest integer not above x, as a 32-bit value.
inline int32_t fpr_floor(fpr x) {
  double v = x.v;
  if (std::fabs(v) < 4503599627370496.0) {
    double t = std::trunc(v);
    if (t > v) t = t - 1.0;
    v = std::copysign(t, x.v);
  }
  // Callers stay far inside the 32-bit range; anything else saturates
  // (NaN gives 0) instead of an undefined conversion.
  if (!(v > -2147483649.0)) return v != v ? 0 : INT32_MIN;
  if (!(v < 2147483648.0)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

inline fpr fpr_add(fpr x, fpr y) { return fpr{x.v + y.v}; }
inline fpr fpr_sub(fpr x, fpr y) { return fpr{x.v - y.v}; }
inline fpr fpr_neg(fpr x) { return fpr{-x.v}; }
inline fpr fpr_half(fpr x) { return fpr{x.v * 0.5}; }
inline fpr fpr_double(fpr x) { return fpr{x.v + x.v}; }
inline fpr fpr_mul(fpr x, fpr y) { return fpr{x.v * y.v}; }
inline fpr fpr_sqr(fpr x) { return fpr{x.v * x.v}; }
inline fpr fpr_inv(fpr x) { return fpr{1.0 / x.v}; }
inline fpr fpr_div(fpr x, fpr y) { return fpr{x.v / y.v}; }
inline fpr fpr_sqrt(fpr x) { return fpr{std::sqrt(x.v)}; }
inline fpr fpr_max(fpr x, fpr y) { return fpr{std::fmax(x.v, y.v)}; }
inline int fpr_lt(fpr x, fpr y) { return x.v < y.v ? 1 : 0; }

// e^x for x in (-ln 2, 0], evaluated in a fixed order.
inline fpr fpr_exp_small(fpr x) {
  constexpr double P1 = 0.16666666666666602;
  constexpr double P2 = -0.0027777777777015593;
  constexpr double P3 = 6.613756321437934e-5;
  constexpr double P4 = -1.6533902205465252e-6;
  constexpr double P5 = 4.1381367970572385e-8;
  double h = x.v * 0.5;
  double t = h * h;
  double p = P5 * t;
  p = p + P4;
  p = p * t;
  p = p + P3;
  p = p * t;
  p = p + P2;
  p = p * t;
  p = p + P1;
  p = p * t;
  double c = h - p;
  double hc = h * c;
  double d = c - 2.0;
  double q = hc / d;
  q = q - h;
  double y = 1.0 - q;
  return fpr{y * y};
}

}  // namespace qc::crypto::falcon
