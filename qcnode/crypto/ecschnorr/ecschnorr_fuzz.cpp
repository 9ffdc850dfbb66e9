// Feeds outside bytes to every decoder and check of the curve signatures (the
// signature check against its general-arithmetic reference),
// multi-signatures and VRF: public keys, signatures, nonces and proofs.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "crypto/ecschnorr/ecschnorr.h"

using namespace qc::crypto::ecschnorr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  // Fixed-offset pieces: key 33, signature 64, proof 81, the rest the message.
  auto piece = [&](size_t off, size_t len) { return off >= in.size() ? ByteView() : in.subspan(off, std::min(len, in.size() - off)); };
  ByteView pk = piece(0, 33), sig = piece(33, 64), pi = piece(97, 81), msg = piece(178, SIZE_MAX);
  if (Verify(pk, msg, sig) != verifyGeneral(pk, msg, sig)) std::abort();  // the two checks disagree
  (void)changePublicKeyToECPoint(pk);
  (void)decodeProof(pi);
  (void)VerifyECVRF(pk, msg, piece(0, 32), pi);
  (void)verifyECVRF(pk, pi, msg);
  // Lists of 33-byte keys or nonces taken from the whole input.
  std::vector<ByteVec> keys;
  for (size_t off = 0; off + 33 <= in.size() && keys.size() < 4; off += 33) keys.emplace_back(in.begin() + off, in.begin() + off + 33);
  if (!keys.empty()) {
    (void)ProductNonces(keys);
    (void)VerifyMultiSignature(keys, msg, keys[0], piece(33, 32));
    (void)VerifyPartialSignature(piece(33, 32), keys[0], piece(66, 32), keys, static_cast<int>(size % 5) - 1);
  }
  return 0;
}
