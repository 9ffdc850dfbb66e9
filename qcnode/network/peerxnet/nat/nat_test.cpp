/*
 * Tests port mapping from the search for a router to the requests made to it, mostly without a
 * network or real waiting. A fake finder hands out root devices and fake routers, each router
 * keeps a mapping table and a log of calls, and a shared fake clock stamps those calls and records
 * each wait. The tests drive the gateway code through these and then compare the log, the table
 * and the waits with what they expect. Only the root description tests use real sockets, with a
 * small HTTP server on loopback that drops its first connections.
 */
#include "network/peerxnet/nat/nat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "network/peerxnet/nat/upnp.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::network::peerxnet::nat {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const char* const kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const kIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char* const kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Time that moves only when someone sleeps or the test advances it.
struct FakeClock final : Clock {
  std::mutex mu;
  TimePoint t{};
  // Each wait asked for, in order, so a test can compare the exact waits and not just the time
  // that passed.
  std::vector<std::chrono::steady_clock::duration> sleeps;
  TimePoint Now() override {
    std::lock_guard<std::mutex> g(mu);
    return t;
  }
  // Returns at once and moves the time by the full wait, so code that sleeps on this clock finds
  // its deadline reached.
  void Sleep(std::chrono::steady_clock::duration d) override {
    std::lock_guard<std::mutex> g(mu);
    sleeps.push_back(d);
    t += d;
  }
  // Moves the time without recording a wait: time that went by on its own.
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> g(mu);
    t += d;
  }
};

// A router's connection service: a mapping table with IGD's conflict rule
// (an external port forwarded elsewhere is refused with 718).
struct FakeRouter final : anyPortClient {
  explicit FakeRouter(std::shared_ptr<FakeClock> c = nullptr) : clock(std::move(c)) {}
  struct Call {
    std::string op;
    TimePoint at;
  };
  // May be null; the calls are then all stamped with the zero time, which is enough for tests that
  // ignore timing.
  std::shared_ptr<FakeClock> clock;
  std::mutex mu;
  std::vector<PortMappingEntry> table;
  // Every request in the order it arrived, refused ones included.
  std::vector<Call> calls;
  bool nat = true;
  bool refuseAll = false;  // refuses every AddPortMapping
  std::string extIP = "203.0.113.7";
  // The port AddAnyPortMapping hands out; it differs from the ports the tests ask for, so a result
  // shows which call made the mapping.
  uint16_t anyPort = 45678;

  // The caller holds mu. The clock takes its own lock inside, and as it never calls back into the
  // router, the two locks are taken in one order only.
  void note(const std::string& op) { calls.push_back({op, clock ? clock->Now() : TimePoint{}}); }
  // Takes no lock and returns a pointer into the table, which a later insertion or removal can
  // make invalid. The protocol must match in case, so an entry filed as "udp" would not be found
  // as "UDP".
  PortMappingEntry* find(uint16_t ext, std::string_view proto) {
    for (auto& e : table)
      if (e.ExternalPort == ext && e.Protocol == proto) return &e;
    return nullptr;
  }
  // Called with mu held. A taken port is refused when its internal client or port differs; the
  // same client and port overwrite the entry in place, whatever its description.
  Error add(uint16_t ext, std::string_view proto, uint16_t intPort, std::string_view client, std::string_view desc,
            uint32_t lease) {
    if (refuseAll) return Error::Text("UPnP error 718: ConflictInMappingEntry");
    if (auto* e = find(ext, proto)) {
      if (e->InternalClient != client || e->InternalPort != intPort)
        return Error::Text("UPnP error 718: ConflictInMappingEntry");
      *e = {"", ext, std::string(proto), intPort, std::string(client), true, std::string(desc), lease};
      return {};
    }
    table.push_back({"", ext, std::string(proto), intPort, std::string(client), true, std::string(desc), lease});
    return {};
  }

  Error AddPortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol, uint16_t intPort,
                       std::string_view intClient, bool enabled, std::string_view desc, uint32_t lease) override {
    std::lock_guard<std::mutex> g(mu);
    note("AddPortMapping");
    // The tests expect mappings open to any remote host and enabled, so both are checked at each
    // call.
    EXPECT_EQ(remoteHost, "");
    EXPECT_TRUE(enabled);
    return add(extPort, protocol, intPort, intClient, desc, lease);
  }
  // The requested port is ignored and there is no conflict check: the router picks the port. The
  // refuseAll switch has no effect here, so this call can succeed after a refused AddPortMapping.
  Result<uint16_t> AddAnyPortMapping(std::string_view remoteHost, uint16_t, std::string_view protocol,
                                     uint16_t intPort, std::string_view intClient, bool, std::string_view desc,
                                     uint32_t lease) override {
    std::lock_guard<std::mutex> g(mu);
    note("AddAnyPortMapping");
    EXPECT_EQ(remoteHost, "");
    table.push_back({"", anyPort, std::string(protocol), intPort, std::string(intClient), true, std::string(desc), lease});
    return anyPort;
  }
  Error DeletePortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol) override {
    std::lock_guard<std::mutex> g(mu);
    note("DeletePortMapping");
    EXPECT_EQ(remoteHost, "");
    for (auto it = table.begin(); it != table.end(); ++it)
      if (it->ExternalPort == extPort && it->Protocol == protocol) {
        // The erase invalidates the iterator, so the loop is left at once.
        table.erase(it);
        return {};
      }
    return Error::Text("UPnP error 714: NoSuchEntryInArray");
  }
  Result<std::string> GetExternalIPAddress() override {
    std::lock_guard<std::mutex> g(mu);
    note("GetExternalIPAddress");
    return extIP;
  }
  Result<PortMappingEntry> GetGenericPortMappingEntry(uint16_t index) override {
    std::lock_guard<std::mutex> g(mu);
    note("GetGenericPortMappingEntry");
    // The error past the last row is how a listing learns that it is done. A table of n rows
    // therefore costs n + 1 calls, which the expected call lists count on.
    if (index >= table.size()) return Error::Text("UPnP error 713: SpecifiedArrayIndexInvalid");
    return table[index];
  }
  Result<NATRSIPStatus> GetNATRSIPStatus() override {
    std::lock_guard<std::mutex> g(mu);
    note("GetNATRSIPStatus");
    return NATRSIPStatus{false, nat};
  }
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.op);
    return out;
  }
};

Result<std::vector<ifaceAddr>> lanIfaces() {
  return std::vector<ifaceAddr>{{{127, 0, 0, 1}, {255, 0, 0, 0}},
                                {{10, 9, 0, 5}, {255, 255, 0, 0}},
                                {{192, 168, 1, 10}, {255, 255, 255, 0}}};
}

// The host in the first URL is what the local address is matched against.
const rootDevice kRouterDev{"http://192.168.1.1:5000/rootDesc.xml", {{kIP1, "http://192.168.1.1:5000/ctl/IPConn"}}};

// ---- service kinds

TEST(NatServiceKind, TableOfBothSearches) {
  const char* v1 = searchedDeviceURNs[0];
  const char* v2 = searchedDeviceURNs[1];
  // The same service can be accepted under one device type and refused under the other:
  // WANIPConnection:2 has a name only with the second.
  struct Case {
    const char* device;
    const char* service;
    std::string want;
  } cases[] = {
      {v1, kIP1, "IGDv1-IP1"}, {v1, kPPP1, "IGDv1-PPP1"}, {v1, kIP2, ""},
      {v2, kIP1, "IGDv2-IP1"}, {v2, kIP2, "IGDv2-IP2"},   {v2, kPPP1, "IGDv2-PPP1"},
      {v2, "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceKind(c.device, c.service), c.want) << c.device << " " << c.service;
  // The cases above take their device types from the same array as the code, so a misspelt one
  // would pass them; the literal texts here would catch it.
  EXPECT_EQ(std::string(v1), "urn:schemas-upnp-org:device:WANConnectionDevice:1");
  EXPECT_EQ(std::string(v2), "urn:schemas-upnp-org:device:WANConnectionDevice:2");
}

// ---- discovery

// Root devices per search; a held search answers only once released, so the
// other one is certainly first.
struct FakeFinder final : upnpFinder {
  std::map<std::string, std::vector<rootDevice>> roots;
  std::map<std::string, std::shared_ptr<FakeRouter>> services;  // by control URL
  std::string failing;                                          // a search that errs
  std::string held;                                             // a search that waits for Release
  std::map<std::string, int> missFirst;                         // searches that find nothing before the roots
  std::map<std::string, int> searches;                          // searches made, by device type
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> clientsMade{0};
  std::atomic<int64_t> timeoutMs{0};  // set by both searches' tasks

  Result<std::vector<rootDevice>> DiscoverRoots(std::string_view urn) override {
    if (urn == held) {
      std::unique_lock<std::mutex> g(mu);
      // The condition is tested before waiting as well, so a Release that came earlier is not
      // missed.
      cv.wait(g, [&] { return released; });
    }
    {
      std::lock_guard<std::mutex> g(mu);
      // The count before this search decides. With missFirst at 2, searches 0 and 1 find nothing
      // and the third gets the roots. Counting comes before the failure check, so failing searches
      // are counted too. Both lookups may insert a zero entry, which is why the lock is held.
      const int made = searches[std::string(urn)]++;
      if (made < missFirst[std::string(urn)]) return std::vector<rootDevice>{};
    }
    if (urn == failing) return Error::Text("SSDP search failed");
    auto it = roots.find(std::string(urn));
    return it == roots.end() ? std::vector<rootDevice>{} : it->second;
  }
  std::shared_ptr<upnpClient> NewClient(const rootDevice&, const upnpService& svc,
                                        std::chrono::milliseconds t) override {
    ++clientsMade;
    // Kept so that a test can see which time limit the discovery code passes on.
    timeoutMs = t.count();
    auto it = services.find(svc.ControlURL);
    // A control URL without a fake router gives a null client.
    return it == services.end() ? nullptr : it->second;
  }
  // Lets a held search go on, whether it is waiting already or has yet to arrive.
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(NatDiscovery, FirstAcceptedServiceOfEitherSearchIsUsed) {
  const std::string v1 = searchedDeviceURNs[0], v2 = searchedDeviceURNs[1];
  struct Svc {
    const char* type;
    bool nat;
  };
  struct Case {
    const char* name;
    // The services each search offers; an empty list means that the search finds no device.
    std::vector<Svc> v1Services, v2Services;
    std::string held, failing;
    std::string want;  // String() of the device, empty for none
  } cases[] = {
      {"IGDv1 and IGDv2 offered, IGDv1 answers first", {{kIP1, true}}, {{kIP2, true}}, v2, "", "UPNP IGDv1-IP1"},
      {"IGDv1 and IGDv2 offered, IGDv2 answers first", {{kIP1, true}}, {{kIP2, true}}, v1, "", "UPNP IGDv2-IP2"},
      {"NAT-disabled service passed over", {{kIP1, false}, {kPPP1, true}}, {}, "", "", "UPNP IGDv1-PPP1"},
      {"NAT-disabled IGDv1, the IGDv2 search wins", {{kIP1, false}}, {{kIP1, true}}, "", "", "UPNP IGDv2-IP1"},
      {"service type of the other search passed over", {{kIP2, true}}, {{kPPP1, true}}, "", "", "UPNP IGDv2-PPP1"},
      {"unknown service types passed over",
       {{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", true}, {kIP1, true}}, {}, "", "", "UPNP IGDv1-IP1"},
      {"every service NAT-disabled", {{kIP1, false}}, {{kIP2, false}}, "", "", ""},
      {"a failing search posts none", {{kIP1, true}}, {}, "", v1, ""},
      {"nothing answers", {}, {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto finder = std::make_shared<FakeFinder>();
    // Only the two cases in which both searches could succeed hold one back. In the others at most
    // one search has an acceptable service, so the result does not depend on which answers first.
    finder->held = c.held;
    finder->failing = c.failing;
    // Counts services across both calls of fill, so each control URL is unique. If it restarted,
    // the second search's routers would replace those of the first in the services map.
    int n = 0;
    auto fill = [&](const std::string& urn, const std::vector<Svc>& svcs) {
      // No root is filed at all, which is different from a root without services.
      if (svcs.empty()) return;
      rootDevice root{"http://192.168.1.1:5000/" + std::to_string(n) + ".xml", {}};
      for (const Svc& s : svcs) {
        const std::string url = "http://192.168.1.1:5000/ctl/" + std::to_string(n++);
        root.Services.push_back({s.type, url});
        auto r = std::make_shared<FakeRouter>();
        r->nat = s.nat;
        finder->services[url] = r;
      }
      finder->roots[urn].push_back(root);
    };
    fill(v1, c.v1Services);
    fill(v2, c.v2Services);
    auto dev = discoverWith(finder, std::make_shared<FakeClock>(), lanIfaces);
    // The result is already in, but a held search is still waiting; without this its task would
    // never end.
    finder->Release();
    if (c.want.empty()) {
      EXPECT_EQ(dev, nullptr);
    } else {
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(dev->String(), c.want);
      // Clients have to be made with the package's own request limit. It is checked only where a
      // device was found, as otherwise there may have been no client.
      EXPECT_EQ(std::chrono::milliseconds(finder->timeoutMs.load()), soapRequestTimeout);
    }
  }
}

// A router's HTTP server on loopback that serves its root description, but
// closes the first `dropFirst` connections after their request without an
// answer (as a router under load did).
class DescriptionServer {
 public:
  // The connection service lies three devices deep, as in a real gateway. There is no base URL and
  // the control URL is a path, so the client has to build the full address from the one it
  // fetched.
  static constexpr const char* kDescription =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device></deviceList>"
      "</device></root>";

  // The port is left at 0 in the address, so the system picks a free one and getsockname reads it
  // back. Listening starts before the port is published, so a client that connects before the
  // thread runs just waits in the queue. On a failure the port stays 0 and no thread is started,
  // which the test checks for.
  explicit DescriptionServer(int dropFirst) : dropFirst_(dropFirst) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DescriptionServer() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // socket closed. Closed earlier, its number could be reused while the thread still polls it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 50 ms even without a client, so that the stop flag is noticed.
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[1024];
      // The request can arrive in pieces, so it is read up to the blank line that ends the header.
      // Closing with unread input could also reset the connection and lose an answer already sent.
      // The five second limit keeps a silent client from blocking the destructor for good.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) != 1) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The value before the addition is compared. With dropFirst_ at 1, the first connection sees
      // 0 and is closed without an answer, and the second sees 1 and is served.
      if (connections_.fetch_add(1) >= dropFirst_) {
        const std::string body = kDescription;
        // The length and the close header tell the client where the body ends. The send below
        // suppresses SIGPIPE, so a client that has gone away cannot end the test process.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int dropFirst_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A root description whose fetch fails is fetched again, up to the bound;
// the failed tries (one line, then counted) and a device given up are told
// in the log.
TEST(NatRootDescription, AFailedFetchIsTriedAgainUpToTheBound) {
  const struct {
    int dropped;  // connections the router closes before it answers
    bool found;
    std::vector<std::string> logged;
  } cases[] = {
      {0, true, {}},
      {1, true, {"fetch 1 of 3 of the root description", "came at try 2 of 3"}},
      {rootDescriptionTries - 1, true, {"fetch 1 of 3 of the root description", "came at try 3 of 3", "(2 in all)"}},
      {rootDescriptionTries, false, {"fetch 1 of 3 of the root description", "could not be fetched in 3 tries",
                                     "(2 in all)"}},
  };
  // The expected lines contain "of 3" as plain text; this stops the test with a clear reason
  // should the bound change.
  ASSERT_EQ(rootDescriptionTries, 3) << "the cases' lines name three tries";
  for (const auto& c : cases) {
    SCOPED_TRACE("dropped " + std::to_string(c.dropped));
    // The counts live for the whole process, so without a reset a line told in one case would only
    // be counted in the next and not printed.
    util::clog::ResetCountedLines();
    auto log = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(log);
    DescriptionServer router(c.dropped);
    ASSERT_NE(router.Port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(router.Port()) + "/rootDesc.xml";
    // The pauses between tries are real here, since the fetch sleeps on the thread and not on a
    // clock it is given.
    auto root = fetchRootDevice(url);
    // Writes out the pending counts while the log is still attached. With two or three dropped
    // connections, the first failure prints the retry line and the second is only counted, which
    // gives "(2 in all)". A third failure prints the line for giving up instead.
    util::clog::FlushCountedLines(true);
    util::clog::SetLoggerRuntime(nullptr);
    // One connection for each try: 0, 1, 2 and 3 drops give 1, 2, 3 and 3 connections, the last
    // held down by the bound.
    EXPECT_EQ(router.Connections(), std::min(c.dropped + 1, rootDescriptionTries));
    for (const std::string& line : c.logged) EXPECT_TRUE(log->Has(line)) << line;
    if (c.dropped == 0) {
      // The message is built only when the check fails, so front() is not called on an empty list.
      EXPECT_TRUE(log->lines.empty()) << log->lines.front();
    }
    if (!c.found) {
      ASSERT_FALSE(root.ok());
      EXPECT_NE(root.error().text().find("could not be fetched in 3 tries"), std::string::npos) << root.error().text();
      // There is no root to look at after a failure.
      continue;
    }
    ASSERT_TRUE(root.ok()) << root.error().text();
    // The description names no base, so the address it was fetched from takes that place.
    EXPECT_EQ(root->URLBase, url);
    ASSERT_EQ(root->Services.size(), 1u);
    EXPECT_EQ(root->Services[0].ServiceType, kIP1);
    EXPECT_EQ(root->Services[0].ControlURL, "http://127.0.0.1:" + std::to_string(router.Port()) + "/ctl/IPConn");
  }
}

// A search that finds nothing (the router's answer came too late) or fails
// is made again, up to the bound, each time logged.
TEST(NatDiscovery, ASearchThatFindsNothingIsMadeAgainUpToTheBound) {
  const std::string v1 = searchedDeviceURNs[0];
  ASSERT_EQ(searchTries, 3) << "the cases' lines name three tries";
  const struct {
    int missed;  // searches that find nothing before the router answers
    bool failing;
    // Searches expected in all, counting the one that succeeds.
    int searches;
    std::vector<std::string> logged;
  } cases[] = {
      {0, false, 1, {}},
      {1, false, 2, {"search 1 of 3 for " + v1 + " found no device; searching again"}},
      {searchTries - 1, false, 3, {"search 2 of 3 for " + v1 + " found no device; searching again"}},
      {searchTries, false, 3, {"no device answered the search for " + v1 + " in 3 tries (the last one found no device)"}},
      {0, true, 3, {"search 1 of 3 for " + v1 + " failed: SSDP search failed; searching again",
                    "no device answered the search for " + v1 + " in 3 tries (the last one failed: SSDP search failed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.missed) + (c.failing ? " failing" : ""));
    FakeFinder finder;
    finder.roots[v1] = {kRouterDev};
    finder.services[kRouterDev.Services[0].ControlURL] = std::make_shared<FakeRouter>();
    // Set for one device type only, the one searched here, so the count below belongs to that
    // search alone.
    finder.missFirst[v1] = c.missed;
    if (c.failing) finder.failing = v1;
    auto log = std::make_shared<util::clog::testing::LogLines>();
    util::clog::SetLoggerRuntime(log);
    auto dev = discover(finder, v1, std::make_shared<FakeClock>(), lanIfaces);
    util::clog::SetLoggerRuntime(nullptr);
    EXPECT_EQ(finder.searches[v1], c.searches);
    // With two misses the third search succeeds: 3 searches and 2 lines. With three misses there
    // are also 3 searches but 3 lines, as giving up adds one.
    const bool found = c.missed < searchTries && !c.failing;
    EXPECT_EQ(dev != nullptr, found);
    // A line for each search made again, and one for a search given up.
    EXPECT_EQ(log->lines.size(), static_cast<size_t>(found ? c.searches - 1 : c.searches));
    for (const std::string& line : c.logged) EXPECT_TRUE(log->Has(line)) << line;
  }
}

TEST(NatAutodisc, DiscoversOnceAndNamesTheMissingRouter) {
  std::atomic<int> runs{0};
  // A search that finds nothing, counted by the shared counter.
  autodisc none("UPnP", [&]() -> std::shared_ptr<Interface> {
    ++runs;
    return nullptr;
  });
  // Asking for the name must not start a search; the kind is all that is known so far.
  EXPECT_EQ(none.String(), "UPnP");
  std::vector<std::thread> ts;
  // The four threads ask at the same time, so they meet inside the first search. Each must get its
  // error from that one run.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto ip = none.ExternalIP();
      ASSERT_FALSE(ip.ok());
      EXPECT_EQ(ip.error().text(), "no UPnP router discovered");
    });
  for (auto& t : ts) t.join();
  // Every later operation reports the same error without searching again; the run count of 1 below
  // proves it.
  EXPECT_EQ(none.DeleteMapping("UDP", 1, 1).text(), "no UPnP router discovered");
  EXPECT_EQ(none.AddMapping("UDP", 1, 1, "quarnchain", 0s).error().text(), "no UPnP router discovered");
  EXPECT_EQ(none.GetMappedPorts().error().text(), "no UPnP router discovered");
  EXPECT_EQ(runs.load(), 1);

  auto router = std::make_shared<FakeRouter>();
  autodisc some("UPnP", [&]() -> std::shared_ptr<Interface> {
    ++runs;
    // The counter goes on from the first object, so the 2 at the end stands for a single search by
    // this one too, over three operations and two names.
    return std::make_shared<upnp>(kRouterDev, "IGDv1-IP1", router, std::make_shared<FakeClock>(), lanIfaces);
  });
  EXPECT_EQ(some.String(), "UPnP");  // nothing asked yet
  EXPECT_EQ(*some.ExternalIP(), "203.0.113.7");
  // The name changes only after an operation has found the device.
  EXPECT_EQ(some.String(), "UPNP IGDv1-IP1");
  EXPECT_EQ(*some.AddMapping("udp", 30803, 30803, "quarnchain", 0s), 30803);
  EXPECT_EQ(runs.load(), 2);
}

// ---- rate limit

TEST(NatRateLimit, RequestsToOneDeviceAreAtLeast200msApart) {
  auto clock = std::make_shared<FakeClock>();
  auto router = std::make_shared<FakeRouter>(clock);
  // On the fake clock the requests land at 0, 200, 400 and 900 ms. The third is due at 400 but
  // asked for at 350, so it waits 50. The delete fails because the table is empty, yet it counts
  // as a request all the same.
  upnp dev(kRouterDev, "IGDv1-IP1", router, clock, lanIfaces);

  ASSERT_TRUE(dev.ExternalIP().ok());                            // first request: no wait
  ASSERT_FALSE(dev.DeleteMapping("udp", 30803, 30803).ok());     // back to back: waits 200 ms
  clock->Advance(150ms);                                         // 150 ms pass on their own
  ASSERT_EQ(*dev.AddMapping("UDP", 30803, 30803, "quarnchain", 0s), 30803);  // waits the other 50 ms
  clock->Advance(500ms);
  ASSERT_TRUE(dev.natEnabled());  // more than 200 ms later: no wait

  using D = std::chrono::steady_clock::duration;
  // Exactly two waits: a third would mean a needless delay, and a longer one that time already
  // gone by was not counted.
  EXPECT_EQ(clock->sleeps, (std::vector<D>{200ms, 50ms}));
  TimePoint last{};
  bool first = true;
  int limited = 0;
  for (const auto& c : router->calls) {
    // Skipped altogether, so that a listing does not become the reference point for the request
    // after it.
    if (c.op == "GetGenericPortMappingEntry") continue;  // the listing is not rate limited
    if (!first) {
      EXPECT_GE(c.at - last, rateLimit) << c.op;
    }
    first = false;
    last = c.at;
    ++limited;
  }
  // The address, the delete, the add and the NAT status. The count makes sure the loop above did
  // compare something.
  EXPECT_EQ(limited, 4);
}

TEST(NatRateLimit, ConcurrentCallersAreSerialisedAndSpaced) {
  auto clock = std::make_shared<FakeClock>();
  auto router = std::make_shared<FakeRouter>(clock);
  upnp dev(kRouterDev, "IGDv1-IP1", router, clock, lanIfaces);
  std::vector<std::thread> ts;
  // Four threads make five requests each, 20 in all. The clock moves only when one of them sleeps,
  // so two requests that slipped through together would carry the same time.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k) EXPECT_TRUE(dev.ExternalIP().ok());
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(router->calls.size(), 20u);
  std::vector<TimePoint> at;
  for (auto& c : router->calls) at.push_back(c.at);
  // The log is filled under the router's lock, so its order is the order of arrival and each
  // neighbouring pair can be compared.
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], rateLimit);
}

// ---- adding mappings

TEST(NatAddMapping, OwnersAreRespected) {
  const std::string me = "192.168.1.10";
  struct Case {
    const char* name;
    std::string service;
    // The router's table at the start. In the cases with a foreign owner just one property differs
    // from ours or more do: another host's address, another internal port of this host, or a
    // different program's description and port.
    std::vector<PortMappingEntry> before;
    bool refuseAll;
    bool wantOk;
    int wantPort;  // -1: a random port in [10000, 65535)
    // The exact calls in order. The listing comes first, with one call more than there are rows,
    // so one row gives two listing calls and two rows give three. A delete is expected only in the
    // case with our own stale mapping.
    std::vector<std::string> wantOps;
    std::vector<PortMappingEntry> kept;  // entries that must still be there, unchanged
  } cases[] = {
      {"free port", "IGDv1-IP1", {}, false, true, 30803,
       {"GetGenericPortMappingEntry", "AddPortMapping"}, {}},
      {"another host's forward is skipped, not deleted", "IGDv1-IP1",
       {{"", 30803, "UDP", 30803, "192.168.1.20", true, "quarnchain", 0}}, false, true, -1,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "AddPortMapping", "AddPortMapping"},
       {{"", 30803, "UDP", 30803, "192.168.1.20", true, "quarnchain", 0}}},
      {"a second node of this host keeps its mapping", "IGDv1-IP1",
       {{"", 30803, "UDP", 30804, me, true, "quarnchain", 0}}, false, true, -1,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "AddPortMapping", "AddPortMapping"},
       {{"", 30803, "UDP", 30804, me, true, "quarnchain", 0}}},
      {"another program's forward to this host is kept", "IGDv1-IP1",
       {{"", 30803, "UDP", 30900, me, true, "game server", 0}}, false, true, -1,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "AddPortMapping", "AddPortMapping"},
       {{"", 30803, "UDP", 30900, me, true, "game server", 0}}},
      {"our own stale mapping is deleted and made again", "IGDv1-IP1",
       {{"", 30803, "UDP", 30803, me, false, "quarnchain", 3600},
        {"", 30803, "TCP", 30803, "192.168.1.20", true, "web", 0}},
       false, true, 30803,
       {"GetGenericPortMappingEntry", "GetGenericPortMappingEntry", "GetGenericPortMappingEntry",
        "DeletePortMapping", "AddPortMapping"},
       {{"", 30803, "TCP", 30803, "192.168.1.20", true, "web", 0}}},
      {"a refused port on IGDv2-IP2 takes the router's port", "IGDv2-IP2", {}, true, true, 45678,
       {"GetGenericPortMappingEntry", "AddPortMapping", "AddAnyPortMapping"}, {}},
      {"a refused port and a refused random port fail", "IGDv1-PPP1", {}, true, false, 0,
       {"GetGenericPortMappingEntry", "AddPortMapping", "AddPortMapping"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto router = std::make_shared<FakeRouter>(clock);
    router->table = c.before;
    router->refuseAll = c.refuseAll;
    upnp dev(kRouterDev, c.service, router, clock, lanIfaces);
    // The protocol is given in lower case while the table uses upper case, so each case also
    // checks that the two are matched up.
    auto port = dev.AddMapping("udp", 30803, 30803, "quarnchain", 0s);
    EXPECT_EQ(router->ops(), c.wantOps);
    // These must survive as they were. The stale case keeps a TCP entry on the same port number,
    // which shows that the protocol is part of what is deleted.
    for (const auto& k : c.kept) {
      auto* e = router->find(k.ExternalPort, k.Protocol);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->InternalClient, k.InternalClient);
      EXPECT_EQ(e->InternalPort, k.InternalPort);
      EXPECT_EQ(e->Description, k.Description);
    }
    if (!c.wantOk) {
      EXPECT_FALSE(port.ok());
      // When the second attempt is refused as well, the router's own error reaches the caller.
      EXPECT_EQ(port.error().text(), "UPnP error 718: ConflictInMappingEntry");
      continue;
    }
    ASSERT_TRUE(port.ok()) << port.error().text();
    if (c.wantPort >= 0) {
      EXPECT_EQ(*port, c.wantPort);
    } else {
      // The port was taken by another owner in each of these cases, so the result has to be a
      // different one from the range of random ports.
      EXPECT_GE(*port, 10000);
      EXPECT_LE(*port, 65534);
      EXPECT_NE(*port, 30803);
    }
    auto* made = router->find(*port, "UDP");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->InternalClient, me);
    EXPECT_EQ(made->InternalPort, 30803);
    EXPECT_EQ(made->Description, "quarnchain");
    // In the stale case the old entry was disabled and had a lease of 3600; enabled with lease 0
    // shows that it was made anew and not left in place.
    EXPECT_TRUE(made->Enabled);
    EXPECT_EQ(made->LeaseDuration, 0u);
  }
}

TEST(NatAddMapping, LeaseAndAddressErrors) {
  auto clock = std::make_shared<FakeClock>();
  auto router = std::make_shared<FakeRouter>(clock);
  upnp dev(kRouterDev, "IGDv1-IP1", router, clock, lanIfaces);
  // The lease has to reach the router in whole seconds, here 600.
  ASSERT_EQ(*dev.AddMapping("tcp", 8080, 80, "web", DefaultMapTimeout), 8080);
  EXPECT_EQ(router->find(8080, "TCP")->LeaseDuration, 600u);

  // This router's address lies in none of the three local nets, so there is no internal client to
  // name in a mapping. The error tells the host without scheme, port or path.
  upnp far({"http://172.20.0.1:5000/rootDesc.xml", {}}, "IGDv1-IP1", router, clock, lanIfaces);
  auto r = far.AddMapping("udp", 30803, 30803, "quarnchain", 0s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "could not find local address in same net as 172.20.0.1");

  // A failure to list the local addresses is passed on with its own text.
  upnp broken(kRouterDev, "IGDv1-IP1", router, clock,
              []() -> Result<std::vector<ifaceAddr>> { return Error::Text("getifaddrs: no memory"); });
  EXPECT_EQ(broken.AddMapping("udp", 30803, 30803, "quarnchain", 0s).error().text(), "getifaddrs: no memory");
  EXPECT_EQ(router->table.size(), 1u);  // neither touched the router
}

// ---- the other operations

TEST(NatOperations, DeleteExternalIPAndListing) {
  auto clock = std::make_shared<FakeClock>();
  auto router = std::make_shared<FakeRouter>(clock);
  // The rows differ in each field that is compared below, so a mixed-up field in the conversion
  // would show.
  router->table = {{"", 30803, "UDP", 30803, "192.168.1.10", true, "quarnchain", 0},
                   {"", 8080, "TCP", 80, "192.168.1.20", false, "web", 600}};
  upnp dev(kRouterDev, "IGDv1-IP1", router, clock, lanIfaces);

  auto ports = dev.GetMappedPorts();
  ASSERT_TRUE(ports.ok());
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ(*ports->Find("UDP", 30803), (MappedPort{"UDP", 30803, 30803, "192.168.1.10", "quarnchain", true}));
  EXPECT_EQ(*ports->Find("TCP", 8080), (MappedPort{"TCP", 8080, 80, "192.168.1.20", "web", false}));
  // The order is that of the key texts, so "TCP:8080" comes before "UDP:30803" although the table
  // had them the other way round.
  EXPECT_EQ(ports->begin()->first, "TCP:8080");

  EXPECT_TRUE(dev.DeleteMapping("udp", 30803, 1).ok());  // upper case; internal port not used
  EXPECT_EQ(router->find(30803, "UDP"), nullptr);
  // The entry is gone by now, and the router's refusal is returned instead of being taken for
  // success.
  EXPECT_EQ(dev.DeleteMapping("udp", 30803, 30803).text(), "UPnP error 714: NoSuchEntryInArray");

  // Both address families are accepted. An empty text, a word and an octet above 255 all give the
  // same error, although the router itself reported success.
  struct IPCase {
    std::string answer;
    bool ok;
  } ips[] = {{"203.0.113.7", true}, {"2001:db8::1", true}, {"", false}, {"not-an-ip", false}, {"1.2.3.256", false}};
  for (const IPCase& c : ips) {
    router->extIP = c.answer;
    auto ip = dev.ExternalIP();
    EXPECT_EQ(ip.ok(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(*ip, c.answer);
    } else {
      EXPECT_EQ(ip.error().text(), "bad IP in response");
    }
  }
}

TEST(NatMappedPortMap, KeysAddAndDelete) {
  MappedPortMap m;
  m.Add({"UDP", 30803, 30803, "192.168.1.10", "quarnchain", true});
  m.Add({"UDP", 30803, 30900, "192.168.1.10", "quarnchain", true});  // same key: replaced
  m.Add({"TCP", 30803, 1, "192.168.1.11", "x", false});
  EXPECT_EQ(MappedPortMap::Key("UDP", 30803), "UDP:30803");
  EXPECT_EQ(m.size(), 2u);
  // The later Add won: the internal port is 30900 and no longer 30803.
  EXPECT_EQ(m.Find("UDP", 30803)->IntPort, 30900);
  // The TCP entry with the same port number has a key of its own and stays, which leaves a size of
  // 1.
  m.Delete("UDP", 30803);
  m.Delete("UDP", 1);  // absent: nothing
  EXPECT_EQ(m.Find("UDP", 30803), nullptr);
  EXPECT_EQ(m.size(), 1u);
}

TEST(NatOwnMappings, DescriptionAddressAndPortMustAllMatch) {
  // A host may have several addresses, and a mapping to either of these counts as its own.
  const std::vector<std::string> ips = {"192.168.1.10", "10.9.0.5"};
  MappedPortMap m;
  m.Add({"UDP", 30803, 30805, "192.168.1.10", "quarnchain", true});  // ours, stale (other external port)
  m.Add({"UDP", 30805, 30805, "10.9.0.5", "quarnchain", true});      // ours, the one just made
  m.Add({"UDP", 30806, 30806, "192.168.1.10", "quarnchain", true});  // a second node of this host
  m.Add({"UDP", 30807, 30805, "192.168.1.20", "quarnchain", true});  // another host
  m.Add({"UDP", 30808, 30805, "192.168.1.10", "quarnchain2", true}); // another program
  m.Add({"TCP", 30809, 30805, "192.168.1.10", "quarnchain", true});  // another protocol
  // Ours are the entries at 30803 and 30805; the second is the one to keep, so only 30803 is
  // stale. The lower case protocol must still match.
  auto stale = OwnStaleMappings(m, "udp", "quarnchain", ips, 30805, 30805);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].ExtPort, 30803);
  // With 0 no port is kept, so both of our entries come back.
  EXPECT_EQ(OwnStaleMappings(m, "UDP", "quarnchain", ips, 30805, 0).size(), 2u);
  // Without a local address nothing can be shown to be ours, so nothing is offered for removal.
  EXPECT_TRUE(OwnStaleMappings(m, "UDP", "quarnchain", {}, 30805, 0).empty());
  // The same entry is ours for the node at internal port 30806 and foreign for the one at 30805,
  // so two nodes on one host leave each other's mappings alone.
  EXPECT_TRUE(IsOwnMapping(*m.Find("UDP", 30806), "UDP", "quarnchain", ips, 30806));
  EXPECT_FALSE(IsOwnMapping(*m.Find("UDP", 30806), "UDP", "quarnchain", ips, 30805));
}

}  // namespace
}  // namespace qc::network::peerxnet::nat
