/*
 * Checks the key layout, the reads and the lookup writes of the block accessors, mostly against an
 * in-memory database. Entries are put as raw bytes under keys from the key builders, so the tests
 * can store damaged values as well as good ones. An Error converts to true when it holds a
 * failure, which is why successful writes are checked with ASSERT_FALSE.
 */
#include "vmengine/evmengine/acessdb/accessors.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/acessdb/blocks_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace qc::vmengine::evmengine::acessdb {
namespace {

namespace ctypes = evm::core::types;

// Sets the first and the last byte, so hashes of different tags differ at both ends.
Hash hashOf(uint8_t b) {
  Hash h{};
  h[0] = b;
  h[31] = b;
  return h;
}

TEST(AcessdbKeys, LookupValueIsMinimalBigEndian) {
  // The cases cover the empty value for 0, both sides of the one-byte limit (255 and 256), and the
  // full eight bytes.
  struct Case {
    uint64_t height;
    Bytes want;
  } cases[] = {
      {0, {}},
      {1, {0x01}},
      {255, {0xff}},
      {256, {0x01, 0x00}},
      {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
      {UINT64_MAX, Bytes(8, 0xff)},
  };
  for (const auto& c : cases) EXPECT_EQ(txLookupValue(c.height), c.want) << c.height;
}

TEST(AcessdbKeys, KeyLayout) {
  const Hash h = hashOf(0xab);
  const Bytes body = blockBodyKey(0x0102, h);
  // One prefix byte, eight height bytes and 32 hash bytes. The height fills bytes 1 to 8, so the
  // two low bytes of 0x0102 land at 7 and 8.
  ASSERT_EQ(body.size(), 41u);
  EXPECT_EQ(body[0], 'b');
  EXPECT_EQ(body[7], 0x01);
  EXPECT_EQ(body[8], 0x02);
  EXPECT_EQ(Bytes(body.begin() + 9, body.end()), Bytes(h.begin(), h.end()));
  EXPECT_EQ(blockReceiptsKey(0x0102, h)[0], 'r');
  EXPECT_EQ(headerNumberKey(h).size(), 33u);
  EXPECT_EQ(headerNumberKey(h)[0], 'H');
  EXPECT_EQ(txLookupKey(h)[0], 'l');
}

TEST(AcessdbRead, HeaderNumberNeedsEightBytes) {
  auto db = evm::rawdb::NewMemoryDatabase();
  struct Case {
    uint8_t tag;
    Bytes value;
    std::optional<uint64_t> want;
  } cases[] = {
      {1, Bytes{0, 0, 0, 0, 0, 0, 1, 0}, 256},
      {2, Bytes(7, 1), std::nullopt},
      {3, Bytes(9, 1), std::nullopt},
      {4, Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) ASSERT_FALSE(db->Put(headerNumberKey(hashOf(c.tag)), c.value));
  for (const auto& c : cases) EXPECT_EQ(ReadHeaderNumber(*db, hashOf(c.tag)), c.want) << int(c.tag);
  // Nothing was stored under tag 9, so this is the missing entry, unlike the entries of wrong
  // length above.
  EXPECT_EQ(ReadHeaderNumber(*db, hashOf(9)), std::nullopt);
}

TEST(AcessdbRead, BodiesAndReceipts) {
  auto db = evm::rawdb::NewMemoryDatabase();
  const Hash h = hashOf(7);
  const uint64_t n = 300;

  EXPECT_FALSE(ReadBody(*db, h, n));
  EXPECT_FALSE(ReadReceipts(*db, h, n));

  ctypes::ReceiptForStorage r;
  r.Status = ctypes::ReceiptStatusSuccessful;
  r.CumulativeGasUsed = 21000;
  auto log = std::make_shared<ctypes::Log>();
  log->Address_[0] = 9;
  log->Topics.push_back(hashOf(3));
  log->Data = {1, 2};
  r.Logs.push_back(log);
  std::vector<ctypes::ReceiptForStorage> stored{r, r};
  auto rb = evm::rlp::EncodeToBytes(stored);
  ASSERT_TRUE(rb.ok());
  ASSERT_FALSE(db->Put(blockReceiptsKey(n, h), *rb));

  // Receipts without a body are not handed out.
  EXPECT_TRUE(ReadRawReceipts(*db, h, n));
  EXPECT_FALSE(ReadReceipts(*db, h, n));

  vmtypes::Body body{vmtypes::Transactions{testblocks::NativeTx(1), testblocks::NativeTx(2)}};
  auto bb = evm::rlp::EncodeToBytes(body);
  ASSERT_TRUE(bb.ok());
  ASSERT_FALSE(db->Put(blockBodyKey(n, h), *bb));

  auto gotBody = ReadBody(*db, h, n);
  ASSERT_TRUE(gotBody);
  ASSERT_EQ(gotBody->Txs.size(), 2u);
  // The transaction hash must survive the trip through RLP.
  EXPECT_EQ(gotBody->Txs[1]->TxHash, body.Txs[1]->TxHash);
  auto got = ReadReceipts(*db, h, n);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1]->CumulativeGasUsed, 21000u);
  ASSERT_EQ((*got)[1]->Logs.size(), 1u);
  EXPECT_EQ((*got)[1]->Logs[0]->Data, log->Data);

  // The same block under another height is another entry.
  EXPECT_FALSE(ReadReceipts(*db, h, n + 1));

  // Undecodable entries read as none.
  const Hash bad = hashOf(8);
  // The byte 0xc3 announces a list of three payload bytes, but only one follows.
  ASSERT_FALSE(db->Put(blockBodyKey(n, bad), Bytes{0xc3, 0x01}));
  // The byte 0xf9 announces a list whose length takes two bytes, but only one follows.
  ASSERT_FALSE(db->Put(blockReceiptsKey(n, bad), Bytes{0xf9, 0xff}));
  EXPECT_FALSE(ReadBody(*db, bad, n));
  EXPECT_FALSE(ReadRawReceipts(*db, bad, n));
  // The RLP reader hands out the stored bytes without decoding them, so the damaged entry is still
  // returned.
  EXPECT_TRUE(ReadReceiptsRLP(*db, bad, n));
}

// A writer whose puts fail from the given one on.
class failingWriter final : public evm::ethdb::KeyValueWriter {
 public:
  explicit failingWriter(int failAt) : failAt_(failAt) {}
  Error Delete(evm::ethdb::ByteView) override { return Error(); }
  Error Put(evm::ethdb::ByteView key, evm::ethdb::ByteView value) override {
    // Puts are counted from 1 and the count keeps growing, so failAt 2 lets one put through and
    // fails all later ones.
    if (++puts_ >= failAt_) return Error::Text("disk full");
    // Copies the bytes, since the views need not outlive the call.
    kept.emplace_back(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    return Error();
  }
  std::vector<std::pair<Bytes, Bytes>> kept;

 private:
  int failAt_;
  int puts_ = 0;
};

TEST(AcessdbWrite, LookupEntriesOfABlock) {
  auto block = testblocks::MakeBlock(256, Hash{}, {testblocks::NativeTx(1), testblocks::NativeTx(2)});
  auto db = evm::rawdb::NewMemoryDatabase();
  auto batch = db->NewBatch();
  ASSERT_FALSE(WriteTxLookupEntriesByBlock(*batch, *block));
  // Nothing lands before the batch is written.
  EXPECT_FALSE(db->Get(txLookupKey(block->GetTransactions()[0]->TxHash)).ok());
  ASSERT_FALSE(batch->Write());
  for (const auto& tx : block->GetTransactions()) {
    auto v = db->Get(txLookupKey(tx->TxHash));
    ASSERT_TRUE(v.ok());
    // Height 256 in minimal big-endian form.
    EXPECT_EQ(*v, (Bytes{0x01, 0x00}));
  }

  auto genesis = testblocks::MakeBlock(0, Hash{}, {testblocks::NativeTx(3)});
  // The database is itself a writer, so here the entries land at once, without a batch.
  ASSERT_FALSE(WriteTxLookupEntriesByBlock(*db, *genesis));
  auto v = db->Get(txLookupKey(genesis->GetTransactions()[0]->TxHash));
  ASSERT_TRUE(v.ok());
  // Height 0 is stored as a present entry with an empty value; only ok() tells it from a missing
  // one.
  EXPECT_TRUE(v->empty());
}

TEST(AcessdbWrite, FailedPutIsReturned) {
  auto block = testblocks::MakeBlock(5, Hash{}, {testblocks::NativeTx(1), testblocks::NativeTx(2), testblocks::NativeTx(3)});
  failingWriter w(2);
  Error err = WriteTxLookupEntriesByBlock(w, *block);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "disk full");
  // Of three transactions the first is kept, the second fails, and the third is not tried.
  EXPECT_EQ(w.kept.size(), 1u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::acessdb
