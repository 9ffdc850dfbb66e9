// Decapsulation of outside bytes: the first 768 bytes are the ciphertext,
// the next 1632 (when present) the secret key, else a fixed key of this run.
#include <cstddef>
#include <cstdint>

#include "crypto/kyber512/kyber512.h"

using namespace qc::crypto::kyber512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KeyPair kp = GenerateKeyPairSeeded(Bytes(32, 7), Bytes(32, 9));
  ByteView in(data, size);
  ByteView ct = in.subspan(0, std::min(size, CiphertextSize));
  ByteView sk = size >= CiphertextSize + SecretKeySize ? in.subspan(CiphertextSize, SecretKeySize) : ByteView(kp.sk);
  auto r = Decapsulate(ct, sk);
  if (ct.size() == CiphertextSize && !r.ok()) __builtin_trap();
  if (size >= PublicKeySize) (void)EncapsulateSeeded(in.subspan(0, PublicKeySize), ByteView(kp.sk).subspan(0, 32));
  return 0;
}
