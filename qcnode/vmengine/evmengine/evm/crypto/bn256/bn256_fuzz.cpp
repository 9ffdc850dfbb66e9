// Fuzzes the decoders of the alt_bn128 precompile inputs (points of G1 and
// G2, whole addition, multiplication and pairing inputs); every encoded
// result must decode again.
#include "vmengine/evmengine/evm/crypto/bn256/precompile_test.h"

namespace bn = qc::vmengine::evmengine::evm::crypto::bn256;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  bn::testing::Out out = qc::Error::Text("none");
  switch (data[0] % 3) {
    case 0:
      out = bn::testing::ecAdd(in.first(std::min<size_t>(in.size(), 128)));
      break;
    case 1:
      out = bn::testing::ecMul(in.first(std::min<size_t>(in.size(), 96)));
      break;
    default:
      if (in.size() <= 2 * 192) out = bn::testing::ecPairing(in);
      break;
  }
  if (out.ok() && out->size() == 64) {
    bn::G1 back;
    if (!back.Unmarshal(*out).ok()) __builtin_trap();
  }
  bn::G1 g1;
  (void)g1.Unmarshal(in);
  bn::G2 g2;
  (void)g2.Unmarshal(in);
  return 0;
}
