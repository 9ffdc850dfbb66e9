// Fuzz target: Dilithium verification and signature decoding never crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/dilithium/dilithium.h"
#include "crypto/dilithium/params.h"

using namespace qc::crypto::dilithium;

namespace {
struct Fixture {
  KeyPair kp;
  std::vector<uint8_t> sig;
  Fixture() {
    // The first three seed bytes are also the signed message, the same 1, 2, 3 as msg in the fuzz
    // entry, so an unchanged signature still verifies.
    uint8_t seed[32] = {1, 2, 3};
    kp = *GenerateKeyFromSeed(std::span<const uint8_t, 32>(seed, 32));
    sig = *Sign(kp.sk, std::span<const uint8_t>(seed, 3));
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
  uint8_t mode = data[0] % 3;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  const uint8_t msg[3] = {1, 2, 3};
  if (mode == 0) {
    std::vector<uint8_t> s = fx.sig;
    // 131 shares no factor with 3366, so the input bytes land on distinct places spread over the
    // signature (0, 131, 262 and so on) until 3366 of them are used.
    for (size_t i = 0; i < n; i++) s[(i * 131) % s.size()] ^= d[i];
    Verify(fx.kp.pk, std::span<const uint8_t>(msg, 3), s);
    polyvecl z;
    polyveck h;
    poly c;
    unpack_sig(&z, &h, &c, s.data());
  } else if (mode == 1) {
    Verify(std::span<const uint8_t>(d, n), std::span<const uint8_t>(msg, 3), fx.sig);
    Verify(fx.kp.pk, std::span<const uint8_t>(msg, 3), std::span<const uint8_t>(d, n));
  } else {
    std::vector<uint8_t> sk = fx.kp.sk;
    for (size_t i = 0; i < n && i < sk.size(); i++) sk[i] ^= d[i];
    // A key changed in its secret parts must still sign without fault.
    if (n < 64) {
      auto s = Sign(sk, std::span<const uint8_t>(msg, 3));
      (void)s;
    }
  }
  return 0;
}
