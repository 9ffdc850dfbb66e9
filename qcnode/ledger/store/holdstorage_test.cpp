/*
 * Tests the host, held-account and key-bind tables against real LevelDB folders, checking what the
 * methods return as well as the raw bytes and files they leave behind. Host-table tests write
 * through the table, close it where the files are to be searched, then reopen the folder and read
 * back. The sealing key is state set through free functions, shared by whatever table is in use,
 * so tests switch it to make a record unreadable and switch it back afterwards. Damaged and older
 * records are planted through GetDataStorage(), which goes around the typed write methods.
 */
#include "ledger/store/holdstorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ledger/store/hostkeyseal.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;
using util::cerrors::E_DB_NotFound;

// Bytes wrap modulo 256, so Secret(1) starts a1 a6 ab. Two different n give keys that differ in
// every byte, and the pattern is distinctive enough to search for in files.
types::VSecretKey Secret(uint8_t n) {
  types::VSecretKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + n + 5 * i);
  return k;
}
// Byte 0 is the same for every n and the rest count up: Public(1) starts 02 02 03 04. It is not
// derived from Secret(n); the tests pair them freely, as WriteHost takes them without a match.
types::VPublicKey Public(uint8_t n) {
  types::VPublicKey k{};
  k[0] = 2;
  for (size_t i = 1; i < k.size(); ++i) k[i] = static_cast<uint8_t>(n + i);
  return k;
}

// True when any file below the folder contains the bytes.
bool FolderHolds(const std::string& folder, types::ByteView needle) {
  // Each file is searched on its own for one unbroken run of bytes, so a value that is split or
  // compressed on disk is not found.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The cast matters where char is signed: a stored a1 would compare as -95 and never equal 161.
    if (std::search(data.begin(), data.end(), needle.begin(), needle.end(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }) != data.end())
      return true;
  }
  return false;
}

// The key file and the database live in separate temporary folders, so a search of the database
// folder does not run into the sealing key.
class HostTableTest : public ::testing::Test {
 protected:
  // Clearing the explicit sealing key here also covers a preceding test that stopped at a failed
  // ASSERT before its own reset.
  void SetUp() override {
    EnableStorage(true);
    SetHostKeySealingKey(std::nullopt);
    SetHostKeyFile(cfg.Sub("qcnode/hostkey.seal"));
  }
  void TearDown() override { SetHostKeyFile(""); }
  TempDir cfg, db;
};

TEST_F(HostTableTest, SecretKeyIsSealedAndNeverOnDiskInClear) {
  const types::VSecretKey vsk = Secret(1);
  {
    // This scope must end before the folder is opened again below, since LevelDB locks a database
    // against a second open.
    LedgerStorageHold h;
    ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), db.Sub("hold"), false));
    // WriteHost is gated, so the set has to be made writable before the first write.
    h.SetStorageWritable(true);
    ASSERT_FALSE(h.hostStorage.WriteHost(Addr(1), Public(1), vsk));
    ASSERT_FALSE(h.hostStorage.WriteLocalShardNum(-1));
    Result<Bytes> raw = util::storage::ReadRaw(h.hostStorage, util::storage::TextKey("Host"));
    ASSERT_TRUE(raw.ok());
    // 24 + 61 + 33 = 118 bytes. Only the middle part is sealed, which is why the address and
    // public key can be compared directly in the next checks.
    ASSERT_EQ(raw->size(), 24u + SealedHostKeySize + 33u);
    EXPECT_EQ(Hex(types::ByteView(*raw).subspan(0, 24)), Hex(Addr(1)));
    EXPECT_EQ(Hex(types::ByteView(*raw).subspan(24 + SealedHostKeySize)), Hex(Public(1)));
    EXPECT_EQ(Hex(*util::storage::ReadRaw(h.hostStorage, util::storage::TextKey("LocalShardNum"))), "ffffffff");
    h.CloseStorage();
  }
  EXPECT_FALSE(FolderHolds(db.Sub("hold"), vsk));
  // The key file: 32 bytes, mode 0600, outside the database folder.
  struct stat st {};
  ASSERT_EQ(::stat(cfg.Sub("qcnode/hostkey.seal").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  LedgerStorageHold h;
  ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), db.Sub("hold"), false));
  HostRecord rec = h.hostStorage.ReadHost();
  ASSERT_TRUE(rec.HostAddr);
  EXPECT_EQ(*rec.HostAddr, Addr(1));
  EXPECT_EQ(rec.Vsk, vsk);
  EXPECT_EQ(rec.Vpk, Public(1));
  EXPECT_EQ(h.hostStorage.ReadLocalShardNum().first, -1);

  // Another sealing key cannot open it: no address, no key.
  SetHostKeySealingKey(SealingKey{9});
  // The explicitly set key is used in place of the one in the key file. Failing to unseal leaves
  // the whole record empty, so a caller must test HostAddr before using Vsk.
  rec = h.hostStorage.ReadHost();
  EXPECT_FALSE(rec.HostAddr);
  EXPECT_EQ(rec.Vsk, types::VSecretKey{});
  SetHostKeySealingKey(std::nullopt);
}

TEST_F(HostTableTest, LegacyClearRecordIsReadAndSealedAgain) {
  const types::VSecretKey vsk = Secret(2);
  {
    // Opens the host table alone, in the same hold/host folder that LedgerStorageHold uses later,
    // to plant an old record there.
    HostStorage host;
    std::filesystem::create_directories(db.Sub("hold"));
    OpenTable(host, util::storage::leveldbstorage::Factory(), db.Sub("hold/host"), 0);
    const Address a2 = Addr(2);
    Bytes legacy(a2.begin(), a2.end());
    legacy.insert(legacy.end(), vsk.begin(), vsk.end());
    const types::VPublicKey vpk = Public(2);
    legacy.insert(legacy.end(), vpk.begin(), vpk.end());
    ASSERT_EQ(legacy.size(), LegacyHostRecordSize);
    // Written straight to the store because WriteHost would seal the key. The record is 24 + 32 +
    // 33 = 89 bytes, the size by which ReadHost can tell it from a sealed one of 118.
    ASSERT_FALSE(host.GetDataStorage()->Write(util::storage::TextKey("Host"), legacy));
    host.Close();
  }
  // Shows that the search does find this key while it is in the clear, which gives the opposite
  // result at the end its meaning.
  ASSERT_TRUE(FolderHolds(db.Sub("hold"), vsk));

  LedgerStorageHold h;
  ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), db.Sub("hold"), false));
  HostRecord rec = h.hostStorage.ReadHost();  // read while not writable
  ASSERT_TRUE(rec.HostAddr);
  EXPECT_EQ(rec.Vsk, vsk);
  EXPECT_TRUE(h.hostStorage.HasLegacyHostPending());
  h.SetStorageWritable(true);  // sealed now
  EXPECT_FALSE(h.hostStorage.HasLegacyHostPending());
  // The count belongs to this table object and starts at 0; the planted record went in through
  // another object and around the counter.
  EXPECT_EQ(h.hostStorage.RecordWrites(), 1u) << "the clear record is written again, sealed";
  EXPECT_EQ(util::storage::ReadRaw(h.hostStorage, util::storage::TextKey("Host"))->size(),
            24u + SealedHostKeySize + 33u);
  rec = h.hostStorage.ReadHost();
  EXPECT_EQ(rec.Vsk, vsk);
  h.CloseStorage();
  // Overwriting a key in LevelDB leaves the old value in its files until compaction, so this holds
  // only if the clear record was compacted away as well as replaced.
  EXPECT_FALSE(FolderHolds(db.Sub("hold"), vsk));
}

TEST_F(HostTableTest, MissingRecordsAndDelete) {
  HostStorage host;
  OpenTable(host, util::storage::leveldbstorage::Factory(), db.Sub("host"), 0);
  EXPECT_FALSE(host.ReadHost().HostAddr);
  auto [shard, err] = host.ReadLocalShardNum();
  // -1 is also a shard number that can be stored, so the error, not the value, tells that the
  // record is missing.
  EXPECT_EQ(shard, -1);
  EXPECT_EQ(ErrCode(err), E_DB_NotFound);
  ASSERT_FALSE(host.WriteLocalShardNum(3));
  // Four bytes, most significant first.
  EXPECT_EQ(Hex(*util::storage::ReadRaw(host, util::storage::TextKey("LocalShardNum"))), "00000003");
  ASSERT_FALSE(host.WriteHost(Addr(3), Public(3), Secret(3)));
  ASSERT_FALSE(host.DelHost());
  EXPECT_FALSE(host.ReadHost().HostAddr);
}

// A record is written only when its value changes: setting the stored host
// or shard again leaves the stored bytes (a fresh seal would differ in its
// nonce) and the write count as they were.
TEST_F(HostTableTest, RecordsAreWrittenOnlyWhenTheirValueChanges) {
  HostStorage host;
  OpenTable(host, util::storage::leveldbstorage::Factory(), db.Sub("host"), 0);
  // Gives "none" when the read fails, so a missing record shows up as a mismatch instead of
  // dereferencing a failed result.
  auto stored = [&host](const char* key) {
    Result<Bytes> raw = util::storage::ReadRaw(host, util::storage::TextKey(key));
    return raw.ok() ? Hex(*raw) : std::string("none");
  };
  ASSERT_FALSE(host.WriteHost(Addr(4), Public(4), Secret(4)));
  ASSERT_FALSE(host.WriteLocalShardNum(2));
  EXPECT_EQ(host.RecordWrites(), 2u);
  const std::string first = stored("Host");
  ASSERT_FALSE(host.WriteHost(Addr(4), Public(4), Secret(4)));
  ASSERT_FALSE(host.WriteLocalShardNum(2));
  EXPECT_EQ(host.RecordWrites(), 2u);
  EXPECT_EQ(stored("Host"), first);

  // Each row changes one part of what the row before it stored, starting from 4/4/4, so every step
  // tests a single field. Reordering the rows would lose that.
  struct change {
    const char* what;
    Address addr;
    types::VPublicKey vpk;
    types::VSecretKey vsk;
  };
  const change changes[] = {
      {"another secret key", Addr(4), Public(4), Secret(5)},
      {"another public key", Addr(4), Public(6), Secret(5)},
      {"another host", Addr(7), Public(6), Secret(5)},
  };
  uint64_t writes = host.RecordWrites();
  for (const change& c : changes) {
    ASSERT_FALSE(host.WriteHost(c.addr, c.vpk, c.vsk)) << c.what;
    // The count goes from 2 to 3, 4 and 5 here, then to 6 with the shard and 7 with the record
    // sealed anew.
    EXPECT_EQ(host.RecordWrites(), ++writes) << c.what;
    HostRecord rec = host.ReadHost();
    ASSERT_TRUE(rec.HostAddr) << c.what;
    EXPECT_EQ(*rec.HostAddr, c.addr) << c.what;
    EXPECT_EQ(rec.Vpk, c.vpk) << c.what;
    EXPECT_EQ(rec.Vsk, c.vsk) << c.what;
  }
  ASSERT_FALSE(host.WriteLocalShardNum(-1));
  EXPECT_EQ(host.RecordWrites(), ++writes);
  EXPECT_EQ(host.ReadLocalShardNum().first, -1);

  // A record that another sealing key sealed does not open: written anew.
  SetHostKeySealingKey(SealingKey{9});
  ASSERT_FALSE(host.WriteHost(Addr(7), Public(6), Secret(5)));
  EXPECT_EQ(host.RecordWrites(), ++writes);
  EXPECT_EQ(host.ReadHost().Vsk, Secret(5));
  SetHostKeySealingKey(std::nullopt);
}

// The host account's keys: sealed (no key's bytes on disk in the clear),
// read back only for their host, gone with the host; a record cut or sealed
// under another key is refused, never taken as keys.
TEST_F(HostTableTest, HostAccountKeysAreSealedAndReadBackForTheirHostOnly) {
  HostAccountKeys keys;
  // 3000 bytes need more than one byte of length: the prefix in the sealed data is 00000bb8.
  keys.Msk = Bytes(3000, 0);
  for (size_t i = 0; i < keys.Msk.size(); ++i) keys.Msk[i] = static_cast<uint8_t>(i * 7 + 1);
  keys.Mpk = {1, 9, 8, 7};
  const auto nsk = Secret(8);
  keys.Nsk = Bytes(nsk.begin(), nsk.end());
  keys.Npk = {2, 5, 5};
  {
    LedgerStorageHold h;
    ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), db.Sub("hold"), false));
    h.SetStorageWritable(true);
    ASSERT_FALSE(h.hostStorage.WriteHostAccountKeys(Addr(5), keys));
    h.CloseStorage();
  }
  EXPECT_FALSE(FolderHolds(db.Sub("hold"), keys.Nsk));
  // A piece from inside the master secret is enough, since a complete copy would contain it. It
  // starts with 100 * 7 + 1 = 701, which is bd modulo 256.
  EXPECT_FALSE(FolderHolds(db.Sub("hold"), types::ByteView(keys.Msk).subspan(100, 64)));

  LedgerStorageHold h;
  ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), db.Sub("hold"), false));
  h.SetStorageWritable(true);
  Result<HostAccountKeys> back = h.hostStorage.ReadHostAccountKeys(Addr(5));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Msk, keys.Msk);
  EXPECT_EQ(back->Mpk, keys.Mpk);
  EXPECT_EQ(back->Nsk, keys.Nsk);
  EXPECT_EQ(back->Npk, keys.Npk);
  EXPECT_EQ(ErrCode(h.hostStorage.ReadHostAccountKeys(Addr(6)).error()), E_DB_NotFound) << "another host's";

  const util::storage::ByteView key = util::storage::TextKey("HostAccountKeys");
  // Keeps the good bytes, so that each damaged form starts from them and they can be put back.
  const Bytes stored = *util::storage::ReadRaw(h.hostStorage, key);
  // Cut short, or one byte changed: no keys.
  ASSERT_FALSE(h.hostStorage.GetDataStorage()->Write(key, Bytes(stored.begin(), stored.begin() + 60)));
  // The 60 bytes still hold the full 24-byte address, so the host matches and it is the sealed
  // part, cut to 36 bytes, that is refused.
  EXPECT_FALSE(h.hostStorage.ReadHostAccountKeys(Addr(5)).ok());
  Bytes flipped = stored;
  // With over 3000 bytes stored, the middle lies far behind the address, inside the sealed part.
  flipped[stored.size() / 2] ^= 1;
  ASSERT_FALSE(h.hostStorage.GetDataStorage()->Write(key, flipped));
  EXPECT_FALSE(h.hostStorage.ReadHostAccountKeys(Addr(5)).ok());
  // The intact record is restored first, so the next failure comes from the sealing key alone; the
  // last read confirms the bytes were good.
  ASSERT_FALSE(h.hostStorage.GetDataStorage()->Write(key, stored));
  SetHostKeySealingKey(SealingKey{9});
  EXPECT_FALSE(h.hostStorage.ReadHostAccountKeys(Addr(5)).ok());
  SetHostKeySealingKey(std::nullopt);
  ASSERT_TRUE(h.hostStorage.ReadHostAccountKeys(Addr(5)).ok());

  // The host goes, its keys with it: replaced by another host, or deleted.
  ASSERT_FALSE(h.hostStorage.WriteHost(Addr(5), Public(5), Secret(5)));
  ASSERT_TRUE(h.hostStorage.ReadHostAccountKeys(Addr(5)).ok()) << "its own host record keeps them";
  ASSERT_FALSE(h.hostStorage.WriteHost(Addr(6), Public(6), Secret(6)));
  // Reads the raw record, because ReadHostAccountKeys(Addr(6)) would report "not found" even if
  // the keys of Addr(5) were still stored.
  EXPECT_FALSE(util::storage::ReadRaw(h.hostStorage, key).ok()) << "another host's keys are kept no longer";
  ASSERT_FALSE(h.hostStorage.WriteHostAccountKeys(Addr(6), keys));
  ASSERT_FALSE(h.hostStorage.DelHost());
  EXPECT_EQ(ErrCode(h.hostStorage.ReadHostAccountKeys(Addr(6)).error()), E_DB_NotFound);
  h.CloseStorage();
}

// ha is declared after dir and is therefore destroyed first, before the folder object it was
// opened in.
class HoldAccountTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenTable(ha, util::storage::leveldbstorage::Factory(), dir.Sub("holdacc")); }
  TempDir dir;
  HoldAccountStorage ha;
};

TEST_F(HoldAccountTest, RecordsKeysAndTokenBase) {
  ASSERT_FALSE(ha.Write(HoldAccountRecord{Addr(1), {}, false}));
  // 24 address bytes, 32 zero hash bytes (64 hex digits) and the flag: 57 bytes.
  EXPECT_EQ(Hex(*ha.Dump(Addr(1))), Hex(Addr(1)) + std::string(64, '0') + "00");
  ASSERT_FALSE(ha.Write(HoldAccountRecord{Addr(2), Dig(4), true}));
  EXPECT_EQ(*ha.Read(Addr(2)), (HoldAccountRecord{Addr(2), Dig(4), true}));
  const TestSummary s{9, Dig(1), Dig(2)};
  ASSERT_FALSE(ha.WriteSummary(Addr(2), &s));
  // Two dereferences: the first for the Result, the second for the optional, which is empty when
  // the record says there is no summary.
  EXPECT_EQ(**ha.ReadSummary<TestSummary>(Addr(2)), s);
  types::KeyBindInfo kb;
  ASSERT_FALSE(ha.WriteKeyBindInfo(Addr(2), kb));
  EXPECT_TRUE(ha.ReadKeyBindInfo(Addr(2)).ok());

  types::TokenValues tokens;
  // Deliberately out of order: balances are stored under keys ending in the TokenID, so they come
  // back as 1, 2, 3.
  for (uint8_t t : {1, 3, 2}) {
    types::TokenValuePair p;
    p.TokenID[0] = t;
    p.TokenValue = types::CurrencyFromI64(100 * t);
    tokens.push_back(p);
  }
  ASSERT_FALSE(ha.WriteTokenBalances(Addr(2), 17, tokens));
  Result<TokenBalances> tb = ha.ReadTokenBalances(Addr(2));
  ASSERT_TRUE(tb.ok());
  EXPECT_EQ(tb->Round, 17u);
  ASSERT_EQ(tb->Tokens.size(), 3u);
  EXPECT_EQ(tb->Tokens[0].TokenID[0], 1);  // ascending TokenID
  EXPECT_EQ(tb->Tokens[2].TokenID[0], 3);
  EXPECT_EQ(Hex(HoldAccountStorage::tokenKey(Addr(2), tokens[0].TokenID)).size(), 98u);

  std::vector<Address> keys;
  // At this point Addr(2) owns seven keys: record, summary, key bind, round and three balances.
  // GetKeys must pass over the prefixed ones and list the address once.
  ASSERT_FALSE(ha.GetKeys(keys));
  EXPECT_EQ(keys, (std::vector<Address>{Addr(1), Addr(2)}));

  // An empty list is a valid token base: the old balances go, while the round record stays and
  // keeps the read from reporting "not found".
  ASSERT_FALSE(ha.WriteTokenBalances(Addr(2), 18, {}));
  tb = ha.ReadTokenBalances(Addr(2));
  EXPECT_EQ(tb->Round, 18u);
  EXPECT_TRUE(tb->Tokens.empty());
  EXPECT_EQ(ha.GetDataStorage()->GetKeyCountByPrefix(HoldAccountStorage::tokenPrefix(Addr(2))), 0);

  ASSERT_FALSE(ha.Del(Addr(2)));
  // Five keys were left before the deletion, four of them belonging to Addr(2).
  EXPECT_EQ(ha.GetDataStorage()->GetKeyCount(), 1);  // only Addr(1)'s record
  EXPECT_EQ(ErrCode(ha.ReadTokenBalances(Addr(2)).error()), E_DB_NotFound);
}

TEST_F(HoldAccountTest, BalancesWithoutRoundAndUndecodableOnesSkipped) {
  types::TokenID id{};
  id[0] = 5;
  ASSERT_FALSE(util::storage::Write_b(ha, HoldAccountStorage::tokenKey(Addr(3), id),
                                      [](Writer& w) { return types::CurrencyFromI64(1).Write(w); }));
  // The round record decides whether a token base exists; a balance alone does not count.
  EXPECT_EQ(ErrCode(ha.ReadTokenBalances(Addr(3)).error()), E_DB_NotFound);
  ASSERT_FALSE(util::storage::Write_v(ha, MakeIdAddrKey('r', Addr(3)), RoundNum{4}));
  id[0] = 6;
  ASSERT_FALSE(ha.GetDataStorage()->Write(HoldAccountStorage::tokenKey(Addr(3), id), B({0x05})));  // cut short
  Result<TokenBalances> tb = ha.ReadTokenBalances(Addr(3));
  // One bad balance does not fail the read: token 6 is dropped and token 5 still comes back.
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(tb->Tokens.size(), 1u);
  EXPECT_EQ(tb->Tokens[0].TokenID[0], 5);
}

TEST(KeyBindTable, CountsAndKeys) {
  TempDir dir;
  KeyBindStorage kb;
  OpenTable(kb, util::storage::leveldbstorage::Factory(), dir.Sub("keybind"));
  std::vector<types::KeyBindInfo> binds(2);
  ASSERT_FALSE(kb.Write(Addr(1), binds));
  auto [back, err] = kb.Read(Addr(1));
  ASSERT_FALSE(err);
  EXPECT_EQ(back.size(), 2u);
  // 256 is the first count that no longer fits the single count byte, where it would wrap to 0.
  EXPECT_EQ(kb.Write(Addr(2), std::vector<types::KeyBindInfo>(256)).text(), "too many key binds: 256>255");
  ASSERT_FALSE(kb.GetDataStorage()->Write(MakeIdAddrKey('b', Addr(3)), Bytes{}));
  auto [empty, err2] = kb.Read(Addr(3));
  EXPECT_FALSE(err2);
  EXPECT_TRUE(empty.empty());
  // The count promises three key binds but none follow, so decoding fails at the first and the
  // list still has three entries, left empty.
  ASSERT_FALSE(kb.GetDataStorage()->Write(MakeIdAddrKey('b', Addr(4)), B({3})));
  auto [partial, err3] = kb.Read(Addr(4));
  EXPECT_TRUE(err3);
  EXPECT_EQ(partial.size(), 3u);
  std::vector<Address> keys;
  ASSERT_FALSE(kb.GetKeys(keys));
  // Addr(2) is absent because its oversized list was refused before anything was stored. Addr(4)
  // is listed despite its damaged value, as the listing goes by keys.
  EXPECT_EQ(keys, (std::vector<Address>{Addr(1), Addr(3), Addr(4)}));
}

}  // namespace
}  // namespace qc::ledger::store
