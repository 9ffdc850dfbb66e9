// Schnorr signatures on secp256k1 (validation keys: 33-byte compressed public
// keys, 32-byte secret keys, 64-byte signatures e ‖ s), n-of-n
// multi-signatures with per-key coefficients and a process-wide cache of
// aggregated keys, and a VRF with 81-byte proofs.
//
// Scalar multiplication goes to libsecp256k1 (constant time); a signature
// check's sum s·G + e·P to the variable-time sums of ecmultsum.h over the
// key's tables when the key came before on the thread (per-thread tables of
// at most 256 keys, 10 KiB each), else to libsecp256k1's variable-time ECDSA
// key recovery (the windowed sums where that yields no point); VRF checks to
// those sums; additions,
// comparisons and encodings are big-integer code over ecurve. Operations work
// on fresh values and may run on any thread; the aggregated-key cache is
// guarded by one lock. Readers may be null: then the process secure reader.
//
// Signing nonces are derived from the secret key, the message and the
// reader's bytes together, so a predictable reader (the deterministic test
// mode) never yields a predictable nonce; multi-signature nonces, which have
// no secret key to lean on, always mix in the secure reader's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/ecurve/ecurve.h"
#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::ecschnorr {

using ecurve::ECPoint;
struct AffinePoint;
using ByteView = std::span<const uint8_t>;
using ByteVec = std::vector<uint8_t>;

struct KeyPair {
  ByteVec PublicKey;  // 33 bytes
  ByteVec SecretKey;  // 32 bytes
};

Result<KeyPair> GenerateKey(rand::IReader* reader);
Result<ByteVec> Sign(ByteView sk, ByteView msg, rand::IReader* reader);
bool Verify(ByteView pk, ByteView msg, ByteView sig);
// The same on the windowed sums of ecmultsum.h alone (the path Verify takes
// where key recovery yields no point).
bool verifyWindowed(ByteView pk, ByteView msg, ByteView sig);
// The same on the general curve arithmetic alone (the reference of Verify).
bool verifyGeneral(ByteView pk, ByteView msg, ByteView sig);
// Builds the curve record and empties the aggregated-key cache.
void Init();

// ---- n-of-n multi-signatures ----
struct Nonce {
  ByteVec R;       // 33 bytes, public
  ByteVec r;       // 32 bytes, secret
  ByteVec Commit;  // SHA-256(R)
};
struct AggregatedKey {
  ByteVec AggPk;                // 33 bytes
  std::optional<ByteVec> Coef;  // the coefficient of the asked index, when in range
};

Result<Nonce> GenerateNonce(rand::IReader* reader);
Result<ByteVec> ProductNonces(const std::vector<ByteVec>& nonces);
Result<AggregatedKey> MakeAggregatedPublicKey(const std::vector<ByteVec>& L, int myIx);
Result<ByteVec> MakeC(ByteView R, ByteView msg, const std::vector<ByteVec>& L);
// (s_i, c)
Result<std::pair<ByteVec, ByteVec>> MakePartialSignature(ByteView x, ByteView R, ByteView ri, ByteView msg,
                                                         const std::vector<ByteVec>& L, int myIx);
Result<bool> VerifyPartialSignature(ByteView si, ByteView Ri, ByteView c, const std::vector<ByteVec>& L, int index);
ByteVec MakeMultiSignature(const std::vector<ByteVec>& partials);
Result<bool> VerifyMultiSignature(const std::vector<ByteVec>& L, ByteView msg, ByteView R, ByteView s);

ByteVec makeDigest(const std::vector<ByteVec>& L);

// The process-wide cache of aggregated keys: at most 32 entries, oldest first,
// first in first out.
class AggPkCache {
 public:
  struct unit {
    ByteVec digest;
    ByteVec aggPk;
    std::vector<ByteVec> a;
  };
  static constexpr size_t kCapacity = 32;
  std::optional<unit> CheckData(ByteView digest) const;
  void Insert(unit u);
  void Clear();
  std::vector<ByteVec> Digests() const;  // oldest first

 private:
  mutable std::mutex mtx_;
  std::vector<unit> units_;
};
AggPkCache& aggPkCache();

// ---- VRF ----
// (beta 32 bytes, pi 81 bytes)
Result<std::pair<ByteVec, ByteVec>> proveECVRF(ByteView x, ByteView Y, ByteView alpha);
bool VerifyECVRF(ByteView Y, ByteView alpha, ByteView output, ByteView pi);
Result<ByteVec> verifyECVRF(ByteView Y, ByteView pi, ByteView alpha);
// The same on the general curve arithmetic alone (the reference of the fast path).
Result<ByteVec> verifyECVRFGeneral(ByteView Y, ByteView pi, ByteView alpha);

// ---- package-internal steps, shared by the three parts above ----
const ecurve::ECurve& curve();
Result<std::pair<BigInt, BigInt>> uncompressPublicKey(ByteView pk);
// 33 bytes to a point (Z = 1); refuses a point that is not on the curve.
Result<ECPoint> changePublicKeyToECPoint(ByteView pk);
// The same without the curve test (callers that test themselves).
Result<ECPoint> decodePoint(ByteView pk);
// The affine point of a 33-byte key libsecp256k1 decodes (x below p, on the
// curve), through a small per-thread cache of keys decoded before; false for
// any other input.
bool decodeSignatureKey(ByteView pk, AffinePoint* P);
// s·G + e·P (e, s: 32 bytes big-endian, in [1, n−1]) for a 33-byte key, by
// libsecp256k1's ECDSA key recovery; false where the key does not decode or
// the sum is the point at infinity.
bool sumByKeyRecovery(ByteView pk, const uint8_t* e, const uint8_t* s, AffinePoint* R);
ECPoint changeTupleToECPoint(const BigInt& x, int prefix);
Result<ByteVec> changeECPointToPublicKey(const ECPoint& p);
Result<ECPoint> scalarMultToECPoint(const BigInt& Bx, const BigInt& By, ByteView scalar);
BigInt hash(ByteView msg, const BigInt& Rx, const BigInt& Ry);
ByteVec hash_sig_bytes(ByteView Xt, ByteView R, ByteView msg);
ByteVec hash_agg_bytes(const std::vector<ByteVec>& L, ByteView Xi);
ByteVec hash_com_bytes(ByteView R);
ByteVec bindSingleSign(const BigInt& e, const BigInt& s);
Result<std::pair<BigInt, BigInt>> separateSingleSign(ByteView sig);

Result<ECPoint> hashToTryAndIncrement(ByteView Y, ByteView alpha);
Result<ECPoint> arbitraryStringToPoint(ByteView h);
BigInt generateNonceVRF(ByteView x, ByteView hs);
BigInt bits2int(ByteView data, unsigned bits);
ByteVec bits2octets(ByteView data, unsigned bits);
Result<BigInt> hashPoints(std::initializer_list<const ECPoint*> points);
struct DecodedProof {
  ECPoint Gamma;
  ByteVec c, s;
};
Result<DecodedProof> decodeProof(ByteView pi);
Result<ByteVec> gammaToHash(const ECPoint& gamma);

}  // namespace qc::crypto::ecschnorr
