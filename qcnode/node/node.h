// The public object of the node library: one Node per running node.
//
// The runner makes the Node, prepares its configuration, starts it, calls
// ProcessNode from its main loop on the node thread and stops it with
// EndNode. Node owns the network facade, the held-account chain, the world
// info and the ledger of the local shard, and the internal node (impNode)
// with the node's state, callbacks and services. Every operation runs on
// the node thread; Node takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "network/netfacade.h"
#include "node/impnode.h"
#include "node/state/nodecallbacks.h"
#include "node/state/nodeconfig.h"
#include "node/nodeops.h"
#include "node/state/nodestate.h"
#include "node/nodetestsign.h"
#include "util/storage/storage.h"
#include "types/core/address.h"
#include "types/assets/assetobject.h"
#include "types/assets/tokenlist.h"
#include "types/core/round.h"
#include "types/HSMT/hsmt.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
namespace holdchain {
class HoldTxChain;
}
using holdchain::HoldTxChain;
namespace world {
class WorldInfo;
}
class Ledger;
}  // namespace qc::ledger

namespace qc::node::vmemgr {
class VmEngineManager;
}

namespace qc::node::localproc {
class ExternalProcessor;
}

namespace qc::vmengine {
struct VmeConfig;
class IVmEngine;
}

namespace qc::node::worldproc {
class WorldContext;
}

namespace qc::crypto::rand {
class IReader;
}

namespace qc::node {

class Node {
 public:
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- fields ----
  int64_t Tag = 0;
  impNode impl{this};
  network::NetFacade net;
  std::shared_ptr<ledger::HoldTxChain> holdTxChain;
  std::shared_ptr<ledger::world::WorldInfo> worldInfo;
  std::shared_ptr<ledger::Ledger> localLedger;
  // The ledgers the local context keeps beside the local one (the prepared
  // ledger of the next shard and the previous one after a swap).
  std::vector<std::shared_ptr<ledger::Ledger>> alternativeLedgers;
  // The node's VM engine manager, once made.
  vmemgr::VmEngineManager* vmm = nullptr;
  bool enableTxSend = true;
  bool verbose = false;
  int verboseLevel = 1;

  // ---- life cycle ----
  // Binds the facade to the network, brings the internal node up (held
  // accounts, saved host and shard, connection under the saved host, world
  // info and local ledger, world context), writes "config.json" when none
  // was read, and records whether the node starts as genesis. The first
  // failing step's error is returned.
  Error StartNode(network::INetwork* network, util::storage::StorageFactory makeStore, bool writable,
                  bool iAmGenesis);
  // One tick: the facade's queued events and timers, then the tick chain.
  // Always no error.
  Error ProcessNode();
  // Between ticks: a slice of the work a tick left under way (the round's
  // activation pass, a VM engine's block run over several passes); true
  // while some is still left. The caller's loop can
  // serve its calls between slices and come back at once.
  bool ProcessLeftWork();
  // Closes the VM engines, then every table set; sets the state INACTIVE
  // without its side effects; closes the peer network and gives its result.
  Error EndNode();
  // The VM engines first (each closes its own databases), then the local
  // ledger, the alternative ledgers, the world info and the held-account
  // chain, each flushed and closed.
  void CloseStorage();
  void FlushStorage();

  // ---- state queries ----
  bool IsNodeStateReady() { return impl.State().IsNodeStateReady(); }
  bool IsNodeStateStable() { return impl.State().IsNodeStateStable(); }
  bool IsInSync() { return impl.State().IsInSync(); }
  Error IsNodeBlockedSendTx() { return impl.IsNodeBlockedSendTx(); }
  // Syncing with no element finished for 300 s (the runner then recovers).
  bool DebugIsSyncHanging();
  // The RPC state the host serves the node with; every completed sync is
  // recorded there (NodeRpcInfo::RecordResync). Not owned by the node.
  void SetRpcInfo(std::weak_ptr<rpc::dispatch::NodeRpcInfo> rpc) { impl.SetRpcInfo(std::move(rpc)); }
  std::shared_ptr<rpc::dispatch::NodeRpcInfo> GetRpcInfo() const { return impl.GetRpcInfo(); }

  // ---- accessors ----
  const network::NodeID& GetNodeID();
  types::NetworkTime GetNetworkTime() { return net.GetNetworkTime(); }
  ShardNum GetNetworkShard() { return net.GetLocalShard(); }
  ShardNum GetLocalShard() { return impl.GetLocalShard(); }
  RoundNum GetRound() { return impl.GetRound(); }
  // The network time at which the transaction was stamped: the round's
  // start, the signed round difference times 120 s and the stamp's 2 ms
  // steps.
  types::NetworkTime GetTxNetworkTimeFromTimeStamp(const types::TxData& tx);
  void SetVerbose(bool v) { verbose = v; }
  void SetVerboseLevel(int v) { verboseLevel = v; }
  void EnableTxSend(bool on) { enableTxSend = on; }
  // The current age-time unit.
  types::AgeTimeUnitNum GetATU();
  // The conflict resolver's average transfer time of proposals; 0 without
  // a measurement.
  types::TimeDuration GetAvrageTxTransferTime();
  // The conflict resolver's store of transactions waiting for their parent
  // (entries now, let go for room, dropped after their life, asked for
  // again; the marks of entries let go dropped after their life and for the
  // marks' share; the store's bound), and the received proposals it dropped
  // as handled more than 30 s after they arrived; all counts since the node
  // started.
  struct WaitingTxFigures {
    int64_t Waiting = 0, LetGo = 0, Expired = 0, AskedAgain = 0, MarksExpired = 0, MarksLetGo = 0, Bound = 0,
            ProposalsTooOld = 0;
  };
  WaitingTxFigures GetWaitingTxFigures();
  // The most transactions from peers kept waiting for their parents (by
  // default DefaultWaitingTxBound); past it the store lets go of what a peer
  // sends again, and counts it.
  static constexpr size_t DefaultWaitingTxBound = 131072;
  void SetWaitingTxBound(size_t maxTxs);
  // A user message to the subscribers of the publisher's address.
  Error NotifySubscribeMsg(const Address& publisher, const types::Bytes& msg);
  // Makes this node the handler of the process's TCP download server (when
  // there is one).
  void InitTcpDownloadServer();
  // The facade that the runner hands to the TCP download server.
  network::NetFacade* getNetFacade();
  // The local shard context's processor of held-account old-transaction
  // requests (none: the context answers them itself).
  void SetExternalProcessor(std::shared_ptr<localproc::ExternalProcessor> processor);

  // ---- host and guests ----
  Error SetHostAccount(const Address& addr, const types::VSecretKey& vskey, const types::VPublicKey& vpkey);
  void ClearHostAccount();
  // (found, the read error when not found).
  std::pair<bool, Error> CheckSavedHost();
  std::optional<Address> GetHost() { return impl.GetHost(); }
  types::VPublicKey GetHostValidatePublicKey() { return impl.GetHostValidatePublicKey(); }
  std::vector<Address> GetGuests() { return impl.GetGuests(); }
  std::vector<Address> GetGuestsInSyncHoldTxChain() { return impl.GetGuestsInSyncHoldTxChain(); }
  bool IsHostValidateKeyNormal() { return impl.IsHostValidateKeyNormal(); }
  // A new validation key pair from the process random source.
  Result<types::VKeyPair> generateVKeyPair(const Address& addr);

  // The configuration (node id, network keys and network id).
  state::NodeConfig config;
  // How the node makes its sync contexts (by default its own).
  state::FnMakeSyncContext makeSyncContext;
  // Connects the facade under the configured node id with the host's base
  // class ("invalid node id" for an all-zero id).
  Error connectWithConfig(const Address& host);

  // ---- public transaction operations ----
  // Each hands its arguments to the transaction proposal context: without a
  // signature the callback gets the hash to sign, with one (and the height
  // of the transaction built first) the transaction is proposed.
  Error OpenAccount(Address addr, const types::FlexPublicKey& pkey, const FlexSignature& keysign,
                    const types::FlexPublicKey& mpkey, const Address& sender, TxHeight index,
                    const std::vector<types::BinData>& args, const FlexSignature* signature, state::CreateTxCallback callback);
  Error BecomeHost(Address addr, const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error BecomeGuest(Address addr, const FlexSignature* signature, TxHeight signedHeight, RoundNum signedRound,
                    state::CreateTxCallback callback);
  Error CreateBecomeGuestRequestMessage(Address addr, const FlexSignature* signature, TxHeight signedHeight,
                                        RoundNum signedRound, std::function<Error(const std::any& msg, Error err)> callback);
  std::pair<TxPtr, Error> BecomeGuestByRequestMessage(const std::any& requestMessage, const FlexSignature* signature);
  Error ChangeKeypair(Address addr, const types::FlexPublicKey& newPk, const FlexSignature& keysign,
                      const types::FlexPublicKey& mpk, const FlexSignature* signature, TxHeight signedHeight,
                      state::CreateTxCallback callback);
  Error CloseAccount(Address addr, const Address& receiver, const FlexSignature* signature, TxHeight signedHeight,
                     state::CreateTxCallback callback);
  Error TransferCoin(Address addr, const Address& receiver, const Currency& amount, bool useFee,
                     const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error TransferCoinExpress(Address addr, const Address& receiver, const types::RefTxInfo& source,
                            const Currency& amount, const FlexSignature* signature, TxHeight signedHeight,
                            state::CreateTxCallback callback);
  Error LockStakeForVme(Address addr, const Address& vmeId, const Currency& amount, const FlexSignature* signature,
                        TxHeight signedHeight, state::CreateTxCallback callback);
  Error UnlockStake(Address addr, const Address& vmeId, const Currency& amount, const FlexSignature* signature,
                    TxHeight signedHeight, state::CreateTxCallback callback);
  Error ProvideScript(Address addr, const Address& target1, const Address& target2, RoundNum timeLock,
                      const std::vector<types::BinData>& args, const types::Bytes& scriptProvide,
                      const types::Bytes& scriptAccept, const Currency& amount, const types::TokenValues& tokenAmounts,
                      const FlexSignature* signature, TxHeight signedHeight, CreateTxCallbackWithInfo callback);
  Error AcceptScript(Address addr, const Address& provider, TxHeight index, const std::vector<types::BinData>& args,
                     const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error PostData(Address addr, TxHeight label, const types::BinData& data, bool useFee, const FlexSignature* signature,
                 TxHeight signedHeight, state::CreateTxCallback callback);
  Error CreateToken(Address addr, const Currency& tokenAmount, const Currency& lockAmount, bool useFee,
                    const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error BurnToken(Address addr, const types::TokenID& tokenID, const Currency& tokenAmount, bool useFee,
                  const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error TransferToken(Address addr, const Address& receiver, const Currency& amount,
                      const types::TokenValues& tokenAmounts, bool useFee, const FlexSignature* signature,
                      state::CreateTxCallback callback);
  Error CreateAssetObject(Address addr, const std::string& assetType, const Currency& amount, const Address& op,
                          const types::Bytes& metaData, bool useFee, const FlexSignature* signature,
                          TxHeight signedHeight, state::CreateTxCallback callback);
  Error BurnAssetObject(Address addr, const types::AssetAmounts& assetAmounts, bool useFee,
                        const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error TransferAssetObject(Address addr, const Address& receiver, const types::AssetAmounts& assetAmounts,
                            bool useFee, const FlexSignature* signature, state::CreateTxCallback callback);
  // No synthAddr, vmeId or contractAddr: a new address of that class.
  Error CreateSynthAccount(Address addr, const Address* synthAddr, const Currency& amount, bool useFee,
                           const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error PostDataToSynthAccount(Address addr, const Address& synthAddr, TxHeight label, const types::BinData& data,
                               const Currency& amount, bool useFee, const FlexSignature* signature,
                               TxHeight signedHeight, state::CreateTxCallback callback);
  Error CreateVmEngine(Address addr, const Address* vmeId, const types::BinData& sysType, const Currency* lockAmount,
                       const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error CreateContract(Address addr, const Address* contractAddr, const Currency& amount,
                       const types::TokenValues& tokenAmounts, const Address& vmeId, const types::BinData& sysType,
                       const types::BinData& code, const Currency& fuelLimit, RoundNum until, bool useFee,
                       const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback);
  Error CallContract(Address addr, const Address& contractAddr, const types::BinData& funcName,
                     const types::BinData& data, const Currency& fuelLimit, const Currency& amount,
                     const types::TokenValues& tokenAmounts, bool useFee, const FlexSignature* signature,
                     TxHeight signedHeight, state::CreateTxCallback callback);
  Error RequestDataTrade(Address requester, const Address& trader, network::CsDataType reqDataType,
                         const Digest& reqHash, const Currency& reward, const Digest* keyid,
                         const FlexSignature* signature, TxHeight signedHeight, CreateTxCallbackWithInfo callback);
  // The recovery after a critical error (see impNodeOps).
  Error RecoverFromCriticalError();

  // ---- address makers: a new address of the class in the local shard ----
  Address MakeNewSyntheticAddress();
  Address MakeNewContractAddress();
  Address MakeNewVmEngineAddress();
  // A new address of the class for a creation that `creator` asks for: the
  // same creator asking again before its chain moves on gets the same
  // address from this node process, so the unsigned and the signed step of a
  // request build one transaction; the bytes are keyed by a secret drawn once
  // a process, so no one else can foretell them. `anyShard` draws as the VM
  // engine ids do (shard 0 of 1) instead of in the local shard.
  Address MakeNewAddressFor(types::AccountClass cls, const Address& creator, bool anyShard = false);

  // ---- queries ----
  bool HasAccount(const Address& addr);
  Result<ledger::AccountDetailNoAlive> GetAccountDetailFromNoAlive(const Address& addr);
  Result<Currency> ReadAccountBalance(const Address& addr);
  Result<Currency> ReadAccountLockBalance(const Address& addr, const Address& vmeId);
  Result<TxHeight> GetLatestDataHeight(const Address& addr, TxHeight label);
  Result<Currency> ReadAccountTokenBalance(const Address& addr, const types::TokenID& tokenID);
  // GetPivotRound: with the debug inspectors.
  void RequestAccountDetail(const Address& addr, FnOnAccountDetailResult callback, FnOnRequestEnd retCallback);
  void RequestTx(const Address& addr, TxHeight height, int count, bool isAscendingOrder, state::TXCallback callback,
                 FnOnRequestEnd retCallback);
  // The answer carries no proof: it comes marked unverified.
  void RequestAccountRecvList(const Address& addr, FnOnRecvListResult retCallback);
  Result<ledger::store::TxListWithProof> ReadTxListWithProof(const Address& addr, TxHeight baseHeight, int count);
  std::pair<bool, Error> VerifyTxListWithProof(const ledger::store::TxListWithProof& proof);
  Result<ledger::store::TxListWithProof> MakeTxProof(const Address& addr, const std::vector<TxPtr>& txs, int count);
  Result<ledger::store::LatestStoredDataProof> GenerateLatestStoredDataProof(const Address& addr, TxHeight height,
                                                                             TxHeight label, TxHeight prevHeight);
  std::pair<bool, Error> VerifyLatestStoredDataProof(RoundNum validity,
                                                     const ledger::store::LatestStoredDataProof& proof);
  Error QueryAddress(const types::KeyAddress& kaddr, std::function<void(const Address* addr, Error err)> onResult);
  Error CheckAddressExist(const types::KeyAddress& kaddr,
                          std::function<void(const Address* addr, bool exists, Error err)> onResult);
  Error SubscribeAddress(const Address& publishedAddr);
  Error UnsubscribeAddress(const Address& publishedAddr);
  Error FindDuplicateSubscriber(const Address& publishedAddr, std::function<void(bool found)> onResult);

  // ---- VM engine operations ----
  Result<types::Bytes> ReadContractLog(const Address& contract, const Digest& hash, uint64_t fromRound,
                                       uint64_t toRound);
  Error ViewContract(const Address& addr, const Address& contractAddr, const types::BinData& funcName,
                     const types::BinData& data, FnViewContractResult callback);
  Result<types::Bytes> ViewContractDirect(const Address& addr, const Address& contractAddr,
                                          const types::BinData& funcName, const types::BinData& data);
  void SetLocalVmEngine(const Address& vmId);
  void SetGenesisVme(const Address& vmId, bool isGenesis);
  void SetVmeConfig(const Address& vmId, const vmengine::VmeConfig& config);
  Error RequestContractAccountInfo(const Address& addr,
                                   std::function<void(const Address* vmId, const std::string& sysType,
                                                      const Address* creator)>
                                       onResult,
                                   std::function<void()> onExpire);

  // ---- user callbacks ----
  void AddRecvCallback(state::RecvCallback cb) { impl.Callbacks().recvCallback.push_back(std::move(cb)); }
  void ClearRecvCallback() { impl.Callbacks().recvCallback.clear(); }
  void SetRecvTokenCallback(state::RecvCallback cb) { impl.Callbacks().recvTokenCallback = std::move(cb); }
  void SetRecvIncentiveCallback(state::IncentiveCallback cb) { impl.Callbacks().incenCallback = std::move(cb); }
  void SetAccountOpenCallback(state::AccountOpenCallback cb) { impl.Callbacks().accountOpenCallback = std::move(cb); }
  void SetKeyChangeCallback(state::KeyChangeCallback cb) { impl.Callbacks().keyCallback = std::move(cb); }
  void AddTxAddCallback(state::TXCallback cb) { impl.Callbacks().txAddCallback.push_back(std::move(cb)); }
  void AddTxValidatedCallback(state::TXListValidatedCallback cb) {
    impl.Callbacks().txValidatedCallback.push_back(std::move(cb));
  }
  void SetTxCancelCallback(state::TXCancelCallback cb) { impl.Callbacks().txCancelCallback = std::move(cb); }
  void SetTxRewindCallback(state::TXRewindCallback cb) { impl.Callbacks().txRewindCallback = std::move(cb); }
  void SetTxPruneCallback(state::TXPruneCallback cb) { impl.Callbacks().txPruneCallback = std::move(cb); }
  void SetTxRejectCallback(state::TXCallback cb) { impl.Callbacks().txRejectCallback = std::move(cb); }
  void SetValidationKeyChangeCallback(state::ValidationKeyCallback cb) {
    impl.Callbacks().validationKeyCallback = std::move(cb);
  }
  void SetCriticalErrorCallback(state::CriticalErrorCallback cb) { impl.Callbacks().criticalErrorCallback = std::move(cb); }
  void SetNotifyReceiveTxCallback(state::NotifySubscriberRecvCallback cb) {
    impl.Callbacks().notifyRecvTxCallback = std::move(cb);
  }
  void SetNotifyUnreceiveTxCallback(state::NotifySubscriberUnRecvCallback cb) {
    impl.Callbacks().notifyUnRecvTxCallback = std::move(cb);
  }
  void SetNotifyActivateTxCallback(state::NotifySubscriberActivateCallback cb) {
    impl.Callbacks().notifyActvTxCallback = std::move(cb);
  }
  void SetNotifyWriteTxCallback(state::NotifySubscriberWriteCallback cb) {
    impl.Callbacks().notifyWriteTxCallback = std::move(cb);
  }
  void SetNotifySendMsgCallback(state::NotifySubscriberSendMsgCallback cb) {
    impl.Callbacks().notifySendMsgCallback = std::move(cb);
  }
  void SetRSPushCallback(state::RSPushCallback cb) { impl.Callbacks().rsPushCallback = std::move(cb); }
  void SetWRSValidatedCallback(state::WRSValidatedCallback cb) { impl.Callbacks().wrsValidatedCallback = std::move(cb); }

  // ---- test transaction operations (nodetestsign.cpp) ----
  // Each builds one transaction for addr, signs it with skey (TestChangeKeypair:
  // newSk) in two passes and proposes it; see nodetestsign.h.
  using FlexSecretKey = types::FlexSecretKey;
  using FlexPublicKey = types::FlexPublicKey;
  using FlexSignature = types::FlexSignature;
  Error TestBecomeHost(const Address& addr, const FlexSecretKey& skey);
  Error TestBecomeGuest(const Address& addr, const FlexSecretKey& skey);
  Error TestChangeKeypair(const Address& addr, const FlexSecretKey& newSk, const FlexPublicKey& newPk,
                          const FlexSignature& keysign, const FlexPublicKey& mpk);
  Error TestCloseAccount(const Address& addr, const FlexSecretKey& skey, const Address& receiver);
  Error TestTransferCoin(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                         const Currency& amount, bool useFee);
  Error TestTransferCoinAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                const Currency& amount);
  Error TestTransferCoinExpress(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                const types::RefTxInfo& source, const Currency& amount);
  Error TestLockStakeForVme(const Address& addr, const FlexSecretKey& skey, const Address& vmeId,
                            const Currency& amount);
  Error TestUnlockStake(const Address& addr, const FlexSecretKey& skey, const Address& vmeId, const Currency& amount);
  std::pair<TxPtr, Error> TestProvideScript(const Address& addr, const FlexSecretKey& skey, const Address& target1,
                                            const Address& target2, RoundNum timeLock,
                                            const std::vector<types::BinData>& args,
                                            const types::Bytes& scriptProvide, const types::Bytes& scriptAccept,
                                            const Currency& amount, const types::TokenValues& tokenAmounts);
  Error TestAcceptScript(const Address& addr, const FlexSecretKey& skey, const Address& provider, TxHeight index,
                         const std::vector<types::BinData>& args);
  std::pair<TxPtr, Error> TestPostData(const Address& addr, const FlexSecretKey& skey, TxHeight label,
                                       const types::Bytes& data, bool useFee);
  std::pair<TxPtr, Error> TestPostDataAutoFee(const Address& addr, const FlexSecretKey& skey, TxHeight label,
                                              const types::Bytes& data);
  std::pair<TxPtr, Error> TestCreateToken(const Address& addr, const FlexSecretKey& skey, const Currency& tokenAmount,
                                          const Currency& lockAmount, bool useFee);
  std::pair<TxPtr, Error> TestCreateTokenAutoFee(const Address& addr, const FlexSecretKey& skey,
                                                 const Currency& tokenAmount, const Currency& lockAmount);
  Error TestTransferToken(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                          const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee);
  Error TestTransferTokenAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                 const Currency& amount, const types::TokenValues& tokenAmounts);
  Error TestBurnToken(const Address& addr, const FlexSecretKey& skey, const types::TokenID& tokenID,
                      const Currency& tokenAmount, bool useFee);
  Error TestBurnTokenAutoFee(const Address& addr, const FlexSecretKey& skey, const types::TokenID& tokenID,
                             const Currency& tokenAmount);
  std::pair<TxPtr, Error> TestCreateAssetObject(const Address& addr, const FlexSecretKey& skey,
                                                const std::string& assetType, const Currency& amount,
                                                const Address& op, const types::Bytes& metaData, bool useFee);
  std::pair<TxPtr, Error> TestCreateAssetObjectAutoFee(const Address& addr, const FlexSecretKey& skey,
                                                       const std::string& assetType, const Currency& amount,
                                                       const Address& op, const types::Bytes& metaData);
  Error TestTransferAssetObject(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                const types::AssetAmounts& assetAmounts, bool useFee);
  Error TestTransferAssetObjectAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& receiver,
                                       const types::AssetAmounts& assetAmounts);
  Error TestBurnAssetObject(const Address& addr, const FlexSecretKey& skey, const types::AssetAmounts& assetAmounts,
                            bool useFee);
  Error TestBurnAssetObjectAutoFee(const Address& addr, const FlexSecretKey& skey,
                                   const types::AssetAmounts& assetAmounts);
  Error TestPostDataToSynthAccount(const Address& addr, const FlexSecretKey& skey, const Address& synthAddr,
                                   TxHeight label, const types::Bytes& data, const Currency& amount, bool useFee);
  Error TestPostDataToSynthAccountAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& synthAddr,
                                          TxHeight label, const types::Bytes& data, const Currency& amount);
  Error TestCallContract(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                         const types::BinData& funcName, const types::BinData& data, const Currency& fuelLimit,
                         const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee);
  Error TestCallContractAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                                const types::BinData& funcName, const types::BinData& data,
                                const Currency& fuelLimit, const Currency& amount,
                                const types::TokenValues& tokenAmounts);
  Error TestCallContractTx(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                           const types::BinData& funcName, const types::BinData& data, const Currency& fuelLimit,
                           const Currency& amount, const types::TokenValues& tokenAmounts, bool useFee,
                           state::CreateTxCallback callback_createTx);
  Error TestCallContractTxAutoFee(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                                  const types::BinData& funcName, const types::BinData& data,
                                  const Currency& fuelLimit, const Currency& amount,
                                  const types::TokenValues& tokenAmounts, state::CreateTxCallback callback_createTx);
  // No synthAddr, vmeId or contractAddr: a new address of that class, the
  // same in both passes. The caller's callback gets what each pass gives.
  Error TestCreateSynthAccount(const Address& addr, const FlexSecretKey& skey, const Address* synthAddr,
                               const Currency& amount, bool useFee, state::CreateTxCallback callback);
  Error TestCreateSynthAccountAutoFee(const Address& addr, const FlexSecretKey& skey, const Address* synthAddr,
                                      const Currency& amount, state::CreateTxCallback callback);
  // Locks the minimum VM engine stake.
  Error TestCreateVmEngine(const Address& addr, const FlexSecretKey& skey, const Address* vmeId,
                           const types::BinData& sysType, state::CreateTxCallback callback);
  Error TestCreateContract(const Address& addr, const FlexSecretKey& skey, const Address* contractAddr,
                           const Currency& amount, const types::TokenValues& tokenAmounts, const Address& vmeId,
                           const types::BinData& sysType, const types::BinData& code, const Currency& fuelLimit,
                           RoundNum until, bool useFee, state::CreateTxCallback callback);
  Error TestCreateContractAutoFee(const Address& addr, const FlexSecretKey& skey, const Address* contractAddr,
                                  const Currency& amount, const types::TokenValues& tokenAmounts,
                                  const Address& vmeId, const types::BinData& sysType, const types::BinData& code,
                                  const Currency& fuelLimit, RoundNum until, state::CreateTxCallback callback);
  // addr is the requester; the trader and the key id come from the first pass.
  Error TestRequestDataTrade(const Address& addr, const FlexSecretKey& skey, network::CsDataType reqDataType,
                             const Digest& reqHash, const Currency& reward);
  // The key is not used.
  Result<types::Bytes> TestViewContract(const Address& addr, const FlexSecretKey& skey, const Address& contractAddr,
                                        const types::BinData& funcName, const types::BinData& data);
  // Opens addr (kind 1) in two passes of its own: the second pass takes the
  // sender and index from the first pass's reference.
  Error TestOpenAccount(const Address& addr, const FlexSecretKey& skey, const FlexPublicKey& pkey,
                        const FlexSignature& keySign, const FlexPublicKey& mpkey, const Address& sender,
                        TxHeight index, const std::vector<types::BinData>& args);
  // Builds and signs a transfer on the local ledger without proposing it.
  std::tuple<TxPtr, std::optional<types::HSMT::JumpLinkProof>, Error> TestCreateTransferCoin(
      const Address& addr, const FlexSecretKey& skey, const Address& receiver, const Currency& amount, bool useFee);
  Error TestProposeTx(const Address& txOwner, const TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof);
  // Re-creates a cancelled transaction at the current round and proposes
  // it (when the running sync completes, during a sync); an open-account
  // transaction is left alone; errors are dropped.
  void TestReproposeCanceledTx(const Address& addr, const FlexSecretKey& skey, const TxPtr& tx);
  Error TestReviveAccount(const Address& addr);

  // ---- genesis account, reliable-node token and shard set-up (nodegenesis.cpp) ----
  void TestSetupShard(ShardNum shardCount, ShardNum shard);
  void TestSetLocalShard(bool iAmGenesis);
  // The genesis transaction's signature; empty when nothing was created.
  // The ledger's failure is logged and given in *err when err is set.
  FlexSignature TestCreateGenesisAccount(const Address& addr, const FlexSecretKey& sk, const FlexPublicKey& pk,
                                         const FlexSignature& keySign, const FlexPublicKey& mpk,
                                         const types::VPublicKey& vpk, const Currency& balance,
                                         Error* err = nullptr);
  void TestInitialEpochChange();
  // A genesis node started again in a folder of which nothing was agreed (no
  // round state, no world round state: stopped before its first round state)
  // begins its network anew, as on its first start: the first round from
  // now, with the first epoch's change, whose incentive info only the first
  // round state would have stored. True when it did.
  bool BeginUnagreedGenesisNetworkAnew();
  bool TestSplitShard();
  Error TestInitReliableNodes(ShardNum maxShardCount, const Currency& createTokenBalance,
                              const Currency& sendTokenBalance);
  Error TestSendGenesisToken(const Address& addr, const Currency& sendTokenBalance);
  void TestClearReliableNode() {}

  // ---- debug inspectors and hooks (nodedebug.cpp) ----
  IDebugNode* GetIDebug() { return impl.GetIDebug(); }
  std::string DebugGetRepr();
  std::tuple<std::string, int64_t, int64_t> DebugGetRepr2();
  std::string DebugGetRepr3();
  std::pair<Currency, Error> DebugGetStake();
  Currency DebugGetLocalShardTotalStake();
  std::pair<Currency, Error> DebugGetOwnerBalance();
  int64_t DebugGetAccountsCount();
  types::TimeDuration DebugGetTimeToRound();
  types::EpochNum DebugGetEpoch();
  RoundNum DebugGetPivotRound() { return GetPivotRound(); }
  RoundNum GetPivotRound();
  uint32_t DebugGetTotalVoteCredit();
  uint32_t DebugGetCurrentVoteCredit();
  uint32_t DebugGetVmTotalVoteCredit() { return 0; }
  uint32_t DebugGetCurrentCVoteCredit() { return 0; }
  std::pair<Currency, Currency> DebugGetVmStake() { return {Currency{}, Currency{}}; }
  std::pair<int32_t, int32_t> DebugGetVmVoteCredit();
  Currency DebugGetVmeBalance(const Address* vmeId, const Address& addr);
  vmengine::IVmEngine* DebugGetVmEngine(const Address* vmeId);
  network::NetFacade* DebugGetNetFacade() { return &net; }
  std::shared_ptr<ledger::Ledger> DebugGetLocalLedger() { return localLedger; }
  std::shared_ptr<ledger::world::WorldInfo> DebugGetWorldInfo() { return worldInfo; }
  worldproc::WorldContext* DebugGetWorldContext();
  state::NodeState DebugGetNodeSyncState() { return static_cast<state::NodeState>(impl.State().GetNodeState()); }
  ShardNum DebugGetTotalShardCount();
  std::vector<Address> DebugGetHoldAccountList();
  std::pair<bool, bool> DebugIsHoldingAccount(const Address& addr) { return impl.IsHoldingAccount(addr); }
  RoundNum DebugGetHoldAccountEmptyKeyBindRound(const Address& addr);
  void DebugSetKeyBindInfo(const Address& addr, const types::KeyBindInfo& kb) { impl.SetKeyBindInfo(addr, kb); }
  std::pair<std::shared_ptr<types::KeyBindInfo>, Error> DebugGetKeyBindInfo(const Address& addr);
  std::tuple<TxPtr, TxPtr, Error> DebugGetHoldTxChainRange(const Address& addr);
  Error DebugRemoveHoldAccount(const Address& addr);
  Error DebugRestoreAccountTxList(const Address& addr, std::vector<TxPtr> txs);
  std::tuple<Address, std::optional<Address>, Error> DebugSearchAccountTargetRepresentative(const Address& addr);
  Currency DebugGetAccountVoteStake(const Address& addr, RoundNum round);
  bool DebugIsCommittee();
  // Secret keys: reachable only through the RPC's debug switch; never logged.
  state::DebugKeys DebugGetKeys(const Address& addr);
  void DebugChangeKey(const Address& addr, const FlexSecretKey& sk, const FlexPublicKey& pk);
  std::pair<std::optional<FlexSecretKey>, std::optional<FlexPublicKey>> DebugGetChangedKey(const Address& addr);
  Error RequestRoundStateBlock();
  std::string DebugGetCallerName();
};

// A new account from the random source: (address, node secret key, node
// public key, master secret key, master public key, error).
struct DebugNewAccount {
  Address addr{};
  types::FlexSecretKey nsk;
  types::FlexPublicKey npk;
  types::FlexSecretKey msk;
  types::FlexPublicKey mpk;
  Error err;
};
DebugNewAccount DebugCreateNewAccount(crypto::rand::IReader* rnd);

}  // namespace qc::node
