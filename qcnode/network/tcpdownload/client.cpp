/*
 * Sends requests to one server over TCP and matches each reply to its request by the hash of the
 * request bytes. SendRequest files an entry in reqDatas and queues the bytes, sendRoutine dials
 * and writes them, and recvRoutine reads and checks the answer. The two routines run no callback;
 * they only record an outcome in the entry. CheckReqData, polled by the caller, turns outcomes and
 * passed limits into callbacks, while SendRequest itself reports a refusal at once. The queue is
 * drained only between Start and Close.
 */
#include "network/tcpdownload/client.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "util/clog/countedline.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::tcpdownload {

namespace clientdetail {

// One pending request, filed in reqDatas under the hash of reqMsg and touched only with Core::mu
// held.
struct ReqData {
  Bytes reqMsg;
  types::TimeDuration timeout;
  // Set when the request is filed and moved forward by recvOne while reply data arrives, so the
  // limit counts from the last recorded progress and not from the start.
  TcpConn::Clock::time_point time;
  FnOnReply onReply;
  FnOnTimeout onTimeout;
  Bytes resMsg;
  // -1 means still open, 0 a checked reply waiting in resMsg, 1 a failure. CheckReqData ends the
  // request on 0 or 1.
  int resultCode = -1;
};

}  // namespace clientdetail

using clientdetail::ReqData;
using util::clog::Printf;
using util::strfmt::Sprintf;

// State shared by the client object and its two routines. mu guards the address, key, connection
// and request table; qmu guards the queue. No method holds both at once, so there is no lock order
// between them. closeIf and fail take mu themselves and must be called without it.
struct TcpDownloadClient::Core : std::enable_shared_from_this<TcpDownloadClient::Core> {
  mutable std::mutex mu;
  std::string ipPort;
  types::ShardNum shardNum = -1;
  types::FlexPublicKey serverKey;
  std::shared_ptr<TcpConn> con;
  std::map<std::string, ReqData> reqDatas;
  // Set by sendRoutine once a request is fully written and cleared by recvRoutine when it starts
  // to read the answer.
  bool isSend = false;
  std::condition_variable sendCv;  // with mu: isSend was set
  std::string cfgPath = "tcpserver.cfg";

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Bytes> queue;
  size_t queueCap = 20;
  bool queueClosed = false;

  std::atomic<bool> isRunning{false};
  TaskGroup tasks;

  template <class F>
  void spawn(F f) {
    // shared_from_this needs a Core already owned by a shared_ptr, which the constructor of
    // TcpDownloadClient provides.
    tasks.Spawn(shared_from_this(), std::move(f));
  }

  void sendRoutine();
  void recvRoutine();
  void recvOne(const std::shared_ptr<TcpConn>& c, const types::FlexPublicKey& key);
  // Closes c and forgets it when it is still the open connection.
  void closeIf(const std::shared_ptr<TcpConn>& c) {
    c->Shutdown();
    std::lock_guard<std::mutex> g(mu);
    // recvRoutine closes the same connection again after recvOne has done so. In between,
    // sendRoutine may have dialled a new one, and the comparison keeps that one open.
    if (con == c) con.reset();
  }
  // Only marks the entry; its onTimeout runs later from CheckReqData. An entry that is already
  // gone is left alone.
  void fail(const std::string& key) {
    std::lock_guard<std::mutex> g(mu);
    auto it = reqDatas.find(key);
    if (it != reqDatas.end()) it->second.resultCode = 1;
  }
  Error loadConfig();
  void saveConfig();  // mu held
};

namespace {

std::chrono::nanoseconds clientIoLimit(types::TimeDuration t) {
  // A limit of 0 or less is not tested on the reply, but a connection needs
  // some bound.
  return t.ns > 0 ? std::chrono::nanoseconds(t.ns) : std::chrono::seconds(5);
}

types::TimeDuration clientSince(TcpConn::Clock::time_point t) {
  return types::TimeDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(TcpConn::Clock::now() - t).count());
}

// The test is strict: with a limit of 2 s, exactly 2 s is still in time. With a limit of 0 the
// first measurable moment is past it.
bool clientPastLimit(const ReqData& r) { return clientSince(r.time) > r.timeout; }

std::string clientKeyOf(const Bytes& h) { return std::string(h.begin(), h.end()); }

}  // namespace

TcpDownloadClient::TcpDownloadClient(size_t queueCap) : core_(std::make_shared<Core>()) { core_->queueCap = queueCap; }

TcpDownloadClient::~TcpDownloadClient() { Close(); }

void TcpDownloadClient::SetConfigPath(const std::string& path) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->cfgPath = path;
}

// Reads up to three lines: address, shard, server key. Members are assigned only after parsing has
// succeeded, so a failed load changes none of them.
Error TcpDownloadClient::Core::loadConfig() {
  std::string path;
  {
    std::lock_guard<std::mutex> g(mu);
    path = cfgPath;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::Text("no configuration");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(f, line)) {
    // getline keeps the carriage return of a CRLF file, which would otherwise end up in the
    // address and make the shard number unreadable.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 64 * 1024) {
      Printf(CL_TD, 1, true, "Failed to read file: %v\n", Error::Text("token too long"));
      return Error::Text("token too long");
    }
    lines.push_back(line);
    if (lines.size() == 3) break;
  }
  if (f.bad()) {
    Printf(CL_TD, 1, true, "Failed to read file: %v\n", Error::Text("read error"));
    return Error::Text("read error");
  }
  if (lines.empty()) return Error::Text("empty configuration");
  // A file with only an address gives shard 0. A second line that is present but empty is an error
  // instead.
  types::ShardNum shard = 0;
  if (lines.size() >= 2) {
    const std::string& s = lines[1];
    int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // from_chars does not accept a leading plus sign, so "+5" is read from the 5 on.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // p must reach the end of the line, so "5x" is refused although from_chars reads a 5 from it.
    if (s.empty() || ec != std::errc() || p != e || v > INT32_MAX || v < INT32_MIN) {
      Error err = Error::Text(Sprintf("strconv.Atoi: parsing \"%s\": invalid syntax", s));
      Printf(CL_TD, 1, true, "Failed to convert shardNum: %v\n", err);
      return err;
    }
    // Negative numbers become 0: a line of "-3" gives shard 0.
    shard = v < 0 ? 0 : types::ShardNum(v);
  }
  types::FlexPublicKey key;
  if (lines.size() >= 3 && !lines[2].empty()) {
    // A key that does not decode is cleared, yet the load goes on, so the address and shard are
    // still used.
    if (Error err = key.DecodeFromString(lines[2])) {
      Printf(CL_TD, 1, true, "LoadConfig: server key: %v\n", err);
      key = types::FlexPublicKey{};
    }
  }
  std::lock_guard<std::mutex> g(mu);
  ipPort = lines[0];
  shardNum = shard;
  serverKey = key;
  Printf(CL_TD, 1, true, "LoadConfig: ip:%s shard:%d\n", ipPort, shardNum);
  return {};
}

void TcpDownloadClient::Core::saveConfig() {
  Printf(CL_TD, 1, true, "SaveConfig ip:%s shard:%d\n", ipPort, shardNum);
  std::string text = Sprintf("%s\n%d\n", ipPort, shardNum);
  // Without a key the file has two lines, which loadConfig reads back as an empty key.
  if (serverKey.alg != types::KeyAlgorithm_None) text += serverKey.EncodeToString() + "\n";
  // Written beside and renamed into place: a stop mid-write leaves the old
  // file whole.
  (void)::qc::util::osfile::ReplaceFile(cfgPath, text, 0644);
}

// Loading overwrites address, shard and key, so values given to SetIpPort without saving must be
// set after Start. A second call while running does nothing.
Error TcpDownloadClient::Start(const std::string& defaultIpPort) {
  Core& c = *core_;
  if (c.isRunning.load()) return {};
  // A true Error means the load failed; that is not a failure of Start, which goes on with the
  // default address.
  if (c.loadConfig()) {
    std::lock_guard<std::mutex> g(c.mu);
    c.ipPort = defaultIpPort;
    c.shardNum = -1;
    c.serverKey = types::FlexPublicKey{};
  }
  // Must come before the spawns: both routines loop on this flag and would return at once if they
  // saw it false.
  c.isRunning.store(true);
  Printf(CL_TD, 1, true, "TcpDownloadClient Start\n");
  c.spawn([](Core& k) { k.sendRoutine(); });
  c.spawn([](Core& k) { k.recvRoutine(); });
  return {};
}

void TcpDownloadClient::SetIpPort(const std::string& ipPort, types::ShardNum shard,
                                  const types::FlexPublicKey& serverKey, bool save) {
  // An open connection is not touched. The new address counts from the next dial, and the new key
  // from the next reply that recvRoutine takes up.
  std::lock_guard<std::mutex> g(core_->mu);
  core_->ipPort = ipPort;
  core_->shardNum = shard;
  core_->serverKey = serverKey;
  // The address may come from a peer's answer.
  Printf(CL_TD, 1, true, "SetIpPort ip:%s shard:%d\n", util::clog::OutsideText(ipPort), shard);
  if (save) core_->saveConfig();
}

types::ShardNum TcpDownloadClient::GetShardNum() const {
  if (!core_) return -1;
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->shardNum;
}

std::string TcpDownloadClient::GetIpPort() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->ipPort;
}

Error TcpDownloadClient::DeleteConfigFile() {
  Printf(CL_TD, 1, true, "DeleteConfigFile\n");
  std::string path;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    path = core_->cfgPath;
  }
  // A file that does not exist counts as deleted. The address, shard and key in memory stay as
  // they are.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::Text(Sprintf("remove %s: %s", path, std::strerror(errno)));
  return {};
}

// The returned Error is empty on every path; refusals are told through onTimeout, called on this
// thread before returning. No mutex is held during that call.
Error TcpDownloadClient::SendRequest(const Bytes& req, types::ShardNum shard, bool worldInfo,
                                     types::TimeDuration timeout, FnOnReply onReply, FnOnTimeout onTimeout) {
  Core& c = *core_;
  auto timedOut = [&] {
    if (onTimeout) onTimeout();
  };
  if (!worldInfo) {
    if (shard == -1) {
      Printf(CL_TD, 1, true, "shardNum is not set\n");
      timedOut();
      return {};
    }
    types::ShardNum mine = GetShardNum();
    // A client whose own shard is -1 takes a request for any shard but -1. With shard 1 it refuses
    // a request for shard 2.
    if (mine != -1 && mine != shard) {
      Printf(CL_TD, 1, true, "shardNum is not same(s.shardNum=%d, shardNum=%d)\n", mine, shard);
      timedOut();
      return {};
    }
  }
  Printf(CL_TD, 1, true, "TcpDownloadClient SendRequest[%x][len:%d][Shard:%d]\n", req, req.size(), shard);
  Result<Bytes> h = GetHash(req);
  if (!h.ok()) {
    Printf(CL_TD, 1, true, "Failed to get hash: %v\n", h.error());
    timedOut();
    return {};
  }
  const std::string key = clientKeyOf(*h);
  {
    // The entry is filed before the request is queued, since sendRoutine drops a request that has
    // no entry.
    std::lock_guard<std::mutex> g(c.mu);
    ReqData& r = c.reqDatas[key];
    // Equal request bytes share one key, so a repeat replaces the earlier entry and the earlier
    // callbacks are dropped unheard.
    r = ReqData{};
    r.reqMsg = req;
    r.timeout = timeout;
    r.time = TcpConn::Clock::now();
    r.onReply = std::move(onReply);
    // Copied and not moved, because timedOut still needs it when the queue turns out to be full.
    r.onTimeout = onTimeout;
  }
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(c.qmu);
    if (!c.queueClosed && c.queue.size() < c.queueCap) {
      c.queue.push_back(req);
      queued = true;
    }
  }
  if (queued) {
    c.qcv.notify_one();
    return {};
  }
  {
    std::lock_guard<std::mutex> g(c.mu);
    // Erased before onTimeout is called, so CheckReqData cannot report the same request a second
    // time.
    c.reqDatas.erase(key);
  }
  timedOut();
  Printf(CL_TD, 1, true, "SendRequest failed\n");
  return {};
}

void TcpDownloadClient::Core::sendRoutine() {
  Printf(CL_TD, 1, true, "TcpDownloadClient sendRoutine\n");
  while (isRunning.load()) {
    Bytes req;
    {
      std::unique_lock<std::mutex> g(qmu);
      qcv.wait(g, [&] { return queueClosed || !queue.empty(); });
      // The wait ends with an empty queue only when the queue was closed.
      if (queue.empty()) break;
      req = std::move(queue.front());
      queue.pop_front();
    }
    Result<Bytes> h = GetHash(req);
    if (!h.ok()) continue;
    const std::string key = clientKeyOf(*h);
    types::TimeDuration timeout;
    std::shared_ptr<TcpConn> c;
    std::string addr;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = reqDatas.find(key);
      // CheckReqData may have timed the request out while it waited in the queue; sending it would
      // serve nobody.
      if (it == reqDatas.end()) {
        Printf(CL_TD, 1, true, "Request not found:%x\n", req);
        continue;
      }
      timeout = it->second.timeout;
      c = con;
      addr = ipPort;
    }
    if (!c) {
      // Dialled without the mutex: the processing thread never waits for it.
      Result<std::shared_ptr<TcpConn>> d = TcpConn::Dial(addr, clientIoLimit(timeout));
      if (!d.ok()) {
        Printf(CL_TD, 1, true, "Failed to connect to %s: %v\n", addr, d.error());
        fail(key);
        continue;
      }
      Printf(CL_TD, 1, true, "Connected to %s\n", addr);
      c = *d;
      std::lock_guard<std::mutex> g(mu);
      if (con) {
        c->Shutdown();
        c = con;
      } else {
        con = c;
      }
    }
    // Bounds the write and also the wait for the reply head, until progress in recvOne moves the
    // deadline.
    c->SetDeadlineIn(clientIoLimit(timeout));
    if (Error err = c->WriteAll(EncodeRequestFrame(req))) {
      Printf(CL_TD, 1, true, "Failed to send request: %v\n", err);
      fail(key);
      closeIf(c);
      continue;
    }
    Printf(CL_TD, 1, true, "Send Request: req:[%.4x] hash:[%.4x]\n", req, *h);
    {
      std::lock_guard<std::mutex> g(mu);
      isSend = true;
    }
    sendCv.notify_all();
  }
}

void TcpDownloadClient::Core::recvRoutine() {
  while (isRunning.load()) {
    std::shared_ptr<TcpConn> c;
    types::FlexPublicKey key;
    {
      std::unique_lock<std::mutex> g(mu);
      // Close clears isRunning without holding mu, so its notification can slip in before the wait
      // begins. The 100 ms bound makes the loop look at the flag again anyway.
      sendCv.wait_for(g, std::chrono::milliseconds(100), [&] { return (isSend && con) || !isRunning.load(); });
      if (!isSend || !con) continue;
      isSend = false;
      c = con;
      key = serverKey;
    }
    recvOne(c, key);
    // One connection carries one exchange.
    closeIf(c);
  }
}

// Reads one reply in two parts: the head, whose echo of the request tells which entry it answers,
// then the tail with body, digest and signature. The table is looked up anew after each read,
// because CheckReqData may remove the entry meanwhile.
void TcpDownloadClient::Core::recvOne(const std::shared_ptr<TcpConn>& c, const types::FlexPublicKey& srvKey) {
  ConnSource src(*c);
  ReplyHead head;
  // Until the echo is read no entry can be named, so a failure here marks nothing and the request
  // ends by its own limit.
  if (Error err = ReadReplyHead(src, head, MAX_MSG_SIZE)) {
    Printf(CL_TD, 1, true, "%v\n", err);
    return;
  }
  Result<Bytes> h = GetHash(head.echo);
  if (!h.ok()) return;
  const std::string key = clientKeyOf(*h);
  types::TimeDuration timeout;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = reqDatas.find(key);
    if (it == reqDatas.end()) {
      Printf(CL_TD, 1, true, "Request not found:%x\n", *h);
      return;
    }
    timeout = it->second.timeout;
  }
  ReplyTail tail;
  // Progress moves the request's time and the deadline forward; the table
  // is touched at most every 10 ms so a fast transfer does not contend with
  // the processing thread for the mutex.
  auto lastMark = TcpConn::Clock::now();
  auto progress = [&] {
    const auto now = TcpConn::Clock::now();
    c->SetDeadline(now + clientIoLimit(timeout));
    if (now - lastMark < std::chrono::milliseconds(10)) return;
    lastMark = now;
    std::lock_guard<std::mutex> g(mu);
    auto it = reqDatas.find(key);
    if (it != reqDatas.end()) it->second.time = now;
  };
  Error readErr = ReadReplyTail(src, tail, MAX_MSG_SIZE, progress);
  // The exchange is over: the connection is closed before the outcome is
  // published, so a request sent after the outcome never lands on it.
  closeIf(c);
  if (readErr) {
    Printf(CL_TD, 1, true, "%v\n", readErr);
    fail(key);
    return;
  }
  // The body goes into the entry only after this check, so onReply never sees an unchecked one.
  if (Error err = CheckReplyTail(tail, srvKey)) {
    Printf(CL_TD, 1, true, "%v\n", err);
    fail(key);
    return;
  }
  std::lock_guard<std::mutex> g(mu);
  auto it = reqDatas.find(key);
  if (it == reqDatas.end()) return;
  ReqData& r = it->second;
  // With a limit of 2 s and the last mark at 3 s, a reply finished after 5 s counts as failed.
  if (r.timeout.ns > 0 && clientPastLimit(r)) {
    Printf(CL_TD, 1, true, "[%.8x]Timeout %v timeOutSet:%v\n", r.reqMsg, clientSince(r.time), r.timeout);
    r.resultCode = 1;
    return;
  }
  Printf(CL_TD, 1, true, "onReply [Req:%.4x][%.4x][res:%.4x][%.4x] time[%v]\n", r.reqMsg, *h, tail.body,
         tail.digest, clientSince(r.time));
  // An empty body is a failure even when its signature verifies.
  r.resultCode = tail.body.empty() ? 1 : 0;
  r.resMsg = std::move(tail.body);
}

// Gathers what is due under mu, then runs the callbacks without it, so a callback may call the
// client again without deadlock. Entries are deleted only after the callbacks, so calls must not
// overlap, or one outcome could be delivered twice.
void TcpDownloadClient::CheckReqData() {
  Core& c = *core_;
  if (!c.isRunning.load()) return;
  struct Due {
    Bytes req;
    TcpConn::Clock::time_point time;
    Bytes body;
    FnOnReply onReply;
    FnOnTimeout onTimeout;
  };
  std::vector<Due> replies, timeouts;
  std::vector<Bytes> remove;
  {
    std::lock_guard<std::mutex> g(c.mu);
    for (auto& [key, r] : c.reqDatas) {
      // The limit is tested first: a finished reply that is polled too late goes to onTimeout.
      if (clientPastLimit(r) || r.resultCode == 1) {
        remove.emplace_back(key.begin(), key.end());
        if (r.onTimeout) timeouts.push_back({r.reqMsg, r.time, {}, nullptr, r.onTimeout});
      } else if (r.resultCode == 0) {
        remove.emplace_back(key.begin(), key.end());
        if (r.onReply) replies.push_back({r.reqMsg, r.time, std::move(r.resMsg), r.onReply, nullptr});
      }
    }
  }
  for (const Due& d : replies) {
    Printf(CL_TD, 1, true, "call onReply[%.4x] time[%v]\n", d.req, clientSince(d.time));
    d.onReply(d.body);
  }
  for (const Due& d : timeouts) {
    Printf(CL_TD, 1, true, "call onTimeout[%.4x] time[%v]\n", d.req, clientSince(d.time));
    d.onTimeout();
  }
  DeleteReqData(remove);
}

// Keys are request hashes, not request bytes; unknown ones are ignored.
void TcpDownloadClient::DeleteReqData(const std::vector<Bytes>& keys) {
  std::lock_guard<std::mutex> g(core_->mu);
  for (const Bytes& k : keys) core_->reqDatas.erase(clientKeyOf(k));
}

// Pending entries stay in the table and end through a failed exchange or their limit.
void TcpDownloadClient::CloseConnect() {
  std::lock_guard<std::mutex> g(core_->mu);
  if (core_->con) {
    Printf(CL_TD, 1, true, "CloseConnect\n");
    core_->con->Shutdown();
    core_->con.reset();
  }
}

size_t TcpDownloadClient::PendingCount() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->reqDatas.size();
}

// The exchange lets one call do the work; repeated calls, and a client never started, return at
// once. The flag is cleared before the wake-ups so that the woken routines see it.
void TcpDownloadClient::Close() {
  if (!core_) return;
  Core& c = *core_;
  if (!c.isRunning.exchange(false)) return;
  Printf(CL_TD, 1, true, "TcpDownloadClient Close\n");
  {
    std::lock_guard<std::mutex> g(c.qmu);
    c.queueClosed = true;
  }
  c.qcv.notify_all();
  c.sendCv.notify_all();
  if (!c.tasks.WaitAll(std::chrono::seconds(5))) Printf(CL_TD, 1, true, "TcpDownloadClient Close timeout\n");
}

}  // namespace qc::network::tcpdownload
