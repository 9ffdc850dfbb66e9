/*
 * Drives a node's world-level work from a clock and from network messages. Init binds the node,
 * the current round's start time and the message handlers, and has to come before ticks do any
 * work. OnTimer then turns the time between two ticks into a consensus start, a round change or a
 * full resync. A round change moves the round number, kept in the node's WorldInfo, forward
 * together with roundStartTime, and then hands the new round on, to the node last.
 */
#include "node/worldproc/world.h"

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/protocol/tcpsync.h"
#include "util/assert/assert.h"

namespace qc::node::worldproc {

const std::vector<WorldMsgInfo>& WorldMessageTable() {
  static const std::vector<WorldMsgInfo> table = {
      {MSG_NOTIFY_SHARD_RS},
      {MSG_REQUEST_SHARD_RS},
      {MSG_REQUEST_MISSING_WRS},
      {MSG_NOTIFY_COMPLETE_MOVE_SHARD},
      {MSG_NOTIFY_SHARD_RS_TO_COMMITTEE},
      {MSG_JOIN_INTEGRITY_CHANNEL},
      {MSG_PROPOSE_WRS},
      {MSG_PREVOTE_WRS},
      {MSG_PRECOMMIT_WRS},
      {MSG_REQUEST_WRS_CANDIDATE},
      {MSG_BROADCAST_WRS},
      {MSG_JOIN_CHANNEL_FOR_WRS_COMMITTEE},
      {MSG_ASK_DECOY_JOIN_FOR_WRS_COMMITTEE},
      {MSG_SYNC_BASIS_INFO},
      {MSG_SYNC_LATEST_WRS},
      {MSG_SYNC_SHARDS},
      {MSG_SYNC_WRS_CHAIN},
      {MSG_SYNC_LACKING_WRS_CHAIN},
      {MSG_SYNC_WORLD_GLOBAL_INFO},
      {MSG_SYNC_SHARD_RS},
      {MSG_REQUEST_WORKING_SHARD_PEER},
      {MSG_REQUEST_GENESIS0_INFO},
  };
  return table;
}

std::string_view WorldMsgName(MsgType id) {
  for (const WorldMsgInfo& e : WorldMessageTable())
    if (e.id == id) return network::ListedMsgName(id);
  return {};
}

// Gives next - diff but never less than 1: 10 and 3 give 7, while 3 and 5 give 1. Comparing before
// subtracting keeps a diff larger than next from wrapping.
RoundNum RoundFloor(RoundNum next, RoundNum diff) {
  return static_cast<uint64_t>(next) > static_cast<uint64_t>(diff) + 1 ? next - diff : 1;
}

// Callbacks hold a weak reference to this cell instead of a bare this. The destructor empties the
// cell, so even a callback that has already locked it finds null.
WorldContext::WorldContext() : life_(std::make_shared<WorldContext*>(this)) {}
WorldContext::~WorldContext() { *life_ = nullptr; }

NetworkTime WorldContext::now() {
  if (NetworkTimeSource) return NetworkTimeSource();
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  return net ? net->GetNetworkTime() : 0;
}

RoundNum WorldContext::getRound() {
  ledger::world::WorldInfo* w = node ? node->GetWorldInfo() : nullptr;
  return w ? w->GetRound() : 0;
}

// ---------------------------------------------------------------- start-up

void WorldContext::Init(INodeW* n) {
  node = n;
  wcsc.Tag = Tag;
  if (!wcsc.NetworkTimeSource) {
    std::weak_ptr<WorldContext*> token = life_;
    wcsc.NetworkTimeSource = [token]() -> NetworkTime {
      std::shared_ptr<WorldContext*> s = token.lock();
      return s && *s ? (*s)->now() : 0;
    };
  }
  wcsc.Init(n);
  splitShardDoneCallbacks.Clear();
  lastTime = now();
  if (ledger::world::WorldInfo* w = node->GetWorldInfo()) {
    // Round r starts r durations after the zeroth start, so the timing follows from the round
    // WorldInfo holds. A zeroth start of 0 counts as not set and leaves roundStartTime alone.
    const NetworkTime zeroth = w->GetZerothRoundStartTime();
    if (zeroth != 0) roundStartTime = zeroth + static_cast<NetworkTime>(w->GetRound()) * ROUND_DURATION;
  }
  shardRSMessages.clear();
  initWorldSyncProtocol();
  if (network::NetFacade* net = node->GetNetFacade()) registerMessages(net);
}

void WorldContext::registerMessages(network::NetFacade* net) {
  std::weak_ptr<WorldContext*> token = life_;
  auto onMsg = [token](Error (WorldContext::*h)(const network::MessagePtr&), const char* name) {
    return [token, h, name](const network::MessagePtr& m) -> Error {
      Error result;
      WithWorldContext(token, name, [&](WorldContext& c) { return result = (c.*h)(m); });
      return result;
    };
  };
  auto precheck = [](const network::Message& m, int offset, const network::PrecheckInfo& info) {
    return precheckMsgNotifyShardRS(m, offset, info);
  };

  net->SetMessageHandler(MSG_NOTIFY_SHARD_RS, network::St_Stable, true, false,
                         onMsg(&WorldContext::onReceiveNotifyShardRS, "onReceiveNotifyShardRS"));
  net->SetMessagePropagatePrechecker(MSG_NOTIFY_SHARD_RS, precheck);

  net->SetMessageHandler(MSG_NOTIFY_COMPLETE_MOVE_SHARD, network::St_Stable, true, false,
                         onMsg(&WorldContext::onReceiveNotifyCompleteMoveShard, "onReceiveNotifyCompleteMoveShard"));

  net->SetPeerQueryHandler(MSG_REQUEST_SHARD_RS, 20 * types::TimeSecond, 0, false, network::GetWholeDataKey,
                           [token](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView data) {
                             Error result;
                             WithWorldContext(token, "onReceiveRequestShardRS", [&](WorldContext& c) {
                               return result = c.onReceiveRequestShardRS(key, peer, data);
                             });
                             return result;
                           });

  net->SetMessageHandler(MSG_NOTIFY_SHARD_RS_TO_COMMITTEE, network::St_Stable, false, false,
                         onMsg(&WorldContext::onReceiveNotifyShardRSFromCommittee,
                               "onReceiveNotifyShardRSFromCommittee"));
  net->SetMessagePropagatePrechecker(MSG_NOTIFY_SHARD_RS_TO_COMMITTEE, precheck);
}

void WorldContext::Reset() {
  splitShardDoneCallbacks.Clear();
  wcsc.Reset();
}

// ---------------------------------------------------------------- the clock

Error WorldContext::OnTimer(NetworkTime curTime) {
  const NetworkTime prev = lastTime;
  // Moves even when the rest of the tick is skipped, so a node that gets a shard later does not
  // see one huge interval.
  lastTime = curTime;
  if (!node || node->GetLocalShard() < 0) return {};

  // The bias shifts the start for this one tick; roundStartTime takes it over only if the resync
  // below stores start.
  NetworkTime start = roundStartTime + roundStartTimeBias.ns;
  roundStartTimeBias = TimeDuration{0};
  NetworkTime tb0 = prev - start;
  NetworkTime tb = curTime - start;

  bool resync = false;
  // The previous tick already lies more than a period past the start, so both ends move back by
  // whole periods: 2.5 and 2.6 periods become 0.5 and 0.6.
  if (tb0 > REALIGN_PERIOD) {
    const NetworkTime k = tb0 / REALIGN_PERIOD;
    start += k * REALIGN_PERIOD;
    tb0 -= k * REALIGN_PERIOD;
    tb -= k * REALIGN_PERIOD;
    resync = true;
  }
  // A long gap between the two ticks is cut from the current end only: going from 0.5 to 3.7
  // periods is a jump of 3.2, and tb becomes 0.7.
  const NetworkTime jump = tb - tb0;
  if (jump > REALIGN_PERIOD) {
    const NetworkTime k = jump / REALIGN_PERIOD;
    start += k * REALIGN_PERIOD;
    tb -= k * REALIGN_PERIOD;
    resync = true;
  }
  if (resync) {
    roundStartTime = start;
    node->StartSync(SE_FULL_SYNC);
    return {};
  }

  Error startErr;
  const NetworkTime mark = consensusStartMark();
  // Testing that the mark lies between the two ticks makes the start fire on the tick that crosses
  // it, not on each later one. A tick that also reaches the round's end skips it.
  if (tb0 < mark && mark <= tb && tb < ROUND_DURATION) startErr = onRoundConsensusStart();
  if (CONSENSUS_START_OFFSET <= tb0 && tb0 < ROUND_DURATION && tb >= ROUND_DURATION) return onChangeRound();
  return startErr;
}

NetworkTime WorldContext::consensusStartMark() {
  return getRound() == 1 ? CONSENSUS_START_OFFSET_ROUND1 : CONSENSUS_START_OFFSET;
}

bool WorldContext::ConsensusStartCame() { return now() - roundStartTime >= consensusStartMark(); }

Error WorldContext::onRoundConsensusStart() { return node->OnRoundConsensusStart(getRound()); }

Error WorldContext::onChangeRound() {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  RoundNum round = getRound();
  if (round == 0 || !w) return Error::Text("uninitialized state");
  // The chain's first states are of round 1, as every part of the network
  // takes them (the world's chain and its shards' pivot records begin
  // there): a genesis node that could not make its first round state in
  // round 1 (a table refusing writes on a full disk) does not go on to
  // round 2 without one, it runs round 1 again.
  if (round == 1 && GenesisNetworkUnagreed()) return beginFirstRoundAnew();

  if (network::NetFacade* net = node->GetNetFacade())
    net->GetPrecheckInfo([round](network::PrecheckInfo& p) { p.Round = round; });

  // Several rounds may have passed: 2.3 durations after the start, n is 2 and the start moves by
  // exactly 2 durations, so the remaining 0.3 counts toward the new round and the boundaries do
  // not drift.
  NetworkTime n = (now() - roundStartTime) / ROUND_DURATION;
  // The tick that brings us here lies past the round's end.
  if (n < 1) n = 1;
  round += static_cast<RoundNum>(n);
  roundStartTime += n * ROUND_DURATION;
  w->SetRound(round);

  wcsc.onChangeRound(round);
  checkAndRequestShardRS(round);

  if (const ledger::world::WorldRoundStatePtr& latest = w->GetLatestWorldRoundState()) {
    for (auto& [shard, byRound] : shardRSMessages) {
      // base = NextRound - diff (NextRound + 1 without an entry), in signed
      // arithmetic so that a large diff cannot wrap.
      const int64_t base = static_cast<int64_t>(latest->Core.NextRound) - latest->GetRoundDiff(shard);
      // Messages down to two rounds below base are kept: with NextRound 20 and a diff of 3, base
      // is 17 and rounds under 15 go. Near the chain's start the bound stays at 1.
      const int64_t keep = base > 2 ? base - 2 : 1;
      for (auto it = byRound.begin(); it != byRound.end();) {
        if (static_cast<int64_t>(it->first) < keep) {
          it = byRound.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  checkAndSplitShardImmediately(round);
  checkAndProcessReliableNode(round);
  return node->OnChangeRound(round);
}

// ---------------------------------------------------------------- small operations

Error WorldContext::skipReply(const network::ReplyKey& key, Error err) {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return err;
  if (key.OptTag.has_value()) return network::protocol::SkipSyncRequest(net, key, std::move(err));
  return net->SkipReply(key, std::move(err));
}

Error WorldContext::BroadcastToWorld(MsgType id, const network::IMarshal* msg) {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return Error::Text("no network");
  // The ticket broadcast comes in addition and its error is dropped; the caller learns only the
  // result of the world broadcast. A ticket with a zero first byte is not used.
  if (integrityChContext && integrityChContext->ticket[0] != 0)
    (void)net->BroadcastByTicketIM(integrityChContext->ticket, id, msg);
  return net->BroadcastToWorldIM(id, msg);
}

void WorldContext::setInitialRoundStartTime() {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  util::assert::Should(w && w->GetRound() == 0, "");
  if (!w) return;
  w->SetRound(1);
  // Round 1 is dated back by GENESIS_START_OFFSET, so it is already that far along. The zeroth
  // start lies one duration earlier, which makes the formula in Init give the same start for round
  // 1.
  roundStartTime = now() - GENESIS_START_OFFSET;
  w->SetZerothRoundStartTime(roundStartTime - ROUND_DURATION);
}

// Either source is enough: the latest world round state or the local ledger's own states reaching
// round r. Without a WorldInfo the answer is false even if there is a ledger.
bool WorldContext::RoundAgreed(RoundNum r) {
  ledger::world::WorldInfo* w = node ? node->GetWorldInfo() : nullptr;
  if (!w) return false;
  const ledger::world::WorldRoundStatePtr& latest = w->GetLatestWorldRoundState();
  if (latest && latest->Core.NextRound >= r) return true;
  LedgerPtr l = node->GetLocalLedger();
  return l && l->roundStates.GetLatestNextRound() >= r;
}

bool WorldContext::GenesisNetworkUnagreed() {
  return StartedAsGenesis && node && node->GetWorldInfo() && !RoundAgreed(1);
}

Error WorldContext::beginFirstRoundAnew() {
  ledger::world::WorldInfo* w = node->GetWorldInfo();
  // setInitialRoundStartTime expects round 0 and sets it to 1 again. onChangeRound returns right
  // after this, so none of its later steps run for this tick.
  w->SetRound(0);
  setInitialRoundStartTime();
  util::clog::Printf(util::clog::CL_Node, 1, false,
                     "N%d#%02d round 1 ended with nothing of the network agreed (no first round state): it begins "
                     "anew\n",
                     node->GetLocalShard(), GetTag());
  return {};
}

void WorldContext::TestInitialEpochChange(const std::function<void()>& localInitialEpochChange) {
  setInitialRoundStartTime();
  if (localInitialEpochChange) localInitialEpochChange();
}

// Time left until a consensus start: this round's while the last tick had not passed the offset,
// otherwise the next round's. If the offset were 2 s and a round 10 s, 5 s into the round would
// give 2 + 10 - 5 = 7 s.
TimeDuration WorldContext::DebugGetTimeToRound() {
  const NetworkTime e = now() - roundStartTime;
  const NetworkTime l = lastTime - roundStartTime;
  return TimeDuration{l <= CONSENSUS_START_OFFSET ? CONSENSUS_START_OFFSET - e
                                                  : CONSENSUS_START_OFFSET + ROUND_DURATION - e};
}

std::pair<RoundNum, std::shared_ptr<const WRSCore>> WorldContext::DebugGetLastProposedWRS() const {
  return {wcsc.lastProposedWRS.round, wcsc.lastProposedWRS.wrsCore};
}

}  // namespace qc::node::worldproc
