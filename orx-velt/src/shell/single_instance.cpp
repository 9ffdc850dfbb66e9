/*
 * Elects one running copy per lock file with a non-blocking flock and connects the copies through
 * a Unix stream socket. The winner binds the socket, opens a wake pipe and starts listen_loop on a
 * thread; a loser writes one JSON message and closes, and that close marks the message's end. The
 * descriptors and the callback are set before the thread starts and stay unchanged until the
 * destructor has joined it, so they need no mutex.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/fsutil.h"
#include "platform/paths.h"

namespace velt::shell {

namespace fs = std::filesystem;

namespace {

Res<sockaddr_un> socket_address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string s = p.string();
  // sun_path holds 108 bytes on Linux and the copy includes the closing NUL, so a 107-byte path
  // fits and a 108-byte one is refused.
  if (s.size() >= sizeof(a.sun_path)) return fail("socket path too long: " + s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

}  // namespace

std::string encode_hand_over(const HandOver& h) {
  nlohmann::json j;
  j["args"] = h.args;
  j["cwd"] = h.cwd;
  // Arguments and paths may hold bytes that are not UTF-8; the default handler would throw on
  // them, while replace writes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Res<HandOver> decode_hand_over(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("malformed hand-over");
  HandOver h;
  auto a = j.find("args");
  if (a == j.end() || !a->is_array()) return fail("malformed hand-over");
  for (const auto& v : *a) {
    if (!v.is_string()) return fail("malformed hand-over");
    h.args.push_back(v.get<std::string>());
  }
  // Unlike args, cwd is optional: a missing or non-string value leaves it empty and the message is
  // still accepted.
  if (auto c = j.find("cwd"); c != j.end() && c->is_string()) h.cwd = c->get<std::string>();
  return h;
}

fs::path SingleInstance::default_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') return rt;
  return platform::temp_dir() / ("orx-velt-" + std::to_string(getuid()));
}

SingleInstance::SingleInstance(fs::path dir, std::string identifier) : dir_(std::move(dir)), id_(std::move(identifier)) {}

fs::path SingleInstance::lock_path() const { return dir_ / (id_ + ".lock"); }
fs::path SingleInstance::socket_path() const { return dir_ / (id_ + ".sock"); }

Res<bool> SingleInstance::acquire(const HandOver& mine, Callback cb) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
  lock_fd_ = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return fail("single instance: " + platform::os_error_text(errno));
  auto addr = socket_address(socket_path());
  if (!addr) return std::move(addr).take_fail();

  // The kernel drops the lock when the process dies, so a leftover lock file does not block the
  // next start. The winner must keep lock_fd_ open for as long as it runs.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another copy runs: hand our arguments over.
    ::close(lock_fd_);
    lock_fd_ = -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("single instance: " + platform::os_error_text(errno));
    // The running copy may still be setting up its socket: try a few times.
    int rc = -1;
    // Gives up after about 5 seconds: 50 tries with a pause of 100 ms after each failure.
    for (int i = 0; i < 50 && rc != 0; ++i) {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
      if (rc != 0) ::usleep(100 * 1000);
    }
    if (rc != 0) {
      int e = errno;
      ::close(fd);
      return fail("single instance: cannot reach the running copy: " + platform::os_error_text(e));
    }
    std::string msg = encode_hand_over(mine);
    auto st = platform::write_all(fd, msg.data(), msg.size());
    ::close(fd);
    if (!st) return fail("single instance: " + st.error());
    return false;
  }

  ::unlink(socket_path().c_str());
  // The old socket file had to go first because bind refuses an existing path; holding the lock
  // means no live copy is listening on it.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("single instance: " + platform::os_error_text(errno));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    return fail("single instance: " + platform::os_error_text(errno));
  ::chmod(socket_path().c_str(), 0600);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail("single instance: " + platform::os_error_text(errno));
  cb_ = std::move(cb);
  thread_ = std::thread([this] { listen_loop(); });
  return true;
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte in the wake pipe means shutdown; testing it before the socket keeps waiting
    // connections from delaying the exit.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only the same user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      ::close(c);
      continue;
    }
    std::string msg;
    char buf[4096];
    bool ok = true;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        ok = false;
        break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      msg.append(buf, static_cast<size_t>(n));
      // Exactly 1048576 bytes still pass. The test follows the append, so msg can exceed the limit
      // by at most one 4096-byte read.
      if (msg.size() > kMaxMessage) {
        ok = false;
        break;
      }
    }
    ::close(c);
    if (!ok) continue;
    auto h = decode_hand_over(msg);
    if (h && cb_) cb_(*h);
  }
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char x = 1;
    (void)!::write(wake_[1], &x, 1);
    thread_.join();
  }
  // listen_fd_ is still -1 in a copy that lost the lock, so its end leaves the running copy's
  // socket file alone.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path().c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  // Released last: if the lock went first, a new copy could bind its socket and then have that
  // file unlinked here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace velt::shell
