/*
 * Converts between GMP integers and big-endian bytes, with the fixed-width form built on the
 * minimal one and temporary copies wiped.
 */
#include "crypto/bigint.h"

#include <sodium.h>

#include <algorithm>

namespace qc::crypto {

BigInt BigFromBytes(std::span<const uint8_t> b) {
  BigInt r;
  if (!b.empty()) mpz_import(r.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return r;
}

BigInt BigFromHex(const char* hex) { return BigInt(hex, 16); }

size_t BigByteLen(const BigInt& v) {
  // GMP reports one digit for zero, which would give one byte instead of none.
  if (mpz_sgn(v.get_mpz_t()) == 0) return 0;
  return (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
}

std::vector<uint8_t> BigBytes(const BigInt& v) {
  std::vector<uint8_t> out(BigByteLen(v));
  if (!out.empty()) {
    size_t n = 0;
    mpz_export(out.data(), &n, 1, 1, 1, 0, v.get_mpz_t());
  }
  return out;
}

void BigPutFixed(const BigInt& v, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  size_t len = BigByteLen(v);
  if (len == 0) return;
  if (len <= out.size()) {
    size_t n = 0;
    mpz_export(out.data() + (out.size() - len), &n, 1, 1, 1, 0, v.get_mpz_t());
    return;
  }
  // Too wide for the buffer: the whole value is exported and its tail copied, so 123456789a into
  // four bytes gives 3456789a. The temporary holds the dropped bytes too, hence the wipe.
  std::vector<uint8_t> full = BigBytes(v);
  std::copy(full.end() - static_cast<ptrdiff_t>(out.size()), full.end(), out.begin());
  Wipe(full);
}

std::vector<uint8_t> BigFixed(const BigInt& v, size_t len) {
  std::vector<uint8_t> out(len);
  BigPutFixed(v, out);
  return out;
}

BigInt BigMod(const BigInt& v, const BigInt& m) {
  BigInt r;
  mpz_mod(r.get_mpz_t(), v.get_mpz_t(), m.get_mpz_t());
  return r;
}

void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

}  // namespace qc::crypto
