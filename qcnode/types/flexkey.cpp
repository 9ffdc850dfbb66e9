/*
 * Looks up sizes by algorithm number and lays out a public key from them, so the written length
 * depends on the algorithm alone.
 */
#include "types/flexkey.h"

#include <algorithm>

namespace qc::types {

namespace {
struct Sizes {
  int pub, sec, sig;
};
constexpr Sizes kSizes[6] = {{0, 0, 0}, {32, 64, 64}, {1793, 8193, 1330}, {1825, 8257, 1394}, {1760, 3856, 3366},
                             {33, 32, 64}};
}  // namespace

int GetPublicKeySize(KeyAlgorithm alg) { return alg < 6 ? kSizes[alg].pub : 0; }
int GetSecretKeySize(KeyAlgorithm alg) { return alg < 6 ? kSizes[alg].sec : 0; }
int GetSignatureSize(KeyAlgorithm alg) { return alg < 6 ? kSizes[alg].sig : 0; }

Bytes FlexPublicKey::ToBytes() const {
  const size_t n = static_cast<size_t>(GetPublicKeySize(alg));
  Bytes out(1 + n, 0);
  out[0] = alg;
  // The smaller count avoids reading past a short v and drops the surplus of a long one.
  std::copy_n(v.begin(), std::min(n, v.size()), out.begin() + 1);
  return out;
}

}  // namespace qc::types
