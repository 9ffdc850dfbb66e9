/*
 * Runs a table layer over an in-memory store and checks what its callers rely on: when writes are
 * dropped, how keys and numbers are encoded, which keys a listing returns, and what happens with
 * no store at all. The fixture opens one writable table per test and routes log output into a
 * capture, so a test can compare both stored bytes and logged text. Some tests write to the store
 * directly, past the table's own write functions, to plant keys or to act while writes are
 * switched off. Tests that change process-wide settings (logger, assertion dialog, profiling
 * names) put them back before they end.
 */
#include "util/storage/storage.h"

#include <gtest/gtest.h>

#include <array>

#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/swatch/swatch.h"
#include "util/storage/contract_test.h"
#include "util/storage/memstorage.h"

namespace qc::util::storage {
namespace {

using Bytes = storage::Bytes;
// Copies the characters alone, without a terminating zero, so S("k") is a one-byte key.
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An owner of a record key: 24 bytes, as an address.
using Addr = std::array<uint8_t, 24>;

// Gives consecutive byte values from the seed, wrapping at 256: addr(3) is 3, 4, ... 26. Equal
// seeds give equal owners, which lets the key tests vary the height alone.
Addr addr(uint8_t seed) {
  Addr a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return a;
}

// Starts each test with an empty space of its own, so keys left by one test can't appear in
// another.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<contract::LogCapture>();
    clog::SetLoggerRuntime(capture);
    // SetWritable comes last because SetStorage turns the switch off; set earlier, it would be
    // lost and the writes made through the table would be dropped.
    table.SetStorage(factory());
    ASSERT_FALSE(table.Open("mem/t", 2));
    table.SetWritable(true);
  }
  // The logger runtime is global, so the capture is detached here; otherwise log lines of later
  // tests would still go to it.
  void TearDown() override { clog::SetLoggerRuntime(nullptr); }

  // Goes to the underlying store and so isn't stopped by SetWritable(false). Tests use it to plant
  // records in a table whose own writes are dropped.
  Error put(const Bytes& k, const Bytes& v) { return table.GetDataStorage()->Write(k, v); }

  // Must stay declared before factory, whose initializer calls space->Factory(). Members are
  // initialized in declaration order.
  std::shared_ptr<MemStorageSpace> space = std::make_shared<MemStorageSpace>();
  StorageFactory factory = space->Factory();
  std::shared_ptr<contract::LogCapture> capture;
  BaseStorage table;
};

TEST_F(Tables, NotWritableDropsWritesQuietlyButCountsThem) {
  table.SetWritable(false);
  // The total is shared by the whole process and may already be above zero, so the test compares
  // the difference.
  const uint64_t before = DroppedWritesTotal();
  bool called = false;
  // The dropped write reports success and doesn't run the encoder, so a caller can't learn of the
  // drop from the returned error.
  EXPECT_FALSE(Write_b(table, S("k"), [&called](codec::Writer&) { return called = true, Error(); }));
  EXPECT_FALSE(called);
  EXPECT_EQ(ErrCode(ReadRaw(table, S("k")).error()), 10);

  ASSERT_FALSE(put(S("stay"), S("v")));
  EXPECT_FALSE(Del(table, S("stay")));
  EXPECT_TRUE(ReadRaw(table, S("stay")).ok());
  EXPECT_FALSE(table.WriteInt64("n", 5));
  EXPECT_FALSE(Write_v(table, S("v"), uint32_t{1}));

  // The four are Write_b, Del, WriteInt64 and Write_v. The put in between isn't counted, because
  // it bypasses the table.
  EXPECT_EQ(table.DroppedWrites(), 4u);
  EXPECT_EQ(DroppedWritesTotal() - before, 4u);
#ifndef NDEBUG
  // Logged at the first drop and then at powers of two: drops 1, 2 and 4.
  int logged = 0;
  for (const auto& l : capture->Lines())
    if (l.text.find("write to a table that is not writable was dropped, path:mem/t") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 3);
#endif

  // SetStorage clears the switch again.
  table.SetWritable(true);
  table.SetStorage(factory());
  EXPECT_FALSE(table.IsWritable());
}

// DelAll ignores the writable switch, unlike Del, which is dropped in that state.
TEST_F(Tables, DelAllEmptiesEvenANonWritableTable) {
  for (char c : std::string("abcde")) ASSERT_FALSE(put(S(std::string(1, c)), S("v")));
  table.SetWritable(false);
  table.DelAll();
  EXPECT_EQ(table.GetDataStorage()->GetKeyCount(), 0);
}

TEST_F(Tables, DelAllFailuresAreLoggedOnlyWhenVerbose) {
  ASSERT_FALSE(put(S("a"), S("v")));
  // The space outlives the closed table, so a second table made by the same factory and opened on
  // the same path finds the key "a" again.
  table.Close();
  BaseStorage ro;
  ro.SetStorage(factory());
  ASSERT_FALSE(ro.OpenReadOnly("mem/t"));
  EXPECT_EQ(ro.Export().Dbpath, "mem/t");

  ro.DelAll();
  EXPECT_TRUE(capture->Lines().empty());
  ro.Log("quiet\n");
  EXPECT_TRUE(capture->Lines().empty());
  ro.SetVerbose(true);
  ro.DelAll();
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The key is printed as decimal byte values: "a" is 97.
  EXPECT_EQ(lines[0].text, "DelAll failure in Del(Key):[97], path:mem/t, err:db is opened read-only\n");
  EXPECT_EQ(lines[0].level, 9u);
  EXPECT_EQ(lines[0].mask, 0x4000u);

  capture->Clear();
  auto [zero, err] = ro.Log("table %s has %d keys\n", "t", 1);
  EXPECT_EQ(zero, 0);
  EXPECT_FALSE(err);
  lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "table t has 1 keys\n");
}

// With no store set, opening, writing and deleting report success, while reading a value gives an
// error. Key listings succeed without adding anything.
TEST(BaseStorageWithoutStore, SucceedsQuietlyAndFailsReads) {
  BaseStorage none;
  EXPECT_FALSE(none.Open("x", 1));
  EXPECT_FALSE(none.OpenReadOnly("x"));
  EXPECT_EQ(none.Export().Dbpath, "");
  none.Close();
  none.Flush();
  none.DelAll();
  none.SetWritable(true);
  EXPECT_FALSE(Write_b(none, S("k"), [](codec::Writer&) { return Error::Text("never called"); }));
  EXPECT_FALSE(Del(none, S("k")));
  EXPECT_FALSE(none.WriteUInt32("k", 1));
  EXPECT_EQ(ReadRaw(none, S("k")).error().text(), "Storage is nil");
  EXPECT_EQ(none.ReadInt64("k").second.text(), "Storage is nil");
  // The reader would return 7; getting 0 shows that its result isn't used when there is nothing to
  // read.
  auto [val, err] = Read_b<int>(none, S("k"), [](codec::ByteReader&) { return std::pair<int, Error>(7, Error()); });
  EXPECT_EQ(val, 0);
  EXPECT_EQ(err.text(), "Storage is nil");

  std::vector<uint32_t> rounds{9};
  EXPECT_FALSE(GetInt32Keys(none, rounds));
  // The 9 put in beforehand shows that the output vector is left as it was, not cleared.
  EXPECT_EQ(rounds, std::vector<uint32_t>{9});
  auto [keys, kerr] = GetRawKeys(none);
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(kerr);
}

TEST_F(Tables, NamedNumbersAreBigEndianValuesUnderTextKeys) {
  ASSERT_FALSE(table.WriteInt64("prunedRound", -2));
  ASSERT_FALSE(table.WriteUInt32("shardNum", 0xA1B2C3D4));
  ASSERT_FALSE(table.WriteInt32("count", -7));
  EXPECT_EQ(table.ReadInt64("prunedRound"), std::make_pair(int64_t{-2}, Error()));
  EXPECT_EQ(table.ReadUInt32("shardNum"), std::make_pair(uint32_t{0xA1B2C3D4}, Error()));
  EXPECT_EQ(table.ReadInt32("count"), std::make_pair(int32_t{-7}, Error()));
  // In two's complement -2 is 2^64 - 2, hence seven FF bytes and FE, highest byte first.
  EXPECT_EQ(*ReadRaw(table, S("prunedRound")), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(*ReadRaw(table, S("shardNum")), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(ErrCode(table.ReadInt32("absent").second), 10);

  // A value too short for its type reads as an error.
  ASSERT_FALSE(put(S("short"), Bytes{1, 2}));
  EXPECT_TRUE(table.ReadInt64("short").second);
}

TEST_F(Tables, ValueWritersAndReadersDecideTheOutcome) {
  // The writer has already produced three bytes when it fails. Its error is passed on and nothing
  // is stored, so the read below still finds no key.
  EXPECT_EQ(Write_b(table, S("k"), [](codec::Writer& w) {
              w.Write(Bytes{1, 2, 3});
              return Error::Text("encode failed");
            }).text(),
            "encode failed");
  EXPECT_EQ(ErrCode(ReadRaw(table, S("k")).error()), 10);

  ASSERT_FALSE(Write_b(table, S("k"), [](codec::Writer& w) { return codec::BinaryWrites(w, uint16_t{0x0102}, true); }));
  // The uint16_t 0x0102 gives bytes 1 and 2, and true gives the final 1.
  EXPECT_EQ(*ReadRaw(table, S("k")), (Bytes{1, 2, 1}));

  auto [v, err] = Read_b<int>(table, S("k"), [](codec::ByteReader& r) {
    EXPECT_EQ(r.Len(), 3);
    return std::pair<int, Error>(42, Error::Text("bad record"));
  });
  // The reader's value comes back together with its error, so callers must check the error before
  // they use the value.
  EXPECT_EQ(v, 42);
  EXPECT_EQ(err.text(), "bad record");

}

TEST_F(Tables, IntKeysAreLittleEndianAndListedInKeyOrder) {
  auto le = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  ASSERT_FALSE(put(le(5), S("r5")));
  ASSERT_FALSE(put(le(7), S("r7")));
  ASSERT_FALSE(put(S("lastRound"), S("x")));  // a 9-byte name
  std::vector<uint32_t> rounds;
  ASSERT_FALSE(GetInt32Keys(table, rounds));
  // The 9-byte name is passed over without an error, so number keys and named values can share one
  // table.
  EXPECT_EQ(rounds, (std::vector<uint32_t>{5, 7}));

  ASSERT_FALSE(put(le(256), S("r256")));
  std::vector<int32_t> shards;
  ASSERT_FALSE(GetInt32Keys(table, shards));
  // Keys compare as bytes: 256 is 00 01 00 00 and sorts before 05 00 00 00. Callers that need
  // numeric order must sort the result themselves.
  EXPECT_EQ(shards, (std::vector<int32_t>{256, 5, 7}));  // lowest byte first
}

// Encodes to 24 + 4 = 28 bytes with the owner first, so in key order the records of one owner lie
// together.
struct TxKey {
  Addr Owner;
  int32_t Height;
  QC_FIELDS(Owner, Height)
  bool operator==(const TxKey&) const = default;
};

TEST_F(Tables, CustomKeysRoundTripAndAcceptLongerKeys) {
  const TxKey t1{addr(3), 7}, t2{addr(3), -1};
  for (const TxKey& t : {t1, t2}) {
    Result<Bytes> k = MakeCustomKey([&t](codec::Writer& w) { return codec::BinaryWrites(w, t); });
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->size(), 28u);
    ASSERT_FALSE(put(*k, S("tx")));
  }
  Bytes longer = *MakeCustomKey([&](codec::Writer& w) { return codec::BinaryWrites(w, t1, int32_t{99}); });
  ASSERT_FALSE(put(longer, S("32 bytes beginning with a record")));
  ASSERT_FALSE(put(S("short"), S("not a record")));

  std::vector<TxKey> keys;
  // The 32-byte key decodes from its first 28 bytes, which gives t1 a second time. The 5-byte key
  // is too short for a record and is left out without failing the call.
  ASSERT_FALSE(GetCustomKeys(table, keys, [](codec::ByteReader& r, TxKey& k) { return codec::BinaryReads(r, k); }));
  // Key order: height 7 (00 00 00 07) before the longer key, before -1 (FF FF FF FF).
  EXPECT_EQ(keys, (std::vector<TxKey>{t1, t1, t2}));
}

TEST(MakeCustomKey, FailuresAreErrorsNotOneEmptyKey) {
  Result<Bytes> a = MakeCustomKey([](codec::Writer& w) {
    w.Write(Bytes{1});
    return Error::Text("no owner");
  });
  Result<Bytes> b = MakeCustomKey([](codec::Writer&) { return Error::Text("no height"); });
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(a.error().text(), "no owner");
  EXPECT_EQ(b.error().text(), "no height");
}

TEST(MakeCustomKey, AFailingWriterRaisesTheAssertion) {
  std::vector<std::string> messages;
  // The dialog is replaced before quiet mode is lifted, so the assertion reaches this lambda. It
  // holds a reference to messages and must therefore be removed before the test returns.
  assert::SetDialog([&messages](std::string_view, std::string_view message) {
    messages.emplace_back(message);
    return assert::Answer::Continue;
  });
  assert::SetQuietMode(false);
  Result<Bytes> ok = MakeCustomKey([](codec::Writer& w) { return w.Write(Bytes{7}); });
  Result<Bytes> bad = MakeCustomKey([](codec::Writer&) { return Error::Text("no owner"); });
  assert::SetQuietMode(true);
  assert::SetDialog(nullptr);
  EXPECT_EQ(*ok, Bytes{7});
  EXPECT_FALSE(bad.ok());
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 can match at the start alone, so this tests for a prefix; the rest of
  // the message is left open.
  EXPECT_EQ(messages[0].rfind("key encode failure", 0), 0u);
}

TEST(BaseStorageTag, ProfiledNodeByPath) {
  const std::string savedStorage = swatch::MyStorage;
  const int savedTag = swatch::MyTag.load();
  swatch::MyStorage = "node7db";
  swatch::MyTag = 7;
  BaseStorage t;
  t.SetStorage(std::make_shared<MemDataStorage>());
  EXPECT_EQ(t.DebugGetTag(), -1);
  ASSERT_FALSE(t.Open("/data/node7db/accounts", 1));
  // The tag is worked out again at each Open: a path containing MyStorage gets MyTag, and the
  // node8db path below sets it back to -1.
  EXPECT_EQ(t.DebugGetTag(), 7);
  ASSERT_FALSE(t.Open("/data/node8db/accounts", 1));
  EXPECT_EQ(t.DebugGetTag(), -1);
  swatch::MyStorage = savedStorage;
  swatch::MyTag = savedTag;
}

TEST(KeyBuilders, LittleEndianInt32Keys) {
  EXPECT_EQ(MakeInt32Key(1), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(MakeInt32Key(256), (Bytes{0, 1, 0, 0}));
  EXPECT_EQ(MakeInt32Key(0xFFFFFFFFu), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace qc::util::storage
