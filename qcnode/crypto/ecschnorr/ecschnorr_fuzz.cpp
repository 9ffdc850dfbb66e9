// Feeds outside bytes to every decoder and check of the curve signatures (the
// signature check's paths against its general-arithmetic reference),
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
  // The paths disagree: a key's first check (key recovery), its second (its
  // tables built) and third (on them), the windowed sums and the reference.
  const bool want = verifyGeneral(pk, msg, sig);
  if (verifyWindowed(pk, msg, sig) != want) std::abort();
  for (int round = 0; round < 3; ++round)
    if (Verify(pk, msg, sig) != want) std::abort();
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
