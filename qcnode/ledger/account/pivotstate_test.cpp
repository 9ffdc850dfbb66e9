/*
 * Checks pivot states from single summaries up to whole records: written forms, hashes, table
 * selection and the refusal of bad input. Most cases build a small state with the helpers of the
 * test header, then compare the cumulative lists with sums worked out by hand. Hash and round-trip
 * cases write a state, read it back and compare hashes, which covers fields that are not compared
 * one by one.
 */
#include "ledger/account/pivotstate.h"

#include <gtest/gtest.h>

#include "ledger/account/pivotstate_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::account {

using types::Address;

namespace {

using testing::Addr;
using testing::Dig;
using types::Currency;
using types::Digest;

TEST(PivotSummaryInfo, WrittenFormHashAndLeaf) {
  PivotSummaryInfo s = pivotSummary(7, Addr(1), 40, 1000, 12, true);
  types::Buffer b;
  ASSERT_FALSE(s.Write(b));
  PivotSummaryInfo back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  // Nothing may be left over: the reader has to consume exactly what the writer produced.
  EXPECT_EQ(r.Len(), 0);
  EXPECT_TRUE(back.Equal(s));
  EXPECT_EQ(back.CalculateHash(), types::GetDigest(b.View()));
  EXPECT_EQ(CalculatePivotSummaryHash(nullptr), Digest{});
  EXPECT_FALSE(PivotSummaryInfo{}.Valid());

  // The leaf: 24 address bytes, the count big-endian, the 32 hash bytes.
  types::Bytes buf;
  // Four different count bytes, so a wrong byte order would show at offsets 24 and 27.
  const Digest leaf = CalculatePivotInfoHash(&buf, Addr(1), 0x01020304, Dig(5));
  // 24 address bytes + 4 count bytes + 32 hash bytes = 60.
  ASSERT_EQ(buf.size(), 60u);
  EXPECT_EQ(buf[24], 1);
  EXPECT_EQ(buf[27], 4);
  EXPECT_EQ(leaf, types::GetDigest(buf));
  // Without a caller's buffer the function uses a local one and must reach the same leaf.
  EXPECT_EQ(CalculatePivotInfoHash(nullptr, Addr(1), 0x01020304, Dig(5)), leaf);
}

TEST(PivotState, EmptyState) {
  PivotState p;
  p.round = 9;
  // No accounts means no leaves, and the reduction then gives the blank digest.
  EXPECT_EQ(p.CalculateCombinedPivotInfoHash(), Digest{});
  // The table has no index at all here, which has to read as zero credit.
  EXPECT_EQ(p.GetAccountVoteCredit(Addr(1)), 0u);
  types::Buffer b;
  ASSERT_FALSE(p.Write(b, true));
  // Header (4+8+4+4+32+2+1), then the table: two zero amounts (2 each), two
  // u32 and two empty counts.
  EXPECT_EQ(b.Len(), 55u + 2 + 4 + 2 + 4 + 1 + 1);
  PivotState back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.CalculateHash(), p.CalculateHash());
}

// The rows are given as address, credit and stake. Address 2 has stake but no credit, so it gets a
// summary and no table row; address 4 has an entry with a null summary; address 9 has no entry.
TEST(PivotState, CreditsAndStakesOfTheMainTable) {
  PivotState p = pivotStateWithRows({{1, 30, 50000}, {2, 0, 5000}, {3, 20, 20000}});
  p.InsertPivotInfo(Addr(4), nullptr);
  p.mainTable.voteStakeLimit = coins(25000);
  // Row 0 reads entry 0 of vctable; rows count only credit > 0.
  EXPECT_EQ(p.mainTable.vctable, (std::vector<uint32_t>{30, 50}));
  // 30 is entry 0 itself; the 20 below is 50 - 30.
  EXPECT_EQ(p.GetAccountVoteCredit(Addr(1)), 30u);
  EXPECT_EQ(p.GetAccountVoteCredit(Addr(3)), 20u);
  EXPECT_EQ(p.GetAccountVoteCredit(Addr(2)), 0u);
  EXPECT_EQ(p.GetAccountVoteCredit(Addr(9)), 0u);
  EXPECT_EQ(p.GetTotalVoteCredit(), 50u);

  struct Case {
    uint8_t addr;
    int64_t stake;
    // A code of -1 is what an empty error reports. Stake 50000 is cut to the limit of 25000, 5000
    // lies under it, and addresses 4 and 9 both give zero but differ in the error.
    int code;
  } cases[] = {{1, 25000, -1}, {2, 5000, -1}, {4, 0, -1}, {9, 0, util::cerrors::E_NoAccount}};
  for (const Case& c : cases) {
    auto [stake, err] = p.GetAccountVoteStake(Addr(c.addr), false);
    EXPECT_EQ(stake, coins(c.stake)) << int(c.addr);
    EXPECT_EQ(err.code(), c.code) << int(c.addr);
  }
}

// The main list is {10, 30} and the branch list {5, 15}, so the merge continues from 30 with 35
// and 45.
TEST(PivotState, UnsplitTableIsMainThenBranch) {
  PivotState p = splitPivotState();
  // Split not in effect: every reader sees the unsplit table.
  const PivotTable& u = p.getPivotTable();
  EXPECT_EQ(u.vctable, (std::vector<uint32_t>{10, 30, 35, 45}));
  // Main row 1 stays; branch row 0 moves up by the two main rows to 2.
  EXPECT_EQ(u.reliableHosts, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(u.voteStakeLimit, coins(20000));
  EXPECT_EQ(u.totalVoteStake, coins(70000));
  // Address 11 is the first branch row: 35 - 30 = 5, the same credit as before the merge.
  EXPECT_EQ(p.GetAccountVoteCredit(Addr(11)), 5u);
  EXPECT_EQ(p.GetTotalVoteCredit(), 45u);
  VoteCreditTableView v = p.GetVoteCreditTable();
  EXPECT_EQ(*v.vctable, u.vctable);
  EXPECT_EQ(v.rowAddrs, (std::vector<Address>{Addr(1), Addr(2), Addr(11), Addr(12)}));
  EXPECT_EQ(p.MakeEmergencyVoteCreditTable(1).size(), 4u);

  // Passing true asks for the unsplit limit whatever the flags say.
  auto [stake, err] = p.GetAccountVoteStake(Addr(1), true);
  EXPECT_FALSE(err);
  EXPECT_EQ(stake, coins(20000)) << "capped by the unsplit limit";

  // The first case sets the branch flag without the split, which must still give the merged table.
  struct Case {
    bool split, branch;
    std::vector<uint32_t> vctable;
  } cases[] = {{false, true, {10, 30, 35, 45}}, {true, false, {10, 30}}, {true, true, {5, 15}}};
  for (const Case& c : cases) {
    p.UseSplitTable(c.split, c.branch);
    EXPECT_EQ(p.getPivotTable().vctable, c.vctable) << c.split << c.branch;
  }
  // The loop ended on (true, true), so setting the same pair reports no change, while clearing one
  // flag does.
  EXPECT_FALSE(p.UseSplitTable(true, true));
  EXPECT_TRUE(p.UseSplitTable(false, true));

  // Rows of both tables; branch rows from the main index's entry count up.
  EXPECT_EQ(p.GetTotalVoteCreditTableSize(), 4u);
  std::map<uint32_t, Address> rows;
  // Collected by row because the callback runs in address order within a table.
  p.EnumTotalVoteCreditTable([&rows](uint32_t row, const Address& a) { rows[row] = a; });
  EXPECT_EQ(rows, (std::map<uint32_t, Address>{{0, Addr(1)}, {1, Addr(2)}, {2, Addr(11)}, {3, Addr(12)}}));

  // Replacing the tables drops the unsplit cache.
  p.AdjustByTable(p.mainTable, nullptr, 0);
  // The merge was cached by the reads above; had it survived, later readers could still see branch
  // rows.
  EXPECT_FALSE(p.unsplitTable.has_value());
  EXPECT_EQ(p.getPivotTable().vctable, (std::vector<uint32_t>{10, 30}));
}

// Row 1 is the reliable one, so its bonus lifts its own entry and the entry after it, and leaves
// entry 0 at 10. Level 2 gives 30 + 2 * 35 = 100 and 35 + 70 = 105.
TEST(PivotState, EmergencyTableFavoursReliableHosts) {
  PivotState p = pivotStateWithRows({{1, 10, 1}, {2, 20, 1}, {3, 5, 1}});
  p.pivotInfos[Addr(2)]->IsReliableNode = true;
  const uint32_t total = 35;
  struct Case {
    // Level 9 is cut to 4, so it must equal the row before it.
    uint32_t level, effective;
  } cases[] = {{0, 0}, {2, 2}, {4, 4}, {9, 4}};
  for (const Case& c : cases) {
    std::vector<uint32_t> want = {10, 30 + c.effective * total, 35 + c.effective * total};
    EXPECT_EQ(p.MakeEmergencyVoteCreditTable(c.level), want) << c.level;
  }
  EXPECT_EQ(p.MakeEmergencyVoteCreditTable(0), p.mainTable.vctable);
}

TEST(PivotState, HashIsCachedAndIgnoresSelection) {
  PivotState p = splitPivotState();
  // This first hash also fills the combined digest, which the later insert must not disturb.
  const Digest h = p.CalculateHash();
  const Digest combined = p.PrepareHash();
  p.UseSplitTable(true, true);
  (void)p.getUnsplitTable();
  EXPECT_EQ(p.CalculateHash(), h);
  p.InsertPivotInfo(Addr(50), std::make_shared<PivotSummaryInfo>(pivotSummary(p.round, Addr(50), 1, 1)));
  EXPECT_EQ(p.PrepareHash(), combined) << "the combined hash is computed once";
  // The direct calculation does see the new account, which shows that the equality above comes
  // from the cache.
  EXPECT_NE(p.CalculateCombinedPivotInfoHash(), combined);
}

// Sets header fields to values other than their defaults, so that a field skipped or swapped by
// either side would change the hash.
TEST(PivotState, ReadableFormRoundTrips) {
  PivotState p = splitPivotState();
  p.prevLink = Dig(3);
  p.checkRound = 40;
  p.totalAddedTxCount = 1234;
  p.branchShard = 3;
  types::Buffer b;
  ASSERT_FALSE(p.Write(b, true));
  PivotState back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.CalculateHash(), p.CalculateHash());
  EXPECT_EQ(back.mainTable, p.mainTable);
  ASSERT_TRUE(back.branchTable.has_value());
  EXPECT_EQ(*back.branchTable, *p.branchTable);
  // Read fills the address list itself; it has to equal the one the writer derived from its map.
  EXPECT_EQ(back.addrs, p.PrepareAddrs());
  EXPECT_EQ(back.branchShard, 3);

  // The leaf of an account proves its summary under the combined hash.
  const Address owner = Addr(2);
  auto [leaves, index] = back.CollectCombinedPivotInfoData(&owner);
  // Address 1 sorts before address 2, so the owner's leaf is the second.
  ASSERT_EQ(index, 1);
  auto [proof, root] = types::GenerateProofFromDigestArray(nullptr, leaves, index, true);
  // The proof builder and the cached digest have to reduce the leaves in the same way, or a proof
  // would not match the hash nodes compare.
  EXPECT_EQ(root, p.PrepareHash());
  const PivotSummaryInfo& s = *back.pivotInfos.at(owner);
  EXPECT_TRUE(
      proof.VerifyProof(CalculatePivotInfoHash(nullptr, owner, s.VoteCastCount, s.CalculateHash()), root, false));
}

TEST(PivotState, BadInputIsRefused) {
  PivotState p = pivotStateWithRows({{1, 10, 1}, {2, 20, 1}});
  types::Buffer b;
  ASSERT_FALSE(p.Write(b, true));
  const types::Bytes good = b.Take();

  // Every cut of the record fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    PivotState q;
    types::BytesReader r(types::ByteView(good.data(), n));
    EXPECT_TRUE(q.Read(r)) << n;
  }

  // Summaries out of address order: swap the two address-and-summary pairs.
  const size_t pair = (good.size() - 55 - tableSize(p.mainTable)) / 2;
  // Keeps the header and table, then appends the second entry before the first. The bytes stay
  // well-formed, so the order check is what refuses them.
  types::Bytes swapped(good.begin(), good.end() - 2 * static_cast<std::ptrdiff_t>(pair));
  swapped.insert(swapped.end(), good.end() - static_cast<std::ptrdiff_t>(pair), good.end());
  swapped.insert(swapped.end(), good.end() - 2 * static_cast<std::ptrdiff_t>(pair),
                 good.end() - static_cast<std::ptrdiff_t>(pair));
  PivotState q;
  types::BytesReader rs(swapped);
  EXPECT_TRUE(q.Read(rs));

  // A row count far beyond the bytes left: "read overflow", no allocation.
  PivotTable t;
  types::Buffer tb;
  ASSERT_FALSE(t.Write(tb));
  types::Bytes huge = tb.Take();
  // 2 + 4 + 2 + 4 = 12 bytes, which drops both empty list counts; the next four bytes become the
  // row count.
  huge.resize(12);  // the two amounts and two counts
  for (uint8_t c : {0xFF, 0xFF, 0xFF, 0x7F}) huge.push_back(c);
  PivotTable back;
  types::BytesReader rh(huge);
  Error e = back.Read(rh);
  ASSERT_TRUE(e);
  // The text is checked to make sure the refusal comes from the size test and not from some later
  // error.
  EXPECT_NE(e.text().find("read overflow"), std::string::npos) << e.text();
}

TEST(PivotState, SummaryCountBeyondSixteenBitsIsRefused) {
  PivotState p;
  p.round = 5;
  auto s = std::make_shared<PivotSummaryInfo>(pivotSummary(5, Address{}, 0, 1));
  // The bound is inclusive, so 65536 accounts are inserted, one more than the 16-bit count can
  // hold.
  for (uint32_t i = 0; i <= MaxPivotStateSummaries; ++i) {
    Address a{};
    // The highest index needs 17 bits, hence three address bytes; with two, the last address would
    // repeat the first. One summary object is shared by all entries.
    a[0] = static_cast<uint8_t>(i >> 16);
    a[1] = static_cast<uint8_t>(i >> 8);
    a[2] = static_cast<uint8_t>(i);
    p.pivotInfos.emplace(a, s);
  }
  types::Buffer b;
  EXPECT_TRUE(p.Write(b, true)) << "the readable form cannot count them";
  types::Buffer h;
  EXPECT_FALSE(p.Write(h, false)) << "the hash form still names every summary";
  EXPECT_NE(p.CalculateHash(), Digest{});
}

// Evicting address 2 leaves credits 10, 5 and 10 from both tables, so the new main list is {10,
// 15, 25}.
TEST(PivotState, RemoveEvictedNodesRebuildsTheMainTable) {
  PivotState p = splitPivotState();
  // The null test function is acceptable here because an empty list returns before it is used.
  EXPECT_FALSE(p.RemoveEvictedNodes({}, nullptr));
  EXPECT_TRUE(p.branchTable.has_value()) << "an empty list changes nothing";
  auto reliable = [](const Address& a, types::RoundNum) { return a == Addr(11); };
  EXPECT_FALSE(p.RemoveEvictedNodes({Addr(2)}, reliable));
  EXPECT_FALSE(p.branchTable.has_value());
  EXPECT_EQ(p.branchShard, 0);
  EXPECT_EQ(p.mainTable.vctable, (std::vector<uint32_t>{10, 15, 25}));
  // Address 11 now sits at row 1, behind address 1; reliability follows the function passed in.
  EXPECT_EQ(p.mainTable.reliableHosts, (std::vector<uint32_t>{1}));
  EXPECT_EQ(p.pivotInfos.count(Addr(2)), 1u) << "summaries stay";
}

}  // namespace
}  // namespace qc::ledger::account
