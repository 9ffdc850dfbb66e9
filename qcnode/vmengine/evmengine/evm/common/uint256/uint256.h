// A 256-bit unsigned integer for EVM words: four 64-bit limbs, least
// significant first, with the EVM's arithmetic (wrapping modulo 2^256,
// division by zero gives zero, signed variants on two's complement).
// A plain value type; no allocation; safe to copy between threads. The
// word operations of the interpreter's opcode path are defined here, inline;
// division, modular arithmetic and conversions live in the .cpp file.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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
  // From exactly 32 big-endian bytes.
  [[gnu::always_inline]] static Int FromBytes32(const uint8_t* p) {
    return Int(loadBE64(p + 24), loadBE64(p + 16), loadBE64(p + 8), loadBE64(p));
  }
  // From a big integer: nullopt-like flag `overflow` when it does not fit in 256 bits (or is negative).
  static Int FromBig(const math::BigInt& b, bool* overflow = nullptr);
  // From hex text with or without "0x"; false on bad text or overflow.
  static bool FromHex(std::string_view s, Int& out);

  std::array<uint8_t, 32> Bytes32() const;
  [[gnu::always_inline]] void WriteBytes32(uint8_t* out) const {
    storeBE64(out, w[3]);
    storeBE64(out + 8, w[2]);
    storeBE64(out + 16, w[1]);
    storeBE64(out + 24, w[0]);
  }
  math::BigInt ToBig() const;
  std::string Hex() const;  // "0x" and minimal lowercase digits, "0x0" for zero
  std::string Dec() const;

  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool IsUint64() const { return (w[1] | w[2] | w[3]) == 0; }
  uint64_t Uint64() const { return w[0]; }
  bool Sign() const { return (w[3] >> 63) != 0; }  // true when negative as two's complement
  int BitLen() const;
  int ByteLen() const { return (BitLen() + 7) / 8; }

  // Limb by limb (the defaulted form compares the arrays with a call of memcmp).
  friend bool operator==(const Int& a, const Int& b) {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
  }
  // The order from the borrow of a - b: no branch on which limb differs.
  friend bool operator<(const Int& a, const Int& b) { return SubOverflow(a, b).second; }
  friend bool operator>(const Int& a, const Int& b) { return b < a; }
  friend bool operator<=(const Int& a, const Int& b) { return !(b < a); }
  friend bool operator>=(const Int& a, const Int& b) { return !(a < b); }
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
  // The low 256 bits of the product: ten limb products, no full 512-bit result.
  friend Int operator*(const Int& a, const Int& b) {
    Int r;
    u128 p = static_cast<u128>(a.w[0]) * b.w[0];
    r.w[0] = static_cast<uint64_t>(p);
    uint64_t c = static_cast<uint64_t>(p >> 64);
    // Column 1.
    u128 s1 = static_cast<u128>(a.w[0]) * b.w[1] + c;
    u128 t = static_cast<u128>(a.w[1]) * b.w[0] + static_cast<uint64_t>(s1);
    r.w[1] = static_cast<uint64_t>(t);
    // Column 2 collects the carries of column 1.
    u128 s2 = static_cast<u128>(a.w[0]) * b.w[2] + static_cast<uint64_t>(s1 >> 64);
    s2 += static_cast<uint64_t>(t >> 64);
    u128 s2b = static_cast<u128>(a.w[1]) * b.w[1] + static_cast<uint64_t>(s2);
    u128 s2c = static_cast<u128>(a.w[2]) * b.w[0] + static_cast<uint64_t>(s2b);
    r.w[2] = static_cast<uint64_t>(s2c);
    // Column 3 only needs its low limb.
    uint64_t hi = static_cast<uint64_t>(s2 >> 64) + static_cast<uint64_t>(s2b >> 64) + static_cast<uint64_t>(s2c >> 64);
    r.w[3] = hi + a.w[0] * b.w[3] + a.w[1] * b.w[2] + a.w[2] * b.w[1] + a.w[3] * b.w[0];
    return r;
  }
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

  static std::pair<Int, bool> AddOverflow(const Int& a, const Int& b) {
    Int r;
    bool c = addCarry(a.w[0], b.w[0], false, r.w[0]);
    c = addCarry(a.w[1], b.w[1], c, r.w[1]);
    c = addCarry(a.w[2], b.w[2], c, r.w[2]);
    c = addCarry(a.w[3], b.w[3], c, r.w[3]);
    return {r, c};
  }
  static std::pair<Int, bool> SubOverflow(const Int& a, const Int& b) {
    Int r;
    bool c = subBorrow(a.w[0], b.w[0], false, r.w[0]);
    c = subBorrow(a.w[1], b.w[1], c, r.w[1]);
    c = subBorrow(a.w[2], b.w[2], c, r.w[2]);
    c = subBorrow(a.w[3], b.w[3], c, r.w[3]);
    return {r, c};
  }
  static std::pair<Int, bool> MulOverflow(const Int& a, const Int& b);
  static Int Div(const Int& a, const Int& b);   // 0 when b is 0
  static Int Mod(const Int& a, const Int& b);   // 0 when b is 0
  static Int SDiv(const Int& a, const Int& b);  // signed, truncating; 0 when b is 0
  static Int SMod(const Int& a, const Int& b);  // sign of a; 0 when b is 0
  static Int AddMod(const Int& a, const Int& b, const Int& m);  // exact (a+b) mod m; 0 when m is 0
  static Int MulMod(const Int& a, const Int& b, const Int& m);  // exact (a*b) mod m; 0 when m is 0
  static Int Exp(const Int& base, const Int& exponent);         // modulo 2^256
  // EVM SIGNEXTEND: the bit 8*byteIndex+7 copied into every higher bit.
  // The limbs are chosen by comparison (no stores at a computed index, so
  // the result stays in registers).
  static Int SignExtend(const Int& byteIndex, const Int& x) {
    if (!byteIndex.IsUint64() || byteIndex.w[0] >= 31) return x;
    const unsigned bit = static_cast<unsigned>(byteIndex.w[0]) * 8 + 7;
    const unsigned limb = bit / 64, up = 63 - bit % 64;
    // Arithmetic shift of the limb moved to the top extends its sign bit.
    const uint64_t top = static_cast<uint64_t>(static_cast<int64_t>(x.w[limb] << up) >> up);
    const uint64_t fill = static_cast<uint64_t>(static_cast<int64_t>(top) >> 63);
    auto pick = [&](unsigned i) { return i < limb ? x.w[i] : (i == limb ? top : fill); };
    return {pick(0), pick(1), pick(2), pick(3)};
  }
  // EVM BYTE: byte index from the most significant.
  static Int Byte(const Int& index, const Int& x) {
    if (!index.IsUint64() || index.w[0] >= 32) return Int();
    const unsigned pos = 31 - static_cast<unsigned>(index.w[0]);  // significance from the low end
    return Int((x.w[pos / 8] >> (8 * (pos % 8))) & 0xff);
  }
  // The shifts move whole limbs first, then bits; each limb takes the bits
  // shifted out of its neighbour (a shift by 64 would be undefined, so that
  // part is shifted in two steps and comes out zero for a whole-limb shift).
  // n >= 256 gives 0.
  static Int Shl(const Int& a, unsigned n) {
    if (n >= 256) return Int();
    uint64_t x0 = a.w[0], x1 = a.w[1], x2 = a.w[2], x3 = a.w[3];
    switch (n / 64) {
      case 3:
        x3 = x0;
        x2 = x1 = x0 = 0;
        break;
      case 2:
        x3 = x1;
        x2 = x0;
        x1 = x0 = 0;
        break;
      case 1:
        x3 = x2;
        x2 = x1;
        x1 = x0;
        x0 = 0;
        break;
      default:
        break;
    }
    const unsigned bits = n % 64, back = 63 - bits;
    return {x0 << bits, (x1 << bits) | (x0 >> 1 >> back), (x2 << bits) | (x1 >> 1 >> back),
            (x3 << bits) | (x2 >> 1 >> back)};
  }
  static Int Shr(const Int& a, unsigned n) {
    if (n >= 256) return Int();
    return shiftRight(a, n, 0);
  }
  // Arithmetic shift: the vacated bits take the sign.
  static Int Sar(const Int& a, unsigned n) {
    const uint64_t fill = a.Sign() ? ~uint64_t(0) : 0;
    if (n >= 256) return Int(fill, fill, fill, fill);
    return shiftRight(a, n, fill);
  }
  // Quotient and remainder together.
  static void DivMod(const Int& a, const Int& b, Int& q, Int& r);

  static uint64_t loadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  static void storeBE64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }

 private:
  // a >> n (n < 256) with the vacated bits taken from fill (0 or all ones).
  static Int shiftRight(const Int& a, unsigned n, uint64_t fill) {
    uint64_t x0 = a.w[0], x1 = a.w[1], x2 = a.w[2], x3 = a.w[3];
    switch (n / 64) {
      case 3:
        x0 = x3;
        x1 = x2 = x3 = fill;
        break;
      case 2:
        x0 = x2;
        x1 = x3;
        x2 = x3 = fill;
        break;
      case 1:
        x0 = x1;
        x1 = x2;
        x2 = x3;
        x3 = fill;
        break;
      default:
        break;
    }
    const unsigned bits = n % 64, back = 63 - bits;
    return {(x0 >> bits) | (x1 << 1 << back), (x1 >> bits) | (x2 << 1 << back), (x2 >> bits) | (x3 << 1 << back),
            (x3 >> bits) | (fill << 1 << back)};
  }
  // One limb of a sum (kSub false) or difference (kSub true) with the carry
  // or borrow in and out. The compilers' carry built-ins make a chain of
  // these one add/adc (sub/sbb) each; the portable form costs two overflow
  // checks and an or per limb.
  template <bool kSub>
  static bool carryLimb(uint64_t a, uint64_t b, bool cin, uint64_t& out) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    unsigned long long o;
    const bool c = kSub ? __builtin_ia32_sbb_u64(cin, a, b, &o) : __builtin_ia32_addcarryx_u64(cin, a, b, &o);
    out = o;
    return c;
#elif defined(__clang__)
    unsigned long long c;
    out = kSub ? __builtin_subcll(a, b, cin, &c) : __builtin_addcll(a, b, cin, &c);
    return c != 0;
#else
    uint64_t s;
    const auto step = [](uint64_t x, uint64_t y, uint64_t& r) {
      return kSub ? __builtin_sub_overflow(x, y, &r) : __builtin_add_overflow(x, y, &r);
    };
    const bool c1 = step(a, b, s);
    const bool c2 = step(s, static_cast<uint64_t>(cin), out);
    return c1 | c2;
#endif
  }
  static bool addCarry(uint64_t a, uint64_t b, bool cin, uint64_t& out) { return carryLimb<false>(a, b, cin, out); }
  static bool subBorrow(uint64_t a, uint64_t b, bool bin, uint64_t& out) { return carryLimb<true>(a, b, bin, out); }
};

}  // namespace qc::vmengine::evmengine::evm::common::uint256
