// The node's side of contract execution: the VM engine manager.
//
// The manager keeps the VM engines this node runs (one per VM-engine account
// it was told to run), drives them only through vmengine::IVmEngine, hands
// each the node's side (vmmReceiver, an INodeVm) and feeds them the native
// chain's round changes, confirmed round states and timer ticks.
//
// Engines are made through a registered factory (RegisterVmEngineFactory)
// with their databases under "<database folder>/vme/<48 hex digits of the
// id>"; an engine whose Init fails is not kept. The node is reached only
// through INode, the channel of contract-runner nodes through IVmmChannel and
// the account-information query through IContractAccountInfoRequester.
//
// Runs on the node's processing thread; no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/vmemgr/pendingproofs.h"
#include "types/address.h"
#include "types/round.h"
#include "types/validationkey.h"
#include "types/vmtxstate.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"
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

  virtual void AddSyncCompleteCallback(const std::string& id, std::function<void()> fn) = 0;
  virtual RoundNum GetCurRound() = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual std::optional<types::VPublicKey> GetHostValidatePublicKey() = 0;
  virtual std::optional<types::VSecretKey> GetHostValidateSecretKey() = 0;
  virtual types::ShardNum GetLocalShard() = 0;
  virtual RoundNum GetRound() = 0;
  // Start of the round, nanoseconds since the Unix epoch.
  virtual int64_t GetUTCFromRound(RoundNum round) = 0;
  virtual bool IsContractRunnerNode(const Address& addr, RoundNum round) = 0;
  virtual bool IsInSync() = 0;
  virtual std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  // Looks up an account's validation key at the round, locally or by a query;
  // calls fn once with the key or none.
  virtual Error RequestAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey fn) = 0;
  virtual void RequestInProgressVmeResults() = 0;
};

// The manager's messages.
inline constexpr uint16_t MSG_FORWARD_BROADCAST_TO_VMM = 502;
inline constexpr uint16_t MSG_FORWARD_QUERY_TO_VMM = 503;
inline constexpr uint16_t MSG_FORWARD_SURVEY_TO_VMM = 504;
inline constexpr uint16_t MSG_CARRY_VME_BROADCAST = 505;
inline constexpr uint16_t MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON = 506;
inline constexpr uint16_t MSG_NOTIFY_VMEBLOCK_PROOF = 507;
inline constexpr uint16_t MSG_NOTIFY_VME_PREVIEW_RESULTS = 508;
inline constexpr uint16_t MSG_PROPAGATE_VMEBLOCK_WITH_VTX = 509;
inline constexpr uint16_t MSG_REQUEST_INPROGRESS_VME_RESULTS = 510;
inline constexpr uint16_t MSG_REQUEST_CONTRACT_ACCOUNT_INFO = 511;
inline constexpr uint16_t MSG_NOTIFY_CONTRACT_EXEC_TX = 512;
inline constexpr uint16_t MSG_NOTIFY_CONTRACT_REVOKE_TX = 513;
inline constexpr uint16_t MSG_PROPAGATE_UNCONFIRMED_CONTRACT_TXS = 514;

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

// What a factory needs to make one engine.
struct VmEngineMakeArgs {
  RoundNum round = 0;
  util::storage::StorageFactory storeMaker;
  std::string dbPath;  // the engine's folder; it holds the "vm" and "contract_db" tables
  bool reset = false;
  bool reduceMem = true;
  bool reduceStorage = true;
  int* tag = nullptr;
};
using VmEngineFactory = std::function<qc::Result<std::unique_ptr<IVmEngine>>(const VmEngineMakeArgs&)>;

// Process-wide: the factory behind every engine the managers make.
void RegisterVmEngineFactory(VmEngineFactory factory);

inline bool TF_ENABLE_VME_REDUCING_MEM = true;
inline bool TF_ENABLE_VME_REDUCING_STORAGE = true;

// The engine folder of an id below the database folder.
std::string VmEngineDbPath(std::string_view dbFolder, const Address& vmId);

class VmEngineManager;

// A block and its results as an engine handed them over.
struct vmeBlockRecord {
  Address vmId{};
  types::VmEngineBlock state;
  vmengine::VtxRecList vtxList;
  Address signer{};
  types::VSign sign{};
};

// The node's side handed to every engine.
class vmmReceiver final : public vmengine::INodeVm {
 public:
  vmmReceiver(INode* node, VmEngineManager* mgr) : node(node), mgr(mgr) {}

  Error CarryVmBroadcast(const Address& vmId, const types::Bytes& data) override;
  std::optional<Address> GetHost() override { return node->GetHost(); }
  types::VPublicKey GetHostValidatePublicKey() override;
  types::VSecretKey GetHostValidateSecretKey() override;
  RoundNum GetRound() override { return node->GetRound(); }
  int64_t GetUTCFromRound(RoundNum round) override { return node->GetUTCFromRound(round); }
  bool IsValidVmRunnerHost(const Address& addr, RoundNum round) override {
    return node->IsContractRunnerNode(addr, round);
  }
  std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                              util::clog::Args args) override {
    return node->Print(flag, level, format, args);
  }
  void PutBlock(const Address& vmId, const types::VmEngineBlock& state, vmengine::VtxRecList vtxList,
                const Address& signer, const types::VSign& sign) override;
  void PutPreviewResults(const Address& vmId, vmengine::VmPreviewList results) override;
  Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnValidateKey callback) override {
    return node->RequestAccountValidateKey(addr, round, std::move(callback));
  }

  INode* node;
  VmEngineManager* mgr;
};

class VmEngineManager {
 public:
  // The node, the channel and the requester outlive the manager.
  static std::unique_ptr<VmEngineManager> InitVmEngineManager(INode* node, int* tag, IVmmChannel* channel,
                                                              IContractAccountInfoRequester* accountInfo);

  void SetLocalVmEngine(const Address& vmId);
  void SetGenesisVme(const Address& vmId, bool isGenesis);
  void SetVmeConfig(const Address& vmId, const VmeConfig& cfg);
  bool HasVmEngine() const { return !localVmeMap.empty(); }
  bool HasAllLocalVmEngines() const;
  // The engine of the id; with none, any made engine.
  IVmEngine* GetVmEngine(const Address* vmId) const;
  types::Bytes GetMediumTicket() const { return chContext->GetTicketId(); }
  bool IsChannelMember() const;
  RoundNum getRound() const { return node->GetRound(); }
  int64_t GetUTCFromRound(RoundNum round) const { return node->GetUTCFromRound(round); }

  // Always no error; failures are logged and leave ids without engines.
  Error PrepareVmEngine(util::storage::StorageFactory storeMaker, const std::string& dbFolder, bool reset,
                        vmengine::VmLedgerCriticalErrorCallback criticalErrorCallback);

  void OnChangeRound(RoundNum round);
  void OnChangeLocalShard();
  void OnTimer(types::NetworkTime curTime);
  void OnConfirmRoundState(RoundNum round);

  // Message 505: hands a carried VM packet to the local engine of its id; a
  // packet for an engine this node does not run is ignored. Decoding errors
  // go back to the caller.
  Error OnReceiveCarryVmBroadcast(types::ByteView payload);

  // Flushes and closes every engine's databases (node shutdown).
  Error Close();

  const std::vector<Address>& LocalVmeIds() const { return localVmeIds; }
  const VmeConfig* GetVmeConfig(const Address& vmId) const;
  // Blocks and preview results engines handed over, not yet processed.
  std::vector<vmeBlockRecord>& PendingBlocks() { return pendingBlocks; }
  std::vector<std::pair<Address, vmengine::VmPreviewList>>& PendingPreviews() { return pendingPreviews; }
  // Notices that wait for a newer round state of their shard.
  pendingProofQueues& PendingProofs() { return pendingProofs; }

 private:
  friend class vmmReceiver;
  VmEngineManager(INode* node, int* tag, IVmmChannel* channel, IContractAccountInfoRequester* accountInfo);
  void prepareMissing(const util::storage::StorageFactory& storeMaker, const std::string& dbFolder, bool reset,
                      const vmengine::VmLedgerCriticalErrorCallback& cb, bool openedChannel);
  void makeVmEngine(const Address& vmId, const util::storage::StorageFactory& storeMaker, const std::string& dbFolder,
                    bool reset, const vmengine::VmLedgerCriticalErrorCallback& cb);
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      (void)node->Print(util::clog::CL_Contract, 7, format, {});
    } else {
      const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
      (void)node->Print(util::clog::CL_Contract, 7, format, list);
    }
  }

  int* Tag;
  INode* node;
  vmmReceiver vmeReceiver;
  std::vector<Address> localVmeIds;
  std::unordered_map<Address, std::unique_ptr<IVmEngine>, vmengine::AddressHasher> localVmeMap;
  IVmmChannel* chContext;
  IContractAccountInfoRequester* accountInfo;
  std::unordered_map<Address, VmIdInfo, vmengine::AddressHasher> contractAccInfoCache;
  std::unordered_map<Address, std::shared_ptr<VmeConfig>, vmengine::AddressHasher> vmeConfig;
  pendingProofQueues pendingProofs;
  std::vector<vmeBlockRecord> pendingBlocks;
  std::vector<std::pair<Address, vmengine::VmPreviewList>> pendingPreviews;
};

}  // namespace qc::node::vmemgr
