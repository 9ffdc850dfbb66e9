// The peer-network node's start-up settings: reading or writing the common
// settings and the boot list, and the node-monitor report names.
#pragma once

#include <optional>
#include <string>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/mapcmd/mapcmd.h"
#include "network/peerxnet/pxconfig/pxconfig.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet {

// The host of the commented default entry of a new boot list (a build
// setting: define QC_PX_DEFAULT_BOOT_HOST to change it).
#ifndef QC_PX_DEFAULT_BOOT_HOST
#define QC_PX_DEFAULT_BOOT_HOST "boot.invalid"
#endif
inline constexpr const char* DEFAULT_BOOT_HOST = QC_PX_DEFAULT_BOOT_HOST;

// The common settings in force:
// - given settings: MOTHER_PATH is set from them, "pxnet.config.json" is
//   written from them when it does not exist, and they are used (an existing
//   file is not read);
// - none: the file is read into settings that start with encryption on
//   ("Illigal common config file" when its object does not decode); a
//   closest-set size or replacement count that the file lacks or holds as
//   zero (files of older folders) takes the peer tables' current setting;
// then, with no boot node set, a random IPv4 and IPv6 boot entry are taken
// from the boot list (its error is returned); with a boot node set and no
// boot list, the list [bootnode, "#" DEFAULT_BOOT_HOST ":30803"] is written.
Result<pxconfig::CommonConfig> ImportConfig(const std::optional<pxconfig::CommonConfig>& given);

// Replaces every entry `from` of the boot list "pxnet.bootnodes.json" by
// `to`, the other entries kept in their places; nothing without a list or
// without such an entry. The list's read or write error, or "the boot list
// is not a JSON array".
Error ReplaceBootNode(const std::string& from, const std::string& to);

// The names of the reports a node sends to the node monitor.
const netsub::prober::mapcmd::MapCmd& WCMD();

// The node monitor's id: a node whose own id equals it runs as the node
// monitor. Loaded from the build setting QC_PX_WATCHER_NODEID (64 hex
// digits) when the package starts; the program may replace it before its
// nodes run (SetWatcherNodeID).
netsub::nodeid::NodeID WATCHER_NODEID_FIXED();
void SetWatcherNodeID(const netsub::nodeid::NodeID& id);

}  // namespace qc::network::peerxnet::pxnet
