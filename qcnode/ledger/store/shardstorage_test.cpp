/*
 * Stores records in tables opened under a temporary directory and reads them back through the
 * typed methods of each table. Where the stored form itself matters, a test goes around those
 * methods: it compares raw or dumped bytes, or plants a damaged row directly in the data storage
 * and checks the error the typed read gives. Fatal assertions guard the writes, because later
 * lines dereference results that exist only if the write succeeded. The small block types defined
 * midway supply the template arguments of the directory table.
 */
#include "ledger/store/shardstorage.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using util::cerrors::E_AlreadyDeleted;
using util::cerrors::E_DB_NotFound;

TEST(ContractAddressTable, ContractsOfOneEngineOnly) {
  TempDir dir;
  ContractAddressStorage c;
  OpenTable(c, Ldb(), dir.Sub("cadr"), 0);
  // The three engine addresses share their first 23 bytes, so only the last byte of the 24 keeps
  // their contracts apart. A scan bounded by anything shorter than the whole engine address would
  // mix the lists.
  Address vm1 = Addr(10), vm2 = Addr(10), vm0 = Addr(10);
  vm2[23] = 4;
  vm0[23] = 2;
  ASSERT_FALSE(c.Write(vm1, Addr(3)));
  ASSERT_FALSE(c.Write(vm1, Addr(1)));
  ASSERT_FALSE(c.Write(vm2, Addr(2)));
  ASSERT_FALSE(c.Write(vm0, Addr(4)));
  // Addr(3) was written before Addr(1); the ascending result comes from key order, not from write
  // order.
  EXPECT_EQ(*c.Read(vm1), (std::vector<Address>{Addr(1), Addr(3)}));
  EXPECT_EQ(*c.Read(vm2), std::vector<Address>{Addr(2)});
  // An engine with no contracts yields a successful empty list, not a not-found error.
  EXPECT_TRUE(c.Read(Addr(99))->empty());
  EXPECT_EQ(c.Dbpath(), dir.Sub("cadr"));
  // The contract is held in the key alone: engine address followed by contract address, with an
  // empty value. Size 0 here therefore means a row that exists and holds nothing.
  EXPECT_EQ(util::storage::ReadRaw(c,
                                   [&] {
                                     Bytes k = makeAddrKey(vm1);
                                     Address a1 = Addr(1);
                                     k.insert(k.end(), a1.begin(), a1.end());
                                     return k;
                                   }())
                ->size(),
            0u);
  ASSERT_FALSE(c.Del(vm1, Addr(1)));
  EXPECT_EQ(*c.Read(vm1), std::vector<Address>{Addr(3)});
}

TEST(MoveShardEventTable, EventsOfOneKind) {
  TempDir dir;
  MoveShardEventStorage m;
  OpenTable(m, Ldb(), dir.Sub("msev"));
  const auto tx = MakeTx(3, Dig(1), 9);
  ASSERT_FALSE(m.WriteEmigrationEventByAddress(Addr(1), *tx));
  // Same address as the emigration event above. The prefix byte of the key, 'm' or 'v', keeps both
  // rows, so neither write replaces the other.
  ASSERT_FALSE(m.WriteEvictionEventByAddress(Addr(1), TestRecord{5, B({1})}));
  ASSERT_FALSE(m.WriteEvictionEventByAddress(Addr(2), TestRecord{6, {}}));
  auto [em, err] = m.ReadAllEmigrationEventFromStorage();
  ASSERT_FALSE(err);
  ASSERT_EQ(em.size(), 1u);
  EXPECT_EQ(TxBytes(*em.at(Addr(1))), TxBytes(*tx));
  auto [ev, err2] = m.ReadAllEvictionEventFromStorage<TestRecord>();
  ASSERT_FALSE(err2);
  EXPECT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev.at(Addr(2)).Num, 6u);
  EXPECT_EQ(m.ReadEvictionEventByKey<TestRecord>(MakeIdAddrKey('v', Addr(1)))->Num, 5u);
  // Clears only the 'v' rows; the emigration event of Addr(1) must survive, as the read two lines
  // on checks.
  ASSERT_FALSE(m.DelEvictionEventAll());
  EXPECT_EQ(ErrCode(m.ReadEvictionEventByAddress<TestRecord>(Addr(2)).error()), E_DB_NotFound);
  EXPECT_TRUE(m.ReadEmigrationEventByAddress(Addr(1)).ok());
  ASSERT_FALSE(m.DelEmigrationEventAll());
  // Zero rows left shows that the two bulk deletions together cover every key this table was
  // given.
  EXPECT_EQ(m.GetDataStorage()->GetKeyCount(), 0);
}

TEST(ExpressTxRefTable, RecordRoundTripAndShortLists) {
  TempDir dir;
  ExpressTxRefStorage x;
  OpenTable(x, Ldb(), dir.Sub("xtxrf"));
  types::RefTxInfo key{Addr(1), 4, {}};
  // A nonzero byte in the link makes the key comparison below notice a link lost or cut off in the
  // stored key.
  key.RefLink[0] = 0xAB;
  const auto tx = MakeTx(4, Dig(2), 1);
  ShardTxProofWithNegativeInfo shard;
  shard.Proof.Shard = 2;
  const TestRecord listProof{1, B({9})};
  std::vector<types::AddrTxPair> referrers{{Addr(7), MakeTx(1, Dig(3), 2)}};
  ASSERT_FALSE(x.Write(key, tx.get(), 11, 12, &listProof, &shard, referrers));
  auto [rec, err] = x.Read<TestRecord>(key);
  ASSERT_FALSE(err);
  EXPECT_EQ(TxBytes(*rec.Tx), TxBytes(*tx));
  EXPECT_EQ(rec.Confirmed, 11u);
  EXPECT_EQ(rec.Rejected, 12u);
  ASSERT_TRUE(rec.RefListProof);
  EXPECT_EQ(*rec.RefListProof, listProof);
  ASSERT_TRUE(rec.ShardTxProof);
  EXPECT_EQ(rec.ShardTxProof->Proof.Shard, 2);
  ASSERT_EQ(rec.Referrers.size(), 1u);
  EXPECT_EQ(rec.Referrers[0].Addr, Addr(7));
  std::vector<types::RefTxInfo> keys;
  ASSERT_FALSE(x.GetKeys(keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], key);
  EXPECT_EQ(ExpressTxRefStorage::makeKey(key).size(), 36u);

  // A record whose referrer count promises more than it holds.
  types::Buffer bad;
  // Built by hand in the order of writeValue: transaction, two rounds, two zero presence bytes,
  // then the count. No referrer follows the 3, a mismatch that writeValue cannot produce from a
  // vector.
  ASSERT_FALSE(types::WriteTx(tx.get(), bad));
  ASSERT_FALSE(types::BinaryWrites(bad, RoundNum{1}, RoundNum{2}, false, false));
  ASSERT_FALSE(types::WriteCount7(bad, 3));
  ASSERT_FALSE(x.GetDataStorage()->Write(ExpressTxRefStorage::makeKey(key), bad.View()));
  auto [partial, err2] = x.Read<TestRecord>(key);
  // Three pairs of at least 68 bytes need 204, and nothing is left after the count, so the read
  // stops at the size check before it decodes a pair.
  EXPECT_NE(err2.text().find("read overflow : 3*68>"), std::string::npos) << err2.text();
  EXPECT_EQ(partial.Confirmed, 1u);  // what was read so far comes with the error
}

TEST(ProposedTxTable, BytesUnderTxAndRoundKeys) {
  TempDir dir;
  ProposedTxStorage p;
  OpenTable(p, Ldb(), dir.Sub("ptx"));
  ASSERT_FALSE(p.Write(Addr(1), 2, 3, B({5, 6})));
  EXPECT_EQ(*p.Read(Addr(1), 2, 3), B({5, 6}));
  std::vector<TxKeyNRound> keys;
  ASSERT_FALSE(p.GetKeys(keys));
  EXPECT_EQ(keys, (std::vector<TxKeyNRound>{{Addr(1), 2, 3}}));
  ASSERT_FALSE(p.Del(Addr(1), 2, 3));
  EXPECT_EQ(ErrCode(p.Dump(Addr(1), 2, 3).error()), E_DB_NotFound);
}

// Stand-ins of the directory's blocks.
struct KeyInfo {
  // Written with no Vpkey, a block takes 4 bytes of round and three presence bytes, 7 in all,
  // which equals AccountDirKeyInfoMinSize. A smaller block would make the count check refuse valid
  // chains.
  RoundNum Round = 0;
  std::optional<types::VPublicKey> Vpkey;
  Error Write(Writer& w) const {
    if (Error e = types::BinaryWrites(w, Round, false)) return e;
    if (Error e = types::BinaryWriteOptional(w, Vpkey, types::BWriteFn)) return e;
    return types::BinaryWrites(w, false);
  }
  Error Read(ByteReader& r) {
    // Write always stores false for these two flags, so Read consumes the bytes and expects no
    // body behind them.
    bool pk = false, repr = false;
    if (Error e = types::BinaryReads(r, Round, pk)) return e;
    if (Error e = types::BinaryReadOptional(r, Vpkey, types::BReadFn)) return e;
    return types::BinaryReads(r, repr);
  }
};
// Four 32-bit numbers, 16 bytes, matching AccountDirShardInfoMinSize.
struct DirTestShardInfo {
  ShardNum Shard = 0;
  RoundNum Round = 0;
  ShardNum DestShardP1 = 0;
  RoundNum LeaveRound = 0;
  Error Write(Writer& w) const { return types::BinaryWrites(w, Shard, Round, DestShardP1, LeaveRound); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Shard, Round, DestShardP1, LeaveRound); }
};
struct KeyBlock {
  KeyInfo info;
  std::shared_ptr<KeyBlock> prev;
};
struct ShardBlock {
  DirTestShardInfo info;
  std::shared_ptr<ShardBlock> prev;
};
// DirectoryStorage reaches these members by name and takes the block types from the shared
// pointers, so the names must stay as they are.
struct Dir {
  Address addr{};
  std::shared_ptr<KeyBlock> keyChain;
  std::shared_ptr<ShardBlock> shardChain;
  RoundNum disableRound = 0;
};

TEST(DirectoryTable, ChainsNewestFirstRoundTrip) {
  TempDir dir;
  DirectoryStorage d;
  OpenTable(d, Ldb(), dir.Sub("dir"));
  Dir e;
  e.addr = Addr(1);
  e.disableRound = 77;
  for (RoundNum r : {10u, 20u, 30u}) {  // 30 is the newest
    auto b = std::make_shared<KeyBlock>();
    b->info.Round = r;
    // Each new block points back to the former head, giving 30 -> 20 -> 10, the order in which the
    // chain is written.
    b->prev = e.keyChain;
    e.keyChain = b;
  }
  ASSERT_FALSE(d.Write(Addr(1).GetKeyAddress(), e));
  Result<Bytes> raw = d.Dump(Addr(1).GetKeyAddress());
  // Hex offset 48 is byte 24, just behind the address: 3 key blocks, 0 shard blocks, and
  // disableRound 77 (0x4d).
  EXPECT_EQ(Hex(*raw).substr(48, 24),
            "00000003"
            "00000000"
            "0000004d");
  Result<Dir> back = d.Read<Dir>(Addr(1).GetKeyAddress());
  ASSERT_TRUE(back.ok()) << back.error().text();
  std::vector<RoundNum> rounds;
  for (const KeyBlock* b = back->keyChain.get(); b; b = b->prev.get()) rounds.push_back(b->info.Round);
  EXPECT_EQ(rounds, (std::vector<RoundNum>{30, 20, 10}));
  // A count of zero leaves the head null; no empty block is created.
  EXPECT_FALSE(back->shardChain);
  // Reads the same row into vectors, so it needs only the info types and not the linked blocks.
  auto pub = d.ReadPublicAccountDirectory<KeyInfo, DirTestShardInfo>(Addr(1).GetKeyAddress());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->KeyChain.front().Round, 30u);
  EXPECT_EQ(pub->DisableRound, 77u);
  std::vector<KeyAddress> keys;
  ASSERT_FALSE(d.GetKeys(keys));
  EXPECT_EQ(keys.size(), 1u);
  // A count that the record cannot hold is refused before any block is made.
  Bytes bad = *raw;
  // Byte 27 is the low byte of the key-block count, which turns 3 into 255. That asks for at least
  // 255 * 7 = 1785 bytes where 21 remain.
  bad[27] = 0xFF;
  ASSERT_FALSE(d.GetDataStorage()->Write(makeKeyAddrKey(Addr(2).GetKeyAddress()), bad));
  EXPECT_NE(d.Read<Dir>(Addr(2).GetKeyAddress()).error().text().find("read overflow"), std::string::npos);
}

TEST(MontInfoTable, RecordAndDelayedDeletion) {
  TempDir dir;
  MontInfoStorage m;
  OpenTable(m, Ldb(), dir.Sub("mis"), 6);
  // With the delay on, Del only marks the key; the row goes away when DelTxDelayed runs.
  m.SetDelayedDeletion(true);
  const auto tx = MakeTx(2, Dig(1), 3);
  types::MerkleProof ap;
  ap.AddHash(1, Dig(5));
  std::vector<types::AddrTxPair> sources{{Addr(4), MakeTx(0, {}, 1)}};
  ASSERT_FALSE(m.Write(Addr(1), 2, tx.get(), &ap, nullptr, -1, 9, sources));
  auto [rec, err] = m.Read(Addr(1), 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(TxBytes(*rec.Tx), TxBytes(*tx));
  ASSERT_TRUE(rec.AddrProof);
  EXPECT_TRUE(rec.AddrProof->Equal(ap));
  EXPECT_FALSE(rec.TxProof);
  EXPECT_EQ(rec.ProofShard, -1);
  EXPECT_EQ(rec.ProofRound, 9u);
  EXPECT_EQ(rec.Sources.size(), 1u);
  // Shard -1 is ffffffff and round 9 is 00000009. The presence bytes 01 01 00 follow together, for
  // the transaction, the address proof and the absent transaction proof, ahead of the bodies.
  EXPECT_EQ(Hex(*m.Dump(Addr(1), 2)).substr(0, 22), "ffffffff00000009010100");
  ASSERT_FALSE(m.Del(Addr(1), 2));
  // A marked key reports its own error code, distinct from the not-found code of a missing row.
  EXPECT_EQ(ErrCode(m.Read(Addr(1), 2).second), E_AlreadyDeleted);
  m.DelTxDelayed();
  EXPECT_EQ(m.GetDataStorage()->GetKeyCount(), 0);
  EXPECT_EQ(MontInfoStorage::DelBound, 1001);
}

TEST(SmallTables, PendingAddressesAndLazyDirectory) {
  TempDir dir;
  AFPendingAddrStorage af;
  LazyAddrStorage lazy;
  LazyDirStorage ld;
  OpenTable(af, Ldb(), dir.Sub("afpnd"), 0);
  OpenTable(lazy, Ldb(), dir.Sub("lazyaddr"), 0);
  OpenTable(ld, Ldb(), dir.Sub("lazydirmpt"));
  ASSERT_FALSE(af.Write(Addr(2)));
  ASSERT_FALSE(af.Write(Addr(1)));
  ASSERT_FALSE(lazy.Write(Addr(3)));
  std::vector<Address> keys;
  ASSERT_FALSE(af.GetKeys(keys));
  EXPECT_EQ(keys, (std::vector<Address>{Addr(1), Addr(2)}));
  ASSERT_FALSE(af.Del(Addr(1)));
  ASSERT_FALSE(af.GetKeys(keys));
  EXPECT_EQ(keys.size(), 1u);
  // GetKeys replaces the vector's contents, so the address left over from the other table does not
  // show up here.
  ASSERT_FALSE(lazy.GetKeys(keys));
  EXPECT_EQ(keys, std::vector<Address>{Addr(3)});
  ASSERT_FALSE(ld.Write(Addr(1).GetKeyAddress(), 2));
  EXPECT_EQ(*ld.Read(Addr(1).GetKeyAddress()), 2);
  // Written past LazyDirStorage::Write, which always takes a byte to store, to get a record with
  // an empty value.
  ASSERT_FALSE(ld.GetDataStorage()->Write(makeKeyAddrKey(Addr(2).GetKeyAddress()), Bytes{}));
  EXPECT_EQ(ld.Read(Addr(2).GetKeyAddress()).error().text(), "empty value");
  std::vector<KeyAddress> kk;
  ASSERT_FALSE(ld.GetKeys(kk));
  // Listing looks at keys alone, so the row with the empty value is counted too.
  EXPECT_EQ(kk.size(), 2u);
}

}  // namespace
}  // namespace qc::ledger::store
