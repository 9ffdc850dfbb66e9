// A 256-bit unsigned integer for EVM words: four 64-bit limbs, least
// significant first, with the EVM's arithmetic (wrapping modulo 2^256,
// division by zero gives zero, signed variants on two's complement).
// A plain value type; no allocation; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "vmengine/evmengine/evm/common/math/big.h"

namespace qc::vmengine::evmengine::evm::common::uint256 {

class Int {
 public:
  using u128 = unsigned __int128;

  constexpr Int() = default;
  constexpr explicit Int(uint64_t v) : w{v, 0, 0, 0} {}
  constexpr Int(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) : w{w0, w1, w2, w3} {}

  // Limb i (0 least significant).
  std::array<uint64_t, 4> w{0, 0, 0, 0};

  static Int FromBytes(std::span<const uint8_t> b);  // big-endian, the last 32 bytes of a longer input
  // From a big integer: nullopt-like flag `overflow` when it does not fit in 256 bits (or is negative).
  static Int FromBig(const math::BigInt& b, bool* overflow = nullptr);
  // From hex text with or without "0x"; false on bad text or overflow.
  static bool FromHex(std::string_view s, Int& out);

  std::array<uint8_t, 32> Bytes32() const;
  void WriteBytes32(uint8_t* out) const;
  math::BigInt ToBig() const;
  std::string Hex() const;  // "0x" and minimal lowercase digits, "0x0" for zero
  std::string Dec() const;

  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool IsUint64() const { return (w[1] | w[2] | w[3]) == 0; }
  uint64_t Uint64() const { return w[0]; }
  bool Sign() const { return (w[3] >> 63) != 0; }  // true when negative as two's complement
  int BitLen() const;
  int ByteLen() const { return (BitLen() + 7) / 8; }

  friend bool operator==(const Int& a, const Int& b) = default;
  friend bool operator<(const Int& a, const Int& b) { return Cmp(a, b) < 0; }
  friend bool operator>(const Int& a, const Int& b) { return Cmp(a, b) > 0; }
  friend bool operator<=(const Int& a, const Int& b) { return Cmp(a, b) <= 0; }
  friend bool operator>=(const Int& a, const Int& b) { return Cmp(a, b) >= 0; }
  static int Cmp(const Int& a, const Int& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    }
    return 0;
  }
  // Signed comparison (two's complement).
  static int SCmp(const Int& a, const Int& b) {
    bool sa = a.Sign(), sb = b.Sign();
    if (sa != sb) return sa ? -1 : 1;
    return Cmp(a, b);
  }

  friend Int operator+(const Int& a, const Int& b) { return AddOverflow(a, b).first; }
  friend Int operator-(const Int& a, const Int& b) { return SubOverflow(a, b).first; }
  friend Int operator*(const Int& a, const Int& b);
  friend Int operator/(const Int& a, const Int& b) { return Div(a, b); }
  friend Int operator%(const Int& a, const Int& b) { return Mod(a, b); }
  friend Int operator&(const Int& a, const Int& b) {
    return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
  }
  friend Int operator|(const Int& a, const Int& b) {
    return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
  }
  friend Int operator^(const Int& a, const Int& b) {
    return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
  }
  Int operator~() const { return {~w[0], ~w[1], ~w[2], ~w[3]}; }
  Int operator-() const { return Int() - *this; }
  friend Int operator<<(const Int& a, unsigned n) { return Shl(a, n); }
  friend Int operator>>(const Int& a, unsigned n) { return Shr(a, n); }

  static std::pair<Int, bool> AddOverflow(const Int& a, const Int& b);
  static std::pair<Int, bool> SubOverflow(const Int& a, const Int& b);
  static std::pair<Int, bool> MulOverflow(const Int& a, const Int& b);
  static Int Div(const Int& a, const Int& b);   // 0 when b is 0
  static Int Mod(const Int& a, const Int& b);   // 0 when b is 0
  static Int SDiv(const Int& a, const Int& b);  // signed, truncating; 0 when b is 0
  static Int SMod(const Int& a, const Int& b);  // sign of a; 0 when b is 0
  static Int AddMod(const Int& a, const Int& b, const Int& m);  // exact (a+b) mod m; 0 when m is 0
  static Int MulMod(const Int& a, const Int& b, const Int& m);  // exact (a*b) mod m; 0 when m is 0
  static Int Exp(const Int& base, const Int& exponent);         // modulo 2^256
  static Int SignExtend(const Int& byteIndex, const Int& x);    // EVM SIGNEXTEND
  static Int Byte(const Int& index, const Int& x);               // EVM BYTE: byte index from the most significant
  static Int Shl(const Int& a, unsigned n);                      // n >= 256 gives 0
  static Int Shr(const Int& a, unsigned n);
  static Int Sar(const Int& a, unsigned n);                      // arithmetic shift
  // Quotient and remainder together.
  static void DivMod(const Int& a, const Int& b, Int& q, Int& r);
};

}  // namespace qc::vmengine::evmengine::evm::common::uint256
