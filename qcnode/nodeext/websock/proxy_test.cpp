#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "nodeext/websock/internal.h"
#include "nodeext/websock/standin.h"
#include "nodeext/websock/websock.h"

namespace qc::nodeext::websock {
namespace {

using namespace std::chrono_literals;

TEST(WebsockProxy, ChoiceFromSettingsAndEnvironment) {
  struct Case {
    std::string host;
    std::optional<std::string> configured;
    std::map<std::string, std::string> env;
    std::optional<std::string> wantHostPort;
  } cases[] = {
      {"mgr.example", std::nullopt, {}, std::nullopt},
      {"mgr.example", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}}, "px:3128"},
      {"mgr.example", std::nullopt, {{"http_proxy", "px2:8080"}}, "px2:8080"},
      {"mgr.example", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}, {"NO_PROXY", "example"}}, std::nullopt},
      {"mgr.example", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}, {"NO_PROXY", "other, .example"}}, std::nullopt},
      {"mgr.example", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}, {"no_proxy", "*"}}, std::nullopt},
      {"mgr.example", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}, {"NO_PROXY", "xample"}}, "px:3128"},
      {"localhost", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}}, std::nullopt},
      {"127.0.0.5", std::nullopt, {{"HTTP_PROXY", "http://px:3128"}}, std::nullopt},
      {"mgr.example", std::nullopt, {{"HTTP_PROXY", "socks5://px:1080"}}, std::nullopt},
      {"127.0.0.1", "http://127.0.0.1:9", {}, "127.0.0.1:9"},
      {"mgr.example", "", {{"HTTP_PROXY", "http://px:3128"}}, std::nullopt},
      {"mgr.example", "http://px", {}, "px:80"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = proxyFor(c.host, c.configured, env);
    std::optional<std::string> hp;
    if (got) hp = got->host + ":" + got->port;
    EXPECT_EQ(hp, c.wantHostPort) << c.host << " " << c.configured.value_or("(env)");
  }
  auto withUser = parseProxyURL("http://u:p@px:1");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->auth, "Basic dTpw");
  EXPECT_FALSE(parseProxyURL("http://px:port"));
}

// A CONNECT proxy on loopback that tunnels one connection at a time.
class LoopbackConnectProxy {
 public:
  LoopbackConnectProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackConnectProxy() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  int Tunnels() const { return tunnels_.load(); }
  std::string LastTarget() {
    std::lock_guard<std::mutex> lk(mu_);
    return target_;
  }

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
      std::string target = req.substr(8, req.find(' ', 8) - 8);
      {
        std::lock_guard<std::mutex> lk(mu_);
        target_ = target;
      }
      int port = std::stoi(target.substr(target.rfind(':') + 1));
      int up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(up);
        close(c);
        continue;
      }
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!write(c, ok, sizeof(ok) - 1);
      tunnels_.fetch_add(1);
      pump(c, up);
      close(up);
      close(c);
    }
  }
  void pump(int a, int b) {
    char buf[8192];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof(buf));
        if (n <= 0) return;
        if (send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::mutex mu_;
  std::string target_;
  std::thread thread_;
};

TEST(WebsockProxy, LinkGoesThroughTheConfiguredProxy) {
  StandInManager mgr;
  ASSERT_FALSE(mgr.Start("127.0.0.1", 0));
  mgr.SetNetworkIdAnswer(77);
  LoopbackConnectProxy proxy;
  Settings s;
  s.addrManager = mgr.Address();
  s.termToCheckNetworkId = 20ms;
  s.waitingForCleanUp = 20ms;
  s.handshakeTimeout = 2000ms;
  s.proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
  SetSettings(s);
  EXPECT_EQ(CheckNetworkId("bt", 1, 10, false), 77);
  EXPECT_EQ(proxy.Tunnels(), 1);
  EXPECT_EQ(proxy.LastTarget(), mgr.Address());
  SetSettings(Settings{});
  mgr.Stop();
}

}  // namespace
}  // namespace qc::nodeext::websock
