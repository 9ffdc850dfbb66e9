// CBC bodies from outside bytes.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/krypto/krypto.h"

using namespace qc::network::peerxnet::krypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Cipher key = AesNewCipher(Bytes(32, 0x5A));
  ByteView in(data, size);
  auto plain = AesDecrypt(in, *key);
  // Pad byte and IV take 17 bytes, so 33 bytes in give at most 16 out; anything longer stops the
  // fuzzer.
  if (plain.ok() && plain->size() + 17 > size) __builtin_trap();
  (void)AesCalculateHash(key.get(), in);
  return 0;
}
