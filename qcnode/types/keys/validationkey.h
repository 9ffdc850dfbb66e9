// Room types/keys: the validation keys (this header), the ring signatures made
// with them (ringkey_gmp.h, for .cpp files only) and the binding of a node key
// to an account's master key (keybind.h). Of types it includes only
// types/core. Its names sit in the inline namespace qc::types::keys (users
// write qc::types::VPublicKey). Plain values and pure functions.
//
// Validation keys: the fixed-size form of key algorithm 5 (EC-Schnorr on
// secp256k1) with which nodes sign votes, round states, proposals and
// requests, and the ring signatures made with them; the thin master- and
// node-key forms over the flexible keys; the verification error builders.
//
// VPublicKey (33 bytes, compressed point), VSecretKey (32-byte big-endian
// scalar) and VSign (64 bytes) are plain byte arrays with value semantics,
// written raw by the codec. The all-zero values (BlankVPublicKey,
// BlankVSign) mean "absent". VRingSign is a byte string written with a
// Count15 length. Text forms: checksummed base32 for the keys, unpadded
// base64 for the signature.
//
// VSecretKey has a text and a JSON form for key files; it has no String() on
// purpose, so it cannot be printed with %v, and records holding one must
// never be logged. Signing draws from crypto/grand's GetReader (the secure
// reader in release builds). Pure values and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/rand/rand.h"
#include "types/core/codec.h"
#include "types/core/flexkey.h"
#include "util/cerrors/error.h"

namespace qc::crypto::ringsign {
class Secp256k1Point;
}

namespace qc::types::inline keys {

inline constexpr size_t VPublicKeySize = 33;
inline constexpr size_t VSecretKeySize = 32;
inline constexpr size_t VSignSize = 64;

namespace detail {
// Text, JSON and comparison of the three fixed-size types; D is the type,
// Base32 selects the checksummed base32 text (else base64), NilText the
// error of a missing value's JSON.
template <class D, bool Base32, const char* NilText>
struct VKeyOps {
  bool operator==(const VKeyOps&) const = default;
  ByteView Bytes() const { return ByteView(self().data(), self().size()); }
  bool Equal(const D& b) const { return self() == b; }
  std::string EncodeToString() const;
  // On any error the value is left unchanged.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
  static Result<std::string> MarshalJSON(const D* d) {
    if (!d) return Error::Text(NilText);
    return d->MarshalJSON();
  }
  Error UnmarshalJSON(std::string_view data);

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};
inline constexpr char kNilSpace[] = "nil ";
inline constexpr char kNil[] = "nil";
}  // namespace detail

struct VPublicKey : std::array<uint8_t, VPublicKeySize>, detail::VKeyOps<VPublicKey, true, detail::kNilSpace> {
  using VKeyOps::Bytes;
  bool operator==(const VPublicKey&) const = default;
};

struct VSecretKey : std::array<uint8_t, VSecretKeySize>, detail::VKeyOps<VSecretKey, true, detail::kNilSpace> {
  using VKeyOps::Bytes;
  bool operator==(const VSecretKey&) const = default;
};

struct VSign : std::array<uint8_t, VSignSize>, detail::VKeyOps<VSign, false, detail::kNil> {
  using VKeyOps::Bytes;
  bool operator==(const VSign&) const = default;
};

// A ring signature in its byte form (challenge, salt count, salts).
using VRingSign = BinData;

inline constexpr VPublicKey BlankVPublicKey{};
inline constexpr VSign BlankVSign{};

// Exactly 33, 32 or 64 bytes, else "invalid validation public key size: must
// be 33" ("secret key", "signature" alike) and an all-zero value.
Result<VPublicKey> VPublicKeyFromBytes(ByteView b);
Result<VSecretKey> VSecretKeyFromBytes(ByteView b);
Result<VSign> VSignatureFromBytes(ByteView b);

// ---- validation keys ----

struct VKeyPair {
  VPublicKey pk{};
  VSecretKey sk{};
};
// A new key pair of algorithm 5 from rnd (null: the secure reader).
Result<VKeyPair> GenerateValidationKey(crypto::rand::IReader* rnd);
// "ERROR: vsk is nil" for a missing key; the errors of signing unchanged.
Result<VSign> SignByValidationKey(const VSecretKey* sk, ByteView msg);
// False when the key or the signature is missing.
bool VerifyByValidationKey(const VPublicKey* pk, ByteView msg, const VSign* sig);
// The signature checks VerifyByValidationKey has made in this process
// (benchmarks report them per operation).
uint64_t ValidationVerifyCount();

struct RingSignResult;
// "ERROR: vsk is nil" for a missing key, else RingSign of algorithm 5.
Result<RingSignResult> RingSignByValidationKey(const VSecretKey* sk, int pkIndex, const std::vector<VPublicKey>& pkList,
                                               const std::vector<crypto::ringsign::Secp256k1Point>& ecPkList,
                                               ByteView msg);
// False with an empty list when both lists are empty.
std::pair<bool, std::vector<crypto::ringsign::Secp256k1Point>> VerifyRingSignByValidationKey(
    ByteView rSign, const std::vector<VPublicKey>& pkList,
    const std::vector<crypto::ringsign::Secp256k1Point>& ecPkList, ByteView msg);

// ---- master keys and node keys ----

// A key pair of algorithm 3 (Falcon-1024 + Ed25519).
Result<FlexKeyPair> GenerateMasterKey(crypto::rand::IReader* rnd);
// A key pair of algorithm 1 (Ed25519).
Result<FlexKeyPair> GenerateKey(crypto::rand::IReader* rnd);
// "ERROR: sk is nil" for a missing key.
Result<FlexSignature> SignByMasterKey(const FlexSecretKey* sk, ByteView msg);
Result<FlexSignature> Sign(const FlexSecretKey* sk, ByteView msg);
// False when the key or the signature is missing or their algorithms differ.
bool VerifyByMasterKey(const FlexPublicKey* pk, ByteView msg, const FlexSignature* sig);
bool Verify(const FlexPublicKey* pk, ByteView msg, const FlexSignature* sig);

// ---- verification errors ----

// Code 77 ("nkey verify error") with the text "<base> (<reason>)": the base
// text ("invalid signature" when empty) and the first reason that applies:
// "pkey is nil", "pkey is blank", "sign is nil", "sign is blank", or nothing.
Error GetVerifyError(std::string_view base, const FlexPublicKey* pk, const FlexSignature* sig);
// Code 78 ("vkey verify error"), base "invalid validation signature", reasons
// "vpkey is nil", "vpkey is blank", "vsign is nil", "vsign is blank".
Error GetVerifyErrorV(std::string_view base, const VPublicKey* pk, const VSign* sig);

}  // namespace qc::types::keys
