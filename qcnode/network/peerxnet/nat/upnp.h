// The package's devices and the parts they are built from: the IGD service
// client (`upnpClient`), the search for root devices (`upnpFinder`), one
// device (`upnp`) and the lazily discovered device (`autodisc`). The real
// client and finder sit on libminiupnpc (miniupnpc.cpp); tests give fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "network/peerxnet/nat/nat.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::nat {

using types::Bytes;

// Time between two requests to one device, and the time each SOAP request
// may take.
inline constexpr std::chrono::milliseconds rateLimit{200};
inline constexpr std::chrono::seconds soapRequestTimeout{3};
// Random external ports are drawn from [randPortBase, randPortBase + randPortSpan).
inline constexpr uint16_t randPortBase = 10000;
inline constexpr uint32_t randPortSpan = 55535;

// An entry of the router's mapping table as the service reports it.
struct PortMappingEntry {
  std::string RemoteHost;
  uint16_t ExternalPort = 0;
  std::string Protocol;
  uint16_t InternalPort = 0;
  std::string InternalClient;
  bool Enabled = false;
  std::string Description;
  uint32_t LeaseDuration = 0;
};

struct NATRSIPStatus {
  bool RSIPAvailable = false;
  bool NATEnabled = false;
};

// The requests the package makes of an IGD connection service.
class upnpClient {
 public:
  virtual ~upnpClient() = default;
  virtual Error AddPortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol,
                               uint16_t intPort, std::string_view intClient, bool enabled, std::string_view desc,
                               uint32_t leaseSeconds) = 0;
  virtual Error DeletePortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol) = 0;
  virtual Result<std::string> GetExternalIPAddress() = 0;
  virtual Result<PortMappingEntry> GetGenericPortMappingEntry(uint16_t index) = 0;
  virtual Result<NATRSIPStatus> GetNATRSIPStatus() = 0;
};

// A WANIPConnection:2 service, which can pick a free external port itself.
class anyPortClient : public upnpClient {
 public:
  // Returns the external port the router reserved.
  virtual Result<uint16_t> AddAnyPortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol,
                                             uint16_t intPort, std::string_view intClient, bool enabled,
                                             std::string_view desc, uint32_t leaseSeconds) = 0;
};

// A connection service inside a root device.
struct upnpService {
  std::string ServiceType;
  std::string ControlURL;
};

// A root device found by a search: its base address and the services of all
// devices inside it, in the order of its description.
struct rootDevice {
  std::string URLBase;  // "http://host:port/..."
  std::vector<upnpService> Services;
};

// The UPnP facility: the SSDP search and the making of service clients.
class upnpFinder {
 public:
  virtual ~upnpFinder() = default;
  // Root devices that answer a search for the device type `urn`.
  virtual Result<std::vector<rootDevice>> DiscoverRoots(std::string_view urn) = 0;
  // A client of `svc` (whose type is one the package knows); an
  // anyPortClient for "urn:schemas-upnp-org:service:WANIPConnection:2".
  virtual std::shared_ptr<upnpClient> NewClient(const rootDevice& dev, const upnpService& svc,
                                                std::chrono::milliseconds timeout) = 0;
};

// The time source of the rate limit.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::steady_clock::duration d) = 0;
};
std::shared_ptr<Clock> SystemClock();

// An IPv4 interface address with its netmask (4 bytes each).
struct ifaceAddr {
  Bytes IP;
  Bytes Mask;
};
using ifaceLister = std::function<Result<std::vector<ifaceAddr>>()>;
// The machine's IPv4 interface addresses in the order the system lists them.
Result<std::vector<ifaceAddr>> systemIfaceAddrs();

// One IGD connection service.
class upnp final : public Interface {
 public:
  upnp(rootDevice dev, std::string service, std::shared_ptr<upnpClient> client,
       std::shared_ptr<Clock> clock = SystemClock(), ifaceLister ifaces = systemIfaceAddrs);

  Result<uint16_t> AddMapping(std::string_view protocol, uint16_t extport, uint16_t intport, std::string_view desc,
                              std::chrono::seconds lifetime) override;
  Error DeleteMapping(std::string_view protocol, uint16_t extport, uint16_t intport) override;
  Result<std::string> ExternalIP() override;
  Result<MappedPortMap> GetMappedPorts() override;
  std::string String() override { return "UPNP " + service_; }

  // True when the service reports NAT enabled (an error counts as false).
  bool natEnabled();
  // This machine's address in the device's network.
  Result<std::string> internalAddress();

  const std::string& service() const { return service_; }

 private:
  // Runs `req` under mu_, at least rateLimit after the previous request.
  template <class F>
  auto withRateLimit(F&& req) -> decltype(req());
  Result<uint16_t> addAnyPortMapping(const std::string& protocol, uint16_t extport, uint16_t intport,
                                     const std::string& intClient, std::string_view desc, uint32_t lease);

  rootDevice dev_;
  std::string service_;
  std::shared_ptr<upnpClient> client_;
  std::shared_ptr<Clock> clock_;
  ifaceLister ifaces_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastReqTime_;
  std::optional<std::mt19937_64> rand_;
};

// A device discovered on first use.
class autodisc final : public Interface {
 public:
  autodisc(std::string what, std::function<std::shared_ptr<Interface>()> doit)
      : what_(std::move(what)), doit_(std::move(doit)) {}

  Result<uint16_t> AddMapping(std::string_view protocol, uint16_t extport, uint16_t intport, std::string_view desc,
                              std::chrono::seconds lifetime) override;
  Error DeleteMapping(std::string_view protocol, uint16_t extport, uint16_t intport) override;
  Result<std::string> ExternalIP() override;
  Result<MappedPortMap> GetMappedPorts() override;
  std::string String() override;

 private:
  // The found device after discovery, or the error naming `what`.
  Result<std::shared_ptr<Interface>> wait();

  std::string what_;
  std::function<std::shared_ptr<Interface>()> doit_;
  std::once_flag once_;
  std::mutex mu_;
  std::shared_ptr<Interface> found_;
};

// The kind name of a service type found by a search for `deviceURN`, or
// empty when that search does not take it.
std::string serviceKind(std::string_view deviceURN, std::string_view serviceType);
// The device URNs searched, IGDv1 first.
extern const char* const searchedDeviceURNs[2];

// One search: the first accepted service of the devices answering `urn`.
// A search that finds no device (or fails) is made again, up to
// searchTries in all: a router answers a search after a random delay of up
// to the search's wait (UPnP's MX), and on a loaded machine its answer can
// come just too late. Each search again and a search given up are logged.
inline constexpr int searchTries = 3;
std::shared_ptr<Interface> discover(upnpFinder& finder, std::string_view urn, const std::shared_ptr<Clock>& clock,
                                    const ifaceLister& ifaces);
// Both searches at once; the first device posted wins.
std::shared_ptr<Interface> discoverWith(std::shared_ptr<upnpFinder> finder, std::shared_ptr<Clock> clock,
                                        ifaceLister ifaces);
// Discovery over libminiupnpc.
std::shared_ptr<upnpFinder> miniupnpcFinder();
// The root device described at `descURL` (a search's answer), over
// libminiupnpc's HTTP fetch. A fetch that fails (a router under load can
// close the connection before it answers) is tried again, up to
// rootDescriptionTries in all, rootDescriptionRetryPause apart; a later
// try's success, each failed try and the device given up are logged.
inline constexpr int rootDescriptionTries = 3;
inline constexpr std::chrono::milliseconds rootDescriptionRetryPause{250};
Result<rootDevice> fetchRootDevice(const std::string& descURL, unsigned scopeId = 0);
std::shared_ptr<Interface> discoverUPnP();

}  // namespace qc::network::peerxnet::nat
