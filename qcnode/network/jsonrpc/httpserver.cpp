#include "network/jsonrpc/httpserver.h"

#include <arpa/inet.h>
#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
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

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/heapprof.h"
#include "network/jsonrpc/jsonrpc.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::jsonrpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

// How reading a request ended: read whole, or with an answer to give (none:
// the client went away or sent nothing in time, so the connection is closed).
struct ReadEnd {
  bool whole = false;
  std::optional<Response> answer;
};

// The bytes of the large request bodies (above ParseBudget::kSmallBodyBytes)
// that the server holds at once, from their header until their answer is
// made (RpcSettings::maxHeldBodyBytes), each client address within its share
// of them, as the parse budget shares its bytes.
class BodyBudget : public AddressShareBudget {
 public:
  BodyBudget() : AddressShareBudget(static_cast<size_t>(-1), "hold", "held") {}
};

// One request read as its bytes arrive, within the server's limits: the
// first byte within kFirstByteWait, the whole request within the read limit
// of its first byte, a header of at most 64 KiB and a body of at most
// kMaxBodyBytes, a large body only while `bodies` has room for it in all
// and in the share of the client's address `peer` (taken when its header is
// there, its declared length or as its chunks come, and given back with the
// reader; a body refused for room is counted and logged). The header check may refuse the request as
// soon as its header is there; a client that waits for leave to send its
// body ("Expect: 100-continue") gets it only once the body has its room.
class RequestReader {
 public:
  RequestReader(BodyBudget& bodies, std::string peer);
  ~RequestReader() { bodies_.Give(bodyHeld_, peer_); }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  // Takes what the connection `fd` has now, without waiting; true once the
  // request is read, refused or abandoned (then see `end`).
  template <class OnHeader>
  bool Feed(int fd, std::chrono::milliseconds limit, OnHeader&& onHeader);
  // True, with the read ended, when `now` is past the deadline: "request
  // timeout" once a byte came, no answer otherwise.
  bool Expire(Clock::time_point now);
  Clock::time_point deadline() const { return deadline_; }
  bool headerDone() const { return headerSeen_; }
  // When the header arrived whole (the read's start before that).
  Clock::time_point headerAt() const { return headerAt_; }
  Parser& parser() { return parser_; }
  ReadEnd end;

 private:
  template <class OnHeader>
  bool parse(int fd, OnHeader& onHeader);
  // Takes room for a large body of `bytes` in all; false when it has none.
  bool holdBody(size_t bytes);

  BodyBudget& bodies_;
  const std::string peer_;
  size_t bodyHeld_ = 0;
  Parser parser_;
  beast::flat_buffer buf_;
  Clock::time_point deadline_;
  Clock::time_point headerAt_;
  bool started_ = false, headerSeen_ = false;
  size_t headerBytes_ = 0;  // consumed by the parser before the header's end
};

// Requests are read by the listener's task, which polls every connection
// whose request has not yet arrived whole; a connection goes to the pool of
// worker threads only with a whole request (or a refusal to send), so slow
// clients hold no thread. A worker makes the answer and sends what the
// connection takes at once; the rest goes back to the listener's task,
// which sends it as the client reads, so a client that does not read holds
// no thread either. The pool grows to the number of requests served at
// once, at most `maxWorkers` (the requests beyond wait in `queued`, taken
// by the address with the fewest being served first, each address within
// seven eighths of the workers), keeps `baseWorkers` threads when idle and
// lets the others end after `workerIdleTime` without work; the listener's
// task joins the workers that ended, so neither starting a thread nor
// joining one lies on the way of the next connection. Places:
// `maxConnections` in all (the last eighth for addresses that hold few),
// `maxConnectionsPerPeer` per client address, of which at most
// `maxUnfinishedPerPeer` still being read; a connection that needs a place
// that is taken takes that of the oldest unfinished request (its own
// address's first; one whose bytes have all come meanwhile is handed on
// instead), else that of the oldest answer not yet read of the address with
// the most of them (its own when it is at its address's limit), so a client
// that has sent its request is served while others trickle or do not read.
// Answer bytes are taken from the server's AnswerBudget as they are made;
// when it has no room, the answers whose clients took nothing of them for
// kUnreadDropAfter are dropped, the oldest of the address that holds the
// most bytes first. The request bodies being parsed share `parseBudget`.
struct HttpServer::Impl {
  IRpcEndpoint& owner;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread serverTask;
  std::atomic<bool> stopping{false};
  int wakeFd = -1;  // an eventfd: an answer was handed to the listener's task
  AnswerBudget budget;
  BodyBudget bodies;
  // The most bodies and answers held since the memory was last given back,
  // and since when they are below an eighth of it (the listener's task).
  size_t heldSinceTrim = 0;
  std::optional<Clock::time_point> quietSince;
  // Request bodies parsed at once (the JSON layer takes them).
  ParseBudget parseBudget{2 * kMaxBodyBytes};
  mutable std::mutex mtxConns;
  std::condition_variable cvWork;  // a connection is queued, or the workers stop
  struct Conn {
    std::shared_ptr<tcp::socket> sock;
    std::string peer;  // the client's address text
    std::unique_ptr<RequestReader> reader;
    Clock::time_point accepted;
  };
  // An answer on its way to a client that did not take it at once.
  struct Outgoing {
    std::shared_ptr<tcp::socket> sock;
    std::string peer;
    std::string head, body;  // the answer's header and body
    size_t sent = 0;         // bytes of head and body sent
    size_t charged = 0;      // bytes it holds of the answer budget
    Clock::time_point deadline;
    // When its client last had taken kTakenPerWindow more of it (or when it
    // was made), and how much it had taken then (sent and acknowledged).
    Clock::time_point lastTaken;
    size_t takenMark = 0;
    // How often `lastTaken` moved on: a client that took more than what its
    // buffers took at once is reading.
    size_t takenSteps = 0;
    // The request was refused before its end: once the answer is out, what
    // the client still sends is read away (bounded) before the close.
    bool drain = false;
    size_t drained = 0;
    bool sentAll = false;  // only the reading away is left
    bool dropped = false;  // its answer was dropped for room: to be closed
    bool done = false;     // to be closed
  };
  // Being read, oldest first; the listener's task alone uses these two.
  std::list<Conn> reading;
  std::map<std::string, size_t> readingPerPeer;
  std::deque<Conn> queued;  // read, not yet taken by a worker
  std::list<std::shared_ptr<tcp::socket>> served;  // taken by a worker, not yet closed
  std::map<std::string, size_t> servedPerPeer;     // requests taken by a worker, per address
  // Answers being sent by the listener's task, oldest first; workers add
  // and drop answers (under mtxConns), only that task erases entries.
  std::list<Outgoing> sending;
  std::map<std::string, size_t> perPeer;  // reading, queued, served and sending connections per address
  using Workers = std::list<std::thread>;
  Workers workers;
  std::vector<Workers::iterator> ended;  // workers that left their loop, to be joined
  size_t idleWorkers = 0;
  size_t peakWorkers = 0;
  bool workersStop = false;

  explicit Impl(IRpcEndpoint& o);
  ~Impl();
  void acceptLoop();
  void admit(std::shared_ptr<tcp::socket> sock);
  // Feeds a connection being read; true when it left `reading`.
  bool feed(std::list<Conn>::iterator it);
  void dropReading(std::list<Conn>::iterator it);
  void handOver(std::list<Conn>::iterator it);
  void workerLoop(Workers::iterator self);
  size_t maxWorkers() const;
  // Under mtxConns: the queued request a free worker takes next (the oldest
  // of the address with the fewest requests being served, within the
  // workers one address may hold); queued.end() when none may be taken.
  std::deque<Conn>::iterator nextQueued();
  // Makes a place by closing the oldest request being read that `pick`
  // accepts (the oldest one without a header first, but for those just
  // accepted); one whose bytes arrived whole meanwhile is handed on
  // instead. False when there was none.
  template <class Pick>
  bool evictUnfinished(Pick pick);
  // Under mtxConns: the places taken now, in all and by `peer`.
  std::pair<size_t, size_t> placesTaken(const std::string& peer);
  void joinEnded();
  void releasePeer(const std::string& peer);
  std::optional<Response> checkHeader(const http::request<http::string_body>& hdr);
  // The answer to a connection's request, its first bytes sent; none when
  // nothing is left to do but to close it.
  std::optional<Outgoing> serveConn(Conn& conn);
  // Under mtxConns: sends what the client takes now, then reads away what
  // it still sends; marks the entry done when it can be closed.
  void progress(Outgoing& o, Clock::time_point now);
  // Under mtxConns: looks how much of the answer its client has taken (the
  // bytes sent that left the connection's send queue) and moves
  // `lastTaken` on when that grew by kTakenPerWindow.
  void noteTaken(Outgoing& o, Clock::time_point now);
  // Under mtxConns: drops an answer not yet sent whole; its bytes back.
  size_t dropAnswer(Outgoing& o);
  // Any thread, mtxConns not held: drops answers not yet read until `need`
  // bytes came back, the oldest of the address holding the most first.
  void makeRoom(size_t need);
  // Under mtxConns, the listener's task: the oldest entry of `sending` of
  // the address with the most entries (only `peer`'s when given) whose
  // client is not reading it now (it took no more than its buffers took at
  // once, or nothing for kUnreadDropAfter).
  std::list<Outgoing>::iterator oldestUnread(const std::string* peer);
  // Under mtxConns, the listener's task: closes and erases a sending entry.
  void closeSending(std::list<Outgoing>::iterator it);
  // Under mtxConns, the listener's task: closes every entry done or dropped.
  void sweepSending();
  void wake();
  // The listener's task: gives the memory a load took back once it is over.
  void trimAfterLoad(Clock::time_point now);
};

namespace {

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

// The answer to a request whose large body finds no room among those held
// (RpcSettings::maxHeldBodyBytes), given before the body is read.
http::response<http::string_body> bodiesBusy() {
  auto res = plainAnswer(
      http::status::ok,
      util::strfmt::Sprintf(R"({"jsonrpc":"2.0","id":null,"error":{"code":%d,"message":"busy","data":{"retryAfterMs":%d,)"
                            R"("reason":"the server holds as many large request bodies as it may at once; try again later"}}})",
                            kBusyErrorCode, kBusyRetryAfterMs));
  res.set(http::field::content_type, "application/json");
  return res;
}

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

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Bytes read from one connection in one pass of the listener's task, so
// that one fast sender does not hold up the others.
constexpr size_t kReadPerPass = 256 * 1024;
// Connections accepted in one pass, between reads of those already open.
constexpr int kAcceptsPerPass = 16;
// The longest the listener's task sleeps between passes.
constexpr std::chrono::milliseconds kPassWait{50};
// How long "100 Continue" may take to go out (it fits the empty send buffer of a new connection).
constexpr std::chrono::milliseconds kContinueWait{100};
// The send buffer of a connection (SO_SNDBUF).
constexpr size_t kSendBufferBytes = 256 * 1024;
// Bytes sent to one connection in one go, so that one client that reads
// fast does not hold up the others (nor the lock that sending holds).
constexpr size_t kWritePerPass = 256 * 1024;
// A request refused before its end still has bytes on their way; closing
// over unread bytes would reset the connection and could drop the answer,
// so after the answer this much is read away, for at most this long.
constexpr size_t kDrainBytes = 1 << 20;
constexpr std::chrono::milliseconds kDrainTime{1000};
// A connection accepted this recently is not yet taken for a trickling one:
// its request may be on its way.
constexpr std::chrono::milliseconds kFreshFor{1000};
// When the server closes, the answers made by then get this long to go out.
constexpr std::chrono::milliseconds kCloseGrace{1000};
// A body that comes in chunks takes its room this far ahead of them.
constexpr size_t kBodyHoldStep = 1 << 20;
// Once the bodies and answers held had reached this much and have stayed
// below an eighth of it, with no request being answered, for kTrimQuiet, the
// memory the load took is given back to the system (glibc keeps what its
// arenas freed).
constexpr size_t kTrimAfterBytes = 32 << 20;
constexpr std::chrono::milliseconds kTrimQuiet{1000};
// A client that takes at least this much of its answer within
// kUnreadDropAfter is reading it: its answer is not dropped for room. The
// kernel reports a socket writable only once a third of its send buffer is
// free, so what the client took is read from the send queue itself.
constexpr size_t kTakenPerWindow = 4 * 1024;
// Policy fractions of the places and workers (RpcSettings): the last
// 1/kKeptPlacesShare of the places is kept for addresses that hold fewer
// than 1/kFewPlacesShare of them, and one address is served by at most all
// but 1/kKeptWorkersShare of the workers.
constexpr size_t kKeptPlacesShare = 8;
constexpr size_t kFewPlacesShare = 16;
constexpr size_t kKeptWorkersShare = 8;

// Adds the elements of a Content-Length value to `out`; false when one of
// them is not a plain number.
bool addLengths(std::string_view v, std::vector<std::string>& out) {
  for (;;) {
    const size_t comma = v.find(',');
    const std::string_view item = trimSpace(v.substr(0, comma));
    if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) return false;
    out.emplace_back(item);
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// The answer to a header whose Content-Length the parser refused, from the
// fields it took so far and the raw header lines it did not take: 413 when
// every field names the same length and that is past what the parser can
// hold; 400 for lengths that differ, a malformed one, or a length beside
// Transfer-Encoding (either could frame the body: a request smuggled past
// another reader).
Response badLengthAnswer(const http::request<http::string_body>& sofar, std::string_view rest) {
  static constexpr std::string_view lengthName = "content-length:", codingName = "transfer-encoding:";
  std::vector<std::string> lengths;
  bool valid = true, coded = false;
  for (const auto& f : sofar) {
    if (f.name() == http::field::content_length) valid = addLengths(sv(f.value()), lengths) && valid;
    if (f.name() == http::field::transfer_encoding) coded = true;
  }
  for (size_t at = 0; at < rest.size();) {
    const size_t eol = rest.find("\r\n", at);
    const std::string_view line = rest.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.size() >= lengthName.size() && equalFold(line.substr(0, lengthName.size()), lengthName))
      valid = addLengths(line.substr(lengthName.size()), lengths) && valid;
    if (line.size() >= codingName.size() && equalFold(line.substr(0, codingName.size()), codingName)) coded = true;
    if (eol == std::string_view::npos) break;
    at = eol + 2;
  }
  if (coded || !valid || lengths.empty()) return plainAnswer(http::status::bad_request, "bad request");
  if (std::all_of(lengths.begin(), lengths.end(), [&](const std::string& l) { return l == lengths.front(); }))
    return tooLarge(lengths.front());
  return plainAnswer(http::status::bad_request, "conflicting content lengths");
}

}  // namespace

RequestReader::RequestReader(BodyBudget& bodies, std::string peer)
    : bodies_(bodies), peer_(std::move(peer)), deadline_(Clock::now() + kFirstByteWait), headerAt_(Clock::now()) {
  parser_.header_limit(kMaxHeaderBytes);
  // The declared length is checked by hand after the header, the bytes read by the parser.
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool RequestReader::Expire(Clock::time_point now) {
  if (now < deadline_) return false;
  if (started_) end.answer = plainAnswer(http::status::request_timeout, "request timeout");
  return true;
}

template <class OnHeader>
bool RequestReader::Feed(int fd, std::chrono::milliseconds limit, OnHeader&& onHeader) {
  for (size_t got = 0; got < kReadPerPass;) {
    auto space = buf_.prepare(16 * 1024);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // the client went away
    buf_.commit(static_cast<size_t>(n));
    got += static_cast<size_t>(n);
    if (!started_) {
      started_ = true;
      deadline_ = Clock::now() + limit;
    }
    if (parse(fd, onHeader)) return true;
  }
  return false;
}

bool RequestReader::holdBody(size_t bytes) {
  if (bytes <= ParseBudget::kSmallBodyBytes || bytes <= bodyHeld_) return true;
  // A body that comes in chunks takes its room a step ahead of them.
  const size_t want = std::max(bytes, std::min(bodyHeld_ + kBodyHoldStep, kMaxBodyBytes));
  if (!bodies_.Take(want - bodyHeld_, peer_)) {
    if (!bodies_.Take(bytes - bodyHeld_, peer_)) {
      bodies_.NoteRefused(bytes, peer_);
      return false;
    }
    bodyHeld_ = bytes;
    return true;
  }
  bodyHeld_ = want;
  return true;
}

template <class OnHeader>
bool RequestReader::parse(int fd, OnHeader& onHeader) {
  while (buf_.size() > 0 && !parser_.is_done()) {
    boost::system::error_code ec;
    const bool inHeader = !parser_.is_header_done();
    const size_t used = parser_.put(buf_.data(), ec);
    buf_.consume(used);
    // The parser takes finished header lines one by one, so its own limit
    // sees only the lines still open: the whole header is counted here (a
    // put that ends the header takes nothing of the body).
    if (inHeader) {
      headerBytes_ += used;
      const size_t open = parser_.is_header_done() ? 0 : buf_.size();
      if (headerBytes_ + open > kMaxHeaderBytes) ec = http::error::header_limit;
    }
    if (ec == http::error::need_more) break;
    if (ec == http::error::header_limit) {
      end.answer = plainAnswer(http::status::request_header_fields_too_large, "request header too large");
      return true;
    }
    if (ec == http::error::body_limit) {
      end.answer = tooLarge(std::to_string(kMaxBodyBytes + 1));
      return true;
    }
    if (ec == http::error::bad_content_length) {
      const auto* d = static_cast<const char*>(buf_.data().data());
      std::string_view raw(d, buf_.size());
      end.answer = badLengthAnswer(parser_.get(), raw.substr(0, raw.find("\r\n\r\n")));
      return true;
    }
    if (ec) {
      end.answer = plainAnswer(http::status::bad_request, "bad request");
      return true;
    }
    if (parser_.is_header_done() && !headerSeen_) {
      headerSeen_ = true;
      headerAt_ = Clock::now();
      if (auto cl = parser_.content_length(); cl && *cl > kMaxBodyBytes) {
        end.answer = tooLarge(std::to_string(*cl));
        return true;
      }
      parser_.body_limit(kMaxBodyBytes);
      if (auto refusal = onHeader(parser_.get())) {
        end.answer = std::move(refusal);
        return true;
      }
      if (auto cl = parser_.content_length(); cl && !holdBody(static_cast<size_t>(*cl))) {
        end.answer = bodiesBusy();
        return true;
      }
      // A client that waits for leave to send its body gets it at once.
      const auto& hdr = parser_.get();
      if (auto e = hdr.find(http::field::expect); e != hdr.end() && equalFold(trimSpace(sv(e->value())), "100-continue"))
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + kContinueWait);
    }
    if (headerSeen_ && !holdBody(parser_.get().body().size())) {
      end.answer = bodiesBusy();
      return true;
    }
    if (used == 0) break;
  }
  if (parser_.is_done()) {
    end.whole = true;
    return true;
  }
  return false;
}

HttpServer::Impl::Impl(IRpcEndpoint& o) : owner(o), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HttpServer::Impl::~Impl() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void HttpServer::Impl::wake() {
  const uint64_t one = 1;
  if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
}

HttpServer::HttpServer(IRpcEndpoint& owner) : impl_(std::make_unique<Impl>(owner)) {}
HttpServer::~HttpServer() { Close(); }

bool MapLargeBlocksForProcess() {
#if defined(__GLIBC__)
  // The operator's own threshold, which glibc read at the start.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_")) return false;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::string_view(tunables).find("mmap_threshold") != std::string_view::npos) return false;
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)) == 1;
#else
  return false;
#endif
}

qc::Error HttpServer::Start(int startPort, std::atomic<int>& port, int attempts) {
  // What the network library throws (no descriptor left for its epoll or
  // socket, no thread for the listener) is the start's error.
  try {
    return start(startPort, port, attempts);
  } catch (const std::exception& e) {
    return qc::Error::Text(std::string("the RPC server cannot start: ") + e.what());
  }
}

qc::Error HttpServer::start(int startPort, std::atomic<int>& port, int attempts) {
  port = startPort;
  const RpcSettings& st = impl_->owner.settings();
  impl_->budget.Configure(st.maxHeldAnswerBytes, st.maxAnswerBytes);
  impl_->bodies.Configure(st.maxHeldBodyBytes);
  impl_->budget.SetMakeRoom([impl = impl_.get()](size_t need) { impl->makeRoom(need); });
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(impl_->owner.settings().host, ec);
  if (ec) return qc::Error::Text("fail to get port");
  for (int attempt = 0; attempt < attempts; ++attempt) {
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
    // The listener's task polls it: an accept never waits.
    if (!ec) acc->non_blocking(true, ec);
    if (ec) {
      // No descriptor left: no other port would open either.
      if (ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system)
        return qc::Error::Text("fail to get port: " + ec.message());
      port = port.load() + 1;
      continue;
    }
    // Port 0 binds a free one chosen by the system: that is the port served.
    if (port.load() == 0) port = acc->local_endpoint(ec).port();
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

size_t HttpServer::PeakWorkerCount() const {
  std::lock_guard lk(impl_->mtxConns);
  return impl_->peakWorkers;
}

size_t HttpServer::PeakParseBytes() const { return impl_->parseBudget.Peak(); }

size_t HttpServer::HeldAnswerBytes() const { return impl_->budget.Held(); }
size_t HttpServer::HeldBodyBytes() const { return impl_->bodies.Held(); }
size_t HttpServer::PeakHeldBodyBytes() const { return impl_->bodies.Peak(); }
size_t HttpServer::PeakHeldAnswerBytes() const { return impl_->budget.Peak(); }

size_t HttpServer::SendingCount() const {
  std::lock_guard lk(impl_->mtxConns);
  return impl_->sending.size();
}

void HttpServer::Close() {
  if (!impl_) return;
  impl_->stopping = true;
  impl_->wake();
  // The listener's task gives the answers made by now a moment to go out,
  // then ends.
  if (impl_->serverTask.joinable()) impl_->serverTask.join();
  {
    std::lock_guard lk(impl_->mtxConns);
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
  {
    // What the last workers handed on is cut too.
    std::lock_guard lk(impl_->mtxConns);
    while (!impl_->sending.empty()) impl_->closeSending(impl_->sending.begin());
  }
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

size_t HttpServer::Impl::maxWorkers() const { return std::max<size_t>(owner.settings().maxWorkers, 1); }

std::deque<HttpServer::Impl::Conn>::iterator HttpServer::Impl::nextQueued() {
  const size_t total = maxWorkers();
  // One address holds at most this many workers: the rest stay for others.
  const size_t perPeer = std::max<size_t>(total - total / kKeptWorkersShare, 1);
  auto best = queued.end();
  size_t bestServed = 0;
  for (auto it = queued.begin(); it != queued.end(); ++it) {
    auto sp = servedPerPeer.find(it->peer);
    const size_t n = sp == servedPerPeer.end() ? 0 : sp->second;
    if (n >= perPeer) continue;
    if (best == queued.end() || n < bestServed) {
      best = it;
      bestServed = n;
      if (n == 0) break;
    }
  }
  return best;
}

void HttpServer::Impl::workerLoop(Workers::iterator self) {
  const RpcSettings& st = owner.settings();
  std::unique_lock lk(mtxConns);
  for (;;) {
    ++idleWorkers;
    auto pick = queued.end();
    const bool work = cvWork.wait_for(lk, st.workerIdleTime, [&] {
      if (workersStop) return true;
      pick = nextQueued();
      return pick != queued.end();
    });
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
    Conn conn = std::move(*pick);
    queued.erase(pick);
    auto at = served.insert(served.end(), conn.sock);
    ++servedPerPeer[conn.peer];
    lk.unlock();
    std::optional<Outgoing> out = serveConn(conn);
    lk.lock();
    served.erase(at);
    if (auto sp = servedPerPeer.find(conn.peer); sp != servedPerPeer.end() && --sp->second == 0) servedPerPeer.erase(sp);
    // A request of this address that waited for a worker may be taken now.
    if (!queued.empty()) cvWork.notify_one();
    // What the client did not take at once goes to the listener's task: no
    // thread waits for a client that reads slowly or not at all.
    if (out) progress(*out, Clock::now());
    if (out && !out->done) {
      sending.push_back(std::move(*out));
      wake();
      continue;
    }
    // Closed under the lock, so that Close never cuts a number reused by another socket.
    boost::system::error_code ec;
    conn.sock->close(ec);
    if (out) budget.Give(out->charged);
    releasePeer(conn.peer);
    if (stopping) wake();  // the closing listener's task looks whether all is done
  }
}

void HttpServer::Impl::progress(Outgoing& o, Clock::time_point now) {
  if (o.done) return;
  if (o.dropped) {
    o.done = true;
    return;
  }
  const int fd = o.sock->native_handle();
  if (!o.sentAll) {
    const size_t whole = o.head.size() + o.body.size();
    for (size_t quota = kWritePerPass; o.sent < whole && quota > 0;) {
      std::string_view rest = o.sent < o.head.size() ? std::string_view(o.head).substr(o.sent)
                                                     : std::string_view(o.body).substr(o.sent - o.head.size());
      rest = rest.substr(0, quota);
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        o.done = true;
        return;
      }
      o.sent += static_cast<size_t>(n);
      quota -= static_cast<size_t>(n);
    }
    if (o.sent < whole) return;
    ::shutdown(fd, SHUT_WR);
    o.sentAll = true;
    budget.Give(std::exchange(o.charged, 0));
    std::string().swap(o.head);
    std::string().swap(o.body);
    if (!o.drain) {
      o.done = true;
      return;
    }
    o.deadline = now + kDrainTime;
  }
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;  // the client closed, or its connection broke
    o.drained += static_cast<size_t>(n);
    if (o.drained >= kDrainBytes) break;
  }
  o.done = true;
}

void HttpServer::Impl::noteTaken(Outgoing& o, Clock::time_point now) {
  if (o.sentAll || o.dropped || o.done) return;
  int queuedBytes = 0;
  if (::ioctl(o.sock->native_handle(), SIOCOUTQ, &queuedBytes) != 0 || queuedBytes < 0) return;
  const size_t taken = o.sent - std::min(o.sent, static_cast<size_t>(queuedBytes));
  if (taken < o.takenMark + kTakenPerWindow) return;
  o.takenMark = taken;
  o.lastTaken = now;
  ++o.takenSteps;
}

size_t HttpServer::Impl::dropAnswer(Outgoing& o) {
  if (o.sentAll || o.dropped || o.done) return 0;
  o.dropped = true;
  const size_t bytes = std::exchange(o.charged, 0);
  budget.Give(bytes);
  std::string().swap(o.head);
  std::string().swap(o.body);
  util::clog::Printf(util::clog::CL_RPC, util::clog::L_MINOR_INFO, false,
                     "RPC: dropped an answer of %d bytes that %s has not read, for room\n", bytes, o.peer);
  return bytes;
}

void HttpServer::Impl::makeRoom(size_t need) {
  size_t freed = 0;
  {
    std::lock_guard lk(mtxConns);
    const auto now = Clock::now();
    const auto stalledSince = now - kUnreadDropAfter;
    for (Outgoing& o : sending) noteTaken(o, now);
    // Only answers whose clients took next to nothing for a while: one being read is never cut.
    auto droppable = [&](const Outgoing& o) {
      return !o.sentAll && !o.dropped && !o.done && o.charged > 0 && o.lastTaken <= stalledSince;
    };
    while (freed < need) {
      std::map<std::string, size_t> held;  // bytes of stalled answers, per address
      for (const Outgoing& o : sending)
        if (droppable(o)) held[o.peer] += o.charged;
      if (held.empty()) break;
      const std::string top = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                              })->first;
      for (Outgoing& o : sending)
        if (o.peer == top && droppable(o)) {
          freed += dropAnswer(o);
          break;
        }
    }
  }
  if (freed > 0) wake();  // the listener's task closes them
}

std::list<HttpServer::Impl::Outgoing>::iterator HttpServer::Impl::oldestUnread(const std::string* peer) {
  // An answer its client is reading now is not given up for a place.
  const auto readingSince = Clock::now() - kUnreadDropAfter;
  auto unread = [&](const Outgoing& o) { return o.sentAll || o.takenSteps < 2 || o.lastTaken <= readingSince; };
  std::string pick;
  if (peer) {
    pick = *peer;
  } else {
    std::map<std::string, size_t> count;
    for (const Outgoing& o : sending)
      if (unread(o)) ++count[o.peer];
    if (count.empty()) return sending.end();
    pick = std::max_element(count.begin(), count.end(), [](const auto& a, const auto& b) {
             return a.second < b.second;
           })->first;
  }
  return std::find_if(sending.begin(), sending.end(), [&](const Outgoing& o) { return o.peer == pick && unread(o); });
}

void HttpServer::Impl::closeSending(std::list<Outgoing>::iterator it) {
  boost::system::error_code ec;
  it->sock->close(ec);
  budget.Give(std::exchange(it->charged, 0));
  releasePeer(it->peer);
  sending.erase(it);
}

void HttpServer::Impl::sweepSending() {
  for (auto it = sending.begin(); it != sending.end();) {
    auto next = std::next(it);
    if (it->done || it->dropped) closeSending(it);
    it = next;
  }
}

void HttpServer::Impl::dropReading(std::list<Conn>::iterator it) {
  boost::system::error_code ec;
  it->sock->close(ec);
  if (auto r = readingPerPeer.find(it->peer); r != readingPerPeer.end() && --r->second == 0) readingPerPeer.erase(r);
  {
    std::lock_guard lk(mtxConns);
    releasePeer(it->peer);
  }
  reading.erase(it);
}

void HttpServer::Impl::handOver(std::list<Conn>::iterator it) {
  if (auto r = readingPerPeer.find(it->peer); r != readingPerPeer.end() && --r->second == 0) readingPerPeer.erase(r);
  std::lock_guard lk(mtxConns);
  queued.push_back(std::move(*it));
  reading.erase(it);
  // A worker woken for an earlier connection still counts as idle until
  // it runs: grow the pool while the idle ones cannot cover the queue.
  if (idleWorkers < queued.size() && workers.size() < maxWorkers()) {
    workers.emplace_back();
    auto self = std::prev(workers.end());
    // The new worker waits for this lock before it looks at `self`.
    *self = std::thread([this, self] { workerLoop(self); });
    peakWorkers = std::max(peakWorkers, workers.size());
  }
  cvWork.notify_one();
}

bool HttpServer::Impl::feed(std::list<Conn>::iterator it) {
  const int fd = it->sock->native_handle();
  const bool ended = it->reader->Feed(fd, owner.settings().requestReadLimit,
                                      [&](const http::request<http::string_body>& hdr) { return checkHeader(hdr); });
  if (!ended) return false;
  if (it->reader->end.whole || it->reader->end.answer) handOver(it);
  else dropReading(it);
  return true;
}

std::pair<size_t, size_t> HttpServer::Impl::placesTaken(const std::string& peer) {
  auto p = perPeer.find(peer);
  return {reading.size() + queued.size() + served.size() + sending.size(), p == perPeer.end() ? 0 : p->second};
}

template <class Pick>
bool HttpServer::Impl::evictUnfinished(Pick pick) {
  const auto freshSince = Clock::now() - kFreshFor;
  for (;;) {
    auto victim = reading.end();
    for (auto it = reading.begin(); it != reading.end(); ++it) {
      if (!pick(*it)) continue;
      if (!it->reader->headerDone() && it->accepted <= freshSince) {
        victim = it;
        break;
      }
      if (victim == reading.end()) victim = it;
    }
    if (victim == reading.end()) return false;
    // Its bytes may have come since the last pass: a request that is whole
    // now is handed on, never closed (and one whose client left frees its place).
    auto taken = [&] {
      std::lock_guard lk(mtxConns);
      return placesTaken({}).first;
    };
    const size_t before = taken();
    if (feed(victim)) {
      if (taken() < before) return true;
      continue;
    }
    dropReading(victim);
    return true;
  }
}

void HttpServer::Impl::admit(std::shared_ptr<tcp::socket> sock) {
  const RpcSettings& st = owner.settings();
  boost::system::error_code ec;
  auto remote = sock->remote_endpoint(ec);
  if (ec || !IsPeerAllowed(remote.address().to_string(), st)) {
    sock->close(ec);
    return;
  }
  std::string peer = remote.address().to_string();
  // One address with as many unfinished requests as it may have: its oldest makes room.
  if (auto r = readingPerPeer.find(peer); r != readingPerPeer.end() && r->second >= st.maxUnfinishedPerPeer)
    (void)evictUnfinished([&](const Conn& c) { return c.peer == peer; });
  {
    std::lock_guard lk(mtxConns);
    sweepSending();
    if (placesTaken(peer).second >= st.maxConnectionsPerPeer) {
      // The address at its limit: its oldest answer not yet read gives up
      // its place, else the connection is refused.
      auto unread = oldestUnread(&peer);
      if (unread == sending.end()) {
        sock->close(ec);
        return;
      }
      closeSending(unread);
    }
  }
  // The last eighth of the places is kept for addresses that hold few: an
  // address holding a sixteenth of the places or more reaches only the
  // others, and then makes room with its own, also when every place is
  // taken (it never takes the place of an address that holds few).
  const size_t reserved = st.maxConnections / kKeptPlacesShare;
  const size_t few = std::max<size_t>(st.maxConnections / kFewPlacesShare, 1);
  auto taken = [&] {
    std::lock_guard lk(mtxConns);
    return placesTaken(peer);
  };
  auto [total, fromPeer] = taken();
  if (fromPeer >= few && total >= st.maxConnections - reserved) {
    if (!evictUnfinished([&](const Conn& c) { return c.peer == peer; })) {
      std::lock_guard lk(mtxConns);
      auto unread = oldestUnread(&peer);
      if (unread == sending.end()) {
        sock->close(ec);
        return;
      }
      closeSending(unread);
    }
    std::tie(total, fromPeer) = taken();
  }
  if (total >= st.maxConnections) {
    // Every place taken: the oldest unfinished request gives up its own,
    // else the oldest answer not yet read of the address with the most of
    // them; requests that arrived whole keep theirs.
    if (!evictUnfinished([](const Conn&) { return true; })) {
      std::lock_guard lk(mtxConns);
      auto unread = oldestUnread(nullptr);
      if (unread == sending.end()) {
        sock->close(ec);
        return;
      }
      closeSending(unread);
    }
  }
  {
    std::lock_guard lk(mtxConns);
    ++perPeer[peer];
  }
  ++readingPerPeer[peer];
  sock->set_option(tcp::no_delay(true), ec);
  // The system keeps no more of an unread answer than this (twice it, as
  // Linux counts) beside what the server holds, however long the client
  // does not read.
  sock->set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSendBufferBytes)), ec);
  auto reader = std::make_unique<RequestReader>(bodies, peer);
  reading.push_back(Conn{std::move(sock), std::move(peer), std::move(reader), Clock::now()});
  // A client that sends its request with the connection has it read at once.
  (void)feed(std::prev(reading.end()));
}

void HttpServer::Impl::trimAfterLoad(Clock::time_point now) {
  const size_t held = bodies.Held() + budget.Held() + parseBudget.Held();
  heldSinceTrim = std::max(heldSinceTrim, held);
  bool answering;
  {
    std::lock_guard lk(mtxConns);
    answering = !queued.empty() || !served.empty();
  }
  // Answers still being made hold what the budgets do not count yet.
  if (heldSinceTrim < kTrimAfterBytes || held > heldSinceTrim / 8 || answering) {
    quietSince.reset();
    return;
  }
  if (!quietSince) quietSince = now;
  if (now - *quietSince < kTrimQuiet) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  heldSinceTrim = held;
  quietSince.reset();
}

void HttpServer::Impl::acceptLoop() {
  const int lfd = acceptor->native_handle();
  std::vector<pollfd> fds;
  std::vector<std::list<Conn>::iterator> polledReading;
  std::vector<std::list<Outgoing>::iterator> polledSending;
  std::optional<Clock::time_point> closingUntil;
  for (;;) {
    if (stopping && !closingUntil) {
      // Closing: nothing more is accepted or read, and the answers made by
      // now get a moment to go out.
      closingUntil = Clock::now() + kCloseGrace;
      while (!reading.empty()) dropReading(reading.begin());
    }
    joinEnded();
    auto now = Clock::now();
    auto wakeAt = now + kPassWait;
    fds.clear();
    polledReading.clear();
    polledSending.clear();
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    fds.push_back(pollfd{closingUntil ? -1 : lfd, POLLIN, 0});  // a negative number is not polled
    for (auto it = reading.begin(); it != reading.end(); ++it) {
      fds.push_back(pollfd{it->sock->native_handle(), POLLIN, 0});
      polledReading.push_back(it);
      wakeAt = std::min(wakeAt, it->reader->deadline());
    }
    {
      std::lock_guard lk(mtxConns);
      sweepSending();
      if (closingUntil && ((queued.empty() && served.empty() && sending.empty()) || now >= *closingUntil)) break;
      for (auto it = sending.begin(); it != sending.end(); ++it) {
        fds.push_back(pollfd{it->sock->native_handle(), static_cast<short>(it->sentAll ? POLLIN : POLLOUT), 0});
        polledSending.push_back(it);
        wakeAt = std::min(wakeAt, it->deadline);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait + 1, 0, kPassWait.count())));
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (n > 0 && fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(wakeFd, &count, sizeof count);
    }
    const size_t firstSending = 2 + polledReading.size();
    for (size_t i = 2; n > 0 && i < firstSending; ++i)
      if (fds[i].revents != 0) (void)feed(polledReading[i - 2]);
    {
      std::lock_guard lk(mtxConns);
      now = Clock::now();
      for (size_t i = firstSending; n > 0 && i < fds.size(); ++i)
        if (fds[i].revents != 0) progress(*polledSending[i - firstSending], now);
      for (Outgoing& o : sending) noteTaken(o, now);
      // Those the client did not take (or did not close) in time are cut.
      for (Outgoing& o : sending)
        if (now >= o.deadline) o.done = true;
      sweepSending();
    }
    // Those left that ran out of time: answered 408 when they began, else closed.
    now = Clock::now();
    trimAfterLoad(now);
    for (auto it = reading.begin(); it != reading.end();) {
      auto next = std::next(it);
      if (it->reader->Expire(now)) {
        if (it->reader->end.answer) handOver(it);
        else dropReading(it);
      }
      it = next;
    }
    if (n <= 0 || fds[1].revents == 0) continue;
    for (int a = 0; a < kAcceptsPerPass && !stopping; ++a) {
      pollfd p{lfd, POLLIN, 0};
      if (a > 0 && ::poll(&p, 1, 0) <= 0) break;
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor->accept(*sock, ec);
      if (ec) break;
      admit(std::move(sock));
    }
  }
  while (!reading.empty()) dropReading(reading.begin());
  std::lock_guard lk(mtxConns);
  while (!sending.empty()) closeSending(sending.begin());
}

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

// The transfer codings a request names, in order, every Transfer-Encoding
// field together (empty list elements left out).
std::vector<std::string> transferCodings(const http::request<http::string_body>& hdr) {
  std::vector<std::string> out;
  for (const auto& f : hdr) {
    if (f.name() != http::field::transfer_encoding) continue;
    std::string_view v = sv(f.value());
    for (;;) {
      const size_t comma = v.find(',');
      const std::string_view item = trimSpace(v.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

// Refusals that need only the header: a request whose framing or host is
// not clear (one Host in HTTP/1.1, exactly the one transfer coding "chunked"),
// a foreign Host on every route, and a foreign Origin on the calls and the
// profiler.
std::optional<Response> HttpServer::Impl::checkHeader(const http::request<http::string_body>& hdr) {
  const RpcSettings& st = owner.settings();
  const size_t hosts = hdr.count(http::field::host);
  if (hosts > 1) return plainAnswer(http::status::bad_request, "more than one Host header");
  if (hosts == 0 && hdr.version() >= 11) return plainAnswer(http::status::bad_request, "missing Host header");
  if (hdr.find(http::field::transfer_encoding) != hdr.end()) {
    if (hdr.version() < 11) return plainAnswer(http::status::bad_request, "Transfer-Encoding in an HTTP/1.0 request");
    const std::vector<std::string> codings = transferCodings(hdr);
    if (codings.size() != 1 || !equalFold(codings.front(), "chunked")) {
      const bool unknown = std::any_of(codings.begin(), codings.end(), [](const std::string& c) { return !equalFold(c, "chunked"); });
      if (unknown) return plainAnswer(http::status::not_implemented, "only the transfer coding chunked is supported");
      return plainAnswer(http::status::bad_request, "bad request");
    }
  }
  if (auto h = hdr.find(http::field::host); h != hdr.end() && !IsHostAllowed(sv(h->value()), st))
    return plainAnswer(http::status::forbidden, "invalid host specified");
  const std::string target(hdr.target());
  const std::string path = target.substr(0, target.find('?'));
  if (path != "/hello" && hdr.method() != http::verb::options) {
    if (auto o = hdr.find(http::field::origin); o != hdr.end() && !IsOriginAllowed(sv(o->value()), st))
      return plainAnswer(http::status::forbidden, "origin not allowed");
  }
  return std::nullopt;
}

std::optional<HttpServer::Impl::Outgoing> HttpServer::Impl::serveConn(Conn& conn) {
  tcp::socket& sock = *conn.sock;
  const RpcSettings& st = owner.settings();
  AnswerAllowance allowance(budget);
  ReadEnd& got = conn.reader->end;
  http::response<http::string_body> res;
  if (got.answer) {
    res = std::move(*got.answer);
  } else {
    const auto& req = conn.reader->parser().get();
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
        // The whole handling counts from the end of the header, every call of a batch together.
        RequestScope scope(
            RequestContext{conn.reader->headerAt() + st.requestTimeLimit, conn.peer, &allowance, &parseBudget});
        res = plainAnswer(http::status::ok, owner.HandleJsonRpc(req.body()));
        res.set(http::field::content_type, "application/json");
      }
      if (cors) setCorsHeaders(res, st.allowedOrigin);
    }
  }
  res.keep_alive(false);
  res.prepare_payload();
  Outgoing out;
  out.sock = conn.sock;
  out.peer = conn.peer;
  std::ostringstream head;
  head << res.base();
  out.head = std::move(head).str();
  out.body = std::move(res.body());
  out.charged = allowance.Release();
  out.deadline = Clock::now() + kWriteTimeLimit;
  out.lastTaken = Clock::now();
  out.drain = !got.whole;
  // The request and its body are given back before the answer goes out.
  conn.reader.reset();
  return out;
}

}  // namespace qc::network::jsonrpc
