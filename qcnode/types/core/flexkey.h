// Flexible keys and signatures: one algorithm byte followed by key or
// signature bytes whose count follows from the algorithm (0 is the blank
// value with no bytes), and the one dispatch through which the node makes
// keys, signs, verifies and runs VRFs over every key algorithm.
//
// Sizes (public key / secret key / signature, bytes):
//   1 Ed25519 32/64/64, 2 Falcon-1024 1793/8193/1330,
//   3 Falcon-1024 + Ed25519 1825/8257/1394 (the Falcon part first),
//   4 Dilithium 1760/3856/3366, 5 EC-Schnorr on secp256k1 33/32/64.
//
// Three encodings of a value: the byte form (ToBytes: the algorithm byte and
// exactly the table's count of bytes), the wire form (Write/Read: the same
// bytes through the codec) and the text form (checksummed base32 of the byte
// form for keys, unpadded base64 for signatures; JSON holds it as a string).
//
// FlexSecretKey has text and JSON forms because key files and tools need
// them; it has no String() on purpose, so it cannot be printed with %v, and
// records holding one must never be logged.
//
// Signing takes its randomness from crypto/grand's GetReader, which is the
// secure reader in release builds. Plain values; the functions keep no state
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/rand/rand.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::types::inline core {

using KeyAlgorithm = uint8_t;

inline constexpr KeyAlgorithm KeyAlgorithm_None = 0;
inline constexpr KeyAlgorithm KeyAlgorithm_Ed25519 = 1;
inline constexpr KeyAlgorithm KeyAlgorithm_Falcon = 2;
inline constexpr KeyAlgorithm KeyAlgorithm_FalconEd25519 = 3;
inline constexpr KeyAlgorithm KeyAlgorithm_Dilithium = 4;
inline constexpr KeyAlgorithm KeyAlgorithm_EcSchnorr = 5;

// Sizes in bytes of public key, secret key and signature; 0 for 0 and 6..255.
int GetPublicKeySize(KeyAlgorithm alg);
int GetSecretKeySize(KeyAlgorithm alg);
int GetSignatureSize(KeyAlgorithm alg);

// "ED25519", "FALCON", "FALCON+ED25519", "DILITHIUM", "ECSCHNORR"; the shared
// error 22 ("invalid key algorithm") for any other value.
Result<std::string> GetKeyAlgorithmName(KeyAlgorithm alg);

struct FlexPublicKey;
struct FlexSecretKey;
struct FlexSignature;

namespace detail {

// What tells the three flexible types apart: their size column, their text
// form and the error of a missing value's JSON.
struct FlexPublicTraits {
  static int size(KeyAlgorithm alg) { return GetPublicKeySize(alg); }
  static std::string encode(ByteView b);
  static Result<Bytes> decode(std::string_view s);
  static constexpr const char* nilText = "nil";
};
struct FlexSecretTraits {
  static int size(KeyAlgorithm alg) { return GetSecretKeySize(alg); }
  static std::string encode(ByteView b);
  static Result<Bytes> decode(std::string_view s);
  static constexpr const char* nilText = "nil";
};
struct FlexSignatureTraits {
  static int size(KeyAlgorithm alg) { return GetSignatureSize(alg); }
  static std::string encode(ByteView b);
  static Result<Bytes> decode(std::string_view s);
  static constexpr const char* nilText = "nil ";
};

// The fields and value operations shared by the three types (D is the type).
template <class D, class Traits>
struct FlexValue {
  KeyAlgorithm alg = 0;
  Bytes v;

  // The algorithm byte followed by exactly the table's count of bytes of v
  // (a shorter v is completed with zero bytes).
  Bytes ToBytes() const;
  KeyAlgorithm AlgType() const { return alg; }
  // 1 + the table's size for the algorithm.
  int Size() const { return 1 + Traits::size(alg); }
  // False when b is missing or the algorithms differ; else v byte-equal.
  bool Equal(const D* b) const { return b != nullptr && alg == b->alg && v == b->v; }
  bool Equal(const D& b) const { return Equal(&b); }
  bool operator==(const FlexValue& b) const { return alg == b.alg && v == b.v; }

  Error Write(Writer& w) const;
  Error Writev(Writer& w) const { return Write(w); }
  // The algorithm byte, then the table's count of bytes; algorithm 0 gives
  // the blank value (no bytes of an earlier value stay). On error the value
  // is left unchanged.
  Error Read(ByteReader& r);

  std::string EncodeToString() const;
  // Bytes after the value are ignored; on error the value is left unchanged.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
  // A missing value fails with "nil" (keys) or "nil " (signatures).
  static Result<std::string> MarshalJSON(const D* d) {
    if (!d) return Error::Text(Traits::nilText);
    return d->MarshalJSON();
  }
  // Every '"' is removed, then DecodeFromString.
  Error UnmarshalJSON(std::string_view data);
};

}  // namespace detail

struct FlexPublicKey : detail::FlexValue<FlexPublicKey, detail::FlexPublicTraits> {
  // False for different algorithms, else Verify of the algorithm.
  bool Verify(ByteView msg, const FlexSignature& sig) const;
  bool VerifyVRF(ByteView vrfHash, ByteView proof, ByteView seed) const;
};

struct FlexSecretKey : detail::FlexValue<FlexSecretKey, detail::FlexSecretTraits> {
  // The signature of the key's algorithm over msg.
  Result<FlexSignature> Sign(ByteView msg) const;
  // A missing key fails with "ERROR: sk is nil".
  static Result<FlexSignature> Sign(const FlexSecretKey* sk, ByteView msg);
  // (output, proof); both empty when the algorithms differ or proving fails.
  std::pair<Bytes, Bytes> GenerateVRF(const FlexPublicKey& pk, ByteView seed) const;
  // Overwrites the key bytes with zeros and empties them.
  void Wipe();
};

struct FlexSignature : detail::FlexValue<FlexSignature, detail::FlexSignatureTraits> {};

// The blank values: algorithm 0 with no bytes ("absent").
inline const FlexPublicKey BlankNPublicKey{};
inline const FlexSignature BlankNSign{};

// From a byte form: "empty bytes" for no bytes; algorithm byte 0 gives the
// blank value; otherwise at least 1 + size bytes ("invalid public key size",
// the same text for all three) of which bytes 1..size are copied. Algorithms
// 6..255 give a value with no bytes.
Result<FlexPublicKey> FlexPublicKeyFromBytes(ByteView b);
Result<FlexSecretKey> FlexSecretKeyFromBytes(ByteView b);
Result<FlexSignature> FlexSignatureFromBytes(ByteView b);

// ---- operations of an algorithm ----

struct KeyPairBytes {
  Bytes p;  // public key
  Bytes s;  // secret key
};

// A key pair from rnd (null: the algorithm's default secure source).
// "ERROR: GenerateKeyPair(), invalid key algorithm." outside 1..5.
Result<KeyPairBytes> GenerateKeyPair(KeyAlgorithm alg, crypto::rand::IReader* rnd);
// "ERROR: msk is nil" for an empty key, "ERROR: Sign(), invalid key
// algorithm." outside 1..5; a key of another length than the table's is
// refused with "invalid secret key size".
Result<Bytes> Sign(KeyAlgorithm alg, ByteView sk, ByteView msg);
// Never fails: any mismatch answers false. For algorithm 3 both halves must
// verify over the same message.
bool Verify(KeyAlgorithm alg, ByteView pk, ByteView msg, ByteView sig);
// Algorithm 1: 32-byte output, 96-byte proof; 5: 32-byte output, 81-byte
// proof. Both empty on failure; other algorithms log "invalid validation key
// algorithm." and give both empty.
std::pair<Bytes, Bytes> GenerateVRF(KeyAlgorithm alg, ByteView sk, ByteView pk, ByteView seed);
bool VerifyVRF(KeyAlgorithm alg, ByteView pk, ByteView vrfHash, ByteView proof, ByteView seed);

struct FlexKeyPair {
  FlexPublicKey pk;
  FlexSecretKey sk;
};
Result<FlexKeyPair> GenerateFlexKeyPair(KeyAlgorithm alg, crypto::rand::IReader* rnd);

}  // namespace qc::types::core
