/*
 * Tests one local registry through the whole life of its metrics, from inert creation through
 * first registration and a clash of kinds to emptying a timer.
 */
#include "vmengine/evmengine/evm/metrics/metrics.h"

#include <gtest/gtest.h>

namespace qc::vmengine::evmengine::evm::metrics {
namespace {

TEST(Metrics, InertWhileOffAndFirstRegistrationKept) {
  Registry r;
  Enable(false);
  auto inert = NewRegisteredMeter("a/inert", &r);
  inert->Mark(5);
  EXPECT_EQ(inert->Count(), 0);
  Enable(true);
  auto m = NewRegisteredMeter("a/meter", &r);
  m->Mark(5);
  m->Mark(2);
  EXPECT_EQ(m->Count(), 7);
  EXPECT_EQ(m->Last(), 2);
  // Compares the pointers, so this must be the same object, not an equal one.
  EXPECT_EQ(NewRegisteredMeter("a/meter", &r), m);
  // The same name under another kind is not registered again.
  auto g = NewRegisteredGauge("a/meter", &r);
  g->Update(3);
  EXPECT_EQ(g->Value(), 3);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"a/inert", "a/meter"}));
  auto t = NewRegisteredResettingTimer("a/timer", &r);
  t->Update(std::chrono::nanoseconds(10));
  EXPECT_EQ(t->Snapshot().size(), 1u);
  EXPECT_TRUE(t->Snapshot().empty());
  // The switch is process-wide, so it is turned off again for other tests.
  Enable(false);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::metrics
