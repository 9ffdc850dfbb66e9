/*
 * Runs one peer-network node for the facade and carries data both ways. Connect stores the
 * identity and node config, startConnect starts the node through starter_ and publishes it in
 * imp_, and connectWork then launches four workers that turn the node's peer changes and received
 * blocks into receiver calls. Disconnect stops the node first and joins the workers after, since
 * they wait on the node. Other operations take their own reference through Node() and fall back to
 * an empty or neutral result when there is none.
 */
#include "network/peerxnet/peerxnet.h"

#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxconfig/pxconfig.h"
#include "network/peerxnet/pxnet/monitor.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/sendprofile.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "util/clog/clog.h"

namespace qc::network::peerxnet {

namespace {
namespace alog = netsub::prober::utils;
using pxnet::CNode;
}  // namespace

// The facade's view of the running node's peer tables.
class PeerxNetwork::ProberView final : public IProber {
 public:
  void Set(std::shared_ptr<netsub::prober::Prober> p) {
    std::lock_guard g(mu_);
    p_ = std::move(p);
  }
  // Returns a copy made under the lock, so callers use the prober without holding mu_ and it stays
  // alive even if Set replaces it meanwhile.
  std::shared_ptr<netsub::prober::Prober> Get() const {
    std::lock_guard g(mu_);
    return p_;
  }
  void ClearBannedAlives(ShardNum shard) override {
    if (auto p = Get()) p->ClearBannedAlives(shard);
  }
  uint16_t Update(netsub::prober::peer::Peer peer) override {
    auto p = Get();
    return p ? p->Update(std::move(peer)) : netsub::prober::prenv::RESULT_UPDATEID().Number("UPDATE_NODE_RESULT_FAIL");
  }
  netsub::prober::peer::Peer Self() override {
    auto p = Get();
    return p && p->Self() ? p->Self()->Get() : netsub::prober::peer::Peer{};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<netsub::prober::Prober> p_;
};

PeerxNetwork::PeerxNetwork() : proberView_(std::make_unique<ProberView>()) {
  // The default starter; SetNodeStarter can replace it before Connect.
  starter_ = [](std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk, int16_t base) {
    // Every node the adapter starts gets its relay, boot join and maintenance.
    pxnet::phase::UseNodeParts();
    return pxnet::Run(std::move(cfg), std::move(pk), std::move(sk), base);
  };
}

PeerxNetwork::~PeerxNetwork() {
  if (alreadyConnected_.load()) (void)Disconnect();
  // Disconnect already joins the workers when it runs; a second call finds an empty list and does
  // nothing.
  joinWorkers();
}

Error PeerxNetwork::InitNetwork(IFacadeNetworkReceiver* receiver) {
  receiver_.store(receiver);
  // Becomes null when the receiver does not also implement the ticket interface.
  ticketReceiver_.store(dynamic_cast<IFacadeTicketReceiver*>(receiver));
  return {};
}

// The same clock that the node's time source falls back to when no receiver is set.
LocalTime PeerxNetwork::GetLocalTime() { return types::GetCurrentTime(); }
uint32_t PeerxNetwork::GetNetworkID() { return static_cast<uint32_t>(pxconfig::Common.NetworkID); }
uint32_t PeerxNetwork::GetMinorID() const { return static_cast<uint32_t>(pxconfig::Common.MinorID); }

// The returned reference keeps the node alive for the whole operation, even if a reconnect
// replaces imp_ in between.
std::shared_ptr<CNode> PeerxNetwork::Node() const {
  std::lock_guard g(impMu_);
  return imp_;
}

// Each call points the single view at the current node's prober. The returned pointer belongs to
// this object and must not be deleted or used after it is gone.
IProber* PeerxNetwork::GetProber() {
  auto n = Node();
  if (!n || !n->GetProber()) return nullptr;
  proberView_->Set(n->GetProber());
  return proberView_.get();
}

NodeID PeerxNetwork::GetID() const {
  std::lock_guard g(idMu_);
  return nodeId_;
}

void PeerxNetwork::SetNodeReadyCallback(std::function<void(PeerxNetwork&)> cb) {
  std::lock_guard g(readyMu_);
  nodeReadyCallback_ = std::move(cb);
}

// Without a node nothing is stored and the call succeeds. The shard limit is refreshed even when
// the shard stays the same, while bans are cleared only on a real change of shard.
Error PeerxNetwork::EnterShard(ShardNum shard, ShardNum maxShardNum) {
  auto n = Node();
  if (!n) return {};
  (void)pxconfig::SetShardById(shard, n->GetNodeID());
  auto pr = n->GetProber();
  if (pr) pr->SetMaxShardNum(maxShardNum);
  if (shard != n->Self().SID) {
    if (pr) pr->ClearBannedAll();
    n->ChangeMyShard(shard, pxenv::RUNMODE_MAINTHREAD);
  }
  return {};
}

Error PeerxNetwork::Connect(ShardNum shard, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t tnsBaseClass) {
  if (id == NodeID{}) {
    qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, 3, true, "Empty node id when call PeerxNetwork.Connect\n");
    return Error::Text("Empty node id when call PeerxNetwork.Connect");
  }
  // Held through the whole start, so a Disconnect from another task waits until the node is either
  // running or has failed.
  std::unique_lock g(mtxConn_);
  {
    std::lock_guard gi(idMu_);
    nodeId_ = id;
    publicKey_ = pk;
    privateKey_ = sk;
  }
  tnsBaseClass_.store(tnsBaseClass);
  // The config must be registered under this id before startConnect, which looks it up again and
  // refuses to start without it.
  std::shared_ptr<pxconfig::NodeConfig> cfg = pxconfig::GetNodeConfigById(id);
  if (!cfg) {
    cfg = std::make_shared<pxconfig::NodeConfig>();
    cfg->NodeID = id;
    cfg->ShardID = -1;
    alog::Print(alog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : NodeConfig created\n", id);
    pxconfig::SetNodeConfigById(cfg, id);
  } else {
    alog::Print(alog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x : NodeConfig already exist - loaded\n", id);
  }
  // Captures the id by value and not this object, because the config that holds the callback is
  // shared and may outlive it.
  cfg->CallbackWhenTryToConnectToBoot = [id](const Error& err) {
    if (err) {
      alog::Print(alog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x: CallbackWhenTryToConnectToBoot err=%v\n", id, err);
    } else {
      alog::Print(alog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x: CallbackWhenTryToConnectToBoot ok\n", id);
    }
  };
  (void)pxconfig::SetShardById(shard, id);
  (void)pxnet::FixFinalHandler(id);
  Error err = startConnect();
  if (!err) {
    alreadyConnected_.store(true);
    if (auto n = Node()) {
      installTicketCallbacks(n);
      installChannelCallbacks(n);
    }
  }
  // After a failed starter_ call imp_ is null and this is skipped; after "already connected now"
  // the running node's timer still gets the id.
  if (auto n = Node()) {
    if (auto pr = n->GetProber()) (void)pr->Timer()->AddIgnoredId(pxnet::IdText(id), 0);
  }
  return err;
}

// Expects the caller to hold mtxConn_. The checks come before anything is started, so a refusal by
// them leaves imp_ as it was.
Error PeerxNetwork::startConnect() {
  if (alreadyConnected_.load()) return Error::Text("already connected now");
  const NodeID id = GetID();
  std::shared_ptr<pxconfig::NodeConfig> cfg = pxconfig::GetNodeConfigById(id);
  if (!cfg) return Error::Text("nodeconfig is nil");
  if (cfg->NodeID != id) return Error::Text("nodeconfig.NodeID != pn.nodeId");
  types::Bytes pk, sk;
  {
    std::lock_guard g(idMu_);
    pk = publicKey_;
    sk = privateKey_;
  }
  auto r = starter_(cfg, pk, sk, tnsBaseClass_.load());
  if (!r.ok()) {
    std::lock_guard g(impMu_);
    // Drops a node left from an earlier connection, so Node() gives none after a failed start.
    imp_ = nullptr;
    return r.error();
  }
  std::shared_ptr<CNode> node = *r;
  {
    std::lock_guard g(impMu_);
    // Published before the workers start, because the ready callback may call operations that go
    // through Node().
    imp_ = node;
  }
  // Asks for the receiver at each call, so a receiver set later by InitNetwork takes effect
  // without a restart.
  node->SetNetworkTimeSource([this] {
    IFacadeNetworkReceiver* rcv = receiver_.load();
    return rcv ? LocalTime(rcv->GetNetworkTime()) : types::GetCurrentTime();
  });
  connectWork(node);
  return {};
}

Error PeerxNetwork::Disconnect() {
  std::unique_lock g(mtxConn_);
  Error err = stopConnect();
  // imp_ is not reset, so Node() still returns the stopped node after this. CleanUp runs even when
  // there was no connection to stop.
  if (auto n = Node()) n->CleanUp();
  return err;
}

Error PeerxNetwork::stopConnect() {
  if (!alreadyConnected_.load()) return Error::Text("no connection to stop");
  auto n = Node();
  Error err = n ? pxnet::Stop(pxnet::IdText(n->GetNodeID())) : Error();
  // A node that is no longer in the registry still gets stopped.
  if (n && n->IsPrepared()) n->Stop();
  alreadyConnected_.store(false);
  // Has to follow the stop: the workers block in the node's wait calls and loop on its state, so
  // joining them while the node runs would not end.
  joinWorkers();
  return err;
}

Error PeerxNetwork::SendToPeer(const NodeID& target, bool immediate, const std::vector<DataSlice>& messages) {
  auto n = Node();
  // Comes before the node checks, so sending to the own id succeeds even when no node runs.
  if (target == GetID()) return {};
  // The flag is needed besides the pointer, because imp_ still holds the last node after
  // Disconnect.
  if (!n || !alreadyConnected_.load()) return Error::Text("no running node");
  if (n->State() != 1) return Error::Text("node is not connected");
  pxnet::PublishBlock b;
  b.Data = messages;
  b.Includeid = {target};
  b.Excludeid = {GetID()};
  Error e = immediate ? n->SendImmBlock(std::move(b)) : n->SendBlock(std::move(b));
  // Only messages the node took into its queue are counted.
  if (!e) CountSentMessages(messages, GetID());
  return e;
}

// ---- workers ----

void PeerxNetwork::connectWork(const std::shared_ptr<CNode>& node) {
  std::lock_guard g(workersMu_);
  auto start = [&](const char* label, std::function<void()> fn) {
    // Counted on the calling thread before the worker exists, and released by the worker when its
    // function returns, so the count also covers a thread that has not begun to run.
    taskstat::ComplexKey key = taskstat::Inc(*node, label);
    workers_.emplace_back([key, fn = std::move(fn)] {
      fn();
      key.Dec();
    });
  };
  // Each worker holds its own reference to the node, which therefore lives at least until the
  // worker ends.
  start("PeerxNetwork.readyWatch", [this, node] { readyWatch(node); });
  start("PeerxNetwork.processPeerChange", [this, node] { processPeerChange(node); });
  start("PeerxNetwork.processReceiveImm", [this, node] { processReceive(node, true); });
  start("PeerxNetwork.processReceive", [this, node] { processReceive(node, false); });
}

void PeerxNetwork::joinWorkers() {
  std::vector<std::thread> ws;
  {
    std::lock_guard g(workersMu_);
    // The threads are moved out under the lock and joined without it, so a long join does not
    // block other users of the list, and no thread is joined twice.
    ws.swap(workers_);
  }
  for (auto& t : ws) {
    // A worker can get here itself, for instance when the ready callback calls Disconnect. A
    // thread cannot join itself, so it is detached and ends on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void PeerxNetwork::readyWatch(std::shared_ptr<CNode> node) {
  auto [id, open] = node->WaitForConnected();
  // Gives the first peers up to 10 × 500 ms = 5 s to appear, and stops early once there is one or
  // the node is no longer prepared. The callback below runs even if no peer came.
  for (int i = 0; i < 10 && open && node->IsPrepared(); i++) {
    if (!node->GetQcPeers().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::function<void(PeerxNetwork&)> cb;
  {
    std::lock_guard g(readyMu_);
    // Copied so that the callback runs without readyMu_ and may itself call SetNodeReadyCallback.
    cb = nodeReadyCallback_;
  }
  if (cb && open) cb(*this);
  alog::Print(alog::DEBUG_PRINT_FLAGS::PF_TRACE, "red", "%dth [%.4x] connected\n", tag_.load(), id);
}

// Keeps the node's peer list in step with what the receiver was told; the list is maintained even
// while no receiver is set.
void PeerxNetwork::processPeerChange(std::shared_ptr<CNode> node) {
  while (node->State() != -1) {
    auto [ch, added, open] = node->WaitPeerChange();
    if (!open) return;
    if (ch.ID == node->GetNodeID()) continue;
    IFacadeNetworkReceiver* rcv = receiver_.load();
    if (added) {
      // The receiver is told first, so GetPeers lists a new peer only after OnPeerConnect has
      // returned, and a leaving peer is still listed during OnPeerDisconnect. The receiver is
      // called without the peer lock.
      if (rcv) (void)rcv->OnPeerConnect(ch.ID, ch.ShardID, ch.Endpoint, ch.TnsBaseClass);
      std::unique_lock g(mtxPeer_conn_);
      node->AddQcPeer(ch.ID);
    } else {
      if (rcv) (void)rcv->OnPeerDisconnect(ch.ID);
      std::unique_lock g(mtxPeer_conn_);
      node->RemoveQcPeer(ch.ID);
    }
  }
}

// Two workers run this, one per block class, so a slow ordinary message does not hold up immediate
// ones, and the receiver can be called from both at once.
void PeerxNetwork::processReceive(std::shared_ptr<CNode> node, bool imm) {
  while (node->State() != -1) {
    pxnet::ReceivedBlock b;
    if (!node->WaitReceive(imm, b)) return;
    for (const Chunk& msg : b.Data) {
      // A nonzero first byte marks a ticket block; such messages go to deliverByTicket and never
      // to OnReceiveFromPeer.
      const bool ticket = b.TicketID[0] != 0;
      IFacadeNetworkReceiver* rcv = receiver_.load();
      if (ticket) {
        deliverByTicket(*node, b.TicketID, msg);
        continue;
      }
      // A message without a sender id, or one arriving while no receiver is set, is dropped with
      // the log line below.
      if (b.ID != NodeID{} && rcv) {
        (void)rcv->OnReceiveFromPeer(b.ID, msg);
        CountReceivedMessage(msg, node->GetNodeID());
        continue;
      }
      qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, 3, true, "error:Unprocessed message !!!\n");
    }
  }
}

// ---- further operations ----

int64_t PeerxNetwork::GetTag() {
  // Reads the tag from the node's config, not tag_, which SetTag sets and readyWatch logs.
  auto n = Node();
  return n && n->Config() ? n->Config()->Tag : 0;
}

std::vector<NodeID> PeerxNetwork::GetPeers() {
  auto n = Node();
  return n ? n->GetQcPeers() : std::vector<NodeID>{};
}

void PeerxNetwork::DebugPrintPeers() {
  for (const NodeID& id : GetPeers())
    qc::util::clog::Printf(qc::util::clog::CL_PeerXNet, 6, true, "DebugPrintPeers node %.4x\n", id);
}

int32_t PeerxNetwork::DebugGetMyProberShard() {
  auto n = Node();
  // -1 stands for no node or no prober.
  if (!n || !n->GetProber()) return -1;
  return n->GetProber()->GetMyShard();
}

std::vector<std::string> PeerxNetwork::DebugGetPeerIPList() {
  auto n = Node();
  if (!n || !n->GetProber()) return {};
  return n->GetProber()->DebugGetPeerIPList();
}

std::pair<bool, bool> PeerxNetwork::DebugIsRelayConnected(const NodeID& id) {
  auto n = Node();
  return n ? n->Debug_IsRelayConnected(id) : std::pair<bool, bool>{false, false};
}

std::pair<netsub::prober::PeerInTables, netsub::prober::PeerInTables> PeerxNetwork::Debug_GetPeersInTables() {
  auto n = Node();
  return n ? n->Debug_GetPeersInTables() : std::pair<netsub::prober::PeerInTables, netsub::prober::PeerInTables>{};
}

std::pair<std::vector<pxnet::PeersWithRelay>, std::vector<pxnet::PeersWithRelay>>
PeerxNetwork::Debug_GetPeerstWithRelay() {
  auto n = Node();
  return n ? n->Debug_GetPeerstWithRelay()
           : std::pair<std::vector<pxnet::PeersWithRelay>, std::vector<pxnet::PeersWithRelay>>{};
}

std::string PeerxNetwork::Debug_GetIp() {
  auto n = Node();
  if (!n) return {};
  const auto p = n->Self();
  return p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port);
}

int PeerxNetwork::Debug_GetSessionMgrPort() {
  auto n = Node();
  // 0 stands for no node or no session manager.
  return n && n->GetSessionMgr() ? n->GetSessionMgr()->GetAddr().Port : 0;
}

void PeerxNetwork::EnableDebugForceRelay() {
  // The switch is kept in the node, so without a node the call has no effect.
  if (auto n = Node()) n->SetDebugForceRelay(1);
}
void PeerxNetwork::DisableDebugForceRelay() {
  if (auto n = Node()) n->SetDebugForceRelay(0);
}
bool PeerxNetwork::GetDebugForceRelay() {
  auto n = Node();
  return n && n->DEBUG_FORCE_RELAY() != 0;
}

void PeerxNetwork::SendMsgToNodeMonitor(const std::string& cmd, const std::string& target, const std::string& msg) {
  if (std::shared_ptr<pxnet::CNode> node = Node()) pxnet::SendMsgToWatcher(*node, cmd, target, msg);
}

}  // namespace qc::network::peerxnet
