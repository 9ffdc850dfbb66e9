// The round-state chain, latest round state and epoch state elements of
// local ledger sync.
#include <algorithm>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsync_answer.h"
#include "node/commonproc/committee.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;

// Orders two survey answers: a negative result puts d1 first, a positive one d2, and 0 is a tie.
// The higher round wins, then more validators, then more sub-proposers. Round 9 with 1 validator
// beats round 8 with 5, because the counts are looked at only when the rounds are equal. The two
// digests play no part.
int compareLatestRSSyncData(const Digest&, const Digest&, ByteView d1, ByteView d2) {
  latestRSSyncData a, b;
  {
    // The decode error is dropped because a comparison has no way to report it. An answer that
    // ends up without a state is ranked below as round 0 with no validators and no sub-proposers.
    types::BytesReader r(d1);
    (void)a.Unmarshal(r);
  }
  {
    types::BytesReader r(d2);
    (void)b.Unmarshal(r);
  }
  const RoundNum ra = a.syncRS ? a.syncRS->Core.NextRound : 0;
  const RoundNum rb = b.syncRS ? b.syncRS->Core.NextRound : 0;
  if (ra < rb) return 1;
  if (ra > rb) return -1;
  const int64_t va = a.syncRS ? static_cast<int64_t>(a.syncRS->Validators.size()) : 0;
  const int64_t vb = b.syncRS ? static_cast<int64_t>(b.syncRS->Validators.size()) : 0;
  // The counts were widened to signed 64-bit first, so the difference can go below zero: 4
  // validators against 2 gives 2 - 4 = -2, which puts d1 first. Subtracting the unsigned sizes
  // would wrap instead.
  if (va != vb) return static_cast<int>(vb - va);
  const int64_t sa = a.syncRS ? static_cast<int64_t>(a.syncRS->SubProposers.size()) : 0;
  const int64_t sb = b.syncRS ? static_cast<int64_t>(b.syncRS->SubProposers.size()) : 0;
  return static_cast<int>(sb - sa);
}

namespace {

// Turns a blank digest into a null pointer, the form in which the chain lookup below is told that
// no hash was given. The result points at the argument itself, so the digest has to outlive the
// use of the pointer.
const Digest* lsPresent(const Digest& d) { return d == types::BlankDigest ? nullptr : &d; }

// A ledger without a tag is sent as tag 0, and a larger tag is cut to its low 16 bits.
uint16_t lsLedgerTag(const ledger::Ledger& l) { return static_cast<uint16_t>(l.Tag ? *l.Tag : 0); }

// rs matches (round, hash) when its round is that round and the hash is
// blank, its hash or its link hash.
bool lsMatchesEnd(const ledger::roundstate::RoundState& rs, RoundNum round, const Digest& hash) {
  // The round has to match even when the hash is blank; a blank hash relaxes the hash test alone.
  if (rs.Core.NextRound != round) return false;
  return hash == types::BlankDigest || hash == rs.CalculateHash() || hash == rs.CalculateLinkHash();
}

// Whether the world's record of the shard holds this very state.
bool lsWorldHolds(ledger::world::WorldInfo* world, ledger::world::ShardInfo* si,
                  const ledger::roundstate::RoundState& rs) {
  if (!world || !si) return false;
  // The round of the found state is compared again, so a lookup that yields a state of some other
  // round does not count as holding this one.
  ledger::roundstate::RoundStatePtr w = si->GetRoundState(rs.Core.NextRound, world->GetShardsStorage());
  return w && w->Core.NextRound == rs.Core.NextRound && w->CalculateLinkHash() == rs.CalculateLinkHash();
}

ledger::world::ShardInfo* lsShardInfo(ledger::world::WorldInfo* world, ShardNum shard) {
  // Valid shards run from 0 to the count minus one. Callers get null for a missing world as well
  // as for a shard out of range, so one null test covers both.
  if (!world || shard < 0 || shard >= world->GetShardInfoCount()) return nullptr;
  return world->GetShardInfo(shard);
}

}  // namespace

// ---------------------------------------------------------------- round-state chain

Error LedgerSyncContext::RequestRSChainSync(network::protocol::SyncConnHolder& th, const Digest* goalRSHash,
                                            RoundNum goalRSRound, FnRSChainDone syncDone, FnSyncExpired syncExpire,
                                            std::function<void()> setValidatedGoalRS) {
  // Asks for the states from the ledger's latest round up to the goal, which is the newer of the
  // world's latest state and the caller's goal. An empty return does not mean that states have
  // arrived: the outcome comes through syncDone or syncExpire. If there is nothing to fetch,
  // syncDone is called before this method returns.
  if (!node || !ledger) return Error::Text("sync context without node or ledger");
  auto q = std::make_shared<msgRequestRSChainSync>();
  q->tag.v = lsLedgerTag(*ledger);
  q->shard = ledger->GetShard();
  q->senderVKey = node->GetHostValidatePublicKey();
  ledger::roundstate::RoundStatePtr latest = ledger->roundStates.GetLatestRoundState();
  // Without a latest state, from and fromHash keep their defaults, and onReplyRSChainSync accepts
  // any starting round when from is 0.
  if (latest) {
    q->from = latest->Core.NextRound;
    q->fromHash = latest->CalculateHash();
  }
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (ledger::world::ShardInfo* si = lsShardInfo(world, q->shard)) {
    ledger::roundstate::RoundStatePtr w = si->GetRoundState(q->from, world->GetShardsStorage());
    // If the world records a different state for the ledger's own latest round, the world's hash
    // is the one asked for. The reply check compares against this same request, so an answer that
    // starts at that round must then start with the world's state and not with the local one.
    if (w && q->fromHash != types::BlankDigest && w->Core.NextRound == q->from) {
      const Digest wh = w->CalculateHash();
      if (wh != q->fromHash) {
        Print(clog::L_NORMAL_INFO, "fromHash replaced, old:%.2x, new:%.2x, traceTag(%x)\n", q->fromHash, wh, 0);
        q->fromHash = wh;
      }
    }
    if (ledger::roundstate::RoundStatePtr wl = world->GetLatestRoundState(q->shard)) {
      q->to = wl->Core.NextRound;
      q->toHash = wl->CalculateHash();
    }
  }
  // The caller's goal wins a tie. With the world at round 7, a goal of round 7 replaces the hash,
  // while a goal of round 6 is ignored and the world's round 7 stays. A null goalRSHash leaves the
  // world's goal in place whatever goalRSRound says.
  if (goalRSHash && goalRSRound >= q->to) {
    q->to = goalRSRound;
    q->toHash = *goalRSHash;
  }
  // Nothing is fetched when the goal is older than the ledger's latest state or is that very
  // state. The test uses the ledger's own hash, not the possibly replaced fromHash: a ledger at
  // round 5 whose state differs from a round 5 goal still sends the request.
  if (q->to < q->from || (latest && latest->Core.NextRound == q->to && latest->CalculateHash() == q->toHash)) {
    if (setValidatedGoalRS) setValidatedGoalRS();
    if (syncDone) syncDone(0, Error{});
    return {};
  }
  Print(clog::L_NORMAL_INFO,
        "sending RequestRSChainSync, senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x, traceTag(%x)\n",
        q->senderVKey, q->from, q->fromHash, q->to, q->toHash, 0);
  // The callbacks hold a shared pointer to this context, so it stays alive while an answer or the
  // expiry is pending.
  auto self = shared_from_this();
  // Captures of a non-mutable lambda are const, while onReplyRSChainSync takes the callback by
  // non-const reference. Going through a shared pointer satisfies that, and copies of the lambda
  // share the one callback.
  auto done = std::make_shared<FnRSChainDone>(std::move(syncDone));
  return SendSyncRequest_SelectFirstN(
      th, 1, MSG_SYNC_RS_CHAIN, q.get(), nullptr,
      [self, q, done](ByteView data, WaitEvent) -> Error { return self->onReplyRSChainSync(*q, data, *done); },
      [self, syncExpire = std::move(syncExpire)](int step, int ansCount, int, WaitEvent) {
        // Expiry is passed on only if no answer was counted.
        if (ansCount != 0) return;
        self->Print(clog::L_NORMAL_INFO, "no reply for RequestRSChainSync, step:%d, ansCount:%d, traceTag(%x)\n", step,
                    ansCount, 0);
        if (syncExpire) syncExpire();
      });
}

// Checks run from cheap to costly: decoding, shard, both ends of the list, the junction with known
// data, then the links inside. The ledger is touched only after they have all passed. A refused
// answer returns an error and leaves syncDone uncalled.
Error LedgerSyncContext::onReplyRSChainSync(const msgRequestRSChainSync& q, ByteView data, FnRSChainDone& syncDone) {
  msgReplyRSChainSync a;
  {
    types::BytesReader r(data);
    if (Error e = a.Unmarshal(r)) {
      Print(clog::L_CRITICAL_ERROR, "failed for %v", e);
      return e;
    }
  }
  if (a.shard != ledger->GetShard()) {
    Print(clog::L_NORMAL_INFO, "invalid answer for RequestRSChainSync, shard:%d, traceTag(%x)\n", a.shard, 0);
    return Error::Text("not my shard");
  }
  Print(clog::L_NORMAL_INFO,
        "received RequestRSChainSync, senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x, count:%d, "
        "traceTag(%x)\n",
        q.senderVKey, q.from, q.fromHash, q.to, q.toHash, a.roundStates.size(), 0);
  if (a.roundStates.empty()) {
    Print(clog::L_CRITICAL_ERROR, "invalid answer for RequestRSChainSync, rsCount:0, traceTag(%x)\n", 0);
    return Error::Text("invalid answer");
  }
  // The list is ordered newest first, so the front is the goal end and the back is the starting
  // end. With a single state both names refer to the same one. The empty list was refused above,
  // which front and back depend on.
  const ledger::roundstate::RoundState& rTo = *a.roundStates.front();
  const ledger::roundstate::RoundState& rFrom = *a.roundStates.back();
  // With from at 5, a list whose oldest state is round 6 passes here and is left to the junction
  // check; one ending at round 5 must also carry the requested hash, unless that is blank; one
  // ending at round 4 is refused.
  const bool fromOk = q.from == 0 || q.from < rFrom.Core.NextRound ||
                      (q.from == rFrom.Core.NextRound &&
                       (q.fromHash == types::BlankDigest || q.fromHash == rFrom.CalculateHash()));
  if (!lsMatchesEnd(rTo, q.to, q.toHash) || !fromOk) {
    Print(clog::L_CRITICAL_ERROR,
          "received rs blocks have wrong round or hash, from:%d, fromHash:%.2x, to:%d, toHash:%.2x, rFrom:%d, "
          "rFromHash:%.2x, rTo:%d, rToHash:%.2x, traceTag(%x)\n",
          q.from, q.fromHash, q.to, q.toHash, rFrom.Core.NextRound, rFrom.CalculateHash(), rTo.Core.NextRound,
          rTo.CalculateHash(), 0);
    return Error::Text("invalid answer");
  }
  // The junction: received states the world's record holds as they are
  // (same round and same link hash), or else the oldest one linking to the
  // ledger's own chain. A requester with no chain at all has only the goal
  // end to go by, and then only a goal given by hash.
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  ledger::world::ShardInfo* si = lsShardInfo(world, ledger->GetShard());
  size_t held = 0;
  RoundNum anchored = 0;  // the newest state the world's record holds
  for (const auto& rs : a.roundStates) {
    if (!lsWorldHolds(world, si, *rs)) continue;
    ++held;
    anchored = std::max(anchored, rs->Core.NextRound);
  }
  // Held states make the junction by themselves. Otherwise the oldest received state has to name a
  // state of the ledger: for rounds 7, 6, 5 the ledger's round 4 must have the link hash that
  // round 5 gives as PrevLink.
  if (held == 0) {
    ledger::roundstate::RoundStatePtr own = ledger->GetRoundState(rFrom.Core.PrevNextRound);
    const bool linked = own && own->Core.NextRound == rFrom.Core.PrevNextRound &&
                        own->CalculateLinkHash() == rFrom.Core.PrevLink;
    // A blank goal hash is not enough for an empty ledger, since the goal would then be matched by
    // its round number alone and nothing would tie the chain to a known state.
    const bool freshStart = !ledger->roundStates.GetLatestRoundState() && q.toHash != types::BlankDigest;
    if (!linked && !freshStart) {
      Print(clog::L_CRITICAL_ERROR, "received rs blocks are not matched with existing data, traceTag(%x)\n", 0);
      return Error::Text("invalid answer");
    }
  }
  // Each state must name its neighbour by round and by link hash; for 7, 6, 5 the pairs are (7, 6)
  // and (6, 5). Rounds may have gaps, as long as PrevNextRound names the next state in the list.
  // Writing i + 1 < size avoids the unsigned wrap of size - 1.
  for (size_t i = 0; i + 1 < a.roundStates.size(); ++i) {
    const ledger::roundstate::RoundState& newer = *a.roundStates[i];
    const ledger::roundstate::RoundState& older = *a.roundStates[i + 1];
    if (older.Core.NextRound >= newer.Core.NextRound || newer.Core.PrevNextRound != older.Core.NextRound ||
        older.CalculateLinkHash() != newer.Core.PrevLink) {
      const Error err = Error::Text("invalid answer");
      // A chain broken inside is also reported to the node as a critical error for this element,
      // unlike the refusals above, which are just logged and returned.
      onCriticalSyncError(network::protocol::SeRSChain, err);
      return err;
    }
  }
  std::vector<ledger::roundstate::RoundState> list;
  list.reserve(a.roundStates.size());
  for (const auto& rs : a.roundStates) list.push_back(rs->DeepCopy());
  // The checked links carry the world's word from the newest held state
  // down the list: a ledger without a committee yet can take those states.
  const uint32_t count = ledger->roundStates.RestoreRoundStateChain(std::move(list), nullptr, anchored);
  Print(clog::L_NORMAL_INFO,
        "RequestRSChainSync RestoreRSChain end, senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x, "
        "count:%d, traceTag(%x)\n",
        q.senderVKey, q.from, q.fromHash, q.to, q.toHash, count, 0);
  // The count can be smaller than the number of states received, and still no error is passed. If
  // a ledger at round 2 receives rounds 2 to 5 and the votes of round 5 fall short, syncDone gets
  // 2, for rounds 3 and 4. Callers have to look at the count to know how far the chain got.
  if (syncDone) syncDone(count, Error{});
  return {};
}

// Answers in two steps: the states are collected now, so that a node without them can decline at
// once, and the message is built later in the callback given to ReplySyncRequest.
Error SyncAnswerer::onReceiveRequestRSChainSync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  const uint32_t trace = key.traceTag;
  auto opened = OpenSyncRequest<msgRequestRSChainSync>(*this, key, payload, "RequestRSChainSync",
                                                       "failed to answer %s, host is nil\n", key.traceTag);
  // Without a ledger the request has already been dealt with while it was being opened, and
  // declined carries the result to return.
  if (!opened.l) return opened.declined;
  const std::shared_ptr<msgRequestRSChainSync> q = opened.q;
  const LedgerPtr l = opened.l;
  const Bytes& reqData = opened.reqData;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestRSChainSync, senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x, traceTag(%x)\n",
        q->senderVKey, q->from, q->fromHash, q->to, q->toHash, trace);
  // A node whose own chain sync is marked as blocking replies declines, rather than passing on a
  // chain it is still completing.
  if (node->IsBlockedSyncReply(network::protocol::SeRSChain.v)) return skipReply(key, Error{});
  auto list = std::make_shared<std::vector<ledger::roundstate::RoundStatePtr>>(
      l->roundStates.GetRoundStateList(q->from, lsPresent(q->fromHash), q->to, lsPresent(q->toHash)));
  if (list->empty()) return skipReply(key, Error{});
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestRSChainSync, senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x > check passed, "
        "traceTag(%x)\n",
        q->senderVKey, q->from, q->fromHash, q->to, q->toHash, trace);
  // The callback may run after this object is gone, so it gets a weak token in place of this. The
  // request, ledger and list are held by shared pointers and stay valid regardless.
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  return network::protocol::ReplySyncRequest(
      node->GetNetFacade(), peer, nullptr, reqData, node->GetHostValidatePublicKey(), q->senderVKey, key,
      [w, q, l, list, trace](ByteView, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
        // After a shard change the collected states belong to the former shard, so the response
        // goes out without a body.
        if (wev.IsShardChanged()) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
        return WithSyncAnswerer(w, "onReceiveRequestRSChainSync", [&](SyncAnswerer& c) -> Error {
          msgReplyRSChainSync a;
          a.tag.v = static_cast<uint16_t>(c.GetTag());
          a.shard = l->GetShard();
          a.roundStates = *list;
          c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                  "onReceiveRequestRSChainSync, senderVKey:%.2x, from:%d, fromHash:%.2x, to:%d, toHash:%.2x > answer, "
                  "traceTag(%x)\n",
                  q->senderVKey, q->from, q->fromHash, q->to, q->toHash, trace);
          return resp->SendResponse(Error{}, &a, nullptr, nullptr);
        });
      });
}

// ---------------------------------------------------------------- latest round state

Error LedgerSyncContext::RequestLatestRSSync(RoundNum haveRound, FnLatestRSDone syncDone,
                                             std::function<bool()> syncExpire) {
  // Asks peers by survey for a round state newer than haveRound. The node's own round travels
  // along too, and getLatestRSSyncData uses both values to decide whether a peer has something to
  // say.
  if (!node || !ledger || !latestRSSyncContext) return Error::Text("sync context without node, ledger or survey");
  latestRSSyncArg arg;
  arg.shard = ledger->GetShard();
  arg.round = node->GetRound();
  arg.haveRound = haveRound;
  types::Buffer b;
  if (Error e = arg.Marshal(b)) return e;
  auto self = shared_from_this();
  return latestRSSyncContext->RequestSurveySync(
      b.View(),
      [self, syncDone = std::move(syncDone)](const PeerRef&, const Digest& state, ByteView data, types::LocalTime,
                                             types::LocalTime) -> bool {
        // Returning false from this callback refuses the answer; syncDone is reached only by an
        // answer that decodes and passes the checks below.
        latestRSSyncData d;
        types::BytesReader r(data);
        if (Error e = d.Unmarshal(r)) {
          self->Print(clog::L_CRITICAL_ERROR, "failed for %v", e);
          return false;
        }
        // One peer's word is not a goal: the answer's key must be its own
        // link hash and its votes must carry the committee.
        if (d.syncRS && state != d.syncRS->CalculateLinkHash()) {
          self->Print(clog::L_CRITICAL_ERROR, "failed for %v", Error::Text("latest round state key mismatched"));
          return false;
        }
        if (d.syncRS) {
          if (Error e = self->ledger->roundStates.verifyRSVotes(*d.syncRS)) {
            self->Print(clog::L_CRITICAL_ERROR, "failed for %v", e);
            return false;
          }
        }
        // The state can be null here: an answer without one skips both checks, so syncDone has to
        // cope with a null pointer.
        if (syncDone) syncDone(d.syncRS);
        return true;
      },
      [syncExpire = std::move(syncExpire)]() -> bool { return syncExpire ? syncExpire() : false; });
}

// There are three outcomes: an error for an argument that does not decode or a state that does not
// encode, an empty optional without error when this node has nothing to offer, and a key with data
// otherwise.
std::tuple<Digest, std::optional<Bytes>, Error> SyncAnswerer::getLatestRSSyncData(ByteView argBytes) {
  using Out = std::tuple<Digest, std::optional<Bytes>, Error>;
  if (!node) return Out{Digest{}, std::nullopt, Error{}};
  // One mask gathers the elements whose pending sync makes this node's latest state a poor
  // reference. A node that is only syncing an element outside the mask, such as its accounts,
  // still answers.
  const uint32_t before = network::protocol::SeRSChain.v | network::protocol::SeWaitForIntraPeers.v | network::protocol::SeWorkingShard.v |
                          network::protocol::SeWorldGlobalInfo.v | network::protocol::SeShards.v | network::protocol::SeWRSChain.v |
                          network::protocol::SeLatestWRS.v | network::protocol::SeBasisInfo.v | network::protocol::SeWaitForAnyPeers.v |
                          network::protocol::SeWait5Sec.v;
  if (node->IsBlockedSyncReply(before)) return Out{Digest{}, std::nullopt, Error{}};
  latestRSSyncArg arg;
  types::BytesReader r(argBytes);
  if (Error e = arg.Unmarshal(r)) return Out{Digest{}, std::nullopt, e};
  LedgerPtr l = node->GetLocalLedger();
  // A node at round 10 answers askers at round 9 or 10 but not at 11, where it would itself be the
  // one behind.
  if (node->GetRound() < arg.round || !l || l->GetShard() != arg.shard) return Out{Digest{}, std::nullopt, Error{}};
  ledger::roundstate::RoundStatePtr latest = l->roundStates.GetLatestRoundState();
  // Equal rounds give no answer: with the latest state at round 5, an asker that has 3 is served
  // and one that has 5 is not.
  if (!latest || latest->Core.NextRound <= arg.haveRound) return Out{Digest{}, std::nullopt, Error{}};
  latestRSSyncData d;
  d.syncRS = latest;
  types::Buffer b;
  if (Error e = d.Marshal(b)) return Out{Digest{}, std::nullopt, e};
  // The key has to be the link hash, because the callback in RequestLatestRSSync recomputes it
  // from the data and refuses an answer whose key differs.
  return Out{latest->CalculateLinkHash(), b.Take(), Error{}};
}

// ---------------------------------------------------------------- epoch state

Error LedgerSyncContext::RequestEpochStateSync(network::protocol::SyncConnHolder& th, const Digest& incenHash,
                                               FnEpochStateDone syncDone, FnSyncExpired syncExpire) {
  // Brings the incentive records and pivot states up to the record with hash incenHash. syncDone
  // gets true if the local state already matched and false if an answer was processed.
  if (!node || !ledger) return Error::Text("sync context without node or ledger");
  // An epoch state without any incentive record is not in sync: the
  // request goes out.
  const ledger::roundstate::EpochState& es = ledger->epochs.GetEpochState();
  if (!es.incentives.empty() && es.incentives.front()) {
    const ledger::roundstate::IncentiveInfo& newest = *es.incentives.front();
    const ledger::account::PivotState* pivot = es.pivotStates.empty() ? nullptr : es.pivotStates.front().get();
    // Both halves must match: the newest record has to be the goal, and the newest pivot state has
    // to be the one this record names. A ledger with the right record but another pivot state, or
    // none, still sends the request.
    if (newest.CalculateHash() == incenHash &&
        newest.NewEpochPivotStateHash == ledger::account::CalculatePivotStateHash(pivot)) {
      node->ClearSortitionFailRound();
      if (syncDone) syncDone(true, Error{});
      return {};
    }
  }
  auto q = std::make_shared<msgRequestEpochStateSync>();
  q->tag.v = lsLedgerTag(*ledger);
  q->senderVKey = node->GetHostValidatePublicKey();
  q->shard = ledger->GetShard();
  q->incenHash = incenHash;
  Print(clog::L_NORMAL_INFO, "sending RequestEpochStateSync, senderVKey:%.2x, incen:%.2x\n", q->senderVKey,
        q->incenHash);
  auto self = shared_from_this();
  auto done = std::make_shared<FnEpochStateDone>(std::move(syncDone));
  return SendSyncRequest_SelectFirstN(
      th, 1, MSG_SYNC_EPOCH_STATE, q.get(), nullptr,
      [self, q, done](ByteView data, WaitEvent) -> Error { return self->onReplyEpochStateSync(*q, data, *done); },
      [self, syncExpire = std::move(syncExpire)](int step, int ansCount, int, WaitEvent) {
        if (ansCount != 0) return;
        self->Print(clog::L_NORMAL_INFO, "no reply for RequestEpochStateSync, step:%d, relyCount:%d\n", step, 0);
        if (syncExpire) syncExpire();
      });
}

// Trust runs down a chain of hashes: the requested hash fixes the newest incentive record, that
// record fixes the newest pivot state, and the PrevLink and prevLink fields fix the older entries
// of both lists. Nothing is restored until both lists have been followed to their ends.
Error LedgerSyncContext::onReplyEpochStateSync(const msgRequestEpochStateSync& q, ByteView data,
                                               FnEpochStateDone& syncDone) {
  msgReplyEpochStateSync a;
  {
    types::BytesReader r(data);
    if (Error e = a.Unmarshal(r)) {
      Print(clog::L_CRITICAL_ERROR, "failed for %v", e);
      return e;
    }
  }
  if (a.shard != ledger->GetShard()) {
    Print(clog::L_NORMAL_INFO, "invalid answer for RequestEpochStateSync, shard:%d\n", a.shard);
    return Error::Text("not my shard");
  }
  // Both lists need at least one entry, because front is read from each below.
  if (a.incens.empty() || a.pivots.empty()) {
    Print(clog::L_NORMAL_INFO, "invalid answer for RequestEpochStateSync, empty incentive or pivot\n");
    return Error::Text("empty incentive or pivot");
  }
  Print(clog::L_NORMAL_INFO, "received RequestEpochStateSync, senderVKey:%.2x, incen:%.2x\n", q.senderVKey,
        q.incenHash);
  const Digest received = a.incens.front()->CalculateHash();
  if (received != q.incenHash) {
    Print(clog::L_CRITICAL_ERROR, "incen hash mismatched during consensus sync, received:%.2x\n", received);
    const Error err = Error::Text("incen hash generated from received data is mismatched with the goal");
    // A goal mismatch is handed to syncDone, and the method then returns no error. The failures
    // that go through critical below do the reverse: they return the error and leave syncDone
    // uncalled.
    if (syncDone) syncDone(false, err);
    onCriticalSyncError(network::protocol::SeEpochState, err);
    return {};
  }
  auto critical = [this](const char* text) {
    const Error err = Error::Text(text);
    onCriticalSyncError(network::protocol::SeEpochState, err);
    return err;
  };
  // A lone record is accepted only for round 1, which has no predecessor. A record of round 2 has
  // to come with at least the one before it, so that its PrevLink can be checked.
  if (a.incens.size() == 1 && a.incens.front()->Round != 1) return critical("received insufficient incentive infos");
  for (size_t i = 0; i + 1 < a.incens.size(); ++i)
    if (a.incens[i]->PrevLink != a.incens[i + 1]->CalculateHash()) return critical("incen prev link mismatched");
  const Digest pivotHash = a.pivots.front()->CalculateHash();
  if (pivotHash != a.incens.front()->NewEpochPivotStateHash) {
    Print(clog::L_CRITICAL_ERROR, "pivot hash mismatched during consensus sync, received:%.2x\n", pivotHash);
    const Error err = Error::Text("pivot hash generated from received data is mismatched with the goal");
    if (syncDone) syncDone(false, err);
    onCriticalSyncError(network::protocol::SeEpochState, err);
    return {};
  }
  // The same rule as for the incentive records: a single pivot state must be that of round 1.
  if (a.pivots.size() == 1 && a.pivots.front()->round != 1) return critical("received insufficient pivot infos");
  for (size_t i = 0; i + 1 < a.pivots.size(); ++i)
    if (a.pivots[i]->prevLink != a.pivots[i + 1]->CalculateHash()) return critical("pivot prev link mismatched");
  (void)ledger->epochs.RestoreEpochIncentives(a.incens);
  if (Error e = ledger->epochs.RestoreEpochPivotStates(a.pivots)) {
    Print(clog::L_NORMAL_INFO, "failed to restore states during RequestEpochStateSync, err:%v\n", e);
    return e;
  }
  // Reached only when the pivot states were restored. The values kept beside the old epoch state
  // are cleared before syncDone runs, so the caller does not continue with them.
  ledger->epochs.ClearSetUseSplitTableOfPivotState();
  node->ClearSortitionFailRound();
  if (commonproc::CommonCache* cc = node->GetCommonCache()) cc->ClearWorldCache();
  if (syncDone) syncDone(false, Error{});
  return {};
}

Error SyncAnswerer::onReceiveRequestEpochStateSync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  auto opened = OpenSyncRequest<msgRequestEpochStateSync>(*this, key, payload, "RequestEpochStateSync");
  if (!opened.l) return opened.declined;
  const std::shared_ptr<msgRequestEpochStateSync> q = opened.q;
  const LedgerPtr l = opened.l;
  const Bytes& reqData = opened.reqData;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "onReceiveRequestEpochStateSync, senderVKey:%.2x, incen:%.2x\n",
        q->senderVKey, q->incenHash);
  if (node->IsBlockedSyncReply(network::protocol::SeEpochState.v)) return skipReply(key, Error{});
  const ledger::roundstate::EpochState& es = l->epochs.GetEpochState();
  auto incens = std::make_shared<std::vector<ledger::roundstate::IncentiveInfoPtr>>(es.GetAllIncentiveInfoUntil(q->incenHash));
  // Applies the same rule for a lone record as onReplyEpochStateSync, so a node with too short a
  // history declines instead of sending what the requester would refuse. The emptiness test also
  // has to precede the use of front below.
  if (incens->empty() || (incens->size() == 1 && incens->front()->Round != 1)) return skipReply(key, Error{});
  auto pivots = std::make_shared<std::vector<ledger::account::PivotStatePtr>>(
      es.GetAllPivotStatesUntil(incens->front()->NewEpochPivotStateHash));
  if (pivots->empty() || (pivots->size() == 1 && pivots->front()->round != 1)) return skipReply(key, Error{});
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestEpochStateSync, senderVKey:%.2x, incen:%.2x > check passed\n", q->senderVKey, q->incenHash);
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  return network::protocol::ReplySyncRequest(
      node->GetNetFacade(), peer, nullptr, reqData, node->GetHostValidatePublicKey(), q->senderVKey, key,
      [w, q, l, incens, pivots](ByteView, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
        if (wev.IsShardChanged()) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
        return WithSyncAnswerer(w, "onReceiveRequestEpochStateSync", [&](SyncAnswerer& c) -> Error {
          // Up to this point only the lengths and the first round were looked at. Here the newest
          // entries are hashed against the goal just before sending, and a mismatch gives a
          // response without a body.
          if (incens->front()->CalculateHash() != q->incenHash ||
              pivots->front()->CalculateHash() != incens->front()->NewEpochPivotStateHash)
            return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
          msgReplyEpochStateSync a;
          a.tag.v = static_cast<uint16_t>(c.GetTag());
          a.shard = l->GetShard();
          a.incens = *incens;
          a.pivots = *pivots;
          c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                  "onReceiveRequestEpochStateSync, senderVKey:%.2x, incen:%.2x > answer\n", q->senderVKey,
                  q->incenHash);
          return resp->SendResponse(Error{}, &a, nullptr, nullptr);
        });
      });
}

}  // namespace qc::node::localproc::sync
