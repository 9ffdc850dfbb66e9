#include "network/peerxnet/pxnet/lookup/lookup.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "network/netsub/prober/utils/utils.h"
#include "crypto/grand/grand.h"

namespace qc::network::peerxnet::pxnet::lookup {

namespace putils = netsub::prober::utils;
using Clock = std::chrono::steady_clock;

namespace {
bool lookupIdLess(const Peer& a, const Peer& b) { return a.ID < b.ID; }
// A min-heap by id on top of the standard heap routines (which keep the
// largest first: the comparison is reversed).
bool lookupHeapCmp(const Peer& a, const Peer& b) { return lookupIdLess(b, a); }
}  // namespace

void peersQueue::Push(Peer p) {
  v_.push_back(std::move(p));
  std::push_heap(v_.begin(), v_.end(), lookupHeapCmp);
}

Peer peersQueue::PopLowest() {
  std::pop_heap(v_.begin(), v_.end(), lookupHeapCmp);
  Peer p = std::move(v_.back());
  v_.pop_back();
  return p;
}

struct ClosestLookup::Collection {
  Peers result;
  peersQueue heap;
  std::set<NodeID> added;
  int64_t outstanding = 0;
  ClosestPeerSize sizes;
  LookupCallback cb;
  void add(const Peer& p) {
    if (!added.insert(p.ID).second) return;
    result.push_back(p);
    heap.Push(p);
  }
};

ClosestLookup::ClosestLookup(LookupHost& host) : host_(host) {}

ClosestLookup::~ClosestLookup() { Stop(); }

void ClosestLookup::Stop() {
  std::vector<Task> ts;
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    stopped_ = true;
    ts.swap(tasks_);
  }
  stopCv_.notify_all();
  for (auto& task : ts)
    if (std::thread& t = task.t; t.joinable()) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // Stop from a lookup's own callback: that task ends right after
      else
        t.join();
    }
}

void ClosestLookup::RequestClosestNodeFromClosestNode(LookupCallback cb, const Peers& v) {
  const NodeID own = host_.GetNodeID();
  if (!v.empty()) {
    putils::Print(false, "", "%.4x - LookupNodePeerRequest %.4x\n", own, v.front().ID);
    host_.LookupNodePeerRequest(v.front());
    if (cb) cb(Peers{});
    return;
  }
  putils::Print(false, "", "%.4x - RequestClosestNodeFromClosestNode v len is zero\n", own);
  std::lock_guard<std::mutex> g(LookupNode_Mu);
  auto prober = host_.GetProber();
  if (!prober) {
    if (cb) cb(Peers{});
    return;
  }
  netsub::prober::ClosestConfig cfg;
  cfg.SetShuffle(false).SetAliveOnly(true).SetIncludeBanned(true).SetExceptSelf(false).SetCollectEa(
      prober->CollectClosestEa);
  auto [intra, inter] = prober->MyClosestPeers(netsub::prober::prenv::Delta, cfg);
  Peers pool = intra;
  pool.insert(pool.end(), inter.begin(), inter.end());
  RequestClosestNodeFromSelf(pool, netsub::prober::prenv::Delta, [this, cb](Peers result) {
    host_.SaveReliablePeerList(result);
    if (cb) cb(std::move(result));
  });
}

void ClosestLookup::RequestClosestNodeFromSelf(const Peers& pool, ClosestPeerSize sizes, LookupCallback cb) {
  const NodeID own = host_.GetNodeID();
  putils::Print(false, "", "%.4x - RequestClosestNodeFromSelf\n", own);
  auto prober = host_.GetProber();
  auto c = std::make_shared<Collection>();
  c->sizes = sizes;
  c->cb = std::move(cb);
  for (const Peer& p : pool) c->add(p);
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    if (stopped_ || !prober) {
      if (c->cb) c->cb(Peers{});
      return;
    }
  }
  prober->PendingToReceiveF.BeginRecv();
  const int64_t m = sizes.Max();
  while (c->heap.Len() > 0 && c->outstanding < m) {
    const Peer p = c->heap.PopLowest();
    ++c->outstanding;
    putils::Print(false, "", "%.4x - 1st Request peers to %.4x (pending:%d)\n", own, p.ID, c->outstanding);
    host_.LookupNodePeerRequest(p);
  }
  std::lock_guard<std::mutex> g(tasksMu_);
  if (stopped_) {
    (void)prober->PendingToReceiveF.EndRecv(true);
    if (c->cb) c->cb(Peers{});
    return;
  }
  // Reap the tasks that ended.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
  const taskstat::ComplexKey key = taskstat::Inc(host_, "RequestClosestNodeFromSelf");
  ++running_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([this, c, key, done] {
                          collect(c);
                          key.Dec();
                          --running_;
                          done->store(true);
                        }),
                        done});
}

void ClosestLookup::collect(std::shared_ptr<Collection> c) {
  const NodeID own = host_.GetNodeID();
  auto prober = host_.GetProber();
  const int64_t m = c->sizes.Max();
  const auto start = Clock::now();
  auto lastAnswer = start;
  const auto silence = std::chrono::nanoseconds(LOOKUP_SILENCE.ns);
  const auto maxTime = std::chrono::nanoseconds(MAX_LOOKUP_TIME.ns);
  while (c->outstanding > 0) {
    {
      std::unique_lock<std::mutex> g(tasksMu_);
      if (stopped_) break;
    }
    if (host_.Stopped()) break;
    bool timedOut = false;
    std::optional<Peers> got = prober->PendingToReceiveC.RecvFor(std::chrono::milliseconds(50), timedOut);
    const auto now = Clock::now();
    if (!got) {
      if (!timedOut) break;  // the queue was closed
      if (now - lastAnswer >= silence || now - start >= maxTime) {
        putils::Print(false, "", "%.4x - MAX_HANGING_WHEN_FINDING_CLOSEST\n", own);
        c->outstanding = 0;
      }
      continue;
    }
    lastAnswer = now;
    if (!got->empty()) {
      for (const Peer& p : *got) c->add(p);
      --c->outstanding;
      putils::Print(false, "", "%.4x - Received peers : %d ea pending:%d\n", own, got->size(), c->outstanding);
    } else {
      putils::Print(false, "", "%.4x - PendingToReceiveC = nil\n", own);
    }
    if (now - start >= maxTime) c->outstanding = 0;
    if (c->heap.Len() > 0 && c->outstanding < m && c->outstanding > 0) {
      const Peer p = c->heap.PopLowest();
      putils::Print(false, "", "%.4x - 2nd Request peers to %.4x\n", own, p.ID);
      host_.LookupNodePeerRequest(p);
    }
  }
  if (prober->PendingToReceiveF.EndRecv(true)) {
    (void)prober->PendingToReceiveC.TryRecv();
  } else {
    putils::Print(false, "", "%.4x - PendingToReceiveC = nil\n", own);
  }
  putils::Print(false, "", "%.4x - (%d) Finished to collect closest from peers\n", own, c->result.size());
  const size_t keep = static_cast<size_t>(std::max<int64_t>(0, c->sizes.Total()));
  if (c->result.size() > keep) c->result.resize(keep);
  if (c->cb) c->cb(std::move(c->result));
}

void ClosestLookup::AppendLookupNodesFromPeer(DiscoveredNodes nodes) {
  auto prober = host_.GetProber();
  if (!prober) return;
  Peers& list = nodes.Peers;
  for (size_t i = list.size(); i > 1; --i) {
    const size_t j = static_cast<size_t>(qc::crypto::grand::Rand.Int63n(static_cast<int64_t>(i - 1)));
    std::swap(list[i - 1], list[j]);
  }
  const NodeID own = host_.GetNodeID();
  const types::LocalTime now = types::GetCurrentTime();
  for (const Peer& rec : list) {
    Peer p = rec;
    if (p.FromID == p.ID) p.FromID = host_.BootNodeID();
    host_.KeepShardId(p);
    const int64_t lastAlive = std::max<int64_t>(0, p.LastAliveTime.ns);
    prober->Timer()->ResetAliveTimeIfNotExist(p.ID.AsBinStr(), p.SID, types::TimeDuration(now - lastAlive));
    const types::ShardNum sid = p.SID;
    const NodeID id = p.ID;
    (void)prober->Update(std::move(p));
    putils::Print(false, "", "%.4x(SID:%d) - AppendLookupNodesFromPeer %.4x(SID:%d) ()\n", own,
                  prober->GetMyShard(), id, sid);
  }
  if (!prober->PendingToReceiveF.BeginSend(false)) return;
  if (prober->PendingToReceiveC.Len() >= prober->PendingToReceiveC.Cap()) {
    putils::PrintError("%.4x - PendingToReceiveC is full (%d)\n", own, prober->PendingToReceiveC.Len());
  } else {
    (void)prober->PendingToReceiveC.TrySend(list);
  }
  prober->PendingToReceiveF.EndSend();
}

Error ClosestLookup::HandleLookupNodePeer(const ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  netsub::prober::peer::PeerWithoutID rec;
  if (m.Content.IsEmpty() || msgx::DecodeContent(m.Content, rec)) return pxenv::ErrSender;
  const NodeID own = host_.GetNodeID();
  const NodeID asker = netsub::nodeid::BinStrToNodeID(m.SenderID);
  if (asker == own) return {};
  auto prober = host_.GetProber();
  if (!prober) return pxenv::ErrUnknownNode;
  Peer p = static_cast<const Peer&>(rec);
  p.ID = asker;
  const std::string seen = conn ? conn->GetAddrStr() : std::string("nil");
  if (p.LocalEpStr != seen) {
    if (!conn) return pxenv::ErrEndpoint;
    auto [ip, port] = conn->GetEndpoint();
    p.Endpoint = netsub::prober::peer::Endpoint{ip, port};
  }
  if (p.Endpoint.Port <= 0 || p.Endpoint.IP.empty()) return pxenv::ErrEndpoint;
  prober->Timer()->ResetAliveTime(asker.AsBinStr(), p.SID);
  std::shared_ptr<DiscoveredNodes> list = prober->GetLookupNodes(p);
  if (!list) list = std::make_shared<DiscoveredNodes>();
  for (Peer& listed : list->Peers) {
    if (listed.ID != asker && listed.ID != own) {
      msgx::Msg up;
      up.Type = pxenv::CMD_UPDATE_NODE;
      up.SenderID = own.AsBinStr();
      netsub::prober::peer::Peers one;
      one.push_back(p);
      up.Content = msgx::EncodeContent(one);
      (void)host_.SendToPeerOrThroughRelay(listed, up, mode);
    }
    listed.FromID = own;
  }
  msgx::Msg resp;
  resp.Type = pxenv::CMD_LOOKUP_NODE_PEER_RESPONSE;
  resp.SenderID = own.AsBinStr();
  resp.Content = msgx::EncodeContent(*list);
  (void)host_.SendOn(conn, resp);
  return {};
}

Error ClosestLookup::HandleLookupNodePeerResponse(const ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  (void)conn;
  (void)mode;
  DiscoveredNodes nodes;
  if (m.Content.IsEmpty() || msgx::DecodeContent(m.Content, nodes)) return {};
  AppendLookupNodesFromPeer(std::move(nodes));
  return {};
}

}  // namespace qc::network::peerxnet::pxnet::lookup
