/*
 * Accepts connections on one acceptor thread and hands each to a worker thread of its own, which
 * does the TLS handshake if needed, reads the request head, records it and runs the handler. The
 * handler answers through a Conn, and the worker closes the connection when the handler returns.
 * One mutex guards the stopping flag, the worker list and the recorded requests, and its condition
 * variable wakes handlers asleep in wait_stop(). Shutdown sets the flag first, then ends the
 * acceptor, then joins the workers, so no worker can be added behind the final join.
 */
#include "testsupport/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velt::testsupport {

// Lowers the stored names only, so the argument must already be lower case: "range" finds a header
// sent as "Range". The first match wins when a name is repeated.
std::string Request::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers) {
    std::string l = k;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l == lower_name) return v;
  }
  return "";
}

bool Conn::send(const std::string& bytes) {
  size_t off = 0;
  // A write may take only part of the bytes, so the loop resumes at the offset. An empty string
  // returns true without a write. MSG_NOSIGNAL turns a closed peer into an error return instead of
  // a SIGPIPE that would end the process.
  while (off < bytes.size()) {
    ssize_t n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data() + off, static_cast<int>(bytes.size() - off))
                     : ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void Conn::reply(int status, const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // HTTP allows no Content-Length on a 204.
  if (status != 204) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  send(head + body);
}

namespace {

// A server context with a fresh P-256 key and a self-signed certificate for
// 127.0.0.1 and localhost, valid for an hour; `pem` receives the certificate.
SSL_CTX* make_tls_context(std::string& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting a minute back keeps the certificate valid for a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      ok = ok && ext && X509_add_ext(x, ext, -1) == 1;
      // X509_add_ext stores a copy, so the extension is still owned here; freeing null does
      // nothing.
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  }
  SSL_CTX* ctx = ok ? SSL_CTX_new(TLS_server_method()) : nullptr;
  ok = ctx && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The bytes belong to the BIO and must be copied out before it is freed.
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  // The context holds its own references to certificate and key, so these are dropped on success
  // as well as on failure.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test TLS identity could not be made");
  }
  return ctx;
}

}  // namespace

// Makes the TLS context first, so that a throw leaves no socket or thread behind, and starts the
// acceptor last, once the listener it reads is set up.
LoopbackServer::LoopbackServer(Handler h, Transport t) : handler_(std::move(h)) {
  if (t == Transport::Tls) tls_ = make_tls_context(cert_pem_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  a.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Workers use the TLS context, so it is freed only after stop() has joined them.
LoopbackServer::~LoopbackServer() {
  stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string LoopbackServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> LoopbackServer::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

// The predicate is tested under the lock before sleeping, so a stop that came earlier returns true
// at once; a timeout gives false.
bool LoopbackServer::wait_stop(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return stopping_; });
}

// Must not be called from a handler, because it would join the worker thread it runs on. Repeated
// calls return at the flag.
void LoopbackServer::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting the listener down makes a blocked accept4 fail, which ends the acceptor. The
  // descriptor is closed only after the join, so its number cannot be reused while accept_loop()
  // still holds it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    // Workers are joined outside the lock, since they need the mutex themselves to record a
    // request or to wake from wait_stop().
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
}

namespace {
// Reads up to the blank line and splits the head; body bytes that arrive with it are dropped.
// False means a timeout, a closed peer, an oversized head or a malformed request line.
bool read_head(int fd, SSL* ssl, Request& req) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Bytes already decrypted inside the SSL object are invisible to poll, so polling then could
    // wait for data that is already here. The five seconds apply to each wait, not to the whole
    // head.
    if ((!ssl || SSL_pending(ssl) == 0) && ::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > 65536) return false;
  }
  size_t line_end = data.find("\r\n");
  std::string first = data.substr(0, line_end);
  // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
  // giving "GET" and "/a". A line with fewer than two spaces is refused.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  for (;;) {
    size_t e = data.find("\r\n", pos);
    if (e == pos || e == std::string::npos) break;
    std::string line = data.substr(pos, e - pos);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      size_t v = c + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      req.headers.emplace_back(line.substr(0, c), line.substr(v));
    }
    pos = e + 2;
  }
  return true;
}
}  // namespace

void LoopbackServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Testing the flag and adding the worker under one lock means no worker starts once stop() has
    // set the flag. Finished threads stay in the list until then.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  if (tls_) {
    timeval tv{5, 0};  // a client that stalls the handshake does not hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    // SSL_set_fd does not hand over the descriptor, so each exit frees the SSL and closes the
    // socket separately.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Request req;
  if (read_head(fd, ssl, req)) {
    {
      // Recording comes before the handler, so a client that has its reply will find its request
      // in requests().
      std::lock_guard lk2(mu_);
      requests_.push_back(req);
    }
    // The Conn only borrows the socket and SSL, so a handler must not keep it after returning.
    Conn c(fd, ssl);
    handler_(req, c);
  }
  if (ssl) {
    // Sends the TLS close notice, which lets the client tell a finished reply from a cut one.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace velt::testsupport
