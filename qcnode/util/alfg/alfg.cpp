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

}  // namespace

const std::array<int64_t, LaggedFibonacci::kLen>& CookedTable() { return kCooked; }

void LaggedFibonacci::Seed(int64_t seed) {
  tap_ = 0;
  feed_ = kLen - kTap;
  seed %= kM;
  if (seed < 0) seed += kM;
  if (seed == 0) seed = 89482311;
  int32_t x = static_cast<int32_t>(seed);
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
