/*
 * Gives tests folders, ports, a network namespace and a CPU-time watch that do not collide with
 * other processes. Each TempFolder is made inside one per-program folder, which is chosen once,
 * published to child processes through the environment and removed by an exit handler. Both
 * removals compare a recorded process id with the current one, so a forked copy deletes nothing it
 * did not make. The namespace and port helpers report failure through a text or a 0 instead of
 * throwing. CpuPastDeadline shares its state with a watcher thread, which Stop must join before
 * the result is read.
 */
#include "util/testsupport/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace qc::util::testsupport {
namespace {

// The result becomes a single path component, so a '/' must not survive: "ledger/push test" gives
// "ledger_push_test". Non-ASCII characters turn into one '_' per byte.
std::string cleanPrefix(const std::string& prefix) {
  std::string out = prefix.empty() ? std::string("qc-test") : prefix;
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Binds `port` on 127.0.0.1 with a socket of `type`; the bound port, or 0.
int bindLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // With port 0 the kernel picks the number, so it has to be read back from the socket.
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

// Brings the loopback interface of the thread's namespace up; the failure,
// empty when it is up.
std::string loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket to set lo up with: ") + std::strerror(errno);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &r) != 0) {
    failure = std::string("cannot read the flags of lo: ") + std::strerror(errno);
  } else {
    // Adds IFF_UP to the flags just read, since SIOCSIFFLAGS writes the whole set.
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &r) != 0) failure = std::string("cannot set lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace

OwnNetworkNamespace::OwnNetworkNamespace() {
  // Opened before unshare, because afterwards this path would name the new namespace and the way
  // back would be lost. It goes through thread-self since a network namespace belongs to a thread,
  // not to the whole process.
  former_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (former_ < 0) {
    failure_ = std::string("cannot open /proc/thread-self/ns/net: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    // Saved first, as building the message may change errno.
    const int err = errno;
    failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(err) +
               (err == EPERM ? " (it needs root or CAP_SYS_ADMIN)" : "");
    ::close(former_);
    former_ = -1;
    return;
  }
  failure_ = loopbackUp();
  // The thread goes back at once, while failure_ stays set so that Entered() is false. The
  // destructor's leave() then finds former_ at -1 and does nothing.
  if (!failure_.empty()) leave();
}

OwnNetworkNamespace::~OwnNetworkNamespace() { leave(); }

void OwnNetworkNamespace::leave() {
  if (former_ < 0) return;
  // Back where the thread was; should that fail, it is better to end than
  // to go on in a namespace that reaches nothing else.
  if (::setns(former_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot go back to the former network namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  ::close(former_);
  former_ = -1;
}

namespace {

// A fresh folder "<base>/<prefix>-<pid>-XXXXXX"; empty when none was made.
std::filesystem::path makeTempUnder(const std::filesystem::path& base, const std::string& prefix) {
  std::string tmpl = (base / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

struct programFolder {
  std::filesystem::path path;
  pid_t owner = 0;
};
// Never destroyed: read by the checks at the program's end too.
programFolder& theProgramFolder() {
  static programFolder* const f = new programFolder;
  return *f;
}

// Removes the program's folder at its end, in the process that made it
// alone (a forked child that exits leaves it to its parent).
void removeProgramFolder() {
  const programFolder& f = theProgramFolder();
  if (f.path.empty() || f.owner != ::getpid()) return;
  std::error_code ec;
  std::filesystem::remove_all(f.path, ec);
}

}  // namespace

std::filesystem::path TestProgramFolder() {
  // The static initializer runs once per process, so later changes to the variable or the
  // temporary folder have no effect.
  static const std::filesystem::path base = [] {
    if (const char* given = std::getenv(kTestProgramFolderVar); given && *given && std::filesystem::is_directory(given))
      return std::filesystem::path(given);
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::error_code nameEc;
    const std::string program = cleanPrefix(std::filesystem::read_symlink("/proc/self/exe", nameEc).filename().string());
    std::filesystem::path made = makeTempUnder(tmp, "qc-tests-" + (nameEc ? std::string("program") : program));
    // Without a folder of its own the program uses the shared temporary folder. The owner stays 0
    // and no exit handler is registered, so that shared folder is never removed.
    if (made.empty()) return tmp;
    theProgramFolder() = {made, ::getpid()};
    (void)::setenv(kTestProgramFolderVar, made.c_str(), 1);
    std::atexit(removeProgramFolder);
    return made;
  }();
  return base;
}

std::filesystem::path OwnTestProgramFolder() {
  const programFolder& f = theProgramFolder();
  return f.owner == ::getpid() ? f.path : std::filesystem::path();
}

TempFolder::TempFolder(const std::string& prefix) : maker_(::getpid()) {
  path_ = makeTempUnder(TestProgramFolder(), cleanPrefix(prefix));
}

TempFolder::~TempFolder() {
  if (path_.empty() || maker_ != ::getpid()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempFolder::Clear() const {
  if (path_.empty() || maker_ != ::getpid()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(e.path(), ec);
}

int FreeLoopbackPort(PortKind kind) { return bindLoopback(kind == PortKind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0); }

int FreeLoopbackPortForBoth() {
  for (int i = 0; i < 64; ++i) {
    const int p = FreeLoopbackPort(PortKind::Tcp);
    // TCP and UDP number their ports separately, so the TCP number is tried again for UDP. If UDP
    // 40000 is taken, bindLoopback returns 0 and the loop draws another.
    if (p != 0 && bindLoopback(SOCK_DGRAM, p) == p) return p;
  }
  return 0;
}

std::map<std::string, std::string> FileTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      // The trailing slash keeps an empty folder "a/" distinct from an empty file "a".
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

CpuPastDeadline::CpuPastDeadline(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), start_(clock_.Now()) {
  watcher_ = std::thread([this] {
    std::unique_lock lk(mu_);
    // True means Stop came first, and atDeadline_ stays empty. The wait releases mu_, which lets
    // Stop set the flag.
    if (wake_.wait_until(lk, deadline_, [this] { return stopped_; })) return;
    atDeadline_ = clock_.Now();
  });
}

CpuPastDeadline::~CpuPastDeadline() { (void)Stop(); }

swatch::Duration CpuPastDeadline::Stop() {
  // The destructor calls Stop again, and a second join would throw.
  if (past_) return *past_;
  // Read before the lock and the join, so their cost is not counted.
  const swatch::Duration now = clock_.Now();
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  used_ = now - start_;
  // The watcher may read the clock just after `now` was taken, hence the comparison. With start 2
  // ms, deadline reading 12 ms and now 45 ms, past is 33 ms and used 43 ms.
  past_ = atDeadline_ && *atDeadline_ < now ? now - *atDeadline_ : swatch::Duration{0};
  return *past_;
}

}  // namespace qc::util::testsupport
