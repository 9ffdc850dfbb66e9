// Kyber512, the key encapsulation mechanism of the CRYSTALS-Kyber round-3
// submission (not ML-KEM, whose values differ), in its standard packed byte
// forms: public key 800 bytes, secret key 1632 bytes, ciphertext 768 bytes,
// shared key 32 bytes.
//
// GenerateKeyPair and Encapsulate take their randomness (the 32-byte seeds d
// and z, the 32-byte message m) from the reader they are given; the Seeded
// forms take those seeds directly (known-answer tests). Decapsulation never
// fails on a well-sized ciphertext: a ciphertext that does not re-encrypt to
// itself gives the implicit-rejection key derived from z (constant time).
// Inputs of a wrong size are refused with an error.
//
// Pure functions over their arguments; secrets on the stack are wiped before
// return. Safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::kyber512 {

inline constexpr size_t PublicKeySize = 800;
inline constexpr size_t SecretKeySize = 1632;
inline constexpr size_t CiphertextSize = 768;
inline constexpr size_t SharedKeySize = 32;
inline constexpr size_t SeedSize = 32;

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using SharedKey = std::array<uint8_t, SharedKeySize>;

struct KeyPair {
  Bytes pk;  // 800 bytes
  Bytes sk;  // 1632 bytes: s, pk, SHA3-256(pk), z
};

struct Encapsulation {
  Bytes ct;      // 768 bytes
  SharedKey ss;  // 32 bytes
};

// A key pair from d (the key-generation seed) and z (the rejection value),
// 32 bytes each.
KeyPair GenerateKeyPairSeeded(ByteView d, ByteView z);
// A key pair whose seeds are read from rnd (d first, then z).
Result<KeyPair> GenerateKeyPair(rand::IReader& rnd);

// Encapsulation to pk with the message m (32 bytes). "invalid public key
// size" for a pk that is not 800 bytes, "invalid message size" for an m that
// is not 32 bytes.
Result<Encapsulation> EncapsulateSeeded(ByteView pk, ByteView m);
// Encapsulation with m read from rnd.
Result<Encapsulation> Encapsulate(ByteView pk, rand::IReader& rnd);

// The shared key of ct under sk. "invalid ciphertext size" / "invalid secret
// key size" for inputs of the wrong size.
Result<SharedKey> Decapsulate(ByteView ct, ByteView sk);

namespace detail {
// The division by the modulus that the roundings use (tests check it).
uint32_t DivQForTest(uint32_t x);
}  // namespace detail

}  // namespace qc::crypto::kyber512
