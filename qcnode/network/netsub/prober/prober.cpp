/*
 * Keeps the table of known peers and the pools that order them. Each peer has one shared record in
 * peerpool_; the distance pools and the two shard pools hold pointers to that same record, so a
 * change made through one is seen in all. The own node stays out of these tables and lives in
 * self_. Prober methods lock mtxPeerpool_ first and a pool's Mu() after it, an order that new code
 * must keep to avoid deadlock. Update files a peer, ChangeMyShard rebuilds the shard pools, and
 * Debug_CheckTables verifies that the tables agree.
 */
#include "network/netsub/prober/prober.h"

#include <bit>
#include <cstring>
#include <set>

#include "network/netsub/prober/utils/utils.h"
#include "util/gutil/generic_util.h"

namespace qc::network::netsub::prober {

namespace DPF = utils::DEBUG_PRINT_FLAGS;

uint16_t resultCode(std::string_view name) { return prenv::RESULT_UPDATEID().Number(name); }

namespace {
// The update results, looked up by name once.
struct UpdateCodes {
  uint16_t fail = resultCode("UPDATE_NODE_RESULT_FAIL");
  uint16_t fresh = resultCode("UPDATE_NODE_RESULT_NEW");
  uint16_t self = resultCode("UPDATE_NODE_RESULT_SELF");
  uint16_t replace = resultCode("UPDATE_NODE_RESULT_REPLACE");
  uint16_t shard = resultCode("UPDATE_NODE_RESULT_SHARD");
  uint16_t full = resultCode("UPDATE_NODE_RESULT_FULL");
  // This name and the next are not in the table of RESULT_UPDATEID, so both codes are 0, the same
  // number as fail.
  uint16_t selfLocal = resultCode("DO NOT UPDATE_NODE_RESULT_SELF - LOCAL");
  uint16_t replaceLocal = resultCode("DO NOT UPDATE_NODE_RESULT_REPLACE - LOCAL");
};
const UpdateCodes& codes() {
  static const UpdateCodes c;
  return c;
}

// Gives the base plus the whole part of log2(2 * (shardEa + 1)). With shardEa 8 and base 16, v is
// 18, its bit width is 5, and the result is 4 + 16 = 20. A v below 1 adds nothing, as a zero would
// otherwise give -1.
int64_t bucketSizeOf(int64_t shardEa, int64_t base) {
  const int64_t v = 2 * (shardEa + 1);
  const int64_t log2 = v >= 1 ? static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(v))) - 1 : 0;
  return log2 + base;
}

// The distance value of a peer's id to the own id as a pool index.
int distanceIndex(const NodeID& peerId, const NodeID& own) { return peerId.CalcDistance(own); }

bool nodeIdLess(const NodeID& a, const NodeID& b) { return a < b; }
}  // namespace

// Mixes the first and last eight bytes of the id, so ids that share one end still tend to spread.
// memcpy is used because the bytes need not be aligned for a uint64_t. The id must have at least
// 32 bytes.
size_t NodeIDHash::operator()(const NodeID& id) const noexcept {
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);
  uint64_t t;
  std::memcpy(&t, id.data() + 24, sizeof t);
  return static_cast<size_t>(h ^ (t * 0x9E3779B97F4A7C15ull));
}

// ---- pools ----

KPoolBase::ElementPtr KPoolBase::findId(const NodeID& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

// Takes the pool's lock itself, so it must not be called with Mu() held. An unknown id changes
// nothing.
void KPoolBase::RemoveById(const NodeID& id) {
  std::unique_lock g(Mu());
  if (auto e = findId(id)) Remove(e);
}

// Takes no lock; KPoolIDs and SKPoolIDs hold the pool's lock around it.
std::vector<NodeID> KPoolBase::IDs() const {
  std::vector<NodeID> out;
  out.reserve(Len());
  for (auto e = Front(); e; e = e->Next()) out.push_back(e->Value->ID);
  return out;
}

// A null element, from an insertion that did not happen, is passed through without an entry.
// emplace does not overwrite, so a second element with the same ID would be in the list but not in
// the index; the Update methods look the ID up first to avoid that.
KPoolBase::ElementPtr KPoolBase::indexed(ElementPtr e) {
  if (e) index_.emplace(e->Value->ID, e);
  return e;
}

KPoolBase::ElementPtr KPoolBase::PushFront(PeerRef v) { return indexed(Base::PushFront(std::move(v))); }
KPoolBase::ElementPtr KPoolBase::PushBack(PeerRef v) { return indexed(Base::PushBack(std::move(v))); }
KPoolBase::ElementPtr KPoolBase::InsertBefore(PeerRef v, const ElementPtr& mark) {
  return indexed(Base::InsertBefore(std::move(v), mark));
}
KPoolBase::ElementPtr KPoolBase::InsertAfter(PeerRef v, const ElementPtr& mark) {
  return indexed(Base::InsertAfter(std::move(v), mark));
}

PeerRef KPoolBase::Remove(const ElementPtr& e) {
  auto it = index_.find(e->Value->ID);
  // The index entry goes only if it points to this very element, so removing another element with
  // the same ID leaves it intact.
  if (it != index_.end() && it->second == e) {
    // Must run while e is still linked, because SKPool looks at its predecessor to find the new
    // tail.
    beforeUnlink(e);
    index_.erase(it);
  }
  return Base::Remove(e);
}

KPoolBase& KPoolBase::Init() {
  Base::Init();
  index_.clear();
  afterClear();
  return *this;
}

void KPoolBase::PushBackList(const Base& other) {
  // The values are collected before the first push, so the walk ends even when other is this pool,
  // whose list would otherwise grow ahead of it.
  std::vector<PeerRef> values;
  for (auto e = other.Front(); e; e = e->Next()) values.push_back(e->Value);
  for (auto& v : values) PushBack(std::move(v));
}

void KPoolBase::PushFrontList(const Base& other) {
  std::vector<PeerRef> values;
  // Walking from the back and pushing each value to the front keeps the order: x, y put before z
  // gives x, y, z.
  for (auto e = other.Back(); e; e = e->Prev()) values.push_back(e->Value);
  for (auto& v : values) PushFront(std::move(v));
}

uint16_t KPool::Update(const PeerRef& up) {
  std::unique_lock g(Mu());
  if (auto e = findId(up->ID)) {
    // The element keeps its place in the list and only its record pointer is exchanged; a new peer
    // goes to the back.
    e->Value = up;
    return codes().replace;
  }
  PushBack(up);
  return codes().fresh;
}

void KPool::DoFirstID(const NodeID& id) {
  std::unique_lock g(Mu());
  if (auto e = findId(id)) MoveToFront(e);
}

void KPool::DoLastID(const NodeID& id) {
  std::unique_lock g(Mu());
  if (auto e = findId(id)) MoveToBack(e);
}

int64_t KPool::GetBucketSize() const { return bucketSizeOf(ShardEa.load(), prenv::BucketSize); }

// A negative distance counts as the largest value, 16, so that the result can index tail_.
int SKPool::distanceOf(const PeerRef& p) const {
  const int d = p->ID.CalcDistance(selfid_);
  return d < 0 ? prenv::NIDBytesLength - 1 : d;
}

// tail_ holds, for each distance value, the last element with that value. When that element
// leaves, its predecessor takes over if it has the same value; otherwise the value has no element
// left and its tail becomes null.
void SKPool::beforeUnlink(const ElementPtr& e) {
  const int d = distanceOf(e->Value);
  auto& tail = tail_[static_cast<size_t>(d)];
  if (tail != e) return;
  auto prev = e->Prev();
  tail = prev && distanceOf(prev->Value) == d ? prev : nullptr;
}

// The list is ordered by decreasing distance value, so the newcomer goes
// right behind the last peer whose value is at least its own: the tail of
// the smallest such value present (the front when there is none).
uint16_t SKPool::Update(const PeerRef& up, const NodeID& selfid) {
  std::unique_lock g(Mu());
  // With an empty list no remembered tail can be right, so the hook for cleared lists runs before
  // the tails are used.
  if (Len() == 0) afterClear();
  // Must be set before the first distanceOf call, which measures from it.
  selfid_ = selfid;
  if (auto e = findId(up->ID)) {
    // The place in the order stays right, because the same ID has the same distance.
    e->Value = up;
    return codes().replace;
  }
  const int u = distanceOf(up);
  ElementPtr at;
  // For a list with the distances 9, 9, 5, 2, a newcomer with 7 finds no tail at 7 or 8 and goes
  // behind the second 9. One with 5 goes behind the 5, and one with 12 finds nothing and goes to
  // the front. The search looks at no more than 17 tails, however long the list is.
  for (int d = u; d < prenv::NIDBytesLength && !at; ++d) at = tail_[static_cast<size_t>(d)];
  ElementPtr e = at ? InsertAfter(up, at) : PushFront(up);
  if (!e) {
    // A tail that left the list by a way that bypassed the pool: insert by
    // walking, and take the tails afresh.
    ElementPtr before;
    for (auto x = Front(); x && !before; x = x->Next())
      if (distanceOf(x->Value) < u) before = x;
    e = before ? InsertBefore(up, before) : PushBack(up);
    afterClear();
    // Later elements overwrite earlier ones, so each tail ends at the last element of its value.
    for (auto x = Front(); x; x = x->Next()) tail_[static_cast<size_t>(distanceOf(x->Value))] = x;
    return codes().fresh;
  }
  tail_[static_cast<size_t>(u)] = e;
  return codes().fresh;
}

int64_t SKPool::GetBucketSize() const { return bucketSizeOf(ShardEa.load(), prenv::ShardBucketSize); }

std::unique_ptr<KPool> NewKPool() { return std::make_unique<KPool>(); }
std::unique_ptr<SKPool> NewSKPool() { return std::make_unique<SKPool>(); }

// ---- ChanFlags ----

void ChanFlags::BeginRecv() {
  std::lock_guard g(m);
  recvF = true;
}

// Tells whether a send is pending. If one is and forceEnd is false, recvF is left as it was; the
// test and the change happen under one lock, so a BeginSend cannot slip between them.
bool ChanFlags::EndRecv(bool forceEnd) {
  std::lock_guard g(m);
  const bool pendingSend = sendF;
  if (forceEnd || !sendF) recvF = false;
  return pendingSend;
}

// Tells whether a receive is under way. Without forceBegin, sendF is set only in that case, so a
// false result then means that no send was marked.
bool ChanFlags::BeginSend(bool forceBegin) {
  std::lock_guard g(m);
  const bool receiving = recvF;
  if (forceBegin || recvF) sendF = true;
  return receiving;
}

void ChanFlags::EndSend() {
  std::lock_guard g(m);
  sendF = false;
}

// ---- the Prober ----

Prober::Prober(std::shared_ptr<SelfRecord> self)
    : CollectClosestEa(prenv::COLLECT_CLOSEST_EA),
      self_(std::move(self)),
      id_(self_->Read([](const Peer& p) { return p.ID; })),
      timer_(ptimer::NewPtimer({id_.AsBinStr()})),
      lastBan_(types::GetCurrentTime()) {
  for (auto& k : kpools_) k = NewKPool();
  for (auto& s : skpools_) s = NewSKPool();
}

std::shared_ptr<Prober> NewProber(std::shared_ptr<SelfRecord> self) { return std::make_shared<Prober>(std::move(self)); }

// Picks the shard pool from the distance between the two shards: 1 selects the first, 0 none, and
// other values the second. Callers must therefore test for null.
SKPool* Prober::getSkpool(ShardNum sid, ShardNum mySid, ShardNum maxShard) {
  const int64_t d = types::CalcShardDistanceHypercube(sid, mySid, maxShard);
  if (d == 0) return nullptr;
  return d == 1 ? skpools_[0].get() : skpools_[1].get();
}

uint16_t Prober::Update(Peer p) {
  const int d = distanceIndex(p.ID, id_);
  // The value -1 marks the own id. For it, at most the endpoint in self_ is changed, and an
  // endpoint that is empty or equal to the own local one is not taken over.
  if (d == -1) {
    return self_->With([&](Peer& me) {
      if (p.Endpoint.IsEmpty()) return codes().fail;
      if (p.Endpoint.String() == me.LocalEpStr) return codes().selfLocal;
      me.Endpoint = p.Endpoint;
      return codes().self;
    });
  }
  std::unique_lock g(mtxPeerpool_);
  const ShardNum mySid = GetMyShard();
  const ShardNum maxShard = maxShardNum_.load();
  PeerRef stored;
  uint16_t res;
  bool shardChange = false;
  ShardNum oldSid = -1;
  auto it = peerpool_.find(p.ID);
  if (it == peerpool_.end()) {
    // The cap applies to unknown ids alone; a peer already in the pool is still updated when the
    // pool is full.
    if (static_cast<int64_t>(peerpool_.size()) >= prenv::MaxPeerPoolSize) {
      utils::PrintAfterTime(DPF::PF_ERROR, "red", 60, "%.4x : peer pool full (%d peers): %.4x not added\n", id_,
                            peerpool_.size(), p.ID);
      return codes().full;
    }
    stored = std::make_shared<Peer>(std::move(p));
    peerpool_.emplace(stored->ID, stored);
    res = codes().fresh;
  } else {
    // The record is overwritten in place below and not replaced by a new one, so the pointers in
    // the pools stay valid and see the new values. The old SID is saved first, since it tells
    // which shard pool the peer must leave.
    stored = it->second;
    oldSid = stored->SID;
    shardChange = p.SID != oldSid;
    res = shardChange ? codes().shard : codes().replace;
    if (p.FromID.IsEmpty()) p.FromID = stored->FromID;
    if (p.Endpoint.IsEmpty() || p.Endpoint.String() == stored->LocalEpStr) p.Endpoint = stored->Endpoint;
    *stored = std::move(p);
  }
  kpools_[static_cast<size_t>(d)]->Update(stored);
  // The peer leaves its old shard pool before it enters the new one. If both are the same pool, it
  // is taken out and sorted in again.
  if (shardChange)
    if (SKPool* old = getSkpool(oldSid, mySid, maxShard)) old->RemoveById(stored->ID);
  if (SKPool* sk = getSkpool(stored->SID, mySid, maxShard)) sk->Update(stored, id_);
  return res;
}

uint16_t Prober::UpdateEndpoint(const NodeID& id, const Endpoint& endpoint) {
  const std::string text = endpoint.String();
  if (id == id_) {
    return self_->With([&](Peer& me) {
      if (text == me.LocalEpStr) return codes().selfLocal;
      me.Endpoint = endpoint;
      return codes().self;
    });
  }
  std::unique_lock g(mtxPeerpool_);
  auto it = peerpool_.find(id);
  // An unknown id is refused and not added; Update is the method that creates records.
  if (it == peerpool_.end()) return codes().fail;
  // The node's local address must not displace the endpoint where it is reached, so the record
  // stays unchanged.
  if (text == it->second->LocalEpStr) return codes().replaceLocal;
  it->second->Endpoint = endpoint;
  return codes().replace;
}

uint16_t Prober::UpdateCredit(const NodeID& id, timepoint::TimePoint credit) {
  if (id == id_) {
    self_->With([&](Peer& me) { me.Credit = credit; });
    return codes().self;
  }
  std::unique_lock g(mtxPeerpool_);
  auto it = peerpool_.find(id);
  if (it == peerpool_.end()) return codes().fail;
  it->second->Credit = credit;
  return codes().replace;
}

// Gives a copy, so the caller can use it after the lock is gone and changes to it do not reach the
// tables. When the flag is false, the Peer is a default one and carries no information.
std::pair<Peer, bool> Prober::FindById(const NodeID& id) {
  if (id == id_) return {self_->Get(), true};
  std::unique_lock g(mtxPeerpool_);
  auto it = peerpool_.find(id);
  if (it == peerpool_.end()) return {Peer{}, false};
  return {*it->second, true};
}

bool Prober::IsSameShard(const NodeID& id) {
  if (id == id_) return true;
  std::unique_lock g(mtxPeerpool_);
  auto it = peerpool_.find(id);
  if (it == peerpool_.end()) return false;
  return it->second->SID == GetMyShard();
}

// The own record comes first, and the peers follow through MapEnum with nodeIdLess as the order.
// All entries are copies.
Peers Prober::GetAllNodes() {
  Peers out;
  out.push_back(self_->Get());
  std::unique_lock g(mtxPeerpool_);
  out.reserve(peerpool_.size() + 1);
  util::gutil::MapEnum(peerpool_, nodeIdLess, [&](const NodeID&, const PeerRef& p) {
    out.push_back(*p);
    return false;
  });
  return out;
}

std::vector<std::string> Prober::DebugGetPeerIPList() {
  std::vector<std::string> out;
  out.push_back(self_->Read([](const Peer& me) { return me.Endpoint.IP; }));
  std::unique_lock g(mtxPeerpool_);
  util::gutil::MapEnum(peerpool_, nodeIdLess, [&](const NodeID&, const PeerRef& p) {
    out.push_back(p->Endpoint.IP);
    return false;
  });
  return out;
}

ShardNum Prober::GetMyShard() const {
  return self_->Read([](const Peer& me) { return me.SID; });
}

void Prober::SetMaxShardNum(ShardNum max) {
  std::unique_lock g(mtxPeerpool_);
  // The former maximum must be saved before the new one is stored: going from 4 to 8 leaves 4 in
  // oldMaxShard_ and 8 in maxShardNum_.
  oldMaxShard_.store(maxShardNum_.load());
  maxShardNum_.store(max);
  for (auto& k : kpools_) {
    k->MaxShard.store(max);
    // ShardEa is the number from which GetBucketSize derives the pool's size.
    k->ShardEa.store(max);
  }
  for (auto& s : skpools_) {
    s->MaxShard.store(max);
    s->ShardEa.store(max);
  }
}

// Moves the own node to another shard. The shard distance of each peer can change with it, so both
// shard pools are emptied and refilled from peerpool_; the distance pools depend on ids alone and
// stay. mtxPeerpool_ is held throughout, so Update cannot file a peer between the two steps.
void Prober::ChangeMyShard(ShardNum new_shard) {
  std::unique_lock g(mtxPeerpool_);
  for (auto& s : skpools_) {
    // Ends with each round of the loop, which matters because SKPool::Update takes the same lock
    // during the refill.
    std::unique_lock pg(s->Mu());
    s->Init();
  }
  self_->With([&](Peer& me) { me.SID = new_shard; });
  const ShardNum maxShard = maxShardNum_.load();
  util::gutil::MapEnum(peerpool_, nodeIdLess, [&](const NodeID&, const PeerRef& p) {
    if (SKPool* sk = getSkpool(p->SID, new_shard, maxShard)) sk->Update(p, id_);
    return false;
  });
}

bool Prober::ChangePeerShardIfDiff(const NodeID& id, ShardNum sid) {
  // The own shard is changed through ChangeMyShard, which also rebuilds the pools.
  if (id == id_) return false;
  std::unique_lock g(mtxPeerpool_);
  auto it = peerpool_.find(id);
  if (it == peerpool_.end() || it->second->SID == sid) return false;
  const PeerRef& rec = it->second;
  const ShardNum mySid = GetMyShard();
  const ShardNum oldMax = oldMaxShard_.load(), maxShard = maxShardNum_.load();
  if (oldMax != maxShard)
    if (SKPool* old = getSkpool(rec->SID, mySid, oldMax)) old->RemoveById(id);
  rec->SID = sid;
  const std::string key = id.AsBinStr();
  timer_->ResetBanTime(key);
  SKPool* sk = getSkpool(sid, mySid, maxShard);
  if (sk == nullptr) return false;
  sk->Update(rec, id_);
  timer_->ResetBanTime(key);
  return true;
}

std::vector<NodeID> Prober::KPoolIDs(int d) {
  std::unique_lock g(mtxPeerpool_);
  // at throws for an index out of range, a negative one included since the cast makes it huge, so
  // the plain indexing in the next line is reached with a valid d.
  std::shared_lock pg(kpools_.at(static_cast<size_t>(d))->Mu());
  return kpools_[static_cast<size_t>(d)]->IDs();
}

std::vector<NodeID> Prober::SKPoolIDs(int i) {
  std::unique_lock g(mtxPeerpool_);
  std::shared_lock pg(skpools_.at(static_cast<size_t>(i))->Mu());
  return skpools_[static_cast<size_t>(i)]->IDs();
}

size_t Prober::PeerCount() {
  std::unique_lock g(mtxPeerpool_);
  return peerpool_.size();
}

std::vector<const KPoolBase*> Prober::allPools() const {
  std::vector<const KPoolBase*> out;
  for (const auto& k : kpools_) out.push_back(k.get());
  for (const auto& k : skpools_) out.push_back(k.get());
  return out;
}

// Compares the tables with each other and returns the first contradiction as an error, or an empty
// Error. The rules are that the own id is in no table, that pools hold only records of peerpool_
// and none twice, that each peer is in the distance pool of its value, and that shard pools run by
// decreasing distance.
Error Prober::Debug_CheckTables() {
  std::unique_lock g(mtxPeerpool_);
  if (peerpool_.count(id_) != 0) return Error::Text("the own id is in the peer pool");
  std::unordered_map<NodeID, int, NodeIDHash> seenInKpools;
  auto walk = [&](KPoolBase& pool, const char* what, int index) -> Error {
    std::shared_lock pg(pool.Mu());
    std::set<NodeID> ids;
    // One above the largest distance value, so the first element passes the order test.
    int last = 17;
    for (auto e = pool.Front(); e; e = e->Next()) {
      const PeerRef& p = e->Value;
      auto it = peerpool_.find(p->ID);
      // Compares the pointers and not just the ids: a pool with its own copy of a record would
      // miss later updates.
      if (it == peerpool_.end() || it->second != p)
        return Error::Text(util::strfmt::Sprintf("%s %d holds a record not in the peer pool: %.4x", what, index, p->ID));
      if (!ids.insert(p->ID).second) return Error::Text(util::strfmt::Sprintf("%s %d holds %.4x twice", what, index, p->ID));
      if (pool.findId(p->ID) != e)
        return Error::Text(util::strfmt::Sprintf("%s %d does not index %.4x", what, index, p->ID));
      const int d = distanceIndex(p->ID, id_);
      if (std::string_view(what) == "distance pool") {
        if (d != index) return Error::Text(util::strfmt::Sprintf("%.4x at distance %d sits in distance pool %d", p->ID, d, index));
        ++seenInKpools[p->ID];
      } else {
        if (d > last) return Error::Text(util::strfmt::Sprintf("shard pool %d is out of order at %.4x", index, p->ID));
        last = d;
      }
    }
    return Error();
  };
  for (int d = 0; d < prenv::NIDBytesLength; ++d)
    if (Error err = walk(*kpools_[static_cast<size_t>(d)], "distance pool", d)) return err;
  for (const KPoolBase* pool : allPools())
    if (pool->IndexSize() != pool->Len()) return Error::Text("a pool's index and list differ in size");
  for (int i = 0; i < 2; ++i)
    if (Error err = walk(*skpools_[static_cast<size_t>(i)], "shard pool", i)) return err;
  for (const auto& [id, p] : peerpool_) {
    // A peer that no walk met gets a fresh 0 from operator[] and so fails as well.
    if (seenInKpools[id] != 1) return Error::Text(util::strfmt::Sprintf("%.4x is in no distance pool", id));
    (void)p;
  }
  return Error();
}

}  // namespace qc::network::netsub::prober
