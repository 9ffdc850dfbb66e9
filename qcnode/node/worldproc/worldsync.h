// The world sync protocol of a world context: the requests that the node's
// sync scheduler runs for the world sync elements (basis info, latest world
// round state, world round-state chain, shards, world global info), the
// shard round-state, working-shard peer and genesis exchanges, and the
// answering side of every one of them (registered by
// WorldContext::initWorldSyncProtocol under ids 350 to 358).
//
// Nothing a peer sends reaches the world view before it is checked: survey
// answers are range-checked (and must name this node's genesis address when
// it knows one), chain answers are checked whole against the requested
// target, shard answers are checked (links, split parent, world root hash)
// before any record is restored, and a genesis answer is taken only when it
// names the configured genesis address.
//
// On the node's processing thread; every wait is a query of the facade.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "network/protocol/tcpsync.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldsyncmsg.h"

namespace qc::node::worldproc {

using FnWorldSyncDone = std::function<void()>;
using FnWorldSyncExpire = std::function<bool()>;
using FnWorldChainDone = std::function<void(uint32_t written)>;

// Lifetimes of the world sync ids.
inline constexpr int64_t WORLD_SYNC_SHORT_LIFE = 10'000'000'000LL;

// ---- the survey elements (350, 351)
Error RequestBasisInfoSync(WorldContext& c, FnWorldSyncDone done, FnWorldSyncExpire expire);
Error RequestLatestWRSSync(WorldContext& c, FnWorldSyncDone done, FnWorldSyncExpire expire);
std::tuple<Digest, std::optional<Bytes>, Error> getBasisInfoSyncData(WorldContext& c, ByteView arg);
std::tuple<Digest, std::optional<Bytes>, Error> getLatestWRSSyncData(WorldContext& c, ByteView arg);
// The basis-info answer applied; false (nothing changed) when it fails its
// checks.
bool applyBasisInfoSyncData(WorldContext& c, const basisInfoSyncData& d, types::LocalTime now);

// ---- the round clock from a peer's round
// The round at local time t from a peer's round r (0 when refused: the
// clock would leave its range).
RoundNum restoreRoundInfo(WorldContext& c, types::LocalTime t, RoundNum r);
// A genesis node that finds no peer at start-up begins its stored round
// anew at the facade's time now; a round whose state it already holds ends
// RECREATED_ROUND_END after now, and the next round begins then.
inline constexpr types::TimeDuration RECREATED_ROUND_END = types::TimeSecond;
void RecreateRoundInfo(WorldContext& c);
// Asks the peers for their round clock (the basis-info survey) without
// taking it: `answer` gets, once, the round that the chosen answer gives at
// its arrival (0 when no peer answered or the answer fails its checks) and
// the round of this node's own clock at that time. It shares the survey of
// the basis-info element: asked only while that element does not run.
using FnPeersRound = std::function<void(RoundNum peers, RoundNum own)>;
Error RequestPeersRound(WorldContext& c, FnPeersRound answer);

// ---- helpers of the answering side
void SetLastProposedWRS(WorldContext& c, RoundNum round, std::shared_ptr<const WRSCore> core);
bool isMatchingToProposedWRS(WorldContext& c, RoundNum round, const ledger::difflist::DiffList* diffs,
                             const Digest* rootHash, const Digest* globalInfoHash);
void onCriticalSyncError(WorldContext& c, SyncElements e, const Error& err);

// ---- the chain (353, 354)
// The chain processing's hooks over the world consensus and the node.
struct wrsChainHooks;
wrsChainHooks worldChainHooks(WorldContext& c);
Error RequestWRSChainSync(WorldContext& c, network::protocol::SyncConnHolder& h, FnWorldChainDone done,
                          FnWorldSyncExpire expire);
Error RequestLackingWRSChainSync(WorldContext& c, network::protocol::SyncConnHolder& h, RoundNum fromRound, RoundNum toRound,
                                 FnWorldChainDone done, FnWorldSyncExpire expire);
Error onReceiveReqWRSChainSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                               ByteView data, bool lacking);

// ---- shards and world global info (352, 355)
ledger::world::WorldRoundStatePtr getLatestValidatedWorldRoundStateIncPolka(WorldContext& c);
ledger::world::WorldRoundStatePtr getWorldRoundStateIncPolka(WorldContext& c, RoundNum round);
ledger::world::WorldRoundStatePtr getValidatedWorldRoundStateIncPolka(WorldContext& c, RoundNum round);
Error RequestShardsSync(WorldContext& c, network::protocol::SyncConnHolder& h, FnWorldSyncDone done, FnWorldSyncExpire expire);
Error RequestWorldGlobalInfoSync(WorldContext& c, network::protocol::SyncConnHolder& h, FnWorldSyncDone done,
                                 FnWorldSyncExpire expire);
Error onReceiveReqShardsSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer, ByteView data);
Error onReceiveReqWorldGlobalInfoSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                                      ByteView data);
// The requester's processing of a shards answer for the goal state g:
// every record checked before any is restored. Errors: "invalid shard
// count", the split and link errors, "failed to verify world root hash".
Error processShardsSyncAnswer(WorldContext& c, const ledger::world::WorldRoundStatePtr& g, msgReplyShardsSync& ans);
// The answering node's record for a request that passed its checks.
Result<msgReplyShardsSync> makeShardsSyncAnswer(WorldContext& c, const ledger::world::WorldRoundStatePtr& w,
                                                ShardNum shardCount);
// The requester's processing of a global-info answer for g.
Error processWorldGlobalInfoAnswer(WorldContext& c, const ledger::world::WorldRoundStatePtr& g,
                                   const msgRequestWorldGlobalInfoSync& req, const msgReplyWorldGlobalInfoSync& ans);

// ---- one shard's round states, working-shard peer, genesis info (356-358)
Error RequestShardRSSync(WorldContext& c, std::shared_ptr<network::protocol::SyncConnHolder> h, ShardNum shard,
                         RoundNum toRound, const Digest& toHash, FnWorldSyncDone done, FnWorldSyncExpire expire);
Error onReceiveRequestShardRSSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                                  ByteView data);
Error processShardRSSyncAnswer(WorldContext& c, const msgRequestShardRSSync& req, const msgReplyShardRSSync& ans);
Error RequestWorkingShardPeer(WorldContext& c, ShardNum shard);
// Reads and checks a working-shard peer answer to a request for `shard`
// and hands the record to the network's peer table when there is one.
Error applyWorkingShardPeer(WorldContext& c, ShardNum shard, ByteView payload);
Error onReceiveWorkingShardPeer(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                                ByteView data);
Error RequestGenesis0Info(WorldContext& c);
Error onReceiveRequestGenesis0Info(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                                   ByteView data);
// The genesis answer applied when it names this node's genesis address.
Error applyGenesis0Info(WorldContext& c, const msgReplyGenesis0Info& d);

}  // namespace qc::node::worldproc
