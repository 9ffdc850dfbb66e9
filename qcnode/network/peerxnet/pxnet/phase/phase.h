// The connected phase of a peer-network node: joining through a boot node,
// the boot-node side of that exchange, the closest-node lookup on the node,
// the once-a-second maintenance pass of the publish loop with its periodic
// jobs, and the disconnect of every peer when the loop ends.
//
// Everything here ends with the node: the boot tries, the lookups and the
// maintenance pass check the node's state and stop within a fraction of a
// second once it is stopped; the periodic jobs end with the pass.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/netsub/prober/ptimer/ptimer.h"
#include "network/peerxnet/pxnet/backupenv/backupenv.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/lookup/lookup.h"
#include "network/peerxnet/pxnet/phase/bootparams.h"

namespace qc::network::peerxnet::pxnet::relay {
class CNodeRelay;
}  // namespace qc::network::peerxnet::pxnet::relay

namespace qc::network::peerxnet::pxnet::phase {

// How long one boot request waits for its answer.
inline constexpr types::TimeDuration BOOT_ANSWER_TIMEOUT = 10 * types::TimeSecond;
// Passes in a row with too few peers before the node goes back to its boot nodes.
inline constexpr int LOW_PEER_PASSES = 30;

class NodePhase final : public IConnectedPhase, public lookup::LookupHost {
 public:
  explicit NodePhase(CNode& c);
  ~NodePhase() override;

  // IConnectedPhase
  Error TryConnectBootNode(CNode& c, bool loadSaved) override;
  void Run(CNode& c) override;
  void DisconnectAll(CNode& c) override;

  // lookup::LookupHost
  NodeID GetNodeID() const override { return c_.GetNodeID(); }
  std::shared_ptr<netsub::prober::Prober> GetProber() const override { return c_.GetProber(); }
  void LookupNodePeerRequest(const Peer& p) override;
  NodeID BootNodeID() const override { return c_.GetSessionMgrID(); }
  void KeepShardId(Peer& p) override { c_.KeepShardId(p); }
  void SaveReliablePeerList(const Peers& peers) override;
  Error SendOn(const ConnPtr& conn, const msgx::Msg& m) override;
  Error SendToPeerOrThroughRelay(const Peer& dest, msgx::Msg& m, ThreadRunMode mode) override;
  Peer Self() const override { return c_.Self(); }
  bool Stopped() const override { return !c_.IsPrepared(); }

  lookup::ClosestLookup& Lookup() { return lookup_; }
  backupenv::IClientSimple& Backup() { return backup_; }
  // The node's last-time timer (credit keeping).
  types::TimeDuration GetLastTime() const;
  void SetLastTime(types::TimeDuration checkpoint);

  // How long one boot request waits for its answer (BOOT_ANSWER_TIMEOUT;
  // tests shorten it).
  void SetBootAnswerTimeout(types::TimeDuration t) { bootAnswerNs_.store(t.ns); }

  // One boot request: the answer function runs on the answering task.
  using BootAnswer = std::function<void(const std::string& sender, const types::Bytes& content, const ConnPtr& conn)>;
  Error tryConnectBootNode(int try_, pxenv::CMD_TYPE cmd, BootAnswer answer);
  void registerAnswer(const std::string& bootAddr, const std::string& sender, const types::Bytes& content,
                      const ConnPtr& conn);
  void lookupAnswer(const std::string& sender, const types::Bytes& content, const ConnPtr& conn);
  // Reports connected and disconnected peers; prev becomes now.
  void raiseCallbacksByNodeCondition(const Peers& now, Peers& prev);

 private:
  struct BackupClient final : backupenv::IClientSimple {
    NodePhase* p = nullptr;
    types::TimeDuration GetLastTime() const override { return p->GetLastTime(); }
    void SetLastTime(types::TimeDuration c) override { p->SetLastTime(c); }
    NodeID GetNodeID() const override { return p->c_.GetNodeID(); }
    std::shared_ptr<netsub::prober::Prober> Prober() const override { return p->c_.GetProber(); }
    std::shared_ptr<netsub::prober::SelfRecord> Self() const override { return p->c_.SelfRecord(); }
  };
  // Runs fn on a task of this phase (joined by the destructor).
  void startTask(const std::string& label, std::function<void()> fn);

  CNode& c_;
  std::atomic<int64_t> bootAnswerNs_{BOOT_ANSWER_TIMEOUT.ns};
  lookup::ClosestLookup lookup_;
  BackupClient backup_;
  mutable std::mutex lastMu_;
  types::TimeDuration lastTime_;
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  bool closing_ = false;
};

// One run of the publish loop's once-a-second job (every 1 to 1.5 s):
// `run` counts the runs modulo 10. Every run moves the channels' message
// histories on and sends a keep-health and the member list to each channel
// peer whose connection has become active since it was last sent one;
// run 2 and 7 move the relay's message history on (with a relay); run 0
// does the channel health work (checks, removals, connection retries).
void RunChannelJob(CNode& node, relay::CNodeRelay* rl, int run);

// The command handlers of this phase (registered on the node by InstallNodeParts).
namespace handlers {
Error CMD_REGISTER_BOOT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_LOOKUP_NODE_BOOT(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_LOOKUP_NODE_BOOT_RESPONSE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_LOOKUP_NODE_PEER(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
Error CMD_LOOKUP_NODE_PEER_RESPONSE(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode);
}  // namespace handlers

// Gives the node its relay, its connected phase and their handlers.
void InstallNodeParts(CNode& c);
// Makes every node that newCNode builds get InstallNodeParts.
void UseNodeParts();

}  // namespace qc::network::peerxnet::pxnet::phase
