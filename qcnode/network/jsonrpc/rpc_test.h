// Test helpers: a plain HTTP/1.1 client over loopback, one request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qc::network::jsonrpc::testing {

// `ok` turns true only once a complete HTTP/1.1 head has arrived; after a failed connection or a
// cut-off head it stays false and `status` stays 0. `headers` includes the status line, and `body`
// is the raw bytes after the blank line, with no transfer decoding.
struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
  bool ok = false;
};

// Reads until the peer closes, which is why every request carries "Connection: close". A
// `declaredLength` of 0 or more replaces the true length in the header, so a test can announce
// more or fewer bytes than it sends. `extraHeaders` has to end in CRLF, since Content-Length is
// appended straight after it. The timeout limits each single read, not the whole exchange.
inline HttpReply HttpRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                             const std::string& extraHeaders = "Content-Type: application/json\r\n",
                             const char* host = "127.0.0.1", const char* bindFrom = nullptr,
                             long declaredLength = -1, long recvTimeoutSec = 60) {
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  timeval tv{recvTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bindFrom) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, bindFrom, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders +
                    "Content-Length: " + std::to_string(declaredLength >= 0 ? static_cast<size_t>(declaredLength) : body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  // send may take only part of a large body, so `off` tracks what is left. A failed send still
  // goes on to the reading below, because a server may answer and close before it has taken the
  // whole body.
  while (off < req.size()) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed, a negative value an error or the timeout; whatever arrived
    // before is still parsed.
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t he = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || he == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the nine characters up to the space are skipped and the next three,
  // "200", are the status.
  r.status = std::stoi(all.substr(9, 3));
  r.headers = all.substr(0, he);
  r.body = all.substr(he + 4);
  r.ok = true;
  return r;
}

// `method` and `params` are pasted in unescaped, so `params` must already be JSON text, such as
// "[1]".
inline HttpReply RpcCall(int port, const std::string& method, const std::string& params = "[]") {
  return HttpRequest(port, "POST", "/",
                     R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
}

// A loopback connection to `port` (from `from`, a loopback address, when
// given) whose reads wait at most `recvTimeoutSec` (and whose receive buffer
// is `receiveBuffer` bytes when that is not 0); -1 when it could not connect.
inline int ConnectLoopback(int port, const char* from = nullptr, long recvTimeoutSec = 10, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{recvTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

// A loopback connection (from `from`, a loopback address, when given) that
// sent only the start of a request and waits; -1 when it could not connect.
inline int OpenPartialRequest(int port, const char* from = nullptr) {
  const int fd = ConnectLoopback(port, from);
  if (fd < 0) return -1;
  // No blank line ends these headers, so the server keeps waiting for the rest; the -1 below
  // leaves out the terminating NUL.
  const char head[] = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  (void)::send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
  return fd;
}

// Holds `count` listeners on consecutive loopback ports from a free start.
struct PortBlock {
  // Owned here and closed by the destructor. Empty, with `start` at 0, when no run of free ports
  // was found.
  std::vector<int> fds;
  int start = 0;
  explicit PortBlock(int count) {
    // Tries 20000, 20211, 20422 and so on, and stops at the first base whose whole run could be
    // taken.
    for (int base = 20000; base < 60000 && fds.empty(); base += 211) {
      std::vector<int> got;
      for (int p = base; p < base + count; ++p) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(p));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
          ::close(fd);
          break;
        }
        got.push_back(fd);
      }
      // One busy port spoils the run: with `count` 3 and 20001 taken, only 20000 is in `got`, so
      // it is closed again and the search moves on to 20211.
      if (static_cast<int>(got.size()) == count) {
        fds = got;
        start = base;
      } else {
        for (int fd : got) ::close(fd);
      }
    }
  }
  ~PortBlock() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace qc::network::jsonrpc::testing
