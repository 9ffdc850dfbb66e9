// Sortition checks over arbitrary inputs: a claimed count with any VRF
// output, proof and key from a peer, any stakes and any vote-credit table.
// Nothing may crash, and every count and index stays in its range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "types/sortition/sortition.h"

using namespace qc;

namespace {

struct fuzzInput {
  const uint8_t* p;
  size_t n;
  template <class T>
  T take() {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  types::ByteView bytes(size_t want) {
    const size_t k = n < want ? n : want;
    types::ByteView v(p, k);
    p += k;
    n -= k;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzInput in{data, size};
  const uint32_t tau = in.take<uint8_t>() % 16;
  const double user = in.take<double>();
  const double total = in.take<double>();
  const uint8_t outLen = in.take<uint8_t>() % 48;
  const types::ByteView out = in.bytes(outLen);

  // The power function against the C library's on normal results.
  {
    const double x = std::fabs(user), y = total;
    const double got = types::sortition::Pow(x, y);
    const double want = std::pow(x, y);
    // (NaN operands are left out: signalling ones differ by library.)
    if (!std::isnan(x) && !std::isnan(y) && std::isnan(want) != std::isnan(got)) std::abort();
    if (std::isfinite(want) && std::fpclassify(want) == FP_NORMAL && std::isfinite(x) && std::isfinite(y)) {
      const double lo = std::nextafter(std::nextafter(want, 0.0), 0.0);
      const double hi = std::nextafter(std::nextafter(want, HUGE_VAL), HUGE_VAL);
      if (!(got >= lo && got <= hi)) std::abort();
    }
  }

  const double sf = types::sortition::VrfFraction(out);
  if (!(sf >= 0) || (out.size() <= 32 && sf > 1.0)) std::abort();
  const uint32_t j = types::sortition::CountValidatorWeight(sf, user, total, tau);
  if (j > 2 * tau + 1) std::abort();

  types::VPublicKey pk{};
  const types::ByteView pkb = in.bytes(pk.size());
  std::memcpy(pk.data(), pkb.data(), pkb.size());
  const types::ByteView proof = in.bytes(81);
  const types::ByteView seed = in.bytes(16);
  if (types::sortition::VerifySortitionWeightedValidator(pk, seed, user, total, tau, out, proof, j)) {
    // A forged proof that passes would be a finding in its own right.
    if (proof.size() != 81) std::abort();
  }

  std::vector<uint32_t> table;
  uint32_t sum = 0;
  const int64_t drawSeed = in.take<int64_t>();
  const uint32_t count = in.take<uint8_t>();
  while (in.n >= 2 && table.size() < 64) {
    const uint16_t step = in.take<uint16_t>();
    sum += step;  // non-decreasing, as the tables are
    table.push_back(sum);
  }
  auto picks = types::sortition::GetSelectedIndices(count, drawSeed, table);
  if (picks.ok()) {
    if (picks->size() != count) std::abort();
    for (uint32_t i : *picks)
      if (i >= table.size() || table[i] == (i == 0 ? 0u : table[i - 1])) std::abort();  // never a row without credit
  } else if (!table.empty() && table.back() != 0) {
    std::abort();
  }
  return 0;
}
