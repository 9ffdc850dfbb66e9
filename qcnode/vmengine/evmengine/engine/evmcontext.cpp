/*
 * Runs contracts over a key-value store and keeps the chain of blocks they make. MakeEVMContext
 * opens the store and a chain on it; OpenVmState then opens a state after the last block, InsertTx
 * feeds it transactions, and Commit makes the block whose hash and height the next open starts
 * from. stateProc and its EvmState wrapper change together, while readProc can hold the earlier
 * state for reads. Views, receipts, chain restore and database dumps use the same levelDB. The
 * closing part adapts the engine to the interface that block execution calls.
 */
#include "vmengine/evmengine/engine/evmcontext.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "network/jsonrpc/callscope.h"
#include "types/core/codec.h"
#include "types/tx/tx.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/acessdb/records.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/vmchain/evmstate.h"
#include "vmengine/evmengine/vmchain/image.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/amount.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"
#include "vmengine/evmengine/vmtypes/funclog.h"

namespace qc::vmengine::evmengine::engine {

namespace {

namespace evmvm = evm::core::vm;
using evm::common::Hash;

// The contract database: 100 MiB of cache, 100 open files.
constexpr int ctxDBCache = 100;
constexpr int ctxDBHandles = 100;
// The clean-node cache of an opened state (MiB of node encodings): the
// nodes read from the store or written to it (once the write is on the
// store) while the state is open, so that the views of a block read each
// node from the store once. It lives with the state's trie database, which
// each opened state makes anew over the store.
constexpr int ctxTrieCleanMiB = 16;
// Longest key or value the 16-bit lengths of a dump can carry.
constexpr size_t ctxDumpMaxField = 0xFFFF;
// Most bytes a dump may unpack to (the whole contract database).
constexpr size_t ctxImportMaxBytes = size_t{1} << 30;
// The text of a view's return data: hex without leading zero bytes, "00"
// when nothing is left.
std::string ctxReturnText(const std::vector<uint8_t>& ret) {
  // Only whole zero bytes are skipped, so the text keeps an even number of digits: 00 00 01 2c
  // becomes "012c". Empty data and data of zeros both give "00".
  auto it = std::find_if(ret.begin(), ret.end(), [](uint8_t b) { return b != 0; });
  if (it == ret.end()) return "00";
  return util::strfmt::Sprintf("%x", std::span<const uint8_t>(&*it, static_cast<size_t>(ret.end() - it)));
}

// A plain byte copy without reordering; the assertion stops the build if the two hash types ever
// differ in size.
Hash ctxHashOf(const types::Digest& d) {
  Hash h;
  static_assert(sizeof(h) == sizeof(d));
  std::memcpy(h.data(), d.data(), h.size());
  return h;
}

// The span points into h, so it can be used only as long as that hash lives.
std::span<const uint8_t> ctxBytes(const Hash& h) { return std::span<const uint8_t>(h); }

// The prefix followed by the raw hash bytes. PutStoredReceipts and ReadStoredReceipts both build
// their key here, which is what makes them meet on one record.
std::vector<uint8_t> storedReceiptsKey(const Hash& blockHash) {
  std::vector<uint8_t> key(StoredReceiptsPrefix.begin(), StoredReceiptsPrefix.end());
  key.insert(key.end(), blockHash.begin(), blockHash.end());
  return key;
}

// Low byte first: 0x0102 is written as 02 01. Bits above the sixteenth are lost, so the caller has
// to check the length against ctxDumpMaxField beforehand, as ExportDB does.
void ctxPutU16(std::vector<uint8_t>& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n & 0xff));
  out.push_back(static_cast<uint8_t>(n >> 8));
}

// One gzip stream of data at the default level.
Result<std::vector<uint8_t>> ctxGzip(std::span<const uint8_t> data) {
  // Window bits of 15 + 16 ask zlib for its largest window and for a gzip header and trailer in
  // place of the zlib ones; ctxGunzip has to pass the same value.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error::Text("gzip: cannot start");
  // The buffer is sized by deflateBound so that one deflate call with Z_FINISH can take the whole
  // input. Any result other than Z_STREAM_END is therefore a failure, and there is no loop to
  // continue.
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::Text("gzip: compression failed");
  return out;
}

// The bytes of one gzip stream, at most ctxImportMaxBytes.
Result<std::vector<uint8_t>> ctxGunzip(std::span<const uint8_t> gz) {
  if (gz.empty()) return Error::Text("gzip: unexpected EOF");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::Text("gzip: cannot start");
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  Error err;
  // Unpacks in pieces of up to 16384 bytes. Each piece is measured against the limit before it is
  // appended, so out does not grow past ctxImportMaxBytes even when a small input unpacks to a
  // huge one.
  while (true) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > ctxImportMaxBytes) {
      err = Error::Text("gzip: dump too large");
      break;
    }
    out.insert(out.end(), buf, buf + got);
    if (rc == Z_STREAM_END) break;
    // Goes on only while inflate makes progress. When a stream is cut short, the input runs out
    // before Z_STREAM_END, a later call yields nothing, and the loop ends with "unexpected EOF"
    // instead of spinning.
    if (rc == Z_OK && !(zs.avail_in == 0 && got == 0)) continue;
    err = Error::Text(rc == Z_DATA_ERROR || rc == Z_NEED_DICT ? "gzip: invalid header or data"
                                                              : "gzip: unexpected EOF");
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  return out;
}

}  // namespace

// ---- package values

const evm::params::Rules& EngineEvmRules() {
  // Built on the first call and kept for the life of the process, so NewEvm can hand its address
  // to every EVM. The fork flags are fixed here and do not depend on a block number; changing one
  // changes how contracts execute at all heights.
  static const evm::params::Rules rules = [] {
    evm::params::Rules r;
    r.ChainID = evm::params::MainnetChainConfig.ChainID.value_or(evm::common::BigInt(1));
    r.IsHomestead = r.IsEIP150 = r.IsEIP155 = r.IsEIP158 = true;
    r.IsByzantium = r.IsConstantinople = r.IsIstanbul = true;
    return r;
  }();
  return rules;
}

// Pairs the mainnet chain configuration with the engine's own fixed rules. A message without a gas
// price runs with price 0. The statedb is passed by reference and has to outlive the returned EVM.
std::unique_ptr<evmvm::EVM> NewEvm(evmvm::StateDB& statedb, const evm::core::Message& msg,
                                   evmvm::BlockContext blockCtx) {
  evmvm::TxContext tx{msg.From(), msg.GasPrice() ? *msg.GasPrice() : evm::common::BigInt(0)};
  return evmvm::NewEVM_ChainRules(std::move(blockCtx), std::move(tx), statedb, &evm::params::MainnetChainConfig,
                                  evmvm::Config{}, &EngineEvmRules());
}

std::string ContractDBPath(const std::string& vmLedgerFolder) { return vmLedgerFolder + "/contract_db"; }

// Builds the refusal, logs it as critical and returns it. The flag opened only selects the wording
// and closes nothing, so the caller has to pass what really happened to the folder: the text tells
// the operator whether the data was touched.
Error RefuseContractStore(const std::string& dataPath, std::string_view what, bool opened) {
  const char* done = opened ? "not served, its data as it was (reading it opened it, which replays its log and "
                              "writes a new manifest)"
                            : "not opened, its folder left as it was";
  Error err = Error::Text(util::strfmt::Sprintf(
      "store %s %s: %s (restore the folder, or remove the engine's folder \"vm\": an \"EVM\" engine then takes its "
      "chain from the runners again, an \"EVX\" one starts a new chain)",
      dataPath, std::string(what), done));
  util::clog::Printf(util::clog::CL_Storage, util::clog::L_CRITICAL_ERROR, false,
                     opened ? "EVM database not served: %v\n" : "EVM database not opened: %v\n", err);
  return err;
}

// ---- construction

EVMContext::~EVMContext() = default;

// The parent, path and opener are set before OpenLevelDB because that method reads them. If the
// chain cannot be made, the store is closed again before the error returns, so no half-built
// context holds it open.
Result<std::shared_ptr<EVMContext>> MakeEVMContext(Context* parent, std::string dataPath, ContractDBOpener opener) {
  std::shared_ptr<EVMContext> ctx(new EVMContext());
  ctx->parent = parent;
  ctx->dataPath = std::move(dataPath);
  ctx->dbOpener = std::move(opener);
  ctx->contractAddrConvMap.emplace();
  auto db = ctx->OpenLevelDB();
  if (!db.ok()) return db.error();
  ctx->levelDB = *db;
  auto chain = vmchain::NewContractChain(ctx->levelDB);
  if (!chain.ok()) {
    (void)ctx->levelDB->Close();
    return Error::Text(util::strfmt::Sprintf("store %s: its contract chain does not open: %s", ctx->dataPath,
                                             chain.error().text()));
  }
  ctx->vmContractChain = std::move(*chain);
  return ctx;
}

// Needs both a remote source and an open local database, since the remote source is handed the
// database to work on. Each lack has its own error, and nothing is opened on demand here.
Error EVMContext::LoadRemoteStorageKey(std::span<const uint8_t> contract, const exec::NsHash& key) {
  if (!netStorage) return Error::Text("no remote contract storage");
  if (!levelDB) return Error::Text("no contract database");
  return netStorage->LoadStorageKey(*levelDB, contract, key);
}

// Makes a context for previews that shares the parent and the store but has a state of its own. It
// copies the head's hash and height, so later commits on evmc do not move it. No contract chain is
// set, so openStateDB reads the head's header from the store. Null comes back when evmc has no
// store or no state can be opened.
std::shared_ptr<EVMContext> MakeEVMContextDummy(EVMContext* evmc) {
  if (!evmc || !evmc->levelDB) return nullptr;
  std::shared_ptr<EVMContext> ctx(new EVMContext());
  ctx->parent = evmc->parent;
  ctx->dataPath = evmc->dataPath;
  ctx->dbOpener = evmc->dbOpener;
  ctx->levelDB = evmc->levelDB;
  ctx->lastStateHash = evmc->lastStateHash;
  ctx->blockHeight = evmc->blockHeight;
  // The state the reads see: the last committed block's also while a block
  // runs over several passes.
  if (const exec::StateProc* read = evmc->readProc ? evmc->readProc.get() : evmc->stateProc.get()) {
    // Its own copy of the state: a preview never changes the engine's block.
    ctx->setStateProc(read->PreviewCopy());
  } else {
    // With no state open in evmc there is nothing to copy, so a new one is opened on the head just
    // copied above.
    auto opened = ctx->openStateDB();
    if (!opened.ok()) return nullptr;
    ctx->setStateProc(std::move(*opened));
  }
  return ctx;
}

// ---- database

Result<std::shared_ptr<evm::ethdb::Database>> EVMContext::OpenLevelDB() {
  const network::NodeID& nid = parent ? parent->getNodeID() : network::EmptyNodeID;
  util::clog::Printf(util::clog::CL_Contract, 5, false, "[%.2x] EVM : OpenLevelDB : dataPath=%s\n",
                     std::span<const uint8_t>(nid), dataPath);
  // A supplied opener replaces everything below, including the check against the ledger and the
  // creation of folders.
  if (dbOpener) return dbOpener(dataPath);
  // A store that is gone or empty while the engine's ledger vouches for the
  // blocks of its chain there (executed transactions of an "EVM" engine, the
  // committed chain of an "EVX" one) is refused as a damaged one is: a new,
  // empty store there would serve the engine's contracts without their state.
  // So is any store while the ledger's record of what it holds does not
  // read: the store cannot be told from an older copy or an empty one.
  if (parent) {
    Result<bool> vouched = parent->Ledger().StoreRecordsContractBlocks();
    if (!vouched.ok())
      return RefuseContractStore(dataPath,
                                 "cannot be checked against the engine's ledger: " + vouched.error().text(), false);
    if (*vouched) {
      // Only a check that succeeds and finds no data is refused here. If the check itself fails,
      // the open at the end is still tried and gives the result.
      Result<bool> holds = util::storage::ldbfolder::CheckBeforeOpen(dataPath);
      if (holds.ok() && !*holds)
        return RefuseContractStore(dataPath, "holds no data but the engine's ledger records contract blocks in it",
                                   false);
    }
  }
  // Only the parent folder is created. The error code is not looked at, because the open that
  // follows decides the outcome.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dataPath).parent_path(), ec);
  return evm::rawdb::NewLevelDBDatabase(dataPath, ctxDBCache, ctxDBHandles, "", false);
}

// The comparison keeps a call with the current store from closing the store it is about to keep. A
// null db leaves the context without a store until EnsureLevelDB opens one. The open state is not
// touched: openStateAt binds a state to the store that is current at that moment.
void EVMContext::ReplaceLevelDB(std::shared_ptr<evm::ethdb::Database> db) {
  if (levelDB && levelDB != db) CloseLevelDB(levelDB);
  levelDB = std::move(db);
}

// Takes a null pointer, the context's own store or a foreign one. For its own store, levelDB is
// cleared before the close, so the next EnsureLevelDB opens a new one instead of returning a
// closed one.
void EVMContext::CloseLevelDB(const std::shared_ptr<evm::ethdb::Database>& mdb) {
  // A copy: mdb may be the context's own pointer, reset below.
  std::shared_ptr<evm::ethdb::Database> db = mdb;
  if (!db) return;
  if (db == levelDB) levelDB.reset();
  (void)db->Close();
}

// Opens the store only when none is held. A failed open leaves levelDB empty, so the next call
// tries again.
Result<std::shared_ptr<evm::ethdb::Database>> EVMContext::EnsureLevelDB() {
  if (!levelDB) {
    auto db = OpenLevelDB();
    if (!db.ok()) return db.error();
    levelDB = *db;
  }
  return levelDB;
}

// Asks the open store, or opens one for this single question and closes it again without keeping
// it in levelDB. A store that does not open and a read that fails also give false, so false does
// not prove that the data is missing.
bool EVMContext::HasStateData(const Hash& hState) {
  std::shared_ptr<evm::ethdb::Database> db = levelDB;
  const bool own = !db;
  if (own) {
    auto opened = OpenLevelDB();
    if (!opened.ok()) return false;
    db = *opened;
  }
  auto has = db->Has(ctxBytes(hState));
  if (own) (void)db->Close();
  return has.ok() && *has;
}

bool EVMContext::hasStateDB(const types::Digest& root) { return HasStateData(ctxHashOf(root)); }

// Tells whether the contract chain's head can be served as current. A running engine says yes.
// Otherwise the ledger in memory, the ledger's store and the chain all have to show nothing beyond
// block 0, and a missing parent or a record that does not read counts as no.
bool EVMContext::HeadIsCurrent() {
  if (IsRunning()) return true;
  // Executed nothing yet: no contract transaction executed (a committee
  // engine) and no block above block 0 made (an engine that makes its own
  // blocks, as an "EVX" one, whose chain read back after a restart is not
  // served until its state runs again).
  // What the ledger's store records counts too (a ledger whose read failed
  // at the start holds nothing of it in memory), and a record that does not
  // read is no block 0.
  if (!parent || parent->Ledger().GetLatestExecutedTxLink().RefAddr != types::Address{}) return false;
  if (Result<bool> executed = parent->Ledger().RecordsExecutedTx(); !executed.ok() || *executed) return false;
  const Result<std::optional<uint64_t>> recorded = parent->Ledger().RecordedContractChainHead();
  // No recorded head or a head of 0 passes; a recorded head of 3 means blocks were made whose
  // state has not run again, so the answer is false.
  if (!recorded.ok() || (*recorded && **recorded > 0)) return false;
  vmchain::VmContractChain* chain = GetContractChain();
  return !chain || chain->GetLastBlockHash().second == 0;
}

// ---- VM state

template <class... A>
void EVMContext::debugLine(const types::Address& addr, std::string_view format, const A&... args) {
  Test_SaveContractLog(addr, util::strfmt::Sprintf(format, args...));
}

// evmState is built on the StateDB inside stateProc, so it goes first, before the assignment
// destroys the old state under it. Change stateProc through this method to keep the pair matched;
// null closes both.
void EVMContext::setStateProc(std::unique_ptr<exec::StateProc> p) {
  evmState.reset();
  stateProc = std::move(p);
  if (stateProc) evmState = std::make_unique<vmchain::EvmState>(stateProc->StateDB());
}

// Opens a state on the given block hash and trie root, with the engine id as coinbase. The caller
// chooses the height: openStateDB passes that of the next block, OpenStateFromBlock that of the
// block itself. It does not open the store, so levelDB has to be there already.
Result<std::unique_ptr<exec::StateProc>> EVMContext::openStateAt(const Hash& stateHash, const Hash& root, uint64_t height,
                                                          uint64_t roundTime) {
  if (!levelDB) return Error::Text("contract database not open");
  evm::trie::Config trieConfig;
  trieConfig.Cache = ctxTrieCleanMiB;
  auto cache = evm::core::state::NewDatabaseWithConfig(levelDB, &trieConfig);
  const types::Address coinBase = parent ? parent->GetId() : types::Address{};
  return exec::StateProc::Open(this, levelDB, std::move(cache), stateHash, root, height, roundTime, coinBase);
}

// Opens the state in which the next block will run. With blockHeight 0 the parent hash stays zero,
// the header stays default and the height is 0. Otherwise the parent's header comes from the
// chain, or from the store when the chain gives no block. For example, after block 4 is committed
// blockHeight is 5, the header's number is 4 and the new height is 5.
Result<std::unique_ptr<exec::StateProc>> EVMContext::openStateDB() {
  Hash parentHash{};
  vmtypes::Header header;
  uint64_t height = 0;
  if (blockHeight != 0) {
    vmchain::BlockPtr b = vmContractChain ? vmContractChain->GetBlockFromHash(lastStateHash) : nullptr;
    if (!b && vmContractChain) b = vmContractChain->GetBlockFromHeight(0);
    if (b) {
      header = *b->GetHeader();
    } else {
      auto read = exec::GetBlockHeader(*levelDB, lastStateHash);
      if (!read.ok()) return read.error();
      header = *read;
    }
    height = header.NumberU64() + 1;
    parentHash = lastStateHash;
  }
  const int64_t t = parent ? parent->RoundBlockTime() : 0;
  // RoundBlockTime is divided down from nanoseconds to whole seconds: 1,700,000,000,500,000,000
  // gives 1,700,000,000. Zero and negative times become 0, which keeps a negative value out of the
  // unsigned cast.
  const uint64_t roundTime = t > 0 ? static_cast<uint64_t>(t / 1'000'000'000) : 0;
  return openStateAt(parentHash, header.Root, height, roundTime);
}

// Opens the store if needed and replaces the current state with one on the head. If the state does
// not open, the old one is dropped too, so nothing can run on from it by mistake. If the store
// itself does not open, the current state is left alone.
Error EVMContext::OpenVmState() {
  const types::RoundNum round = parent ? parent->VmRound() : 0;
  if (auto db = EnsureLevelDB(); !db.ok()) {
    debugLine({}, "OpenVmState (%d) Error: %s", round, db.error().text());
    return db.error();
  }
  debugLine({}, "OpenVmState: #%d", round);
  auto opened = openStateDB();
  if (!opened.ok()) {
    setStateProc(nullptr);
    debugLine({}, "OpenStateDB Error: %s", opened.error().text());
    return opened.error();
  }
  setStateProc(std::move(*opened));
  debugLine({}, "OpenStateDB: [%.4X]", ctxBytes(stateProc->StateHash()));
  return {};
}

// Sets the open state aside so that GetStateDB goes on answering from it while a new state is
// opened for a block that runs over several passes.
void EVMContext::HoldReadState() {
  if (!stateProc) return;
  readProc = std::move(stateProc);
  // stateProc is already empty after the move, but evmState still refers to the state that went to
  // readProc. This call drops that wrapper.
  setStateProc(nullptr);
}

// Ends the hold in one of two ways. With restore the held state comes back and the block's own
// state is discarded; without it the held state is dropped and the block's state stays. Without a
// hold it does nothing.
void EVMContext::EndReadHold(bool restore) {
  if (!readProc) return;
  if (restore) setStateProc(std::move(readProc));
  readProc.reset();
}

// Opens the state as it stands at the given block, with the block's own number and time rather
// than those of a successor. A failed open leaves the current state in place. lastStateHash and
// blockHeight do not move, so a later OpenVmState still starts from the head.
Error EVMContext::OpenStateFromBlock(const vmtypes::Block& block) {
  const vmtypes::Header& h = *block.GetHeader();
  auto opened = openStateAt(block.GetHash(), h.Root, h.NumberU64(), h.Time);
  if (!opened.ok()) return opened.error();
  setStateProc(std::move(*opened));
  return {};
}

// Makes the block from the open state, adds it to the chain and moves the head to it. A failed
// insert is only logged, and the block's own number is used in its place. Committing block 7 sets
// blockHeight to 8. stateProc is not replaced here; the next block needs an OpenVmState.
std::pair<Hash, Error> EVMContext::Commit() {
  if (!stateProc) return {Hash{}, Error::Text("no open state")};
  auto block = stateProc->Commit();
  if (!block.ok()) return {Hash{}, block.error()};
  if (!vmContractChain) return {Hash{}, Error::Text("no contract chain")};
  auto number = vmContractChain->InsertBlock(*block);
  if (!number.ok()) debugLine({}, "InsertBlock error: %s", number.error().text());
  const uint64_t n = number.ok() ? *number : (*block)->NumberU64();
  lastStateHash = (*block)->GetHash();
  blockHeight = n + 1;
  return {lastStateHash, Error()};
}

// ---- execution

Result<vmtypes::TransactionPtr> EVMContext::InsertTx(const types::TxPtr& txData, const types::Address& contract,
                                                     const types::Address& sender,
                                                     const std::vector<uint8_t>& callFunc,
                                                     const types::Currency& balance, const types::Currency& amount,
                                                     const types::Currency& fuelLimit,
                                                     const types::TokenValueABs& tokenAmounts) {
  // One general error serves each input that cannot be turned into a transaction, while an error
  // from stateProc->InsertTx is returned as it is. An open state is required, so OpenVmState has
  // to come first.
  const Error failed = Error::Text("Insert BlockTx Error");
  if (!txData || !stateProc) return failed;
  auto tx = std::make_shared<vmtypes::Transaction>();
  tx->Inner = txData;
  tx->TxType = static_cast<uint8_t>(txData->Type);
  tx->Contract = contract;
  if (tx->TxType == exec::TX_LEGACY_TYPE) {
    // The type byte alone does not prove the object's class, so the cast is checked before the
    // fields that only the wrapped Ethereum transaction has are read.
    const auto* wrapped = dynamic_cast<const vmtypes::VmeTransaction*>(txData.get());
    if (!wrapped) return failed;
    tx->TxHash = wrapped->Hash();
    const std::optional<vmtypes::EthAddress> to = wrapped->To();
    // An Ethereum transaction without a recipient, or with the zero address as one, has no
    // contract to name yet, so the wrapper's target takes the place of the contract argument.
    if (!to || *to == vmtypes::EthAddress{}) tx->Contract = wrapped->Target();
  } else {
    auto h = types::calculateTxHash(*txData, false);
    if (!h.ok()) return failed;
    tx->TxHash = ctxHashOf(*h);
  }
  tx->Sender = sender;
  tx->CallFunc = callFunc;
  tx->Balance = vmtypes::BigFromCurrency(balance);
  tx->Amount = vmtypes::BigFromCurrency(amount);
  tx->FuelLimit = vmtypes::BigFromCurrency(fuelLimit);
  // The three token lists run in parallel: entry i of each belongs to the same token. TokenValueA
  // becomes the amount and TokenValueB the balance.
  for (const auto& t : tokenAmounts) {
    tx->TokensID.push_back(t.TokenID);
    tx->TokenAmounts.push_back(vmtypes::BigFromCurrency(t.TokenValueA));
    tx->TokenBalances.push_back(vmtypes::BigFromCurrency(t.TokenValueB));
  }
  if (Error err = stateProc->InsertTx(tx)) return err;
  return vmtypes::TransactionPtr(tx);
}

// Builds the block values that contracts can observe. They have to come out the same on every
// runner, or the runners' results differ, so take care before adding anything local to a node.
evmvm::BlockContext EVMContext::MakeBlockContext(const evm::core::Message& msg) {
  evmvm::BlockContext ctx;
  const types::Address vmeId = parent ? parent->GetId() : types::Address{};
  // Contracts see blockHeight + 1: with blockHeight 5 the block number they read is 6, although
  // openStateDB opens that block at height 5.
  ctx.BlockNumber = evm::common::math::BigFromU64(blockHeight) + 1;
  ctx.Time = stateProc ? stateProc->RoundTime() : 0;
  ctx.GasLimit = evmBlockGasLimit;
  ctx.GasPrice = msg.GasPrice() ? *msg.GasPrice() : evm::common::BigInt(0);
  ctx.Origin = msg.From();
  // Every runner executes with the same coinbase, the engine id.
  ctx.Coinbase = vmtypes::ToEvmAddress(vmeId);
  ctx.Difficulty = evm::common::BigInt(1);
  // Every block number gives the zero hash, so contracts cannot read the hashes of earlier blocks.
  ctx.GetHash = [](uint64_t) { return Hash{}; };
  // Token transfers are hooked in only when a transferState is set. Its pvss is made from the
  // block number and time filled in above, so this step has to stay after them.
  if (transferState) {
    transferState->pvss = vmtypes::MakeRunnerTokenPVSS(ctx.BlockNumber, ctx.Time, vmeId);
    transferState->BindHooks(ctx);
  }
  return ctx;
}

// Takes the limit, the start and the time the request's arguments took to read in one go. Call it
// at the beginning of a view, so that all the work after it counts.
ViewTime ViewTime::Now() {
  return ViewTime{evxrpc::ViewTimeLimit(), std::chrono::steady_clock::now(),
                  network::jsonrpc::CurrentRequest().argsRead};
}

// The deadline is start plus limit less read, so reading the arguments uses up the view's time as
// well: with a limit of 5000 ms and a read of 200 ms, it falls 4800 ms after start. A limit of 0
// or below sets no deadline, but logs are dropped either way.
void ViewTime::Limit(evmvm::EVM& vm) const {
  vm.DropLogs();
  if (limit.count() > 0) vm.SetTimeLimit(start + limit - read);
}

// Rewords only the EVM's timeout, adding the limit and the setting that changes it. Other errors,
// and no error, pass through unchanged.
Error ViewTime::Answer(const Error& err) const {
  if (!evmvm::IsErr(err, evmvm::ErrExecutionTimeout)) return err;
  return Error::Text(util::strfmt::Sprintf(
      "execution timeout: the view ran longer than its limit of %d ms (setting -evxviewtimeout)",
      static_cast<int64_t>(limit.count())));
}

// Gives null unless a state is open and a transferState has been set, so callers have to test the
// result. The EVM works directly on evmState and must not be used after setStateProc replaces it.
std::unique_ptr<evmvm::EVM> EVMContext::OpenEvm(const evm::core::Message& msg) {
  if (!stateProc || !evmState || !transferState) return nullptr;
  return NewEvm(*evmState, msg, MakeBlockContext(msg));
}

// Runs a call with no value and a gas price of 0 through ViewQuarn. It leaves traces in the
// context: transferState is replaced, and a state opened for the view stays open for later ones.
// The last argument is not used.
std::pair<std::optional<Bytes>, Error> EVMContext::ViewContract(const types::Address& contract, ByteView bakedCode,
                                                                const types::Address& sender, const Bytes& callFunc,
                                                                const Bytes&) {
  // Taken before anything else, so decoding the record and opening the state count against the
  // limit too.
  const ViewTime time = ViewTime::Now();
  // 1. The stored code record: a 24-byte address and the code.
  {
    // The record is decoded only to refuse a malformed one. The owner and code read here are not
    // used again; the call below finds the contract by its address.
    types::BytesReader r(bakedCode);
    types::Address owner{};
    types::BinData code;
    if (types::BinaryReads(r, owner, code)) return {std::nullopt, Error::Text("invalid codeBin")};
  }
  if (!parent) return {std::nullopt, Error::Text("no engine")};
  // 2. The contract's ledger balance.
  vmledger::VmLedger::ContractInfo info = parent->Ledger().GetContractInfo(contract, types::MaxRoundNum);
  if (info.err) return {std::nullopt, info.err};
  const evm::common::BigInt balance = vmtypes::BigFromCurrency(info.balance);
  // 3. A transfer state that moves nothing.
  auto ts = std::make_unique<exec::evmTransferState>();
  ts->vmeId = parent->GetId();
  ts->from = sender;
  ts->caddr = contract;
  ts->extTransferDB = extTransferDB;
  transferState = std::move(ts);
  // 4. The state, opened once and kept.
  if (!stateProc) {
    auto opened = openStateDB();
    if (!opened.ok()) return {std::nullopt, opened.error()};
    setStateProc(std::move(*opened));
  }
  // 5. The message.
  const exec::EvmAddress to = vmtypes::ToEvmAddress(contract);
  const exec::EvmAddress from = vmtypes::ToEvmAddress(sender);
  evm::core::Message msg(std::make_shared<const exec::EvmAddress>(to), from, 0,
                         std::make_shared<const evm::common::BigInt>(0), std::make_shared<const evm::common::BigInt>(0),
                         std::make_shared<const evm::common::BigInt>(evm::common::math::BigFromU64(evmGasLimitFlag)),
                         callFunc, false, {}, nullptr, nullptr);
  // 6. The EVM, with the view's balance and token answers.
  evmvm::BlockContext bc = MakeBlockContext(msg);
  // Replaces the balance answer after MakeBlockContext, which may have bound hooks of its own;
  // done earlier, it could be overwritten. Only the viewed contract has a balance, taken once from
  // the ledger above, and any other address reads as 0.
  bc.GetBalance = [to, balance](evmvm::StateDB&, const exec::EvmAddress& a) -> Result<evm::common::BigInt> {
    return a == to ? balance : evm::common::BigInt(0);
  };
  // Remembers the token balances for the length of this view, so the ledger is asked once per
  // token. It is shared because the hook holding it may be copied. A failed lookup is not
  // remembered.
  auto tokens = std::make_shared<std::map<exec::EvmAddress, evm::common::BigInt>>();
  bc.GetTokenAmount = [this, contract, sender, tokens](evmvm::StateDB&,
                                                       const exec::EvmAddress& token) -> Result<evm::common::BigInt> {
    // The zero token address is answered from the sender's entry when an extTransferDB is set.
    // Without one it is looked up in the ledger like any other token, for the contract and not the
    // sender.
    if (token == exec::EvmAddress{} && extTransferDB) {
      auto [found, err] = extTransferDB->Search(sender);
      if (err) return err;
      return found;
    }
    auto it = tokens->find(token);
    if (it != tokens->end()) return it->second;
    types::TokenID id{};
    // Token ids and EVM addresses have one size, so the address bytes serve as the id unchanged.
    static_assert(sizeof(id) == sizeof(token));
    std::memcpy(id.data(), token.data(), id.size());
    auto [amount, err] = parent->Ledger().GetAccountTokenBalance(contract, id);
    if (err) return err;
    const evm::common::BigInt v = vmtypes::BigFromCurrency(amount);
    (*tokens)[token] = v;
    return v;
  };
  std::unique_ptr<evmvm::EVM> vm = NewEvm(*evmState, msg, std::move(bc));
  time.Limit(*vm);
  // 7. The call.
  evmvm::AccountRef caller(from);
  evmvm::CallResult r =
      vm->ViewQuarn(caller, to, callFunc, evmGasLimitFlag, evm::common::BigInt(0), std::nullopt, std::nullopt);
  // Done before the logging and the return, so both carry the worded timeout.
  r.err = time.Answer(r.err);
  // 8. Debug lines: a view is any client's to make at will, so a line of a
  // kind (its result, or its error's kind) is written at most once every
  // 10 s, the ones between counted.
  static util::clog::CountedLines views(util::clog::CL_Contract, util::clog::L_NORMAL_INFO);
  if (r.err) {
    if (views.Note("ViewContract - Error : " + util::clog::ErrorKind(r.err.text())))
      debugLine(contract, "ViewContract - Error : %s", util::clog::OutsideText(r.err.text()));
    // The return data travels with the error, so whatever the failed call gave back still reaches
    // the caller.
    return {std::move(r.ret), r.err};
  }
  // Returns the same result without a debug line, which also saves building the texts below for
  // each view.
  if (!views.Note("ViewContract lines")) return {std::move(r.ret), Error()};
  const std::span<const uint8_t> block4 = ctxBytes(stateProc->StateHash());
  const std::string fn = exec::getFuncToString(callFunc);
  std::optional<std::string> name = exec::GetDebugFuncName(callFunc);
  // A debug name of a single space means that the function is not to be logged. A missing or empty
  // name falls back to the line that shows only the call's text.
  if (name && !name->empty()) {
    if (*name != " ")
      debugLine(contract, "ViewContract[%.4X]->{%s}[%s]: %s", block4, *name, fn,
                util::clog::OutsideText(ctxReturnText(r.ret)));
  } else {
    debugLine(contract, "ViewContract[%.4X]->Func[%s]: %s", block4, fn, util::clog::OutsideText(ctxReturnText(r.ret)));
  }
  return {std::move(r.ret), Error()};
}

// Passes the list on by reference, so a handler can change what the caller sees. Without a handler
// bound the call has no effect.
void EVMContext::executeRecvTxList(types::RoundNum recvRound, vmledger::VmReceiveList& recv) {
  if (onExecuteRecvTxList) onExecuteRecvTxList(recvRound, recv);
}

// ---- queries and maintenance

Result<Bytes> EVMContext::GetEventLogJson(const types::Address& contract, const types::Digest& hash,
                                          uint64_t fromBlock, uint64_t toBlock) {
  // The upper end is cut to blockHeight, and a fromBlock of 0 always stretches it there. With
  // blockHeight 10, a range of 3 to 50 becomes 3 to 10, and 0 to 5 becomes 0 to 10.
  if (fromBlock == 0 || toBlock > blockHeight) toBlock = blockHeight;
  std::vector<vmtypes::LogPtr> logs;
  if (vmContractChain)
    logs = vmContractChain->FindBlockLogs(levelDB.get(), contract, ctxHashOf(hash), fromBlock, toBlock);
  std::string text;
  // No logs give the JSON value null and not an empty array, so a reader of the result has to
  // accept both null and an array.
  if (logs.empty()) {
    text = "null";
  } else {
    text = "[";
    for (size_t i = 0; i < logs.size(); ++i) {
      if (i) text += ",";
      logs[i]->AppendJSON(text);
    }
    text += "]";
  }
  return Bytes(text.begin(), text.end());
}

Result<std::shared_ptr<vmtypes::Block>> EVMContext::ReadBlockFromBlockHeader(const Hash& blockHash,
                                                                             const vmtypes::Header& header) {
  if (!levelDB) return Error::Text("contract database not open");
  // A part that does not read names the block and the part's record.
  auto unread = [&](std::string_view part, ByteView key, const Error& err) {
    // The receipts' failure names their record itself.
    if (key.empty())
      return Error::Text(util::strfmt::Sprintf("block %d [%.4X]: its %s: %s", header.NumberU64(), ctxBytes(blockHash),
                                               std::string(part), err.text()));
    return Error::Text(util::strfmt::Sprintf("block %d [%.4X]: its %s, record %x: %s", header.NumberU64(),
                                             ctxBytes(blockHash), std::string(part), key, err.text()));
  };
  vmtypes::Transactions txs;
  std::vector<exec::EvmLogPtr> logs;
  std::vector<vmtypes::VmCallFuncLog> funcLogs;
  // Each part is stored under its hash from the header, and a zero hash means that the block has
  // no such part. Zero therefore skips the read, while a nonzero hash whose record does not read
  // fails the whole block.
  if (header.TxHash != Hash{}) {
    auto body = exec::unpackBlockBody(*levelDB, header.TxHash);
    if (!body.ok()) return unread("transactions", ctxBytes(header.TxHash), body.error());
    txs = std::move(*body);
  }
  if (header.ReceiptHash != Hash{}) {
    auto rc = exec::unpackBlockReceipts(*levelDB, header.ReceiptHash);
    if (!rc.ok()) return unread("logs", ctxBytes(header.ReceiptHash), rc.error());
    logs = std::move(*rc);
  }
  if (header.FuncLogHash != Hash{}) {
    auto fl = exec::unpackBlockFuncLogs(*levelDB, header.FuncLogHash);
    if (!fl.ok()) return unread("function-call logs", ctxBytes(header.FuncLogHash), fl.error());
    funcLogs = std::move(*fl);
  }
  // The block keeps its logs without the fields of their transactions; the
  // receipts kept beside it (EVX mode) have them: the same logs, whole.
  std::optional<evm::core::types::Receipts> kept;
  // Receipts are needed only to complete the logs, so a block without logs does not read them. The
  // logs are passed along to spare a second read of their record.
  if (!logs.empty()) {
    Result<std::optional<evm::core::types::Receipts>> read = ReadStoredReceipts(*levelDB, blockHash, &logs);
    if (!read.ok()) return unread("receipts", {}, read.error());
    kept = std::move(*read);
  }
  if (kept) {
    std::vector<vmtypes::LogPtr> whole;
    for (const auto& r : *kept)
      for (const auto& l : r->Logs)
        if (l) whole.push_back(l);
    // The receipts' logs are taken only when they account for as many logs as the block holds.
    // Otherwise the block's own list stays, so that no log is lost.
    if (whole.size() == logs.size()) logs = std::move(whole);
  }
  auto block = std::make_shared<vmtypes::Block>(std::make_shared<vmtypes::Header>(header), std::move(txs));
  (void)block->RestoreReceipts(std::move(logs));
  block->SetFuncLogs(std::move(funcLogs));
  return block;
}

// Walks from lastHash back through the parent hashes for at most limitCount headers, then reads
// the blocks and inserts them oldest first. With limitCount 3 and block 9 as the newest, it
// collects 9, 8, 7 and inserts 7, 8, 9. The result is the number of blocks. On any error the
// current chain stays as it was.
Result<size_t> EVMContext::RestoreContractChain(const Hash& lastHash, int limitCount, bool baseMayLackParent,
                                                std::vector<Hash>* unread) {
  if (!levelDB || !vmContractChain) return Error::Text("contract database not open");
  std::vector<std::pair<Hash, vmtypes::Header>> headers;
  // The blocks from lastHash down to `to` (the block read first when none).
  auto unreadTo = [&](const Hash& to) {
    // When block 7 fails after 9 and 8 were read, the list becomes 9, 8, 7: the newest comes first
    // and the failing block last. A null list means that the caller does not want it.
    if (!unread) return;
    for (const auto& [hash, header] : headers) {
      unread->push_back(hash);
      if (hash == to) return;
    }
    unread->push_back(to);
  };
  Hash cur = lastHash;
  while (static_cast<int64_t>(headers.size()) < limitCount) {
    auto h = exec::GetBlockHeader(*levelDB, cur);
    if (!h.ok()) {
      // The oldest block kept may lack its parent if the caller allows it. Only a record known to
      // be absent ends the walk quietly; one that is present but unreadable, or cannot be checked,
      // is still an error.
      if (baseMayLackParent && !headers.empty()) {
        auto held = evm::rawdb::ReadPresent(*levelDB, ctxBytes(cur));
        if (held.ok() && !*held) break;
      }
      unreadTo(cur);
      const uint64_t child = headers.empty() ? 0 : headers.back().second.NumberU64();
      // The failing block is named through its child: a last good block 8 gives "block 7". Child
      // number 0 is a case of its own, because subtracting 1 from it would wrap around.
      const std::string which = headers.empty() ? std::string("the newest block")
                                : child == 0    ? std::string("the parent of block 0")
                                                : util::strfmt::Sprintf("block %d", child - 1);
      return Error::Text(util::strfmt::Sprintf("%s: its header, record %x: %s", which, ctxBytes(cur), h.error().text()));
    }
    headers.emplace_back(cur, *h);
    cur = h->ParentHash;
    // A zero parent hash marks the first block of the chain, so there is nothing further to read.
    if (cur == Hash{}) break;
  }
  std::unique_ptr<vmchain::VmContractChain> chain = vmchain::NewContractChainWithCompatible(*vmContractChain);
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    auto block = ReadBlockFromBlockHeader(it->first, it->second);
    if (!block.ok()) {
      unreadTo(it->first);
      return block.error();
    }
    if (auto n = chain->InsertBlock(*block); !n.ok()) return n.error();
  }
  // Swapped in only after every block was read and inserted. A pointer taken earlier from
  // GetContractChain must not be used after this.
  vmContractChain = std::move(chain);
  return headers.size();
}

// Writes each record as a 16-bit key length, the key, a 16-bit value length and the value, then a
// zero length as the end mark, all in one gzip stream. A key "ab" with value "c" becomes 02 00 61
// 62 01 00 63, followed by 00 00.
Result<std::vector<uint8_t>> EVMContext::ExportDB(evm::ethdb::KeyValueStore& mdb) {
  std::vector<uint8_t> buf;
  std::unique_ptr<evm::ethdb::Iterator> it = mdb.NewIterator({}, {});
  size_t i = 0;
  while (it->Next()) {
    const auto key = it->Key();
    const auto value = it->Value();
    // A length above 65535 does not fit the format. The export fails as a whole, since a shortened
    // record could not be told from a true one on import.
    if (key.size() > ctxDumpMaxField || value.size() > ctxDumpMaxField) {
      it->Release();
      return Error::Text(util::strfmt::Sprintf("ExportDB: record %d too long for the dump (key %d, value %d bytes)",
                                               i, key.size(), value.size()));
    }
    std::printf("%s", util::strfmt::Sprintf("Level DB (%d): %x -> %x\n", i, key, value).c_str());
    ctxPutU16(buf, key.size());
    buf.insert(buf.end(), key.begin(), key.end());
    ctxPutU16(buf, value.size());
    buf.insert(buf.end(), value.begin(), value.end());
    ++i;
  }
  // Next also returns false when reading fails, so the iterator's error has to be checked before
  // the dump counts as complete, and fetched before the iterator is released.
  Error err = it->Error();
  it->Release();
  if (err) return err;
  // ImportDB relies on this mark to tell a complete dump from one that was cut at a record's end.
  ctxPutU16(buf, 0);
  return ctxGzip(buf);
}

// Collects the records in a batch and writes it only once the end mark is reached, so a damaged or
// cut dump changes nothing in mdb. Keys that mdb holds and the dump lacks are not removed.
Error EVMContext::ImportDB(evm::ethdb::KeyValueStore& mdb, std::span<const uint8_t> zbin) {
  auto raw = ctxGunzip(zbin);
  if (!raw.ok()) return raw.error();
  const std::vector<uint8_t>& d = *raw;
  const Error eof = Error::Text("unexpected EOF");
  std::unique_ptr<evm::ethdb::Batch> batch = mdb.NewBatch();
  size_t off = 0;
  // False means that the data ran out; a field of length zero is a success with an empty span. off
  // never passes d.size(), so the subtractions cannot wrap. The spans point into the unpacked data
  // and copy nothing.
  auto readField = [&](std::span<const uint8_t>& out) -> bool {
    if (d.size() - off < 2) return false;
    const size_t n = size_t{d[off]} | (size_t{d[off + 1]} << 8);
    off += 2;
    if (n == 0) {
      out = {};
      return true;
    }
    if (d.size() - off < n) return false;
    out = std::span<const uint8_t>(d).subspan(off, n);
    off += n;
    return true;
  };
  for (size_t i = 0;; ++i) {
    std::span<const uint8_t> key, value;
    if (!readField(key)) return eof;
    // An empty key is the end mark, while an empty value is an ordinary record.
    if (key.empty()) return batch->Write();
    if (!readField(value)) return eof;
    std::printf("%s", util::strfmt::Sprintf("Import DB (%d): %x -> %x\n", i, key, value).c_str());
    if (Error err = batch->Put(key, value)) return err;
  }
}

// Keeps the receipts in memory only, replacing any held for that block; PutStoredReceipts is what
// writes them to a store.
void EVMContext::SetReceipt(const Hash& blockHash, evm::core::types::Receipts receipts) {
  vmReceiptChain[blockHash] = std::move(receipts);
}

// The returned function holds its own pointer to the store of this moment, so a later
// ReplaceLevelDB does not change which store it reads. With no store open it returns an error when
// called, not here.
exec::CollectTrieFullFn EVMContext::CollectTrieFull() {
  std::shared_ptr<evm::ethdb::Database> db = levelDB;
  return [db](const Hash& root) -> Result<exec::TrieImage> {
    if (!db) return Error::Text("contract database not open");
    return vmchain::CollectTrieFull(db, root);
  };
}

// Built anew on each call because the round moves on. Without a parent the fields keep their
// defaults.
exec::ContractLogSource EVMContext::LogSource() const {
  exec::ContractLogSource src;
  if (parent) {
    src.node = parent->Node();
    src.vmRound = parent->VmRound();
    src.vmeId = parent->GetId();
  }
  return src;
}

void EVMContext::Test_SaveContractLog(const types::Address& addr, const std::string& text) {
  exec::saveContractLogOf(LogSource(), addr, text);
}

// ---- vmchain::EvmContext

vmchain::VmContractChain* EVMContext::GetContractChain() { return vmContractChain.get(); }

// Gives out the store only while stateProc is set; a state held in readProc does not count.
std::shared_ptr<evm::ethdb::Database> EVMContext::GetEthDB() { return stateProc ? levelDB : nullptr; }

// The flag tells a known address from an unknown one. The address is zero whenever it is false, so
// check the flag first.
std::pair<types::Address, bool> EVMContext::GetEthToAddress(const vmtypes::EthAddress& addr) {
  if (!contractAddrConvMap) return {types::Address{}, false};
  auto it = contractAddrConvMap->find(addr);
  if (it == contractAddrConvMap->end()) return {types::Address{}, false};
  return {it->second, true};
}

namespace {

// The run of the block's logs a receipt holds (the first's place, how
// many); none when its logs are no run.
std::optional<std::pair<uint64_t, uint64_t>> ctxLogRun(const evm::core::types::Receipt& r) {
  // A receipt whose log list is absent differs from one with an empty list. A run could only
  // describe the second, so the first gives none and forces the full form.
  if (!r.logsPresent) return std::nullopt;
  if (r.Logs.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  // Logs with indexes 4, 5, 6 give the run 4, 3, while 4 and 6, or a removed log, give none. A
  // null first log starts the count at 0 and is then refused by the loop.
  const uint64_t first = r.Logs.front() ? r.Logs.front()->Index : 0;
  for (size_t i = 0; i < r.Logs.size(); ++i)
    if (!r.Logs[i] || r.Logs[i]->Index != first + i || r.Logs[i]->Removed) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{first, r.Logs.size()};
}

}  // namespace

// Writes one of two forms. When the logs of each receipt form a run, they are left out and only
// their places are kept: receipts with 2 and 3 logs give logRuns [[0,2],[2,3]]. Otherwise the text
// is a plain array of receipts with their logs inside. Null receipts are skipped in both.
Error EVMContext::PutStoredReceipts(evm::ethdb::KeyValueWriter& w, const Hash& blockHash,
                                    const evm::core::types::Receipts& receipts) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const auto& r : receipts) {
    if (!r) continue;
    std::optional<std::pair<uint64_t, uint64_t>> run = ctxLogRun(*r);
    // Stopping early leaves fewer runs than receipts, and that difference is what selects the full
    // form below.
    if (!run) break;
    runs.push_back(*run);
  }
  std::string text;
  const size_t kept = static_cast<size_t>(std::count_if(receipts.begin(), receipts.end(), [](const auto& r) { return r != nullptr; }));
  if (runs.size() == kept) {
    text = "{\"logRuns\":[";
    for (size_t i = 0; i < runs.size(); ++i)
      text += util::strfmt::Sprintf("%s[%d,%d]", i ? "," : "", runs[i].first, runs[i].second);
    text += "],\"receipts\":[";
    bool first = true;
    for (const auto& r : receipts) {
      if (!r) continue;
      if (!first) text += ',';
      first = false;
      // Cleared on a copy, so the caller's receipts keep their logs.
      evm::core::types::Receipt bare = *r;
      bare.Logs.clear();
      bare.AppendJSON(text);
    }
    text += "]}";
  } else {
    // One buffer of the text's size (a block may hold a million logs).
    size_t bound = 2;
    for (const auto& r : receipts) {
      if (!r) continue;
      bound += 1024;
      // An estimate that saves regrowing the buffer; the text can still grow past it. A log with 3
      // topics and 100 bytes of data counts as 420 + 201 + 200 = 821.
      for (const auto& l : r->Logs) bound += 420 + 67 * (l ? l->Topics.size() : 0) + 2 * (l ? l->Data.size() : 0);
    }
    text.reserve(bound);
    text += '[';
    for (const auto& r : receipts) {
      if (!r) continue;
      if (text.size() > 1) text += ',';
      r->AppendJSON(text);
    }
    text += ']';
  }
  return acessdb::PutRecord(w, storedReceiptsKey(blockHash),
                            ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<std::optional<evm::core::types::Receipts>> EVMContext::ReadStoredReceipts(
    evm::ethdb::KeyValueReader& db, const Hash& blockHash,
    const std::vector<std::shared_ptr<evm::core::types::Log>>* blockLogs) {
  using kept = std::optional<evm::core::types::Receipts>;
  // No record gives an empty optional, and a record that fails to read gives an error. When
  // blockLogs is passed, the receipts share its log objects, so completing the logs below changes
  // the caller's logs as well.
  const std::vector<uint8_t> key = storedReceiptsKey(blockHash);
  Result<std::optional<std::vector<uint8_t>>> v = acessdb::ReadRecord(db, key);
  if (!v.ok()) return v.error();
  if (!*v) return kept{};
  // A record that does not read back: the store's failure when it cannot
  // be read now, else the record's, naming it (never none: a client would
  // take its transactions' receipts for missing).
  auto broken = [&](std::string_view why) -> Result<kept> {
    if (Result<bool> has = db.Has(key); !has.ok()) return has.error();
    return Error::Text(util::strfmt::Sprintf("the receipts' record %x does not read back: %s", ByteView(key),
                                             std::string(why)));
  };
  // Parsing is told not to throw. Malformed text gives a discarded value that is neither object
  // nor array, and the list check below refuses it.
  const nlohmann::json stored = nlohmann::json::parse((*v)->begin(), (*v)->end(), nullptr, false);
  const bool runsForm = stored.is_object();
  const nlohmann::json* list = &stored;
  const nlohmann::json* runs = nullptr;
  if (runsForm) {
    auto rit = stored.find("receipts");
    auto lit = stored.find("logRuns");
    // Equal lengths are required here because the loop over the receipts later takes the run with
    // the same index.
    if (rit == stored.end() || lit == stored.end() || !lit->is_array() || lit->size() != rit->size())
      return broken("no receipts and log runs of one length");
    list = &*rit;
    runs = &*lit;
  }
  if (!list->is_array()) return broken("no list of receipts");
  evm::core::types::Receipts out;
  for (const auto& item : *list) {
    auto r = std::make_shared<evm::core::types::Receipt>();
    if (!item.is_object()) return broken("a receipt that is no object");
    if (Error err = r->UnmarshalJSON(item.dump())) return broken(err.text());
    out.push_back(std::move(r));
  }
  if (!runsForm) return kept(std::move(out));
  // The logs from the block's record, made whole: their transaction, its
  // place, the block.
  Result<vmtypes::Header> header = exec::GetBlockHeader(db, blockHash);
  if (!header.ok()) return broken("its block's header: " + header.error().text());
  std::vector<std::shared_ptr<evm::core::types::Log>> read;
  if (!blockLogs) {
    // A zero hash means that the block has no logs. The list then stays empty, and only runs of
    // length 0 at place 0 pass the check below.
    if (header->ReceiptHash != Hash{}) {
      Result<std::vector<exec::EvmLogPtr>> unpacked = exec::unpackBlockReceipts(db, header->ReceiptHash);
      if (!unpacked.ok()) return broken("its block's logs: " + unpacked.error().text());
      read = std::move(*unpacked);
    }
    blockLogs = &read;
  }
  const uint64_t number = header->NumberU64();
  for (size_t i = 0; i < out.size(); ++i) {
    const nlohmann::json& run = (*runs)[i];
    if (!run.is_array() || run.size() != 2 || !run[0].is_number_unsigned() || !run[1].is_number_unsigned())
      return broken("a log run that is no pair of counts");
    const uint64_t first = run[0].get<uint64_t>(), count = run[1].get<uint64_t>();
    // Written as a subtraction so that huge stored numbers cannot overflow a sum. With 5 logs the
    // run [3,2] passes, since 5 - 3 = 2, and [3,3] is refused.
    if (first > blockLogs->size() || count > blockLogs->size() - first)
      return broken(util::strfmt::Sprintf("a log run past the block's %d logs", blockLogs->size()));
    evm::core::types::Receipt& r = *out[i];
    r.Logs.assign(blockLogs->begin() + static_cast<std::ptrdiff_t>(first),
                  blockLogs->begin() + static_cast<std::ptrdiff_t>(first + count));
    for (size_t j = 0; j < r.Logs.size(); ++j) {
      if (!r.Logs[j]) return broken("a log the block's record lacks");
      evm::core::types::Log& l = *r.Logs[j];
      l.TxHash = r.TxHash;
      l.TxIndex = r.TransactionIndex;
      l.BlockHash = blockHash;
      l.BlockNumber = number;
      // The index counts through the whole block and not within the receipt: the second log of a
      // run that starts at 4 gets 5.
      l.Index = first + j;
      l.Removed = false;
    }
  }
  return kept(std::move(out));
}

// Looks in memory first and then in the store, and remembers what the store gave. A block without
// a record gives an empty list, which is not remembered, so receipts stored later are still found.
// A store failure is returned as an error and not as an empty list.
Result<evm::core::types::Receipts> EVMContext::GetReceipt(const Hash& blockHash) {
  auto it = vmReceiptChain.find(blockHash);
  if (it != vmReceiptChain.end()) return it->second;
  // Executed before the engine was made again: the receipts its database kept.
  const std::shared_ptr<evm::ethdb::Database> db = levelDB;
  if (!db) return evm::core::types::Receipts{};
  Result<std::optional<evm::core::types::Receipts>> stored = ReadStoredReceipts(*db, blockHash);
  if (!stored.ok()) return stored.error();
  if (!*stored) return evm::core::types::Receipts{};
  return vmReceiptChain.emplace(blockHash, std::move(**stored)).first->second;
}

Error EVMContext::ReadRefusal() { return levelDB ? levelDB->ReadRefusal() : Error{}; }

// A held readProc goes first, so that during a block of several passes readers see the state from
// before it and not its unfinished changes. Null means that no state is open.
evm::core::state::StateDB* EVMContext::GetStateDB() {
  if (readProc) return &readProc->StateDB();
  return stateProc ? &stateProc->StateDB() : nullptr;
}

vmchain::ChainBytes EVMContext::GetSysType() {
  const std::string s = parent ? parent->GetSysType() : std::string();
  return vmchain::ChainBytes(s.begin(), s.end());
}

// Records one test charge per address. A second call for the same address returns false and keeps
// the first amount, until TakeBalanceTestCharges has emptied the list.
bool EVMContext::TestChargeBalance(const types::Address& addr, const types::Currency& amount) {
  if (!BalanceTestCharge) BalanceTestCharge.emplace();
  const exec::EvmAddress a = vmtypes::ToEvmAddress(addr);
  if (BalanceTestCharge->count(a)) return false;
  const evm::common::BigInt v = vmtypes::BigFromCurrency(amount);
  (*BalanceTestCharge)[a] = v;
  evmengine::exec::Test_SaveContractLog(types::ByteView{},
                                  util::strfmt::Sprintf("BalanceTestCharge [%s]: %s", a.Hex(), v.get_str()));
  return true;
}

// ---- IStateProcParent

std::vector<std::pair<exec::EvmAddress, evm::common::BigInt>> EVMContext::TakeBalanceTestCharges() {
  // Hands the charges over and clears them, so each is given out once.
  std::vector<std::pair<exec::EvmAddress, evm::common::BigInt>> out;
  if (BalanceTestCharge) {
    out.assign(BalanceTestCharge->begin(), BalanceTestCharge->end());
    BalanceTestCharge->clear();
  }
  return out;
}

// Asks the engine that is current for contract logging in the whole process, which need not be the
// one this context belongs to.
std::optional<types::Address> EVMContext::DebugHost() {
  const exec::IContractLogEngine* cur = exec::debug_currentContext.load();
  INodeVm* n = cur ? cur->ContractLogOf().node : nullptr;
  if (!n) return std::nullopt;
  return n->GetHost();
}

// ---- the engine as block execution sees it

class engineVmeContext final : public vmchain::VmeContext {
 public:
  // Holds a plain reference to the Context that creates it in AsVmeContext, so a pointer to this
  // object must not be used after that Context is gone.
  explicit engineVmeContext(Context& ct) : ct_(ct) {}
  bool ApplyTransactions(vmchain::StateContext& ctx, const vmtypes::Transactions& txs,
                         const vmchain::ApplyTxCallback& callback) override {
    return evmengine::exec::ApplyTransactions(ctx, txs, callback);
  }
  vmchain::EvmContext* GetEVMContext() override { return ct_.GetEVMC(); }
  Error StoreRefusal() override { return ct_.StoreRefusal(); }
  types::Address GetNodeHost() override {
    INodeVm* n = ct_.Node();
    // Both a missing node and a node without a host give the zero address, which callers have to
    // take as no host.
    return n ? n->GetHost().value_or(types::Address{}) : types::Address{};
  }
  types::Address GetVmeId() override { return ct_.GetId(); }
  Result<Hash> InsertLegacyTx(const vmtypes::EthLegacyTx& tx) override {
    IEvxContext* evx = ct_.GetEvxContext();
    if (!evx) return Error::Text("not supported context");
    return evx->InsertTxFromLegacyTx(tx);
  }
  Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress& sender) override {
    IEvxContext* evx = ct_.GetEvxContext();
    // An engine without an EVX context answers with no nonce and not with an error, unlike
    // InsertLegacyTx above, which fails.
    if (!evx) return std::optional<uint64_t>{};
    return evx->TakenNonce(sender);
  }
  std::unique_ptr<evmvm::EVM> NewEvm(evmvm::StateDB& statedb, const evm::core::Message& msg,
                                     evmvm::BlockContext blockCtx) override {
    return engine::NewEvm(statedb, msg, std::move(blockCtx));
  }
  void Test_SaveContractLog(const types::Address& contract, const std::string& text) override {
    if (EVMContext* e = ct_.GetEVMC()) e->Test_SaveContractLog(contract, text);
  }
  Result<vmchain::ChainBytes> ViewContract(const types::Address& contract, const types::Address& sender,
                                           const vmchain::ChainBytes& callFunc,
                                           const vmchain::ChainBytes& arg) override {
    auto [ret, err] = ct_.ViewContract(contract, sender, callFunc, arg);
    // Return data that comes with an error is dropped here, because the result carries one or the
    // other. A success without data becomes empty bytes.
    if (err) return err;
    return ret.value_or(vmchain::ChainBytes{});
  }

 private:
  Context& ct_;
};

vmchain::VmeContext& Context::AsVmeContext() {
  // Made on first use and then kept, so every caller gets the same object.
  if (!vmeContext) vmeContext = std::make_shared<engineVmeContext>(*this);
  return *vmeContext;
}

// Null when there is no extension context or it is of another kind, so the result has to be tested
// before use.
IEvxContext* Context::GetEvxContext() { return dynamic_cast<IEvxContext*>(exVmeContext.get()); }

void Context::SetExtTransferDB(std::shared_ptr<exec::ExtTransferDB> db) {
  // Without an evmContext the database is not kept anywhere, so this has to be called after that
  // context exists.
  if (evmContext) evmContext->SetExtTransferDB(std::move(db));
}

}  // namespace qc::vmengine::evmengine::engine
