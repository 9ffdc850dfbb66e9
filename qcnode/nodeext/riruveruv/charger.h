// The balance charger: asks an outside charge service to fund an address
// (HTTP GET of chargeURL + "/" + the address text) and keeps the service's
// last readable answer. Each request runs on a task of its own with connect
// and total time-outs and a bounded answer body; https verifies the peer and
// its host name. The URL is logged without user information.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::riruveruv {

inline constexpr int ChargeSuccessCode = 200;
inline constexpr size_t MaxChargeAnswerBytes = 64 * 1024;

struct ChargeNodeData {
  int64_t NextMs = 0;
  types::RoundNum SendTxRound = 0;
  int64_t BaseTime = 0;
  int64_t SecondRemaininglConfirm = 0;
};

struct ChargeResult {
  int64_t Code = 0;
  std::string Message;
  std::optional<ChargeNodeData> Data;
};

// Reads the service's answer; unknown keys are ignored, missing ones zero.
Result<ChargeResult> ParseChargeResult(std::string_view body);
// The URL with any "user:password@" removed, for logs.
std::string RedactURL(const std::string& url);

class BalanceCharger {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds total{30000};
  };
  BalanceCharger() = default;
  explicit BalanceCharger(Timeouts t) : timeouts_(t) {}
  // Waits for the requests in flight (each bounded by its time-out).
  ~BalanceCharger();
  BalanceCharger(const BalanceCharger&) = delete;
  BalanceCharger& operator=(const BalanceCharger&) = delete;

  void SetChargeURL(std::string url);
  std::string ChargeURL() const;
  // False, sending nothing, without a URL; else starts the request and returns true.
  bool RequestCharge(const types::Address& addr);
  int64_t GetRemainConfirmTime() const;
  std::optional<ChargeResult> LastResult() const;
  // Waits until no request is in flight or `limit` has passed; true when idle.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void run(std::string url);
  Timeouts timeouts_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::string chargeURL_;
  std::optional<ChargeResult> chargeResult_;
  int inFlight_ = 0;
  std::vector<std::thread> tasks_;
};

}  // namespace qc::nodeext::riruveruv
