// Closest-node lookup: asking peers for the nodes they know.
//
// The single request (CMD_LOOKUP_NODE_PEER to one peer) only feeds the
// prober's tables with the answer. The collecting lookup asks up to the
// larger closest-set size of peers at once, lowest ids first, asks further
// candidates as answers come in, and ends when every first-wave request was
// answered, after 1 s without any answer, after MAX_LOOKUP_TIME in all, or
// when the lookup table is stopped; it then hands the first Intra + Inter
// records of what it gathered to its callback.
//
// Answers reach a running collection through the prober's hand-over queue
// (PendingToReceiveC with its flag pair PendingToReceiveF); every collection
// of a node shares it.
//
// The collecting tasks belong to the ClosestLookup: Stop (and the
// destructor) ends them and waits for them; a stopped table starts none.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/netsub/prober/peer/peer.h"
#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/prober.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "network/peerxnet/udpx/udpx.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxnet::lookup {

using netsub::nodeid::NodeID;
using netsub::prober::ClosestPeerSize;
using netsub::prober::peer::DiscoveredNodes;
using netsub::prober::peer::Peer;
using netsub::prober::peer::Peers;
using pxenv::ThreadRunMode;
using udpx::ConnPtr;

using LookupCallback = std::function<void(Peers)>;

// The longest a collecting lookup runs.
inline constexpr types::TimeDuration MAX_LOOKUP_TIME = 30 * types::TimeSecond;
// The silence after which a collecting lookup gives up.
inline constexpr types::TimeDuration LOOKUP_SILENCE = 1 * types::TimeSecond;

// What the lookup needs of its node.
class LookupHost : public taskstat::ICNode {
 public:
  virtual std::shared_ptr<netsub::prober::Prober> GetProber() const = 0;
  // Dials the peer and sends it CMD_LOOKUP_NODE_PEER once the connection stands.
  virtual void LookupNodePeerRequest(const Peer& p) = 0;
  // The boot node's id as the IPv4 session manager holds it.
  virtual NodeID BootNodeID() const = 0;
  // Keeps the shard id of a connected peer in the record.
  virtual void KeepShardId(Peer& p) = 0;
  virtual void SaveReliablePeerList(const Peers& peers) = 0;
  virtual Error SendOn(const ConnPtr& conn, const msgx::Msg& m) = 0;
  virtual Error SendToPeerOrThroughRelay(const Peer& dest, msgx::Msg& m, ThreadRunMode mode) = 0;
  // The node's own record.
  virtual Peer Self() const = 0;
  // True once the node stopped: collections end then.
  virtual bool Stopped() const { return false; }
};

// The candidate heap: records ordered by id, lowest first.
class peersQueue {
 public:
  void Push(Peer p);
  // The lowest id; the queue must not be empty.
  Peer PopLowest();
  size_t Len() const { return v_.size(); }

 private:
  std::vector<Peer> v_;
};

class ClosestLookup {
 public:
  explicit ClosestLookup(LookupHost& host);
  ~ClosestLookup();
  ClosestLookup(const ClosestLookup&) = delete;
  ClosestLookup& operator=(const ClosestLookup&) = delete;

  // With a list: a single request to its first peer (the callback, if any,
  // gets an empty list at once); without: a collecting lookup from the own
  // closest peers whose result is saved as the reliable peers.
  void RequestClosestNodeFromClosestNode(LookupCallback cb, const Peers& v);
  // A collecting lookup from `pool`; returns once the first wave is sent.
  void RequestClosestNodeFromSelf(const Peers& pool, ClosestPeerSize sizes, LookupCallback cb);
  // Enters an answer's peers into the prober and hands them to a running collection.
  void AppendLookupNodesFromPeer(DiscoveredNodes nodes);

  // The CMD_LOOKUP_NODE_PEER handler: answers the asker.
  Error HandleLookupNodePeer(const ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
  // The CMD_LOOKUP_NODE_PEER_RESPONSE handler (always no error).
  Error HandleLookupNodePeerResponse(const ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);

  // Ends the collecting tasks and waits for them; later lookups start none.
  void Stop();
  // Collecting tasks running now (inspection).
  int Running() const { return running_.load(); }

 private:
  struct Collection;
  void collect(std::shared_ptr<Collection> c);

  LookupHost& host_;
  std::mutex LookupNode_Mu;
  std::mutex tasksMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  std::atomic<int> running_{0};
};

}  // namespace qc::network::peerxnet::pxnet::lookup
