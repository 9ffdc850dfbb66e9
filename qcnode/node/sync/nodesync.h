// The node's sync context: the steps (SyncElements) that bring a ledger and
// the node's view of the world up to the network, run one at a time by the
// generic SyncScheduler, highest bit first.
//
// A node has one main context for its local ledger (it drives the node
// state) and, while a second ledger is prepared for a shard split or move,
// one presync context for that ledger (it only fills the ledger).
//
// The context reaches the rest of the node through INodeSyncEnv: the node
// core's state changes, the network facade's clock, peers and timers, the
// world context's sync requests, the local ledger sync requests, the local
// context's working-shard lookup and move-shard events, and the facts of the
// ledger and the world info that the checks compare. The node's own
// environment is made by MakeNodeSyncEnv (nodesync_env.cpp); tests give a
// scripted one.
//
// Everything runs on the node's processing thread; the only value other
// threads see is SyncElements of the facade's PrecheckInfo, which the env
// writes under the facade's precheck lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/roundstate/validatedevents.h"
#include "network/protocol/syncelements.h"
#include "network/protocol/tcpsync.h"
#include "node/localproc/sync/localsync.h"
#include "node/state/nodestate.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/syncscheduler/syncscheduler.h"

namespace qc::node::sync {

class syncContext;
using network::protocol::SyncElements;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using LedgerRef = std::shared_ptr<ledger::Ledger>;
using RoundStateRef = std::shared_ptr<ledger::roundstate::RoundState>;
using localproc::sync::AccountsSyncDoneResult;

// The element names.
using network::protocol::SeApplySyncedData;
using network::protocol::SeCurrentList;
using network::protocol::SeExpressTxRefList;
using network::protocol::SeVmPreviewHashTable;
using network::protocol::SeReceiveList;
using network::protocol::SeAccounts;
using network::protocol::SeDirectory;
using network::protocol::SeEpochState;
using network::protocol::SeLatestRSTrigger;
using network::protocol::SeRSChain;
using network::protocol::SeWaitForIntraPeers;
using network::protocol::SeWorkingShard;
using network::protocol::SeWorldGlobalInfo;
using network::protocol::SeShards;
using network::protocol::SeWRSChain;
using network::protocol::SeLatestWRS;
using network::protocol::SeBasisInfo;
using network::protocol::SeWaitForAnyPeers;
using network::protocol::SeWait5Sec;

// The full, resync, local, presync, round-state and shard-count sets are in
// nodestate.h; these two are used only here.
inline constexpr SyncElements SYNC_ROUND_STATE_ELEMENTS{0x3FF};

// A genesis node started again takes the round clock from its peers when
// they run on without it. Its first survey goes out 5 s after the start and
// lasts 10 s; peers that connect meanwhile have not heard it. So while peers
// are connected, a survey that nobody answered is sent again after each of
// these pauses (seconds), which ends at most some 47 s after the first
// survey ended; then, or at once when no peer is connected (a genesis node
// alone), it begins its stored round anew. A genesis node in its first
// round (a new network, whose peers take its clock) asks only once.
inline constexpr int64_t GENESIS_CLOCK_RETRY_PAUSES[] = {2, 5, 10};
// Having begun its stored round, it asks its connected peers again after
// each of these pauses (150 s in all) while it is not syncing: a peer whose
// clock is in a later round makes it sync the whole world and its ledger
// from the peers, their round clock first.
inline constexpr int64_t GENESIS_LATER_ROUND_PAUSES[] = {10, 20, 40, 80};

// The numbered node errors the sync looks for.
inline constexpr int SYNC_ERR_EXPRESS_TX_REF_HASH_MISMATCH = 13;
inline constexpr int SYNC_ERR_INTERNAL = 16;
inline constexpr int SYNC_ERR_NO_WRS = 54;
inline constexpr int SYNC_ERR_RECV_HASH_MISMATCH = 68;
inline constexpr int SYNC_ERR_SHARD_COUNT_MISMATCH = 71;
inline constexpr int SYNC_ERR_STATE_HASH_MISMATCH = 72;
inline constexpr int SYNC_ERR_VM_PREVIEW_HASH_MISMATCH = 80;
inline constexpr int SYNC_ERR_WRONG_SYNC_ROUND = 85;

// The world's latest validated world round state as the inspection sees it.
struct SyncWorldFacts {
  bool hasWRS = false;
  RoundNum wrsNextRound = 0;
  bool rootHashVerifies = true;
  bool shardPivotStateNeedsSync = false;
  bool globalInfoHashMatches = true;
};

// The world's shard info for a shard as the checks see it.
struct SyncShardFacts {
  bool exists = false;
  ShardNum shard = 0;
  // The NextRound of the shard info's latest round state (none: it has none).
  std::optional<RoundNum> latestRSNextRound;
  // The newest incentive (none: it has none) and its shard pivot-state hash.
  ledger::roundstate::IncentiveInfoPtr newestIncentive;
  // The hash of the newest pivot state (none: it has none).
  std::optional<Digest> newestPivotStateHash;
};

// The epoch state of a ledger as the inspection sees it.
struct SyncEpochFacts {
  ledger::roundstate::IncentiveInfoPtr newestIncentive;
  Digest newestIncentiveHash{};
  // All zero when it has no pivot state.
  Digest newestPivotStateHash{};
};

// What the sync context needs of its node.
// What RebuildRecentRecvInfo does on a ledger: the transactions of the
// accounts changed in rounds [fromRound, curRound) (from 0 when fromRound is
// after curRound), each of those rounds, go into the receive lists (an
// accounts sync restores the chains without their receive information).
void RebuildRecvInfoOfRounds(ledger::Ledger& l, RoundNum fromRound, RoundNum curRound);

class INodeSyncEnv {
 public:
  virtual ~INodeSyncEnv() = default;

  // ---- node core ----
  virtual types::LocalTime GetLocalTime() = 0;
  virtual RoundNum GetRound() = 0;
  virtual int GetTag() = 0;
  // The first two bytes of the node id in hexadecimal ("" without an id).
  virtual std::string GetNodeIDShort() = 0;
  // A finished log line (category, level); the env applies the verbose
  // switch to lines of `Print`.
  virtual void Log(uint64_t category, unsigned level, const std::string& line, bool isPrint) = 0;
  virtual void RetrySync(syncContext* sc, SyncElements se) = 0;
  virtual void SetSyncCompleted(syncContext* sc, bool completed) = 0;
  virtual ShardNum GetLocalShard() = 0;
  virtual void SetLocalShard(ShardNum shard) = 0;
  virtual void SyncDueToShardCountMismatch() = 0;
  // Whether the node's main context has any of the elements remaining.
  virtual bool MainSyncHas(SyncElements se) = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual void ResendProposedTx(const LedgerRef& l, RoundNum round) = 0;
  virtual void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                                   bool skipNotify) = 0;
  virtual void OnTxCanceled(const Address& addr, const types::TxPtr& tx) = 0;
  // The embedding program's tx-cancel callback, when one is set.
  virtual void CallTxCancelCallback(const Address& addr, const types::TxPtr& tx) = 0;

  // ---- network facade ----
  virtual int GetPeerCount(bool includeExternalPeers, bool intraShard) = 0;
  virtual ShardNum GetNetworkShard() = 0;
  virtual void AddSleepCallback(int64_t seconds, std::function<void()> cb) = 0;
  // Writes SyncElements of PrecheckInfo under the precheck lock.
  virtual void SetPrecheckSyncElements(SyncElements se) = 0;
  // The TCP download client's server shard (none: no client, a server of
  // this process, or the switch off); asks the network for a server of the
  // local shard and points the ticket holder's client at it.
  virtual std::optional<ShardNum> TcpDownloadClientShard() = 0;
  virtual void RequestTcpDownloadServerIP(network::protocol::SyncConnHolder& th,
                                          std::function<void(const std::string& ipPort)> onAnswer) = 0;
  virtual void InitTicketHolder(network::protocol::SyncConnHolder& th) = 0;

  // ---- world context ----
  virtual bool StartedAsGenesis() = 0;
  virtual ShardNum GetShardCount() = 0;
  virtual Error RequestBasisInfoSync(std::function<void()> done, std::function<bool()> expire) = 0;
  virtual Error RequestLatestWRSSync(std::function<void()> done, std::function<bool()> expire) = 0;
  virtual Error RequestWRSChainSync(network::protocol::SyncConnHolder& th, std::function<void(uint32_t)> done,
                                    std::function<bool()> expire) = 0;
  virtual Error RequestLackingWRSChainSync(network::protocol::SyncConnHolder& th, RoundNum bottom, RoundNum top) = 0;
  virtual Error RequestShardsSync(network::protocol::SyncConnHolder& th, std::function<void()> done,
                                  std::function<bool()> expire) = 0;
  virtual Error RequestWorldGlobalInfoSync(network::protocol::SyncConnHolder& th, std::function<void()> done,
                                           std::function<bool()> expire) = 0;
  virtual void RecreateRoundInfo() = 0;
  // Asks the peers for their round clock without taking it; `answer` gets,
  // once, the round it gives now (0: no peer answered) and the round of the
  // node's own clock then.
  virtual Error RequestPeersRound(std::function<void(RoundNum peers, RoundNum own)> answer) = 0;
  virtual void RequestGenesis0Info() = 0;
  virtual void RequestWorkingShardPeer(ShardNum shard) = 0;
  // The NextRound of the world's latest world round state (none: none).
  virtual std::optional<RoundNum> LatestWRSNextRound() = 0;
  virtual SyncWorldFacts WorldFacts() = 0;
  virtual std::vector<std::pair<RoundNum, RoundNum>> LackingWRSHeights() = 0;
  virtual RoundStateRef WorldLatestRoundState(ShardNum shard) = 0;
  virtual bool IsNotShardCountMatching(RoundNum round) = 0;
  virtual SyncShardFacts ShardFacts(ShardNum shard) = 0;
  // Restores the ledger's epoch-state incentives from the world's shard
  // info; whether they changed.
  virtual bool UpdateEpochStateFromWorldInfo(const LedgerRef& l) = 0;
  virtual ShardNum CalculateHomeShard(const Address& addr, ShardNum count) = 0;

  // ---- the context's ledger ----
  virtual bool HasRoundState(const LedgerRef& l) = 0;
  virtual RoundNum GetLatestValidatedRound(const LedgerRef& l) = 0;
  virtual RoundNum GetLatestRSRound(const LedgerRef& l) = 0;
  virtual RoundStateRef GetValidatedRoundState(const LedgerRef& l, RoundNum round, bool incPolka) = 0;
  virtual Digest AccountsRootHash(const LedgerRef& l, RoundNum round) = 0;
  virtual Digest RecvHash(const LedgerRef& l, RoundNum round) = 0;
  virtual Digest ExpressTxRefHash(const LedgerRef& l, RoundNum round) = 0;
  virtual Digest DirectoryHash(const LedgerRef& l, RoundNum round) = 0;
  virtual Error InspectSyncedAccounts(const LedgerRef& l, RoundNum round) = 0;
  virtual bool IsLatestRoundStateProcessed(const LedgerRef& l) = 0;
  virtual SyncEpochFacts EpochFacts(const LedgerRef& l) = 0;
  virtual bool HasAccount(const LedgerRef& l, const Address& addr) = 0;
  virtual void SetShard(const LedgerRef& l, ShardNum shard) = 0;
  // Raises the consensus lock round to the latest validated round.
  virtual void RaiseConsensusLock(const LedgerRef& l) = 0;
  // The record of the ledger's first sync (ledger::load::LedgerLoad::
  // MarkFirstSync): stored before a main sync takes its first round states
  // into a ledger that holds none (a failed write is the error), ended once
  // the main sync has completed on the ledger.
  virtual Error MarkFirstSync(const LedgerRef& l) = 0;
  virtual void EndFirstSync(const LedgerRef& l) = 0;
  virtual void SetUseSplitTableOfPivotState(const LedgerRef& l, RoundNum round) = 0;
  // Inserts the transactions of rounds from `fromRound` on of the accounts
  // changed since then into the receive-info holder.
  virtual void RebuildRecentRecvInfo(const LedgerRef& l, RoundNum fromRound) = 0;
  // The round of the first pivot state whose check round is not after the
  // current round (0: none).
  virtual RoundNum ReapplyFromRound(const LedgerRef& l) = 0;
  virtual std::optional<ledger::roundstate::ValidatedEventList> ReapplyValidatedEvents(const LedgerRef& l,
                                                                                       RoundNum from) = 0;
  virtual types::TxPtr GetAccountTx(const LedgerRef& l, const Address& addr, types::TxHeight height) = 0;

  // ---- local ledger sync (one request per element) ----
  virtual Error RequestLatestRSSync(const LedgerRef& l, RoundNum known, std::function<void(RoundStateRef)> done,
                                    std::function<bool()> expire) = 0;
  virtual Error RequestRSChainSync(const LedgerRef& l, network::protocol::SyncConnHolder& th, const Digest& goalHash,
                                   RoundNum goalRound, std::function<void(uint32_t, Error)> done,
                                   std::function<void()> expire, std::function<void()> setValidatedGoal) = 0;
  virtual Error RequestEpochStateSync(const LedgerRef& l, network::protocol::SyncConnHolder& th, const Digest& incenHash,
                                      std::function<void(bool, Error)> done, std::function<void()> expire) = 0;
  virtual Error RequestDirectorySync(const LedgerRef& l, network::protocol::SyncConnHolder& th,
                                     const ledger::roundstate::RoundState& goal, std::function<void(const std::string&)> detail,
                                     std::function<void(Error)> done, std::function<void()> expire) = 0;
  virtual Error RequestAccountsSync(const LedgerRef& l, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal,
                                    std::function<void(const std::string&)> detail,
                                    std::function<void(AccountsSyncDoneResult)> done, std::function<void()> expire) = 0;
  // The query id of the exchange is reset first, on completion and on
  // expiry alike.
  virtual Error RequestReceiveListSync(const LedgerRef& l, network::protocol::SyncConnHolder& th,
                                       const ledger::roundstate::RoundState& goal, std::function<void(const std::string&)> detail,
                                       std::function<void(Error)> done, std::function<void()> expire) = 0;
  virtual Error RequestVmPreviewHashTableSync(const LedgerRef& l, network::protocol::SyncConnHolder& th,
                                              const ledger::roundstate::RoundState& goal, std::function<void(Error)> done,
                                              std::function<void()> expire) = 0;
  virtual Error RequestExpressTxRefListSync(const LedgerRef& l, network::protocol::SyncConnHolder& th,
                                            const ledger::roundstate::RoundState& goal, std::function<void(Error)> done,
                                            std::function<void()> expire) = 0;
  virtual Error RequestCurrentListSync(const LedgerRef& l, network::protocol::SyncConnHolder& th,
                                       const ledger::roundstate::RoundState& goal,
                                       std::function<void(AccountsSyncDoneResult)> done,
                                       std::function<void()> expire) = 0;

  // ---- local context ----
  virtual bool HasNodeMoveMsg() = 0;
  // onReturn gets the working shard (none: no answer carried one); onExpire
  // (may be empty) runs when nobody answers.
  virtual Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                           std::function<void(std::optional<ShardNum>)> onReturn,
                                           std::function<void()> onExpire) = 0;
  virtual Error ResetLedgerWithNewShard(ShardNum shard) = 0;
  virtual void DeleteAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) = 0;
  virtual void AddAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) = 0;
  virtual void AddAccountEvictionEvent(const Address& addr, const ledger::roundstate::EvictionEvent& ev) = 0;

  // ---- subscriptions and conflicts ----
  // Lowers the rewind height of the address's changed-account event.
  virtual void LowerChangedAccountRewind(const Address& addr, types::TxHeight height) = 0;
  virtual void RegisterPush(const Address& addr, const types::TxPtr& tx) = 0;
  virtual void NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>& txs) = 0;
};

using SyncScheduler = util::syncscheduler::SyncScheduler<SyncElements, types::TimeDuration>;

class syncContext final : public state::INodeSyncContext,
                          public util::syncscheduler::ISchedulerParent<SyncElements>,
                          public std::enable_shared_from_this<syncContext> {
 public:
  syncContext(INodeSyncEnv* env, LedgerRef ledger, bool isMainSync);
  ~syncContext() override;
  syncContext(const syncContext&) = delete;
  syncContext& operator=(const syncContext&) = delete;

  // A context bound to the env and the ledger with the elements pending.
  static std::shared_ptr<syncContext> createSyncContext(INodeSyncEnv* env, LedgerRef ledger, SyncElements se,
                                                        bool isMainSync);

  // ---- INodeSyncContext ----
  void SetSyncElements(SyncElements se) override;
  SyncElements GetRemainingSyncElements() override { return sched.GetRemainingSyncElements(); }
  SyncElements GetRunningSyncElement() override { return sched.GetRunningSyncElement(); }
  void ProcessPendingSyncElements() override;
  void ClearRunningSyncElement() override { sched.DropRunningSyncElement(); }
  void Abort() override { sched.Abort(); }
  void SetGoalRS(const ledger::roundstate::RoundState& rs, bool polka) override;
  void EnqueueSyncErrors(uint32_t reason) override { processSyncErrorsAndWarnings(reason); }
  void UpdateTcpDownloadServerIP() override { updateTcpDownloadServerIP(); }
  LedgerRef GetLedger() override { return ledger; }
  void SetLedger(const LedgerRef& l) override { ledger = l; }

  // ---- ISchedulerParent ----
  void DoSyncElement(SyncElements top) override;
  int64_t GetLocalTime() override;
  bool IsRepetitionCheckingSyncElement(SyncElements e) override;
  void OnRunningSyncElementChanged(SyncElements remaining) override;
  void OnSyncAborted() override;
  bool OnSyncComplete() override;
  void OnSyncElementFail(SyncElements top, const std::string& logStr) override;

  // ---- queries ----
  SyncElements GetPendingSyncElements() const { return sched.GetPendingSyncElements(); }
  bool IsSyncScheduled(SyncElements se) const { return sched.IsSyncScheduled(se); }
  bool IsMainSync() const { return isNodeMainSync; }
  const RoundStateRef& GoalRS() const { return goalRS; }
  bool GoalRSPolka() const { return goalRSPolka; }
  std::string FetchSyncHistory() const { return sched.FetchSyncHistory(); }
  const std::string& GetRunningSyncElementDescription() const { return sched.GetRunningSyncElementDescription(); }
  // The local time at which the last element finished (or the sync
  // started): a sync that stands still since then is hanging.
  types::LocalTime LastProgressTime() const { return lastProgress; }

  // ---- the steps (public for the node core and tests) ----
  void processSyncErrorsAndWarnings(uint32_t reason);
  void updateTcpDownloadServerIP();
  void applySyncedData();
  Error inspectSyncedData();
  void retryWorldSync(SyncElements element);
  void retryLocalSync(RoundNum goalRSRound, SyncElements element);
  std::pair<RoundNum, Digest> updateGoalRSFromWorldInfo();
  // (go on, the goal to use).
  std::pair<bool, RoundStateRef> canSyncToGoalRS(SyncElements transitionSeWhenBlocked);
  void processAccountsSyncDoneResult(const AccountsSyncDoneResult& result);

  // The context's log line: category CL_LedgerSync, only while verbose.
  template <class... A>
  void Print(unsigned level, std::string_view format, const A&... args) {
    util::clog::detail::withArgs([&](util::clog::Args list) { printArgs(level, format, list); }, args...);
  }

  SyncScheduler sched;
  network::protocol::SyncConnHolder ticketHolder;

 private:
  void printArgs(unsigned level, std::string_view format, util::clog::Args args);
  void logSync(uint64_t category, unsigned level, const std::string& line);
  void setSyncElementDone();
  void clearGoal() {
    goalRS.reset();
    goalRSPolka = false;
  }
  void waitForPeerConnect(SyncElements top, int minPeerCount, bool includeExternalPeers);
  // A genesis node's unanswered basis-info survey: asked again later while
  // peers are connected and tries are left (true), else nothing (false).
  bool askGenesisClockAgain();
  // After a genesis node began its stored round: the peers' clock asked at
  // the pause of `step`, and a later round synced from them.
  void watchForLaterRound(size_t step);
  // Runs fn later on this context while it lives.
  void later(int64_t seconds, std::function<void(syncContext&)> fn);
  std::function<void()> guard(std::function<void(syncContext&)> fn);
  std::function<bool()> guardBool(std::function<void(syncContext&)> fn);

  // ---- element handlers ----
  Error requestBasisInfoSync();
  Error requestLatestWRSSync();
  Error requestWRSChainSync();
  Error requestShardsSync();
  Error requestWorldGlobalInfoSync();
  Error requestHostWorkingShardSync();
  Error triggerLatestRSSync();
  Error requestRSChainSync();
  Error requestEpochStateSync();
  Error requestDirectorySync();
  Error requestAccountsSync();
  Error requestReceiveListSync();
  Error requestVmPreviewHashTableSync();
  Error requestExpressTxRefListSync();
  Error requestCurrentListSync();
  Error requestHashTableSync(SyncElements own);
  void onAccountsDone(SyncElements own, const LedgerRef& requested, RoundNum goalRound, AccountsSyncDoneResult result);
  // The progress-text callback of the long requests.
  std::function<void(const std::string&)> guardDetail();
  // The ledger check of a local completion: error 16 when swapped.
  Error swappedLedgerError(const LedgerRef& requested) const;
  // The host's working-shard move after an accepted completion; runs after
  // the scheduler has returned.
  void moveToHostWorkingShard();

  INodeSyncEnv* env;
  bool isNodeMainSync = false;
  LedgerRef ledger;
  RoundStateRef goalRS;
  bool goalRSPolka = false;
  int tag_ = 0;
  bool inScheduler = false;
  bool moveCheckDue = false;
  // Counts element starts; a timer of one run leaves later runs alone.
  uint64_t runSeq = 0;
  // The genesis node's basis-info surveys asked again since the last answer.
  size_t genesisClockTries = 0;
  // The watch for a later round of the peers has begun (once per context).
  bool laterRoundWatched = false;
  // The genesis node began its stored round itself, no peer having given
  // the clock: its stored world is the network's, with no one to sync a
  // world chain from (until a peer answers a survey again).
  bool genesisOwnWorld = false;
  types::LocalTime lastProgress = 0;
  std::shared_ptr<syncContext*> life_ = std::make_shared<syncContext*>(this);
};
using syncContextPtr = std::shared_ptr<syncContext>;

}  // namespace qc::node::sync
