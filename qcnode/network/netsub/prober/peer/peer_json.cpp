/*
 * Converts peer lists to JSON text and back. Writing builds one object per peer in a fixed key
 * order, which ordered_json preserves. Reading parses the text, then passes each array entry
 * through peerOf, whose small helpers throw bad with the name of the offending field;
 * PeersFromJSON catches that and returns an error, so no exception for a malformed field reaches
 * the caller.
 */
#include <nlohmann/json.hpp>

#include "network/netsub/prober/peer/peer.h"

namespace qc::network::netsub::prober::peer {

namespace {

using json = nlohmann::ordered_json;

json idJson(const nodeid::NodeID& id) {
  json a = json::array();
  for (uint8_t b : id) a.push_back(b);
  return a;
}
// A braced list of pairs that each start with a string becomes a JSON object, not an array.
json endpointJson(const Endpoint& e) { return json{{"IP", e.IP}, {"Port", e.Port}}; }

json peerJson(const Peer& p) {
  json o;
  o["NodeID"] = p.NodeID ? idJson(*p.NodeID) : json(nullptr);
  o["Endpoint"] = endpointJson(p.Endpoint);
  o["BootViewAddr"] = endpointJson(p.BootViewAddr);
  o["ForwardedPort"] = p.ForwardedPort;
  o["LocalAddr"] = p.LocalAddr ? json{{"IPs", p.LocalAddr->IPs}, {"Port", p.LocalAddr->Port}} : json(nullptr);
  o["ID"] = idJson(p.ID);
  o["SID"] = p.SID;
  o["LocalEpStr"] = p.LocalEpStr;
  o["FromID"] = idJson(p.FromID);
  o["Credit"] = p.Credit.v;
  o["TnsBaseClass"] = p.TnsBaseClass;
  o["LastAliveTime"] = p.LastAliveTime.ns;
  return o;
}

// Readers that refuse anything but the expected shapes and ranges.
struct bad {
  // Name of the field or key that was refused, used as the end of the error text.
  std::string what;
};

// Reads an integer that must fit I. Floating-point numbers such as 3.0 are refused, not rounded.
template <class I>
I intOf(const json& v, const char* what) {
  if (!v.is_number_integer()) throw bad{what};
  if constexpr (std::is_signed_v<I>) {
    const int64_t x = v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      throw bad{what};
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) throw bad{what};
    return static_cast<I>(x);
  } else {
    // The sign is tested before the unsigned read, since -1 would otherwise become a huge positive
    // number.
    if (!v.is_number_unsigned() && v.get<int64_t>() < 0) throw bad{what};
    const uint64_t x = v.get<uint64_t>();
    if (x > std::numeric_limits<I>::max()) throw bad{what};
    return static_cast<I>(x);
  }
}

// A missing key is reported under its own name, so an Endpoint without IP gives "bad IP", while an
// IP that is not a string gives "bad Endpoint". The result refers into o and lives no longer than
// it.
const json& field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw bad{key};
  return *it;
}

nodeid::NodeID idOf(const json& v, const char* what) {
  if (!v.is_array() || v.size() != nodeid::NodeIDLength) throw bad{what};
  nodeid::NodeID id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = intOf<uint8_t>(v[i], what);
  return id;
}

std::string textOf(const json& v, const char* what) {
  if (!v.is_string()) throw bad{what};
  return v.get<std::string>();
}

Endpoint endpointOf(const json& v, const char* what) {
  if (!v.is_object()) throw bad{what};
  return Endpoint{textOf(field(v, "IP"), what), intOf<int32_t>(field(v, "Port"), what)};
}

// Every key that peerJson writes must be present; further keys are not looked at. The fields are
// checked in the order written here, so the error names the first bad one.
Peer peerOf(const json& o) {
  if (!o.is_object()) throw bad{"peer"};
  Peer p;
  const json& nid = field(o, "NodeID");
  if (!nid.is_null()) p.NodeID = idOf(nid, "NodeID");
  p.Endpoint = endpointOf(field(o, "Endpoint"), "Endpoint");
  p.BootViewAddr = endpointOf(field(o, "BootViewAddr"), "BootViewAddr");
  p.ForwardedPort = intOf<int32_t>(field(o, "ForwardedPort"), "ForwardedPort");
  const json& la = field(o, "LocalAddr");
  if (!la.is_null()) {
    if (!la.is_object()) throw bad{"LocalAddr"};
    IntAddr a;
    const json& ips = field(la, "IPs");
    // A null IPs counts as an empty list, unlike a missing key, which is an error.
    if (!ips.is_null()) {
      if (!ips.is_array()) throw bad{"LocalAddr"};
      for (const json& ip : ips) a.IPs.push_back(textOf(ip, "LocalAddr"));
    }
    a.Port = intOf<int32_t>(field(la, "Port"), "LocalAddr");
    p.LocalAddr = std::move(a);
  }
  p.ID = idOf(field(o, "ID"), "ID");
  p.SID = intOf<int32_t>(field(o, "SID"), "SID");
  p.LocalEpStr = textOf(field(o, "LocalEpStr"), "LocalEpStr");
  p.FromID = idOf(field(o, "FromID"), "FromID");
  p.Credit = intOf<uint32_t>(field(o, "Credit"), "Credit");
  p.TnsBaseClass = intOf<int16_t>(field(o, "TnsBaseClass"), "TnsBaseClass");
  p.LastAliveTime = intOf<int64_t>(field(o, "LastAliveTime"), "LastAliveTime");
  return p;
}

}  // namespace

std::string PeersToJSON(const Peers& peers) {
  json a = json::array();
  for (const Peer& p : peers) a.push_back(peerJson(p));
  // Without the replace handler, dump would throw on a text that is not valid UTF-8. Such bytes
  // become replacement characters, so that text does not come back identical.
  return a.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Peers> PeersFromJSON(std::string_view text) {
  // The last argument turns parse exceptions off: malformed text, the empty text included, yields
  // a discarded value.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error::Text("invalid peer list: not JSON");
  // A JSON null stands for an empty list and is not an error.
  if (doc.is_null()) return Peers{};
  if (!doc.is_array()) return Error::Text("invalid peer list: not an array");
  try {
    Peers out;
    for (const json& o : doc) out.push_back(peerOf(o));
    return out;
  } catch (const bad& b) {
    return Error::Text("invalid peer list: bad " + b.what);
  } catch (const std::exception& e) {
    return Error::Text(std::string("invalid peer list: ") + e.what());
  }
}

}  // namespace qc::network::netsub::prober::peer
