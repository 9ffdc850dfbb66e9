// Arbitrary-precision integers of the EVM packages (GMP), with the few helpers
// the codecs need: bit length, big-endian magnitude bytes and construction
// from them. `BigInt` is a value type; "may be absent" fields hold
// std::optional<BigInt>. Not shared between threads while being changed.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qc::vmengine::evmengine::evm::common::math {

using BigInt = mpz_class;

// Number of bits of the magnitude; 0 for zero.
inline size_t BitLen(const BigInt& x) { return mpz_sgn(x.get_mpz_t()) == 0 ? 0 : mpz_sizeinbase(x.get_mpz_t(), 2); }
inline int Sign(const BigInt& x) { return mpz_sgn(x.get_mpz_t()); }

// Minimal big-endian bytes of the magnitude (no bytes for zero).
std::vector<uint8_t> BigBytes(const BigInt& x);
// Writes the magnitude big-endian into the end of out (zero-filled in front);
// the magnitude must fit.
void BigFillBytes(const BigInt& x, std::span<uint8_t> out);
// The unsigned big-endian number of b.
BigInt BigFromBytes(std::span<const uint8_t> b);
BigInt BigFromU64(uint64_t v);
// Low 64 bits of the magnitude.
uint64_t BigLow64(const BigInt& x);
// Decimal text.
std::string BigDec(const BigInt& x);

// MaxBig256 = 2^256 - 1, MaxBig63 = 2^63 - 1.
const BigInt& MaxBig256();
const BigInt& MaxBig63();

// a to the power b; b <= 0 gives 1.
BigInt BigPow(int64_t a, int64_t b);
// The larger/smaller argument (the first on a tie), by reference.
const BigInt& BigMax(const BigInt& x, const BigInt& y);
const BigInt& BigMin(const BigInt& x, const BigInt& y);
// x = x AND (2^256-1) (two's complement for negative x), in place.
BigInt& U256(BigInt& x);
// Big-endian magnitude bytes, at least n of them.
std::vector<uint8_t> PaddedBigBytes(const BigInt& x, size_t n);

struct SafeResult {
  uint64_t value;
  bool overflow;
};
inline SafeResult SafeAdd(uint64_t x, uint64_t y) {
  uint64_t s = x + y;
  return {s, s < x};
}
inline SafeResult SafeMul(uint64_t x, uint64_t y) {
  unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return {static_cast<uint64_t>(p), (p >> 64) != 0};
}

}  // namespace qc::vmengine::evmengine::evm::common::math
