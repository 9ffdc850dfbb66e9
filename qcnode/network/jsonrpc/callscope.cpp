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

}  // namespace qc::network::jsonrpc
