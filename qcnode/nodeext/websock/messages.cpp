// JSON forms of the manager messages and the handling of incoming ones.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "nodeext/websock/internal.h"
#include "nodeext/websock/websock.h"
#include "types/core/address.h"
#include "types/core/addresscodec.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::websock {

using ojson = nlohmann::ordered_json;
namespace clog = util::clog;

namespace {

// Guards g_settings alone. It is separate from g_tpsMu, so reading or replacing the settings never
// waits for an address list being filled.
std::mutex g_settingsMu;
Settings g_settings;

// Guards g_addrs, g_tpsConfig and g_host below. It is not recursive, so code already holding it
// must not call the getters and setters that lock it again, such as GetAddrs or SetTpsConfig.
std::mutex g_tpsMu;
// Filled by ParseManagerMessage only while empty. Once it holds an address, later lists are
// ignored until ClearAddrs runs.
std::vector<std::string> g_addrs;
std::optional<TpsConfig> g_tpsConfig;
std::string g_host;

// Indents by one tab per level. The replace handler substitutes invalid UTF-8 bytes, where the
// default handler would throw, so an odd byte in a memo or host cannot abort the encoding.
std::string dumpTabbed(const ojson& j) { return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace); }

// The value under `key`, matched without regard to case; null when absent.
const nlohmann::json* findKeyNoCase(const nlohmann::json& obj, std::string_view key) {
  // Returns a pointer into obj, valid only while obj lives and stays unchanged. An exact match
  // wins. Otherwise the first match in the object's sorted key order is taken: with both "ACT" and
  // "act" present, a lookup of "Act" finds "ACT", because upper case sorts first.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // The length check must come first, since std::equal reads as many characters from key as k
    // has.
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*i;
    }
  }
  return nullptr;
}

// Returns false only for a value of the wrong type. An absent or null key counts as success and
// leaves out as it was, so the caller's initial value serves as the default.
bool readText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = findKeyNoCase(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Same contract as readText. A number written with a fraction, such as 3.0, is not an integer here
// and is refused.
bool readInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const auto* v = findKeyNoCase(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// Appends to out without clearing it. On false, out may already hold the elements before the bad
// one, so callers must discard it.
bool readTextList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const auto* v = findKeyNoCase(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Keeps an absent list apart from an empty one: the first becomes null, the second [].
template <class T>
ojson listOrNull(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  return ojson(*v);
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it without holding anything and won't
// see later changes.
Settings GetSettings() {
  std::lock_guard<std::mutex> lk(g_settingsMu);
  return g_settings;
}
void SetSettings(const Settings& s) {
  std::lock_guard<std::mutex> lk(g_settingsMu);
  g_settings = s;
}

std::vector<std::string> GetAddrs() {
  std::lock_guard<std::mutex> lk(g_tpsMu);
  return g_addrs;
}
void ClearAddrs() {
  std::lock_guard<std::mutex> lk(g_tpsMu);
  g_addrs.clear();
}
std::optional<TpsConfig> GetTpsConfig() {
  std::lock_guard<std::mutex> lk(g_tpsMu);
  return g_tpsConfig;
}
std::string GetHost() {
  std::lock_guard<std::mutex> lk(g_tpsMu);
  return g_host;
}
void SetHost(std::string host) {
  std::lock_guard<std::mutex> lk(g_tpsMu);
  g_host = std::move(host);
}
void SetTpsConfig(std::optional<TpsConfig> c) {
  std::lock_guard<std::mutex> lk(g_tpsMu);
  g_tpsConfig = c;
}

// dataJson must be valid JSON, as parse throws otherwise. It is parsed and nested as a value
// rather than as a quoted string, and the ordered type keeps its keys in the order they were
// written.
std::string EncodeEnvelope(const std::string& act, const std::string& dataJson) {
  ojson env;
  env["Act"] = act;
  env["Data"] = ojson::parse(dataJson);
  return dumpTabbed(env);
}

std::string EncodeNotifyRpcPort(const NotifyRpcPort& r) {
  ojson j;
  j["NodeID"] = r.NodeID;
  j["RpcPort"] = r.RpcPort;
  j["ServerPort"] = r.ServerPort;
  j["Interval"] = r.Interval;
  j["NetworkID"] = r.NetworkID;
  j["BuildTime"] = r.BuildTime;
  j["Memo"] = r.Memo;
  // The secret-key fields stay in the record, always empty: secret keys are
  // never sent to the manager.
  j["MSecretKey"] = "";
  j["MPublicKey"] = r.MPublicKey;
  j["NSecretKey"] = "";
  j["NPublicKey"] = r.NPublicKey;
  j["UseCheckNid"] = r.UseCheckNid;
  return dumpTabbed(j);
}

std::string EncodeDataResponse(const DataResponse& r) {
  ojson j;
// The member's name becomes the JSON key, so renaming a field of DataResponse also changes the
// message. The order of these lines is the order of the keys in the output.
#define QC_WS_F(name) j[#name] = r.name
  QC_WS_F(Tag); QC_WS_F(NodeID); QC_WS_F(BaseTime); QC_WS_F(Host); QC_WS_F(NumGuests); QC_WS_F(RoundTime);
  QC_WS_F(RoundCycle); QC_WS_F(Round); QC_WS_F(Epoch); QC_WS_F(VmRound); QC_WS_F(VmEpoch); QC_WS_F(ShardID);
  QC_WS_F(HomeShardID); QC_WS_F(NetworkID); QC_WS_F(TotalHeight); QC_WS_F(TotalTxChainHeight);
  QC_WS_F(VmTotalHeight); QC_WS_F(SyncState); QC_WS_F(DetailState); QC_WS_F(CountResync);
  QC_WS_F(LatestElapsedResync); QC_WS_F(PresyncState); QC_WS_F(BuildTime); QC_WS_F(AvgTxTime);
  QC_WS_F(RsNextRound); QC_WS_F(VmRsNextRound); QC_WS_F(VmRsHeight); QC_WS_F(WrsNextRound); QC_WS_F(WrsHeight);
  j["PeersIPs"] = listOrNull(r.PeersIPs);
  j["PeersDirectConns"] = listOrNull(r.PeersDirectConns);
  j["PeersNodeIDs"] = listOrNull(r.PeersNodeIDs);
  j["PeersShardIDs"] = listOrNull(r.PeersShardIDs);
  j["PeersDists"] = listOrNull(r.PeersDists);
  QC_WS_F(ChannelInfo);
  QC_WS_F(PXNOutgoingCount); QC_WS_F(PXNOutgoingSize); QC_WS_F(PXNIncomingCount); QC_WS_F(PXNIncomingSize);
  QC_WS_F(OutgoingCount); QC_WS_F(OutgoingSize); QC_WS_F(OutgoingPeakCount); QC_WS_F(OutgoingPeakSize);
  QC_WS_F(MaxOutMessageCount); QC_WS_F(MaxOutMessage); QC_WS_F(IncomingCount); QC_WS_F(IncomingSize);
  QC_WS_F(IncomingPeakCount); QC_WS_F(IncomingPeakSize); QC_WS_F(Incoming2Count); QC_WS_F(Incoming2Size);
  QC_WS_F(Incoming2PeakCount); QC_WS_F(Incoming2PeakSize); QC_WS_F(OutgoingTrackCount);
  QC_WS_F(OutgoingTrackSize); QC_WS_F(OutgoingTrackPeakCount); QC_WS_F(OutgoingTrackPeakSize);
  QC_WS_F(IncomingTrackCount); QC_WS_F(IncomingTrackSize); QC_WS_F(IncomingTrackPeakCount);
  QC_WS_F(IncomingTrackPeakSize); QC_WS_F(OutgoingChannelCount); QC_WS_F(OutgoingChannelSize);
  QC_WS_F(OutgoingChannelPeakCount); QC_WS_F(OutgoingChannelPeakSize); QC_WS_F(IncomingChannelCount);
  QC_WS_F(IncomingChannelSize); QC_WS_F(IncomingChannelPeakCount); QC_WS_F(IncomingChannelPeakSize);
  QC_WS_F(OutgoingTotalCount); QC_WS_F(OutgoingTotalSize); QC_WS_F(OutgoingTotalPeakCount);
  QC_WS_F(OutgoingTotalPeakSize); QC_WS_F(IncomingTotalCount); QC_WS_F(IncomingTotalSize);
  QC_WS_F(IncomingTotalPeakCount); QC_WS_F(IncomingTotalPeakSize);
  // Follows the rule of listOrNull, but builds each element by hand: absent statistics give null,
  // present but empty ones give [].
  if (r.PacketStats) {
    ojson list = ojson::array();
    for (const auto& p : *r.PacketStats) {
      ojson e;
      e["Addr"] = p.Addr;
      e["DataSent"] = p.DataSent;
      e["DataResent"] = p.DataResent;
      e["AnkSent"] = p.AnkSent;
      e["DirectSent"] = p.DirectSent;
      e["DataRecved"] = p.DataRecved;
      e["AnkRecved"] = p.AnkRecved;
      list.push_back(std::move(e));
    }
    j["PacketStats"] = std::move(list);
  } else {
    j["PacketStats"] = nullptr;
  }
  QC_WS_F(NumInactTimeOutTxs); QC_WS_F(NumInactTxs); QC_WS_F(NumInactUncoTxs); QC_WS_F(NumInactPendTxs);
  QC_WS_F(NumInactUnsprTxs); QC_WS_F(NumInactCnflTxs); QC_WS_F(NumSentProofedTxs); QC_WS_F(NumSentPendingTxs);
  QC_WS_F(NumContractExecPending); QC_WS_F(NumContractExecConfirmed); QC_WS_F(NumContractExecConflict);
  QC_WS_F(Balance); QC_WS_F(LockBalance); QC_WS_F(Grant); QC_WS_F(TxChainHeight); QC_WS_F(VC); QC_WS_F(TotalVC);
  QC_WS_F(Stake); QC_WS_F(TotalStake); QC_WS_F(VmVC); QC_WS_F(VmTotalVC); QC_WS_F(VmStake); QC_WS_F(VmTotalStake);
  QC_WS_F(Alloc); QC_WS_F(PeakAlloc); QC_WS_F(TotalAlloc); QC_WS_F(Sys); QC_WS_F(PeakSys); QC_WS_F(NumGC);
  QC_WS_F(NumGo); QC_WS_F(PeakNumGo); QC_WS_F(UsageCPU); QC_WS_F(PeakUsageCPU);
#undef QC_WS_F
  j["WarnTexts"] = listOrNull(r.WarnTexts);
  return dumpTabbed(j);
}

// Decodes one message, updates the shared address list or TPS configuration where the act calls
// for it, and reports the outcome in the returned effect. An act that matches no branch, including
// a missing one, returns the effect without an error.
IncomingEffect ParseManagerMessage(const std::string& text) {
  IncomingEffect eff;
  // With exceptions turned off, malformed text yields a discarded value, which the check below
  // turns into an error.
  nlohmann::json env = nlohmann::json::parse(text, nullptr, false);
  std::string act;
  if (env.is_discarded() || !env.is_object() || !readText(env, "Act", act)) {
    eff.err = Error::Text("invalid envelope");
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false,
                 "ERROR: failed to unmarshal message from websocket server: %s\n", eff.err.text());
    return eff;
  }
  const nlohmann::json* dataPtr = findKeyNoCase(env, "Data");
  // Stands in for a missing Data, so that absent and null are treated alike. Being static, it
  // outlives the reference bound to it.
  static const nlohmann::json nullJson;
  const nlohmann::json& data = dataPtr ? *dataPtr : nullJson;
  // Captures eff by reference. In "return decodeError(), eff" the comma operator runs this first,
  // so the returned effect already carries the error.
  auto decodeError = [&] {
    eff.err = Error::Text("failed to unmarshal message (" + act + ")");
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false, "ERROR: failed to unmarshal message (%s)\n", act);
  };

  if (act == "allow-connect") {
    if (!data.is_object()) return decodeError(), eff;
    const auto* a = findKeyNoCase(data, "Allow");
    bool allow = false;
    if (a != nullptr && !a->is_null()) {
      if (!a->is_boolean()) return decodeError(), eff;
      allow = a->get<bool>();
    }
    // Set only once Data has been accepted. An object without Allow, or with a null one, counts as
    // a refusal: {} gives false.
    eff.allow = allow;
  } else if (act == "res-get-addresses") {
    // Held for the whole branch, so that the emptiness check and the filling form one step and two
    // messages cannot both fill the list.
    std::lock_guard<std::mutex> lk(g_tpsMu);
    if (!g_addrs.empty()) return eff;
    if (!data.is_array() && !data.is_null()) return decodeError(), eff;
    if (data.is_null()) return eff;
    struct Entry {
      std::string memo, host;
      std::vector<std::string> guests;
    };
    // Every entry is read before g_addrs is touched, so one malformed entry rejects the message
    // and leaves the list unchanged.
    std::vector<Entry> entries;
    for (const auto& e : data) {
      Entry en;
      if (!e.is_object() || !readText(e, "Memo", en.memo) || !readText(e, "Host", en.host) ||
          !readTextList(e, "Guests", en.guests)) {
        return decodeError(), eff;
      }
      entries.push_back(std::move(en));
    }
    for (const auto& en : entries) {
      // Skips the whole entry, guests included.
      if (en.memo == "genesis") continue;
      types::Address host{};
      // A true result means the host could not be decoded, and its guests are dropped with it. An
      // undecodable guest further down loses only itself.
      if (types::DecodeAddress(en.host, host)) continue;
      // Counts the host, then each decoded guest. A host with three guests, one of them
      // undecodable, adds 3. Duplicates are not filtered out.
      int added = 1;
      g_addrs.push_back(host.EncodeToString());
      for (const auto& g : en.guests) {
        types::Address ga{};
        if (types::DecodeAddress(g, ga)) continue;
        g_addrs.push_back(ga.EncodeToString());
        ++added;
      }
      eff.addressesAdded += added;
      clog::Printf(clog::CL_WebSocket, clog::L_NORMAL_INFO, false, "GetAddresses from node monitor: %d from %x\n",
                   added, host);
    }
  } else if (act == "change-tps") {
    // Logged before validation, so a rejected configuration also shows up in the log.
    std::string raw = data.dump();
    clog::Printf(clog::CL_WebSocket, clog::L_MAJOR_INFO, false, "Change tps config: %v\n",
                 std::vector<uint8_t>(raw.begin(), raw.end()));
    if (!data.is_object()) return decodeError(), eff;
    TpsConfig c;
    const auto* t = findKeyNoCase(data, "Tps");
    if (t != nullptr && !t->is_null()) {
      if (!t->is_number()) return decodeError(), eff;
      c.Tps = t->get<double>();
    }
    int64_t nodes = 0;
    // The range is checked before the narrowing cast: 3000000000 fits int64_t but exceeds
    // INT32_MAX, 2147483647, and is refused. A missing Nodes gives 0.
    if (!readInt(data, "Nodes", nodes) || nodes < INT32_MIN || nodes > INT32_MAX) return decodeError(), eff;
    c.Nodes = static_cast<int>(nodes);
    // Reached only after both fields have passed, so a bad message keeps the previous
    // configuration. The call takes g_tpsMu itself, so this branch must not hold it.
    SetTpsConfig(c);
    eff.tpsChanged = true;
  }
  return eff;
}

// Reads "new-networkid"; absent for any other message or unreadable data.
namespace {

// The Data object of an envelope of act `want`; null when it is another act
// or not readable.
std::optional<nlohmann::json> dataOfAct(const std::string& text, std::string_view want) {
  nlohmann::json env = nlohmann::json::parse(text, nullptr, false);
  std::string act;
  // Key names ignore case, but the act itself must match exactly.
  if (env.is_discarded() || !env.is_object() || !readText(env, "Act", act) || act != want) return std::nullopt;
  const auto* d = findKeyNoCase(env, "Data");
  if (d == nullptr || !d->is_object()) return std::nullopt;
  // Returns a copy, because env and everything d points into end with this function.
  return *d;
}

}  // namespace

// A missing or null NetworkID yields 0; nullopt is left for another act, unreadable data or a
// value that is not an integer.
std::optional<int64_t> parseNewNetworkId(const std::string& text) {
  const std::optional<nlohmann::json> d = dataOfAct(text, "new-networkid");
  if (!d) return std::nullopt;
  int64_t id = 0;
  if (!readInt(*d, "NetworkID", id)) return std::nullopt;
  return id;
}

// Reads "allow-connect"; absent for any other message.
std::optional<bool> parseAllowConnect(const std::string& text) {
  const std::optional<nlohmann::json> d = dataOfAct(text, "allow-connect");
  if (!d) return std::nullopt;
  const auto* a = findKeyNoCase(*d, "Allow");
  // Matches ParseManagerMessage: no Allow means false, while a value that is not a boolean, such
  // as "yes", gives nullopt.
  if (a == nullptr || a->is_null()) return false;
  if (!a->is_boolean()) return std::nullopt;
  return a->get<bool>();
}

std::string encodeCheckNetworkId(int networkId, const std::string& buildTime, const std::string& memo,
                                 bool useCheckNid) {
  ojson j;
  j["NetworkID"] = networkId;
  j["BuildTime"] = buildTime;
  j["Memo"] = memo;
  j["UseCheckNid"] = useCheckNid;
  return dumpTabbed(j);
}

std::string encodeGuestAddresses(const std::string& host, const std::vector<std::string>& guests) {
  ojson j;
  j["Genesis"] = false;
  j["Host"] = host;
  j["Guests"] = guests;
  return dumpTabbed(j);
}

std::optional<AddressesFromNM> parseRpcNotifyIdentity(const std::string& text) {
  const std::optional<nlohmann::json> d = dataOfAct(text, "rpc-notify");
  AddressesFromNM e;
  // The test of d must stay first, since short-circuiting keeps *d from being read when it is
  // absent. Missing fields stay empty and are no error.
  if (!d || !readText(*d, "NodeID", e.NodeID) || !readText(*d, "Memo", e.Memo)) return std::nullopt;
  return e;
}

std::optional<AddressesFromNM> parseSendAddresses(const std::string& text) {
  const std::optional<nlohmann::json> d = dataOfAct(text, "send-addresses");
  AddressesFromNM e;
  if (!d || !readText(*d, "Host", e.Host) || !readTextList(*d, "Guests", e.Guests)) return std::nullopt;
  return e;
}

std::string encodeAddressesFromNM(const AddressesFromNM& e) {
  ojson j;
  j["Memo"] = e.Memo;
  j["NodeID"] = e.NodeID;
  j["Host"] = e.Host;
  j["Guests"] = e.Guests;
  // An indent of -1 puts everything on one line, ready to be joined by encodeResGetAddresses.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeResGetAddresses(const std::vector<std::string>& entries) {
  std::string out = R"({"Act":"res-get-addresses","Data":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    // Entries are pasted in unparsed, so each must already be valid JSON. No entries give
    // "Data":[].
    out += entries[i];
  }
  out += "]}";
  return out;
}

}  // namespace qc::nodeext::websock
