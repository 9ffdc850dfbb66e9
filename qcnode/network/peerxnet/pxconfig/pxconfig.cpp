/*
 * Reads and writes the common network settings as JSON, copies them into the process-wide
 * switches, and keeps two indexes of node settings. Decoding fills a copy of the record and
 * assigns it back only when each known key has passed its type check; ApplyToEnv then carries the
 * accepted values into pxenv, prenv and the logger. The two indexes hold shared pointers to the
 * same records, so a shard set through the id is visible through the number. One mutex guards both
 * indexes, and each function that touches them takes it for itself.
 */
#include "network/peerxnet/pxconfig/pxconfig.h"

#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxconfig {

namespace {

using json = nlohmann::ordered_json;
namespace pxlog = qc::network::netsub::prober::utils;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One field of the record: its name and how it is read from a JSON value.
struct bad {};

// Accepts a JSON number when its value is integral and fits int64_t, and throws bad otherwise:
// 60131.0 yields 60131, while 1.5 and "1" are refused.
int64_t intOf(const json& v) {
  if (v.is_number_integer()) {
    // The library reports unsigned values as integers too, so one above INT64_MAX has to be
    // stopped here or it would turn negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw bad{};
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit lies just under 2^63 (about 9.223e18), which keeps the cast below defined;
    // infinities and NaN fail the first test.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18) throw bad{};
    return static_cast<int64_t>(d);
  }
  throw bad{};
}
bool boolOf(const json& v) {
  if (!v.is_boolean()) throw bad{};
  return v.get<bool>();
}
std::string textOf(const json& v) {
  if (!v.is_string()) throw bad{};
  return v.get<std::string>();
}
// Keys of a nested record match without regard to case too.
const json* member(const json& o, std::string_view name) {
  // The scan doesn't stop at the first hit: of two keys that differ only in case, the later one
  // wins, as in the key loop of FromJSON.
  const json* found = nullptr;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (lower(it.key()) == lower(name)) found = &it.value();
  return found;
}

// Held for each lookup or change of the two maps below. It is not recursive, so no function may
// call another locking one while holding it.
std::mutex mu;
std::map<int64_t, std::shared_ptr<NodeConfig>>& configIndexByNo() {
  static std::map<int64_t, std::shared_ptr<NodeConfig>> m;
  return m;
}
std::map<netsub::nodeid::NodeID, std::shared_ptr<NodeConfig>>& configIndexById() {
  static std::map<netsub::nodeid::NodeID, std::shared_ptr<NodeConfig>> m;
  return m;
}

}  // namespace

CommonConfig Common;

// An ordered_json keeps insertion order, so the order of these assignments is the key order of the
// text. BootFromSelf is deliberately absent, as it is not part of the file.
std::string CommonConfig::ToJSON() const {
  json o;
  o["networkid"] = NetworkID;
  o["minorid"] = MinorID;
  o["bootnode"] = Bootnode;
  o["bootnode6"] = Bootnode6;
  o["publicport"] = PublicPort;
  o["publicport6"] = PublicPort6;
  o["awscheap"] = AwsCheap;
  o["delta"] = json{{"Intra", Delta.Intra}, {"Inter", Delta.Inter}};
  o["replacement"] = Replacement;
  o["motherpath"] = MotherPath;
  o["storepeers"] = StorePeers;
  o["printpriority"] = PrintPriority;
  o["printcolor"] = PrintColor;
  o["debug"] = Debug;
  o["log"] = Log;
  o["history"] = History;
  o["dummy"] = Dummy;
  o["encrypt"] = Encrypt;
  o["compress"] = Compress;
  o["shardea"] = ShardEa;
  // The replace handler turns invalid UTF-8 in a text field into the replacement character; the
  // default handler would throw instead.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error CommonConfig::FromJSON(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so fails
  // the check below.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  const Error illegal = Error::Text("Illigal common config file");
  if (!doc.is_object()) return illegal;
  // Starting from the current record lets absent keys, and BootFromSelf, keep their values; a
  // failure half way through drops only this copy.
  CommonConfig c = *this;
  try {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string k = lower(it.key());
      const json& v = it.value();
      if (k == "networkid") c.NetworkID = intOf(v);
      else if (k == "minorid") c.MinorID = intOf(v);
      else if (k == "bootnode") c.Bootnode = textOf(v);
      else if (k == "bootnode6") c.Bootnode6 = textOf(v);
      else if (k == "publicport") c.PublicPort = intOf(v);
      else if (k == "publicport6") c.PublicPort6 = intOf(v);
      else if (k == "awscheap") c.AwsCheap = boolOf(v);
      else if (k == "delta") {
        if (!v.is_object()) throw bad{};
        // Each half is optional: {"intra":2} changes Intra and leaves Inter as it was.
        if (const json* x = member(v, "Intra")) c.Delta.Intra = intOf(*x);
        if (const json* x = member(v, "Inter")) c.Delta.Inter = intOf(*x);
      } else if (k == "replacement") c.Replacement = intOf(v);
      else if (k == "motherpath") c.MotherPath = textOf(v);
      else if (k == "storepeers") c.StorePeers = boolOf(v);
      else if (k == "printpriority") c.PrintPriority = intOf(v);
      else if (k == "printcolor") c.PrintColor = boolOf(v);
      else if (k == "debug") c.Debug = boolOf(v);
      else if (k == "log") c.Log = boolOf(v);
      else if (k == "history") c.History = boolOf(v);
      else if (k == "dummy") c.Dummy = intOf(v);
      else if (k == "encrypt") c.Encrypt = boolOf(v);
      else if (k == "compress") c.Compress = boolOf(v);
      else if (k == "shardea") c.ShardEa = intOf(v);
    }
  } catch (const bad&) {
    return illegal;
  } catch (const std::exception&) {
    return illegal;
  }
  *this = std::move(c);
  return {};
}

std::string CommonConfig::String() const {
  return qc::util::strfmt::Sprintf(
      "pxconfig.CommonConfig{NetworkID:%d, MinorID:%d, Bootnode:%q, Bootnode6:%q, PublicPort:%d, PublicPort6:%d, "
      "AwsCheap:%t, Delta:{Intra:%d, Inter:%d}, Replacement:%d, MotherPath:%q, StorePeers:%t, PrintPriority:%d, "
      "PrintColor:%t, Debug:%t, Log:%t, History:%t, Dummy:%d, Encrypt:%t, Compress:%t, ShardEa:%d}",
      NetworkID, MinorID, Bootnode, Bootnode6, PublicPort, PublicPort6, AwsCheap, Delta.Intra, Delta.Inter,
      Replacement, MotherPath, StorePeers, PrintPriority, PrintColor, Debug, Log, History, Dummy, Encrypt, Compress,
      ShardEa);
}

// Narrows the 64-bit settings to the width of the switches, so a NetworkID of 0x10000EAE3 arrives
// as 0xEAE3. Fields without a line here, such as the boot nodes and public ports, stay in the
// record only.
void CommonConfig::ApplyToEnv() const {
  pxenv::NETWORK_ID = static_cast<uint32_t>(NetworkID);
  pxenv::MINOR_ID = static_cast<uint32_t>(MinorID);
  pxlog::PRINT_PRIORITY = static_cast<int>(PrintPriority);
  pxlog::PRINT_COLOR = PrintColor;
  pxlog::DEBUG = Debug;
  pxlog::DEBUG_LOG = Log;
  pxlog::DEBUG_HISTORY = History;
  pxenv::ENCRYPT_MSG = Encrypt;
  pxenv::COMPRESS_MSG = Compress;
  netsub::prober::prenv::Delta = {Delta.Intra, Delta.Inter};
  netsub::prober::prenv::Replacement = Replacement;
  // A plain string, unlike the atomic switches of pxenv, so this must not run while another thread
  // reads it.
  pxenv::MOTHER_PATH = MotherPath;
  pxenv::AWS_CHEAP = AwsCheap;
  // Logged last, once the logger's own switches have their new values.
  pxlog::Print(pxlog::DEBUG_PRINT_FLAGS::ON, "white", "ApplyToEnv - %v\n", *this);
}

// Ignores a null record. The two calls lock one after the other, so mu must not be held here. The
// keys are taken now: changing Num or NodeID afterwards does not move the record.
void SetNodeConfig(std::shared_ptr<NodeConfig> cfg) {
  if (!cfg) return;
  SetNodeConfigByNo(cfg->Num, cfg);
  SetNodeConfigById(cfg, cfg->NodeID);
}

// Replaces a record already filed under the number; holders of the former one keep it alive
// through their own pointers.
void SetNodeConfigByNo(int64_t no, std::shared_ptr<NodeConfig> cfg) {
  std::lock_guard<std::mutex> g(mu);
  configIndexByNo()[no] = std::move(cfg);
}

void SetNodeConfigById(std::shared_ptr<NodeConfig> cfg, const netsub::nodeid::NodeID& id) {
  std::lock_guard<std::mutex> g(mu);
  configIndexById()[id] = std::move(cfg);
}

std::shared_ptr<NodeConfig> GetNodeConfigById(const netsub::nodeid::NodeID& id) {
  std::lock_guard<std::mutex> g(mu);
  auto it = configIndexById().find(id);
  return it == configIndexById().end() ? nullptr : it->second;
}

std::shared_ptr<NodeConfig> GetNodeConfigByNo(int64_t no) {
  std::lock_guard<std::mutex> g(mu);
  auto it = configIndexByNo().find(no);
  return it == configIndexByNo().end() ? nullptr : it->second;
}

Error SetShardById(types::ShardNum shard, const netsub::nodeid::NodeID& id) {
  std::lock_guard<std::mutex> g(mu);
  auto it = configIndexById().find(id);
  // The null test covers an entry filed through SetNodeConfigById with an empty pointer, which
  // counts as no record.
  if (it == configIndexById().end() || !it->second) return Error::Text("No node config");
  it->second->ShardID = shard;
  return {};
}

}  // namespace qc::network::peerxnet::pxconfig
