// What the node saves of itself and of its prober across restarts, and what
// it takes back: the reliable peers ("clist.bin") with the own credit, and
// the graves ("glist.bin") younger than 7 days. The files are those of
// pxlog; saving and loading never stop the node (failures are logged or
// silent, and a missing or broken file restores nothing).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "network/netsub/prober/peer/peer.h"
#include "network/netsub/prober/prober.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::pxnet::backupenv {

using netsub::nodeid::NodeID;
using netsub::prober::peer::Peer;
using netsub::prober::peer::Peers;

// What saving and loading need of the node.
class IClientSimple {
 public:
  virtual ~IClientSimple() = default;
  // The checkpoint of the node's last-time timer (node time).
  virtual types::TimeDuration GetLastTime() const = 0;
  // Replaces the last-time timer by one whose checkpoint is `checkpoint`.
  virtual void SetLastTime(types::TimeDuration checkpoint) = 0;
  virtual NodeID GetNodeID() const = 0;
  virtual std::shared_ptr<netsub::prober::Prober> Prober() const = 0;
  virtual std::shared_ptr<netsub::prober::SelfRecord> Self() const = 0;
};

// The length of the last list offered for saving.
inline std::atomic<int> prevSavedReliablePeersNum{0};

// Saves `list`, or without one the prober's peers of at least
// MIN_CREDIT_POINT credit; an empty list saves nothing.
void SaveReliablePeerList(IClientSimple& node, const std::optional<Peers>& list = std::nullopt);
// Saves the prober's graves younger than 7 days (none: nothing).
void SaveGrave(IClientSimple& node);
// Restores the own credit and offers the saved peers to the prober; the
// saved seed id and peers, or none.
std::optional<std::pair<NodeID, Peers>> LoadReliablePeers(IClientSimple& node);
// Gives the saved graves younger than 7 days back to the prober; true when
// a grave list was read.
bool LoadGrave(IClientSimple& node);

}  // namespace qc::network::peerxnet::pxnet::backupenv
