// Currency: the node's amount type, an exact signed integer count of base
// units (one base unit is 10^-18 coin) of arbitrary precision.
//
// Values up to about 1.7e20 coins sit inline (a 128-bit integer, no
// allocation); larger ones move to a GMP integer. Every operation returns a
// fresh amount; only Set*, UnmarshalJSON, Read and the *_Set forms change an
// existing one. Division by zero yields zero (and a zero remainder).
//
// Wire form (compact): a signed length byte L (0 zero, ±n magnitude bytes,
// n ≤ 16), the big-endian magnitude of the mantissa m, then the exponent e
// (signed byte, -6..6); the value is m × 1000^e coins. The writer strips all
// trailing groups of three zero digits; the reader accepts any form whose
// value the writer can write again.
//
// The debug fields dbgE/dbgNH/dbgNL are filled after every operation only
// while TF_NORMALIZE_CURRENCY is on; nothing but Log reads them.
//
// Amounts are plain values, not shared between threads. Code that computes
// with its own big integers converts through the magnitude bytes
// (MagnitudeBytes, CurrencyFromMagnitude), exact for every value and sign.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "types/core/codec.h"
#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::inline core {

using CurrencyUnit = int8_t;

inline constexpr CurrencyUnit CuExa = 6;
inline constexpr CurrencyUnit CuPeta = 5;
inline constexpr CurrencyUnit CuTera = 4;
inline constexpr CurrencyUnit CuGiga = 3;
inline constexpr CurrencyUnit CuMega = 2;
inline constexpr CurrencyUnit CuKilo = 1;
inline constexpr CurrencyUnit CuUnit = 0;
inline constexpr CurrencyUnit CuMilli = -1;
inline constexpr CurrencyUnit CuMicro = -2;
inline constexpr CurrencyUnit CuNano = -3;
inline constexpr CurrencyUnit CuPico = -4;
inline constexpr CurrencyUnit CuFemto = -5;
inline constexpr CurrencyUnit CuAto = -6;

inline constexpr int64_t cuUnitBase = 1000;
inline constexpr int cuUnitBaseExp = 3;
inline constexpr int cuMaxInt64Exp = 18;
inline constexpr int64_t cuMaxInt64Divisor = 1000000000000000000;
inline constexpr int cuCount = 13;
inline constexpr int cuUnitPos = 6;
inline constexpr CurrencyUnit cuSmallest = -6;
inline constexpr CurrencyUnit cuBiggest = 6;
inline constexpr uint64_t MinCurrencySize = 2;

class Currency;

// The mantissa, exponent and debug split of an amount.
struct CurrencyNormal;

// The GMP integer of an amount too large for 128 bits (defined in currency.cpp).
struct CurrencyBig;
struct CurrencyBigDelete {
  void operator()(CurrencyBig* p) const noexcept;
};

class Currency {
 public:
  Currency() = default;
  Currency(const Currency& o);
  Currency(Currency&& o) noexcept = default;
  Currency& operator=(const Currency& o);
  Currency& operator=(Currency&& o) noexcept = default;
  ~Currency() = default;

  // Setting.
  Currency& Set(const Currency& x);
  // Decimal base units with an optional sign; "fail to set string" otherwise.
  Error SetString(std::string_view s);

  // Reading.
  double Float64() const;
  uint64_t Integer() const;
  int Sign() const;
  int Cmp_0() const { return Sign(); }
  int Cmp(const Currency& x) const;
  bool Equal(const Currency& x) const { return Cmp(x) == 0; }
  bool NotEqual(const Currency& x) const { return Cmp(x) != 0; }
  friend bool operator==(const Currency& a, const Currency& b) { return a.Equal(b); }

  // Arithmetic; division is Euclidean (the remainder is never negative).
  Currency Add(const Currency& x) const;
  Currency Sub(const Currency& x) const;
  Currency MulI64(int64_t x) const;
  Currency DivI64(int64_t x) const;
  Currency DivModI64(int64_t x, Currency& mod) const;
  int64_t Div(const Currency& x) const;
  Currency& Add_Set(const Currency& x);
  Currency& Sub_Set(const Currency& x);
  Currency& MulI64_Set(int64_t x);
  Currency& DivI64_Set(int64_t x);

  // The magnitude in base units, big-endian without leading zero bytes (no
  // bytes for zero); Sign() gives the sign.
  Bytes MagnitudeBytes() const;

  // Text forms. String is the decimal integer of base units, so log
  // formats print an amount with %d as with %v.
  static constexpr bool kFormatsAsInteger = true;
  std::string String() const;
  // Base units in lower-case hexadecimal digits, '-' in front when negative
  // ("0" for zero).
  std::string HexString() const;
  std::string DebugStringSimple() const;
  std::string MarshalJSON() const;
  // Removes '"'; "null" leaves the amount unchanged; otherwise a decimal
  // integer with an optional sign.
  Error UnmarshalJSON(std::string_view data);

  // Wire form.
  Error Writev(Writer& w) const { return Write(w); }
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);

  // Logs "bigInt:%v, nh:%v, nl:%v, e:%v, %s" with the message built from
  // format and args (category 0x10, level 1).
  template <class... A>
  void Log(std::string_view format, const A&... args) const {
    logLine(util::strfmt::Sprintf(format, args...));
  }

  // The mantissa, exponent and debug split (see CurrencyNormal).
  CurrencyNormal normalize() const;
  void dbgNormalize();

  CurrencyUnit dbgE = 0;
  int64_t dbgNH = 0;
  int64_t dbgNL = 0;

 private:
  friend Currency MakeCurrency(int64_t x, CurrencyUnit unit);
  friend Currency CurrencyFromI64(int64_t x);
  friend Currency CurrencyFromU64(uint64_t x);
  friend struct CurrencyRep;

  void logLine(const std::string& msg) const;
  // normalize() without the debug split.
  CurrencyNormal normalizeMantissa() const;
  void after() {
    if (TF_NORMALIZE_CURRENCY) dbgNormalize();
  }

  __int128 s_ = 0;                  // the value while big_ is empty
  std::unique_ptr<CurrencyBig, CurrencyBigDelete> big_;  // the value when it does not fit s_
};

struct CurrencyNormal {
  Currency m;  // mantissa with the amount's sign
  int e = 0;   // exponent in powers of 1000 coins (may exceed 6)
  int64_t nh = 0;
  int64_t nl = 0;
};

Currency MakeCurrency(int64_t x, CurrencyUnit unit);
Currency CurrencyFromI64(int64_t x);
Currency CurrencyFromU64(uint64_t x);
// The amount of magnitude b (big-endian base units, any length, leading zero
// bytes allowed), negated when negative is set.
Currency CurrencyFromMagnitude(ByteView b, bool negative = false);

// Entry i is 10^(18 + 3(i - 6)) base units, i = 0..12.
const Currency& unitFactor(int index);

}  // namespace qc::types::core
