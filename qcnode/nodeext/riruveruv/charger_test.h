// A loopback HTTP server for the charger's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace qc::nodeext::riruveruv::testsupport {

// A one-request-at-a-time HTTP server on 127.0.0.1 that answers every
// request with the configured body after the configured delay.
class LoopbackChargeServer {
 public:
  LoopbackChargeServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackChargeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  void Answer(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lk(mu_);
    body_ = std::move(body);
    delay_ = delay;
  }
  std::string LastPath() {
    std::lock_guard<std::mutex> lk(mu_);
    return lastPath_;
  }
  int Requests() { return requests_.load(); }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd pc{c, POLLIN, 0};
        if (poll(&pc, 1, 2000) <= 0) break;
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body;
      std::chrono::milliseconds delay;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto sp1 = req.find(' ');
        auto sp2 = req.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) lastPath_ = req.substr(sp1 + 1, sp2 - sp1 - 1);
        body = body_;
        delay = delay_;
      }
      requests_.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      size_t off = 0;
      while (off < resp.size()) {
        ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::string lastPath_;
  std::thread thread_;
};


}  // namespace qc::nodeext::riruveruv::testsupport
