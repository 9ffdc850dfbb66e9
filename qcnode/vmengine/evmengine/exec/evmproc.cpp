/*
 * Builds, commits and reads back the stored form of a contract block. Lists and headers are
 * RLP-encoded and stored under the Keccak hash of their bytes, and the header holds the hashes of
 * the other records, so the block hash leads to all of them. StateProc opens the state at a root,
 * gathers transactions and function logs, and Commit turns them into trie nodes, records and
 * lookup entries in a fixed order. When the contract log is on, results are also compared between
 * the hosts that run in the same process.
 */
#include "vmengine/evmengine/exec/evmproc.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <span>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/exec/evmdebug.h"

namespace qc::vmengine::evmengine::exec {

namespace {

const types::Address procZeroAddr{};

// A view without a copy: the object passed in must outlive its use.
std::span<const uint8_t> procBytes(const auto& b) { return std::span<const uint8_t>(b.data(), b.size()); }

std::string procSize(size_t n) { return getSizeToString(n); }

// Takes the encoder's result as it is, so a call can be nested directly and an encoding error
// passes through. The hash is taken over the encoded bytes, so equal content gives the same hash
// and a change in the encoding changes it.
Result<PackedRecord> procPack(Result<std::vector<uint8_t>> enc) {
  if (!enc.ok()) return enc.error();
  PackedRecord r;
  r.data = std::move(enc).value();
  r.hash = evm::crypto::Keccak256Hash(r.data);
  return r;
}

// A null parent is accepted and means no log. Callers format the text before this test, so that
// work is done even with the log off.
void procLog(IStateProcParent* log, const std::string& text) {
  if (log && log->ContractLogOn()) log->SaveContractLog(procZeroAddr, text);
}

// The record of a list and its contract-log line; none for an empty list.
template <class L>
Result<std::optional<PackedRecord>> procPackList(const L& list, IStateProcParent* log, std::string_view line) {
  // There are three outcomes to keep apart: an error, success without a record (empty list) and
  // success with one. The format in line must take the hash bytes, the count and the size text, in
  // that order.
  if (list.empty()) return std::optional<PackedRecord>();
  Result<PackedRecord> r = procPack(evm::rlp::EncodeToBytes(list));
  if (!r.ok()) return r.error();
  procLog(log, util::strfmt::Sprintf(line, procBytes(r->hash), list.size(), procSize(r->data.size())));
  return std::optional<PackedRecord>(std::move(r).value());
}

// The counterpart of procPack: fetches the bytes stored under the hash and decodes them as T. The
// hash says nothing about the type, so the caller must ask for the one that was packed. A failed
// read and a failed decode both come back as errors.
template <class T>
Result<T> procUnpack(evm::ethdb::KeyValueReader& db, const EvmHash& hash) {
  Result<evm::ethdb::Bytes> raw = acessdb::GetRecord(db, procBytes(hash));
  if (!raw.ok()) return raw.error();
  T out{};
  if (Error e = evm::rlp::DecodeBytes(*raw, &out)) return e;
  return out;
}

// Cross-check tables: height -> host -> (hash, log count).
struct procCheckTable {
  std::mutex mu;
  std::map<uint64_t, std::map<types::Address, std::pair<EvmHash, size_t>>> byHeight;
};
// One table for the whole process, separate from that of the state hashes. Sharing it is what lets
// several nodes in one process be compared.
procCheckTable& receiptChecks() {
  static procCheckTable t;
  return t;
}
procCheckTable& stateChecks() {
  static procCheckTable t;
  return t;
}
// Heights kept in a cross-check table: older ones are dropped.
constexpr size_t kCheckHeights = 1024;

// Records the value of the current host and returns the other hosts whose
// value differs.
std::vector<std::pair<types::Address, std::pair<EvmHash, size_t>>> procRecord(procCheckTable& t,
                                                                             const types::Address& host,
                                                                             uint64_t height, const EvmHash& h,
                                                                             size_t count) {
  // Different nodes may report at the same time, so the update and the comparison happen under one
  // lock.
  std::lock_guard<std::mutex> lock(t.mu);
  auto& hosts = t.byHeight[height];
  // A host that reports a height again replaces its earlier value. The current host is not
  // reported against itself, because its entry now equals h.
  hosts[host] = {h, count};
  while (t.byHeight.size() > kCheckHeights) t.byHeight.erase(t.byHeight.begin());
  // Entries are copied out, so the caller writes its log lines after the lock is released. Only
  // the hash decides a difference; the count is carried along for the message.
  std::vector<std::pair<types::Address, std::pair<EvmHash, size_t>>> wrong;
  for (const auto& [a, v] : hosts)
    if (v.first != h) wrong.emplace_back(a, v);
  return wrong;
}

}  // namespace

// ---------------------------------------------------------------- packing

Result<std::optional<PackedRecord>> packBlockBody(const vmtypes::Transactions& txs, IStateProcParent* log) {
  return procPackList(txs, log, "BlockBody Hash[%.4X] TxCount(%d) Size(%s)");
}

Result<std::optional<std::pair<PackedRecord, evm::core::types::Bloom>>> packBlockReceipts(
    const std::vector<EvmLogPtr>& logs, IStateProcParent* log, uint64_t height) {
  using Out = std::optional<std::pair<PackedRecord, evm::core::types::Bloom>>;
  // Without logs there is neither a record nor a bloom, and Commit then leaves both header fields
  // at their defaults.
  if (logs.empty()) return Out();
  Result<PackedRecord> r = procPack(evm::rlp::EncodeToBytes(logs));
  if (!r.ok()) return r.error();
  evm::core::types::Bloom bloom{};
  if (Error e = bloom.SetBytes(evm::core::types::LogsBloom(logs))) return e;
  // The comparison between hosts runs only with the log on, since log lines are its only output.
  if (log && log->ContractLogOn()) DebugReceipts(*log, height, r->hash, logs);
  procLog(log, util::strfmt::Sprintf("BlockReceipt Hash[%.4X] LogCount(%d) Size(%s)", procBytes(r->hash), logs.size(),
                                     procSize(r->data.size())));
  return Out(std::make_pair(std::move(r).value(), bloom));
}

Result<std::optional<PackedRecord>> packBlockFuncLogs(const std::vector<VmCallFuncLog>& logs, IStateProcParent* log) {
  return procPackList(logs, log, "CallFuncLogs Hash[%.4X] LogCount(%d) Size(%s)");
}

Result<vmtypes::Transactions> unpackBlockBody(evm::ethdb::KeyValueReader& db, const EvmHash& hash) {
  return procUnpack<vmtypes::Transactions>(db, hash);
}

Result<std::vector<EvmLogPtr>> unpackBlockReceipts(evm::ethdb::KeyValueReader& db, const EvmHash& hash) {
  return procUnpack<std::vector<EvmLogPtr>>(db, hash);
}

Result<std::vector<VmCallFuncLog>> unpackBlockFuncLogs(evm::ethdb::KeyValueReader& db, const EvmHash& hash) {
  return procUnpack<std::vector<VmCallFuncLog>>(db, hash);
}

Result<vmtypes::Header> GetBlockHeader(evm::ethdb::KeyValueReader& db, const EvmHash& hash) {
  return procUnpack<vmtypes::Header>(db, hash);
}

Error WriteTxLookupEntriesByBlock(evm::ethdb::KeyValueWriter& batch, const vmtypes::Block& block) {
  std::vector<uint8_t> number;
  // Writes the height big-endian without leading zeros by putting each next byte in front. For
  // 258, 0x02 goes in first and 0x01 before it, giving {01, 02}.
  for (uint64_t n = block.NumberU64(); n != 0; n >>= 8) number.insert(number.begin(), static_cast<uint8_t>(n));
  // Block 0 too is found again: an empty entry would read as none.
  if (number.empty()) number.push_back(0);
  // The key is the letter 'l' followed by the 32-byte transaction hash. One buffer serves the
  // whole loop and only the part after the first byte is overwritten.
  std::vector<uint8_t> key(1 + 32);
  key[0] = 'l';
  for (const auto& tx : block.GetTransactions()) {
    std::copy(tx->TxHash.begin(), tx->TxHash.end(), key.begin() + 1);
    // This only adds to the batch; the entries reach the database when the caller writes it.
    if (Error e = batch.Put(key, number)) return Error::Text("Failed to store transaction lookup entry: " + e.text());
  }
  return {};
}

// ---------------------------------------------------------------- cross-checks

void DebugReceipts(IStateProcParent& log, uint64_t height, const EvmHash& receiptHash,
                   const std::vector<EvmLogPtr>& logs) {
  // Without a host there is no key to file the value under, so it is neither recorded nor
  // compared.
  std::optional<types::Address> host = log.DebugHost();
  if (!host) return;
  for (const auto& [a, v] : procRecord(receiptChecks(), *host, height, receiptHash, logs.size()))
    log.SaveContractLog(
        procZeroAddr, util::strfmt::Sprintf("Receipt Hash(%d) is Wrong!!-> NodeHost[%.4X]:[%.4X] LogCount(%d)", height,
                                            procBytes(a), procBytes(v.first), v.second));
}

void DebugStateHashs(IStateProcParent& log, uint64_t height, const EvmHash& stateHash) {
  std::optional<types::Address> host = log.DebugHost();
  if (!host) return;
  // State hashes have no log count, so 0 is stored and the message leaves the count out.
  for (const auto& [a, v] : procRecord(stateChecks(), *host, height, stateHash, 0))
    log.SaveContractLog(procZeroAddr, util::strfmt::Sprintf("StateHash(%d) is Wrong!!-> NodeHost[%.4X]:[%.4X]", height,
                                                            procBytes(a), procBytes(v.first)));
}

// ---------------------------------------------------------------- StateProc

Result<std::unique_ptr<StateProc>> StateProc::Open(IStateProcParent* parent,
                                                   std::shared_ptr<evm::ethdb::KeyValueStore> mdb,
                                                   std::shared_ptr<evmstate::Database> db, const EvmHash& stateHash,
                                                   const EvmHash& root, uint64_t blockHeight, uint64_t roundTime,
                                                   const types::Address& coinBase) {
  // The state is opened first, while db still holds the pointer: it is moved into the object
  // further down. A root that cannot be opened fails here, before any StateProc exists.
  Result<std::unique_ptr<evmstate::StateDB>> st = evmstate::StateDB::New(root, db, nullptr);
  if (!st.ok()) return st.error();
  std::unique_ptr<StateProc> p(new StateProc());
  p->stateHash = stateHash;
  p->root = root;
  p->mdb = std::move(mdb);
  p->db = std::move(db);
  p->stateDB = std::move(st).value();
  p->blockHeight = blockHeight;
  p->roundTime = roundTime;
  p->coinBase = coinBase;
  // The parent is kept as a plain pointer that this object does not own, and it may be null; its
  // uses in this class test for that.
  p->parent = parent;
  return p;
}

void StateProc::contractLog(const std::string& text) { procLog(parent, text); }

Error StateProc::InsertTx(vmtypes::TransactionPtr tx) {
  txList->push_back(std::move(tx));
  return {};
}

int8_t StateProc::GetAccessType() const {
  // Reads are tested first and win: 1 read and 3 writes give 2, writes alone give 1, and neither
  // gives 0. The counters keep their values until ClearAccessType.
  if (stateDB->AccessReadCount > 0) return 2;
  if (stateDB->AccessWriteCount > 0) return 1;
  return 0;
}

void StateProc::ClearAccessType() {
  stateDB->AccessReadCount = 0;
  stateDB->AccessWriteCount = 0;
}

std::unique_ptr<StateProc> StateProc::Copy(bool copyTxs) const {
  std::unique_ptr<StateProc> p(new StateProc());
  p->stateHash = stateHash;
  p->root = root;
  p->mdb = mdb;
  // The copy shares the StateDB object, so a state change made through either one shows in both.
  // PreviewCopy replaces this pointer for that reason.
  p->stateDB = stateDB;
  p->blockHeight = blockHeight;
  p->roundTime = roundTime;
  p->coinBase = coinBase;
  p->parent = parent;
  if (copyTxs) {
    p->txList = txList;
    *p->vmFuncLogs = *vmFuncLogs;
  }
  return p;
}

// Starts from Copy without its lists, then swaps in a separate StateDB without logs and fills in
// the transactions and function logs by value. Adding a transaction to the preview thus leaves the
// original's list alone.
std::unique_ptr<StateProc> StateProc::PreviewCopy() const {
  std::unique_ptr<StateProc> p = Copy(false);
  p->stateDB = std::shared_ptr<evmstate::StateDB>(stateDB->CopyWithoutLogs());
  *p->txList = *txList;
  *p->vmFuncLogs = *vmFuncLogs;
  return p;
}

Result<std::shared_ptr<vmtypes::Block>> StateProc::Commit() {
  // Both handles are needed below: db for the trie commit and mdb for the record batch. This test
  // comes before the lists are taken, so they are still in place when it fails.
  if (!db || !mdb) return Error::Text("state processor without contract database");
  // The lists belong to this block whatever the outcome.
  vmtypes::Transactions txs = std::move(*txList);
  std::vector<VmCallFuncLog> funcLogs = std::move(*vmFuncLogs);
  // A moved-from list has no promised content, so clearing makes sure the next block starts empty
  // even if this commit fails later.
  txList->clear();
  vmFuncLogs->clear();

  // 1. Test balances.
  if (parent) {
    // The charges are applied before the state commit, so the new balances are part of the new
    // root. An address that already exists is logged and skipped.
    for (const auto& [addr, amount] : parent->TakeBalanceTestCharges()) {
      if (stateDB->Exist(addr)) {
        contractLog(util::strfmt::Sprintf("BalanceTestCharge Failed: Already Exits[%.4X]: %d", procBytes(addr),
                                          evm::common::math::BigLow64(amount)));
        continue;
      }
      stateDB->AddBalance(addr, amount);
      contractLog(
          util::strfmt::Sprintf("BalanceTestCharge [%.4X]: %d", procBytes(addr), evm::common::math::BigLow64(amount)));
    }
  }

  // 2. State commit (finalises the block's state once).
  Result<EvmHash> committed = stateDB->Commit(true);
  if (!committed.ok()) {
    std::fputs(util::strfmt::Sprintf("[EVM] Failed Evm Commit StateDB :: %s\n", committed.error().text()).c_str(),
               stdout);
    return committed.error();
  }
  // The trie nodes for this root are committed before any record is put together. If that fails
  // the function returns, so no header is written that names a root whose trie commit failed.
  const EvmHash newRoot = *committed;
  std::fputs(util::strfmt::Sprintf("[EVM] Commit State Root Hash : %x\n", procBytes(newRoot)).c_str(), stdout);

  // 3. Trie commit.
  if (Error e = db->TrieDB()->Commit(newRoot, true)) {
    std::fputs(util::strfmt::Sprintf("[EVM] Failed Evm Commit TrieDB :: %s\n", e.text()).c_str(), stdout);
    return e;
  }

  // 4. One batch for every record of the block.
  std::unique_ptr<evm::ethdb::Batch> batch = mdb->NewBatch();
  auto header = std::make_shared<vmtypes::Header>();
  // A large record in pieces, so that no trie node shares its data block.
  auto put = [&](const PackedRecord& r) { return acessdb::PutRecord(*batch, procBytes(r.hash), r.data); };

  // 5. Body.
  Result<std::optional<PackedRecord>> body = packBlockBody(txs, parent);
  if (!body.ok()) {
    // A packing error is only logged: TxHash keeps its default and the commit goes on. A failed
    // put, in contrast, ends the commit, and since the batch is not written yet, none of its
    // records are stored.
    contractLog(util::strfmt::Sprintf("Commit TxPacking Error : %s", body.error().text()));
  } else if (*body) {
    if (Error e = put(**body)) return e;
    header->TxHash = (*body)->hash;
  }

  // 6. Logs of the whole block in execution order.
  std::vector<EvmLogPtr> logs = stateDB->Logs();
  Result<std::optional<std::pair<PackedRecord, evm::core::types::Bloom>>> receipts =
      packBlockReceipts(logs, parent, blockHeight);
  if (!receipts.ok()) {
    contractLog(util::strfmt::Sprintf("Commit ReceiptPacking Error : %s", receipts.error().text()));
  } else if (*receipts) {
    if (Error e = put((*receipts)->first)) return e;
    header->ReceiptHash = (*receipts)->first.hash;
    header->Bloom = (*receipts)->second;
  }

  // 7. Function logs.
  Result<std::optional<PackedRecord>> fl = packBlockFuncLogs(funcLogs, parent);
  // A packing error and an empty list are treated alike, without a log line: FuncLogHash keeps its
  // default.
  if (fl.ok() && *fl) {
    if (Error e = put(**fl)) return e;
    header->FuncLogHash = (*fl)->hash;
  }

  // 8. Header.
  header->Root = newRoot;
  // The state hash given to Open becomes the parent link, so each header names the block hash its
  // caller started from.
  header->ParentHash = stateHash;
  header->Number = evm::common::BigInt(static_cast<unsigned long>(blockHeight));
  header->Time = roundTime;
  header->Coinbase = vmtypes::ToEvmAddress(coinBase);

  // 9. Its record under the block hash.
  Result<PackedRecord> hrec = procPack(evm::rlp::EncodeToBytes(*header));
  if (!hrec.ok()) return hrec.error();
  if (Error e = put(*hrec)) return e;
  // The block hash covers the whole header, so the fields must be final before it is encoded. A
  // field set after this point would not match the stored record or the hash.
  const EvmHash blockHash = hrec->hash;

  // 10. The block.
  auto block = std::make_shared<vmtypes::Block>(header, std::move(txs));
  (void)block->RestoreReceipts(logs);
  // The function logs were packed in step 7, so the list can be moved into the block without a
  // copy.
  block->SetFuncLogs(std::move(funcLogs));

  // 11. Lookup entries.
  if (Error e = WriteTxLookupEntriesByBlock(*batch, *block)) return e;

  // 12. The one write of the block's records.
  if (Error e = batch->Write()) {
    // The trie commit of step 3 is already done by now. What is missing after a failure here is
    // the block's records, and the caller gets the error instead of a block.
    util::clog::Printf(util::clog::CL_Contract, 5, false, "Commit DB Write failed [%x] : %s\n", procBytes(newRoot), e.text());
    return e;
  }

  // 14. Contract log.
  contractLog(util::strfmt::Sprintf(
      "Contract Commit (%d): [%.4X]\n-> RootHash: %x\n-> TxHash: %x\n-> ReceiptHash: %x\n-> FuncLogHash: %x\n-> "
      "Bloom: %.38x...\n-> StateHash: %x",
      blockHeight, procBytes(blockHash), procBytes(newRoot), procBytes(header->TxHash), procBytes(header->ReceiptHash),
      procBytes(header->FuncLogHash), procBytes(header->Bloom), procBytes(blockHash)));
  // 15. Cross-check.
  if (parent && parent->ContractLogOn()) DebugStateHashs(*parent, blockHeight, blockHash);
  // The comparison returns nothing: a differing host only adds log lines, and the block is
  // returned either way.
  return block;
}

}  // namespace qc::vmengine::evmengine::exec
