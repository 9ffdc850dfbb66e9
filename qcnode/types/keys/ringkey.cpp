/*
 * Signs and verifies ring signatures over rings given either as encoded keys or as decoded points.
 * Both public entry points check the algorithm, decode their inputs, let buildRing produce the
 * points and hand these to makeRingSign or verifyRingSign. They also return the ring they used, so
 * a caller can pass it back as ecPkList and skip the decoding.
 */
#include "types/keys/ringkey_gmp.h"

#include "crypto/ecschnorr/ecschnorr.h"
#include "util/clog/clog.h"
#include "crypto/grand/grand.h"

namespace qc::types::inline keys {

namespace {

// The algorithm only admits the call; everything after this check is the same for both.
bool ringAlgorithm(KeyAlgorithm alg) { return alg == KeyAlgorithm_Ed25519 || alg == KeyAlgorithm_EcSchnorr; }

void logInvalidAlgorithm() {
  util::clog::Printf(util::clog::CL_Crypto, util::clog::L_CRITICAL_ERROR, false, "invalid validation key algorithm.");
}

// The ring: pkList decoded key by key when it is not empty, else ecPkList.
// A member key that does not decode to a curve point fails the whole ring.
Result<std::vector<RingPoint>> buildRing(const std::vector<VPublicKey>& pkList,
                                         const std::vector<RingPoint>& ecPkList) {
  if (pkList.empty()) {
    if (ecPkList.empty()) return Error::Text("fail to convert public key list");
    return ecPkList;
  }
  // Points keep the order of pkList, so pkIndex names the same member in both forms.
  std::vector<RingPoint> ring(pkList.size());
  for (size_t i = 0; i < pkList.size(); ++i) {
    const ByteView key = pkList[i].Bytes();
    // A key must pass both decoders, the ring's own and the EC-Schnorr one, before it counts as a
    // member.
    if (ring[i].SetBytes(key) || !crypto::ecschnorr::changePublicKeyToECPoint(key).ok())
      return Error::Text("fail to convert public key list");
  }
  return ring;
}

}  // namespace

Result<RingSignature> makeRingSign(const RingScalar& sk, int pkIndex, const std::vector<RingPoint>& ring,
                                   ByteView msg) {
  // Tested before the cast, since -1 as a size_t would become a huge index. The upper bound is
  // left to SignAt.
  if (pkIndex < 0) return Error::Text("key index out of ring @SignAt()");
  return crypto::ringsign::SignAt(ring, sk, static_cast<size_t>(pkIndex), &crypto::grand::GetReader(), msg);
}

bool verifyRingSign(const RingSignature& sig, const std::vector<RingPoint>& ring, ByteView msg) {
  auto ok = crypto::ringsign::Verify(sig, ring, msg);
  // The error test comes first because the answer may be read only when there is one.
  return ok.ok() && *ok;
}

Result<RingSignResult> RingSign(KeyAlgorithm alg, const VSecretKey& sk, int pkIndex,
                                const std::vector<VPublicKey>& pkList, const std::vector<RingPoint>& ecPkList,
                                ByteView msg) {
  if (!ringAlgorithm(alg)) {
    logInvalidAlgorithm();
    return Error::Text("invalid validation key algorithm");
  }
  RingScalar x;
  if (Error err = x.SetPrivateKey(sk.Bytes())) return err;
  auto ring = buildRing(pkList, ecPkList);
  if (!ring.ok()) return ring.error();
  auto sig = makeRingSign(x, pkIndex, *ring, msg);
  // Runs before sig is examined, so a failed signing passes through here as well.
  x.SetBytes(ByteView());
  if (!sig.ok()) return sig.error();
  return RingSignResult{VRingSign(sig->Bytes()), std::move(*ring)};
}

std::pair<bool, std::vector<RingPoint>> VerifyRignSign(KeyAlgorithm alg, ByteView rSign,
                                                       const std::vector<VPublicKey>& pkList,
                                                       const std::vector<RingPoint>& ecPkList, ByteView msg) {
  if (!ringAlgorithm(alg)) {
    logInvalidAlgorithm();
    return {false, {}};
  }
  RingSignature sig;
  if (Error err = sig.SetBytes(rSign)) return {false, {}};
  auto ring = buildRing(pkList, ecPkList);
  if (!ring.ok()) return {false, {}};
  bool ok = verifyRingSign(sig, *ring, msg);
  // A signature that decodes but does not hold still returns the ring; the list is empty only for
  // the failures above.
  return {ok, std::move(*ring)};
}

}  // namespace qc::types::keys
