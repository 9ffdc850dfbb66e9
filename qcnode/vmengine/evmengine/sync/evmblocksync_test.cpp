// Contract block sync: the request and reply records, the answerer's plan
// and packing, and the requester's checks, re-execution, storing and
// installing, driven over a fake engine whose "network" answers from a
// second contract chain.
#include "vmengine/evmengine/sync/evmblocksync.h"

#include <gtest/gtest.h>

#include <thread>

#include "ledger/store/testsupport_test.h"
#include "vmengine/evmengine/acessdb/blocks_test.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/sync/evmblocksync_test.h"
#include "vmengine/evmengine/exec/evmproc.h"
#include "vmengine/evmengine/vmchain/storagedb_test.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
using namespace blocksynctest;

// ---------------------------------------------------------------- records

TEST(BlockSyncRecords, RequestIsItsFixedWidthsAndReadsBack) {
  msgRequestSyncBlock q;
  // The marks sit on field borders: the last byte of beginHash is at offset 64 and the first of
  // lastHash at offset 65, so a field read one byte off would come back different.
  q.senderVKey[0] = 0x02;
  q.beginHash[31] = 7;
  q.lastHash[0] = 9;
  q.blockCount = 0x01020304;
  q.beginHeight = 0x0102030405060708;
  q.debug_requester[23] = 5;
  types::Buffer buf;
  ASSERT_FALSE(q.Marshal(buf));
  ASSERT_EQ(buf.Len(), 133u);
  // The three fields before the count take 33 + 32 + 32 = 97 bytes. A little-endian writer would
  // leave 0x04 at this offset.
  EXPECT_EQ(buf.Data()[33 + 32 + 32], 0x01);  // big-endian count
  msgRequestSyncBlock back;
  types::BytesReader r(buf.View());
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.beginHash, q.beginHash);
  EXPECT_EQ(back.lastHash, q.lastHash);
  EXPECT_EQ(back.blockCount, q.blockCount);
  EXPECT_EQ(back.beginHeight, q.beginHeight);
  EXPECT_EQ(back.debug_requester, q.debug_requester);
}

// Writes a reply of two blocks and reads it back, then edits the valid bytes so that the count and
// the lists disagree. The reader and the writer must both refuse such a mismatch.
TEST(BlockSyncRecords, ReplyRefusesCountsItsBytesCannotHold) {
  msgReplyRequestSyncBlock a;
  a.blockCount = 2;
  a.startHeight = 4;
  a.needTrieSync = true;
  // All five lists hold two entries to match blockCount, and some entries are empty: an empty
  // entry still counts, so that index i means the same block in every list.
  a.blockHashs = {types::Bytes(32, 1), types::Bytes(32, 2)};
  a.blockHeaders = {types::Bytes{1, 2}, types::Bytes{3}};
  a.transactions = {types::Bytes{}, types::Bytes{9}};
  a.receipts = {types::Bytes{}, types::Bytes{}};
  a.funcLogs = {types::Bytes{7}, types::Bytes{}};
  types::Buffer buf;
  ASSERT_FALSE(a.Marshal(buf));
  {
    msgReplyRequestSyncBlock b;
    types::BytesReader r(buf.View());
    ASSERT_FALSE(b.Unmarshal(r));
    EXPECT_EQ(b.blockCount, 2u);
    EXPECT_TRUE(b.needTrieSync);
    EXPECT_EQ(b.blockHeaders, a.blockHeaders);
    EXPECT_EQ(b.transactions, a.transactions);
    EXPECT_EQ(b.funcLogs, a.funcLogs);
  }
  // A count far above what the lists hold, and a cut reply, are refused
  // without allocating for the count.
  const struct {
    const char* name;
    std::function<void(types::Bytes&)> edit;
  } cases[] = {
      {"huge count", [](types::Bytes& b) { b[0] = b[1] = b[2] = b[3] = 0xFF; }},
      {"one more", [](types::Bytes& b) { b[3] = 3; }},
      {"cut", [](types::Bytes& b) { b.resize(b.size() - 3); }},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy of the valid encoding. The count is big-endian in the first
    // four bytes, so setting byte 3 turns 2 into 3 while the lists still hold two entries each.
    types::Bytes bytes = buf.Data();
    c.edit(bytes);
    msgReplyRequestSyncBlock b;
    types::BytesReader r(bytes);
    // An Error tests true when it is set, so this expects a refusal; the ASSERT_FALSE calls
    // elsewhere expect success.
    EXPECT_TRUE(b.Unmarshal(r)) << c.name;
  }
  // Lists of another length than the count are not written.
  a.receipts.pop_back();
  types::Buffer refused;
  EXPECT_TRUE(a.Marshal(refused));
}

// ---------------------------------------------------------------- serving

TEST(BlockSyncServe, PlansTheBlocksAChainCanServe) {
  DBPtr db = memDB();
  auto chain = vmchain::NewContractChain(db).value();
  // Heights 0 to 70 are built so that bs[i] is the block at height i and the chain passes
  // syncBlockTrieHeight (64).
  auto bs = buildChain(*db, *chain, 0, 70);
  auto late = vmchain::NewContractChain(db).value();  // starts at height 3
  for (uint64_t i = 3; i <= 10; ++i) ASSERT_TRUE(late->InsertBlock(bs[i]).ok());
  // A negative begin leaves beginHash all zero, which asks for the chain from height 0. Otherwise
  // begin and last are heights, turned into hashes here.
  auto req = [&](int begin, uint64_t last, uint32_t count, uint64_t beginHeight = 0) {
    msgRequestSyncBlock q;
    if (begin >= 0) q.beginHash = dig(bs[static_cast<size_t>(begin)]->GetHash());
    q.lastHash = dig(bs[last]->GetHash());
    q.blockCount = count;
    q.beginHeight = beginHeight;
    return q;
  };
  // The begin block is not counted, as the requester has it: begin 5 and last 9 give the 4 blocks
  // 6 to 9. From zero, height 0 counts too, so last 10 gives 11. At last 64 the plan falls to one
  // block with the trie flag.
  const struct {
    const char* name;
    const VmContractChain* chain;
    msgRequestSyncBlock q;
    bool served;
    uint32_t count;
    bool trie;
  } cases[] = {
      {"from zero below 64", chain.get(), req(-1, 10, 0), true, 11, false},
      {"from zero at 64", chain.get(), req(-1, 64, 0), true, 1, true},
      {"from zero with a begin height", chain.get(), req(-1, 10, 0, 3), false, 0, false},
      {"from zero, chain not from zero", late.get(), req(-1, 10, 0), false, 0, false},
      {"begin known, answerer counts", chain.get(), req(5, 9, 0), true, 4, false},
      {"begin known, count asked", chain.get(), req(5, 9, 2), true, 2, false},
      {"begin is last", chain.get(), req(9, 9, 0), true, 0, false},
      {"begin above last", chain.get(), req(9, 5, 0), false, 0, false},
      {"begin unknown", late.get(), req(1, 9, 0), false, 0, false},
  };
  for (const auto& c : cases) {
    auto p = planSyncBlocks(*c.chain, c.q);
    // A declined request has no plan, so its count and flag columns are placeholders, and the loop
    // moves on before comparing them.
    ASSERT_EQ(p.has_value(), c.served) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->count, c.count) << c.name;
    EXPECT_EQ(p->needTrieSync, c.trie) << c.name;
  }
  msgRequestSyncBlock unknown = req(-1, 10, 0);
  // One flipped bit makes a hash that no block of the chain has, so the last block is unknown and
  // the request is declined.
  unknown.lastHash[0] ^= 1;
  EXPECT_FALSE(planSyncBlocks(*chain, unknown));
}

TEST(BlockSyncServe, PacksStoredRecordsNewestFirst) {
  DBPtr db = memDB();
  auto chain = vmchain::NewContractChain(db).value();
  auto bs = buildChain(*db, *chain, 0, 10);
  auto reply = packSyncBlocks(*chain, *db, bs[10]->GetHash(), 11);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_EQ(reply->blockCount, 11u);
  EXPECT_EQ(reply->startHeight, 0u);
  for (size_t i = 0; i < 11; ++i) {
    // Entry 0 is the newest block: i = 0 is compared with height 10 and i = 10 with height 0.
    const BlockPtr& b = bs[10 - i];
    EXPECT_EQ(evm::common::BytesToHash(reply->blockHashs[i]), b->GetHash());
    // The packed header must be byte for byte what the database holds under the block hash,
    // because the requester hashes these bytes again.
    EXPECT_EQ(*db->Get(std::span<const uint8_t>(b->GetHash())), reply->blockHeaders[i]);
    // Even heights hold no transactions: their entries are empty.
    EXPECT_EQ(reply->transactions[i].empty(), b->NumberU64() % 2 == 0);
    EXPECT_EQ(reply->funcLogs[i].empty(), b->NumberU64() % 2 == 0);
  }
  // A count of 0 still yields the last block.
  auto one = packSyncBlocks(*chain, *db, bs[4]->GetHash(), 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->blockCount, 1u);
  EXPECT_EQ(one->startHeight, 4u);
  // A record missing from the database fails the packing.
  ASSERT_FALSE(db->Delete(std::span<const uint8_t>(bs[3]->TxHash())));
  // Three blocks down from height 4 are 4, 3 and 2. Height 3 is odd, so it names a transaction
  // list, and that is the record just deleted; the answer fails as a whole instead of leaving a
  // gap.
  EXPECT_FALSE(packSyncBlocks(*chain, *db, bs[4]->GetHash(), 3).ok());
}

// A record of more than a piece is stored in pieces across the batch's
// writes and reads back whole only once its head is written.
TEST(BlockSyncServe, ALargeReceivedRecordIsStoredInPiecesAcrossTheBatchsWrites) {
  auto db = evm::rawdb::NewMemoryDatabase();
  // The size is no multiple of recordPieceBytes, so the last piece is a short one of 3 bytes.
  types::Bytes value(7 * acessdb::recordPieceBytes + 3);
  // i * 131 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern every 512 bytes, which
  // makes a misplaced piece more likely to show in the final comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  SyncHash key{};
  key.fill(0x5a);
  auto batch = db->NewBatch();
  ASSERT_FALSE(batchPut(*batch, key, value));
  EXPECT_GT(batch->ValueSize(), 0) << "the last piece and the head wait in the batch";
  EXPECT_FALSE(acessdb::GetRecord(*db, std::span<const uint8_t>(key)).ok()) << "no head written yet";
  ASSERT_FALSE(batch->Write());
  auto back = acessdb::GetRecord(*db, std::span<const uint8_t>(key));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, value);
  // The empty prefix and start walk the whole database, so the head is held to the size limit
  // along with the pieces.
  auto it = db->NewIterator({}, {});
  while (it->Next()) EXPECT_LE(it->Value().size(), acessdb::recordPieceBytes);
}

// ---------------------------------------------------------------- requesting

TEST(BlockSyncRequest, FromZeroBelow64ReexecutesStoresAndInstalls) {
  syncRig rig(10);
  // The missing heights run from 10 down to 0 and no present block is set, so the request has to
  // start from height 0.
  rig.miss(10, 0);
  ASSERT_FALSE(rig.start(10));
  ASSERT_TRUE(rig.host.sent);
  EXPECT_EQ(rig.host.sent->beginHash, types::Digest{});
  rig.host.deliver();
  EXPECT_TRUE(rig.reports.empty());  // reports wait for the timer's run
  rig.run();
  ASSERT_EQ(rig.reports, std::vector<bool>{true});
  ASSERT_EQ(rig.host.chain->GetChainArray().size(), 11u);
  EXPECT_EQ(rig.host.chain->GetLastBlock()->GetHash(), rig.served[10]->GetHash());
  ASSERT_TRUE(rig.host.tip);
  EXPECT_EQ(rig.host.tip->first, rig.served[10]->GetHash());
  EXPECT_EQ(rig.host.tip->second, 10u);
  for (const auto& b : rig.served) {
    EXPECT_TRUE(stored(*rig.host.db, b->GetHash()));
    // An all-zero hash means the block names no such record, so there is nothing to find in the
    // database.
    if (b->TxHash() != SyncHash{}) {
      EXPECT_TRUE(stored(*rig.host.db, b->TxHash()));
    }
    if (b->FuncLogHash() != SyncHash{}) {
      EXPECT_TRUE(stored(*rig.host.db, b->FuncLogHash()));
    }
  }
  // A late expiry of the same query adds no second report.
  rig.host.onExpire();
  // The deadline timer was armed at the start and is not taken back by success. When it fires late
  // it must find the request already over.
  for (auto& t : rig.host.timers) t();
  rig.run();
  EXPECT_EQ(rig.reports.size(), 1u);
}

TEST(BlockSyncRequest, FromAPresentBlockMergesAfterIt) {
  syncRig rig(8);
  // The requester begins with blocks 0 to 5 in its database and chain, so only 6 to 8 are missing.
  rig.holdUpTo(5);
  rig.miss(8, 6);
  rig.host.present = dig(rig.served[5]->GetHash());
  ASSERT_FALSE(rig.start(8));
  // The count is the distance from the present block to the wanted one, 8 - 5 = 3.
  EXPECT_EQ(rig.host.sent->blockCount, 3u);
  rig.host.deliver();
  rig.run();
  ASSERT_EQ(rig.reports, std::vector<bool>{true});
  // The bottom stays at 0 while the top moves to 8: the received blocks were joined to the old
  // chain and did not take its place.
  EXPECT_EQ(rig.host.chain->GetHeightBottom(), 0u);
  EXPECT_EQ(rig.host.chain->GetHeightTop(), 8u);
  EXPECT_EQ(rig.host.chain->CurrentBlock()->GetHash(), rig.served[8]->GetHash());
}

// The reply a forger would send: blocks from..to of another chain standing
// on `parent`, the newest `count` of them.
msgReplyRequestSyncBlock otherBlocks(const SyncHash& parent, uint64_t from, uint64_t to, uint64_t salt,
                                     uint32_t count) {
  // The other chain lives in its own memory database, so none of its records can reach the
  // requester except through the reply. The salt makes its blocks differ from the served ones at
  // the same heights.
  DBPtr db = memDB();
  auto other = vmchain::NewContractChain(db).value();
  auto bs = buildChain(*db, *other, from, to, parent, salt);
  auto forged = packSyncBlocks(*other, *db, bs.back()->GetHash(), count);
  // GoogleTest's ASSERT macros return without a value and cannot be used in a function with a
  // result. A failed packing is therefore recorded here and an empty reply returned.
  EXPECT_TRUE(forged.ok());
  return forged.ok() ? *forged : msgReplyRequestSyncBlock{};
}

// Block 5 is held and block 7 wanted, so the honest reply has block 7 at index 0 and block 6 at
// index 1. Each case spoils one thing in it and names the error expected; afterwards the chain,
// the tip and the database must be unchanged.
TEST(BlockSyncRequest, RefusedRepliesLeaveTheEngineAsItWas) {
  const struct {
    const char* name;
    std::function<void(syncRig&, msgReplyRequestSyncBlock&)> tamper;
    const char* error;
  } cases[] = {
      {"header bytes", [](syncRig&, msgReplyRequestSyncBlock& r) { r.blockHeaders[1].back() ^= 1; }, "BlockHash Error"},
      {"emptied transactions",
       [](syncRig&, msgReplyRequestSyncBlock& r) { r.transactions[0].clear(); },  // block 7 has transactions
       "Batch value is nil"},
      {"other transactions",
       [](syncRig&, msgReplyRequestSyncBlock& r) { r.transactions[0].push_back(0xC0); }, "TxHash Error"},
      {"forged chain on another history",
       [](syncRig& rig, msgReplyRequestSyncBlock& r) {
         // Blocks 6 and 7 rebuilt on another block 5: whole, but not ours.
         r = otherBlocks(rig.served[4]->GetHash(), 5, 7, 50, 2);
       },
       "Block not found"},
      {"broken parent link",
       [](syncRig& rig, msgReplyRequestSyncBlock& r) {
         // The middle block swapped for another block of its height.
         const msgReplyRequestSyncBlock forged = otherBlocks(rig.served[5]->GetHash(), 6, 6, 70, 1);
         // Only hash and header are swapped. Height 6 is even and has no transactions, so its
         // empty transaction entry still fits. The swapped header matches its listed hash, and the
         // reply fails only because block 7 names the real block 6 as parent.
         r.blockHashs[1] = forged.blockHashs[0];
         r.blockHeaders[1] = forged.blockHeaders[0];
       },
       "ParentHash Error"},
      {"not on the begin block",
       [](syncRig&, msgReplyRequestSyncBlock& r) {
         // The last entry is the oldest block, 6. Dropping it from all five lists leaves a
         // well-formed reply of block 7 alone, whose parent is not the begin block 5.
         for (auto* l : {&r.blockHashs, &r.blockHeaders, &r.transactions, &r.receipts, &r.funcLogs}) l->pop_back();
         r.blockCount = 1;
       },
       "BeginHash Error"},
      {"trie flag on a request from a block", [](syncRig&, msgReplyRequestSyncBlock& r) { r.needTrieSync = true; },
       "needTrieSync Error"},
      {"no blocks",
       [](syncRig&, msgReplyRequestSyncBlock& r) {
         r = msgReplyRequestSyncBlock{};
       },
       "Block not found"},
  };
  for (const auto& c : cases) {
    syncRig rig(8);
    rig.holdUpTo(5);
    rig.miss(7, 6);
    rig.host.present = dig(rig.served[5]->GetHash());
    // The host's hook takes only the reply, so this wrapper adds the rig, which some cases need
    // for the hashes of the served blocks.
    rig.host.tamper = [&](msgReplyRequestSyncBlock& r) { c.tamper(rig, r); };
    // The raw pointer is kept so that the check below notices a swapped chain object, even one
    // with the same blocks.
    VmContractChain* before = rig.host.chain.get();
    ASSERT_FALSE(rig.start(7)) << c.name;
    rig.host.deliver();
    rig.run();
    EXPECT_EQ(rig.reports, std::vector<bool>{false}) << c.name;
    EXPECT_NE(rig.sync.LastError().text().find(c.error), std::string::npos)
        << c.name << ": " << rig.sync.LastError().text();
    EXPECT_EQ(rig.host.chain.get(), before) << c.name;
    EXPECT_EQ(rig.host.chain->GetHeightTop(), 5u) << c.name;
    EXPECT_FALSE(rig.host.tip) << c.name;
    // Neither new header may be in the database, so a reply has to pass its checks before its
    // headers are stored.
    EXPECT_FALSE(stored(*rig.host.db, rig.served[7]->GetHash())) << c.name;
    EXPECT_FALSE(stored(*rig.host.db, rig.served[6]->GetHash())) << c.name;
  }
}

TEST(BlockSyncRequest, AMergeThatCannotBeMadeKeepsTheEngineChain) {
  syncRig rig(8);
  rig.holdUpTo(5);
  // The engine's chain in memory ends at 3; block 5 is present in the
  // database only, so the received blocks cannot follow it in the chain.
  auto shorter = vmchain::NewContractChain(rig.host.db).value();
  for (uint64_t i = 0; i <= 3; ++i) ASSERT_TRUE(shorter->InsertBlock(rig.served[i]).ok());
  rig.host.chain = std::move(shorter);
  rig.miss(8, 6);
  // The request starts at block 5 and blocks 6 to 8 pass the reply checks, but the chain in memory
  // ends at 3. Heights 4 and 5 would be a gap, so the merge has to fail.
  rig.host.present = dig(rig.served[5]->GetHash());
  ASSERT_FALSE(rig.start(8));
  rig.host.deliver();
  rig.run();
  EXPECT_EQ(rig.reports, std::vector<bool>{false});
  EXPECT_NE(rig.sync.LastError().text().find("MergeChain"), std::string::npos);
  EXPECT_EQ(rig.host.chain->GetHeightTop(), 3u);
  EXPECT_EQ(rig.host.chain->GetChainArray().size(), 4u);
  EXPECT_FALSE(rig.host.tip);
}

TEST(BlockSyncRequest, RefusesAWantedHashThatIsNotTheNewestMissing) {
  syncRig rig(4);
  // The newest missing height is 3 while the test asks for 4, so the two hashes differ and nothing
  // is sent.
  rig.miss(3, 0);
  EXPECT_EQ(rig.start(4).text(), "SyncStateBlock MissingHash Compare Error");
  // With no missing hash there is nothing to compare the wanted one with, and the start must fail
  // as well.
  rig.host.missing.clear();
  EXPECT_TRUE(rig.start(4));
  EXPECT_FALSE(rig.host.sent);
  // An error returned by the start is the whole report. Running the queue shows that done was not
  // queued besides.
  rig.run();
  EXPECT_TRUE(rig.reports.empty());
}

TEST(BlockSyncRequest, NobodyAnsweringEndsByTheDeadlineOnce) {
  for (const bool byExpiry : {false, true}) {
    syncRig rig(4);
    rig.miss(4, 0);
    ASSERT_FALSE(rig.start(4));
    // Starting a request arms one timer, its deadline. The loop below fires it by hand, so the
    // test does not wait.
    ASSERT_EQ(rig.host.timers.size(), 1u);
    if (byExpiry) rig.host.onExpire();
    for (auto& t : rig.host.timers) t();
    // Both orders are covered: without byExpiry the deadline ends the request and this expiry
    // comes late; with it, the expiry came first and the timer was late. Either way one failure is
    // reported.
    rig.host.onExpire();
    rig.run();
    EXPECT_EQ(rig.reports, std::vector<bool>{false});
    EXPECT_FALSE(rig.sync.Running());
    // An answer after the end changes nothing.
    rig.host.deliver();
    rig.run();
    EXPECT_EQ(rig.reports.size(), 1u);
    EXPECT_TRUE(rig.host.chain->GetChainArray().empty());
    EXPECT_FALSE(stored(*rig.host.db, rig.served[4]->GetHash()));
  }
}

// ---------------------------------------------------------------- trie mode

// A trie sync that records its start and reports when told.
struct fakeTrieSync {
  std::optional<SyncHash> root;
  int64_t deadline = 0;
  // The callback is kept instead of being called, so that a test chooses when the sync ends, with
  // which result and on which thread.
  std::function<void(bool)> outcome;
  int cancelled = 0;
  // The returned functions hold this, so the fake must stay alive for as long as a sync can be
  // started or cancelled through them.
  TrieSyncStarter starter() {
    return [this](const SyncHash&, const SyncHash& r, int64_t d, std::function<void(bool)> o) -> Result<TrieSyncHandle> {
      root = r;
      deadline = d;
      outcome = std::move(o);
      // Cancelling is only counted and does not call the outcome. The block sync must therefore
      // report its own end without waiting for the trie sync.
      return TrieSyncHandle{[this] { ++cancelled; }};
    };
  }
};

TEST(BlockSyncRequest, FromZeroAt64SyncsTheTrieAndInstallsTheWantedBlockAlone) {
  for (const bool extraBlocks : {false, true}) {
    syncRig rig(70);
    fakeTrieSync trie;
    rig.sync.SetTrieSync(trie.starter());
    // Heights 64 down to 1 are 64 hashes, as many as syncBlockMissingLimit allows. No present
    // block is set, so the request starts from height 0, and its last height of 64 selects trie
    // mode.
    rig.miss(64, 1);
    if (extraBlocks) {
      // A reply that brings more than the wanted block: only that is taken.
      rig.host.tamper = [&](msgReplyRequestSyncBlock& r) {
        auto more = packSyncBlocks(*rig.server, *rig.serverDB, rig.served[64]->GetHash(), 5);
        ASSERT_TRUE(more.ok());
        r = *more;
        // packSyncBlocks leaves the flag unset, so it is set here; without it the five blocks, 64
        // down to 60, would not be taken in trie mode.
        r.needTrieSync = true;
      };
    }
    ASSERT_FALSE(rig.start(64));
    rig.host.deliver();
    // The trie sync starts while the reply is being handled, before any run of the outcome queue.
    ASSERT_TRUE(trie.root);
    EXPECT_EQ(*trie.root, rig.served[64]->Root());
    EXPECT_GT(trie.deadline, 0);
    EXPECT_FALSE(stored(*rig.host.db, rig.served[64]->GetHash()));  // nothing before the state
    // The trie sync writes the root and reports from its own thread.
    ASSERT_FALSE(rig.host.db->Put(std::span<const uint8_t>(*trie.root), types::Bytes{0x80}));
    std::thread worker([&] { trie.outcome(true); });
    // Joining first means the outcome is already queued when the checks below look. That reports
    // is still empty shows that the worker thread ran none of the installing code.
    worker.join();
    EXPECT_TRUE(rig.reports.empty());
    rig.run();  // the trie outcome runs, and queues the report
    rig.run();
    ASSERT_EQ(rig.reports, std::vector<bool>{true});
    ASSERT_EQ(rig.host.chain->GetChainArray().size(), 1u);
    EXPECT_EQ(rig.host.chain->GetLastBlock()->GetHash(), rig.served[64]->GetHash());
    EXPECT_EQ(rig.host.tip->second, 64u);
    EXPECT_TRUE(stored(*rig.host.db, rig.served[64]->GetHash()));
    // Block 63 was in the longer reply too, but it was not executed and its state is not there, so
    // its header must not be stored.
    EXPECT_FALSE(stored(*rig.host.db, rig.served[63]->GetHash()));
    EXPECT_EQ(trie.cancelled, 0);
    EXPECT_EQ(rig.sync.TrieSyncsDone(), 1u);
    // The counter gives the size of the reply, not the number of blocks installed, which is one in
    // both rounds.
    EXPECT_EQ(rig.sync.LastTrieReplyBlocks(), extraBlocks ? 5u : 1u);
  }
}

TEST(BlockSyncRequest, ATrieSyncThatFailsStallsOrIsCancelledInstallsNothing) {
  enum endKind { failed, rootMissing, deadline, cancelled };
  for (const endKind k : {failed, rootMissing, deadline, cancelled}) {
    syncRig rig(70);
    fakeTrieSync trie;
    rig.sync.SetTrieSync(trie.starter());
    rig.miss(64, 1);
    ASSERT_FALSE(rig.start(64));
    rig.host.deliver();
    ASSERT_TRUE(trie.outcome);
    switch (k) {
      case failed: trie.outcome(false); break;
      // Success is reported although no root was written to the database. The block sync has to
      // look for the root itself and not rely on the flag alone.
      case rootMissing: trie.outcome(true); break;
      case deadline:
        for (auto& t : rig.host.timers) t();
        break;
      case cancelled: rig.sync.Cancel(); break;
    }
    // After an outcome, the first run handles it and queues the report, and the second delivers
    // the report. A deadline or a cancel queues its report directly, and the extra run does no
    // harm.
    rig.run();
    rig.run();
    // In these two cases the trie sync is still running when the request ends, so it must be
    // cancelled exactly once. In the other two it has already given its outcome.
    if (k == deadline || k == cancelled) {
      EXPECT_EQ(trie.cancelled, 1) << k;
      trie.outcome(true);  // the late outcome is dropped
      rig.run();
      rig.run();
    }
    EXPECT_EQ(rig.reports, std::vector<bool>{false}) << k;
    EXPECT_TRUE(rig.host.chain->GetChainArray().empty()) << k;
    EXPECT_FALSE(rig.host.tip) << k;
    EXPECT_FALSE(stored(*rig.host.db, rig.served[64]->GetHash())) << k;
    EXPECT_EQ(rig.sync.TrieSyncsDone(), 0u) << k;
  }
}

TEST(BlockSyncRequest, TrieModeWithoutATrieSyncFails) {
  syncRig rig(70);
  rig.miss(64, 1);
  ASSERT_FALSE(rig.start(64));
  rig.host.deliver();
  // One run is enough here: there is no trie outcome to handle first, so the failure report is
  // already waiting.
  rig.run();
  EXPECT_EQ(rig.reports, std::vector<bool>{false});
  EXPECT_TRUE(rig.host.chain->GetChainArray().empty());
}

TEST(SyncOutcomeQueue, AnOutcomeQueuedWhileOutcomesRunWaitsForTheNextRun) {
  SyncOutcomeQueue q;
  std::vector<int> ran;
  q.Push([&] {
    ran.push_back(1);
    q.Push([&] { ran.push_back(2); });  // would deadlock if run under the lock
  });
  // Run swaps the list out before running it. The inner Push lands in the new list, so only 1 has
  // run and one outcome is left over.
  q.Run();
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(q.Size(), 1u);
  q.Run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// ---------------------------------------------------------------- crash

// Kill-and-reopen of the install: the requester holds blocks 0..5 in a
// database of counted store writes and syncs 6..8. A reopened database holds
// the new blocks whole or not at all.
constexpr uint64_t crashTop = 8, crashHeld = 5;

// Leaves blocks 0 to 5 on disk as the state before the install. The install and the check build
// the same chain again in memory and compare hashes, so buildChain must give the same blocks for
// the same arguments.
void crashPrepare(const std::string& folder) {
  auto db = vmchain::testing::OpenStoreDB(folder, lt::Ldb());
  ASSERT_TRUE(db.ok()) << db.error().text();
  DBPtr server = memDB();
  auto chain = vmchain::NewContractChain(server).value();
  auto bs = buildChain(*server, *chain, 0, crashTop);
  for (uint64_t i = 0; i <= crashHeld; ++i) (void)storeBlock(**db, i, bs[i]->ParentHash());
  (void)(*db)->Close();
}

void crashInstall(const std::string& folder, const util::storage::StorageFactory& f) {
  syncRig rig(crashTop);
  auto db = vmchain::testing::OpenStoreDB(folder, f);
  ASSERT_TRUE(db.ok()) << db.error().text();
  // The rig's own database is replaced by one opened through the given factory, and the chain is
  // made again over it, so that the writes of the install go through the factory's storage.
  rig.host.db = *db;
  rig.host.chain = vmchain::NewContractChain(*db).value();
  for (uint64_t i = 0; i <= crashHeld; ++i) ASSERT_TRUE(rig.host.chain->InsertBlock(rig.served[i]).ok());
  rig.miss(crashTop, crashHeld + 1);
  rig.host.present = dig(rig.served[crashHeld]->GetHash());
  ASSERT_FALSE(rig.start(crashTop));
  rig.host.deliver();
  rig.run();
  ASSERT_EQ(rig.reports, std::vector<bool>{true}) << rig.sync.LastError().text();
  (void)(*db)->Close();
}

// The initialiser runs at program start, which registers the writer before a test begins. The name
// must equal the one given to ForEachKillPoint below.
[[maybe_unused]] const bool regInstall = lt::RegisterCrashWriter("evm-block-sync-install", crashInstall);

// Sorts a reopened database by what it holds: the old blocks must all be there, and the new ones
// either all or not at all. A folder that cannot be opened counts as Mixed.
lt::CrashState crashCheck(const std::string& folder) {
  auto opened = vmchain::testing::OpenStoreDB(folder, lt::Ldb());
  if (!opened.ok()) return lt::CrashState::Mixed;
  DBPtr db = *opened;
  DBPtr server = memDB();
  auto chain = vmchain::NewContractChain(server).value();
  auto bs = buildChain(*server, *chain, 0, crashTop);
  int held = 0, fresh = 0, parts = 0;
  for (uint64_t i = 0; i <= crashTop; ++i) {
    const bool has = stored(*db, bs[i]->GetHash());
    (i <= crashHeld ? held : fresh) += has;
    // Of the new heights 6, 7 and 8 only 7 is odd and has transactions, so parts is 1 when its
    // transaction list and function logs are both there.
    if (has && i > crashHeld && bs[i]->TxHash() != SyncHash{})
      parts += stored(*db, bs[i]->TxHash()) && stored(*db, bs[i]->FuncLogHash());
  }
  (void)db->Close();
  if (held != static_cast<int>(crashHeld + 1)) return lt::CrashState::Mixed;
  if (fresh == 0) return lt::CrashState::Before;
  // All 3 new headers and the records of block 7 must be there. One or two headers, or a block 7
  // without its records, fall through to Mixed.
  if (fresh == static_cast<int>(crashTop - crashHeld) && parts == 1) return lt::CrashState::After;
  return lt::CrashState::Mixed;
}

TEST(BlockSyncCrash, InstalledBlocksAreWholeOrAbsent) {
  auto rep = lt::ForEachKillPoint("evm-block-sync-install", crashPrepare, crashCheck);
  // Without at least one counted write there would be no kill point, and the test would prove
  // nothing.
  EXPECT_GE(rep.writes, 1);
  EXPECT_EQ(rep.killed, rep.writes);
  // Both ends must be seen: a kill that leaves the old state and one that leaves the whole new
  // state. Otherwise the check could pass without the install ever taking effect.
  EXPECT_GE(rep.before, 1);
  EXPECT_GE(rep.after, 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
