// The node's part of its sync: the sync contexts' environment over the
// internal node (its state keeper, facade, world context, local context and
// ledgers), the factory of the node's sync contexts, the sync statistics and
// the hang check.
//
// impNode holds one impNodeSync; Node's default sync context factory makes
// its contexts here. The part reaches the internal node only through the
// INodeSyncHost it is given (impnode.cpp implements it over impNode), so
// it stands below the internal node. Node thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/state/nodestate.h"
#include "node/sync/nodesync.h"
#include "types/core/round.h"

namespace qc::ledger::world {
class WorldInfo;
}

namespace qc::node {

using network::protocol::SyncElements;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;

class Node;
namespace state {
class callbackProc;
}
namespace localproc {
class INodeL;
class LocalContext;
}  // namespace localproc
namespace rpc::dispatch {
class NodeRpcInfo;
}
namespace txprocess::subscribe {
class SubscribeContext;
}
namespace worldproc {
class WorldContext;
}

// Running figures of the completed syncs of the main context.
struct SyncStatistics {
  types::TimeDuration syncElapsedAvgTotal;
  uint32_t syncCountTotal = 0;
  std::deque<types::TimeDuration> syncElapsedAvgLatests;  // oldest first, at most 10
  types::TimeDuration syncElapsedMax;
  types::TimeDuration syncElapsedMin;
  // What the node's RPC reports.
  int64_t debugCountResync = 0;
  types::TimeDuration debugLatestElapsedResync;

  // Adds a completed sync; gives the log line.
  std::string Add(types::TimeDuration elapsed);
};

// A sync is hanging when the node is syncing and nothing has moved for 300 s:
// no element has finished (or reported progress) since `lastProgress`, and
// the sync started no later than that (both in local time).
inline constexpr int64_t SYNC_HANG_NS = 300'000'000'000;
bool IsSyncHanging(int8_t nodeState, types::LocalTime now, types::LocalTime syncStartTime,
                   types::LocalTime lastProgress);

// What the node's sync part reaches of the internal node.
class INodeSyncHost {
 public:
  virtual ~INodeSyncHost() = default;
  virtual state::NodeStateKeeper& State() = 0;
  virtual state::callbackProc& Callbacks() = 0;
  // The node the callbacks are given (none for an internal node alone).
  virtual Node* ParentNode() = 0;
  // Whether the node prints its progress lines; its id, short.
  virtual bool Verbose() = 0;
  virtual std::string GetNodeIDShort() = 0;
  virtual network::NetFacade* GetNetFacade() = 0;
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
  virtual worldproc::WorldContext& WorldCtx() = 0;
  virtual RoundNum GetRound() = 0;
  virtual int GetTag() = 0;
  virtual ShardNum GetLocalShard() = 0;
  virtual void SetLocalShard(ShardNum shard) = 0;
  virtual ShardNum GetNetworkShard() = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual void ResendProposedTx(const sync::LedgerRef& l, RoundNum round) = 0;
  virtual std::shared_ptr<rpc::dispatch::NodeRpcInfo> GetRpcInfo() = 0;
  // The node as the local context sees it; the local context, once made.
  virtual localproc::INodeL& LocalNode() = 0;
  virtual bool LocalContextReady() = 0;
  virtual localproc::LocalContext& LocalContext() = 0;
  // The node query 55: the address of a TCP download server of the local shard.
  virtual Error RequestTcpDownloadServerIP(std::function<void(const std::string& addr)> onReturn) = 0;
  virtual txprocess::subscribe::SubscribeContext& Subscriptions() = 0;
};

class impNodeSync final : public sync::INodeSyncEnv {
 public:
  explicit impNodeSync(INodeSyncHost& host);
  ~impNodeSync() override;
  impNodeSync(const impNodeSync&) = delete;
  impNodeSync& operator=(const impNodeSync&) = delete;

  // The node's sync contexts.
  state::SyncContextPtr Make(const sync::LedgerRef& l, SyncElements se, bool isMainSync);
  // The statistics of a completed main sync (node state machine).
  void TestProcessSyncStat();
  const SyncStatistics& Stats() const { return stats_; }
  bool DebugIsSyncHanging();
  // How the sync asks the network for a TCP download server of the local
  // shard (the node's query 55); none: no request is sent.
  std::function<void(std::function<void(const std::string& ipPort)>)> requestTcpDownloadServerIP;
  // The changed-account events of the subscriptions, when the node has them.
  std::function<void(const Address&, types::TxHeight)> lowerChangedAccountRewind;
  std::function<void(const Address&, const types::TxPtr&)> registerPush;

  // ---- INodeSyncEnv ----
  types::LocalTime GetLocalTime() override;
  RoundNum GetRound() override;
  int GetTag() override;
  std::string GetNodeIDShort() override;
  void Log(uint64_t category, unsigned level, const std::string& line, bool isPrint) override;
  void RetrySync(sync::syncContext* sc, SyncElements se) override;
  void SetSyncCompleted(sync::syncContext* sc, bool completed) override;
  ShardNum GetLocalShard() override;
  void SetLocalShard(ShardNum shard) override;
  void SyncDueToShardCountMismatch() override;
  bool MainSyncHas(SyncElements se) override;
  std::optional<Address> GetHost() override;
  void ResendProposedTx(const sync::LedgerRef& l, RoundNum round) override;
  void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                           bool skipNotify) override;
  void OnTxCanceled(const Address& addr, const types::TxPtr& tx) override;
  void CallTxCancelCallback(const Address& addr, const types::TxPtr& tx) override;
  int GetPeerCount(bool includeExternalPeers, bool intraShard) override;
  ShardNum GetNetworkShard() override;
  void AddSleepCallback(int64_t seconds, std::function<void()> cb) override;
  void SetPrecheckSyncElements(SyncElements se) override;
  std::optional<ShardNum> TcpDownloadClientShard() override;
  void RequestTcpDownloadServerIP(network::protocol::SyncConnHolder& th,
                                  std::function<void(const std::string& ipPort)> onAnswer) override;
  void InitTicketHolder(network::protocol::SyncConnHolder& th) override;
  bool StartedAsGenesis() override;
  ShardNum GetShardCount() override;
  Error RequestBasisInfoSync(std::function<void()> done, std::function<bool()> expire) override;
  Error RequestLatestWRSSync(std::function<void()> done, std::function<bool()> expire) override;
  Error RequestWRSChainSync(network::protocol::SyncConnHolder& th, std::function<void(uint32_t)> done,
                            std::function<bool()> expire) override;
  Error RequestLackingWRSChainSync(network::protocol::SyncConnHolder& th, RoundNum bottom, RoundNum top) override;
  Error RequestShardsSync(network::protocol::SyncConnHolder& th, std::function<void()> done,
                          std::function<bool()> expire) override;
  Error RequestWorldGlobalInfoSync(network::protocol::SyncConnHolder& th, std::function<void()> done,
                                   std::function<bool()> expire) override;
  void RecreateRoundInfo() override;
  Error RequestPeersRound(std::function<void(RoundNum peers, RoundNum own)> answer) override;
  void RequestGenesis0Info() override;
  void RequestWorkingShardPeer(ShardNum shard) override;
  std::optional<RoundNum> LatestWRSNextRound() override;
  sync::SyncWorldFacts WorldFacts() override;
  std::vector<std::pair<RoundNum, RoundNum>> LackingWRSHeights() override;
  sync::RoundStateRef WorldLatestRoundState(ShardNum shard) override;
  bool IsNotShardCountMatching(RoundNum round) override;
  sync::SyncShardFacts ShardFacts(ShardNum shard) override;
  bool UpdateEpochStateFromWorldInfo(const sync::LedgerRef& l) override;
  ShardNum CalculateHomeShard(const Address& addr, ShardNum count) override;
  bool HasRoundState(const sync::LedgerRef& l) override;
  RoundNum GetLatestValidatedRound(const sync::LedgerRef& l) override;
  RoundNum GetLatestRSRound(const sync::LedgerRef& l) override;
  sync::RoundStateRef GetValidatedRoundState(const sync::LedgerRef& l, RoundNum round, bool incPolka) override;
  Digest AccountsRootHash(const sync::LedgerRef& l, RoundNum round) override;
  Digest RecvHash(const sync::LedgerRef& l, RoundNum round) override;
  Digest ExpressTxRefHash(const sync::LedgerRef& l, RoundNum round) override;
  Digest DirectoryHash(const sync::LedgerRef& l, RoundNum round) override;
  Error InspectSyncedAccounts(const sync::LedgerRef& l, RoundNum round) override;
  bool IsLatestRoundStateProcessed(const sync::LedgerRef& l) override;
  sync::SyncEpochFacts EpochFacts(const sync::LedgerRef& l) override;
  bool HasAccount(const sync::LedgerRef& l, const Address& addr) override;
  void SetShard(const sync::LedgerRef& l, ShardNum shard) override;
  void RaiseConsensusLock(const sync::LedgerRef& l) override;
  Error MarkFirstSync(const sync::LedgerRef& l) override;
  void EndFirstSync(const sync::LedgerRef& l) override;
  void SetUseSplitTableOfPivotState(const sync::LedgerRef& l, RoundNum round) override;
  void RebuildRecentRecvInfo(const sync::LedgerRef& l, RoundNum fromRound) override;
  RoundNum ReapplyFromRound(const sync::LedgerRef& l) override;
  std::optional<ledger::roundstate::ValidatedEventList> ReapplyValidatedEvents(const sync::LedgerRef& l,
                                                                               RoundNum from) override;
  types::TxPtr GetAccountTx(const sync::LedgerRef& l, const Address& addr, types::TxHeight height) override;
  Error RequestLatestRSSync(const sync::LedgerRef& l, RoundNum known, std::function<void(sync::RoundStateRef)> done,
                            std::function<bool()> expire) override;
  Error RequestRSChainSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const Digest& goalHash,
                           RoundNum goalRound, std::function<void(uint32_t, Error)> done,
                           std::function<void()> expire, std::function<void()> setValidatedGoal) override;
  Error RequestEpochStateSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const Digest& incenHash,
                              std::function<void(bool, Error)> done, std::function<void()> expire) override;
  Error RequestDirectorySync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                             std::function<void(const std::string&)> detail, std::function<void(Error)> done,
                             std::function<void()> expire) override;
  Error RequestAccountsSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                            std::function<void(const std::string&)> detail,
                            std::function<void(localproc::sync::AccountsSyncDoneResult)> done, std::function<void()> expire) override;
  Error RequestReceiveListSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                               std::function<void(const std::string&)> detail, std::function<void(Error)> done,
                               std::function<void()> expire) override;
  Error RequestVmPreviewHashTableSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                                      std::function<void(Error)> done, std::function<void()> expire) override;
  Error RequestExpressTxRefListSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                                    std::function<void(Error)> done, std::function<void()> expire) override;
  Error RequestCurrentListSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                               std::function<void(localproc::sync::AccountsSyncDoneResult)> done, std::function<void()> expire) override;
  bool HasNodeMoveMsg() override;
  Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                   std::function<void(std::optional<ShardNum>)> onReturn,
                                   std::function<void()> onExpire) override;
  Error ResetLedgerWithNewShard(ShardNum shard) override;
  void DeleteAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) override;
  void AddAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) override;
  void AddAccountEvictionEvent(const Address& addr, const ledger::roundstate::EvictionEvent& ev) override;
  void LowerChangedAccountRewind(const Address& addr, types::TxHeight height) override;
  void RegisterPush(const Address& addr, const types::TxPtr& tx) override;
  void NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>& txs) override;

 private:
  // A ledger sync context for one request, or the error why there is none.
  Result<localproc::sync::LedgerSyncContextPtr> ledgerSync(const sync::LedgerRef& l);

  INodeSyncHost& host_;
  SyncStatistics stats_;
  bool ticketHandlerAdded_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node
