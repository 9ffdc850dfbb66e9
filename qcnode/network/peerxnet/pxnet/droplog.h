// Lines about datagrams that prove nothing of their sender.
//
// Anyone can send such datagrams, from any source address and at any rate,
// so what the receive path writes about them is limited: at most one line
// per source IP address in DROP_LINE_INTERVAL and at most
// DROP_LINES_PER_INTERVAL lines in all per interval. The lines left out are
// counted, and the next line written says how many there were. The table of
// sources holds only those written about in the last two intervals, so it
// stays small however many sources there are.
//
// Concurrency: any task may call Allow; one lock guards the state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::pxnet {

inline constexpr int64_t DROP_LINE_INTERVAL = 10'000'000'000;  // 10 s
inline constexpr size_t DROP_LINES_PER_INTERVAL = 20;

class DropLineLimiter {
 public:
  // True when a line about a datagram from `source` may be written at
  // `now`; `skipped` is then the number of lines left out since the last
  // one written. False counts the line as left out.
  bool Allow(std::string_view source, types::LocalTime now, uint64_t& skipped);
  // Lines left out so far.
  uint64_t Suppressed();
  // Sources in the table.
  size_t Sources();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, types::LocalTime> last_;
  types::LocalTime windowStart_ = 0;
  bool started_ = false;
  size_t inWindow_ = 0;
  uint64_t skippedSinceLine_ = 0, skippedTotal_ = 0;
};

// An error report (line and warning text) about a datagram from `from` that
// proves nothing of its sender, within the limits of `limiter`.
template <class... A>
void ReportUnproven(DropLineLimiter& limiter, const UDPAddr& from, types::LocalTime now,
                    netsub::prober::utils::FormatAt format, const A&... args) {
  uint64_t skipped = 0;
  const std::string_view ip(reinterpret_cast<const char*>(from.IP.data()), from.IP.size());
  if (!limiter.Allow(ip, now, skipped)) return;
  if (skipped > 0) {
    netsub::prober::utils::PrintError("%d lines about datagrams that prove nothing of their sender were left out\n",
                                      skipped);
  }
  netsub::prober::utils::PrintErrorAndReport(format, args...);
}

}  // namespace qc::network::peerxnet::pxnet
