#include "ledger/recvinfo/recvinfo_approximation.h"

namespace qc::ledger::recvinfo {

namespace {
using approxU128 = unsigned __int128;
// F = 1 / (1 + e^5) = (approxStepHi * 10^19 + approxStepLo) * 10^-38 (truncated).
constexpr uint64_t approxStepHi = 66928509242848555ull;
constexpr uint64_t approxStepLo = 5936198038132518039ull;
constexpr uint64_t approxE19 = 10000000000000000000ull;  // 10^19
}  // namespace

uint64_t getApproximation64(uint64_t n) {
  if (n < 10) return n;
  uint64_t cut = 1;  // 10^(d-2): the largest power of ten with cut * 100 > n
  while (n / cut >= 100) cut *= 10;
  // floor(n * (1 + F) / cut) = q + floor((r + n * F) / cut), q = n / cut and
  // r = n % cut; as r < cut and n * F < 0.67 * cut the last term is 0 or 1,
  // and it is 1 exactly when n * F >= cut - r.
  const uint64_t q = n / cut;
  const uint64_t r = n % cut;
  // floor(n * F * 10^19): below 1.3e36, and n * approxStepLo below 1.1e38.
  const approxU128 nF19 =
      static_cast<approxU128>(n) * approxStepHi + static_cast<approxU128>(n) * approxStepLo / approxE19;
  const bool up = nF19 >= static_cast<approxU128>(cut - r) * approxE19;
  // (q + 1) * cut <= 100 * cut, which stays below 2^64 for every 20-digit n.
  return (q + (up ? 1 : 0)) * cut;
}

}  // namespace qc::ledger::recvinfo
