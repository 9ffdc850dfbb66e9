#include "network/jsonrpc/callscope.h"

#include <algorithm>
#include <utility>

namespace qc::network::jsonrpc {

namespace {
thread_local RequestContext tlsRequest;
}  // namespace

const RequestContext& CurrentRequest() { return tlsRequest; }

RequestScope::RequestScope(RequestContext ctx) : saved_(std::exchange(tlsRequest, std::move(ctx))) {}

RequestScope::~RequestScope() { tlsRequest = std::move(saved_); }

std::chrono::steady_clock::time_point CallDeadline(std::chrono::milliseconds callTimeout) {
  const auto now = std::chrono::steady_clock::now();
  const auto request = tlsRequest.deadline;
  // A limit that would overflow the clock is no limit.
  if (callTimeout >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now))
    return request;
  return std::min(now + callTimeout, request);
}

AnswerBudget::Refusal AnswerBudget::Take(size_t n, size_t mine) {
  if (n > perRequest_ || mine > perRequest_ - n) return Refusal::TooLarge;
  bool roomMade = false;
  size_t cur = held_.load();
  for (;;) {
    if (cur <= total_ && n <= total_ - cur) {
      if (!held_.compare_exchange_weak(cur, cur + n)) continue;
      for (size_t p = peak_.load(); p < cur + n && !peak_.compare_exchange_weak(p, cur + n);) {
      }
      return Refusal::None;
    }
    if (roomMade || !makeRoom_) return Refusal::Full;
    makeRoom_(cur + n - total_);
    roomMade = true;
    cur = held_.load();
  }
}

AnswerBudget::Refusal AnswerAllowance::Take(size_t n) {
  const AnswerBudget::Refusal r = budget_.Take(n, held_);
  if (r == AnswerBudget::Refusal::None) held_ += n;
  return r;
}

void AnswerAllowance::Reset() {
  budget_.Give(held_);
  held_ = 0;
}

size_t AnswerAllowance::Release() { return std::exchange(held_, 0); }

}  // namespace qc::network::jsonrpc
