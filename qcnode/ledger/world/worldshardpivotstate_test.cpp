/*
 * Exercises the pivot state tables, their written form, the conversion from the epoch's own state
 * and the rules for accepting and chaining states. Small helpers build states whose addresses and
 * digests differ only in their first byte, so expected values can be worked out by hand. The list
 * tests build states and incentive records together, because hashes tie them: a state has to be
 * final before its hash is put into a record or into the next state's link.
 */
#include "ledger/world/worldshardpivotstate.h"

#include <gtest/gtest.h>

#include "util/assert/assertspy_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using types::Address;
using types::Digest;
using types::RoundNum;

namespace {

// Only the first byte differs, so addresses sort in the order of b and base + i rises with the
// index.
Address spsAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

// Cumulative table from own credits; addresses spsAddr(base + i).
shardVCTable spsTable(std::vector<uint32_t> credits, uint8_t base, std::vector<uint32_t> reliable = {}) {
  shardVCTable t;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < credits.size(); ++i) {
    // Takes own credits and stores running sums: {5, 3, 2} becomes {5, 8, 10}.
    sum += credits[i];
    t.vctable.push_back(sum);
    t.vcindex[spsAddr(static_cast<uint8_t>(base + i))] = i;
  }
  // Stored as given and not sorted, which lets the reader test build a badly ordered list.
  t.reliableHosts = std::move(reliable);
  return t;
}

// The epoch pivot state as the epoch code holds it.
struct SpsPivotTable {
  std::vector<uint32_t> vctable;
  // The index is an int here and uint32_t in the compact table, so converting also covers the
  // cast.
  std::map<Address, int> vcindex;
  std::vector<uint32_t> reliableHosts;
};
struct SpsPivotState {
  RoundNum round = 0;
  std::vector<Address> addrs;
  ShardNum branchShard = 0;
  // Held through a pointer, unlike the table in ShardPivotState, so the conversion has to
  // dereference it.
  std::shared_ptr<SpsPivotTable> mainTable;
  std::shared_ptr<SpsPivotTable> branchTable;
};

Digest spsDigest(uint8_t b) {
  Digest d{};
  d[0] = b;
  return d;
}

ShardPivotState spsState(RoundNum round, const Digest& prevLink, uint8_t base) {
  ShardPivotState p;
  p.round = round;
  p.prevLink = prevLink;
  // Own credits 3 and 4 are stored as {3, 7}, with the second host reliable. Different bases give
  // different addresses and so different hashes.
  p.mainTable = spsTable({3, 4}, base, {1});
  p.addrs = {spsAddr(base), spsAddr(static_cast<uint8_t>(base + 1))};
  return p;
}

// A split planned for shard 4: main credits {5, 8} at addresses 10 and 11, branch credits {2, 6}
// at 20 and 21, one reliable host on either side.
ShardPivotState spsSplitState() {
  ShardPivotState p;
  p.round = 40;
  p.branchShard = 4;
  p.mainTable = spsTable({5, 3}, 10, {0});
  p.branchTable = std::make_shared<const shardVCTable>(spsTable({2, 4}, 20, {1}));
  return p;
}

TEST(ShardPivotState, UnsplitTableJoinsMainAndBranch) {
  const ShardPivotState p = spsSplitState();
  const shardVCTable& u = p.getUnsplitTable();
  // The branch sums continue from the main total: 8 + 2 = 10 and 8 + 6 = 14.
  EXPECT_EQ(u.vctable, (std::vector<uint32_t>{5, 8, 10, 14}));
  // Branch index 1 moves up by the two main entries to 3.
  EXPECT_EQ(u.reliableHosts, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(u.vcindex.at(spsAddr(21)), 3u);
  // The second call has to return the same object, which shows that the joined table is kept and
  // not rebuilt.
  EXPECT_EQ(&u, &p.getUnsplitTable());
}

TEST(ShardPivotState, TableChoiceFollowsTheSplit) {
  const ShardPivotState p = spsSplitState();
  struct Case {
    ShardNum count;
    bool useBranch;
    size_t entries;
    bool branchHostReliable;  // spsAddr(21)
    bool mainHostReliable;    // spsAddr(10)
  } cases[] = {
      {4, false, 4, true, true},  // split to come: the joined table for both sides
      {4, true, 4, true, true},
      {5, true, 2, true, false},   // split done: the branch shard's own table
      {5, false, 2, false, true},  // and the parent's
  };
  // Address 21 is reliable only in the branch table and address 10 only in the main one, so the
  // two flags together tell which table was used.
  for (const Case& c : cases) {
    auto [vct, index, addrs] = p.GetVoteCreditTable(c.count, c.useBranch);
    EXPECT_EQ(vct.size(), c.entries) << c.count << c.useBranch;
    EXPECT_EQ(addrs.size(), c.entries);
    EXPECT_EQ(p.isReliableNodeHost(spsAddr(21), c.count, c.useBranch), c.branchHostReliable);
    EXPECT_EQ(p.isReliableNodeHost(spsAddr(10), c.count, c.useBranch), c.mainHostReliable);
  }
  auto [vct, index, addrs] = p.GetVoteCreditTable(4, false);
  // Main addresses come first, then the branch ones, matching the joined credits.
  EXPECT_EQ(addrs, (std::vector<Address>{spsAddr(10), spsAddr(11), spsAddr(20), spsAddr(21)}));
  EXPECT_EQ(p.getReliableNodeHostCount(4, false), 2u);
  EXPECT_EQ(p.getReliableNodeHostCount(5, true), 1u);
}

TEST(ShardPivotState, EmergencyWeights) {
  ShardPivotState p;
  p.mainTable = spsTable({5, 3, 2}, 1, {1});
  // Level 7 is capped at 4, so the bonus is 4 * 10 = 40 on index 1: 5, then 5 + 3 + 40 = 48, then
  // 50.
  EXPECT_EQ(p.MakeEmergencyVoteCreditTable(7, 1, false), (std::vector<uint32_t>{5, 48, 50}));
  // Level 0 adds nothing and returns the ordinary cumulative credits.
  EXPECT_EQ(p.MakeEmergencyVoteCreditTable(0, 1, false), (std::vector<uint32_t>{5, 8, 10}));
  EXPECT_TRUE(ShardPivotState{}.MakeEmergencyVoteCreditTable(3, 1, false).empty());
}

TEST(ShardPivotState, WrittenFormRoundTripsAndHashes) {
  const ShardPivotState p = spsSplitState();
  types::Buffer buf;
  ASSERT_FALSE(p.Write(buf));
  types::BytesReader r(buf.View());
  ShardPivotState q;
  ASSERT_FALSE(q.Read(r));
  // Nothing may be left over: the reader has to consume exactly what Write produced.
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(q.mainTable, p.mainTable);
  ASSERT_TRUE(q.branchTable);
  EXPECT_EQ(*q.branchTable, *p.branchTable);
  // Equal hashes on both sides show that reading back loses nothing that the hash covers.
  EXPECT_EQ(q.CalculateHash(), p.CalculateHash());
  EXPECT_EQ(q.CalculateHash(), types::GetDigest(buf.View()));
  // Header: round, branch shard, link, branch presence.
  EXPECT_EQ(buf.Data()[3], 40);
  // The low byte of the big-endian branch shard, which fills bytes 4 to 7.
  EXPECT_EQ(buf.Data()[7], 4);
  // The link fills bytes 8 to 39, so the branch flag sits at 40.
  EXPECT_EQ(buf.Data()[40], 1);
}

TEST(ShardPivotState, ReaderRefusesMalformedTables) {
  auto written = [](const shardVCTable& t) {
    types::Buffer b;
    EXPECT_FALSE(t.write(b));
    return b.Take();
  };
  shardVCTable dup = spsTable({1, 1}, 3);
  types::Bytes dupBytes = written(dup);
  // One count byte and one 28-byte record precede the second address, so its first byte is at
  // offset 29. Changing it from 4 to 3 repeats the first address.
  dupBytes[1 + 28] = 3;  // second record's address equals the first's
  shardVCTable unsorted = spsTable({1, 1, 1}, 3, {2, 1});
  // The only valid index of a one-entry table is 0, so 1 is just outside.
  shardVCTable outside = spsTable({1}, 3, {1});
  types::Bytes overflow = {0x05, 0, 0};  // five records claimed, two bytes left
  struct Case {
    const char* name;
    types::Bytes bytes;
    std::string text;
  } cases[] = {
      {"duplicate", dupBytes, "duplicate vote credit address"},
      {"unsorted", written(unsorted), "invalid reliable hosts"},
      {"outside", written(outside), "invalid reliable hosts"},
      {"overflow", overflow, "read overflow : 5*28>2"},
  };
  for (const Case& c : cases) {
    types::BytesReader r(c.bytes);
    shardVCTable t;
    Error e = t.read(r);
    ASSERT_TRUE(e) << c.name;
    // Comparing the text shows that the intended check refused the input and not an earlier one.
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
}

TEST(ShardPivotState, TableBeyondSixteenBitsIsRefused) {
  ShardPivotState p;
  // One entry more than the 16-bit count can carry.
  p.mainTable.vctable.assign(MaxVCTableEntries + 1, 1);
  types::Buffer b;
  EXPECT_TRUE(p.Write(b));
  EXPECT_TRUE(p.checkSize());
  // One default record gets past the empty-list error, and the empty state list needs no
  // announcement, so the size check is what refuses the state.
  std::vector<IncentiveInfo> incs(1);
  std::vector<ShardPivotState> list;
  EXPECT_TRUE(acceptPivotState(incs, list, &p));
  EXPECT_TRUE(list.empty());
}

TEST(ShardPivotState, ConvertCopiesAndChecksTheLink) {
  SpsPivotState src;
  src.round = 1;
  // Given out of order to show that the conversion sorts the addresses.
  src.addrs = {spsAddr(9), spsAddr(2)};
  src.branchShard = 3;
  src.mainTable = std::make_shared<SpsPivotTable>(SpsPivotTable{{2, 5}, {{spsAddr(2), 0}, {spsAddr(9), 1}}, {1}});
  util::assert::testing::AssertSpy spy;
  ShardPivotState p = ConvertPivotState(src, types::BlankDigest);
  EXPECT_TRUE(spy.messages.empty());
  EXPECT_EQ(p.addrs, (std::vector<Address>{spsAddr(2), spsAddr(9)}));
  EXPECT_EQ(p.mainTable.vcindex.at(spsAddr(9)), 1u);
  EXPECT_FALSE(p.branchTable);
  EXPECT_EQ(p.branchShard, 3);

  Digest link{};
  link[0] = 1;
  // The mismatch is reported, yet under the spy the conversion still finishes and keeps the link
  // it was given.
  p = ConvertPivotState(src, link);  // round 1 with a link
  EXPECT_EQ(spy.messages.size(), 1u);
  EXPECT_EQ(p.prevLink, link);
  src.round = 7;
  src.branchTable = std::make_shared<SpsPivotTable>(SpsPivotTable{{4}, {{spsAddr(5), 0}}, {}});
  // The opposite mismatch adds a second message; the branch table is now present and must be
  // copied as well.
  p = ConvertPivotState(src, types::BlankDigest);  // a later round without one
  EXPECT_EQ(spy.messages.size(), 2u);
  ASSERT_TRUE(p.branchTable);
  EXPECT_EQ(p.branchTable->vctable, (std::vector<uint32_t>{4}));
}

IncentiveInfo spsIncentive(RoundNum newEpochRound, RoundNum endRound, const Digest& announced) {
  IncentiveInfo inc;
  inc.NewEpochRound = newEpochRound;
  inc.EndRound = endRound;
  inc.NewEpochShardPivotStateHash = announced;
  return inc;
}

TEST(ShardPivotState, AcceptingKeepsTheThreeNewestLinkedStates) {
  std::vector<IncentiveInfo> incs;
  std::vector<ShardPivotState> list;
  ShardPivotState first = spsState(1, types::BlankDigest, 1);
  EXPECT_EQ(acceptPivotState(incs, list, &first).text(), "empty incentive info");
  EXPECT_FALSE(acceptPivotState(incs, list, nullptr));

  incs.push_back(spsIncentive(1, 0, Digest{}));        // announces nothing known
  ASSERT_FALSE(acceptPivotState(incs, list, &first));  // a shard's first state needs no announcement
  ASSERT_EQ(list.size(), 1u);

  // Correctly linked but announced by no record, so the hash check refuses it before the link is
  // looked at.
  ShardPivotState next = spsState(10, first.CalculateHash(), 2);
  EXPECT_EQ(acceptPivotState(incs, list, &next).text(), "hash mismatch");

  ShardPivotState unlinked = spsState(10, Digest{}, 3);
  // Announced this time, so only the blank link is left to be refused.
  incs.insert(incs.begin(), spsIncentive(12, 10, unlinked.CalculateHash()));
  Error e = acceptPivotState(incs, list, &unlinked);
  EXPECT_EQ(ErrCode(e), util::cerrors::E_PrevLinkMismatched);
  EXPECT_EQ(list.size(), 1u);

  RoundNum round = 10;
  // Adds rounds 10, 20 and 30, linking each to the current front. Together with round 1 that makes
  // four states, so the last pass pushes round 1 out.
  for (uint8_t epoch = 0; epoch < 3; ++epoch, round += 10) {
    ShardPivotState p = spsState(round, list.front().CalculateHash(), static_cast<uint8_t>(4 + epoch));
    incs.insert(incs.begin(), spsIncentive(round + 2, round, p.CalculateHash()));
    ASSERT_FALSE(acceptPivotState(incs, list, &p)) << int(epoch);
    // The announced state installed: offering it again changes nothing.
    ASSERT_FALSE(acceptPivotState(incs, list, &p));
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].round, 30u);
  EXPECT_EQ(list[2].round, 10u);
  EXPECT_EQ(findEpochPivotState(incs, list, 33)->round, 30u);
  // The epoch after round 30 starts at 32, so at 31 the state of round 20 is still in effect.
  EXPECT_EQ(findEpochPivotState(incs, list, 31)->round, 20u);
  // The starting round itself already belongs to the new epoch.
  EXPECT_EQ(findEpochPivotState(incs, list, 12)->round, 10u);
  EXPECT_EQ(findEpochPivotState(incs, list, 5), nullptr);  // pivot round 0 is not held
}

TEST(ShardPivotState, ChainValidity) {
  // The oldest state's own link points at nothing in the list and is not compared, so an arbitrary
  // digest will do.
  ShardPivotState p1 = spsState(10, spsDigest(1), 1);
  ShardPivotState p2 = spsState(20, p1.CalculateHash(), 2);
  IncentiveInfo i1 = spsIncentive(12, 10, p1.CalculateHash());
  i1.Round = 11;
  IncentiveInfo i2 = spsIncentive(22, 20, p2.CalculateHash());
  i2.Round = 21;
  // The link is set before the hash of i2 is taken below; setting it afterwards would make that
  // hash stale.
  i2.PrevLink = i1.CalculateHash();
  std::vector<IncentiveInfo> incs{i2, i1};
  std::vector<ShardPivotState> pss{p2, p1};
  RoundState rs;
  rs.Core.NextRound = 25;
  rs.Core.IncentiveHash = i2.CalculateHash();
  EXPECT_TRUE(pivotChainValid(&rs, incs, pss));
  // An older round state names the older incentive; the chain is taken from there.
  rs.Core.NextRound = 15;
  rs.Core.IncentiveHash = i1.CalculateHash();
  EXPECT_TRUE(pivotChainValid(&rs, incs, pss));
  // NextRound 15 still selects the older record i1, so the hash of i2 no longer matches.
  rs.Core.IncentiveHash = i2.CalculateHash();
  EXPECT_FALSE(pivotChainValid(&rs, incs, pss));
  EXPECT_FALSE(pivotChainValid(nullptr, incs, pss));
  rs.Core.NextRound = 25;
  // The round is part of the hashed form, so changing it breaks the link from p2 although the
  // newest state is untouched.
  pss[1].round = 11;  // the older state no longer what p2 links to
  EXPECT_FALSE(pivotChainValid(&rs, incs, pss));
}

}  // namespace
}  // namespace qc::ledger::world
