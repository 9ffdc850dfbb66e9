// The node as the world processing sees it (INodeW) and as the
// network-integrity channel sees it (INodeIntCh), the debug hooks of the
// world processing, and the message ids of the world.
//
// The node's internal part implements both interfaces; the package's tests
// implement them with scripted doubles. Every operation runs on the node's
// processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/store/worldstorage.h"
#include "ledger/world/worldinfo_wrs.h"
#include "network/message.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "network/protocol/syncelements.h"
#include "types/core/address.h"
#include "types/tx/eventproc.h"
#include "types/keys/validationkey.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger {
class Ledger;
namespace world {
class WorldInfo;
}
}  // namespace qc::ledger

namespace qc::node::commonproc {
class CommonCache;
}

namespace qc::network::protocol {
class JoinChannelContext;
}

namespace qc::types::inline tx {
class TxData;
}

namespace qc::node::worldproc {

using ledger::roundstate::RoundState;
using ledger::roundstate::SubProposer;
using ledger::roundstate::VoteInfo;
using ledger::world::WorldRoundState;
using ledger::world::WRSCore;
using network::MsgType;
using network::WaitEvent;
using network::protocol::SyncElements;
using types::Address;
using types::Digest;
using types::NetworkTime;
using types::RoundNum;
using types::ShardNum;
using types::TimeDuration;
using LedgerPtr = std::shared_ptr<ledger::Ledger>;
using RoundStatePtr = std::shared_ptr<RoundState>;

// ---- message ids of the world processing ----
QC_MSGS_WORLD(QC_MSG_USING)  // the ids: network/msgids.h

// The name of a world message id ("" for an id outside the world ranges).
std::string_view WorldMsgName(MsgType id);

// ---- committee weights ----
// A shard committee weighs 280 in all; a vote set is enough above 186.
inline constexpr int64_t SHARD_COMMITTEE_TOTAL_WEIGHT = 280;
inline constexpr int64_t SHARD_COMMITTEE_MIN_EXCLUSIVE = 186;

// The node's debug hooks of the world processing.
class IWorldDebug {
 public:
  virtual ~IWorldDebug() = default;
  // Called with a world round state right before it is pushed.
  virtual void DebugOnBeforePushWRS(const WorldRoundState& wrs) = 0;
};

// The answer of a validation-key request: the key (null when the account's
// key record has none) and the request's wait event.
using FnOnValidateKey = std::function<Error(const types::VPublicKey* key, WaitEvent wev)>;
// Runs instead of the answer when the request times out.
using FnOnValidateKeyExpire = std::function<void(WaitEvent wev)>;

// What the world processing asks of the node's shard ledger. The node's
// local ledger answers (each call fetches it anew) unless a test installs
// its own.
class IWorldLocalLedger {
 public:
  virtual ~IWorldLocalLedger() = default;
  virtual RoundNum GetPrunedRound() = 0;
  virtual bool HasAccount(const Address& addr) = 0;
  virtual RoundNum GetPrevValidatedRound(RoundNum round) = 0;
  // The NextRound of the validated round state at the round; none without one.
  virtual std::optional<RoundNum> ValidatedRoundAt(RoundNum round) = 0;
  // The account is its own target representative at the round.
  virtual bool IsOwnRepresentative(const Address& addr, RoundNum round) = 0;
  // The validation keys of the listed accounts at the round, in list order,
  // and the host's position in the list (-1 when absent).
  virtual Error FindVpkList(RoundNum round, const std::vector<Address>& list, const Address& host,
                            std::vector<types::VPublicKey>& keys, int& hostIndex) = 0;
};

// The node's operations that the world processing calls, in slot order.
class INodeW {
 public:
  virtual ~INodeW() = default;

  // 1. Adds to the callbacks run when the world propose lock is released.
  virtual void AddProposeWUnlockCallback(const std::string& id, std::function<void()> cb) = 0;
  // 2. Runs cb once when the node's current sync completes; a non-empty id
  //    already waiting makes the call do nothing.
  virtual void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) = 0;
  // 3. Forwards to BroadcastToWorld of the world context.
  virtual Error BroadcastToWorld(MsgType id, const network::IMarshal* msg) = 0;
  // 4. Marks the evicted nodes that the core assigns from this node's shard.
  virtual void CheckEvictedNodes(const WRSCore& core) = 0;
  // 5. Moves the host into the new shard after a split.
  virtual void DoHostChangeShard(ShardNum newShard, RoundNum round) = 0;
  // 6. The node's cache of committee weights and seeds.
  virtual commonproc::CommonCache* GetCommonCache() = 0;
  // 7. The node's event receiver.
  virtual types::IEventProc* GetEventProc() = 0;
  // 8. The accounts this node holds.
  virtual std::vector<Address> GetHoldAccountList() = 0;
  // 9. The host account; none without one.
  virtual std::optional<Address> GetHost() = 0;
  // 10, 11. The host's validation keys.
  virtual types::VPublicKey GetHostValidatePublicKey() = 0;
  virtual const types::VSecretKey* GetHostValidateSecretKey() = 0;
  // 12. The node's debug hooks (may be none).
  virtual IWorldDebug* GetIDebug() = 0;
  // 13. The node's channel-join state.
  virtual std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() = 0;
  // 14. The ledger of the node's shard (may be none).
  virtual LedgerPtr GetLocalLedger() = 0;
  // 15. The node's shard, -1 while it has none.
  virtual ShardNum GetLocalShard() = 0;
  // 16. The network facade.
  virtual network::NetFacade* GetNetFacade() = 0;
  // 17. The world info's current round.
  virtual RoundNum GetRound() = 0;
  // 18. The round start of the world context.
  virtual NetworkTime GetRoundStartTime() = 0;
  // 19. The node's world view, shared with its ledgers.
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
  // 20. Sets up the world info's shard list and the facade's shard count.
  virtual void InitShards(ShardNum count, ShardNum goalCount,
                          const std::vector<ledger::store::ShardBaseInfo>* infos) = 0;
  // 21. True while any of the elements is pending or running in the sync.
  virtual bool IsBlockedSyncReply(SyncElements se) = 0;
  // 22. The address has a positive committee weight in the local shard.
  virtual bool IsCommittee(const Address& addr, RoundNum round) = 0;
  // 23. The sync has nothing pending and is applying the synced data.
  virtual bool IsInLastApplySyncedData() = 0;
  // 24. The node is syncing.
  virtual bool IsInSync() = 0;
  // 25. The node is in one of its two ready states.
  virtual bool IsNodeStateReady() = 0;
  // 26. (violated, error) of the integrity channel; (false, none) without one.
  virtual std::pair<bool, Error> IsReliableNodeAndWorldNetworkIntegrityViolated(RoundNum round) = 0;
  // 27. Forwards to NotifyNewLocalInfoAfterWRS of the world context.
  virtual void NotifyNewLocalInfoAfterWRS(RoundNum nextRound, const WRSCore& core) = 0;
  // 28. The node's own round-change work.
  virtual Error OnChangeRound(RoundNum round) = 0;
  // 29. A shard round state has entered the world view.
  virtual void OnConfirmShardRS(ShardNum shard, const RoundState& rs) = 0;
  // 30. The node's local processing of a confirmed world round state.
  virtual void OnConfirmWorldRoundState(const WorldRoundState& wrs, bool checkEvictedInfoHash) = 0;
  // 31. Fires the callbacks registered for (shard, round), drops older ones.
  virtual void OnReceiveShardRSCallback(ShardNum shard, RoundNum round) = 0;
  // 32. Starts the shard round-state consensus of the round.
  virtual Error OnRoundConsensusStart(RoundNum round) = 0;
  // 33. A log line prefixed with the node's shard, number and id.
  virtual std::pair<int, Error> Print(uint64_t category, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  // 34. Processes (or clears) the pending VM proofs of every shard.
  virtual void ProcessPendingContractTasks() = 0;
  // 35. Retries the unconfirmed transaction reference lists of every shard.
  virtual void ProcessUnconfirmedShardRefTxList() = 0;
  // 36. cb runs once when that shard's round state of that round enters the
  //     world view; a non-empty id already registered does nothing.
  virtual void RegisterOnReceiveShardRSCallback(ShardNum shard, RoundNum round, const std::string& id,
                                                std::function<void()> cb) = 0;
  // 37. Asks for the account's validation key valid at the round; exactly
  //     one of onReturn and onExpire runs (unless an error is returned).
  virtual Error RequestAccountValidateKey(const Address& addr, RoundNum round, FnOnValidateKey onReturn,
                                          FnOnValidateKeyExpire onExpire) = 0;
  // 38. Asks the sender's shard for the proof of an unconfirmed lead tx.
  virtual Error RequestUnconfirmedLeadTxProof(const Address& addr, const std::shared_ptr<types::TxData>& tx,
                                              ShardNum shard, RoundNum round) = 0;
  // 39. Clears the world propose lock.
  virtual void ResetProposeWLock(bool isProposer) = 0;
  // 40. Restores the local round-state chain; gives the count restored.
  virtual int RestoreRSChain(ledger::Ledger& l, const std::vector<RoundStatePtr>& list) = 0;
  // 41. Sets the world propose lock and records the proposal.
  virtual void SetProposeWLock(RoundNum round, const std::shared_ptr<const WRSCore>& core) = 0;
  // 42. Adds the elements to the node's sync and starts it.
  virtual void StartSync(SyncElements se) = 0;
  // 43. Starts a sync of seShards, seWRSChain and seLatestWRS.
  virtual void SyncDueToShardCountMismatch() = 0;
  // 44. Checks the signatures of the votes that prevRS does not hold;
  //     result runs once.
  virtual Error VerifyRSNewVoterSigns(RoundNum prevRound, const RoundState* prevRS, const std::vector<VoteInfo>& votes,
                                      std::function<void(bool)> result) = 0;
  // 45. Keeps in next only its sub-proposers that own lacks and whose
  //     qualification verifies; gives them.
  virtual std::vector<SubProposer> VerifyRSSubProposerQualification(const RoundState* own, RoundState& next) = 0;
  // 46. Writes a confirmed round state of the node's own shard.
  virtual Error WriteRoundState(const RoundState& rs, const std::vector<SubProposer>& prevSubPros,
                                const std::vector<VoteInfo>& prevVotes) = 0;
};

// A log line through the node (category bits, level); none without a node.
template <class... A>
void PrintThroughNode(INodeW* node, uint64_t category, unsigned level, std::string_view format, const A&... args) {
  if (!node) return;
  if constexpr (sizeof...(A) == 0) {
    (void)node->Print(category, level, format, util::clog::Args{});
  } else {
    const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
    (void)node->Print(category, level, format, util::clog::Args(list));
  }
}

// The node as the network-integrity channel needs it, in slot order.
class INodeIntCh {
 public:
  virtual ~INodeIntCh() = default;
  virtual std::optional<Address> GetHost() = 0;
  virtual std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() = 0;
  virtual ShardNum GetLocalShard() = 0;
  virtual network::NetFacade* GetNetFacade() = 0;
  virtual RoundNum GetRound() = 0;
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
};

}  // namespace qc::node::worldproc
