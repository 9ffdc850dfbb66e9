// Fuzz target: Falcon verification and decoding never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/falcon/codec.h"
#include "crypto/falcon/falcon.h"
#include "crypto/falcon/sign.h"
#include "crypto/falcon/vrfy.h"

using namespace qc::crypto::falcon;

namespace {
struct Fixture {
  KeyPair kp;
  std::vector<uint8_t> sig;
  Fixture() {
    uint8_t seed[48] = {9, 8, 7};
    kp = *GenerateKey(nullptr, std::span<const uint8_t>(seed, 48));
    sig = *Sign(nullptr, kp.sk, std::span<const uint8_t>(seed, 4));
  }
};
const Fixture& fixture() {
  static const Fixture f;
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& fx = fixture();
  if (size == 0) return 0;
  uint8_t mode = data[0] % 4;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  const uint8_t msg[4] = {9, 8, 7, 0};
  switch (mode) {
    case 0: {  // a valid signature with the input XORed in
      std::vector<uint8_t> s = fx.sig;
      for (size_t i = 0; i < n && i < s.size(); i++) s[i] ^= d[i];
      Verify(fx.kp.pk, std::span<const uint8_t>(msg, 4), s);
      break;
    }
    case 1: {  // the input as signature of any length
      Verify(fx.kp.pk, std::span<const uint8_t>(msg, 4), std::span<const uint8_t>(d, n));
      break;
    }
    case 2: {  // the input XORed into the public key
      std::vector<uint8_t> pk = fx.kp.pk;
      for (size_t i = 0; i < n && i < pk.size(); i++) pk[i] ^= d[i];
      Verify(pk, std::span<const uint8_t>(msg, 4), fx.sig);
      break;
    }
    default: {  // raw decoders and secret-key loading
      uint16_t h[1024];
      int16_t s[1024];
      falcon_decode_12289(h, 10, d, n);
      for (int comp = 0; comp < 3; comp++) falcon_decode_small(s, 10, comp, 12289, d, n);
      std::vector<uint8_t> sk = fx.kp.sk;
      for (size_t i = 0; i < n && i < sk.size(); i++) sk[i] ^= d[i];
      auto fs = falcon_sign_new();
      falcon_sign_set_private_key(fs.get(), sk.data(), sk.size());
      break;
    }
  }
  return 0;
}
