// The node's context for everything above its own shard (WorldContext):
// the 120-second round clock on network time, the two events of every
// round (the start of the shard round-state consensus 40 s in, 80 s in
// round 1, and the round change at 120 s), the shard round-state notices of
// every shard, and the world round-state consensus it embeds.
//
// One WorldContext exists per node, inside the node's internal part, which
// calls Init once at start-up (last of its contexts) and OnTimer first in its
// timer chain on every processing tick. Everything runs on the node's
// processing thread; every wait is a timed callback of the network facade.
//
// Lifetime: handlers, timed callbacks and sync-complete callbacks hold the
// context through its life token; one that runs after the context is gone
// only logs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger/world/worldshardinfo_push.h"
#include "network/netfacade.h"
#include "network/protocol/surveysync.h"
#include "node/worldproc/integritychannel.h"
#include "node/worldproc/worldnode.h"
#include "node/worldproc/worldnotice.h"
#include "node/worldproc/wrsconsensus.h"
#include "util/cbmanager/cbmanager.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc {

// ---- the round clock ----
inline constexpr NetworkTime ROUND_DURATION = 120'000'000'000;
inline constexpr NetworkTime CONSENSUS_START_OFFSET = 40'000'000'000;
inline constexpr NetworkTime CONSENSUS_START_OFFSET_ROUND1 = 80'000'000'000;
inline constexpr NetworkTime REALIGN_PERIOD = 240'000'000'000;
inline constexpr NetworkTime GENESIS_START_OFFSET = 25'000'000'000;

// Every sync element from seApplySyncedData through seWaitForAnyPeers but
// seLatestWRS: a full sync.
inline constexpr SyncElements SE_FULL_SYNC{0x37FFF};

// Where one world message is registered.
struct WorldMsgInfo {
  MsgType id = 0;  // its name is the listed one (network::ListedMsgName)
};
// The ids of the world processing with their names, in id order.
const std::vector<WorldMsgInfo>& WorldMessageTable();

// The round bound below which pruned records go: max(next - diff, 1) with
// no wrap for small rounds (next - diff <= 1 gives 1).
RoundNum RoundFloor(RoundNum next, RoundNum diff);

// The propagation precheck of 200 and 204 (on the network's receive task;
// reads only the message and the snapshot).
bool precheckMsgNotifyShardRS(const network::Message& m, int offset, const network::PrecheckInfo& info);

class WorldContext {
 public:
  WorldContext();
  ~WorldContext();
  WorldContext(const WorldContext&) = delete;
  WorldContext& operator=(const WorldContext&) = delete;

  // ---- fields ----
  const int64_t* Tag = nullptr;
  INodeW* node = nullptr;
  NetworkTime lastTime = 0;
  NetworkTime roundStartTime = 0;
  TimeDuration roundStartTimeBias{0};
  network::protocol::SurveySyncContext basisInfoSyncContext;
  network::protocol::SurveySyncContext latestWRSSyncContext;
  WRSConsensus wcsc;
  std::unordered_map<ShardNum, std::unordered_map<RoundNum, std::shared_ptr<msgNotifyShardRS>>> shardRSMessages;
  util::cbmanager::KeyedCallbackList splitShardDoneCallbacks;
  bool StartedAsGenesis = false;
  std::shared_ptr<IntegrityChContext> integrityChContext;

  // The network time source; the facade's network time when unset (tests
  // inject their own).
  std::function<NetworkTime()> NetworkTimeSource;

  // ---- start-up and the clock ----
  void Init(INodeW* n);
  void Reset();
  Error OnTimer(NetworkTime curTime);
  NetworkTime GetRoundStartTime() const { return roundStartTime; }
  RoundNum getRound();
  // The current round's consensus start is behind now by the clock as it
  // stands (a clock set anew, its round begun again, has not come to it).
  bool ConsensusStartCame();
  Error onRoundConsensusStart();
  Error onChangeRound();
  // The node already holds the agreed state of round r: its shard's round
  // state or the world's round state of that round.
  bool RoundAgreed(RoundNum r);
  // A node started as the genesis of its network that holds nothing the
  // network agreed (no round state of its shard, no world round state).
  bool GenesisNetworkUnagreed();
  // Declines a received query: through the sync request layer when the key
  // carries its option tag, else through the facade. Gives that result.
  Error skipReply(const network::ReplyKey& key, Error err);
  // Every world broadcast: a copy over the integrity channel when joined,
  // then to the world.
  Error BroadcastToWorld(MsgType id, const network::IMarshal* msg);
  // The genesis start, then the local context's initial epoch change.
  void TestInitialEpochChange(const std::function<void()>& localInitialEpochChange);
  void setInitialRoundStartTime();
  // A genesis node's first round that ended with nothing agreed: the round
  // begins again with the clock of the genesis start.
  Error beginFirstRoundAnew();
  TimeDuration DebugGetTimeToRound();
  std::pair<RoundNum, std::shared_ptr<const WRSCore>> DebugGetLastProposedWRS() const;

  // ---- shard round-state notices ----
  Error UpdateAndNotifyLocalRoundState(RoundNum round, const std::vector<VoteInfo>& pcVotes,
                                       const RoundStatePtr& polkaRS,
                                       const std::shared_ptr<ledger::roundstate::StakeEvents>& stakeEvents);
  Result<std::shared_ptr<ledger::world::ShardPivotState>> calculateShardPivotState(ledger::Ledger& l,
                                                                                   const RoundState& rs);
  Result<std::shared_ptr<msgNotifyShardRS>> makeNotifyShardRSMsg(
      ShardNum shard, const RoundStatePtr& rs, const std::vector<SubProposer>& prevSubPros,
      const std::vector<VoteInfo>& prevVoter, const std::vector<VoteInfo>& pcVotes, const RoundStatePtr& polkaRS,
      const std::shared_ptr<ledger::world::ShardPivotState>& pivot,
      const std::shared_ptr<ledger::roundstate::StakeEvents>& stakeEvents);
  Error notifyShardRS(const std::shared_ptr<msgNotifyShardRS>& m);
  Error notifyShardRSToCommittee(const std::shared_ptr<msgNotifyShardRS>& m);
  Error onReceiveNotifyShardRS(const network::MessagePtr& m);
  Error onReceiveNotifyShardRSFromCommittee(const network::MessagePtr& m);
  Error processNotifyShardRS(const std::shared_ptr<msgNotifyShardRS>& m, bool isRetry, bool broadcastToChannel);
  void checkAndRequestShardRS(RoundNum round);
  void subCheckAndRequestShardRS(ShardNum shard, RoundNum round);
  Error onReceiveRequestShardRS(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data);

  // ---- shard round states in the world view ----
  // The world view's intake of a round state: (added, updated, error).
  std::tuple<bool, bool, Error> updateShardRS(ShardNum shard, const RoundStatePtr& rs,
                                              const std::vector<SubProposer>& prevSubPros,
                                              const std::vector<VoteInfo>& prevVoter,
                                              const std::shared_ptr<ledger::world::ShardPivotState>& pivot);
  Error processNotifyShardRS_updateShardRS(const std::shared_ptr<msgNotifyShardRS>& m, bool prevVerified,
                                           int64_t validatedWeight, bool broadcastToChannel);
  Error updatePivotStateForShard(ShardNum shard, RoundNum round,
                                 const std::shared_ptr<ledger::world::ShardPivotState>& p);
  Error checkNStartWRSConsensus(RoundNum round, bool perfect);
  void registerShardRSMsg(const std::shared_ptr<msgNotifyShardRS>& m);

  // ---- shard splits, moves, reliable nodes and the world sync ----
  Error onReceiveNotifyCompleteMoveShard(const network::MessagePtr& m);
  void checkAndSplitShardImmediately(RoundNum round);
  void checkAndProcessReliableNode(RoundNum round);
  void initWorldSyncProtocol();
  Error checkAndSplitShard(RoundNum round, bool first);
  // A sync of one shard's round state of the round (expected hash); done
  // runs when it completes.
  Error RequestShardRSSync(ShardNum shard, RoundNum round, const Digest& hash, std::function<void()> done);

  // A log line through the node (category bits, level).
  template <class... A>
  void print(uint64_t category, unsigned level, std::string_view format, const A&... args) {
    PrintThroughNode(node, category, level, format, args...);
  }
  int64_t GetTag() const { return Tag ? *Tag : 0; }
  NetworkTime now();
  std::weak_ptr<WorldContext*> LifeToken() const { return life_; }

  // ---- the world view's check of shard votes added by peers ----
  // The checker the world view asks before it adds a peer's votes or
  // sub-proposers to a stored shard round state, or replaces a predecessor's
  // votes with a sender's: a vote counts when its voter has that committee
  // weight in the shard at the round (any weight in round 1) and its
  // signature over the round state verifies with the voter's key, taken from
  // the local ledger or from those that verified a notice's votes; a
  // sub-proposer counts only in the local shard, when its proof verifies.
  // It holds the context through its life token and refuses once it is gone.
  std::shared_ptr<const ledger::world::IShardVoteChecker> MakeShardVoteChecker();
  bool checkShardVote(ShardNum shard, const RoundState& rs, const VoteInfo& vote);
  bool checkShardSubProposer(ShardNum shard, const RoundState& rs, const SubProposer& sp);
  // Keeps a voter key that verified a vote (at most two per voter, a bounded
  // number of voters).
  void learnVoterKey(const Address& voter, const types::VPublicKey& key);

 private:
  // How far into the current round its consensus starts.
  NetworkTime consensusStartMark();
  void registerMessages(network::NetFacade* net);
  std::shared_ptr<WorldContext*> life_;
  std::map<Address, std::vector<types::VPublicKey>> voterKeys_;
};

// Calls fn with the context while it is alive; a late call only logs.
template <class F>
void WithWorldContext(const std::weak_ptr<WorldContext*>& token, std::string_view what, F&& fn) {
  if (std::shared_ptr<WorldContext*> s = token.lock(); s && *s) {
    (void)fn(**s);
    return;
  }
  util::clog::Printf(util::clog::CL_Shard, util::clog::L_MINOR_INFO, false, "%s: world context is gone\n", what);
}

}  // namespace qc::node::worldproc
