/*
 * Converts GMP integers to and from big-endian bytes and 64-bit words, and supplies the bounds,
 * power and wrap-around helpers. The byte conversions work on the magnitude, so a sign is lost on
 * the way out. Output sizes are derived from BitLen rounded up to whole bytes, which makes zero a
 * case of no bytes.
 */
#include "vmengine/evmengine/evm/common/math/big.h"

namespace qc::vmengine::evmengine::evm::common::math {

std::vector<uint8_t> BigBytes(const BigInt& x) {
  size_t n = (BitLen(x) + 7) / 8;
  std::vector<uint8_t> out(n);
  if (n) mpz_export(out.data(), nullptr, 1, 1, 1, 0, x.get_mpz_t());
  return out;
}

void BigFillBytes(const BigInt& x, std::span<uint8_t> out) {
  size_t n = (BitLen(x) + 7) / 8;
  std::fill(out.begin(), out.end(), 0);
  if (n == 0) return;
  if (n > out.size()) {
    // Keep the low bytes.
    std::vector<uint8_t> all = BigBytes(x);
    // 0x010203 written into two bytes leaves 02 03.
    std::copy(all.end() - out.size(), all.end(), out.begin());
    return;
  }
  // The offset aligns the number to the right: 1 in a 32-byte span lands at index 31.
  mpz_export(out.data() + (out.size() - n), nullptr, 1, 1, 1, 0, x.get_mpz_t());
}

BigInt BigFromBytes(std::span<const uint8_t> b) {
  BigInt r;
  if (!b.empty()) mpz_import(r.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return r;
}

BigInt BigFromU64(uint64_t v) {
  BigInt r;
  mpz_import(r.get_mpz_t(), 1, 1, sizeof(v), 0, 0, &v);
  return r;
}

uint64_t BigLow64(const BigInt& x) {
  uint64_t v = 0;
  size_t n = mpz_size(x.get_mpz_t());
  if (n == 0) return 0;
  v = mpz_getlimbn(x.get_mpz_t(), 0);
  return v;
}

std::string BigDec(const BigInt& x) { return x.get_str(10); }

namespace {
BigInt Pow2(unsigned long k) {
  BigInt r;
  mpz_ui_pow_ui(r.get_mpz_t(), 2, k);
  return r;
}
// These are initialised from top to bottom, and later ones are computed from earlier ones, so the
// order matters.
const BigInt tt256 = Pow2(256);
const BigInt tt256m1 = tt256 - 1;
const BigInt tt63 = Pow2(63);
const BigInt maxBig256 = tt256m1;
const BigInt maxBig63 = tt63 - 1;
}  // namespace

const BigInt& MaxBig256() { return maxBig256; }
const BigInt& MaxBig63() { return maxBig63; }

BigInt BigPow(int64_t a, int64_t b) {
  BigInt r = 1;
  // Returning here also keeps a negative exponent from turning into a huge unsigned one.
  if (b <= 0) return r;
  BigInt base = BigInt(static_cast<long>(a));
  mpz_pow_ui(r.get_mpz_t(), base.get_mpz_t(), static_cast<unsigned long>(b));
  return r;
}

// The result refers to one of the arguments and must not outlive it.
const BigInt& BigMax(const BigInt& x, const BigInt& y) { return x < y ? y : x; }
const BigInt& BigMin(const BigInt& x, const BigInt& y) { return x > y ? y : x; }

BigInt& U256(BigInt& x) {
  // The floor remainder is never negative, so -1 becomes 2^256 - 1; a truncating remainder would
  // keep the sign.
  mpz_fdiv_r_2exp(x.get_mpz_t(), x.get_mpz_t(), 256);
  return x;
}

std::vector<uint8_t> PaddedBigBytes(const BigInt& x, size_t n) {
  // Below this test the number fits in n bytes. 256 has 9 bits, and 9 / 8 = 1, so for n = 1 it
  // goes out whole as two bytes.
  if (BitLen(x) / 8 >= n) return BigBytes(x);
  std::vector<uint8_t> out(n);
  BigFillBytes(x, out);
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::common::math
