/*
 * Settles the settings a node starts with and edits the boot list kept on disk. ImportConfig fills
 * a local copy and returns it only if every file step succeeds, but a changed MOTHER_PATH or a
 * file already written stays after a later error. ReplaceBootNode works on the same list file. The
 * monitor id is process-wide state behind a mutex.
 */
#include "network/peerxnet/pxnet/config.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "network/netsub/prober/prenv/prenv.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/util/util.h"

#ifndef QC_PX_WATCHER_NODEID
#define QC_PX_WATCHER_NODEID "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0001"
#endif

namespace qc::network::peerxnet::pxnet {

namespace {

// A file that has no peer-table sizes, or zero ones (written before the
// settings carried them), would leave the node without any peer to dial:
// such a size, and such a replacement count, takes the peer tables' current
// setting, as the settings of a new folder do.
void keepPeerTableSettings(pxconfig::CommonConfig& c) {
  namespace prenv = netsub::prober::prenv;
  // Each value is judged alone: a file with Intra -3 and Inter 7 gets the peer tables' Intra but
  // keeps 7.
  if (c.Delta.Intra <= 0) c.Delta.Intra = prenv::Delta.Intra;
  if (c.Delta.Inter <= 0) c.Delta.Inter = prenv::Delta.Inter;
  if (c.Replacement <= 0) c.Replacement = prenv::Replacement;
}

}  // namespace

Result<pxconfig::CommonConfig> ImportConfig(const std::optional<pxconfig::CommonConfig>& given) {
  pxconfig::CommonConfig c;
  if (given) {
    c = *given;
    // Must come before the file calls below, since the config and boot list paths are resolved
    // under MOTHER_PATH.
    pxenv::MOTHER_PATH = c.MotherPath;
    if (!util::FileExists(util::CONFIG_FILE)) {
      if (Error err = util::ExportConfig(c.ToJSON(), util::CONFIG_FILE)) return err;
    }
  } else {
    // Set before decoding, so a file without this key leaves encryption on.
    c.Encrypt = true;
    auto text = util::ImportConfig(util::CONFIG_FILE);
    if (!text.ok()) return text.error();
    if (Error err = c.FromJSON(*text)) return err;
    keepPeerTableSettings(c);
  }
  // Runs for both sources, so given settings without a boot node also need a readable boot list.
  if (c.Bootnode.empty()) {
    util::BootNodeChoice pick = util::RandomSelectBootNode();
    if (pick.err) return pick.err;
    c.Bootnode = pick.ipv4;
    c.Bootnode6 = pick.ipv6;
  } else if (!util::FileExists(util::BOOTNODES_FILE)) {
    // The "#" entry is passed over when a boot node is picked. Invalid UTF-8 is replaced in the
    // dump, which would otherwise throw.
    const nlohmann::json list = {c.Bootnode, std::string("#") + DEFAULT_BOOT_HOST + ":" + std::to_string(pxenv::PUBLIC_PORT)};
    if (Error err = util::ExportConfig(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), util::BOOTNODES_FILE)) return err;
  }
  return c;
}

Error ReplaceBootNode(const std::string& from, const std::string& to) {
  if (!util::FileExists(util::BOOTNODES_FILE)) return {};
  auto text = util::ImportConfig(util::BOOTNODES_FILE);
  if (!text.ok()) return text.error();
  std::string_view raw = *text;
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  // With exceptions off, malformed text yields a discarded value, which is no array and so takes
  // the error below.
  nlohmann::json list = nlohmann::json::parse(raw, nullptr, false);
  if (!list.is_array()) return Error::Text("the boot list is not a JSON array");
  bool changed = false;
  for (auto& e : list) {
    if (e.is_string() && e.get<std::string>() == from) {
      e = to;
      changed = true;
    }
  }
  // Without a match the file keeps its exact bytes; a rewrite would compact it and drop a byte
  // order mark.
  if (!changed) return {};
  return util::ExportConfig(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), util::BOOTNODES_FILE);
}

const netsub::prober::mapcmd::MapCmd& WCMD() {
  static const netsub::prober::mapcmd::MapCmd table({
      {"NOM_WATCH_NODE_CONNECTED", 110},
      {"NOM_WATCH_NODE_DISCONNECTED", 120},
      {"NOM_WATCH_NODE_PEERLIST", 125},
      {"NOM_WATCH_BLOCK", 130},
      {"NOM_WATCH_BLOCK_RELAY", 131},
      {"NOM_WATCH_MSG", 140},
  });
  return table;
}

namespace {
struct WatcherSetting {
  std::mutex mu;
  netsub::nodeid::NodeID id = netsub::nodeid::HexToNodeID(QC_PX_WATCHER_NODEID);
};
// Built on first use, so it is ready even for callers running during static initialization.
WatcherSetting& watcherSetting() {
  static WatcherSetting s;
  return s;
}
}  // namespace

// Returns a copy taken under the lock, so a later SetWatcherNodeID does not alter what a caller
// holds.
netsub::nodeid::NodeID WATCHER_NODEID_FIXED() {
  std::lock_guard g(watcherSetting().mu);
  return watcherSetting().id;
}

void SetWatcherNodeID(const netsub::nodeid::NodeID& id) {
  std::lock_guard g(watcherSetting().mu);
  watcherSetting().id = id;
}

}  // namespace qc::network::peerxnet::pxnet
