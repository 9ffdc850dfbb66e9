/*
 * Accepts TCP connections and answers at most one HTTP request on each. Start binds a port and
 * launches the accept thread; acceptLoop filters a peer, queues its socket and may add a worker;
 * workerLoop takes the socket, runs serveConn on it and closes it. The queue, the list of served
 * sockets, the idle count and workersStop are shared between these threads under mtxConns. Close
 * has to stop the accept thread before the workers, because that thread is the one that adds to
 * the queue and to the pool.
 */
#include "nodeext/rpcquarn/httpserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "nodeext/rpcquarn/heapprof.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::rpcquarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Connections are served by a pool of worker threads that grows to the
// number of connections open at once and is reused after that: the accept
// loop only accepts and queues, so neither starting a thread nor joining
// one lies on the way of the next connection.
struct HttpServer::Impl {
  RpcInfo& owner;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread serverTask;
  // Read by the accept thread without the lock, hence atomic. workersStop is a separate flag, set
  // later, so that workers go on taking queued connections while Close waits.
  std::atomic<bool> stopping{false};
  std::mutex mtxConns;
  std::condition_variable cvWork;  // a connection is queued, or the workers stop
  std::condition_variable cvIdle;  // no connection is queued or served
  using SockPtr = std::shared_ptr<tcp::socket>;
  std::deque<SockPtr> queued;  // accepted, not yet taken by a worker
  // A list, since a worker keeps the iterator to its own entry while other workers insert and
  // erase theirs.
  std::list<SockPtr> served;   // taken by a worker, not yet closed
  std::vector<std::thread> workers;
  size_t idleWorkers = 0;
  bool workersStop = false;

  explicit Impl(RpcInfo& o) : owner(o) {}
  void acceptLoop();
  void workerLoop();
  void serveConn(tcp::socket& sock);
};

HttpServer::HttpServer(RpcInfo& owner) : impl_(std::make_unique<Impl>(owner)) {}
// Destroying a joinable std::thread ends the process, so the threads are joined here if the caller
// did not call Close; a second Close finds none left to join.
HttpServer::~HttpServer() { Close(); }

qc::Error HttpServer::Start(int startPort, std::atomic<int>& port) {
  port = startPort;
  boost::system::error_code ec;
  // Takes a literal IP address and resolves no names: a host of "localhost" ends here, with the
  // same error text as a search that found no port.
  auto addr = asio::ip::make_address(impl_->owner.settings().host, ec);
  if (ec) return qc::Error::Text("fail to get port");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A number out of range uses up an attempt: from 65530, at most six ports are tried and the
    // other 94 attempts pass without a bind. The test precedes the cast below, which would turn
    // 65536 into 0.
    if (port.load() < 0 || port.load() > 65535) {
      port = port.load() + 1;
      continue;
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->io);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port.load()));
    // ec keeps the first failure and the later steps are skipped. acc is destroyed when an attempt
    // fails, which closes its socket before the next number.
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      port = port.load() + 1;
      continue;
    }
    util::clog::Printf(util::clog::CL_RPC, util::clog::L_MAJOR_INFO, false, "listening RPC port %d \n", port.load());
    // Stored before the thread starts, because acceptLoop reads it first.
    impl_->acceptor = std::move(acc);
    impl_->serverTask = std::thread([this] { impl_->acceptLoop(); });
    return {};
  }
  return qc::Error::Text("fail to get port");
}

void HttpServer::Close() {
  if (!impl_) return;
  impl_->stopping = true;
  // Once this thread is joined nothing adds to queued or workers, so the workers can be joined
  // below without the lock.
  if (impl_->serverTask.joinable()) impl_->serverTask.join();
  {
    std::unique_lock lk(impl_->mtxConns);
    // Calls that were just answered get a moment to write; then every
    // connection left is cut.
    impl_->cvIdle.wait_for(lk, std::chrono::seconds(1),
                           [&] { return impl_->queued.empty() && impl_->served.empty(); });
    // Shutdown wakes a worker blocked on the socket but leaves the descriptor open, so the worker
    // still closes it itself. Queued sockets have no other owner and close when the queue is
    // cleared.
    for (auto& s : impl_->served) ::shutdown(s->native_handle(), SHUT_RDWR);
    impl_->queued.clear();
    impl_->workersStop = true;
  }
  impl_->cvWork.notify_all();
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  impl_->workers.clear();
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  }
}

void HttpServer::Impl::workerLoop() {
  std::unique_lock lk(mtxConns);
  for (;;) {
    ++idleWorkers;
    // The condition is tested before sleeping, so a new worker takes a waiting connection at once
    // and needs no notification.
    cvWork.wait(lk, [&] { return workersStop || !queued.empty(); });
    --idleWorkers;
    if (workersStop) return;
    SockPtr sock = std::move(queued.front());
    queued.pop_front();
    // Entered under the same lock that took it off the queue, so neither the limit in acceptLoop
    // nor the idle test in Close can miss it.
    auto at = served.insert(served.end(), sock);
    lk.unlock();
    serveConn(*sock);
    lk.lock();
    // Closed under the lock, so that Close never cuts a number reused by another socket.
    boost::system::error_code ec;
    sock->close(ec);
    served.erase(at);
    if (queued.empty() && served.empty()) cvIdle.notify_all();
  }
}

void HttpServer::Impl::acceptLoop() {
  const int fd = acceptor->native_handle();
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n <= 0 || stopping) continue;
    auto sock = std::make_shared<tcp::socket>(io);
    boost::system::error_code ec;
    acceptor->accept(*sock, ec);
    if (ec) continue;
    auto remote = sock->remote_endpoint(ec);
    if (ec || !IsPeerAllowed(remote.address().to_string(), owner.settings())) {
      sock->close(ec);
      continue;
    }
    const size_t limit = owner.settings().maxConnections;
    std::lock_guard lk(mtxConns);
    // Waiting and served connections count together: with a limit of 4, one queued and three
    // served, the next is closed without an HTTP answer.
    if (queued.size() + served.size() >= limit) {
      sock->close(ec);
      continue;
    }
    // Reads end after 5 s, writes after 30 s.
    timeval rcv{5, 0}, snd{30, 0};
    ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    sock->set_option(tcp::no_delay(true), ec);
    // Queued before the pool is measured: with two idle workers, a third waiting connection gives
    // 2 < 3 and adds a worker, while a second one adds none.
    queued.push_back(std::move(sock));
    // A worker woken for an earlier connection still counts as idle until
    // it runs: grow the pool while the idle ones cannot cover the queue.
    if (idleWorkers < queued.size() && workers.size() < limit) workers.emplace_back([this] { workerLoop(); });
    cvWork.notify_one();
  }
}

namespace {

void setCorsHeaders(http::response<http::string_body>& res, const std::string& origin) {
  res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Allow-Headers", "Content-Type, Content-Length, Origin, Accept, token");
  res.set("Vary", "Access-Control-Request-Headers");
  res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

// The 11 means HTTP/1.1. No length is set here; serveConn does that once the body is final.
http::response<http::string_body> plainAnswer(http::status st, std::string body) {
  http::response<http::string_body> res{st, 11};
  res.body() = std::move(body);
  return res;
}

}  // namespace

// A request that can be read ends in the one write at the bottom; a failed read returns without an
// answer and leaves the closing to workerLoop.
void HttpServer::Impl::serveConn(tcp::socket& sock) {
  boost::system::error_code ec;
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  // The declared length is checked by hand after the header, the bytes read by the parser.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  http::read_header(sock, buf, parser, ec);
  if (ec) return;
  parser.body_limit(kMaxBodyBytes);
  http::response<http::string_body> res;
  const auto& hdr = parser.get();
  const std::string target(hdr.target());
  const std::string path = target.substr(0, target.find('?'));
  const bool hasQuery = target.find('?') != std::string::npos;
  auto cl = parser.content_length();
  // Refused on the declared length, before the rest of the body is read. A chunked body declares
  // none and meets the parser's limit in the read below.
  if (cl && *cl > kMaxBodyBytes) {
    res = plainAnswer(http::status::payload_too_large,
                      util::strfmt::Sprintf("content length too large (%d>%d)", *cl, kMaxBodyBytes));
  } else {
    // Has to reuse buf and parser, since read_header may already have taken in the first bytes of
    // the body.
    http::read(sock, buf, parser, ec);
    if (ec == http::error::body_limit) {
      // The real size is unknown at this point, so the message gives the smallest one that is too
      // large.
      res = plainAnswer(http::status::payload_too_large,
                        util::strfmt::Sprintf("content length too large (%d>%d)", kMaxBodyBytes + 1, kMaxBodyBytes));
    } else if (ec) {
      return;
    } else {
      const auto& req = parser.get();
      std::string peer;
      auto remote = sock.remote_endpoint(ec);
      const bool loopbackPeer = !ec && remote.address().is_loopback();
      if (path == "/hello") {
        res = plainAnswer(http::status::ok, "Welcome to Quarn");
      } else if (path == "/pprof" && owner.settings().enablePprof && loopbackPeer) {
        auto prof = owner.heapProfiler();
        const std::string file = util::strfmt::Sprintf("%d.heap.pprof", static_cast<int64_t>(std::time(nullptr)));
        // A missing profiler becomes an error result, so the one check below covers it and a
        // failed profile alike.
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
        // Any other path comes here, "/pprof" included when it is disabled or the peer is not on
        // loopback. The path is not looked at again: a JSON POST to any of them reaches
        // HandleJsonRpc.
        const std::string& allowed = owner.settings().allowedOrigin;
        const bool cors = !allowed.empty() && allowed != "*" && req[http::field::origin] == allowed;
        if (req.method() == http::verb::options) {
          res = plainAnswer(http::status::ok, "");
        } else if (req.method() == http::verb::put || req.method() == http::verb::delete_) {
          res = plainAnswer(http::status::method_not_allowed, "method not allowed");
        } else if (req.method() == http::verb::get && req.body().empty() && !hasQuery) {
          res = plainAnswer(http::status::ok, "");
        } else if (req.method() != http::verb::post) {
          res = plainAnswer(http::status::method_not_allowed, "method not allowed");
        } else {
          std::string_view ct(req[http::field::content_type].data(), req[http::field::content_type].size());
          // Drops parameters, then the blanks before them: "application/json ; charset=utf-8" is
          // compared as "application/json". The comparison is case-sensitive.
          ct = ct.substr(0, ct.find(';'));
          while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
          if (ct != "application/json") {
            res = plainAnswer(http::status::unsupported_media_type,
                              util::strfmt::Sprintf("invalid content type, only %s is supported", "application/json"));
          } else {
            res = plainAnswer(http::status::ok, owner.HandleJsonRpc(req.body()));
            res.set(http::field::content_type, "application/json");
          }
        }
        if (cors) setCorsHeaders(res, allowed);
      }
    }
  }
  // One request per connection, so the client is told not to reuse it. prepare_payload derives
  // Content-Length from the body and must come after the last change to it.
  res.keep_alive(false);
  res.prepare_payload();
  http::write(sock, res, ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace qc::nodeext::rpcquarn
