// Peer records: one shared record per remote node id, forgotten about 900 s
// after its last use while closed.
#include "network/facadestate.h"
#include "network/netfacade.h"

namespace qc::network {

// Returns the record marked open, made if missing; null for an empty id. It takes no lock itself,
// while GetNodePID and HasNodePID hold mtxPeers around pidMap.
PeerRef NetFacade::openPID(const NodeID& id) {
  if (id.IsEmpty()) return nullptr;
  auto it = pidMap.find(id);
  if (it == pidMap.end()) {
    auto p = std::make_shared<nodeIdRec>();
    p->id = id;
    pidMap.emplace(id, p);
    return p;
  }
  PeerRef p = it->second;
  if (p->closed) {
    // While a record is listed here, flushSendQs may drop it as it ages; an open one must not be
    // listed.
    st->closedPids.Unregister(p);
    p->closed = false;
  }
  return p;
}

void NetFacade::closePID(const PeerRef& p) {
  if (!p || p->closed) return;
  st->closedPids.Register(p, util::dupchk::UpdateData, 1);
  p->closed = true;
}

PeerRef NetFacade::getPID(const NodeID& id) {
  if (id.IsEmpty()) return nullptr;
  auto it = pidMap.find(id);
  if (it == pidMap.end()) {
    auto p = std::make_shared<nodeIdRec>();
    p->id = id;
    // A mere lookup leaves the record closed, so it expires unless openPID takes it up.
    p->closed = true;
    st->closedPids.Register(p, util::dupchk::UpdateData, 1);
    pidMap.emplace(id, p);
    return p;
  }
  refreshPIDLocked(it->second);
  return it->second;
}

void NetFacade::refreshPIDLocked(const PeerRef& p) {
  if (!p || !p->closed) return;
  // Taken out and entered again so that its age counts from this use.
  st->closedPids.Unregister(p);
  st->closedPids.Register(p, util::dupchk::UpdateData, 1);
}

PeerRef NetFacade::refreshPID(const PeerRef& p) {
  if (!p) return nullptr;
  std::lock_guard g(mtxPeers);
  refreshPIDLocked(p);
  return p;
}

PeerRef NetFacade::GetNodePID(const NodeID& id) {
  std::lock_guard g(mtxPeers);
  return getPID(id);
}

// Unlike GetNodePID this makes no record and does not lengthen the life of one.
PeerRef NetFacade::HasNodePID(const NodeID& id) {
  std::lock_guard g(mtxPeers);
  auto it = pidMap.find(id);
  return it == pidMap.end() ? nullptr : it->second;
}

size_t NetFacade::DebugPidCount() {
  std::lock_guard g(mtxPeers);
  return pidMap.size();
}

}  // namespace qc::network
