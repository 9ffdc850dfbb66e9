// A time-decayed average: each observation's weight halves every half-life
// of age. Used by one task at a time; its owner guards it.
#pragma once

#include <chrono>
#include <memory>

namespace qc::vmengine::evmengine::evm::sync::utils::math {

using TimePoint = std::chrono::steady_clock::time_point;

class Averager {
 public:
  virtual ~Averager() = default;
  virtual void Observe(double value, TimePoint t) = 0;
  virtual double Read() const = 0;
};

// halflife: the half-life; the first value is observed at `now`.
std::unique_ptr<Averager> NewAverager(double initialPrediction, std::chrono::nanoseconds halflife, TimePoint now);

}  // namespace qc::vmengine::evmengine::evm::sync::utils::math
