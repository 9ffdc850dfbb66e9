// What the HTTP server tells the code that answers one request, on the
// thread that answers it: the request's deadline (every call of a batch
// together) and the client it came from. The JSON-RPC layer stops starting
// calls past the deadline, and every wait for a processing thread ends by
// it; the hand-off shares its waiting places between clients by the name.
#pragma once

#include <chrono>
#include <string>

namespace qc::network::jsonrpc {

struct RequestContext {
  // Far away outside a request.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The client's address text; empty outside a request (not shared out then).
  std::string client;
};

// The request handled on this thread now (the defaults outside one).
const RequestContext& CurrentRequest();

// Makes `ctx` the current request of this thread for its life; the earlier
// one is current again afterwards.
class RequestScope {
 public:
  explicit RequestScope(RequestContext ctx);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestContext saved_;
};

// The deadline of one call that may take `callTimeout`: that time from now,
// but never past the current request's deadline.
std::chrono::steady_clock::time_point CallDeadline(std::chrono::milliseconds callTimeout);

}  // namespace qc::network::jsonrpc
