// The peer view by shard, routing toward and away from shards, the
// connection, sends to one peer and the clock.
#include <algorithm>

#include "network/facadestate.h"
#include "network/netfacade.h"
#include "network/netsub/tns/tns.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"

namespace qc::network {

namespace clog = util::clog;

namespace {
// Compares record pointers, not ids; the order of the remaining peers is kept, and an absent peer
// changes nothing.
void eraseFrom(std::vector<PeerRef>& v, const PeerRef& p) { v.erase(std::remove(v.begin(), v.end(), p), v.end()); }
std::vector<PeerRef> without(const std::vector<PeerRef>& v, const PeerRef& exclude) {
  std::vector<PeerRef> out;
  out.reserve(v.size());
  for (const auto& p : v)
    if (p != exclude) out.push_back(p);
  return out;
}
}  // namespace

// ---------------------------------------------------------------- peer reports

Error NetFacade::onPeerConnect(const NodeID& id, ShardNum shardId, const std::string& ip, int16_t tnsBaseClass) {
  // A report for an empty id or for this node itself is ignored without an error.
  if (id.IsEmpty()) return {};
  PeerRef rec;
  bool wasDisconnected, wasConnected, appendedLocal;
  {
    std::lock_guard g(mtxPeers);
    if (id == (nodePID ? nodePID->id : EmptyNodeID)) return {};
    rec = openPID(id);
    // The mark is set by onPeerDisconnect. A peer that returns while its record still carries it
    // gets no new connect event below.
    wasDisconnected = rec->disconnected;
    rec->disconnected = false;
    const ShardNum local = localShardID.load();
    auto it = peerRecs.find(rec);
    wasConnected = it != peerRecs.end();
    if (wasConnected) {
      // Nothing moved, so the peer is neither asked for its time nor sent the notify list again.
      // The stored ip and class also stay as they were.
      if (it->second.shard == shardId) return {};
      // The old shard tells which list holds the peer, by the same rule that placed it there.
      if (it->second.shard >= 0 && it->second.shard == local) eraseFrom(peers, rec);
      else eraseFrom(externalPeers, rec);
    }
    // A peer is local only if it has a shard and that shard is ours. When both are -1 the peer is
    // external: two nodes without a shard do not share one.
    appendedLocal = !(shardId == -1 || shardId != local);
    if (appendedLocal) peers.push_back(rec);
    else externalPeers.push_back(rec);
    peerRecs[rec] = peerInfoRec{ip, shardId, tnsBaseClass};
    peerAddedLocalTime = GetLocalTime();
  }
  // The timer calls back into this facade for the own PID, the clock and the send, so this runs
  // after mtxPeers is released. A peer that only changed its shard is not asked again.
  if (!wasConnected) timer.OnPeerConnect(this, rec);
  if (appendedLocal) (void)st->gossipHandler.sendLatestNotifyListToPeer(rec, GetLocalTime());
  if (!wasDisconnected) pushEvent(event{EV_PEER_CONNECT, rec, nullptr, nullptr, 0, {}});
  return {};
}

// Undoes onPeerConnect: the peer leaves its list, peerRecs and the timer, and then the event is
// pushed. The event holds a reference, so the record outlives its removal here. An id without a
// peerRecs entry ends in closePID and raises no event.
Error NetFacade::onPeerDisconnect(const NodeID& id) {
  if (id.IsEmpty()) return {};
  PeerRef rec;
  {
    std::lock_guard g(mtxPeers);
    if (id == (nodePID ? nodePID->id : EmptyNodeID)) return {};
    rec = getPID(id);
    auto it = peerRecs.find(rec);
    if (it == peerRecs.end()) {
      closePID(rec);
      return {};
    }
    rec->disconnected = true;
    // The shard must be read before the entry is erased, as it decides which list to search.
    if (it->second.shard >= 0 && it->second.shard == localShardID.load()) eraseFrom(peers, rec);
    else eraseFrom(externalPeers, rec);
    peerRecs.erase(it);
  }
  timer.OnPeerDisconnect(this, rec);
  pushEvent(event{EV_PEER_DISCONNECT, rec, nullptr, nullptr, 0, {}});
  return {};
}

// ---------------------------------------------------------------- own shard

void NetFacade::SetLocalShard(ShardNum shardId, ShardNum maxShard) {
  const ShardNum old = localShardID.load();
  // Needs the old shard, so it runs before the new one is stored.
  rearrangePeers(old, shardId);
  localShardID.store(shardId);
  maxShardNum.store(maxShard);
  // Called even when the shard stays the same, so that a changed maxShard alone still reaches net.
  if (net) {
    clog::Printf(clog::CL_Network, 5, false, "SHARD-CHECK : [%.2x] EnterShard %d\n", GetID(), shardId);
    (void)net->EnterShard(shardId, maxShard);
  }
  if (shardId != old) setWaitEvent(WaitEvent{WaitEvent::wev_ShardChanged});
}

// Sorts the peers anew between the two lists; peerRecs is not changed. As the shards differ, no
// peer that was local can match the new one, so all of them become external and only externalPeers
// is searched for new local peers. Going from shard 2 to 5, the peers of 2 move out and those of 5
// move in.
void NetFacade::rearrangePeers(ShardNum oldShard, ShardNum newShard) {
  if (oldShard == newShard) return;
  std::lock_guard g(mtxPeers);
  // Without a shard of our own nobody is local.
  if (newShard == -1) {
    std::vector<PeerRef> ext = peers;
    ext.insert(ext.end(), externalPeers.begin(), externalPeers.end());
    externalPeers = std::move(ext);
    peers.clear();
    return;
  }
  std::vector<PeerRef> newPeers;
  std::vector<PeerRef> newExt = peers;
  for (const PeerRef& p : externalPeers) {
    auto it = peerRecs.find(p);
    // A peer without an entry is dropped from both lists.
    if (it == peerRecs.end()) continue;
    if (it->second.shard != -1 && it->second.shard == newShard) newPeers.push_back(p);
    else newExt.push_back(p);
  }
  peers = std::move(newPeers);
  externalPeers = std::move(newExt);
}

// ---------------------------------------------------------------- peer queries

int NetFacade::GetPeerCount(bool all, bool includeTemporary) {
  std::lock_guard g(mtxPeers);
  int n = static_cast<int>(peers.size());
  // Peers of the sibling shard are already among the external ones here, so includeTemporary adds
  // nothing. With 4 local and 6 external peers, 2 of them in the sibling shard, the results are 10
  // for all, 6 with temporary and 4 otherwise.
  if (all) return n + static_cast<int>(externalPeers.size());
  if (includeTemporary && siblingShardID >= 0)
    for (const auto& [p, info] : peerRecs)
      if (info.shard == siblingShardID) ++n;
  return n;
}

// The caller holds mtxPeers, which is not recursive; GetPeers is the variant that locks.
// "Temporary" peers are those of the sibling shard, looked up in peerRecs because they are not in
// the local list.
std::vector<PeerRef> NetFacade::_getPeers(bool includeTemporary) {
  std::vector<PeerRef> out = peers;
  if (includeTemporary && siblingShardID >= 0) {
    for (const auto& [p, info] : peerRecs)
      if (info.shard == siblingShardID) out.push_back(p);
    // peerRecs is keyed by pointer, so its order can differ from run to run; sorting by node makes
    // test runs repeatable.
    if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST) std::sort(out.begin(), out.end(), NodePIDLess);
  }
  return out;
}

std::vector<PeerRef> NetFacade::GetPeers(bool includeTemporary) {
  std::lock_guard g(mtxPeers);
  return _getPeers(includeTemporary);
}

// Local peers come first. The result is a copy, so the caller can send to the peers without
// holding the lock.
std::vector<PeerRef> NetFacade::GetAllPeers() {
  std::lock_guard g(mtxPeers);
  std::vector<PeerRef> out = peers;
  out.insert(out.end(), externalPeers.begin(), externalPeers.end());
  return out;
}

// -1 stands both for an unknown peer and for one without a shard; DebugGetShard keeps the two
// apart with -999.
ShardNum NetFacade::GetPeerShard(const PeerRef& p) {
  std::lock_guard g(mtxPeers);
  auto it = peerRecs.find(p);
  return it == peerRecs.end() ? -1 : it->second.shard;
}

std::string NetFacade::GetPeerIP(const NodeID& id) {
  std::lock_guard g(mtxPeers);
  auto pit = pidMap.find(id);
  if (pit == pidMap.end()) return {};
  auto it = peerRecs.find(pit->second);
  return it == peerRecs.end() ? std::string() : it->second.ip;
}

ShardNum NetFacade::DebugGetShard(const NodeID& id) {
  std::lock_guard g(mtxPeers);
  auto pit = pidMap.find(id);
  if (pit == pidMap.end()) return -999;
  auto it = peerRecs.find(pit->second);
  return it == peerRecs.end() ? -999 : it->second.shard;
}

// The two vectors run in parallel: shards[i] belongs to externalPeers[i].
std::pair<std::vector<PeerRef>, std::vector<ShardNum>> NetFacade::DebugGetExternalPeers() {
  std::lock_guard g(mtxPeers);
  std::vector<ShardNum> shards;
  for (const auto& p : externalPeers) {
    auto it = peerRecs.find(p);
    shards.push_back(it == peerRecs.end() ? -1 : it->second.shard);
  }
  return {externalPeers, shards};
}

// ---------------------------------------------------------------- routing

ShardNum NetFacade::getTotalShardCount() {
  std::lock_guard g(mtxPrecheckers);
  // At least 1, so that the "total - 1" passed to the distance function is never negative.
  return precheckInfo.TotalShardCount <= 0 ? 1 : precheckInfo.TotalShardCount;
}

// Does not look for duplicates; callers must not append a list that overlaps the one they have.
std::vector<PeerRef> NetFacade::appendPeers(std::vector<PeerRef> list, const std::vector<PeerRef>& more,
                                            const PeerRef& exclude) {
  for (const auto& p : more)
    if (p != exclude) list.push_back(p);
  return list;
}

// Gives the peers that bring a message nearer to the shards in dest, with two counts that describe
// the order of the list: first "fixed" local peers, then "main" peers that lead toward dest, then
// any fallback peers. routeMessageToward hands both counts to randomSelectMainPeers when it has to
// shorten the list.
std::tuple<std::vector<PeerRef>, int, int> NetFacade::getPeersTowardShard(bool allLocalPeerAdd,
                                                                          const PeerRef& exclude,
                                                                          const Bitset& dest) {
  const ShardNum local = localShardID.load();
  if (local >= 0 && local < dest.Size() && dest.IsSetAt(local)) {
    // We are in a destination shard, so the local peers are the targets. GetPeers locks mtxPeers
    // itself and must therefore run before the guard below. If no local peer is left, the search
    // goes on among the external ones.
    std::vector<PeerRef> list = without(GetPeers(true), exclude);
    if (!list.empty()) {
      const int n = static_cast<int>(list.size());
      return {std::move(list), 0, n};
    }
  }
  std::lock_guard g(mtxPeers);
  std::vector<PeerRef> list;
  list.reserve(peerRecs.size());
  int fixed = 0;
  if (allLocalPeerAdd) {
    list = without(_getPeers(true), exclude);
    fixed = static_cast<int>(list.size());
  }
  const int single = dest.GetSingleSetIndex();
  // Takes mtxPrecheckers while mtxPeers is held; code that needs both must lock them in this
  // order.
  const ShardNum total = getTotalShardCount();
  // Our own distance to each destination, computed once and then compared with every external
  // peer's.
  std::vector<std::pair<int, int64_t>> dists;
  for (int sh = dest.GetFirstSetIndex(); sh >= 0; sh = dest.GetNextSetIndex(sh))
    dists.emplace_back(sh, types::CalcShardDistanceHypercube(sh, local, total - 1));
  for (const PeerRef& p : externalPeers) {
    if (p == exclude) continue;
    auto it = peerRecs.find(p);
    const ShardNum ps = it == peerRecs.end() ? -1 : it->second.shard;
    for (const auto& [sh, d] : dists) {
      // Strictly nearer than we are, to at least one destination: if we are at distance 2, a peer
      // at 1 is taken and another at 2 is not. The break keeps a peer that is nearer to several
      // destinations from being listed twice.
      if (types::CalcShardDistanceHypercube(ps, sh, total - 1) < d) {
        list.push_back(p);
        break;
      }
    }
  }
  // For a message to the sibling shard alone, local peers count as main targets too, unless they
  // already stand at the front as fixed ones.
  if (siblingShardID >= 0 && single == siblingShardID && !allLocalPeerAdd) list = appendPeers(list, peers, exclude);
  const int a = static_cast<int>(list.size());
  int main;
  // Nobody is nearer, so every peer becomes a candidate, local ones first as main. With 3 local
  // and 2 external peers the list has 5 entries, fixed is 0 and main is 3.
  if (a == 0) {
    list = appendPeers(std::move(list), peers, exclude);
    main = static_cast<int>(list.size());
    list = appendPeers(std::move(list), externalPeers, exclude);
  } else if (a == 1) {
    auto it = peerRecs.find(list[0]);
    // A single route is backed up with local peers. If that one peer is in the sibling shard,
    // _getPeers(true) would list it a second time, so plain peers is used.
    const bool oneIsSibling = siblingShardID >= 0 && it != peerRecs.end() && it->second.shard == siblingShardID;
    list = appendPeers(std::move(list), oneIsSibling ? peers : _getPeers(true), exclude);
    main = 1 - fixed;
  } else {
    main = a - fixed;
  }
  return {std::move(list), fixed, main};
}

// For messages that carry only their source shard: external peers outside src come first and are
// counted as fixed, and local peers follow. An external peer without an entry is kept, since
// nothing places it in src.
std::pair<std::vector<PeerRef>, int> NetFacade::getPeersAwayFromShard(ShardNum src, const PeerRef& exclude) {
  std::lock_guard g(mtxPeers);
  std::vector<PeerRef> list;
  for (const PeerRef& p : externalPeers) {
    if (p == exclude) continue;
    auto it = peerRecs.find(p);
    if (it != peerRecs.end() && it->second.shard == src) continue;
    list.push_back(p);
  }
  const int fixed = static_cast<int>(list.size());
  return {appendPeers(std::move(list), peers, exclude), fixed};
}

// Picks the receivers and hands them to cb, which may run more than once. m->ref is read as the
// set of destinations if HasDest is true, and otherwise as the source shard.
void NetFacade::routeMessageToward(bool createdMsg, const MessagePtr& m, int limit, const PeerRef& exclude,
                                   const routeCallback& cb) {
  bool mass = false;
  if (auto h = findMsgHandler(m->GetID())) mass = h->massBroadcast;
  // Applies to messages created here, not to relayed ones, and not to types marked massBroadcast.
  const bool allLocalPeerAdd = createdMsg && types::TF_INCLUDE_INTRA_PEERS_ALWAYS_IF_BROADCAST_TO_SHARD && !mass;
  std::vector<PeerRef> list;
  int fixed = 0, main = 0;
  if (m->HasDest()) {
    const std::vector<Bitset> groups = util::bitset::DivideDisjointShardGroup(GetLocalShard(), m->ref.Size(), &m->ref);
    if (groups.size() >= 2) {
      for (const Bitset& grp : groups) {
        // Each group travels as its own clone with ref narrowed to that group, while m keeps the
        // full set. The limit holds per group, not for the sum over all groups.
        MessagePtr clone = m->Clone();
        clone->ref = grp;
        auto [gl, gf, gm] = getPeersTowardShard(allLocalPeerAdd, exclude, grp);
        if (limit > 0 && limit < static_cast<int>(gl.size())) gl = randomSelectMainPeers(std::move(gl), gf, gm, limit);
        cb(clone, gl);
      }
      return;
    }
    std::tie(list, fixed, main) = getPeersTowardShard(allLocalPeerAdd, exclude, m->ref);
  } else {
    const int src = m->ref.GetSingleSetIndex();
    // No single source shard is known, so there is no direction to avoid and all peers qualify.
    if (src < 0) {
      list = without(GetAllPeers(), exclude);
    } else {
      std::tie(list, fixed) = getPeersAwayFromShard(src, exclude);
    }
    main = 0;
  }
  // A limit of 0 or less means no limit.
  if (limit > 0 && limit < static_cast<int>(list.size())) list = randomSelectMainPeers(std::move(list), fixed, main, limit);
  cb(m, list);
}

// ---------------------------------------------------------------- connection and sends

Error NetFacade::Connect(ShardNum shard, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t tnsBaseClass) {
  if (!net) return Error::Text("no network");
  // Runs before mtxPeers is taken, so peer reports that arrive meanwhile can lock it. The identity
  // and keys are stored only after success; a failed call leaves the previous ones in place.
  if (Error e = net->Connect(shard, id, pk, sk, tnsBaseClass)) return e;
  std::lock_guard g(mtxPeers);
  nodePID = openPID(id);
  nodePk = pk;
  nodeSk = sk;
  return {};
}

Result<Bytes> NetFacade::BindChannelMemberProof(const Bytes& proof, const TicketID& ticket, ChMemberID dna) {
  Bytes pk, sk;
  {
    // Copies the keys, so that the binding itself runs without the lock. Both are empty until
    // Connect has succeeded.
    std::lock_guard g(mtxPeers);
    pk = nodePk;
    sk = nodeSk;
  }
  if (pk.empty() || sk.empty()) return Error::Text("no node key");
  return netsub::nodeid::BindMemberProof(proof, ticket, dna, pk, sk);
}

// The bytes do not depend on the peer. A null message must be refused before it is dereferenced
// for encoding.
Result<DataSlice> NetFacade::makeMsgToPeer(const PeerRef&, const MessagePtr& m) {
  if (!m) return util::cerrors::New(45);
  DataSlice d = encodeMessage(*m);
  if (d.IsEmpty()) return Error::Text("message encoding error");
  return d;
}

Error NetFacade::SendToPeer(const PeerRef& peer, const MessagePtr& m) { return sendMsgToPeer(peer, m, false); }

// The slices are already encoded, so they skip makeMsgToPeer. Having no net counts as success.
Error NetFacade::SendPulledToPeer(const PeerRef& peer, const std::vector<DataSlice>& data) {
  if (!net) return {};
  return net->SendToPeer(GetNodeID(peer), false, data);
}

Error NetFacade::sendMsgToPeer(const PeerRef& peer, const MessagePtr& m, bool immSend) {
  auto d = makeMsgToPeer(peer, m);
  if (!d.ok()) return d.error();
  return netSendToPeer(peer, *d, immSend);
}

// Goes straight to net and passes true where SendPulledToPeer passes false. Time spent waiting on
// one leg distorts the timer's midpoint: a request held back for 10 ms shifts the sample by 5 ms.
Error NetFacade::sendTimeSyncMsgToPeer(const PeerRef& peer, const MessagePtr& m) {
  auto d = makeMsgToPeer(peer, m);
  if (!d.ok()) return d.error();
  if (!net) return {};
  return net->SendToPeer(GetNodeID(peer), true, {*d});
}

uint32_t NetFacade::GetNetworkID() { return net ? net->GetNetworkID() : 0; }
IProber* NetFacade::GetProber() { return net ? net->GetProber() : nullptr; }
void NetFacade::ClearBannedPeers(ShardNum shard) {
  if (IProber* p = GetProber()) p->ClearBannedAlives(shard);
}

// The timer's local times come from here as well, so its offset is relative to net's clock
// whenever there is a net.
LocalTime NetFacade::GetLocalTime() { return net ? net->GetLocalTime() : types::GetCurrentTime(); }
NetworkTime NetFacade::GetNetworkTime() { return timer.GetNetworkTimeFromLocalTime(GetLocalTime()); }

// ---------------------------------------------------------------- task node selection

std::vector<int> NetFacade::genBaseClassList(const std::vector<PeerRef>& list) {
  // Reads peerRecs, so the caller holds mtxPeers. Peers without an entry are skipped rather than
  // given a class.
  std::vector<int> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    auto it = peerRecs.find(p);
    if (it != peerRecs.end()) out.push_back(it->second.tnsBaseClass);
  }
  return out;
}

bool NetFacade::IsSelectedForTask(ByteView task, int divider, bool withExternalPeer) {
  const int own = net ? net->GetTnsBaseClass() : 0;
  // The classes are copied under the lock and compared after it is released. m2 stays empty unless
  // external peers are to compete: for a task of class 3 and divider 16, own class 7 is selected
  // against a local 6, but no longer once an external 19 counts.
  std::vector<int> m1, m2;
  {
    std::lock_guard g(mtxPeers);
    m1 = genBaseClassList(peers);
    if (withExternalPeer) m2 = genBaseClassList(externalPeers);
  }
  return netsub::tns::IsSelectedForTaskByClass(task, own, m1, m2, divider);
}

std::string NetFacade::DbgGetMemberLevel(ByteView task, int divider, bool) {
  // Lets the tns code lock mtxPeers through its own interface. The guard below must have ended
  // before the call, as locking a std::mutex twice on one thread is undefined.
  struct peersLock final : netsub::tns::ILock {
    std::mutex* m;
    void Lock() override { m->lock(); }
    void Unlock() override { m->unlock(); }
  };
  const int own = net ? net->GetTnsBaseClass() : 0;
  // Kept in a variable because the ByteView passed below points into it and must stay valid during
  // the call.
  const NodeID self = GetID();
  std::vector<PeerRef> list;
  std::vector<int> classes;
  {
    std::lock_guard g(mtxPeers);
    list = peers;
    classes = genBaseClassList(peers);
  }
  peersLock lk;
  lk.m = &mtxPeers;
  return netsub::tns::DbgGetMemberLevel<PeerRef>(task, ByteView(self.data(), self.size()), own, divider, &lk, list,
                                                 classes, [](const PeerRef& p) { return GetNodeID(p).Bytes(); });
}

}  // namespace qc::network
