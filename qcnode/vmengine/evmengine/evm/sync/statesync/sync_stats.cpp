/*
 * Measures how fast leaves arrive and logs an estimate of the time left. Segments report each
 * batch through incLeafs, which refreshes the estimate once more than a minute has passed since
 * the last one. Until a first trie is done the estimate covers only the segments in progress;
 * after that it adds the tries still waiting. One mutex guards the counts, the rate and the map of
 * segments, and updateETA and estimateSegmentsInProgressTime rely on their caller to hold it.
 */
#include <cmath>
#include <limits>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {

using Clock = std::chrono::steady_clock;

namespace {
// Checked only when leaves arrive, so a stalled sync logs nothing.
constexpr auto updateFrequency = std::chrono::minutes(1);
constexpr auto leafRateHalfLife = std::chrono::minutes(1);
}  // namespace

// Rounds to the nearest minute: 29 s gives "<1m", 89 s "1m", 90 s "2m" and 3725 s "1h2m". Negative
// durations give "<1m".
std::string roundETA(std::chrono::nanoseconds d) {
  const int64_t minute = 60'000'000'000;
  int64_t ns = d.count();
  int64_t mins = ns >= 0 ? (ns + minute / 2) / minute : -((-ns + minute / 2) / minute);
  if (mins <= 0) return "<1m";
  const int64_t h = mins / 60, m = mins % 60;
  if (h > 0) return util::strfmt::Sprintf("%dh%dm", h, m);
  return util::strfmt::Sprintf("%dm", m);
}

trieSyncStats::trieSyncStats()
    : lastUpdated_(Clock::now()),
      totalLeafs_(metrics::DefaultRegistry().GetOrRegisterCounter("state_sync_total_leafs")),
      triesSegmented_(metrics::DefaultRegistry().GetOrRegisterCounter("state_sync_tries_segmented")),
      leafsRateGauge_(metrics::DefaultRegistry().GetOrRegisterGauge("state_sync_leafs_per_second")) {}

void trieSyncStats::incLeafs(const trieSegment* segment, const Hash& root, uint64_t count, uint64_t remaining) {
  std::lock_guard lk(lock_);
  totalLeafs_->Inc(static_cast<int64_t>(count));
  leafsSinceUpdate_ += count;
  // Replaces the segment's earlier estimate. The pointer serves only as a key; the root lets
  // trieDone find the entry.
  remainingLeafs_[segment] = {root, remaining};
  const auto now = Clock::now();
  const auto elapsed = now - lastUpdated_;
  // Time and count restart together, so each rate covers just its own interval.
  if (elapsed > updateFrequency) {
    updateETA(elapsed, now);
    lastUpdated_ = now;
    leafsSinceUpdate_ = 0;
  }
}

void trieSyncStats::updateETA(Clock::duration elapsed, Clock::time_point now) {
  const double rate = static_cast<double>(leafsSinceUpdate_) / std::chrono::duration<double>(elapsed).count();
  if (!leafsRate_) {
    leafsRate_ = utils::math::NewAverager(rate, leafRateHalfLife, now);
  } else {
    leafsRate_->Observe(rate, now);
  }
  leafsRateGauge_->Update(static_cast<int64_t>(leafsRate_->Read()));
  const auto leafsTime = estimateSegmentsInProgressTime();
  // Returning here also keeps the division by triesSynced_ below from seeing zero.
  if (triesSynced_ == 0) {
    log::Root().Info("state sync: syncing account trie", {"ETA", roundETA(leafsTime)});
    return;
  }
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - triesStartTime_).count();
  // Average time per finished trie times the tries left: 20 done in 10 minutes with 60 to go gives
  // 30 minutes.
  const std::chrono::nanoseconds triesTime(since * triesRemaining_ / triesSynced_);
  log::Root().Info("state sync: syncing storage tries",
                   {"triesRemaining", triesRemaining_, "ETA", roundETA(leafsTime + triesTime)});
}

// Takes the rate as shared evenly, so the largest segment decides. With 1000 and 3000 leaves left
// at 100 per second, each gets about 50 per second and the result is 59 s after truncation.
std::chrono::nanoseconds trieSyncStats::estimateSegmentsInProgressTime() {
  if (remainingLeafs_.empty() || !leafsRate_) return std::chrono::nanoseconds(0);
  uint64_t most = 0;
  for (const auto& [seg, r] : remainingLeafs_) most = std::max(most, r.leafs);
  // The tiny addend avoids a division by zero when the rate is 0.
  const double perSegment = (leafsRate_->Read() + 0.000001) / static_cast<double>(remainingLeafs_.size());
  const double secs = std::trunc(static_cast<double>(most) / perSegment);
  // Converting a huge number of seconds to nanoseconds would overflow; half the maximum leaves
  // room for the sum in updateETA.
  if (secs > 1e9) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() / 2);
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

void trieSyncStats::trieDone(const Hash& root) {
  std::lock_guard lk(lock_);
  for (auto it = remainingLeafs_.begin(); it != remainingLeafs_.end();) {
    // erase returns the following entry, so the loop goes on without touching the removed one.
    it = it->second.root == root ? remainingLeafs_.erase(it) : std::next(it);
  }
  ++triesSynced_;
  --triesRemaining_;
}

// Sets the count that trieDone lowers and starts the clock for the average time per trie.
void trieSyncStats::setTriesRemaining(int count) {
  std::lock_guard lk(lock_);
  triesRemaining_ = count;
  triesStartTime_ = Clock::now();
}

void trieSyncStats::incTriesSegmented() { triesSegmented_->Inc(1); }

int trieSyncStats::triesRemaining() {
  std::lock_guard lk(lock_);
  return triesRemaining_;
}

int trieSyncStats::triesSynced() {
  std::lock_guard lk(lock_);
  return triesSynced_;
}

}  // namespace qc::vmengine::evmengine::evm::sync::statesync
