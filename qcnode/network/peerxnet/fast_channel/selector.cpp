#include "network/peerxnet/fast_channel/fanout.h"

#include <algorithm>
#include <set>

#include "util/patricia/patricia.h"

namespace qc::network::peerxnet::fast_channel {

namespace {

using util::bitset::Bitset;

// The hypercube distance (with inverse) between two positions; 0 with the
// error when one is missing.
std::pair<int, Error> selectorDistance(const Bitset* a, const Bitset* b) {
  return util::patricia::CalculateHyperCubeWithInverseNetworkDistance(a, b);
}

}  // namespace

void applyMsgBalanceRule(ChannelPeer& p, bool countMsgBalance, PeerConnLists& out) {
  if (!countMsgBalance) {
    out.list.push_back(p.udp);
    return;
  }
  // The check and the rise are one step, so two dispatches never push a peer
  // past the limit.
  int8_t cur = p.msgBalance.load();
  while (true) {
    if (cur >= CHANNEL_MSG_BALANCE_SEND_LIMIT) {
      out.ubList.push_back(p.udp);
      return;
    }
    if (p.msgBalance.compare_exchange_weak(cur, static_cast<int8_t>(cur + 1))) break;
  }
  out.list.push_back(p.udp);
}

// ---- channelPeerSelector ----

const Bitset* channelPeerSelector::posOf(ChMemberID dna) const {
  auto it = posMap.find(dna);
  if (it == posMap.end() || !it->second) return nullptr;
  return &*it->second;
}

Error channelPeerSelector::init(MemberInfoTrie& trie, ChMemberID own, const ChannelPeers& chPeers,
                                const ChannelPeers& extPeers, const std::vector<ChMemberID>& dnas) {
  myPos = trie.GetTracePath(own);
  std::vector<std::pair<ChMemberID, ChMemberID>> standIns;  // (listed DNA, the member it stands for)
  for (ChMemberID dna : dnas) {
    if (dna == 0) continue;
    auto [key, value] = trie.FindClosest(dna);
    if (key == nullptr) return Error::Text("internal memberList error");
    if (*key != dna) standIns.emplace_back(dna, *key);
    posMap.emplace(*key, std::nullopt);
  }
  posMap.emplace(own, std::nullopt);
  peerDistList.reserve(chPeers.Len() + extPeers.Len());
  for (const ChannelPeerPtr& p : chPeers.List) {
    if (!p->udp) continue;
    peerDistList.push_back({p->dna, 0, p});
    posMap.emplace(p->dna, std::nullopt);
  }
  for (const ChannelPeerPtr& p : extPeers.List) {
    peerDistList.push_back({p->dna, 0, p});
    posMap.emplace(p->dna, std::nullopt);
  }
  collectMemberPosFromTrie(trie, posMap);
  for (const auto& [dna, member] : standIns) posMap[dna] = posMap[member];
  return Error();
}

void channelPeerSelector::collectLimitedChannelPeersToward(const Bitset* from, const std::vector<ChMemberID>& goals,
                                                           int limitPerGoal, bool allowDetour,
                                                           const std::function<bool(const ChannelPeerPtr&)>& cb) {
  const int limit = std::min<int>(limitPerGoal, static_cast<int>(peerDistList.size()));
  std::set<ChMemberID> chosen;
  const Bitset* mine = myPos ? &*myPos : nullptr;
  for (ChMemberID goal : goals) {
    const Bitset* goalPos = posOf(goal);
    auto [myDist, myErr] = selectorDistance(goalPos, mine);
    if (myErr) myDist = CHANNEL_DISPATCH_UNKNOWN_DISTANCE;
    if (!allowDetour && from != nullptr) {
      auto [fromDist, fromErr] = selectorDistance(goalPos, from);
      if (!fromErr && fromDist < myDist) continue;  // it came from a member nearer the goal
    }
    std::vector<dnaIntPair> order = peerDistList;
    for (dnaIntPair& c : order) {
      auto [d, err] = selectorDistance(goalPos, posOf(c.dna));
      c.dist = err ? 0 : d;
    }
    if (limitPerGoal < static_cast<int>(order.size())) {
      std::sort(order.begin(), order.end(), [](const dnaIntPair& a, const dnaIntPair& b) { return a.dist < b.dist; });
    }
    int count = 0;
    for (const dnaIntPair& c : order) {
      if (!allowDetour && c.dist >= myDist) break;
      if (!chosen.insert(c.dna).second) continue;
      if (cb(c.peer)) return;
      if (++count >= limit) return;
    }
  }
}

void channelPeerSelector::collectChannelPeersAwayFrom(ChMemberID src,
                                                      const std::function<bool(const ChannelPeerPtr&)>& cb) {
  const Bitset* srcPos = posOf(src);
  auto [myDist, myErr] = selectorDistance(srcPos, myPos ? &*myPos : nullptr);
  if (myErr) myDist = 0;
  for (dnaIntPair& c : peerDistList) {
    auto [d, err] = selectorDistance(srcPos, posOf(c.dna));
    c.dist = err ? 0 : d;
    if (srcPos == nullptr || c.dist >= myDist) {
      if (cb(c.peer)) return;
    }
  }
}

}  // namespace qc::network::peerxnet::fast_channel
