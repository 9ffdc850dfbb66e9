/*
 * Serves one signed reply per TCP connection, with all state in a Core that the public object and
 * the background tasks share. An accepted connection becomes a record in a table keyed by remote
 * address; a reader task fills in its request and either answers from a cache file or marks it for
 * hand-over. ProcessReceive passes marked requests to the handler, and a reply sent under the same
 * key starts a writer task. The key pair must be set before Start. Records leave the table by
 * expiry, by replacement or in Close.
 */
#include "network/tcpdownload/server.h"

#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "types/core/switches.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::tcpdownload {

namespace serverdetail {

// The table, the reader and the writer share a record through shared_ptr, so it outlives its
// removal from the table. The mutable fields are touched under Core::mu once the record is in the
// table; key is fixed before that and is read without the lock.
struct ConnRecord {
  std::shared_ptr<TcpConn> conn;
  Bytes reqMsg;
  bool response = false;  // waits for hand-over
  bool replied = false;   // a reply has been (or is being) written
  // Set once at accept and not renewed, so recordLife covers reading, handling and replying
  // together: with the default, 30 seconds after accept the record is due for removal.
  TcpConn::Clock::time_point inputTime;
  std::string key;
};

}  // namespace serverdetail

using serverdetail::ConnRecord;
using util::clog::Printf;
using util::strfmt::Sprintf;

// Must be owned by a shared_ptr, because spawn calls shared_from_this; the server's constructor
// makes it so. Tasks read opt without the lock, which holds only as long as nothing changes it
// after construction.
struct TcpDownloadServer::Core : std::enable_shared_from_this<TcpDownloadServer::Core> {
  Options opt;
  mutable std::mutex mu;  // the table lock
  std::map<std::string, std::shared_ptr<ConnRecord>> cons;
  Handler handler;
  std::string ipPort;
  types::FlexPublicKey pk;
  types::FlexSecretKey sk;
  std::unique_ptr<TcpListener> listener;
  uint16_t port = 0;
  std::atomic<bool> running{false};
  // Tasks read this without the lock: it is written before they are spawned.
  bool fileCache = false;  // fixed at Start

  TaskGroup tasks;

  template <class F>
  void spawn(F f) {
    tasks.Spawn(shared_from_this(), std::move(f));
  }

  void acceptLoop();
  void deleteExpiredData();
  void handlerCon(const std::shared_ptr<ConnRecord>& rec);
  void writeReply(const std::shared_ptr<ConnRecord>& rec, const Bytes& reply);
  // Writes one reply frame; digest receives the body digest.
  Error sendData(TcpConn& c, ByteView req, ByteView body, Bytes& digest);
  // A digest starting with bytes 0a ff gives a name starting with "0aff"; with cacheDir "/c" the
  // path is "/c/0aff....dat".
  std::string cachePath(ByteView digest) const {
    std::string name = Sprintf("%x", digest) + ".dat";
    if (opt.cacheDir.empty()) return name;
    return opt.cacheDir + "/" + name;
  }
  // Strictly greater: a record aged exactly recordLife is still kept.
  bool expired(const ConnRecord& r, TcpConn::Clock::time_point now) const {
    return now - r.inputTime > opt.recordLife;
  }
};

namespace {

// Reads a whole cache file. exists stays false when the file cannot be opened for whatever reason,
// and is true for later failures, which lets the caller log a damaged file but pass over an absent
// one.
Result<Bytes> serverReadFile(const std::string& path, bool& exists) {
  exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Text("open failed");
  exists = true;
  struct stat st {};
  // The size is bounded before the buffer is allocated from it.
  if (fstat(fd, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > MAX_MSG_SIZE) {
    ::close(fd);
    return Error::Text(Sprintf("cannot size %s", path));
  }
  Bytes b(size_t(st.st_size));
  size_t have = 0;
  // read may return fewer bytes than asked for, so the loop goes on from have. A signal only
  // repeats the call; a zero return before the buffer is full means the file became shorter, and
  // counts as an error.
  while (have < b.size()) {
    const ssize_t r = ::read(fd, b.data() + have, b.size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return Error::Text(Sprintf("cannot read %s", path));
    }
    have += size_t(r);
  }
  ::close(fd);
  return b;
}

}  // namespace

Error WriteCacheFileAtomic(const std::string& path, ByteView body) {
  return ::qc::util::osfile::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                   0644);
}

TcpDownloadServer::TcpDownloadServer() : TcpDownloadServer(Options{}) {}

// The default has no host part, so Start turns it into port 11800 on all local addresses.
TcpDownloadServer::TcpDownloadServer(Options opt) : core_(std::make_shared<Core>()) {
  core_->opt = std::move(opt);
  core_->ipPort = ":11800";
}

TcpDownloadServer::~TcpDownloadServer() { Close(); }

// Start reads the address once, so a change made while running has no effect on the open listener.
void TcpDownloadServer::SetIpPort(const std::string& ipPort) {
  Printf(CL_TD, 1, true, "SetIpPort:%s\n", ipPort);
  std::lock_guard<std::mutex> g(core_->mu);
  core_->ipPort = ipPort;
}

void TcpDownloadServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->handler = std::move(h);
}

void TcpDownloadServer::SetNodeKey(const types::FlexPublicKey& pk, const types::FlexSecretKey& sk) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->pk = pk;
  core_->sk = sk;
}

std::string TcpDownloadServer::GetIpPort() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->ipPort;
}

// Taken from the listener, so an address ending in ":0" yields the port actually bound; zero
// before the first successful Start.
uint16_t TcpDownloadServer::ListenPort() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->port;
}

size_t TcpDownloadServer::ConnectionCount() const {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->cons.size();
}

// Only computes the name: the file need not exist, nor the cache be in use. Empty if the request
// cannot be hashed.
std::string TcpDownloadServer::CacheFilePath(ByteView req) const {
  Result<Bytes> h = GetHash(req);
  return h.ok() ? core_->cachePath(*h) : std::string();
}

// Binds first and starts the tasks last, so a failed listen leaves no task behind and running
// false.
Error TcpDownloadServer::Start() {
  std::string addr;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    if (core_->running.load()) return Error::Text("TcpDownloadServer: already running");
    if (core_->sk.v.empty() || core_->pk.v.empty()) return Error::Text("TcpDownloadServer: node key is not set");
    // The configured host is listened on; an empty host (":11800") or an
    // address without a colon means all local addresses.
    const size_t c = core_->ipPort.rfind(':');
    if (c == std::string::npos) {
      addr = "0.0.0.0:";
    } else {
      const std::string host = core_->ipPort.substr(0, c);
      addr = (host.empty() ? std::string("0.0.0.0") : host) + core_->ipPort.substr(c);
    }
  }
  Printf(CL_TD, 1, true, "TcpDownloadServer Start:%s\n", addr);
  Result<std::unique_ptr<TcpListener>> l = TcpListener::Listen(addr);
  if (!l.ok()) {
    Printf(CL_TD, 1, true, "TcpDownloadServer Failed to listen: %v\n", l.error());
    return l.error();
  }
  {
    std::lock_guard<std::mutex> g(core_->mu);
    // The port is read before the move, which leaves *l null.
    core_->port = (*l)->Port();
    core_->listener = std::move(*l);
    core_->fileCache = types::TF_TCP_DOWNLOAD_SERVER_USE_FILECACHE;
  }
  // Set before the spawns: both loops test running first and would end at once if it were still
  // false.
  core_->running.store(true);
  core_->spawn([](Core& c) { c.acceptLoop(); });
  core_->spawn([](Core& c) { c.deleteExpiredData(); });
  return {};
}

void TcpDownloadServer::Core::acceptLoop() {
  while (running.load()) {
    Result<std::shared_ptr<TcpConn>> a = listener->Accept(100);
    if (!a.ok()) {
      // Keeps a repeatedly failing accept from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::shared_ptr<TcpConn> conn = *a;
    if (!conn) continue;
    // Close may have run while Accept was waiting, so running is tested again before a record is
    // made.
    if (!running.load()) {
      conn->Shutdown();
      break;
    }
    auto rec = std::make_shared<ConnRecord>();
    rec->conn = conn;
    rec->inputTime = TcpConn::Clock::now();
    rec->key = conn->RemoteAddr();
    {
      std::lock_guard<std::mutex> g(mu);
      // The count is of records, not of live transfers: a connection that has been answered holds
      // its place until its record expires.
      if (cons.size() >= opt.maxConnections) {
        Printf(CL_TD, 1, true, "TcpDownloadServer: too many connections (%d)\n", cons.size());
        conn->Shutdown();
        continue;
      }
      // A remote address seen again replaces the old record, whose connection is shut first. Tasks
      // of the old record keep their own pointer to it.
      auto it = cons.find(rec->key);
      if (it != cons.end() && it->second->conn) it->second->conn->Shutdown();
      cons[rec->key] = rec;
    }
    spawn([rec](Core& c) { c.handlerCon(rec); });
  }
  std::lock_guard<std::mutex> g(mu);
  // The loop closes the listener itself, after its last Accept, so Close need not touch it.
  if (listener) listener->Close();
}

// Reader task of one connection: reads the length and the request, then answers from the cache or
// sets response for ProcessReceive. On a failed read it shuts the connection and leaves the record
// to expiry.
void TcpDownloadServer::Core::handlerCon(const std::shared_ptr<ConnRecord>& rec) {
  std::shared_ptr<TcpConn> conn;
  {
    std::lock_guard<std::mutex> g(mu);
    // Expiry and Close reset rec->conn under the lock; the local copy keeps the connection object
    // alive during the reads.
    conn = rec->conn;
  }
  if (!conn) {
    Printf(CL_TD, 1, true, "TcpDownloadServer: conn is nil\n");
    return;
  }
  conn->SetDeadlineIn(opt.readTimeout);
  uint8_t l[4];
  if (conn->ReadFull(l, 4)) {
    conn->Shutdown();
    return;
  }
  // Big-endian length: bytes 00 00 01 02 give 258.
  const uint32_t n = (uint32_t(l[0]) << 24) | (uint32_t(l[1]) << 16) | (uint32_t(l[2]) << 8) | uint32_t(l[3]);
  if (n > opt.maxRequest || n > MAX_MSG_SIZE) {
    Printf(CL_TD, 1, true, "TcpDownloadServer: Too big message: %d\n", n);
    conn->Shutdown();
    return;
  }
  Printf(CL_TD, 1, true, "TcpDownloadServer: handlerCon:%s\n", rec->key);
  // The buffer grows with the bytes that arrive, not with the announced
  // length.
  Bytes req;
  ConnSource src(*conn);
  if (Error err = ReadBytesGrowing(src, req, n)) {
    if (err.text() == "EOF")
      Printf(CL_TD, 1, true, "TcpDownloadServer: Read error (read:%d)(read:%d)\n", req.size(), n);
    else
      Printf(CL_TD, 1, true, "TcpDownloadServer: Read error:%v\n", err);
    conn->Shutdown();
    return;
  }
  Printf(CL_TD, 1, true, "TcpDownloadServer: Receive Request:%s\n", rec->key);

  if (fileCache) {
    Result<Bytes> reqHash = GetHash(req);
    if (reqHash.ok()) {
      const std::string path = cachePath(*reqHash);
      bool exists = false;
      Result<Bytes> body = serverReadFile(path, exists);
      if (body.ok()) {
        Printf(CL_TD, 1, true, "Read file:%s\n", path);
        {
          std::lock_guard<std::mutex> g(mu);
          rec->reqMsg = req;
          // response stays false, so the handler is not asked, and replied makes writeReply turn
          // away any other reply.
          rec->replied = true;
        }
        conn->SetDeadlineIn(opt.writeTimeout);
        Bytes digest;
        if (Error err = sendData(*conn, req, *body, digest))
          Printf(CL_TD, 1, true, "SendReply: SendData error:%v\n", err);
        conn->CloseWrite();
        return;
      }
      // An unreadable file is no answer: the handler answers instead.
      if (exists) Printf(CL_TD, 1, true, "Failed to read file: %v\n", body.error());
    }
  }
  // Request and flag change under one lock, so ProcessReceive cannot see the flag without the
  // bytes.
  std::lock_guard<std::mutex> g(mu);
  rec->reqMsg = std::move(req);
  rec->response = true;
}

// Collects under the lock, then calls the handler without it: a handler may call SendReply, which
// takes the same non-recursive mutex and would deadlock.
void TcpDownloadServer::ProcessReceive() {
  Core& c = *core_;
  if (!c.running.load()) return;
  struct HandOver {
    Bytes key;
    Bytes req;
  };
  std::vector<HandOver> hand;
  std::vector<std::string> drop;
  Handler handler;
  {
    std::lock_guard<std::mutex> g(c.mu);
    const auto now = TcpConn::Clock::now();
    for (auto& [key, rec] : c.cons) {
      if (c.expired(*rec, now)) {
        drop.push_back(key);
      } else if (rec->response) {
        hand.push_back({Bytes(key.begin(), key.end()), rec->reqMsg});
        // Cleared at collection, so a request is handed over once, whatever the handler returns.
        rec->response = false;
      }
    }
    handler = c.handler;
  }
  if (handler)
    for (const HandOver& h : hand) (void)handler(h.key, h.req);
  std::lock_guard<std::mutex> g(c.mu);
  for (const std::string& key : drop) {
    auto it = c.cons.find(key);
    // The lock was free during the handler calls, so the expiry task or Close may have removed the
    // key already.
    if (it == c.cons.end()) continue;
    it->second->reqMsg.clear();
    it->second->response = false;
    if (it->second->conn) it->second->conn->Shutdown();
    it->second->conn.reset();
    c.cons.erase(it);
  }
}

Error TcpDownloadServer::SendReply(const Bytes& key, const Bytes& reply) {
  return SendReplyShared(key, std::make_shared<const Bytes>(reply));
}

// Success means only that the reply was accepted for writing or that the key is no longer known;
// write errors are just logged. A null reply is sent as an empty body.
Error TcpDownloadServer::SendReplyShared(const Bytes& key, std::shared_ptr<const Bytes> reply) {
  if (!core_) return Error::Text("SvrsyncServer is nil");
  if (!reply) reply = std::make_shared<const Bytes>();
  std::shared_ptr<ConnRecord> rec;
  const std::string k(key.begin(), key.end());
  {
    std::lock_guard<std::mutex> g(core_->mu);
    auto it = core_->cons.find(k);
    if (it != core_->cons.end()) rec = it->second;
  }
  if (!rec) {
    Printf(CL_TD, 1, true, "SendReply: not found:%s\n", k);
    return {};
  }
  core_->spawn([rec, reply = std::move(reply)](Core& c) { c.writeReply(rec, *reply); });
  return {};
}

// Writer task: claims the connection, stores the reply in the cache if that is on, then sends it.
void TcpDownloadServer::Core::writeReply(const std::shared_ptr<ConnRecord>& rec, const Bytes& reply) {
  std::shared_ptr<TcpConn> conn;
  Bytes req;
  {
    std::lock_guard<std::mutex> g(mu);
    // One reply per connection.
    if (rec->conn && !rec->conn->IsShut() && !rec->replied) {
      conn = rec->conn;
      rec->replied = true;
      req = rec->reqMsg;
    }
  }
  if (!conn) {
    Printf(CL_TD, 1, true, "SendReply: conn is nil:%s\n", rec->key);
    return;
  }
  conn->SetDeadlineIn(opt.writeTimeout);
  Result<Bytes> reqHash = GetHash(req);
  if (!reqHash.ok()) {
    conn->Shutdown();
    return;
  }
  if (fileCache) {
    const std::string path = cachePath(*reqHash);
    // An existing file is kept. Failure to store the reply is logged and does not stop the
    // sending.
    if (::access(path.c_str(), F_OK) != 0) {
      Printf(CL_TD, 1, true, "create file:%s\n", path);
      if (Error err = WriteCacheFileAtomic(path, reply)) Printf(CL_TD, 1, true, "create file error:%v\n", err);
    }
  }
  Printf(CL_TD, 1, true, "SendReply:[req:%.4x][res:%d bytes]\n", *reqHash, reply.size());
  Bytes resHash;
  if (Error err = sendData(*conn, req, reply, resHash)) {
    Printf(CL_TD, 1, true, "SendReply: SendData error:%v\n", err);
    conn->Shutdown();
    return;
  }
  // The reply is complete: end the sending direction (the client closes its
  // end after reading; the expiry task closes ours).
  conn->CloseWrite();
}

// Writes head, body and trailer in that order; the digest is known only after the body has passed,
// so the signature has to follow it. The size is checked before the first byte goes out and before
// it is narrowed to 32 bits.
Error TcpDownloadServer::Core::sendData(TcpConn& c, ByteView req, ByteView body, Bytes& digest) {
  if (body.size() > MAX_MSG_SIZE) return Error::Text("SendData: reply is too big");
  types::FlexPublicKey pub;
  {
    std::lock_guard<std::mutex> g(mu);
    pub = pk;
  }
  if (Error err = c.WriteAll(EncodeReplyHead(req, uint32_t(body.size())))) {
    Printf(CL_TD, 1, true, "SendData: Write error:%v\n", err);
    return err;
  }
  // The body in pieces, hashed on the way out; each piece renews the
  // deadline, so the limit bounds a stall rather than the whole transfer.
  if (Error err = WriteBodyHashed(c, body, opt.writeTimeout, digest)) {
    Printf(CL_TD, 1, true, "SendData: Write error:%v\n", err);
    return err;
  }
  types::FlexSecretKey key;
  {
    std::lock_guard<std::mutex> g(mu);
    key = sk;
  }
  Result<Bytes> sig = types::Sign(key.alg, key.v, digest);
  // Wiped before the result is examined, so the copy of the secret key is cleared on the error
  // path too.
  key.Wipe();
  if (!sig.ok()) {
    Printf(CL_TD, 1, true, "SendData: Sign error:%v\n", sig.error());
    return sig.error();
  }
  if (Error err = c.WriteAll(EncodeReplyTrailer(digest, *sig, pub.v))) {
    Printf(CL_TD, 1, true, "SendData: Write error:%v\n", err);
    return err;
  }
  Printf(CL_TD, 1, true, "SendData: Send ReplyMsg Hash:%.4x\n", digest);
  return {};
}

// Sweeps the table about once a second, so records expire even when nobody calls ProcessReceive.
void TcpDownloadServer::Core::deleteExpiredData() {
  while (running.load()) {
    // Ten short sleeps instead of one long one let the task notice Close within about 100 ms.
    for (int i = 0; i < 10 && running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(mu);
    const auto now = TcpConn::Clock::now();
    for (auto it = cons.begin(); it != cons.end();) {
      if (expired(*it->second, now)) {
        it->second->reqMsg.clear();
        if (it->second->conn) it->second->conn->Shutdown();
        it->second->conn.reset();
        it = cons.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The exchange lets one caller do the work; a repeated call, or one on a server that never
// started, returns at once.
void TcpDownloadServer::Close() {
  if (!core_) return;
  Core& c = *core_;
  if (!c.running.exchange(false)) return;
  Printf(CL_TD, 1, true, "TcpDownloadServer Close\n");
  {
    std::lock_guard<std::mutex> g(c.mu);
    for (auto& [key, rec] : c.cons) {
      if (rec->conn) rec->conn->Shutdown();
      rec->conn.reset();
    }
    c.cons.clear();
  }
  // Waits without the lock, since tasks need it to finish; after five seconds it gives up and only
  // logs.
  if (!c.tasks.WaitAll(std::chrono::seconds(5))) Printf(CL_TD, 1, true, "TcpDownloadServer Close timeout\n");
}

}  // namespace qc::network::tcpdownload
