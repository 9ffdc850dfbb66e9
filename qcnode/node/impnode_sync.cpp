// The sync contexts' environment over the internal node, the sync
// statistics and the hang check.
#include "node/impnode_sync.h"

#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "network/netfacade.h"
#include "network/tcpdownload/client.h"
#include "network/tcpdownload/server.h"
#include "node/localproc/localproc.h"
#include "node/localproc/sync/localsync_ledgerview.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "node/state/nodecallbacks.h"
#include "node/txprocess/subscribe/subscribectx.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldsync.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace {

namespace nsnclog = util::clog;

}  // namespace

// ---- statistics and hang check ----

std::string SyncStatistics::Add(types::TimeDuration elapsed) {
  // The newest duration goes in at the back and the oldest falls off the front, so the window
  // holds at most the ten latest syncs. With 10 entries stored, the eleventh push drops the first.
  syncElapsedAvgLatests.push_back(elapsed);
  while (syncElapsedAvgLatests.size() > 10) syncElapsedAvgLatests.pop_front();
  // Running mean over the whole lifetime without keeping the samples: the old mean is weighted by
  // the old count and the new value is added. With a mean of 2 s over 3 syncs and a new one of 6
  // s, this gives (2*3 + 6) / 4 = 3 s. syncCountTotal must still be the count before this sync, so
  // the increment has to stay below.
  const int64_t total = (syncElapsedAvgTotal.ns * static_cast<int64_t>(syncCountTotal) + elapsed.ns) /
                        (static_cast<int64_t>(syncCountTotal) + 1);
  // Integer division cuts the mean down to whole milliseconds, so 1'234'567'890 ns is stored as
  // 1'234'000'000 ns. The shortened value is also the input of the next call's mean.
  syncElapsedAvgTotal = types::TimeDuration(total / 1'000'000 * 1'000'000);
  ++syncCountTotal;
  ++debugCountResync;
  debugLatestElapsedResync = elapsed;
  // The window average is recomputed on each call and already includes the current sync. Because
  // of the push above, the window has at least one entry and the division below cannot be by zero.
  int64_t sum = 0;
  for (const types::TimeDuration& d : syncElapsedAvgLatests) sum += d.ns;
  const types::TimeDuration avgLatest(sum / static_cast<int64_t>(syncElapsedAvgLatests.size()));
  // Zero in the max and min fields means that nothing has been recorded yet. Without that test the
  // minimum would stay at its initial zero, since no positive duration is below it.
  if (syncElapsedMax.ns == 0 || syncElapsedMax < elapsed) syncElapsedMax = elapsed;
  if (syncElapsedMin.ns == 0 || syncElapsedMin > elapsed) syncElapsedMin = elapsed;
  // The printed total count and averages already include this sync. The line is returned rather
  // than logged, which leaves the choice of printing to the caller.
  return util::strfmt::Sprintf("current sync took %v, latest %d avg: %v, total(%d) avg: %v, min: %v, max: %v\n",
                               elapsed, syncElapsedAvgLatests.size(), avgLatest, syncCountTotal, syncElapsedAvgTotal,
                               syncElapsedMin, syncElapsedMax);
}

// Pure decision function: state and times come in as arguments, so it needs neither a node nor a
// clock. DebugIsSyncHanging gathers the live values for it.
bool IsSyncHanging(int8_t nodeState, types::LocalTime now, types::LocalTime syncStartTime,
                   types::LocalTime lastProgress) {
  // Outside a sync or resync the start and progress times may be left from an earlier run, so they
  // are not looked at.
  if (nodeState != state::NODE_STATE_IN_SYNC && nodeState != state::NODE_STATE_IN_RESYNC) return false;
  // The waiting time counts from the later of the two moments. With a start at 100 and progress
  // last seen at 40, which belongs to an earlier sync, counting begins at 100; with progress at
  // 130 it begins at 130. A progress of 0, meaning none is known, falls back to the start in the
  // same way.
  const types::LocalTime from = lastProgress > syncStartTime ? lastProgress : syncStartTime;
  // The limit is inclusive: exactly SYNC_HANG_NS after the reference time already counts as
  // hanging.
  return now >= from + SYNC_HANG_NS;
}

// Keeps a reference to the host, not a copy, so the host must outlive this object. The three hooks
// capture this, and the methods that use them test for an empty hook first, so a hook may also be
// cleared.
impNodeSync::impNodeSync(INodeSyncHost& host) : host_(host) {
  // The node's own services behind the hooks; a test may replace them.
  requestTcpDownloadServerIP = [this](std::function<void(const std::string& ipPort)> onAnswer) {
    // The hook returns nothing, so a request that fails at once is only logged. The caller learns
    // of it solely by never getting an answer.
    if (Error err = host_.RequestTcpDownloadServerIP(std::move(onAnswer)))
      nsnclog::Printf(nsnclog::CL_LedgerSync, 3, false, "N%d#%02d RequestTcpDownloadServerIP: %v\n", GetLocalShard(),
                      GetTag(), err);
  };
  lowerChangedAccountRewind = [this](const Address& addr, types::TxHeight height) {
    // The height is passed on as it is; this layer keeps no record of earlier rewinds for the
    // address.
    host_.Subscriptions().RegisterAccountChangedEventRewind(addr, height);
  };
  registerPush = [this](const Address& addr, const types::TxPtr& tx) {
    // The registration takes the transaction by reference, so a null pointer has to be filtered
    // out before it is dereferenced.
    if (tx) host_.Subscriptions().RegisterAccountChangedEventPush(addr, *tx);
  };
}
impNodeSync::~impNodeSync() = default;

// Builds a sync context that uses this object as its environment, and hooks up ticket expiry on
// the way. Without a facade the context is still created, and the handler is added by the first
// later call that finds one.
state::SyncContextPtr impNodeSync::Make(const sync::LedgerRef& l, SyncElements se, bool isMainSync) {
  network::NetFacade* f = host_.GetNetFacade();
  // The flag keeps the handler from being added again with each new context; repeated registration
  // would run the same expiry work several times per ticket.
  if (f && !ticketHandlerAdded_) {
    // A route the network reports as expired is dropped by the contexts
    // that hold it, so that their next request chooses a new one.
    ticketHandlerAdded_ = true;
    // The facade keeps the handler and may outlast this object. The weak reference lets the
    // handler notice that and return before it touches host_ through a dangling this.
    std::weak_ptr<int> life = life_;
    f->AddTicketExpireHandler([this, life](const network::TicketID& ticket) {
      if (life.expired()) return;
      // The contexts are looked up when the ticket expires, not captured now, so a context that
      // has since been replaced is not addressed. A missing context, or one of another type, makes
      // the dynamic_cast yield null and is skipped.
      for (const state::SyncContextPtr& c : {host_.State().GetMainSync(), host_.State().GetPresync()})
        if (auto* sc = dynamic_cast<sync::syncContext*>(c.get())) sc->ticketHolder.ExpireTicket(ticket);
    });
  }
  return sync::syncContext::createSyncContext(this, l, se, isMainSync);
}

// Closes the books on a sync: the duration runs from the start time held by the node state to now,
// so it must be called before that start time is set for another sync.
void impNodeSync::TestProcessSyncStat() {
  const types::TimeDuration elapsed(GetLocalTime() - host_.State().GetSyncStartTime());
  // The statistics are updated regardless of verbosity; only the printing of the resulting line
  // depends on it.
  const std::string line = stats_.Add(elapsed);
  if (const std::shared_ptr<rpc::dispatch::NodeRpcInfo> rpc = host_.GetRpcInfo()) rpc->RecordResync(elapsed);
  if (host_.Verbose()) nsnclog::Printf(nsnclog::CL_LedgerSync, 1, false, "%s", line);
}

// With no main sync context, progress stays 0 and the check is measured from the sync start time
// alone.
bool impNodeSync::DebugIsSyncHanging() {
  types::LocalTime progress = 0;
  if (auto* sc = dynamic_cast<sync::syncContext*>(host_.State().GetMainSync().get())) progress = sc->LastProgressTime();
  return IsSyncHanging(host_.State().GetNodeState(), GetLocalTime(), host_.State().GetSyncStartTime(), progress);
}

// ---- node core ----

types::LocalTime impNodeSync::GetLocalTime() {
  // Time comes from the network facade, not from the system clock. Without a facade the result is
  // 0, so callers that subtract times need to have a facade in place.
  network::NetFacade* f = host_.GetNetFacade();
  return f ? f->GetLocalTime() : 0;
}
RoundNum impNodeSync::GetRound() { return host_.GetRound(); }
int impNodeSync::GetTag() { return host_.GetTag(); }
std::string impNodeSync::GetNodeIDShort() { return host_.GetNodeIDShort(); }
void impNodeSync::Log(uint64_t category, unsigned level, const std::string& line, bool isPrint) {
  // isPrint marks lines meant for verbose output only. Lines without it go on to the log whatever
  // the verbosity.
  if (isPrint && !host_.Verbose()) return;
  // The finished text is passed as an argument to "%s", so a percent sign inside it is not read as
  // a format directive.
  nsnclog::Printf(nsnclog::Bits(category), level, false, "%s", line);
}
// Retry and completion are handed to the node state, which owns the main sync and presync
// contexts; this object keeps no sync progress of its own.
void impNodeSync::RetrySync(sync::syncContext* sc, SyncElements se) { host_.State().retrySync(sc, se); }
void impNodeSync::SetSyncCompleted(sync::syncContext* sc, bool completed) { host_.State().setSyncCompleted(sc, completed); }
ShardNum impNodeSync::GetLocalShard() { return host_.GetLocalShard(); }
void impNodeSync::SetLocalShard(ShardNum shard) { host_.SetLocalShard(shard); }
void impNodeSync::SyncDueToShardCountMismatch() { host_.State().SyncDueToShardCountMismatch(); }
bool impNodeSync::MainSyncHas(SyncElements se) { return host_.State().HasSyncElements(se); }
std::optional<Address> impNodeSync::GetHost() { return host_.GetHost(); }
void impNodeSync::ResendProposedTx(const sync::LedgerRef& l, RoundNum round) { host_.ResendProposedTx(l, round); }
void impNodeSync::OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                                      bool skipNotify) {
  host_.LocalNode().OnConfirmRoundState(round, events, skipNotify);
}
// Informs the local node of the cancellation. The application's callback is a separate step, made
// by CallTxCancelCallback, so calling one does not imply the other.
void impNodeSync::OnTxCanceled(const Address& addr, const types::TxPtr& tx) { host_.LocalNode().OnTxCanceled(addr, tx); }
void impNodeSync::CallTxCancelCallback(const Address& addr, const types::TxPtr& tx) {
  // The callback is optional and is skipped when unset. It receives the parent node, not this
  // environment object.
  if (const state::TXCancelCallback& cb = host_.Callbacks().txCancelCallback) cb(host_.ParentNode(), addr, tx);
}

// ---- facade ----

int impNodeSync::GetPeerCount(bool includeExternalPeers, bool intraShard) {
  // No facade is reported as 0 peers, which a caller cannot tell from a running network without
  // connections.
  network::NetFacade* f = host_.GetNetFacade();
  return f ? f->GetPeerCount(includeExternalPeers, intraShard) : 0;
}
ShardNum impNodeSync::GetNetworkShard() { return host_.GetNetworkShard(); }
// Wraps a plain callback in the signature the facade's timer expects and reports success to it.
// Without a facade the callback is dropped and never runs.
void impNodeSync::AddSleepCallback(int64_t seconds, std::function<void()> cb) {
  network::NetFacade* f = host_.GetNetFacade();
  if (!f) return;
  // Seconds become nanoseconds here: 3 turns into 3'000'000'000. The LL suffix keeps the
  // multiplication in 64 bits.
  f->AddSleepCallback("", types::TimeDuration(seconds * 1'000'000'000LL), {}, [cb = std::move(cb)](const std::any&) {
    cb();
    return Error{};
  });
}
void impNodeSync::SetPrecheckSyncElements(SyncElements se) {
  // The info is changed inside a function handed to the facade, which passes it by reference. The
  // element bits are captured by value, so the function does not depend on this call's stack.
  if (network::NetFacade* f = host_.GetNetFacade()) f->GetPrecheckInfo([se](network::PrecheckInfo& p) { p.SyncElements = se.v; });
}
std::optional<ShardNum> impNodeSync::TcpDownloadClientShard() {
  // A process that acts as a download server gives no client shard, even if a client object exists
  // as well. The client pointer is tested last, just before it is dereferenced below.
  if (!types::TF_USE_TCP_DOWNLOAD || network::tcpdownload::G_TcpDownloadServer ||
      !network::tcpdownload::G_TcpDownloadClient)
    return std::nullopt;
  return network::tcpdownload::G_TcpDownloadClient->GetShardNum();
}
// Asks through the replaceable hook and, when the answer comes, serves the caller before storing
// the address in the holder. th is captured by reference, so the holder has to stay alive until
// the answer arrives.
void impNodeSync::RequestTcpDownloadServerIP(network::protocol::SyncConnHolder& th,
                                             std::function<void(const std::string& ipPort)> onAnswer) {
  if (!requestTcpDownloadServerIP) return;
  std::weak_ptr<int> life = life_;
  requestTcpDownloadServerIP([this, life, &th, onAnswer = std::move(onAnswer)](const std::string& ipPort) {
    // The answer can come after this object is gone; returning here also means that onAnswer is
    // not called in that case.
    if (life.expired()) return;
    onAnswer(ipPort);
    // The address comes from an unauthenticated answer: kept in memory only.
    if (types::TF_USE_TCP_DOWNLOAD) th.UpdateTcpDownloadServerIP(ipPort, GetLocalShard());
  });
}
void impNodeSync::InitTicketHolder(network::protocol::SyncConnHolder& th) { th.Init(host_.GetNetFacade()); }

// ---- world ----

bool impNodeSync::StartedAsGenesis() { return host_.WorldCtx().StartedAsGenesis; }
ShardNum impNodeSync::GetShardCount() {
  // A count of 0 means that no world info is present, so it must not be used as a divisor or a
  // shard range without a check.
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  return wi ? wi->GetTotalShardCount() : 0;
}
// Takes no connection holder, as does the latest WRS request below, whereas the chain, shards and
// global info requests work over the caller's holder.
Error impNodeSync::RequestBasisInfoSync(std::function<void()> done, std::function<bool()> expire) {
  return worldproc::RequestBasisInfoSync(host_.WorldCtx(), std::move(done), std::move(expire));
}
Error impNodeSync::RequestLatestWRSSync(std::function<void()> done, std::function<bool()> expire) {
  return worldproc::RequestLatestWRSSync(host_.WorldCtx(), std::move(done), std::move(expire));
}
Error impNodeSync::RequestWRSChainSync(network::protocol::SyncConnHolder& th, std::function<void(uint32_t)> done,
                                       std::function<bool()> expire) {
  return worldproc::RequestWRSChainSync(host_.WorldCtx(), th, std::move(done), std::move(expire));
}
Error impNodeSync::RequestLackingWRSChainSync(network::protocol::SyncConnHolder& th, RoundNum bottom, RoundNum top) {
  // The completion callback is empty and the expiry callback just answers true, so the caller sees
  // only an error raised while starting the request. Progress shows up later as a change in
  // LackingWRSHeights.
  return worldproc::RequestLackingWRSChainSync(
      host_.WorldCtx(), th, bottom, top, [](uint32_t) {}, [] { return true; });
}
Error impNodeSync::RequestShardsSync(network::protocol::SyncConnHolder& th, std::function<void()> done,
                                     std::function<bool()> expire) {
  return worldproc::RequestShardsSync(host_.WorldCtx(), th, std::move(done), std::move(expire));
}
Error impNodeSync::RequestWorldGlobalInfoSync(network::protocol::SyncConnHolder& th, std::function<void()> done,
                                              std::function<bool()> expire) {
  return worldproc::RequestWorldGlobalInfoSync(host_.WorldCtx(), th, std::move(done), std::move(expire));
}
void impNodeSync::RecreateRoundInfo() { worldproc::RecreateRoundInfo(host_.WorldCtx()); }
Error impNodeSync::RequestPeersRound(std::function<void(RoundNum peers, RoundNum own)> answer) {
  return worldproc::RequestPeersRound(host_.WorldCtx(), std::move(answer));
}
// The result is dropped on purpose by the void cast: a request that cannot be started is not
// reported to the caller, and the same holds for RequestWorkingShardPeer.
void impNodeSync::RequestGenesis0Info() { (void)worldproc::RequestGenesis0Info(host_.WorldCtx()); }
void impNodeSync::RequestWorkingShardPeer(ShardNum shard) {
  (void)worldproc::RequestWorkingShardPeer(host_.WorldCtx(), shard);
}
std::optional<RoundNum> impNodeSync::LatestWRSNextRound() {
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  // An empty optional keeps "no world round state" distinct from a real round number. This reads
  // the latest state, while WorldFacts relies on the latest validated one, so the two may name
  // different rounds.
  if (!wi || !wi->GetLatestWorldRoundState()) return std::nullopt;
  return wi->GetLatestWorldRoundState()->Core.NextRound;
}
// Takes a snapshot of what the world info can prove about itself. The early returns leave hasWRS
// at its default, and the other fields carry information only once hasWRS has been set.
sync::SyncWorldFacts impNodeSync::WorldFacts() {
  sync::SyncWorldFacts f;
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  if (!wi) return f;
  const ledger::world::WorldRoundStatePtr w = wi->GetLatestValidatedWorldRoundState();
  if (!w) return f;
  f.hasWRS = true;
  f.wrsNextRound = w->Core.NextRound;
  // Checks the state against itself: the root hash must follow from its own next round and round
  // diffs.
  f.rootHashVerifies = wi->VerifyWorldRootHash(w->Core.NextRound, w->Core.RoundDiffs, w->Core.RootHash);
  f.shardPivotStateNeedsSync = wi->ShouldSyncShardPivotState(static_cast<RoundNum>(-1));
  // Hashes the local global info for the round and diffs of the validated state and compares it
  // with the hash that state carries. A mismatch means the local global info is not the one the
  // state refers to.
  f.globalInfoHashMatches =
      wi->GetGlobalInfo().CalculateHash(w->Core.NextRound, &w->Core.RoundDiffs) == w->Core.GlobalInfoHash;
  return f;
}
std::vector<std::pair<RoundNum, RoundNum>> impNodeSync::LackingWRSHeights() {
  std::vector<std::pair<RoundNum, RoundNum>> out;
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  if (!wi) return out;
  // Chunks are bound by reference and flattened into (Bottom, Top) pairs, so the returned list
  // stays usable when the world info changes. A chunk with Bottom 5 and Top 9 becomes {5, 9}, the
  // argument order RequestLackingWRSChainSync takes.
  auto& chunks = wi->GetLackingWRSHeights();
  for (int i = 0; i < chunks.GetChunkCount(); ++i) out.emplace_back(chunks.GetChunkAt(i)->Bottom, chunks.GetChunkAt(i)->Top);
  return out;
}
sync::RoundStateRef impNodeSync::WorldLatestRoundState(ShardNum shard) {
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  return wi ? wi->GetLatestRoundState(shard) : nullptr;
}
bool impNodeSync::IsNotShardCountMatching(RoundNum round) {
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  // Without world info there is nothing to compare, and that counts as no mismatch.
  return wi && wi->IsNotShardCountMatching(round);
}
// Collects the world's view of one shard, the counterpart of EpochFacts for the ledger's view. A
// negative shard number is rejected before the lookup, and exists becomes true only after the
// shard info was found.
sync::SyncShardFacts impNodeSync::ShardFacts(ShardNum shard) {
  sync::SyncShardFacts f;
  ledger::world::WorldInfo* wi = host_.GetWorldInfo();
  if (!wi || shard < 0) return f;
  ledger::world::ShardInfo* s = wi->GetShardInfo(shard);
  if (!s) return f;
  f.exists = true;
  // The number is read back from the shard info itself, not copied from the argument.
  f.shard = s->GetShard();
  if (sync::RoundStateRef latest = wi->GetLatestRoundState(shard)) f.latestRSNextRound = latest->Core.NextRound;
  // The world info hands out a raw pointer here, so the facts carry the result of deepCopy instead
  // of that pointer. For the pivot state just the hash is kept.
  if (const ledger::roundstate::IncentiveInfo* inc = s->GetLatestIncentiveInfo()) f.newestIncentive = inc->deepCopy();
  if (const ledger::world::ShardPivotState* p = s->GetLatestPivotState()) f.newestPivotStateHash = p->CalculateHash();
  return f;
}
bool impNodeSync::UpdateEpochStateFromWorldInfo(const sync::LedgerRef& l) { return l && l->RestoreEpochIncentivesFromWorld(); }
// The shard count comes from the caller, not from the world info, so a home shard can be worked
// out for a count other than the current one.
ShardNum impNodeSync::CalculateHomeShard(const Address& addr, ShardNum count) {
  return ledger::world::CalculateHomeShard(addr, count);
}

// ---- ledger ----

bool impNodeSync::HasRoundState(const sync::LedgerRef& l) { return l && l->roundStates.GetLatestRoundState() != nullptr; }
// Round 0 stands in for a missing ledger here and in GetLatestRSRound, so the result alone does
// not show whether a ledger was given.
RoundNum impNodeSync::GetLatestValidatedRound(const sync::LedgerRef& l) { return l ? l->GetLatestValidatedRound() : 0; }
RoundNum impNodeSync::GetLatestRSRound(const sync::LedgerRef& l) { return l ? l->GetLatestRSRound() : 0; }
sync::RoundStateRef impNodeSync::GetValidatedRoundState(const sync::LedgerRef& l, RoundNum round, bool incPolka) {
  if (!l) return nullptr;
  // incPolka selects a different lookup in the ledger, not a filter on the result; both paths can
  // be asked for the same round.
  return incPolka ? l->GetValidatedRoundStateIncPolka(round) : l->GetValidatedRoundState(round);
}
Digest impNodeSync::AccountsRootHash(const sync::LedgerRef& l, RoundNum round) {
  if (!l) return Digest{};
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l->GetAccountsSnapshot(round);
  // A missing snapshot for the round gives the same default digest as a missing ledger. The shared
  // pointer keeps the snapshot alive while its hash is read.
  return snap ? snap->GetRootHash() : Digest{};
}
Digest impNodeSync::RecvHash(const sync::LedgerRef& l, RoundNum round) {
  return l ? l->GetReceiveList().CalculateHash(round) : Digest{};
}
Digest impNodeSync::ExpressTxRefHash(const sync::LedgerRef& l, RoundNum round) {
  return l ? l->GetExpressTxRefList().GetHash(round) : Digest{};
}
Digest impNodeSync::DirectoryHash(const sync::LedgerRef& l, RoundNum round) {
  return l ? l->GetDirectory().CalculateDirectoryHash(round) : Digest{};
}
Error impNodeSync::InspectSyncedAccounts(const sync::LedgerRef& l, RoundNum round) {
  if (!l) return Error::Text("no ledger");
  // The view is built on the ledger just for this inspection and is gone on return. A missing
  // ledger is an error here, since nothing was inspected.
  localproc::sync::lsview::LedgerAccountSync s(*l);
  return s.sync.InspectSyncedAccounts(round);
}
bool impNodeSync::IsLatestRoundStateProcessed(const sync::LedgerRef& l) {
  return l && l->roundStates.IsLatestRoundStateProcessed();
}
sync::SyncEpochFacts impNodeSync::EpochFacts(const sync::LedgerRef& l) {
  sync::SyncEpochFacts f;
  if (!l) return f;
  const ledger::roundstate::EpochState& ep = l->epochs.GetEpochState();
  // The front entry is taken as the newest, so the order of the two lists matters. Entries can be
  // null, hence the second test before the hash is computed.
  if (!ep.incentives.empty() && ep.incentives.front()) {
    // The pointer is taken over without a copy, and the hash next to it describes the incentive as
    // it was at this moment.
    f.newestIncentive = ep.incentives.front();
    f.newestIncentiveHash = f.newestIncentive->CalculateHash();
  }
  if (!ep.pivotStates.empty() && ep.pivotStates.front()) f.newestPivotStateHash = ep.pivotStates.front()->CalculateHash();
  return f;
}
bool impNodeSync::HasAccount(const sync::LedgerRef& l, const Address& addr) { return l && l->HasAccount(addr); }
void impNodeSync::SetShard(const sync::LedgerRef& l, ShardNum shard) {
  if (l) l->SetShard(shard);
}
void impNodeSync::RaiseConsensusLock(const sync::LedgerRef& l) {
  if (!l) return;
  const RoundNum validated = l->GetLatestValidatedRound();
  // The lock only moves up. With a validated round of 10, a lock at 7 becomes 10, while a lock at
  // 12 stays, so a commitment to a later round is not given up.
  if (l->roundStates.consensusLock < validated) l->roundStates.consensusLock = validated;
}
// An empty Error means success, so a missing ledger counts as nothing to mark, unlike in
// InspectSyncedAccounts, where it is a failure.
Error impNodeSync::MarkFirstSync(const sync::LedgerRef& l) { return l ? l->MarkFirstSync() : Error{}; }
void impNodeSync::EndFirstSync(const sync::LedgerRef& l) {
  if (l) l->EndFirstSync();
}
void impNodeSync::SetUseSplitTableOfPivotState(const sync::LedgerRef& l, RoundNum round) {
  if (l) (void)l->epochs.SetUseSplitTableOfPivotState(round);
}
void impNodeSync::RebuildRecentRecvInfo(const sync::LedgerRef& l, RoundNum fromRound) {
  // The upper end is the node's current round at the time of the call; the caller chooses just the
  // lower end.
  if (l) sync::RebuildRecvInfoOfRounds(*l, fromRound, GetRound());
}
// Finds the round from which events can be applied again: the round of the first pivot state, in
// stored order, whose check round has been reached. At round 50, a state with round 48 and check
// round 55 is passed over, and one with round 30 and check round 40 gives 30. The result is 0 if
// none qualifies.
RoundNum impNodeSync::ReapplyFromRound(const sync::LedgerRef& l) {
  if (!l) return 0;
  const RoundNum cur = GetRound();
  for (const ledger::account::PivotStatePtr& p : l->epochs.GetEpochState().pivotStates)
    if (p && p->checkRound <= cur) return p->round;
  return 0;
}
std::optional<ledger::roundstate::ValidatedEventList> impNodeSync::ReapplyValidatedEvents(const sync::LedgerRef& l,
                                                                                          RoundNum from) {
  if (!l) return std::nullopt;
  return l->ReapplyValidatedEvents(from, true);
}
types::TxPtr impNodeSync::GetAccountTx(const sync::LedgerRef& l, const Address& addr, types::TxHeight height) {
  if (!l) return nullptr;
  Result<types::TxPtr> tx = l->GetAccountTx(addr, height);
  // A lookup error is turned into null, so callers see one "not available" case and lose the
  // reason.
  return tx.ok() ? *tx : nullptr;
}

// ---- local ledger sync ----

Result<localproc::sync::LedgerSyncContextPtr> impNodeSync::ledgerSync(const sync::LedgerRef& l) {
  // Shared gate for the ledger sync requests below. When it fails, they return its error before
  // anything is sent, and neither their done nor their expire callback runs.
  if (!l) return Error::Text("no ledger");
  // The readiness test has to come before LocalContext() is used in the next statement, whose sync
  // info is handed over by address.
  if (!host_.LocalContextReady()) return Error::Text("no local context");
  return localproc::sync::LedgerSyncContext::Make(&host_.LocalNode(), l, &host_.LocalContext().GetLedgerSyncInfo());
}

// Unlike the other ledger requests it takes no connection holder, and its expiry callback returns
// a bool.
Error impNodeSync::RequestLatestRSSync(const sync::LedgerRef& l, RoundNum known, std::function<void(sync::RoundStateRef)> done,
                                       std::function<bool()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return (*sc)->RequestLatestRSSync(known, std::move(done), std::move(expire));
}
Error impNodeSync::RequestRSChainSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const Digest& goalHash,
                                      RoundNum goalRound, std::function<void(uint32_t, Error)> done,
                                      std::function<void()> expire, std::function<void()> setValidatedGoal) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return (*sc)->RequestRSChainSync(th, &goalHash, goalRound, std::move(done), std::move(expire),
                                   std::move(setValidatedGoal));
}
Error impNodeSync::RequestEpochStateSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th, const Digest& incenHash,
                                         std::function<void(bool, Error)> done, std::function<void()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return (*sc)->RequestEpochStateSync(th, incenHash, std::move(done), std::move(expire));
}
Error impNodeSync::RequestDirectorySync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th,
                                        const ledger::roundstate::RoundState& goal, std::function<void(const std::string&)> detail,
                                        std::function<void(Error)> done, std::function<void()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return localproc::sync::RequestDirectorySync(**sc, th, &goal, std::move(detail), std::move(done), std::move(expire));
}
// Done receives an AccountsSyncDoneResult instead of a plain Error; RequestCurrentListSync reports
// in the same form.
Error impNodeSync::RequestAccountsSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th,
                                       const ledger::roundstate::RoundState& goal, std::function<void(const std::string&)> detail,
                                       std::function<void(localproc::sync::AccountsSyncDoneResult)> done,
                                       std::function<void()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return (*sc)->RequestAccountsSync(th, goal, std::move(detail), std::move(done), std::move(expire));
}
Error impNodeSync::RequestReceiveListSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th,
                                          const ledger::roundstate::RoundState& goal,
                                          std::function<void(const std::string&)> detail,
                                          std::function<void(Error)> done, std::function<void()> expire) {
  auto made = ledgerSync(l);
  if (!made.ok()) return made.error();
  localproc::sync::LedgerSyncContextPtr sc = *made;
  // The query id is reset before the request, and again when it completes or expires, so that a
  // following receive list request does not start from the id of this one.
  sc->ResetQid();
  // The callbacks hold the context weakly: a strong reference stored with the context's own
  // pending request could keep it alive through itself.
  std::weak_ptr<localproc::sync::LedgerSyncContext> weak = sc;
  return localproc::sync::RequestReceiveListSync(
      *sc, th, goal, std::move(detail),
      [weak, done = std::move(done)](Error err) {
        // The reset comes before done, because done may start the next request right away. If the
        // context is already gone the reset is skipped, but the caller is still told the outcome.
        if (auto s = weak.lock()) s->ResetQid();
        done(std::move(err));
      },
      [weak, expire = std::move(expire)] {
        // Expiry follows the same order as completion: reset first, then the caller's function.
        if (auto s = weak.lock()) s->ResetQid();
        expire();
      });
}
Error impNodeSync::RequestVmPreviewHashTableSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th,
                                                 const ledger::roundstate::RoundState& goal, std::function<void(Error)> done,
                                                 std::function<void()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return localproc::sync::RequestVmPreviewHashTableSync(**sc, th, goal, std::move(done), std::move(expire));
}
Error impNodeSync::RequestExpressTxRefListSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th,
                                               const ledger::roundstate::RoundState& goal, std::function<void(Error)> done,
                                               std::function<void()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return localproc::sync::RequestExpressTxRefListSync(**sc, th, goal, std::move(done), std::move(expire));
}
Error impNodeSync::RequestCurrentListSync(const sync::LedgerRef& l, network::protocol::SyncConnHolder& th,
                                          const ledger::roundstate::RoundState& goal,
                                          std::function<void(localproc::sync::AccountsSyncDoneResult)> done,
                                          std::function<void()> expire) {
  auto sc = ledgerSync(l);
  if (!sc.ok()) return sc.error();
  return localproc::sync::RequestCurrentListSync(**sc, th, goal, std::move(done), std::move(expire));
}

// ---- local context ----

bool impNodeSync::HasNodeMoveMsg() {
  // A missing local context reads as no move message; the short circuit also keeps LocalContext()
  // from being used before it is ready.
  return host_.LocalContextReady() && host_.LocalContext().HasNodeMoveMsg();
}
// Reduces the network's answer to an optional shard number. onReturn is called without a check and
// must not be empty, while onExpire may be.
Error impNodeSync::RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                              std::function<void(std::optional<ShardNum>)> onReturn,
                                              std::function<void()> onExpire) {
  if (!host_.LocalContextReady()) return Error::Text("no local context");
  return host_.LocalContext().RequestAccountWorkingShard(
      addr, round, includeLedger,
      [onReturn = std::move(onReturn)](const network::protocol::ShardRoundPair* ws, bool, network::WaitEvent) {
        // A null pair is an answer without a working shard and is delivered as an empty optional;
        // a request that gets no answer in time goes to onExpire instead.
        onReturn(ws ? std::optional<ShardNum>(ws->Shard) : std::nullopt);
        return Error{};
      },
      [onExpire = std::move(onExpire)](network::WaitEvent) {
        if (onExpire) onExpire();
      });
}
Error impNodeSync::ResetLedgerWithNewShard(ShardNum shard) {
  // Reported as an error because the caller must know that the ledger was not reset. The three
  // event methods below ignore the event silently in the same situation.
  if (!host_.LocalContextReady()) return Error::Text("no local context");
  return host_.LocalContext().ResetLedgerWithNewShard(shard);
}
void impNodeSync::DeleteAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) {
  if (host_.LocalContextReady()) host_.LocalContext().DeleteAccountEmigrationEvent(addr, tx);
}
void impNodeSync::AddAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx) {
  if (host_.LocalContextReady()) host_.LocalContext().AddAccountEmigrationEvent(addr, tx);
}
void impNodeSync::AddAccountEvictionEvent(const Address& addr, const ledger::roundstate::EvictionEvent& ev) {
  if (host_.LocalContextReady()) host_.LocalContext().AddAccountEvictionEvent(addr, ev);
}

// ---- subscriptions and conflicts ----

void impNodeSync::LowerChangedAccountRewind(const Address& addr, types::TxHeight height) {
  // Goes through the hook rather than straight to the subscriptions, so a replaced hook sees the
  // call and an empty one turns it into a no-op.
  if (lowerChangedAccountRewind) lowerChangedAccountRewind(addr, height);
}
void impNodeSync::RegisterPush(const Address& addr, const types::TxPtr& tx) {
  if (registerPush) registerPush(addr, tx);
}
void impNodeSync::NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>& txs) {
  // This notification has no hook in between; it goes directly to the local node with the canceled
  // transactions grouped by address.
  host_.LocalNode().NotifyTxsCanceledToShard(txs);
}

}  // namespace qc::node
