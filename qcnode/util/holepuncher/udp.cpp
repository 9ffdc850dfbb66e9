// The UDP socket of the rendezvous server (POSIX sockets, IPv4).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/holepuncher/holepuncher.h"

namespace qc::util::holepuncher {

namespace {

UdpAddr fromSockaddr(const sockaddr_in& sa) {
  UdpAddr a;
  // Bytes 10 and 11 set to 0xff mark an IPv4-mapped IPv6 address. The four IPv4 bytes follow at 12
  // to 15, copied as they stand because both sides use network order.
  a.IP[10] = 0xff;
  a.IP[11] = 0xff;
  std::memcpy(a.IP.data() + 12, &sa.sin_addr.s_addr, 4);
  a.Port = ntohs(sa.sin_port);
  return a;
}

// Reads just bytes 12 to 15 of the address and does not look at the prefix, so `a` has to be in
// the form fromSockaddr builds.
sockaddr_in toSockaddr(const UdpAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr.s_addr, a.IP.data() + 12, 4);
  sa.sin_port = htons(a.Port);
  return sa;
}

// Reads errno, so it must run straight after the failing call.
Error sysError(const char* what) { return Error::Text(std::string(what) + ": " + std::strerror(errno)); }

class UDPConn final : public PacketConn {
 public:
  explicit UDPConn(int fd) : fd_(fd) {}
  ~UDPConn() override { Close(); }

  // A Timeout status is no failure: the caller may call again. A negative wait makes poll block
  // without limit, zero just checks.
  ReadResult ReadFrom(std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
    ReadResult r;
    if (fd_ < 0) {
      r.err = Error::Text("use of closed network connection");
      return r;
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (pr == 0 || (pr < 0 && errno == EINTR)) {
      r.status = ReadStatus::Timeout;
      return r;
    }
    if (pr < 0) {
      r.err = sysError("poll");
      return r;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // One call takes one datagram; bytes beyond buf.size() are dropped, and n == 0 is a valid
    // empty datagram.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        r.status = ReadStatus::Timeout;
        return r;
      }
      r.err = sysError("read udp");
      return r;
    }
    r.status = ReadStatus::Ok;
    r.n = static_cast<size_t>(n);
    r.from = fromSockaddr(sa);
    return r;
  }

  Error WriteTo(ByteView data, const UdpAddr& to) override {
    if (fd_ < 0) return Error::Text("use of closed network connection");
    const sockaddr_in sa = toSockaddr(to);
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0) return sysError("write udp");
    return Error();
  }

  UdpAddr LocalAddr() const override {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return UdpAddr{};
    return fromSockaddr(sa);
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second Close, or the destructor after Close, do nothing; the kernel may have
    // reused the old number.
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<PacketConn>> ListenUDP(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // inet_pton takes numeric dotted addresses, so a host name fails here. Port 0 lets the kernel
  // choose; LocalAddr then tells which.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    return Error::Text("can not resolve " + ip);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("listen udp");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Built before close, which could overwrite errno.
    Error err = sysError("listen udp");
    ::close(fd);
    return err;
  }
  return std::unique_ptr<PacketConn>(std::make_unique<UDPConn>(fd));
}

}  // namespace qc::util::holepuncher
