// The datagram socket of a session manager.
//
// IDatagramSocket is the little the manager needs of a UDP socket: read one
// datagram with a time-out, write one datagram to an address, the bound
// address, and close. OpenUDPSocket gives the real socket (Boost.Asio opens
// and binds it); FakeNet gives sockets over an in-memory network whose
// delivery drops, duplicates, reorders, delays and forges datagrams, all
// drawn from one seed, for tests.
//
// Concurrency: ReadFrom is called by one task; WriteTo from any task; Close
// from any task, after which reads and writes fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "network/netsub/prober/peer/ip.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet {

using UDPAddr = netsub::prober::peer::UDPAddr;

// The text of a read that timed out ("i/o timeout") and of a closed socket.
inline constexpr const char* ERR_TIMEOUT_TEXT = "i/o timeout";
inline constexpr const char* ERR_CLOSED_TEXT = "use of closed network connection";
bool IsTimeout(const Error& err);
bool IsClosed(const Error& err);

class IDatagramSocket {
 public:
  virtual ~IDatagramSocket() = default;
  // One datagram into buf (cut to its size) and its sender; ERR_TIMEOUT_TEXT
  // when none arrives within the time-out, ERR_CLOSED_TEXT once closed.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from, std::chrono::milliseconds timeout) = 0;
  virtual Result<size_t> WriteTo(types::ByteView datagram, const UDPAddr& to) = 0;
  virtual UDPAddr LocalAddr() const = 0;
  virtual void Close() = 0;
};

// A UDP socket bound to host:port ("0.0.0.0" / "::" when host is empty; an
// IPv6 socket is IPv6-only); port 0 takes a free port.
Result<std::unique_ptr<IDatagramSocket>> OpenUDPSocket(bool ipv6, int port, std::string_view host = {});

// Faults of the fake network; each probability is taken per datagram.
struct FaultPlan {
  double drop = 0;      // lost
  double duplicate = 0; // delivered twice
  double reorder = 0;   // held back by up to maxDelay, so later ones overtake it
  std::chrono::milliseconds maxDelay{0};
  double spoof = 0;     // one byte changed, delivered as coming from the same sender
};

// An in-memory network of sockets addressed by UDPAddr. Thread-safe.
class FakeNet : public std::enable_shared_from_this<FakeNet> {
 public:
  static std::shared_ptr<FakeNet> Make(uint64_t seed, FaultPlan plan = {});
  // A socket at addr; "address already in use" when one is open there.
  virtual Result<std::unique_ptr<IDatagramSocket>> Open(const UDPAddr& addr) = 0;
  // Delivers a datagram claiming to come from `from`, without faults.
  virtual void Inject(const UDPAddr& from, const UDPAddr& to, types::ByteView datagram) = 0;
  virtual void SetPlan(FaultPlan plan) = 0;
  // Every datagram written so far (before faults), with sender and receiver.
  struct Sent {
    UDPAddr from, to;
    types::Bytes data;
  };
  virtual std::vector<Sent> Written() const = 0;
  virtual void ClearWritten() = 0;
  // Called for every written datagram before delivery; returning false
  // drops it (a test's own filter, beside the plan).
  virtual void SetFilter(std::function<bool(const Sent&)> filter) = 0;
  virtual ~FakeNet() = default;
};

}  // namespace qc::network::peerxnet::pxnet
