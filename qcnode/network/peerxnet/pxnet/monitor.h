// The node monitor: a node, known by its id (WATCHER_NODEID_FIXED), that
// collects from the network every node's closest peers and news of
// disconnections.
//
// The monitor switches reporting on at its boot node
// (NOM_ACTIVATE_WATCH_TO_BOOT, accepted only on a connection whose proved
// peer is the monitor); the boot node keeps that connection as `watcher` and
// passes the switch on (NOM_ACTIVATE_WATCH_TO_NODE) to the peers it holds a
// connection with and to every node that registers or looks up through it
// later. Reports (NOM_SEND_TO_NODEMONITOR, a WatchMsg) leave a node on its
// `watcher` when it has one, else on its boot connection; a node that is not
// the monitor passes a report it receives on the same way; the monitor hands
// the report's strings to its own block reception as an ordinary block.
//
// Reports are best effort: send results are not checked and a node without
// a path to the monitor reports nothing. A node passes on only while its own
// reporting is on, and never back on the connection a report came on nor to
// itself, so that reports cannot circle between two nodes.
//
// Every function may be called from any task; the watch state and `watcher`
// are single atomic words, and a report may see an older value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "network/peerxnet/pxnet/cnode.h"

namespace qc::network::peerxnet::pxnet {

// A peer as the reports name it: its shard in decimal, "-", its id as 64
// lower-case hexadecimal digits.
std::string MonitorPeerText(types::ShardNum shard, const NodeID& id);

// On the monitor only: sets the watch state to the flag (1 when none is
// given) and sends it to the boot node; true when this node is the monitor.
bool StartNodeMonitor(CNode& c, std::optional<int32_t> flag = std::nullopt);

// A peer-list report of this node; an empty list sends nothing.
void SendListToNodeMonitor(CNode& c, const Peers& peers);
void SendListToNodeMonitorById(CNode& c, types::ShardNum shard, const std::string& idHex, const Peers& peers);
// A report of any name with a list of texts (sent while the watch state is
// not 0).
void SendListToNodeMonitor2(CNode& c, const std::string& cmd, const std::vector<std::string>& list);
void SendListToNodeMonitor2ById(CNode& c, types::ShardNum shard, const std::string& idHex, const std::string& cmd,
                                const std::vector<std::string>& list);
// A free-form report: the target id text in place of the sender, the text as
// the only list entry.
void SendMsgToWatcher(CNode& c, const std::string& cmd, const std::string& target, const std::string& msg);

// Sends the watch flag as NOM_ACTIVATE_WATCH_TO_NODE on the connection (the
// boot node's answer to a registering or looking-up node).
void SendWatchFlagToNode(CNode& c, const udpx::ConnPtr& conn, int32_t flag);

namespace handlers {
Error NOM_ACTIVATE_WATCH_TO_BOOT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error NOM_ACTIVATE_WATCH_TO_NODE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error NOM_SEND_TO_NODEMONITOR(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
}  // namespace handlers

}  // namespace qc::network::peerxnet::pxnet
