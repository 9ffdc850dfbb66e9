// Helpers of the bulk download tests: node keys, a pump of the processing
// thread's calls, and a scripted server that answers with given bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "network/tcpdownload/client.h"
#include "network/tcpdownload/server.h"
#include "network/tcpdownload/wire.h"

namespace qc::network::tcpdownload::testing {

inline types::FlexKeyPair TdNodeKey() {
  Result<types::FlexKeyPair> k = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  EXPECT_TRUE(k.ok());
  return *k;
}

inline Bytes TdPattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = uint8_t(x >> 24);
  }
  return b;
}

// Runs the processing thread's polls until done() or 20 s, whichever first.
inline bool TdPump(const std::function<bool()>& done, TcpDownloadServer* srv, TcpDownloadClient* cli) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (srv) srv->ProcessReceive();
    if (cli) cli->CheckReqData();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Counts of a request's callbacks.
struct TdOutcome {
  std::atomic<int> replies{0};
  std::atomic<int> timeouts{0};
  Bytes body;
  FnOnReply OnReply() {
    return [this](const Bytes& b) {
      body = b;
      ++replies;
    };
  }
  FnOnTimeout OnTimeout() {
    return [this] { ++timeouts; };
  }
  bool Done() const { return replies + timeouts > 0; }
};

// A plain TCP socket on loopback (a client that misbehaves).
inline int TdRawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A server that reads one request frame and answers with what make returns
// for it.
class TdScriptedServer {
 public:
  explicit TdScriptedServer(std::function<Bytes(const Bytes& req)> make) {
    Result<std::unique_ptr<TcpListener>> l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    th_ = std::thread([this, make = std::move(make)] {
      for (int i = 0; i < 200 && !stop_; ++i) {
        Result<std::shared_ptr<TcpConn>> c = l_->Accept(100);
        if (!c.ok() || !*c) continue;
        (*c)->SetDeadlineIn(std::chrono::seconds(5));
        ConnSource src(**c);
        Bytes req;
        if (ReadRequestFrame(src, req, MAX_REQUEST_SIZE)) return;
        (void)(*c)->WriteAll(make(req));
        (*c)->CloseWrite();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
    });
  }
  ~TdScriptedServer() {
    stop_ = true;
    th_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(l_->Port()); }

 private:
  std::unique_ptr<TcpListener> l_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace qc::network::tcpdownload::testing
