/*
 * Encodes and decodes the frames of a bulk transfer and moves bytes over non-blocking TCP sockets
 * under a deadline. Decoders pull from an IFrameSource in wire order, so ReadReplyHead has to run
 * before ReadReplyTail on the same source; CheckReplyTail then judges what the tail collected.
 * When sending, the body goes between EncodeReplyHead and EncodeReplyTrailer, hashed beforehand
 * or, through WriteBodyHashed, while it is written. TcpConn tries the socket call first and sleeps
 * in wait only when the kernel would block. Its deadline and shut flag are atomic, so another
 * thread can change them during a transfer.
 */
#include "network/tcpdownload/wire.h"

#include <arpa/inet.h>
#include <blake2.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/strfmt/strfmt.h"

namespace qc::network::tcpdownload {

using util::strfmt::Sprintf;

Result<Bytes> GetHash(ByteView data) {
  Bytes d(DIGEST_SIZE);
  // A null key with key length 0 selects the unkeyed hash.
  if (blake2b(d.data(), data.data(), nullptr, DIGEST_SIZE, data.size(), 0) != 0)
    return Error::Text("blake2b: digest set-up failed");
  return d;
}

Error MemorySource::Read(uint8_t* p, size_t n) {
  // A read past the end also uses up what is left: with 3 bytes remaining, asking for 4 fails and
  // Left() drops to 0. Comparing with Left() avoids a sum that could overflow.
  if (n > Left()) {
    pos_ = b_.size();
    return Error::Text("EOF");
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (n > 0) std::memcpy(p, b_.data() + pos_, n);
  pos_ += n;
  return {};
}

namespace {

uint32_t wireGet32(const uint8_t* p) {
  // Each byte is widened before its shift, because a promoted int could not hold a byte of 0x80 or
  // more moved up by 24. The bytes 00 10 00 01 give 0x100001.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void wirePut32(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void wirePut16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Makes room for cap bytes. A large buffer is fresh memory that every
// piece would fault in page by page; the kernel is asked to back it with
// huge pages before anything touches it.
void wireReserve(Bytes& out, size_t cap) {
  if (cap <= out.capacity()) return;
  Bytes nb;
  nb.reserve(cap);
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  if (cap >= 2 * huge) {
    // The advice covers only whole 2 MiB blocks inside the buffer, so b rounds up and e rounds
    // down: 5 MiB starting at address 3 MiB gives the range from 4 to 8 MiB. The result is ignored
    // because the buffer works without huge pages too.
    const uintptr_t b = (reinterpret_cast<uintptr_t>(nb.data()) + huge - 1) & ~(huge - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(nb.data()) + cap) & ~(huge - 1);
    if (e > b) (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  }
  nb.insert(nb.end(), out.begin(), out.end());
  // The old storage leaves with nb, so pointers into out from before the call are no longer valid.
  out.swap(nb);
}

// Reads n bytes into out, growing it piece by piece (a first reservation of
// at most FIRST_RESERVE, so an announced length costs nothing that did not arrive
// beyond that); with hs each piece is hashed as it arrives.
Error wireReadGrowing(IFrameSource& src, Bytes& out, size_t n, const std::function<void()>& onProgress,
                      blake2b_state* hs = nullptr) {
  out.clear();
  wireReserve(out, std::min<size_t>(n, FIRST_RESERVE));
  while (out.size() < n) {
    const size_t missing = n - out.size();
    const size_t piece = std::min(missing, IO_CHUNK);
    const size_t at = out.size();
    // Doubling keeps the number of copies small, and the cap at n avoids overshooting the
    // announced length. For n = 1 MiB the capacity goes 256 KiB, 512 KiB, 1 MiB.
    if (at + piece > out.capacity()) wireReserve(out, std::min(n, std::max(2 * out.capacity(), at + piece)));
    out.resize(at + piece);
    if (Error err = src.Read(out.data() + at, piece)) {
      // Drops the piece that failed, even if part of it arrived, so out holds only complete pieces
      // that were also hashed.
      out.resize(at);
      return err;
    }
    if (hs) blake2b_update(hs, out.data() + at, piece);
    // missing was taken before this piece. A body of 256 KiB + 500 bytes reports progress after
    // the first piece but not after the last, when only 500 bytes were outstanding.
    if (onProgress && missing >= BUF_SIZE) onProgress();
  }
  return {};
}

Error wireReadShortField(IFrameSource& src, Bytes& out) {
  uint8_t l[2];
  if (Error err = src.Read(l, 2)) return Error::Text(Sprintf("Failed to read byteLen: %v", err));
  const size_t n = (size_t(l[0]) << 8) | l[1];
  // Two length bytes announce at most 65535, so the field is allocated in one go instead of
  // growing. Length 0 leaves it empty.
  out.assign(n, 0);
  if (Error err = src.Read(out.data(), n)) return Error::Text(Sprintf("Failed to read sign: %v", err));
  return {};
}

}  // namespace

Error ReadBytesGrowing(IFrameSource& src, Bytes& out, size_t n) { return wireReadGrowing(src, out, n, nullptr); }

Error ReadRequestFrame(IFrameSource& src, Bytes& req, uint32_t maxLen, uint64_t* tooBig) {
  uint8_t l[4];
  // The source's error goes out as it is, without the prefix that the reply readers add.
  if (Error err = src.Read(l, 4)) return err;
  const uint32_t n = wireGet32(l);
  if (n > maxLen) {
    if (tooBig) *tooBig = n;
    return Error::Text(Sprintf("Too big message: %d", n));
  }
  return wireReadGrowing(src, req, n, nullptr);
}

Bytes EncodeRequestFrame(ByteView req) {
  Bytes out;
  out.reserve(4 + req.size());
  wirePut32(out, uint32_t(req.size()));
  out.insert(out.end(), req.begin(), req.end());
  return out;
}

Error ReadReplyHead(IFrameSource& src, ReplyHead& head, uint32_t maxEcho) {
  if (Error err = src.Read(&head.code, 1)) return Error::Text(Sprintf("Failed to read error code: %v", err));
  // Parsing stops here with only the code byte consumed; head.code keeps the value for the caller.
  if (head.code != 0) return Error::Text(Sprintf("Error code: %d", head.code));
  uint8_t l[4];
  if (Error err = src.Read(l, 4)) return Error::Text(Sprintf("Failed to read length: %v", err));
  const uint32_t n = wireGet32(l);
  if (n > maxEcho) return Error::Text(Sprintf("Too big message: %d", n));
  // The echo is stored, not compared; matching it with the request that was sent is up to the
  // caller.
  if (Error err = wireReadGrowing(src, head.echo, n, nullptr))
    return Error::Text(Sprintf("Failed to read bufReq: %v", err));
  return {};
}

// Success means that the fields were complete and the body was within maxBody. Whether digest, key
// and signature are right is decided by CheckReplyTail. After a failure, tail may be partly
// filled.
Error ReadReplyTail(IFrameSource& src, ReplyTail& tail, uint32_t maxBody, const std::function<void()>& onProgress) {
  uint8_t l[4];
  if (Error err = src.Read(l, 4)) return Error::Text(Sprintf("Failed to read Buf length: %v", err));
  const uint32_t m = wireGet32(l);
  if (m > maxBody) return Error::Text(Sprintf("Too big message: %d", m));
  blake2b_state hs;
  if (blake2b_init(&hs, DIGEST_SIZE) != 0) return Error::Text("Failed to get hash: blake2b set-up failed");
  if (Error err = wireReadGrowing(src, tail.body, m, onProgress, &hs))
    return Error::Text(Sprintf("Failed to read Buf: %v (len:%d)", err, m));
  // blake2b_final writes through a raw pointer, so the 64 bytes must exist first.
  tail.bodyDigest.assign(DIGEST_SIZE, 0);
  blake2b_final(&hs, tail.bodyDigest.data(), DIGEST_SIZE);
  tail.digest.assign(DIGEST_SIZE, 0);
  if (Error err = src.Read(tail.digest.data(), DIGEST_SIZE))
    return Error::Text(Sprintf("Failed to read netHash: %v", err));
  if (Error err = wireReadShortField(src, tail.sig)) return err;
  return wireReadShortField(src, tail.pubKey);
}

Error CheckReplyTail(const ReplyTail& tail, const types::FlexPublicKey& serverKey) {
  Bytes computed = tail.bodyDigest;
  // A tail that did not come through ReadReplyTail may lack the digest, which is then computed
  // here. One of the right size is taken as it is, so code that changes body afterwards must clear
  // bodyDigest.
  if (computed.size() != DIGEST_SIZE) {
    Result<Bytes> h = GetHash(tail.body);
    if (!h.ok()) return Error::Text(Sprintf("Failed to get hash: %v", h.error()));
    computed = std::move(*h);
  }
  if (computed != tail.digest)
    return Error::Text(Sprintf("Hash is not same hash:%x netHash:%x", computed, tail.digest));
  // Without this test an empty expected key would equal an empty key field in the frame.
  if (serverKey.alg == types::KeyAlgorithm_None || serverKey.v.empty())
    return Error::Text("Failed to verify sign: the server's key is not known");
  // The carried key is only compared; verification below uses the key the caller expects. A reply
  // signed consistently with some other key therefore fails here.
  if (tail.pubKey != serverKey.v) return Error::Text("Failed to verify sign: the reply carries another key");
  if (!types::Verify(serverKey.alg, serverKey.v, tail.digest, tail.sig))
    return Error::Text("Failed to verify sign: bad signature");
  return {};
}

// The first piece runs under the deadline already set, and each later one gets renew from the end
// of the piece before it. A body of 600000 bytes goes out as 262144, 262144 and 75712. On failure
// digest is left untouched; an empty body writes nothing but still yields a digest.
Error WriteBodyHashed(TcpConn& c, ByteView body, std::chrono::nanoseconds renew, Bytes& digest) {
  blake2b_state hs;
  if (blake2b_init(&hs, DIGEST_SIZE) != 0) return Error::Text("blake2b: digest set-up failed");
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min(IO_CHUNK, body.size() - at);
    blake2b_update(&hs, body.data() + at, n);
    if (Error err = c.WriteAll(body.subspan(at, n))) return err;
    at += n;
    c.SetDeadlineIn(renew);
  }
  digest.assign(DIGEST_SIZE, 0);
  blake2b_final(&hs, digest.data(), DIGEST_SIZE);
  return {};
}

Bytes EncodeReplyHead(ByteView req, uint32_t bodyLen) {
  Bytes out;
  // 9 is the code byte plus two 4-byte lengths; 5 request bytes make a head of 14.
  out.reserve(9 + req.size());
  out.push_back(0);
  wirePut32(out, uint32_t(req.size()));
  out.insert(out.end(), req.begin(), req.end());
  wirePut32(out, bodyLen);
  return out;
}

// Both lengths travel in 16 bits, so sig and pubKey may be at most 65535 bytes each.
Bytes EncodeReplyTrailer(ByteView digest, ByteView sig, ByteView pubKey) {
  Bytes out;
  out.reserve(digest.size() + 4 + sig.size() + pubKey.size());
  out.insert(out.end(), digest.begin(), digest.end());
  wirePut16(out, uint16_t(sig.size()));
  out.insert(out.end(), sig.begin(), sig.end());
  wirePut16(out, uint16_t(pubKey.size()));
  out.insert(out.end(), pubKey.begin(), pubKey.end());
  return out;
}

Result<Bytes> EncodeSignedReply(ByteView req, ByteView body, const types::FlexSecretKey& sk,
                                const types::FlexPublicKey& pk) {
  Result<Bytes> h = GetHash(body);
  if (!h.ok()) return h.error();
  // The digest itself is signed, and the same digest goes into the trailer, where CheckReplyTail
  // verifies the signature against it.
  Result<Bytes> sig = types::Sign(sk.alg, sk.v, *h);
  if (!sig.ok()) return sig.error();
  Bytes out = EncodeReplyHead(req, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  Bytes tr = EncodeReplyTrailer(*h, *sig, pk.v);
  out.insert(out.end(), tr.begin(), tr.end());
  return out;
}

// ---- sockets ----

namespace {

Error sockErr(const char* what, int e) { return Error::Text(Sprintf("%s: %s", what, std::strerror(e))); }

// IPv6 hosts get brackets so that the port stays separable, as splitHostPort expects. Other
// address families give an empty text.
std::string sockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return Sprintf("[%s]:%d", host, port);
  }
  return "";
}

// Splits host:port at the last colon; brackets around an IPv6 host go.
void splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // "[::1]:80" gives "::1" and "80". An IPv6 host needs the brackets and a port, since a bare
  // "::1" would be cut at its own last colon. Without any colon the port is empty, which Dial
  // refuses and Listen turns into 0.
  const size_t c = addr.rfind(':');
  if (c == std::string::npos) {
    host = addr;
    port.clear();
  } else {
    host = addr.substr(0, c);
    port = addr.substr(c + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

void setNonBlocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  const int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// Takes over fd, which the destructor closes; the caller must not close it as well.
TcpConn::TcpConn(int fd) : fd_(fd) {
  setNonBlocking(fd_);
  const int one = 1;
  // Small writes go out at once instead of waiting to be merged with later ones.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) remote_ = sockAddrText(ss);
  // deadline_ starts at 0, which would make the first wait time out immediately.
  SetDeadlineIn(std::chrono::seconds(5));
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

// The peer reads EOF after the remaining data, while this side can go on receiving; shut_ stays
// false.
void TcpConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void TcpConn::Shutdown() {
  // The flag is set before the socket call, so a thread woken by it finds shut_ true. Only the
  // first caller gets through, and the descriptor stays open until destruction.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Error TcpConn::wait(short events) {
  for (;;) {
    if (shut_.load()) return Error::Text("use of closed network connection");
    const auto now = Clock::now().time_since_epoch().count();
    // Loaded anew in each round, so a deadline moved by another thread also applies to a wait in
    // progress.
    const auto dl = deadline_.load();
    if (now >= dl) return Error::Text("i/o timeout");
    // Short slices so that a Shutdown from another thread is seen soon even
    // where shutdown does not wake poll.
    const int64_t leftMs = (dl - now) / 1000000 + 1;
    pollfd p{fd_, events, 0};
    // The 1 added to leftMs rounds up: with 400000 ns left the division gives 0, and a poll of 0
    // ms would spin. With 3 s left the slice is 100 ms, after which the loop looks at flag and
    // deadline again.
    const int r = ::poll(&p, 1, int(std::min<int64_t>(leftMs, 100)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sockErr("poll", errno);
    }
    // Hang-up and error conditions count as ready too; the caller's next recv or send reports
    // them.
    if (r > 0) return {};
  }
}

Error TcpConn::ReadFull(uint8_t* p, size_t n, size_t* got) {
  size_t have = 0;
  Error err;
  while (have < n) {
    // Receiving comes before waiting, so data already buffered is delivered even after the
    // deadline has passed.
    const ssize_t r = ::recv(fd_, p + have, n - have, 0);
    if (r > 0) {
      have += size_t(r);
      continue;
    }
    if (r == 0) {
      // An end of stream before n bytes is an error even if some arrived; *got tells how many.
      err = Error::Text("EOF");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = sockErr("read", errno);
      break;
    }
    if ((err = wait(POLLIN))) break;
  }
  if (got) *got = have;
  if (!err && shut_.load() && n > 0 && have < n) err = Error::Text("use of closed network connection");
  return err;
}

Error TcpConn::WriteAll(ByteView b) {
  size_t done = 0;
  while (done < b.size()) {
    if (shut_.load()) return Error::Text("use of closed network connection");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t r = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sockErr("write", errno);
    if (Error err = wait(POLLOUT)) return err;
  }
  return {};
}

// Tries the resolved addresses in order under one common deadline and returns the first that
// connects, or else the error of the last attempt.
Result<std::shared_ptr<TcpConn>> TcpConn::Dial(const std::string& ipPort, std::chrono::nanoseconds timeout) {
  std::string host, port;
  splitHostPort(ipPort, host, port);
  if (port.empty()) return Error::Text(Sprintf("dial tcp %s: missing port in address", ipPort));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gr = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gr != 0) return Error::Text(Sprintf("dial tcp %s: %s", ipPort, gai_strerror(gr)));
  Error last = Error::Text(Sprintf("dial tcp %s: no address", ipPort));
  // The clock starts after name resolution, so timeout covers only the connection attempts.
  const auto deadline = Clock::now() + timeout;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = sockErr("socket", errno);
      continue;
    }
    // Set before connect, which then returns EINPROGRESS and leaves the waiting to poll with its
    // time limit.
    setNonBlocking(fd);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      const int64_t leftMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      const int pr = leftMs > 0 ? ::poll(&p, 1, int(std::min<int64_t>(leftMs, 1 << 30))) : 0;
      if (pr <= 0) {
        ::close(fd);
        last = Error::Text(Sprintf("dial tcp %s: i/o timeout", ipPort));
        continue;
      }
      int soErr = 0;
      socklen_t sl = sizeof soErr;
      // Writable only means that the attempt has ended; SO_ERROR tells how. Its value goes into
      // errno so that the branch below reports both immediate and delayed failures.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
      r = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (r != 0) {
      last = Error::Text(Sprintf("dial tcp %s: %s", ipPort, std::strerror(errno)));
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    return std::make_shared<TcpConn>(fd);
  }
  freeaddrinfo(res);
  return last;
}

TcpListener::~TcpListener() { Close(); }

void TcpListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless, including the destructor's, and lets Accept see that the
  // listener is closed.
  fd_ = -1;
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& addr) {
  std::string host, port;
  splitHostPort(addr, host, port);
  addrinfo hints{};
  // Only IPv4 is resolved, which is why a sockaddr_in is enough for reading the port back.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gr = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (gr != 0) return Error::Text(Sprintf("listen tcp %s: %s", addr, gai_strerror(gr)));
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return sockErr("socket", errno);
  }
  const int one = 1;
  // Has to precede bind; it allows the port to be taken again while old connections linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved first because the clean-up calls may overwrite errno.
    const int e = errno;
    freeaddrinfo(res);
    ::close(fd);
    return Error::Text(Sprintf("listen tcp %s: %s", addr, std::strerror(e)));
  }
  freeaddrinfo(res);
  auto l = std::make_unique<TcpListener>();
  l->fd_ = fd;
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  // With port 0 the system picks the number, so it is known only after bind.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0) l->port_ = ntohs(sa.sin_port);
  return l;
}

Result<std::shared_ptr<TcpConn>> TcpListener::Accept(int waitMs) {
  if (fd_ < 0) return Error::Text("use of closed network connection");
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, waitMs);
  if (r < 0) return sockErr("poll", errno);
  // A timeout is a successful result holding a null pointer, so callers test both the result and
  // the pointer.
  if (r == 0) return std::shared_ptr<TcpConn>();
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return sockErr("accept", errno);
  return std::make_shared<TcpConn>(c);
}

}  // namespace qc::network::tcpdownload
