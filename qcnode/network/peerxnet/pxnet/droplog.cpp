/*
 * Decides under one lock whether a line may be written, combining a shared window count with a
 * per-source time, and carries the number of refusals to the next allowed line.
 */
#include "network/peerxnet/pxnet/droplog.h"

namespace qc::network::peerxnet::pxnet {

bool DropLineLimiter::Allow(std::string_view source, types::LocalTime now, uint64_t& skipped) {
  std::lock_guard<std::mutex> g(mu_);
  if (!started_ || now - windowStart_ >= DROP_LINE_INTERVAL || now < windowStart_) {
    started_ = true;
    windowStart_ = now;
    inWindow_ = 0;
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= DROP_LINE_INTERVAL || now < e.second; });
  }
  const std::string key(source);
  auto it = last_.find(key);
  // Source times outlive the window: a line at 9 s still blocks its source at 11 s, though a new
  // window began at 10 s.
  const bool recent = it != last_.end() && now - it->second < DROP_LINE_INTERVAL;
  if (recent || inWindow_ >= DROP_LINES_PER_INTERVAL) {
    skippedSinceLine_++;
    skippedTotal_++;
    return false;
  }
  last_[key] = now;
  inWindow_++;
  skipped = skippedSinceLine_;
  skippedSinceLine_ = 0;
  return true;
}

uint64_t DropLineLimiter::Suppressed() {
  std::lock_guard<std::mutex> g(mu_);
  return skippedTotal_;
}

size_t DropLineLimiter::Sources() {
  std::lock_guard<std::mutex> g(mu_);
  return last_.size();
}

}  // namespace qc::network::peerxnet::pxnet
