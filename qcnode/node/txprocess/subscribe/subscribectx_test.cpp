/*
 * Drives a SubscribeContext by hand against a scripted network facade and checks what it asks of
 * that facade. A test sets the facade's state (accounts the node can publish, working shard,
 * channel members, join errors), then calls the context or moves the clock, and reads back the
 * recorded joins, leaves, broadcasts, queries and answers. Nothing runs by itself: retries fire
 * when the clock is advanced, management rounds and notice flushes need a tick as well, and
 * channel expiry, proof-of-work results and query outcomes are delivered by the test. The groups
 * follow a subscription's life: joining and managing channels, notices, user messages, then the
 * search for a duplicate subscriber.
 */
#include "node/txprocess/subscribe/subscribectx.h"

#include <gtest/gtest.h>

#include "node/txprocess/subscribe/subscribectx_test.h"
#include "types/tx/txsamples_test.h"
#include "util/swatch/swatch_test.h"

namespace qc::node::txprocess::subscribe {
namespace {

namespace tu = types::testutil;
using sctest::FakeSubscribeNet;
using sctest::kScSec;

struct ScFixture {
  // Declared before ctx, which keeps a plain pointer to it from Init. Members are destroyed in
  // reverse order, so the facade outlives the context.
  FakeSubscribeNet net;
  SubscribeContext ctx;
  types::Address sa = tu::A(40);
  ScFixture() {
    // The host has to be set before the first subscription: without one, SubscribeAddr reports
    // success but joins nothing. Two fixtures left as they are share this host, which is what
    // makes them twins in the duplicate search.
    net.host = tu::A(1);
    ctx.Init(&net);
  }
  TicketID ticket() const { return FakeSubscribeNet::TicketOf(sa); }
  // One tick per call: the clock moves by `ns` first.
  void Tick(int64_t ns) {
    // Advance also runs the sleep callbacks that have come due, so a pending retry fires before
    // the tick sees the new time. Tests that want retries without a management round or flush call
    // Advance alone.
    net.Advance(ns);
    ctx.OnTimer();
  }
  // Runs ticks until the next management time of the entry has passed.
  void ManageOnce() { Tick(60 * kScSec); }
  // The subscribed address travels as the request's user data, and `from` is the requester's
  // shard. A publisher that answers puts that shard first in the region of its own join.
  types::Bytes joinRequest(const types::Address& a, types::ShardNum from) {
    network::protocol::msgJoinChannel j;
    j.userData = types::Bytes(a.begin(), a.end());
    j.shard = from;
    types::Buffer b;
    EXPECT_FALSE(j.Marshal(b));
    return b.Take();
  }
};

// The tick runs under the profiling stopwatches only on the profiled node and
// only when it does its work (node ready).
TEST(SubscribeTick, IsProfiledOnlyForTheProfiledNodeWhenReady) {
  namespace sw = util::swatch;
  // These must match the stopwatch names used in the tick. One tick on a fresh context is expected
  // to run the three steps, even with no subscription stored.
  const char* steps[] = {"crOnTimerProcessTx", "crOnTimerProcSubscription", "crManageSubscribeChannels"};
  struct Case {
    const char* name;
    int64_t tag;
    bool ready;
    bool profiled;
  } cases[] = {{"profiled and ready", 3, true, true}, {"another node", 4, true, false}, {"not ready", 3, false, false}};
  // The profile is opened for tag 3. The second case fails on the tag alone and the third on
  // readiness alone, so each condition is tested separately.
  for (const Case& c : cases) {
    sw::ScopedCpuProfile prof(3);
    ScFixture f;
    // The context keeps the pointer, not the value. The case table lives outside the loop and so
    // outlasts the fixture.
    f.ctx.Tag = &c.tag;
    f.net.ready = c.ready;
    f.Tick(kScSec);
    for (const char* step : steps) EXPECT_EQ(sw::ProfWatchRan(step), c.profiled) << c.name << " " << step;
  }
}

TEST(SubscribeChannel, SubscribingWithoutTheAccountJoinsTowardsItsWorkingOrHomeShard) {
  struct Case {
    const char* name;
    bool publishable;
    std::optional<types::ShardNum> working;
    std::vector<types::ShardNum> region;
  };
  // The first case also sets a working shard, 5, yet expects region 1: a node that can publish
  // joins in its own shard and makes no lookup. The last case has no working shard and falls back
  // to 3, the home shard the facade reports.
  const Case cases[] = {
      {"publisher: the local shard", true, 5, {1}},
      {"working shard answered", false, 5, {5}},
      {"no answer: the home shard", false, std::nullopt, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScFixture f;
    f.net.publishable[f.sa] = c.publishable;
    f.net.workingShard = c.working;
    ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
    ASSERT_EQ(f.net.joins.size(), 1u);
    EXPECT_EQ(f.net.joins[0].region, c.region);
    EXPECT_EQ(f.net.workingShardLookups, c.publishable ? 0 : 1);
    const auto p = subscribeChMemberProof::Decode(f.net.joins[0].proof);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sa, f.sa);
    // Bound to the joining node's DNA.
    const TicketID t = SubscribeChannelTicket(f.sa);
    // The binding follows the first 25 bytes of the proof, hence the size argument. Comparing with
    // an engaged optional makes a missing binding fail as well as a wrong one.
    EXPECT_EQ(network::netsub::nodeid::CheckMemberProofBinding(f.net.joins[0].proof, SubscribeMemberProofSize, t,
                                                               f.net.DnaIn(t)),
              std::optional(true));
    EXPECT_EQ(p->publisher, c.publishable);
    EXPECT_TRUE(p->subscriber);
    EXPECT_TRUE(f.ctx.IsSubscribingNow(f.sa));
  }
}

TEST(SubscribeChannel, ObserversAndHostlessNodesNeverJoinButReportSuccess) {
  // One node has no host, the other a host address of a kind the context does not join for.
  // Neither case is an error to the caller, so success from SubscribeAddr does not prove that a
  // channel exists; Entry does.
  for (auto host : {std::optional<types::Address>{}, std::optional<types::Address>{tu::A(1, 6)}}) {
    ScFixture f;
    f.net.host = host;
    EXPECT_FALSE(f.ctx.SubscribeAddr(f.sa));
    EXPECT_TRUE(f.net.joins.empty());
    EXPECT_EQ(f.ctx.Entry(f.sa), nullptr);
  }
}

TEST(SubscribeChannel, PendingJoinRetriesOnceAfterTenSeconds) {
  ScFixture f;
  // A pending join is not reported as a failure; the context arms a sleep callback and tries
  // again. Both calls below do reach JoinChannel, hence two joins, but the second finds a callback
  // of the same id waiting, hence one sleep.
  f.net.joinPending = true;
  EXPECT_FALSE(f.ctx.SubscribeAddr(f.sa));  // reports success
  EXPECT_FALSE(f.ctx.SubscribeAddr(f.sa));  // within the 10 s: no second retry
  EXPECT_EQ(f.net.joins.size(), 2u);
  EXPECT_EQ(f.net.PendingSleeps(), 1u);
  // An entry is stored only once a join has succeeded, so callers cannot see the address as
  // subscribed while the retry is pending.
  EXPECT_EQ(f.ctx.Entry(f.sa), nullptr);
  f.net.joinPending = false;
  // The retry is due at 10 s: at 9 s the count is still 2, one second later the third join goes
  // out and succeeds. The further 60 s show that success arms no more retries.
  f.net.Advance(9 * kScSec);
  EXPECT_EQ(f.net.joins.size(), 2u);
  f.net.Advance(1 * kScSec);
  ASSERT_EQ(f.net.joins.size(), 3u);
  EXPECT_TRUE(f.ctx.IsSubscribingNow(f.sa));
  f.net.Advance(60 * kScSec);
  EXPECT_EQ(f.net.joins.size(), 3u);
}

TEST(SubscribeChannel, OtherJoinErrorsAreReturnedAndNothingIsStored) {
  ScFixture f;
  // Being able to publish skips the working shard lookup, so the join and its error come back
  // within the call itself.
  f.net.publishable[f.sa] = true;
  f.net.nextJoinError = Error::Text("boom");
  EXPECT_TRUE(f.ctx.SubscribeAddr(f.sa));
  EXPECT_EQ(f.ctx.Entry(f.sa), nullptr);
  EXPECT_EQ(f.net.PendingSleeps(), 0u);
}

TEST(SubscribeChannel, PublisherWithoutSubscribersLeavesAtTheEleventhEmptyRound) {
  ScFixture f;
  f.net.publishable[f.sa] = true;
  ASSERT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
  ASSERT_EQ(f.net.joins.size(), 1u);
  // The requester's shard 2 comes first, then the local shard 1. The node joins as publisher only,
  // so IsSubscribingNow stays false although an entry exists.
  EXPECT_EQ(f.net.joins[0].region, (std::vector<types::ShardNum>{2, 1}));
  ASSERT_NE(f.ctx.Entry(f.sa), nullptr);
  EXPECT_FALSE(f.ctx.IsSubscribingNow(f.sa));
  // Each 60 s round without a subscriber adds one to checkEmptyCount. SUBSCRIBE_MAX_EMPTY_ROUNDS
  // is 10 and a count of 10 is still tolerated, so the leave comes with the eleventh round.
  for (int round = 1; round <= 10; ++round) {
    f.ManageOnce();
    ASSERT_TRUE(f.net.leaves.empty()) << round;
    EXPECT_EQ(f.ctx.Entry(f.sa)->checkEmptyCount, round);
  }
  f.ManageOnce();
  ASSERT_EQ(f.net.leaves.size(), 1u);
  // Further rounds do not leave again; the expiry deletes the entry.
  f.ManageOnce();
  EXPECT_EQ(f.net.leaves.size(), 1u);
  // Expiry normally renews an entry in use by joining again. This one has been left, so expiry
  // removes it instead.
  f.net.Expire(f.ticket());
  EXPECT_EQ(f.ctx.Entry(f.sa), nullptr);
}

TEST(SubscribeChannel, RedundantPublisherLeavesAndIgnoresJoinsForTenMinutes) {
  // Two subscriber-only and three publisher-only members; this node is the third publisher.
  for (int myIndex = 0; myIndex < 3; ++myIndex) {
    SCOPED_TRACE(myIndex);
    ScFixture f;
    f.net.publishable[f.sa] = true;
    ASSERT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
    // The member list is rebuilt so that this node's place among the publishers is known. Its own
    // member, created by the join above, is saved first and put back at myIndex, because the
    // statistics must recognise it.
    auto& ch = f.net.channels[f.ticket()];
    const auto mine = ch.members.front();
    ch.members.clear();
    ch.members.emplace_back(FakeSubscribeNet::Proof(f.sa, false, true), false);
    for (int i = 0; i < 3; ++i) {
      if (i == myIndex)
        ch.members.push_back(mine);
      else
        ch.members.emplace_back(FakeSubscribeNet::Proof(f.sa, true, false), false);
    }
    ch.members.emplace_back(FakeSubscribeNet::Proof(f.sa, false, true), false);
    auto st = f.ctx.getSubscribeChannelStatistics(f.ticket());
    ASSERT_TRUE(st.ok());
    // The index counts publishers only and starts at 0. The subscriber placed at the front of the
    // list therefore does not shift it.
    EXPECT_EQ(st->publisherCount, 3);
    EXPECT_EQ(st->subscriberCount, 2);
    EXPECT_EQ(st->myPublisherIndex, myIndex);

    f.ManageOnce();
    // Two subscribers need two publishers, by getSufficientPublisherCount. Indexes 0 and 1 stay,
    // and index 2 is one too many. Ranking by index lets the members settle who leaves without
    // exchanging messages, as long as they see the same list.
    if (myIndex < 2) {
      EXPECT_TRUE(f.net.leaves.empty());
      EXPECT_EQ(f.ctx.Entry(f.sa)->checkEmptyCount, 0);
      continue;
    }
    ASSERT_EQ(f.net.leaves.size(), 1u);
    const LocalTime leftAt = f.net.now;
    // The ignore time is kept apart from the entry, so it still holds after the expiry below has
    // deleted the entry. Otherwise the next join request would bring the redundant publisher
    // straight back.
    EXPECT_EQ(f.ctx.IgnoreUntil(f.sa), leftAt + 600 * kScSec);
    f.net.Expire(f.ticket());
    EXPECT_EQ(f.ctx.Entry(f.sa), nullptr);
    // Joins for the address are ignored for 600 s, then taken again.
    f.net.Advance(599 * kScSec);
    // An ignored request still returns success; only the unchanged join count shows that nothing
    // happened. At 599 s it is ignored, at exactly 600 s it is taken and the ignore record is
    // dropped.
    ASSERT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
    EXPECT_EQ(f.net.joins.size(), 1u);
    f.net.Advance(1 * kScSec);
    ASSERT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
    EXPECT_EQ(f.net.joins.size(), 2u);
    EXPECT_FALSE(f.ctx.IgnoreUntil(f.sa));
  }
}

TEST(SubscribeChannel, MembersWithBothRolesCountAheadOfThisPublisher) {
  ScFixture f;
  f.net.publishable[f.sa] = true;
  ASSERT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
  auto& ch = f.net.channels[f.ticket()];
  ch.members.emplace_back(FakeSubscribeNet::Proof(f.sa, true, true), false);
  ch.members.emplace_back(types::Bytes{1, 2}, false);  // unreadable: skipped
  auto st = f.ctx.getSubscribeChannelStatistics(f.ticket());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->publisherCount, 2);
  EXPECT_EQ(st->subscriberCount, 1);
  // This node stands first in the member list but ranks second, at index 1. A subscriber that also
  // publishes stays in the channel anyway, so counting it first lets the publisher-only member be
  // the one to go.
  EXPECT_EQ(st->myPublisherIndex, 1);
  // One subscriber needs one publisher: the member with both roles is it.
  f.ManageOnce();
  EXPECT_EQ(f.net.leaves.size(), 1u);
}

TEST(SubscribeChannel, UnsubscribedEntriesAreNotRejoinedAndGoAtExpiry) {
  ScFixture f;
  f.net.publishable[f.sa] = true;  // the node still holds the account
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  EXPECT_FALSE(f.ctx.UnsubscribeAddr(tu::A(99)));  // no entry: nothing
  // Unsubscribing leaves the channel at once but keeps the entry, marked as leaving. That mark
  // stops the two rounds below from rejoining and makes expiry delete the entry, even though the
  // node could still publish the account.
  EXPECT_FALSE(f.ctx.UnsubscribeAddr(f.sa));
  EXPECT_EQ(f.net.leaves.size(), 1u);
  ASSERT_NE(f.ctx.Entry(f.sa), nullptr);
  f.ManageOnce();
  f.ManageOnce();
  EXPECT_EQ(f.net.joins.size(), 1u);
  f.net.Expire(f.ticket());
  EXPECT_EQ(f.ctx.Entry(f.sa), nullptr);
  EXPECT_EQ(f.net.joins.size(), 1u);
}

TEST(SubscribeChannel, ExpiryRenewsEntriesInUseAndLostChannelsAreRejoined) {
  ScFixture f;
  f.net.publishable[f.sa] = false;
  f.net.workingShard = 4;
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  // The entry is still in use, so expiry joins the same channel again. The join is forced because
  // the ticket is one this node has already joined.
  f.net.Expire(f.ticket());
  ASSERT_EQ(f.net.joins.size(), 2u);
  EXPECT_TRUE(f.net.joins[1].force);
  ASSERT_NE(f.ctx.Entry(f.sa), nullptr);
  // A subscriber-only entry whose channel has no publisher rejoins.
  f.ManageOnce();
  ASSERT_EQ(f.net.joins.size(), 3u);
  EXPECT_TRUE(f.net.joins[2].force);
  // With a publisher it stays; lost, it rejoins.
  f.net.channels[f.ticket()].members.emplace_back(FakeSubscribeNet::Proof(f.sa, true, false), false);
  f.ManageOnce();
  EXPECT_EQ(f.net.joins.size(), 3u);
  // The publisher is still listed as a member here, so it is the lost connection alone that causes
  // the fourth join.
  f.net.channels[f.ticket()].state = network::CHSTATE_DISCONNECTED;
  f.ManageOnce();
  EXPECT_EQ(f.net.joins.size(), 4u);
}

TEST(SubscribeChannel, JoinRequestsForAChannelInUseGoToTheChannel) {
  struct Case {
    const char* name;
    Error err;
    bool returned;
  };
  // Not being selected and being an observer are ordinary outcomes of handing a join request to
  // the channel, so the handler turns them into success. Other errors reach the caller.
  const Case cases[] = {
      {"admitted", {}, false},
      {"not selected", util::cerrors::New(util::cerrors::E_NotSelectedByTNS), false},
      {"observer", util::cerrors::New(util::cerrors::E_NotSupportedByObserver), false},
      {"other failure", Error::Text("boom"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScFixture f;
    f.net.workingShard = 2;
    // Subscribing first creates the entry that sends the later request to ReceiveJoinChannel.
    // Without an entry the handler would consider joining as publisher, as the cases after the
    // loop show.
    ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
    f.net.receiveJoinError = c.err;
    EXPECT_EQ(static_cast<bool>(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2))), c.returned);
    ASSERT_EQ(f.net.receivedJoins.size(), 1u);
    // The environment proof is rebuilt from the address in the request, so the channel code checks
    // the joiner against that address.
    EXPECT_EQ(f.net.receivedJoins[0], encodeSubscribeChannelEnvProof(f.sa));
    EXPECT_EQ(f.net.joins.size(), 1u);  // no second join of its own
  }
  // Unreadable join requests fail the handler; unknown addresses this node
  // cannot publish are ignored.
  ScFixture f;
  EXPECT_TRUE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, types::Bytes{0xff}));
  EXPECT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
  EXPECT_TRUE(f.net.joins.empty());
  // A node not selected for the task does not join as a publisher.
  f.net.publishable[f.sa] = true;
  f.net.selected = false;
  EXPECT_FALSE(f.ctx.OnReceiveJoinSubscribeChannel({}, {}, f.joinRequest(f.sa, 2)));
  EXPECT_TRUE(f.net.joins.empty());
}

TEST(SubscribeChannel, MemberProofsMustNameTheChannelsAddressAndARole) {
  ScFixture f;
  const auto env = encodeSubscribeChannelEnvProof(f.sa);
  struct Case {
    const char* name;
    types::Bytes proof;
    types::Bytes env;
    bool ok;
  };
  const Case cases[] = {
      {"publisher", FakeSubscribeNet::Proof(f.sa, true, false), env, true},
      {"subscriber", FakeSubscribeNet::Proof(f.sa, false, true), env, true},
      {"both, other bits ignored", [&] {
         auto p = FakeSubscribeNet::Proof(f.sa, true, true);
         // The two roles give 0x10 | 0x01 = 0x11, and 0x11 | 0xee = 0xff. With the whole flag byte
         // set the proof must still pass, because only the two role bits are read.
         p[0] |= 0xee;
         return p;
       }(), env, true},
      {"another address", FakeSubscribeNet::Proof(tu::A(41), true, false), env, false},
      {"no role", FakeSubscribeNet::Proof(f.sa, false, false), env, false},
      {"short proof", types::Bytes(24, 0), env, false},
      {"short environment", FakeSubscribeNet::Proof(f.sa, true, false), types::Bytes(23, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty, so a check that never calls back fails the comparison just as a wrong verdict
    // does. The lambda captures this local, so the verdict has to arrive before the loop body
    // ends.
    std::optional<bool> got;
    f.ctx.VerifySubscribeChannelMemberProof(1, c.proof, c.env, [&](bool v) { got = v; });
    EXPECT_EQ(got, c.ok);
  }
  // Proofs made here are bound to this node's DNA: good for it, not for
  // another DNA; unbound ones (an earlier build's) are taken for any DNA.
  const TicketID t = SubscribeChannelTicket(f.sa);
  const ChMemberID mine = f.net.DnaIn(t);
  const types::Bytes bound = *f.net.BindChannelMemberProof(FakeSubscribeNet::Proof(f.sa, false, true), t, mine);
  // The cut-short case keeps a damaged binding from passing as an unbound proof: once bytes follow
  // the first 25 they must verify. The case with another address's channel names the right address
  // in the proof, so it fails only because the ticket is part of what is bound.
  const struct {
    const char* name;
    types::Bytes proof;
    ChMemberID dna;
    bool ok;
  } binds[] = {
      {"bound, its member", bound, mine, true},
      {"bound, another DNA", bound, mine ^ 1, false},
      {"bound, cut short", types::Bytes(bound.begin(), bound.end() - 1), mine, false},
      {"bound for another address's channel",
       *f.net.BindChannelMemberProof(FakeSubscribeNet::Proof(f.sa, false, true), SubscribeChannelTicket(tu::A(41)),
                                     mine),
       mine, false},
      {"unbound", FakeSubscribeNet::Proof(f.sa, false, true), mine ^ 1, true},
  };
  for (const auto& c : binds) {
    std::optional<bool> got;
    f.ctx.VerifySubscribeChannelMemberProof(c.dna, c.proof, env, [&](bool v) { got = v; });
    EXPECT_EQ(got, c.ok) << c.name;
  }
  // The prefix is the environment proof's first byte in hex, so address 40 shows as 28, and an
  // empty environment shows as a question mark. The letter is the role: o for both, u for
  // publisher only, n when no role can be read.
  EXPECT_EQ(subscribeChannelToString({}, 1, env, FakeSubscribeNet::Proof(f.sa, true, true)), "28-o");
  EXPECT_EQ(subscribeChannelToString({}, 1, env, FakeSubscribeNet::Proof(f.sa, true, false)), "28-u");
  EXPECT_EQ(subscribeChannelToString({}, 1, env, types::Bytes{}), "28-n");
  EXPECT_EQ(subscribeChannelToString({}, 1, {}, types::Bytes{}), "?-n");
}

// ---- notices

types::Bytes scNoticeBytes(const types::Address& sa) {
  MsgNotifySubscribers m;
  m.addr = sa;
  m.height = 4;
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

// A notice is taken through the address's channel, or as this node's own
// broadcast (the facade hands that back without a ticket); from a peer
// outside the channel (the empty ticket) or through another channel it is
// refused, and so is a notice of an address this node has no channel for.
// The members' role flags do not decide: a subscriber-only member (one that
// joined before it held the account) may be the one that publishes.
TEST(SubscribeNotice, TakenThroughTheAddressChannelOrAsTheNodesOwnBroadcast) {
  ScFixture f;
  f.net.workingShard = 2;
  const auto bytes = scNoticeBytes(f.sa);
  EXPECT_TRUE(f.ctx.OnReceiveNotifySubscribers(bytes, nullptr)) << "no channel for the address";
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  const auto t = f.ticket();
  const auto other = FakeSubscribeNet::TicketOf(tu::A(41));
  const TicketID outside{};
  EXPECT_TRUE(f.ctx.OnReceiveNotifySubscribers(bytes, &outside));
  EXPECT_TRUE(f.ctx.OnReceiveNotifySubscribers(bytes, &other));
  EXPECT_TRUE(f.net.events.notices.empty());
  // Adds a member that is a subscriber only, so the channel now has another member but still no
  // declared publisher besides this node's own role flags, which are subscriber-only too.
  f.net.channels[t].members.emplace_back(FakeSubscribeNet::Proof(f.sa, false, true), false);
  EXPECT_FALSE(f.ctx.OnReceiveNotifySubscribers(bytes, &t)) << "no member declares itself a publisher";
  EXPECT_FALSE(f.ctx.OnReceiveNotifySubscribers(bytes, nullptr)) << "the node's own broadcast";
  ASSERT_EQ(f.net.events.notices.size(), 2u);
  // The height written by scNoticeBytes arrives as Top in the event handed to the processor.
  EXPECT_EQ(f.net.events.notices[0].second.Top, 4);
  EXPECT_TRUE(f.ctx.OnReceiveNotifySubscribers(types::Bytes(10, 0), &t));
  EXPECT_EQ(f.net.events.notices.size(), 2u);
}

TEST(SubscribeNotice, FlushSendsOneNoticePerAccountWithAChannelOncePerSecond) {
  ScFixture f;
  f.net.publishable[f.sa] = true;
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  f.ctx.RegisterAccountChangedEventPrune(f.sa, 3);
  f.ctx.RegisterAccountChangedEventPrune(tu::A(41), 3);  // no channel: dropped
  f.net.ready = false;
  f.Tick(2 * kScSec);
  EXPECT_TRUE(f.net.Notices().empty());
  // Readiness is checked before the flush, so changes registered meanwhile wait and are not lost.
  // The record without a channel is still counted here; it is dropped only by the flush that
  // follows.
  EXPECT_EQ(f.ctx.ChangedAccounts().size(), 2u);  // kept while not ready
  f.net.ready = true;
  f.Tick(kScSec);
  auto n = f.net.Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].addr, f.sa);
  EXPECT_EQ(n[0].prunedHeight, 3);
  EXPECT_EQ(f.ctx.ChangedAccounts().size(), 0u);
  f.ctx.RegisterAccountChangedEventPrune(f.sa, 4);
  // The next flush is due one second after the last. The first half second sends nothing, the
  // second reaches the limit exactly and sends the new record.
  f.Tick(kScSec / 2);  // within the second: no flush
  EXPECT_EQ(f.net.Notices().size(), 1u);
  f.Tick(kScSec / 2);
  EXPECT_EQ(f.net.Notices().size(), 2u);
}

// ---- user messages

uint64_t scNonce(const types::Address& sa, const types::Bytes& msg) {
  // Counts up from 0 and returns the first nonce that passes, so the tests hold no precomputed
  // values that would break if the threshold changed.
  uint64_t n = 0;
  while (!VerifySubscriberUserMsgMPOW(sa, msg, n)) ++n;
  return n;
}

// The nonce is written as given, without a check, so the same helper can build messages that must
// be refused.
types::Bytes scUserMsg(uint64_t work, const types::Address& sa, const types::Bytes& msg) {
  MsgNotifySubscriberUserMsg m{work, sa, msg};
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

TEST(SubscribeUserMsg, TheSameTextTwiceInOneSecondReachesSubscribersOnce) {
  ScFixture f;
  f.net.publishable[f.sa] = true;
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  const types::Bytes text{'g', 'g'};
  const uint64_t nonce = scNonce(f.sa, text);
  const auto bytes = scUserMsg(nonce, f.sa, text);
  EXPECT_TRUE(SubscribeContext::PrecheckMsgSubscriberUserMsg(bytes));
  EXPECT_FALSE(f.ctx.OnReceiveNotifySubscriberUserMsg(bytes));
  EXPECT_FALSE(f.ctx.OnReceiveNotifySubscriberUserMsg(bytes));
  f.Tick(kScSec);
  auto n = f.net.Notices();
  // Both receipts succeeded; the repeat is merged in the change registry before the flush, which
  // leaves one notice with one text.
  ASSERT_EQ(n.size(), 1u);
  ASSERT_EQ(n[0].msg.size(), 1u);
  EXPECT_EQ(n[0].msg[0].Msg, text);
  EXPECT_EQ(n[0].msg[0].Work, nonce);
  // The notice passes the relays' check; with a wrong nonce it would not.
  types::Buffer b;
  ASSERT_FALSE(n[0].Marshal(b));
  EXPECT_TRUE(SubscribeContext::PrecheckMsgSubscribers(b.View()));
  n[0].msg[0].Work = nonce + 1;
  // The search stopped at the first nonce that passes and says nothing about the next one, which
  // could pass by chance. This makes sure it does not before the refusal is tested.
  ASSERT_FALSE(VerifySubscriberUserMsgMPOW(f.sa, text, nonce + 1));
  types::Buffer b2;
  ASSERT_FALSE(n[0].Marshal(b2));
  EXPECT_FALSE(SubscribeContext::PrecheckMsgSubscribers(b2.View()));
}

TEST(SubscribeUserMsg, WrongNoncesAreRefusedByHoldersAndIgnoredByOthers) {
  ScFixture f;
  const types::Bytes text{'h', 'i'};
  // Starts one past a good nonce and moves on until one fails, since the neighbour of a good nonce
  // may be good too.
  uint64_t bad = scNonce(f.sa, text) + 1;
  while (VerifySubscriberUserMsgMPOW(f.sa, text, bad)) ++bad;
  const auto bytes = scUserMsg(bad, f.sa, text);
  EXPECT_FALSE(SubscribeContext::PrecheckMsgSubscriberUserMsg(bytes));
  // Whether the node can publish the address is settled before the proof of work counts, so the
  // same bytes are a silent success here and an error once the account is held.
  EXPECT_FALSE(f.ctx.OnReceiveNotifySubscriberUserMsg(bytes));  // not held: ignored
  f.net.publishable[f.sa] = true;
  Error e = f.ctx.OnReceiveNotifySubscriberUserMsg(bytes);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "not match pow");
  EXPECT_EQ(f.ctx.ChangedAccounts().size(), 0u);
  // A nonce found for another address fails too.
  const uint64_t otherNonce = scNonce(tu::A(41), text);
  // The address is part of the proof-of-work input, so work done for one address does not carry
  // over to another. The assertion rules out a nonce that happens to satisfy both.
  ASSERT_FALSE(VerifySubscriberUserMsgMPOW(f.sa, text, otherNonce));
  EXPECT_TRUE(f.ctx.OnReceiveNotifySubscriberUserMsg(scUserMsg(otherNonce, f.sa, text)));
}

TEST(SubscribeUserMsg, SendingSearchesOverAddressAndTextThenBroadcasts) {
  ScFixture f;
  f.net.publishable[f.sa] = true;
  const types::Bytes text{'y', 'o'};
  EXPECT_FALSE(f.ctx.NotifySubscriberUserMsg(f.sa, text));
  ASSERT_EQ(f.net.powSearches.size(), 1u);
  // The facade only records the search, and the test plays its result through the stored callback.
  // The context looks for the channel when that result arrives, not when the search starts.
  EXPECT_EQ(f.net.powSearches[0].first, SubscriberUserMsgPowInput(f.sa, text));
  f.net.powSearches[0].second(7, {});  // no channel: not sent
  EXPECT_TRUE(f.net.broadcasts.empty());
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  EXPECT_FALSE(f.ctx.NotifySubscriberUserMsg(f.sa, text));
  f.net.powSearches[1].second(0, Error::Text("Nonce not found"));
  EXPECT_TRUE(f.net.broadcasts.empty());
  // The same callback is called a second time, now with a nonce. The failed result before it must
  // have sent nothing, so the single broadcast belongs to this call.
  f.net.powSearches[1].second(9, {});
  ASSERT_EQ(f.net.broadcasts.size(), 1u);
  EXPECT_EQ(std::get<1>(f.net.broadcasts[0]), MSG_NOTIFY_SUBSCRIBER_USERMSG);
  EXPECT_EQ(std::get<2>(f.net.broadcasts[0]), scUserMsg(9, f.sa, text));
  // One byte over the limit is refused before any search starts, so no work is spent on it and the
  // count stays at 2.
  EXPECT_TRUE(f.ctx.NotifySubscriberUserMsg(f.sa, types::Bytes(types::MaxSubscribeMsgSize + 1, 1)));
  EXPECT_EQ(f.net.powSearches.size(), 2u);
}

// ---- duplicate-subscriber search

TEST(DupSubscriberSearch, AnswersOnlyTheTwinAndCallsBackExactlyOnce) {
  ScFixture f;
  f.net.publishable[f.sa] = true;
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  std::vector<std::pair<bool, std::string>> results;
  auto cb = [&](bool found, Error e) { results.emplace_back(found, e.text()); };
  // A request that cannot start returns an error and never calls back, so results is still empty
  // when the answers are played below.
  EXPECT_TRUE(f.ctx.RequestFindDuplicateSubscriber(tu::A(41), 0, cb));  // "no channel"
  ASSERT_FALSE(f.ctx.RequestFindDuplicateSubscriber(f.sa, 0, cb));
  ASSERT_EQ(f.net.queries.size(), 1u);
  // This refers into queries, and the second search further down adds an element, which may move
  // the others. From there on the test goes by index.
  auto& q = f.net.queries[0];
  EXPECT_EQ(q.id, MSG_FIND_DUP_SUBSCRIBER);

  // A twin (same host) answers; a node with another host skips.
  ScFixture twin, stranger;
  twin.net.publishable[twin.sa] = true;
  ASSERT_FALSE(twin.ctx.SubscribeAddr(twin.sa));
  // The host is what tells a twin from a stranger: both subscribe to the same address, so the
  // ticket and the query payload are the same for both.
  stranger.net.host = tu::A(2);
  stranger.net.publishable[stranger.sa] = true;
  ASSERT_FALSE(stranger.ctx.SubscribeAddr(stranger.sa));
  network::ReplyKey key;
  key.Ticket = std::make_shared<TicketID>(f.ticket());
  ASSERT_FALSE(stranger.ctx.OnReceiveFindDuplicateSubscriber(key, {}, q.payload));
  // A stranger does not stay silent but skips the reply explicitly, which closes the request on
  // its side without an answer.
  EXPECT_EQ(stranger.net.skips, 1);
  EXPECT_TRUE(stranger.net.answers.empty());
  ASSERT_FALSE(twin.ctx.OnReceiveFindDuplicateSubscriber(key, {}, q.payload));
  ASSERT_EQ(twin.net.answers.size(), 1u);
  // Through a ticket that no entry holds: skipped.
  network::ReplyKey lost;
  lost.Ticket = std::make_shared<TicketID>(FakeSubscribeNet::TicketOf(tu::A(41)));
  ASSERT_FALSE(twin.ctx.OnReceiveFindDuplicateSubscriber(lost, {}, q.payload));
  EXPECT_EQ(twin.net.skips, 1);

  // Two twins answer, then the wait ends: one call, with true.
  ASSERT_FALSE(q.onReturn({}, {}, types::Bytes(5, 0), {}));  // unreadable: ignored
  EXPECT_TRUE(results.empty());
  // The first readable answer delivers true. The second answer and the expiry after it find the
  // request already settled and must not call back again.
  ASSERT_FALSE(q.onReturn({}, {}, twin.net.answers[0], {}));
  ASSERT_FALSE(q.onReturn({}, {}, twin.net.answers[0], {}));
  q.onExpire(2, 0, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].first);

  // No twin: one call, with false, at the end of the wait.
  results.clear();
  ASSERT_FALSE(f.ctx.RequestFindDuplicateSubscriber(f.sa, 0, cb));
  f.net.queries[1].onExpire(0, 0, {});
  f.net.queries[1].onExpire(0, 0, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].first);
  // An empty error text with false means that the search ran and found nobody, unlike the "failed"
  // of a search that never got a connected channel.
  EXPECT_EQ(results[0].second, "");
}

TEST(DupSubscriberSearch, UnconnectedChannelsRetryAndEveryRequestGetsAnOutcome) {
  ScFixture f;
  const auto sb = tu::A(41);
  f.net.publishable[f.sa] = true;
  f.net.publishable[sb] = true;
  ASSERT_FALSE(f.ctx.SubscribeAddr(f.sa));
  ASSERT_FALSE(f.ctx.SubscribeAddr(sb));
  f.net.channels[f.ticket()].state = network::CHSTATE_ALONE;
  f.net.channels[FakeSubscribeNet::TicketOf(sb)].state = network::CHSTATE_ALONE;
  std::map<types::Address, std::vector<std::pair<bool, std::string>>> results;
  // Results are kept by address so that the outcomes of the two overlapping requests cannot be
  // confused.
  auto cbFor = [&](types::Address a) { return [&results, a](bool found, Error e) { results[a].emplace_back(found, e.text()); }; };
  ASSERT_FALSE(f.ctx.RequestFindDuplicateSubscriber(f.sa, 0, cbFor(f.sa)));
  // A second request while the first waits arms its own retry.
  ASSERT_FALSE(f.ctx.RequestFindDuplicateSubscriber(sb, 0, cbFor(sb)));
  EXPECT_TRUE(f.net.queries.empty());
  f.net.Advance(kScSec);  // two retries each
  EXPECT_TRUE(f.net.queries.empty());
  f.net.channels[f.ticket()].state = network::CHSTATE_CONNECTED;
  f.net.Advance(kScSec / 2);
  // Retries come every 500 ms. At 0.5 s and 1 s both channels were unconnected; at 1.5 s the first
  // one is connected and its query goes out, while the other uses up its third retry.
  ASSERT_EQ(f.net.queries.size(), 1u);  // sent as soon as connected
  EXPECT_EQ(f.net.queries[0].ticket, f.ticket());
  f.net.Advance(5 * kScSec);  // sb: the fourth retry ends in "failed"
  // The fourth retry falls at 2 s and is the last: the request gives up with an error instead of
  // waiting on without an outcome.
  ASSERT_EQ(results[sb].size(), 1u);
  EXPECT_FALSE(results[sb][0].first);
  EXPECT_EQ(results[sb][0].second, "failed");
  f.net.queries[0].onExpire(0, 0, {});
  ASSERT_EQ(results[f.sa].size(), 1u);
  // Both requests are settled, one by expiry and one by giving up, so no retry may be left armed.
  EXPECT_EQ(f.net.PendingSleeps(), 0u);
}

}  // namespace
}  // namespace qc::node::txprocess::subscribe
