// The metrics of the requesting side of the state sync: per request kind the
// requests made, succeeded, failed, invalid replies, elements received and
// the request latency. Get-or-register by name, so every client of the
// process shares them. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"
#include "vmengine/evmengine/evm/sync/message/message.h"

namespace qc::vmengine::evmengine::evm::sync::client::stats {

class MessageMetric {
 public:
  virtual ~MessageMetric() = default;
  virtual void IncFailed() = 0;
  virtual void IncInvalidResponse() = 0;
  virtual void IncReceived(int64_t n) = 0;
  virtual void IncRequested() = 0;
  virtual void IncSucceeded() = 0;
  virtual void UpdateRequestLatency(std::chrono::nanoseconds d) = 0;
};

// Counters "<name>_requested", "_succeeded", "_failed", "_invalid_response",
// "_received" and the timer "<name>_request_latency".
std::shared_ptr<MessageMetric> NewMessageMetric(const std::string& name);

class ClientSyncerStats {
 public:
  virtual ~ClientSyncerStats() = default;
  // The metric of a request's kind; other node types and requests fail.
  virtual Result<std::shared_ptr<MessageMetric>> GetMetric(const message::Request& req) = 0;
};

std::shared_ptr<ClientSyncerStats> NewClientSyncerStats();

}  // namespace qc::vmengine::evmengine::evm::sync::client::stats
