/*
 * Computes a running average as a weighted sum divided by the sum of the weights, both aged by the
 * same factor. Ages are measured against the newest time observed so far.
 */
#include "vmengine/evmengine/evm/sync/utils/math/averager.h"

#include <cmath>

namespace qc::vmengine::evmengine::evm::sync::utils::math {

namespace {
// ln 2, computed at run time once.
const double convertEToBase2 = [] {
  volatile double two = 2.0;
  return std::log(two);
}();

class continuousAverager final : public Averager {
 public:
  // Dividing by ln 2 lets Observe use a plain exp: 60 s of age at a 60 s half-life gives exp(-ln
  // 2) = 0.5.
  continuousAverager(double first, std::chrono::nanoseconds halflife, TimePoint now)
      : halflife_(static_cast<double>(halflife.count()) / convertEToBase2),
        weightedSum_(first),
        normalizer_(1),
        lastUpdated_(now) {}

  void Observe(double value, TimePoint now) override {
    // Negative when now is newer than the last update.
    const double d = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(lastUpdated_ - now).count());
    if (d < 0) {
      const double w = std::exp(d / halflife_);
      weightedSum_ = value + w * weightedSum_;
      normalizer_ = 1 + w * normalizer_;
      lastUpdated_ = now;
    } else if (d == 0) {
      weightedSum_ += value;
      normalizer_ += 1;
    } else {
      // A late value is aged itself instead of the stored sums, and lastUpdated_ stays at the
      // newest time.
      const double w = std::exp(-d / halflife_);
      weightedSum_ += w * value;
      normalizer_ += w;
    }
  }
  double Read() const override { return weightedSum_ / normalizer_; }

 private:
  double halflife_;
  double weightedSum_;
  double normalizer_;
  TimePoint lastUpdated_;
};
}  // namespace

std::unique_ptr<Averager> NewAverager(double initialPrediction, std::chrono::nanoseconds halflife, TimePoint now) {
  return std::make_unique<continuousAverager>(initialPrediction, halflife, now);
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils::math
