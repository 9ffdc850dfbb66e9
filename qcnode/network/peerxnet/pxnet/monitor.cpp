/*
 * Switches reporting to the monitor on and off and carries the reports there. The send functions
 * narrow down to one path: peer lists become texts, texts become a WatchMsg, and sendReport puts
 * it on the connection monitorPath picks. The handlers store a received flag in the node's watch
 * state, which the senders check before they build a report. A node's role follows from comparing
 * its id with the monitor's, so the same report handler either delivers a report or passes it on.
 */
#include "network/peerxnet/pxnet/monitor.h"

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/config.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace mlog = netsub::prober::utils;

bool isMonitor(const CNode& c) { return c.GetNodeID() == WATCHER_NODEID_FIXED(); }

// The message's sender is the node sending it now, so it changes at each hop; the node a report is
// about stands inside the WatchMsg.
msgx::Msg monitorMsg(const CNode& c, pxenv::CMD_TYPE t, DataSlice content) {
  msgx::Msg m;
  m.Type = t;
  m.SenderID = IdText(c.GetNodeID());
  m.Content = std::move(content);
  return m;
}

// The way towards the monitor: `watcher` on a boot node, else the boot
// connection; none when neither exists.
udpx::ConnPtr monitorPath(CNode& c) {
  if (udpx::ConnPtr w = c.HasNodeMonitorConn()) return w;
  return c.GetSessionMgrConn();
}

void sendReport(CNode& c, const msgx::WatchMsg& w) {
  udpx::ConnPtr to = monitorPath(c);
  if (!to) return;
  (void)to->Send(monitorMsg(c, pxenv::NOM_SEND_TO_NODEMONITOR, msgx::EncodeContent(w)));
}

// The flag of an activation command: the whole content.
Result<int32_t> watchFlag(const msgx::Msg& m) {
  // Empty and undecodable content give the same error. The value itself is not checked, so a 7 is
  // accepted and stored as it is.
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  int32_t flag = 0;
  if (msgx::DecodeContent(m.Content, flag)) return pxenv::ErrContent;
  return flag;
}

void reportClosest(CNode& c) {
  auto pr = c.GetProber();
  if (!pr) return;
  auto [intra, inter] = pr->Closest();
  // Both sets go out as one list, intra first; the shard in front of each entry still tells them
  // apart.
  intra.insert(intra.end(), inter.begin(), inter.end());
  SendListToNodeMonitor(c, intra);
}
}  // namespace

std::string MonitorPeerText(types::ShardNum shard, const NodeID& id) {
  return std::to_string(shard) + "-" + id.ToHex();
}

bool StartNodeMonitor(CNode& c, std::optional<int32_t> flag) {
  if (!isMonitor(c)) return false;
  const int32_t f = flag.value_or(pxenv::WATCHER_ON);
  (void)c.CanNodeMonitor(f);
  // Without a boot connection the state is still set and the result is still true: it tells the
  // role, not that the flag was sent.
  if (udpx::ConnPtr boot = c.GetSessionMgrConn())
    (void)boot->Send(monitorMsg(c, pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, msgx::EncodeContent(f)));
  mlog::Print(mlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : node monitor watch %d\n", c.GetNodeID(), f);
  return true;
}

void SendListToNodeMonitor(CNode& c, const Peers& peers) {
  SendListToNodeMonitorById(c, c.Self().SID, c.GetNodeID().ToHex(), peers);
}

void SendListToNodeMonitorById(CNode& c, types::ShardNum shard, const std::string& idHex, const Peers& peers) {
  if (peers.empty()) return;
  std::vector<std::string> list;
  list.reserve(peers.size());
  for (const Peer& p : peers) list.push_back(MonitorPeerText(p.SID, p.ID));
  SendListToNodeMonitor2ById(c, shard, idHex, "NOM_WATCH_NODE_PEERLIST", list);
}

void SendListToNodeMonitor2(CNode& c, const std::string& cmd, const std::vector<std::string>& list) {
  SendListToNodeMonitor2ById(c, c.Self().SID, c.GetNodeID().ToHex(), cmd, list);
}

void SendListToNodeMonitor2ById(CNode& c, types::ShardNum shard, const std::string& idHex, const std::string& cmd,
                                const std::vector<std::string>& list) {
  // Peer lists and named lists both pass through here, so this one check silences both while the
  // watch state reads 0.
  if (c.CanNodeMonitor() == 0) return;
  msgx::WatchMsg w;
  w.Type = WCMD().Number(cmd);
  w.SenderID = std::to_string(shard) + "-" + idHex;
  w.PeerID = list;
  sendReport(c, w);
}

void SendMsgToWatcher(CNode& c, const std::string& cmd, const std::string& target, const std::string& msg) {
  if (c.CanNodeMonitor() == 0) return;
  msgx::WatchMsg w;
  w.Type = WCMD().Number(cmd);
  // The target is taken as it comes, without the shard prefix the list reports put before an id.
  w.SenderID = target;
  w.PeerID = {msg};
  sendReport(c, w);
}

void SendWatchFlagToNode(CNode& c, const udpx::ConnPtr& conn, int32_t flag) {
  if (!conn) return;
  (void)conn->Send(monitorMsg(c, pxenv::NOM_ACTIVATE_WATCH_TO_NODE, msgx::EncodeContent(flag)));
}

namespace handlers {

Error NOM_ACTIVATE_WATCH_TO_BOOT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  // Only the monitor itself switches its boot node; from anyone else the
  // command changes nothing.
  std::shared_ptr<const NodeID> peer = conn ? conn->GetPeerNodeId() : nullptr;
  // Tested before the content is read, so a stranger gets no error even for an empty command.
  if (!peer || *peer != WATCHER_NODEID_FIXED()) return {};
  Result<int32_t> flag = watchFlag(m);
  if (!flag.ok()) return flag.error();
  (void)c.CanNodeMonitor(*flag);
  // Any value but WATCHER_ON gives up the kept connection and ends here; the value was already
  // stored above.
  if (*flag != pxenv::WATCHER_ON) {
    (void)c.HasNodeMonitorConn(udpx::ConnPtr{});
    return {};
  }
  if (!pxenv::ALLOW_WATCHER.load()) return {};
  (void)c.HasNodeMonitorConn(conn);
  if (auto pr = c.GetProber()) {
    for (const Peer& p : pr->GetAllNodes()) {
      if (p.ID == c.GetNodeID() || p.ID == *peer) continue;
      // A known node without a connection is skipped.
      if (udpx::ConnPtr pc = c.GetPeerConn(IdText(p.ID))) SendWatchFlagToNode(c, pc, *flag);
    }
  }
  // Comes last because it needs the state and the kept connection set above: the report then goes
  // straight to the monitor instead of over the boot connection.
  reportClosest(c);
  return {};
}

Error NOM_ACTIVATE_WATCH_TO_NODE(CNode& c, const udpx::ConnPtr&, const msgx::Msg& m, ThreadRunMode) {
  Result<int32_t> flag = watchFlag(m);
  if (!flag.ok()) return flag.error();
  (void)c.CanNodeMonitor(*flag);
  // With flag 0 this sends nothing, since the state stored just before stops the report further
  // down.
  if (c.IsConnected()) reportClosest(c);
  return {};
}

Error NOM_SEND_TO_NODEMONITOR(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode) {
  if (m.Content.IsEmpty()) return pxenv::ErrContent;
  if (isMonitor(c)) {
    std::vector<types::Bytes> parts;
    // A WatchMsg travels as a list of byte strings, so it is read here without its type: number,
    // sender, then the entries, each becoming one chunk of the block.
    if (msgx::DecodeContent(m.Content, parts)) return {};  // not a report: dropped
    std::vector<Chunk> data;
    data.reserve(parts.size());
    for (types::Bytes& b : parts) data.emplace_back(std::move(b));
    // The block carries the id of the last node that sent the report and an all-zero ticket.
    c.cnodeReceiveBlock(IdFromText(m.SenderID), false, TicketID{}, std::move(data));
    return {};
  }
  // Passed on towards the monitor, unchanged in content; never back where it
  // came from nor to this node itself, and only while reporting is on here.
  if (c.CanNodeMonitor() == 0) return {};
  udpx::ConnPtr to = monitorPath(c);
  if (!to || to == conn) return {};
  std::shared_ptr<const NodeID> next = to->GetPeerNodeId();
  std::shared_ptr<const NodeID> from = conn ? conn->GetPeerNodeId() : nullptr;
  // Comparing connections is not enough, because one peer may be reached over two of them; the
  // proved ids catch that case. A next hop with no proved id yet passes this test.
  if (next && (*next == c.GetNodeID() || (from && *next == *from))) return {};
  (void)to->Send(monitorMsg(c, pxenv::NOM_SEND_TO_NODEMONITOR, m.Content));
  return {};
}

}  // namespace handlers

}  // namespace qc::network::peerxnet::pxnet
