/*
 * Checks that a node without shard round states takes them from a peer's answer only when the
 * records fit what was asked for. The fixture builds two world views in separate folders: the peer
 * holds shard 0's history and a goal state, the other node starts without them. The peer's answer
 * is encoded, decoded and handed to the other node, whole or altered. An accepted answer must
 * leave shard 0's latest state at round 12, a refused one must leave none.
 */
#include <gtest/gtest.h>

#include "network/protocol/protocol_test.h"
#include "node/worldproc/worldnodefake_test.h"
#include "node/worldproc/worldsync.h"
#include "node/worldproc/worldsync_test.h"

namespace qc::node::worldproc {
namespace {

using namespace testing;

// Round r carries the digest 100 + r, so the last of the 12 states has WsDig(112), the value the
// goal's root hash is built from.
ledger::world::ShardRSSyncInfo wssHistory() {
  return WsShardHistory(12, [](RoundNum r) { return WsDig(100 + r); });
}

// The context keeps a pointer to this object's own tag, so a copied or moved node would point into
// the old object.
struct WssNode {
  WssNode(const TestWorldCommittee* committee, const std::string& folder) : world(committee, folder) {
    node.world = world.wi.get();
    ctx.Tag = &tag;
    ctx.Init(&node);
  }
  WsWorld world;
  wtest::FakeNodeW node;
  int64_t tag = 2;
  WorldContext ctx;
};

// Members are destroyed in reverse order, so both nodes go before the committee, folder and
// storage they were built on.
struct WssFixture {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  WssNode peer{&committee, tmp.path + "/peer"};
  WssNode me{&committee, tmp.path + "/me"};
  WorldRoundStatePtr goal;

  WssFixture() {
    WorldInfo& pw = *peer.world.wi;
    pw.SetRound(14);
    EXPECT_FALSE(pw.RestoreShardRS(0, wssHistory(), true, nullptr));
    // The goal: a world round state of round 13 that knows shard 0 one round
    // behind (its round state 12).
    peer.world.grow(1, 12);
    goal = peer.world.next(13, pw.GetLatestWorldRoundState());
    // A diff of 1 at round 13 points to shard 0's state of round 13 - 1 = 12.
    goal->Core.RoundDiffs = ledger::difflist::DiffList({1});
    std::vector<Digest> list = {WsDig(112)};
    goal->Core.RootHash = types::ReduceDigestArray(list, true);
    // The votes are taken from the goal as it stands, so its diffs and root hash have to be set
    // first.
    goal->SetSigInfo(committee.Votes(*goal, {1, 2, 3}));
    EXPECT_FALSE(pw.RestoreWorldRoundState(goal, nullptr).err);
    pw.SetRound(14);
    me.world.wi->SetRound(14);
  }
  msgReplyShardsSync answer() {
    // The peer must meet the goal from its own records, or its answer could not meet it either.
    EXPECT_TRUE(peer.world.wi->VerifyWorldRootHash(13, goal->Core.RoundDiffs, goal->Core.RootHash));
    auto a = makeShardsSyncAnswer(peer.ctx, goal, 1);
    EXPECT_TRUE(a.ok());
    types::Buffer b;
    EXPECT_FALSE(a->Marshal(b));
    msgReplyShardsSync back;
    types::BytesReader r(b.View());
    EXPECT_FALSE(back.Unmarshal(r));
    return back;
  }
};

TEST(WorldShardsSync, ShardRecordsAreRestoredOnceTheyGiveTheGoalsRootHash) {
  WssFixture f;
  msgReplyShardsSync a = f.answer();
  ASSERT_EQ(a.infos.size(), 1u);
  EXPECT_FALSE(a.infos[0].RoundStates.empty());
  Error e = processShardsSyncAnswer(f.me.ctx, f.goal, a);
  ASSERT_FALSE(e) << e.text();
  WorldInfo& mw = *f.me.world.wi;
  EXPECT_TRUE(mw.VerifyWorldRootHash(13, f.goal->Core.RoundDiffs, f.goal->Core.RootHash));
  ASSERT_TRUE(mw.GetLatestRoundState(0));
  EXPECT_EQ(mw.GetLatestRoundState(0)->Core.NextRound, 12u);
  EXPECT_GT(f.me.node.CallCount("OnReceiveShardRSCallback"), 0u);
}

// A forged record is refused before anything of it is restored.
TEST(WorldShardsSync, ForgedRecordsRestoreNothing) {
  struct tc {
    const char* name;
    std::function<void(msgReplyShardsSync&)> forge;
    std::string want;
  };
  // The first case alters the last record, which no later record links to, so only the root hash
  // exposes it. The third adds a second info to match its count of 2.
  const tc cases[] = {
      {"other accounts", [](msgReplyShardsSync& a) { a.infos[0].RoundStates.back().Core.AcctHash[0] ^= 1; },
       "failed to verify world root hash"},
      {"a broken link", [](msgReplyShardsSync& a) { a.infos[0].RoundStates[3].Core.PrevLink[0] ^= 1; },
       "shard rs link failure"},
      {"another shard count", [](msgReplyShardsSync& a) { a.shardCount = 2; a.infos.push_back(a.infos[0]); },
       "invalid shard count"},
      {"no incentive", [](msgReplyShardsSync& a) { a.infos[0].Incentives.clear(); }, "invalid incentive info"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one case's state from hiding what another restores.
    WssFixture f;
    msgReplyShardsSync a = f.answer();
    c.forge(a);
    Error e = processShardsSyncAnswer(f.me.ctx, f.goal, a);
    EXPECT_EQ(e.text(), c.want) << c.name;
    EXPECT_FALSE(f.me.world.wi->GetLatestRoundState(0)) << c.name;
    EXPECT_EQ(f.me.node.CallCount("OnReceiveShardRSCallback"), 0u) << c.name;
  }
  // A record that links but gives another root hash: the goal is not met,
  // and nothing is restored either.
  WssFixture f;
  msgReplyShardsSync a = f.answer();
  ledger::world::ShardRSSyncInfo other = wssHistory();
  other.RoundStates.back().Core.AcctHash = WsDig(7);
  a.infos[0] = other;
  EXPECT_EQ(processShardsSyncAnswer(f.me.ctx, f.goal, a).text(), "failed to verify world root hash");
  EXPECT_FALSE(f.me.world.wi->GetLatestRoundState(0));
}

TEST(WorldShardsSync, ShardRoundStateAnswerMustEndAtTheAskedState) {
  WssFixture f;
  WorldInfo& pw = *f.peer.world.wi;
  msgRequestShardRSSync q;
  q.shard = 0;
  q.fromRound = 0;
  q.toRound = 12;
  q.toHash = pw.GetLatestRoundState(0)->CalculateLinkHash();
  msgReplyShardRSSync a;
  a.info.GetShardRSSyncInfo(*pw.GetShardInfo(0), 12, 0, pw.GetShardsStorage());
  ASSERT_FALSE(a.info.RoundStates.empty());
  msgReplyShardRSSync forged = a;
  // Without its last record the answer ends before round 12, so its end no longer has the link
  // hash in toHash.
  forged.info.RoundStates.pop_back();
  EXPECT_EQ(processShardRSSyncAnswer(f.me.ctx, q, forged).text(), "toHash mismatched");
  EXPECT_FALSE(f.me.world.wi->GetLatestRoundState(0));
  // The same node then takes the whole answer, so the refusal before it does not block a later
  // good one.
  Error e = processShardRSSyncAnswer(f.me.ctx, q, a);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(f.me.world.wi->GetLatestRoundState(0)->Core.NextRound, 12u);
}

}  // namespace
}  // namespace qc::node::worldproc
