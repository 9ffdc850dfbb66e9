// Decodes outside bytes as a ring signature and a ring of points, then verifies.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/ringsign/ringsign.h"
#include "crypto/ringsign/secp256k1types.h"

using namespace qc::crypto::ringsign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (in.empty()) return 0;
  size_t members = in[0] % 4;
  in = in.subspan(1);
  std::vector<Secp256k1Point> ring;
  for (size_t i = 0; i < members && in.size() >= 33; ++i) {
    Secp256k1Point p;
    if (!p.SetBytes(in.subspan(0, 33))) ring.push_back(p);
    in = in.subspan(33);
  }
  Signature<Secp256k1Scalar> sig;
  if (sig.SetBytes(in)) return 0;
  (void)sig.Bytes();
  (void)Verify(sig, ring, in);
  return 0;
}
