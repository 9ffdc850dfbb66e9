// The internal node's work at the moments of a round: the round change, the
// start of the shard round-state consensus, the confirmation of a round
// state of the local shard, a confirmed world round state, and the lock and
// unlock points of the world consensus.
//
// NodeRoundWork fixes the order of the work and the conditions under which
// each step runs (deferral while syncing, the round still current, the two
// passes over the validated events, the window of revived accounts, the
// pivot check, the world global info check). The steps themselves go to
// the processing contexts and the ledgers through IRoundSteps, which the
// internal node implements. Node thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/roundstate/validatedevents.h"
#include "network/protocol/syncelements.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cbmanager/cbmanager.h"

namespace qc::ledger {
namespace roundstate {
struct RoundState;
}
namespace world {
struct WorldRoundState;
}
namespace world {
struct WRSCore;
}
}  // namespace qc::ledger

namespace qc::node::state {

using network::protocol::SyncElements;
using types::Address;
using types::RoundNum;
using types::ShardNum;

// 1 when the account's representative transaction names a representative
// other than the account itself, else 0.
int checkEventPriority(const ledger::roundstate::ValidatedEvents& ev);

class IRoundSteps {
 public:
  virtual ~IRoundSteps() = default;

  // ---- node ----
  virtual RoundNum GetRound() = 0;
  // The current round's consensus start is behind now by the round clock as
  // it stands.
  virtual bool RoundConsensusStartCame() = 0;
  virtual bool IsInSync() = 0;
  // The node's first sync (or the sync of a recovery) has not started yet.
  virtual bool SyncNotYetStarted() = 0;
  virtual void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) = 0;
  // A timed callback on the facade, after the given seconds.
  virtual void AddTimedCallback(int64_t seconds, std::function<void()> cb) = 0;
  virtual void StartSync(SyncElements se) = 0;
  // Adds the elements to the main sync without the sync log line.
  virtual void AddSyncElements(SyncElements se) = 0;
  virtual bool HasSyncElements(SyncElements se) = 0;
  virtual void checkNodeState(RoundNum round) = 0;
  virtual std::vector<Address> GetHoldAccountList() = 0;
  virtual void OnHolderValidationKeyChange(const Address& addr, const ledger::roundstate::ValidatedEvents& ev) = 0;
  // The node belongs to the channel of contract runners or has local engines.
  virtual bool HasVmWork() = 0;

  // ---- round change ----
  virtual void activateTxFromRecvList() = 0;
  virtual RoundNum GetLocalLatestValidatedRound() = 0;
  virtual void NotifyConfirmedTxTimeoutsToShards() = 0;
  // The round's directory work: alive-flag pending accounts and the
  // directory split check.
  virtual void ProcessRoundDirectoryWork(RoundNum round) = 0;
  virtual void LocalOnChangeRound(RoundNum round) = 0;
  virtual void ProcessDecoyChannels(RoundNum round) = 0;
  virtual void prepareVmEngine() = 0;
  virtual void VmmOnChangeRound(RoundNum round) = 0;
  virtual void UpdateVmmMember() = 0;

  // ---- consensus start ----
  virtual void ProcessLedgerPruning(RoundNum round) = 0;
  virtual void StartRSConsensus(RoundNum round) = 0;

  // ---- confirmation ----
  // The local ledger's round state of the round (none without one).
  virtual std::shared_ptr<ledger::roundstate::RoundState> GetLocalRoundState(RoundNum round) = 0;
  virtual void GenerateCloseAccountTxProof(const ledger::roundstate::RoundState& rs) = 0;
  // The close-account proofs: sent to the world or dropped when settled.
  virtual void ProcessCloseAccountProofs(RoundNum round, bool skipNotify) = 0;
  virtual void MarkConfirmationByLedger() = 0;
  virtual void activateLocalTransferTxFromRecvList() = 0;
  // The local ledger has an account of the host at the round.
  virtual bool HostInLocalLedger(RoundNum round) = 0;
  // The local context's pending change-shard event (taken).
  virtual std::optional<ledger::roundstate::ValidatedEvents> TakeChangeShardEvent() = 0;
  virtual void ProcessChangeRepresentative(const Address& addr, RoundNum round,
                                           const ledger::roundstate::ValidatedEvents& ev) = 0;
  virtual void UpdateAccountGroupDirectory(const Address& repr, const std::vector<Address>& addrs, RoundNum round,
                                           ShardNum shard) = 0;
  virtual void ProcessAccountImmigration(const Address& addr, RoundNum round,
                                         const ledger::roundstate::ImmigrationEvent& ev) = 0;
  virtual void AddAccountEmigrationEvent(const ledger::roundstate::ValidatedEvents& ev) = 0;
  virtual void AddAccountEvictionEvent(const ledger::roundstate::ValidatedEvents& ev) = 0;
  virtual void ConflictProcessConfirm(RoundNum round) = 0;
  virtual void processLedgerOnConfirmRS(const ledger::roundstate::RoundState& rs) = 0;
  virtual void NotifyValidatedDirectoryUpdates(RoundNum baseRound, RoundNum round) = 0;
  virtual void ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs) = 0;
  virtual void recoverLostHostWorkingShard(RoundNum round) = 0;
  virtual void VmmOnConfirmRoundState(RoundNum round, const std::vector<ledger::roundstate::VmeBlockEvent>* blocks) = 0;
  virtual void NotifyValidatedContractEvents(RoundNum round, const ledger::roundstate::ValidatedEventList& events) = 0;
  virtual void ClearRevokeHistory(RoundNum round) = 0;
  // The local ledger's revived accounts (account -> revived round).
  virtual std::map<Address, RoundNum>* RevivedAccounts() = 0;
  // Looks the revived account up in the directory at the round; announces
  // it with the ledger's shard when the answer has no working shard and
  // skipNotify is off.
  virtual void CheckRevivedAccount(const Address& addr, RoundNum validatedRound, bool skipNotify) = 0;
  // The epoch state's first incentive record names the expected pivot hash.
  virtual bool PivotStateMatches() = 0;
  virtual void LogPivotMismatch() = 0;

  // ---- world round states ----
  virtual void ProcessConfirmWRS(RoundNum nextRound) = 0;
  // The world global info's hash for the round state equals its own.
  virtual bool WorldGlobalInfoMatches(const ledger::world::WorldRoundState& wrs) = 0;
  virtual void CheckEvictedNodes(const ledger::world::WRSCore& core) = 0;
  virtual void PruneWorldGlobalInfo(RoundNum round) = 0;
  // The world info's locked round becomes the round before the proposed
  // round (from round 2 on); ResetWorldLock sets it to 0.
  virtual void LockWorldForProposal(RoundNum proposedRound) = 0;
  virtual void ResetWorldLock() = 0;
  virtual void SetLastProposedWRS(RoundNum round, const std::shared_ptr<const ledger::world::WRSCore>& core) = 0;
};

class NodeRoundWork {
 public:
  explicit NodeRoundWork(IRoundSteps* steps) : s_(steps) {}
  NodeRoundWork(const NodeRoundWork&) = delete;
  NodeRoundWork& operator=(const NodeRoundWork&) = delete;

  void OnChangeRound(RoundNum round);
  void OnRoundConsensusStart(RoundNum round);
  void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events, bool skipNotify);

  void OnConfirmWorldRoundState(const ledger::world::WorldRoundState* wrs, bool checkEvictedInfoHash);
  void SetProposeWLock(RoundNum round, const std::shared_ptr<const ledger::world::WRSCore>& core);
  void ResetProposeWLock(bool isProposer);
  void AddProposeWUnlockCallback(const std::string& key, std::function<void()> cb) {
    proposeWUnlockCallbacks_.Add(key, std::move(cb));
  }
  std::size_t ProposeWUnlockCallbackCount() const { return proposeWUnlockCallbacks_.Len(); }
  void ClearProposeWUnlockCallbacks() { proposeWUnlockCallbacks_.Clear(); }

  // Callbacks hold this token weakly.
  std::weak_ptr<NodeRoundWork*> LifeToken() const { return life_; }

 private:
  void processValidatedEvent(const ledger::roundstate::ValidatedEvents& ev, RoundNum round, int priority,
                             std::vector<ledger::roundstate::ValidatedEvents>& delayed);
  void worldEvictionStep(const ledger::world::WorldRoundState& wrs);

  IRoundSteps* s_;
  util::cbmanager::KeyedCallbackList proposeWUnlockCallbacks_;
  std::shared_ptr<NodeRoundWork*> life_ = std::make_shared<NodeRoundWork*>(this);
};

}  // namespace qc::node::state
