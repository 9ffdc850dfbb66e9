// The written forms of the local sync messages: sizes, field order, the
// IBLT reply's two shapes and the readers' guards against counts the bytes
// cannot hold.
#include <gtest/gtest.h>

#include "ledger/directory/directory.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/testshard_test.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::sync {
namespace {

// Uses EXPECT because the function returns a value, and gtest's ASSERT macros work only in
// functions that return void. After a failed write the bytes so far are still returned.
template <class T>
Bytes lsrWrite(const T& m) {
  types::Buffer w;
  EXPECT_FALSE(m.Marshal(w));
  return w.Take();
}

// Returns the reader's error and does not judge it, so the same helper serves tests that want
// success and tests that want a refusal.
template <class T>
Error lsrRead(T& m, ByteView b) {
  types::BytesReader r(b);
  return m.Unmarshal(r);
}

// Bytes count up from 1, so the first byte of the key is nonzero and easy to find in a written
// record.
types::VPublicKey lsrKey() {
  types::VPublicKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

// Bytes count up from the seed, so a digest shows its start by the seed value: lsrDigest(0x40)
// begins 0x40, 0x41.
Digest lsrDigest(uint8_t seed) {
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i);
  return d;
}

TEST(LocalSyncRecords, RequestSizesAndFieldOrder) {
  // The sizes and offsets below hold only without a tag, which would move every field of a tagged
  // request by two bytes. The switch is global, so a test that leaves it on would be caught here.
  ASSERT_FALSE(types::TF_USE_MSG_TAG);
  msgRequestAccountsSync acc;
  acc.senderVKey = lsrKey();
  acc.shard = 0x01020304;
  acc.hashRound = 0x0A0B0C0D;
  acc.accountsHash = lsrDigest(0x40);
  const Bytes a = lsrWrite(acc);
  // 33 bytes of key, 4 of shard, 4 of round and 32 of hash make 73.
  ASSERT_EQ(a.size(), 73u);
  EXPECT_EQ(a[0], 1);                                   // key first
  EXPECT_EQ(a[33], 0x01);                               // shard big-endian after the key
  EXPECT_EQ(a[37], 0x0A);                               // then the round
  EXPECT_EQ(a[41], 0x40);                               // then the hash
  msgRequestAccountsSync accBack;
  ASSERT_FALSE(lsrRead(accBack, a));
  EXPECT_EQ(accBack.shard, acc.shard);
  EXPECT_EQ(accBack.hashRound, acc.hashRound);
  EXPECT_EQ(accBack.accountsHash, acc.accountsHash);

  msgRequestVmPreviewHashTableSync vm;
  vm.hash = lsrDigest(7);
  // The same total of 73 bytes as the accounts request: key, shard, round and one hash.
  EXPECT_EQ(lsrWrite(vm).size(), 73u);
  msgRequestExpressTxRefListSync ex;
  EXPECT_EQ(lsrWrite(ex).size(), 73u);

  msgReqAccSyncBase base;
  base.fromRound = 5;
  base.prunedRound = 3;
  base.isFromRoundFound = true;
  base.changedCount = 0x11223344;
  const Bytes b = lsrWrite(base);
  // Two four-byte rounds, a one-byte flag and a four-byte count make 13, which puts the flag at
  // byte 8 and the count at byte 9.
  ASSERT_EQ(b.size(), 13u);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9], 0x11);

  msgRequestReceiveListSync rl;
  rl.recvHash = lsrDigest(9);
  const Bytes r = lsrWrite(rl);
  ASSERT_EQ(r.size(), 121u);
  EXPECT_EQ(r[89], 9);  // the receive hash is last

  msgRequestCurrentListSync cl;
  cl.expressTxRefHash = lsrDigest(3);
  const Bytes c = lsrWrite(cl);
  ASSERT_EQ(c.size(), 137u);
  // Key, shard and round fill 41 bytes and the first two hashes 64 more, so the third hash starts
  // at byte 105.
  EXPECT_EQ(c[105], 3);

  // These constants are also the readers' size floors, so a field added to a record without
  // raising its constant shows up here.
  EXPECT_EQ(lsrWrite(msgRequestRSChainSync{}).size(), msgRequestRSChainSyncSize);
  EXPECT_EQ(lsrWrite(msgRequestEpochStateSync{}).size(), msgRequestEpochStateSyncSize);
  EXPECT_EQ(lsrWrite(msgRequestDirectorySync{}).size(), msgRequestDirectorySyncSize);
  EXPECT_EQ(lsrWrite(latestRSSyncArg{}).size(), 12u);
  EXPECT_EQ(lsrWrite(msgRequestCurrentVmPreviewResultList{}).size(), 4u);
}

TEST(LocalSyncRecords, ShortRequestsAreRefused) {
  const Bytes full = lsrWrite(msgRequestCurrentListSync{});
  // The cuts cover an empty message, a single byte and a message one byte short, which is the edge
  // of the size check.
  for (size_t cut : {size_t{0}, size_t{1}, full.size() - 1}) {
    msgRequestCurrentListSync m;
    EXPECT_TRUE(lsrRead(m, ByteView(full.data(), cut))) << cut;
  }
  const Bytes acc = lsrWrite(msgRequestAccountsSync{});
  msgRequestAccountsSync m;
  EXPECT_TRUE(lsrRead(m, ByteView(acc.data(), acc.size() - 1)));
}

TEST(LocalSyncRecords, TagTakesTwoBytesOnlyWhileSwitchedOn) {
  // The switch is global. Both the write and the read back run while it is on, since the reader
  // consults it too.
  types::TF_USE_MSG_TAG = true;
  msgRequestAccountsSync acc;
  acc.tag.v = 0x1234;
  const Bytes a = lsrWrite(acc);
  msgRequestCurrentListSync cl;  // carries no tag
  const Bytes c = lsrWrite(cl);
  msgRequestAccountsSync back;
  const Error err = lsrRead(back, a);
  // Switched off before the checks: a failing ASSERT leaves the test at once and would otherwise
  // leave tags on for later tests.
  types::TF_USE_MSG_TAG = false;
  // The 73 bytes of the plain request plus the two of the tag, which comes first and is
  // big-endian.
  EXPECT_EQ(a.size(), 75u);
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(c.size(), 137u);
  ASSERT_FALSE(err);
  EXPECT_EQ(back.tag.v, 0x1234);
}

TEST(LocalSyncRecords, IbltReplyListShape) {
  msgReplyIbltSync m;
  m.prunedRound = 0x01020304;
  m.setRound = 0x05060708;
  // No pairs: the record ends after the count.
  Bytes b = lsrWrite(m);
  ASSERT_EQ(b.size(), 12u);
  // Two flags, the two rounds in big-endian order, then a two-byte count of 0.
  const Bytes head = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
  EXPECT_EQ(b, head);

  ledger::directory::AddrDigestPair p1, p2;
  // Marks the first and last byte of the address and of the hash across the two pairs, so a wrong
  // width or order moves a marker.
  p1.Addr[0] = 0xAA;
  p1.Hash[0] = 0xBB;
  p2.Addr[23] = 0xCC;
  p2.Hash[7] = 0xDD;
  m.changedInfo = {p1, p2};
  m.syncAll = true;
  b = lsrWrite(m);
  // Each pair takes 32 bytes, 24 of address and 8 of short hash.
  ASSERT_EQ(b.size(), 12u + 2 * 32);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[11], 2);
  EXPECT_EQ(b[12], 0xAA);
  EXPECT_EQ(b[12 + 24], 0xBB);
  // The second pair starts at 12 + 32 = 44, so the last byte of its address is at 67.
  EXPECT_EQ(b[12 + 32 + 23], 0xCC);
  EXPECT_EQ(b[12 + 64 - 1], 0xDD);
  msgReplyIbltSync back;
  ASSERT_FALSE(lsrRead(back, b));
  EXPECT_FALSE(back.useIblt);
  EXPECT_TRUE(back.syncAll);
  EXPECT_EQ(back.changedInfo, m.changedInfo);
  EXPECT_EQ(back.ibltInfo, nullptr);
}

TEST(LocalSyncRecords, IbltReplyTableShapeWritesNoPairs) {
  msgReplyIbltSync m;
  m.useIblt = true;
  ledger::directory::AddrDigestPair p;
  p.Addr[0] = 1;
  m.changedInfo = {p, p, p};  // never written beside a table
  // No table: cell count 0.
  Bytes b = lsrWrite(m);
  // The head is followed by a four-byte cell count alone, and the pair count in bytes 10 and 11 is
  // 0 although three pairs are set.
  ASSERT_EQ(b.size(), 12u + 4);
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[11], 0);
  msgReplyIbltSync back;
  ASSERT_FALSE(lsrRead(back, b));
  EXPECT_TRUE(back.useIblt);
  EXPECT_EQ(back.ibltInfo, nullptr);
  EXPECT_TRUE(back.changedInfo.empty());

  // The three pairs are still in m while the table is written; the size check below would fail if
  // they were sent too.
  m.ibltInfo = std::make_shared<ledger::AddrIBLT>(9);
  Address a{};
  a[3] = 7;
  types::ShortDigest v{};
  v[0] = 1;
  m.ibltInfo->Insert(a, v);
  b = lsrWrite(m);
  ASSERT_EQ(b.size(), 12u + 4 + 9 * ledger::AddrIBLT::kCellWireSize);
  ASSERT_FALSE(lsrRead(back, b));
  ASSERT_NE(back.ibltInfo, nullptr);
  EXPECT_EQ(back.ibltInfo->Cell.size(), 9u);
}

TEST(LocalSyncRecords, IbltReplyRefusesWhatItCannotCarry) {
  // A writer refuses a list the 16-bit count cannot hold.
  msgReplyIbltSync big;
  big.changedInfo.resize(maxChangedInfoCount + 1);
  types::Buffer w;
  // Marshal is called directly because lsrWrite would report the expected error as a test failure.
  EXPECT_TRUE(big.Marshal(w));
  // The largest list is written and read back whole.
  big.changedInfo.resize(maxChangedInfoCount);
  const Bytes ok = lsrWrite(big);
  msgReplyIbltSync back;
  ASSERT_FALSE(lsrRead(back, ok));
  EXPECT_EQ(back.changedInfo.size(), maxChangedInfoCount);

  // A reader refuses a count the bytes left cannot hold, before allocating.
  Bytes lie = {0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF};
  // The count claims 65535 pairs while 31 bytes follow, so not even one pair can be read.
  lie.resize(lie.size() + 31, 0);  // less than one pair
  EXPECT_TRUE(lsrRead(back, lie));
  // A table whose cells do not fit is refused.
  Bytes table = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF};
  // The cell count is 0x7FFFFFFF and no cell bytes follow it.
  EXPECT_TRUE(lsrRead(back, table));
}

TEST(LocalSyncRecords, ReplyListsGuardCountsAgainstBytesLeft) {
  // A round-state list of 2^20 states in a few bytes.
  Bytes rs = {0, 0, 0, 0};
  types::Buffer w;
  ASSERT_FALSE(types::WriteCount7(w, 1u << 20));
  // The encoded count is kept so that both replies below can carry the same claim.
  Bytes cnt = w.Take();
  rs.insert(rs.end(), cnt.begin(), cnt.end());
  // The zero bytes let the reader get past the count but are far too few for 2^20 states.
  rs.resize(rs.size() + 235, 0);
  msgReplyRSChainSync chain;
  const Error e1 = lsrRead(chain, rs);
  ASSERT_TRUE(e1);
  EXPECT_NE(e1.text().find("read overflow"), std::string::npos) << e1.text();
  // An empty list shows that the read stopped before a single state was added.
  EXPECT_TRUE(chain.roundStates.empty());

  Bytes ep = {0, 0, 0, 0};
  // Here the claim sits in the incentive list, the first of the two lists of this reply.
  ep.insert(ep.end(), cnt.begin(), cnt.end());
  ep.resize(ep.size() + 100, 0);
  msgReplyEpochStateSync epoch;
  const Error e2 = lsrRead(epoch, ep);
  ASSERT_TRUE(e2);
  EXPECT_NE(e2.text().find("read overflow"), std::string::npos) << e2.text();
}

TEST(LocalSyncRecords, RoundStateRepliesRoundTrip) {
  consensus::rstest::Committee committee(3);
  consensus::rstest::Genesis genesis(committee);
  msgReplyRSChainSync m;
  m.shard = 2;
  // The reply gets its own copy of the genesis state.
  m.roundStates = {std::make_shared<ledger::roundstate::RoundState>(*genesis.rs)};
  const Bytes b = lsrWrite(m);
  msgReplyRSChainSync back;
  ASSERT_FALSE(lsrRead(back, b));
  EXPECT_EQ(back.shard, 2);
  ASSERT_EQ(back.roundStates.size(), 1u);
  // Equal hashes stand in for a field-by-field comparison of the states.
  EXPECT_EQ(back.roundStates[0]->CalculateHash(), genesis.rs->CalculateHash());

  latestRSSyncData d;
  d.syncRS = genesis.rs;
  const Bytes db = lsrWrite(d);
  // syncRSIsPolka was left at its default, so the last byte is 0.
  EXPECT_EQ(db.back(), 0);  // the polka flag ends the record
  latestRSSyncData dback;
  ASSERT_FALSE(lsrRead(dback, db));
  EXPECT_EQ(dback.syncRS->CalculateLinkHash(), genesis.rs->CalculateLinkHash());
}

TEST(LocalSyncRecords, LeastPivotStateFitsTheReplyGuard) {
  // The guard of the pivot list must not refuse the smallest state written.
  ledger::account::PivotState p;
  types::Buffer b;
  ASSERT_FALSE(p.Write(b, true));
  // Equality pins the floor from both sides: a larger one would refuse a default state, and a
  // smaller one would let through counts that cannot fit.
  EXPECT_EQ(b.Len(), minPivotStateSize);
  ledger::roundstate::IncentiveInfo i;
  types::Buffer bi;
  ASSERT_FALSE(i.Write(bi));
  // The incentive floor may be lower than the size of a default record, but not higher, or valid
  // replies would be refused.
  EXPECT_GE(bi.Len(), ledger::roundstate::MinIncentiveInfoSize);
}

TEST(LocalSyncErrors, AccountAndDirectoryErrorTexts) {
  AccountSyncFailedError a{Error::Coded(72, "state hash mismatch"), "hash verification failed after account sync is complete",
                           nullptr};
  EXPECT_EQ(a.Text(), "hash verification failed after account sync is complete (state hash mismatch)");
  EXPECT_EQ(a.Format('s', false), a.Text());
  EXPECT_EQ(a.Format('v', false), a.Text());
  const std::string plus = a.Format('v', true);
  // Searching from the end proves that msg is the last text of the detailed form, with nothing
  // after it.
  EXPECT_EQ(plus.rfind("hash verification failed after account sync is complete"),
            plus.size() - a.msg.size());
  EXPECT_NE(plus.find("state hash mismatch\n"), std::string::npos);

  DirectorySyncFailedError d{"dir hash mismatch", nullptr};
  EXPECT_EQ(d.Format('v', false), "dir hash mismatch");
  EXPECT_EQ(d.Format('s', false), "dir hash mismatch");
  EXPECT_EQ(d.Format('q', false), "\"dir hash mismatch\"");
  // Position 0 means that the detailed form starts with the message and the dump header.
  EXPECT_EQ(d.Format('v', true).find("dir hash mismatch>>> dir dump >>>\n"), 0u);
  // With a directory the detailed form carries its tables.
  ledger::directory::DirectoryInfo empty;
  // The error holds a pointer to the directory, so empty has to live as long as withDir is
  // formatted.
  DirectorySyncFailedError withDir{"dir hash mismatch", &empty};
  EXPECT_EQ(withDir.Format('v', true), "dir hash mismatch>>> dir dump >>>\n" + util::strfmt::Sprintf("%v", empty));
  EXPECT_EQ(withDir.Format('v', false), "dir hash mismatch");
}

TEST(LocalSyncProtocol, RegistersTheSyncMessages) {
  lctest::TestShard shard(1);
  network::NetFacade& f = shard.Facade(0);
  const std::vector<SyncMsgRegistration>& table = SyncMessageTable();
  ASSERT_EQ(table.size(), 10u);
  for (size_t i = 0; i < table.size(); ++i) {
    // The table must stay in id order without gaps: entry 0 is 400 and entry 9 is 409.
    EXPECT_EQ(table[i].id, 400 + i);
    EXPECT_STRNE(network::ListedMsgName(table[i].id), "") << table[i].id;
    // 400 is the survey context's peer survey; 401 to 408 are sync surveys;
    // 409 is a plain query.
    EXPECT_EQ(f.IsSurvey(table[i].id), table[i].kind != SyncMsgKind::PeerQuery) << table[i].id;
    const int64_t ext = network::protocol::getFasttrackExtendTime(table[i].id).Nanoseconds();
    // Ids 403 to 408 get 100 seconds and the rest 0, so 402 and 409 sit just outside the range.
    EXPECT_EQ(ext, table[i].id >= 403 && table[i].id <= 408 ? 100 * types::TimeSecond.Nanoseconds() : 0) << table[i].id;
  }
}

}  // namespace
}  // namespace qc::node::localproc::sync
