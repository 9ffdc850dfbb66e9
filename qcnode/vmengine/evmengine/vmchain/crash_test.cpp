// Kill-and-reopen run of a block commit over a LevelDB contract database:
// the header, its number, the body and the transaction-lookup entries of a
// block go in one batch, so a reopened database holds the block whole or not
// at all, and a chain restored from it ends at the last committed block.
// A state image put into the database is likewise there whole or absent,
// beside the image stored before it.
#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "vmengine/evmengine/acessdb/accessors.h"
#include "vmengine/evmengine/acessdb/blocks_test.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/image.h"
#include "vmengine/evmengine/vmchain/storagedb_test.h"

namespace qc::vmengine::evmengine::vmchain {
namespace {

namespace lt = ledger::testing;
using testing::OpenStoreDB;

// Blocks 1, 2 and 3, each the child of the one before, with transactions.
const std::vector<BlockPtr>& crashBlocks() {
  static const std::vector<BlockPtr> bs = [] {
    std::vector<BlockPtr> out;
    Hash parent{};
    for (uint8_t h = 1; h <= 3; ++h) {
      out.push_back(testblocks::MakeBlock(h, parent, {testblocks::NativeTx(h, 1), testblocks::NativeTx(h, 2)}));
      parent = out.back()->GetHash();
    }
    return out;
  }();
  return bs;
}

// The block's entries in one batch, as the engine's block commit writes them.
Error commitBlock(evm::ethdb::Database& db, const vmtypes::Block& b) {
  auto batch = db.NewBatch();
  auto header = evm::rlp::EncodeToBytes(*b.GetHeader());
  auto body = evm::rlp::EncodeToBytes(vmtypes::Body{b.GetTransactions()});
  if (!header.ok() || !body.ok()) return Error::Text("encode");
  const Hash h = b.GetHash();
  const uint64_t n = b.NumberU64();
  Bytes number(8);
  for (int i = 0; i < 8; ++i) number[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  if (Error err = batch->Put(h, *header)) return err;
  if (Error err = batch->Put(acessdb::headerNumberKey(h), number)) return err;
  if (Error err = batch->Put(acessdb::blockBodyKey(n, h), *body)) return err;
  if (Error err = acessdb::WriteTxLookupEntriesByBlock(*batch, b)) return err;
  return batch->Write();
}

void runCommit(const std::string& folder, const util::storage::StorageFactory& f, size_t from, size_t to) {
  auto db = OpenStoreDB(folder, f);
  ASSERT_TRUE(db.ok()) << db.error().text();
  for (size_t i = from; i < to; ++i) ASSERT_FALSE(commitBlock(**db, *crashBlocks()[i]));
  (void)(*db)->Close();
}

[[maybe_unused]] const bool regCommit = lt::RegisterCrashWriter(
    "vmchain-block-commit",
    [](const std::string& folder, const util::storage::StorageFactory& f) { runCommit(folder, f, 2, 3); });

// The chain read back from the newest stored header by parent hashes
// (at most 16 blocks), oldest first.
std::unique_ptr<VmContractChain> restore(const std::shared_ptr<evm::ethdb::Database>& db, const Hash& top) {
  std::vector<BlockPtr> back;
  Hash h = top;
  for (int i = 0; i < 16 && h != Hash{}; ++i) {
    auto header = GetBlockHeader(*db, h);
    if (!header.ok()) break;
    auto n = acessdb::ReadHeaderNumber(*db, h);
    auto body = n ? acessdb::ReadBody(*db, h, *n) : std::nullopt;
    if (!body) break;
    back.push_back(std::make_shared<vmtypes::Block>(std::make_shared<vmtypes::Header>(*header), body->Txs));
    h = header->ParentHash;
  }
  auto chain = NewContractChain(db).value();
  for (auto it = back.rbegin(); it != back.rend(); ++it) {
    if (!chain->InsertBlock(*it).ok()) return nullptr;
  }
  return chain;
}

lt::CrashState check(const std::string& folder) {
  auto opened = OpenStoreDB(folder, lt::Ldb());
  if (!opened.ok()) return lt::CrashState::Mixed;
  auto db = *opened;
  const auto& b3 = *crashBlocks()[2];
  const Hash h3 = b3.GetHash();
  int present = 0;
  present += GetBlockHeader(*db, h3).ok();
  present += acessdb::ReadHeaderNumber(*db, h3) == 3u;
  present += acessdb::ReadBody(*db, h3, 3).has_value();
  for (const auto& tx : b3.GetTransactions()) {
    auto v = db->Get(acessdb::txLookupKey(tx->TxHash));
    present += v.ok() && *v == acessdb::txLookupValue(3);
  }
  const bool after = present == 5;
  auto chain = restore(db, after ? h3 : crashBlocks()[1]->GetHash());
  lt::CrashState s = lt::CrashState::Mixed;
  if (chain && chain->GetChainArray().size() == (after ? 3u : 2u) && chain->GetHeightBottom() == 1) {
    if (after) s = lt::CrashState::After;
    if (present == 0) s = lt::CrashState::Before;
  }
  (void)db->Close();
  return s;
}

TEST(VmChainCrash, BlockCommitWithLookupsIsWholeOrAbsent) {
  auto rep = lt::ForEachKillPoint(
      "vmchain-block-commit", [](const std::string& folder) { runCommit(folder, lt::Ldb(), 0, 2); }, check);
  EXPECT_GE(rep.writes, 1);
  EXPECT_EQ(rep.killed, rep.writes);
  EXPECT_GE(rep.before, 1);
  EXPECT_GE(rep.after, 1);
}

// State image `n` (0: the one stored before the run, 1: the one the run
// puts): four entries, each value under its hash.
StateImage crashImage(uint8_t n) {
  StateImage image;
  for (uint8_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> value(40 + i, static_cast<uint8_t>(0x10 * (n + 1) + i));
    image[GetHash(value)] = value;
  }
  return image;
}

void runImage(const std::string& folder, const util::storage::StorageFactory& f, uint8_t n) {
  auto db = OpenStoreDB(folder, f);
  ASSERT_TRUE(db.ok()) << db.error().text();
  ASSERT_FALSE(PutDB(**db, crashImage(n)));
  (void)(*db)->Close();
}

[[maybe_unused]] const bool regImage = lt::RegisterCrashWriter(
    "vmchain-state-image",
    [](const std::string& folder, const util::storage::StorageFactory& f) { runImage(folder, f, 1); });

// How many entries of `image` the database holds, each with its value.
size_t imageEntries(evm::ethdb::Database& db, const StateImage& image) {
  size_t n = 0;
  for (const auto& [key, value] : image) {
    auto v = db.Get(key);
    n += v.ok() && *v == value;
  }
  return n;
}

lt::CrashState checkImage(const std::string& folder) {
  auto opened = OpenStoreDB(folder, lt::Ldb());
  if (!opened.ok()) return lt::CrashState::Mixed;
  auto db = *opened;
  const StateImage before = crashImage(0), put = crashImage(1);
  const size_t kept = imageEntries(*db, before), present = imageEntries(*db, put);
  (void)db->Close();
  if (kept != before.size()) return lt::CrashState::Mixed;
  if (present == 0) return lt::CrashState::Before;
  return present == put.size() ? lt::CrashState::After : lt::CrashState::Mixed;
}

TEST(VmChainCrash, StateImageIsWholeOrAbsent) {
  ASSERT_TRUE(CheckImageHash(crashImage(1)));
  auto rep = lt::ForEachKillPoint(
      "vmchain-state-image", [](const std::string& folder) { runImage(folder, lt::Ldb(), 0); }, checkImage);
  EXPECT_GE(rep.writes, 1);
  EXPECT_EQ(rep.killed, rep.writes);
  EXPECT_GE(rep.before, 1);
  EXPECT_GE(rep.after, 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmchain
