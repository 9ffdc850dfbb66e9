// ECIES ciphertexts (DecryptWithPrivateKey) from outside bytes.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/krypto/krypto.h"

using namespace qc::network::peerxnet::krypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const P256KeyPair kp = GenerateKeyPair("fuzz");
  ByteView in(data, size);
  qc::Error err;
  const Bytes m = DecryptWithPrivateKey(in, kp.sk, &err);
  if (!err && m.size() + 92 != size) __builtin_trap();
  // The same bytes as a private key.
  (void)DecryptWithPrivateKey(EncryptWithPublicKey(Bytes{1, 2, 3}, kp.pk), in.subspan(0, size < 40 ? size : 40));
  return 0;
}
