// The directory element of the local ledger sync (message 403): requester
// and answerer. The requester reconciles its account directory with one
// answerer, by an IBLT or by the answerer's list of changed entries, sends a
// histogram of the entries that may differ and applies the exact
// differences it gets back.
//
// The directory changes only in recvDirectoryLastAnswer, and only for good:
// the entries the answer touches are kept before it is applied, and an
// answer that cannot be applied, or whose result does not have the goal's
// directory hash, is rolled back so that the ledger stays as it was.
#include <algorithm>

#include "ledger/debug/ledger_debugregistry.h"
#include "ledger/ledger.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsyncelems.h"
#include "util/assert/assert.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;

namespace {

// The tag is optional, so a ledger without one gives 0. The mask keeps the low 16 bits that a
// MsgTag holds: 0x12345 becomes 0x2345.
types::MsgTag dsLedgerTag(const ledger::Ledger& l) {
  return types::MsgTag{static_cast<uint16_t>((l.Tag ? *l.Tag : 0) & 0xFFFF)};
}

}  // namespace

// ---- consistent round of the directory ----

DirConsistency FindDirectoryConsistentRound(ledger::Ledger& l, RoundNum confirmedRound) {
  // Requester and answerer both judge a round by this function. FindConsistentRound gets two
  // readers: one gives the directory hash named by the stored round state, the other the hash
  // worked out from the directory as it is now. The result is therefore out of date as soon as an
  // entry changes.
  ledger::directory::DirectoryInfo& di = l.GetDirectory();
  auto [from, found, allEqual] = l.FindConsistentRound(
      confirmedRound, di.GetPrunedRound(), static_cast<uint64_t>(di.GetCount()),
      [&l](RoundNum r) { return l.roundStates.GetRSDirectoryHash(r); },
      [&di](RoundNum r) -> std::optional<Digest> { return di.CalculateDirectoryHash(r); });
  return DirConsistency{from, found, allEqual};
}

// ---- the undo record of an apply ----

DirectoryApplyUndo DirectoryApplyUndo::Capture(ledger::directory::DirectoryInfo& di,
                                               const ledger::directory::DirHistogram& base,
                                               const ledger::directory::DirHistogramDiff& diff,
                                               const std::set<Address>& more) {
  // The record must be taken before the apply, while the map still holds the old entries. It
  // covers the histogram's accounts, which the answer names by index, the addresses the answer
  // adds, and those in `more`. Restore brings back nothing else, so a new kind of change in an
  // answer needs its addresses kept here too.
  DirectoryApplyUndo u;
  u.splitRound = di.splitRound;
  // Restore hands this round to ReupdateMpt as its start. The lower of the two is taken so that
  // neither range is cut short: a histogram from round 7 and a pruned round of 4 give 4.
  u.fromRound = std::min(base.fromRound, di.GetPrunedRound());
  auto keep = [&](const Address& a) {
    const types::KeyAddress k = a.GetKeyAddress();
    if (u.before.count(k)) return;
    auto it = di.directory.find(k);
    // Null marks an address that had no entry. Restore takes it as an order to delete, which is
    // how an entry added by the answer goes away again.
    u.before[k] = it == di.directory.end() ? nullptr : it->second;
  };
  for (const ledger::directory::dirHistogramAccount& h : base.diff) keep(h.addr);
  for (const Address& a : diff.newAddr) keep(a);
  for (const Address& a : more) keep(a);
  return u;
}

// An error does not stop the loop: the other addresses are still put back, and the caller gets the
// first error. Entries, split round and cache come before ReupdateMpt, so that the tree is brought
// up to date from the restored directory.
Error DirectoryApplyUndo::Restore(ledger::directory::DirectoryInfo& di) const {
  ledger::directory::updateDirTypes changed;
  Error first;
  for (const auto& [k, old] : before) {
    if (old) {
      di.directory[k] = old;
      if (Error e = di.storeEntry(k); e && !first) first = e;
      changed[k] = ledger::directory::DIMPT_UPDATE_BEFORE_PRUNED_ROUND;
    } else {
      // erase runs in either case and returns 0 when the map has no such entry. Without storage
      // there is then nothing to undo, and the address stays out of `changed`. With storage the
      // stored entry is deleted even so.
      if (di.directory.erase(k) == 0 && !di.storage) continue;
      if (Error e = di.deleteStoredEntry(k); e && !first) first = e;
      changed[k] = ledger::directory::DIMPT_REMOVE;
    }
  }
  di.splitRound = splitRound;
  // Hashes cached since the apply belong to the directory that is being dropped.
  di.ClearHashCache();
  if (Error e = di.ReupdateMpt(&changed, fromRound); e && !first) first = e;
  return first;
}

// ---- requester ----

namespace {

// What one run of the element keeps between its steps.
struct dsRun {
  msgRequestDirectorySync query;
  msgReqAccSyncBase base;
  RoundNum goalRound = 0;
  Digest goalHash{};
  int64_t qid = 0;
  // dsOnIbltReply fills these flags from the first reply. A run that gets a direct answer leaves
  // them false.
  bool useIblt = false;
  bool syncAll = false;
  bool reqMore = false;
  bool complete = false;
  RoundNum aPrunedRound = 0;
  RoundNum fromRound = 0;
  std::vector<ledger::directory::AddrDigestPair> aChanged;
  // Worked out from the first reply: `diff` and `less` go into the histogram that is sent, while
  // `more` waits for the last step, which needs it for the undo record and for the apply.
  std::set<Address> more, diff, less;
  // Called without a check, so it must not be empty; RequestDirectorySync puts in a function that
  // does nothing if the caller gave none. The two callbacks below get no such default and must be
  // given.
  FnDetailState updateState;
  FnSyncDone syncDone;
  FnSyncExpired syncExpire;
};

}  // namespace

// Both reply paths end here. `sent` has to hold the histogram the answer was made against, because
// the answer's indexes point into it. The outcome of the apply goes to syncDone: after a failed
// apply or a rolled back result the returned Error is still empty.
Error recvDirectoryLastAnswer(LedgerSyncContext& sc, const msgReplyDirectorySync& answer, const msgRequestDirectorySync& q,
                              const msgReqAccSyncBase& base, const msgRequestDirectorySyncDetail& sent,
                              RoundNum goalRound, RoundNum aPrunedRound, const Digest& goalHash, bool useIblt,
                              bool complete, const std::set<Address>& more, const FnSyncDone& syncDone) {
  (void)aPrunedRound;
  ledger::Ledger& l = *sc.ledger;
  ledger::directory::DirectoryInfo& di = l.GetDirectory();
  sc.Print(clog::L_NORMAL_INFO, "iblt dir - B in - r:#%v\n", answer.tag.v);
  if (answer.shard != l.GetShard()) {
    sc.Print(clog::L_NORMAL_INFO, "invalid answer for RequestDirectorySync, shard:%d\n", answer.shard);
    util::assert::Should(false, "invalid answer for RequestDirectorySync, shard:%d\n", answer.shard);
    return Error::Text("not my shard");
  }
  sc.Print(clog::L_NORMAL_INFO, "received RequestDirectorySync, senderVKey:%.2x, round:%d, hash:%.2x\n", q.senderVKey,
           q.round, q.dirHash);
  const DirectoryApplyUndo undo = DirectoryApplyUndo::Capture(di, sent.histo, answer.histoDiff, more);
  // A failure is not taken to mean that nothing was changed, so it gets the same rollback as a
  // wrong hash.
  if (Error e = di.ApplyDirectoryDiff(useIblt, sent.histo, answer.histoDiff, goalRound, base.prunedRound,
                                      answer.splitRound, more)) {
    // The answer is dropped: the directory goes back to what it was.
    if (Error re = undo.Restore(di)) sc.Print(clog::L_CRITICAL_ERROR, "directory restore failure: %v\n", re);
    sc.Print(clog::L_CRITICAL_ERROR, "ApplyDirectoryDiff failure\n");
    syncDone(e);
    return {};
  }
  // A hash cached before the apply would make the check below compare the old directory with the
  // goal.
  di.ClearHashCache();
  // A list and a fully decoded table both stand for the whole difference, so the goal hash must
  // come out. With useIblt true and complete false the difference is known to be partial, and a
  // hash check would throw the progress away.
  if (!useIblt || complete) {
    const DirConsistency c = FindDirectoryConsistentRound(l, goalRound);
    const Digest h = di.CalculateDirectoryHash(goalRound);
    // The right hash at the goal round is not enough; the rounds that FindConsistentRound compares
    // must agree as well.
    if (c.allEqual && h == goalHash) {
      syncDone(Error{});
    } else {
      sc.Print(clog::L_CRITICAL_ERROR, "failed to sync directory - hash:%.2x, isAllEqual:%v\n", h, c.allEqual);
      // Restoring comes before the callbacks, so whoever is told of the failure already finds the
      // old directory.
      if (Error re = undo.Restore(di)) sc.Print(clog::L_CRITICAL_ERROR, "directory restore failure: %v\n", re);
      QC_LEDGER_DEBUG_REGISTRY(l.DebugCompareDir(goalRound, answer.tag.v));
      DirectorySyncFailedError fe{"hash mismatched", &di};
      const Error err = fe.AsError();
      sc.onCriticalSyncError(network::protocol::SeDirectory, err);
      syncDone(err);
    }
    sc.Print(clog::L_NORMAL_INFO, "iblt dir - B out - r:#%v\n", answer.tag.v);
  } else {
    // The decoded part stays; the retried element reconciles the rest.
    syncDone(Error::Text("RequestDirectorySync by iblt is incomplete"));
  }
  return {};
}

namespace {

Error dsOnFinalAnswer(const LedgerSyncContextPtr& self, const std::shared_ptr<dsRun>& st,
                      const std::shared_ptr<msgRequestDirectorySyncDetail>& sent, ByteView data) {
  st->updateState(":applyData");
  msgReplyDirectorySync a;
  types::BytesReader rd(data);
  if (Error e = a.Unmarshal(rd)) {
    self->Print(clog::L_CRITICAL_ERROR, "failed for %v\n", e);
    return e;
  }
  return recvDirectoryLastAnswer(*self, a, st->query, st->base, *sent, st->goalRound, st->aPrunedRound, st->goalHash,
                                 st->useIblt, st->complete, st->more, st->syncDone);
}

// An answerer that sends everything at once was given no histogram, so its difference is one
// against an empty histogram. RegenerateDirectoriesDiff turns it into a histogram of the
// requester's own entries and a difference that fits it, and the answer can then be applied like
// one from the table path.
Error dsOnDirectAnswer(const LedgerSyncContextPtr& self, const std::shared_ptr<dsRun>& st, ByteView data) {
  msgReplyDirectorySync a;
  types::BytesReader rd(data);
  if (Error e = a.Unmarshal(rd)) {
    st->syncDone(e);
    return e;
  }
  self->Print(clog::L_NORMAL_INFO, "iblt dir - B in - tcpSync - qPrunedRound:%v, qid:%v\n", st->base.prunedRound,
              st->qid);
  auto [histo, diff, err] = self->ledger->GetDirectory().RegenerateDirectoriesDiff(a.histoDiff);
  if (err) {
    st->syncDone(err);
    return err;
  }
  // The indexes of the new difference belong to the regenerated histogram, so the two must be used
  // together.
  a.histoDiff = std::move(diff);
  msgRequestDirectorySyncDetail sent;
  sent.histo = std::move(histo);
  // The two false values are useIblt and complete. With useIblt false the goal hash is checked, as
  // a full listing requires. The 0 for the answerer's pruned round is not used by the callee.
  Error e = recvDirectoryLastAnswer(*self, a, st->query, st->base, sent, st->goalRound, 0, st->goalHash, false, false,
                                    {}, st->syncDone);
  self->Print(clog::L_NORMAL_INFO, "iblt dir - B out - tcpSync - qid:%v, err:%s\n", st->qid, e);
  return e;
}

// Turns the first reply into the detail request: ExtractDiffDirectory finds the addresses that may
// differ, GenerateCurrentHistogram describes the requester's own state, and the answerer replies
// with the differences against that. The directory is not changed yet, so a failure here needs no
// rollback.
Error dsOnIbltReply(const LedgerSyncContextPtr& self, const std::shared_ptr<dsRun>& st, ByteView data,
                    const network::protocol::ResponsePtr& resp) {
  st->updateState(":recvData");
  self->Print(clog::L_NORMAL_INFO, "RequestDirectorySync R4 in (received R3)\n");
  msgReplyIbltSync a;
  types::BytesReader rd(data);
  if (Error e = a.Unmarshal(rd)) {
    st->syncDone(e);
    return e;
  }
  ledger::Ledger& l = *self->ledger;
  st->aPrunedRound = a.prunedRound;
  st->aChanged = a.changedInfo;
  const RoundNum qPrunedRound = st->base.prunedRound;
  // The answerer's choices are input and not the last word: the result may replace useIblt and the
  // from round, and may set reqMore. When 30 differences sit in a table of 3 cells, for instance,
  // nothing decodes and the detail request asks for a full listing.
  ledger::ExtractDiffResult x =
      l.ExtractDiffDirectory(a.useIblt, a.syncAll, st->fromRound, qPrunedRound, a.prunedRound, a.ibltInfo.get());
  self->Print(clog::L_NORMAL_INFO,
              "iblt dir - R4 in - useIblt:%v, syncAll:%v, reqMore:%v, qFromRound:%v, qPrunedRound:%v, "
              "aPrunedRound:%v, qid:%v\n",
              x.useIbltNew, a.syncAll, x.reqMore, x.qFromRoundNew, qPrunedRound, a.prunedRound, st->qid);
  if (x.err) {
    st->syncDone(x.err);
    return x.err;
  }
  if (x.reqMore) self->Print(clog::L_NORMAL_INFO, "fullsync: all directory is identical or iblt is not available");
  st->useIblt = x.useIbltNew;
  st->syncAll = a.syncAll;
  st->reqMore = x.reqMore;
  st->fromRound = x.qFromRoundNew;
  st->more = std::move(x.more);
  st->diff = std::move(x.diff);
  st->less = std::move(x.less);
  st->complete = x.complete;
  auto [histo, herr] =
      l.GetDirectory().GenerateCurrentHistogram(st->useIblt, st->fromRound, st->goalRound, st->diff, st->less, st->aChanged);
  if (herr) {
    Error e = Error::Text("histogram failure");
    st->syncDone(e);
    return e;
  }
  // Shared with the answer handler, which needs the same histogram again when the differences
  // arrive, after this function has returned.
  auto sent = std::make_shared<msgRequestDirectorySyncDetail>();
  sent->reqMore = st->reqMore;
  sent->histo = std::move(histo);
  self->Print(clog::L_NORMAL_INFO,
              "iblt dir - R4 out - complete:%v, more:%v, diff:%v, less:%v, ibltSize:%v(x3), qid:%v\n", st->complete,
              st->more.size(), st->diff.size(), st->less.size(), a.ibltInfo ? a.ibltInfo->CellCount() : 0, st->qid);
  if (!resp) return Error::Text("no reply channel");
  return resp->SendResponse(
      Error{}, sent.get(),
      [self, st, sent](int64_t, ByteView d, WaitEvent, const network::protocol::ResponsePtr&) -> Error {
        return dsOnFinalAnswer(self, st, sent, d);
      },
      [self, st](int64_t, int count, WaitEvent) {
        // A count above 0 means that a reply did come and was handed to the handler above, so the
        // run is not reported as expired.
        if (count > 0) return;
        self->Print(clog::L_NORMAL_INFO, "iblt dir - R4 expire - replyCnt:%v, qid:%v\n", count, st->qid);
        st->syncExpire();
      });
}

}  // namespace

// Starts a run; the outcome comes by syncDone or syncExpire. The first reply goes through onReturn
// either to dsOnDirectAnswer or to dsOnIbltReply, which sends the histogram and leaves the rest to
// dsOnFinalAnswer. `sc` must already be owned by a shared pointer, because the handlers keep it by
// shared_from_this.
Error RequestDirectorySync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState* goalRS,
                           FnDetailState updateAdditionalDetailState, FnSyncDone syncDone, FnSyncExpired syncExpire) {
  if (!sc.ledger || !sc.node) return Error::Text("no ledger to sync");
  ledger::Ledger& l = *sc.ledger;
  ledger::directory::DirectoryInfo& di = l.GetDirectory();
  auto st = std::make_shared<dsRun>();
  st->updateState = updateAdditionalDetailState ? std::move(updateAdditionalDetailState) : [](const std::string&) {};
  st->syncDone = std::move(syncDone);
  st->syncExpire = std::move(syncExpire);
  st->updateState(":initialize");
  // A missing goal is not refused: the run goes on with round 0 and a default digest.
  st->goalRound = goalRS ? goalRS->Core.NextRound : 0;
  st->goalHash = goalRS ? goalRS->Core.DirHash : Digest{};
  st->qid = network::protocol::NewQuerySessionId();
  const DirConsistency c = FindDirectoryConsistentRound(l, st->goalRound);
  // Already at the goal: syncDone runs before this function returns and no message is sent, so the
  // caller must be ready for a callback during the call.
  if (di.CalculateDirectoryHash(st->goalRound) == st->goalHash && c.allEqual) {
    st->syncDone(Error{});
    return {};
  }
  auto [changed, lerr] = di.ListChangedDirectories(c.fromRound);
  if (lerr) {
    st->syncDone(lerr);
    return lerr;
  }
  st->fromRound = c.fromRound;
  st->query.tag = dsLedgerTag(l);
  st->query.senderVKey = sc.node->GetHostValidatePublicKey();
  st->query.shard = l.GetShard();
  st->query.round = st->goalRound;
  st->query.prunedRound = di.GetPrunedRound();
  st->query.dirHash = st->goalHash;
  st->base.fromRound = c.fromRound;
  // When the answerer builds a table or list it takes the rounds and the change count from `base`,
  // not from the query.
  st->base.prunedRound = di.GetPrunedRound();
  st->base.isFromRoundFound = c.found;
  // The clamp comes before the narrowing cast: 5,000,000,000 entries give 4,294,967,295, where the
  // cast alone would give 705,032,704.
  st->base.changedCount = static_cast<uint32_t>(std::min<size_t>(changed.size(), UINT32_MAX));
  sc.Print(clog::L_NORMAL_INFO, "sending RequestDirectorySync, senderVKey:%.2x, round:%d, hash:%.2x, prunedRound:%d\n",
           st->query.senderVKey, st->query.round, st->query.dirHash, st->query.prunedRound);
  sc.Print(clog::L_NORMAL_INFO,
           "iblt dir - Q - qFromRound:%v, isQFromRoundFound:%v, isAllEqual:%v, qPrunedRound:%v, changedCount:%v, "
           "qid:%v\n",
           c.fromRound, c.found, c.allEqual, st->base.prunedRound, st->base.changedCount, st->qid);
  LedgerSyncContextPtr self = sc.shared_from_this();
  network::protocol::FnRecvReply onReturn = [self, st](int64_t, ByteView data, WaitEvent,
                                              const network::protocol::ResponsePtr& resp) -> Error {
    // With the long sync switched off the answerer replies in one go, and without a reply channel
    // no histogram can be sent; both cases are read as a full answer. The answerer tests the same
    // switch, so both sides need the same setting.
    if (!types::TF_USE_LONG_SYNC_DIR || !resp) return dsOnDirectAnswer(self, st, data);
    return dsOnIbltReply(self, st, data, resp);
  };
  network::protocol::FnLongExpire onExpire = [self, st](int64_t qid, int step, int ansCount, int, WaitEvent) {
    if (ansCount > 0) return;
    self->Print(clog::L_NORMAL_INFO, "no reply for RequestDirectorySync, step:%d, ansCount:%d, qid:%v\n", step,
                ansCount, qid);
    st->syncExpire();
  };
  return sc.SendLongSyncRequest_SelectFirstN(th, st->qid, 1, MSG_SYNC_DIRECTORY, &st->query, &st->base,
                                             std::move(onReturn), std::move(onExpire));
}

// ---- answerer ----

namespace {

// The answer may go out only while the directory still has the requested
// hash at the round, consistently, and the shard did not change.
bool dsAnswerCheck(SyncAnswerer& c, ledger::Ledger& l, const msgRequestDirectorySync& q, uint32_t traceTag) {
  // Run again at each step, because the ledger may have moved on between two messages. The shard
  // is compared first, since the round and hash mean nothing for another shard's directory.
  if (l.GetShard() != q.shard) {
    c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO,
            "failed to answer for onReceiveRequestDirectorySync, shard changed, hash:%.2x, traceTag(%x)\n", q.dirHash,
            traceTag);
    return false;
  }
  const DirConsistency cons = FindDirectoryConsistentRound(l, q.round);
  if (!cons.allEqual) return false;
  const Digest h = l.GetDirectory().CalculateDirectoryHash(q.round);
  if (h != q.dirHash) {
    // This affects the log and not the result; the request is refused either way.
    if (c.isMatchingToProposedRS(l, q.round, nullptr, nullptr, nullptr, &q.dirHash, nullptr))
      c.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "unable to reply to my own proposed RS hash, traceTag(%x)\n",
              traceTag);
    c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO,
            "failed to answer for onReceiveRequestDirectorySync, hash changed, hash:%.2x, traceTag(%x)\n", h, traceTag);
    return false;
  }
  return true;
}

}  // namespace

// The request is read and checked here, and a refusal goes through skipReply, so a requester that
// nobody answers ends by its expiry. The rest runs in `proceed`, which receives the requester's
// base; in the table path a nested handler then receives the histogram.
Error SyncAnswerer::onReceiveRequestDirectorySync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  const uint32_t traceTag = key.traceTag;
  if (!node->GetHost()) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "failed to answer for RequestDirectorySync, no host\n");
    return skipReply(key, Error{});
  }
  auto q = std::make_shared<msgRequestDirectorySync>();
  types::BytesReader rd(payload);
  auto [reqData, derr] = network::protocol::UnmarshalWithReqData(rd, *q);
  if (derr) {
    print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "failed for %v\n", derr);
    return skipReply(key, derr);
  }
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestDirectorySync, senderVKey:%.2x, round:%d, hash:%.2x, traceTag(%x)\n", q->senderVKey, q->round,
        q->dirHash, traceTag);
  LedgerPtr l = node->GetLocalLedger();
  if (!l) return skipReply(key, Error{});
  if (q->shard != l->GetShard()) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "invalid request for RequestDirectorySync, shard:%d, traceTag(%x)\n",
          q->shard, traceTag);
    return skipReply(key, Error{});
  }
  if (node->IsBlockedSyncReply(network::protocol::SeDirectory.v)) return skipReply(key, Error{});
  // The same conditions as in dsAnswerCheck, tested before a reply channel is open. Here a request
  // is skipped; later a refusal has to go out as an empty response.
  const DirConsistency cons = FindDirectoryConsistentRound(*l, q->round);
  if (!cons.allEqual) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO,
          "failed to answer for onReceiveRequestDirectorySync, fromRound:%v, isFound:%v, msg.round:%v, traceTag(%x)\n",
          cons.fromRound, cons.found, q->round, traceTag);
    return skipReply(key, Error{});
  }
  if (l->GetDirectory().CalculateDirectoryHash(q->round) != q->dirHash) {
    if (isMatchingToProposedRS(*l, q->round, nullptr, nullptr, nullptr, &q->dirHash, nullptr))
      print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "unable to reply to my own proposed RS hash, traceTag(%x)\n",
            traceTag);
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO,
          "failed to answer for onReceiveRequestDirectorySync, hash:%.2x, traceTag(%x)\n", q->dirHash, traceTag);
    return skipReply(key, Error{});
  }
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestDirectorySync, senderVKey:%.2x, round:%d, hash:%.2x > check passed, traceTag(%x)\n",
        q->senderVKey, q->round, q->dirHash, traceTag);
  // Over a TCP download, or with the long sync off, the whole directory goes out in one reply.
  // Otherwise a table or a list goes first and the exact differences follow.
  const bool direct = network::protocol::isUsingTcpDownload(key) || !types::TF_USE_LONG_SYNC_DIR;
  // The handlers run later, so they hold a weak token and reach the answerer through
  // WithSyncAnswerer instead of capturing `this`.
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  // The signed type does not lose bits: a tag of 0x9000 is -28672 here and 0x9000 again after the
  // cast in the reply.
  const int16_t localTag = static_cast<int16_t>(GetTag() & 0xFFFF);
  network::protocol::FnRecvReply proceed = [w, q, l, traceTag, direct, localTag](
                                      int64_t, ByteView detail, WaitEvent wev,
                                      const network::protocol::ResponsePtr& resp) -> Error {
    if (!resp) return Error::Text("no reply channel");
    if (wev.IsShardChanged()) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
    return WithSyncAnswerer(w, "onReceiveRequestDirectorySync", [&](SyncAnswerer& c) -> Error {
      if (!dsAnswerCheck(c, *l, *q, traceTag)) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
      c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
              "onReceiveRequestDirectorySync, senderVKey:%.2x, round:%d, hash:%.2x > onReply, traceTag(%x)\n",
              q->senderVKey, q->round, q->dirHash, traceTag);
      msgReqAccSyncBase base;
      {
        types::BytesReader br(detail);
        // A failed read may leave some fields set, so `base` goes back to its defaults and the
        // request is answered without the requester's details.
        if (base.Unmarshal(br)) base = msgReqAccSyncBase{};
      }
      ledger::directory::DirectoryInfo& di = l->GetDirectory();
      auto makeReply = [&](ledger::directory::DirHistogramDiff d) {
        msgReplyDirectorySync a;
        a.tag = types::MsgTag{static_cast<uint16_t>(localTag)};
        a.shard = l->GetShard();
        a.round = q->round;
        a.splitRound = di.GetSplitRound();
        a.histoDiff = std::move(d);
        return a;
      };
      if (direct) {
        // `true` asks for every entry and the empty histogram stands for a requester whose entries
        // are not known. dsOnDirectAnswer works out the real difference on its side.
        auto [d, err] = di.GenerateDirectoryDiff(true, q->round, ledger::directory::DirHistogram{});
        if (err) return resp->SendResponse(err, nullptr, nullptr, nullptr);
        msgReplyDirectorySync a = makeReply(std::move(d));
        return resp->SendResponse(Error{}, &a, nullptr, nullptr);
      }
      ledger::IBLTInfoResult info =
          l->GenerateDirectoryIBLTInfo(base.isFromRoundFound, base.fromRound, base.prunedRound, di.GetPrunedRound(),
                                       q->round, base.changedCount);
      if (info.err) {
        c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                "onReceiveRequestDirectorySync, GenerateDirectoryIBLTInfo failed:%v\n", info.err);
        (void)resp->SendResponse(info.err, nullptr, nullptr, nullptr);
        return info.err;
      }
      if (!info.useIblt && info.aChanged.size() > maxChangedInfoCount) {
        // The list's 16-bit count cannot hold it: the step fails and is
        // retried rather than sending a wrapped count.
        Error e = Error::Text("too many changed directory entries for one reply");
        (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
        return e;
      }
      msgReplyIbltSync first;
      first.useIblt = info.useIblt;
      first.syncAll = info.syncAll;
      first.prunedRound = di.GetPrunedRound();
      first.setRound = l->GetSetRound();
      first.changedInfo = std::move(info.aChanged);
      first.ibltInfo = info.ibltInfo;
      // Kept for the nested handler: a listing decided on here must still be a listing when the
      // differences are made.
      const bool syncAll = info.syncAll;
      return resp->SendResponse(
          Error{}, &first,
          [w, q, l, traceTag, syncAll, makeReply](int64_t, ByteView d2, WaitEvent wev2,
                                                   const network::protocol::ResponsePtr& resp2) -> Error {
            if (!resp2) return Error::Text("no reply channel");
            if (wev2.IsShardChanged()) return resp2->SendResponse(Error{}, nullptr, nullptr, nullptr);
            return WithSyncAnswerer(w, "onReceiveRequestDirectorySync", [&](SyncAnswerer& c2) -> Error {
              // The directory may have changed while the requester prepared its histogram, and
              // differences made now might no longer lead to the requested hash.
              if (!dsAnswerCheck(c2, *l, *q, traceTag)) return resp2->SendResponse(Error{}, nullptr, nullptr, nullptr);
              msgRequestDirectorySyncDetail det;
              types::BytesReader dr(d2);
              if (Error e = det.Unmarshal(dr)) {
                (void)resp2->SendResponse(e, nullptr, nullptr, nullptr);
                return e;
              }
              // Either side can ask for a full listing: the answerer by syncAll, the requester by
              // reqMore when the first reply was of no use to it.
              auto [diff, err] = l->GetDirectory().GenerateDirectoryDiff(syncAll || det.reqMore, q->round, det.histo);
              if (err) {
                c2.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR,
                         "failed to answer for RequestDirectorySync, no diff, traceTag(%x)\n", traceTag);
                return resp2->SendResponse(Error{}, nullptr, nullptr, nullptr);
              }
              c2.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                       "onReceiveRequestDirectorySync, senderVKey:%.2x, round:%d, hash:%.2x > answer, traceTag(%x)\n",
                       q->senderVKey, q->round, q->dirHash, traceTag);
              msgReplyDirectorySync a = makeReply(std::move(diff));
              return resp2->SendResponse(Error{}, &a, nullptr, nullptr);
            });
          },
          nullptr);
    });
  };
  return network::protocol::ReplyLongSyncRequest(0, node->GetNetFacade(), peer, nullptr, reqData,
                                        node->GetHostValidatePublicKey(), q->senderVKey, key, std::move(proceed));
}

// Requests and answers share one message type, so the check is given an empty record of each.
bool precheckMsgDirectorySync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestDirectorySync q;
  msgReplyDirectorySync a;
  return network::protocol::DefaultPrecheckLongFasttrack(m, offset, q, a);
}

}  // namespace qc::node::localproc::sync
