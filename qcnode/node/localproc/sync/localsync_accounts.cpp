// The accounts element of local ledger sync: reconciliation of the account
// sets (an IBLT over addresses or a list of changed accounts), the
// histogram and difference exchange, the verified apply and the matching of
// held chains with the synced ledger.
//
// Trust: nothing a peer says stays in the ledger, changes its pruning or
// reaches the node's cancel callback unless the applied accounts hash to
// the goal round state's accounts hash: the answer is applied as one step
// of the ledger's journal that is dropped when they do not. The goal comes
// from the node core (a validated round state), never from the answer.
#include <algorithm>

#include "ledger/debug/ledger_debugregistry.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsync_answer.h"
#include "node/localproc/sync/localsync_ledgerview.h"
#include "node/localproc/sync/localsyncelems.h"
#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;

namespace {

// The snapshot at the round whose root is the hash.
bool lsaSnapshotMatches(ledger::Ledger& l, RoundNum round, const Digest& hash) {
  std::shared_ptr<ledger::account::AccountMPTSnapshot> s = l.GetAccountsSnapshot(round);
  // A round without a snapshot, or a snapshot without its tree, counts as a mismatch. Callers
  // therefore treat "not there" like "different": the requester goes on to sync, the answerer
  // declines.
  return s && s->extmpt && s->GetRootHash() == hash;
}

// The transaction types at which lsaPreverifyAnswer stops checking an account's list, because the
// key it knows may not be the one that signs what follows.
bool lsaChangesKey(types::TxType t) {
  return t == types::TX_CHANGE_KEYPAIR || t == types::TX_BECOME_HOST || t == types::TX_BECOME_GUEST;
}

// Every transaction of the answer that can be checked here must carry the
// signature of its account's key: a peer cannot sign for accounts, so an
// answer with a forged or altered transaction is refused before anything is
// applied. Transactions after a key change within the answer, and those
// signed only by a representative of an account new here, are left to the
// apply's own checks.
Error lsaPreverifyAnswer(ledger::Ledger& l, const ledger::sync::AccountsHistogram& detail,
                         const ledger::sync::AccountsHistogramDiff& diff, lsview::CheckedOpenings& checked) {
  for (const ledger::sync::ahdTxDiffInfo& ti : diff.moreTxInfo) {
    // The index is resolved against the histogram and the difference together, so `detail` must be
    // the histogram this answer was made for. With another one the index would name a different
    // account or none.
    std::optional<Address> addr = ledger::sync::getAddrFromHistogramPair(&detail, &diff, ti.addrIndex);
    if (!addr) return Error::Text("invalid address index in accounts answer");
    auto [account, exists] = l.accounts.getRawAccount(*addr);
    // A null account means the address is new to this ledger. Its transactions can then be checked
    // here only with a key that an opening in the same answer carries.
    if (!exists) account = nullptr;
    std::optional<types::FlexPublicKey> opened;
    for (const types::TxPtr& tx : ti.txs) {
      if (!tx) return Error::Text("empty transaction in accounts answer");
      if (tx->Type == types::TX_OPEN_ACCOUNT || tx->Type == types::TX_GENESIS_ACCOUNT) {
        if (Error e = l.verifyTxSign(account, *tx, tx->Round, false)) return e;
        // Remembered so that the apply, which is handed this list, does not repeat the signature
        // check of the opening.
        checked.Add(*tx);
        auto [carried, kbh] = types::GetKeyFromTx(tx.get());
        (void)kbh;
        // From here on the key carried by the opening checks the later transactions of this
        // account, and it takes precedence over a key the ledger already has for the address.
        if (carried) opened = *carried;
        continue;
      }
      const types::FlexSignature* sig = tx->GetSignature();
      // A signature object with algorithm 0 and no bytes counts as no signature. After an opening
      // in the answer, such a transaction is not judged here but left to the apply.
      const bool flex = sig && !(sig->alg == 0 && sig->v.empty());
      if (opened) {
        if (flex) {
          Result<Digest> h = types::calculateTxHash(*tx, false);
          if (!h.ok()) return h.error();
          if (!types::Verify(&*opened, ByteView(h->data(), h->size()), sig))
            return Error::Text("invalid signature in accounts answer");
        }
      } else if (account) {
        if (Error e = l.verifyTxSign(account, *tx, tx->Round, false)) return e;
      }
      // The key change itself has been through the checks above with the old key; what follows it
      // may be signed with the new one. The break ends only this account's list, and the outer
      // loop goes on with the next account.
      if (lsaChangesKey(tx->Type)) break;
    }
  }
  return {};
}

// An absent transaction, or one whose hash cannot be calculated, gives the zero digest instead of
// an error, so the comparison loop in rollbackDiffBetweenHoldAndLedger needs no error path for
// hashing.
Digest lsaLinkHash(const types::TxPtr& tx) {
  if (!tx) return Digest{};
  Result<Digest> h = types::CalculateLinkHash(tx.get());
  return h.ok() ? *h : Digest{};
}

}  // namespace

// The state of one accounts request, shared by its callbacks.
struct LedgerSyncContext::accountsRequest {
  int64_t qid = 0;
  msgRequestAccountsSync req;
  // The detail sent with the request. The answerer chooses from it between a list of changed
  // accounts and a table, and takes the table's size hint from changedCount.
  msgReqAccSyncBase base;
  // A deep copy, because the caller passes its round state by reference and the callbacks read the
  // goal long after the request method has returned.
  ledger::roundstate::RoundState goal;
  RoundNum hashRound = 0;
  // First the round found by FindConsistentRound, then the one ExtractDiffAccounts settles on. The
  // histogram and the apply must use the same value.
  RoundNum qFromRound = 0;
  // Starts as the answer's flag and is then replaced by what ExtractDiffAccounts decides, so it
  // may differ from what the peer sent.
  bool useIblt = false;
  bool syncAll = false;
  bool reqMore = false;
  // Whether the extracted listing names the whole difference. It means something only together
  // with useIblt; the single-answer path passes false for both and so asks for no further run on
  // this account.
  bool complete = false;
  int ibltCells = 0;  // of the table the answer carried
  RoundNum aPrunedRound = 0;
  std::vector<ledger::directory::AddrDigestPair> changed;
  // The address sets extracted from the first answer: `diff` and `less` shape the histogram sent
  // back, while `more` is kept for the apply.
  std::set<Address> more, diff, less;
  // Kept after sending because the last answer refers to addresses by their index in this
  // histogram.
  ledger::sync::AccountsHistogram histo;
  FnDetailState detailState;
  FnAccountsDone syncDone;
  FnSyncExpired syncExpire;
  // Shared by done and expire: whichever comes first wins, and the other callback is not called
  // afterwards.
  bool finished = false;

  void state(const char* s) const {
    if (detailState) detailState(s);
  }
  // The outcome goes out once.
  void done(AccountsSyncDoneResult r) {
    if (finished) return;
    finished = true;
    if (syncDone) syncDone(std::move(r));
  }
  void doneErr(Error e) {
    AccountsSyncDoneResult r;
    r.Err = std::move(e);
    done(std::move(r));
  }
  void expire() {
    if (finished) return;
    finished = true;
    if (syncExpire) syncExpire();
  }
};

// Finds the last round at which the own accounts agree with the goal's history, sends that as the
// base of a long request, and leaves the rest to the answer callbacks, which share `st`. An error
// returned before the request is sent has not gone through syncDone, so the caller must handle the
// return value as well as the callbacks.
Error LedgerSyncContext::RequestAccountsSync(network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goalRS,
                                             FnDetailState updateAdditionalDetailState, FnAccountsDone syncDone,
                                             FnSyncExpired syncExpire) {
  if (!node || !ledger) return Error::Text("sync context without node or ledger");
  auto st = std::make_shared<accountsRequest>();
  st->detailState = std::move(updateAdditionalDetailState);
  st->syncDone = std::move(syncDone);
  st->syncExpire = std::move(syncExpire);
  st->state(":initialize");
  st->qid = network::protocol::NewQuerySessionId();
  st->goal = goalRS.DeepCopy();
  // The accounts hash of a round state is compared with the account snapshot of its next round, so
  // that is the round used throughout the exchange.
  st->hashRound = goalRS.Core.NextRound;
  const Digest& goalHash = goalRS.Core.AcctHash;

  lsview::LedgerAccountSync s(*ledger, &st->goal);
  const RoundNum prunedRound = ledger->GetPrunedRound();
  const RoundNum worldRound = node->GetRound();
  std::shared_ptr<ledger::account::AccountMPTSnapshot> now = ledger->GetAccountsSnapshot(worldRound);
  // Without a snapshot at the node's current round the account count handed to the search is 0.
  const uint64_t count = now ? now->GetCount() : 0;
  // The search gets two lookups per round: the accounts hash the round state chain records, and
  // the root of the own snapshot. A round without a usable snapshot yields no value rather than a
  // zero hash, so it cannot pass for a real root.
  auto [qFrom, found, allEqual] = s.sync.FindConsistentRound(
      st->hashRound, prunedRound, count, [&](RoundNum r) { return s.core.GetRSAccountHash(r); },
      [&](RoundNum r) -> std::optional<Digest> {
        std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = ledger->GetAccountsSnapshot(r);
        if (!snap || !snap->extmpt) return std::nullopt;
        return snap->GetRootHash();
      });
  st->qFromRound = qFrom;
  st->base.fromRound = qFrom;
  st->base.prunedRound = prunedRound;
  st->base.isFromRoundFound = found;
  {
    auto [changedSet, err] = ledger->accounts.ListChangedAccounts(qFrom, st->hashRound);
    if (err) return err;
    // The floor left by an earlier table that did not decode raises the count. With 40 changed
    // accounts and a floor of 128 the request says 128, and the peer can size its table for that.
    // The set's size is capped to 32 bits before the comparison.
    st->base.changedCount = std::max(static_cast<uint32_t>(std::min<size_t>(changedSet.size(), UINT32_MAX)),
                                     ledger->accountsSyncIbltFloor);
  }
  // Agreement of the searched rounds is not enough; the snapshot at the goal round must itself
  // have the goal's root. In that case syncDone runs before this method returns and no message is
  // sent.
  if (allEqual && lsaSnapshotMatches(*ledger, st->hashRound, goalHash)) {
    ledger->accountsSyncIbltFloor = 0;
    st->done(AccountsSyncDoneResult{});
    return {};
  }

  st->req.tag.v = static_cast<uint16_t>(ledger->Tag ? *ledger->Tag : 0);
  st->req.senderVKey = node->GetHostValidatePublicKey();
  st->req.shard = ledger->GetShard();
  st->req.hashRound = st->hashRound;
  st->req.accountsHash = goalHash;
  Print(clog::L_NORMAL_INFO, "sending RequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x\n",
        st->req.senderVKey, st->hashRound, goalHash);
  auto self = shared_from_this();
  // The callbacks own the context and the request state but hold the connection holder as a bare
  // pointer, so the caller must keep `th` alive until the request has been answered or has
  // expired.
  network::protocol::SyncConnHolder* thp = &th;
  return SendLongSyncRequest_SelectFirstN(
      th, st->qid, 1, MSG_SYNC_ACCOUNTS, &st->req, &st->base,
      [self, st, thp](int64_t, ByteView data, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
        // The outcome is reported through syncDone, and the sync layer gets no error, since the
        // answer itself was not at fault.
        if (wev.IsShardChanged()) {
          st->doneErr(Error::Text("shard changed"));
          return {};
        }
        // The two answer forms are different records, so the choice here must mirror the one in
        // replyAccountsSync. An answer is final when there is no channel to respond on, when the
        // long exchange is switched off, or when it came by TCP download; otherwise it is the
        // first of two.
        const bool single = !resp || !types::TF_USE_LONG_SYNC_ACC ||
                            dynamic_cast<network::protocol::tcpDownloadFunc*>(resp.get()) != nullptr;
        if (single) return self->onAccountsSingleAnswer(*thp, st, data);
        return self->onAccountsFirstAnswer(*thp, st, data, resp);
      },
      [self, st](int64_t q, int step, int ansCount, int, WaitEvent) {
        // With at least one answer, the step that handles it reports the outcome. Expiry is passed
        // on only when nothing came at all.
        if (ansCount != 0) return;
        self->Print(clog::L_NORMAL_INFO, "no reply for RequestAccountsSync, step:%d, ansCount:%d, qid:%v\n", step,
                    ansCount, q);
        st->expire();
      });
}

// The middle step of the long exchange: it decodes the peer's table or list, derives which
// accounts differ, and sends back a histogram of the own chains for them. The peer's difference
// then arrives in onAccountsLastAnswer.
Error LedgerSyncContext::onAccountsFirstAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st,
                                               ByteView data, const network::protocol::ResponsePtr& resp) {
  st->state(":recvData");
  msgReplyIbltSync a;
  {
    types::BytesReader r(data);
    if (Error e = a.Unmarshal(r)) {
      st->doneErr(e);
      return e;
    }
  }
  // The answer's set round is only the responder's word: the ledger is
  // pruned after a verified apply, and only as far as the goal proves.
  st->useIblt = a.useIblt;
  st->syncAll = a.syncAll;
  st->aPrunedRound = a.prunedRound;
  st->changed = a.changedInfo;
  // Noted for growIbltFloor, which needs the size of the table that failed to decode; 0 when the
  // answer carried a list.
  st->ibltCells = a.ibltInfo ? a.ibltInfo->CellCount() : 0;
  // Both prune rounds go in, the own one and the peer's, because the two ledgers may keep their
  // history from different rounds.
  ledger::ExtractDiffResult x =
      ledger->ExtractDiffAccounts(a.useIblt, a.syncAll, st->qFromRound, ledger->GetPrunedRound(), a.prunedRound,
                                  st->hashRound, a.ibltInfo.get());
  if (x.err) {
    st->doneErr(x.err);
    return {};
  }
  // From here on the extracted values replace the peer's. They have to be set before the histogram
  // is generated, since its mode and starting round come from them.
  st->useIblt = x.useIbltNew;
  st->reqMore = x.reqMore;
  st->qFromRound = x.qFromRoundNew;
  st->more = std::move(x.more);
  st->diff = std::move(x.diff);
  st->less = std::move(x.less);
  st->complete = x.complete;
  if (st->reqMore) Print(clog::L_NORMAL_INFO, "fullsync: all accounts is identical or iblt is not available");

  lsview::LedgerAccountSync s(*ledger, &st->goal);
  // In table mode the accounts come from the extracted sets; the peer's changed list is handed
  // over as well for the case where no table was used.
  auto [histo, herr] = s.sync.GenerateCurrentAccountHistogram(st->useIblt, false, st->qFromRound, st->hashRound,
                                                              st->diff, st->less, st->changed);
  if (herr) {
    st->doneErr(herr);
    return {};
  }
  st->histo = std::move(histo);
  msgReqAccSyncDetail d;
  d.reqMore = st->reqMore;
  d.info = st->histo;
  auto self = shared_from_this();
  network::protocol::SyncConnHolder* thp = &th;
  // This opens the second leg on the same exchange. The closure holds the context and the state
  // again, as the first callback's copies may be gone by the time the last answer arrives.
  return resp->SendResponse(
      Error{}, &d,
      [self, st, thp](int64_t, ByteView last, WaitEvent wev, const network::protocol::ResponsePtr&) -> Error {
        if (wev.IsShardChanged()) {
          st->doneErr(Error::Text("shard changed"));
          return {};
        }
        return self->onAccountsLastAnswer(*thp, st, last);
      },
      [self, st](int64_t q, int count, WaitEvent) {
        // The same rule as for the first leg: expiry is reported only if no last answer was
        // received.
        if (count != 0) return;
        self->Print(clog::L_NORMAL_INFO, "iblt acc - R4 expire - replyCnt:%v, qid:%v\n", count, q);
        st->expire();
      });
}

// The end of the long exchange. It applies the answer with the round, mode and histogram stored by
// onAccountsFirstAnswer, so it must not run before that step.
Error LedgerSyncContext::onAccountsLastAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st,
                                              ByteView data) {
  st->state(":applyData");
  msgReplyAccountsSync a;
  types::BytesReader r(data);
  if (Error e = a.Unmarshal(r)) {
    Print(clog::L_CRITICAL_ERROR, "failed for %v", e);
    st->doneErr(e);
    return e;
  }
  return recvAccountLastAnswer(th, st, false, st->qFromRound, st->useIblt, st->complete, st->histo, *a.info, a.shard,
                               a.dbgAccountCount, a.tag.v);
}

// The whole answer in one message, with no histogram sent beforehand. The answerer made its
// difference against no base at all, so the histogram it is applied with has to be rebuilt from
// the answer.
Error LedgerSyncContext::onAccountsSingleAnswer(network::protocol::SyncConnHolder& th,
                                                const std::shared_ptr<accountsRequest>& st, ByteView data) {
  st->state(":applyData");
  msgReplyAccountsSync a;
  types::BytesReader r(data);
  if (Error e = a.Unmarshal(r)) {
    st->doneErr(e);
    return {};
  }
  Print(clog::L_NORMAL_INFO, "iblt acc - B in - tcpSync - qPrunedRound:%v, aPrunedRound:%v, qid:%v\n",
        ledger->GetPrunedRound(), a.info->prunedRound, st->qid);
  lsview::LedgerAccountSync s(*ledger, &st->goal);
  // Gives a matching pair: the difference returned here refers to the histogram returned here, so
  // the two must be passed on together and not mixed with `*a.info`.
  auto [histo, diff, err] = s.sync.RegenerateAccountsHistogramDiff(st->hashRound, *a.info);
  if (err) {
    st->doneErr(err);
    return {};
  }
  st->histo = std::move(histo);
  // Starting round 0 matches an answer made without a base. With useIblt false, `complete` is not
  // consulted, so a kept answer never asks for another run.
  const Error e = recvAccountLastAnswer(th, st, true, 0, false, false, st->histo, diff, a.shard, a.dbgAccountCount,
                                        a.tag.v);
  Print(clog::L_NORMAL_INFO, "iblt acc - B out - tcpSync - qid:%v, err:%s\n", st->qid, e);
  return e;
}

// Both answer forms end here. The order matters: the shard and the signatures are checked before
// the ledger is touched, the staged apply decides whether anything stays, and only a kept result
// leads to pruning, to changes in held chains and to the cancel events being reported.
Error LedgerSyncContext::recvAccountLastAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st,
                                               bool isTcpSync, RoundNum qFromRound, bool useIblt, bool complete,
                                               ledger::sync::AccountsHistogram& detail, ledger::sync::AccountsHistogramDiff& answer,
                                               ShardNum answerShard, int32_t answerCount, int64_t answerTag) {
  Print(clog::L_NORMAL_INFO, "iblt acc - B in - r:#%v, hashRound:%v, account count - q:%v, a:%v\n", st->hashRound,
        st->hashRound, ledger->DebugGetAccountsCountAt(st->hashRound), answerCount);
  if (answerShard != ledger->GetShard()) {
    Print(clog::L_NORMAL_INFO, "invalid answer for RequestAccountsSync, shard:%d\n", answerShard);
    util::assert::Should(false, "invalid answer for RequestAccountsSync, shard:%d\n", answerShard);
    const Error err = Error::Text("not my shard");
    st->doneErr(err);
    return err;
  }
  {
    auto [alive, moreTx, removeTx] = answer.DebugGetCounts();
    Print(clog::L_NORMAL_INFO,
          "received RequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x, more:%d, less:%d, "
          "aliveCount:%d\n",
          st->req.senderVKey, st->hashRound, st->req.accountsHash, moreTx, removeTx, alive);
  }
  AccountsSyncDoneResult res;
  // Collects what the apply cancels: each transaction under its address, and each held address
  // once. Three cancelled transactions of one held account give three entries in TxCancelEvents
  // and one in TxCancelAddrs. The results stay in `res`, which is sent only if the answer is kept;
  // the failure paths send a separate `out`.
  auto onCancelled = [this, &res](const Address& addr, const types::TxPtr& tx) {
    auto [it, fresh] = res.TxCancelEvents.try_emplace(addr);
    it->second.push_back(tx);
    if (fresh && node->IsHoldingAccount(addr).first) res.TxCancelAddrs.push_back(addr);
  };
  lsview::CheckedOpenings checked;
  // Done before the recall below, so a refused answer leaves the restored and cancelled
  // transactions where they were.
  if (Error e = lsaPreverifyAnswer(*ledger, detail, answer, checked)) {
    Print(clog::L_CRITICAL_ERROR, "invalid answer for RequestAccountsSync, err:%v\n", e);
    AccountsSyncDoneResult out;
    out.ResyncNeeded = true;
    out.Err = e;
    st->done(std::move(out));
    return e;
  }
  recallRestoredAndCanceledSyncTxs();
  lsview::LedgerAccountSync s(*ledger, &st->goal);
  s.core.checked = &checked;  // the apply does not check the openings again
  s.sync.SetRestoredAndCanceledSyncTxs(std::move(ledger->restoredSyncTxs), std::move(ledger->canceledSyncTxs));
  // A moved-from map is not guaranteed to be empty. Clearing both makes sure that what is found in
  // the ledger's maps after the apply was added during it.
  ledger->restoredSyncTxs.clear();
  ledger->canceledSyncTxs.clear();
  // The answer goes in as one step that is kept only when the accounts then
  // hash to the goal: a wrong answer leaves the ledger as it was.
  const RoundNum hashRound = st->hashRound;
  // The check passed as the second argument runs on the accounts as applied, and its result
  // decides whether the step is kept. The `more` set exists only for a table, so the list and TCP
  // forms pass null.
  ledger::sync::StagedApplyResult staged = s.sync.ApplyAccountsHistogramDiffStaged(
      ledger->storage.journal, [&s, hashRound] { return s.sync.InspectSyncedAccounts(hashRound); }, isTcpSync,
      hashRound, qFromRound, useIblt, false, detail, answer, onCancelled, useIblt ? &st->more : nullptr);
  // The maps the apply left (a finished apply empties them, a dropped one
  // leaves them as they came) go back to the ledger, with anything the
  // ledger collected meanwhile.
  {
    auto [restored, canceled] = s.sync.GetRestoredAndCanceledSyncTxs();
    // Entries collected during the apply are appended behind those already there for the address,
    // which keeps the older ones first.
    for (auto& [a, txs] : ledger->canceledSyncTxs) {
      auto& v = canceled[a];
      v.insert(v.end(), txs.begin(), txs.end());
    }
    ledger->restoredSyncTxs = std::move(restored);
    ledger->canceledSyncTxs = std::move(canceled);
  }
  const ledger::sync::ApplyDiffResult& applied = staged.applied;

  if (!staged.kept) {
    // Takes the maps off the ledger into this context, because recallRestoredAndCanceledSyncTxs
    // expects the ledger's cancelled map to be empty when the next answer is applied.
    backupRestoredAndCanceledSyncTxs();
    Print(clog::L_NORMAL_INFO, "iblt acc - B - success:%v\n", applied.success && !staged.verifyErr);
    AccountsSyncDoneResult out;
    out.ResyncNeeded = true;
    if (staged.verifyErr && useIblt && !complete) {
      // A listing that did not decode names only part of the difference: a
      // result short of the goal is no sign of a wrong answer. The next
      // request asks for a larger table.
      growIbltFloor(st->ibltCells);
      // Reported as a resync without an error, and the ticket is kept: the peer is not blamed for
      // a table that was too small.
      st->done(std::move(out));
      return {};
    }
    // Here the difference was supposed to be whole and still missed the goal. This is the one
    // outcome that raises the critical error and drops the ticket.
    if (staged.verifyErr) {
      AccountSyncFailedError failure{staged.verifyErr, "hash verification failed after account sync is complete",
                                     ledger->GetAccountsSnapshot(st->hashRound)};
      const Error err = failure.AsError();
      QC_LEDGER_DEBUG_REGISTRY(ledger::DebugSnapshotCompare(ledger->Tag ? *ledger->Tag : 0, answerTag, hashRound));
      onCriticalSyncError(network::protocol::SeAccounts, err);
      th.DropTicket();
      out.Err = err;
      st->done(std::move(out));
      return err;
    }
    // The apply did not finish, so nothing was verified. The reason travels in `out.Err`, and the
    // method returns no error to the sync layer.
    if (staged.err) {
      Print(clog::L_CRITICAL_ERROR, "accounts answer not applied, err:%v\n", staged.err);
      out.Err = staged.err;
    } else {
      // The fallback text ensures that a failed apply is never reported with an empty error.
      out.Err = applied.err ? applied.err : Error::Text("accounts apply failed");
    }
    st->done(std::move(out));
    return {};
  }
  // The accounts match the goal and stay in the ledger, so a storing error is logged and does not
  // turn the result into a failure.
  if (staged.err) Print(clog::L_CRITICAL_ERROR, "synced accounts not yet stored, err:%v\n", staged.err);
  res.NewAccountHeights = applied.newAccountHeights;
  res.MoveShardEvents = applied.moveShardEvents;
  // Pruning and the matching of held chains drop data for good, which is why both wait until the
  // accounts have been verified.
  pruneToGoal(st->goal, answer.setRound);
  matchHoldAndLedgerAccounts(st->hashRound);
  // An incomplete listing asks for another run, though what it applied is
  // verified.
  res.ResyncNeeded = useIblt && !complete;
  ledger->accountsSyncIbltFloor = 0;  // the accounts reached the goal
  if (res.ResyncNeeded) {
    backupRestoredAndCanceledSyncTxs();
    Print(clog::L_NORMAL_INFO, "iblt acc - B - success:%v\n", applied.success);
  } else {
    Print(clog::L_NORMAL_INFO, "iblt acc - B out - r:#%v\n", st->hashRound);
  }
  // Sent last, so the callback sees the ledger already pruned and the held chains already matched.
  st->done(std::move(res));
  return {};
}

// Doubles the floor, or lifts it to the failed table's cell count if that is more. From floor 0
// and a table of 200 cells it becomes 200, and after another failure at 200 cells it becomes 400.
// A missing table counts as one cell, so the floor is never left at 0. The doubling is done in 64
// bits and cannot wrap before the cap is applied.
void LedgerSyncContext::growIbltFloor(int cells) {
  const uint64_t grown = std::max<uint64_t>(2 * uint64_t{ledger->accountsSyncIbltFloor},
                                            static_cast<uint64_t>(std::max(cells, 1)));
  ledger->accountsSyncIbltFloor = static_cast<uint32_t>(std::min<uint64_t>(grown, ledger::MaxIBLTCellCount));
}

void LedgerSyncContext::pruneToGoal(const ledger::roundstate::RoundState& goal, RoundNum answerSetRound) {
  // The responder's set round is taken only as far as the goal round state
  // proves it.
  const RoundNum at = SyncPruneConsensusRound(goal, ledger->GetPrunedRound(), ledger->GetSetRound(), answerSetRound);
  // Round 0 means that the goal proves no further pruning, and the ledger keeps its history.
  if (at != 0) node->ProcessLedgerPruning(ledger, at);
}

void LedgerSyncContext::recallRestoredAndCanceledSyncTxs() {
  // The moves below replace the ledger's maps instead of merging into them, so entries still there
  // would be lost.
  util::assert::Should(ledger->canceledSyncTxs.empty(), "Before sync, len(CanceledSyncTxs) must be 0");
  // If either map has entries both are moved, so the pair always stays from the same backup. With
  // both empty the ledger's maps are left alone.
  if (!canceledSyncTxs.empty() || !restoredSyncTxs.empty()) {
    ledger->restoredSyncTxs = std::move(restoredSyncTxs);
    ledger->canceledSyncTxs = std::move(canceledSyncTxs);
    restoredSyncTxs.clear();
    canceledSyncTxs.clear();
  }
}

// The reverse of the recall. It replaces whatever this context held before and leaves the ledger's
// maps empty, as the next recall expects.
void LedgerSyncContext::backupRestoredAndCanceledSyncTxs() {
  restoredSyncTxs = std::move(ledger->restoredSyncTxs);
  canceledSyncTxs = std::move(ledger->canceledSyncTxs);
  ledger->restoredSyncTxs.clear();
  ledger->canceledSyncTxs.clear();
}

// ---------------------------------------------------------------- held accounts

std::tuple<bool, std::vector<types::TxPtr>, Error> LedgerSyncContext::rollbackDiffBetweenHoldAndLedger(
    const Address& addr, types::TxHeight hHeight, types::TxHeight lHeight, RoundNum confirmedRound) {
  using Out = std::tuple<bool, std::vector<types::TxPtr>, Error>;
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  if (!hold) return Out{false, {}, Error::Text("no held-account chain")};
  // Heights are counts, so the last position both chains have is the smaller one minus 1. With 10
  // held and 8 in the ledger the comparison starts at 7. If either chain is empty there is nothing
  // in common to compare.
  types::TxHeight h = std::min(hHeight, lHeight) - 1;
  if (h < 0) return Out{false, {}, Error{}};
  Result<std::shared_ptr<ledger::account::SummaryInfo>> sum = ledger->GetAccountSummary(addr, confirmedRound);
  // A missing summary is a normal case and is handled as "no lower limit"; any other error ends
  // the comparison.
  if (!sum.ok() && ErrCode(sum.error()) != static_cast<int>(util::cerrors::E_DB_NotFound)) return Out{false, {}, sum.error()};
  const int64_t sumHeight = sum.ok() && *sum ? (*sum)->Height : -1;
  // The summary height is the lowest position compared. If the common part already ends below it,
  // nothing is removed from either chain.
  if (sumHeight >= 0 && h < sumHeight) return Out{true, {}, Error{}};
  Result<types::TxPtr> ht = hold->GetAccountTx(addr, h);
  if (!ht.ok()) return Out{false, {}, ht.error()};
  Result<types::TxPtr> lt = ledger->GetAccountTx(addr, h);
  if (!lt.ok()) return Out{false, {}, lt.error()};
  bool trimHeld = false;
  bool differed = false;
  // Walks down one position at a time until the two link hashes agree. The chains are taken to be
  // the same from there down, so lower positions are not read.
  while (lsaLinkHash(*ht) != lsaLinkHash(*lt)) {
    differed = true;
    // One difference below the confirmed round is enough to decide against the held chain, since
    // the ledger has just been verified for that time.
    if ((*ht)->Round < confirmedRound || (*lt)->Round < confirmedRound) trimHeld = true;
    --h;
    // No match was found down to the summary, so the point where the chains part is unknown and
    // both are left as they are.
    if (sumHeight >= 0 && h < sumHeight) return Out{true, {}, Error{}};
    if (h < 0) break;
    ht = hold->GetAccountTx(addr, h);
    if (!ht.ok()) return Out{false, {}, ht.error()};
    lt = ledger->GetAccountTx(addr, h);
    if (!lt.ok()) return Out{false, {}, lt.error()};
  }
  // The topmost common transaction matches, so the chains can differ only in length, which the
  // caller deals with.
  if (!differed) return Out{false, {}, Error{}};
  // The first position that differs. With 10 held, 8 in the ledger, differences at 7 and 6 and a
  // match at 5, this is 6. If no position matched, h has reached -1 and the cut starts at 0.
  const types::TxHeight from = h + 1;
  std::vector<types::TxPtr> removed;
  if (trimHeld) {
    // Read before the cut, because the transactions cannot be fetched from the held chain
    // afterwards. In the example above these are positions 6 to 9.
    for (types::TxHeight i = from; i < hHeight; ++i) {
      Result<types::TxPtr> t = hold->GetAccountTx(addr, i);
      if (t.ok()) removed.push_back(*t);
    }
    Print(clog::L_NORMAL_INFO, "held chain of %.2x cut from %d to %d: it differs from the synced ledger below round %d\n",
          addr, from, hHeight, confirmedRound);
    if (Error e = hold->RemoveAccountTxFrom(addr, from)) return Out{true, std::move(removed), e};
    return Out{true, std::move(removed), Error{}};
  }
  // The differences all lie at or after the confirmed round, so the held chain wins and the ledger
  // is rewound. Here `removed` lists the ledger's transactions, not the held ones.
  Error e = ledger->RewindAccountChain(addr, from, [&](const Address&, const types::TxPtr& tx) {
    removed.push_back(tx);
  });
  return Out{false, std::move(removed), e};
}

// Makes the held chain and the ledger chain of each held account agree. The rollback first removes
// conflicting ends; after that the shorter chain is extended from the longer one, or the held end
// is cut when the ledger is already settled past it.
void LedgerSyncContext::matchHoldAndLedgerAccounts(RoundNum confirmedRound) {
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  if (!hold || !node->GetHost()) return;
  for (const Address& addr : node->GetHoldAccountList()) {
    // An account that is not settled at this round gives no firm basis for cutting either chain,
    // so it is skipped.
    if (!ledger->IsAccountSettledAtRound(addr, confirmedRound)) continue;
    types::TxHeight hHeight = hold->GetAccountTxChainHeight(addr);
    auto [lHeight, lerr] = ledger->GetAccountTxBlockEndPosition(addr);
    if (lerr) lHeight = 0;
    if (hHeight <= 0 && lHeight <= 0) continue;
    auto [flag, removed, err] = rollbackDiffBetweenHoldAndLedger(addr, hHeight, lHeight, confirmedRound);
    if (err) {
      util::assert::Should(false, "matchHoldAndLedgerAccounts > rollbackDiffBetweenHoldAndLedger fail, err=%s\n", err);
      // An error in the comparison ends the matching for the remaining accounts too, unlike the
      // failures further down, which skip a single transaction or account.
      return;
    }
    // Equal heights with nothing removed leave nothing to copy in either direction.
    if (hHeight == lHeight && removed.empty()) continue;
    // The rollback may have shortened either chain, so the heights read before it can no longer be
    // used.
    hHeight = hold->GetAccountTxChainHeight(addr);
    std::tie(lHeight, lerr) = ledger->GetAccountTxBlockEndPosition(addr);
    if (lerr) lHeight = 0;
    if (hHeight < lHeight) {
      types::TxHeight start = std::max<types::TxHeight>(hHeight, 0);
      Result<std::shared_ptr<ledger::account::SummaryInfo>> sum = ledger->GetAccountSummary(addr, confirmedRound);
      // Positions below the account's summary are not copied. With 3 held, a summary at 5 and 9 in
      // the ledger, positions 5 to 8 are inserted.
      if (sum.ok() && *sum) start = std::max<types::TxHeight>(start, static_cast<types::TxHeight>((*sum)->Height));
      for (types::TxHeight h = start; h < lHeight; ++h) {
        Result<types::TxPtr> t = ledger->GetAccountTx(addr, h);
        if (!t.ok()) {
          util::assert::Should(false, "matchHoldAndLedgerAccounts > GetAccountTx in ledger fail, err=%s\n", t.error());
          continue;
        }
        if (Error e = hold->InsertAccountTx(addr, *t))
          util::assert::Should(false, "matchHoldAndLedgerAccounts > InsertAccountTx fail, err=%s\n", e);
      }
    } else if (hHeight > lHeight) {
      // The ledger's height is also the position of the first held transaction beyond its end:
      // with 8 in the ledger and 10 held, this reads position 8.
      Result<types::TxPtr> t = hold->GetAccountTx(addr, lHeight);
      if (!t.ok()) {
        util::assert::Should(false, "matchHoldAndLedgerAccounts > GetAccountTx in hold chain fail, err=%s\n",
                             t.error());
        continue;
      }
      // The ledger is settled for that round and does not have the transaction, so the held end
      // from here on is dropped rather than pushed.
      if ((*t)->Round < confirmedRound) {
        Print(clog::L_NORMAL_INFO,
              "held chain of %.2x cut from %d to %d: the synced ledger ends there and its round %d is settled\n", addr,
              lHeight, hHeight, (*t)->Round);
        (void)hold->RemoveAccountTxFrom(addr, lHeight);
        continue;
      }
      // The first extra transaction is at or after the confirmed round, so the held end is still
      // open and is offered to the ledger in ascending order.
      for (types::TxHeight h = lHeight; h < hHeight; ++h) {
        Result<types::TxPtr> ht = hold->GetAccountTx(addr, h);
        if (!ht.ok()) {
          util::assert::Should(false, "matchHoldAndLedgerAccounts > GetAccountTx in hold chainfail, err=%s\n",
                               ht.error());
          continue;
        }
        auto [pushed, perr] = ledger->PushAccountTx(addr, *ht);
        (void)pushed;
        // A refused push is reported and the loop goes on with the next position.
        if (perr) util::assert::Should(false, "matchHoldAndLedgerAccounts > PushAccountTx fail, err=%s\n", perr);
      }
    }
  }
}

// ---------------------------------------------------------------- responder

std::pair<std::shared_ptr<ledger::sync::AccountsHistogramDiff>, Error> GenerateLedgerAccountsDiff(
    ledger::Ledger& l, bool isTcpSync, bool reqMore, const ledger::sync::AccountsHistogram* base, RoundNum round) {
  // The answering side has no goal round state; it describes its own ledger as it stands.
  lsview::LedgerAccountSync s(l, nullptr);
  return s.sync.GenerateAccountsHistogramDiff(isTcpSync, reqMore, false, base, round);
}

// Checks that this node has the requested state, then opens the long reply whose callback runs
// replyAccountsSync. The callback owns the request and the ledger, so both outlive this handler.
Error SyncAnswerer::onReceiveRequestAccountsSync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  const int64_t qid = network::protocol::NewQuerySessionId();
  auto opened = OpenSyncRequest<msgRequestAccountsSync>(*this, key, payload, "RequestAccountsSync");
  if (!opened.l) return opened.declined;
  const std::shared_ptr<msgRequestAccountsSync> q = opened.q;
  const LedgerPtr l = opened.l;
  const Bytes& reqData = opened.reqData;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x\n", q->senderVKey,
        q->hashRound, q->accountsHash);
  // A round older than the prune round can no longer be described from this ledger. Such a request
  // is declined without an error, as is one made while replies are blocked.
  if (node->IsBlockedSyncReply(network::protocol::SeAccounts.v) || q->hashRound < l->GetPrunedRound())
    return skipReply(key, Error{});
  if (q->hashRound != 0 && !lsaSnapshotMatches(*l, q->hashRound, q->accountsHash)) {
    // The request is declined either way; this only adds a log line that tells the special case
    // apart.
    if (isMatchingToProposedRS(*l, q->hashRound, &q->accountsHash, nullptr, nullptr, nullptr, nullptr))
      print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "unable to reply to my own proposed RS accountsHash.\n");
    print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
          "failed to answer requestAccountsSync, snapshot hash mismatched\n");
    return skipReply(key, Error{});
  }
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x > check passed\n",
        q->senderVKey, q->hashRound, q->accountsHash);
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  // Read here because the later callback is not given the key, and the form of the answer depends
  // on it.
  const bool tcp = network::protocol::isUsingTcpDownload(key);
  return network::protocol::ReplyLongSyncRequest(
      qid, node->GetNetFacade(), peer, nullptr, reqData, node->GetHostValidatePublicKey(), q->senderVKey, key,
      [w, q, l, tcp](int64_t, ByteView detail, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
        return WithSyncAnswerer(w, "onReceiveRequestAccountsSync", [&](SyncAnswerer& c) -> Error {
          return c.replyAccountsSync(l, q, tcp, detail, wev, resp);
        });
      });
}

// Repeated before each leg of the answer: time passes between them, and the shard or the snapshot
// may have changed since the handler accepted the request.
bool SyncAnswerer::isAccountsAnswerValid(const LedgerPtr& l, const msgRequestAccountsSync& q, WaitEvent wev) {
  if (wev.IsShardChanged()) {
    print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "failed to answer RequestAccountsSync, shard changed\n");
    return false;
  }
  if (lsaSnapshotMatches(*l, q.hashRound, q.accountsHash)) return true;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "failed to answer RequestAccountsSync, snapshot hash changed\n");
  return false;
}

Error SyncAnswerer::replyAccountsSync(const LedgerPtr& l, const std::shared_ptr<msgRequestAccountsSync>& q, bool tcp,
                                      ByteView detail, WaitEvent wev, const network::protocol::ResponsePtr& resp) {
  // An empty response ends the exchange for the requester without data instead of leaving it to
  // wait.
  if (!isAccountsAnswerValid(l, *q, wev)) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
  // Builds the final difference for both forms of the answer. The copy kept for the second leg
  // holds a bare `this`, so it may be called only from inside WithSyncAnswerer, which makes sure
  // the answerer still exists.
  auto answerDiff = [this, l, q](bool isTcpSync, bool reqMore, const ledger::sync::AccountsHistogram* base,
                                 const network::protocol::ResponsePtr& to) -> Error {
    auto [d, derr] = GenerateLedgerAccountsDiff(*l, isTcpSync, reqMore, base, q->hashRound);
    if (derr || !d) {
      print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "failed to answer RequestAccountsSync, (diff), err:%v\n",
            derr ? derr : Error::Text("no diff"));
      return to->SendResponse(Error{}, nullptr, nullptr, nullptr);
    }
    msgReplyAccountsSync a;
    a.tag.v = static_cast<uint16_t>(GetTag());
    a.shard = l->GetShard();
    // Informational only: the requester logs it beside its own count and decides nothing by it.
    a.dbgAccountCount = l->DebugGetAccountsCountAt(q->hashRound);
    a.info = d;
    print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
          "onReceiveRequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x > answer\n", q->senderVKey,
          q->hashRound, q->accountsHash);
    return to->SendResponse(Error{}, &a, nullptr, nullptr);
  };
  if (tcp || !types::TF_USE_LONG_SYNC_ACC) {
    print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
          "onReceiveRequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x > onReply\n", q->senderVKey,
          q->hashRound, q->accountsHash);
    // Without a histogram from the requester the difference is made against no base and asks for
    // the full set, which the requester unpacks in onAccountsSingleAnswer.
    return answerDiff(true, true, nullptr, resp);
  }
  msgReqAccSyncBase base;
  {
    types::BytesReader r(detail);
    (void)base.Unmarshal(r);
  }
  ledger::IBLTInfoResult info = l->GenerateAccountsIBLTInfo(base.isFromRoundFound, base.fromRound, base.prunedRound,
                                                            l->GetPrunedRound(), q->hashRound, base.changedCount);
  if (info.err) {
    print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "onReceiveRequestAccountsSync, GenerateAccountsIBLTInfo failed:%v\n",
          info.err);
    (void)resp->SendResponse(info.err, nullptr, nullptr, nullptr);
    return info.err;
  }
  // The counts serve only the log line, so the change lists are gathered only when the two prune
  // rounds differ.
  if (base.prunedRound != l->GetPrunedRound()) {
    auto count = [&](RoundNum from) {
      auto [set, e] = l->accounts.ListChangedAccounts(from, q->hashRound);
      return e ? 0 : set.size();
    };
    print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "prdiff - hashRound:%v, alive:%v, q R%v:%v, a R%v:%v, a R0:%v\n",
          q->hashRound, l->accounts.getAliveCount(node->GetRound()), base.prunedRound, count(base.prunedRound),
          l->GetPrunedRound(), count(l->GetPrunedRound()), count(0));
  }
  // A list the reply cannot count goes as a table instead.
  if (!info.useIblt && info.aChanged.size() > maxChangedInfoCount) {
    // The reply counts its pairs in 16 bits, so 65535 fit and 65536 do not. The table is sized for
    // the length of that list but filled from the ledger's account enumeration, since the
    // requester compares it with its own accounts.
    info.ibltInfo = ledger::generateIBLT(
        static_cast<int64_t>(info.aChanged.size()), true,
        [&](const std::function<void(const Address&, const Digest&)>& insert) {
          (void)l->accounts.EnumAccountIBLT(insert);
        });
    if (!info.ibltInfo) {
      const Error e = Error::Text("changed list too large for one reply");
      print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
            "onReceiveRequestAccountsSync, GenerateAccountsIBLTInfo failed:%v\n", e);
      (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
      return e;
    }
    // The flags must describe what is really sent: the reply writes its pairs only when useIblt is
    // off, so the list is cleared once the table takes its place.
    info.useIblt = true;
    info.syncAll = false;
    info.aChanged.clear();
  }
  msgReplyIbltSync first;
  first.useIblt = info.useIblt;
  first.syncAll = info.syncAll;
  first.prunedRound = l->GetPrunedRound();
  first.setRound = l->GetSetRound();
  first.changedInfo = std::move(info.aChanged);
  first.ibltInfo = info.ibltInfo;
  // Copied out because `info` is gone by the time the second leg runs.
  const bool syncAll = info.syncAll;
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  return resp->SendResponse(
      Error{}, &first,
      [w, l, q, syncAll, answerDiff](int64_t, ByteView d, WaitEvent wev2, const network::protocol::ResponsePtr& resp2) -> Error {
        return WithSyncAnswerer(w, "onReceiveRequestAccountsSync", [&](SyncAnswerer& c) -> Error {
          // The requester may have taken a while to send its histogram, so the state is checked
          // again before the difference is made.
          if (!c.isAccountsAnswerValid(l, *q, wev2)) return resp2->SendResponse(Error{}, nullptr, nullptr, nullptr);
          c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                  "onReceiveRequestAccountsSync, senderVKey:%.2x, hashRound:%d, accountsHash:%.2x > onReply\n",
                  q->senderVKey, q->hashRound, q->accountsHash);
          msgReqAccSyncDetail det;
          types::BytesReader r(d);
          if (Error e = det.Unmarshal(r)) {
            (void)resp2->SendResponse(e, nullptr, nullptr, nullptr);
            return e;
          }
          // Either side can ask for the fuller difference: this node through syncAll in its first
          // answer, or the requester through reqMore after comparing the two sets.
          return answerDiff(false, syncAll || det.reqMore, &det.info, resp2);
        });
      },
      nullptr);
}

}  // namespace qc::node::localproc::sync
