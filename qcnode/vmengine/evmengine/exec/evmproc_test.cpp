/*
 * Exercises the commit of contract blocks end to end: transactions, logs, function logs and
 * balance changes go into a processor, Commit seals them, and the stored records are read back by
 * the hashes in the returned block. Most cases run over a memory store, where a wrapper can refuse
 * writes on demand. The crash case puts the contract database on the storage package instead,
 * stops a writer at its store writes and judges what a reopened database holds. The last case
 * measures how many table bytes small reads cost beside a very large record. Blocks are chained by
 * opening each processor from the block before it, so a commit must succeed before the next state
 * can be opened.
 */
#include "vmengine/evmengine/exec/evmproc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "ledger/store/testsupport_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/exec/bigblock_test.h"
#include "vmengine/evmengine/exec/evmproc_test.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

namespace lt = ledger::testing;
using proctest::AddTestLog;
using proctest::CallTx;
using proctest::ContractDB;
using proctest::EAddr;
using proctest::EHash;
using proctest::RecordingParent;
using evm::common::BigInt;

const EvmHash kZeroHash{};

// Builds the 33-byte key of a lookup entry: the letter 'l' and the 32 hash bytes. The other
// records of a block are keyed by the bare 32-byte hash, so the two kinds differ in length.
std::vector<uint8_t> lookupKey(const EvmHash& h) {
  std::vector<uint8_t> k{'l'};
  k.insert(k.end(), h.begin(), h.end());
  return k;
}

// A failed Has counts as not present, so an expectation that a key is there also fails when the
// store reports an error.
bool hasKey(evm::ethdb::KeyValueReader& db, const EvmHash& h) {
  auto r = db.Has(std::span<const uint8_t>(h.data(), h.size()));
  return r.ok() && *r;
}

// Walks the whole store, so the difference of two counts is the number of new keys; a rewritten
// key does not change it. The loop stops at a million keys, which bounds it.
size_t keyCount(evm::ethdb::KeyValueStore& db) {
  size_t n = 0;
  auto it = db.NewIterator({}, {});
  while (it->Next() && n < 1'000'000) ++n;
  return n;
}

// A memory store whose batch writes or lookup-entry puts can be made to fail.
class failingStore final : public proctest::MemoryStoreWrapper {
 public:
  // Both switches are read by the batches at each call through a reference to the store, so they
  // also act on batches made before they were set.
  bool failBatchWrite = false;
  bool failLookupPut = false;

  class failingBatch final : public evm::ethdb::Batch {
   public:
    // The batch keeps a plain reference to its store, so the store must outlive it.
    failingBatch(failingStore& s, std::unique_ptr<evm::ethdb::Batch> b) : s_(s), b_(std::move(b)) {}
    Error Put(evm::ethdb::ByteView k, evm::ethdb::ByteView v) override {
      // The length test matters as much as the letter: a 32-byte hash key may itself begin with
      // the byte of 'l' and must still be stored. Only keys of 1 + 32 bytes are refused.
      if (s_.failLookupPut && !k.empty() && k[0] == 'l' && k.size() == 33) return Error::Text("put refused");
      return b_->Put(k, v);
    }
    Error Delete(evm::ethdb::ByteView k) override { return b_->Delete(k); }
    Error Replay(evm::ethdb::KeyValueWriter& w) override { return b_->Replay(w); }
    void Reset() override { b_->Reset(); }
    int ValueSize() override { return b_->ValueSize(); }
    // A refused write never calls the wrapped batch, so nothing collected in it reaches the memory
    // store.
    Error Write() override { return s_.failBatchWrite ? Error::Text("disk full") : b_->Write(); }

   private:
    failingStore& s_;
    std::unique_ptr<evm::ethdb::Batch> b_;
  };

  std::unique_ptr<evm::ethdb::Batch> NewBatch() override {
    return std::make_unique<failingBatch>(*this, in->NewBatch());
  }
  // The size hint is dropped, and both ways of asking for a batch end in a failingBatch; one that
  // went straight to the wrapped store would escape the switches.
  std::unique_ptr<evm::ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
};

TEST(StateProcCommit, EmptyBlockWritesOnlyItsHeader) {
  ContractDB cdb;
  RecordingParent parent;
  auto p = cdb.Open(&parent, kZeroHash, kZeroHash, 0, 1234);
  ASSERT_TRUE(p);
  // Counted after opening and before Commit, so the difference below is what the commit alone
  // added.
  const size_t before = keyCount(*cdb.mdb);
  auto r = p->Commit();
  ASSERT_TRUE(r.ok()) << r.error().text();
  const vmtypes::Block& b = **r;
  // One key more means the empty state wrote no trie node and the three empty lists wrote no
  // record; their hashes in the header stay zero.
  EXPECT_EQ(keyCount(*cdb.mdb), before + 1);
  EXPECT_TRUE(hasKey(*cdb.mdb, b.GetHash()));
  EXPECT_EQ(b.TxHash(), kZeroHash);
  EXPECT_EQ(b.ReceiptHash(), kZeroHash);
  EXPECT_EQ(b.FuncLogHash(), kZeroHash);
  EXPECT_EQ(b.GetBloom(), evm::core::types::Bloom{});
  EXPECT_EQ(b.ParentHash(), kZeroHash);
  EXPECT_EQ(b.NumberU64(), 0u);
  EXPECT_EQ(b.GetHeader()->Time, 1234u);
  EXPECT_EQ(b.GetHeader()->Coinbase, vmtypes::ToEvmAddress(p->CoinBase()));
  // The block hash is the Keccak-256 of the header's RLP form, and the stored
  // header reads back as the block's header.
  auto enc = evm::rlp::EncodeToBytes(*b.GetHeader());
  ASSERT_TRUE(enc.ok());
  // Encodes the header again independently of the commit, so a change in the order or number of
  // the header's fields shows up here as a different block hash.
  EXPECT_EQ(b.GetHash(), evm::crypto::Keccak256Hash(*enc));
  auto h = GetBlockHeader(*cdb.mdb, b.GetHash());
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->GetHash(), b.GetHash());
  EXPECT_EQ(h->Root, b.Root());
}

TEST(StateProcCommit, RecordsOfABlockReadBackInExecutionOrder) {
  ContractDB cdb;
  RecordingParent parent;
  auto b0 = cdb.Genesis(&parent, 100);
  ASSERT_TRUE(b0);
  auto p = cdb.OpenAfter(&parent, *b0);
  ASSERT_TRUE(p);
  // The balance credited in block 0 is visible before anything runs, which shows that the
  // processor was opened at the parent's root.
  EXPECT_EQ(p->StateDB().GetBalance(EAddr(1)), BigInt(100));
  vmtypes::Transactions txs;
  std::vector<EvmAddress> logOrder;
  for (uint8_t n = 1; n <= 6; ++n) {
    txs.push_back(CallTx(n));
    ASSERT_FALSE(p->InsertTx(txs.back()));
    // The context is set before the logs are added, so that they belong to this transaction; the
    // index counts from 0 while n counts from 1.
    p->StateDB().SetTxContext(txs.back()->TxHash, n - 1);
    for (uint8_t k = 0; k < 2; ++k) {
      // Each log gets an address of its own: transaction 1 logs from 10 and 11, transaction 6 from
      // 60 and 61. The twelve addresses therefore spell out the execution order, and a block
      // grouped or sorted in another way fails the comparison.
      AddTestLog(p->StateDB(), static_cast<uint8_t>(n * 10 + k));
      logOrder.push_back(EAddr(static_cast<uint8_t>(n * 10 + k)));
    }
  }
  p->FuncLogs()->push_back({7, 1, 2});
  p->FuncLogs()->push_back({3});
  p->StateDB().AddBalance(EAddr(2), BigInt(5));
  auto r = p->Commit();
  ASSERT_TRUE(r.ok()) << r.error().text();
  const vmtypes::Block& b = **r;

  EXPECT_EQ(b.ParentHash(), b0->GetHash());
  EXPECT_EQ(b.NumberU64(), 1u);
  // Commit empties the lists of the processor, so the expected transactions and log addresses are
  // held in local lists of the test.
  EXPECT_TRUE(p->TxList()->empty());
  EXPECT_TRUE(p->FuncLogs()->empty());

  auto body = unpackBlockBody(*cdb.mdb, b.TxHash());
  ASSERT_TRUE(body.ok()) << body.error().text();
  ASSERT_EQ(body->size(), txs.size());
  for (size_t i = 0; i < txs.size(); ++i) {
    EXPECT_EQ((*body)[i]->TxHash, txs[i]->TxHash);
    EXPECT_EQ((*body)[i]->CallFunc, txs[i]->CallFunc);
  }
  auto logs = unpackBlockReceipts(*cdb.mdb, b.ReceiptHash());
  ASSERT_TRUE(logs.ok()) << logs.error().text();
  ASSERT_EQ(logs->size(), logOrder.size());
  for (size_t i = 0; i < logOrder.size(); ++i) EXPECT_EQ((*logs)[i]->Address_, logOrder[i]) << i;
  ASSERT_TRUE(b.Receipts());
  // The returned block carries the logs too, in the same order as the stored record, so a reader
  // of the block need not unpack them.
  for (size_t i = 0; i < logOrder.size(); ++i) EXPECT_EQ((*b.Receipts())[i]->Address_, logOrder[i]) << i;
  evm::core::types::Bloom bloom{};
  // The bloom is computed anew from the logs read back, which ties the header's bloom to the
  // stored record and not just to the logs in memory.
  ASSERT_FALSE(bloom.SetBytes(evm::core::types::LogsBloom(*logs)));
  EXPECT_EQ(b.GetBloom(), bloom);
  // Address 11 is that of the second log of the first transaction, so the bloom covers more than
  // the first log of each.
  EXPECT_TRUE(b.GetBloom().Test(EAddr(11)));

  auto fl = unpackBlockFuncLogs(*cdb.mdb, b.FuncLogHash());
  ASSERT_TRUE(fl.ok());
  EXPECT_EQ(*fl, (std::vector<VmCallFuncLog>{{7, 1, 2}, {3}}));
  EXPECT_EQ(b.FuncLogs(), *fl);

  for (const auto& tx : txs) {
    auto v = cdb.mdb->Get(lookupKey(tx->TxHash));
    ASSERT_TRUE(v.ok());
    // Block number 1 is stored as the single byte 1, without leading zeros.
    EXPECT_EQ(*v, std::vector<uint8_t>{1});
  }
  // The committed state opens at the header's root.
  EXPECT_EQ(cdb.BalanceAt(b.Root(), EAddr(1)), BigInt(100));
  EXPECT_EQ(cdb.BalanceAt(b.Root(), EAddr(2)), BigInt(5));
  EXPECT_TRUE(parent.Logged("Contract Commit (1)"));
  EXPECT_TRUE(parent.Logged("BlockBody Hash["));
}

TEST(StateProcCommit, BlockWithTransactionsButNoLogsAndEqualRecordsStoredOnce) {
  ContractDB cdb;
  auto p = cdb.Open(nullptr, kZeroHash, kZeroHash, 0);
  // The processor has no parent here: Commit must work without an owner, with no charges to take
  // and no debug log to write.
  ASSERT_FALSE(p->InsertTx(CallTx(1)));
  auto r1 = p->Commit();
  ASSERT_TRUE(r1.ok());
  EXPECT_NE((*r1)->TxHash(), kZeroHash);
  EXPECT_EQ((*r1)->ReceiptHash(), kZeroHash);
  EXPECT_EQ((*r1)->FuncLogHash(), kZeroHash);
  EXPECT_EQ((*r1)->GetBloom(), evm::core::types::Bloom{});
  const size_t after1 = keyCount(*cdb.mdb);
  // The same body again: only the new header is added (the lookup entry is
  // rewritten with the new number).
  auto p2 = cdb.OpenAfter(nullptr, **r1);
  // The same call transaction gives the same body bytes, hence the same hash and the same key as
  // in block 0.
  ASSERT_FALSE(p2->InsertTx(CallTx(1)));
  auto r2 = p2->Commit();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ((*r2)->TxHash(), (*r1)->TxHash());
  // Body and lookup key already exist and the state did not change, so the header is the one new
  // key. It differs from the first through its parent hash and number.
  EXPECT_EQ(keyCount(*cdb.mdb), after1 + 1);
  auto v = cdb.mdb->Get(lookupKey(EHash(1)));
  ASSERT_TRUE(v.ok());
  // The entry now names block 1, the later of the two blocks that hold this transaction; for block
  // 0 its value was empty.
  EXPECT_EQ(*v, std::vector<uint8_t>{1});
}

TEST(StateProcCommit, BodiesReadBackKindByKind) {
  ContractDB cdb;
  auto p = cdb.Open(nullptr, kZeroHash, kZeroHash, 0);
  vmtypes::EthAddress from{};
  auto vme = vmtypes::NewVmeTransaction(vmtypes::testing::SignedEthTx(9, 3, &from), from);
  auto legacy = CallTx(2);
  // The outer fields are set to agree with the inner transaction: its type 127, its own hash and
  // its sender. The lookup entry is keyed by this outer hash.
  legacy->TxType = 127;
  legacy->Inner = vme;
  legacy->TxHash = vme->Hash();
  legacy->Sender = from.ToAddress();
  auto native = CallTx(1);
  ASSERT_FALSE(p->InsertTx(native));
  ASSERT_FALSE(p->InsertTx(legacy));
  auto r = p->Commit();
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto body = unpackBlockBody(*cdb.mdb, (*r)->TxHash());
  ASSERT_TRUE(body.ok()) << body.error().text();
  ASSERT_EQ(body->size(), 2u);
  // Compares the encoded inner transactions, so every encoded field counts and not just the ones a
  // test would name.
  EXPECT_EQ(lt::TxBytes(*(*body)[0]->Inner), lt::TxBytes(*native->Inner));
  EXPECT_EQ((*body)[1]->Inner->Type, 127);
  EXPECT_EQ((*body)[1]->Inner->Height, 9);
  // Type and height could also be right in a base object; the cast shows that unpacking rebuilt
  // the concrete class for this type.
  ASSERT_TRUE(dynamic_cast<const vmtypes::VmeTransaction*>((*body)[1]->Inner.get()));
  // A hash under which nothing is stored, and a record that is no body.
  EXPECT_FALSE(unpackBlockBody(*cdb.mdb, EHash(77)).ok());
  EXPECT_FALSE(unpackBlockBody(*cdb.mdb, (*r)->GetHash()).ok());
}

TEST(StateProcCommit, AFailedWriteFailsTheCommitAndStoresNoBlock) {
  struct Case {
    // The two cases fail at different points: one when the finished batch is written, the other
    // while it is still being filled. Both must leave the same result, an error and no block.
    const char* name;
    bool failBatch, failLookup;
  } cases[] = {{"batch write refused", true, false}, {"lookup entry refused", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<failingStore>();
    ContractDB cdb(store);
    auto p = cdb.Open(nullptr, kZeroHash, kZeroHash, 0);
    ASSERT_FALSE(p->InsertTx(CallTx(4)));
    p->FuncLogs()->push_back({1});
    p->StateDB().AddBalance(EAddr(3), BigInt(9));
    // The switches are set only now, so opening the state and running the transaction work
    // normally and the failure falls inside Commit.
    store->failBatchWrite = c.failBatch;
    store->failLookupPut = c.failLookup;
    auto r = p->Commit();
    EXPECT_FALSE(r.ok());
    // The lists are emptied on failure as well, so the processor cannot be committed again with
    // the same transactions.
    EXPECT_TRUE(p->TxList()->empty());
    EXPECT_TRUE(p->FuncLogs()->empty());
    EXPECT_FALSE(cdb.mdb->Get(lookupKey(EHash(4))).ok());
    // No record of the block: neither body nor function logs nor header.
    auto body = packBlockBody(vmtypes::Transactions{CallTx(4)});
    // The failed commit returns no block to take a hash from, so the body is packed again: equal
    // transactions give the equal key to look for. An empty optional would mean an empty list.
    ASSERT_TRUE(body.ok() && *body);
    EXPECT_FALSE(hasKey(*cdb.mdb, (*body)->hash));
  }
}

TEST(StateProcCommit, TestBalanceChargesCreditOnlyNewAccounts) {
  ContractDB cdb;
  RecordingParent parent;
  auto b0 = cdb.Genesis(&parent, 10);
  ASSERT_TRUE(b0);
  auto p = cdb.OpenAfter(&parent, *b0);
  // Account 1 already holds 10 from block 0 and account 2 does not exist. The first charge must be
  // dropped with a log line, leaving 10 and not 510; the second creates the account with 70.
  parent.charges = {{EAddr(1), BigInt(500)}, {EAddr(2), BigInt(70)}};
  auto r = p->Commit();
  ASSERT_TRUE(r.ok());
  // Commit takes the charges out of the owner, the refused one included, so none is tried again in
  // the next block.
  EXPECT_TRUE(parent.charges.empty());
  EXPECT_EQ(cdb.BalanceAt((*r)->Root(), EAddr(1)), BigInt(10));
  EXPECT_EQ(cdb.BalanceAt((*r)->Root(), EAddr(2)), BigInt(70));
  EXPECT_TRUE(parent.Logged("BalanceTestCharge Failed: Already Exits[00000000]: 500"));
  EXPECT_TRUE(parent.Logged("BalanceTestCharge [00000000]: 70"));
}

TEST(StateProcCommit, CrossChecksNameHostsThatDisagree) {
  RecordingParent a, b;
  // The host is what the cross-check files a value under; a parent without one would take no part.
  // The two hosts differ in their first byte, which is how the log line tells them apart.
  a.host = types::Address{};
  (*a.host)[0] = 0xa1;
  b.host = types::Address{};
  (*b.host)[0] = 0xb2;
  // The tables last for the whole process, so the heights here are unusual ones that other tests
  // do not share. The first host has nobody to disagree with, and the second brings the same hash,
  // so no line is logged.
  DebugStateHashs(a, 777001, EHash(1));
  DebugStateHashs(b, 777001, EHash(1));
  EXPECT_FALSE(b.Logged("is Wrong"));
  // The second host reports again for the same height. Its new value disagrees with that of the
  // first host, which the message names by the first four address bytes, A1000000.
  DebugStateHashs(b, 777001, EHash(2));
  EXPECT_TRUE(b.Logged("StateHash(777001) is Wrong!!-> NodeHost[A1000000]"));
  DebugReceipts(a, 777002, EHash(3), {});
  DebugReceipts(b, 777002, EHash(4), {});
  EXPECT_TRUE(b.Logged("Receipt Hash(777002) is Wrong!!-> NodeHost[A1000000]"));
}

TEST(StateProc, AccessTypeAndCopies) {
  ContractDB cdb;
  auto p = cdb.Open(nullptr, kZeroHash, kZeroHash, 3);
  struct Case {
    // A read outweighs writes: 3 reads and 4 writes give 2, while 2 writes alone give 1. The
    // counts themselves do not matter beyond being zero or not.
    int reads, writes;
    int8_t type;
  } cases[] = {{0, 0, 0}, {0, 2, 1}, {1, 0, 2}, {3, 4, 2}};
  for (const Case& c : cases) {
    // The counters live in the state shared by all cases; without clearing, the read of the third
    // case would still be there in the next one.
    p->ClearAccessType();
    for (int i = 0; i < c.reads; ++i) p->StateDB().IncAccessReadCount();
    for (int i = 0; i < c.writes; ++i) p->StateDB().IncAccessWriteCount();
    EXPECT_EQ(p->GetAccessType(), c.type) << c.reads << "/" << c.writes;
  }
  p->ClearAccessType();
  EXPECT_EQ(p->GetAccessType(), 0);

  ASSERT_FALSE(p->InsertTx(CallTx(1)));
  p->FuncLogs()->push_back({9});
  auto with = p->Copy(true);
  auto without = p->Copy(false);
  // Pointers are compared here, not contents: the copy works on the same state object, so what it
  // executes changes the state of the original too.
  EXPECT_EQ(with->StateDBPtr(), p->StateDBPtr());
  EXPECT_EQ(with->TxList(), p->TxList());
  // The function logs are a separate list with equal contents, so appending through the copy does
  // not reach the original, unlike with the shared transaction list.
  EXPECT_NE(with->FuncLogs(), p->FuncLogs());
  EXPECT_EQ(*with->FuncLogs(), *p->FuncLogs());
  EXPECT_TRUE(without->TxList()->empty());
  EXPECT_TRUE(without->FuncLogs()->empty());
  EXPECT_EQ(without->BlockHeight(), 3u);
  // A copy carries no caching database and is never committed.
  EXPECT_FALSE(with->Commit().ok());
}

// ---------------------------------------------------------------- crash

// A contract database over a table of the storage package, so that every
// store write of a commit is a kill point.
class procStorageKV final : public evm::ethdb::KeyValueStore {
 public:
  explicit procStorageKV(std::shared_ptr<util::storage::IDataStorage> s) : s_(std::move(s)) {}

  class procBatch final : public evm::ethdb::Batch {
   public:
    explicit procBatch(std::unique_ptr<util::storage::IBatch> b) : b_(std::move(b)) {}
    Error Put(evm::ethdb::ByteView k, evm::ethdb::ByteView v) override {
      // Each operation is kept here as well as in the storage batch, because Replay needs the keys
      // and values again; both must receive the same operations in the same order.
      ops_.push_back({{k.begin(), k.end()}, {v.begin(), v.end()}, false});
      // Only value bytes count: a lookup entry of a 33-byte key and a 1-byte value adds 1, and a
      // delete adds nothing.
      size_ += static_cast<int>(v.size());
      return b_->Put(k, v);
    }
    Error Delete(evm::ethdb::ByteView k) override {
      ops_.push_back({{k.begin(), k.end()}, {}, true});
      return b_->Delete(k);
    }
    Error Replay(evm::ethdb::KeyValueWriter& w) override {
      // Replays in the order of the calls, so a later put or delete of the same key wins, and
      // stops at the first error with the earlier operations already passed on.
      for (const auto& o : ops_)
        if (Error e = o.del ? w.Delete(o.key) : w.Put(o.key, o.value)) return e;
      return {};
    }
    // Clears the kept list together with the storage batch. Write leaves the list alone, so a
    // batch used again without Reset would still replay its old operations.
    void Reset() override {
      ops_.clear();
      size_ = 0;
      b_->Reset();
    }
    int ValueSize() override { return size_; }
    Error Write() override { return b_->Write(); }

   private:
    struct op {
      std::vector<uint8_t> key, value;
      bool del;
    };
    std::unique_ptr<util::storage::IBatch> b_;
    std::vector<op> ops_;
    int size_ = 0;
  };

  class procIter final : public evm::ethdb::Iterator {
   public:
    // The entries are copied when the iterator is made, so later writes to the store do not appear
    // in a running iteration.
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> items;
    // One past the current entry, 0 before the first Next. Key and Value are valid only after Next
    // returned true, since they read items[pos - 1].
    size_t pos = 0;
    bool started = false;
    qc::Error Error() override { return {}; }
    evm::ethdb::ByteView Key() override { return items[pos - 1].first; }
    evm::ethdb::ByteView Value() override { return items[pos - 1].second; }
    // With two entries pos becomes 1 and 2 with true, then 3 with false; an empty list gives false
    // at once.
    bool Next() override { return ++pos <= items.size(); }
    void Release() override { items.clear(); }
  };

  // Any failed read is reported as absent, so this never returns an error of its own.
  Result<bool> Has(evm::ethdb::ByteView k) override { return s_->Read(k).ok(); }
  Result<evm::ethdb::Bytes> Get(evm::ethdb::ByteView k) override {
    auto r = s_->Read(k);
    if (!r.ok()) return r.error();
    return evm::ethdb::Bytes(r->begin(), r->end());
  }
  Error Put(evm::ethdb::ByteView k, evm::ethdb::ByteView v) override { return s_->Write(k, v); }
  Error Delete(evm::ethdb::ByteView k) override { return s_->Del(k); }
  std::unique_ptr<evm::ethdb::Iterator> NewIterator(evm::ethdb::ByteView prefix,
                                                    evm::ethdb::ByteView start) override {
    auto it = std::make_unique<procIter>();
    // The first key wanted is prefix and start joined: the start is relative to the prefix, not a
    // full key.
    std::vector<uint8_t> from(prefix.begin(), prefix.end());
    from.insert(from.end(), start.begin(), start.end());
    s_->ScanPrefix(prefix, [&](types::ByteView k, types::ByteView v) {
      // The scan covers the whole prefix, so keys below the starting point are passed over here;
      // the empty error lets the scan go on.
      if (std::lexicographical_compare(k.begin(), k.end(), from.begin(), from.end())) return Error();
      it->items.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end()));
      return Error();
    });
    return it;
  }
  Error Close() override {
    s_->Close();
    return {};
  }
  Error Compact(evm::ethdb::ByteView, evm::ethdb::ByteView) override { return {}; }
  std::unique_ptr<evm::ethdb::Batch> NewBatch() override { return std::make_unique<procBatch>(s_->NewBatch()); }
  std::unique_ptr<evm::ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
  Result<std::shared_ptr<evm::ethdb::Snapshot>> NewSnapshot() override { return Error::Text("no snapshots"); }
  Result<std::string> Stat(const std::string&) override { return std::string(); }

 private:
  std::shared_ptr<util::storage::IDataStorage> s_;
};

std::string contractDbFolder(const std::string& folder) { return folder + "/contract_db"; }

// Block 0 credits EAddr(1); block 1 holds two transactions with logs and
// function logs and credits EAddr(2).
Result<std::shared_ptr<vmtypes::Block>> commitCrashBlock(ContractDB& cdb, const vmtypes::Block* prev) {
  // Without a previous block this makes block 0 and returns it, so one function serves the
  // preparation of a folder as well as the write under test.
  if (!prev) {
    auto b0 = cdb.Genesis(nullptr, 100);
    if (!b0) return Error::Text("block 0 not committed");
    return b0;
  }
  auto p = cdb.OpenAfter(nullptr, *prev);
  if (!p) return Error::Text("state not opened");
  for (uint8_t n = 1; n <= 2; ++n) {
    (void)p->InsertTx(CallTx(n));
    // EHash(n) is also the transaction hash of CallTx(n), which is why the checks look up the
    // entries of EHash(1) and EHash(2).
    p->StateDB().SetTxContext(EHash(n), n - 1);
    AddTestLog(p->StateDB(), n);
  }
  p->FuncLogs()->push_back({7, 7});
  p->StateDB().AddBalance(EAddr(2), BigInt(20));
  // A storage slot besides the balance gives the account a storage trie, so the commit has nodes
  // of more than one trie to write.
  p->StateDB().SetState(EAddr(2), EHash(9), EHash(10));
  return p->Commit();
}

// The two blocks as a clean run makes them.
std::pair<std::shared_ptr<vmtypes::Block>, std::shared_ptr<vmtypes::Block>> crashBlocks() {
  // Runs on a store of its own, so the expected hashes come from an undisturbed run. This relies
  // on the blocks being the same on each run; prepare checks it for block 0. A failure gives a
  // pair of null pointers.
  ContractDB cdb;
  auto b0 = commitCrashBlock(cdb, nullptr);
  if (!b0.ok()) return {};
  auto b1 = commitCrashBlock(cdb, b0->get());
  if (!b1.ok()) return {};
  return {*b0, *b1};
}

std::unique_ptr<ContractDB> openContractDb(const std::string& folder, const util::storage::StorageFactory& f) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto s = f();
  // An error is true here, so a database that cannot be opened gives a null pointer, which the
  // callers test.
  if (s->Open(contractDbFolder(folder), 1)) return nullptr;
  return std::make_unique<ContractDB>(std::make_shared<procStorageKV>(std::move(s)));
}

// Registered while the program's globals are initialised, before any test runs, under the name
// that ForEachKillPoint is given below.
const bool kCrashWriter = lt::RegisterCrashWriter(
    "contract-block-commit", [](const std::string& folder, const util::storage::StorageFactory& f) {
      // Block 0 is already in the folder; it is made again in memory only to have the block object
      // from which the next state is opened.
      auto blocks = crashBlocks();
      auto cdb = openContractDb(folder, f);
      if (!cdb || !blocks.first) return;
      (void)commitCrashBlock(*cdb, blocks.first.get());
      (void)cdb->mdb->Close();
    });

TEST(StateProcCrash, ReopensAtTheLastCommittedBlock) {
  ASSERT_TRUE(kCrashWriter);
  // Named, not bound: the checks below are lambdas that use them.
  const auto blocks = crashBlocks();
  const std::shared_ptr<vmtypes::Block> b0 = blocks.first, b1 = blocks.second;
  ASSERT_TRUE(b0 && b1);
  // Runs without kill points and leaves block 0 complete and the store closed, so the writer adds
  // nothing but block 1.
  auto prepare = [&](const std::string& folder) {
    auto cdb = openContractDb(folder, lt::Ldb());
    ASSERT_TRUE(cdb);
    auto r = commitCrashBlock(*cdb, nullptr);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ((*r)->GetHash(), b0->GetHash());
    (void)cdb->mdb->Close();
  };
  auto check = [&](const std::string& folder) {
    auto cdb = openContractDb(folder, lt::Ldb());
    if (!cdb) return lt::CrashState::Mixed;
    auto balanceAt = [&](const EvmHash& root, uint8_t n) { return cdb->BalanceAt(root, EAddr(n)); };
    // Mixed unless one of the two complete pictures below is matched, so a partly stored block
    // cannot pass as either.
    lt::CrashState s = lt::CrashState::Mixed;
    auto h1 = GetBlockHeader(*cdb->mdb, b1->GetHash());
    // Needs both lookup entries. One without the other makes this false, and with the header
    // present the state then stays Mixed.
    const bool lookups = cdb->mdb->Get(lookupKey(EHash(1))).ok() && cdb->mdb->Get(lookupKey(EHash(2))).ok();
    if (h1.ok()) {
      // Every record of block 1 and its state are there.
      const bool records = unpackBlockBody(*cdb->mdb, h1->TxHash).ok() &&
                           unpackBlockReceipts(*cdb->mdb, h1->ReceiptHash).ok() &&
                           unpackBlockFuncLogs(*cdb->mdb, h1->FuncLogHash).ok();
      // The header alone is not enough: both balances must also be readable from its root, 20 for
      // account 2 and 100 for account 1. This holds only if the trie nodes were stored before the
      // batch with the header.
      if (records && lookups && balanceAt(h1->Root, 2) == BigInt(20) && balanceAt(h1->Root, 1) == BigInt(100))
        s = lt::CrashState::After;
    } else if (GetBlockHeader(*cdb->mdb, b0->GetHash()).ok() && !cdb->mdb->Get(lookupKey(EHash(1))).ok() &&
               balanceAt(b0->Root(), 1) == BigInt(100)) {
      // Block 0 is the last block, complete; the next commit starts there.
      s = lt::CrashState::Before;
    }
    (void)cdb->mdb->Close();
    return s;
  };
  lt::KillPointReport rep = lt::ForEachKillPoint("contract-block-commit", prepare, check);
  // More than one write, as the trie nodes go out apart from the record batch. A stop between them
  // leaves nodes that no stored header names, which counts as Before.
  EXPECT_GT(rep.writes, 1);
  // Both outcomes must occur, or the kill points would have missed one side of the write that
  // makes the block visible.
  EXPECT_GT(rep.before, 0);
  EXPECT_GT(rep.after, 0);
}

// A block of many logs beside the state's trie nodes on a real store, after
// a compaction and a restart: the store closes a data block only after the
// entry that passes its block size, so the nodes whose keys sort just before
// a large record would share its block, which is larger than a shard of the
// block cache (never kept) and would be read again whole at each read of
// one of them. No read of a trie node or other small record reads more than
// a small block from the tables once the store is warm, and the logs read
// back whole.
TEST(StateProcCommitOnDisk, NoSmallRecordReadReadsTheBlocksLogs) {
  lt::TempDir dir;
  const std::string folder = dir.Sub("contract_db");
  proctest::BigBlockShape shape;
  auto block = proctest::WriteBigBlock(folder, shape);
  ASSERT_TRUE(block.ok()) << block.error().text();
  // 50 MiB in 16 parts is 3,276,800 bytes. A smaller record could be kept in the cache, and the
  // measurement below would pass without showing anything.
  ASSERT_GT(block->recordBytes, size_t{50 << 20} / 16) << "the record fits in a shard of the block cache";

  proctest::TableReadCounter disk;
  auto store = proctest::OpenEngineStore(folder, disk);
  ASSERT_TRUE(store.ok()) << store.error().text();
  ContractDB cdb(*store);
  std::vector<std::vector<uint8_t>> small;
  {
    auto it = cdb.mdb->NewIterator({}, {});
    while (it->Next())
      if (it->Value().size() <= 4096) small.emplace_back(it->Key().begin(), it->Key().end());
    ASSERT_FALSE(it->Error());
  }
  // More small records than accounts are expected, so the measured set surely includes the state's
  // trie and not just a few block records.
  ASSERT_GT(small.size(), size_t{shape.accounts});
  // Every table open and every block the cache keeps read once.
  for (const auto& k : small) ASSERT_TRUE(cdb.mdb->Get(k).ok());
  uint64_t most = 0;
  std::vector<uint8_t> worst;
  for (const auto& k : small) {
    // The counter only grows, so the cost of a single read is the difference around it; the first
    // pass has already paid for opening the tables.
    const uint64_t before = disk.Read();
    ASSERT_TRUE(cdb.mdb->Get(k).ok());
    if (disk.Read() - before > most) {
      most = disk.Read() - before;
      worst = k;
    }
  }
  EXPECT_LE(most, 2 * acessdb::recordPieceBytes)
      << "a read of the small record " << util::strfmt::Sprintf("%x", worst) << " read " << most
      << " bytes of the tables (the block's logs: " << block->recordBytes << " bytes)";

  // The accounts as a view reads them, through the trie from the root.
  most = 0;
  for (uint32_t i = 0; i < shape.accounts; ++i) {
    // A fresh state for each account, so no account object of an earlier round answers the
    // question. The counter is read after opening, so only the walk done by Exist is measured.
    auto st = evm::core::state::StateDB::New(block->root, cdb.db, nullptr);
    ASSERT_TRUE(st.ok());
    const uint64_t before = disk.Read();
    ASSERT_TRUE((*st)->Exist(proctest::BigBlockAccount(i))) << i;
    most = std::max(most, disk.Read() - before);
  }
  EXPECT_LE(most, 2 * acessdb::recordPieceBytes) << "bytes of the tables read for one account";

  auto logs = unpackBlockReceipts(*cdb.mdb, block->receiptHash);
  ASSERT_TRUE(logs.ok()) << logs.error().text();
  // The full count shows that nothing of the large record is lost on the way back, whatever way it
  // is laid out in the store.
  ASSERT_EQ(logs->size(), block->logs);
  EXPECT_EQ((*logs)[5]->Address_, proctest::BigBlockAccount(5));
  EXPECT_EQ((*logs)[5]->Data.size(), shape.dataBytes);
  (void)cdb.mdb->Close();
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec
