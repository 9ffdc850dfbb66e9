// The peer tables of the peer network: the Prober.
//
// One Prober per peer-network node, made when the node starts and kept for
// its life. It holds the peer pool (every known peer, one shared record
// each, never the own id), 17 distance pools (one per node-id distance of a
// peer's id to the own id: 0 to 7 for the first differing bit of byte 0, 16
// when byte 0 agrees; 8 to 15 stay empty), 2 shard pools for peers of other
// shards (0: shard distance 1, 1: farther; each ordered nearest id first),
// the peer timers (ptimer::Ptimer), the latest closest sets, the graves of
// dead peers, two extra-node slots and the queue through which lookup
// answers reach a running lookup.
//
// Updates file peers into the pools (the pools reference the very record the
// peer pool holds, and refreshes overwrite it in place); the selections pick
// closest, random and relay peers; the clean-up drops peers that show no
// sign of life, buries them and hands each dropped id to a callback. Update
// results are RESULT_UPDATEID codes that callers only log.
//
// Bounds: the peer pool holds at most prenv::MaxPeerPoolSize peers (an
// unknown peer beyond it is refused with UPDATE_NODE_RESULT_FULL), the
// graves at most prenv::MaxGraves (the oldest go first), the timers bound
// themselves (see ptimer.h), the answer queue holds 256 lists.
//
// Concurrency: any task may call any operation. Lock order: the latest-sets
// lock, then the peer-pool lock (exclusive for every operation that touches
// the peer pool or a pool, lookups included), then one pool lock or the
// graves' lock; the timers' locks and the own record's lock are innermost
// and never held together. The own record (SelfRecord) is shared with the
// peer-network node and read and written only under its own lock; the
// maximum shard numbers are atomics written under the peer-pool lock; the
// extra-node slots sit under a small lock of their own and the last-ban time
// is an atomic. The clean-up's renewal timer has its own lock, taken before
// the peer-pool lock. Callbacks (the clean-up's `closing`) run with the
// peer-pool lock held and must not call the Prober.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/peer/peer.h"
#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/ptimer/ptimer.h"
#include "network/peerxnet/util/chan.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/gutil/generic_list.h"

namespace qc::network::netsub::prober {

using nodeid::NodeID;
using peer::DiscoveredNodes;
using peer::Endpoint;
using peer::Peer;
using peer::Peers;
using prenv::ClosestPeerSize;
using types::LocalTime;
using types::ShardNum;
using types::TimeDuration;

using PeerRef = std::shared_ptr<Peer>;

// The code of an update result by its name in RESULT_UPDATEID (0 for a name
// that is not there).
uint16_t resultCode(std::string_view name);

struct NodeIDHash {
  size_t operator()(const NodeID& id) const noexcept;
};

// The node's own record, shared by the peer-network node and its prober.
class SelfRecord {
 public:
  explicit SelfRecord(Peer p = {}) : p_(std::move(p)) {}
  Peer Get() const {
    std::lock_guard g(mu_);
    return p_;
  }
  void Set(const Peer& p) {
    std::lock_guard g(mu_);
    p_ = p;
  }
  // Runs f on the record under its lock; f must not take other locks.
  template <class F>
  auto With(F&& f) -> decltype(f(std::declval<Peer&>())) {
    std::lock_guard g(mu_);
    return f(p_);
  }
  template <class F>
  auto Read(F&& f) const -> decltype(f(std::declval<const Peer&>())) {
    std::lock_guard g(mu_);
    return f(p_);
  }

 private:
  mutable std::mutex mu_;
  Peer p_;
};

// ---- pools ----

// A pool: a list of references to peer records with its own lock. The list
// operations are offered as they are and take no lock: their users hold the
// peer-pool lock and, where said, the pool's lock.
//
// The pool keeps an index from id to element beside the list, so that the
// membership tests of the updates cost one hash lookup however long a pool
// grows (peers come from remote input); the list operations that add or
// unlink elements keep it, and the shard pool keeps, per distance value, the
// last element of that value, so that its ordered insertion needs no walk.
class KPoolBase : public util::gutil::List<PeerRef> {
 public:
  using ElementPtr = util::gutil::List<PeerRef>::ElementPtr;
  using Base = util::gutil::List<PeerRef>;

  KPoolBase() : mu_(std::make_unique<std::shared_mutex>()) {}
  virtual ~KPoolBase() = default;

  std::atomic<int64_t> ShardEa{0};
  std::atomic<int64_t> MaxShard{0};

  std::shared_mutex& Mu() { return *mu_; }
  // Under the pool's lock: unlinks the first element (from the front) whose
  // peer has that id.
  void RemoveById(const NodeID& id);
  // The element whose peer has that id, or null (no lock).
  ElementPtr findId(const NodeID& id) const;
  // The ids in pool order (no lock).
  std::vector<NodeID> IDs() const;
  size_t IndexSize() const { return index_.size(); }

  // The list operations that change membership, keeping the index.
  ElementPtr PushFront(PeerRef v);
  ElementPtr PushBack(PeerRef v);
  ElementPtr InsertBefore(PeerRef v, const ElementPtr& mark);
  ElementPtr InsertAfter(PeerRef v, const ElementPtr& mark);
  PeerRef Remove(const ElementPtr& e);
  KPoolBase& Init();
  void PushBackList(const Base& other);
  void PushFrontList(const Base& other);

 protected:
  // The distance value recorded for an element (0 for a distance pool).
  virtual int distanceOf(const PeerRef&) const { return 0; }
  // Called before an element is unlinked, and when the list is emptied.
  virtual void beforeUnlink(const ElementPtr&) {}
  virtual void afterClear() {}
  ElementPtr indexed(ElementPtr e);

 private:
  std::unique_ptr<std::shared_mutex> mu_;
  std::unordered_map<NodeID, ElementPtr, NodeIDHash> index_;
};

// A distance pool: arrival order.
class KPool : public KPoolBase {
 public:
  // Under the pool's lock: replaces the reference of a peer with the same id
  // (REPLACE) or appends (NEW).
  uint16_t Update(const PeerRef& up);
  void DoFirstID(const NodeID& id);
  void DoLastID(const NodeID& id);
  // floor(log2(2 x (ShardEa + 1))) + BucketSize; nothing enforces it.
  int64_t GetBucketSize() const;
};

// A shard pool: nearest id first, equal distances in arrival order.
class SKPool : public KPoolBase {
 public:
  uint16_t Update(const PeerRef& up, const NodeID& selfid);
  // floor(log2(2 x (ShardEa + 1))) + ShardBucketSize.
  int64_t GetBucketSize() const;

 protected:
  int distanceOf(const PeerRef& p) const override;
  void beforeUnlink(const ElementPtr& e) override;
  void afterClear() override { tail_.fill(nullptr); }

 private:
  NodeID selfid_{};  // the own id, given with every update
  std::array<ElementPtr, prenv::NIDBytesLength> tail_{};  // last element per distance value
};

std::unique_ptr<KPool> NewKPool();
std::unique_ptr<SKPool> NewSKPool();

// Pairs one receiver of a queue (a running lookup) with its senders (the
// handlers of lookup answers); each step under the lock.
class ChanFlags {
 public:
  void BeginRecv();
  // Returns the send flag it read; clears the receive flag when forceEnd is
  // set or no sender is active.
  bool EndRecv(bool forceEnd);
  // Returns the receive flag it read; sets the send flag when forceBegin is
  // set or a receiver is active.
  bool BeginSend(bool forceBegin);
  void EndSend();

 private:
  std::mutex m;
  bool sendF = false;
  bool recvF = false;
};

// ---- graves and extra nodes ----

struct GraveData {
  TimeDuration TM;  // the burial, a local time
};

struct Grave {
  NodeID ID{};
  TimeDuration TM;
  bool operator==(const Grave&) const = default;
};
using Graves = std::vector<Grave>;

// The saved form: [{"ID":[32 numbers],"TM":nanoseconds}, ...].
std::string GravesToJSON(const Graves& graves);
// The reverse; a text that is not such a list fails and gives no list.
Result<Graves> GravesFromJSON(std::string_view text);

struct ExtraNode {
  NodeID Id{};
  ptimer::PtimerLite Expire;  // checkpoint: when taken; interval 300 s
};

// ---- selection options ----

struct ClosestConfig {
  bool Shuffle = false;           // collect more, keep a random part
  bool Alive = false;             // only peers that pass the alive test
  bool Ban = false;               // in the alive test, banned peers count
  bool ExceptSelf = false;        // never put the own record into intra
  int64_t CollectEa = 0;          // new peers per distance pool and pass; <= 0 no limit
  bool SelfHasNoShardId = false;  // intra takes peers of any shard

  ClosestConfig& SetShuffle(bool v) {
    Shuffle = v;
    return *this;
  }
  ClosestConfig& SetAliveOnly(bool v) {
    Alive = v;
    return *this;
  }
  ClosestConfig& SetIncludeBanned(bool v) {
    Alive = true;
    Ban = v;
    return *this;
  }
  ClosestConfig& SetExceptSelf(bool v) {
    ExceptSelf = v;
    return *this;
  }
  ClosestConfig& SetCollectEa(int64_t n) {
    CollectEa = n;
    return *this;
  }
  ClosestConfig R() const { return *this; }
  std::shared_ptr<ClosestConfig> L() const { return std::make_shared<ClosestConfig>(*this); }
  bool operator==(const ClosestConfig&) const = default;
};

// Set once by the runner before the node starts: lookup answers also carry
// the own record.
inline std::atomic<bool> G_Add_Self_Node{false};

// ---- debug views ----

struct PeerInTable {
  NodeID ID{};
  ShardNum SID = -1;
  int64_t Distance = 0;  // index of the pool the peer was found in
  bool Alive = false;    // alive, banned ones included
  bool Ban = false;      // banned for its shard
  TimeDuration AliveTime;
  // "ID:%.4x SID:%d Distance:%d Alive:%v Ban:%v AliveTime:%v\n".
  std::string String() const;
  bool operator==(const PeerInTable&) const = default;
};

struct PeerInTables : std::vector<PeerInTable> {
  int64_t Len() const { return static_cast<int64_t>(size()); }
  // "PeerInTables: %d\n", then every line.
  std::string String() const;
};

class Prober;
// Under the pool's lock: unlinks the first peer (from the front) that is not
// alive with banned peers included, logs it and returns its id.
std::optional<NodeID> deleteExpired(Prober& p, KPoolBase& pool, std::string_view tag, LocalTime curTime);
std::vector<PeerInTable> collectAlivePeer(Prober& p, KPoolBase& pool, int64_t distance, bool isSameShard);
std::vector<PeerInTable> collectAliveNBan(Prober& p, KPoolBase& pool, int64_t distance);

class Prober {
 public:
  explicit Prober(std::shared_ptr<SelfRecord> self);
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // ---- updates ----
  // Adds or refreshes a peer (a copy of p): NEW, REPLACE, SHARD, SELF, FAIL
  // or FULL (an unknown peer while the peer pool is at its bound).
  uint16_t Update(Peer p);
  uint16_t UpdateEndpoint(const NodeID& id, const Endpoint& endpoint);
  uint16_t UpdateCredit(const NodeID& id, timepoint::TimePoint credit);

  // ---- lookups ----
  // A copy of the record and true; a zeroed record with SID -1 and false.
  std::pair<Peer, bool> FindById(const NodeID& id);
  bool IsSameShard(const NodeID& id);
  // A copy of the own record first, then of every peer.
  Peers GetAllNodes();
  std::vector<std::string> DebugGetPeerIPList();

  // ---- shards ----
  ShardNum GetMyShard() const;
  void SetMaxShardNum(ShardNum max);
  ShardNum GetMaxShardNum() const { return maxShardNum_.load(); }
  void ChangeMyShard(ShardNum new_shard);
  bool ChangePeerShardIfDiff(const NodeID& id, ShardNum sid);

  const std::shared_ptr<SelfRecord>& Self() const { return self_; }
  NodeID GetID() const { return id_; }
  const std::shared_ptr<ptimer::Ptimer>& Timer() const { return timer_; }

  // ---- graves ----
  void SendToGrave(const NodeID& v);
  Graves GetGrave();
  void SetGrave(const Graves& graves);

  // ---- extra nodes ----
  void SetReceivedLastBan();
  bool PushIntraExtraNodeIfAvailable(const NodeID& exid);
  bool PushInterExtraNodeIfAvailable(const NodeID& exid);
  std::optional<NodeID> PopIntraExtraNodeIdIfExpired();
  std::optional<NodeID> PopInterExtraNodeIdIfExpired();
  // The content of slot 0 (intra) or 1 (inter), or null.
  std::shared_ptr<const ExtraNode> GetExNode(int slot) const;
  // The last-ban timer: checkpoint the last received ban request.
  ptimer::PtimerLite LastBan() const;

  // ---- reliable peers ----
  Peers GetReliablePeers(int64_t credit);
  void RestoreReliablePeers(const Peers& crediblepeers);

  // ---- selections ----
  std::pair<Peers, Peers> MyClosestPeers(ClosestPeerSize delta, ClosestConfig cfg);
  std::pair<Peers, Peers> ClosestPeers(const Peer& target, ClosestPeerSize delta, ClosestConfig cfg);
  Peers closestIntra(const Peer& target, int64_t delta, const ClosestConfig& cfg);
  Peers myClosestInter(int64_t delta, const ClosestConfig& cfg);
  Peers closestInter(const Peer& target, int64_t delta, const ClosestConfig& cfg);
  std::pair<Peers, Peers> ClosestWithoutSetLatestClosest(const ClosestPeerSize& delta);
  // With no sizes, Delta.
  std::pair<Peers, Peers> Closest(const ClosestPeerSize* delta = nullptr);
  void SetLatestClosest(Peers intra, Peers inter);
  std::pair<Peers, Peers> GetLatestClosest();
  bool IsOutOfClosest(const NodeID& id, ShardNum sid);
  Peers GetClosestRelayPeers(const NodeID& targetId, const std::function<bool(const NodeID&)>& exclude = {});
  std::shared_ptr<DiscoveredNodes> LookupNodeToReply(Peer p, ClosestPeerSize delta);
  // With no sizes, Delta. Sets the demander's FromID to the own id.
  std::shared_ptr<DiscoveredNodes> GetLookupNodes(Peer& demander, std::optional<ClosestPeerSize> delta = std::nullopt);
  void AppendLookupNodesFromBoot(DiscoveredNodes& peerlist);
  std::vector<PeerRef> GetRandomSelectedNodes(int64_t num, bool includeBan);

  // ---- clean-up, bans, debug views ----
  std::vector<NodeID> CleanUpTable(const std::function<void(const NodeID&)>& closing);
  void ClearBannedAlives(ShardNum shard);
  void ClearBannedAll();
  bool Debug_DumpPeerPool();
  Peers Debug_GetBanPeers();
  std::pair<PeerInTables, PeerInTables> Debug_GetPeersInTables();
  std::pair<PeerInTables, PeerInTables> Debug_GetPeersInTablesAll();
  // The ids of a distance pool (0 to 16) or a shard pool (0, 1) in pool
  // order, and the sizes of the tables.
  std::vector<NodeID> KPoolIDs(int d);
  std::vector<NodeID> SKPoolIDs(int i);
  size_t PeerCount();
  size_t GraveCount();
  // A description of the first broken table invariant, or success: the own
  // id is not in the peer pool; every peer is once in the distance pool of
  // its distance and in no other; every pooled record is the peer pool's;
  // no pool holds an id twice; shard pools are ordered nearest first.
  Error Debug_CheckTables();

  // Pairs a running lookup with the handlers of its answers.
  ChanFlags PendingToReceiveF;
  peerxnet::util::Chan<Peers> PendingToReceiveC{static_cast<size_t>(prenv::PENDINGTORECEIVEC_NUM)};
  const int64_t CollectClosestEa;
  bool Observer = false;

 private:
  friend std::optional<NodeID> deleteExpired(Prober& p, KPoolBase& pool, std::string_view tag, LocalTime curTime);
  friend std::vector<PeerInTable> collectAlivePeer(Prober& p, KPoolBase& pool, int64_t distance, bool isSameShard);
  friend std::vector<PeerInTable> collectAliveNBan(Prober& p, KPoolBase& pool, int64_t distance);

  // The shard pool of a shard (with the given maximum), or null for the own shard.
  SKPool* getSkpool(ShardNum sid, ShardNum mySid, ShardNum maxShard);
  bool pushExtraNode(int slot, const NodeID& exid);
  std::optional<NodeID> popExtraNode(int slot);
  // The own record with FromID set to the own id (in the shared record).
  Peer selfForResult();
  // Shuffle-and-cut of collected references (null: the own record) to
  // delta, then copies of what stays.
  Peers pickedToPeers(std::vector<Peer*>& refs, int64_t delta);
  // Under the peer-pool lock.
  bool aliveForSelection(const Peer& p, const ClosestConfig& cfg, LocalTime now);
  void setLastAliveTime(Peer& p);
  // Under the peer-pool lock: unlinks every peer of the pool that is not
  // alive (banned ones included), front to back, as repeated deleteExpired
  // calls would, in one walk.
  void deleteAllExpired(KPoolBase& pool, std::string_view tag, LocalTime curTime, std::vector<NodeID>& removed);
  std::vector<const KPoolBase*> allPools() const;
  // The debug views: alive, unbanned peers by shard (filtered) or all.
  std::pair<PeerInTables, PeerInTables> debugView(bool filtered);

  std::shared_ptr<SelfRecord> self_;
  const NodeID id_;
  std::shared_ptr<ptimer::Ptimer> timer_;
  std::mutex mtxBanTimer_;
  std::unique_ptr<ptimer::PtimerLite> banTimer_;
  std::atomic<int64_t> lastBan_;  // the LastBan checkpoint, a local time

  Peers latest_intra_closest_, latest_inter_closest_;
  std::shared_mutex mtxLatest_closest_;

  mutable std::mutex mtxExNode_;
  std::array<std::shared_ptr<const ExtraNode>, 2> ExNode_;

  std::unordered_map<NodeID, PeerRef, NodeIDHash> peerpool_;
  std::array<std::unique_ptr<KPool>, prenv::NIDBytesLength> kpools_;
  std::array<std::unique_ptr<SKPool>, 2> skpools_;
  std::shared_mutex mtxPeerpool_;
  std::atomic<ShardNum> maxShardNum_{0};
  std::atomic<ShardNum> oldMaxShard_{0};

  std::unordered_map<NodeID, std::shared_ptr<GraveData>, NodeIDHash> grave_;
  std::shared_mutex mtxGrave_;
};

std::shared_ptr<Prober> NewProber(std::shared_ptr<SelfRecord> self);

}  // namespace qc::network::netsub::prober
