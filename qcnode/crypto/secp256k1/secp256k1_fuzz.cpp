// Outside bytes as a recoverable signature and hash, and as point coordinates
// and a scalar for the point multiplication.
#include <cstddef>
#include <cstdint>

#include "crypto/secp256k1/secp256k1.h"

using namespace qc::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (size >= 97) (void)secp256k1::RecoverPubkey(in.subspan(0, 32), in.subspan(32, 65));
  (void)secp256k1::RecoverPubkey(in.subspan(0, std::min<size_t>(size, 32)), in.subspan(std::min<size_t>(size, 32)));
  if (size >= 64) {
    BigInt x = BigFromBytes(in.subspan(0, 32)), y = BigFromBytes(in.subspan(32, 32));
    (void)secp256k1::ScalarMult(x, y, in.subspan(64));
  }
  return 0;
}
