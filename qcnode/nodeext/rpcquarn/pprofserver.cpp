/*
 * Answers heap profile requests over HTTP on one thread that polls for connections and serves them
 * in turn. Start binds and listens on the caller's thread, fills the shared Impl and only then
 * launches the serving thread, while Stop raises a flag, joins that thread and closes the acceptor
 * afterwards. The plain fields of Impl are written only while no serving thread runs, so the
 * thread reads them without a lock. A request goes through the Host check, then the method, then
 * the path, before the profiler is asked.
 */
#include "nodeext/rpcquarn/pprofserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <thread>

#include "nodeext/rpcquarn/rpcinfo.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::rpcquarn {

namespace pasio = boost::asio;
namespace pbeast = boost::beast;
namespace phttp = boost::beast::http;
using ptcp = pasio::ip::tcp;

std::string PprofBindHost(const RpcSettings& settings) {
  if (!settings.allowRemoteClients) return "127.0.0.1";
  boost::system::error_code ec;
  auto a = pasio::ip::make_address(settings.host, ec);
  if (ec || a.is_loopback()) return "127.0.0.1";
  return settings.host;
}

struct PprofServer::Impl {
  pasio::io_context io;
  std::unique_ptr<ptcp::acceptor> acceptor;
  std::thread task;
  // Raised by Stop and read by the loop between connections; Start clears it, so a stopped server
  // can be started again.
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::shared_ptr<IHeapProfiler> profiler;
  bool allowRemote = false;
  RpcSettings hostCheck;  // the bound address, for the Host check
  int port = 0;

  void serveLoop();
  void serveOne(ptcp::socket& sock);
};

PprofServer::PprofServer() : impl_(std::make_unique<Impl>()) {}
PprofServer::~PprofServer() { Stop(); }

bool PprofServer::running() const { return impl_->running; }
int PprofServer::port() const { return impl_->port; }

qc::Error PprofServer::Start(const std::string& host, int port, std::shared_ptr<IHeapProfiler> profiler,
                             bool allowRemote) {
  if (impl_->running) return {};
  // Port 0 is refused too: the system would pick a port of its own, and port() reports the number
  // asked for.
  if (port <= 0 || port > 65535) return qc::Error::Text(util::strfmt::Sprintf("invalid pprof port %d", port));
  boost::system::error_code ec;
  auto addr = pasio::ip::make_address(host, ec);
  if (ec) return qc::Error::Text(util::strfmt::Sprintf("invalid pprof host %s", host));
  // Kept local until listening has succeeded, so a failure at any step closes the socket on return
  // and leaves impl_ as it was. Each step runs only while ec is clear, so the error reported is
  // that of the first step that failed.
  auto acc = std::make_unique<ptcp::acceptor>(impl_->io);
  ptcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  // Lets the port be bound again soon after a stop, while old connections may still linger in
  // TIME_WAIT.
  if (!ec) acc->set_option(pasio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(16, ec);
  if (ec) return qc::Error::Text(util::strfmt::Sprintf("listen tcp %s:%d: %s", host, port, ec.message()));
  impl_->acceptor = std::move(acc);
  impl_->profiler = std::move(profiler);
  impl_->allowRemote = allowRemote;
  impl_->hostCheck.host = host;
  impl_->port = port;
  impl_->stopping = false;
  impl_->running = true;
  // Started last, since the loop reads the acceptor and the fields set above at once.
  impl_->task = std::thread([this] { impl_->serveLoop(); });
  return {};
}

void PprofServer::Stop() {
  if (!impl_ || !impl_->running) return;
  impl_->stopping = true;
  // The loop uses the acceptor and its descriptor, so the thread must have ended before they are
  // closed. The join waits out a poll of up to 50 ms, or the request being served.
  if (impl_->task.joinable()) impl_->task.join();
  boost::system::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
  impl_->acceptor.reset();
  impl_->running = false;
}

void PprofServer::Impl::serveLoop() {
  const int fd = acceptor->native_handle();
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop see the stopping flag when no client comes. A timeout and a
    // failed poll both go back to the loop's condition.
    if (::poll(&p, 1, 50) <= 0 || stopping) continue;
    ptcp::socket sock(io);
    boost::system::error_code ec;
    acceptor->accept(sock, ec);
    if (ec) continue;
    auto remote = sock.remote_endpoint(ec);
    // A peer whose address cannot be read is dropped as well, since it cannot be shown to be
    // local.
    if (ec || (!allowRemote && !remote.address().is_loopback())) {
      sock.close(ec);
      continue;
    }
    // A slow client holds the listener for at most these times.
    timeval rcv{5, 0}, snd{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    serveOne(sock);
  }
  util::clog::Printf(util::clog::CL_RPC, util::clog::L_MAJOR_INFO, false, "pprof server closed on port %d\n", port);
}

void PprofServer::Impl::serveOne(ptcp::socket& sock) {
  boost::system::error_code ec;
  pbeast::flat_buffer buf;
  phttp::request_parser<phttp::empty_body> parser;
  parser.header_limit(16 * 1024);
  // Only the header is read; a request body is left alone, as no route takes one.
  phttp::read_header(sock, buf, parser, ec);
  if (ec) return;
  const std::string target(parser.get().target());
  // The query plays no part in routing: "/debug/pprof/heap?debug=1" gives "/debug/pprof/heap".
  // Without a '?' find returns npos and the whole target is kept.
  const std::string path = target.substr(0, target.find('?'));
  phttp::response<phttp::string_body> res{phttp::status::ok, 11};
  const auto host = parser.get().find(phttp::field::host);
  if (host != parser.get().end() &&
      !IsHostAllowed(std::string_view(host->value().data(), host->value().size()), hostCheck)) {
    // A page reaching this listener through a name of its own gets nothing.
    res.result(phttp::status::forbidden);
    res.body() = "invalid host specified\n";
  } else if (parser.get().method() != phttp::verb::get && parser.get().method() != phttp::verb::head) {
    res.result(phttp::status::method_not_allowed);
    res.body() = "method not allowed\n";
  } else if (path == "/debug/pprof/" || path == "/debug/pprof") {
    res.set(phttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "heap\n";
  } else if (path == "/debug/pprof/heap") {
    // A server started with a null profiler still runs; this route then answers 500 with "no
    // profiler". The profile is taken on the listener's thread, so other connections wait for it.
    auto r = profiler ? profiler->HeapProfile() : qc::Result<std::string>(qc::Error::Text("no profiler"));
    if (!r.ok()) {
      res.result(phttp::status::internal_server_error);
      res.set(phttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Could not enable heap profile: " + r.error().text() + "\n";
    } else {
      res.set(phttp::field::content_type, "application/octet-stream");
      res.set("Content-Disposition",
              util::strfmt::Sprintf("attachment; filename=%d.heap.pprof", static_cast<int64_t>(std::time(nullptr))));
      res.body() = std::move(r).value();
    }
  } else {
    res.result(phttp::status::not_found);
    res.set(phttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  }
  res.keep_alive(false);
  // Sets Content-Length from the body, so it must come after the body is filled in.
  res.prepare_payload();
  phttp::write(sock, res, ec);
  sock.shutdown(ptcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace qc::nodeext::rpcquarn
