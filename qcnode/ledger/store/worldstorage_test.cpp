/*
 * Checks the world tables against real table directories: the exact bytes of keys and records,
 * round trips through Write and Read, and the errors for oversized counts and absent keys. Small
 * record types stand in for the world view's own, since the tables take those as template
 * arguments. Each test opens its tables in its own TempDir, so no state passes between tests. An
 * Error is true when set, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "ledger/store/worldstorage.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using util::cerrors::E_DB_NotFound;

// Member names and types matter: ShardStorage::Write reads them by name, and Read takes its record
// types from the element types of incentives and pivotStates.
struct TestShardInfo {
  ShardNum id = 0;
  uint8_t level = 0;
  ShardBaseInfo baseInfo;
  std::vector<TestRecord> incentives;
  std::vector<TestRecord> pivotStates;
  LockStakes lockStakes;
};

// A world round state stand-in: written without its signatures, a SigHash in their place.
struct TestWRS {
  RoundNum NextRound = 0;
  std::vector<TestRecord> Sigs;
  Digest SigHash{};
  Error Write(Writer& w, bool withSigs) const {
    if (Error e = types::BinaryWrites(w, NextRound, withSigs)) return e;
    if (withSigs) return types::BinaryWriteSlice(w, Sigs, types::IWriteFn);
    // Attached signatures win over the stored SigHash: two of them give Dig(2), which lets a test
    // see that the hash was refreshed on writing.
    const Digest h = Sigs.empty() ? SigHash : Dig(static_cast<uint8_t>(Sigs.size()));
    return types::BinaryWrites(w, h);
  }
  // The stored flag picks the branch, so a record written without signatures fills SigHash and
  // leaves Sigs as it was.
  Error Read(ByteReader& r) {
    bool withSigs = false;
    if (Error e = types::BinaryReads(r, NextRound, withSigs)) return e;
    if (withSigs) return types::BinaryReadSlice(r, Sigs, 1, types::IReadFn);
    return types::BinaryReads(r, SigHash);
  }
};
struct TestSignInfo {
  std::vector<TestRecord> Validators;
};

TEST(ShardTable, RecordFormKeysAndCounts) {
  TempDir dir;
  ShardStorage sh;
  OpenTable(sh, Ldb(), dir.Sub("sh"));
  TestShardInfo s;
  s.id = 1;
  s.level = 2;
  s.baseInfo = {5, 6};
  s.incentives = {TestRecord{1, {}}};
  LockStakeInfo ls;
  ls.Round = 3;
  ls.Disabled = 4;
  ls.Amount[Addr(9)] = types::CurrencyFromI64(7);
  s.lockStakes[Addr(8)] = {ls};
  ASSERT_FALSE(sh.Write(1, s));
  // The key is little-endian, while the numbers inside the record, checked below, are big-endian.
  EXPECT_TRUE(util::storage::ReadRaw(sh, B({1, 0, 0, 0})).ok());
  const std::string raw = Hex(*sh.Dump(1));
  // 42 hex digits are the 21 bytes of fixed header: id 4, level 1, Round 4, TxCount 8, then the
  // counts of incentives (1), pivot states (1) and lock-stake accounts (2).
  EXPECT_EQ(raw.substr(0, 42),
            "00000001"
            "02"
            "00000005"
            "0000000000000006"
            "01"
            "00"
            "0001");
  Result<TestShardInfo> back = sh.Read<TestShardInfo>(1);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->level, 2);
  EXPECT_EQ(back->baseInfo, (ShardBaseInfo{5, 6}));
  EXPECT_EQ(back->incentives.size(), 1u);
  EXPECT_TRUE(back->pivotStates.empty());
  // Read reserves room for 3 when the stored pivot-state list is empty.
  EXPECT_GE(back->pivotStates.capacity(), 3u);
  ASSERT_EQ(back->lockStakes.at(Addr(8)).size(), 1u);
  EXPECT_EQ(back->lockStakes.at(Addr(8))[0].Amount.at(Addr(9)).Cmp(types::CurrencyFromI64(7)), 0);
  std::vector<ShardNum> keys;
  ASSERT_FALSE(sh.GetKeys(keys));
  EXPECT_EQ(keys, std::vector<ShardNum>{1});

  // One more than a one-byte count can hold. Shard 2 has no record yet, so the not-found result
  // below shows that the refused write stored nothing.
  s.incentives.resize(256);
  EXPECT_EQ(sh.Write(2, s).text(), "too many incentives: 256>255");
  EXPECT_EQ(ErrCode(sh.Dump(2).error()), E_DB_NotFound);  // nothing half-written
  // Incentives are checked first, so they must fit again before the write can reach the lock-stake
  // entry check.
  s.incentives.clear();
  s.lockStakes[Addr(8)][0].Amount.clear();
  s.lockStakes[Addr(8)].resize(65536);
  EXPECT_EQ(sh.Write(2, s).text(), "too many lock-stake entries: 65536>65535");
}

TEST(ShardRSTable, KeysOfRoundStatesAndIndex) {
  TempDir dir;
  ShardRSStorage t;
  OpenTable(t, Ldb(), dir.Sub("shrs"));
  EXPECT_EQ(Hex(ShardRSStorage::rsKey(1, 2)), "0000000100000002");
  ASSERT_FALSE(t.Write(1, 2, TestRecord{2, {}}));
  EXPECT_EQ(t.Read<TestRecord>(1, 2)->Num, 2u);
  util::chunklist::ChunkList<RoundNum> idx;
  idx.AddNewPosRange(2, 5);
  ASSERT_FALSE(t.WriteRSIndex(1, idx));
  EXPECT_TRUE(util::storage::ReadRaw(t, B({1, 0, 0, 0})).ok());
  util::chunklist::ChunkList<RoundNum> back;
  // Position 50 marks the old content: it must survive the failed read of shard 3.
  back.AddNewPosRange(50, 50);
  EXPECT_EQ(ErrCode(t.ReadRSIndex(3, back)), E_DB_NotFound);
  EXPECT_TRUE(back.HasPos(50));
  ASSERT_FALSE(t.ReadRSIndex(1, back));
  EXPECT_TRUE(back.HasPos(4));
  ASSERT_FALSE(t.DelRSIndex(1));
  ASSERT_FALSE(t.Del(1, 2));
  // Zero keys are left only if the index and the round state were two separate records and each
  // delete hit its own.
  EXPECT_EQ(t.GetDataStorage()->GetKeyCount(), 0);
}

TEST(WorldRoundStateTables, CoreWithoutSignaturesAndSignaturesApart) {
  TempDir dir;
  WorldRoundStateStorage wrs;
  WorldRoundStateSignStorage wrsn;
  OpenTable(wrs, Ldb(), dir.Sub("wrs"));
  OpenTable(wrsn, Ldb(), dir.Sub("wrsn"));
  TestWRS w;
  w.NextRound = 4;
  w.Sigs = {TestRecord{1, {}}, TestRecord{2, {}}};
  ASSERT_FALSE(wrs.Write(4, w));
  Result<TestWRS> back = wrs.Read<TestWRS>(4);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Sigs.empty());
  // w.SigHash was never set, so Dig(2) can only come from the two signatures at write time.
  EXPECT_EQ(back->SigHash, Dig(2));
  ASSERT_FALSE(wrsn.Write(4, TestSignInfo{w.Sigs}));
  // One count byte, then six bytes for each of the two records.
  EXPECT_EQ(Hex(*wrsn.Dump(4)),
            "02"
            "000000010000"
            "000000020000");
  EXPECT_EQ(wrsn.Read<TestSignInfo>(4)->Validators.size(), 2u);
  std::vector<RoundNum> keys;
  ASSERT_FALSE(wrs.GetKeys(keys));
  EXPECT_EQ(keys, std::vector<RoundNum>{4});
}

TEST(WorldDirectTables, EvictedRetiredClosed) {
  TempDir dir;
  EvictedNodeInfoStorage ev;
  RetireAccountInfoStorage rt;
  ClosedAccountInfoStorage ca;
  OpenTable(ev, Ldb(), dir.Sub("evni"));
  OpenTable(rt, Ldb(), dir.Sub("rtai"));
  OpenTable(ca, Ldb(), dir.Sub("cai"));
  ASSERT_FALSE(ev.Write(Addr(1), std::vector<TestRecord>{{1, {}}, {2, {}}}));
  EXPECT_EQ(Hex(*ev.Dump(Addr(1))).substr(0, 2), "02");
  EXPECT_EQ(ev.Read<TestRecord>(Addr(1))->size(), 2u);
  EXPECT_EQ(ev.Write(Addr(2), std::vector<TestRecord>(256)).text(), "too many eviction records: 256>255");
  // Stored directly, past the table's own Write: the count byte claims five records but a single
  // byte follows, so Read must return an error and not a shorter list.
  ASSERT_FALSE(ev.GetDataStorage()->Write(makeAddrKey(Addr(3)), B({5, 0})));
  EXPECT_FALSE(ev.Read<TestRecord>(Addr(3)).ok());
  ASSERT_FALSE(rt.Write(Addr(1), TestRecord{3, {}}));
  EXPECT_EQ(rt.Read<TestRecord>(Addr(1))->Num, 3u);
  ASSERT_FALSE(ca.Write(Addr(1), 10, 20));
  EXPECT_EQ(*ca.Read(Addr(1)), std::make_pair(RoundNum{10}, RoundNum{20}));
  std::vector<Address> keys;
  ASSERT_FALSE(ca.GetKeys(keys));
  EXPECT_EQ(keys, std::vector<Address>{Addr(1)});
  ASSERT_FALSE(ca.Del(Addr(1)));
  // A deleted account reads as not found, not as a pair of zero rounds.
  EXPECT_EQ(ErrCode(ca.Read(Addr(1)).error()), E_DB_NotFound);
}

TEST(EtcAndProofTables, NamedValuesAndRoundRanges) {
  TempDir dir;
  EtcStorage etc;
  MPStorage mp;
  OpenTable(etc, Ldb(), dir.Sub("wetc"), 0);
  OpenTable(mp, Ldb(), dir.Sub("wrsp"), 0);
  ASSERT_FALSE(etc.Write("GenesisAddress", Addr(1)));
  // The value comes back as the bare address bytes, with nothing added around them.
  EXPECT_EQ(*etc.Read("GenesisAddress"), makeAddrKey(Addr(1)));
  ASSERT_FALSE(etc.WriteInt32("Round", -2));
  // -2 is kept as four big-endian bytes in two's complement.
  EXPECT_EQ(Hex(*etc.Dump("Round")), "fffffffe");
  ASSERT_FALSE(etc.Del("Round"));
  EXPECT_EQ(ErrCode(etc.Read("Round").error()), E_DB_NotFound);

  types::MerkleProof p;
  p.AddHash(1, Dig(1));
  ASSERT_FALSE(mp.Write(3, 9, p));
  // Start round 3, then end round 9, four big-endian bytes each.
  EXPECT_TRUE(util::storage::ReadRaw(mp, B({0, 0, 0, 3, 0, 0, 0, 9})).ok());
  EXPECT_TRUE(mp.Read(3, 9)->Equal(p));
  std::vector<std::pair<RoundNum, RoundNum>> keys;
  ASSERT_FALSE(mp.GetKeys(keys));
  // GetKeys turns the eight key bytes back into the same pair, start first.
  EXPECT_EQ(keys, (std::vector<std::pair<RoundNum, RoundNum>>{{3, 9}}));
}

}  // namespace
}  // namespace qc::ledger::store
