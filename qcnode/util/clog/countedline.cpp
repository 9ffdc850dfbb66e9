#include "util/clog/countedline.h"

#include <chrono>
#include <utility>

namespace qc::util::clog {

CountedLine::CountedLine()
    : CountedLine([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {}

CountedLine::CountedLine(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

std::optional<CountedLine::Due> CountedLine::Note() {
  const int64_t now = nowMs_();
  std::lock_guard lk(mu_);
  ++total_;
  ++sinceLine_;
  if (lined_ && now - lineAtMs_ < kLineEveryMs) return std::nullopt;
  lined_ = true;
  lineAtMs_ = now;
  return Due{std::exchange(sinceLine_, 0), total_};
}

uint64_t CountedLine::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace qc::util::clog
