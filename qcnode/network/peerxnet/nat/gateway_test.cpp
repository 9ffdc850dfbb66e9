// The port mapping against a real router: Debian's miniupnpd in network
// namespaces that the test makes itself.
//
//   wan (11.77.0.2) --veth-- router (11.77.0.1 | br0 192.168.77.1) --veth-- hostA (192.168.77.2)
//                                                                  --veth-- hostB (192.168.77.3)
//
// The router forwards with nftables (masquerade out of its WAN side, plus
// the chains miniupnpd fills with its forwards). Client code runs on threads
// moved into a namespace with setns, so every packet stays inside the
// namespaces; they are removed (and miniupnpd stopped) whatever the outcome.
// Without root, without miniupnpd, nft or ip, or where namespaces cannot be
// made, the test is skipped with the reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/peerxnet/nat/nat.h"
#include "network/peerxnet/nat/upnp.h"
#include "util/testsupport/testsupport.h"

namespace qc::network::peerxnet::nat {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kMiniupnpd = "/usr/sbin/miniupnpd";

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs fn on a thread inside the named network namespace.
void inNetns(const std::string& ns, const std::function<void()>& fn) {
  std::string err;
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      err = "cannot enter namespace " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  ASSERT_TRUE(err.empty()) << err;
}

// A UDP socket bound to a port on all addresses (in the calling thread's namespace).
struct Udp {
  int fd = -1;
  explicit Udp(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  bool SendTo(const char* ip, uint16_t port, const std::string& msg) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(msg.size());
  }
  // The next datagram within `wait` and its sender ("ip:port"); empty on time-out.
  std::string Recv(std::chrono::milliseconds wait, std::string* from = nullptr) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    char buf[512];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n <= 0) return {};
    if (from) {
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      *from = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return std::string(buf, static_cast<size_t>(n));
  }
};

class Gateway : public ::testing::TestWithParam<bool> {  // parameter: router forced to IGDv1
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (::access(kMiniupnpd, X_OK) != 0) GTEST_SKIP() << "needs miniupnpd (" << kMiniupnpd << ")";
    if (!sh("command -v ip") || !sh("command -v nft")) GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
    const std::string tag = std::to_string(::getpid() % 100000);
    rtr_ = "qcnat" + tag + "r";
    wan_ = "qcnat" + tag + "w";
    hostA_ = "qcnat" + tag + "a";
    hostB_ = "qcnat" + tag + "b";
    for (const std::string* ns : {&rtr_, &wan_, &hostA_, &hostB_}) {
      if (!sh("ip netns add " + *ns)) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
      made_.push_back(*ns);
    }
    folder_.emplace("qcnat");
    dir_ = folder_->path();
    ASSERT_FALSE(dir_.empty());

    const std::string r = "ip -n " + rtr_ + " ";
    const std::vector<std::string> cmds = {
        "ip link add qn" + tag + "w0 netns " + rtr_ + " type veth peer name qn" + tag + "w1 netns " + wan_,
        "ip link add qn" + tag + "a0 netns " + rtr_ + " type veth peer name qn" + tag + "a1 netns " + hostA_,
        "ip link add qn" + tag + "b0 netns " + rtr_ + " type veth peer name qn" + tag + "b1 netns " + hostB_,
        r + "link set lo up",
        r + "link add br0 type bridge",
        r + "link set qn" + tag + "a0 master br0",
        r + "link set qn" + tag + "b0 master br0",
        r + "addr add 11.77.0.1/24 dev qn" + tag + "w0",
        r + "addr add 192.168.77.1/24 dev br0",
        r + "link set qn" + tag + "w0 up",
        r + "link set qn" + tag + "a0 up",
        r + "link set qn" + tag + "b0 up",
        r + "link set br0 up",
        "ip netns exec " + rtr_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip -n " + wan_ + " link set lo up",
        "ip -n " + wan_ + " addr add 11.77.0.2/24 dev qn" + tag + "w1",
        "ip -n " + wan_ + " link set qn" + tag + "w1 up",
        "ip -n " + hostA_ + " link set lo up",
        "ip -n " + hostA_ + " addr add 192.168.77.2/24 dev qn" + tag + "a1",
        "ip -n " + hostA_ + " link set qn" + tag + "a1 up",
        "ip -n " + hostA_ + " route add default via 192.168.77.1",
        "ip -n " + hostB_ + " link set lo up",
        "ip -n " + hostB_ + " addr add 192.168.77.3/24 dev qn" + tag + "b1",
        "ip -n " + hostB_ + " link set qn" + tag + "b1 up",
        "ip -n " + hostB_ + " route add default via 192.168.77.1",
    };
    for (const std::string& c : cmds) ASSERT_TRUE(sh(c)) << c;

    const std::string ext = "qn" + tag + "w0";
    std::ofstream(dir_ / "rules.nft") << "table inet filter {\n"
                                         "  chain forward { type filter hook forward priority 0; policy drop;\n"
                                         "    ct state established,related accept;\n"
                                         "    iifname \"br0\" oifname \"" << ext << "\" accept;\n"
                                         "    jump miniupnpd; }\n"
                                         "  chain miniupnpd { }\n"
                                         "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                                         "    jump prerouting_miniupnpd; }\n"
                                         "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
                                         "    jump postrouting_miniupnpd;\n"
                                         "    oifname \"" << ext << "\" masquerade; }\n"
                                         "  chain prerouting_miniupnpd { }\n"
                                         "  chain postrouting_miniupnpd { }\n"
                                         "}\n";
    ASSERT_TRUE(sh("ip netns exec " + rtr_ + " nft -f " + (dir_ / "rules.nft").string()));
    // secure_mode off: the router itself would let any client remove any
    // forward, so only the client's own care keeps other hosts' forwards.
    std::ofstream(dir_ / "miniupnpd.conf") << "ext_ifname=" << ext << "\n"
                                           << "listening_ip=br0\nport=5000\nenable_natpmp=no\nenable_upnp=yes\n"
                                           << "secure_mode=no\nsystem_uptime=no\n"
                                           << "uuid=3b0c6a4e-6a1f-4a5e-9c1e-00000000a039\n"
                                           << "lease_file=" << (dir_ / "upnp.leases").string() << "\n"
                                           << "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                           << "deny 0-65535 0.0.0.0/0 0-65535\n";
    startRouter();
  }

  void startRouter() {
    const std::string nsPath = "/var/run/netns/" + rtr_, conf = (dir_ / "miniupnpd.conf").string(),
                      pid = (dir_ / "miniupnpd.pid").string(), log = (dir_ / "miniupnpd.log").string();
    std::vector<std::string> args = {kMiniupnpd, "-d", "-f", conf, "-P", pid};
    if (GetParam()) args.push_back("-1");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    router_ = ::fork();
    ASSERT_GE(router_, 0);
    if (router_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      if (::getppid() != parent) ::_exit(127);
      const int nfd = ::open(nsPath.c_str(), O_RDONLY);
      const int lfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (nfd < 0 || ::setns(nfd, CLONE_NEWNET) != 0 || lfd < 0) ::_exit(126);
      ::dup2(lfd, 1);
      ::dup2(lfd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(125);
    }
    // Ready once its HTTP port answers (at most 5 s).
    bool ready = false;
    inNetns(hostA_, [&] {
      for (int i = 0; i < 50 && !ready; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5000);
        ::inet_pton(AF_INET, "192.168.77.1", &a.sin_addr);
        ready = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (!ready) std::this_thread::sleep_for(100ms);
      }
    });
    ASSERT_TRUE(ready) << "miniupnpd did not come up: " << routerLog();
  }

  std::string routerLog() const {
    std::ifstream f(dir_ / "miniupnpd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  void TearDown() override {
    if (router_ > 0) {
      ::kill(router_, SIGTERM);
      int st = 0;
      bool done = false;
      for (int i = 0; i < 30 && !done; ++i) {
        done = ::waitpid(router_, &st, WNOHANG) == router_;
        if (!done) std::this_thread::sleep_for(100ms);
      }
      if (!done) {
        ::kill(router_, SIGKILL);
        ::waitpid(router_, &st, 0);
      }
    }
    for (const std::string& ns : made_) sh("ip netns del " + ns);
    folder_.reset();
  }

  // The router's table as host A reads it.
  MappedPortMap table(Interface& dev) {
    MappedPortMap out;
    inNetns(hostA_, [&] {
      auto t = dev.GetMappedPorts();
      ASSERT_TRUE(t.ok()) << t.error().text();
      out = *t;
    });
    return out;
  }

  std::string rtr_, wan_, hostA_, hostB_;
  std::vector<std::string> made_;
  std::optional<::qc::util::testsupport::TempFolder> folder_;
  fs::path dir_;
  pid_t router_ = -1;
};

TEST_P(Gateway, MapsCarriesTrafficKeepsOthersForwardsAndUnmaps) {
  const bool v1 = GetParam();
  const uint16_t portA = 30803, portA2 = 30804;
  std::shared_ptr<Interface> devA = UPnP(), devB = UPnP();

  // Host A, node 1: discovers the router and maps its port.
  std::unique_ptr<Udp> sockA, sockA2;
  inNetns(hostA_, [&] {
    sockA = std::make_unique<Udp>(portA);
    sockA2 = std::make_unique<Udp>(portA2);
    ASSERT_GE(sockA->fd, 0);
    ASSERT_GE(sockA2->fd, 0);
    auto ip = devA->ExternalIP();
    ASSERT_TRUE(ip.ok()) << ip.error().text() << "\n" << routerLog();
    EXPECT_EQ(*ip, "11.77.0.1");
    // A router that describes itself as IGDv1 still answers both searches,
    // so the IGDv1 service is named after whichever search accepted it first.
    const std::string name = devA->String();
    if (v1) {
      EXPECT_TRUE(name == "UPNP IGDv1-IP1" || name == "UPNP IGDv2-IP1") << name;
    } else {
      EXPECT_EQ(name, "UPNP IGDv2-IP2");
    }
    auto p = devA->AddMapping("udp", portA, portA, "quarnchain", 0s);
    ASSERT_TRUE(p.ok()) << p.error().text() << "\n" << routerLog();
    EXPECT_EQ(*p, portA);
  });
  if (HasFatalFailure()) return;

  // Traffic from outside the router reaches node 1, and its answer returns
  // from the router's external address.
  inNetns(wan_, [&] {
    Udp out(40001);
    ASSERT_TRUE(out.SendTo("11.77.0.1", portA, "ping from outside"));
    std::string from;
    inNetns(hostA_, [&] {
      EXPECT_EQ(sockA->Recv(3000ms, &from), "ping from outside");
      EXPECT_EQ(from, "11.77.0.2:40001");
      EXPECT_TRUE(sockA->SendTo("11.77.0.2", 40001, "pong"));
    });
    std::string back;
    EXPECT_EQ(out.Recv(3000ms, &back), "pong");
    EXPECT_EQ(back, "11.77.0.1:" + std::to_string(portA));
  });

  // Host A, node 2: its own mapping, and its clean-up of stale mappings
  // leaves node 1's live one alone.
  inNetns(hostA_, [&] {
    auto p = devA->AddMapping("UDP", portA2, portA2, "quarnchain", 0s);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(*p, portA2);
  });
  {
    const MappedPortMap t = table(*devA);
    auto stale = OwnStaleMappings(t, "UDP", "quarnchain", {"192.168.77.2"}, portA2, portA2);
    EXPECT_TRUE(stale.empty());
    ASSERT_NE(t.Find("UDP", portA), nullptr);
    ASSERT_NE(t.Find("UDP", portA2), nullptr);
  }

  // Host B asks for node 1's external port: node 1's forward stays, host B
  // gets a port of its own.
  uint16_t portB = 0;
  inNetns(hostB_, [&] {
    auto p = devB->AddMapping("UDP", portA, portA, "quarnchain", 0s);
    ASSERT_TRUE(p.ok()) << p.error().text() << "\n" << routerLog();
    portB = *p;
  });
  EXPECT_NE(portB, portA);
  {
    const MappedPortMap t = table(*devA);
    const MappedPort* a = t.Find("UDP", portA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->IntIP, "192.168.77.2");
    EXPECT_EQ(a->IntPort, portA);
    EXPECT_EQ(a->Desc, "quarnchain");
    const MappedPort* b = t.Find("UDP", portB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->IntIP, "192.168.77.3");
    EXPECT_EQ(b->IntPort, portA);
  }

  // Mapping node 1's port again replaces its own mapping, not another's.
  inNetns(hostA_, [&] { EXPECT_EQ(devA->AddMapping("UDP", portA, portA, "quarnchain", 0s).value_or(0), portA); });

  // Node 2's port still carries traffic from outside.
  inNetns(wan_, [&] {
    Udp out(40002);
    ASSERT_TRUE(out.SendTo("11.77.0.1", portA2, "to node 2"));
    inNetns(hostA_, [&] { EXPECT_EQ(sockA2->Recv(3000ms), "to node 2"); });
  });

  // Clean-up unmaps node 1; a new flow from outside no longer reaches it.
  inNetns(hostA_, [&] { EXPECT_TRUE(devA->DeleteMapping("UDP", portA, portA).ok()); });
  {
    const MappedPortMap t = table(*devA);
    EXPECT_EQ(t.Find("UDP", portA), nullptr);
    EXPECT_NE(t.Find("UDP", portA2), nullptr);
    EXPECT_NE(t.Find("UDP", portB), nullptr);
  }
  inNetns(wan_, [&] {
    Udp out(40003);
    ASSERT_TRUE(out.SendTo("11.77.0.1", portA, "after unmap"));
    inNetns(hostA_, [&] { EXPECT_EQ(sockA->Recv(500ms), ""); });
  });
  inNetns(hostA_, [&] {
    sockA.reset();
    sockA2.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(RouterIGD, Gateway, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "IGDv1" : "IGDv2"; });

}  // namespace
}  // namespace qc::network::peerxnet::nat
