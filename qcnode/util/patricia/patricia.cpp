/*
 * Counts the branch directions in which two trace paths differ, as they stand or with the first
 * path inverted at a cost of one; a null path yields an error.
 */
#include "util/patricia/patricia.h"

#include <algorithm>

namespace qc::util::patricia {

namespace {
const Error& errInvalidArgument() {
  static const Error e = Error::Text("invalid argument");
  return e;
}
}  // namespace

std::pair<int, Error> CalculateHyperCubeNetworkDistance(const Bitset* pos1, const Bitset* pos2) {
  if (pos1 == nullptr || pos2 == nullptr) return {0, errInvalidArgument()};
  if (pos1->Size() == pos2->Size()) return {pos1->Xor(*pos2).CountBits(), Error()};
  const Bitset* shorter = pos1->Size() < pos2->Size() ? pos1 : pos2;
  const Bitset* longer = shorter == pos1 ? pos2 : pos1;
  // The missing tail is tried as all 0s and as all 1s: 01 against 0111 gives 2 and 0, so the
  // distance is 0.
  int d0 = shorter->EnlargeSizeTo(*longer, 0).Xor(*longer).CountBits();
  int d1 = shorter->EnlargeSizeTo(*longer, 1).Xor(*longer).CountBits();
  return {std::min(d0, d1), Error()};
}

std::pair<int, Error> CalculateHyperCubeWithInverseNetworkDistance(const Bitset* pos1, const Bitset* pos2) {
  auto [d, err] = CalculateHyperCubeNetworkDistance(pos1, pos2);
  if (err) return {0, err};
  Bitset inv = pos1->Not();
  auto [di, err2] = CalculateHyperCubeNetworkDistance(&inv, pos2);
  if (err2) return {0, err2};
  // For 0000 against 1111, d is 4 and di is 0, so the result is 1.
  return {std::min(d, di + 1), Error()};
}

}  // namespace qc::util::patricia
