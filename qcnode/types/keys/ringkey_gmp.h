// Ring signatures made with validation keys: a member of a ring of secp256k1
// public keys signs without showing which member it is (committee channel
// membership). Signing draws from crypto/grand's GetReader (the secure reader
// in release builds). Every ring member key must decode to a curve point:
// a key that does not is refused rather than put into the ring as the zero
// point. Pure functions; any thread.
//
// The ring's scalars and points hold GMP integers (crypto/bigint.h), so this
// header is for .cpp files only; other headers name the points through the
// forward declaration in types/keys/validationkey.h.
#pragma once

#include <utility>
#include <vector>

#include "crypto/ringsign/ringsign.h"
#include "crypto/ringsign/secp256k1types.h"
#include "types/core/flexkey.h"
#include "types/keys/validationkey.h"

namespace qc::types::inline keys {

using RingScalar = crypto::ringsign::Secp256k1Scalar;
using RingPoint = crypto::ringsign::Secp256k1Point;
using RingSignature = crypto::ringsign::Signature<RingScalar>;

struct RingSignResult {
  VRingSign rSign;
  std::vector<RingPoint> convertedPkList;  // the ring that was signed over
};

// For algorithms 1 and 5 (both sign on secp256k1 with the 32-byte key): the
// ring is pkList when it is not empty, else ecPkList. Errors: "fail to
// convert public key list" for an empty ring or a member key that does not
// decode; "invalid validation key algorithm" for other algorithms; the
// errors of the signing steps.
Result<RingSignResult> RingSign(KeyAlgorithm alg, const VSecretKey& sk, int pkIndex,
                                const std::vector<VPublicKey>& pkList, const std::vector<RingPoint>& ecPkList,
                                ByteView msg);
// (valid, the ring); false with no list when rSign or the ring does not
// decode or the ring is empty.
std::pair<bool, std::vector<RingPoint>> VerifyRignSign(KeyAlgorithm alg, ByteView rSign,
                                                       const std::vector<VPublicKey>& pkList,
                                                       const std::vector<RingPoint>& ecPkList, ByteView msg);

// The ring signature of msg by the key at pkIndex of the ring.
Result<RingSignature> makeRingSign(const RingScalar& sk, int pkIndex, const std::vector<RingPoint>& ring, ByteView msg);
// An error of the point operations answers false.
bool verifyRingSign(const RingSignature& sig, const std::vector<RingPoint>& ring, ByteView msg);

}  // namespace qc::types::keys
