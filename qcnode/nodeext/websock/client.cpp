// The WebSocket side of the link: connection, writer and reader, reconnection
// and the network-id check. Each link runs its own I/O thread; every socket
// operation happens on it, the runner's thread only hands messages over.
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "nodeext/websock/internal.h"
#include "nodeext/websock/websock.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::websock {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace wsk = boost::beast::websocket;
using tcp = asio::ip::tcp;
namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace linkdetail {

// One connection with its read buffer. The handlers hold it through a ConnPtr, so it lives as long
// as an operation on it is pending, even after the link has moved on to a new one.
struct WsConn {
  explicit WsConn(asio::io_context& ioc) : ws(ioc) {}
  wsk::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  // Drops the TCP connection without a WebSocket close message. Errors are ignored, so it may be
  // called on a socket that is already dead or closed; operations still pending on it end with an
  // error.
  void closeSocket() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};
using ConnPtr = std::shared_ptr<WsConn>;
using ConnectDone = std::function<void(Error, ConnPtr)>;

}  // namespace linkdetail
using linkdetail::ConnPtr;
using linkdetail::WsConn;
using linkdetail::ConnectDone;

namespace {

// Splits at the last colon, so that IPv6 addresses work: "[::1]:8080" gives host "::1" and port
// "8080". False for text without a colon, with an empty host (":80") or with an empty port
// ("host:").
bool splitManagerAddr(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// Resolves, connects and makes the WebSocket handshake on "/ws"; `done` runs
// on the I/O thread.
void finishHandshake(const ConnPtr& conn, const ConnectDone& done, Duration timeout, const std::string& hostHeader) {
  // Set before the first read. A larger message makes the read fail, which the link's reader
  // handles like a broken connection.
  conn->ws.read_message_max(MaxManagerMessageBytes);
  conn->ws.async_handshake(hostHeader, "/ws", [conn, done, timeout](beast::error_code ec3) {
    if (ec3) {
      conn->closeSocket();
      return done(Error::Text(ec3.message()), nullptr);
    }
    // The deadline set in asyncConnect still runs at this point. It has to be lifted, or it would
    // cut the established link once the handshake timeout has passed.
    beast::get_lowest_layer(conn->ws).expires_never();
    wsk::stream_base::timeout opt{};
    opt.handshake_timeout = timeout;
    // Without an idle timeout a manager that stays silent for long does not lose the link; a break
    // shows when a read fails.
    opt.idle_timeout = wsk::stream_base::none();
    opt.keep_alive_pings = false;
    conn->ws.set_option(opt);
    conn->ws.text(true);
    done(Error(), conn);
  });
}

// Asks the proxy for a tunnel to `target` (CONNECT), then makes the handshake.
void tunnelThenHandshake(const ConnPtr& conn, const ConnectDone& done, Duration timeout, const std::string& target,
                         const std::string& auth) {
  // async_write does not copy the bytes, so the request sits in a shared string that the handler
  // below keeps until the write has ended.
  auto req = std::make_shared<std::string>("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n");
  if (!auth.empty()) *req += "Proxy-Authorization: " + auth + "\r\n";
  *req += "\r\n";
  auto& stream = beast::get_lowest_layer(conn->ws);
  asio::async_write(stream, asio::buffer(*req), [conn, done, timeout, target, req](beast::error_code ec, size_t) {
    if (ec) return done(Error::Text("proxy: " + ec.message()), nullptr);
    auto answer = std::make_shared<std::string>();
    // Reads up to the blank line that ends the proxy's header and fails when the header is longer
    // than 8192 bytes. `n` counts the bytes up to and including that blank line.
    asio::async_read_until(
        beast::get_lowest_layer(conn->ws), asio::dynamic_buffer(*answer, 8192), "\r\n\r\n",
        [conn, done, timeout, target, answer](beast::error_code rec, size_t n) {
          if (rec) return done(Error::Text("proxy: " + rec.message()), nullptr);
          std::string head = answer->substr(0, n);
          auto sp = head.find(' ');
          // Accepts "HTTP/1.1 200 OK": the right beginning and "200" after the first space.
          // "HTTP/1.1 407 Proxy Authentication Required" is refused, and that first line becomes
          // part of the error.
          if (head.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
            conn->closeSocket();
            return done(Error::Text("proxy refused the tunnel: " + head.substr(0, head.find('\r'))), nullptr);
          }
          finishHandshake(conn, done, timeout, target);
        });
  });
}

// Resolves, connects (through the proxy when one applies) and makes the
// WebSocket handshake on "/ws"; `done` runs on the I/O thread.
void asyncConnect(asio::io_context& ioc, const std::string& addr, Duration timeout, ConnectDone done) {
  std::string host, port;
  if (!splitManagerAddr(addr, host, port)) {
    // Posted instead of called directly, so that `done` runs on the I/O thread after asyncConnect
    // has returned, as on the other paths.
    asio::post(ioc, [done, addr] { done(Error::Text("invalid manager address: " + addr), nullptr); });
    return;
  }
  const Settings st = GetSettings();
  auto proxy = proxyFor(host, st.proxy, [](const char* n) { return std::getenv(n); });
  // With a proxy it is the proxy's name that gets resolved and dialled. The manager's address goes
  // to the proxy as text in the CONNECT line, so this host need not be able to resolve it.
  const std::string dialHost = proxy ? proxy->host : host;
  const std::string dialPort = proxy ? proxy->port : port;
  const std::string auth = proxy ? proxy->auth : "";
  const bool viaProxy = proxy.has_value();
  auto conn = std::make_shared<WsConn>(ioc);
  auto resolver = std::make_shared<tcp::resolver>(ioc);
  std::string hostHeader = addr;
  // The handler captures the resolver because the lookup is cancelled when the resolver is
  // destroyed.
  resolver->async_resolve(dialHost, dialPort,
                          [conn, resolver, done, timeout, hostHeader, viaProxy, auth](
                              beast::error_code ec, tcp::resolver::results_type res) {
                            if (ec) return done(Error::Text(ec.message()), nullptr);
                            // The deadline starts after the name lookup and is not renewed, so
                            // connecting, the proxy's answer and the handshake share one
                            // `timeout`.
                            beast::get_lowest_layer(conn->ws).expires_after(timeout);
                            beast::get_lowest_layer(conn->ws).async_connect(
                                res, [conn, done, timeout, hostHeader, viaProxy, auth](beast::error_code ec2,
                                                                                       const tcp::endpoint&) {
                                  if (ec2) return done(Error::Text(ec2.message()), nullptr);
                                  if (viaProxy) return tunnelThenHandshake(conn, done, timeout, hostHeader, auth);
                                  finishHandshake(conn, done, timeout, hostHeader);
                                });
                          });
}

// The same, waited for on another thread than the I/O thread.
std::pair<Error, ConnPtr> connectBlocking(asio::io_context& ioc, const std::string& addr, Duration timeout) {
  // The promise is shared because the wait below may give up first; a late `done` then still has
  // something valid to set.
  auto prom = std::make_shared<std::promise<std::pair<Error, ConnPtr>>>();
  auto fut = prom->get_future();
  asio::post(ioc, [&ioc, addr, timeout, prom] {
    asyncConnect(ioc, addr, timeout, [prom](Error e, ConnPtr c) { prom->set_value({std::move(e), std::move(c)}); });
  });
  // The connection's own deadline does not cover the name lookup, so this outer limit does, with 5
  // s on top: a timeout of 10 s gives up after 15 s. Calling this on the I/O thread would block
  // the very work it waits for.
  if (fut.wait_for(timeout + std::chrono::seconds(5)) != std::future_status::ready) {
    return {Error::Text("connection timed out"), nullptr};
  }
  return fut.get();
}

// An I/O context with its own thread, for a short exchange. The work guard keeps run() from
// returning while nothing is queued; the context is declared first because the guard and the
// thread use it and must go before it.
class IoThread {
 public:
  IoThread() : work_(ioc_.get_executor()) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~IoThread() { Stop(); }
  asio::io_context& ioc() { return ioc_; }
  // Lets the queued work end for up to `grace`, then stops the context.
  void Stop(Duration grace = Duration(0)) {
    // Makes a second Stop do nothing, which happens when the destructor follows an explicit call.
    if (!thread_.joinable()) return;
    // Without the guard run() returns by itself once no operation is pending. That is what the
    // loop below watches for; an operation that does not end uses up the whole grace and is then
    // abandoned by stop().
    work_.reset();
    if (grace.count() > 0) {
      auto deadline = std::chrono::steady_clock::now() + grace;
      while (!ioc_.stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ioc_.stop();
    thread_.join();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------- network id

int CheckNetworkId(const std::string& buildTime, int networkId, int /*interval*/, bool /*localSimNet*/) {
  // Returns the manager's id, or -1 or -2 when the manager sent that. Own failures are -3 for an
  // id out of range, -4 when connecting, sending or waiting failed, and -5 when the message could
  // not be made.
  const Settings st = GetSettings();
  std::string msg;
  try {
    msg = EncodeEnvelope("check-networkid", encodeCheckNetworkId(networkId, buildTime, st.memo, st.UseNidFromNodeManager));
  } catch (const std::exception& e) {
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
                 "ERROR: failed to make the message for checking networkid to websocket server: %s.\n", e.what());
    return -5;
  }
  clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
               "connecting to websocket server for checking network id.\n");
  // Declared before the connection, so that the connection, which refers to this context, is
  // released first. The destructor joins the thread on every way out.
  IoThread io;
  auto [err, conn] = connectBlocking(io.ioc(), st.addrManager, st.handshakeTimeout);
  if (err) {
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false, "ERROR: failed to connect to websocket server: %s.\n",
                 err.text());
    return -4;
  }
  clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
               "success to connect to websocket server for checking network id.\n");

  // Carries the answer from the I/O thread to the polling loop below. An `answer` of 0 means that
  // nothing has arrived yet, so 0 cannot also stand for an id.
  struct CheckState {
    std::mutex mu;
    int64_t answer = 0;
    bool readerEnded = false;
  };
  auto state = std::make_shared<CheckState>();
  auto sent = std::make_shared<std::promise<Error>>();
  auto sentFut = sent->get_future();
  auto msgPtr = std::make_shared<std::string>(std::move(msg));
  // `conn` is a structured binding, which C++17 does not let a lambda capture by name alone; the
  // init-capture copies the shared pointer.
  asio::post(io.ioc(), [conn = conn, msgPtr, sent] {
    conn->ws.async_write(asio::buffer(*msgPtr), [msgPtr, sent](beast::error_code ec, size_t) {
      sent->set_value(ec ? Error::Text(ec.message()) : Error());
    });
  });
  // The writing happens on the I/O thread and this thread waits for its result, at most for the
  // handshake timeout. The shared promise outlives a wait that gives up.
  Error sendErr = sentFut.wait_for(st.handshakeTimeout) == std::future_status::ready
                      ? sentFut.get()
                      : Error::Text("send timed out");
  if (sendErr) {
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
                 "ERROR: failed to send checkNetworkId to websocket server: %s\n", sendErr.text());
    asio::post(io.ioc(), [conn = conn] { conn->closeSocket(); });
    return -4;
  }

  // The reader: takes messages until "new-networkid" arrives, then closes.
  auto readOne = std::make_shared<std::function<void()>>();
  *readOne = [conn = conn, state, readOne] {
    // The function captures the pointer to itself, which keeps it alive from one read to the next.
    // This cycle has to be broken when the reading ends, or the function and the connection would
    // stay in memory.
    conn->ws.async_read(conn->buf, [conn, state, readOne](beast::error_code ec, size_t) {
      if (ec) {
        clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
                     "ERROR: failed to read message from websocket server for checking network id: %s\n",
                     ec.message());
        clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false, "the read task for checking network id ended\n");
        std::lock_guard<std::mutex> lk(state->mu);
        state->readerEnded = true;
        *readOne = nullptr;  // ends the self-reference
        return;
      }
      std::string text = beast::buffers_to_string(conn->buf.data());
      // A read appends to the buffer, so it must be emptied, or the next message would be parsed
      // together with this one.
      conn->buf.consume(conn->buf.size());
      auto id = parseNewNetworkId(text);
      // Some other message: go on reading until the id comes.
      if (!id) return (*readOne)();
      int64_t v = *id;
      // Lets through -2, -1 and 1 to 2147483647; 0, -3 and 2147483648 all become -3. The test is
      // made on 64 bits, before the cast to int could cut the value.
      if (v == 0 || v < -2 || v > INT32_MAX) {
        clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
                     "ERROR: received invalid network id from websocket server\n");
        v = -3;
      }
      {
        // Published before the close begins, so the waiting thread gets the id even if the closing
        // handshake hangs or fails.
        std::lock_guard<std::mutex> lk(state->mu);
        state->answer = v;
      }
      conn->ws.async_close(wsk::close_code::normal, [conn, state, readOne](beast::error_code cec) {
        if (cec) {
          clog::Printf(clog::CL_WebSocket, clog::L_CRITICAL_ERROR, false,
                       "ERROR: failed to close the connection to websocket server for checking network id: %s\n",
                       cec.message());
        }
        clog::Printf(clog::CL_WebSocket, clog::L_CRITICAL_ERROR, false,
                     "success to close the connection to websocket server for checking network id.\n");
        conn->closeSocket();
        std::lock_guard<std::mutex> lk(state->mu);
        state->readerEnded = true;
        *readOne = nullptr;
      });
    });
  };
  // Posted, so that the first read also starts on the I/O thread, where all use of the stream has
  // to happen.
  asio::post(io.ioc(), [readOne] { (*readOne)(); });

  // Sleeps before each look, so even an immediate answer costs one term. With 10 checks of 500 ms
  // the wait would end after about 5 s.
  for (int i = 0; i < st.checksForNetworkId; ++i) {
    std::this_thread::sleep_for(st.termToCheckNetworkId);
    int64_t a;
    {
      std::lock_guard<std::mutex> lk(state->mu);
      a = state->answer;
    }
    if (a != 0) {
      // Gives the closing handshake up to 1 s, then joins the thread. The function may be cleared
      // after that, since nobody can be running it any more.
      io.Stop(Duration(1000));
      *readOne = nullptr;  // the I/O thread has ended: break the reader's self-reference
      return static_cast<int>(a);
    }
  }
  clog::Printf(clog::CL_WebSocket, clog::L_CRITICAL_ERROR, false, "the write task for checking network id timed out\n");
  // Closing also ends the pending read with an error, and with it the reader. The sleep below
  // leaves time for this before the context is stopped.
  asio::post(io.ioc(), [conn = conn] {
    conn->ws.async_close(wsk::close_code::normal, [conn](beast::error_code ec) {
      if (ec) {
        clog::Printf(clog::CL_WebSocket, clog::L_CRITICAL_ERROR, false,
                     "ERROR: failed to close the connection to websocket server (timeout).\n");
      }
      conn->closeSocket();
    });
  });
  std::this_thread::sleep_for(st.waitingForCleanUp);
  io.Stop(Duration(1000));
  *readOne = nullptr;
  return -4;
}

// ---------------------------------------------------------------- the link

struct Client::Impl {
  asio::io_context ioc;  // first: destroyed last
  // The thread starts while nothing is queued yet; without the guard run() would return at once
  // and later posts would not be carried out.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  asio::steady_timer timer{ioc};
  Settings settings;
  std::string head;  // "[index:id]"

  // I/O thread only.
  ConnPtr conn;
  // Number of the current connection, raised when one is given up, replaced or closed. A handler
  // remembers the number it started with and returns when it differs, so a late result from an old
  // socket cannot start a second reconnection.
  uint64_t gen = 0;
  // True while a message from the slot is being written; a WebSocket stream allows one write at a
  // time.
  bool writing = false;

  enum State { CONNECTING, CONNECTED, RECONNECTING, CLOSED };
  // Atomic because the I/O thread changes it while Connected() reads it from other threads.
  std::atomic<int> state{CONNECTING};
  std::atomic<bool> closing{false};
  std::atomic<int> reconnections{0};

  mutable std::mutex sendMu;
  // Room for one waiting message. Together with the one being written two can be under way; a
  // further one is refused, so a slow link does not pile up messages.
  std::optional<std::string> sendSlot;

  mutable std::mutex notiMu;
  NotifyRpcPort rpc;
  bool isSetNodeID = false;

  mutable std::mutex allowMu;
  // The manager's reply to the registration: 0 none yet, 1 allowed, -1 refused.
  int allow = 0;

  std::mutex reconnMu;
  // The reply to the registration sent after a reconnection; empty until it comes, and empty
  // counts as a refusal.
  std::optional<bool> reconnAllow;

  bool inLocalSimNet = false;

  // Started in the body and not in the initializer list, because `thread` is declared before the
  // timer and the other members that the handlers use.
  Impl() {
    thread = std::thread([this] { ioc.run(); });
  }
  ~Impl() { Close(); }

  // The text passes through "%s", so a percent sign in it, from an error message for instance, is
  // not read as a format directive.
  void logf(unsigned level, const std::string& text) {
    if (settings.PrintWebSockInfo) clog::Printf(clog::CL_WebSocket, level, false, "%s", text);
  }

  // May be called from any thread and does not wait. Success means that the message was taken, not
  // that it was sent: during a reconnection it stays in the slot until the link is up again.
  Error putSend(std::string msg) {
    {
      std::lock_guard<std::mutex> lk(sendMu);
      if (sendSlot) return Error::Text("websocket channel full");
      sendSlot = std::move(msg);
    }
    asio::post(ioc, [this] { kickWrite(); });
    return {};
  }

  // Runs on the I/O thread and moves the waiting message from the slot to the socket. While the
  // link is down it returns before touching the slot, which is how a message survives a
  // reconnection.
  void kickWrite() {
    if (state.load() != CONNECTED || writing || !conn) return;
    auto msg = std::make_shared<std::string>();
    {
      std::lock_guard<std::mutex> lk(sendMu);
      if (!sendSlot) return;
      *msg = std::move(*sendSlot);
      sendSlot.reset();
    }
    writing = true;
    ConnPtr c = conn;
    // The handler keeps the text and the connection alive until the write ends. It uses `this`
    // without owning it, which holds because Close joins the thread before the object goes away.
    c->ws.async_write(asio::buffer(*msg), [this, c, msg](beast::error_code ec, size_t) {
      writing = false;
      // A failed write is logged and its message is lost; it does not start a reconnection, that
      // is left to the reader, whose read fails on a broken link too.
      if (ec) {
        logf(clog::L_MAJOR_INFO,
             Sprintf("ERROR: %s failed to send status to websocket server: %s\n", head, ec.message()));
      } else {
        logf(clog::L_MAJOR_INFO, Sprintf("%s sent status to websocket server.\n", head));
      }
      // A message put in during the write found `writing` set and was left in the slot, so it is
      // picked up here.
      kickWrite();
    });
  }

  void onMessage(const std::string& text) {
    IncomingEffect eff = ParseManagerMessage(text);
    // Messages that say nothing about permission leave the earlier reply as it is.
    if (eff.allow) {
      std::lock_guard<std::mutex> lk(allowMu);
      allow = *eff.allow ? 1 : -1;
    }
  }

  void startRead() {
    ConnPtr c = conn;
    uint64_t g = gen;
    c->ws.async_read(c->buf, [this, c, g](beast::error_code ec, size_t) {
      // A reader of an older connection stops here without a word, and so does one whose link is
      // being closed on purpose.
      if (g != gen || closing.load()) return;
      if (ec) {
        logf(clog::L_MAJOR_INFO,
             Sprintf("ERROR: %s failed to read message from websocket server: %s\n", head, ec.message()));
        reconnectCycle();
        return;
      }
      std::string text = beast::buffers_to_string(c->buf.data());
      c->buf.consume(c->buf.size());
      onMessage(text);
      // This queues the next read and returns, so the stack does not grow with the number of
      // messages.
      startRead();
    });
  }

  // Close the current connection, wait, connect and register again until the
  // manager allows it.
  void reconnectCycle() {
    if (closing.load()) return;
    state.store(RECONNECTING);
    // Closing the socket makes its pending read end with an error. With the number raised, that
    // handler returns early instead of starting another cycle.
    ++gen;
    if (conn) conn->closeSocket();
    conn.reset();
    // Every round begins with this wait, also the first one after a break, so a manager that is
    // down is not flooded with attempts.
    timer.expires_after(settings.reconnectWait);
    timer.async_wait([this](beast::error_code ec) {
      if (ec || closing.load()) return;
      logf(clog::L_MAJOR_INFO, Sprintf("%s re-connecting to websocket server.\n", head));
      asyncConnect(ioc, settings.addrManager, settings.handshakeTimeout, [this](Error err, ConnPtr c) {
        // Close may have run while the connection was being made. It found `conn` empty and could
        // not end this one, so that has to be done here.
        if (closing.load()) {
          if (c) c->closeSocket();
          return;
        }
        if (err) {
          logf(clog::L_MAJOR_INFO,
               Sprintf("ERROR: %s failed to re-connect to websocket server: %s.\n", head, err.text()));
          reconnectCycle();
          return;
        }
        conn = c;
        uint64_t g = ++gen;
        {
          std::lock_guard<std::mutex> lk(reconnMu);
          // Cleared before the read starts; a reply from an earlier round would otherwise count
          // for this one.
          reconnAllow.reset();
        }
        // The probe reader: exactly one message.
        c->ws.async_read(c->buf, [this, c, g](beast::error_code rec, size_t) {
          if (g != gen) return;
          // Neither a failed read nor a first message of another kind starts a new round here.
          // `reconnAllow` just stays empty, and the check after the wait below takes that as a
          // refusal.
          if (rec) {
            logf(clog::L_MAJOR_INFO,
                 Sprintf("%s fail to read message from websocket server for re-connecting.\n", head));
            return;
          }
          std::string text = beast::buffers_to_string(c->buf.data());
          c->buf.consume(c->buf.size());
          auto a = parseAllowConnect(text);
          if (!a) return;
          {
            std::lock_guard<std::mutex> lk(reconnMu);
            reconnAllow = *a;
          }
          logf(clog::L_MAJOR_INFO,
               Sprintf(*a ? "%s received allow to re-connect from websocket server.\n"
                          : "%s received no-allow to re-connect from websocket server.\n",
                       head));
        });
        auto reg = std::make_shared<std::string>();
        try {
          // The lock is needed because SendWebSocketInfo may fill in the node id from another
          // thread; the registration then carries the newer id.
          std::lock_guard<std::mutex> lk(notiMu);
          *reg = EncodeEnvelope("rpc-notify", EncodeNotifyRpcPort(rpc));
        } catch (const std::exception& e) {
          logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s failed to make the message for notifying rpc-port to "
                                           "websocket server (re-conn): %s.\n",
                                           head, e.what()));
          reconnectCycle();
          return;
        }
        // Goes past the slot and the `writing` flag. It cannot meet a write from kickWrite, which
        // does nothing until the state is CONNECTED again.
        c->ws.async_write(asio::buffer(*reg), [this, c, g, reg](beast::error_code wec, size_t) {
          if (g != gen || closing.load()) return;
          if (wec) {
            logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s failed to send rpc-notify to websocket server (re-conn): %s\n",
                                             head, wec.message()));
            reconnectCycle();
            return;
          }
          // The second wait of a round gives the manager time to reply; with a reconnectWait of 5
          // s a round that gets this far takes at least 10 s.
          timer.expires_after(settings.reconnectWait);
          timer.async_wait([this, g](beast::error_code tec) {
            if (tec || g != gen || closing.load()) return;
            bool ok;
            {
              std::lock_guard<std::mutex> lk(reconnMu);
              ok = reconnAllow.value_or(false);
            }
            if (!ok) {
              reconnectCycle();
              return;
            }
            logf(clog::L_MAJOR_INFO, Sprintf("%s success to re-connect to websocket server.\n", head));
            reconnections.fetch_add(1);
            // The state must change before kickWrite, which would return otherwise and leave the
            // message kept from the outage in the slot. The probe read has ended, since its reply
            // is here, so startRead does not overlap with it.
            state.store(CONNECTED);
            startRead();
            kickWrite();
          });
        });
      });
    });
  }

  // Ends the link: close message 1000, up to 1 s for the reader, then the
  // socket; joins the I/O thread.
  void Close() {
    // The first call does the closing. A later one, such as the destructor's after CloseWebSocket,
    // at most joins the thread, and the id comparison keeps the I/O thread from waiting for
    // itself.
    if (closing.exchange(true)) {
      if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc, [this, done] {
      timer.cancel();
      ++gen;
      ConnPtr c = conn;
      conn.reset();
      // Without an established link there is nobody to exchange close messages with, so the socket
      // is dropped and the waiting thread released at once.
      if (!c || state.load() != CONNECTED) {
        if (c) c->closeSocket();
        done->set_value();
        return;
      }
      // The end of the close handshake and the 1 s timer both call `finish`. The flag lets one of
      // them through, because setting a promise twice throws.
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto finish = [c, done, once] {
        if (once->exchange(true)) return;
        c->closeSocket();
        done->set_value();
      };
      c->ws.async_close(wsk::close_code::normal, [this, finish](beast::error_code ec) {
        if (ec) {
          logf(clog::L_MAJOR_INFO,
               Sprintf("ERROR: %s failed to close the connection to websocket server: %s\n", head, ec.message()));
        }
        finish();
      });
      timer.expires_after(std::chrono::seconds(1));
      timer.async_wait([finish](beast::error_code) { finish(); });
    });
    // An upper limit of its own, longer than the timer's 1 s, in case the I/O thread does not get
    // round to the work posted above.
    fut.wait_for(std::chrono::seconds(3));
    state.store(CLOSED);
    work.reset();
    // Handlers still queued are not run after this. The join has to come before the members are
    // destroyed, since a handler that is just running uses them.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { CloseWebSocket(); }

void Client::CloseWebSocket() {
  if (!impl_) return;
  // Logs the signal on the first call; the destructor calls this again after an explicit close.
  if (!impl_->closing.load()) {
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false, "signal WebSocketClose\n");
    impl_->logf(clog::L_MAJOR_INFO, Sprintf("%s websocket close signal\n", impl_->head));
  }
  impl_->Close();
}

int Client::Allow() const {
  std::lock_guard<std::mutex> lk(impl_->allowMu);
  return impl_->allow;
}
bool Client::SendSlotBusy() const {
  std::lock_guard<std::mutex> lk(impl_->sendMu);
  return impl_->sendSlot.has_value();
}
bool Client::Connected() const { return impl_->state.load() == Impl::CONNECTED; }
NotifyRpcPort Client::Registration() const {
  std::lock_guard<std::mutex> lk(impl_->notiMu);
  return impl_->rpc;
}
int Client::Reconnections() const { return impl_->reconnections.load(); }

namespace {
// Makes the prefix of the log lines from the index and the first four characters of the id: index
// 3 and id "ab12cd" give "[3:ab12]".
std::string headOf(IManagedNode* node) {
  std::string id = node->NodeIDHex();
  return Sprintf("[%d:%s]", node->Index(), id.substr(0, 4));
}
}  // namespace

ConnectResult ConnectToManager(IManagedNode* node, int rpcPort, int serverPort, const std::string& buildTime,
                               int networkId, int interval) {
  // Three outcomes: `err` is set when the link could not be made; otherwise there is a client,
  // with `allowed` true if the manager agreed in time and false if it refused or did not reply.
  ConnectResult out;
  if (node == nullptr) {
    out.err = Error::Text("invalid node");
    return out;
  }
  auto impl = std::make_shared<Client::Impl>();
  impl->settings = GetSettings();
  impl->head = headOf(node);
  const int index = node->Index();
  // Filled in without the lock: nothing has been posted to the I/O thread yet, so no other thread
  // can look at it.
  NotifyRpcPort& rpc = impl->rpc;
  // Index -1 registers under a fixed name and without keys. The flag set here is later passed on
  // to the building of the status reports.
  if (index == -1) {
    rpc.NodeID = "localsimnet";
    impl->inLocalSimNet = true;
  } else {
    rpc.NodeID = node->NodeIDHex();
    rpc.MPublicKey = node->HostMasterPublicKey();
    rpc.NPublicKey = node->HostNodePublicKey();
  }
  rpc.RpcPort = rpcPort;
  rpc.ServerPort = serverPort;
  rpc.Interval = interval;
  rpc.NetworkID = networkId;
  rpc.BuildTime = buildTime;
  rpc.Memo = index == 0 ? "genesis" : impl->settings.memo;
  rpc.UseCheckNid = impl->settings.UseNidFromNodeManager;
  std::string reg;
  try {
    // Encoded before connecting, so that a registration that cannot be made does not cost a
    // connection.
    reg = EncodeEnvelope("rpc-notify", EncodeNotifyRpcPort(rpc));
  } catch (const std::exception& e) {
    impl->logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s failed to make the message for notifying rpc-port to "
                                           "websocket server: %s.\n",
                                           impl->head, e.what()));
    out.err = Error::Text(e.what());
    return out;
  }

  ConnPtr conn;
  for (int i = 0; i < impl->settings.connectAttempts && !conn; ++i) {
    impl->logf(clog::L_MAJOR_INFO, Sprintf("%s connecting to websocket server.\n", impl->head));
    auto [err, c] = connectBlocking(impl->ioc, impl->settings.addrManager, impl->settings.handshakeTimeout);
    if (err) {
      impl->logf(clog::L_MAJOR_INFO,
                 Sprintf("ERROR: %s failed to connect to websocket server: %s.\n", impl->head, err.text()));
      // Waits after every failed attempt, the last one included, so a manager that cannot be
      // reached costs connectAttempts waits on top of the attempts themselves.
      std::this_thread::sleep_for(impl->settings.waitingForConnectToManager);
      continue;
    }
    impl->logf(clog::L_MAJOR_INFO, Sprintf("%s success to connect to websocket server.\n", impl->head));
    conn = c;
  }
  if (!conn) {
    impl->Close();
    out.err = Error::Text("failed to connect to websocket server");
    return out;
  }
  auto started = std::make_shared<std::promise<void>>();
  auto startedFut = started->get_future();
  // `conn` belongs to the I/O thread, so it is handed over there. The wait below makes sure that
  // the link counts as connected, and the raw pointer is no longer in use, before this function
  // goes on.
  asio::post(impl->ioc, [raw = impl.get(), conn, started] {
    raw->conn = conn;
    raw->state.store(Client::Impl::CONNECTED);
    raw->startRead();
    started->set_value();
  });
  startedFut.wait();
  (void)impl->putSend(std::move(reg));
  out.client.reset(new Client(impl));

  // onMessage stores the reply on the I/O thread, and this loop looks for it after each sleep.
  for (int i = 0; i < impl->settings.checksForReply; ++i) {
    std::this_thread::sleep_for(impl->settings.waitingForReplyFromManager);
    int a = out.client->Allow();
    if (a == 1) {
      out.allowed = true;
      return out;
    }
    // A refusal ends the wait early; the client is returned with its link still open, and closing
    // it is up to the caller.
    if (a == -1) return out;
  }
  return out;
}

Error Client::SendWebSocketInfo(IManagedNode* node) {
  if (node == nullptr) return Error::Text("invalid node");
  // An early look that saves building a report that could not be sent. putSend tests the slot
  // again, because another thread may fill it in between.
  if (SendSlotBusy()) {
    impl_->logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s websocket channel full\n", impl_->head));
    return Error::Text("websocket channel full");
  }
  DataResponse r = BuildDataResponse(node, impl_->settings.websockReportLevel, impl_->inLocalSimNet);
  std::string msg;
  try {
    msg = EncodeEnvelope("status-report", EncodeDataResponse(r));
  } catch (const std::exception& e) {
    impl_->logf(clog::L_MAJOR_INFO, Sprintf("ERROR: failed to make response to websocket server: %s\n", e.what()));
    // A report that cannot be encoded is logged and skipped; the caller gets no error for it.
    return {};
  }
  {
    std::lock_guard<std::mutex> lk(impl_->notiMu);
    // Takes the first non-empty id from a report, once. Later registrations after a reconnection
    // then use it in place of the one set at the start.
    if (!impl_->isSetNodeID && !r.NodeID.empty()) {
      impl_->rpc.NodeID = r.NodeID;
      impl_->isSetNodeID = true;
    }
  }
  if (Error e = impl_->putSend(std::move(msg))) {
    impl_->logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s websocket channel full\n", impl_->head));
    return e;
  }
  // Builds a log line in which labels and values are separated by commas: shard 3 in epoch 12
  // begins with "Shard:,3,Epoch:,12,". It is printed when PrintWebSockInfo is set and is not part
  // of the message to the manager.
  std::string line = ",WebSockInfo:,";
  line += Sprintf("Shard:,%d,Epoch:,%d,Round:,%d,RTime:,%d,RS:,%d,VmRS:,%d,WRS:,%d,", r.ShardID, r.Epoch, r.Round,
                  r.RoundTime, r.RsNextRound, r.VmRsNextRound, r.WrsNextRound);
  line += Sprintf("SyncState:,%s,DetailState:,%s,Presync:,%s", r.SyncState, r.DetailState, r.PresyncState);
  if (!impl_->settings.DisablePrintMessageCount) {
    line += Sprintf("PXNOutgoingCount:,%s,PXNOutgoingSize:,%d,", r.PXNOutgoingCount, r.PXNOutgoingSize);
    line += Sprintf("PXNIncomingCount:,%s,PXNIncomingSize:,%d,", r.PXNIncomingCount, r.PXNIncomingSize);
    line += Sprintf("OutgoingCount:,%s,OutgoingSize:,%d,", r.OutgoingCount, r.OutgoingSize);
    line += Sprintf("MaxOutMessageCount:,%s,MaxOutMessage:,%s,", r.MaxOutMessageCount, r.MaxOutMessage);
    line += Sprintf("IncomingCount:,%s,IncomingSize:,%d,", r.IncomingCount, r.IncomingSize);
  }
  line += Sprintf("Alloc:,%d,PeakAlloc:,%d,TotalAlloc:,%d,Sys:,%d,", r.Alloc, r.PeakAlloc, r.TotalAlloc, r.Sys);
  line += Sprintf("NumGC:,%d,NumGo:,%d,PeakNumGo:,%d,UsageCPU:,%s,PeakUsageCPU:,%s", r.NumGC, r.NumGo, r.PeakNumGo,
                  r.UsageCPU, r.PeakUsageCPU);
  if (impl_->settings.PrintWebSockInfo) clog::Printf(clog::CL_WebSocket, clog::L_CRITICAL_ERROR, false, "%s\n", line);
  return {};
}

Error Client::SendGuestAddresses(IManagedNode* node, const std::string& host, const std::vector<std::string>& guests) {
  if (node == nullptr) return Error::Text("invalid node");
  SetHost(host);
  std::vector<std::string> others;
  // Leaves out the host itself: host "a" with guests "a", "b", "a" sends just "b". Repeats among
  // the other guests are kept.
  for (const auto& g : guests) {
    if (g != host) others.push_back(g);
  }
  std::string msg;
  try {
    msg = EncodeEnvelope("send-addresses", encodeGuestAddresses(host, others));
  } catch (const std::exception& e) {
    impl_->logf(clog::L_MAJOR_INFO,
                Sprintf("ERROR: failed to make message send-addresses to websocket server: %s\n", e.what()));
    return {};
  }
  if (Error e = impl_->putSend(std::move(msg))) {
    impl_->logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s websocket channel full\n", impl_->head));
    return e;
  }
  return {};
}

Error Client::GetAddresses() {
  std::string msg;
  try {
    // The request has no data, so its payload is a literal null. Success means that it waits in
    // the send slot; no reply is returned from here.
    msg = EncodeEnvelope("get-addresses", "null");
  } catch (const std::exception& e) {
    return Error::Text(e.what());
  }
  if (Error e = impl_->putSend(std::move(msg))) {
    impl_->logf(clog::L_MAJOR_INFO, Sprintf("ERROR: %s websocket channel full\n", impl_->head));
    return e;
  }
  return {};
}

}  // namespace qc::nodeext::websock
