// The current-list element of the local ledger sync (message 408) and the
// current VM preview result list (message 409).
//
// The current list fetches what a node of the shard holds beyond the goal
// round: accounts newer than it, receive lists not yet confirmed at it and
// express-transfer references open at it or settled from it on. Nothing of
// the answer goes in unchecked: the accounts as one journal step that is
// dropped unless the goal round's accounts still verify, the receive lists
// and references only after they do, the references by the admission rule, the preview
// results only where the ledger would file them itself. Answering changes
// nothing on the answerer.
#include <algorithm>
#include <limits>

#include "ledger/debug/ledger_debugregistry.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_rsview.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsync_answer.h"
#include "node/localproc/sync/localsync_ledgerview.h"
#include "node/localproc/sync/localsyncelems.h"
#include "types/core/switches.h"
#include "types/tx/tx.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

// ---- records ----

Error msgReplyCurrentListSync::Marshal(Writer& w) const {
  // The answer needs its account diff: without one, Marshal fails here before a byte is written. A
  // null entry in expressTxRef is found later, after the tag, the shard numbers, the diff and the
  // receive lists have gone to w, so what the writer holds after an error is a partial record and
  // has to be thrown away.
  if (!info) return types::ErrNilValue("AccountsHistogramDiff");
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard, shardCount)) return e;
  if (Error e = info->Write(w)) return e;
  if (Error e = ledger::recvinfo::WriteRecvInfoListSnapshot(w, recvList.get())) return e;
  for (const auto& x : expressTxRef)
    if (!x) return types::ErrNilValue("ExpressTxRefInfo");
  return types::BinaryWritePtrSlice(w, expressTxRef);
}

// Reads the fields in the order Marshal writes them, so a change to one needs the same change in
// the other. The diff and the receive lists are read into fresh objects that move into the members
// once read whole. After success both pointers are set, which lets the reply handler dereference
// info without a test.
Error msgReplyCurrentListSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard, shardCount)) return e;
  auto d = std::make_shared<ledger::sync::AccountsHistogramDiff>();
  if (Error e = d->Read(r)) return e;
  info = std::move(d);
  auto s = std::make_shared<ledger::recvinfo::RecvInfoListSnapshot>();
  if (Error e = s->Read(r)) return e;
  recvList = std::move(s);
  return types::BinaryReadPtrSlice(r, expressTxRef, minExpressTxRefInfoSize);
}

// q and a are empty scratch records that tell the default check which request and answer types
// belong to this message; they are discarded on return.
bool precheckMsgCurrentListSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestCurrentListSync q;
  msgReplyCurrentListSync a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

namespace {

// Open upper end of a round range. The requester describes its accounts from the goal round up to
// this value, so its own changes past the goal are covered however far the ledger has gone.
constexpr RoundNum clAllRounds = std::numeric_limits<RoundNum>::max();

}  // namespace

// ---- checks ----

Error CheckCurrentListGoal(ledger::Ledger& l, const ledger::roundstate::RoundState& goalRS) {
  // Compares the ledger at the goal's NextRound with the goal, part by part, and returns the code
  // of the first part that differs: accounts, receive lists, VM preview results, express-transfer
  // references. The order matters to callers that read the code, since a ledger wrong in two parts
  // reports the earlier one. A missing account snapshot counts as a state hash mismatch.
  const RoundNum r = goalRS.Core.NextRound;
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(r);
  if (!snap || snap->GetRootHash() != goalRS.Core.AcctHash) return cerrors::New(cerrors::E_StateHashMismatch);
  // The receive check gets the round but not the goal's RecvHash: the holder does its own
  // comparison for that round.
  if (!l.GetReceiveList().DoAllRecvHashesMatch(r, false).first) return cerrors::New(cerrors::E_RecvHashMismatch);
  // A hash that cannot be calculated is reported with the same code as one that differs.
  if (auto [h, err] = l.CalculateVmPreviewHash(r); err || h != goalRS.Core.VmPreviewHash)
    return cerrors::New(cerrors::E_VmPreviewHashMismatch);
  if (l.GetExpressTxRefList().GetHash(r) != goalRS.Core.ExpressTxRefHash)
    return cerrors::New(cerrors::E_ExpressTxRefHashMismatch);
  return {};
}

bool AdmitExpressTxRef(ledger::Ledger& l, ledger::world::IShardRSView& world, RoundNum c,
                       ledger::ExpressTxRefInfo& info) {
  // Decides whether a received reference record may enter the ledger, and may change info while
  // doing so: a settlement that cannot be relied on yet is set back to 0/0, which means open.
  // Callers must therefore store the record they passed in, not an earlier copy. c is the current
  // round and the latest settlement accepted is c + 1; with c = 40, 41 passes and 42 is refused.
  // At the highest RoundNum the sum wraps to 0 and a settled record is refused.
  const RoundNum c1 = static_cast<RoundNum>(c + 1);
  // The proof rounds are tested before the early return for open records, so an open record with a
  // proof from a round above c is refused too.
  if (info.Proofs.RefList && info.Proofs.RefList->Round > c) return false;
  if (info.Proofs.ShardTx && info.Proofs.ShardTx->Proof.Round > c) return false;
  // An open record claims no settlement, so it needs neither a proof nor an account of this
  // ledger.
  if (info.Confirmed == 0 && info.Rejected == 0) return true;
  if (info.Confirmed > c1 || info.Rejected > c1) return false;
  if (info.Proofs.RefList || info.Proofs.ShardTx) {
    // With proofs at hand, their result decides instead of the rounds the sender claims. Error
    // code 57 is the one failure that keeps the record, though as an open one; other errors refuse
    // it.
    auto [err, positive] = info.CheckProofs(world);
    if (err) {
      if (cerrors::ErrCode(err) != 57) return false;
      info.Confirmed = 0;
      info.Rejected = 0;
      return true;
    }
    // The side that the proofs contradict is cleared, so a proved record does not leave here with
    // both a confirmed and a rejected round.
    if (positive) {
      info.Rejected = 0;
    } else {
      info.Confirmed = 0;
    }
    return true;
  }
  // A settled record without proofs has to be backed by the ledger itself: the account must be
  // known and updatable at the transaction's round, and the account's own chain must hold the same
  // transaction at that height.
  if (!info.Tx) return false;
  auto [account, has] = l.getAccount(info.Key.RefAddr);
  if (!has || !account) return false;
  if (!l.CanUpdateAccount(info.Key.RefAddr, info.Tx->Round)) return false;
  Result<types::TxPtr> own = l.GetAccountTx(info.Key.RefAddr, info.Tx->Height);
  if (!own.ok() || !*own || !types::IsSameTx(own->get(), info.Tx.get())) return false;
  // The own chain vouches for the settlement just for transactions below the latest validated
  // round. With that round at 13, a transaction of round 12 keeps its settlement, while one of
  // round 13 is admitted as open.
  if (info.Tx->Round >= l.GetLatestValidatedRound()) {
    info.Confirmed = 0;
    info.Rejected = 0;
  }
  return true;
}

ledger::VmPreviewResultSnapshot FilterPreviewResultSnapshot(ledger::Ledger& l,
                                                            const ledger::VmPreviewResultSnapshot& in) {
  // Builds a new snapshot and leaves the input as it is. An entry survives if its address belongs
  // here and at least one of its results, conflicts or pool items passes the tests below; the
  // others are skipped without an error.
  ledger::VmPreviewResultSnapshot out;
  const ShardNum total = l.GetTotalShardCount();
  for (const ledger::AccountVmPreviewResultPtr& e : in.list) {
    if (!e) continue;
    const Address& a = e->Addr;
    // An address belongs here if the ledger has an account for it, or if it is a contract whose
    // home shard is this one. The second test lets in results for a contract that has no account
    // in the ledger yet.
    const bool local = l.getAccount(a).second;
    const bool contractHere =
        a.GetClass() == types::AccountClass_Contract && ledger::world::CalculateHomeShard(a, total) == l.GetShard();
    if (!local && !contractHere) continue;
    // A result concerns an address that is its contract, its caller through RefLink, or the target
    // of one of its transfers. Without a Vtx there is nothing to tie it to, so it is dropped.
    auto concerns = [&](const ledger::VmPreviewResultInfo& i) {
      if (!i.Vtx) return false;
      if (i.Contract == a || i.Vtx->RefLink.RefAddr == a) return true;
      return std::any_of(i.Vtx->Transfers.begin(), i.Vtx->Transfers.end(),
                         [&](const types::TransferInfo& t) { return t.Target == a; });
    };
    auto kept = std::make_shared<ledger::AccountVmPreviewResult>();
    kept->Addr = a;
    for (const auto& r : e->Results)
      if (concerns(r)) kept->Results.push_back(r);
    for (const auto& cv : e->Conflicting) {
      // The copy keeps the other fields of the conflict; its list is then refilled with the items
      // that concern the address. A conflict left with no item is dropped whole.
      ledger::ConflictingVmPreview k = cv;
      k.List.clear();
      for (const auto& i : cv.List)
        if (concerns(i)) k.List.push_back(i);
      if (!k.List.empty()) kept->Conflicting.push_back(std::move(k));
    }
    // The pool test is narrower than concerns(): the address must be the contract itself. An item
    // that merely names it as caller or transfer target is not kept in its pool.
    for (const auto& p : e->VtxPool)
      if (p.Vtx && p.Contract == a) kept->VtxPool.push_back(p);
    if (!kept->Empty()) out.list.push_back(std::move(kept));
  }
  return out;
}

// ---- 408: requester ----

Error RequestCurrentListSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goalRS,
                             FnAccountsDone syncDone, FnSyncExpired syncExpire) {
  // Without a ledger or a node the call fails before anything is sent, and syncDone is not called.
  if (!sc.ledger || !sc.node) return Error::Text("no ledger to sync");
  ledger::Ledger& l = *sc.ledger;
  const RoundNum r = goalRS.Core.NextRound;
  // The requester's own state must match the goal before it asks, because the answer is verified
  // against that same goal later. A mismatch is reported through syncDone while the call itself
  // returns no error; the two failures further down do both.
  if (Error e = CheckCurrentListGoal(l, goalRS)) {
    AccountsSyncDoneResult res;
    res.Err = e;
    syncDone(std::move(res));
    return {};
  }
  auto q = std::make_shared<msgRequestCurrentListSync>();
  q->senderVKey = sc.node->GetHostValidatePublicKey();
  q->shard = l.GetShard();
  q->hashRound = r;
  q->accountsHash = goalRS.Core.AcctHash;
  q->recvHash = goalRS.Core.RecvHash;
  q->expressTxRefHash = goalRS.Core.ExpressTxRefHash;
  // These accounts have changed from the goal round on. They go into the histogram that tells the
  // answerer what is already here, so that the answer can be a difference.
  auto [changed, lerr] = l.accounts.ListChangedAccounts(r, clAllRounds);
  if (lerr) {
    AccountsSyncDoneResult res;
    res.Err = lerr;
    syncDone(std::move(res));
    return lerr;
  }
  auto detail = std::make_shared<msgReqAccSyncDetail>();
  {
    // The inner block ends the account sync helper before the query goes out; the reply handler
    // makes its own.
    lsview::LedgerAccountSync s(l);
    auto [histo, herr] = s.sync.GenerateCurrentAccountHistogram(false, true, r, clAllRounds, changed, {}, {});
    if (herr) {
      AccountsSyncDoneResult res;
      res.Err = herr;
      syncDone(std::move(res));
      return herr;
    }
    detail->reqMore = false;
    detail->info = std::move(histo);
  }
  // The preview list is fetched by a separate query with its own retries. It starts once the local
  // checks have passed, and syncDone does not wait for it or report on it.
  triggerRequestCurrentVmPreviewResultList(sc, 0);
  const int64_t qid = network::protocol::NewQuerySessionId();
  sc.Print(clog::L_NORMAL_INFO,
           "sending RequestCurrentListSync, senderVKey:%.4x, hashRound:%d, accountsHash:%.4x, recvHash:%.4x, qid:%v\n",
           q->senderVKey, q->hashRound, q->accountsHash, q->recvHash, qid);
  // The callbacks run after this function has returned, so they hold the context, the request and
  // the histogram through shared pointers. The histogram is needed again there, because the
  // received diff is applied relative to it.
  LedgerSyncContextPtr self = sc.shared_from_this();
  network::protocol::FnSyncReturn onReturn = [self, q, detail, syncDone, qid](ByteView data, WaitEvent) -> Error {
    msgReplyCurrentListSync a;
    types::BytesReader rd(data);
    // An answer that cannot be read, or that is for another shard, ends in an error to the query
    // layer without a call to syncDone and before the ledger is touched.
    if (Error e = a.Unmarshal(rd)) {
      self->Print(clog::L_CRITICAL_ERROR, "failed for %v", e.text());
      return e;
    }
    ledger::Ledger& lg = *self->ledger;
    if (a.shard != lg.GetShard()) {
      self->Print(clog::L_NORMAL_INFO, "invalid answer for RequestCurrentListSync, shard:%d\n", a.shard);
      return Error::Text("not my shard");
    }
    self->Print(clog::L_NORMAL_INFO,
                "received RequestCurrentListSync, senderVKey:%.4x, hashRound:%d, accountsHash:%.4x, recvHash:%.4x, "
                "qid:%v\n",
                q->senderVKey, q->hashRound, q->accountsHash, q->recvHash, qid);
    const RoundNum r2 = q->hashRound;
    AccountsSyncDoneResult res;
    res.TxCancelAddrs.reserve(50);
    // Collects cancelled transactions by address. An address enters TxCancelAddrs on its first
    // cancellation and only if the node holds the account: three cancelled transactions of one
    // held account give one address and a list of three. res is captured by reference, so this
    // callback must not outlive the handler.
    auto onCancelled = [&res, self](const Address& addr, const types::TxPtr& tx) {
      auto [it, fresh] = res.TxCancelEvents.try_emplace(addr);
      if (fresh && self->node->IsHoldingAccount(addr).first) res.TxCancelAddrs.push_back(addr);
      it->second.push_back(tx);
    };
    // The accounts go in as one step that is kept only when the goal
    // round's accounts still hash to the goal: an answer that changes them
    // leaves the ledger as it was.
    lsview::LedgerAccountSync s(lg);
    // The result has three cases, handled in turn: verification failed, step not kept for another
    // reason, and step kept, possibly with a storage error. The lambda is the verification, run
    // against the goal round r2.
    ledger::sync::StagedApplyResult staged = s.sync.ApplyAccountsHistogramDiffStaged(
        lg.storage.journal, [&s, r2] { return s.sync.InspectSyncedAccounts(r2); }, false, r2, r2, false, true,
        detail->info, *a.info, onCancelled, nullptr);
    if (staged.verifyErr) {
      AccountSyncFailedError fe{staged.verifyErr, "hash verification failed after account sync is complete",
                                lg.GetAccountsSnapshot(r2)};
      QC_LEDGER_DEBUG_REGISTRY(ledger::DebugSnapshotCompare(lg.Tag ? *lg.Tag : 0, a.tag.v, r2));
      self->onCriticalSyncError(network::protocol::SeAccounts, fe.AsError());
      // The receive lists and references of an answer whose accounts do not
      // verify are not taken.
      res.Err = staged.verifyErr;
      syncDone(std::move(res));
      return staged.verifyErr;
    }
    // Nothing was kept, yet the goal did not fail to verify, so this is no critical error: the
    // caller is told through ResyncNeeded to sync again, and the receive lists and references stay
    // untouched.
    if (!staged.kept) {
      if (staged.err) self->Print(clog::L_CRITICAL_ERROR, "current list not applied, err:%v\n", staged.err);
      res.ResyncNeeded = true;
      syncDone(std::move(res));
      return {};
    }
    // From here on the accounts are in the ledger. A remaining error is logged and does not stop
    // the receive lists from following.
    if (staged.err) self->Print(clog::L_CRITICAL_ERROR, "synced current list not yet stored, err:%v\n", staged.err);
    res.NewAccountHeights = std::move(staged.applied.newAccountHeights);
    res.MoveShardEvents = std::move(staged.applied.moveShardEvents);
    ledger::recvinfo::RecvInfoHolder& h = lg.GetReceiveList();
    // The hash trees are cleared before the lists change, so that the check below does not rest on
    // trees built from the earlier lists.
    h.ClearAllRecvHashMerkleTree();
    if (a.recvList) h.ApplyUnconfirmedSnapshot(*a.recvList, r2);
    const RoundNum b = lg.GetPrevValidatedRound(r2);
    // Adds the transactions of the updated accounts after the previous validated round to the
    // receive lists. This must come after both the account step and the snapshot, and the result
    // of a single insert is ignored because the hash check that follows judges the lists as a
    // whole.
    lg.EnumNewTxsBetweenRounds(b, 0, [&h](const Address& addr, const types::TxPtr& tx) { (void)h.InsertTx(addr, tx); });
    // On a mismatch the account step has already been kept, so res carries the new heights
    // together with Err. The references of the answer are not taken.
    if (!h.DoAllRecvHashesMatch(r2, true).first) {
      self->node->PrintReceiveInfoDetail("LatestAccountsAndReceiveListSync applying fail", r2);
      if (types::TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE) lg.DebugCompareRecvInfo(false, a.tag.v, 0, 0, r2);
      Error e = Error::Text("recv hash mismatched after sync");
      self->onCriticalSyncError(network::protocol::SeReceiveList, e);
      res.Err = cerrors::New(cerrors::E_RecvHashMismatch);
      syncDone(std::move(res));
      return e;
    }
    std::vector<ledger::ExpressTxRefInfoPtr> admitted;
    // Without world information no proof can be checked, so no reference is admitted and the list
    // below stays empty.
    if (ledger::world::WorldInfo* wi = self->node->GetWorldInfo()) {
      ledger::world::WorldInfoShardRSView view(*wi);
      // The round is read once, so that the records of one answer are judged by the same limit.
      const RoundNum c = self->node->GetRound();
      for (const ledger::ExpressTxRefInfoPtr& x : a.expressTxRef)
        if (x && AdmitExpressTxRef(lg, view, c, *x)) admitted.push_back(x);
    }
    lg.GetExpressTxRefList().AddCurrentDataAfter(r2, admitted);
    syncDone(std::move(res));
    return {};
  };
  network::protocol::FnQRRAExpire onExpire = [self, syncExpire](int step, int ansCount, int, WaitEvent) {
    // Expiry counts only if no answer came in; otherwise the reply handler has had its turn.
    if (ansCount > 0) return;
    self->Print(clog::L_NORMAL_INFO, "no reply for RequestCurrentListSync, step:%d, ansCount:%d\n", step, 0);
    syncExpire();
  };
  // One answer is enough, since it is verified against the goal.
  return sc.SendSyncRequest_SelectFirstN(th, 1, MSG_SYNC_CURRENT_LIST, q.get(), detail.get(), std::move(onReturn),
                                         std::move(onExpire));
}

// ---- 408: answerer ----

Error SyncAnswerer::onReceiveRequestCurrentListSync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  auto opened = OpenSyncRequest<msgRequestCurrentListSync>(*this, key, payload, "RequestCurrentListSync");
  if (!opened.l) return opened.declined;
  const std::shared_ptr<msgRequestCurrentListSync> q = opened.q;
  const LedgerPtr l = opened.l;
  const Bytes& reqData = opened.reqData;
  // A goal round below the pruned round cannot be served: with pruning at 8, a request for round 7
  // is declined and one for round 8 goes on.
  if (q->hashRound < l->GetPrunedRound()) return skipReply(key, Error{});
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestCurrentListSync, senderVKey:%.4x, hashRound:%d, accountsHash:%.4x, recvHash:%.4x\n",
        q->senderVKey, q->hashRound, q->accountsHash, q->recvHash);
  if (node->IsBlockedSyncReply((network::protocol::SeReceiveList | network::protocol::SeAccounts).v)) return skipReply(key, Error{});
  // The answerer has to agree with the requester at hashRound on accounts, receive lists and
  // references. A difference computed from another base would fail the requester's verification.
  if (!canAnswerRecvList(*this, *l, q->hashRound, q->accountsHash, q->recvHash, "RequestCurrentListSync", 0))
    return skipReply(key, Error{});
  if (l->GetExpressTxRefList().GetHash(q->hashRound) != q->expressTxRefHash) return skipReply(key, Error{});
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "passed check in onReceiveRequestCurrentListSync\n");
  // proceed runs later, when the requester's detail arrives. It holds the ledger and the request
  // by shared pointer but the answerer only by a weak token, so it does not keep the answerer
  // alive.
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  network::protocol::FnProceed proceed = [w, q, l](ByteView detail, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
    if (!resp) return Error::Text("no reply channel");
    // After a shard change this ledger is no longer the right source, so the requester gets an
    // empty response without an error.
    if (wev.IsShardChanged()) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
    return WithSyncAnswerer(w, "onReceiveRequestCurrentListSync", [&](SyncAnswerer& c) -> Error {
      msgReqAccSyncDetail det;
      types::BytesReader dr(detail);
      if (Error e = det.Unmarshal(dr)) {
        c.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "failed for %v", e.text());
        (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
        return e;
      }
      lsview::LedgerAccountSync s(*l);
      // The difference is taken against the requester's histogram, from the goal round on. If it
      // cannot be built, the reply is empty; an unreadable detail above is answered with its error
      // instead.
      auto [diff, err] = s.sync.GenerateAccountsHistogramDiff(false, false, true, &det.info, q->hashRound);
      if (err || !diff) {
        c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                "failed to answer RequestUnconfirmedAccountAndReceiveListSync, (diff), err:%v\n", err);
        return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
      }
      msgReplyCurrentListSync a;
      // The tag keeps the low 16 bits: 0x12345 is sent as 0x2345.
      a.tag = types::MsgTag{static_cast<uint16_t>(c.GetTag() & 0xFFFF)};
      a.shard = l->GetShard();
      a.shardCount = static_cast<ShardNum>(l->GetTotalShardCount());
      a.info = diff;
      a.recvList = l->GetReceiveList().GetUnconfirmedSnapshot(q->hashRound);
      a.expressTxRef = l->GetExpressTxRefList().GetCurrentDataAfter(q->hashRound);
      c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
              "onReceiveRequestCurrentListSync, senderVKey:%.4x, hashRound:%d, accountsHash:%.4x, recvHash:%.4x > "
              "answer\n",
              q->senderVKey, q->hashRound, q->accountsHash, q->recvHash);
      return resp->SendResponse(Error{}, &a, nullptr, nullptr);
    });
  };
  return network::protocol::ReplySyncRequest(node->GetNetFacade(), peer, nullptr, reqData, node->GetHostValidatePublicKey(),
                                    q->senderVKey, key, std::move(proceed));
}

// ---- 409 ----

void triggerRequestCurrentVmPreviewResultList(LedgerSyncContext& sc, int trial) {
  // Sends the query and repeats it when it expires without an answer. The trial counts from 0 and
  // a new one starts while it is below 5, so a start at 0 sends at most six. An error on sending
  // is dropped and causes no retry, as the retry hangs on the expiry callback.
  LedgerSyncContextPtr self = sc.shared_from_this();
  (void)requestCurrentVmPreviewResultList(sc, [self, trial] {
    if (trial < 5) triggerRequestCurrentVmPreviewResultList(*self, trial + 1);
  });
}

Error requestCurrentVmPreviewResultList(LedgerSyncContext& sc, std::function<void()> onExpire) {
  if (!sc.ledger || !sc.node) return Error::Text("no ledger to sync");
  network::NetFacade* net = sc.node->GetNetFacade();
  if (!net) return Error::Text("no network facade");
  msgRequestCurrentVmPreviewResultList q;
  q.shard = sc.ledger->GetShard();
  const int64_t qid = network::protocol::NewQuerySessionId();
  sc.Print(clog::L_MAJOR_INFO, "sending requestCurrentVmPreviewResultList, qid:%v\n", qid);
  LedgerSyncContextPtr self = sc.shared_from_this();
  const ShardNum asked = q.shard;
  return net->SendQuery(
      MSG_REQUEST_CURRENT_VM_PREVIEW_RESULT_LIST, &q,
      [self, asked, qid](const ReplyKey&, const PeerRef& peer, ByteView data, WaitEvent) -> Error {
        // The peer id serves the log lines; a missing peer is printed as the empty id.
        const network::NodeID& pid = peer ? network::GetNodeID(peer) : network::EmptyNodeID;
        msgReplyCurrentVmPreviewResultList a;
        types::BytesReader rd(data);
        if (Error e = a.Unmarshal(rd)) {
          self->Print(clog::L_MAJOR_INFO, "failed to unmarshal msgReplyCurrentVmPreviewResultList, peer:%.4x, err:%v\n",
                      pid, e);
          return e;
        }
        ledger::Ledger& l = *self->ledger;
        // The shard is read from the ledger when the answer arrives, not from the request, so an
        // answer for a shard the node has meanwhile left is refused.
        if (a.shard != l.GetShard()) {
          self->Print(clog::L_MAJOR_INFO, "invalid response for requestCurrentVmPreviewResultList, peer:%.4x, shard:%d\n",
                      pid, asked);
          return Error::Text("invalid shard");
        }
        self->Print(clog::L_MAJOR_INFO, "received requestCurrentVmPreviewResultList, peer:%.4x, qid:%v\n", pid, qid);
        // The filter has to run before the snapshot is applied: it is what keeps out entries for
        // addresses that do not belong to this ledger.
        Error e = l.ApplyVmPreviewResultsSnapshot(FilterPreviewResultSnapshot(l, a.results), self->node->GetRound());
        if (e) self->Print(clog::L_MAJOR_INFO, "failed to reset requestCurrentVmPreviewResultList, err:%v\n", e);
        return e;
      },
      [self, qid, onExpire](int answerCount, int rqCount, WaitEvent wev) {
        // A received answer, even a refused one, ends the query without a retry.
        if (answerCount > 0) return;
        self->Print(clog::L_MAJOR_INFO, "no reply for requestCurrentVmPreviewResultList, rqCount:%d, wev:%v, qid:%v\n",
                    rqCount, static_cast<int>(wev.v), qid);
        if (onExpire) onExpire();
      });
}

Error SyncAnswerer::onReceiveRequestCurrentVmPreviewResultList(const ReplyKey& key, const PeerRef& peer,
                                                               ByteView payload) {
  msgRequestCurrentVmPreviewResultList q;
  types::BytesReader rd(payload);
  // An unreadable request returns its error; the other refusals below go through skipReply.
  if (Error e = q.Unmarshal(rd)) return e;
  LedgerPtr l = node->GetLocalLedger();
  if (!l) return skipReply(key, Error{});
  const network::NodeID& pid = peer ? network::GetNodeID(peer) : network::EmptyNodeID;
  if (q.shard != l->GetShard()) {
    print(clog::CL_LedgerSync, clog::L_MAJOR_INFO,
          "invalid request for requestCurrentVmPreviewResultList, shard:%d, peer:%.4x\n", q.shard, pid);
    return skipReply(key, Error{});
  }
  print(clog::CL_LedgerSync, clog::L_MAJOR_INFO, "onReceiveRequestCurrentVmPreviewResultList, peer:%.4x\n", pid);
  // While the node is syncing, its own list may be incomplete, so it leaves the answer to others.
  if (node->IsInSync()) {
    print(clog::CL_LedgerSync, clog::L_MAJOR_INFO,
          "failed to answer for onReceiveRequestCurrentVmPreviewResultList, sync in progress, peer:%.4x\n", pid);
    return skipReply(key, Error{});
  }
  // The answer is a snapshot of the list as it stands; answering leaves
  // the node's own list untouched.
  msgReplyCurrentVmPreviewResultList a;
  a.shard = l->GetShard();
  a.results = l->GetVmPreviewResultSnapshot();
  print(clog::CL_LedgerSync, clog::L_MAJOR_INFO, "onReceiveRequestCurrentVmPreviewResultList, peer:%.4x > answer\n",
        pid);
  return node->GetNetFacade()->SendAnswer(key, &a);
}

}  // namespace qc::node::localproc::sync
