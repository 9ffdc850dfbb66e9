/*
 * Keeps a router's port mappings in a map ordered by protocol and external port, tells a node's
 * own mappings from those of others, and wraps a gateway that is searched for only when first
 * needed. Each request through the wrapper first passes wait(), which runs the search once, stores
 * the result under the mutex and lets later callers reuse it, a failed search included. The
 * service table at the end names the device and service type pairs that are accepted.
 */
#include "network/peerxnet/nat/nat.h"

#include <algorithm>
#include <cctype>

#include "network/peerxnet/nat/upnp.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::nat {

namespace {

// The sizes are compared first because std::equal reads as many characters of the second text as
// the first one has. The cast is needed since toupper is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The protocol goes in as given, so "udp" and "UDP" make different keys; callers have to use the
// case of the stored entries.
std::string MappedPortMap::Key(std::string_view protocol, uint16_t extPort) {
  return qc::util::strfmt::Sprintf("%s:%d", protocol, extPort);
}

void MappedPortMap::Add(const MappedPort& p) { m_[Key(p.Protocol, p.ExtPort)] = p; }

void MappedPortMap::Delete(std::string_view protocol, uint16_t extPort) { m_.erase(Key(protocol, extPort)); }

// The pointer leads into the map: it is valid until that entry is deleted, and a later Add of the
// same key changes what it shows.
const MappedPort* MappedPortMap::Find(std::string_view protocol, uint16_t extPort) const {
  auto it = m_.find(Key(protocol, extPort));
  return it == m_.end() ? nullptr : &it->second;
}

bool IsOwnMapping(const MappedPort& p, std::string_view protocol, std::string_view desc,
                  const std::vector<std::string>& ips, uint16_t intPort) {
  return equalFold(p.Protocol, protocol) && p.Desc == desc && p.IntPort == intPort &&
         std::find(ips.begin(), ips.end(), p.IntIP) != ips.end();
}

std::vector<MappedPort> OwnStaleMappings(const MappedPortMap& ports, std::string_view protocol, std::string_view desc,
                                         const std::vector<std::string>& ips, uint16_t intPort,
                                         uint16_t keepExtPort) {
  std::vector<MappedPort> out;
  // Copies are returned, so a caller may delete from the map while it walks the result.
  for (const auto& [key, p] : ports)
    if ((keepExtPort == 0 || p.ExtPort != keepExtPort) && IsOwnMapping(p, protocol, desc, ips, intPort))
      out.push_back(p);
  return out;
}

// ---- autodisc

Result<std::shared_ptr<Interface>> autodisc::wait() {
  // Concurrent first callers block here until the one search ends. A null result is final too, as
  // the flag is then set and no later call searches again.
  std::call_once(once_, [this] {
    auto dev = doit_();
    // String() reads the pointer without passing the once flag, so the store needs the lock. The
    // search itself runs outside it, and String() need not wait for it.
    std::lock_guard<std::mutex> g(mu_);
    found_ = std::move(dev);
  });
  std::lock_guard<std::mutex> g(mu_);
  if (!found_) return Error::Text(qc::util::strfmt::Sprintf("no %s router discovered", what_));
  return found_;
}

Result<uint16_t> autodisc::AddMapping(std::string_view protocol, uint16_t extport, uint16_t intport,
                                      std::string_view desc, std::chrono::seconds lifetime) {
  auto dev = wait();
  if (!dev.ok()) return dev.error();
  return (*dev)->AddMapping(protocol, extport, intport, desc, lifetime);
}

Error autodisc::DeleteMapping(std::string_view protocol, uint16_t extport, uint16_t intport) {
  auto dev = wait();
  if (!dev.ok()) return dev.error();
  return (*dev)->DeleteMapping(protocol, extport, intport);
}

Result<std::string> autodisc::ExternalIP() {
  auto dev = wait();
  if (!dev.ok()) return dev.error();
  return (*dev)->ExternalIP();
}

Result<MappedPortMap> autodisc::GetMappedPorts() {
  auto dev = wait();
  if (!dev.ok()) return dev.error();
  return (*dev)->GetMappedPorts();
}

// Starts no search. The pointer is copied under the lock and the device is asked after its
// release, so a slow device does not hold up others.
std::string autodisc::String() {
  std::shared_ptr<Interface> dev;
  {
    std::lock_guard<std::mutex> g(mu_);
    dev = found_;
  }
  return dev ? dev->String() : what_;
}

std::shared_ptr<Interface> UPnP() { return std::make_shared<autodisc>("UPnP", discoverUPnP); }

// ---- service kinds

const char* const searchedDeviceURNs[2] = {
    "urn:schemas-upnp-org:device:WANConnectionDevice:1",
    "urn:schemas-upnp-org:device:WANConnectionDevice:2",
};

std::string serviceKind(std::string_view deviceURN, std::string_view serviceType) {
  struct Row {
    const char* device;
    const char* service;
    const char* name;
  };
  static const Row rows[] = {
      {searchedDeviceURNs[0], "urn:schemas-upnp-org:service:WANIPConnection:1", "IGDv1-IP1"},
      {searchedDeviceURNs[0], "urn:schemas-upnp-org:service:WANPPPConnection:1", "IGDv1-PPP1"},
      {searchedDeviceURNs[1], "urn:schemas-upnp-org:service:WANIPConnection:1", "IGDv2-IP1"},
      {searchedDeviceURNs[1], "urn:schemas-upnp-org:service:WANIPConnection:2", "IGDv2-IP2"},
      {searchedDeviceURNs[1], "urn:schemas-upnp-org:service:WANPPPConnection:1", "IGDv2-PPP1"},
  };
  // Both texts must match exactly. WANIPConnection:2 has a name under the second device type, but
  // under the first it gives an empty string, which means not accepted.
  for (const Row& r : rows)
    if (deviceURN == r.device && serviceType == r.service) return r.name;
  return {};
}

}  // namespace qc::network::peerxnet::nat
