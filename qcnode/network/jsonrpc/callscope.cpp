#include "network/jsonrpc/callscope.h"

#include <algorithm>
#include <utility>

#include "util/clog/clog.h"

namespace qc::network::jsonrpc {

namespace {
thread_local RequestContext tlsRequest;

void notePeak(std::atomic<size_t>& peak, size_t now) {
  for (size_t p = peak.load(); p < now && !peak.compare_exchange_weak(p, now);) {
  }
}
}  // namespace

const RequestContext& CurrentRequest() { return tlsRequest; }

RequestContext CallReadFrom(std::chrono::steady_clock::time_point from) {
  RequestContext ctx = tlsRequest;
  ctx.readingFrom = from;
  ctx.argsRead = {};
  return ctx;
}

void ArgumentsRead() {
  if (tlsRequest.readingFrom != std::chrono::steady_clock::time_point{})
    tlsRequest.argsRead = std::chrono::steady_clock::now() - tlsRequest.readingFrom;
}

RequestScope::RequestScope(RequestContext ctx)
    : saved_(std::exchange(tlsRequest, std::move(ctx))), source_(tlsRequest.client, "client") {}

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
  return TakeShared(n) ? Refusal::None : Refusal::Full;
}

bool AnswerBudget::TakeShared(size_t n) {
  bool roomMade = false;
  size_t cur = held_.load();
  for (;;) {
    if (cur <= total_ && n <= total_ - cur) {
      if (!held_.compare_exchange_weak(cur, cur + n)) continue;
      notePeak(peak_, cur + n);
      return true;
    }
    if (roomMade || !makeRoom_) return false;
    makeRoom_(cur + n - total_);
    roomMade = true;
    cur = held_.load();
  }
}

void AnswerBudget::TakeAnyway(size_t n) { notePeak(peak_, held_.fetch_add(n) + n); }

AddressShareBudget::AddressShareBudget(size_t limit, const char* taking, const char* taken)
    : taking_(taking), taken_(taken), limit_(limit), share_(limit / kAddressShareDivisor) {}

void AddressShareBudget::Configure(size_t limit) {
  std::lock_guard lk(mu_);
  limit_ = limit;
  share_ = limit / kAddressShareDivisor;
}

size_t AddressShareBudget::counts(size_t mine, size_t n) const {
  return std::min(mine + n, share_) - std::min(mine, share_);
}

bool AddressShareBudget::fits(size_t mine, size_t n) const {
  const bool addressHasRoom = mine == 0 || mine + n <= share_;
  const bool limitHasRoom = counted_ == 0 || counted_ + counts(mine, n) <= limit_;
  return addressHasRoom && limitHasRoom;
}

bool AddressShareBudget::Take(size_t n, std::string_view client, bool bounded) {
  std::lock_guard lk(mu_);
  auto it = byClient_.find(client);
  const size_t mine = it == byClient_.end() ? 0 : it->second;
  if (bounded && !fits(mine, n)) return false;
  if (it == byClient_.end()) it = byClient_.emplace(std::string(client), 0).first;
  it->second += n;
  // What this take adds to the address's count against the limit.
  counted_ += counts(mine, n);
  notePeak(peak_, held_.fetch_add(n) + n);
  return true;
}

bool AddressShareBudget::Fits(size_t n, std::string_view client) const {
  std::lock_guard lk(mu_);
  auto it = byClient_.find(client);
  return fits(it == byClient_.end() ? 0 : it->second, n);
}

void AddressShareBudget::Give(size_t n, std::string_view client) {
  std::lock_guard lk(mu_);
  auto it = byClient_.find(client);
  if (it == byClient_.end()) return;
  n = std::min(n, it->second);
  const size_t mine = it->second;
  counted_ -= std::min(mine, share_) - std::min(mine - n, share_);
  if ((it->second -= n) == 0) byClient_.erase(it);
  held_.fetch_sub(n);
}

void AddressShareBudget::NoteRefused(size_t bytes, std::string_view client) {
  const auto due = refusals_.Note();
  if (!due) return;
  util::clog::Printf(util::clog::CL_RPC, util::clog::L_MINOR_INFO, false,
                     "RPC: answered a body of %d bytes from %s busy: no room to %s it (%d of %d bytes %s, %d of them "
                     "its address's; %d refused since the last line, %d in all)\n",
                     bytes, client, taking_, Held(), limit(), taken_, HeldBy(client), due->sinceLine, due->total);
}

size_t AddressShareBudget::HeldBy(std::string_view client) const {
  std::lock_guard lk(mu_);
  auto it = byClient_.find(client);
  return it == byClient_.end() ? 0 : it->second;
}

size_t AddressShareBudget::limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

size_t AddressShareBudget::addressShare() const {
  std::lock_guard lk(mu_);
  return share_;
}

bool ParseBudget::TryTake(size_t n, std::string_view client) {
  if (Take(n, client, n > kSmallBodyBytes)) return true;
  NoteRefused(n, client);
  return false;
}

void AnswerAllowance::TakeAnyway(size_t n) {
  budget_.TakeAnyway(n);
  held_ += n;
}

void AnswerAllowance::Give(size_t n) {
  n = std::min(n, held_);
  budget_.Give(n);
  held_ -= n;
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
