// Fuzzes every decoder of the BLS12-381 precompile inputs: points of both
// groups in the padded form, field elements for the maps, and pairing
// records; results must encode back to a decodable point.
#include "vmengine/evmengine/evm/crypto/bls12381/precompile_test.h"

namespace bls = qc::vmengine::evmengine::evm::crypto::bls12381;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  bls::testing::Out out = qc::Error::Text("none");
  switch (sel % 7) {
    case 0:
      out = bls::testing::g1Add(in);
      break;
    case 1:
      out = bls::testing::g2Add(in);
      break;
    case 2:
      if (in.size() <= 2 * 160) out = bls::testing::msm<bls::G1, 128>(in, false);
      break;
    case 3:
      if (in.size() <= 2 * 288) out = bls::testing::msm<bls::G2, 256>(in, false);
      break;
    case 4:
      if (in.size() <= 2 * 384) out = bls::testing::pairingCheck(in);
      break;
    case 5:
      out = bls::testing::mapG1(in);
      break;
    default:
      out = bls::testing::mapG2(in);
      break;
  }
  if (out.ok()) {
    if (out->size() == 128 && !bls::G1().DecodePoint(*out).ok()) __builtin_trap();
    if (out->size() == 256 && !bls::G2().DecodePoint(*out).ok()) __builtin_trap();
  }
  // Raw decoders directly.
  bls::G1 g1;
  (void)g1.FromBytes(in);
  bls::G2 g2;
  (void)g2.FromBytes(in);
  (void)bls::fp2().fromBytes(in);
  (void)bls::fromBytes(in);
  return 0;
}
