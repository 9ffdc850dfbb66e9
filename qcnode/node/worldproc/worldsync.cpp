#include "node/worldproc/worldsync.h"

#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/protocol/fasttrack.h"
#include "node/worldproc/worldsyncchain.h"
#include "node/worldproc/worldsyncrules.h"
#include "node/worldproc/worldvotes.h"
#include "util/assert/assert.h"

namespace qc::node::worldproc {

using ledger::world::WorldInfo;
using ledger::world::WorldRoundStatePtr;
using network::protocol::SyncConnHolder;

namespace {

constexpr uint64_t wsLS = util::clog::CL_LedgerSync.value();

WorldInfo* wsWorld(WorldContext& c) { return c.node ? c.node->GetWorldInfo() : nullptr; }
network::NetFacade* wsNet(WorldContext& c) { return c.node ? c.node->GetNetFacade() : nullptr; }

template <class M>
Result<M> wsDecode(ByteView data) {
  M m;
  types::BytesReader r(data);
  if (Error e = m.Unmarshal(r)) return e;
  return m;
}

template <class M>
Bytes wsEncode(const M& m, Error& err) {
  types::Buffer b;
  err = m.Marshal(b);
  return b.Take();
}

// The context handed to a facade callback: alive, or the call only logs.
template <class F>
auto wsWith(const std::weak_ptr<WorldContext*>& token, const char* what, F&& fn) {
  return [token, what, fn = std::forward<F>(fn)](auto&&... args) -> Error {
    Error result;
    WithWorldContext(token, what, [&](WorldContext& c) { return result = fn(c, args...); });
    return result;
  };
}

template <class Q, class A>
bool wsPrecheck(const network::Message& m, int offset) {
  Q q;
  A a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

worldSyncAnchor wsAnchor(WorldInfo& wi) { return worldSyncAnchor{wi.GetGenesisAddr()}; }

}  // namespace

// ====================================================================
// registration

void WorldContext::initWorldSyncProtocol() {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return;
  std::weak_ptr<WorldContext*> token = LifeToken();
  auto sv = std::make_shared<network::protocol::NetFacadeSV>(net);

  basisInfoSyncContext.InitSurveySync(sv, MSG_SYNC_BASIS_INFO, true, true, nullptr, [token](ByteView arg) {
    std::tuple<Digest, std::optional<Bytes>, Error> out{Digest{}, std::nullopt, Error{}};
    WithWorldContext(token, "getBasisInfoSyncData", [&](WorldContext& c) { return out = getBasisInfoSyncData(c, arg); });
    return out;
  });
  basisInfoSyncContext.SetTag(GetTag());
  latestWRSSyncContext.InitSurveySync(sv, MSG_SYNC_LATEST_WRS, true, true, nullptr, [token](ByteView arg) {
    std::tuple<Digest, std::optional<Bytes>, Error> out{Digest{}, std::nullopt, Error{}};
    WithWorldContext(token, "getLatestWRSSyncData", [&](WorldContext& c) { return out = getLatestWRSSyncData(c, arg); });
    return out;
  });
  latestWRSSyncContext.SetTag(GetTag());

  const types::TimeDuration s40(40 * types::TimeSecond.ns);
  network::protocol::SetSyncQueryHandler(
      net, MSG_SYNC_SHARDS, s40, 0, false,
      [](const network::Message& m, int o, const network::PrecheckInfo&) {
        return wsPrecheck<msgRequestShardsSync, msgReplyShardsSync>(m, o);
      },
      wsWith(token, "onReceiveReqShardsSync", [](WorldContext& c, const network::ReplyKey& k, const network::PeerRef& p,
                                                 ByteView d) { return onReceiveReqShardsSync(c, k, p, d); }));
  auto chainPrecheck = [](const network::Message& m, int o, const network::PrecheckInfo&) {
    return wsPrecheck<msgRequestWRSChainSync, msgReplyWRSChainSync>(m, o);
  };
  network::protocol::SetSyncQueryHandler(
      net, MSG_SYNC_WRS_CHAIN, s40, 0, false, chainPrecheck,
      wsWith(token, "onReceiveReqWRSChainSync", [](WorldContext& c, const network::ReplyKey& k,
                                                   const network::PeerRef& p, ByteView d) {
        return onReceiveReqWRSChainSync(c, k, p, d, false);
      }));
  network::protocol::SetSyncQueryHandler(
      net, MSG_SYNC_LACKING_WRS_CHAIN, types::TimeDuration(120 * types::TimeSecond.ns), 0, false, chainPrecheck,
      wsWith(token, "onReceiveReqLackingWRSChainSync", [](WorldContext& c, const network::ReplyKey& k,
                                                          const network::PeerRef& p, ByteView d) {
        return onReceiveReqWRSChainSync(c, k, p, d, true);
      }));
  network::protocol::SetSyncQueryHandler(
      net, MSG_SYNC_WORLD_GLOBAL_INFO, types::TimeDuration(20 * types::TimeSecond.ns), 0, false,
      [](const network::Message& m, int o, const network::PrecheckInfo&) {
        return wsPrecheck<msgRequestWorldGlobalInfoSync, msgReplyWorldGlobalInfoSync>(m, o);
      },
      wsWith(token, "onReceiveReqWorldGlobalInfoSync",
             [](WorldContext& c, const network::ReplyKey& k, const network::PeerRef& p, ByteView d) {
               return onReceiveReqWorldGlobalInfoSync(c, k, p, d);
             }));
  network::protocol::SetSyncQueryHandler(
      net, MSG_SYNC_SHARD_RS, s40, 0, false,
      [](const network::Message& m, int o, const network::PrecheckInfo&) {
        return wsPrecheck<msgRequestShardRSSync, msgReplyShardRSSync>(m, o);
      },
      wsWith(token, "onReceiveRequestShardRSSync", [](WorldContext& c, const network::ReplyKey& k,
                                                      const network::PeerRef& p, ByteView d) {
        return onReceiveRequestShardRSSync(c, k, p, d);
      }));
  net->SetPowSurveyHandler(
      MSG_REQUEST_WORKING_SHARD_PEER, types::TimeDuration(20 * types::TimeSecond.ns), 0, false, nullptr, 0, 0,
      types::TimeDuration(0),
      [](const network::Message& m, int o, const network::PrecheckInfo&) {
        return wsPrecheck<msgRequestWorkingShardPeer, msgReplyWorkingShardPeer>(m, o);
      },
      wsWith(token, "onReceiveWorkingShardPeer", [](WorldContext& c, const network::ReplyKey& k,
                                                    const network::PeerRef& p, ByteView d) {
        return onReceiveWorkingShardPeer(c, k, p, d);
      }));
  net->SetQueryHandler(
      MSG_REQUEST_GENESIS0_INFO, types::TimeDuration(30 * types::TimeSecond.ns), 0, false, network::GetWholeDataKey,
      [](const network::Message& m, int o, const network::PrecheckInfo&) {
        return wsPrecheck<msgRequestGenesis0Info, msgReplyGenesis0Info>(m, o);
      },
      wsWith(token, "onReceiveRequestGenesis0Info", [](WorldContext& c, const network::ReplyKey& k,
                                                       const network::PeerRef& p, ByteView d) {
        return onReceiveRequestGenesis0Info(c, k, p, d);
      }));
  network::protocol::SetFasttrackExpireExtendTime(MSG_SYNC_WRS_CHAIN, types::TimeDuration(60 * types::TimeSecond.ns));
}

// ====================================================================
// helpers

void SetLastProposedWRS(WorldContext& c, RoundNum round, std::shared_ptr<const WRSCore> core) {
  c.wcsc.lastProposedWRS = proposedWRSInfo{round, std::move(core)};
}

bool isMatchingToProposedWRS(WorldContext& c, RoundNum round, const ledger::difflist::DiffList* diffs,
                             const Digest* rootHash, const Digest* globalInfoHash) {
  WorldInfo* wi = wsWorld(c);
  if (!wi) return false;
  WorldRoundStatePtr v = wi->GetValidatedWorldRoundState(round);
  const proposedWRSInfo& p = c.wcsc.lastProposedWRS;
  if (!p.wrsCore || p.round != round || !v || v->Core.NextRound != round) return false;
  if (rootHash && (*rootHash != p.wrsCore->RootHash || *rootHash != v->Core.RootHash)) return false;
  if (globalInfoHash && (*globalInfoHash != p.wrsCore->GlobalInfoHash || *globalInfoHash != v->Core.GlobalInfoHash))
    return false;
  if ((rootHash || globalInfoHash) && diffs) {
    if (!p.wrsCore->RoundDiffs.IsEqual(*diffs) || !v->Core.RoundDiffs.IsEqual(*diffs)) return false;
  }
  util::assert::Should(false, "");
  return true;
}

void onCriticalSyncError(WorldContext& c, SyncElements e, const Error& err) {
  const ShardNum shard = c.node ? c.node->GetLocalShard() : -1;
  util::clog::Printf(util::clog::CL_LedgerSync, 1, false,
                     "N%d#%02d \33[41mCritical sync error happened, element:%v\33[0m, err:%v\n", shard, c.GetTag(),
                     e.String(), err);
  util::assert::Should(false, "");
}

// ====================================================================
// round clock

RoundNum restoreRoundInfo(WorldContext& c, types::LocalTime t, RoundNum r) {
  WorldInfo* wi = wsWorld(c);
  network::NetFacade* net = wsNet(c);
  if (!wi || !net) return 0;
  auto clock = calculateRoundClock(net->GetNetworkTimeFromLocalTime(t), wi->GetZerothRoundStartTime(), r);
  if (!clock.ok()) {
    c.print(wsLS, 1, "failed for %v\n", clock.error());
    return 0;
  }
  c.roundStartTime = clock->roundStartTime;
  wi->SetRound(clock->round);
  return clock->round;
}

void RecreateRoundInfo(WorldContext& c) {
  WorldInfo* wi = wsWorld(c);
  network::NetFacade* net = wsNet(c);
  if (!wi || !net || wi->GetRound() < 2) return;
  const RoundNum r = wi->GetRound();
  // A node stopped after its round's state was agreed would run that round
  // once more and drop every proposal of it as already agreed, a round
  // behind from then on: the round ends now instead (its change comes with
  // the clock's next tick) and the next one begins.
  const int64_t elapsed = c.RoundAgreed(r) ? WorldSyncRoundNanos - RECREATED_ROUND_END.ns : 0;
  wi->SetZerothRoundStartTime(net->GetNetworkTime() - elapsed - static_cast<int64_t>(r) * WorldSyncRoundNanos);
  (void)restoreRoundInfo(c, net->GetLocalTime(), r);
}

// ====================================================================
// 350: basis info

bool applyBasisInfoSyncData(WorldContext& c, const basisInfoSyncData& d, types::LocalTime now) {
  WorldInfo* wi = wsWorld(c);
  network::NetFacade* net = wsNet(c);
  if (!wi || !net) return false;
  if (Error e = checkBasisInfoSyncData(d, wsAnchor(*wi))) {
    c.print(wsLS, 1, "failed for %v\n", e);
    return false;
  }
  // The clock must come out in range before anything is applied.
  if (!calculateRoundClock(net->GetNetworkTimeFromLocalTime(now), d.round0StartTime, d.round).ok()) {
    c.print(wsLS, 1, "failed for %v\n", Error::Text("round clock overflow"));
    return false;
  }
  wi->SetGenesisAddr(d.genesisAddr);
  (void)wi->storeGenesisAddress();
  const ShardNum before = wi->GetTotalShardCount();
  c.node->InitShards(d.shardCount, d.goalShardCount, &d.shardBaseInfos);
  if (wi->GetTotalShardCount() != before) c.node->StartSync(network::protocol::SeShards);
  c.wcsc.syncWRSRound = d.latestWRSRound;
  c.wcsc.syncWRSHash = d.latestWRSHash;
  wi->SetZerothRoundStartTime(d.round0StartTime);
  return restoreRoundInfo(c, now, d.round) != 0;
}

Error RequestBasisInfoSync(WorldContext& c, FnWorldSyncDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wsWorld(c);
  if (!wi) return Error::Text("no world info");
  types::Buffer arg;
  if (Error e = types::BinaryWrites(arg, wi->GetRound())) return e;
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  // A survey that could not be sent ends neither way: its failure is the
  // caller's, who tries the sync again.
  return c.basisInfoSyncContext.RequestSurveySync(
      arg.View(),
      [token, done](const network::PeerRef&, const Digest&, ByteView data, types::LocalTime, types::LocalTime now) {
        bool ok = false;
        WithWorldContext(token, "RequestBasisInfoSync", [&](WorldContext& cc) {
          auto d = wsDecode<basisInfoSyncData>(data);
          if (!d.ok() || d->round0StartTime == 0) return ok;
          ok = applyBasisInfoSyncData(cc, *d, now);
          if (ok && done) done();
          return ok;
        });
        return ok;
      },
      std::move(expire));
}

Error RequestPeersRound(WorldContext& c, FnPeersRound answer) {
  WorldInfo* wi = wsWorld(c);
  if (!wi) return Error::Text("no world info");
  types::Buffer arg;
  if (Error e = types::BinaryWrites(arg, wi->GetRound())) return e;
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return c.basisInfoSyncContext.RequestSurveySync(
      arg.View(),
      [token, answer](const network::PeerRef&, const Digest&, ByteView data, types::LocalTime, types::LocalTime now) {
        RoundNum peers = 0, own = 0;
        WithWorldContext(token, "RequestPeersRound", [&](WorldContext& cc) {
          WorldInfo* w = wsWorld(cc);
          network::NetFacade* net = wsNet(cc);
          if (!w || !net) return peers;
          const types::NetworkTime at = net->GetNetworkTimeFromLocalTime(now);
          // This node's round at the same time: its tick may not have
          // turned the round yet.
          auto mine = calculateRoundClock(at, w->GetZerothRoundStartTime(), w->GetRound());
          own = mine.ok() ? mine->round : w->GetRound();
          auto d = wsDecode<basisInfoSyncData>(data);
          if (!d.ok() || d->round0StartTime == 0 || checkBasisInfoSyncData(*d, wsAnchor(*w))) return peers;
          auto clock = calculateRoundClock(at, d->round0StartTime, d->round);
          if (clock.ok()) peers = clock->round;
          return peers;
        });
        if (answer) answer(peers, own);
        return true;
      },
      [token, answer] {
        RoundNum own = 0;
        WithWorldContext(token, "RequestPeersRound", [&](WorldContext& cc) {
          if (WorldInfo* w = wsWorld(cc)) own = w->GetRound();
          return own;
        });
        if (answer) answer(0, own);
        return true;
      });
}

std::tuple<Digest, std::optional<Bytes>, Error> getBasisInfoSyncData(WorldContext& c, ByteView argBytes) {
  WorldInfo* wi = wsWorld(c);
  if (!wi || !c.node->IsNodeStateReady() || !wi->GetGenesisAddr()) return {Digest{}, std::nullopt, {}};
  types::BytesReader r(argBytes);
  RoundNum asked = 0;
  if (Error e = types::BinaryReads(r, asked)) return {Digest{}, std::nullopt, e};
  WorldRoundStatePtr latest = wi->GetLatestWorldRoundState();
  if (wi->GetRound() < asked || c.node->GetLocalShard() < 0 || wi->GetZerothRoundStartTime() == 0 || !latest)
    return {Digest{}, std::nullopt, {}};
  basisInfoSyncData d;
  d.genesisAddr = *wi->GetGenesisAddr();
  d.shardCount = wi->GetTotalShardCount();
  d.goalShardCount = wi->GetGoalShardCount();
  if (auto b = wi->GetShardBaseInfos()) d.shardBaseInfos = *b;
  d.round = wi->GetRound();
  d.latestWRSRound = latest->Core.NextRound;
  d.latestWRSHash = ledger::world::CalculateWRSHash(latest->Core);
  d.round0StartTime = wi->GetZerothRoundStartTime();
  Error err;
  Bytes out = wsEncode(d, err);
  if (err) return {Digest{}, std::nullopt, err};
  return {types::GetDigest(out), std::move(out), {}};
}

// ====================================================================
// 351: latest world round state

Error RequestLatestWRSSync(WorldContext& c, FnWorldSyncDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wsWorld(c);
  if (!wi) return Error::Text("no world info");
  latestWRSSyncArg a;
  a.round = wi->GetRound();
  types::Buffer arg;
  if (Error e = a.Marshal(arg)) return e;
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return c.latestWRSSyncContext.RequestSurveySync(
      arg.View(),
      [token, done](const network::PeerRef&, const Digest&, ByteView data, types::LocalTime, types::LocalTime) {
        bool ok = false;
        WithWorldContext(token, "RequestLatestWRSSync", [&](WorldContext& cc) {
          auto d = wsDecode<latestWRSSyncData>(data);
          if (!d.ok()) return ok;
          WorldInfo* w = wsWorld(cc);
          if (!w) return ok;
          // A shard list out of range is not applied; the target still is.
          if (!checkLatestWRSSyncData(*d))
            (void)w->ApplyShardCountAndShardBaseInfo(d->shardCount, d->goalShardCount, &d->shardBaseInfos);
          cc.wcsc.syncWRSRound = d->syncWRSRound;
          cc.wcsc.syncWRSHash = d->syncWRSHash;
          if (done) done();
          return ok = true;
        });
        return ok;
      },
      std::move(expire));
}

std::tuple<Digest, std::optional<Bytes>, Error> getLatestWRSSyncData(WorldContext& c, ByteView argBytes) {
  WorldInfo* wi = wsWorld(c);
  if (!wi || c.node->IsBlockedSyncReply(SyncElements(0x7C000))) return {Digest{}, std::nullopt, {}};
  types::BytesReader r(argBytes);
  latestWRSSyncArg a;
  if (Error e = a.Unmarshal(r)) return {Digest{}, std::nullopt, e};
  WorldRoundStatePtr l = wi->GetLatestWorldRoundState();
  if (wi->GetRound() < a.round || !l) return {Digest{}, std::nullopt, {}};
  latestWRSSyncData d;
  d.shardCount = wi->GetTotalShardCount();
  d.goalShardCount = wi->GetGoalShardCount();
  if (auto b = wi->GetShardBaseInfos()) d.shardBaseInfos = *b;
  d.syncWRSRound = l->Core.NextRound;
  d.syncWRSHash = ledger::world::CalculateWRSHash(l->Core);
  Error err;
  Bytes out = wsEncode(d, err);
  if (err) return {Digest{}, std::nullopt, err};
  return {ledger::world::CalculateWRSLinkHash(l), std::move(out), {}};
}

// ====================================================================
// 353, 354: the chain

wrsChainHooks worldChainHooks(WorldContext& c) {
  wrsChainHooks h;
  h.tag = c.GetTag();
  WorldContext* cp = &c;
  h.processShouldSync = [cp](uint32_t flags) { cp->wcsc.ProcessShouldSync(flags); };
  h.onConfirm = [cp](const WorldRoundStatePtr& w, bool checkEvicted) {
    if (cp->node) cp->node->OnConfirmWorldRoundState(*w, checkEvicted);
  };
  // A conflicting state is raised only once its votes verify: weights as
  // the world committee gives them, signatures by the voters' keys, above
  // two thirds of the committee's weight.
  h.whenSignedByCommittee = [cp](const WorldRoundStatePtr& w, std::function<void()> raise) {
    if (!w || !w->SigInfo || w->SigInfo->Validators.empty() || !cp->node) return;
    WRSConsensus& wc = cp->wcsc;
    const RoundNum round = w->Core.NextRound;
    std::weak_ptr<WRSConsensus*> tok = wc.LifeToken();
    FnVoterWeight getter = [tok](const Address& a, RoundNum r) -> std::pair<int64_t, Error> {
      std::pair<int64_t, Error> out{0, Error::Text("world consensus is gone")};
      if (auto s = tok.lock(); s && *s) out = (*s)->getCommitteeWeightFor(a, r);
      return out;
    };
    const std::vector<VoteInfo>& votes = w->SigInfo->Validators;
    if (verifyVoterWeights(votes, round, getter)) return;
    IWorldCommittee* com = wc.committee();
    const int64_t total = com ? com->GetTotalWorldCommitteeWeight(round) : 0;
    if (total <= 0) return;
    verifyVoterSigns(cp->node, wc.localLedger(), votes, round, SerializeWRSInfo(w->Core, false),
                     [total, raise](int64_t weight) -> Error {
                       if (AboveTwoThirds(weight, total)) raise();
                       return {};
                     });
  };
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  h.onCriticalError = [token](const std::string& text) {
    WithWorldContext(token, "onCriticalError", [&](WorldContext& cc) {
      if (cc.node && cc.node->GetEventProc()) cc.node->GetEventProc()->OnCriticalError(text);
      return true;
    });
  };
  h.onCriticalSyncError = [cp](SyncElements e, const Error& err) { onCriticalSyncError(*cp, e, err); };
  h.log = [cp](unsigned level, const std::string& line) { cp->print(wsLS, level, "%s", line); };
  return h;
}

namespace {

// The requester's answer processing of a chain request (353 or 354); base:
// the state the request was made from.
using wsChainAnswerFn = Result<uint32_t> (*)(WorldInfo&, const WorldRoundStatePtr&, const msgRequestWRSChainSync&,
                                             msgReplyWRSChainSync&, const wrsChainHooks&);

// Sends a chain request to the first connected peer and hands its answer to
// process; what: the request's name in the log lines.
Error wsSendChainRequest(WorldContext& c, SyncConnHolder& h, network::NetFacade* net, const char* what, MsgType type,
                         const msgRequestWRSChainSync& q, WorldRoundStatePtr base, wsChainAnswerFn process,
                         FnWorldChainDone done, FnWorldSyncExpire expire) {
  c.print(wsLS, 5,
          "sending %s, senderVKey:%.2x, fromRound:%d, fromHash:%.2x, toRound:%d, toHash:%.2x, traceTag(%x)\n", what,
          q.senderVKey, q.fromRound, q.fromHash, q.toRound, q.toHash, 0);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return h.SendSyncRequest_SelectFirstN(
      1, net, nullptr, c.node->GetHostValidateSecretKey(), type, true, &q, nullptr,
      [token, what, q, base, process, done](ByteView reply, network::WaitEvent) -> Error {
        Error result;
        WithWorldContext(token, what, [&](WorldContext& cc) {
          cc.print(wsLS, 5,
                   "received %s, senderVKey:%.2x, fromRound:%d, fromHash:%.2x, toRound:%d, toHash:%.2x, "
                   "traceTag(%x)\n",
                   what, q.senderVKey, q.fromRound, q.fromHash, q.toRound, q.toHash, 0);
          auto ans = wsDecode<msgReplyWRSChainSync>(reply);
          if (!ans.ok()) {
            cc.print(wsLS, 1, "failed for %v\n", ans.error());
            return result = ans.error();
          }
          auto got = process(*wsWorld(cc), base, q, *ans, worldChainHooks(cc));
          if (!got.ok()) return result = got.error();
          if (done) done(*got);
          return result;
        });
        return result;
      },
      [token, what, expire](int step, int ansCount, int, network::WaitEvent) {
        if (ansCount > 0) return;
        WithWorldContext(token, what, [&](WorldContext& cc) {
          cc.print(wsLS, 5, "no reply for %s, step:%d, ansCount:%d, traceTag(%x)\n", what, step, ansCount, 0);
          if (expire) (void)expire();
          return true;
        });
      });
}

}  // namespace

Error RequestWRSChainSync(WorldContext& c, SyncConnHolder& h, FnWorldChainDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wsWorld(c);
  network::NetFacade* net = wsNet(c);
  if (!wi || !net) return Error::Text("no world info");
  WorldRoundStatePtr l = wi->GetLatestWorldRoundState();
  msgRequestWRSChainSync q;
  q.tag.v = static_cast<uint16_t>(c.GetTag());
  q.senderVKey = c.node->GetHostValidatePublicKey();
  q.fromRound = l ? l->Core.NextRound : 0;
  q.fromHash = l ? ledger::world::CalculateWRSHash(l->Core) : Digest{};
  q.toRound = c.wcsc.syncWRSRound;
  q.toHash = c.wcsc.syncWRSHash;
  if (q.fromHash == q.toHash) {
    if (done) done(0);
    return {};
  }
  if (q.fromRound >= q.toRound) {
    c.node->StartSync(SyncElements(0x14000));
    if (expire) (void)expire();
    return {};
  }
  return wsSendChainRequest(c, h, net, "RequestWRSChainSync", MSG_SYNC_WRS_CHAIN, q, l, processWRSChainAnswer, done,
                            expire);
}

Error RequestLackingWRSChainSync(WorldContext& c, SyncConnHolder& h, RoundNum fromRound, RoundNum toRound,
                                 FnWorldChainDone done, FnWorldSyncExpire expire) {
  WorldInfo* wi = wsWorld(c);
  network::NetFacade* net = wsNet(c);
  if (!wi || !net) return Error::Text("no world info");
  WorldRoundStatePtr f = wi->GetWorldRoundState(fromRound);
  if (!f && fromRound != 0) {
    c.print(wsLS, 5, "sending RequestLackingWRSChainSync failed, not exist fromWRS, fromRound:%d\n", fromRound);
    return Error::Text("not exist fromWRS");
  }
  WorldRoundStatePtr n = wi->GetNextWorldRoundStateAfter(toRound);
  if (!n) {
    c.print(wsLS, 5, "sending RequestLackingWRSChainSync failed, not exist toNextWRS, fromRound:%d\n", fromRound);
    return Error::Text("not exist toNextWRS");
  }
  msgRequestWRSChainSync q;
  q.tag.v = static_cast<uint16_t>(c.GetTag());
  q.senderVKey = c.node->GetHostValidatePublicKey();
  // The held state the range starts from (the world view keeps the rounds
  // without a state as the range itself).
  q.fromRound = f ? f->Core.NextRound : 0;
  q.fromHash = f ? ledger::world::CalculateWRSHash(f->Core) : Digest{};
  q.toRound = toRound;
  q.toHash = n->Core.PrevLink;
  return wsSendChainRequest(c, h, net, "RequestLackingWRSChainSync", MSG_SYNC_LACKING_WRS_CHAIN, q, f,
                            processLackingWRSChainAnswer, done, expire);
}

Error onReceiveReqWRSChainSync(WorldContext& c, const network::ReplyKey& key, const network::PeerRef& peer,
                               ByteView data, bool lacking) {
  WorldInfo* wi = wsWorld(c);
  network::NetFacade* net = wsNet(c);
  if (!wi || !net) return c.skipReply(key, {});
  msgRequestWRSChainSync q;
  types::BytesReader r(data);
  auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, q);
  if (err) {
    c.print(wsLS, 1, "failed for %v\n", err);
    return c.skipReply(key, err);
  }
  c.print(wsLS, 5,
          "onReceiveReqWRSChainSync, senderVKey:%.2x, fromRound:%d, fromHash:%.2x, toRound:%d, toHash:%.2x, "
          "isLacking:%v, traceTag(%x)\n",
          q.senderVKey, q.fromRound, q.fromHash, q.toRound, q.toHash, lacking, 0);
  if (c.node->IsBlockedSyncReply(network::protocol::SeWRSChain)) return c.skipReply(key, {});
  if (auto line = checkWRSChainRequest(*wi, q, lacking)) {
    c.print(wsLS, 9, "%s", *line);
    return c.skipReply(key, {});
  }
  c.print(wsLS, 5,
          "onReceiveReqWRSChainSync, senderVKey:%.2x, fromRound:%d, fromHash:%.2x, toRound:%d, toHash:%.2x, "
          "isLacking:%v > check passed, traceTag(%x)\n",
          q.senderVKey, q.fromRound, q.fromHash, q.toRound, q.toHash, lacking, 0);
  std::weak_ptr<WorldContext*> token = c.LifeToken();
  return network::protocol::ReplySyncRequest(
      net, peer, nullptr, reqData, c.node->GetHostValidatePublicKey(), q.senderVKey, key,
      [token, q, lacking](ByteView, network::WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        Error result;
        bool alive = false;
        WithWorldContext(token, "onReceiveReqWRSChainSync", [&](WorldContext& cc) {
          alive = true;
          auto a = makeWRSChainAnswer(*wsWorld(cc), q, lacking, cc.GetTag());
          if (!a.ok()) {
            cc.print(wsLS, 9, "%s", a.error().text());
            return result = resp->SendResponse({}, nullptr, nullptr, nullptr);
          }
          cc.print(wsLS, 5,
                   "onReceiveReqWRSChainSync, senderVKey:%.2x, fromRound:%d, fromHash:%.2x, toRound:%d, toHash:%.2x, "
                   "isLacking:%v > answer, traceTag(%x)\n",
                   q.senderVKey, q.fromRound, q.fromHash, q.toRound, q.toHash, lacking, 0);
          return result = resp->SendResponse({}, &*a, nullptr, nullptr);
        });
        if (!alive) return resp->SendResponse({}, nullptr, nullptr, nullptr);
        return result;
      });
}

}  // namespace qc::node::worldproc
