// The bulk download channel's frames, its digest and the TCP connection both
// of its ends use.
//
// Request frame (client to server, one per connection): 4-byte big-endian
// length N, then N request bytes.
// Reply frame (server to client): error code 0 (1 byte); echoed request
// length N (4) and the request bytes; body length M (4) and the body; the
// 64-byte BLAKE2b-512 digest of the body; signature length S (2) and the
// signature of the digest made with the server node's long-lived key;
// public-key length P (2) and that public key. Lengths are big-endian.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "types/core/codec.h"
#include "types/core/flexkey.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"

namespace qc::network::tcpdownload {

using types::Bytes;
using types::ByteView;

// The log category of the bulk download channel (level 1, with file and line).
inline constexpr util::clog::Bits CL_TD = util::clog::CL_TcpDownload;

// Largest value of any 4-byte length field of the frames (1 GiB).
inline constexpr uint32_t MAX_MSG_SIZE = 0x40000000;
// Largest request a server reads: sync requests are a message id and two
// short byte strings, so a peer that announces more is refused before any
// buffer is made for it.
inline constexpr uint32_t MAX_REQUEST_SIZE = 0x100000;
// The chunk in which a body that long is read or written.
inline constexpr size_t BUF_SIZE = 1024;
// The size of the pieces in which bodies move through the socket.
inline constexpr size_t IO_CHUNK = 256 * 1024;
inline constexpr size_t DIGEST_SIZE = 64;
// What a reader reserves at once for an announced length; beyond it the
// buffer grows only with bytes that arrived.
inline constexpr size_t FIRST_RESERVE = IO_CHUNK;

// BLAKE2b-512 of data, no key.
Result<Bytes> GetHash(ByteView data);

// Something frames are read from: Read fills exactly n bytes or fails.
class IFrameSource {
 public:
  virtual ~IFrameSource() = default;
  virtual Error Read(uint8_t* p, size_t n) = 0;
};

// A byte string as a frame source (fuzzing and tests).
class MemorySource : public IFrameSource {
 public:
  explicit MemorySource(ByteView b) : b_(b) {}
  Error Read(uint8_t* p, size_t n) override;
  size_t Left() const { return b_.size() - pos_; }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

class TcpConn;

// Reads n bytes into out, which grows only as bytes arrive.
Error ReadBytesGrowing(IFrameSource& src, Bytes& out, size_t n);

// Reads a request frame. A length above maxLen fails with *tooBig set to
// the announced length (when tooBig is given) before anything is allocated.
Error ReadRequestFrame(IFrameSource& src, Bytes& req, uint32_t maxLen, uint64_t* tooBig = nullptr);
Bytes EncodeRequestFrame(ByteView req);

struct ReplyHead {
  uint8_t code = 0;
  Bytes echo;
};
struct ReplyTail {
  Bytes body;
  Bytes bodyDigest;  // computed while the body arrived
  Bytes digest;      // as the frame carries it
  Bytes sig;
  Bytes pubKey;
};

// Error code and echoed request; a code other than 0 fails.
Error ReadReplyHead(IFrameSource& src, ReplyHead& head, uint32_t maxEcho);
// Body, digest, signature and public key. The body grows as its bytes
// arrive, so a length the peer announces allocates nothing in advance;
// onProgress runs after each piece read while at least BUF_SIZE bytes of
// the body were still missing.
Error ReadReplyTail(IFrameSource& src, ReplyTail& tail, uint32_t maxBody,
                    const std::function<void()>& onProgress = nullptr);
// The body's digest equals the frame's, the frame carries the expected
// server key, and the signature over the digest verifies with that key.
Error CheckReplyTail(const ReplyTail& tail, const types::FlexPublicKey& serverKey);

// Writes body in pieces, hashing each piece as it goes out (so hashing
// overlaps the transfer); digest receives the BLAKE2b-512 of the body. After
// each piece the connection's deadline moves to now + renew.
Error WriteBodyHashed(TcpConn& c, ByteView body, std::chrono::nanoseconds renew, Bytes& digest);

// The frame parts before the body, and after it.
Bytes EncodeReplyHead(ByteView req, uint32_t bodyLen);
Bytes EncodeReplyTrailer(ByteView digest, ByteView sig, ByteView pubKey);
// A whole reply frame signed with sk (tests, seeds, benchmarks).
Result<Bytes> EncodeSignedReply(ByteView req, ByteView body, const types::FlexSecretKey& sk,
                                const types::FlexPublicKey& pk);

// A TCP connection with a deadline for its reads and writes. Shutdown may be
// called from any thread and wakes a read or write in progress; the socket
// is closed when the last holder lets go, so its number is never reused
// under another thread's feet.
class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // host:port (the text after the last colon is the port).
  static Result<std::shared_ptr<TcpConn>> Dial(const std::string& ipPort, std::chrono::nanoseconds timeout);

  void SetDeadline(Clock::time_point t) { deadline_.store(t.time_since_epoch().count()); }
  void SetDeadlineIn(std::chrono::nanoseconds d) { SetDeadline(Clock::now() + d); }
  // Exactly n bytes; *got (when given) is how many arrived.
  Error ReadFull(uint8_t* p, size_t n, size_t* got = nullptr);
  Error WriteAll(ByteView b);
  // Ends the sending direction after everything written.
  void CloseWrite();
  // Ends both directions; later reads and writes fail.
  void Shutdown();
  bool IsShut() const { return shut_.load(); }
  const std::string& RemoteAddr() const { return remote_; }
  int Fd() const { return fd_; }

 private:
  Error wait(short events);
  int fd_;
  std::atomic<bool> shut_{false};
  std::atomic<Clock::rep> deadline_{0};
  std::string remote_;
};

// A connection as a frame source.
class ConnSource : public IFrameSource {
 public:
  explicit ConnSource(TcpConn& c) : c_(c) {}
  Error Read(uint8_t* p, size_t n) override { return c_.ReadFull(p, n); }

 private:
  TcpConn& c_;
};

// A listening socket.
class TcpListener {
 public:
  ~TcpListener();
  // host:port; "" or "0.0.0.0" as host listens on all addresses, port 0 or
  // an empty port lets the system choose.
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& addr);
  // The next connection, or none after waitMs without one.
  Result<std::shared_ptr<TcpConn>> Accept(int waitMs);
  uint16_t Port() const { return port_; }
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Detached tasks counted until they end, each keeping its owner alive, so
// that the owner's Close can wait for them.
class TaskGroup {
 public:
  template <class Owner, class F>
  void Spawn(std::shared_ptr<Owner> owner, F f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++count_;
    }
    std::thread([this, owner = std::move(owner), f = std::move(f)]() mutable {
      f(*owner);
      std::lock_guard<std::mutex> g(mu_);
      --count_;
      cv_.notify_all();
    }).detach();
  }
  // Whether every task ended within the time.
  bool WaitAll(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, within, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qc::network::tcpdownload
