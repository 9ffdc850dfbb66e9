#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "network/peerxnet/fast_channel/fanout.h"
#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using testing::MakeTestConn;

// A DNA at corner `bits` (three bits) of the member cube.
constexpr ChMemberID corner(unsigned bits) { return (static_cast<ChMemberID>(bits) << 29) | 1; }

// A member trie holding the eight corners, and peer lists over some of them.
struct SelectorCube {
  MemberInfoTrie trie;
  ChannelPeers ch, ext;
  SelectorCube() {
    for (unsigned b = 0; b < 8; ++b) trie.Add(corner(b), MemberInfo(corner(b), Bytes{static_cast<uint8_t>(b)}));
  }
  void addPeer(ChannelPeers& l, unsigned bits, bool withConn) {
    nodeid::NodeID id{};
    id[0] = static_cast<uint8_t>(0x10 + bits);
    peer::Endpoint2 ep;
    ep.NodeID = id;
    l.AppendIfMissing(corner(bits), ep, withConn ? MakeTestConn(&id) : nullptr, nullptr, corner(bits));
  }
};

std::set<ChMemberID> selectorChosenToward(channelPeerSelector& sel, const util::bitset::Bitset* from,
                                          const std::vector<ChMemberID>& goals, bool detour) {
  std::set<ChMemberID> got;
  sel.collectLimitedChannelPeersToward(from, goals, CHANNEL_DISPATCH_LIMIT_PER_GOAL, detour,
                                       [&](const ChannelPeerPtr& p) { return got.insert(p->dna), false; });
  return got;
}

TEST(ChannelPeerSelector, TowardGoalTakesTheNearestCloserPeers) {
  // Own corner 000, goal 011 (distance 2 with inverse). Candidates: 011 (0),
  // 001 and 010 (1), 101 (2, not closer).
  SelectorCube cube;
  for (unsigned b : {3u, 1u, 2u, 5u}) cube.addPeer(cube.ch, b, true);
  cube.addPeer(cube.ch, 6, false);  // no connection: never a candidate
  channelPeerSelector sel;
  ASSERT_FALSE(sel.init(cube.trie, corner(0), cube.ch, cube.ext, {corner(3)}));
  EXPECT_EQ(sel.peerDistList.size(), 4u);

  const std::set<ChMemberID> got = selectorChosenToward(sel, nullptr, {corner(3)}, false);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.count(corner(3)));
  EXPECT_FALSE(got.count(corner(5)));

  // A goal that is not a member stands for its closest member.
  channelPeerSelector alias;
  ASSERT_FALSE(alias.init(cube.trie, corner(0), cube.ch, cube.ext, {corner(3) + 4}));
  ASSERT_NE(alias.posOf(corner(3) + 4), nullptr);
  EXPECT_EQ(alias.posOf(corner(3) + 4)->Size(), alias.posOf(corner(3))->Size());
  EXPECT_TRUE(selectorChosenToward(alias, nullptr, {corner(3) + 4}, false).count(corner(3)));
}

TEST(ChannelPeerSelector, DetourAndArrivalFromNearerMember) {
  const struct {
    const char* name;
    bool detour;
    bool fromNearer;
    size_t want;
  } cases[] = {
      {"no closer candidate, no detour", false, false, 0},
      {"no closer candidate, detour", true, false, 2},
      {"came from a member nearer the goal", false, true, 0},
  };
  for (const auto& c : cases) {
    SelectorCube cube;
    // Only candidates not closer to the goal 011 than the own corner 000.
    for (unsigned b : {5u, 6u}) cube.addPeer(cube.ext, b, true);
    if (c.fromNearer) cube.addPeer(cube.ext, 1, true);  // 001 is one step from 011
    channelPeerSelector sel;
    ASSERT_FALSE(sel.init(cube.trie, corner(0), cube.ch, cube.ext, {corner(3)}));
    std::optional<util::bitset::Bitset> from;
    if (c.fromNearer) from = cube.trie.GetTracePath(corner(1));
    const auto got = selectorChosenToward(sel, from ? &*from : nullptr, {corner(3)}, c.detour);
    EXPECT_EQ(got.size(), c.want) << c.name;
  }
}

TEST(ChannelPeerSelector, AwayFromSourceNeverBack) {
  // Source 001 is one step from the own corner 000; 001 itself, at
  // distance 0, is never offered.
  SelectorCube cube;
  for (unsigned b : {1u, 2u, 3u, 5u}) cube.addPeer(cube.ch, b, true);
  channelPeerSelector sel;
  ASSERT_FALSE(sel.init(cube.trie, corner(0), cube.ch, cube.ext, {corner(1)}));
  std::vector<ChMemberID> got;
  sel.collectChannelPeersAwayFrom(corner(1), [&](const ChannelPeerPtr& p) { return got.push_back(p->dna), false; });
  EXPECT_EQ(std::count(got.begin(), got.end(), corner(1)), 0);
  EXPECT_EQ(got.size(), 3u);

  // Without a position for the source (a trie of one member) every
  // candidate is offered.
  MemberInfoTrie one;
  one.Add(corner(0), MemberInfo(corner(0), Bytes{0}));
  channelPeerSelector lone;
  ASSERT_FALSE(lone.init(one, corner(0), cube.ch, cube.ext, {corner(0)}));
  size_t n = 0;
  lone.collectChannelPeersAwayFrom(corner(0), [&](const ChannelPeerPtr&) { return ++n, false; });
  EXPECT_EQ(n, 4u);
}

TEST(ChannelPeerSelector, EmptyTrieCannotPlaceGoals) {
  MemberInfoTrie empty;
  ChannelPeers ch, ext;
  channelPeerSelector sel;
  const Error err = sel.init(empty, corner(0), ch, ext, {corner(3)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "internal memberList error");
  // DNA 0 is skipped, not placed.
  channelPeerSelector zero;
  EXPECT_FALSE(zero.init(empty, corner(0), ch, ext, {0}));
}

TEST(ChannelMsgBalance, HeldBackAtTheSendLimit) {
  const struct {
    int8_t start;
    bool count;
    bool held;
    int8_t after;
  } cases[] = {
      {0, true, false, 1},
      {9, true, false, 10},
      {10, true, true, 10},
      {10, false, false, 10},  // not counted: always a target, balance unchanged
      {-100, true, false, -99},
  };
  for (const auto& c : cases) {
    ChannelPeer p(5);
    p.udp = MakeTestConn(nullptr);
    p.msgBalance = c.start;
    PeerConnLists out;
    applyMsgBalanceRule(p, c.count, out);
    EXPECT_EQ(out.ubList.size(), c.held ? 1u : 0u) << int(c.start);
    EXPECT_EQ(out.list.size(), c.held ? 0u : 1u) << int(c.start);
    EXPECT_EQ(p.msgBalance.load(), c.after) << int(c.start);
  }
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
