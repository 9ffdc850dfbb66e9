#include "util/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace qc::util::testsupport {
namespace {

TEST(TempFolder, EachIsFreshAndItsOwnAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempFolder a("ledger/push test"), b("ledger/push test");
    ASSERT_FALSE(a.path().empty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("ledger_push_test-", 0), 0u) << a.path();
    std::filesystem::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "deeper" / "f") << "x";
    std::ofstream(a / "top") << "y";
    a.Clear();
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    std::ofstream(a / "again") << "z";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The port given can be bound at once, for the kind asked and for both.
TEST(FreeLoopbackPort, GivesAPortThatBindsForItsKind) {
  const struct {
    int port;
    int type;
  } cases[] = {
      {FreeLoopbackPort(PortKind::Tcp), SOCK_STREAM},
      {FreeLoopbackPort(PortKind::Udp), SOCK_DGRAM},
      {FreeLoopbackPortForBoth(), SOCK_STREAM},
  };
  const int both = cases[2].port;
  for (const auto& c : cases) {
    ASSERT_GT(c.port, 0);
    const int fd = ::socket(AF_INET, c.type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.port;
    ::close(fd);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(both));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << both;
  ::close(fd);
}

// A TCP socket listening on 127.0.0.1:port (0: any) in the calling thread's
// namespace; its port, 0 when it could not bind.
struct nsListener {
  int fd = -1;
  int port = 0;
  explicit nsListener(int want) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~nsListener() {
    if (fd >= 0) ::close(fd);
  }
};

bool nsConnects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port held outside is free inside, where loopback works and reaches
// nothing outside; once the object goes the thread is back outside.
TEST(OwnNetworkNamespace, APortHeldOutsideIsFreeInsideAndTheThreadComesBack) {
  const nsListener outside(0);
  ASSERT_GT(outside.port, 0);
  ASSERT_TRUE(nsConnects(outside.port));
  {
    const OwnNetworkNamespace own;
    if (!own.Entered()) GTEST_SKIP() << own.Failure();
    EXPECT_FALSE(nsConnects(outside.port)) << "the outside listener is not seen inside";
    const nsListener inside(outside.port);
    EXPECT_EQ(inside.port, outside.port) << "the port held outside is free inside";
    EXPECT_TRUE(nsConnects(inside.port)) << "loopback is up inside";
  }
  EXPECT_TRUE(nsConnects(outside.port)) << "back outside";
  EXPECT_EQ(nsListener(outside.port).port, 0) << "the port is held again";
}

// Spins until the calling thread has used `d` more of CPU time.
void spinCpu(swatch::Duration d) {
  const swatch::Duration from = swatch::ThreadCpuTime();
  while (swatch::ThreadCpuTime() - from < d) {
  }
}

// The CPU time a thread spends past its deadline: none for work that ends
// before it, next to none for a sleep past it, and the work done past it
// (but for the watcher's wait for a processor, here far less than half of
// it). The watch's whole CPU time counts the work before the deadline too.
TEST(CpuPastDeadline, CountsTheThreadsCpuTimeOnlyOnceItsDeadlinePassed) {
  using std::chrono::milliseconds;
  using steady = std::chrono::steady_clock;
  struct Case {
    const char* what;
    milliseconds deadline;             // from the start
    milliseconds before, slept, past;  // CPU time spent, sleep, CPU time spent after the sleep
    milliseconds least, most;          // of the CPU time past the deadline
  };
  const Case cases[] = {
      {"work that ends before its deadline", milliseconds(3'600'000), milliseconds(20), {}, {}, {}, {}},
      {"a sleep past its deadline", milliseconds(10), {}, milliseconds(60), {}, {}, milliseconds(5)},
      {"work past its deadline", milliseconds(10), milliseconds(5), milliseconds(15), milliseconds(200),
       milliseconds(100), milliseconds(205)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = steady::now();
    CpuPastDeadline watch(start + c.deadline);
    spinCpu(c.before);
    std::this_thread::sleep_for(c.slept);
    spinCpu(c.past);
    const swatch::Duration past = watch.Stop();
    EXPECT_GE(past, c.least);
    EXPECT_LE(past, c.most);
    EXPECT_EQ(watch.Stop(), past) << "a second Stop";
    EXPECT_GE(watch.Used(), c.before + c.past);
    EXPECT_LE(past, watch.Used());
  }
}

}  // namespace
}  // namespace qc::util::testsupport
