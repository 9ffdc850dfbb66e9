// Fuzzes the ring-signature reader: a ring of two member keys read from the
// input (33 bytes each), then the signature over the input's first 8 bytes.
// No crash and bounded allocation, whether the members decode or not.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "types/keys/ringkey_gmp.h"

using namespace qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 66) return 0;
  ByteView in(data, size);
  std::vector<VPublicKey> ring(2);
  std::copy_n(data, 33, ring[0].begin());
  std::copy_n(data + 33, 33, ring[1].begin());
  (void)VerifyRignSign(KeyAlgorithm_EcSchnorr, in.subspan(66), ring, {}, in.subspan(0, 8));
  return 0;
}
