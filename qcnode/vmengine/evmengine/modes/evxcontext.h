// The engine mode "EVX": signed Ethereum legacy transactions reach the
// engine through its JSON-RPC front end, wait in the mode's own receive
// list and run on the mode's timer, about once a second, into contract
// blocks of the engine's EVM context, with receipts kept for the queries.
// Coin balances live in the EVM state; the token hooks are absent.
//
// Safety rules of the mode beyond the plain flow: a transaction whose
// nonce is not above the highest its sender had accepted (a replay among
// them) is refused, and so is a gas limit above the mode's cap; views run
// on a copy of the open state, so they never change what the next block
// commits; a pass keeps the transactions of later rounds, and gives back
// what it took when the state cannot be opened.
//
// The mode opens its EVM state at its first timer tick, transactions or
// not, so that Ethereum clients are served from the start. Each committed
// block is recorded as the newest in the contract database: an engine
// reopened on its folder reads its chain back from there and continues its
// state on it, and a transaction that a committed block holds is refused
// again after a restart too. Once the database holds the chain (its block 0
// committed, or the chain read back from it) the VM ledger beside it records
// so, written after the block's records: an engine whose database is then
// gone or emptied is refused at its open (no EVM context, "VME not ready")
// rather than taken for a new one and served with an empty state. The
// ledger also records the number of the newest block, after the database's
// head record is on the disk (a synced write, which a power loss keeps with
// every write before it): a database whose head is behind it can only be an
// older copy put back, and is refused the same way rather than served as
// current.
//
// A pass runs a block's transactions for EvxBlockSlice (200 ms) at one go at
// most (a transaction begun runs to its end): a block that takes longer goes
// on at the node loop's next passes (ContinueLeftWork, the node's work left
// between ticks) and at the engine's ticks, on a state opened beside the
// last committed block's, which the reads (views, the front end's state
// reads, the checks of transactions accepted meanwhile) go on seeing until
// the block is closed; what arrives meanwhile waits for the next block. The
// close (the state's commit, the block's records, its receipts) runs in one
// go after the last slice, at a pass of its own when that slice took more
// than half its time. A stop loses nothing of a block half run (its
// transactions stay kept as accepted until a block holding them is stored);
// while the engine syncs or has no host, a block half run is given up: its
// transactions wait again and run whole in a later block. The contracts a
// block creates are known by their 20-byte addresses (the front end's calls,
// the targets of transactions accepted later) once it is committed, not
// while it runs nor after it is given up. The node's rounds play no part in
// a block's slices.
//
// On a full disk: a block the database refuses is not made (its
// transactions wait, kept as accepted, and the pass runs again once the
// database's disk has room), and a block's head record it refuses is kept
// and written with the next one or at the next pass. Each block's record
// also holds its senders' highest nonces, so that TakenNonce (what the
// front end's transaction count answers) covers every nonce the engine took
// or ran, across a restart or a kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/vmchain/interfaces.h"

namespace qc::vmengine::evmengine::modes {

// The largest gas limit the mode takes by default: above the 9,000,000
// that the front end's gas estimate answers.
inline constexpr uint64_t EvxDefaultGasCap = 10'000'000;
// Passes run at most this often (ns).
inline constexpr int64_t EvxPassPeriod = 1'000'000'000;
// The most a pass runs a block's transactions at one go: a block that takes
// longer goes on at the node loop's next passes (ContinueLeftWork), so that
// the loop serves its calls between them. A transaction begun runs to its
// end.
inline constexpr std::chrono::milliseconds EvxBlockSlice{200};
// The root file that lets an engine continue on another contract database.
inline constexpr const char* EvxRootFileName = "VmeStateDB.root";
// The key under which the contract database keeps the mode's newest
// committed block (its 32-byte hash and its number, 8 bytes big-endian), so
// that an engine reopened on its folder continues its chain and state.
inline constexpr const char* EvxChainHeadKey = "EvxChainHead";
// The key prefix (followed by the transaction's hash) under which the
// contract database keeps each accepted Ethereum transaction (its signed
// RLP form) until a pass has taken it into a block: an engine made again
// after a stop or a kill runs the ones it had accepted and not yet run.
inline constexpr std::string_view EvxAcceptedTxPrefix = "EvxAcceptedTx";
// The key prefix (followed by the sender's 20-byte Ethereum address) under
// which the contract database keeps the highest nonce of the sender's
// transactions that its committed blocks hold (8 bytes big-endian), written
// with each block's head record: with the accepted transactions it keeps,
// it gives a restarted engine every nonce it took or ran.
inline constexpr std::string_view EvxRanNoncePrefix = "EvxRanNonce";
// The most blocks a reopened engine reads back into its chain.
inline constexpr int EvxRestoreLimit = 100'000;

// What the root file names: block hash, database folder, block height.
struct EvxContinuation {
  evm::common::Hash StateHash{};
  std::string DBPath;
  uint64_t BlockHeight = 0;
};
// The contract database's record of its newest committed block.
struct EvxChainHead {
  evm::common::Hash Hash{};
  uint64_t Number = 0;
};
// The head record of a contract database: none without one, an error
// naming the record for one that is not the 40 bytes it is written as or
// that the database fails to read.
Result<std::optional<EvxChainHead>> ReadEvxChainHead(evm::ethdb::Database& db);
// The root file's content, or none when the text does not decode.
std::optional<EvxContinuation> ParseEvxRootFile(const std::string& text);

class EVXContext final : public engine::ExVmeContext, public engine::IEvxContext, public vmchain::StateContext {
 public:
  void Init(engine::Context* ct) override;
  bool IsSingleMode() override { return true; }
  bool OnChangeVmRound(types::RoundNum) override { return true; }
  bool OnConfirmQuarnRoundState(types::RoundNum) override { return true; }
  std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum) override { return {true, nullptr}; }
  std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message&) override { return {true, {}}; }
  std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message&) override { return {false, {}}; }
  std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message&) override { return {false, {}}; }
  bool OnTimer(types::NetworkTime curTime) override;
  Error PutTransactionToRecvList(const TxList& txList) override;
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const types::Address& contract, const types::Address& sender,
                                                       const types::Bytes& callFunc, const types::Bytes& arg) override;

  // ---- IEvxContext
  Result<evm::common::Hash> InsertTxFromLegacyTx(const vmtypes::EthLegacyTx& tx) override;

  // ---- vmchain::StateContext (over the engine's open state)
  evm::core::state::StateDB* GetStateDB() override;
  std::unique_ptr<evm::core::vm::EVM> OpenEvm(const evm::core::Message& msg) override;

  // Whether the transaction went into the open state.
  bool InsertTx(const types::Address& contract, const types::Address& owner, const types::TxPtr& tx);
  // One pass over the receive list: begins a block of what waits when none is
  // half run, runs a slice of its transactions (EvxBlockSlice), and closes it
  // once all ran: the committed block's hash, or none when nothing was
  // committed (also while the block is half run).
  std::optional<evm::common::Hash> ExecuteRecvTxList();
  // Between the node's ticks: the next slice of a block half run; true while
  // it is still half run.
  bool ContinueLeftWork() override;
  // Whether a block is half run, and the transactions of it run so far.
  bool BlockHalfRun() const { return running.has_value(); }
  size_t HalfRunTxs() const { return running ? running->next : 0; }
  // The root file's continuation, when the file exists and decodes.
  std::optional<EvxContinuation> ContinueStateDB() const;

  // ---- settings and state seen by tests
  void SetGasCap(uint64_t cap) { gasCap = cap; }
  // At most this many transactions a slice beside its time (0: no such
  // bound), for tests that place the slices' ends.
  void SetSliceTxLimit(size_t n) { sliceTxLimit = n; }
  uint64_t GasCap() const { return gasCap; }
  // Where the root file is read (the working directory's unless set).
  void SetRootFilePath(std::string path) { rootFilePath = std::move(path); }
  vmledger::VmReceiveList& RecvTxList() { return recvTxList; }
  const types::Address& BaseContract() const { return baseContract; }
  types::NetworkTime LastCallTime() const { return lastCallTime; }
  // The highest nonce accepted from a sender, none before the first.
  std::optional<uint64_t> AcceptedNonce(const vmtypes::EthAddress& sender) const;
  // The highest nonce of the sender's transactions the engine took or ran:
  // accepted since it was made (those it kept and took again included), or
  // held by a committed block, also one that ran before a restart; none
  // when there is none; the contract store's failure when its record
  // cannot be read, or while the kept transactions do not read back.
  Result<std::optional<uint64_t>> TakenNonce(const vmtypes::EthAddress& sender) override;
  // Committed blocks whose head record the contract database refused (a
  // full disk), written again with the next one or at the next pass.
  size_t UnstoredChainHeads() const { return unstoredHeads.size(); }

 private:
  void log(const std::string& text);
  // The deferred timer call.
  void timerPass(types::NetworkTime curTime);
  // A block run over several passes: begun with what waits (the state opened
  // beside the one the reads see; false when none waits or the state does
  // not open, the transactions then waiting), run slice by slice (true once
  // all ran), closed into the chain with its receipts, or given up (its
  // transactions back in the receive list, still kept as accepted).
  bool beginBlock();
  bool runSlice();
  std::optional<evm::common::Hash> closeBlock();
  void giveUpBlock(const std::string& why);
  // Opens the EVM state on the last committed block when none is open (a
  // failure is logged and tried again at the next tick).
  void openStateOnce();
  // A fresh engine's chain starts with an empty block 0, as an Ethereum
  // chain with its genesis block: clients read the newest block before they
  // send, and count new blocks from it (the first transaction runs in
  // block 1).
  void commitFirstBlock();
  void continueStateDB();
  // The newest committed block recorded in the contract database, with the
  // receipts of its transactions and the highest nonce each sender ran in it
  // (`ran`); the accepted transactions the pass took (`taken`, by hash) are
  // no longer kept as waiting. A record the database refuses is kept and
  // written again (storeChainHeads) with the next block's, or at the next
  // pass, so that no block's receipts or nonces are lost to a full disk.
  void recordChainHead(const evm::common::Hash& hash, uint64_t number, const evm::core::types::Receipts& receipts,
                       const std::vector<evm::common::Hash>& taken, const std::map<vmtypes::EthAddress, uint64_t>& ran);
  // Writes the kept head records in one synced batch: true once they are
  // stored (or none was kept).
  bool storeChainHeads();
  // Checks an Ethereum transaction and takes it into the receive list;
  // with `keep` it is first written to the contract database (a failed
  // write refuses it).
  Result<evm::common::Hash> acceptLegacyTx(const vmtypes::EthLegacyTx& tx, bool keep);
  // Once the state is open after the engine was made: the transactions it
  // kept as accepted go into the receive list again, in nonce order (one
  // that is refused now, or whose record does not decode, is dropped and
  // logged). A listing of them that the store fails takes none of them and
  // drops nothing: until a later pass lists them whole (tried again at each
  // one) the engine takes no send, answers no count and makes no block, each
  // answering that failure (keptTxsUnread).
  void reacceptKeptTxs();
  // Reopened on its folder: the chain read back from the recorded newest
  // block, the state to continue on it (nothing without a record). A head
  // record that does not read, or one whose blocks do not read back (a
  // record of a block missing, cut, or not decoding), refuses the database
  // as a damaged one is: the error, logged as critical, names the folder,
  // the block and the record (only logged while the root file continues the
  // engine on another database).
  Error restoreChainHead();
  // Once the engine's own contract database holds its chain head record, the
  // VM ledger records that it holds the chain (not for a database continued
  // on through the root file, which lies elsewhere).
  void markChainStored();
  // The VM ledger records that the engine's own contract database holds its
  // chain up to block `number` (nothing for a database continued on through
  // the root file).
  void recordLedgerHead(uint64_t number);
  // At Init: the engine's own contract database refused, as a damaged one is
  // (the error, logged as critical, names its folder), when its head record
  // is behind the newest block the VM ledger records it to hold, missing or
  // unreadable while the ledger records one, or when the ledger's record of
  // that block does not read. A database ahead of the ledger (a stop
  // between the two writes) is taken, and the ledger brought up to it once
  // the state is open.
  Error checkStoreHead();

  // The block half run: what the pass fetched (given back when it is not
  // made), its transactions in block order, the first not yet run, the
  // results so far, the accepted transactions it takes, its senders'
  // highest nonces and the contracts its Ethereum transactions created (by
  // their 20 bytes, mapped once the block is committed).
  struct runningBlock {
    vmledger::ExecuteTxList list;
    vmtypes::Transactions txs;
    size_t next = 0;
    size_t inserted = 0;
    size_t slices = 0;
    std::vector<std::pair<int, std::shared_ptr<vmtypes::ExecutionResult>>> results;
    std::vector<evm::common::Hash> taken;
    std::map<vmtypes::EthAddress, uint64_t> ran;
    std::vector<std::pair<vmtypes::EthAddress, types::Address>> created;
  };

  engine::Context* context = nullptr;
  engine::EVMContext* evmc = nullptr;
  std::optional<runningBlock> running;
  size_t sliceTxLimit = 0;
  vmledger::VmReceiveList recvTxList;
  engine::ExecutedTxMap executedTxList;
  types::Address baseContract{};
  types::NetworkTime lastCallTime = 0;
  uint64_t gasCap = EvxDefaultGasCap;
  std::string rootFilePath = EvxRootFileName;
  std::map<vmtypes::EthAddress, uint64_t> acceptedNonces;
  // A committed block's head record not yet stored (oldest first).
  struct unstoredHead {
    evm::common::Hash hash{};
    uint64_t number = 0;
    evm::core::types::Receipts receipts;
    std::vector<evm::common::Hash> taken;
  };
  std::vector<unstoredHead> unstoredHeads;
  // The senders' highest nonces of those blocks.
  std::map<vmtypes::EthAddress, uint64_t> unstoredRanNonces;
  bool keptTxsReaccepted = false;
  // The failure of the last listing of the kept transactions (none once
  // they were taken again).
  Error keptTxsUnread;
  // The last pass's block was refused by the database.
  bool blockRefused = false;
  bool continuedElsewhere = false;
  bool chainStoredMarked = false;
  // The head number this engine last recorded in the VM ledger.
  std::optional<uint64_t> ledgerHead;
};

// The mode's EVM over a state: block context of the engine, EVM-state coin
// hooks, no token hooks.
std::unique_ptr<evm::core::vm::EVM> OpenEvxEvm(engine::EVMContext& evmc, engine::Context* ct, const evm::core::Message& msg);

}  // namespace qc::vmengine::evmengine::modes
