/*
 * Drives a ticket channel through a fake node and a fake clock and checks its members, caches,
 * records and printed state. Member updates take a received list and an optional environment
 * proof, put unknown entries to the fake verifier, and report through a callback that the tests
 * record into a plain struct. In main-thread mode the callback has run when the update returns; in
 * task mode it runs while the test drains the verifier's queue. Fixture tests start with the own
 * member already in the trie, and later steps in a test often build on the state left by earlier
 * ones.
 */
#include "network/peerxnet/fast_channel/channel.h"

#include <gtest/gtest.h>

#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using testing::FakeChannelClock;
using testing::FakeChannelNode;
using testing::TestChannelTicket;

MemberInfos membersOf(const std::vector<std::pair<ChMemberID, Bytes>>& l) {
  MemberInfos out;
  for (auto& [d, p] : l) out.AppendIfMissing(d, p);
  return out;
}

// Keeps the order of the list, so the comparisons below check the sorting of members and surplus
// as well as their presence.
std::vector<ChMemberID> dnasOf(const std::vector<MemberInfo>& l) {
  std::vector<ChMemberID> out;
  for (auto& m : l) out.push_back(m.Dna);
  return out;
}

// Holds what the update callback reported. The count adds up over updates that share one result,
// while the other fields show the last report.
struct UpdateResult {
  int calls = 0;
  std::vector<ChMemberID> surplus;
  std::vector<ChMemberID> closed;
  bool envChanged = false, changed = false;
};

// The returned callback keeps a reference to r, so r must live until the callback has run. With
// RUNMODE_TASK that is during RunQueued, after UpdateTicketChannel has returned.
FnUpdateDone recordUpdate(UpdateResult& r) {
  return [&r](const MemberInfos& surplus, const std::vector<ChMemberID>& closed, bool env, bool changed,
              ThreadRunMode) {
    r.calls++;
    r.surplus = dnasOf(surplus.List);
    r.closed = closed;
    r.envChanged = env;
    r.changed = changed;
  };
}

class ChannelMembersTest : public ::testing::Test {
 protected:
  static constexpr ChMemberID kOwn = 0x40;
  void SetUp() override {
    ch = NewTicketChannel(&node, TestChannelTicket(1), network::CHKIND_TEST, network::DefaultChannelExpireTime, kOwn);
    // A new channel does not hold its own member, so it is put straight into the trie here,
    // without a proof check. This add counts: the add counters in the tests below start at 1, not
    // 0.
    ch->LockVerifiedMembers([](MemberInfoTrie& t) { t.Add(kOwn, MemberInfo(kOwn, {0x01})); });
  }
  // Members are destroyed in reverse order, so the fixture lets go of the channel before the node
  // whose address the channel was created with.
  FakeChannelClock clock;
  FakeChannelNode node;
  TicketChannelPtr ch;
};

// Channels a and b differ in kind and colour yet share both keys, while a second ticket gives
// another public key. Members with the same ticket thus arrive at the same keys on their own.
TEST(TicketChannelCreate, JoinKeysFollowTheTicket) {
  FakeChannelNode node;
  auto a = NewTicketChannel(&node, TestChannelTicket(1), network::CHKIND_TEST, 1000, 7);
  auto b = NewTicketChannel(&node, TestChannelTicket(1), network::CHKIND_USER, 1000, 9);
  auto other = NewTicketChannel(&node, TestChannelTicket(2), network::CHKIND_TEST, 1000, 7);
  EXPECT_EQ(a->EncPK.size(), 65u);
  EXPECT_FALSE(a->DecSk.empty());
  EXPECT_EQ(a->EncPK, b->EncPK);
  EXPECT_EQ(a->DecSk, b->DecSk);
  EXPECT_NE(a->EncPK, other->EncPK);
  EXPECT_EQ(a->GetColor(), 7u);
  EXPECT_TRUE(a->IsInitialized());
  EXPECT_EQ(a->MaxExtChannelPeers(), MIN_EXT_CHANNEL_PEER_LIMIT_SIZE);
  EXPECT_EQ(a->GetVerifiedMemberCount(), 0u);
  EXPECT_FALSE(a->IsOwnerVerified());
}

TEST_F(ChannelMembersTest, AddQueryAndReset) {
  EXPECT_TRUE(ch->IsOwnerVerified());
  EXPECT_TRUE(ch->AddVerifiedMembers(membersOf({{0x90, {9}}, {0x10, {1}}})));
  EXPECT_FALSE(ch->AddVerifiedMembers(membersOf({{0x90, {9}}})));  // same proof: nothing
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), (std::vector<ChMemberID>{0x10, kOwn, 0x90}));
  // The argument 0 lists every member in ascending DNA order; another value picks that one member,
  // and an unknown DNA gives an empty list.
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0x90)), std::vector<ChMemberID>{0x90});
  EXPECT_TRUE(ch->GetVerifiedMembers(0x55).empty());
  EXPECT_TRUE(ch->HasAllMemberInfos(membersOf({{0x10, {1}}, {0x90, {9}}})));
  // The DNA alone is not enough: 0x10 is a member, but with proof 1 and not 2.
  EXPECT_FALSE(ch->HasAllMemberInfos(membersOf({{0x10, {2}}})));
  // The own DNA is replaced like any other.
  EXPECT_TRUE(ch->AddVerifiedMembers(membersOf({{kOwn, {0x02}}})));
  EXPECT_EQ(ch->GetVerifiedMembers(kOwn)[0].MemberProof, Bytes{0x02});
  // Four adds: the own entry from SetUp, 0x90 and 0x10, and the own entry's new proof. A
  // replacement counts as an add and not as a removal, and the repeated 0x90 counts for nothing.
  auto [adds, removes] = ch->MemberCounters();
  EXPECT_EQ(adds, 4u);
  EXPECT_EQ(removes, 0u);

  ch->ResetVerifiedMembers();
  // A reset keeps the own entry and counts it as added again, which takes the adds from 4 to 5.
  // The dropped members do not show up in the removal counter.
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), std::vector<ChMemberID>{kOwn});
  EXPECT_EQ(ch->MemberCounters(), std::make_pair(5u, 0u));

  FakeChannelNode n2;
  auto bare = NewTicketChannel(&n2, TestChannelTicket(1), network::CHKIND_TEST, 1000, 3);
  // Without an own entry there is nothing to put back, so the reset leaves both counters at 0.
  bare->ResetVerifiedMembers();
  EXPECT_EQ(bare->MemberCounters(), std::make_pair(0u, 0u));
}

TEST_F(ChannelMembersTest, DecoysCountAsMembersNotAsDistinct) {
  ch->SetDecoyProofs({{0xd1}, {0xd2}});
  EXPECT_EQ(ch->DecoyCount(), 0);
  ch->AddVerifiedMembers(membersOf({{0x11, {0xd1}}, {0x12, {0xd2}}, {0x13, {0x13}}}));
  EXPECT_EQ(ch->DecoyCount(), 2);
  EXPECT_EQ(ch->GetVerifiedMemberCount(), 4u);
  // Four members (the own one, 0x11, 0x12 and 0x13) less two decoys leave 2.
  EXPECT_EQ(ch->GetDistinctMemberCount(), 2);
  ch->ClearDecoyProofs();  // kept while decoys are counted
  ch->AddVerifiedMembers(membersOf({{0x14, {0xd1}}}));
  // 0x14 carries the proof 0xd1 and is still recognised, which shows that the clear above had no
  // effect while the count was 2.
  EXPECT_EQ(ch->DecoyCount(), 3);
  // A reset keeps the old count, so the distinct count drops below 1.
  ch->ResetVerifiedMembers();
  // One member less the three decoys still counted gives -2, so callers must expect a signed
  // result.
  EXPECT_EQ(ch->GetDistinctMemberCount(), -2);
  // The own entry's proof never counts as a decoy.
  ch->SetDecoyProofs({{0x01}});
  // Setting new decoy proofs counts afresh over the present members, so the old count of 3 is gone
  // too.
  EXPECT_EQ(ch->DecoyCount(), 0);
}

TEST_F(ChannelMembersTest, EnvironmentProofCacheAndWaitingLists) {
  EXPECT_FALSE(ch->setEnvProof({}));  // absent equals empty
  ch->SetProofedCache(5, {1}, true);
  // The second value tells whether a verdict is cached, the first what the verdict was. The proof
  // is part of the key: DNA 5 with another proof is unknown, not failed.
  EXPECT_EQ(ch->checkProofedCache(5, {1}), std::make_pair(true, true));
  EXPECT_EQ(ch->checkProofedCache(5, {2}), std::make_pair(false, false));

  std::vector<std::pair<Bytes, ChMemberID>> handed;
  auto cb = [&](TicketChannel&, const Bytes& env, const MemberInfos& l) { handed.emplace_back(env, l.List[0].Dna); };
  ch->AddUnmatchingMessageHandler({0xe1}, membersOf({{1, {1}}}), cb);
  ch->AddUnmatchingMessageHandler({0xe2}, membersOf({{2, {2}}}), cb);
  // A change of the environment proof hands over every waiting list in the order of arrival, also
  // the one that waits under 0xe1, which is not the new proof. The callback gets the proof each
  // list came with.
  EXPECT_TRUE(ch->setEnvProof({0xe2}));
  EXPECT_EQ(handed, (std::vector<std::pair<Bytes, ChMemberID>>{{{0xe1}, 1}, {{0xe2}, 2}}));
  // Verdicts hold for one environment proof, so the change has emptied the cache.
  EXPECT_EQ(ch->checkProofedCache(5, {1}).second, false);
  EXPECT_EQ(ch->GetEnvProof(), Bytes{0xe2});
  EXPECT_FALSE(ch->setEnvProof({0xe2}));
  EXPECT_EQ(ch->UnmatchingMessageCount(), 0u);

  // Lists under made-up proofs do not pile up.
  for (int i = 0; i < 100; ++i)
    ch->AddUnmatchingMessageHandler({static_cast<uint8_t>(i)}, membersOf({{1, {1}}}), cb);
  // The list has a fixed upper bound, so a peer that keeps sending new proofs cannot make it grow.
  EXPECT_EQ(ch->UnmatchingMessageCount(), MAX_UNMATCHING_MESSAGES);
  // Nor do verdicts for made-up proofs.
  for (uint32_t i = 0; i < MAX_PROOFED_CACHE + 10; ++i) ch->SetProofedCache(i, {1}, false);
  // Ten verdicts more than the cache holds: the newest is still known, the first one has been
  // pushed out.
  EXPECT_TRUE(ch->checkProofedCache(MAX_PROOFED_CACHE + 9, {1}).second);
  EXPECT_FALSE(ch->checkProofedCache(0, {1}).second);
}

TEST(TicketChannelHistory, DuplicateHashesWithinTheWindow) {
  FakeChannelClock clock;
  FakeChannelNode node;
  auto ch = NewTicketChannel(&node, TestChannelTicket(1), network::CHKIND_TEST, 1000, 1);
  MsgHash h{};
  h[0] = 7;
  // The query also records the hash, so asking a second time already finds a duplicate.
  EXPECT_FALSE(ch->isDupMsg(h));
  EXPECT_TRUE(ch->isDupMsg(h));
  for (int s = 0; s < 6; ++s) {
    // Six steps of 2 seconds move the history on by 12 seconds, after which the hash counts as
    // new. The clock alone is not relied on here; the history is told the time at every step.
    clock.Advance(2'000'000'000);
    ch->advanceMsgHistoryTime(clock.Now());
  }
  EXPECT_FALSE(ch->isDupMsg(h));
}

TEST_F(ChannelMembersTest, UpdateFromReceivedLists) {
  ch->AddVerifiedMembers(membersOf({{0x20, {0x20}}}));
  struct Case {
    const char* name;
    MemberInfos received;
    std::optional<Bytes> env;
    std::vector<ChMemberID> surplus;
    bool changed;
    std::vector<ChMemberID> membersAfter;
  };
  // The cases run in order on one channel, so 0x30 from the third case is a known member in the
  // fourth. The surplus is what the channel held before and the received list lacks: with 0x20 and
  // 0x30 received, just the own member is left over.
  const Case cases[] = {
      {"nothing received", {}, std::nullopt, {0x20, kOwn}, false, {0x20, kOwn}},
      {"a failing member is dropped", membersOf({{0x30, {0xBA}}}), std::nullopt, {0x20, kOwn}, false, {0x20, kOwn}},
      {"a passing member is added", membersOf({{0x30, {0x30}}, {0x20, {0x20}}}), std::nullopt, {kOwn}, true,
       {0x20, 0x30, kOwn}},
      {"a known member again", membersOf({{0x30, {0x30}}}), std::nullopt, {0x20, kOwn}, false, {0x20, 0x30, kOwn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateResult r;
    UpdateTicketChannel(&node, ch, c.received, c.env, pxenv::RUNMODE_MAINTHREAD, recordUpdate(r));
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.surplus, c.surplus);
    EXPECT_TRUE(r.closed.empty());
    EXPECT_FALSE(r.envChanged);
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), c.membersAfter);
  }
  // A verdict once given is cached: the same list costs no new check.
  const int before = node.verifier.calls.load();
  UpdateResult again;
  UpdateTicketChannel(&node, ch, membersOf({{0x30, {0x30}}, {0x31, {0xBA}}}), std::nullopt,
                      pxenv::RUNMODE_MAINTHREAD, recordUpdate(again));
  UpdateTicketChannel(&node, ch, membersOf({{0x30, {0x30}}, {0x31, {0xBA}}}), std::nullopt,
                      pxenv::RUNMODE_MAINTHREAD, recordUpdate(again));
  // One new check for two updates: 0x30 was settled by the cases above, and 0x31 is checked in the
  // first update. Its failure is cached as well, so the second update asks nothing.
  EXPECT_EQ(node.verifier.calls.load(), before + 1);
}

TEST_F(ChannelMembersTest, EnvironmentChangeRechecksEveryMember) {
  ch->AddVerifiedMembers(membersOf({{0x20, {0x20}}, {0x21, {0x21}}}));
  // Under the new proof only the member 0x21 passes.
  node.verifier.rule = [](ChMemberID dna, const Bytes&, const Bytes& env) { return env != Bytes{0xee} || dna == 0x21; };
  // The received list is empty, so the new environment proof alone sets off the recheck of the
  // present members.
  UpdateResult r;
  UpdateTicketChannel(&node, ch, {}, Bytes{0xee}, pxenv::RUNMODE_MAINTHREAD, recordUpdate(r));
  ASSERT_EQ(r.calls, 1);
  EXPECT_TRUE(r.envChanged);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), std::vector<ChMemberID>{0x21});
  EXPECT_FALSE(ch->IsOwnerVerified());
  // The two removals are 0x20 and the own member, which gets no exception when its proof fails.
  EXPECT_EQ(ch->MemberCounters().second, 2u);
}

TEST_F(ChannelMembersTest, QueuedChecksCompleteOnceAfterTheLastAnswer) {
  UpdateResult r;
  UpdateTicketChannel(&node, ch, membersOf({{0x50, {0x50}}, {0x51, {0xBA}}, {0x52, {0x52}}}), std::nullopt,
                      pxenv::RUNMODE_TASK, recordUpdate(r));
  EXPECT_EQ(r.calls, 0);
  // Nothing is applied while the answers are outstanding; the one member is the own entry.
  EXPECT_EQ(ch->GetVerifiedMemberCount(), 1u);
  // One queued check for each received member, the failing one included.
  EXPECT_EQ(node.verifier.RunQueued(), 3u);
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), (std::vector<ChMemberID>{kOwn, 0x50, 0x52}));
  EXPECT_EQ(node.verifier.RunQueued(), 0u);
  EXPECT_EQ(r.calls, 1);

  // A channel dropped by everyone else while its checks wait still reports.
  auto gone = NewTicketChannel(&node, TestChannelTicket(2), network::CHKIND_TEST, 1000, 0x77);
  UpdateResult late;
  UpdateTicketChannel(&node, gone, membersOf({{0x78, {0x78}}}), std::nullopt, pxenv::RUNMODE_TASK,
                      recordUpdate(late));
  // Watches the channel without owning it. The pending check must keep the channel alive, and must
  // let go of it once the answer has been handled, or the channel would leak.
  std::weak_ptr<TicketChannel> watch = gone;
  gone.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(node.verifier.RunQueued(), 1u);
  EXPECT_EQ(late.calls, 1);
  EXPECT_TRUE(late.changed);
  EXPECT_TRUE(watch.expired());
}

TEST_F(ChannelMembersTest, ClosedConnectionRecordsBlockNonMembers) {
  // Three members get a closed-connection record with their proof: 0x60 is
  // removed from the trie afterwards, 0x61 stays, 0x62 comes back with
  // another proof.
  ch->AddVerifiedMembers(membersOf({{0x60, {0x60}}, {0x61, {0x61}}, {0x62, {0x62}}}));
  // The records are made before the removals, in a lock of their own: mi_addClosedConn is given
  // just the DNA, so the proof has to be found while the member is still in the trie.
  ch->LockVerifiedMembers([&](MemberInfoTrie&) {
    for (ChMemberID d : {0x60u, 0x61u, 0x62u}) ch->mi_addClosedConn(d);
  });
  ch->LockVerifiedMembers([&](MemberInfoTrie& t) {
    t.Remove(0x60);
    t.Remove(0x62);
  });
  UpdateResult r;
  UpdateTicketChannel(&node, ch, membersOf({{0x60, {0x60}}, {0x61, {0x61}}, {0x62, {0x99}}}), std::nullopt,
                      pxenv::RUNMODE_MAINTHREAD, recordUpdate(r));
  ASSERT_EQ(r.calls, 1);
  // A record blocks when the DNA is no longer a member and the proof is the recorded one, which
  // fits 0x60 alone. 0x61 is still a member, and 0x62 comes with 0x99 instead of 0x62 and is
  // added.
  EXPECT_EQ(r.closed, std::vector<ChMemberID>{0x60});
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), (std::vector<ChMemberID>{kOwn, 0x61, 0x62}));
  // A record blocks for its time only, though no later record pruned it.
  clock.Advance(CHANNEL_CLOSED_CONN_BLOCK_TIME);
  UpdateResult later;
  UpdateTicketChannel(&node, ch, membersOf({{0x60, {0x60}}}), std::nullopt, pxenv::RUNMODE_MAINTHREAD,
                      recordUpdate(later));
  ASSERT_EQ(later.calls, 1);
  EXPECT_TRUE(later.closed.empty());
  EXPECT_EQ(dnasOf(ch->GetVerifiedMembers(0)), (std::vector<ChMemberID>{kOwn, 0x60, 0x61, 0x62}));
  // The expired records are still stored, so their age is judged when a member is looked up and
  // not by their being gone.
  EXPECT_EQ(ch->ClosedConnCount(), 3u);
}

TEST_F(ChannelMembersTest, StateForTheFacadeAndDebugTexts) {
  ch->AddVerifiedMembers(membersOf({{0x1a, {1, 2, 3, 4, 5}}}));
  ch->setEnvProof({0xab});
  auto st = ch->GetExtChannelState();
  EXPECT_EQ(st->State, network::CHSTATE_NONE);
  EXPECT_EQ(st->Kind, network::CHKIND_TEST);
  EXPECT_EQ(st->DNA, kOwn);
  EXPECT_EQ(st->MemberProof, Bytes{0x01});
  EXPECT_EQ(st->EnvProof, Bytes{0xab});
  EXPECT_EQ(st->MemberCount, 2);
  // The own entry from SetUp and 0x1a.
  EXPECT_EQ(st->MemberAddCount, 2u);
  std::vector<std::pair<ChMemberID, bool>> seen;
  // The callback returns false to go on; both members are visited and the enumeration itself then
  // returns false.
  EXPECT_FALSE(st->EnumMembers([&](ChMemberID d, const network::ChMemberInfo& m, bool own) {
    seen.emplace_back(d, own);
    EXPECT_FALSE(m.GetMemberProof().empty());
    return false;
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<ChMemberID, bool>>{{0x1a, false}, {kOwn, true}}));

  ChannelPeers partners, ext;
  partners.AppendIfMissing(0x1a, {}, nullptr, nullptr, 0);
  const MemberInfo m(0x1a, {1, 2, 3, 4, 5});
  // The DNA is padded to four hex digits and the proof is cut to its first four bytes. The marks
  // around them tell the relation: minus for no connection, plus for the own member.
  EXPECT_EQ(printChannelMember(m, kOwn, {}, {}), " -001a:01020304-");
  EXPECT_EQ(printChannelMember(m, 0x1a, {}, {}), " +001a:01020304+");
  EXPECT_EQ(printChannelMember(m, kOwn, partners, {}), " [001a:01020304-");
  // A partner without a node ID has an open bracket but no closing one; assigning an ID, even a
  // default one, closes it.
  partners.List[0]->ep.NodeID = nodeid::NodeID{};
  EXPECT_EQ(printChannelMember(m, kOwn, partners, {}), " [001a:01020304]");
  ext.AppendIfMissing(0x1a, {}, nullptr, nullptr, 0);
  EXPECT_EQ(printChannelMember(m, kOwn, partners, ext), " {001a:01020304}");
  // The argument 1 puts each member on its own line, 0 keeps them on one. The partners list above
  // is local to the test, yet the channel prints 0x1a with an open bracket: it has its own partner
  // entry, without a node ID.
  EXPECT_EQ(ch->DebugPrintVerifiedMembers(1), "len:2[a1]\n [001a:01020304-\n +0040:01+");
  EXPECT_EQ(ch->DebugPrintVerifiedMembers(0), "len:2[a1] [001a:01020304- +0040:01+");
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
