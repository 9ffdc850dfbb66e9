// Data-trade bookkeeping tables: keys, limits and lifetimes on the bus clock.
#include <gtest/gtest.h>

#include "network/facade_test.h"

namespace qc::network {
namespace {

types::Address dtAddr(uint8_t b) {
  types::Address a{};
  a.fill(b);
  return a;
}

Digest dtDigest(int n) {
  Digest d{};
  d[0] = static_cast<uint8_t>(n);
  d[1] = static_cast<uint8_t>(n >> 8);
  d[31] = 0xD7;
  return d;
}

struct DataTradeFixture : ::testing::Test {
  BusCluster c;
  NetFacade* f = nullptr;
  void SetUp() override { f = &c.Add(0, 1); }
};

TEST_F(DataTradeFixture, QueryRecordsLiveTwoSecondsAndAreTakenOnce) {
  ReplyKey rk;
  rk.ID = 77;
  rk.Key = std::make_shared<Digest>(dtDigest(1));
  ASSERT_TRUE(f->PushDataTradeQueryInfo(dtDigest(1), rk, 5));
  // A second record under the same digest while the first lives is refused.
  EXPECT_FALSE(f->PushDataTradeQueryInfo(dtDigest(1), rk, 6));
  c.bus.Advance(2 * kSec + 1);
  // After its lifetime it is replaced.
  ASSERT_TRUE(f->PushDataTradeQueryInfo(dtDigest(1), rk, 7));
  auto [ok, rec] = f->CheckNDeleteDataTradeQueryInfo(dtDigest(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(rec->Tag, 7);
  EXPECT_EQ(rec->ReplyKey.ID, 77);
  EXPECT_FALSE(f->CheckNDeleteDataTradeQueryInfo(dtDigest(1)).first);

  // A record looked up 2.5 s after its push is absent, and gone afterwards.
  ASSERT_TRUE(f->PushDataTradeQueryInfo(dtDigest(2), rk, 1));
  c.bus.Advance(2500 * kMs);
  EXPECT_FALSE(f->CheckNDeleteDataTradeQueryInfo(dtDigest(2)).first);
  c.bus.Advance(-2500 * kMs);
  EXPECT_FALSE(f->CheckNDeleteDataTradeQueryInfo(dtDigest(2)).first);
}

TEST_F(DataTradeFixture, The33rdQueryRecordWithinTwoSecondsIsRefusedUntilOldOnesDie) {
  ReplyKey rk;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f->PushDataTradeQueryInfo(dtDigest(100 + i), rk, i));
  c.bus.Advance(1500 * kMs);
  for (int i = 16; i < 32; ++i) ASSERT_TRUE(f->PushDataTradeQueryInfo(dtDigest(100 + i), rk, i));
  EXPECT_FALSE(f->PushDataTradeQueryInfo(dtDigest(200), rk, 32));
  // The first 16 die; the full table is swept and the new record fits.
  c.bus.Advance(600 * kMs);
  EXPECT_TRUE(f->PushDataTradeQueryInfo(dtDigest(200), rk, 32));
  EXPECT_FALSE(f->CheckNDeleteDataTradeQueryInfo(dtDigest(100)).first);
  EXPECT_TRUE(f->CheckNDeleteDataTradeQueryInfo(dtDigest(131)).first);
}

TEST_F(DataTradeFixture, ReplyRecordsStayUntilDeletedOrDead) {
  types::Currency reward;
  ASSERT_FALSE(reward.SetString("1234"));
  const Bytes data{1, 2, 3};
  ASSERT_TRUE(f->PushDataTradeReplyInfo(dtAddr(3), 10, reward, 15, data));
  EXPECT_FALSE(f->PushDataTradeReplyInfo(dtAddr(3), 10, reward, 15, Bytes{9}));
  // Another height of the same requester is another record.
  EXPECT_TRUE(f->PushDataTradeReplyInfo(dtAddr(3), 11, reward, 15, Bytes{9}));
  for (int i = 0; i < 2; ++i) {
    auto [ok, rec, key] = f->CheckDataTradeReplyInfo(dtAddr(3), 10);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(rec->Reward == reward);
    EXPECT_EQ(rec->DataType, 15);
    EXPECT_EQ(rec->Data, data);
    // Key: height big-endian, then the requester.
    EXPECT_EQ(key[3], 10);
    EXPECT_EQ(key[4], 3);
  }
  auto [ok, rec, key] = f->CheckDataTradeReplyInfo(dtAddr(3), 10);
  ASSERT_TRUE(ok);
  f->DeleteDataTradeReplyInfo(key);
  EXPECT_FALSE(std::get<0>(f->CheckDataTradeReplyInfo(dtAddr(3), 10)));

  c.bus.Advance(240 * kSec + 1);
  EXPECT_FALSE(std::get<0>(f->CheckDataTradeReplyInfo(dtAddr(3), 11)));
  c.bus.Advance(-(240 * kSec + 1));
  EXPECT_FALSE(std::get<0>(f->CheckDataTradeReplyInfo(dtAddr(3), 11)));  // removed when found dead
}

TEST_F(DataTradeFixture, ReplyTableLimit) {
  types::Currency reward;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f->PushDataTradeReplyInfo(dtAddr(4), i, reward, 15, Bytes{}));
  EXPECT_FALSE(f->PushDataTradeReplyInfo(dtAddr(4), 256, reward, 15, Bytes{}));
  c.bus.Advance(240 * kSec + 1);
  EXPECT_TRUE(f->PushDataTradeReplyInfo(dtAddr(4), 256, reward, 15, Bytes{}));
}

TEST_F(DataTradeFixture, ReceiveRecordsDeliverOnceByTraderRequesterAndHeight) {
  struct Got {
    Digest hash;
    Bytes data;
  };
  std::vector<Got> got;
  auto cb = [&](const Digest& h, const types::BinData& d) -> Error {
    got.push_back({h, Bytes(d)});
    // The callback runs without the table lock: it may store a record.
    EXPECT_TRUE(f->PushDataTradeRecvInfo(dtAddr(9), dtAddr(9), 1, h, 15, nullptr));
    return Error::Text("ignored");
  };
  // Same requester and height, two traders: two records.
  ASSERT_TRUE(f->PushDataTradeRecvInfo(dtAddr(1), dtAddr(2), 40, dtDigest(1), 15, cb));
  ASSERT_TRUE(f->PushDataTradeRecvInfo(dtAddr(5), dtAddr(2), 40, dtDigest(5), 15, cb));
  EXPECT_FALSE(f->PushDataTradeRecvInfo(dtAddr(5), dtAddr(2), 40, dtDigest(6), 15, cb));

  f->OnRecvDataTrade(dtAddr(5), dtAddr(2), 40, {types::BinData(Bytes{7, 7}), types::BinData(Bytes{8})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hash, dtDigest(5));
  EXPECT_EQ(got[0].data, (Bytes{7, 7}));
  // Taken: a second delivery does nothing.
  f->OnRecvDataTrade(dtAddr(5), dtAddr(2), 40, {types::BinData(Bytes{1})});
  EXPECT_EQ(got.size(), 1u);

  // An empty argument list takes the record but delivers nothing.
  f->OnRecvDataTrade(dtAddr(1), dtAddr(2), 40, {});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(f->PushDataTradeRecvInfo(dtAddr(1), dtAddr(2), 40, dtDigest(1), 15, cb));

  // Older than 540 s: removed without a call.
  c.bus.Advance(540 * kSec + 1);
  f->OnRecvDataTrade(dtAddr(1), dtAddr(2), 40, {types::BinData(Bytes{1})});
  EXPECT_EQ(got.size(), 1u);
  c.bus.Advance(-(540 * kSec + 1));
  EXPECT_TRUE(f->PushDataTradeRecvInfo(dtAddr(1), dtAddr(2), 40, dtDigest(1), 15, cb));
}

TEST(DataTradeKeys, OrderHeightRequesterTrader) {
  auto k = makeDTRecvInfoKey(dtAddr(0xBB), dtAddr(0xAA), 0x01020304);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)[0], 1);
  EXPECT_EQ((*k)[3], 4);
  EXPECT_EQ((*k)[4], 0xAA);
  EXPECT_EQ((*k)[27], 0xAA);
  EXPECT_EQ((*k)[28], 0xBB);
  EXPECT_EQ((*k)[51], 0xBB);
  auto r = makeDTReplyInfoKey(dtAddr(0xAA), -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], 0xFF);
  EXPECT_EQ((*r)[27], 0xAA);
}

}  // namespace
}  // namespace qc::network
