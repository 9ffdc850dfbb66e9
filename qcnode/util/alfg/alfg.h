// Additive lagged Fibonacci generator over 64-bit words (lags 607 and 273).
//
// Every node must draw the same numbers from the same seed: the cell choice of
// invertible Bloom lookup tables, points on the sphere and other shared draws
// depend on it, so the seeding and output rules are part of the wire format.
// Not for secrets. Not thread-safe: one owner at a time.
#pragma once

#include <array>
#include <cstdint>

namespace qc::util::alfg {

class LaggedFibonacci {
 public:
  static constexpr int kLen = 607;
  static constexpr int kTap = 273;

  LaggedFibonacci() { Seed(1); }
  explicit LaggedFibonacci(int64_t seed) { Seed(seed); }

  // Resets the state from `seed`.
  void Seed(int64_t seed);
  // The next output: 64 bits with bit 63 cleared.
  int64_t Int63();
  // The next raw 64-bit word (the sum before bit 63 is cleared).
  uint64_t Uint64();

 private:
  int tap_ = 0;
  int feed_ = 0;
  std::array<int64_t, kLen> vec_{};
};

// The first outputs of LaggedFibonacci(seed), each worked out from the seed
// alone: the seeding's multiplicative steps are jumped over with a table of
// powers, so a caller that draws a few numbers per seed (the cell choice of
// an IBLT) does not fill the 607-word state. Int63(j) equals the j-th Int63
// of the generator for j < kSize; later outputs depend on words the
// generator has rewritten and need the generator itself.
class LaggedFibonacciHead {
 public:
  static constexpr int kSize = LaggedFibonacci::kTap;

  explicit LaggedFibonacciHead(int64_t seed);
  // 0 <= j < kSize.
  int64_t Int63(int j) const;

 private:
  uint64_t word(int i) const;
  uint32_t x0_ = 0;
};

// The fixed seeding table (607 entries).
const std::array<int64_t, LaggedFibonacci::kLen>& CookedTable();

}  // namespace qc::util::alfg
