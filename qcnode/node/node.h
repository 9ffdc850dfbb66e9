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
#include <vector>

#include "network/netfacade.h"
#include "node/impnode.h"
#include "node/nodecallbacks.h"
#include "node/nodeconfig.h"
#include "node/nodestate.h"
#include "util/storage/storage.h"
#include "types/address.h"
#include "types/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
class HoldTxChain;
class WorldInfo;
class Ledger;
}  // namespace qc::ledger

namespace qc::node::vmemgr {
class VmEngineManager;
}

namespace qc::node::localproc {
class ExternalProcessor;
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
  std::shared_ptr<ledger::WorldInfo> worldInfo;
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
  NodeConfig config;
  // How the node makes its sync contexts (by default its own).
  FnMakeSyncContext makeSyncContext;
  // Connects the facade under the configured node id with the host's base
  // class ("invalid node id" for an all-zero id).
  Error connectWithConfig(const Address& host);

  // ---- user callbacks ----
  void AddRecvCallback(RecvCallback cb) { impl.Callbacks().recvCallback.push_back(std::move(cb)); }
  void ClearRecvCallback() { impl.Callbacks().recvCallback.clear(); }
  void SetRecvTokenCallback(RecvCallback cb) { impl.Callbacks().recvTokenCallback = std::move(cb); }
  void SetRecvIncentiveCallback(IncentiveCallback cb) { impl.Callbacks().incenCallback = std::move(cb); }
  void SetAccountOpenCallback(AccountOpenCallback cb) { impl.Callbacks().accountOpenCallback = std::move(cb); }
  void SetKeyChangeCallback(KeyChangeCallback cb) { impl.Callbacks().keyCallback = std::move(cb); }
  void AddTxAddCallback(TXCallback cb) { impl.Callbacks().txAddCallback.push_back(std::move(cb)); }
  void AddTxValidatedCallback(TXListValidatedCallback cb) {
    impl.Callbacks().txValidatedCallback.push_back(std::move(cb));
  }
  void SetTxCancelCallback(TXCancelCallback cb) { impl.Callbacks().txCancelCallback = std::move(cb); }
  void SetTxRewindCallback(TXRewindCallback cb) { impl.Callbacks().txRewindCallback = std::move(cb); }
  void SetTxPruneCallback(TXPruneCallback cb) { impl.Callbacks().txPruneCallback = std::move(cb); }
  void SetTxRejectCallback(TXCallback cb) { impl.Callbacks().txRejectCallback = std::move(cb); }
  void SetValidationKeyChangeCallback(ValidationKeyCallback cb) {
    impl.Callbacks().validationKeyCallback = std::move(cb);
  }
  void SetCriticalErrorCallback(CriticalErrorCallback cb) { impl.Callbacks().criticalErrorCallback = std::move(cb); }
  void SetNotifyReceiveTxCallback(NotifySubscriberRecvCallback cb) {
    impl.Callbacks().notifyRecvTxCallback = std::move(cb);
  }
  void SetNotifyUnreceiveTxCallback(NotifySubscriberUnRecvCallback cb) {
    impl.Callbacks().notifyUnRecvTxCallback = std::move(cb);
  }
  void SetNotifyActivateTxCallback(NotifySubscriberActivateCallback cb) {
    impl.Callbacks().notifyActvTxCallback = std::move(cb);
  }
  void SetNotifyWriteTxCallback(NotifySubscriberWriteCallback cb) {
    impl.Callbacks().notifyWriteTxCallback = std::move(cb);
  }
  void SetNotifySendMsgCallback(NotifySubscriberSendMsgCallback cb) {
    impl.Callbacks().notifySendMsgCallback = std::move(cb);
  }
  void SetRSPushCallback(RSPushCallback cb) { impl.Callbacks().rsPushCallback = std::move(cb); }
  void SetWRSValidatedCallback(WRSValidatedCallback cb) { impl.Callbacks().wrsValidatedCallback = std::move(cb); }
};

}  // namespace qc::node
