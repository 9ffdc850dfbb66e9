#include "network/jsonrpc/httpserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "network/jsonrpc/heapprof.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::jsonrpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Connections are served by a pool of worker threads that grows to the
// number of connections open at once, keeps `baseWorkers` of them when idle
// and lets the others end after `workerIdleTime` without work: the accept
// loop only accepts, queues and joins workers that ended, so neither starting
// a thread nor joining one lies on the way of the next connection. One client
// address holds at most `maxConnectionsPerPeer` connections, and every request
// is read whole within `requestReadLimit`, so slow clients cannot hold every
// place.
struct HttpServer::Impl {
  IRpcEndpoint& owner;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread serverTask;
  std::atomic<bool> stopping{false};
  mutable std::mutex mtxConns;
  std::condition_variable cvWork;  // a connection is queued, or the workers stop
  std::condition_variable cvIdle;  // no connection is queued or served
  struct Conn {
    std::shared_ptr<tcp::socket> sock;
    std::string peer;  // the client's address text
  };
  std::deque<Conn> queued;  // accepted, not yet taken by a worker
  std::list<std::shared_ptr<tcp::socket>> served;  // taken by a worker, not yet closed
  std::map<std::string, size_t> perPeer;           // queued and served connections per address
  using Workers = std::list<std::thread>;
  Workers workers;
  std::vector<Workers::iterator> ended;  // workers that left their loop, to be joined
  size_t idleWorkers = 0;
  bool workersStop = false;

  explicit Impl(IRpcEndpoint& o) : owner(o) {}
  void acceptLoop();
  void workerLoop(Workers::iterator self);
  void joinEnded();
  void releasePeer(const std::string& peer);
  void serveConn(tcp::socket& sock);
};

HttpServer::HttpServer(IRpcEndpoint& owner) : impl_(std::make_unique<Impl>(owner)) {}
HttpServer::~HttpServer() { Close(); }

qc::Error HttpServer::Start(int startPort, std::atomic<int>& port) {
  port = startPort;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(impl_->owner.settings().host, ec);
  if (ec) return qc::Error::Text("fail to get port");
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (port.load() < 0 || port.load() > 65535) {
      port = port.load() + 1;
      continue;
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->io);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port.load()));
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      port = port.load() + 1;
      continue;
    }
    util::clog::Printf(util::clog::CL_RPC, util::clog::L_MAJOR_INFO, false, "listening RPC port %d \n", port.load());
    impl_->acceptor = std::move(acc);
    impl_->serverTask = std::thread([this] { impl_->acceptLoop(); });
    return {};
  }
  return qc::Error::Text("fail to get port");
}

size_t HttpServer::WorkerCount() const {
  std::lock_guard lk(impl_->mtxConns);
  return impl_->workers.size();
}

void HttpServer::Close() {
  if (!impl_) return;
  impl_->stopping = true;
  if (impl_->serverTask.joinable()) impl_->serverTask.join();
  {
    std::unique_lock lk(impl_->mtxConns);
    // Calls that were just answered get a moment to write; then every
    // connection left is cut.
    impl_->cvIdle.wait_for(lk, std::chrono::seconds(1),
                           [&] { return impl_->queued.empty() && impl_->served.empty(); });
    for (auto& s : impl_->served) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& c : impl_->queued) impl_->releasePeer(c.peer);
    impl_->queued.clear();
    impl_->workersStop = true;
  }
  impl_->cvWork.notify_all();
  Impl::Workers all;
  {
    std::lock_guard lk(impl_->mtxConns);
    all.splice(all.end(), impl_->workers);
    impl_->ended.clear();
  }
  for (auto& w : all)
    if (w.joinable()) w.join();
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  }
}

void HttpServer::Impl::releasePeer(const std::string& peer) {
  auto it = perPeer.find(peer);
  if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
}

void HttpServer::Impl::joinEnded() {
  Workers done;
  {
    std::lock_guard lk(mtxConns);
    for (auto it : ended) done.splice(done.end(), workers, it);
    ended.clear();
  }
  for (auto& w : done)
    if (w.joinable()) w.join();
}

void HttpServer::Impl::workerLoop(Workers::iterator self) {
  const RpcSettings& st = owner.settings();
  std::unique_lock lk(mtxConns);
  for (;;) {
    ++idleWorkers;
    const bool work = cvWork.wait_for(lk, st.workerIdleTime, [&] { return workersStop || !queued.empty(); });
    --idleWorkers;
    if (workersStop) return;
    if (!work) {
      // Idle for a whole period: end unless the pool is at its base.
      if (workers.size() - ended.size() > st.baseWorkers) {
        ended.push_back(self);
        return;
      }
      continue;
    }
    Conn conn = std::move(queued.front());
    queued.pop_front();
    auto at = served.insert(served.end(), conn.sock);
    lk.unlock();
    serveConn(*conn.sock);
    lk.lock();
    // Closed under the lock, so that Close never cuts a number reused by another socket.
    boost::system::error_code ec;
    conn.sock->close(ec);
    served.erase(at);
    releasePeer(conn.peer);
    if (queued.empty() && served.empty()) cvIdle.notify_all();
  }
}

void HttpServer::Impl::acceptLoop() {
  const int fd = acceptor->native_handle();
  const RpcSettings& st = owner.settings();
  while (!stopping) {
    joinEnded();
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n <= 0 || stopping) continue;
    auto sock = std::make_shared<tcp::socket>(io);
    boost::system::error_code ec;
    acceptor->accept(*sock, ec);
    if (ec) continue;
    auto remote = sock->remote_endpoint(ec);
    if (ec || !IsPeerAllowed(remote.address().to_string(), st)) {
      sock->close(ec);
      continue;
    }
    std::string peer = remote.address().to_string();
    std::lock_guard lk(mtxConns);
    size_t& fromPeer = perPeer[peer];
    if (queued.size() + served.size() >= st.maxConnections || fromPeer >= st.maxConnectionsPerPeer) {
      if (fromPeer == 0) perPeer.erase(peer);
      sock->close(ec);
      continue;
    }
    ++fromPeer;
    sock->set_option(tcp::no_delay(true), ec);
    queued.push_back(Conn{std::move(sock), std::move(peer)});
    // A worker woken for an earlier connection still counts as idle until
    // it runs: grow the pool while the idle ones cannot cover the queue.
    if (idleWorkers < queued.size() && workers.size() < st.maxConnections) {
      workers.emplace_back();
      auto self = std::prev(workers.end());
      // The new worker waits for this lock before it looks at `self`.
      *self = std::thread([this, self] { workerLoop(self); });
    }
    cvWork.notify_one();
  }
}

namespace {

using Clock = std::chrono::steady_clock;

void setCorsHeaders(http::response<http::string_body>& res, const std::string& origin) {
  res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Allow-Headers", "Content-Type, Content-Length, Origin, Accept, token");
  res.set("Vary", "Access-Control-Request-Headers");
  res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

http::response<http::string_body> plainAnswer(http::status st, std::string body) {
  http::response<http::string_body> res{st, 11};
  res.body() = std::move(body);
  return res;
}

http::response<http::string_body> tooLarge(std::string_view declared) {
  return plainAnswer(http::status::payload_too_large,
                     util::strfmt::Sprintf("content length too large (%s>%d)", declared, kMaxBodyBytes));
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digits of a Content-Length field in a raw header block, or none.
std::optional<std::string> rawContentLength(std::string_view head) {
  static constexpr std::string_view name = "content-length:";
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    std::string_view line = head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.size() > name.size() && equalFold(line.substr(0, name.size()), name)) {
      std::string_view v = trimSpace(line.substr(name.size()));
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) return std::string(v);
      return std::nullopt;
    }
    if (eol == std::string_view::npos) break;
    at = eol + 2;
  }
  return std::nullopt;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false then.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends all of `data` before `deadline`; false when the client does not take it.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and drops what the client still sends, until it closes, `max`
// bytes went or `deadline` passes.
void drainInput(int fd, Clock::time_point deadline, size_t max) {
  char sink[4096];
  while (max > 0 && waitReady(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return;
    max -= std::min(max, static_cast<size_t>(n));
  }
}

using Parser = http::request_parser<http::string_body>;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// How reading a request ended: read whole, or with an answer to give (none:
// the client went away or sent nothing in time, so the connection is closed).
struct ReadEnd {
  bool whole = false;
  std::optional<http::response<http::string_body>> answer;
};

}  // namespace

namespace {

// The name part of a Host header ("name", "name:port", "[v6]:port"), or none
// when the value is malformed.
std::optional<std::string_view> hostName(std::string_view host) {
  host = trimSpace(host);
  std::string_view name = host, port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    hasPort = true;
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hasPort && (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos))
    return std::nullopt;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return name;
}

bool isAddressLiteral(std::string_view name) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec;
}

}  // namespace

bool IsPeerAllowed(const std::string& peer, const RpcSettings& settings) {
  in_addr a4{};
  if (inet_pton(AF_INET, peer.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) == 127) return true;
    return settings.allowRemoteClients;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, peer.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127) return true;
    return settings.allowRemoteClients;
  }
  return false;
}

bool IsHostAllowed(std::string_view host, const RpcSettings& settings) {
  auto name = hostName(host);
  if (!name) return false;
  if (equalFold(*name, "localhost") || equalFold(*name, settings.host)) return true;
  for (const std::string& h : settings.allowedHosts)
    if (h == "*" || equalFold(*name, h)) return true;
  // Bound to every interface: a client reaches it by any of the machine's
  // addresses, and an address literal is never a name a page could point here.
  boost::system::error_code ec;
  auto bound = asio::ip::make_address(settings.host, ec);
  return !ec && bound.is_unspecified() && isAddressLiteral(*name);
}

bool IsOriginAllowed(std::string_view origin, const RpcSettings& settings) {
  const std::string& allowed = settings.allowedOrigin;
  return !allowed.empty() && allowed != "*" && equalFold(trimSpace(origin), allowed);
}

bool IsJsonContentType(std::string_view contentType, bool jsonRpcTypes) {
  const std::string_view type = trimSpace(contentType.substr(0, contentType.find(';')));
  if (equalFold(type, "application/json")) return true;
  return jsonRpcTypes && (equalFold(type, "application/json-rpc") || equalFold(type, "application/jsonrequest"));
}

namespace {

// Reads one request within the server's limits: the first byte within
// kFirstByteWait, the whole request within `limit` of its first byte, a
// header of at most 64 KiB and a body of at most kMaxBodyBytes. `onHeader`
// may refuse the request as soon as its header is there.
template <class OnHeader>
ReadEnd readRequest(int fd, Parser& parser, std::chrono::milliseconds limit, OnHeader&& onHeader) {
  ReadEnd end;
  beast::flat_buffer buf;
  parser.header_limit(kMaxHeaderBytes);
  // The declared length is checked by hand after the header, the bytes read by the parser.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto deadline = Clock::now() + kFirstByteWait;
  bool started = false, headerSeen = false;
  size_t headerBytes = 0;  // consumed by the parser before the header's end
  for (;;) {
    while (buf.size() > 0 && !parser.is_done()) {
      boost::system::error_code ec;
      const bool inHeader = !parser.is_header_done();
      const size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      // The parser takes finished header lines one by one, so its own limit
      // sees only the lines still open: the whole header is counted here (a
      // put that ends the header takes nothing of the body).
      if (inHeader) {
        headerBytes += used;
        const size_t open = parser.is_header_done() ? 0 : buf.size();
        if (headerBytes + open > kMaxHeaderBytes) ec = http::error::header_limit;
      }
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) {
        end.answer = plainAnswer(http::status::request_header_fields_too_large, "request header too large");
        return end;
      }
      if (ec == http::error::body_limit) {
        end.answer = tooLarge(std::to_string(kMaxBodyBytes + 1));
        return end;
      }
      if (ec == http::error::bad_content_length) {
        const auto* d = static_cast<const char*>(buf.data().data());
        std::string_view raw(d, buf.size());
        if (auto digits = rawContentLength(raw.substr(0, raw.find("\r\n\r\n")))) end.answer = tooLarge(*digits);
        else end.answer = plainAnswer(http::status::bad_request, "bad request");
        return end;
      }
      if (ec) {
        end.answer = plainAnswer(http::status::bad_request, "bad request");
        return end;
      }
      if (parser.is_header_done() && !headerSeen) {
        headerSeen = true;
        if (auto cl = parser.content_length(); cl && *cl > kMaxBodyBytes) {
          end.answer = tooLarge(std::to_string(*cl));
          return end;
        }
        parser.body_limit(kMaxBodyBytes);
        if (auto refusal = onHeader(parser.get())) {
          end.answer = std::move(refusal);
          return end;
        }
      }
      if (used == 0) break;
    }
    if (parser.is_done()) {
      end.whole = true;
      return end;
    }
    if (!waitReady(fd, POLLIN, deadline)) {
      if (started) end.answer = plainAnswer(http::status::request_timeout, "request timeout");
      return end;
    }
    auto space = buf.prepare(16 * 1024);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return end;  // the client went away
    buf.commit(static_cast<size_t>(n));
    if (!started) {
      started = true;
      deadline = Clock::now() + limit;
    }
  }
}

}  // namespace

void HttpServer::Impl::serveConn(tcp::socket& sock) {
  const int fd = sock.native_handle();
  const RpcSettings& st = owner.settings();
  Parser parser;
  // Refusals that need only the header: a foreign Host on every route, and
  // a foreign Origin on the calls and the profiler.
  auto checkHeader = [&](const http::request<http::string_body>& hdr) -> std::optional<http::response<http::string_body>> {
    if (auto h = hdr.find(http::field::host); h != hdr.end() && !IsHostAllowed(sv(h->value()), st))
      return plainAnswer(http::status::forbidden, "invalid host specified");
    const std::string target(hdr.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path != "/hello" && hdr.method() != http::verb::options) {
      if (auto o = hdr.find(http::field::origin); o != hdr.end() && !IsOriginAllowed(sv(o->value()), st))
        return plainAnswer(http::status::forbidden, "origin not allowed");
    }
    // A client that waits for leave to send its body gets it at once.
    if (auto e = hdr.find(http::field::expect); e != hdr.end() && equalFold(trimSpace(sv(e->value())), "100-continue"))
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + kWriteTimeLimit);
    return std::nullopt;
  };
  ReadEnd got = readRequest(fd, parser, st.requestReadLimit, checkHeader);
  if (!got.whole && !got.answer) return;
  http::response<http::string_body> res;
  if (got.answer) {
    res = std::move(*got.answer);
  } else {
    const auto& req = parser.get();
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    const bool hasQuery = target.find('?') != std::string::npos;
    boost::system::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    const bool loopbackPeer = !ec && remote.address().is_loopback();
    if (path == "/hello") {
      res = plainAnswer(http::status::ok, "Welcome to Quarn");
    } else if (path == "/pprof" && st.enablePprof && loopbackPeer) {
      auto prof = owner.heapProfiler();
      const std::string file = util::strfmt::Sprintf("%d.heap.pprof", static_cast<int64_t>(std::time(nullptr)));
      auto r = prof ? prof->HeapProfile() : qc::Result<std::string>(qc::Error::Text("no profiler"));
      if (!r.ok()) {
        util::clog::Printf(util::clog::CL_RPC, util::clog::L_CRITICAL_ERROR, false,
                           "failed to generate heap profile: %s\n", file);
        res = plainAnswer(http::status::internal_server_error, "");
      } else {
        res = plainAnswer(http::status::ok, std::move(r).value());
        res.set("Content-Disposition", "attachment; filename=" + file);
        res.set(http::field::content_type, std::string(req[http::field::content_type]));
      }
    } else {
      const bool cors = IsOriginAllowed(sv(req[http::field::origin]), st);
      if (req.method() == http::verb::options) {
        res = plainAnswer(http::status::ok, "");
      } else if (req.method() == http::verb::put || req.method() == http::verb::delete_) {
        res = plainAnswer(http::status::method_not_allowed, "method not allowed");
      } else if (req.method() == http::verb::get && req.body().empty() && !hasQuery) {
        res = plainAnswer(http::status::ok, "");
      } else if (req.method() != http::verb::post) {
        res = plainAnswer(http::status::method_not_allowed, "method not allowed");
      } else if (!IsJsonContentType(sv(req[http::field::content_type]), st.jsonRpcContentTypes)) {
        res = plainAnswer(http::status::unsupported_media_type,
                          util::strfmt::Sprintf("invalid content type, only %s is supported", "application/json"));
      } else {
        res = plainAnswer(http::status::ok, owner.HandleJsonRpc(req.body()));
        res.set(http::field::content_type, "application/json");
      }
      if (cors) setCorsHeaders(res, st.allowedOrigin);
    }
  }
  res.keep_alive(false);
  res.prepare_payload();
  std::ostringstream wire;
  wire << res;
  if (!sendAll(fd, wire.str(), Clock::now() + kWriteTimeLimit)) return;
  ::shutdown(fd, SHUT_WR);
  // A request refused before its end still has bytes on their way; closing
  // over unread bytes would reset the connection and could drop the answer,
  // so some are read away first (bounded in time and count).
  if (!got.whole) drainInput(fd, Clock::now() + std::chrono::seconds(1), 1 << 20);
}

}  // namespace qc::network::jsonrpc
