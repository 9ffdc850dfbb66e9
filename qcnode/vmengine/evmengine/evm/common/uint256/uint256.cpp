#include "vmengine/evmengine/evm/common/uint256/uint256.h"

#include <cstring>

namespace qc::vmengine::evmengine::evm::common::uint256 {

namespace {
using u128 = unsigned __int128;

int nlimbs(const uint64_t* x, int n) {
  while (n > 0 && x[n - 1] == 0) --n;
  return n;
}

// (hi:lo) / d for hi < d, whose quotient fits in 64 bits: one hardware
// division on x86-64 instead of the library's 128-bit division.
inline uint64_t div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& rem) {
#if defined(__x86_64__)
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  rem = r;
  return q;
#else
  u128 n = (static_cast<u128>(hi) << 64) | lo;
  rem = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

// The reciprocal of a normalised d (top bit set): floor((2^128 - 1) / d) - 2^64,
// which is ((~d):(~0)) / d, a quotient that fits in 64 bits. A contract
// mostly divides by one modulus over and over, so the last divisor's
// reciprocal is kept (per thread; a normalised d is never 0).
inline uint64_t reciprocal2by1(uint64_t d) {
  thread_local uint64_t lastD = 0, lastV = 0;
  if (d != lastD) {
    uint64_t rem;
    lastV = div128(~d, ~uint64_t(0), d, rem);
    lastD = d;
  }
  return lastV;
}

// (u1:u0) / d for u1 < d, d normalised and v its reciprocal: two
// multiplications instead of a hardware division (Moeller and Granlund,
// "Improved division by invariant integers", algorithm 4).
inline uint64_t div2by1(uint64_t u1, uint64_t u0, uint64_t d, uint64_t v, uint64_t& rem) {
  u128 q = static_cast<u128>(v) * u1;
  q += (static_cast<u128>(u1 + 1) << 64) | u0;  // modulo 2^128
  uint64_t q1 = static_cast<uint64_t>(q >> 64);
  const uint64_t q0 = static_cast<uint64_t>(q);
  uint64_t r = u0 - q1 * d;
  if (r > q0) {
    --q1;
    r += d;
  }
  if (r >= d) [[unlikely]] {
    ++q1;
    r -= d;
  }
  rem = r;
  return q1;
}

// Knuth's algorithm D: u (m limbs) divided by v (n limbs, v[n-1] != 0),
// quotient into q (m-n+1 limbs) and remainder into r (n limbs).
// The divisor's length is a template argument, so the inner loops unroll;
// each quotient digit is estimated from the top two limbs of the remainder
// and the top limb of the divisor, corrected with the second limb (so it is
// exact or one too large), and kept in 64 bits.
// With kM set the dividend's length is that constant (MULMOD's full
// product by a four-limb modulus), so the outer loops unroll too.
template <int n, int kM = 0>
void udivremN(const uint64_t* u, int mArg, const uint64_t* v, uint64_t* q, uint64_t* r) {
  const int m = kM > 0 ? kM : mArg;
  if constexpr (n == 1) {
    uint64_t rem = 0;
    for (int i = m - 1; i >= 0; --i) q[i] = div128(rem, u[i], v[0], rem);
    r[0] = rem;
  } else {
    const int s = __builtin_clzll(v[n - 1]);
    uint64_t vn[n], un[17];
    if (s == 0) {
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) vn[i] = v[i];
      un[m] = 0;
#pragma GCC unroll 8
      for (int i = 0; i < m; ++i) un[i] = u[i];
    } else {
#pragma GCC unroll 4
      for (int i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (v[i - 1] >> (64 - s));
      vn[0] = v[0] << s;
      un[m] = u[m - 1] >> (64 - s);
#pragma GCC unroll 8
      for (int i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (u[i - 1] >> (64 - s));
      un[0] = u[0] << s;
    }
    const uint64_t vtop = vn[n - 1], vnext = vn[n - 2];
    const uint64_t vinv = reciprocal2by1(vtop);
#pragma GCC unroll 8
    for (int j = m - n; j >= 0; --j) {
      const uint64_t u2 = un[j + n], u1 = un[j + n - 1], u0 = un[j + n - 2];
      uint64_t qhat, rhat;
      bool rhatOverflow = false;
      if (u2 < vtop) {
        qhat = div2by1(u2, u1, vtop, vinv, rhat);
      } else {
        // u2 == vtop: the estimate is the largest digit; the remainder of
        // (u2:u1) - qhat * vtop is u1 + vtop, which may pass 64 bits.
        qhat = ~uint64_t(0);
        rhatOverflow = __builtin_add_overflow(u1, vtop, &rhat);
      }
      // At most two corrections make qhat exact or one too large.
      while (!rhatOverflow && static_cast<u128>(qhat) * vnext > ((static_cast<u128>(rhat) << 64) | u0)) {
        --qhat;
        rhatOverflow = __builtin_add_overflow(rhat, vtop, &rhat);
      }
      // Multiply and subtract.
      uint64_t borrow = 0;
      uint64_t carry = 0;
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) {
        const u128 p = static_cast<u128>(qhat) * vn[i] + carry;
        carry = static_cast<uint64_t>(p >> 64);
        const uint64_t plo = static_cast<uint64_t>(p);
        const uint64_t t = un[i + j] - plo;
        const uint64_t b1 = un[i + j] < plo;
        un[i + j] = t - borrow;
        borrow = b1 + (t < borrow);
      }
      const uint64_t t = un[j + n] - carry;
      const uint64_t b1 = un[j + n] < carry;
      un[j + n] = t - borrow;
      q[j] = qhat;
      if (b1 + (t < borrow)) {
        // One too large: add back.
        --q[j];
        uint64_t c = 0;
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i) {
          const u128 sum = static_cast<u128>(un[i + j]) + vn[i] + c;
          un[i + j] = static_cast<uint64_t>(sum);
          c = static_cast<uint64_t>(sum >> 64);
        }
        un[j + n] += c;
      }
    }
    if (s == 0) {
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) r[i] = un[i];
    } else {
#pragma GCC unroll 4
      for (int i = 0; i < n; ++i) r[i] = (un[i] >> s) | (un[i + 1] << (64 - s));
    }
  }
}

void udivrem(const uint64_t* u, int m, const uint64_t* v, int n, uint64_t* q, uint64_t* r) {
  switch (n) {
    case 1:
      return udivremN<1>(u, m, v, q, r);
    case 2:
      return udivremN<2>(u, m, v, q, r);
    case 3:
      return udivremN<3>(u, m, v, q, r);
    default:
      return udivremN<4>(u, m, v, q, r);
  }
}

// Barrett's reduction by a four-limb modulus m (top limb non-zero): with
// mu = floor(2^512 / m), the quotient of an x below 2^512 is at most two
// more than q3 = floor(floor(x / 2^192) * mu / 2^320), so x - q3 * m, worked
// out modulo 2^320, needs at most two subtractions of m. Multiplications
// only, none of them waiting on the one before, where the long division
// finds its five quotient digits one after another. A contract mostly
// reduces by one or two moduli over and over, so the thread keeps the mu of
// the last two (mu of 2^192 itself, 2^320, takes six limbs: that modulus
// takes the long division).
struct BarrettMu {
  uint64_t m[4] = {0, 0, 0, 0};  // 0: no entry (a four-limb modulus is never 0)
  uint64_t mu[5] = {0, 0, 0, 0, 0};
};

const BarrettMu* barrettMu(const Int& m) {
  thread_local BarrettMu kept[2];
  thread_local int next = 0;
  for (const BarrettMu& e : kept) {
    if (e.m[0] == m.w[0] && e.m[1] == m.w[1] && e.m[2] == m.w[2] && e.m[3] == m.w[3]) return &e;
  }
  if (m.w[0] == 0 && m.w[1] == 0 && m.w[2] == 0 && m.w[3] == 1) return nullptr;
  uint64_t u[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1}, q[6], r[4];
  udivremN<4>(u, 9, m.w.data(), q, r);
  BarrettMu& e = kept[next];
  next ^= 1;
  for (int i = 0; i < 4; ++i) e.m[i] = m.w[i];
  for (int i = 0; i < 5; ++i) e.mu[i] = q[i];
  return &e;
}

// The low kOut limbs of the product of a (kA limbs) and b (kB limbs).
template <int kA, int kB, int kOut>
[[gnu::always_inline]] inline void mulLow(const uint64_t* a, const uint64_t* b, uint64_t* out) {
#pragma GCC unroll 10
  for (int k = 0; k < kOut; ++k) out[k] = 0;
#pragma GCC unroll 5
  for (int i = 0; i < kA; ++i) {
    if (i >= kOut) break;
    uint64_t carry = 0;
#pragma GCC unroll 5
    for (int j = 0; j < kB; ++j) {
      if (i + j >= kOut) break;
      const u128 p = static_cast<u128>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    if (i + kB < kOut) out[i + kB] = carry;
  }
}

// x (8 limbs) mod m by e (e->m is m).
Int barrettMod(const uint64_t* x, const BarrettMu& e) {
  // q2 = floor(x / 2^192) * mu: only its limbs 5 to 9 (q3) are used.
  uint64_t q2[10];
  mulLow<5, 5, 10>(x + 3, e.mu, q2);
  const uint64_t* q3 = q2 + 5;
  // r2 = q3 * m modulo 2^320.
  uint64_t r2[5];
  mulLow<5, 4, 5>(q3, e.m, r2);
  // r = x - r2 modulo 2^320, then at most two subtractions of m.
  uint64_t r[5];
  uint64_t borrow = 0;
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) {
    const u128 d = static_cast<u128>(x[i]) - r2[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  for (int round = 0; round < 2; ++round) {
    // r >= m (m's fifth limb is 0)?
    bool ge = r[4] != 0;
    if (!ge) {
      ge = true;
      for (int i = 3; i >= 0; --i) {
        if (r[i] != e.m[i]) {
          ge = r[i] > e.m[i];
          break;
        }
      }
    }
    if (!ge) break;
    borrow = 0;
    for (int i = 0; i < 5; ++i) {
      const u128 d = static_cast<u128>(r[i]) - (i < 4 ? e.m[i] : 0) - borrow;
      r[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
  }
  return Int(r[0], r[1], r[2], r[3]);
}

// x mod m for x of len limbs; m non-zero.
Int modLimbs(const uint64_t* x, int len, const Int& m) {
  int xn = nlimbs(x, len);
  int mn = nlimbs(m.w.data(), 4);
  Int r;
  if (xn < mn) {
    for (int i = 0; i < xn; ++i) r.w[i] = x[i];
    return r;
  }
  if (xn == mn) {
    bool less = false;
    for (int i = xn - 1; i >= 0; --i) {
      if (x[i] != m.w[i]) {
        less = x[i] < m.w[i];
        break;
      }
      if (i == 0) less = false;
    }
    if (less) {
      for (int i = 0; i < xn; ++i) r.w[i] = x[i];
      return r;
    }
  }
  uint64_t q[9];
  if (len == 8 && xn > 4 && mn == 4) {
    if (const BarrettMu* e = barrettMu(m)) return barrettMod(x, *e);
  }
  if (xn == 8 && mn == 4) {
    udivremN<4, 8>(x, xn, m.w.data(), q, r.w.data());
  } else {
    udivrem(x, xn, m.w.data(), mn, q, r.w.data());
  }
  for (int i = mn; i < 4; ++i) r.w[i] = 0;
  return r;
}
}  // namespace

Int Int::FromBytes(std::span<const uint8_t> b) {
  if (b.size() > 32) b = b.subspan(b.size() - 32);
  Int r;
  size_t n = b.size();
  for (size_t i = 0; i < n; ++i) {
    size_t pos = n - 1 - i;  // byte significance
    r.w[pos / 8] |= static_cast<uint64_t>(b[i]) << (8 * (pos % 8));
  }
  return r;
}

Int Int::FromBig(const math::BigInt& b, bool* overflow) {
  Int r;
  bool of = math::Sign(b) < 0 || math::BitLen(b) > 256;
  math::BigInt m = b;
  math::U256(m);
  size_t count = 0;
  mpz_export(r.w.data(), &count, -1, sizeof(uint64_t), 0, 0, m.get_mpz_t());
  if (overflow) *overflow = of;
  return r;
}

bool Int::FromHex(std::string_view s, Int& out) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 64) return false;
  Int r;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    r = Shl(r, 4);
    r.w[0] |= static_cast<uint64_t>(d);
  }
  out = r;
  return true;
}

std::array<uint8_t, 32> Int::Bytes32() const {
  std::array<uint8_t, 32> out;
  WriteBytes32(out.data());
  return out;
}

math::BigInt Int::ToBig() const {
  math::BigInt r;
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, w.data());
  return r;
}

std::string Int::Hex() const { return "0x" + ToBig().get_str(16); }
std::string Int::Dec() const { return ToBig().get_str(10); }

int Int::BitLen() const {
  for (int i = 3; i >= 0; --i)
    if (w[i]) return i * 64 + 64 - __builtin_clzll(w[i]);
  return 0;
}

namespace {
void mulFull(const Int& a, const Int& b, uint64_t out[8]) {
  std::memset(out, 0, 8 * sizeof(uint64_t));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      u128 p = static_cast<u128>(a.w[i]) * b.w[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    out[i + 4] = carry;
  }
}
}  // namespace

std::pair<Int, bool> Int::MulOverflow(const Int& a, const Int& b) {
  uint64_t full[8];
  mulFull(a, b, full);
  Int r(full[0], full[1], full[2], full[3]);
  return {r, (full[4] | full[5] | full[6] | full[7]) != 0};
}

void Int::DivMod(const Int& a, const Int& b, Int& q, Int& r) {
  q = Int();
  r = Int();
  if (b.IsZero()) return;
  if (a < b) {
    r = a;
    return;
  }
  if (a.IsUint64()) {
    q = Int(a.w[0] / b.w[0]);
    r = Int(a.w[0] % b.w[0]);
    return;
  }
  const Int low = b - Int(1);
  if ((b & low).IsZero()) {
    // A power of two: a shift and a mask.
    q = Shr(a, static_cast<unsigned>(b.BitLen() - 1));
    r = a & low;
    return;
  }
  int m = nlimbs(a.w.data(), 4);
  int n = nlimbs(b.w.data(), 4);
  uint64_t qq[5] = {};
  udivrem(a.w.data(), m, b.w.data(), n, qq, r.w.data());
  for (int i = 0; i <= m - n; ++i) q.w[i] = qq[i];
}

Int Int::Div(const Int& a, const Int& b) {
  Int q, r;
  DivMod(a, b, q, r);
  return q;
}

Int Int::Mod(const Int& a, const Int& b) {
  Int q, r;
  DivMod(a, b, q, r);
  return r;
}

Int Int::SDiv(const Int& a, const Int& b) {
  if (b.IsZero()) return Int();
  bool na = a.Sign(), nb = b.Sign();
  Int q = Div(na ? -a : a, nb ? -b : b);
  return na != nb ? -q : q;
}

Int Int::SMod(const Int& a, const Int& b) {
  if (b.IsZero()) return Int();
  bool na = a.Sign(), nb = b.Sign();
  Int r = Mod(na ? -a : a, nb ? -b : b);
  return na ? -r : r;
}

Int Int::AddMod(const Int& a, const Int& b, const Int& m) {
  if (m.IsZero()) return Int();
  auto [s, carry] = AddOverflow(a, b);
  if (a < m && b < m) {
    // The sum is below 2m: at most one subtraction.
    if (carry || s >= m) s = s - m;
    return s;
  }
  uint64_t x[5] = {s.w[0], s.w[1], s.w[2], s.w[3], carry ? 1u : 0u};
  return modLimbs(x, 5, m);
}

Int Int::MulMod(const Int& a, const Int& b, const Int& m) {
  if (m.IsZero()) return Int();
  uint64_t full[8];
  mulFull(a, b, full);
  // Modulo 2^256 - 1 (the modulus of the common full-width multiply and
  // divide), 2^256 is 1: the product is its high half plus its low half.
  // The high half is at most 2^256 - 2, so with the sum's carry added back
  // the result is at most 2^256 - 1, the modulus itself, which is 0.
  if ((m.w[0] & m.w[1] & m.w[2] & m.w[3]) == ~uint64_t(0)) {
    const auto [sum, carry] =
        AddOverflow(Int(full[0], full[1], full[2], full[3]), Int(full[4], full[5], full[6], full[7]));
    const Int r = carry ? sum + Int(1) : sum;
    return r == m ? Int() : r;
  }
  return modLimbs(full, 8, m);
}

Int Int::Exp(const Int& base, const Int& exponent) {
  Int result(1);
  Int b = base;
  int bits = exponent.BitLen();
  for (int i = 0; i < bits; ++i) {
    if ((exponent.w[i / 64] >> (i % 64)) & 1) result = result * b;
    b = b * b;
  }
  return result;
}


}  // namespace qc::vmengine::evmengine::evm::common::uint256
