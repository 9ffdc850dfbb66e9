/*
 * Finds a router's port-mapping service over UPnP and drives it as an `Interface`. Discovery runs
 * one search thread per device URN; each walks the devices that answered, wraps every service it
 * recognises in a `upnp` and keeps the first that reports NAT enabled. From then on a mapping
 * request works out this machine's address on the router's network, clears an older mapping of its
 * own, asks for the wanted port and falls back to another one if refused. Requests that go through
 * `withRateLimit` share one mutex and one timestamp per device, so they run one at a time and
 * spaced apart.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "network/peerxnet/nat/upnp.h"
#include "network/peerxnet/util/chan.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::nat {

using qc::util::strfmt::Sprintf;

namespace {

class systemClock final : public Clock {
 public:
  // The steady clock never jumps when the wall time is changed, so the gaps measured by the rate
  // limit stay true.
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

std::string toUpper(std::string_view s) {
  std::string out(s);
  // Going through unsigned char matters: `std::toupper` is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The host of "scheme://host[:port]/path".
std::string urlHost(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  // A bracketed IPv6 host is cut at its closing bracket, brackets kept, because its own colons
  // would otherwise be taken for the port separator. Without brackets, "router:5000/x" gives
  // "router".
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return std::string(rest.substr(0, rest.find_first_of(":/?")));
}

bool parsesAsIP(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

// Clamps instead of casting, since a negative or very large count would wrap to an unrelated
// lease. Zero and below give 0.
uint32_t leaseSeconds(std::chrono::seconds lifetime) {
  const auto s = lifetime.count();
  if (s <= 0) return 0;
  return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(s);
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<systemClock>();
  return c;
}

Result<std::vector<ifaceAddr>> systemIfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::Text(Sprintf("getifaddrs: %s", std::strerror(errno)));
  std::vector<ifaceAddr> out;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null `ifa_addr`, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    // `sin_addr` is in network byte order, so its bytes in memory already run in dotted order on
    // any host.
    const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    const auto* m =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
    out.push_back({Bytes(a, a + 4), Bytes(m, m + 4)});
  }
  ::freeifaddrs(list);
  return out;
}

// ---- upnp

upnp::upnp(rootDevice dev, std::string service, std::shared_ptr<upnpClient> client, std::shared_ptr<Clock> clock,
           ifaceLister ifaces)
    : dev_(std::move(dev)),
      service_(std::move(service)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      ifaces_(std::move(ifaces)) {}

template <class F>
auto upnp::withRateLimit(F&& req) -> decltype(req()) {
  std::lock_guard<std::mutex> g(mu_);
  if (lastReqTime_) {
    const auto since = clock_->Now() - *lastReqTime_;
    // With a limit of 200 ms and a last request that ended 150 ms ago, this sleeps 50 ms. The
    // first request has no timestamp and goes straight out.
    if (since < rateLimit) clock_->Sleep(rateLimit - since);
  }
  auto r = req();
  // Stamped after the request returns, so the pause counts from its end and a slow request does
  // not use it up. Failed requests count too.
  lastReqTime_ = clock_->Now();
  return r;
}

Result<std::string> upnp::internalAddress() {
  const std::string host = urlHost(dev_.URLBase);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing one socket type keeps the resolver from listing the same address once per type; only
  // the first result is used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Error::Text(Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr);
  const Bytes devIP(p, p + 4);
  ::freeaddrinfo(res);

  auto addrs = ifaces_();
  if (!addrs.ok()) return addrs.error();
  for (const ifaceAddr& a : *addrs) {
    if (a.IP.size() != 4 || a.Mask.size() != 4) continue;
    bool same = true;
    // Two addresses share a network when they agree in the bits the mask keeps. With a mask byte
    // of 240, 37 and 45 both give 32 and match, while 50 gives 48 and does not. The first matching
    // interface wins.
    for (size_t i = 0; i < 4 && same; ++i) same = (a.IP[i] & a.Mask[i]) == (devIP[i] & a.Mask[i]);
    if (same) return Sprintf("%d.%d.%d.%d", a.IP[0], a.IP[1], a.IP[2], a.IP[3]);
  }
  return Error::Text(Sprintf("could not find local address in same net as %v",
                             Sprintf("%d.%d.%d.%d", devIP[0], devIP[1], devIP[2], devIP[3])));
}

Result<uint16_t> upnp::AddMapping(std::string_view protocol, uint16_t extport, uint16_t intport,
                                  std::string_view desc, std::chrono::seconds lifetime) {
  auto ip = internalAddress();
  if (!ip.ok()) return ip.error();
  const std::string proto = toUpper(protocol);
  const uint32_t lease = leaseSeconds(lifetime);

  // A mapping of the external port is removed first only when it is our own
  // (our description, our address and internal port); a forward to another
  // host or another program stays, and the router's refusal below makes us
  // ask for another port.
  if (auto table = GetMappedPorts(); table.ok()) {
    // `old` points into `table`, so it is used only inside this block.
    const MappedPort* old = table->Find(proto, extport);
    if (old && IsOwnMapping(*old, proto, desc, {*ip}, intport))
      (void)withRateLimit([&] { return client_->DeletePortMapping("", extport, proto); });
  }

  Error err = withRateLimit([&] { return client_->AddPortMapping("", extport, proto, intport, *ip, true, desc, lease); });
  // Any error, not just a port conflict, leads to the fallback, so callers must use the returned
  // port rather than the one they asked for.
  if (!err) return extport;
  return addAnyPortMapping(proto, extport, intport, *ip, desc, lease);
}

Result<uint16_t> upnp::addAnyPortMapping(const std::string& protocol, uint16_t extport, uint16_t intport,
                                         const std::string& intClient, std::string_view desc, uint32_t lease) {
  if (service_ == "IGDv2-IP2") {
    // The cast finds out whether this client offers the extra request; if it does not, the random
    // port below is used.
    if (auto* any = dynamic_cast<anyPortClient*>(client_.get()))
      return withRateLimit(
          [&] { return any->AddAnyPortMapping("", extport, protocol, intport, intClient, true, desc, lease); });
  }
  // The generator is seeded and advanced inside the lambda, so `mu_` guards `rand_` as well. One
  // random port is tried, and its error goes back to the caller.
  return withRateLimit([&]() -> Result<uint16_t> {
    if (!rand_)
      rand_.emplace(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()));
    // A remainder of 0 gives 10000 and the largest, 55534, gives 65534, so the sum fits in 16
    // bits.
    const auto port = static_cast<uint16_t>(randPortBase + (*rand_)() % randPortSpan);
    Error err = client_->AddPortMapping("", port, protocol, intport, intClient, true, desc, lease);
    if (err) return err;
    return port;
  });
}

Error upnp::DeleteMapping(std::string_view protocol, uint16_t extport, uint16_t /*intport*/) {
  const std::string proto = toUpper(protocol);
  return withRateLimit([&] { return client_->DeletePortMapping("", extport, proto); });
}

Result<std::string> upnp::ExternalIP() {
  auto r = withRateLimit([&] { return client_->GetExternalIPAddress(); });
  if (!r.ok()) return r.error();
  // The reply is text from the router, so it is passed on only if it parses as IPv4 or IPv6.
  if (!parsesAsIP(*r)) return Error::Text("bad IP in response");
  return r;
}

Result<MappedPortMap> upnp::GetMappedPorts() {
  MappedPortMap out;
  // The counter is wider than the index: a 16-bit one would wrap from 65535 to 0 and the condition
  // would always hold. Normally the first error ends the walk, and the entries read so far are
  // returned as a success.
  for (uint32_t i = 0; i <= std::numeric_limits<uint16_t>::max(); ++i) {
    auto e = client_->GetGenericPortMappingEntry(static_cast<uint16_t>(i));
    if (!e.ok()) break;
    out.Add({e->Protocol, e->ExternalPort, e->InternalPort, e->InternalClient, e->Description, e->Enabled});
  }
  return out;
}

bool upnp::natEnabled() {
  auto s = withRateLimit([&] { return client_->GetNATRSIPStatus(); });
  return s.ok() && s->NATEnabled;
}

// ---- discovery

std::shared_ptr<Interface> discover(upnpFinder& finder, std::string_view urn, const std::shared_ptr<Clock>& clock,
                                    const ifaceLister& ifaces) {
  auto roots = finder.DiscoverRoots(urn);
  // `attempt` counts searches already made. With three tries, failures at 1 and 2 search again and
  // a failure at 3 gives up. An empty answer is treated like an error.
  for (int attempt = 1; !roots.ok() || roots->empty(); ++attempt) {
    const std::string what = roots.ok() ? std::string("found no device") : "failed: " + roots.error().text();
    if (attempt >= searchTries) {
      qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, qc::util::clog::L_NORMAL_INFO, false,
                         "UPnP: no device answered the search for %s in %d tries (the last one %s)\n",
                         std::string(urn), searchTries, what);
      return nullptr;
    }
    qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, qc::util::clog::L_NORMAL_INFO, false,
                       "UPnP: search %d of %d for %s %s; searching again\n", attempt, searchTries, std::string(urn),
                       what);
    roots = finder.DiscoverRoots(urn);
  }
  for (const rootDevice& root : *roots) {
    for (const upnpService& svc : root.Services) {
      const std::string kind = serviceKind(urn, svc.ServiceType);
      if (kind.empty()) continue;
      auto client = finder.NewClient(root, svc, soapRequestTimeout);
      if (!client) continue;
      auto dev = std::make_shared<upnp>(root, kind, std::move(client), clock, ifaces);
      // A service that fails this check is dropped along with its client, and the walk goes on to
      // the next one.
      if (dev->natEnabled()) return dev;
    }
  }
  return nullptr;
}

std::shared_ptr<Interface> discoverWith(std::shared_ptr<upnpFinder> finder, std::shared_ptr<Clock> clock,
                                        ifaceLister ifaces) {
  // Room for both results, so the slower search never blocks on a result
  // nobody takes any more.
  auto found = std::make_shared<peerxnet::util::Chan<std::shared_ptr<Interface>>>(2);
  // The threads are detached and may outlive this call, so they capture shared pointers and copies
  // by value, never references to the locals.
  for (const char* urn : searchedDeviceURNs)
    std::thread([finder, clock, ifaces, found, urn] { found->TrySend(discover(*finder, urn, clock, ifaces)); })
        .detach();
  // Every search posts exactly one result, null when it found nothing, so this receives at most as
  // many as were sent. A null from one search means waiting for the other.
  for (size_t i = 0; i < std::size(searchedDeviceURNs); ++i) {
    auto dev = found->Recv();
    if (dev && *dev) return *dev;
  }
  return nullptr;
}

std::shared_ptr<Interface> discoverUPnP() { return discoverWith(miniupnpcFinder(), SystemClock(), systemIfaceAddrs); }

}  // namespace qc::network::peerxnet::nat
