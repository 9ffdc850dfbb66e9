/*
 * Turns a VRF output into a number of won selections and draws committee indices from a seed. The
 * prover makes the output, VrfFraction scales it, and CountValidatorWeight walks the binomial
 * distribution until its cumulative value reaches that fraction. The verifier checks the proof
 * first and then repeats the same calculation. The order of floating-point operations is part of
 * the result, so regrouping a formula can change a count.
 */
#include "types/sortition/sortition.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "types/core/flexkey.h"

namespace qc::types::sortition {
double BinomialCoefficient(double n, double k) {
  if (n < k) return std::numeric_limits<double>::quiet_NaN();
  double r = 1;
  double d = 1;
  double m = n;
  while (d <= k) {
    // Multiplies before dividing, one rounding each: 5 over 2 goes 5, 20, 10. A fractional n works
    // too.
    r = r * m;
    r = r / d;
    m = m - 1;
    d = d + 1;
  }
  return r;
}

double Binomial::Cdf(double x) const {
  if (x < 0) return 0;
  if (x > Trials) return 1.0;
  const double p = Prob;
  const double n = Trials;
  // x is at most Trials here, so i never exceeds n and no coefficient is NaN.
  const double end = std::floor(x) + 1;
  double result = 0;
  for (double i = 0; i < end; i = i + 1) {
    const double current = BinomialCoefficient(n, i);
    const double a = Pow(p, i);
    const double b = Pow(1 - p, n - i);
    const double pows = a * b;
    const double term = pows * current;
    result = term + result;
  }
  return result;
}

double VrfFraction(types::ByteView v) {
  size_t first = 0;
  while (first < v.size() && v[first] == 0) ++first;
  // Returning here also keeps v[first] below in range.
  if (first == v.size()) return 0.0;
  const size_t nbytes = v.size() - first;
  // The top 64 bits of the value, with a sticky bit for everything below
  // them, round correctly to 53 bits in one conversion.
  int lead = 0;  // bits of the leading byte
  for (uint8_t b = v[first]; b; b = static_cast<uint8_t>(b >> 1)) ++lead;
  const int64_t bits = static_cast<int64_t>(nbytes - 1) * 8 + lead;
  uint64_t top = 0;
  bool sticky = false;
  // Bit k of the value (k counted from the least significant end).
  auto bitAt = [&](int64_t k) -> unsigned {
    const size_t byteFromEnd = static_cast<size_t>(k / 8);
    return (v[v.size() - 1 - byteFromEnd] >> (k % 8)) & 1u;
  };
  const int64_t take = std::min<int64_t>(bits, 64);
  for (int64_t k = bits - 1; k >= bits - take; --k) top = (top << 1) | bitAt(k);
  const int64_t shift = bits - take;
  for (int64_t k = 0; k < shift && !sticky; ++k) sticky = bitAt(k) != 0;
  // With more than 64 bits, bit 63 of top is set and the double keeps 53 bits, so bit 0 matters
  // only for breaking a tie.
  if (sticky) top |= 1;
  const double d = static_cast<double>(top);
  // Example: 32 bytes starting 0x80, the rest zero, give top 2^63 and shift 192, so 2^63 * 2^-64 =
  // 0.5. All 0xFF bytes round up to exactly 1.
  return std::ldexp(d, static_cast<int>(shift - 256));
}

uint32_t CountValidatorWeight(double sf, double userStake, double totalStake, uint32_t tau) {
  const double t = static_cast<double>(tau);
  // Keeps the probability from exceeding 1 when tau is above the stake: tau 10, total 5, user 2
  // become total 50, user 20, probability 0.2, still 4 expected wins.
  if (t > totalStake) {
    totalStake = totalStake * t;
    userStake = userStake * t;
  }
  const Binomial b{userStake, t / totalStake};
  const uint64_t cap = 2 * static_cast<uint64_t>(tau);
  uint32_t j = 0;
  for (;;) {
    const double c = b.Cdf(static_cast<double>(j));
    // With stake 2 and probability 0.5 the cumulative values are 0.25, 0.75 and 1, so sf 0.3
    // returns 1. The negated comparison also stops on NaN.
    if (c == 1.0 || !(sf > c)) return j;
    ++j;
    if (j > cap) return j;
  }
}

Result<SortitionResult> SortitionWeightedValidator(const types::VSecretKey& sk, const types::VPublicKey& pk,
                                                   types::ByteView seed, double userStake, double totalStake,
                                                   uint32_t tau) {
  auto [out, proof] = types::GenerateVRF(types::KeyAlgorithm_EcSchnorr, sk, pk, seed);
  if (out.empty() || proof.empty()) return Error::Text("fail to generate vrf");
  SortitionResult r;
  // Zero stake leaves j at 0, matching the verifier, whose Cdf(0) over 0 trials is exactly 1. The
  // output must be read before it is moved below.
  if (userStake != 0) r.j = CountValidatorWeight(VrfFraction(out), userStake, totalStake, tau);
  r.vrfOutput = std::move(out);
  r.proof = std::move(proof);
  return r;
}

bool VerifySortitionWeightedValidator(const types::VPublicKey& pk, types::ByteView seed, double userStake,
                                      double totalStake, uint32_t tau, types::ByteView vrfOutput,
                                      types::ByteView proof, uint32_t claimed) {
  if (!types::VerifyVRF(types::KeyAlgorithm_EcSchnorr, pk, vrfOutput, proof, seed)) return false;
  return claimed == CountValidatorWeight(VrfFraction(vrfOutput), userStake, totalStake, tau);
}

int64_t DigestToInt64(const types::Digest& d) {
  uint64_t v = 0;
  // Byte 7 goes in first and ends up highest: bytes 1, 2 and six zeros give 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

int32_t SeededRand::int31n(int32_t n) {
  if ((n & (n - 1)) == 0) return int31() & (n - 1);
  const auto un = static_cast<uint32_t>(n);
  // For n 10, 2^31 % 10 is 8, so max is 2147483639 and the accepted values divide evenly by 10.
  // Each rejected draw uses up a generator word.
  const auto max = static_cast<int32_t>((uint32_t{1} << 31) - 1 - (uint32_t{1} << 31) % un);
  int32_t v = int31();
  while (v > max) v = int31();
  return v % n;
}

int64_t SeededRand::int63n(int64_t n) {
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  const auto un = static_cast<uint64_t>(n);
  const auto max = static_cast<int64_t>((uint64_t{1} << 63) - 1 - (uint64_t{1} << 63) % un);
  int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

int64_t SeededRand::Intn(int64_t n) {
  if (n <= 0) return 0;
  // The two paths take different bits of a word, so moving this limit would change the draws.
  if (n <= std::numeric_limits<int32_t>::max()) return int31n(static_cast<int32_t>(n));
  return int63n(n);
}

Result<std::vector<uint32_t>> GetSelectedIndices(uint32_t count, int64_t seed, const std::vector<uint32_t>& table) {
  if (table.empty()) return Error::Text("empty vctable");
  const uint32_t max = table.back();
  if (max == 0) return Error::Text("zero total vote credit");
  SeededRand g(seed);
  std::vector<uint32_t> picks;
  picks.reserve(count);
  for (uint32_t n = 0; n < count; ++n) {
    const auto c = static_cast<uint32_t>(g.Intn(max));
    // Table {3, 3, 10}: draw 2 picks index 0 and draw 3 picks index 2, so index 1, with no credit,
    // is never chosen. As c is below the last entry, the search always finds one; an index may
    // repeat.
    const auto it = std::upper_bound(table.begin(), table.end(), c);
    picks.push_back(static_cast<uint32_t>(it - table.begin()));
  }
  return picks;
}

}  // namespace qc::types::sortition
