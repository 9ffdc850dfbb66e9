/*
 * Gives one datagram interface two backings: a kernel UDP socket polled directly on its
 * descriptor, and sockets over an in-process network with seeded faults. On the real side
 * addresses are converted on the way in and out, so callers deal in UDPAddr alone. On the fake
 * side a write is logged, meets the plan's draws and then the filter, and becomes a timed item in
 * the receiver's inbox, where a blocked read takes it once it is due. The network's lock and an
 * inbox's lock are never held together, so senders, readers and closers cannot deadlock on them.
 */
#include "network/peerxnet/pxnet/dgram.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

namespace qc::network::peerxnet::pxnet {

namespace asio = boost::asio;
using asio::ip::udp;

// The text is the error's only identity here, so a time-out worded differently would not be
// recognised.
bool IsTimeout(const Error& err) { return err && err.text() == ERR_TIMEOUT_TEXT; }
bool IsClosed(const Error& err) { return err && err.text() == ERR_CLOSED_TEXT; }

namespace {

UDPAddr fromEndpoint(const udp::endpoint& ep) {
  UDPAddr a;
  asio::ip::address ip = ep.address();
  // Unwrapping the mapped form turns 16 bytes into 4, so an IPv4 peer has the same UDPAddr
  // whichever form the socket reports.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    a.IP.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    a.IP.assign(b.begin(), b.end());
  }
  a.Port = ep.port();
  return a;
}

// The endpoint of an address for a socket of the family (IPv4 addresses
// become IPv4-mapped on an IPv6 socket); none for an unusable address.
std::optional<udp::endpoint> toEndpoint(const UDPAddr& a, bool v6socket) {
  // Must precede the uint16_t casts below, which would turn port 65536 into 0.
  if (a.Port <= 0 || a.Port > 65535) return std::nullopt;
  if (a.IP.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.IP.begin(), a.IP.end(), b.begin());
    asio::ip::address_v4 v4(b);
    if (v6socket) return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, v4), uint16_t(a.Port));
    return udp::endpoint(v4, uint16_t(a.Port));
  }
  if (a.IP.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.IP.begin(), a.IP.end(), b.begin());
    asio::ip::address_v6 v6(b);
    if (!v6socket) {
      // A native IPv6 address has no IPv4 form, so an IPv4 socket cannot reach it.
      if (!v6.is_v4_mapped()) return std::nullopt;
      return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), uint16_t(a.Port));
    }
    return udp::endpoint(v6, uint16_t(a.Port));
  }
  return std::nullopt;
}

// Asio opens and binds; reads and writes go straight to the descriptor so
// that one task may read while others write.
class AsioSocket final : public IDatagramSocket {
 public:
  AsioSocket(bool v6) : v6_(v6), sock_(io_) {}
  Error open(std::string_view host, int port) {
    boost::system::error_code ec;
    std::string h(host.empty() ? (v6_ ? "::" : "0.0.0.0") : std::string(host));
    // Parses numeric addresses only; a host name is not looked up and ends in the error below.
    asio::ip::address ip = asio::ip::make_address(h, ec);
    if (ec) return Error::Text(v6_ ? "cannot resolve [::]" : "cannot resolve 0.0.0.0");
    udp::endpoint ep(ip, uint16_t(port));
    sock_.open(v6_ ? udp::v6() : udp::v4(), ec);
    if (ec) return Error::Text(ec.message());
    // Has to come before bind, since the option cannot be changed on a bound socket.
    if (v6_) sock_.set_option(asio::ip::v6_only(true), ec);
    sock_.bind(ep, ec);
    if (ec) return Error::Text(ec.message());
    fd_ = sock_.native_handle();
    // Read back after bind, so that for port 0 the stored address carries the port the system
    // picked.
    local_ = fromEndpoint(sock_.local_endpoint(ec));
    return {};
  }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from, std::chrono::milliseconds timeout) override {
    if (closed_.load()) return Error::Text(ERR_CLOSED_TEXT);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(timeout.count()));
    // Checked again because Close may have run during the poll; the wake-up it causes must read as
    // closed, not as data or a time-out.
    if (closed_.load()) return Error::Text(ERR_CLOSED_TEXT);
    if (r == 0) return Error::Text(ERR_TIMEOUT_TEXT);
    // A signal counts as a time-out, so a caller can see one before the full wait has passed.
    if (r < 0) return Error::Text(errno == EINTR ? ERR_TIMEOUT_TEXT : std::strerror(errno));
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // Readiness from poll is only a hint: the kernel may still discard the datagram. Without
    // MSG_DONTWAIT the call could then block past the time-out; with it, EAGAIN becomes a time-out
    // below.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Error::Text(ERR_TIMEOUT_TEXT);
      return Error::Text(std::strerror(errno));
    }
    udp::endpoint ep;
    // The copied sockaddr brings its own family, so this serves IPv4 and IPv6 alike.
    std::memcpy(ep.data(), &ss, std::min<size_t>(sl, ep.capacity()));
    ep.resize(sl);
    from = fromEndpoint(ep);
    return size_t(n);
  }
  Result<size_t> WriteTo(types::ByteView d, const UDPAddr& to) override {
    if (closed_.load()) return Error::Text(ERR_CLOSED_TEXT);
    auto ep = toEndpoint(to, v6_);
    if (!ep) return Error::Text("invalid address " + to.String());
    ssize_t n = ::sendto(fd_, d.data(), d.size(), 0, ep->data(), socklen_t(ep->size()));
    if (n < 0) return Error::Text(std::strerror(errno));
    return size_t(n);
  }
  UDPAddr LocalAddr() const override { return local_; }
  void Close() override {
    std::lock_guard<std::mutex> g(closeMu_);
    // The flag is set before the shutdown, so a reader woken by it finds closed_ already true.
    // Later calls return here.
    if (closed_.exchange(true)) return;
    // The descriptor stays open until destruction, so a read or write that
    // is under way never meets a reused number.
    ::shutdown(fd_, SHUT_RDWR);
  }
  ~AsioSocket() override {
    // This releases the descriptor number, so no read or write may still be running when the
    // object is destroyed.
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  bool v6_;
  // Declared before sock_, which is built on it and must be destroyed first. It is never run, as
  // no asynchronous operation is started.
  asio::io_context io_;
  udp::socket sock_;
  int fd_ = -1;
  UDPAddr local_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
};

// ---- fake network ----

struct Inbox {
  struct Item {
    std::chrono::steady_clock::time_point at;
    uint64_t seq;
    UDPAddr from;
    types::Bytes data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;  // kept ordered by (at, seq)
  bool closed = false;
  void put(Item it) {
    std::lock_guard<std::mutex> g(mu);
    // Equal times fall back to seq, so undelayed datagrams keep their sending order even when two
    // threads reach this lock in the other order.
    auto pos = std::upper_bound(items.begin(), items.end(), it, [](const Item& a, const Item& b) {
      return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    items.insert(pos, std::move(it));
    cv.notify_all();
  }
};

class FakeNetImpl final : public FakeNet {
 public:
  FakeNetImpl(uint64_t seed, FaultPlan plan) : rng_(seed), plan_(plan) {}
  Result<std::unique_ptr<IDatagramSocket>> Open(const UDPAddr& addr) override;
  // Skips the plan, the filter and the Written log; only an unbound receiver loses the datagram.
  void Inject(const UDPAddr& from, const UDPAddr& to, types::ByteView d) override {
    deliver(from, to, types::Bytes(d.begin(), d.end()), std::chrono::steady_clock::now());
  }
  void SetPlan(FaultPlan plan) override {
    std::lock_guard<std::mutex> g(mu_);
    plan_ = plan;
  }
  std::vector<Sent> Written() const override {
    std::lock_guard<std::mutex> g(mu_);
    return written_;
  }
  void ClearWritten() override {
    std::lock_guard<std::mutex> g(mu_);
    written_.clear();
  }
  void SetFilter(std::function<bool(const Sent&)> f) override {
    std::lock_guard<std::mutex> g(mu_);
    filter_ = std::move(f);
  }
  void send(const UDPAddr& from, const UDPAddr& to, types::ByteView d) {
    auto now = std::chrono::steady_clock::now();
    types::Bytes data(d.begin(), d.end());
    std::function<bool(const Sent&)> filter;
    FaultPlan plan;
    std::vector<std::pair<std::chrono::steady_clock::time_point, types::Bytes>> out;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Logged before the drop draw, so Written also shows datagrams that are lost.
      written_.push_back(Sent{from, to, data});
      // Copied out and called after the lock is released, so a filter may itself use this network.
      // Concurrent senders can run it at the same time.
      filter = filter_;
      plan = plan_;
      std::uniform_real_distribution<double> u(0, 1);
      // The draw lies in [0, 1), so a probability of 0 never fires. Repeating a run needs the same
      // seed, the same plans and the same order of sends, because skipped branches draw nothing.
      if (u(rng_) < plan.drop) return;
      int copies = u(rng_) < plan.duplicate ? 2 : 1;
      for (int i = 0; i < copies; i++) {
        auto at = now;
        // Each copy draws its own delay, in microseconds: a maxDelay of 5 ms gives 1 to 5000. A
        // duplicate can thus arrive well after its twin.
        if (plan.maxDelay.count() > 0 && u(rng_) < plan.reorder) {
          at += std::chrono::microseconds(
              std::uniform_int_distribution<int64_t>(1, plan.maxDelay.count() * 1000)(rng_));
        }
        out.emplace_back(at, data);
      }
      // The forgery is sent in addition to the real datagram. An empty one has no byte to alter,
      // and size() - 1 would wrap around.
      if (!data.empty() && u(rng_) < plan.spoof) {
        types::Bytes forged = data;
        size_t i = std::uniform_int_distribution<size_t>(0, forged.size() - 1)(rng_);
        // XOR with a nonzero value guarantees a changed byte: 0x41 ^ 0x01 gives 0x40.
        forged[i] ^= uint8_t(std::uniform_int_distribution<int>(1, 255)(rng_));
        out.emplace_back(now, std::move(forged));
      }
    }
    if (filter && !filter(Sent{from, to, data})) return;
    for (auto& [at, bytes] : out) deliver(from, to, std::move(bytes), at);
  }
  void deliver(const UDPAddr& from, const UDPAddr& to, types::Bytes data, std::chrono::steady_clock::time_point at) {
    std::shared_ptr<Inbox> box;
    uint64_t seq;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = boxes_.find(to.String());
      // As with UDP, a datagram to an address nobody holds vanishes and the sender learns nothing.
      if (it == boxes_.end()) return;
      box = it->second;
      seq = seq_++;
    }
    box->put(Inbox::Item{at, seq, from, std::move(data)});
  }
  void unbind(const UDPAddr& a, const std::shared_ptr<Inbox>& box) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = boxes_.find(a.String());
    // Comparing the box ensures that a closing socket removes only its own binding.
    if (it != boxes_.end() && it->second == box) boxes_.erase(it);
  }

 private:
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  FaultPlan plan_;
  uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<Inbox>> boxes_;
  std::vector<Sent> written_;
  std::function<bool(const Sent&)> filter_;
};

class FakeSocket final : public IDatagramSocket {
 public:
  FakeSocket(std::shared_ptr<FakeNetImpl> net, UDPAddr addr, std::shared_ptr<Inbox> box)
      : net_(std::move(net)), addr_(std::move(addr)), box_(std::move(box)) {}
  ~FakeSocket() override { Close(); }
  Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> g(box_->mu);
    for (;;) {
      // Tested before the queue, so datagrams still waiting at Close are not handed out.
      if (box_->closed) return Error::Text(ERR_CLOSED_TEXT);
      auto now = std::chrono::steady_clock::now();
      // Looked at before the deadline, so a zero time-out still returns a datagram that is already
      // due.
      if (!box_->items.empty() && box_->items.front().at <= now) {
        Inbox::Item it = std::move(box_->items.front());
        box_->items.pop_front();
        size_t n = std::min(buf.size(), it.data.size());
        std::copy_n(it.data.begin(), n, buf.begin());
        from = it.from;
        return n;
      }
      if (now >= deadline) return Error::Text(ERR_TIMEOUT_TEXT);
      auto wake = deadline;
      // Sleeps until the deadline or the first item's due time: with 100 ms left and an item due
      // in 30 ms, it wakes after 30. A put wakes it sooner, and the loop recomputes.
      if (!box_->items.empty()) wake = std::min(wake, box_->items.front().at);
      box_->cv.wait_until(g, wake);
    }
  }
  Result<size_t> WriteTo(types::ByteView d, const UDPAddr& to) override {
    {
      // Released before send, because a datagram to this socket's own address locks the same mutex
      // again in put.
      std::lock_guard<std::mutex> g(box_->mu);
      if (box_->closed) return Error::Text(ERR_CLOSED_TEXT);
    }
    net_->send(addr_, to, d);
    return d.size();
  }
  UDPAddr LocalAddr() const override { return addr_; }
  void Close() override {
    {
      std::lock_guard<std::mutex> g(box_->mu);
      if (box_->closed) return;
      box_->closed = true;
      box_->cv.notify_all();
    }
    // Frees the address for a new Open. The box itself lives on while a delivery still holds it.
    net_->unbind(addr_, box_);
  }

 private:
  std::shared_ptr<FakeNetImpl> net_;
  UDPAddr addr_;
  std::shared_ptr<Inbox> box_;
};

Result<std::unique_ptr<IDatagramSocket>> FakeNetImpl::Open(const UDPAddr& addr) {
  auto box = std::make_shared<Inbox>();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!boxes_.emplace(addr.String(), box).second) return Error::Text("address already in use");
  }
  // The socket keeps the network alive, while the network holds only inboxes, so no ownership
  // cycle forms.
  auto self = std::static_pointer_cast<FakeNetImpl>(shared_from_this());
  return std::unique_ptr<IDatagramSocket>(std::make_unique<FakeSocket>(self, addr, box));
}

}  // namespace

Result<std::unique_ptr<IDatagramSocket>> OpenUDPSocket(bool ipv6, int port, std::string_view host) {
  try {
    auto s = std::make_unique<AsioSocket>(ipv6);
    // On failure the unique_ptr destroys the half-opened socket and with it the descriptor.
    if (Error e = s->open(host, port)) return e;
    return std::unique_ptr<IDatagramSocket>(std::move(s));
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
}

// Shared ownership is required: Open calls shared_from_this.
std::shared_ptr<FakeNet> FakeNet::Make(uint64_t seed, FaultPlan plan) {
  return std::make_shared<FakeNetImpl>(seed, plan);
}

}  // namespace qc::network::peerxnet::pxnet
