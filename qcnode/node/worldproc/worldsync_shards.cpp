// The shard exchanges of the world sync (352, 355, 356) and the plain
// queries for a working-shard peer (357) and the genesis info (358).
#include <algorithm>
#include <limits>

#include "ledger/ledger.h"
#include "network/protocol/fasttrack.h"
#include "node/commonproc/committee.h"
#include "ledger/world/worldinfo.h"
#include "node/worldproc/worldpivot.h"
#include "node/worldproc/worldsync.h"
#include "node/worldproc/worldsyncrules.h"

namespace qc::node::worldproc {

using ledger::world::WorldInfo;
using ledger::world::WorldRoundStatePtr;
using network::protocol::SyncConnHolder;

namespace {

// The log module id passed to each print in these handlers.
constexpr uint64_t wssLS = util::clog::CL_LedgerSync.value();

// Null when the context has no node. The request and receive handlers test the result first, so
// that the later uses of c.node in them are reached only with a node present.
WorldInfo* wssWorld(WorldContext& c) { return c.node ? c.node->GetWorldInfo() : nullptr; }
network::NetFacade* wssNet(WorldContext& c) { return c.node ? c.node->GetNetFacade() : nullptr; }

// Reads one message of type M from the start of data and hands back either the message or the read
// error. Bytes left over after the message are not looked at here; applyWorkingShardPeer, which
// cares about them, does its own read.
template <class M>
Result<M> wssDecode(ByteView data) {
  M m;
  types::BytesReader r(data);
  if (Error e = m.Unmarshal(r)) return e;
  return m;
}

// The world root hash of g over the answer's records, with what the world
// view holds where a record has no state of the round.
bool wssRootHashMatches(WorldInfo& wi, const ledger::world::WorldRoundState& g, const msgReplyShardsSync& ans) {
  // Each difference tells how far a shard's last state lies behind the goal round. With r = 100
  // and a difference of 2, the shard's leaf must come from its validated state of round 98.
  const RoundNum r = g.Core.NextRound;
  const int n = g.Core.RoundDiffs.GetCount();
  // One leaf per shard in the goal, in shard order. A shard skipped below keeps the default digest
  // but still takes its place, since dropping it would shift the other leaves and change the root.
  std::vector<Digest> list(static_cast<size_t>(n), Digest{});
  for (int i = 0; i < n; ++i) {
    const RoundNum d = static_cast<RoundNum>(g.Core.RoundDiffs.GetDiff(i));
    // A difference equal to r points at round 0, so there is no state to look for and the leaf
    // stays as it is. A zero difference is left out of this rule, as it means a state of round r
    // itself.
    if (d != 0 && d == r) continue;
    // A larger difference would put the round below 0, so the goal cannot be met and the
    // subtraction must not be made.
    if (d > r) return false;
    const RoundNum check = r - d;
    // Points either into ans or into held, and owns nothing. For that reason held is declared
    // outside the block that fills it: the state has to live until its hash is copied into the
    // list.
    const ledger::roundstate::RoundState* found = nullptr;
    // The goal may list more shards than the answer has records, so the index is checked first.
    // Only a validated state of exactly the wanted round counts.
    if (static_cast<size_t>(i) < ans.infos.size())
      for (const auto& rs : ans.infos[static_cast<size_t>(i)].RoundStates)
        if (rs.Core.NextRound == check && ledger::world::IsValidatedRS(rs)) found = &rs;
    ledger::roundstate::RoundStatePtr held;
    if (!found) {
      // The local view fills the gap when the answer lacks the state. The round is compared again
      // because a state of another round would give a wrong leaf.
      held = wi.GetValidatedRoundState(i, check);
      if (!held || held->Core.NextRound != check) return false;
      found = held.get();
    }
    list[static_cast<size_t>(i)] = found->Core.AcctHash;
  }
  // The answer is accepted only if the reduced list equals the root in the goal, so one changed
  // account hash in any shard fails the whole answer.
  return types::ReduceDigestArray(list, true) == g.Core.RootHash;
}

// The local ledger as the rebuilding of the own shard's record reads it.
class wssRecoveryView final : public ledger::world::IShardRecoveryLedger {
 public:
  // Keeps only a reference, so the ledger must outlive the view. processShardsSyncAnswer makes the
  // view on the stack while it holds a LedgerPtr to the same ledger.
  explicit wssRecoveryView(ledger::Ledger& l) : l_(l) {}
  RoundNum GetLatestRSRound() override { return l_.GetLatestRSRound(); }
  std::vector<ledger::roundstate::RoundState> GetRoundStateList(RoundNum from, RoundNum to) override {
    std::vector<ledger::roundstate::RoundState> out;
    // Hands out copies of the states rather than the ledger's shared pointers, and leaves out null
    // entries so that the caller gets real states only.
    for (const ledger::roundstate::RoundStatePtr& rs : l_.roundStates.GetRoundStateList(from, nullptr, to, nullptr))
      if (rs) out.push_back(*rs);
    return out;
  }
  std::optional<ledger::roundstate::IncentiveInfo> GetIncentiveByHash(const Digest& hash) override {
    // The lookup gives a pointer into the epoch state. It is turned into a value here, with null
    // becoming an empty optional, so the caller holds no pointer into the ledger.
    const ledger::roundstate::IncentiveInfo* i = l_.epochs.GetEpochState().GetIncentiveInfoByHash(hash);
    if (!i) return std::nullopt;
    return *i;
  }
  std::optional<ledger::world::ShardPivotState> ConvertPivotStateAtRound(RoundNum round,
                                                                         const Digest& prevLink) override {
    // The ledger's pivot state has another type than the shard record wants. The conversion also
    // needs prevLink, which the caller supplies because it is not taken from the epoch state here.
    const ledger::account::PivotState* p = l_.epochs.GetEpochState().GetPivotStateAtRound(round);
    if (!p) return std::nullopt;
    return ToShardPivotState(*p, prevLink);
  }
  std::optional<ledger::roundstate::RoundState> GetChainRoundState(RoundNum round) override {
    ledger::roundstate::RoundStatePtr rs = l_.roundStates.GetRoundState(round);
    // Only a state of exactly the asked round passes; a neighbouring one would break the chain
    // being rebuilt.
    if (!rs || rs->Core.NextRound != round) return std::nullopt;
    return *rs;
  }

 private:
  ledger::Ledger& l_;
};

// Every shard holds at least 7 round states back from its latest, or back
// to round 1.
bool wssShardChainsDeep(WorldInfo& wi) {
  for (ShardNum i = 0; i < wi.GetTotalShardCount(); ++i) {
    // Filled from the latest round downwards, for example 50, 49, 48 and so on, up to seven
    // entries. A shard without a latest state leaves it empty, and isShardChainDeepEnough then
    // judges the empty list.
    std::vector<RoundNum> rounds;
    ledger::roundstate::RoundStatePtr rs = wi.GetLatestRoundState(i);
    while (rs && rounds.size() < 7) {
      rounds.push_back(rs->Core.NextRound);
      // The chain ends at a previous round of 0. A previous round that does not lie below the
      // current one also ends the walk, as following it could go round in circles.
      if (rs->Core.PrevNextRound == 0 || rs->Core.PrevNextRound >= rs->Core.NextRound) break;
      ledger::world::ShardInfo* si = wi.GetShardInfo(i);
      // The predecessor is read through the shard's own record and the shards storage. If either
      // the record or the state is absent, rs becomes null and the walk stops with the rounds
      // gathered so far.
      rs = si ? si->GetRoundState(rs->Core.PrevNextRound, wi.GetShardsStorage()) : nullptr;
      // Checks the state that was really returned, not just the round asked for, so that the
      // collected rounds keep falling strictly.
      if (rs && rs->Core.NextRound >= rounds.back()) break;
    }
    // One shard with too short a chain settles the result for the whole world.
    if (!isShardChainDeepEnough(rounds)) return false;
  }
  return true;
}

}  // namespace

// ====================================================================
// goals

WorldRoundStatePtr getLatestValidatedWorldRoundStateIncPolka(WorldContext& c) {
  // Picks the newer of the stored validated state and the polka state held by the consensus. The
  // polka state must be validated and strictly newer: with 120 stored and 121 in polka the latter
  // wins, while at 121 and 121 the stored one is kept.
  WorldInfo* wi = wssWorld(c);
  if (!wi) return nullptr;
  WorldRoundStatePtr v = wi->GetLatestValidatedWorldRoundState();
  WorldRoundStatePtr p = c.wcsc.polkaWRS();
  if (p && p->Core.IsValidated() && (!v || v->Core.NextRound < p->Core.NextRound)) return p;
  return v;
}

// The polka state may stand in for the stored one if it is at or above round and newer than what
// is stored. The result can therefore lie above the round asked for, and it need not be validated.
// A caller that needs the exact round has to compare NextRound, as onReceiveReqShardsSync does.
WorldRoundStatePtr getWorldRoundStateIncPolka(WorldContext& c, RoundNum round) {
  WorldInfo* wi = wssWorld(c);
  if (!wi) return nullptr;
  WorldRoundStatePtr w = wi->GetWorldRoundState(round);
  WorldRoundStatePtr p = c.wcsc.polkaWRS();
  if (p && p->Core.NextRound >= round && (!w || w->Core.NextRound < p->Core.NextRound)) return p;
  return w;
}

// Stricter than getWorldRoundStateIncPolka: the polka state is taken only if it is validated and
// of exactly this round. The stored state still wins when both have the same round.
WorldRoundStatePtr getValidatedWorldRoundStateIncPolka(WorldContext& c, RoundNum round) {
  WorldInfo* wi = wssWorld(c);
  if (!wi) return nullptr;
  WorldRoundStatePtr w = wi->GetValidatedWorldRoundState(round);
  WorldRoundStatePtr p = c.wcsc.polkaWRS();
  if (p && p->Core.NextRound == round && p->Core.IsValidated() && (!w || w->Core.NextRound < p->Core.NextRound))
    return p;
  return w;
}

// ====================================================================
// 352: shards

Error processShardsSyncAnswer(WorldContext& c, const WorldRoundStatePtr& g, msgReplyShardsSync& ans) {
  // Checks come first and writes after. The count, the split, the links and the root hash are all
  // tested on the answer alone or against the goal before the first RestoreShardRS changes the
  // world view.
  WorldInfo* wi = wssWorld(c);
  if (!wi || !g) return Error::Text("no goal VWRS");
  // Both the stated count and the number of records must fit the local shard count, since the code
  // below indexes infos by shard number without further checks.
  if (ans.shardCount != wi->GetTotalShardCount() || ans.infos.size() != static_cast<size_t>(ans.shardCount)) {
    c.print(wssLS, 1, "invalid shard count, traceTag(%x)", 0);
    return Error::Text("invalid shard count");
  }
  // Trims the records in place, which is why ans is not const. It comes before the split, link and
  // hash checks, so these judge exactly what is restored later.
  for (auto& info : ans.infos) trimShardRSSyncInfo(info);
  // With four differences in the goal and a shard count of 5, shard 4 is newer than the goal.
  // wssRootHashMatches goes over the four differences only and would not cover it, so the record
  // of shard 4 is instead checked as a split from its parent at the goal's AddShardRound.
  if (g->Core.RoundDiffs.GetCount() < ans.shardCount) {
    const ShardNum n = ans.shardCount - 1;
    const ShardNum p = ledger::world::GetParentShardOf(n);
    if (Error e = ans.infos[static_cast<size_t>(n)].IsSplitFrom(ans.infos[static_cast<size_t>(p)], g->Core.AddShardRound))
      return e;
  }
  // A broken link chain is reported as a critical sync error, unlike a wrong count or root hash,
  // which are only logged and returned.
  for (const auto& info : ans.infos)
    if (Error e = info.VerifyLinks(ans.round)) {
      onCriticalSyncError(c, network::protocol::SeShards, e);
      return e;
    }
  // Nothing is restored unless the records give the goal's root hash.
  if (!wssRootHashMatches(*wi, *g, ans)) {
    c.print(wssLS, 1, "failed for %v, traceTag(%x)", Error::Text("failed to verify world root hash"), 0);
    return Error::Text("failed to verify world root hash");
  }
  const ShardNum local = c.node->GetLocalShard();
  // Shared by both restores below, so states that come from the answer and states recovered from
  // the local ledger are announced to the node in the same way.
  auto onRS = [&c](ShardNum s, RoundNum r) { c.node->OnReceiveShardRSCallback(s, r); };
  for (ShardNum i = 0; i < ans.shardCount; ++i) {
    // An error here leaves the loop at once, with the shards before i already restored.
    if (Error e = wi->RestoreShardRS(i, ans.infos[static_cast<size_t>(i)], true, onRS)) {
      c.print(wssLS, 1, "failed for %v, traceTag(%x)", e, 0);
      return e;
    }
    // The own shard: what the local ledger holds beyond the record.
    LedgerPtr l = i == local ? c.node->GetLocalLedger() : nullptr;
    // Read after the restore above, so the recovery data is worked out against the record as the
    // answer has just left it.
    ledger::world::ShardInfo* si = wi->GetShardInfo(i);
    if (!l || !si) continue;
    wssRecoveryView view(*l);
    if (auto rec = ledger::world::MakeShardInfoRecoveryDataFromLedger(*si, view, wi->GetShardsStorage()))
      if (Error e = wi->RestoreShardRS(i, *rec, true, onRS)) {
        c.print(wssLS, 1, "failed recovery by %v, traceTag(%x)", e, 0);
        return e;
      }
  }
  // The shard's record in the world view is done by now; this part brings the round state chain of
  // the local ledger forward with the same states.
  if (local >= 0 && local < ans.shardCount) {
    const auto& states = ans.infos[static_cast<size_t>(local)].RoundStates;
    LedgerPtr l = c.node->GetLocalLedger();
    // The ledger must reach the round that the first received state links back to, or there would
    // be a gap. If that state names 90 as its previous round, a ledger at 90 or above takes the
    // list and one at 89 is left alone.
    if (l && !states.empty() && l->GetLatestRSRound() >= states.front().Core.PrevNextRound) {
      std::vector<RoundStatePtr> list;
      for (const auto& rs : states) list.push_back(std::make_shared<RoundState>(rs));
      // The consensus lock moves only if at least one state was really added, and then up to the
      // ledger's latest validated round.
      if (c.node->RestoreRSChain(*l, list) > 0) l->roundStates.ProceedConsensusLock(l->GetLatestValidatedRound());
    }
  }
  // The restored view must now hold what the goal needs; otherwise the
  // element runs again.
  Error finalErr;
  // The first root hash check looked at the answer; this one asks the world view itself. The pivot
  // states and the depth of the chains are tested only after the hash fits, so finalErr names the
  // first condition that failed.
  if (!wi->VerifyWorldRootHash(g->Core.NextRound, g->Core.RoundDiffs, g->Core.RootHash))
    finalErr = Error::Text("failed to verify world root hash");
  else if (wi->ShouldSyncShardPivotState(g->Core.NextRound))
    finalErr = Error::Text("not enough shard pivot states");
  else if (!wssShardChainsDeep(*wi))
    finalErr = Error::Text("not enough shard round states");
  // What was restored stays in place. The error is reported and the shards element is started
  // anew, so the next run works from this state.
  if (finalErr) {
    onCriticalSyncError(c, network::protocol::SeShards, finalErr);
    c.node->StartSync(network::protocol::SeShards);
    return finalErr;
  }
  return {};
}

// Builds one record per shard, from a bottom round chosen for that shard up to the round of the
// local world view. The caller has to verify the view against wIn first; nothing here checks the
// root hash.
Result<msgReplyShardsSync> makeShardsSyncAnswer(WorldContext& c, const WorldRoundStatePtr& wIn, ShardNum shardCount) {
  WorldInfo* wi = wssWorld(c);
  if (!wi || !wIn) return Error::Text("no wrs");
  WorldRoundStatePtr w = wIn;
  // Goes back at most two world round states, so that the records also reach below the goal.
  // Starting at 100 with 99 and 98 stored, w ends at 98, and its differences set the bottom
  // rounds. A missing or not older predecessor ends the walk early, and the last good state is
  // used.
  for (int i = 0; i < 2 && w->Core.PrevNextRound != 0; ++i) {
    WorldRoundStatePtr p = wi->GetWorldRoundState(w->Core.PrevNextRound);
    if (!p || p->Core.NextRound >= w->Core.NextRound) break;
    w = p;
  }
  // The upper end is the round of the local view, which may be later than the round the requester
  // named. It travels as a.round because the requester checks the links of the records against it.
  const RoundNum r = wi->GetRound();
  msgReplyShardsSync a;
  a.tag.v = static_cast<uint16_t>(c.GetTag());
  a.round = r;
  // The requester's own count is sent back, not the local one, as processShardsSyncAnswer refuses
  // a count that differs from its own.
  a.shardCount = shardCount;
  for (ShardNum k = 0; k < shardCount; ++k) {
    ledger::world::ShardInfo* s = wi->GetShardInfo(k);
    if (!s) return Error::Text("invalid shard count");
    // Stays empty for a shard that w does not list yet, such as one added by a later split.
    // shardSyncBottomRound then gets no difference for it.
    std::optional<uint16_t> diff;
    if (k < w->Core.RoundDiffs.GetCount()) diff = static_cast<uint16_t>(w->Core.RoundDiffs.GetDiff(k));
    const RoundNum b = shardSyncBottomRound(w->Core.NextRound, diff, s->SearchPrevRSRound(9));
    // A bottom one above r still passes: with r = 100, 101 is taken and 102 refused. The
    // comparison is unsigned, so a value below zero would turn into a huge one and be refused as
    // well.
    if (static_cast<uint64_t>(b) > static_cast<uint64_t>(r) + 1) {
      c.print(wssLS, 1, "round or checkRound might be invalid, traceTag(%x)\n", 0);
      return Error::Text("round or checkRound might be invalid");
    }
    ledger::world::ShardRSSyncInfo info;
    // The upper round goes in first, then the bottom round.
    info.GetShardRSSyncInfo(*s, r, b, wi->GetShardsStorage());
    a.infos.push_back(std::move(info));
  }
  return a;
}

Error RequestShardsSync(WorldContext& c, SyncConnHolder& h, FnWorldSyncDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  if (!wi || !net) return Error::Text("no world info");
  // The goal is fixed here and captured by the answer handler. The answer is thus judged against
  // the state that was asked for, even if a newer one has appeared meanwhile.
  WorldRoundStatePtr g = getLatestValidatedWorldRoundStateIncPolka(c);
  if (!g) {
    c.print(wssLS, 5, "sending RequestShardsSync failed, no goal VWRS, traceTag(%x)\n", c.GetTag());
    return Error::Text("no goal VWRS");
  }
  // The goal knows more shards than the local view, so records for the present count could not
  // satisfy it. The count is synced first, and expire is called because no answer will come from
  // this run; the caller sees no error.
  if (wi->GetTotalShardCount() < g->Core.RoundDiffs.GetCount()) {
    c.node->SyncDueToShardCountMismatch();
    if (expire) (void)expire();
    return {};
  }
  // No request is sent if the view already gives the goal's root and no pivot state is wanted up
  // to the highest possible round. A split that is due is still made, and done is called directly,
  // before this function returns.
  if (wi->VerifyWorldRootHash(g->Core.NextRound, g->Core.RoundDiffs, g->Core.RootHash) &&
      !wi->ShouldSyncShardPivotState(std::numeric_limits<RoundNum>::max())) {
    c.checkAndSplitShardImmediately(wi->GetRound());
    if (done) done();
    return {};
  }
  msgRequestShardsSync q;
  q.tag.v = static_cast<uint16_t>(c.GetTag());
  q.senderVKey = c.node->GetHostValidatePublicKey();
  q.round = g->Core.NextRound;
  // The local count, which may be above the number of shards in the goal when a split came after
  // it.
  q.shardCount = wi->GetTotalShardCount();
  c.print(wssLS, 5, "sending RequestShardsSync, senderVKey:%.2x, round:%d, shardCount:%d, traceTag(%x)\n", q.senderVKey,
          q.round, q.shardCount, 0);
  // The callbacks run later and hold only a weak token, not the context. WithWorldContext gets to
  // the context through it, so a pending request does not keep the context alive.
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return h.SendSyncRequest_SelectFirstN(
      1, net, nullptr, c.node->GetHostValidateSecretKey(), MSG_SYNC_SHARDS, true, &q, nullptr,
      [token, q, g, done](ByteView reply, network::WaitEvent) -> Error {
        // Set inside the inner lambda and returned outside it, because the return value of the
        // inner lambda does not reach the network layer by itself.
        Error result;
        WithWorldContext(token, "RequestShardsSync", [&](WorldContext& cc) {
          auto ans = wssDecode<msgReplyShardsSync>(reply);
          if (!ans.ok()) {
            cc.print(wssLS, 1, "failed for %v\n", ans.error());
            return result = ans.error();
          }
          cc.print(wssLS, 5, "received RequestShardsSync, senderVKey:%.2x, round:%d, shardCount:%d, traceTag(%x)\n",
                   q.senderVKey, ans->round, ans->shardCount, 0);
          // Everything below runs only after a full success. The split, the pending contract tasks
          // and the unconfirmed shard transactions all rely on the restored view, and the caches
          // are cleared so that they do not keep entries from before the restore.
          if ((result = processShardsSyncAnswer(cc, g, *ans))) return result;
          if (done) done();
          if (WorldInfo* w = wssWorld(cc)) cc.checkAndSplitShardImmediately(w->GetRound());
          cc.node->ProcessPendingContractTasks();
          cc.node->ProcessUnconfirmedShardRefTxList();
          if (commonproc::CommonCache* cache = cc.node->GetCommonCache()) cache->ClearWorldCache();
          if (LedgerPtr l = cc.node->GetLocalLedger()) l->epochs.ClearSetUseSplitTableOfPivotState();
          return result;
        });
        return result;
      },
      [token, expire](int step, int ansCount, int, network::WaitEvent) {
        // expire is meant for a step without a single answer. An answer that came but was refused
        // is not reported through it.
        if (ansCount > 0) return;
        WithWorldContext(token, "RequestShardsSync", [&](WorldContext& cc) {
          cc.print(wssLS, 5, "no reply for RequestShardsSync, step:%d, ansCount:%d, traceTag(%x)\n", step, ansCount, 0);
          if (expire) (void)expire();
          return true;
        });
      });
}

Error onReceiveReqShardsSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer, ByteView data) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  // Refusals before the reply starts go through skipReply with the request's key. An error is
  // passed along only if the request could not be read; simply being unable to help gives an empty
  // one.
  if (!wi || !net) return c.skipReply(key, {});
  msgRequestShardsSync q;
  types::BytesReader r(data);
  auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, q);
  if (err) {
    c.print(wssLS, 1, "failed for %v\n", err);
    return c.skipReply(key, err);
  }
  c.print(wssLS, 5, "onReceiveReqShardsSync, senderVKey:%.2x, round:%d, shardCount:%d, traceTag(%x)\n", q.senderVKey,
          q.round, q.shardCount, 0);
  if (c.node->IsBlockedSyncReply(network::protocol::SeShards)) return c.skipReply(key, {});
  // A node behind the asked round cannot have the records, so it stays out.
  if (wi->GetRound() < q.round) {
    c.print(wssLS, 9, "failed to answer RequestShardsSync, round mismatch, round:%d, traceTag(%x)\n", wi->GetRound(), 0);
    return c.skipReply(key, {});
  }
  WorldRoundStatePtr w = getWorldRoundStateIncPolka(c, q.round);
  // The lookup may return a later polka state, hence the exact comparison. Answering for another
  // round would give the requester records that miss its root hash.
  if (!w || w->Core.NextRound != q.round) {
    c.print(wssLS, 9, "failed to answer RequestShardsSync, no wrs exists, traceTag(%x)\n", 0);
    return c.skipReply(key, {});
  }
  // makeShardsSyncAnswer loops over this number, which comes from the peer, so it has to lie
  // between 0 and the local shard count.
  if (q.shardCount < 0 || wi->GetTotalShardCount() < q.shardCount) return c.skipReply(key, {});
  // The node answers only if its own records give the root of w. The test against the proposed
  // state just adds a log line; the request is skipped either way.
  if (!wi->VerifyWorldRootHash(q.round, w->Core.RoundDiffs, w->Core.RootHash)) {
    if (isMatchingToProposedWRS(c, q.round, &w->Core.RoundDiffs, &w->Core.RootHash, nullptr))
      c.print(wssLS, 1, "unable to reply to my own proposed WRS hash, traceTag(%x)\n", 0);
    c.print(wssLS, 9, "failed to answer RequestShardsSync, not matching shard rs info, traceTag(%x)\n", 0);
    return c.skipReply(key, {});
  }
  // A view that still lacks pivot states itself would hand on incomplete records.
  if (wi->ShouldSyncShardPivotState(q.round)) {
    c.print(wssLS, 9, "failed to answer RequestShardsSync, should sync shard pivot state, traceTag(%x)\n", 0);
    return c.skipReply(key, {});
  }
  c.print(wssLS, 5, "onReceiveReqShardsSync, senderVKey:%.2x, round:%d, shardCount:%d > check passed, traceTag(%x)\n",
          q.senderVKey, q.round, q.shardCount, 0);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return network::protocol::ReplySyncRequest(
      net, peer, nullptr, reqData, c.node->GetHostValidatePublicKey(), q.senderVKey, key,
      [token, q, w](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        // Returned unchanged if the lambda below does not run; each path inside it overwrites the
        // value.
        Error result = Error::Text("world context is gone");
        WithWorldContext(token, "onReceiveReqShardsSync", [&](WorldContext& cc) {
          WorldInfo* wv = wssWorld(cc);
          // The same two checks as before the reply, because the reply callback runs later and the
          // world view may have moved on since. At this stage a failure is sent to the peer as an
          // error response instead of being skipped.
          if (!wv->VerifyWorldRootHash(q.round, w->Core.RoundDiffs, w->Core.RootHash)) {
            Error e = Error::Text("failed to answer RequestShardsSync, not matching shard rs info");
            (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
            return result = e;
          }
          if (wv->ShouldSyncShardPivotState(q.round)) {
            Error e = Error::Text("invalid pivot states");
            (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
            return result = e;
          }
          auto a = makeShardsSyncAnswer(cc, w, q.shardCount);
          if (!a.ok()) {
            (void)resp->SendResponse(a.error(), nullptr, nullptr, nullptr);
            return result = a.error();
          }
          cc.print(wssLS, 5, "onReceiveReqShardsSync, senderVKey:%.2x, round:%d, shardCount:%d > answer, traceTag(%x)\n",
                   q.senderVKey, a->round, q.shardCount, 0);
          return result = resp->SendResponse({}, &*a, nullptr, nullptr);
        });
        return result;
      });
}

// ====================================================================
// 355: world global info

Error processWorldGlobalInfoAnswer(WorldContext& c, const WorldRoundStatePtr& g, const msgRequestWorldGlobalInfoSync& req,
                                   const msgReplyWorldGlobalInfoSync& ans) {
  // The snapshot is checked as received, before it touches the local global info. Its round must
  // be the requested one, and its hash, taken with the goal's round differences, must equal the
  // hash sent in the request.
  WorldInfo* wi = wssWorld(c);
  if (!wi || !g || !ans.snapshot) return Error::Text("no goal VWRS");
  if (ans.snapshot->round != req.round || ans.snapshot->CalculateHash(&g->Core.RoundDiffs) != req.hash) {
    Error e = Error::Text("invalid data");
    onCriticalSyncError(c, network::protocol::SeWorldGlobalInfo, e);
    return e;
  }
  if (Error e = wi->GetGlobalInfo().ApplySnapshot(*ans.snapshot)) {
    c.print(wssLS, 1, "failed for %v\n", e);
    return e;
  }
  if (wi->GetGlobalInfo().CalculateHash(req.round, &g->Core.RoundDiffs) != req.hash)
    onCriticalSyncError(c, network::protocol::SeWorldGlobalInfo, Error::Text("hash mismatched"));
  return {};
}

Error RequestWorldGlobalInfoSync(WorldContext& c, SyncConnHolder& h, FnWorldSyncDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  if (!wi || !net) return Error::Text("no world info");
  WorldRoundStatePtr g = getLatestValidatedWorldRoundStateIncPolka(c);
  if (!g) {
    c.print(wssLS, 5, "sending RequestWorldGlobalInfoSync failed, no goal VWRS, traceTag(%x)\n", c.GetTag());
    return Error::Text("no goal VWRS");
  }
  // The local info already has the hash the goal wants, so done is called at once and nothing is
  // sent.
  if (wi->GetGlobalInfo().CalculateHash(g->Core.NextRound, &g->Core.RoundDiffs) == g->Core.GlobalInfoHash) {
    if (done) done();
    return {};
  }
  msgRequestWorldGlobalInfoSync q;
  q.tag.v = static_cast<uint16_t>(c.GetTag());
  q.senderVKey = c.node->GetHostValidatePublicKey();
  q.round = g->Core.NextRound;
  // The hash serves twice: the peer uses it to see whether its snapshot fits, and
  // processWorldGlobalInfoAnswer uses the captured copy to check what comes back.
  q.hash = g->Core.GlobalInfoHash;
  c.print(wssLS, 5, "sending RequestWorldGlobalInfoSync, senderVKey:%.2x, Round:%d, evicted node hash:%.2x, traceTag(%x)\n",
          q.senderVKey, q.round, q.hash, 0);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return h.SendSyncRequest_SelectFirstN(
      1, net, nullptr, c.node->GetHostValidateSecretKey(), MSG_SYNC_WORLD_GLOBAL_INFO, true, &q, nullptr,
      [token, q, g, done](ByteView reply, network::WaitEvent) -> Error {
        Error result;
        WithWorldContext(token, "RequestWorldGlobalInfoSync", [&](WorldContext& cc) {
          cc.print(wssLS, 5, "received RequestWorldGlobalInfoSync, senderVKey:%.2x, Round:%d, evicted node hash:%.2x\n",
                   q.senderVKey, q.round, q.hash);
          auto ans = wssDecode<msgReplyWorldGlobalInfoSync>(reply);
          if (!ans.ok()) {
            cc.print(wssLS, 1, "failed for %v\n", ans.error());
            return result = ans.error();
          }
          // done runs only if the snapshot was accepted and applied; otherwise the error goes back
          // to the sync request.
          if ((result = processWorldGlobalInfoAnswer(cc, g, q, *ans))) return result;
          if (done) done();
          return result;
        });
        return result;
      },
      [token, expire](int step, int ansCount, int, network::WaitEvent) {
        if (ansCount > 0) return;
        WithWorldContext(token, "RequestWorldGlobalInfoSync", [&](WorldContext& cc) {
          cc.print(wssLS, 5, "no reply for RequestWorldGlobalInfoSync, step:%d, ansCount:%d\n", step, ansCount);
          if (expire) (void)expire();
          return true;
        });
      });
}

Error onReceiveReqWorldGlobalInfoSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                                      ByteView data) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  if (!wi || !net) return c.skipReply(key, {});
  msgRequestWorldGlobalInfoSync q;
  types::BytesReader r(data);
  auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, q);
  if (err) {
    c.print(wssLS, 1, "failed for %v\n", err);
    return c.skipReply(key, err);
  }
  c.print(wssLS, 5, "onReceiveReqWorldGlobalInfoSync, senderVKey:%.2x, round:%d, evicted node hash:%.2x\n",
          q.senderVKey, q.round, q.hash);
  if (c.node->IsBlockedSyncReply(network::protocol::SeWorldGlobalInfo) || wi->GetRound() < q.round)
    return c.skipReply(key, {});
  // Only a validated state of exactly this round will do here, as its round differences enter the
  // hash of the snapshot.
  WorldRoundStatePtr w = getValidatedWorldRoundStateIncPolka(c, q.round);
  if (!w || w->Core.NextRound != q.round) return c.skipReply(key, {});
  // The shared pointer is captured by the reply callback, so the snapshot that is sent is the one
  // whose hash was compared here, even if the global info has changed by then.
  std::shared_ptr<ledger::world::WorldGlobalInfoSnapshot> snap = wi->GetGlobalInfo().GetSnapshot(q.round);
  if (!snap || snap->CalculateHash(&w->Core.RoundDiffs) != q.hash) {
    if (isMatchingToProposedWRS(c, q.round, &w->Core.RoundDiffs, nullptr, &q.hash))
      c.print(wssLS, 1, "unable to reply to my own proposed WRS hash.\n");
    c.print(wssLS, 9, "failed to answer RequestWorldGlobalInfoSync, invalid wrs evicted hash\n");
    return c.skipReply(key, {});
  }
  c.print(wssLS, 5, "onReceiveReqWorldGlobalInfoSync, senderVKey:%.2x, round:%d, evicted node hash:%.2x > check passed\n",
          q.senderVKey, q.round, q.hash);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return network::protocol::ReplySyncRequest(
      net, peer, nullptr, reqData, c.node->GetHostValidatePublicKey(), q.senderVKey, key,
      [token, q, snap](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        msgReplyWorldGlobalInfoSync a;
        // The context is needed for the tag alone. If it is no longer there, the answer still goes
        // out with the captured snapshot.
        WithWorldContext(token, "onReceiveReqWorldGlobalInfoSync", [&](WorldContext& cc) {
          a.tag.v = static_cast<uint16_t>(cc.GetTag());
          return true;
        });
        a.snapshot = snap;
        return resp->SendResponse({}, &a, nullptr, nullptr);
      });
}

// ====================================================================
// 356: one shard's round states

Error processShardRSSyncAnswer(WorldContext& c, const msgRequestShardRSSync& req, const msgReplyShardRSSync& ans) {
  // Checks the links inside the chain first and then both of its ends against the request. A chain
  // that is sound in itself but belongs to another branch fails at one of the ends, and nothing is
  // restored.
  WorldInfo* wi = wssWorld(c);
  if (!wi) return Error::Text("no world info");
  if (Error e = ans.info.VerifyLinks(req.toRound)) return e;
  const auto& states = ans.info.RoundStates;
  // The chain must end at the state asked for and start at the held one.
  if (states.empty() || states.back().Core.NextRound != req.toRound || states.back().CalculateLinkHash() != req.toHash)
    return Error::Text("toHash mismatched");
  // The first state is compared by its backward link, not by its own round. If fromRound is 47,
  // the first state may be that of round 50, as long as it names 47 and the matching hash as its
  // predecessor.
  if (states.front().Core.PrevNextRound != req.fromRound || states.front().Core.PrevLink != req.fromHash)
    return Error::Text("fromHash mismatched");
  return wi->RestoreShardRS(req.shard, ans.info, false,
                            [&c](ShardNum s, RoundNum r) { c.node->OnReceiveShardRSCallback(s, r); });
}

Error RequestShardRSSync(WorldContext& c, std::shared_ptr<SyncConnHolder> h, ShardNum shard, RoundNum toRound,
                         const Digest& toHash, FnWorldSyncDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  if (!wi || !net || !h) return Error::Text("no world info");
  msgRequestShardRSSync q;
  q.tag.v = static_cast<uint16_t>(c.GetTag());
  q.senderVKey = c.node->GetHostValidatePublicKey();
  q.shard = shard;
  // Asks from the predecessor of the latest held state, not from that state. If the latest is 50
  // with 47 before it, the request starts at 47, so round 50 is sent again and a differing version
  // of it can be replaced. Without a held state the from fields keep their defaults.
  if (ledger::roundstate::RoundStatePtr l = wi->GetLatestRoundState(shard)) {
    q.fromRound = l->Core.PrevNextRound;
    q.fromHash = l->Core.PrevLink;
  }
  q.toRound = toRound;
  q.toHash = toHash;
  c.print(wssLS, 5, "sending RequestShardRSSync, senderVKey:%.2x, round:%d, hash:%.2x, traceTag(%x)\n", q.senderVKey,
          q.fromRound, q.fromHash, 0);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return h->SendSyncRequest_SelectFirstN(
      1, net, nullptr, c.node->GetHostValidateSecretKey(), MSG_SYNC_SHARD_RS, true, &q, nullptr,
      [token, q, h, done](ByteView reply, network::WaitEvent) -> Error {
        Error result;
        WithWorldContext(token, "RequestShardRSSync", [&](WorldContext& cc) {
          cc.print(wssLS, 5, "received RequestShardRSSync, senderVKey:%.2x, round:%d, hash:%.2x\n", q.senderVKey,
                   q.fromRound, q.fromHash);
          auto ans = wssDecode<msgReplyShardRSSync>(reply);
          // A decoding error and a refused chain share the same exit, so done is reached only
          // after the states were restored.
          if (ans.ok()) result = processShardRSSyncAnswer(cc, q, *ans);
          else result = ans.error();
          if (result) {
            cc.print(wssLS, 1, "failed for %v\n", result);
            return result;
          }
          if (done) done();
          return result;
        });
        return result;
      },
      [token, h, expire](int step, int ansCount, int, network::WaitEvent) {
        if (ansCount > 0) return;
        WithWorldContext(token, "RequestShardRSSync", [&](WorldContext& cc) {
          cc.print(wssLS, 5, "no reply for RequestShardRSSync, step:%d, ansCount:%d, traceTag(%x)\n", step, ansCount, 0);
          if (expire) (void)expire();
          return true;
        });
      });
}

// Shortcut for callers without a connection holder of their own. There is no expire callback, so a
// request without an answer is only logged.
Error WorldContext::RequestShardRSSync(ShardNum shard, RoundNum round, const Digest& hash, std::function<void()> done) {
  return worldproc::RequestShardRSSync(*this, std::make_shared<SyncConnHolder>(), shard, round, hash, std::move(done),
                                       nullptr);
}

Error onReceiveRequestShardRSSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                                  ByteView data) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  if (!wi || !net) return c.skipReply(key, {});
  msgRequestShardRSSync q;
  types::BytesReader r(data);
  auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, q);
  if (err) {
    c.print(wssLS, 1, "failed for %v\n", err);
    return c.skipReply(key, err);
  }
  c.print(wssLS, 5, "onReceiveRequestShardRSSync, senderVKey:%.2x, round:%d, hash:%.2x\n", q.senderVKey, q.fromRound,
          q.fromHash);
  // The shard number comes from the peer; an unknown shard gives null and the request is skipped,
  // as it is when the shard's pivot state is not valid at the current round.
  ledger::world::ShardInfo* si = wi->GetShardInfo(q.shard);
  if (!si || !si->CheckPivotStateValid(wi->GetRound(), wi->GetShardsStorage())) return c.skipReply(key, {});
  ledger::roundstate::RoundStatePtr from = si->GetRoundState(q.fromRound, wi->GetShardsStorage());
  ledger::roundstate::RoundStatePtr to = si->GetRoundState(q.toRound, wi->GetShardsStorage());
  // Both ends must be held with exactly the asked round and link hash, and the range must go
  // upwards. These are the ends that processShardRSSyncAnswer checks on the other side, so a node
  // on another branch does not answer.
  if (!from || from->Core.NextRound != q.fromRound || from->CalculateLinkHash() != q.fromHash || !to ||
      to->Core.NextRound != q.toRound || to->CalculateLinkHash() != q.toHash || q.toRound <= q.fromRound)
    return c.skipReply(key, {});
  c.print(wssLS, 5, "onReceiveRequestShardRSSync, senderVKey:%.2x, round:%d, hash:%.2x > check passed\n", q.senderVKey,
          q.fromRound, q.fromHash);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return network::protocol::ReplySyncRequest(
      net, peer, nullptr, reqData, c.node->GetHostValidatePublicKey(), q.senderVKey, key,
      [token, q](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        msgReplyShardRSSync a;
        bool ok = false;
        WithWorldContext(token, "onReceiveRequestShardRSSync", [&](WorldContext& cc) {
          // The shard is looked up again by number, since the pointer from the check above is not
          // carried into a callback that runs later.
          WorldInfo* w = wssWorld(cc);
          ledger::world::ShardInfo* s = w ? w->GetShardInfo(q.shard) : nullptr;
          if (!s) return ok;
          a.tag.v = static_cast<uint16_t>(cc.GetTag());
          a.info.GetShardRSSyncInfo(*s, q.toRound, q.fromRound, w->GetShardsStorage());
          return ok = true;
        });
        // If the context or the shard is gone, the reply is still completed, with neither an error
        // nor a message.
        if (!ok) return resp->SendResponse({}, nullptr, nullptr, nullptr);
        return resp->SendResponse({}, &a, nullptr, nullptr);
      });
}

// ====================================================================
// 357: a peer of the working shard

// The answer of a shard's node to a working-shard peer request: the whole
// record is read and checked before the prober sees it.
Error applyWorkingShardPeer(WorldContext& c, ShardNum shard, ByteView payload) {
  msgReplyWorkingShardPeer a;
  types::BytesReader r(payload);
  Error e = a.Unmarshal(r);
  // A record followed by extra bytes is refused even if it reads well. checkWorkingShardPeer runs
  // only when the reading and the length were both fine, so e keeps the first error.
  if (!e && r.Len() != 0) e = Error::Text("trailing bytes after peer record");
  if (!e) e = checkWorkingShardPeer(a, shard);
  if (e) {
    c.print(wssLS, 1, "failed for %v\n", e);
    return e;
  }
  network::NetFacade* net = wssNet(c);
  // Without a network or a prober the checked record is dropped and the call still succeeds. The
  // record is moved out, so a must not be used afterwards.
  if (network::IProber* pr = net ? net->GetProber() : nullptr) (void)pr->Update(std::move(a.info));
  return {};
}

Error RequestWorkingShardPeer(WorldContext& c, ShardNum shard) {
  network::NetFacade* net = wssNet(c);
  if (!net) return Error::Text("no network");
  msgRequestWorkingShardPeer q;
  // The sender goes along because the receiving node uses it to decide whether it should be the
  // one to answer.
  if (auto host = c.node->GetHost()) q.sender = *host;
  q.shard = shard;
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return net->SendQueryToShard(
      shard, MSG_REQUEST_WORKING_SHARD_PEER, &q,
      [token, shard](const network::ReplyKey&, const network::PeerRef&, ByteView payload, network::WaitEvent) -> Error {
        Error result;
        WithWorldContext(token, "RequestWorkingShardPeer", [&](WorldContext& cc) {
          result = applyWorkingShardPeer(cc, shard, payload);
          return true;
        });
        return result;
      },
      nullptr);
}

Error onReceiveWorkingShardPeer(WorldContext& c, const network::ReplyKey& key, const network::PeerRef&, ByteView data) {
  auto q = wssDecode<msgRequestWorkingShardPeer>(data);
  if (!q.ok()) {
    c.print(wssLS, 1, "failed for %v\n", q.error());
    return c.skipReply(key, q.error());
  }
  network::NetFacade* net = wssNet(c);
  // Only nodes of the wanted shard answer, as they describe themselves.
  if (!net || c.node->GetLocalShard() != q->shard) return c.skipReply(key, {});
  // Within the shard, a node answers only if it is selected for the sender's bytes, so a query to
  // the shard does not draw an answer from each node that is not selected.
  if (!net->IsSelectedForTask(ByteView(q->sender.data(), q->sender.size()), 16, false)) return c.skipReply(key, {});
  network::IProber* pr = net->GetProber();
  if (!pr) return c.skipReply(key, {});
  msgReplyWorkingShardPeer a;
  // The answer is the node's own peer record as its prober holds it.
  a.info = pr->Self();
  return net->SendAnswer(key, &a);
}

// ====================================================================
// 358: genesis info of shard 0

Error applyGenesis0Info(WorldContext& c, const msgReplyGenesis0Info& d) {
  WorldInfo* wi = wssWorld(c);
  if (!wi) return Error::Text("no world info");
  // Checked against the genesis address known so far, before any of it is replaced.
  if (Error e = checkGenesis0Info(d, worldSyncAnchor{wi->GetGenesisAddr()})) return e;
  wi->SetGenesisAddr(d.genesisAddr);
  (void)wi->storeGenesisAddress();
  int64_t bias = 0;
  // The bias is the received start time minus the one held so far: 1300 received with 1000 held
  // gives 300. It has to be worked out before SetZerothRoundStartTime replaces the held value, or
  // it would always be 0. The builtin returns true if the difference does not fit into 64 bits.
  if (__builtin_sub_overflow(d.round0StartTime, wi->GetZerothRoundStartTime(), &bias)) return Error::Text("invalid round0 start time");
  c.roundStartTimeBias = TimeDuration{bias};
  wi->SetZerothRoundStartTime(d.round0StartTime);
  // In round 1 the running start time still follows directly from the start of round 0, one round
  // length later. In other rounds roundStartTime is left alone here, and only the bias records the
  // shift.
  if (wi->GetRound() == 1) c.roundStartTime = d.round0StartTime + WorldSyncRoundNanos;
  return {};
}

Error RequestGenesis0Info(WorldContext& c) {
  network::NetFacade* net = wssNet(c);
  // Only a node that started as genesis outside shard 0 has something to ask. For the others this
  // is a success without a request, not an error.
  if (!net || !c.StartedAsGenesis || c.node->GetLocalShard() == 0) return {};
  msgRequestGenesis0Info q;
  q.tag.v = static_cast<uint16_t>(c.GetTag());
  q.reqTime = net->GetLocalTime();
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return net->SendQueryToShard(
      0, MSG_REQUEST_GENESIS0_INFO, &q,
      [token](const network::ReplyKey&, const network::PeerRef&, ByteView payload, network::WaitEvent) -> Error {
        auto a = wssDecode<msgReplyGenesis0Info>(payload);
        if (!a.ok()) return a.error();
        Error result;
        WithWorldContext(token, "RequestGenesis0Info", [&](WorldContext& cc) {
          // The assignment inside the condition keeps the error for the outer return while logging
          // it here.
          if ((result = applyGenesis0Info(cc, *a))) cc.print(wssLS, 1, "failed for %v\n", result);
          return result;
        });
        return result;
      },
      nullptr);
}

Error onReceiveRequestGenesis0Info(WorldContext& c, const network::ReplyKey& key, const network::PeerRef&,
                                   ByteView data) {
  WorldInfo* wi = wssWorld(c);
  network::NetFacade* net = wssNet(c);
  // The mirror of the condition in RequestGenesis0Info: a node answers only if it started as
  // genesis and belongs to shard 0.
  if (!wi || !net || !c.StartedAsGenesis || c.node->GetLocalShard() != 0) return c.skipReply(key, {});
  auto q = wssDecode<msgRequestGenesis0Info>(data);
  if (!q.ok()) {
    c.print(wssLS, 1, "failed for %v\n", q.error());
    return c.skipReply(key, q.error());
  }
  auto host = c.node->GetHost();
  if (!host) return c.skipReply(key, {});
  msgReplyGenesis0Info a;
  // The node gives its own host address as the genesis address, together with the round 0 start
  // time it holds. Without a host address it skips the request above.
  a.genesisAddr = *host;
  a.round0StartTime = wi->GetZerothRoundStartTime();
  return net->SendAnswer(key, &a);
}

}  // namespace qc::node::worldproc
