// Gateway port mapping over UPnP IGD (versions 1 and 2).
//
// A node behind a home router asks the router to forward a public UDP port to
// it. `UPnP()` gives a device that is discovered on its first use (SSDP
// search for IGDv1 and IGDv2 connection devices, the first service that
// reports NAT enabled wins); every operation fails with "no UPnP router
// discovered" when none answered. Requests to one device are serialised and
// at least 200 ms apart.
//
// Mappings are told apart by their owner: a mapping is ours only when its
// description is ours and it forwards to our internal address and port.
// `AddMapping` never removes a forward to another host or port; when the
// requested external port is taken it asks for another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::network::peerxnet::nat {

// Lease the package proposes for mappings that should expire by themselves.
// The node asks for lease 0 (no expiry) and removes its mapping at clean-up.
inline constexpr std::chrono::seconds DefaultMapTimeout{600};

// One port mapping of the router's table.
struct MappedPort {
  std::string Protocol;  // "UDP" or "TCP"
  uint16_t ExtPort = 0;
  uint16_t IntPort = 0;
  std::string IntIP;  // internal client address text
  std::string Desc;
  bool Enabled = false;
  bool operator==(const MappedPort&) const = default;
};

// The router's mappings keyed "%s:%d" (protocol, external port).
class MappedPortMap {
 public:
  static std::string Key(std::string_view protocol, uint16_t extPort);
  // Files a port under its key (replacing an entry of the same key).
  void Add(const MappedPort& p);
  // Removes the entry of a protocol and external port, if any.
  void Delete(std::string_view protocol, uint16_t extPort);
  // The entry of a protocol and external port, or null.
  const MappedPort* Find(std::string_view protocol, uint16_t extPort) const;
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, MappedPort> m_;
};

// A port-mapping device.
class Interface {
 public:
  virtual ~Interface() = default;
  // Maps `extport` of `protocol` to `intport` of this machine; returns the
  // external port actually mapped (which differs when the router refused the
  // requested one). `lifetime` is the lease in whole seconds, 0 for none.
  virtual Result<uint16_t> AddMapping(std::string_view protocol, uint16_t extport, uint16_t intport,
                                      std::string_view desc, std::chrono::seconds lifetime) = 0;
  // Removes the mapping of `extport` (`intport` is not used by the router).
  virtual Error DeleteMapping(std::string_view protocol, uint16_t extport, uint16_t intport) = 0;
  // The router's external address.
  virtual Result<std::string> ExternalIP() = 0;
  // The router's mapping table as far as it could be read.
  virtual Result<MappedPortMap> GetMappedPorts() = 0;
  // The device's name ("UPNP IGDv2-IP1"), or the kind while none is found.
  virtual std::string String() = 0;
};

// True when `p` is a mapping of ours: `protocol` (any case), description
// exactly `desc`, internal client one of `ips` and internal port `intPort`.
bool IsOwnMapping(const MappedPort& p, std::string_view protocol, std::string_view desc,
                  const std::vector<std::string>& ips, uint16_t intPort);

// Our stale mappings in `ports`: those IsOwnMapping accepts whose external
// port is not `keepExtPort` (the one just made; 0 keeps none), in key order.
std::vector<MappedPort> OwnStaleMappings(const MappedPortMap& ports, std::string_view protocol, std::string_view desc,
                                         const std::vector<std::string>& ips, uint16_t intPort,
                                         uint16_t keepExtPort);

// A UPnP gateway found lazily on first use (discovery runs once).
std::shared_ptr<Interface> UPnP();

}  // namespace qc::network::peerxnet::nat
