/*
 * Implements exact signed amounts on two representations: a 128-bit integer for the common case
 * and a heap-allocated GMP integer beyond it. Arithmetic tries the inline form first and turns to
 * GMP when an operand is big or the builtin reports overflow. CurrencyRep::fromMpz then brings a
 * result back inline as soon as it fits. Fresh values are built through CurrencyRep, which leaves
 * the debug fields alone, so public operations finish with after(). The wire format rests on
 * normalizeMantissa, which Write uses to encode and Read uses to reject values that could not be
 * written back.
 */
#include "types/core/currency.h"

#include <gmpxx.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "types/core/currency_gmp.h"
#include "util/clog/clog.h"

namespace qc::types::inline core {

using util::strfmt::Sprintf;
using i128 = __int128;
using u128 = unsigned __int128;

namespace {

constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);

// Entry i is 1000^i. The last multiplication is skipped because 1000^13 = 10^39 exceeds the
// 128-bit maximum of about 1.7 × 10^38, and overflow is not allowed in a constant expression.
constexpr std::array<i128, cuCount> makeFactors() {
  std::array<i128, cuCount> t{};
  i128 x = 1;
  for (int i = 0; i < cuCount; ++i) {
    t[i] = x;
    if (i + 1 < cuCount) x *= 1000;
  }
  return t;
}
constexpr std::array<i128, cuCount> kFactors = makeFactors();

mpz_class mpzFrom(i128 v) {
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for -2^127, whose magnitude has no signed 128-bit
  // form. mpz_import knows no sign, so it is applied afterwards.
  u128 u = neg ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  const uint64_t limbs[2] = {static_cast<uint64_t>(u), static_cast<uint64_t>(u >> 64)};
  mpz_class z;
  mpz_import(z.get_mpz_t(), 2, -1, sizeof(uint64_t), 0, 0, limbs);
  if (neg) z = -z;
  return z;
}

// True (and the value in `out`) when z fits a signed 128-bit integer.
bool fitsI128(const mpz_t z, i128& out) {
  // The limit is on the magnitude, so -2^127, which needs 128 bits, is reported as not fitting
  // although the type could hold it.
  if (mpz_sizeinbase(z, 2) > 127) return false;
  // mpz_export writes only the words it needs and none for zero, so the array must start at zero.
  uint64_t limbs[2] = {0, 0};
  size_t count = 0;
  mpz_export(limbs, &count, -1, sizeof(uint64_t), 0, 0, z);
  u128 u = (static_cast<u128>(limbs[1]) << 64) | limbs[0];
  out = mpz_sgn(z) < 0 ? -static_cast<i128>(u) : static_cast<i128>(u);
  return true;
}

// The digits of v in base 10 or 16 (lower case), '-' in front when negative.
std::string i128ToString(i128 v, unsigned base = 10) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  u128 u = neg ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  // Large enough for the longest result: 39 decimal digits and a sign.
  char buf[48];
  int p = 48;
  while (u > 0) {
    buf[--p] = "0123456789abcdef"[static_cast<int>(u % base)];
    u /= base;
  }
  if (neg) buf[--p] = '-';
  return std::string(buf + p, buf + 48);
}

// Euclidean division of a by d (d != 0): a = q*d + r, 0 <= r < |d|.
void euclid(const mpz_class& a, const mpz_class& d, mpz_class& q, mpz_class& r) {
  // Flooring by |d| gives the remainder its range; only the quotient then needs the sign of d. For
  // a = -7, d = -2: floor(-7 / 2) = -4 with r = 1, so q becomes 4, and 4 × -2 + 1 = -7.
  mpz_class ad = abs(d);
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), ad.get_mpz_t());
  if (sgn(d) < 0) q = -q;
}

// The low 64 bits of z with its sign applied (two's complement).
uint64_t low64(const mpz_class& z) {
  mpz_class m = abs(z);
  // Higher limbs are dropped, so the result is the value modulo 2^64; Integer() and Div() inherit
  // this.
  const uint64_t lo = mpz_getlimbn(m.get_mpz_t(), 0);
  return sgn(z) < 0 ? uint64_t{0} - lo : lo;
}

// Nearest double to |z|'s value with its sign.
double mpzToDouble(const mpz_class& z) {
  if (sgn(z) == 0) return 0.0;
  mpz_class m = abs(z);
  const size_t bits = mpz_sizeinbase(m.get_mpz_t(), 2);
  double d;
  if (bits <= 64) {
    d = static_cast<double>(static_cast<uint64_t>(mpz_getlimbn(m.get_mpz_t(), 0)));
  } else {
    // The top 64 bits hold the 53 that a double keeps and 11 that decide the rounding. Setting the
    // lowest of them therefore never alters a kept bit directly; it only shows that something
    // nonzero was cut off.
    const size_t shift = bits - 64;
    mpz_class top;
    mpz_tdiv_q_2exp(top.get_mpz_t(), m.get_mpz_t(), shift);
    uint64_t t = mpz_getlimbn(top.get_mpz_t(), 0);
    // A sticky bit keeps the rounding of the 64-bit conversion exact.
    if (mpz_scan1(m.get_mpz_t(), 0) < shift) t |= 1;
    d = std::ldexp(static_cast<double>(t), static_cast<int>(shift));
  }
  return sgn(z) < 0 ? -d : d;
}

}  // namespace

// A named type that the header can forward-declare, which keeps GMP out of it.
struct CurrencyBig : mpz_class {
  explicit CurrencyBig(const mpz_class& z) : mpz_class(z) {}
};

// Must be defined where CurrencyBig is complete, so that delete runs the mpz_class destructor.
void CurrencyBigDelete::operator()(CurrencyBig* p) const noexcept { delete p; }

namespace {

std::unique_ptr<CurrencyBig, CurrencyBigDelete> makeBig(const mpz_class& z) {
  return std::unique_ptr<CurrencyBig, CurrencyBigDelete>(new CurrencyBig(z));
}

}  // namespace

// Access to the representation for the free functions of this file.
struct CurrencyRep {
  static bool isBig(const Currency& c) { return c.big_ != nullptr; }
  static i128 small(const Currency& c) { return c.s_; }
  static mpz_class toMpz(const Currency& c) { return c.big_ ? *c.big_ : mpzFrom(c.s_); }
  // Does not call after(): the debug normalisation started by after() builds its mantissa here and
  // would otherwise recurse.
  static Currency fromSmall(i128 v) {
    Currency c;
    c.s_ = v;
    return c;
  }
  static Currency fromMpz(const mpz_class& z) {
    Currency c;
    i128 v;
    // Keeps small values inline, zero included, so a big_ built here is never zero and Sign() can
    // rely on its sign alone.
    if (fitsI128(z.get_mpz_t(), v)) {
      c.s_ = v;
    } else {
      c.big_ = makeBig(z);
    }
    return c;
  }
  // The amount of big-endian magnitude mag[0..n), negated when neg is set.
  static Currency fromMagnitude(const uint8_t* mag, size_t n, bool neg) {
    if (n <= 16) {
      u128 u = 0;
      for (size_t i = 0; i < n; ++i) u = (u << 8) | mag[i];
      // Sixteen bytes can reach 2^128 - 1; from 2^127 upwards the value goes through GMP,
      // whichever sign it takes.
      if (u <= static_cast<u128>(kI128Max)) {
        const i128 v = static_cast<i128>(u);
        return fromSmall(neg ? -v : v);
      }
    }
    mpz_class z;
    mpz_import(z.get_mpz_t(), n, 1, 1, 1, 0, mag);
    if (neg) z = -z;
    return fromMpz(z);
  }
  // The length of |c|'s big-endian form without leading zero bytes; the
  // bytes go to out when that length is at most cap.
  static size_t magnitude(const Currency& c, uint8_t* out, size_t cap) {
    if (!c.big_) {
      u128 u = c.s_ < 0 ? u128{0} - static_cast<u128>(c.s_) : static_cast<u128>(c.s_);
      uint8_t tmp[16];
      size_t len = 0;
      while (u > 0) {
        // Fills tmp from its end, so the bytes come out big-endian without a reversal. Zero
        // produces no bytes and length 0.
        tmp[15 - len] = static_cast<uint8_t>(u);
        u >>= 8;
        ++len;
      }
      if (len <= cap) std::memcpy(out, tmp + 16 - len, len);
      return len;
    }
    mpz_class u = abs(*c.big_);
    // Bits rounded up to whole bytes, which is exactly what mpz_export writes. The length is
    // returned even when nothing was copied, so a caller can allocate and call again.
    const size_t len = (mpz_sizeinbase(u.get_mpz_t(), 2) + 7) / 8;
    if (len <= cap) {
      size_t count = 0;
      mpz_export(out, &count, 1, 1, 1, 0, u.get_mpz_t());
    }
    return len;
  }
  static void after(Currency& c) { c.after(); }
  // Moves the value only; the debug fields of dst stay as they were until the caller runs after().
  static void assign(Currency& dst, Currency&& src) {
    dst.s_ = src.s_;
    dst.big_ = std::move(src.big_);
  }
};

using Rep = CurrencyRep;

const Currency& unitFactor(int index) {
  // Built on first use, so static initialisers in other files can already call MakeCurrency. The
  // index is not checked here: MakeCurrency clamps its unit and Read tests its exponent
  // beforehand.
  static const std::array<Currency, cuCount> table = [] {
    std::array<Currency, cuCount> t;
    for (int i = 0; i < cuCount; ++i) t[i] = Rep::fromSmall(kFactors[i]);
    return t;
  }();
  return table[index];
}

// A big value is cloned, so two amounts never own the same GMP integer.
Currency::Currency(const Currency& o)
    : dbgE(o.dbgE), dbgNH(o.dbgNH), dbgNL(o.dbgNL), s_(o.s_), big_(o.big_ ? makeBig(*o.big_) : nullptr) {}

Currency& Currency::operator=(const Currency& o) {
  if (this != &o) {
    s_ = o.s_;
    big_ = o.big_ ? makeBig(*o.big_) : nullptr;
    dbgE = o.dbgE;
    dbgNH = o.dbgNH;
    dbgNL = o.dbgNL;
  }
  return *this;
}

Currency MakeCurrency(int64_t x, CurrencyUnit unit) {
  int u = unit;
  // Units outside -6..6 are clamped rather than rejected. For x = 10 and CuMicro (-2) the index is
  // 4, the factor 1000^4 = 10^12 and the amount 10^13 base units.
  if (u > cuBiggest) u = cuBiggest;
  if (u < cuSmallest) u = cuSmallest;
  return unitFactor(u + cuUnitPos).MulI64(x);
}

Currency CurrencyFromI64(int64_t x) {
  Currency c = Rep::fromSmall(x);
  c.after();
  return c;
}

Currency CurrencyFromU64(uint64_t x) {
  Currency c = Rep::fromSmall(static_cast<i128>(x));
  c.after();
  return c;
}

Currency CurrencyFromMagnitude(ByteView b, bool negative) {
  // Without leading zeros, a small amount in a padded buffer still meets the 16-byte limit of the
  // inline path.
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  Currency c = Rep::fromMagnitude(b.data() + i, b.size() - i, negative);
  Rep::after(c);
  return c;
}

Bytes Currency::MagnitudeBytes() const {
  uint8_t tmp[16];
  // Inline values need at most 16 bytes, so the second call below runs only for longer GMP values.
  const size_t len = Rep::magnitude(*this, tmp, sizeof tmp);
  if (len <= sizeof tmp) return Bytes(tmp, tmp + len);
  Bytes out(len);
  Rep::magnitude(*this, out.data(), len);
  return out;
}

mpz_class BigInt(const Currency& c) { return Rep::toMpz(c); }

Currency CurrencyFromBigInt(const mpz_class& x) {
  Currency c = Rep::fromMpz(x);
  Rep::after(c);
  return c;
}

Currency& Currency::Set(const Currency& x) {
  s_ = x.s_;
  big_ = x.big_ ? makeBig(*x.big_) : nullptr;
  // Recomputes the debug fields, whereas operator= copies them from the source.
  after();
  return *this;
}

Error Currency::SetString(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  // Rejects empty text and a lone sign. Checking each digit first matters because the mpz_class
  // constructor throws on malformed text; on failure the amount keeps its old value.
  bool ok = i < s.size();
  for (size_t k = i; k < s.size() && ok; ++k) ok = s[k] >= '0' && s[k] <= '9';
  if (!ok) return Error::Text("fail to set string");
  std::string digits(s.substr(i));
  mpz_class z(digits, 10);
  if (s[0] == '-') z = -z;
  Rep::assign(*this, Rep::fromMpz(z));
  after();
  return {};
}

double Currency::Float64() const { return mpzToDouble(Rep::toMpz(*this)); }

uint64_t Currency::Integer() const {
  mpz_class q, r;
  // Whole coins, rounded by Euclidean division: minus half a coin gives q = -1, returned as 2^64 -
  // 1.
  euclid(Rep::toMpz(*this), mpzFrom(cuMaxInt64Divisor), q, r);
  return low64(q);
}

int Currency::Sign() const {
  if (big_) return sgn(*big_);
  return s_ > 0 ? 1 : (s_ < 0 ? -1 : 0);
}

int Currency::Cmp(const Currency& x) const {
  if (!big_ && !x.big_) return s_ > x.s_ ? 1 : (s_ < x.s_ ? -1 : 0);
  // Reached when either side is big. Comparing values rather than representations matters for
  // -2^127, which can be inline after a subtraction but big after fromMpz.
  const int c = cmp(Rep::toMpz(*this), Rep::toMpz(x));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

Currency Currency::Add(const Currency& x) const {
  Currency c;
  i128 v;
  if (!big_ && !x.big_ && !__builtin_add_overflow(s_, x.s_, &v)) {
    c = Rep::fromSmall(v);
  } else {
    // Adding big amounts of opposite sign may give a small sum, which fromMpz stores inline again.
    c = Rep::fromMpz(Rep::toMpz(*this) + Rep::toMpz(x));
  }
  c.after();
  return c;
}

Currency Currency::Sub(const Currency& x) const {
  Currency c;
  i128 v;
  if (!big_ && !x.big_ && !__builtin_sub_overflow(s_, x.s_, &v)) {
    c = Rep::fromSmall(v);
  } else {
    c = Rep::fromMpz(Rep::toMpz(*this) - Rep::toMpz(x));
  }
  c.after();
  return c;
}

Currency Currency::MulI64(int64_t x) const {
  Currency c;
  i128 v;
  if (!big_ && !__builtin_mul_overflow(s_, static_cast<i128>(x), &v)) {
    c = Rep::fromSmall(v);
  } else {
    mpz_class z = Rep::toMpz(*this);
    z *= mpzFrom(x);
    c = Rep::fromMpz(z);
  }
  c.after();
  return c;
}

Currency Currency::DivModI64(int64_t x, Currency& mod) const {
  Currency q;
  if (x == 0) {
    mod = Currency();
    mod.after();
    q.after();
    return q;
  }
  // The minimum is left to GMP because dividing it by -1 overflows 128 bits.
  if (!big_ && s_ != std::numeric_limits<i128>::min()) {
    const i128 d = x;
    i128 qq = s_ / d;
    i128 rr = s_ % d;
    // C++ division truncates towards zero, so a negative amount may leave a negative remainder. -7
    // / 2 gives -3 and -1, corrected to -4 and 1; -7 / -2 gives 3 and -1, corrected to 4 and 1.
    if (rr < 0) {
      // Euclidean: move the remainder into 0..|d|-1.
      if (d > 0) {
        qq -= 1;
        rr += d;
      } else {
        qq += 1;
        rr -= d;
      }
    }
    q = Rep::fromSmall(qq);
    mod = Rep::fromSmall(rr);
  } else {
    mpz_class qq, rr;
    euclid(Rep::toMpz(*this), mpzFrom(x), qq, rr);
    q = Rep::fromMpz(qq);
    mod = Rep::fromMpz(rr);
  }
  q.after();
  mod.after();
  return q;
}

Currency Currency::DivI64(int64_t x) const {
  Currency mod;
  return DivModI64(x, mod);
}

int64_t Currency::Div(const Currency& x) const {
  // Tested first because GMP raises a division-by-zero error instead of returning.
  if (x.Sign() == 0) return 0;
  mpz_class q, r;
  euclid(Rep::toMpz(*this), Rep::toMpz(x), q, r);
  return static_cast<int64_t>(low64(q));
}

Currency& Currency::Add_Set(const Currency& x) {
  // Add finishes a separate result before anything is overwritten, so x may be this same amount.
  // The other _Set forms work alike.
  Rep::assign(*this, Add(x));
  after();
  return *this;
}

Currency& Currency::Sub_Set(const Currency& x) {
  Rep::assign(*this, Sub(x));
  after();
  return *this;
}

Currency& Currency::MulI64_Set(int64_t x) {
  Rep::assign(*this, MulI64(x));
  after();
  return *this;
}

Currency& Currency::DivI64_Set(int64_t x) {
  Rep::assign(*this, DivI64(x));
  after();
  return *this;
}

std::string Currency::String() const {
  if (big_) return big_->get_str(10);
  return i128ToString(s_);
}

std::string Currency::HexString() const {
  if (big_) return big_->get_str(16);
  return i128ToString(s_, 16);
}

namespace {

// Short text: the decimal digits cut to T (≥13 chars), G (≥10), M (≥7) or K (≥4).
std::string bigIntStringSimple(const mpz_class& bi) {
  std::string s = bi.get_str(10);
  const size_t k = s.size();
  // Digits are cut, not rounded, and count base units rather than coins: 1999 becomes 1K, and one
  // coin (19 digits) becomes 1000000T.
  if (k >= 13) return s.substr(0, k - 12) + "T";
  if (k >= 10) return s.substr(0, k - 9) + "G";
  if (k >= 7) return s.substr(0, k - 6) + "M";
  if (k >= 4) return s.substr(0, k - 3) + "K";
  return s;
}

}  // namespace

std::string Currency::DebugStringSimple() const { return bigIntStringSimple(Rep::toMpz(*this)); }

std::string Currency::MarshalJSON() const { return "\"" + String() + "\""; }

Error Currency::UnmarshalJSON(std::string_view data) {
  std::string t;
  for (char c : data)
    if (c != '"') t.push_back(c);
  if (t == "null") return {};
  // Parsing into a temporary leaves the amount untouched when the text is invalid.
  Currency v;
  if (Error err = v.SetString(t)) {
    return Error::Text(Sprintf("math/big: cannot unmarshal %q into a *big.Int", t));
  }
  Rep::assign(*this, std::move(v));
  after();
  return {};
}

CurrencyNormal Currency::normalizeMantissa() const {
  CurrencyNormal n;
  const int sign = Sign();
  // Zero must leave early: it is divisible by 1000 for ever, so the loops below would not end.
  if (sign == 0) {
    n.e = cuSmallest;
    return n;
  }
  int k = 0;
  if (!big_) {
    u128 u = s_ < 0 ? u128{0} - static_cast<u128>(s_) : static_cast<u128>(s_);
    // Takes six groups of three zeros at a time, then single groups. For 10^13 the result is
    // mantissa 10 with k = 4, so e = 4 - 6 = -2.
    while (u % 1000000000000000000ULL == 0) {
      u /= 1000000000000000000ULL;
      k += 6;
    }
    while (u % 1000 == 0) {
      u /= 1000;
      ++k;
    }
    const i128 m = static_cast<i128>(u);
    n.m = Rep::fromSmall(sign < 0 ? -m : m);
  } else {
    mpz_class u = abs(*big_);
    while (mpz_divisible_ui_p(u.get_mpz_t(), 1000000000000000000UL)) {
      mpz_divexact_ui(u.get_mpz_t(), u.get_mpz_t(), 1000000000000000000UL);
      k += 6;
    }
    while (mpz_divisible_ui_p(u.get_mpz_t(), 1000)) {
      mpz_divexact_ui(u.get_mpz_t(), u.get_mpz_t(), 1000);
      ++k;
    }
    if (sign < 0) u = -u;
    n.m = Rep::fromMpz(u);
  }
  n.e = k - cuUnitPos;
  return n;
}

CurrencyNormal Currency::normalize() const {
  CurrencyNormal n = normalizeMantissa();
  const int sign = Sign();
  if (sign == 0) return n;
  // Debug split of the mantissa by 10^18.
  mpz_class q, r;
  euclid(Rep::toMpz(n.m), mpzFrom(cuMaxInt64Divisor), q, r);
  n.nh = sign * static_cast<int64_t>(low64(q));
  n.nl = sign * static_cast<int64_t>(low64(r));
  return n;
}

void Currency::dbgNormalize() {
  const CurrencyNormal n = normalize();
  dbgE = static_cast<CurrencyUnit>(n.e);
  dbgNH = n.nh;
  dbgNL = n.nl;
}

void Currency::logLine(const std::string& msg) const {
  util::clog::Printf(util::clog::CL_Ledger, 1, false, "bigInt:%v, nh:%v, nl:%v, e:%v, %s\n", String(), dbgNH, dbgNL,
                     static_cast<int>(dbgE), msg);
}

Error Currency::Write(Writer& w) const {
  // 10^13 base units are written as 01 0A FE: length 1, mantissa 10, exponent -2. Minus one coin
  // is FF 01 00, and zero is the two bytes 00 FA.
  const CurrencyNormal n = normalizeMantissa();
  if (n.e > cuBiggest) {
    Log("fail to write e(%v) - out of range", n.e);
    return Error::Text(Sprintf("fail to write e(%v) - out of range", n.e));
  }
  // Both range checks come before the first write, so an amount that cannot be encoded puts
  // nothing in the output.
  uint8_t buf[1 + 16];
  const int sign = n.m.Sign();
  const size_t len = Rep::magnitude(n.m, buf + 1, 16);
  if (len > 16) {
    Log("fail to write - too long length:%v", len);
    return Error::Text(Sprintf("fail to write - too long length:%v", len));
  }
  buf[0] = static_cast<uint8_t>(sign < 0 ? -static_cast<int>(len) : static_cast<int>(len));
  if (Error err = w.Write(ByteView(buf, 1 + len))) return err;
  return BinaryWrites(w, static_cast<int8_t>(n.e));
}

Error Currency::Read(ByteReader& r) {
  uint8_t lb = 0;
  auto [got, err] = r.Read(std::span<uint8_t>(&lb, 1));
  if (err) return err;
  if (got != 1) {
    Log("fail to read length:%v", got);
    return Error::Text("fail to read length");
  }
  const int8_t L = static_cast<int8_t>(lb);
  if (L == 0) {
    Rep::assign(*this, Currency());
  } else {
    // Widened to int before negation, so a length byte of -128 becomes 128 and is refused below.
    const int n = L < 0 ? -static_cast<int>(L) : L;
    if (n > 16) {
      Log("fail to read - too long length:%v", n);
      return Error::Text(Sprintf("fail to read - too long length:%v", n));
    }
    uint8_t mag[16];
    size_t have = 0;
    // A read may deliver fewer bytes than asked for, so it is repeated. An error after some bytes
    // have arrived is reported as missing data.
    while (have < static_cast<size_t>(n)) {
      auto [k, rerr] = r.Read(std::span<uint8_t>(mag + have, n - have));
      if (rerr) {
        if (have == 0) return rerr;
        break;
      }
      if (k == 0) break;
      have += static_cast<size_t>(k);
    }
    if (have < static_cast<size_t>(n)) return Error::Text("fail to read data");
    // From here the amount holds the bare mantissa, so an error return further down leaves it
    // changed.
    Rep::assign(*this, Rep::fromMagnitude(mag, static_cast<size_t>(n), L < 0));
  }
  int8_t e = 0;
  // Zero carries an exponent byte too, which must be consumed and in range although it does not
  // affect the value.
  if (Error eerr = BinaryReads(r, e)) return eerr;
  if (e < cuSmallest || e > cuBiggest) return Error::Text(Sprintf("fail to read e(%v) - out of range", e));
  Currency scaled;
  {
    const Currency& f = unitFactor(e + cuUnitPos);
    // The factor is at most 10^36 and so inline, but a 16-byte mantissa can be big, and even an
    // inline product can overflow.
    if (!big_ && !Rep::isBig(f)) {
      i128 v;
      if (!__builtin_mul_overflow(s_, Rep::small(f), &v)) {
        scaled = Rep::fromSmall(v);
      } else {
        scaled = Rep::fromMpz(Rep::toMpz(*this) * Rep::toMpz(f));
      }
    } else {
      scaled = Rep::fromMpz(Rep::toMpz(*this) * Rep::toMpz(f));
    }
  }
  Rep::assign(*this, std::move(scaled));
  // Only amounts the writer can write again are accepted: a mantissa that
  // still ends in three zero digits at the top exponent would need e > 6.
  const CurrencyNormal norm = normalizeMantissa();
  // Mantissa 1000 with exponent 5 passes, as it normalises to 1 and 6; with exponent 6 it would
  // need 7 and is refused.
  if (norm.e > cuBiggest) return Error::Text(Sprintf("fail to read e(%v) - out of range", norm.e));
  after();
  return {};
}

}  // namespace qc::types::core
