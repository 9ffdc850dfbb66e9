// A small HTTP/1.1 server on 127.0.0.1 for tests: it answers each request
// through a handler on its own thread and records every request head.
// One request per connection (the reply closes it). stop() (or the
// destructor) closes the listener, wakes handlers waiting in wait_stop() and
// joins every thread. With TLS it speaks HTTPS under a fresh self-signed
// certificate for 127.0.0.1 and "localhost" (cert_pem() is what a client
// must trust).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velt::testsupport {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string header(const std::string& lower_name) const;   // "" when absent
};

class Conn {
 public:
  explicit Conn(int fd, void* ssl = nullptr) : fd_(fd), ssl_(ssl) {}
  // Sends raw bytes; false once the peer is gone.
  bool send(const std::string& bytes);
  // Sends a complete reply with Content-Length and Connection: close.
  void reply(int status, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
  int fd() const { return fd_; }

 private:
  int fd_;
  void* ssl_;  // the connection's SSL when the server speaks TLS
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const Request&, Conn&)>;
  enum class Transport { Plain, Tls };
  explicit LoopbackServer(Handler h, Transport t = Transport::Plain);
  ~LoopbackServer();

  int port() const { return port_; }
  std::string url(const std::string& path) const;  // "http(s)://127.0.0.1:PORT" + path
  // The server certificate in PEM form (TLS only; "" otherwise).
  const std::string& cert_pem() const { return cert_pem_; }
  std::vector<Request> requests();
  // Sleeps up to `d`, returning early (true) when the server is stopping.
  bool wait_stop(std::chrono::milliseconds d);
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  Handler handler_;
  void* tls_ = nullptr;  // SSL_CTX when the server speaks TLS
  std::string cert_pem_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  bool stopping_ = false;
};

// Reason phrase for the few statuses tests use.
std::string reason_phrase(int status);

}  // namespace velt::testsupport
