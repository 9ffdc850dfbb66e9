#include "util/alfg/alfg.h"

namespace qc::util::alfg {
namespace {

constexpr std::array<int64_t, LaggedFibonacci::kLen> kCooked = {
#include "util/alfg/cooked_table.inc"
};

constexpr int64_t kM = (int64_t{1} << 31) - 1;  // 2^31 - 1
constexpr int64_t kA = 48271;

// 48271 * x mod (2^31 - 1) for 0 <= x < 2^31 - 1. The same value as the
// overflow-free form 48271 * (x mod 44488) - 3399 * (x div 44488) (+ 2^31 - 1
// when negative), computed with one 64-bit product and a Mersenne fold.
int32_t step(int32_t x) {
  uint64_t v = static_cast<uint64_t>(kA) * static_cast<uint64_t>(x);
  v = (v & static_cast<uint64_t>(kM)) + (v >> 31);
  if (v >= static_cast<uint64_t>(kM)) v -= static_cast<uint64_t>(kM);
  return static_cast<int32_t>(v);
}

// The seed as Seed reduces it: 1 <= seed < 2^31 - 1.
int32_t reduceSeed(int64_t seed) {
  seed %= kM;
  if (seed < 0) seed += kM;
  if (seed == 0) seed = 89482311;
  return static_cast<int32_t>(seed);
}

// a * b mod (2^31 - 1) for a, b below it.
uint64_t mulMod(uint64_t a, uint64_t b) {
  uint64_t v = a * b;
  v = (v & static_cast<uint64_t>(kM)) + (v >> 31);
  v = (v & static_cast<uint64_t>(kM)) + (v >> 31);
  if (v >= static_cast<uint64_t>(kM)) v -= static_cast<uint64_t>(kM);
  return v;
}

// Seeding takes 20 steps, then three per word: word i is made of the values
// after steps 21 + 3i, 22 + 3i and 23 + 3i, and the value after step n is
// seed * 48271^n mod (2^31 - 1).
constexpr int kSteps = 23 + 3 * (LaggedFibonacci::kLen - 1) + 1;

const std::array<uint32_t, kSteps>& powers() {
  static const std::array<uint32_t, kSteps> p = [] {
    std::array<uint32_t, kSteps> t{};
    int32_t x = 1;
    for (int n = 0; n < kSteps; ++n) {
      t[static_cast<std::size_t>(n)] = static_cast<uint32_t>(x);
      x = step(x);
    }
    return t;
  }();
  return p;
}

}  // namespace

const std::array<int64_t, LaggedFibonacci::kLen>& CookedTable() { return kCooked; }

LaggedFibonacciHead::LaggedFibonacciHead(int64_t seed) : x0_(static_cast<uint32_t>(reduceSeed(seed))) {}

uint64_t LaggedFibonacciHead::word(int i) const {
  const auto& p = powers();
  const std::size_t n = static_cast<std::size_t>(21 + 3 * i);
  uint64_t u = mulMod(x0_, p[n]) << 40;
  u ^= mulMod(x0_, p[n + 1]) << 20;
  u ^= mulMod(x0_, p[n + 2]);
  return u ^ static_cast<uint64_t>(kCooked[static_cast<std::size_t>(i)]);
}

int64_t LaggedFibonacciHead::Int63(int j) const {
  // Output j adds the words the feed and the tap point at, 333 - j and
  // 606 - j, neither rewritten before output 273.
  const uint64_t v = word(LaggedFibonacci::kLen - LaggedFibonacci::kTap - 1 - j) + word(LaggedFibonacci::kLen - 1 - j);
  return static_cast<int64_t>(v & ~(uint64_t{1} << 63));
}

void LaggedFibonacci::Seed(int64_t seed) {
  tap_ = 0;
  feed_ = kLen - kTap;
  int32_t x = reduceSeed(seed);
  for (int i = -20; i < kLen; ++i) {
    x = step(x);
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(x)) << 40;
      x = step(x);
      u ^= static_cast<uint64_t>(static_cast<int64_t>(x)) << 20;
      x = step(x);
      u ^= static_cast<uint64_t>(static_cast<int64_t>(x));
      u ^= static_cast<uint64_t>(kCooked[static_cast<std::size_t>(i)]);
      vec_[static_cast<std::size_t>(i)] = static_cast<int64_t>(u);
    }
  }
}

uint64_t LaggedFibonacci::Uint64() {
  if (--tap_ < 0) tap_ += kLen;
  if (--feed_ < 0) feed_ += kLen;
  const uint64_t v = static_cast<uint64_t>(vec_[static_cast<std::size_t>(feed_)]) +
                     static_cast<uint64_t>(vec_[static_cast<std::size_t>(tap_)]);
  vec_[static_cast<std::size_t>(feed_)] = static_cast<int64_t>(v);
  return v;
}

int64_t LaggedFibonacci::Int63() { return static_cast<int64_t>(Uint64() & ~(uint64_t{1} << 63)); }

}  // namespace qc::util::alfg
