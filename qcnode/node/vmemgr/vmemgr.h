// The node's side of contract execution: the VM engine manager.
//
// The manager keeps the VM engines this node runs (one per VM-engine account
// it was told to run), drives them only through vmengine::IVmEngine, hands
// each the node's side (vmmReceiver, an INodeVm) and feeds them the native
// chain's round changes, confirmed round states and timer ticks.
//
// Engines are made through the registered factory (vmengine/enginefactory.h)
// with their databases under "<database folder>/vme/<48 hex digits of the
// id>"; an engine whose Init fails is not kept. The node is reached only
// through INode (its local ledger and world view through IVmLedger and
// IVmWorld), the channel of contract-runner nodes through IVmmChannel.
//
// Messages 502 to 514 (registered on the node's facade at construction):
// forwarding to the runners from outside their channel (502 to 504, only
// the inner ids taken for VM-engine traffic), carried VM packets (505),
// contract transactions (512 to 514), engine blocks with their results
// (509), in-progress results for newcomers (510), proofs of confirmed block
// transactions (507), contract account information (511), previews (508)
// and failure notices (506). What peers can make the manager keep is
// bounded: results per engine and height, sync replays, notices waiting for
// a round state, the account-information cache (local answers only, aged).
//
// Runs on the node's processing thread; no locks.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/roundstate/validatedevents.h"
#include "network/netfacade.h"
#include "network/protocol/protocoldef/querydest.h"
#include "node/vmemgr/pendingproofs.h"
#include "network/msgids.h"
#include "node/vmemgr/vmemsgs.h"
#include "node/vmemgr/vmeresult.h"
#include "node/vmemgr/vmledgerif.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/enginefactory.h"
#include "vmengine/vmengine.h"

namespace qc::node::vmemgr {

using types::Address;
using types::RoundNum;
using vmengine::IVmEngine;
using vmengine::VmeConfig;

// What the manager needs of the node.
class INode {
 public:
  virtual ~INode() = default;
  using FnValidateKey = std::function<Error(const types::VPublicKey*)>;
  using FnBlockProof = std::function<void(types::ShardNum, std::shared_ptr<ledger::store::TxListWithShardProof>)>;

  virtual void AddSyncCompleteCallback(const std::string& id, std::function<void()> fn) = 0;
  virtual RoundNum GetCurRound() = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual std::optional<types::VPublicKey> GetHostValidatePublicKey() = 0;
  virtual std::optional<types::VSecretKey> GetHostValidateSecretKey() = 0;
  // The ledger of the local shard; none before the node's reset.
  virtual IVmLedger* GetLocalLedger() = 0;
  virtual types::ShardNum GetLocalShard() = 0;
  // None when the node is not connected (tests of the core).
  virtual network::NetFacade* GetNetFacade() = 0;
  virtual RoundNum GetRound() = 0;
  // The latest native round the local ledger has validated: account keys are
  // proven at it and below, never at a round still open.
  virtual RoundNum GetLatestValidatedRound() = 0;
  // Start of the round, nanoseconds since the Unix epoch.
  virtual int64_t GetUTCFromRound(RoundNum round) = 0;
  virtual IVmWorld* GetWorldInfo() = 0;
  virtual bool IsContractRunnerNode(const Address& addr, RoundNum round) = 0;
  virtual bool IsInSync() = 0;
  // Sends a confirmed VM transaction result to the shard of its receiver.
  virtual Error NotifyVtxToReceiverShard(const Address& owner, const types::VtxRec& rec, const Address& vmId,
                                         RoundNum confirmedRound, bool equalToPreview,
                                         const types::MerkleProof* previewProof) = 0;
  virtual void OnTxCanceled(const Address& addr, const types::TxPtr& tx) = 0;
  virtual std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  // Broadcasts preview results inside the local shard.
  virtual Error PropagateLocalPreviewVtxList(const Address& vmId,
                                             const std::vector<std::shared_ptr<types::PreviewVtxList>>& list) = 0;
  // Proposes a chain of transactions of one account in order.
  virtual Error ProposeContractTxList(const Address& owner, const std::vector<TxInfoToPropose>& list) = 0;
  virtual Error ProposeTx(const Address& owner, const types::TxPtr& tx, const JumpLinkProofPtr& jumpLinkProof,
                          const ledger::TxProofInfo* refProof, RoundNum refRound) = 0;
  // Verifies the jump link and pushes the transaction into the local ledger.
  virtual Error PushContractTx(const Address& owner, const types::TxPtr& tx, const JumpLinkProofPtr& jumpLinkProof) = 0;
  // Looks up an account's validation key at the round, locally or by a
  // query: fn once with the key or none, or onExpire once when the lookup
  // times out.
  virtual Error RequestAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey fn,
                                          std::function<void()> onExpire) = 0;
  // The shard working for the account at the round; fn once, none when no
  // shard was found.
  virtual Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                           std::function<void(std::optional<types::ShardNum>)> fn) = 0;
  virtual void RequestInProgressVmeResults() = 0;
  // Asks the holders of the VM-engine account for the proof of the
  // transaction that carries the block.
  virtual void RequestVmEngineBlockProof(const Address& vmId, const types::VmEngineBlock& block, FnBlockProof onReturn,
                                         std::function<void(Error)> onError) = 0;
};

// Writes a record that has Write(Writer&) through the facade's payload
// interface.
template <class T>
struct MarshalRef final : network::IMarshal {
  explicit MarshalRef(const T& m) : m(m) {}
  Error Marshal(types::Writer& w) const override { return m.Write(w); }
  const T& m;
};

// The manager's messages.
QC_MSGS_VME_MANAGER(QC_MSG_USING)  // the ids: network/msgids.h
// The node's contract queries that go to the runners (node/state/nodequery_records.h).
using network::msgid::MSG_REQUEST_VIEW_CONTRACT;
using network::msgid::MSG_REQUEST_VME_RPC;
// The inner ids a channel member forwards from 502 to 504 by default.
inline constexpr std::array<uint16_t, 9> VmeRunnerMsgIds = {
    MSG_REQUEST_VIEW_CONTRACT,       MSG_REQUEST_VME_RPC,           MSG_NOTIFY_VMEBLOCK_PROOF,
    MSG_NOTIFY_VME_PREVIEW_RESULTS,  MSG_PROPAGATE_VMEBLOCK_WITH_VTX, MSG_REQUEST_INPROGRESS_VME_RESULTS,
    MSG_NOTIFY_CONTRACT_EXEC_TX,     MSG_NOTIFY_CONTRACT_REVOKE_TX, MSG_PROPAGATE_UNCONFIRMED_CONTRACT_TXS};

// Channel states of the contract-runner channel.
inline constexpr int VmmChannelNone = 0;
inline constexpr int VmmChannelOpening = 1;
inline constexpr int VmmChannelOpen = 2;
inline constexpr int VmmChannelLost = 3;

// The channel of contract-runner nodes as the manager uses it.
class IVmmChannel {
 public:
  virtual ~IVmmChannel() = default;
  virtual types::Bytes GetTicketId() = 0;  // empty or first byte 0: no ticket
  virtual int GetChannelState() = 0;
  virtual bool IsProxyMember() = 0;
  virtual Error JoinVmmChannel(RoundNum round) = 0;
  // Runs fn once the channel is open (state 2); retries every 5 s while it
  // opens (state 1, at most 6 times, then runs fn anyway); drops fn in any
  // other state.
  virtual void WaitForVmmChannelOpen(std::function<void()> fn) = 0;
  virtual void OnTimer(types::NetworkTime curTime, bool hasEngine) = 0;
  // Carries a VM-level packet of engine vmId to the other runners.
  virtual Error CarryVmBroadcast(const Address& vmId, const types::Bytes& data) = 0;
};

// Contract and VM-engine account information learnt from other shards.
struct VmIdInfo {
  Address VmId{};
  std::string SysType;
  Address Creator{};
};

class IContractAccountInfoRequester {
 public:
  virtual ~IContractAccountInfoRequester() = default;
  // Calls onReturn with the answer (none when the account is unknown).
  virtual Error RequestContractAccountInfo(const Address& addr,
                                           std::function<void(const std::optional<VmIdInfo>&)> onReturn) = 0;
};

inline bool TF_ENABLE_VME_REDUCING_MEM = true;
inline bool TF_ENABLE_VME_REDUCING_STORAGE = true;

// The engine folder of an id below the database folder.
std::string VmEngineDbPath(std::string_view dbFolder, const Address& vmId);

// The file in an engine's folder that keeps the configuration the engine was
// made with, so that a node restarted on its database folder runs the engine
// again. Its text: "Genesis=0|1", "SysType=<text>" and "Creator=<48 hex
// digits>", one line each.
inline constexpr const char* VmeConfigFileName = "vmeconfig";
std::string VmeConfigText(const VmeConfig& cfg);
// The configuration of such a text, or none when it does not read.
std::optional<VmeConfig> ParseVmeConfigText(std::string_view text);

// The configuration of an engine this node's host creates, until its
// account answers (PrepareVmEngine): a genesis engine, whose system type
// ("EVM" until then) and creator the answer gives.
VmeConfig CreatedVmeConfig();

class VmEngineManager;

// The node's side handed to every engine.
class vmmReceiver final : public vmengine::INodeVm {
 public:
  vmmReceiver(INode* node, VmEngineManager* mgr) : node(node), mgr(mgr) {}

  Error CarryVmBroadcast(const Address& vmId, const types::Bytes& data) override;
  std::optional<Address> GetHost() override { return node->GetHost(); }
  types::VPublicKey GetHostValidatePublicKey() override;
  types::VSecretKey GetHostValidateSecretKey() override;
  RoundNum GetRound() override { return node->GetRound(); }
  RoundNum GetLatestValidatedRound() override { return node->GetLatestValidatedRound(); }
  int64_t GetUTCFromRound(RoundNum round) override { return node->GetUTCFromRound(round); }
  bool IsValidVmRunnerHost(const Address& addr, RoundNum round) override {
    return node->IsContractRunnerNode(addr, round);
  }
  std::vector<Address> GetVmEngineRunners(const Address& vmId, RoundNum round) override {
    IVmWorld* world = node->GetWorldInfo();
    return world ? world->GetVmEngineRunners(vmId, round) : std::vector<Address>{};
  }
  std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                              util::clog::Args args) override {
    return node->Print(flag, level, format, args);
  }
  void PutBlock(const Address& vmId, const types::VmEngineBlock& state, vmengine::VtxRecList vtxList,
                const Address& signer, const types::VSign& sign) override;
  void PutPreviewResults(const Address& vmId, vmengine::VmPreviewList results) override;
  // The callback runs once: with the key (or none), or with none when the
  // lookup expires.
  Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) override;

  INode* node;
  VmEngineManager* mgr;
};

// Bounds of the manager's memory.
// Contract-information entries kept, and their age in rounds.
inline constexpr size_t VmeAccInfoCacheMax = 4096;
inline constexpr RoundNum VmeAccInfoCacheMaxAgeRounds = 30;
// Account-information queries to other shards at one time (one per address;
// later requests for the same address wait for its answer).
inline constexpr size_t VmeAccInfoMaxInFlight = 256;
// Items in `pending`; results per item.
inline constexpr size_t VmePendingMaxItems = 1024;
inline constexpr size_t VmePendingMaxResultsPerItem = 16;
// Block messages waiting for the end of a sync.
inline constexpr size_t VmeMaxSyncReplays = 256;
// Notices that wait for a newer round state: at most this many per shard and
// kind, naming a round at most this far beyond the world's view of the shard.
inline constexpr size_t VmePendingProofMaxPerShard = 1024;
inline constexpr RoundNum VmePendingProofMaxAheadRounds = 16;
// Key lookups of a received block are tried this many more times.
inline constexpr int VmeMaxTrial = 3;
// A done result leaves `done` once the round passes its receive round by
// more than this.
inline constexpr uint32_t VmeDoneKeepRounds = 10;

// The manager's results: received and not yet activated, and activated.
struct vmeResultLists {
  std::vector<std::shared_ptr<vmeResultItem>> pending;  // sorted by key
  std::vector<std::shared_ptr<vmeResultItem>> done;     // sorted by key
};

class VmEngineManager;

// The reply handle for queries that go to the contract runners.
class queryToContractRunner final : public network::protocol::protocoldef::ISendQRA {
 public:
  explicit queryToContractRunner(VmEngineManager* n) : n(n) {}
  Error SendAnswer(const network::ReplyKey& key, const network::IMarshal* msg) override;
  Error SendQuery(network::MsgType id, const network::IMarshal* msg, network::FnOnReturn onReturn,
                  network::FnOnExpire onExpire) override;
  Error SendReply(const network::ReplyKey& key, const network::IMarshal* msg, network::FnOnReturn onReturn,
                  network::FnOnExpire onExpire) override;
  Error SkipReply(const network::ReplyKey& key, Error err) override;
  VmEngineManager* n;
};

class VmEngineManager {
 public:
  // The node, the channel and the requester outlive the manager. Without a
  // requester the manager answers account-information requests itself.
  // With a network facade the manager's messages are registered on it.
  static std::unique_ptr<VmEngineManager> InitVmEngineManager(INode* node, int* tag, IVmmChannel* channel,
                                                              IContractAccountInfoRequester* accountInfo);
  ~VmEngineManager() { *life_ = nullptr; }
  VmEngineManager(const VmEngineManager&) = delete;
  VmEngineManager& operator=(const VmEngineManager&) = delete;

  void SetLocalVmEngine(const Address& vmId);
  void SetGenesisVme(const Address& vmId, bool isGenesis);
  void SetVmeConfig(const Address& vmId, const VmeConfig& cfg);
  bool HasVmEngine() const { return !localVmeMap.empty(); }
  bool HasAllLocalVmEngines() const;
  // The engine of the id; with none, any made engine.
  IVmEngine* GetVmEngine(const Address* vmId) const;
  // The engines made here whose front end serves on a TCP port, with that
  // port, in the order of their ids.
  std::vector<std::pair<Address, int64_t>> RpcPorts() const;
  types::Bytes GetMediumTicket() const { return chContext->GetTicketId(); }
  bool IsChannelMember() const;
  RoundNum getRound() const { return node->GetRound(); }
  int64_t GetUTCFromRound(RoundNum round) const { return node->GetUTCFromRound(round); }

  // Makes the engines of the local ids that have none. Without reset (a
  // start on the node's folder) it first takes as local ids the engines
  // the folder keeps (restoreLocalVmEngines) and, once, those the local
  // ledger holds as created by the node's host or as having its stake
  // locked (restoreHostVmEngines), so that an engine whose creation or
  // lock the node took is made whatever step of its making a stop cut.
  // Always no error; failures are logged and leave ids without engines.
  Error PrepareVmEngine(util::storage::StorageFactory storeMaker, const std::string& dbFolder, bool reset,
                        vmengine::VmLedgerCriticalErrorCallback criticalErrorCallback);

  void OnChangeRound(RoundNum round);
  void OnChangeLocalShard();
  void OnTimer(types::NetworkTime curTime);
  // Runs the JSON-RPC calls waiting for the engines now, between ticks (the
  // node loop calls it when a queued call wakes it).
  void ServeRpcCalls();
  // The earliest of the engines' next passes (VmEngine::NextRpcPass): when
  // the node loop should call ServeRpcCalls again though no call wakes it.
  std::optional<std::chrono::steady_clock::time_point> NextRpcPass();
  // Between ticks: a slice of the work each engine's tick left under way
  // (IVmEngine::ContinueLeftWork); true while some is still left.
  bool ContinueLeftWork();
  void OnConfirmRoundState(RoundNum round,
                           const std::vector<std::shared_ptr<ledger::roundstate::VmeBlockEvent>>& events = {});

  // Message 505: hands a carried VM packet to the local engine of its id; a
  // packet for an engine this node does not run is ignored. Decoding errors
  // go back to the caller.
  Error OnReceiveCarryVmBroadcast(types::ByteView payload);

  // Flushes and closes every engine's databases (node shutdown).
  Error Close();

  // ---- forwarding to the contract runners and engine queries
  Error BroadcastToContractRunners(network::MsgType id, const network::IMarshal* payload);
  Error SendQueryToContractRunners(network::MsgType id, const network::IMarshal* payload, network::FnOnReturn onReturn,
                                   network::FnOnExpire onExpire);
  std::shared_ptr<network::protocol::protocoldef::ISendQRA> GetQueryDestToVMM();
  // Members forward only these inner ids onto the channel: the manager's
  // runner messages, the node's contract queries and the ids added here.
  void AddForwardableMsgId(network::MsgType id) { forwardableIds.insert(id); }
  bool IsForwardableMsgId(network::MsgType id) const { return forwardableIds.count(id) > 0; }
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const Address& contract, const Address& sender,
                                                             const types::Bytes& callFunc, const types::Bytes& arg);
  std::pair<std::optional<types::Bytes>, Error> GetContractLog(const Address& contract, const types::Digest& hash,
                                                               uint64_t fromRound, uint64_t toRound);
  std::pair<std::optional<types::Bytes>, Error> RequestVmeRpc(const Address& vmId, const types::Bytes& msg);
  bool precheckMsgForwardBQToVMM(const network::Message& m, int offset, const network::PrecheckInfo& info);
  Error onReceiveForwardBroadcastToVMM(types::ByteView payload);
  Error onReceiveForwardQueryToVMM(const network::ReplyKey& key, types::ByteView payload);

  // ---- contract account information
  using FnAccInfoResult = std::function<void(const Address* vmId, const std::string& sysType, const Address* creator)>;
  Error RequestContractAccountInfo(const Address& addr, FnAccInfoResult onResult, std::function<void()> onExpire);
  void getVmIdFromTx(const types::TxPtr& tx, std::function<void(const Address*)> onResult,
                     std::function<void()> onExpire);
  Error onReceiveRequestContractAccountInfo(const network::ReplyKey& key, types::ByteView payload);
  size_t AccInfoCacheSize() const { return contractAccInfoCache.size(); }
  size_t AccInfoInFlight() const { return accInfoInFlight.size(); }

  // ---- contract transaction notices and pending proofs
  void RegisterUnconfirmedContractTx(const Address& sender, const types::TxPtr& tx);
  size_t UnconfirmedContractTxCount(const Address& sender) const {
    auto it = unconfirmedTxList.Map.find(sender);
    return it == unconfirmedTxList.Map.end() ? 0 : it->second.size();
  }
  void NotifyContractExecTx(const std::shared_ptr<ledger::store::TxListWithShardProof>& proof);
  void NotifyContractRevokeTx(const std::shared_ptr<ledger::store::TxListWithShardProof>& proof,
                              const types::TxPtr& refTx);
  void ActivateContractTxFromRecvList(RoundNum confirmedRound);
  Error PutTransactionToVme(const Address& vmId, RoundNum confirmedRound, const Address& sender,
                            const types::TxPtr& tx);
  void ProcessPendingProofs(types::ShardNum shard);
  void ClearPendingProofs(types::ShardNum shard);
  Error onReceivePropagateUnconfirmedContractTxs(types::ByteView payload);
  Error onReceiveNotifyContractExecTx(types::ByteView payload);
  Error onReceiveNotifyContractRevokeTx(types::ByteView payload);

  // ---- VM engine blocks, results and block proofs
  void putBlock(const Address& vmId, const types::VmEngineBlock& block, vmengine::VtxRecList vtxList,
                const Address& signer, const types::VSign& sign);
  void RequestInProgressVmeResults(int trial);
  void makeAndShareVmeBlockProof(RoundNum round,
                                 const std::vector<std::shared_ptr<ledger::roundstate::VmeBlockEvent>>& events);
  void checkVmeBlockProof(RoundNum round);
  void pruneOldVmeResults(RoundNum round);
  Error processNotifiedVmEngineBlockProof(const pendingVmeBlockProofEntity& e);
  void onConfirmVmeEngineBlock(const Address& vmId, const types::VmEngineBlock& block, types::ShardNum shard,
                               const std::shared_ptr<ledger::store::TxListWithShardProof>& proof);
  Error onReceivePropagateVmeBlockWithVtx(types::ByteView payload);
  Error onReceiveNotifyVmEngineBlockProof(types::ByteView payload);
  Error onReceiveRequestInProgressVmeResults(const network::ReplyKey& key);
  // An answer to 510 from the peer's host (checked to be a reliable node).
  Error onReplyInProgressVmeResults(types::ByteView payload);
  const vmeResultLists& VmeResults() const { return vmeResults; }

  // ---- previews and failure notices
  void putPreviewResults(const Address& vmId, const vmengine::VmPreviewList& results);
  void NotifyFail(const Address& contract, const Address& caller, types::TxHeight index, const types::Bytes& reason);
  Error onReceiveNotifyVmePreviewResults(types::ByteView payload);
  Error onReceiveNotifyContractCallFailReason(types::ByteView payload);

  const std::vector<Address>& LocalVmeIds() const { return localVmeIds; }
  const VmeConfig* GetVmeConfig(const Address& vmId) const;
  // Notices that wait for a newer round state of their shard.
  pendingProofQueues& PendingProofs() { return pendingProofs; }
  size_t PendingSyncReplays() const { return syncReplays; }

 private:
  friend class vmmReceiver;
  friend class queryToContractRunner;
  struct accInfoEntry {
    VmIdInfo info;
    RoundNum round = 0;
  };
  VmEngineManager(INode* node, int* tag, IVmmChannel* channel, IContractAccountInfoRequester* accountInfo);
  void registerMessages(network::NetFacade* net);
  void prepareMissing(const util::storage::StorageFactory& storeMaker, const std::string& dbFolder, bool reset,
                      const vmengine::VmLedgerCriticalErrorCallback& cb, bool openedChannel);
  void makeVmEngine(const Address& vmId, const util::storage::StorageFactory& storeMaker, const std::string& dbFolder,
                    bool reset, const vmengine::VmLedgerCriticalErrorCallback& cb);
  // The engines whose folders below `dbFolder` keep a configuration file
  // become local engines again, each with that configuration unless one is
  // set already.
  void restoreLocalVmEngines(const std::string& dbFolder);
  // The engines whose creation the host's chain in the local ledger holds
  // become local engines, each with the configuration of a creation unless
  // one is set already: taken, confirmed or opened, made or not. So do the
  // engines the host's chain holds stake locked for and not all unlocked
  // (GetVmEnginesLockedBy), the lock taken, confirmed or in the world's
  // view, with no configuration of their own: as after a lock, the
  // engine's account answer gives it. Done once, when the node has a host
  // and a local ledger.
  void restoreHostVmEngines();
  network::TicketID channelTicket() const;
  // Whether the local ledger answers for the account (its home shard).
  bool isLocalLedgerAccount(const Address& addr);
  void cacheAccInfo(const Address& addr, const VmIdInfo& info);
  const VmIdInfo* cachedAccInfo(const Address& addr);
  void processUnconfirmedTxs();
  void processContractExecTx(const ledger::store::TxListWithShardProof& proof);
  void processContractRevokeTx(const ledger::store::TxListWithShardProof& proof, const types::TxPtr& refTx);
  Error verifyPendingProof(types::ShardNum shard, const ledger::store::TxListWithShardProof* proof, bool& ok);
  // Whether a notice of the shard naming checkRound may wait, with queued
  // entities of its kind already waiting for the shard.
  bool admitPendingProof(types::ShardNum shard, RoundNum checkRound, size_t queued);
  template <class T>
  static size_t queuedFor(const pendingtxproofhandler::PendingTxProofHandler<T>& h, types::ShardNum shard) {
    const auto* l = h.Pending(shard);
    return l ? l->size() : 0;
  }
  void handleBlockMessage(const std::shared_ptr<msgPropagateVmeBlockWithVtx>& msg, int trial);
  void checkBlockSigner(const std::shared_ptr<msgPropagateVmeBlockWithVtx>& msg, int trial);
  void processReceivedBlock(const Address& vmId, const types::VmEngineBlock& block, const vmengine::VtxRecList& list);
  // False when the bounds refused the result.
  bool addVmeResult(const Address& vmId, const types::VmEngineBlock& block, const vmengine::VtxRecList& list,
                    RoundNum recvRound);
  void boundPending();
  std::shared_ptr<vmeResultItem> findItem(std::vector<std::shared_ptr<vmeResultItem>>& list,
                                          const vmIdBlkHeightPair& key) const;
  // Merges answered items whose blocks carry a verified proof.
  void mergeVerifiedItem(std::vector<std::shared_ptr<vmeResultItem>>& into, const std::shared_ptr<vmeResultItem>& item);
  void onInProgressExpire(int trial, int answerCount);

  // activation of results and rewards
  void processVmeResults(const Address& vmId, const types::VmEngineBlock& block);
  void addVmeResultToVmeRecvInfo(const Address& vmId, const types::VmEngineBlock& block);
  bool isLocalShardTx(IVmLedger* l, RoundNum round, const Address& addr, const types::VtxRec& first);
  std::map<Address, std::vector<TxInfoToPropose>> processVmeRecvList(const Address& vmId);
  Error pushVmeResultTx(const Address& owner, const std::shared_ptr<types::VmTxState>& vtx,
                        const std::function<Error(const VmCreatedTx&)>& cont);
  Error subProposeActivatedTx(const Address& owner, const types::TxPtr& tx, const JumpLinkProofPtr& jlp,
                              const ledger::TxProofInfo* refProof, RoundNum refRound, Error incoming);
  void processBlockRewards(const Address& vmId, const types::VmEngineBlock& block,
                           std::map<Address, std::vector<TxInfoToPropose>>& collection);

  template <class... A>
  void logf(std::string_view format, const A&... args) {
    logAt(7, format, args...);
  }
  template <class... A>
  void logAt(unsigned level, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      (void)node->Print(util::clog::CL_Contract, level, format, {});
    } else {
      const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
      (void)node->Print(util::clog::CL_Contract, level, format, list);
    }
  }

  int* Tag;
  INode* node;
  vmmReceiver vmeReceiver;
  std::vector<Address> localVmeIds;
  std::unordered_map<Address, std::unique_ptr<IVmEngine>, vmengine::AddressHasher> localVmeMap;
  IVmmChannel* chContext;
  IContractAccountInfoRequester* accountInfo;
  vmeResultLists vmeResults;
  std::unordered_map<Address, accInfoEntry, vmengine::AddressHasher> contractAccInfoCache;
  struct accInfoWaiter {
    FnAccInfoResult onResult;
    std::function<void()> onExpire;
  };
  std::unordered_map<Address, std::vector<accInfoWaiter>, vmengine::AddressHasher> accInfoInFlight;
  vmengine::TxList unconfirmedTxList;
  pendingProofQueues pendingProofs;
  std::unordered_map<Address, std::shared_ptr<VmeConfig>, vmengine::AddressHasher> vmeConfig;
  std::set<network::MsgType> forwardableIds;
  size_t syncReplays = 0;
  bool hostRestored_ = false;
  std::shared_ptr<VmEngineManager*> life_;
};

}  // namespace qc::node::vmemgr
