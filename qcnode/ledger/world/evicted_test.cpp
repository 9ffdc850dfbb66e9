/*
 * Exercises the eviction code end to end over in-memory tables and a test ledger whose fields the
 * tests set by hand. The record tests cover the binary forms, their refusals and what storage
 * gives back. The draw tests feed a pivot state, a seed and pivot totals into the selection and
 * check its limits and its repeatability. The answer tests plant host records and a chain of world
 * round states, then ask for accounts at chosen rounds. Several tests reuse one environment from
 * case to case, so the order of their statements matters.
 */
#include "ledger/world/evicted.h"

#include <gtest/gtest.h>

#include "ledger/world/split_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::world {

using account::AccountPtr;
using account::AF_immigrating;
using roundstate::EvictionEvent;
using roundstate::IncentiveInfo;
using store::LedgerStorage;
using testing::Addr;
using types::Address;
using types::Bytes;
using types::Digest;
using types::RoundNum;

namespace {

using namespace testing;

// The order of the members matters: nodes is built from the account table inside split and from
// the addresses of storage and ledger, so it has to be declared after all three.
struct EvictEnv {
  EvictEnv() : nodes(split.env.accounts.get(), &storage, &ledger) {
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    OpenTable(storage.etcStorage, space->Factory(), "mem/etc");
    OpenTable(storage.moveShardEventStorage, space->Factory(), "mem/msev");
  }
  SplitShardEnv split;
  LedgerStorage storage;
  EvictTestLedger ledger;
  EvictedNodes nodes;
};

TEST(EvictRecords, BecomeHostRecordAndEvictionEvent) {
  bhRecord rec{{Addr(1), 7}, {Addr(2), 9}};
  types::Buffer w;
  ASSERT_FALSE(marshalBecomeHostRecord(w, rec));
  // Two entries take 2 + 2 * 28 = 58 bytes: the count, then a 24-byte address and a 4-byte round
  // for either entry.
  EXPECT_EQ(w.Len(), 2u + 2 * BecomeHostEntrySize);
  types::BytesReader r(w.View());
  auto [back, err] = unmarshalBecomeHostRecord(r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back, rec);

  // A count beyond the bytes left is refused before anything is read.
  Bytes shortRec = w.Data();
  // Byte 1 is the low half of the big-endian count, so the record now claims 200 entries, or 5600
  // bytes, while only 56 follow.
  shortRec[1] = 200;
  types::BytesReader rs(shortRec);
  EXPECT_TRUE(unmarshalBecomeHostRecord(rs).second);

  // A record that the 16-bit count cannot carry is refused, not cut.
  bhRecord big;
  // The loop makes 65536 entries, one more than the count can hold. Spreading i over two address
  // bytes keeps the keys distinct; with one byte the map would stop at 256 entries and the limit
  // would not be reached.
  for (uint32_t i = 0; i < 0x10000; ++i) {
    Address a{};
    a[0] = static_cast<uint8_t>(i);
    a[1] = static_cast<uint8_t>(i >> 8);
    big[a] = i;
  }
  types::Buffer wb;
  EXPECT_TRUE(marshalBecomeHostRecord(wb, big));

  EvictionEvent empty;
  types::Buffer we;
  ASSERT_FALSE(empty.Write(we));
  // Four zero bytes for DestP1 and one for the delegatee count: an event without delegatees still
  // writes its count.
  EXPECT_EQ(we.Data(), (Bytes{0, 0, 0, 0, 0}));
  EvictionEvent ev{3, {Addr(4), Addr(5)}};
  types::Buffer we2;
  ASSERT_FALSE(ev.Write(we2));
  EXPECT_EQ(we2.Len(), 4u + 1 + 48);
  types::BytesReader re(we2.View());
  EvictionEvent ev2;
  ASSERT_FALSE(ev2.Read(re));
  EXPECT_EQ(ev2, ev);
}

TEST(EvictRecords, AppendUnique) {
  const Address a = Addr(1), b = Addr(2), c = Addr(3), d = Addr(4);
  // List 1 keeps its place at the front and b and d follow it, so the result of two sorted lists
  // need not be sorted itself.
  EXPECT_EQ(appendUnique({a, c}, {b, c, d}), (std::vector<Address>{a, c, b, d}));
  EXPECT_EQ(appendUnique({}, {a, b}), (std::vector<Address>{a, b}));
  EXPECT_EQ(appendUnique({a, b}, {}), (std::vector<Address>{a, b}));
}

TEST(EvictRecords, StoredRecordAndMoveShardEvents) {
  EvictEnv e;
  e.nodes.AddBecomeHost(Addr(1), 5);
  ASSERT_TRUE(e.nodes.storeBecomeHostRecord());
  e.nodes.becomeHostRecord.clear();
  ASSERT_FALSE(e.nodes.readBecomeHostRecord(4));
  EXPECT_EQ(e.nodes.becomeHostRecord, (bhRecord{{Addr(1), 5}}));
  // The bytes claim nine entries and carry none. The read has to fail before it touches the
  // member, which still holds the entry loaded just above.
  ASSERT_FALSE(e.storage.etcStorage.Write(BecomeHostRecordKey, Bytes{0, 9}));
  EXPECT_TRUE(e.nodes.readBecomeHostRecord(4)) << "a record that does not decode is reported";
  EXPECT_EQ(e.nodes.becomeHostRecord, (bhRecord{{Addr(1), 5}})) << "and leaves the record as it was";

  ASSERT_FALSE(e.nodes.WriteEvictionEventToStorage(Addr(2), EvictionEvent{4, {Addr(3)}}));
  ASSERT_FALSE(e.nodes.WriteEvictionEventToStorage(Addr(6), EvictionEvent{1, {}}));
  auto tx = MakeTx(0, Digest{}, 5);
  ASSERT_FALSE(e.nodes.WriteEmigrationEventToStorage(Addr(7), *tx));
  // Both kinds of event share one table, and the key prefix decides which map an entry lands in.
  // The deletes below take one of either kind, so only the eviction of Addr(6) remains.
  auto [events, err] = e.nodes.ReadMoveShardEventsFromStorage();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(events.Eviction.size(), 2u);
  EXPECT_EQ(events.Eviction.at(Addr(2)).DestP1, 4);
  ASSERT_EQ(events.Emigration.size(), 1u);
  EXPECT_EQ(TxBytes(*events.Emigration.at(Addr(7))), TxBytes(*tx));
  ASSERT_FALSE(e.nodes.DelEvictionEventFromStorage(Addr(2)));
  ASSERT_FALSE(e.nodes.DelEmigrationEventFromStorage(Addr(7)));
  auto [after, err2] = e.nodes.ReadMoveShardEventsFromStorage();
  ASSERT_FALSE(err2);
  EXPECT_EQ(after.Eviction.size(), 1u);
  EXPECT_TRUE(after.Emigration.empty());
}

// Builds just the two pivot totals from which the draw takes its 25 % limits on stake and vote
// credit.
IncentiveInfo evictIncentive(int64_t pivotStake, uint32_t pivotCredit) {
  IncentiveInfo i;
  i.PivotStake = types::CurrencyFromI64(pivotStake);
  i.PivotVoteCredit = pivotCredit;
  return i;
}

TEST(EvictDraw, CandidatesLimitsAndAgreement) {
  EvictEnv e;
  SplitTestPivot& p = e.split.pivot;
  // Four candidates: at most max(4 * 20 / 100, 2) = 2 evicted.
  for (int i = 0; i < 4; ++i) p.Node(SplitRepr(i), 10, 100);
  p.Node(SplitRepr(9), 0, 100);  // no credit: not a candidate
  p.Node(SplitRepr(10), 10, 100);
  e.ledger.reliable = {SplitRepr(10)};  // reliable host: not a candidate
  Digest seed = Dig(3);
  // 4 * 20 / 100 is 0 in integers, so the minimum of 2 applies. Two picks hold 200 stake and 20
  // credit, both within the limit of 250, so here the count alone ends the draw.
  std::vector<Address> got = e.nodes.collectEvictedNodes(p, 10, seed, evictIncentive(1000, 1000));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const Address& a : got) {
    EXPECT_NE(a, SplitRepr(9));
    EXPECT_NE(a, SplitRepr(10));
  }
  // Another node with the same pivot state and seed draws the same list.
  EvictEnv e2;
  // The reliable hosts must match too: they are left out of the candidates, and a different
  // candidate list could change what the same seed picks.
  e2.ledger.reliable = e.ledger.reliable;
  EXPECT_EQ(e2.nodes.collectEvictedNodes(p, 10, seed, evictIncentive(1000, 1000)), got);

  // Any single pick above 25 % of the pivot stake stops every trial at once.
  EXPECT_TRUE(e.nodes.collectEvictedNodes(p, 10, seed, evictIncentive(399, 1000)).empty());
  // The credit limit likewise: 25 % of 39 is 9 < 10.
  EXPECT_TRUE(e.nodes.collectEvictedNodes(p, 10, seed, evictIncentive(1000, 39)).empty());
  // Three candidates or fewer: nothing.
  SplitTestPivot few;
  for (int i = 0; i < 3; ++i) few.Node(SplitRepr(i), 10, 100);
  EXPECT_TRUE(e.nodes.collectEvictedNodes(few, 10, seed, evictIncentive(1000, 1000)).empty());
  types::TF_DISABLE_EVICT = true;
  // The result is kept first so that the switch is back off before the check; left on, it would
  // also empty the large draw below.
  const bool none = e.nodes.collectEvictedNodes(p, 10, seed, evictIncentive(1000, 1000)).empty();
  types::TF_DISABLE_EVICT = false;
  EXPECT_TRUE(none);

  // A large shard: 20 % of the candidates within the stake limit.
  e.ledger.reliable.clear();
  SplitTestPivot many;
  for (int i = 0; i < 50; ++i) many.Node(SplitRepr(i), 1, 10);
  // 50 * 20 / 100 = 10 picks, holding 100 stake and 10 credit against limits of 250. The reliable
  // set had to be cleared first: SplitRepr(10) is among the fifty, and 49 candidates would allow
  // only 9.
  EXPECT_EQ(e.nodes.collectEvictedNodes(many, 10, seed, evictIncentive(1000, 1000)).size(), 10u);

  util::alfg::LaggedFibonacci g(5);
  for (uint64_t n : {1u, 2u, 7u, 1000u})
    for (int i = 0; i < 50; ++i) EXPECT_LT(evictUniformBelow(g, n), n);
}

// Collecting also prunes: an entry whose account is missing, or became alive only after the
// recorded round, is dropped from the record as well as from the result.
TEST(EvictDraw, BecomeHostNodesGoStaleWithALaterAliveFlag) {
  EvictEnv e;
  e.split.Open(Addr(1), Addr(1), 10);  // alive from round 2
  e.split.Open(Addr(2), Addr(2), 10);
  e.nodes.AddBecomeHost(Addr(1), 5);
  e.nodes.AddBecomeHost(Addr(2), 1);  // its alive flag (round 2) is after it
  e.nodes.AddBecomeHost(Addr(3), 5);  // no account
  EXPECT_EQ(e.nodes.collectBecomeHostNodes(10), std::vector<Address>{Addr(1)});
  EXPECT_EQ(e.nodes.becomeHostRecord.size(), 1u) << "stale entries leave the record";
}

// A host evicted from shard 0 at round 20, assigned shard 2 at round 30.
void evictedHost(EvictEnv& e, const Address& host, RoundNum accepted) {
  EvictedNodeInfo rec;
  rec.Host = host;
  rec.EvictedRound = 20;
  rec.EvictedShard = 0;
  rec.AssignedRound = 30;
  rec.AssignedShard = 2;
  rec.AcceptedRound = accepted;
  // The assignment replaces earlier records of the host, so a test can call this again to change
  // only the accepted round.
  e.ledger.records[host] = {rec};
  // The states link back 40 -> 30 -> 10 through PrevNextRound and list shard 0 at rounds 35, 25
  // and 5. The eviction at round 20 thus falls between the states of 10 and 30.
  e.ledger.wrs[10] = EvictWorldRound{10, 5, {5}, 0};
  e.ledger.wrs[30] = EvictWorldRound{30, 10, {25}, 0};
  e.ledger.wrs[40] = EvictWorldRound{40, 30, {35}, 0};
}

TEST(EvictAnswerTest, DelegatorsFollowTheirEvictedHost) {
  EvictEnv e;
  const Address host = SplitRepr(1), del = SplitRepr(2), syn = Addr(60, 1);
  e.split.Open(host, host, 10);
  // The delegator has no record of its own; its answer has to come from the host that represents
  // it.
  e.split.Open(del, host, 10);
  e.split.env.Stored(syn, 2);
  evictedHost(e, host, 0);
  AccountPtr d = e.split.env.accounts->getAccount(del);
  ASSERT_TRUE(d);
  EvictAnswer a = e.nodes.getAccountEvictInfo(*d, 41);
  // DestP1 is the shard plus one, since 0 means not evicted: shard 2 is answered as 3 here and as
  // plain 2 by IsAccountEvicted below.
  EXPECT_EQ(a.destP1, 3);
  EXPECT_EQ(a.repr, host);
  EXPECT_EQ(a.settledRound, 30u) << "the world round state in which the assignment took effect";
  EXPECT_EQ(e.nodes.getAccountEvictInfo(*d, 30).destP1, 0) << "not before that round state";
  auto [ev, shard, err] = e.nodes.IsAccountEvicted(del, 41);
  EXPECT_FALSE(err);
  EXPECT_TRUE(ev);
  EXPECT_EQ(shard, 2);
  EXPECT_EQ(util::cerrors::ErrCode(std::get<2>(e.nodes.IsAccountEvicted(Addr(99), 41))),
            static_cast<int>(util::cerrors::E_NoAccount));
  ShardNum dest = -1;
  // The account is evicted and not emigrating, so the emigration callback may be null. Starting
  // dest at -1 shows that the other callback really ran.
  EXPECT_TRUE(e.nodes.ExecuteCallbackWhenAccountIsOutgoing(del, 41, nullptr, [&](ShardNum s) { dest = s; }));
  EXPECT_EQ(dest, 2);
  AccountPtr s = e.split.env.accounts->getAccount(syn);
  EXPECT_EQ(e.nodes.getAccountEvictInfo(*s, 41).destP1, 0) << "a synthetic account is never evicted";

  // Accepted in the round it was assigned: not evicted.
  evictedHost(e, host, 30);
  EXPECT_EQ(e.nodes.getAccountEvictInfo(*d, 41).destP1, 0);
  // Another shard's record: not evicted here.
  evictedHost(e, host, 0);
  e.ledger.shard = 1;
  EXPECT_EQ(e.nodes.getAccountEvictInfo(*d, 41).destP1, 0);
  e.ledger.shard = 0;
  // A host that immigrated back after the eviction round.
  AccountPtr h = e.split.env.accounts->getAccount(host);
  // The host's immigration at round 25 is later than its eviction at 20, so the old record no
  // longer moves its delegators.
  h->aliveFlags.SetAtPos(AF_immigrating, 25, false);
  EXPECT_EQ(e.nodes.getAccountEvictInfo(*d, 41).destP1, 0);
}

TEST(EvictAnswerTest, EvictListWalksThePrevLinks) {
  EvictEnv e;
  auto i1 = std::make_shared<IncentiveInfo>();
  i1->Round = 10;
  i1->NewEpochRound = 12;
  i1->EvictNodes = {Addr(1)};
  auto i2 = std::make_shared<IncentiveInfo>();
  i2->Round = 20;
  i2->NewEpochRound = 22;
  // i1 is filled in before its hash is taken, so that the link matches the info the ledger lists.
  i2->PrevLink = i1->CalculateHash();
  i2->EvictNodes = {Addr(2)};
  e.ledger.incentives = {i2, i1};
  EXPECT_TRUE(e.nodes.IsAccountInEvictList(Addr(2), 0, 30));
  EXPECT_TRUE(e.nodes.IsAccountInEvictList(Addr(1), 0, 30));
  // Addr(1) is listed by the info of round 10, which lies below the bottom round of 20.
  EXPECT_FALSE(e.nodes.IsAccountInEvictList(Addr(1), 20, 30)) << "the bottom round stops at the first one";
  // The info of round 20 takes effect at its NewEpochRound, 22, so at round 21 its list does not
  // count yet.
  EXPECT_FALSE(e.nodes.IsAccountInEvictList(Addr(2), 0, 21)) << "an epoch not yet begun";
  EXPECT_FALSE(e.nodes.IsAccountInEvictList(Addr(3), 0, 30));
}

}  // namespace
}  // namespace qc::ledger::world
