// The engine mode "EVX".

#include "vmengine/evmengine/modes/evxcontext.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ledger/store/failedwrites.h"
#include "types/tx/tx.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/decode.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/exec/evmcontract.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/amount.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"
#include "vmengine/evmengine/vmtypes/funclog.h"

namespace qc::vmengine::evmengine::modes {

namespace {

namespace xsf = util::strfmt;

types::Bytes evxAcceptedKey(const evm::common::Hash& hash) {
  types::Bytes key(EvxAcceptedTxPrefix.begin(), EvxAcceptedTxPrefix.end());
  key.insert(key.end(), hash.begin(), hash.end());
  return key;
}

types::Bytes evxRanNonceKey(const vmtypes::EthAddress& sender) {
  types::Bytes key(EvxRanNoncePrefix.begin(), EvxRanNoncePrefix.end());
  key.insert(key.end(), sender.begin(), sender.end());
  return key;
}

// The names the refused writes of the head record and of a block are
// counted under.
constexpr std::string_view kChainHeadWrite = "contract_db EvxChainHead";
constexpr std::string_view kBlockWrite = "contract_db block";

// The nonce the database records for the sender's blocks; none without a
// record (or one that is not its 8 bytes); the database's failure when it
// cannot be read.
Result<std::optional<uint64_t>> storedRanNonce(evm::ethdb::Database& db, const vmtypes::EthAddress& sender) {
  Result<std::optional<types::Bytes>> v = evm::rawdb::ReadPresent(db, evxRanNonceKey(sender));
  if (!v.ok()) return v.error();
  if (!*v || (*v)->size() != 8) return std::optional<uint64_t>{};
  uint64_t n = 0;
  for (uint8_t b : **v) n = (n << 8) | b;
  return std::optional<uint64_t>(n);
}
using evm::common::BigInt;
using EvxAddr = evm::common::Address;

// A state context over a view's copy of the EVM context with the mode's
// EVM, which gets the view's time limit.
class evxViewOver final : public vmchain::StateContext {
 public:
  evxViewOver(engine::EVMContext& e, engine::Context* ct, const engine::ViewTime& time) : e_(e), ct_(ct), time_(time) {}
  evm::core::state::StateDB* GetStateDB() override { return e_.GetStateDB(); }
  std::unique_ptr<evm::core::vm::EVM> OpenEvm(const evm::core::Message& msg) override {
    std::unique_ptr<evm::core::vm::EVM> vm = OpenEvxEvm(e_, ct_, msg);
    if (vm) time_.Limit(*vm);
    return vm;
  }

 private:
  engine::EVMContext& e_;
  engine::Context* ct_;
  const engine::ViewTime& time_;
};

}  // namespace

std::unique_ptr<evm::core::vm::EVM> OpenEvxEvm(engine::EVMContext& e, engine::Context* ct, const evm::core::Message& msg) {
  evm::core::vm::StateDB* st = e.EvmStateDB();
  if (!st) return nullptr;
  // No transfer state is bound: the coin hooks below take its place.
  evm::core::vm::BlockContext bc = e.MakeBlockContext(msg);
  bc.Time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const types::Address host =
      ct && ct->Node() ? ct->Node()->GetHost().value_or(types::Address{}) : types::Address{};
  bc.Coinbase = vmtypes::ToEvmAddress(host);
  bc.CanTransfer = [](evm::core::vm::StateDB& db, const EvxAddr& a, const BigInt& amount) {
    return db.GetBalance(a) >= amount;
  };
  bc.Transfer = [](evm::core::vm::StateDB& db, const EvxAddr& from, const EvxAddr& to, const BigInt& amount) {
    db.SubBalance(from, amount);
    db.AddBalance(to, amount);
  };
  bc.GetBalance = [](evm::core::vm::StateDB& db, const EvxAddr& a) -> Result<BigInt> { return db.GetBalance(a); };
  bc.CreateToken = nullptr;
  bc.TransferToken = nullptr;
  bc.GetTokenAmount = nullptr;
  bc.TokenPVSS = vmtypes::MakeRunnerTokenPVSS(bc.BlockNumber, bc.Time, ct ? ct->GetId() : types::Address{});
  return engine::NewEvm(*st, msg, std::move(bc));
}

Result<std::optional<EvxChainHead>> ReadEvxChainHead(evm::ethdb::Database& db) {
  const std::string key = EvxChainHeadKey;
  Result<std::optional<types::Bytes>> read =
      evm::rawdb::ReadPresent(db, types::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (!read.ok()) return Error::Text(xsf::Sprintf("record %s: %s", key, read.error().text()));
  if (!*read) return std::optional<EvxChainHead>{};
  const types::Bytes& v = **read;
  if (v.size() != 40) return Error::Text(xsf::Sprintf("record %s holds %d bytes, not 40", key, v.size()));
  EvxChainHead h;
  std::copy(v.begin(), v.begin() + 32, h.Hash.begin());
  for (size_t i = 32; i < 40; ++i) h.Number = (h.Number << 8) | v[i];
  return std::optional<EvxChainHead>{h};
}

std::optional<EvxContinuation> ParseEvxRootFile(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto hash = j.find("StateHash");
  auto height = j.find("BlockHeight");
  auto path = j.find("DBPath");
  if (hash == j.end() || !hash->is_string() || height == j.end() || !height->is_number_unsigned() ||
      path == j.end() || !path->is_string())
    return std::nullopt;
  const std::string h = hash->get<std::string>();
  // "0x" and 64 hex digits.
  if (h.size() != 66 || h[0] != '0' || (h[1] != 'x' && h[1] != 'X')) return std::nullopt;
  for (size_t i = 2; i < h.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(h[i]))) return std::nullopt;
  EvxContinuation c;
  c.StateHash = evm::common::HexToHash(h);
  c.BlockHeight = height->get<uint64_t>();
  c.DBPath = path->get<std::string>();
  if (c.DBPath.empty()) return std::nullopt;
  return c;
}

void EVXContext::log(const std::string& text) { context->contractLog(types::Address{}, text); }

void EVXContext::Init(engine::Context* ct) {
  context = ct;
  evmc = ct->GetEVMC();
  recvTxList.Init();
  executedTxList.clear();
  acceptedNonces.clear();
  unstoredHeads.clear();
  unstoredRanNonces.clear();
  running.reset();
  blockRefused = false;
  continuedElsewhere = false;
  chainStoredMarked = false;
  ledgerHead.reset();
  lastCallTime = ct->netFacade ? ct->netFacade->GetNetworkTime() : 0;
  baseContract = ct->GetId();
  baseContract[23] = 2;
  if (evmc) {
    Error refused = checkStoreHead();
    if (!refused) refused = restoreChainHead();
    if (refused) {
      // Refused as a damaged database is: the engine runs without its EVM
      // context, writes nothing there, and answers every call with the
      // refusal.
      ct->dropEVMContext(std::move(refused));
      evmc = nullptr;
    }
  }
  continueStateDB();
  if (evxrpc::ProcessRpcPorts().PortSpecified() == 0 && !ct->rpcInfo) {
    auto rpc = evxrpc::OpenEvxModeRPC(&ct->AsVmeContext(), ct->Folder());
    if (rpc.ok())
      ct->rpcInfo = *rpc;
    else
      log(xsf::Sprintf("OpenEvxModeRPC Error: %v", rpc.error()));
  }
}

std::optional<EvxContinuation> EVXContext::ContinueStateDB() const {
  std::ifstream f(rootFilePath, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return ParseEvxRootFile(s.str());
}

void EVXContext::recordChainHead(const evm::common::Hash& hash, uint64_t number,
                                  const evm::core::types::Receipts& receipts,
                                  const std::vector<evm::common::Hash>& taken,
                                  const std::map<vmtypes::EthAddress, uint64_t>& ran) {
  unstoredHeads.push_back(unstoredHead{hash, number, receipts, taken});
  for (const auto& [sender, nonce] : ran) {
    uint64_t& kept = unstoredRanNonces[sender];
    kept = std::max(kept, nonce);
  }
  (void)storeChainHeads();
}

bool EVXContext::storeChainHeads() {
  if (unstoredHeads.empty()) return true;
  const std::shared_ptr<evm::ethdb::Database> db = evmc ? evmc->LevelDB() : nullptr;
  if (!db) return false;
  const unstoredHead& newest = unstoredHeads.back();
  types::Bytes v(newest.hash.begin(), newest.hash.end());
  for (int i = 7; i >= 0; --i) v.push_back(static_cast<uint8_t>(newest.number >> (8 * i)));
  const std::string key = EvxChainHeadKey;
  // One write: a reopened engine whose newest block is this one finds its
  // receipts (and those of the blocks whose record a full disk refused
  // before it), its senders' nonces, and no longer holds the blocks'
  // transactions as waiting. It is on the disk (with the block's state
  // written before it) before the VM ledger records the block: a power loss
  // can cut the ledger's record, never the database's head under it, so a
  // database behind the record is an older copy put back.
  std::unique_ptr<evm::ethdb::Batch> batch = db->NewBatch();
  Error err;
  for (const unstoredHead& h : unstoredHeads) {
    if (!err) err = engine::EVMContext::PutStoredReceipts(*batch, h.hash, h.receipts);
    for (const evm::common::Hash& t : h.taken)
      if (!err) err = batch->Delete(evxAcceptedKey(t));
  }
  for (const auto& [sender, nonce] : unstoredRanNonces) {
    if (err) break;
    // Nonces only rise while the engine runs, but a restart forgets the
    // accepted ones: the record keeps the highest.
    uint64_t n = nonce;
    Result<std::optional<uint64_t>> stored = storedRanNonce(*db, sender);
    if (!stored.ok()) {
      // Written only over what it keeps: never below it.
      err = stored.error();
      break;
    }
    if (*stored) n = std::max(n, **stored);
    types::Bytes nv;
    for (int i = 7; i >= 0; --i) nv.push_back(static_cast<uint8_t>(n >> (8 * i)));
    err = batch->Put(evxRanNonceKey(sender), nv);
  }
  if (!err) err = batch->Put(types::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), v);
  if (!err) err = batch->WriteSynced();
  if (err) {
    // Kept, and written again with the next block's record or at the next
    // pass; counted and logged within the store-write bound.
    (void)ledger::store::NoteKeptWrite(
        kChainHeadWrite,
        xsf::Sprintf("the contract chain's head record of block %d is not stored, kept for the next write",
                     newest.number),
        err);
    log(xsf::Sprintf("Record ChainHead Error: %s", err.text()));
    return false;
  }
  const uint64_t number = newest.number;
  unstoredHeads.clear();
  unstoredRanNonces.clear();
  markChainStored();
  recordLedgerHead(number);
  return true;
}

void EVXContext::recordLedgerHead(uint64_t number) {
  if (continuedElsewhere || ledgerHead == number) return;
  if (Error err = context->Ledger().RecordContractChainHead(number)) {
    log(xsf::Sprintf("Record Ledger ChainHead Error: %s", err.text()));
    return;
  }
  ledgerHead = number;
}

void EVXContext::markChainStored() {
  if (chainStoredMarked || continuedElsewhere || !evmc) return;
  const std::shared_ptr<evm::ethdb::Database> db = evmc->LevelDB();
  const std::string key = EvxChainHeadKey;
  if (!db || !db->Get(types::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size())).ok()) return;
  if (Error err = context->Ledger().MarkContractChainStored()) {
    log(xsf::Sprintf("Mark ChainStored Error: %s", err.text()));
    return;
  }
  chainStoredMarked = true;
}

Error EVXContext::checkStoreHead() {
  const std::shared_ptr<evm::ethdb::Database> db = evmc ? evmc->LevelDB() : nullptr;
  if (!db || ContinueStateDB()) return {};
  const Result<std::optional<uint64_t>> read = context->Ledger().RecordedContractChainHead();
  // The ledger's record that does not read says nothing of what the store
  // must hold: an older copy could not be told.
  if (!read.ok())
    return engine::RefuseContractStore(evmc->GetPathDB(),
                                       "cannot be checked against the engine's ledger: " + read.error().text(), true);
  const std::optional<uint64_t> recorded = *read;
  if (!recorded) return {};
  Result<std::optional<EvxChainHead>> held = ReadEvxChainHead(*db);
  if (held.ok() && *held && (*held)->Number >= *recorded) return {};
  std::string what;
  if (!held.ok())
    what = xsf::Sprintf("holds a head of the engine's chain that does not read (%s)", held.error().text());
  else if (!*held)
    what = "holds no head of the engine's chain";
  else
    what = xsf::Sprintf("holds the engine's chain to block %d", (*held)->Number);
  what += xsf::Sprintf(" but the engine's ledger records its blocks to %d", *recorded);
  // The head record is on the disk before the ledger records its block: no
  // stop leaves a database behind the record it kept.
  if (held.ok() && *held) what += " (an older copy put back: a stop never leaves the store behind its ledger)";
  return engine::RefuseContractStore(evmc->GetPathDB(), what, true);
}

Error EVXContext::restoreChainHead() {
  const std::shared_ptr<evm::ethdb::Database> db = evmc ? evmc->LevelDB() : nullptr;
  if (!db) return {};
  // A database continued on through the root file takes the place of this
  // one: what this one holds is not served.
  const bool servedElsewhere = ContinueStateDB().has_value();
  Result<std::optional<EvxChainHead>> read = ReadEvxChainHead(*db);
  if (!read.ok()) {
    if (servedElsewhere) {
      log(xsf::Sprintf("Restore ChainHead Error: %s", read.error().text()));
      return {};
    }
    return engine::RefuseContractStore(
        evmc->GetPathDB(), xsf::Sprintf("holds a head of the engine's chain that does not read (%s)", read.error().text()),
        true);
  }
  if (!*read) return {};
  const evm::common::Hash head = (*read)->Hash;
  const uint64_t number = (*read)->Number;
  Result<size_t> n = evmc->RestoreContractChain(head, EvxRestoreLimit);
  if (!n.ok()) {
    log(xsf::Sprintf("Restore ChainHead [%.4X] Error: %s", types::ByteView(head), n.error().text()));
    if (servedElsewhere) return {};
    return engine::RefuseContractStore(
        evmc->GetPathDB(),
        xsf::Sprintf("holds the engine's chain to block %d [%.4X] whose records do not read (%s)", number,
                     types::ByteView(head), n.error().text()),
        true);
  }
  evmc->SetLastStateHash(head);
  evmc->SetBlockHeight(number + 1);
  log(xsf::Sprintf("Restored ChainHead [%.4X] Height(%d) Blocks(%d)", types::ByteView(head), number, *n));
  return {};
}

void EVXContext::continueStateDB() {
  if (!evmc) return;
  std::optional<EvxContinuation> c = ContinueStateDB();
  if (!c) return;
  auto db = evm::rawdb::NewLevelDBDatabase(c->DBPath, 100, 100, "", false);
  if (!db.ok()) {
    log(xsf::Sprintf("VME Continue StateDB Error: %s (%s)", db.error().text(), c->DBPath));
    return;
  }
  evmc->ReplaceLevelDB(*db);
  continuedElsewhere = true;
  evmc->SetLastStateHash(c->StateHash);
  evmc->SetBlockHeight(c->BlockHeight);
  log(xsf::Sprintf("VME Continue StateDB: %x (%s)", types::ByteView(c->StateHash), c->DBPath));
}

bool EVXContext::OnTimer(types::NetworkTime curTime) {
  context->SetExVmeCallFunc([this, curTime] { timerPass(curTime); });
  return true;
}

void EVXContext::timerPass(types::NetworkTime curTime) {
  engine::Context& ct = *context;
  if (running) {
    // A block half run goes on (or is given up while the engine syncs).
    (void)ExecuteRecvTxList();
  } else if (!ct.isSyncing()) {
    // Set up (its chain restored or continued) the engine opens its state on
    // its last block, so that Ethereum clients are served before any
    // transaction arrives.
    openStateOnce();
    if (curTime - lastCallTime > EvxPassPeriod) {
      // Kept transactions that did not read back are listed again, and
      // head records a full disk refused are written again, before the
      // pass.
      if (evmc && evmc->IsRunning()) reacceptKeptTxs();
      (void)storeChainHeads();
      (void)ExecuteRecvTxList();
      lastCallTime = curTime;
    }
  }
  // Served again with what the callers now read published: the open state
  // and the newest block.
  if (ct.rpcInfo) ct.rpcInfo->CheckRpcWaiting();
  // The engine runs a copy of this call: clearing it here is safe.
  ct.SetExVmeCallFunc(nullptr);
}

void EVXContext::openStateOnce() {
  if (!evmc || evmc->IsRunning()) return;
  if (Error err = evmc->OpenVmState()) {
    log(xsf::Sprintf("OpenVmState Error: %s", err.text()));
    return;
  }
  commitFirstBlock();
  // A chain read back from the database (a folder from before the records,
  // or one whose last head record in the ledger a stop cut off).
  markChainStored();
  if (vmchain::VmContractChain* chain = evmc->GetContractChain(); chain && chain->CurrentBlock())
    recordLedgerHead(chain->CurrentBlock()->NumberU64());
  reacceptKeptTxs();
}

void EVXContext::reacceptKeptTxs() {
  if (keptTxsReaccepted) return;
  const std::shared_ptr<evm::ethdb::Database> db = evmc ? evmc->LevelDB() : nullptr;
  if (!db) return;
  std::vector<std::pair<types::Bytes, vmtypes::EthLegacyTx>> kept;
  std::vector<std::pair<types::Bytes, Error>> unreadable;
  const types::ByteView prefix(reinterpret_cast<const uint8_t*>(EvxAcceptedTxPrefix.data()), EvxAcceptedTxPrefix.size());
  std::unique_ptr<evm::ethdb::Iterator> it = db->NewIterator(prefix, {});
  while (it->Next()) {
    const types::ByteView k = it->Key(), v = it->Value();
    vmtypes::EthLegacyTx tx;
    types::Bytes key(k.begin(), k.end());
    if (Error e = evm::rlp::DecodeBytes(v, &tx)) {
      unreadable.emplace_back(std::move(key), std::move(e));
      continue;
    }
    kept.emplace_back(std::move(key), std::move(tx));
  }
  Error listed = it->Error();
  it->Release();
  if (listed) {
    // Not the list cut short: none of it is taken, nothing is dropped.
    keptTxsUnread = Error::Text(xsf::Sprintf("store %s: the transactions it keeps as accepted (records %s...) do not "
                                             "read back (%s): no send is taken, no count answered and no block made "
                                             "until they do",
                                             evmc->GetPathDB(), EvxAcceptedTxPrefix, listed.text()));
    static util::clog::CountedLines unread(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR);
    if (unread.Note(util::clog::ErrorKind(keptTxsUnread.text())))
      util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                         "EVX engine: %v (tried again at each pass)\n", keptTxsUnread);
    return;
  }
  keptTxsReaccepted = true;
  keptTxsUnread = Error{};
  for (const auto& [key, e] : unreadable) {
    log(xsf::Sprintf("Kept Tx [%x] unreadable: %s", types::ByteView(key), e.text()));
    (void)db->Delete(key);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second.Nonce < b.second.Nonce; });
  for (const auto& [key, tx] : kept) {
    Result<evm::common::Hash> h = acceptLegacyTx(tx, false);
    if (h.ok()) continue;
    log(xsf::Sprintf("Kept Tx [%x] refused: %s", types::ByteView(key), h.error().text()));
    (void)db->Delete(key);
  }
}

void EVXContext::commitFirstBlock() {
  vmchain::VmContractChain* chain = evmc->GetContractChain();
  if (!chain || chain->CurrentBlock()) return;
  auto [hash, err] = evmc->CloseVmState();
  if (err) {
    log(xsf::Sprintf("CloseVmState Error: %s", err.text()));
    return;
  }
  if (vmchain::BlockPtr block = chain->CurrentBlock()) recordChainHead(block->GetHash(), block->NumberU64(), {}, {}, {});
  if (Error e = evmc->OpenVmState()) log(xsf::Sprintf("OpenVmState Error: %s", e.text()));
}

Error EVXContext::PutTransactionToRecvList(const TxList& txList) { return recvTxList.Merge(txList, nullptr); }

std::optional<uint64_t> EVXContext::AcceptedNonce(const vmtypes::EthAddress& sender) const {
  auto it = acceptedNonces.find(sender);
  if (it == acceptedNonces.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<uint64_t>> EVXContext::TakenNonce(const vmtypes::EthAddress& sender) {
  if (keptTxsUnread) return keptTxsUnread;
  std::optional<uint64_t> best = AcceptedNonce(sender);
  auto raise = [&](std::optional<uint64_t> n) {
    if (n && (!best || *n > *best)) best = n;
  };
  if (auto it = unstoredRanNonces.find(sender); it != unstoredRanNonces.end()) raise(it->second);
  if (const std::shared_ptr<evm::ethdb::Database> db = evmc ? evmc->LevelDB() : nullptr) {
    Result<std::optional<uint64_t>> stored = storedRanNonce(*db, sender);
    if (!stored.ok()) return stored.error();
    raise(*stored);
  }
  return best;
}

std::optional<evm::common::Hash> EVXContext::ExecuteRecvTxList() {
  engine::Context& ct = *context;
  if (ct.isSyncing() || !ct.Node() || !ct.Node()->GetHost()) {
    // A sync may change the chain under a block half run: it is given up,
    // its transactions run again once the engine runs again.
    if (running) giveUpBlock("the engine is not running its blocks (syncing, or no host)");
    return std::nullopt;
  }
  if (!evmc) return std::nullopt;
  if (!running && !beginBlock()) return std::nullopt;
  if (running->next < running->txs.size()) {
    const auto start = std::chrono::steady_clock::now();
    if (!runSlice()) return std::nullopt;
    // After a slice of more than half its time the close takes a pass of
    // its own.
    if (std::chrono::steady_clock::now() - start > EvxBlockSlice / 2) return std::nullopt;
  }
  return closeBlock();
}

bool EVXContext::ContinueLeftWork() {
  if (!running) return false;
  const bool closed = ExecuteRecvTxList().has_value();
  // Served with what the callers now read published: the newest block.
  if (closed && context->rpcInfo) context->rpcInfo->CheckRpcWaiting();
  return running.has_value();
}

bool EVXContext::beginBlock() {
  // A block made without the kept transactions would run later nonces of
  // their senders before them.
  if (keptTxsUnread) return false;
  // A block the database refused waits until its disk has room.
  if (blockRefused)
    if (Error why = util::storage::ldbfolder::ReadyToReopen(evmc->GetPathDB()); util::storage::ldbfolder::IsNoSpace(why))
      return false;
  // 1. Round-0 transactions; those of later rounds stay.
  vmledger::ExecuteTxList list = recvTxList.FetchExecuteTxList(1);
  if (list.empty()) return false;
  // 2. The state; without it the transactions wait for the next pass. The
  // reads go on seeing the last committed block's (opened first when none
  // is open) while this one runs.
  Error err = evmc->IsRunning() ? Error{} : evmc->OpenVmState();
  if (!err) {
    evmc->HoldReadState();
    err = evmc->OpenVmState();
    // The reads go on seeing the last committed block's state (a store that
    // refuses the new one's reads would otherwise leave the engine with no
    // state, answering "VME not ready" until its next block).
    if (err) evmc->EndReadHold(true);
  }
  if (err) {
    log(xsf::Sprintf("OpenVmState Error: %s", err.text()));
    PutBackExecuteTxList(recvTxList, list);
    return false;
  }
  // 3. Into the open state.
  runningBlock b;
  for (const auto& rec : list) {
    for (const auto& p : rec.Txs) {
      if (const auto* vme = dynamic_cast<const vmtypes::VmeTransaction*>(p.Tx.get())) {
        b.taken.push_back(vme->Hash());
        uint64_t& top = b.ran[vme->From()];
        top = std::max(top, vme->Inner().Nonce);
      }
      if (exec::Test_ContractLog.load() && p.Tx) {
        if (Result<types::RefTxInfo> key = types::MakeRefTxInfo(p.Addr, *p.Tx); key.ok())
          evmc->SetDebugTxInfo(xsf::Sprintf("(%d/%d) Tx[%.4X:(%d)]", b.inserted, rec.Txs.size(),
                                            types::ByteView(key->RefLink), p.Tx->Height));
      }
      (void)InsertTx(rec.CA, p.Addr, p.Tx);
      ++b.inserted;
    }
  }
  if (exec::StateProc* sp = evmc->GetStateProc(); sp && sp->TxList()) b.txs = *sp->TxList();
  b.list = std::move(list);
  running = std::move(b);
  return true;
}

bool EVXContext::runSlice() {
  runningBlock& b = *running;
  // 4. Execution, for a slice of the loop's time at most (a transaction
  // begun runs to its end).
  const auto start = std::chrono::steady_clock::now();
  size_t ranNow = 0;
  auto more = [&] {
    ++ranNow;
    if (sliceTxLimit != 0 && ranNow >= sliceTxLimit) return false;
    return std::chrono::steady_clock::now() - start < EvxBlockSlice;
  };
  b.next = exec::ApplyTransactionsFrom(
      *this, b.txs, b.next, more,
      [&](int index, const vmtypes::TransactionPtr&, const vmtypes::ExecutionResult* r, const Error& err) {
        if (err) log(xsf::Sprintf("Tx(%d) Execute Error: %s", index, err.text()));
        if (!r) return;
        b.results.emplace_back(index, std::make_shared<vmtypes::ExecutionResult>(*r));
        // A contract an Ethereum transaction created is called by the 20
        // bytes its receipt names, once its block is committed.
        if (!err && r->ContractAddress && r->Tx && r->Tx->TxType == exec::TX_LEGACY_TYPE)
          b.created.emplace_back(vmtypes::AddrQuarnToEth(*r->ContractAddress), *r->ContractAddress);
      });
  ++b.slices;
  return b.next >= b.txs.size();
}

std::optional<evm::common::Hash> EVXContext::closeBlock() {
  runningBlock b = std::move(*running);
  running.reset();
  if (b.slices > 1) log(xsf::Sprintf("a block of %d transactions ran in %d slices", b.txs.size(), b.slices));
  // 6. The block. One the database refused (a full disk) is not made: its
  // transactions wait for a later pass, on the state reopened at the last
  // block (they stay kept as accepted meanwhile), once the database's disk
  // has room again.
  auto [hash, err] = evmc->CloseVmState();
  if (err) {
    log(xsf::Sprintf("CloseVmState Error: %s", err.text()));
    (void)ledger::store::NoteKeptWrite(
        kBlockWrite, xsf::Sprintf("a contract block of %d transactions is not stored, kept for a later pass", b.inserted),
        err);
    // The reads see the last committed block's state again as the open one.
    evmc->EndReadHold(true);
    PutBackExecuteTxList(recvTxList, b.list);
    blockRefused = true;
    return std::nullopt;
  }
  evmc->EndReadHold(false);
  blockRefused = false;
  // The contracts the block created, now in the committed state (a block
  // given up or refused maps none).
  for (const auto& [eth, native] : b.created) evmc->MapEthAddress(eth, native);
  // 7-8. Receipts of the block.
  vmchain::VmContractChain* chain = evmc->GetContractChain();
  vmchain::BlockPtr block = chain ? chain->CurrentBlock() : nullptr;
  evm::core::types::Receipts receipts;
  if (block) {
    const evm::common::Hash root = block->GetHeader()->Root;
    const BigInt number = evm::common::math::BigFromU64(block->NumberU64());
    const evm::common::Hash bh = block->GetHash();
    for (const auto& [index, r] : b.results) {
      auto [receipt, rerr] = exec::CreateReceipt(*this, static_cast<uint64_t>(index), root, number, bh, *r);
      if (receipt && !rerr) receipts.push_back(receipt);
    }
    recordChainHead(bh, block->NumberU64(), receipts, b.taken, b.ran);
    evmc->SetReceipt(bh, std::move(receipts));
    return bh;
  }
  return hash;
}

void EVXContext::giveUpBlock(const std::string& why) {
  log(xsf::Sprintf("a block of %d transactions half run (%d of them run) is given up: %s; they wait, kept as accepted, "
                   "and run again",
                   running->txs.size(), running->next, why));
  // The half-run state is dropped; the last committed block's is the open one again.
  evmc->EndReadHold(true);
  PutBackExecuteTxList(recvTxList, running->list);
  running.reset();
}

bool EVXContext::InsertTx(const types::Address& contract, const types::Address& owner, const types::TxPtr& tx) {
  if (!tx || !evmc) return false;
  Result<types::RefTxInfo> key = types::MakeRefTxInfo(owner, *tx);
  if (key.ok() && executedTxList.count(*key)) return false;
  if (tx->Type == vmtypes::TX_VME_TRANSACTION) {
    const auto* vme = dynamic_cast<const vmtypes::VmeTransaction*>(tx.get());
    if (!vme) return false;
    return evmc
        ->InsertTx(tx, contract, owner, vme->Data(), types::Currency_0, vmtypes::CurrencyFromBig(vme->Value()),
                   vmtypes::CurrencyFromBig(vme->GasPrice()), types::TokenValueABs{})
        .ok();
  }
  const char* wrong = nullptr;
  std::optional<engine::contractTxInputs> in = engine::readContractTxInputs(*tx, &wrong);
  if (!in || !in->callData) return false;
  return evmc->InsertTx(tx, contract, owner, *in->callData, types::Currency_0, in->amount, in->fuelLimit, in->tokens)
      .ok();
}

Result<evm::common::Hash> EVXContext::InsertTxFromLegacyTx(const vmtypes::EthLegacyTx& tx) {
  return acceptLegacyTx(tx, true);
}

Result<evm::common::Hash> EVXContext::acceptLegacyTx(const vmtypes::EthLegacyTx& tx, bool keep) {
  // 1. An open state.
  evm::core::state::StateDB* st = evmc ? evmc->GetStateDB() : nullptr;
  if (!st) return Error::Text(evxrpc::ErrorStringVmeNotReady);
  // The transactions kept before a restart, not yet taken again: their
  // nonces are not known.
  if (keptTxsUnread) return keptTxsUnread;
  // 2. The sender.
  Result<vmtypes::EthAddress> from = vmtypes::TxSender(tx);
  if (!from.ok()) return from.error();
  // 3. Gas: a limit the mode would execute for free is capped.
  if (tx.Gas >= (uint64_t{1} << 63)) return Error::Text("gas is not correct");
  if (tx.Gas > gasCap) return Error::Text(xsf::Sprintf("gas limit %d above the cap %d", tx.Gas, gasCap));
  // Nonces only rise: a replay, or an older transaction of the sender, is
  // refused.
  if (std::optional<uint64_t> seen = AcceptedNonce(*from); seen && tx.Nonce <= *seen)
    return Error::Text(xsf::Sprintf("nonce too low: %d, accepted up to %d", tx.Nonce, *seen));
  // A transaction a committed block holds runs once, also after a restart
  // (which forgets the accepted nonces). A look-up entry of a block past the
  // chain's newest (built when the process was killed, before its head record
  // was written) names no block of the chain: such a transaction runs again.
  // A store that cannot be read refuses the transaction: what it keeps
  // might hold it.
  if (const std::shared_ptr<evm::ethdb::Database> db = evmc->LevelDB()) {
    Result<std::optional<uint64_t>> at = evm::rawdb::ReadTxLookupEntry(*db, vmtypes::EthTxHash(tx));
    if (!at.ok()) return at.error();
    if (*at && **at < evmc->BlockHeight())
      return Error::Text(xsf::Sprintf("already known: executed in block %d", **at));
  }
  // Nor does a restart let an older nonce in: the engine's blocks keep the
  // highest nonce they ran of each sender.
  Result<std::optional<uint64_t>> ran = TakenNonce(*from);
  if (!ran.ok()) return ran.error();
  if (*ran && tx.Nonce <= **ran)
    return Error::Text(xsf::Sprintf("nonce too low: %d, accepted up to %d", tx.Nonce, **ran));
  // 4-5. The wrapper and its target.
  std::shared_ptr<vmtypes::VmeTransaction> wrapped = vmtypes::NewVmeTransaction(tx, *from);
  const types::Address sender = from->ToAddress();
  if (tx.To) {
    auto [native, found] = evmc->GetEthToAddress(*tx.To);
    if (found) wrapped->SetTarget(native);
  } else {
    const EvxAddr creator = vmtypes::ToEvmAddress(sender);
    wrapped->SetTarget(vmtypes::FromEvmAddress(evm::crypto::CreateAddress(creator, st->GetNonce(creator))));
  }
  // 6. Kept, so that a stop or a kill before the pass that runs it does not
  // lose it; then into the receive list.
  const std::shared_ptr<evm::ethdb::Database> db = evmc->LevelDB();
  const types::Bytes key = evxAcceptedKey(wrapped->Hash());
  if (keep && db) {
    Result<types::Bytes> raw = evm::rlp::EncodeToBytes(tx);
    if (!raw.ok()) return raw.error();
    if (Error err = db->Put(key, *raw)) return err;
  }
  TxList list;
  list.Map[sender].push_back(wrapped);
  if (Error err = recvTxList.Merge(list, nullptr)) {
    if (keep && db) (void)db->Delete(key);
    return err;
  }
  acceptedNonces[*from] = tx.Nonce;
  return wrapped->Hash();
}

std::pair<std::optional<types::Bytes>, Error> EVXContext::ViewContract(const types::Address& contract,
                                                                const types::Address& sender, const types::Bytes& callFunc,
                                                                const types::Bytes&) {
  if (!evmc || !evmc->IsRunning()) return {std::nullopt, Error::Text(evxrpc::ErrorStringVmeNotReady)};
  const engine::ViewTime time = engine::ViewTime::Now();
  // A copy of the open state: the view's changes are dropped with it.
  std::shared_ptr<engine::EVMContext> copy = MakeEVMContextDummy(evmc);
  if (!copy) return {std::nullopt, Error::Text(evxrpc::ErrorStringVmeNotReady)};
  auto tx = std::make_shared<vmtypes::Transaction>();
  tx->TxType = exec::TX_CALL_CONTRACT_KIND;
  tx->Contract = contract;
  tx->Sender = sender;
  tx->CallFunc = callFunc;
  tx->Balance = BigInt(0);
  tx->Amount = BigInt(0);
  tx->FuelLimit = evm::common::math::BigFromU64(engine::quarnGasLimitFlag);
  evxViewOver over(*copy, context, time);
  exec::ExecOutcome out = exec::ExecuteTx(over, tx);
  if (!out.first) return {std::nullopt, out.second ? out.second : Error::Text("view not executed")};
  return {out.first->ReturnData, time.Answer(out.second)};
}

evm::core::state::StateDB* EVXContext::GetStateDB() {
  // The block's own state, not the one the reads see while it runs.
  exec::StateProc* sp = evmc ? evmc->GetStateProc() : nullptr;
  return sp ? &sp->StateDB() : nullptr;
}

std::unique_ptr<evm::core::vm::EVM> EVXContext::OpenEvm(const evm::core::Message& msg) {
  if (!evmc) return nullptr;
  return OpenEvxEvm(*evmc, context, msg);
}

}  // namespace qc::vmengine::evmengine::modes
