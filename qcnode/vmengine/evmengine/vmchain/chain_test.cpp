/*
 * Exercises the in-memory block chain over fresh memory databases: insertion, merging at a pivot,
 * searches, log lookup, the receipts cache and the decoding of stored headers and logs. Blocks
 * mostly come from run, which links them by parent hash; insertAll feeds them to a chain, and
 * heights reduces a result to plain numbers for comparison. Many checks compare blocks by pointer,
 * which works because the chain hands out the records it was given. Each test builds its own
 * chains and databases, so no test relies on another having run.
 */
#include "vmengine/evmengine/vmchain/chain.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/acessdb/accessors.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/vmchain/vmchain_test.h"

namespace qc::vmengine::evmengine::vmchain {
namespace {

using namespace testing;
namespace ctypes = evm::core::types;

// Two chains made here share no database. Tests that must put entries in or take them out keep the
// database pointer and build the chain themselves.
std::unique_ptr<VmContractChain> newChain() { return NewContractChain(evm::rawdb::NewMemoryDatabase()).value(); }

// Blocks of heights from..to, each the child of the one before.
std::vector<BlockPtr> run(uint64_t from, uint64_t to, const Hash& parent = Hash{}, uint64_t time = 1000) {
  // With from above to the result is empty. A different time gives blocks of the same height and
  // parent other hashes, which the merge test relies on.
  std::vector<BlockPtr> out;
  Hash p = parent;
  for (uint64_t h = from; h <= to; ++h) {
    out.push_back(testblocks::MakeBlock(h, p, {}, time));
    p = out.back()->GetHash();
  }
  return out;
}

// The order is kept, so comparing the result checks the sorting as well as the contents.
std::vector<uint64_t> heights(const std::vector<BlockPtr>& bs) {
  std::vector<uint64_t> out;
  for (const auto& b : bs) out.push_back(b->NumberU64());
  return out;
}

// ASSERT_TRUE needs a function returning void and leaves only this helper on failure; the calling
// test then goes on with a partly filled chain.
void insertAll(VmContractChain& c, const std::vector<BlockPtr>& bs) {
  for (const auto& b : bs) ASSERT_TRUE(c.InsertBlock(b).ok());
}

TEST(ContractChain, InsertKeepsTheChainConnected) {
  auto c = newChain();
  EXPECT_EQ(c->GetLastBlock(), nullptr);
  EXPECT_EQ(c->GetLastBlockHash(), std::make_pair(std::optional<Hash>{}, uint64_t{0}));
  EXPECT_EQ(c->CurrentBlock(), nullptr);

  // Starting at 5 shows that the bottom height is taken from the first block inserted and not
  // assumed to be 0.
  auto bs = run(5, 7);
  // The first block may have any height.
  auto h = c->InsertBlock(bs[0]);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, 5u);
  // Height 7 after 5 breaks the chain: refused, nothing changes.
  auto gap = c->InsertBlock(bs[2]);
  ASSERT_FALSE(gap.ok());
  // 7 is the height offered and 6 the one needed, endHeight + 1 = 5 + 1.
  EXPECT_EQ(gap.error().text(), "disconnect chain height: 7!=6");
  EXPECT_EQ(c->GetHeightTop(), 5u);
  EXPECT_EQ(c->GetChainArray().size(), 1u);
  EXPECT_EQ(c->GetBlockFromHeight(7), nullptr);
  EXPECT_FALSE(c->InsertBlock(bs[0]).ok());  // the same height again

  ASSERT_TRUE(c->InsertBlock(bs[1]).ok());
  ASSERT_TRUE(c->InsertBlock(bs[2]).ok());
  EXPECT_EQ(c->GetHeightBottom(), 5u);
  EXPECT_EQ(c->GetHeightTop(), 7u);
  EXPECT_EQ(c->CurrentBlock(), bs[2]);
  EXPECT_EQ(c->EarliestBlock(), bs[0]);
  EXPECT_EQ(c->GetLastBlockHash(), std::make_pair(std::optional<Hash>{bs[2]->GetHash()}, uint64_t{7}));
  EXPECT_EQ(c->GetBlockFromHash(bs[1]->GetHash()), bs[1]);
  EXPECT_EQ(*c->GetBlockHeight(bs[1]->GetHash()), 6u);
  EXPECT_EQ(c->GetBlockHeight(Hash{}).error().text(), "Block not found");
  // The hash is tried first: block 5's hash wins although height 7 exists too. The height counts
  // only when the hash is unknown, as with the zero hash below.
  EXPECT_EQ(c->GetBlock(bs[0]->GetHash(), 7), bs[0]);
  EXPECT_EQ(c->GetBlock(Hash{}, 7), bs[2]);
  EXPECT_EQ(c->GetBlock(Hash{}, 9), nullptr);
  // A connected chain merges.
  EXPECT_FALSE(c->MergeChain(*NewContractChainWithCompatible(*c), bs[2]->GetHash()));

  // After a block of height 0 the next must be 1 too.
  auto g = newChain();
  // A top height of 0 must not be taken for an empty chain, which would let in any height. Block 1
  // is accepted with a zero parent hash, so insertion does not check the parent link.
  ASSERT_TRUE(g->InsertBlock(testblocks::MakeBlock(0, Hash{})).ok());
  EXPECT_FALSE(g->InsertBlock(testblocks::MakeBlock(5, Hash{})).ok());
  EXPECT_TRUE(g->InsertBlock(testblocks::MakeBlock(1, Hash{})).ok());
}

TEST(ContractChain, Merge) {
  auto primary = run(10, 14);
  struct Case {
    const char* name;
    // Index into primary, whose first height is 10: index 1 is the block of height 11.
    size_t pivotIndex;
    uint64_t otherFrom, otherTo;  // otherFrom > otherTo: an empty other chain
    std::vector<uint64_t> want;
  } cases[] = {
      {"pivot at the top appends", 4, 15, 16, {10, 11, 12, 13, 14, 15, 16}},
      {"lower pivot replaces the blocks above it", 1, 12, 13, {10, 11, 12, 13}},
      {"empty other chain drops the blocks above the pivot", 2, 1, 0, {10, 11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = newChain();
    // A merge changes the chain in place, so each case starts again from a new chain over the same
    // five blocks.
    insertAll(*chain, primary);
    auto other = NewContractChainWithCompatible(*chain);
    EXPECT_FALSE(other->HasReceiptsCache());
    std::vector<BlockPtr> fresh;
    // The first fresh block is the child of the pivot. In the second case it has the height and
    // parent of the old block 12; only the time, 5000 against 1000, tells them apart, and without
    // it the old hash would still be found after the merge.
    if (c.otherFrom <= c.otherTo) fresh = run(c.otherFrom, c.otherTo, primary[c.pivotIndex]->GetHash(), 5000);
    insertAll(*other, fresh);
    ASSERT_FALSE(chain->MergeChain(*other, primary[c.pivotIndex]->GetHash()));
    EXPECT_EQ(heights(chain->GetChainArray()), c.want);
    EXPECT_EQ(chain->GetHeightTop(), c.want.back());
    EXPECT_EQ(chain->GetHeightBottom(), 10u);
    // The replaced blocks are gone from both maps; the new ones are indexed.
    for (size_t i = c.pivotIndex + 1; i < primary.size(); ++i) {
      EXPECT_EQ(chain->GetBlockFromHash(primary[i]->GetHash()), nullptr);
      const uint64_t h = primary[i]->NumberU64();
      // The height may now hold a fresh block or nothing: in the second case 12 and 13 lead to new
      // blocks and 14 to none. Hence the check is only that the old block is not there.
      EXPECT_NE(chain->GetBlockFromHeight(h), primary[i]);
    }
    for (const auto& b : fresh) {
      EXPECT_EQ(chain->GetBlockFromHash(b->GetHash()), b);
      EXPECT_EQ(chain->GetBlockFromHeight(b->NumberU64()), b);
    }
    // Still connected: inserting the next height works.
    EXPECT_TRUE(chain->InsertBlock(testblocks::MakeBlock(c.want.back() + 1, Hash{})).ok());
  }
}

TEST(ContractChain, MergeRefusals) {
  auto primary = run(10, 12);
  auto chain = newChain();
  auto empty = NewContractChainWithCompatible(*chain);
  // The primary chain is still empty, so the pivot is unknown as well; the text shows that the
  // height check answers first.
  EXPECT_EQ(chain->MergeChain(*empty, primary[0]->GetHash()).text(), "Wrong Primary Chain Height!");
  insertAll(*chain, primary);
  // Now the primary has blocks, but the zero hash is none of theirs: an unknown pivot is refused
  // even when there is nothing to join.
  EXPECT_EQ(chain->MergeChain(*empty, Hash{}).text(), "Chain Connect Error");
  // An other chain whose first block does not follow the pivot.
  auto gap = NewContractChainWithCompatible(*chain);
  // 13 would follow the top, 12, but the pivot is height 10, so the first block would have to be
  // 11.
  insertAll(*gap, run(13, 14));
  EXPECT_EQ(chain->MergeChain(*gap, primary[0]->GetHash()).text(), "Chain Connect Error");
  // A refused merge must not have dropped the blocks above the pivot already.
  EXPECT_EQ(heights(chain->GetChainArray()), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(chain->GetBlockFromHeight(11), primary[1]);
}

TEST(ContractChain, Searches) {
  // Heights start at 0, so a block's index in bs is also its height.
  auto bs = run(0, 11);
  auto c = newChain();
  insertAll(*c, bs);

  EXPECT_EQ(c->GetBlocks(bs[11]->GetHash(), 1), bs[11]);
  // A limit of 1 covers height 11 only; block 9 needs a limit of 3, for 11, 10 and 9. A limit of 0
  // counts as 1.
  EXPECT_EQ(c->GetBlocks(bs[10]->GetHash(), 1), nullptr);
  EXPECT_EQ(c->GetBlocks(bs[11]->GetHash(), 0), bs[11]);
  EXPECT_EQ(c->GetBlocks(bs[9]->GetHash(), 2), nullptr);
  EXPECT_EQ(c->GetBlocks(bs[9]->GetHash(), 3), bs[9]);
  EXPECT_EQ(c->GetBlocks(bs[0]->GetHash(), 1024), bs[0]);
  EXPECT_EQ(c->GetBlocks(Hash{}, 1024), nullptr);

  // Limit 0 still gives the pivot itself, and limit 100 from height 2 ends at height 0 without an
  // error.
  struct Case {
    size_t pivot;
    int limit;
    std::vector<uint64_t> want;
  } cases[] = {{10, 3, {10, 9, 8}}, {0, 3, {0}}, {2, 0, {2}}, {2, 100, {2, 1, 0}}, {11, 1, {11}}};
  for (const auto& cs : cases) {
    auto [got, err] = c->GetBlockHeadersOfLast(bs[cs.pivot]->GetHash(), cs.limit);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(heights(got), cs.want) << cs.pivot << "/" << cs.limit;
  }
  EXPECT_EQ(c->GetBlockHeadersOfLast(Hash{}, 3).second.text(), "hash not found");
  EXPECT_EQ(newChain()->GetBlockHeadersOfLast(Hash{}, 3).second.text(), "chain not found");

  EXPECT_TRUE(c->FindBlocks(5, 3).empty());
  EXPECT_EQ(heights(c->FindBlocks(3, 5)), (std::vector<uint64_t>{5, 4, 3}));
  // An upper bound far past the top is no error: the twelve blocks are heights 0 to 11.
  EXPECT_EQ(c->FindBlocks(0, UINT64_MAX).size(), 12u);
  EXPECT_EQ(c->FindBlocks(0, UINT64_MAX).front(), bs[11]);
  EXPECT_TRUE(newChain()->FindBlocks(0, UINT64_MAX).empty());
}

// The single data byte serves as a label by which the tests tell the logs apart in a result.
vmtypes::LogPtr makeLog(const Address& a, std::vector<Hash> topics, uint8_t data) {
  auto l = std::make_shared<ctypes::Log>();
  l->Address_ = a;
  l->Topics = std::move(topics);
  l->Data = {data};
  return l;
}

TEST(ContractChain, FindBlockLogs) {
  auto db = evm::rawdb::NewMemoryDatabase();
  auto c = NewContractChain(db).value();
  const Address contract = EvmAddr(0xc5);
  Hash topic{}, other{};
  topic[0] = 0x70;
  other[0] = 0x71;
  const std::vector<vmtypes::LogPtr> logs{
      makeLog(contract, {topic, topic}, 1),  // the topic twice: once in the result
      makeLog(contract, {other}, 2),
      makeLog(EvmAddr(0xc6), {topic}, 3),
      makeLog(contract, {other, topic}, 4),
  };
  ctypes::Bloom bloom{};
  // The bloom covers all four logs and goes on every header, so the blocks differ only in their
  // receipt hash and in where their logs are.
  const auto bb = ctypes::LogsBloom(logs);
  std::copy(bb.begin(), bb.end(), bloom.begin());

  auto bs = run(1, 4);
  // 1: logs in the database; 2: the same logs but a zero ReceiptHash;
  // 3: logs unreadable; 4: logs already in the block.
  for (auto& b : bs) b->GetHeader()->Bloom = bloom;
  std::vector<ctypes::Log> plain;
  for (const auto& l : logs) plain.push_back(*l);
  auto enc = evm::rlp::EncodeToBytes(plain);
  ASSERT_TRUE(enc.ok());
  Hash rh{};
  rh[0] = 0x11;
  ASSERT_FALSE(db->Put(rh, *enc));
  bs[0]->GetHeader()->ReceiptHash = rh;
  // Nothing is stored under this hash. The failed read must not end the search, since block 4
  // comes after it.
  bs[2]->GetHeader()->ReceiptHash[0] = 0x33;
  bs[3]->GetHeader()->ReceiptHash[0] = 0x44;
  bs[3]->RestoreReceipts({makeLog(contract, {topic}, 9)});
  insertAll(*c, bs);

  auto got = c->FindBlockLogs(db.get(), vmtypes::FromEvmAddress(contract), topic, 0, UINT64_MAX);
  // Block 1 gives logs 1 and 4, the latter matching by its second topic; log 2 lacks the topic and
  // log 3 has another address. Blocks 2 and 3 add nothing, block 4 adds log 9.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Data, Bytes{1});
  EXPECT_EQ(got[1]->Data, Bytes{4});
  EXPECT_EQ(got[2]->Data, Bytes{9});
  // The logs read are kept in the block: found again without a database.
  ASSERT_TRUE(bs[0]->Receipts());
  EXPECT_EQ(c->FindBlockLogs(nullptr, vmtypes::FromEvmAddress(contract), topic, 1, 1).size(), 2u);
  EXPECT_TRUE(c->FindBlockLogs(db.get(), vmtypes::FromEvmAddress(contract), topic, 4, 2).empty());
}

TEST(ContractChain, ReceiptsByHashAreCached) {
  auto db = evm::rawdb::NewMemoryDatabase();
  auto c = NewContractChain(db).value();
  Hash h{};
  h[0] = 0x21;
  // Must stay a constant: it is narrowed to a byte inside braces below, which C++ allows only for
  // a constant that fits.
  const uint64_t n = 3;
  // This miss must not be remembered, as the same hash has to be found once its entries are
  // stored.
  EXPECT_FALSE(c->GetReceiptsByHash(h));

  ctypes::ReceiptForStorage r;
  r.Status = 1;
  r.CumulativeGasUsed = 77;
  auto rb = evm::rlp::EncodeToBytes(std::vector<ctypes::ReceiptForStorage>{r});
  auto bb = evm::rlp::EncodeToBytes(vmtypes::Body{});
  ASSERT_TRUE(rb.ok() && bb.ok());
  // Receipts are filed under number and hash, so a lookup by hash alone needs this entry: the
  // number as eight bytes, highest first.
  ASSERT_FALSE(db->Put(acessdb::headerNumberKey(h), Bytes{0, 0, 0, 0, 0, 0, 0, n}));
  ASSERT_FALSE(db->Put(acessdb::blockReceiptsKey(n, h), *rb));
  ASSERT_FALSE(db->Put(acessdb::blockBodyKey(n, h), *bb));
  // This read fills the cache; without it the lookup after the delete would find nothing.
  auto got = c->GetReceiptsByHash(h);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->CumulativeGasUsed, 77u);

  // Gone from the database, still in the cache of the primary chain; a
  // chain without a cache reads the database.
  ASSERT_FALSE(db->Delete(acessdb::blockReceiptsKey(n, h)));
  EXPECT_TRUE(c->GetReceiptsByHash(h));
  EXPECT_FALSE(NewContractChainWithCompatible(*c)->GetReceiptsByHash(h));
}

TEST(ContractChain, StoredHeadersAndLogs) {
  auto db = evm::rawdb::NewMemoryDatabase();
  auto b = testblocks::MakeBlock(12, Hash{});
  // A root that is not all zero keeps the comparison below from passing on a header left at its
  // defaults.
  b->GetHeader()->Root[3] = 9;
  auto enc = evm::rlp::EncodeToBytes(*b->GetHeader());
  ASSERT_TRUE(enc.ok());
  const Hash h = b->GetHash();
  ASSERT_FALSE(db->Put(h, *enc));
  auto header = GetBlockHeader(*db, h);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->NumberU64(), 12u);
  EXPECT_EQ(header->Root, b->Root());
  EXPECT_FALSE(GetBlockHeader(*db, Hash{}).ok());
  Hash bad{};
  bad[0] = 1;
  // A well-formed RLP list with one empty string in it, which cannot fill a header: the entry is
  // found but does not decode.
  ASSERT_FALSE(db->Put(bad, Bytes{0xc1, 0x80}));
  EXPECT_FALSE(GetBlockHeader(*db, bad).ok());

  EXPECT_EQ(getReceiptsFromDB(nullptr, h).second.text(), "DB is Nil");
  EXPECT_TRUE(getReceiptsFromDB(db.get(), Hash{}).second);
  // A list whose second entry does not decode: the first comes with the error.
  auto one = evm::rlp::EncodeToBytes(*makeLog(EvmAddr(1), {}, 5));
  ASSERT_TRUE(one.ok());
  // The short RLP list prefix, 0xc0 plus the payload length, holds only up to 55 bytes. The log
  // has no topics, which keeps it short; each topic would add 33 bytes.
  Bytes list{static_cast<uint8_t>(0xc0 + one->size() + 1)};
  list.insert(list.end(), one->begin(), one->end());
  // A lone byte below 0x80 is an RLP string, whereas a log has to be a list.
  list.push_back(0x05);
  Hash lk{};
  lk[0] = 2;
  ASSERT_FALSE(db->Put(lk, list));
  auto [logs, err] = getReceiptsFromDB(db.get(), lk);
  EXPECT_TRUE(err);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->Data, Bytes{5});
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmchain
