// One VM engine: the contract-running side of one VM engine account beside
// the native ledger, with its VM ledger, its committee of contract runners,
// its message layer and its 40-second VM rounds (three per 120-second native
// round).
//
// The node's VM engine manager makes an engine with MakeVmEngine, binds it
// with Init and drives it only through IVmEngine on the node's processing
// thread; the engine reaches the node only through INodeVm. The engine has
// no thread of its own and takes no lock.
//
// Schedule (rounds.cpp): a VM round starts at a native round change or when
// a tick crosses the round interval (at most three per native round); the
// first tick at or after 333,333,333 ns into a round starts the round-state
// consensus of it, the first at or after 29,999,999,970 ns executes the
// received contract transactions. While the engine syncs neither happens and
// the messages registered with suspension flag 2 wait.
//
// Contract transaction lists (txlists.cpp): 601 confirmed lists, 602
// unconfirmed lists, 603 revoke lists, 604 proposed VM transactions. A 601
// list is taken only from a contract runner of the engine whose validation
// key signed it; 604 is bound only while TF_PROPOSE_VME_TX is on and taken
// only from a committee member whose transactions carry valid jump-link
// proofs.
//
// Linked contract state (linkedstate.cpp): the executed VM transactions form
// one backward-linked chain across contracts; the walks over it are bounded
// and stop at a repeated link, so a damaged (cyclic) chain ends with an
// error instead of holding the node thread.
//
// Parts built by later stages (the EVM execution context, the round-state
// consensus driver, the catch-up sync, the mode contexts) are reached
// through the seams below and installed with SetEngineParts and
// RegisterExVmeContext. The packages above the engine (sync, modes) fill
// the process-wide seams SetContractSyncMaker and SetBuiltInExVmeContext;
// the factory (vmengine/evmengine/factory.h) installs them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "network/msgids.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "types/core/switches.h"
#include "util/LRUcache/LRUcache.h"
#include "util/storage/storage.h"
#include "vmengine/evmengine/consensus/rsconsensus.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/recvlist.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/exec/vmasset_manager.h"
#include "vmengine/evmengine/exec/vmtransferstate.h"
#include "vmengine/evmengine/vmtypes/block.h"
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"
#include "vmengine/vmengine.h"

namespace qc::vmengine::evmengine {
namespace vmchain {
class VmeContext;
}
namespace evxrpc {
class EvxRpcInfo;
}
namespace evm::ethdb {
class Database;
}
namespace exec {
class ExtTransferDB;
}
namespace consensus {
class VmRSConsensus;
}
namespace modes {
class AloneContext;
class NonVMContext;
class PrevmContext;
class EVXContext;
}  // namespace modes
}  // namespace qc::vmengine::evmengine

namespace qc::vmengine::evmengine::engine {

using network::MsgType;
using types::ByteView;
using types::Bytes;
using types::RefTxInfo;
using types::TimeDuration;
using types::TxHeight;
using types::VPublicKey;
using types::VSign;
using vmledger::VmConsensusState;
using vmledger::VmLedger;
using vmprotocol::VmNetFacade;

// ---- timing
inline constexpr int64_t QuarnRoundInterval = 120'000'000'000;
inline constexpr int64_t VmRoundIntervalDefault = 40'000'000'000;
inline constexpr int64_t VmConsensusTimeDefault = 333'333'333;
inline constexpr int64_t VmExecuteTimeDefault = 29'999'999'970;

// ---- message ids
QC_MSGS_VM_CONTEXT(QC_MSG_USING)  // the ids: network/msgids.h

// Gas granted to a contract view and its fuel (one fuel unit per 10,000 gas).
inline constexpr uint64_t evmGasLimitFlag = 10'000'000'000;
inline constexpr uint64_t quarnGasLimitFlag = evmGasLimitFlag / 10'000;

// Longest walk over the linked contract state, in links.
inline constexpr size_t MaxLinkedStateWalk = 1'000'000;

class Context;
class cscTraits;
class EVMContext;
class IEvxContext;
// Opens the contract database at a path (LevelDB unless one is given).
using ContractDBOpener = std::function<Result<std::shared_ptr<evm::ethdb::Database>>(const std::string& path)>;

struct RefTxInfoLess {
  bool operator()(const RefTxInfo& a, const RefTxInfo& b) const { return types::Compare(a, b) < 0; }
};
using ExecutedTxMap = std::map<RefTxInfo, types::RoundNum, RefTxInfoLess>;

// The EVM side of an engine: contract code, state presence, execution of the
// received list, read-only calls and the contract debug log.
class IEVMContext {
 public:
  virtual ~IEVMContext() = default;
  // Whether the contract state with this root is in the contract database.
  virtual bool hasStateDB(const types::Digest& root) = 0;
  // Executes the received transactions of a native round (the engine's
  // receive list is handed over).
  virtual void executeRecvTxList(types::RoundNum recvRound, vmledger::VmReceiveList& recv) = 0;
  virtual std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address& contract, ByteView bakedCode,
                                                               const types::Address& sender, const Bytes& callFunc,
                                                               const Bytes& arg) = 0;
  virtual Result<Bytes> GetEventLogJson(const types::Address& contract, const types::Digest& hash, uint64_t fromRound,
                                        uint64_t toRound) = 0;
  virtual void Test_SaveContractLog(const types::Address& addr, const std::string& text) = 0;
};

// The engine's catch-up sync.
class IVmSyncContext {
 public:
  virtual ~IVmSyncContext() = default;
  virtual bool isRunning() const = 0;
  virtual vmprotocol::VmSyncElements runningSyncElement() const = 0;
  virtual void SetSyncElements(vmprotocol::VmSyncElements elements) = 0;
  virtual void ProcessPendingSyncElements() = 0;
  virtual void UpdateSyncClient() = 0;
  // Result flags of a round-state write (0 changes nothing).
  virtual void processSyncErrorsAndWarnings(uint32_t reason) = 0;
  // The round state the sync brings the engine to.
  virtual void setGoalRsInfo(const vmledger::VmRoundState& goal, bool polka) = 0;
  // Drops the running element (none running, no description): a mode that
  // runs alone never counts as syncing.
  virtual void DropRunningElement() = 0;
  // A broadcast round state came that the engine could not take: its votes
  // (given beside it, not checked yet) do not reach two thirds of the
  // committee the engine knows.
  virtual void onRoundStateNotTaken(const vmledger::VmRoundState& rs,
                                    const std::vector<vmledger::VoteInfo>& votes) = 0;
};

// The open VM state of the contract block being built, as the engine's
// execution of a round uses it (the engine's EVM execution context).
class IVmExecState {
 public:
  virtual ~IVmExecState() = default;
  // Hash of the last committed contract block, all zero before the first.
  virtual types::Digest LastStateHash() = 0;
  // Whether the contract block chain holds a block list.
  virtual bool HasContractChain() = 0;
  // Opens the state of the next block on top of the last committed one.
  virtual Error OpenVmState() = 0;
  // Whether a state is open (the one views and calls are served on).
  virtual bool IsOpen() = 0;
  // The open state's block height, block time (Unix seconds) and number of
  // transactions.
  virtual uint64_t BlockHeight() = 0;
  virtual uint64_t RoundTime() = 0;
  virtual void SetRoundTime(uint64_t t) = 0;
  virtual size_t TxCount() = 0;
  virtual void SetDebugTxInfo(std::string text) = 0;
  // Appends the VM transaction of a native one to the open state.
  virtual Error InsertTx(const types::TxPtr& refTx, const types::Address& contract, const types::Address& sender,
                         const Bytes& callData, const types::Currency& balance, const types::Currency& amount,
                         const types::Currency& fuelLimit, const types::TokenValueABs& tokens) = 0;
  struct Executed {
    std::shared_ptr<vmtypes::ExecutionResult> result;  // none: not executed
    Error err;                                         // failed or reverted
    types::StateAccessType accessType = 0;
  };
  // Runs the transaction inserted last, at position pos of the block, with
  // the native-coin hooks over ts for the engine vmeId.
  virtual Executed ExecuteLast(size_t pos, const types::Address& vmeId, const types::Address& from,
                               const types::Address& contract, const types::Currency& amount, exec::iTransferState* ts) = 0;
  // Commits the open state as the next block; its hash.
  virtual Result<types::Digest> CloseVmState() = 0;
  // Makes and keeps the receipts of the newest block from the results in
  // block order (those that cannot be made are left out); their number.
  virtual size_t StoreReceipts(const std::vector<std::shared_ptr<vmtypes::ExecutionResult>>& results) = 0;
  // Rebuilds the contract block chain back from a block (at most limit
  // blocks): the number of blocks, and the block height after that block.
  // With baseMayLackParent the chain may begin at a block whose parent's
  // header is not stored (as a state-trie sync leaves it). A block that
  // does not read is the error; `unread` then gets the blocks from `hash`
  // down to it.
  struct Restored {
    size_t count = 0;
    uint64_t nextHeight = 1;
    std::string text;  // "Block[..~..] Height[..~..]" of the restored list
  };
  virtual Result<Restored> RestoreContractChain(const types::Digest& hash, size_t limit, bool baseMayLackParent,
                                                std::vector<types::Digest>* unread) = 0;
};

// The open VM state of the engine's own EVM context.
std::shared_ptr<IVmExecState> MakeEvmExecState(std::shared_ptr<EVMContext> evmc);

struct EngineParts {
  std::shared_ptr<IEVMContext> evmc;
  std::shared_ptr<consensus::IVmRSConsensus> csc;
  std::shared_ptr<IVmSyncContext> synct;
  // none: the state of the engine's own EVM context, else the round's
  // execution is left to evmc
  std::shared_ptr<IVmExecState> exec;
};

// A mode context: answers each hook with a go-on flag (false: handled, the
// engine does none of its own processing).
class ExVmeContext {
 public:
  virtual ~ExVmeContext() = default;
  virtual void Init(Context* ct) = 0;
  virtual bool IsSingleMode() = 0;
  virtual bool OnChangeVmRound(types::RoundNum round) = 0;
  virtual bool OnConfirmQuarnRoundState(types::RoundNum round) = 0;
  // Before the received transactions of a round are executed; may hand back
  // a function the engine calls once their block is committed.
  virtual std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum round) = 0;
  virtual std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message& m) = 0;
  virtual std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message& m) = 0;
  virtual std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message& m) = 0;
  virtual bool OnTimer(types::NetworkTime curTime) = 0;
  virtual Error PutTransactionToRecvList(const TxList& txList) = 0;
  virtual std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address& contract,
                                                               const types::Address& sender, const Bytes& callFunc,
                                                               const Bytes& arg) = 0;
  // Between ticks: a slice of the work the mode's timer left under way;
  // true while some is still left. None by default.
  virtual bool ContinueLeftWork() { return false; }
};
using ExVmeContextMaker = std::function<std::unique_ptr<ExVmeContext>()>;
// Process-wide table of the single-node modes ("EVX", "NVM", "PREVM",
// "SingleFast"); a mode without a maker cannot be selected. The built-in
// makers (AloneContext, NonVMContext, PrevmContext, EVXContext of the modes
// package) are set with SetBuiltInExVmeContext; a registered maker stands
// before them, a null one restores the built-in one.
void RegisterExVmeContext(const std::string& sysType, ExVmeContextMaker maker);
void SetBuiltInExVmeContext(const std::string& sysType, ExVmeContextMaker maker);

// The contract-state side of an engine's catch-up (the sync package's
// ContractStateSync): the contract block sync over 608, the state-trie sync
// over 607 it starts, and the 608 and 606 queries it serves.
class IContractSync {
 public:
  virtual ~IContractSync() = default;
  // At Init, once the engine's messages are bound: makes and binds the
  // state-trie sync (607).
  virtual void Bind() = 0;
  // Each timer tick: the block sync's reports, then the trie sync's outcomes.
  virtual void Tick() = 0;
  // At Close: cancels the state-trie sync's background tasks.
  virtual void CancelAll() = 0;
  // The engine's catch-up sync context, its contract-state step (sync
  // element 2) bound to the engine.
  virtual std::shared_ptr<IVmSyncContext> MakeSyncContext(bool genesis) = 0;
  virtual Error SyncStateBlock(const types::Digest& wanted, std::function<void(bool)> done) = 0;
  virtual void CancelBlockSync() = 0;
  virtual Error ServeBlockSync(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) = 0;
  virtual Error ServeLinkedState(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) = 0;
};
using ContractSyncMaker = std::function<std::unique_ptr<IContractSync>(Context&)>;
// Process-wide: how each engine makes its contract-state sync (on first
// use); without a maker an engine has none (no catch-up context either).
void SetContractSyncMaker(ContractSyncMaker maker);
// Puts taken records back into a receive list (a pass that made no block).
void PutBackExecuteTxList(vmledger::VmReceiveList& recv, const vmledger::ExecuteTxList& list);
// Puts (sender, transaction) pairs back into a receive list.
void PutBackTxPairs(vmledger::VmReceiveList& recv, const std::vector<types::AddrTxPair>& pairs);
bool IsSingleModeName(const std::string& sysType);

struct MakeVmEngineArgs {
  network::NetFacade* net = nullptr;
  types::RoundNum round = 0;
  util::storage::StorageFactory storeMaker;
  std::string dbFolder;
  bool resetDB = false;
  bool enableReducingMem = true;
  bool enableReducingStorage = true;
  int* tag = nullptr;
  // Make the engine's EVM context over "<dbFolder>/vm/contract_db" (only
  // with a storeMaker); off where SetEngineParts installs another.
  bool withEVMContext = true;
  ContractDBOpener openContractDB;
  // Make the engine's own catch-up sync context at Init (each engine owns
  // one); off where SetEngineParts installs another or none is wanted.
  bool withSyncContext = true;
  // The remote contract-storage server ("host:port") whose client the EVM
  // context gets; empty: the `netstorage` flag's value (empty by default:
  // no client).
  std::string netStorageUrl;
};
// The engine; an error when its VM ledger cannot be opened. Without its
// contract database the engine has no EVM context (and executes nothing).
Result<std::unique_ptr<Context>> MakeVmEngine(const MakeVmEngineArgs& args);

// The package value debug_currentContext: the engine that ran last (its
// OnTimer sets it first thing), for the contract debug log and the debug
// dumps; none once that engine is gone.
Context* DebugCurrentContext();
void setDebugCurrentContext(Context* ct);

// A list of callbacks run once each; a non-empty id is taken once.
class KeyedCallbackList {
 public:
  void Add(const std::string& id, std::function<void()> cb);
  void Call();
  size_t Size() const { return callbacks.size(); }

 private:
  std::set<std::string> index;
  std::vector<std::pair<std::string, std::function<void()>>> callbacks;
};

// The stored form of an opened contract's code: its address, then the code.
Result<Bytes> bakeContractCode(const types::Address& contract, const types::BinData& code);

// What an open- or call-contract transaction brings to its execution.
struct contractTxInputs {
  const types::TxCreateContract* open = nullptr;  // set for an open
  types::Address target{};
  types::Currency amount, fuelLimit;
  types::TokenValueABs tokens;
  const types::BinData* callData = nullptr;
};
// None for another kind; for a record of the wrong type for its kind also
// the type wanted in wrongRecord ("TxCreateContract", "TxCallContract").
std::optional<contractTxInputs> readContractTxInputs(const types::TxData& tx, const char** wrongRecord);

// ---- contract transaction list records

// Sorted accounts with the sign keys of their transactions.
Result<Bytes> txListSigningBytes(const TxList& list);

struct msgPutRecvTxList final : network::IMarshal {
  TxList recvTxs;
  types::RoundNum recvRound = 0;
  VSign sign{};
  // The runner that signed (24 bytes after the list; readers that predate
  // it ignore trailing bytes).
  types::Address sender{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  Result<Bytes> SigningBytes() const;
};

struct msgPutUnconfirmedTxList final : network::IMarshal {
  TxList recvTxs;
  types::Address sender{};
  VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  Result<Bytes> SigningBytes() const;
};

// A revoke list, signed by the node that sent it (the sender and its
// signature follow the list; a list without them reads as unsigned).
struct msgPutRevokeTxList final : network::IMarshal {
  TxList Txs;
  types::Address sender{};
  VSign sign{};
  bool signedList = false;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  Result<Bytes> SigningBytes() const;
};

struct vmTxInfoToPropose {
  vmledger::VmTxPtr tx;
  std::optional<types::HSMT::JumpLinkProof> jumpLinkProof;
};

struct msgProposeVmTxList final : network::IMarshal {
  types::Address ca{};
  std::vector<vmTxInfoToPropose> txs;
  types::Address sender{};
  VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  Bytes SigningBytes() const;
};

// One executed contract transaction of the current execution, waiting for
// the block hash that turns it into a VM transaction.
struct vmTxActivateState {
  types::Address contract{};
  types::TxPtr refTx;
  std::shared_ptr<types::VmTxState> resultState;
  // Open contract: the contract address and its code as stored; else empty.
  Bytes backedCode;
};

class Context final : public IVmEngine, public IDebugVmEngine, public exec::IContractLogEngine {
 public:
  Context();
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- IVmEngine
  Result<Bytes> GetContractLog(const types::Address& contract, const types::Digest& hash, uint64_t fromRound,
                               uint64_t toRound) override;
  IDebugVmEngine* GetIDebug() override { return this; }
  // ---- IContractLogEngine
  exec::ContractLogSource ContractLogOf() const override { return {node, vmRound, id}; }
  types::Address GetId() const override { return id; }
  std::string GetSysType() const override { return SysType; }
  Error Init(INodeVm* node, const types::Address& vmId, bool readData, bool writeData,
             const VmeConfig* vmeConfig) override;
  bool IsSingleMode() const override;
  void OnChangeQuarnRound(types::RoundNum round) override;
  void OnConfirmQuarnRoundState(types::RoundNum quarnRound) override;
  void OnReceiveVmBroadcast(const Bytes& data) override;
  void OnTimer(types::NetworkTime curTime) override;
  // Runs the front end's waiting calls; the timer does this first too.
  void ServeRpcCalls() override;
  std::optional<std::chrono::steady_clock::time_point> NextRpcPass() override;
  int64_t RpcPort() const override;
  // The mode's slice of the work its timer left under way.
  bool ContinueLeftWork() override;
  void PutContractTxList(types::RoundNum confirmedRound, TxList txList) override;
  void PutRevokeTxList(TxList txList) override;
  Error PutTransactionToRecvList(TxList txList) override;
  void PutUnconfirmedContractTxList(TxList txList) override;
  Result<Bytes> RequestVmeRpc(const Bytes& msg) override;
  std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address& contract, const types::Address& sender,
                                                      const Bytes& callFunc, const Bytes& arg) override;
  Error Close() override;
  void SetCriticalErrorCallback(VmLedgerCriticalErrorCallback cb) override;

  // ---- IDebugVmEngine
  types::Currency DebugGetBalance(const types::Address& addr) override;
  VmEngineConsensusState DebugGetEpochState() override;
  VmEngineState DebugGetState() override;
  VmEngineSyncState DebugGetSyncState() override;

  // ---- configuration
  Error SetVmeConfig(const VmeConfig& cfg);
  void SetRoundInterval(TimeDuration interval);
  // Installs the given parts; an absent EVM context keeps the one the
  // engine has.
  void SetEngineParts(EngineParts parts);
  // The engine's own EVM context (none when another IEVMContext is
  // installed or the contract database could not be opened).
  EVMContext* GetEVMC() { return evmContext.get(); }
  // Why the engine serves nothing of its contract store, naming the store:
  // the store refused at the engine's set-up (its open failed, or what it
  // holds does not read: the error names the record), which the engine then
  // runs without; else its EVM context's (EVMContext::ReadRefusal); empty
  // while the store is served.
  Error StoreRefusal();
  // The engine as block execution and the JSON-RPC front see it.
  vmchain::VmeContext& AsVmeContext();
  // The EVX mode context, when that is the engine's mode.
  IEvxContext* GetEvxContext();
  // The outside asset store of the engine's own contract.
  void SetExtTransferDB(std::shared_ptr<exec::ExtTransferDB> db);
  // The engine's JSON-RPC front end, opened by Init (none when it could not
  // be started).
  evxrpc::EvxRpcInfo* RpcInfo() { return rpcInfo.get(); }
  // The engine's folder (MakeVmEngineArgs::dbFolder), where its VM ledger
  // and its front end's records lie; empty for an engine made without one.
  const std::string& Folder() const { return folder; }
  std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format, util::clog::Args args);
  const network::NodeID& getNodeID();

  // ---- rounds (rounds.cpp)
  void OnChangeVmRound(types::RoundNum round);
  void startConsensus(types::RoundNum round);
  void OnConfirmVmRS(types::RoundNum round, bool valid);
  VtxRecList onConfirmRound(types::RoundNum round, types::RoundNum lastConfirmed);
  void setSyncCompleted(bool completed);
  types::RoundNum getRoundFromQuarnRound(types::RoundNum quarnRound) const;
  // The native round a VM round falls in.
  types::RoundNum getQuarnRoundFromRound(types::RoundNum vmRound) const;
  // The native round a runner's key is asked for at: the given one, but never
  // above the node's latest validated round (the only rounds it vouches for
  // keys at).
  types::RoundNum keyRoundAt(types::RoundNum quarnRound) const;
  // An engine that knows no committee (one that starts empty and catches up)
  // weighs round-state votes against the engine's runners as the node's
  // world records them at the native round of the state, with their keys.
  void bindRunnersWithoutCommittee();
  // A runner's validation key at a VM round: the node is asked at the native
  // round it falls in (keyRoundAt), since it proves keys at native rounds.
  Error reqKeyAtVmRound(const types::Address& addr, types::RoundNum vmRound, INodeVm::FnValidateKey fn);
  TimeDuration calculateAdjustedTimeSecond() const;
  void AddVmSyncCompleteCallback(const std::string& id, std::function<void()> cb);
  bool isSyncing() const { return synct && synct->isRunning(); }

  // ---- transaction lists (txlists.cpp)
  Error onReceivePutRecvTxList(const network::Message& m);
  // Reads a 601 list and hands it to onVerified once its sender is this
  // host or a runner of the engine and its signature is that sender's.
  Error verifyPutRecvTxList(const network::Message& m, std::function<Error(const msgPutRecvTxList&)> onVerified);
  // A 602 list from a sender that is neither this host nor a runner of the
  // engine is refused, by the engine and by the modes that keep such lists.
  Error onReceivePutUnconfirmedTxList(const network::Message& m);
  // Whether a list's sender may fill the lists the runners keep: this host,
  // or a runner of the engine at the native round its key is asked for at.
  Error checkListSender(const types::Address& sender, types::RoundNum keyRound) const;
  // checkListSender for a list that carries no round (602): at the round
  // the sender's key is asked for now; "no node" without a node.
  Error checkUnconfirmedListSender(const types::Address& sender) const;
  Error onReceiveRevokeTxList(const network::Message& m);
  Error onReceiveProposeContractTxList(const network::Message& m);
  Error proposeContractTx(const types::Address& ca, const vmledger::VmTxPtr& tx,
                          std::optional<types::HSMT::JumpLinkProof> proof);
  // False for a transaction this engine has taken up, and for an open of a
  // contract that already has its VM account (an open without a timeout
  // leaves the taken-up list at the next confirmation).
  bool isExecutableTx(const types::Address& owner, const types::TxPtr& tx);
  bool isOpenedContractTx(const types::TxData& tx) const;
  bool IsContractRunnerNode(const types::Address& addr, types::RoundNum round) const;
  bool IsCommitteeMember(const types::Address& addr, types::RoundNum round) const;

  // ---- runner registration (vmrunner.cpp)
  void initRunnerProtocol();
  void initiateRegisterProcess(int n);
  Error registerVmRunner(const types::Address& host, const VPublicKey& vpk);
  // At a VM round change: a runner that announced itself and is still no
  // committee member announces itself again every VmReannounceRounds rounds.
  // Announcements travel as broadcasts that may be lost (the channel's links
  // change while a runner joins); one lost announcement would leave the
  // runner a candidate that too few members know to admit it.
  void reannounceIfLeftOut();
  Error onReceiveRegisterVmRunner(const network::Message& m);
  // Votes for a recorded candidate (nothing for anyone else); called at each
  // VM round for the candidates the host has not voted for yet.
  Error authorizeVmRunner(const types::Address& host, const types::VSecretKey& sk, const types::Address& addr,
                          types::RoundNum round);
  Error onReceiveAuthorizeVmRunner(const network::Message& m);
  // The host of a single-node engine founds its committee at once, as the
  // first runner of an empty committee does: it registers and votes for
  // itself, whatever its channel. Nothing when it is a member already, when
  // the committee has other members, or when the engine's creator is
  // another account.
  Error foundHostCommittee();
  VmConsensusState& GetVmCState() { return *vmCstate; }

  // ---- linked contract state (linkedstate.cpp)
  // Whether the state of a block is stored (its header in the contract
  // database), not one whose chain did not read back (chainUnread).
  bool hasStateData(const types::Address& contract, const types::Digest& hash);
  // (missing hashes newest first, anchor or none); an error when the chain
  // repeats a link or runs past the walk limit.
  std::tuple<std::vector<types::Digest>, std::optional<types::Digest>, Error> getMissingLinkedStateHashs(size_t limit);
  // The state hashes from the from mark to the goal (each may be none), or
  // an error when the marks are not linked or the chain repeats a link.
  Result<std::vector<std::optional<types::Digest>>> getLinkedStateDataKeyBetween(const types::Address& fromAddr,
                                                                                 const types::Address& goalAddr,
                                                                                 TxHeight fromHeight,
                                                                                 TxHeight goalHeight);
  Result<Bytes> readLinkedStateData(const types::Address& fromAddr, const types::Address& goalAddr,
                                    const types::Digest& fromHash, const types::Digest& goalHash, TxHeight fromHeight,
                                    TxHeight goalHeight, bool onlyDifference);
  // The query handler of 606 (evmlinkedsync.cpp): declines, without an
  // error, marks whose states are not held here; answers over the fast track
  // once the requester has proved its key, declining with "not found state
  // hash data" when the chain between the marks is broken.
  Error onReceiveReqContractLinkedState(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m);
  // Records each transaction (an account's, added by an accounts sync) as
  // executed until its timeout round; a later record of a reference wins.
  void restoreExecutedTxList(const types::Address& addr, const std::vector<vmledger::VmTxPtr>& txs);
  // The contract-state step of the catch-up (sync element 2): done(true) at
  // once when nothing was executed or the latest executed state is held,
  // done(false) at once when the ledger records no state there; else the
  // recorded state is fetched (requestContractStateSync). done runs once.
  void SyncContractStateData(std::function<void(bool)> done);
  // Starts the contract block sync towards the goal state; when it cannot
  // start, done(false) and its error.
  Error requestContractStateSync(const types::Digest& goal, std::function<void(bool)> done);
  // The contract block sync as the contract-state step reaches it (the
  // engine's SyncStateBlock unless a test sets one): starts a sync towards
  // the goal and reports through done once, later; an error means it did not
  // start and done is not called.
  using FnSyncStateBlock = std::function<Error(const types::Digest& goal, std::function<void(bool)> done)>;
  void SetSyncStateBlock(FnSyncStateBlock f) { syncStateBlock = std::move(f); }

  // How the walks read the chain (the VM ledger unless a test sets one).
  struct LinkSource {
    std::function<RefTxInfo()> head;
    std::function<VmLedger::ContractStateSearch(const types::Address&, TxHeight,
                                                const std::function<bool(const types::Address&, const types::Digest&)>&)>
        search;
    // presence of a contract state (hasStateData unless set)
    std::function<bool(const types::Address&, const types::Digest&)> hasState;
  };
  void SetLinkSource(LinkSource src) { linkSource = std::move(src); }

  // ---- contract block sync (through the contract sync, IContractSync)
  // Fetches the missing contract blocks up to the wanted block (query 608);
  // without an error, done is called once later on the node thread. An
  // error without a contract sync.
  Error SyncStateBlock(const types::Digest& wanted, std::function<void(bool)> done);
  // The 608 query handler: serves the blocks of the engine's contract chain.
  Error onReceiveReqContractBlockSync(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m);
  // Cancels a running block sync (and its state-trie sync); its done reports
  // failure.
  void CancelContractStateSync();
  // The engine's contract-state sync (made on first use by the installed
  // maker; none without one, an engine made without the installed defaults).
  IContractSync* ContractSync();
  // The same for a caller that needs its part `what`: none without a
  // contract sync, said once in the log ("no <what>").
  IContractSync* NeedContractSync(std::string_view what);

  // ---- contract execution (execute.cpp)
  // Executes the received transactions of rounds before `round` into one
  // contract block. A transaction counts as executed (and leaves the
  // receive list) only once its block is committed; when the state cannot
  // be opened or committed the round's transactions go back to the list.
  // A missing or different state of the latest executed transaction starts
  // a contract-state sync and the round is executed again after it.
  // With nothing to run, an "EVM" engine whose blocks stand on that state
  // opens it when none is open: a runner that got its state by sync, or came
  // back on its kept chain, serves views and calls before any transaction.
  void executeRecvTxList(types::RoundNum round);
  // Whether the contract blocks stand on the state of the latest executed
  // transaction (true when none was executed: none in memory, and none that
  // the ledger's store records); restores the contract chain first where
  // none is loaded.
  bool standsOnLatestExecutedState();
  // Opens the state on the newest contract block, where there is one and
  // the engine executed a transaction: again when `reopen` (the sync may
  // have moved the chain's tip), else only when no state is open.
  void openStateOnLatestBlock(bool reopen);
  // `deferred` is set for a call that must wait for a later round: its
  // contract is opened in this VM round and only counts as alive from the
  // next one, so the call neither runs in this block nor is taken up.
  std::shared_ptr<vmtypes::ExecutionResult> activateVmTx(const types::Address& from, const types::TxPtr& refTx,
                                                         std::set<RefTxInfo, RefTxInfoLess>& roundTaken,
                                                         bool& deferred);
  // The contract is opened in the current VM round: by this pass, or by a
  // VM transaction of this round already on the ledger.
  bool openedInVmRound(const types::Address& contract) const;
  // A call of a contract opened in the current VM round waits for the next
  // one (its VM transaction could not follow the open's on the contract's
  // chain in this round): true, with the debug line, when it must wait.
  bool callWaitsForOpen(const types::Address& contract);
  // The contract chain read back from the contract database, back from the
  // newest state of the executed chain that is present: true when blocks
  // were read back; false when nothing was executed, and also when none of
  // the executed states is stored or the blocks do not read back, which
  // `unread` then gets (naming the block and the record). `behind` gets
  // what a store that lacks the newest executed states but holds an older
  // one (an older copy put back) holds against what the ledger records; the
  // chain is read back from that older state all the same.
  bool restoreContractChain(Error* unread = nullptr, Error* behind = nullptr);
  // The execution order hook of a mode: the pairs to execute and one time
  // stamp per pair.
  using FnSortExecuteTxs = std::function<std::pair<std::vector<types::AddrTxPair>, std::vector<uint64_t>>(
      const vmledger::ExecuteTxList&)>;
  void SetSortExecuteTxs(FnSortExecuteTxs f) { fnSortExecuteTxs = std::move(f); }
  // The contract's code, from a cache of the two most recently used; none
  // when the VM ledger has none (not cached).
  std::optional<vmledger::ContractCode> getContractCode(const types::Address& ca);
  // A view of the contract by its cached code: error 40 without code,
  // "sysType not matched" for a contract of another mode.
  std::pair<std::optional<Bytes>, Error> viewContractCode(const types::Address& contract, const types::Address& sender,
                                                          const Bytes& callFunc, const Bytes& arg);
  // The open VM state of the block being built (made from the engine's own
  // EVM context when none is installed); null without either.
  IVmExecState* ExecState();

  // ---- contract execution results (results.cpp)
  // The result of a successful execution: the contract's balances, created
  // tokens and payouts as the transfer state holds them, what is left for
  // the sender, and the return data.
  Result<types::VtxBuilder> makeContractState(const types::Address& caddr, const types::Address& sender,
                                              const types::TxData& refTx, exec::vmTransferState& ts,
                                              const types::Currency& fuelLeft, const types::Digest& stateHash,
                                              const types::BinData& result);
  // The result of a failed or reverted execution over a fresh transfer
  // state: nothing moved, everything brought in goes back, the error text.
  Result<types::VtxBuilder> makeContractRevert(const types::Address& caddr, const types::Address& sender,
                                               const types::TxData& refTx, const types::Currency& fuelLeft,
                                               exec::vmTransferState& ts, const types::Digest& stateHash,
                                               const Error& errCode);
  // After the block with this hash was committed: every activation state
  // becomes a VM transaction of the VM ledger, is proposed and handed to the
  // node as a preview result. A state whose VM transaction cannot be made or
  // pushed is left out and the others go on; the latest executed link moves
  // only with a pushed one. The first failure to make a call-contract VM
  // transaction is returned.
  Error activateContractResultTx(const types::Digest& stateHash);
  // The result state of one executed transaction (ex has a result): a
  // revert over a fresh transfer state, or the success over ts, which then
  // becomes the pass's balances in assets.
  Result<types::VtxBuilder> buildActivationResult(exec::VmAssetManager& assets, const types::Address& contract,
                                                  const types::Address& from, const types::TxData& refTx,
                                                  const types::Currency& balance, const contractTxInputs& in,
                                                  exec::vmTransferState& ts, const IVmExecState::Executed& ex,
                                                  const types::Digest& stateHash);
  std::vector<vmTxActivateState>& VmActivateStateList() { return vmActivateStateList; }

  // ---- state seen by tests and debug views
  VmNetFacade& Net() { return *net; }
  VmLedger& Ledger() { return *vmLedger; }
  VmConsensusState& CState() { return *vmCstate; }
  vmledger::VmReceiveList& RecvTxList() { return recvTxList; }
  ExecutedTxMap& ExecutedTxList() { return executedTxList; }
  types::RoundNum VmRound() const { return vmRound; }
  // The UTC time of the current block's native round (ns).
  TimePoint RoundBlockTime() const { return roundBlockTime; }
  types::RoundNum QuarnRound() const { return quarnRound; }
  types::RoundNum RecvTxRound() const { return recvTxRound; }
  TimeDuration RoundInterval() const { return roundInterval; }
  TimeDuration ConsensusTime() const { return consensusTime; }
  TimeDuration ExecuteTime() const { return executeTime; }
  int64_t RoundBlockCount() const { return roundBlockCount; }
  int64_t RoundBlockTotal() const { return roundBlockTotal; }
  ExVmeContext* GetExVmeContext() { return exVmeContext.get(); }
  INodeVm* Node() { return node; }
  const types::Address& Creator() const { return creator; }
  IVmSyncContext* SyncContext() { return synct.get(); }
  // The side of the engine that runs contracts (none before the parts are set).
  IEVMContext* EvmSide() { return evmc.get(); }
  // The engine's life token, for callbacks that may outlive it.
  std::weak_ptr<int> LifeToken() const { return life_; }
  // How the walks read the chain (SetLinkSource).
  const LinkSource& Links() const { return linkSource; }
  // A line of the contract debug log (through the EVM side; none without one).
  void contractLog(const types::Address& addr, const std::string& text);
  // The round-state consensus driver Init made (null when SetEngineParts
  // installed another consensus).
  consensus::VmRSConsensus* RSConsensus() { return rsc.get(); }
  size_t SyncCompleteCallbackCount() const { return vmSyncCompleteCallbacks.Size(); }
  void SetExVmeCallFunc(std::function<void()> f) { exVmeCallFunc = std::move(f); }
  void SetTrySyncTxRound(types::RoundNum r) { trySyncTxRound = r; }
  types::RoundNum TrySyncTxRound() const { return trySyncTxRound; }
  const std::map<types::Address, std::vector<vmTxInfoToPropose>>& VmTxListToPropose() const {
    return vmTxListToPropose;
  }

  int* Tag = nullptr;

 private:
  friend Result<std::unique_ptr<Context>> MakeVmEngine(const MakeVmEngineArgs& args);
  class chReceiver;
  network::LocalTime localTime();
  bool crosses(TimeDuration offset, network::LocalTime t) const;
  void bindMessages();
  void onLoadResult(Error err);
  void putRecvTxListChecked(const msgPutRecvTxList& msg);
  // Gives up the EVM context and closes its contract database (a mode that
  // refuses the database at its set-up, `why` naming it and what does not
  // read): the engine then runs as one whose database was refused at its
  // open, and every call answers `why` (StoreRefusal).
  void dropEVMContext(Error why);
  friend class modes::AloneContext;
  friend class modes::NonVMContext;
  friend class modes::PrevmContext;
  friend class modes::EVXContext;

  types::Address id{};
  types::Address creator{};
  // Shared: the ledger's key answers reach it through a weak reference to
  // itself, which a ledger held alone (not by a shared_ptr) never has.
  vmledger::VmLedgerPtr vmLedger;
  std::shared_ptr<VmConsensusState> vmCstate;
  INodeVm* node = nullptr;
  network::NetFacade* netFacade = nullptr;
  std::unique_ptr<VmNetFacade> net;
  std::unique_ptr<chReceiver> chRecv;
  std::shared_ptr<IEVMContext> evmc;
  std::shared_ptr<EVMContext> evmContext;
  // The refusal of the contract store at the engine's set-up (StoreRefusal).
  Error storeRefused;
  std::shared_ptr<vmchain::VmeContext> vmeContext;
  std::shared_ptr<consensus::IVmRSConsensus> csc;
  std::shared_ptr<consensus::VmRSConsensus> rsc;
  std::unique_ptr<cscTraits> cscAdapter;
  std::shared_ptr<IVmSyncContext> synct;
  // The VM round of the host's latest announcement as a runner (609).
  std::optional<types::RoundNum> announcedRound;
  bool withSyncContext = false;
  vmledger::VmReceiveList recvTxList;
  types::RoundNum recvTxRound = 0;
  ExecutedTxMap executedTxList;
  std::vector<vmTxActivateState> vmActivateStateList;
  std::shared_ptr<IVmExecState> execState;
  std::unique_ptr<exec::VmAssetManager> vmAssetManager;
  FnSortExecuteTxs fnSortExecuteTxs;
  util::LRUcache::Cache<types::Address, vmledger::ContractCode, AddressHasher> codeCache;
  std::map<types::Address, std::vector<vmTxInfoToPropose>> vmTxListToPropose;
  KeyedCallbackList vmSyncCompleteCallbacks;
  types::RoundNum trySyncTxRound = 0;
  // The engine was set up or a sync completed: its next tick out of sync
  // opens the state its blocks stand on ("EVM" engines).
  bool openStateDue = true;
  types::RoundNum vmRound = 0;
  types::RoundNum quarnRound = 0;
  TimeDuration roundInterval{VmRoundIntervalDefault};
  TimeDuration executeTime{VmExecuteTimeDefault};
  TimeDuration consensusTime{VmConsensusTimeDefault};
  network::LocalTime roundStartTime = 0;
  network::LocalTime lastCallTime = 0;
  TimePoint roundBlockTime = 0;
  int64_t roundBlockCount = 0;
  int64_t roundBlockTotal = 3;
  std::unique_ptr<ExVmeContext> exVmeContext;
  std::function<void()> exVmeCallFunc;
  // After vmeContext, which it points to: closed and gone first.
  std::shared_ptr<evxrpc::EvxRpcInfo> rpcInfo;
  std::string folder;
  LinkSource linkSource;
  FnSyncStateBlock syncStateBlock;
  // The states whose chain did not read back (restoreContractChain), taken
  // as not stored until the contract states' sync brings their blocks
  // again.
  std::set<types::Digest> chainUnread;
  std::string SysType = "EVM";
  VmeConfig vmeConfig;
  bool initialised = false;
  // NeedContractSync found no contract sync and said so.
  bool noContractSyncLogged = false;
  std::shared_ptr<int> life_;
  // Last: its state-trie sync's background tasks are cancelled and joined
  // first.
  std::unique_ptr<IContractSync> contractSync;
};

}  // namespace qc::vmengine::evmengine::engine
