/*
 * Encodes and decodes channel member lists, compares them with a channel's member trie, and keeps
 * the peer entries with their connections. Members read from the wire go in through the same
 * sorted insertion as local additions, so reading cannot bring in DNA 0 or a repeat. On the peer
 * side, a failed connection set-up raises an entry's revive count, which makes IsUsingRelay choose
 * relay until a hole-punched connection brings the count back to 0.
 */
#include "network/peerxnet/fast_channel/members.h"

#include "types/core/round.h"
#include "util/gutil/generic_util.h"
#include "util/patricia/subtract.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::fast_channel {

using util::strfmt::Sprintf;

Error MemberInfo::Write(types::Writer& w) const {
  return types::BinaryWrites(w, Dna, types::BinData(MemberProof));
}

// Both fields are read into locals first, so a failed read leaves the member as it was.
Error MemberInfo::Read(types::ByteReader& r) {
  types::BinData proof;
  ChMemberID dna = 0;
  if (Error e = types::BinaryReads(r, dna, proof)) return e;
  Dna = dna;
  MemberProof = std::move(proof);
  return {};
}

std::string MemberInfo::String() const { return Sprintf("%.4x:%.4x", Dna, MemberProof); }

int cmpMemberInfo(const MemberInfo& a, const MemberInfo& b) { return util::gutil::CmpNum(a.Dna, b.Dna); }
int cmpDnaWithMemberInfo(ChMemberID dna, const MemberInfo& m) { return util::gutil::CmpNum(dna, m.Dna); }

Error MemberInfos::Write(types::Writer& w) const {
  if (Error e = types::WriteCount15(w, List.size())) return e;
  for (const MemberInfo& m : List)
    if (Error e = m.Write(w)) return e;
  return {};
}

Error MemberInfos::Read(types::ByteReader& r) {
  uint64_t count = 0;
  if (Error e = types::ReadCount15(r, count)) return e;
  // Cleared after the count is read: a failed count leaves the old list alone, while a later error
  // leaves the list empty or holding the members read so far.
  List.clear();
  // Dividing the bytes left bounds the count before memory is reserved for it, with no product
  // that could overflow: 6 bytes left and a count of 32767 give 6 / 6 = 1, so the list is refused.
  if (count > static_cast<uint64_t>(r.Len()) / MinMemberInfoSize) return Error::Text("Too short bytestream");
  List.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    MemberInfo m;
    if (Error e = m.Read(r)) return e;
    // The result is ignored: a repeat or DNA 0 is skipped without an error, so the list may end
    // shorter than count.
    AppendIfMissing(m.Dna, std::move(m.MemberProof));
  }
  return {};
}

bool MemberInfos::AppendIfMissing(ChMemberID dna, Bytes proof) {
  if (dna == 0) return false;
  auto [pos, found] = util::gutil::OrderedSliceSearchPos(List, dna, cmpDnaWithMemberInfo);
  if (found) return false;
  // For a DNA not found, pos is its place in the order: 5 goes into {2, 9} at index 1.
  List.insert(List.begin() + static_cast<std::ptrdiff_t>(pos), MemberInfo(dna, std::move(proof)));
  return true;
}

bool MemberInfos::HasDna(ChMemberID dna) const { return Get(dna) != nullptr; }

// The pointer goes into List, so an insertion, removal or merge can leave it dangling.
const MemberInfo* MemberInfos::Get(ChMemberID dna) const {
  auto [pos, found] = util::gutil::OrderedSliceSearchPos(List, dna, cmpDnaWithMemberInfo);
  return found ? &List[pos] : nullptr;
}

void MemberInfos::Remove(ChMemberID dna) { List = util::gutil::OrderedSliceDelete(std::move(List), dna, cmpDnaWithMemberInfo); }

void MemberInfos::Merge(const MemberInfos& other) {
  List = util::gutil::OrderedSliceUnionHandledData(List, other.List, cmpMemberInfo);
}

std::string MemberInfos::String() const {
  std::string s = Sprintf("len:%d", List.size());
  for (const MemberInfo& m : List) s += "[" + m.String() + "]";
  return s;
}

// Trie members that are not listed do not matter, and an empty list gives true.
bool isTrieHasAllMemberInfos(MemberInfoTrie& trie, const MemberInfos& infos) {
  for (const MemberInfo& m : infos.List) {
    const MemberInfo* have = trie.Lookup(m.Dna);
    if (!have || !have->EqualInfo(m)) return false;
  }
  return true;
}

std::map<ChMemberID, std::optional<util::bitset::Bitset>>& collectMemberPosFromTrie(
    MemberInfoTrie& trie, std::map<ChMemberID, std::optional<util::bitset::Bitset>>& pos) {
  for (auto& [dna, path] : pos) path = trie.GetTracePath(dna);
  return pos;
}

std::vector<MemberInfo> SubtractMembers(MemberInfoTrie& trie, const MemberInfos& list) {
  return util::patricia::SubtractPatriciaOrderedSlice(trie, list.List, cmpMemberInfo);
}

PeerTimerPtr NewLivenessTimer() {
  return std::make_shared<PeerTimer>(types::GetCurrentTime(), ALIVENODE_EXPIRE_FASTCHANNEL);
}

// Written out because atomics cannot be copied. The copy shares the connection and the timer with
// the original, so a checkpoint stored through one is seen through both, while colour and counters
// are separate from here on.
ChannelPeer::ChannelPeer(const ChannelPeer& o)
    : dna(o.dna),
      ep(o.ep),
      udp(o.udp),
      expire(o.expire),
      color(o.color.load()),
      reviveCount(o.reviveCount.load()),
      isReceivedColorMsg(o.isReceivedColorMsg.load()),
      msgBalance(o.msgBalance.load()),
      askConnSkipCount(o.askConnSkipCount.load()) {}

types::LocalTime ChannelPeer::GetCheckPoint() const {
  return expire ? expire->checkpoint.load() : types::GetCurrentTime();
}

// More than a query: with more than two revivals and a hole-punched connection it clears the count
// and restarts the timer, so the peer gets a full interval again.
bool ChannelPeer::IsUsingRelay() {
  if (reviveCount.load() <= 2) return false;
  if (!udp || !udp->IsHolePunched.load()) return true;
  reviveCount.store(0);
  if (expire) expire->checkpoint.store(types::GetCurrentTime());
  return false;
}

std::string ChannelPeer::String() const {
  return Sprintf("Dna:%.4x Udp:%s Color:%.4x", dna, udpx::GetAddrStr(udp.get()), color.load());
}

std::pair<ChannelPeerPtr, bool> ChannelPeers::AppendIfMissing(ChMemberID dna, const peer::Endpoint2& ep,
                                                              const ConnPtr& udp, const PeerTimerPtr& expire,
                                                              ChMemberID color) {
  if (ChannelPeerPtr p = Find(dna)) {
    if (!p->ep.NodeID) p->ep = ep;
    if (!p->udp && udp) {
      p->udp = udp;
      // Must follow the endpoint copy above, which would overwrite the id. With a node id set,
      // later calls leave the endpoint alone.
      if (auto pid = udp->GetPeerNodeId()) p->ep.NodeID = *pid;
    }
    if (!p->expire) p->expire = expire;
    if (p->udp && p->udp->IsHolePunched.load()) p->reviveCount.store(0);
    p->color.store(color);
    return {p, false};
  }
  auto p = std::make_shared<ChannelPeer>(dna);
  p->ep = ep;
  p->udp = udp;
  p->expire = expire;
  p->color.store(color);
  List.push_back(p);
  return {p, true};
}

bool ChannelPeers::Remove(ChMemberID dna) {
  for (auto it = List.begin(); it != List.end(); ++it) {
    if ((*it)->dna == dna) {
      List.erase(it);
      return true;
    }
  }
  return false;
}

ChannelPeerPtr ChannelPeers::Find(ChMemberID dna) const {
  for (const ChannelPeerPtr& p : List)
    if (p->dna == dna) return p;
  return nullptr;
}

ChannelPeerPtr ChannelPeers::FindWithConn(const ConnPtr& conn) const {
  std::shared_ptr<const nodeid::NodeID> pid = conn ? conn->GetPeerNodeId() : nullptr;
  for (const ChannelPeerPtr& p : List) {
    const nodeid::NodeID* mine = p->ep.NodeID ? &*p->ep.NodeID : nullptr;
    if (nodeid::NodeIDEqual(mine, pid.get())) return p;
  }
  return nullptr;
}

void createChannelPeerUDPConnIfMissing(ChannelPeer& p, udpx::ISessionMgr* mgr, const peer::Endpoint2& ep,
                                       std::function<void()> onFailed) {
  if (p.HasLiveConn() || !ep.NodeID || ep.Endpoint.Port <= 0 || ep.Endpoint.IP.empty() || !mgr) return;
  p.ep = ep;
  // A failure reported before GetCreateConn2 returns marks this entry here
  // (the caller still holds the lock that guards it); a later one goes
  // through onFailed, which finds the peer again.
  // 0 while GetCreateConn2 runs, 1 once it returned, 2 when a failure came
  // before that.
  auto st = std::make_shared<std::atomic<int>>(0);
  Result<ConnPtr> r = mgr->GetCreateConn2(false, false, ep, [st, onFailed](const ConnPtr&, bool ok) {
    if (ok) return;
    int pending = 0;
    // Succeeds only while the state is 0, before GetCreateConn2 has returned. The callback owns a
    // share of the state and does not touch p, so it may run after the entry is gone.
    if (st->compare_exchange_strong(pending, 2)) return;
    if (onFailed) onFailed();
  });
  p.udp = r.ok() ? *r : nullptr;
  int pending = 0;
  // The exchange fails when the callback has already stored 2. A count of 5 is above the limit of
  // 2 in IsUsingRelay, so the peer counts as relayed without waiting for revivals.
  if (!st->compare_exchange_strong(pending, 1)) p.reviveCount.store(5);
}

}  // namespace qc::network::peerxnet::fast_channel
