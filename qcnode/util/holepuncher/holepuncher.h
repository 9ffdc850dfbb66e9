// The hole-punch rendezvous server: a small UDP server (port 54637) that
// tells programs behind NAT gateways each other's public addresses.
//
// Single mode answers each request with the address it came from. Group
// mode lets clients meet under a 32-byte key: a host opens a group, members
// join it, each joiner is told the public and private addresses of everyone
// in the group, every other member is told about the newcomer, and silent
// members and groups are forgotten. Every datagram is a 4-byte big-endian
// CRC-32Q of the rest followed by a type byte and its body.
//
// Safety beyond the bare protocol (the wire form is unchanged):
// - Every answer counts against a byte budget of its destination IP
//   (SEND_BUDGET_BURST bytes, refilled at SEND_BUDGET_RATE bytes per second):
//   requests with a spoofed source address cannot turn the server into an
//   amplifier against that address or against the members of a group.
// - A leave request from the host's address deletes no group at once (the
//   source address of a datagram proves nothing): the group ends when the
//   host's keep-alives stop, REQ_TIME_OUT after the last one.
// - Groups are capped at MAX_GROUPS, budget records at MAX_BUDGETS.
// - Group keys are logged as hexadecimal text.
//
// A loop ends when Stop is called (the runner calls it when the process is
// asked to end: the node library installs no signal handlers of its own in
// its host) or on a read error other than the wait running out.
//
// Logs go to the categorised logger under CL_HolePuncher.
//
// Concurrency: one task runs a server's loop and owns its groups; sends take
// the server's write lock. Run and Stop may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::util::holepuncher {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

inline constexpr int HOLE_PUNCH_UDP_PORT = 54637;
inline constexpr size_t UDP_PACKET_SIZE = 1280;
inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t ADDR_SIZE = 6;
inline constexpr size_t MAX_REQUESTER = 32;
inline constexpr int64_t REQ_TIME_OUT = 60;  // seconds
inline constexpr int CLEAR_COUNT = 10;
// A member other than the host is dropped after this long without a join or
// a keep-alive.
inline constexpr int64_t MEMBER_TIME_OUT = 3;  // seconds

// Bounds of what remote input may make the server keep or send.
inline constexpr size_t MAX_GROUPS = 4096;
inline constexpr size_t MAX_BUDGETS = 16384;
inline constexpr double SEND_BUDGET_BURST = 16384;  // bytes per destination IP
inline constexpr double SEND_BUDGET_RATE = 2048;    // bytes per second

using HpProtocolType = int;
inline constexpr HpProtocolType HPT_GROUP = 0;
inline constexpr HpProtocolType HPT_SINGLE = 1;

// Message types.
inline constexpr uint8_t HMT_REQUEST_HOST = 1;
inline constexpr uint8_t HMT_REQUEST = 2;
inline constexpr uint8_t HMT_UNREQUEST = 3;
inline constexpr uint8_t HMT_RESPONSE = 4;
inline constexpr uint8_t HMT_RESPONSE_ADD = 5;
inline constexpr uint8_t HMT_KEEPALIVE = 6;
inline constexpr uint8_t HMT_ANS_KEEPALIVE = 7;
inline constexpr uint8_t HMT_REQUEST_SINGLE = 8;
inline constexpr uint8_t HMT_RESPONSE_SINGLE = 9;

// Result codes.
inline constexpr uint8_t HR_FAIL_TOO_MANY_REQUEST = 0;
inline constexpr uint8_t HR_FAIL_KEY_NOT_EXIST = 255;
inline constexpr uint8_t HR_FAIL_ALREADY_KEY = 254;
inline constexpr uint8_t HR_SUCCESS_KEEPALIVE = 1;
inline constexpr uint8_t HR_FAIL_KEEPALIVE_ALREADY_DELETED = 2;
inline constexpr uint8_t HR_FAIL_KEEPALIVE_IAMNOTHOST = 3;

// CRC-32 with the CRC-32Q polynomial 0x814141AB, reflected (0xD5828281),
// initial value 0xFFFFFFFF, result inverted.
uint32_t Crc32q(ByteView data);

// A UDP address: the IP in 16-byte form (IPv4 mapped) and the port.
struct UdpAddr {
  std::array<uint8_t, 16> IP{};
  uint16_t Port = 0;

  static UdpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  // Dotted decimal for an IPv4(-mapped) address, else the IPv6 text.
  std::string IPText() const;
  bool operator==(const UdpAddr&) const = default;
  auto operator<=>(const UdpAddr&) const = default;
};

using Addr6 = std::array<uint8_t, ADDR_SIZE>;
using Key = std::array<uint8_t, KEY_SIZE>;

// The 6-byte address form: the last four bytes of the IP, the port big-endian.
Addr6 AddrForm(const UdpAddr& a);

// The server's socket as the loops use it.
class PacketConn {
 public:
  enum class ReadStatus { Ok, Timeout, Failed };
  struct ReadResult {
    ReadStatus status = ReadStatus::Failed;
    size_t n = 0;
    UdpAddr from;
    Error err;
  };
  virtual ~PacketConn() = default;
  // Reads one datagram (at most buf.size() bytes), waiting at most `wait`.
  virtual ReadResult ReadFrom(std::span<uint8_t> buf, std::chrono::milliseconds wait) = 0;
  virtual Error WriteTo(ByteView data, const UdpAddr& to) = 0;
  virtual UdpAddr LocalAddr() const = 0;
  virtual void Close() = 0;
};

// A UDP socket bound to `ip` (an IPv4 literal) and `port` (0: any free port).
Result<std::unique_ptr<PacketConn>> ListenUDP(const std::string& ip, int port);

// One group member.
struct RequesterAddr {
  Addr6 privateAddr{};
  UdpAddr addr;     // where its last join request came from
  int64_t lastAct;  // steady nanoseconds
};

// One group.
struct Requesters {
  int64_t lastAct = 0;
  std::map<Addr6, RequesterAddr> requesters;  // by public address; the host too
  UdpAddr host;
};

class Server {
 public:
  using Clock = int64_t (*)();  // steady nanoseconds

  // A server on an open socket; `pt` picks the loop.
  Server(std::unique_ptr<PacketConn> conn, HpProtocolType pt, Clock clock = &steadyNow);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sends Crc32q(data), big-endian, followed by data, under the write lock.
  Error SendPacket(const UdpAddr& to, ByteView data);

  // One pass of the loop: the stop test, every tenth pass the clean-up, one
  // read and its handling. False when the loop ends (stopped, or a read
  // error other than the wait running out).
  bool Pass();
  // Runs the loop of the server's mode: passes until one returns false.
  void Loop();
  // Asks the loop to end before its next pass.
  void Stop() { stop_.store(true); }

  // Handles one received datagram (checksum included).
  void HandleDatagram(ByteView data, const UdpAddr& from);
  // The clean-up of groups and members.
  void CleanUp();

  // How long a read waits (3 s).
  std::chrono::milliseconds readWait{3000};

  // For tests and debugging: the groups, and bytes dropped by the budget.
  const std::map<Key, Requesters>& Groups() const { return reqMap_; }
  uint64_t BudgetDropped() const { return budgetDropped_.load(); }
  UdpAddr LocalAddr() const { return conn_->LocalAddr(); }

  static int64_t steadyNow();

 private:
  // The loops of the two modes (the mode also picks the handlers).
  void listenLoopGroup();
  void listenLoopSingle();
  void handleSingle(ByteView msg, const UdpAddr& from);
  void handleRequest(uint8_t type, ByteView msg, const UdpAddr& from);
  void handleUnrequest(ByteView msg, const UdpAddr& from);
  void handleKeepalive(ByteView msg, const UdpAddr& from);
  void sendResult(const UdpAddr& to, const Key& key, uint8_t type, uint8_t result);
  // Takes `bytes` from the destination's budget; false when it has not enough.
  bool spend(const UdpAddr& to, size_t bytes);

  struct Budget {
    double tokens;
    int64_t at;
  };

  std::unique_ptr<PacketConn> conn_;
  const HpProtocolType pt_;
  const Clock clock_;
  std::shared_mutex mu_;
  std::atomic<bool> stop_{false};
  uint64_t passes_ = 0;
  std::map<Key, Requesters> reqMap_;
  std::unordered_map<uint32_t, Budget> budgets_;  // by the last four IP bytes
  std::atomic<uint64_t> budgetDropped_{0};
};

// Makes the server on 0.0.0.0:port.
Result<std::unique_ptr<Server>> newServer(int port, HpProtocolType pt);

// Starts the server on port 54637 in the given mode on a task of its own and
// returns at once; "invalid hole punch protocol" for another mode.
Error Run(HpProtocolType pt);
// Ends the servers started by Run (the runner calls it when the process is
// asked to end) and waits for their tasks.
void Stop();

}  // namespace qc::util::holepuncher
