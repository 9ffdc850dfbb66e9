// Stake-weighted sortition and the seeded draws every node reproduces.
//
// A validator proves with its validation key (EC-VRF, key algorithm 5) how
// many of tau expected selections it won: the smallest count whose binomial
// cumulative probability over its own stake against the total stake reaches
// the VRF output read as a fraction of 2^256, capped at 2 tau + 1. Any node
// recomputes that count from the proof.
//
// Committee draws pick indices from a cumulative vote-credit table with the
// additive lagged-Fibonacci generator seeded from the round's seed.
//
// Every number produced here reaches other nodes (a claimed count, a
// committee, a shard), so all nodes must get the same bits: the arithmetic
// is plain binary64 in the order written (the project builds with
// -ffp-contract=off), and the powers come from Pow, which uses basic
// operations only, so no C library or processor variant can change a bit.
//
// No state between calls; each call makes its own generator. Any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/keys/validationkey.h"
#include "util/alfg/alfg.h"
#include "util/cerrors/error.h"

namespace qc::types::sortition {

// 2^256: the VRF output's range.
inline constexpr double vrfLimit = 115792089237316195423570985008687907853269984665640564039457584007913129639936.0;

// A binomial distribution; Trials may be fractional (a stake in coins).
struct Binomial {
  double Trials = 0;
  double Prob = 0;

  // P(X <= x): 0 below 0, exactly 1 above Trials, else the terms i = 0 ..
  // floor(x) added from i = 0 upward.
  double Cdf(double x) const;
};

// x^y from basic IEEE-754 operations only (the same bits on every node),
// with the special cases of the C library's pow.
double Pow(double x, double y);

// n over k by the running product r = r * m / d; NaN when n < k.
double BinomialCoefficient(double n, double k);

// The VRF output (big-endian, any length) as v / 2^256, v rounded once to
// the nearest double (ties to even).
double VrfFraction(types::ByteView vrfOutput);

// The smallest j whose cumulative probability is not below sf (or is
// exactly 1), capped at 2 tau + 1.
uint32_t CountValidatorWeight(double sf, double userStake, double totalStake, uint32_t tau);

struct SortitionResult {
  uint32_t j = 0;
  types::Bytes vrfOutput;
  types::Bytes proof;
};

// The count won with the key over seed; fails when no VRF can be made with
// the key.
Result<SortitionResult> SortitionWeightedValidator(const types::VSecretKey& sk, const types::VPublicKey& pk,
                                                   types::ByteView seed, double userStake, double totalStake,
                                                   uint32_t tau);

// True when the proof is valid for the key, output and seed, and the claimed
// count equals the recomputed one.
bool VerifySortitionWeightedValidator(const types::VPublicKey& pk, types::ByteView seed, double userStake,
                                      double totalStake, uint32_t tau, types::ByteView vrfOutput,
                                      types::ByteView proof, uint32_t claimed);

// The first 8 bytes of the digest as a little-endian signed 64-bit number.
int64_t DigestToInt64(const types::Digest& d);

// The shared seeded generator with the operations the draws use.
class SeededRand {
 public:
  explicit SeededRand(int64_t seed) : g(seed) {}
  // The next raw 64-bit word.
  uint64_t Next() { return g.Uint64(); }
  // The next word with its top bit cleared.
  int64_t Int63() { return g.Int63(); }
  // The 63-bit value shifted right by 31 (low 32 bits).
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }
  // A uniform integer in [0, n), n > 0: 31-bit draws for n <= 2^31 - 1,
  // 63-bit ones above, rejecting the uneven top; 0 for n <= 0.
  int64_t Intn(int64_t n);

 private:
  int32_t int31() { return static_cast<int32_t>(Int63() >> 32); }
  int32_t int31n(int32_t n);
  int64_t int63n(int64_t n);
  util::alfg::LaggedFibonacci g;
};

// count indices into a non-decreasing cumulative table: for each draw c
// below the last entry, the smallest index whose entry is above c. Fails
// with "empty vctable" for an empty table and "zero total vote credit" when
// the last entry is 0 (nothing can be drawn).
Result<std::vector<uint32_t>> GetSelectedIndices(uint32_t count, int64_t seed, const std::vector<uint32_t>& table);

}  // namespace qc::types::sortition
