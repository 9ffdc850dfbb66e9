// Arbitrary-precision integers (GMP) and their byte forms, shared by the
// curve code of the node's cryptography.
//
// Two encodings are used and are not interchangeable: minimal big-endian
// (no leading zero bytes; zero is the empty string) and fixed-width
// big-endian (right-aligned, left-filled with zero bytes; only the low bytes
// of a wider value are kept). Negative values are encoded by magnitude.
// Pure functions; safe on any thread.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qc::crypto {

using BigInt = mpz_class;

// The big-endian number in b (any length; empty is 0).
BigInt BigFromBytes(std::span<const uint8_t> b);
// A big integer from hexadecimal digits (used for curve constants).
BigInt BigFromHex(const char* hex);
// Minimal big-endian bytes of |v|.
std::vector<uint8_t> BigBytes(const BigInt& v);
// Number of bytes of the minimal big-endian form of |v|.
size_t BigByteLen(const BigInt& v);
// |v| as out.size() bytes big-endian, left-filled with zeros; higher bytes dropped.
void BigPutFixed(const BigInt& v, std::span<uint8_t> out);
// The same into a new buffer of len bytes.
std::vector<uint8_t> BigFixed(const BigInt& v, size_t len);
// v mod m in [0, m) for any sign of v.
BigInt BigMod(const BigInt& v, const BigInt& m);

// Overwrites a buffer with zero bytes in a way the compiler keeps.
void Wipe(std::span<uint8_t> b);

}  // namespace qc::crypto
