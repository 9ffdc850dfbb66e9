/*
 * Checks the computed intervals against inclusive bounds, then runs real threads to see that jobs
 * repeat, stay stopped and end with their manager. The threaded tests poll with a limit of 2000
 * short sleeps rather than rely on one fixed delay. After a stop they compare a counter across a
 * further sleep, which would expose a late run.
 */
#include "network/peerxnet/pxnet/processmanager/processmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qc::network::peerxnet::pxnet::processmanager {
namespace {

using namespace std::chrono_literals;
constexpr TimeDuration pmMs(int64_t n) { return TimeDuration(n * 1'000'000); }

TEST(ProcessManager, Intervals) {
  struct Case {
    TimeDuration low, high, min, max;
  };
  const Case cases[] = {
      {pmMs(60000), 0, pmMs(60000), pmMs(60000)},  // fixed by the low end
      {0, pmMs(5000), pmMs(5000), pmMs(5000)},     // fixed by the high end
      {pmMs(1000), pmMs(1500), pmMs(1000), TimeDuration(pmMs(1500).ns - 1)},
      {pmMs(-5), pmMs(3), 0, 0},
      {pmMs(-5), 0, pmMs(-5), pmMs(-5)},
      {pmMs(2000), pmMs(1000), pmMs(2000), pmMs(2000)},  // an empty range: no fault
  };
  for (const Case& c : cases) {
    Process p({c.low, c.high}, nullptr);
    // The interval may be random, so each case is sampled repeatedly.
    for (int k = 0; k < 50; ++k) {
      const TimeDuration d = p.calculateInterval();
      EXPECT_GE(d.ns, c.min.ns);
      EXPECT_LE(d.ns, c.max.ns);
    }
  }
}

TEST(ProcessManager, JobsRunUntilStoppedAndStopsAreSafe) {
  ProcessManager pm;
  std::atomic<int> a{0}, b{0};
  ASSERT_FALSE(pm.RunProcess({pmMs(1), pmMs(2)}, [&] { ++a; }));
  ASSERT_FALSE(pm.RunProcess({pmMs(3600000), 0}, [&] { ++b; }));  // waits an hour
  EXPECT_EQ(pm.Count(), 2u);
  for (int i = 0; i < 2000 && a.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(a.load(), 3);
  pm.Stop(1);
  // Stop(1) has joined the job's thread, so this count is final.
  const int after = a.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.load(), after);
  pm.Stop(1);   // twice: nothing
  pm.Stop(42);  // unknown: nothing
  pm.StopAll();  // the waiting job ends at once
  pm.StopAll();
  // Stopping during the wait leaves the loop before the work, so the count stays 0.
  EXPECT_EQ(b.load(), 0);
}

TEST(ProcessManager, DestroyingTheManagerEndsItsJobs) {
  std::atomic<int> runs{0};
  std::atomic<bool> inWork{false};
  {
    ProcessManager pm;
    ASSERT_FALSE(pm.RunProcess({0, pmMs(1)}, [&] {
      inWork = true;
      std::this_thread::sleep_for(10ms);
      ++runs;
    }));
    // Leaves the scope once a run has begun; the destructor then waits for that run, which is why
    // at least one is counted below.
    for (int i = 0; i < 2000 && !inWork.load(); ++i) std::this_thread::sleep_for(1ms);
  }
  const int seen = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), seen);
  EXPECT_GE(seen, 1);
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::processmanager
