#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/sync/utils/math/averager.h"

namespace qc::vmengine::evmengine::evm::sync::utils::math {
namespace {

using std::chrono::seconds;

TEST(Averager, DecaysWithAge) {
  const TimePoint t0{};
  auto same = NewAverager(7, seconds(60), t0);
  same->Observe(7, t0 + seconds(10));
  same->Observe(7, t0 + seconds(500));
  EXPECT_DOUBLE_EQ(same->Read(), 7);

  auto now = NewAverager(10, seconds(60), t0);
  now->Observe(20, t0);  // same instant: plain sum
  EXPECT_DOUBLE_EQ(now->Read(), 15);

  // A value one half-life newer weighs twice the old one: (0.5*0 + 1*30)/(0.5+1).
  auto later = NewAverager(0, seconds(60), t0);
  later->Observe(30, t0 + seconds(60));
  EXPECT_NEAR(later->Read(), 20, 1e-9);
  // An older observation is discounted and does not move the clock.
  later->Observe(30, t0);
  EXPECT_NEAR(later->Read(), (0.5 * 0 + 30 + 0.5 * 30) / 2.0, 1e-9);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::utils::math
