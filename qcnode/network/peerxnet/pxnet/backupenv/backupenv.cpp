/*
 * Carries the reliable peers, the own credit and the graves between the running node and the pxlog
 * records, with each list held as JSON text inside a record. Saving stops at an empty list, so an
 * earlier file stays as it is. Loading decodes the record and its list before it touches the node,
 * so a broken file changes nothing.
 */
#include "network/peerxnet/pxnet/backupenv/backupenv.h"

#include <string>

#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/pxlog/pxlog.h"

namespace qc::network::peerxnet::pxnet::backupenv {

namespace {
types::Bytes benvBytes(const std::string& s) { return types::Bytes(s.begin(), s.end()); }
// A view without a copy: it holds only while b lives and is not changed.
std::string_view benvText(const types::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

void SaveReliablePeerList(IClientSimple& node, const std::optional<Peers>& list) {
  Peers peers;
  if (list) {
    peers = *list;
  } else if (auto p = node.Prober()) {
    peers = p->GetReliablePeers(pxenv::MIN_CREDIT_POINT);
  }
  // Set before the empty check, so an empty list counts as 0 though no file is written.
  prevSavedReliablePeersNum = static_cast<int>(peers.size());
  if (peers.empty()) return;
  const NodeID id = node.GetNodeID();
  pxlog::BackupPeers bp;
  bp.SeedId = id;
  if (auto self = node.Self()) bp.Credit = self->Read([](const Peer& p) { return static_cast<int64_t>(p.Credit.v); });
  bp.LastTime = node.GetLastTime();
  bp.Clist = benvBytes(netsub::prober::peer::PeersToJSON(peers));
  (void)pxlog::SaveReliableData(bp, id.ToHex());
}

void SaveGrave(IClientSimple& node) {
  auto p = node.Prober();
  if (!p) return;
  const netsub::prober::Graves graves = p->GetGrave();
  if (graves.empty()) return;
  pxlog::BackupGrave bg;
  bg.Glist = benvBytes(netsub::prober::GravesToJSON(graves));
  (void)pxlog::SaveGraveData(bg, node.GetNodeID().ToHex());
}

std::optional<std::pair<NodeID, Peers>> LoadReliablePeers(IClientSimple& node) {
  std::optional<pxlog::BackupPeers> bp = pxlog::LoadReliableData(node.GetNodeID().ToHex());
  if (!bp) return std::nullopt;
  Result<Peers> peers = netsub::prober::peer::PeersFromJSON(benvText(bp->Clist));
  if (!peers.ok()) return std::nullopt;
  // Uses the saved checkpoint, not the node's present one, which is replaced just below.
  if (auto self = node.Self())
    self->With([&](Peer& p) { p.Credit.Restore(bp->Credit, bp->LastTime); });
  node.SetLastTime(types::TimeDuration(types::GetCurrentTime()));
  if (auto p = node.Prober())
    for (const Peer& peer : *peers) (void)p->Update(peer);
  // The list is moved out only now, since the loop above still reads it.
  return std::make_pair(bp->SeedId, std::move(*peers));
}

bool LoadGrave(IClientSimple& node) {
  std::optional<pxlog::BackupGrave> bg = pxlog::LoadGraveData(node.GetNodeID().ToHex());
  if (!bg || bg->Glist.empty()) return false;
  Result<netsub::prober::Graves> graves = netsub::prober::GravesFromJSON(benvText(bg->Glist));
  if (!graves.ok()) return false;
  // Without a prober the graves go nowhere, yet the result is still true, because the list was
  // read.
  if (auto p = node.Prober()) p->SetGrave(*graves);
  return true;
}

}  // namespace qc::network::peerxnet::pxnet::backupenv
