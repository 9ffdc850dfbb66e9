/*
 * Brings this node's accounts to the root of a goal round with help from one other member, and
 * answers the same query when others send it. On the asking side requestAccountsSync picks the
 * goal, RequestAccountsSync sends a histogram of the local accounts, and applyReply applies the
 * returned difference to the ledger. On the answering side onReceiveRequestAccountsSync offers a
 * reply, then builds the difference once the histogram arrives. Results flow back through
 * callbacks that update the shared VmEngineSyncContext, which must have its running element closed
 * before the catch-up can move on. bindAccountsSync has to run first, since it connects both
 * sides.
 */
#include "vmengine/evmengine/sync/vmaccountsync.h"

#include "network/protocol/fasttrack.h"
#include "util/clog/clog.h"

namespace qc::vmengine::evmengine::sync {

namespace {

// The accounts root of the ledger at a round (blank without a snapshot).
types::Digest vasRootAt(vmledger::VmLedger& l, types::RoundNum r) {
  vmledger::VmAccountsSnapshotPtr snap = l.GetAccountsSnapshot(r);
  return snap ? snap->GetRootHash() : types::BlankDigest;
}

// Whether the ledger's accounts at the round have this root (a round of 0
// names no snapshot and always matches).
bool vasSnapshotMatches(vmledger::VmLedger& l, types::RoundNum r, const types::Digest& hash) {
  if (r == 0) return true;
  vmledger::VmAccountsSnapshotPtr snap = l.GetAccountsSnapshot(r);
  // A missing snapshot is a mismatch here even for a blank hash, whereas vasRootAt turns it into
  // BlankDigest, which compares equal to a blank one.
  return snap && snap->GetRootHash() == hash;
}

// Initial capacity for the list of cancelled addresses, not a limit; the vector grows past 50 if
// needed.
constexpr size_t vasCancelRoom = 50;

}  // namespace

// Keeps the cause's code so that callers can still branch on it after the text has been extended.
Error AccountSyncFailedError(const Error& cause, const std::string& msg) {
  return Error::Coded(cause.code(), msg + " (" + cause.text() + ")");
}

// Field order must match Unmarshal. The fixed layout takes 33 + 32 + 4 = 69 bytes, the value of
// msgRequestAccountsSyncSize.
Error msgRequestAccountsSync::Marshal(types::Writer& w) const {
  if (Error err = w.Write(ByteView(senderVKey))) return err;
  return types::BinaryWrites(w, hash, hashRound);
}

Error msgRequestAccountsSync::Unmarshal(types::ByteReader& r) {
  if (Error err = types::ReadFull(r, senderVKey)) return err;
  return types::BinaryReads(r, hash, hashRound);
}

Error msgReplyAccountsSync::Marshal(types::Writer& w) const {
  if (Error err = info.WriteCore(w)) return err;
  if (Error err = types::BinaryWrites(w, latestExecutedTxLink)) return err;
  if (Error err = recvTx.Write(w)) return err;
  // Must stay last: the reader detects jump links by finding bytes left over, so a field written
  // after them would be taken for links.
  return info.WriteJumpLinks(w);
}

Error msgReplyAccountsSync::Unmarshal(types::ByteReader& r) {
  if (Error err = info.ReadCore(r)) return err;
  if (Error err = types::BinaryReads(r, latestExecutedTxLink)) return err;
  recvTx = TxList();
  if (Error err = recvTx.Read(r)) return err;
  // No bytes left means the sender had no jump links, which is a valid reply and not a truncated
  // one.
  if (r.Len() == 0) return {};
  return info.ReadJumpLinks(r);
}

Error VmAccountsSync::requestAccountsSync() {
  vmledger::VmLedger& l = ct_->Ledger();
  vmledger::VmRoundStatePtr goal = sc_->GoalRS();
  // With this fallback the goal is the validated state itself, so the round test below passes on
  // equality, provided such a state exists.
  if (!goal || goal->IsBlank()) goal = l.GetLatestValidatedRoundState();
  const vmledger::VmRoundStatePtr validated = l.GetLatestValidatedRoundState();
  const types::RoundNum reached = validated ? validated->Core.NextRound : 0;
  // The goal must be covered by validated state or backed by GoalPolka. For example, with reached
  // = 100 a goal at round 100 is requested at once, while one at 120 without GoalPolka falls
  // through to the wider set of elements below.
  if (goal && (reached >= goal->Core.NextRound || sc_->GoalPolka())) {
    std::weak_ptr<VmAccountsSync> w = weak_from_this();
    const vmledger::BlockHeight goalHeight = goal->Core.Height;
    return RequestAccountsSync(
        goal,
        [w](VmAccountsSyncDoneResult res) {
          auto self = w.lock();
          if (!self) return;
          // Any reply that was decoded and applied, or a goal already met, ends the run of
          // expiries, even if the result asks for a resync.
          self->sc_->ledgerSyncExpireCount = 0;
          // A result with an error comes with the error returned to the
          // scheduler, which drops the element itself.
          if (res.Err || self->sc_->GetRunningSyncElement() != vmprotocol::vseAccounts) return;
          // Queues accounts again before the current run is closed, so the element is repeated
          // with a fresh histogram.
          if (res.ResyncNeeded) self->sc_->SetSyncElements(vmprotocol::vseAccounts);
          self->sc_->SetSyncElementDone();
        },
        [w, goalHeight] {
          // goalHeight was captured when the request was made, so the retry refers to that goal
          // even if the context has since moved to another.
          auto self = w.lock();
          if (!self) return;
          ++self->sc_->ledgerSyncExpireCount;
          self->sc_->retryLocalSync(goalHeight, vmprotocol::vseAccounts);
        });
  }
  sc_->SetSyncElementDone();
  // Accounts is part of this set, so this element runs again after the goal has been reconsidered.
  sc_->SetSyncElements(vmprotocol::vseApplySyncedData | vmprotocol::vseContractStates | vmprotocol::vseAccounts |
                       vmprotocol::vseConsensusState | vmprotocol::vseRSChain | vmprotocol::vseLatestRS);
  return {};
}

Error VmAccountsSync::RequestAccountsSync(const vmledger::VmRoundStatePtr& goal, SyncDoneFn syncDone,
                                          std::function<void()> syncExpire) {
  if (!goal) return Error::Text("rs is nil");
  vmledger::VmLedger& l = ct_->Ledger();
  const types::RoundNum r = goal->Core.NextRound;
  // Nothing is sent when the root already matches; syncDone then runs inside this call, before it
  // returns.
  if (vasRootAt(l, r) == goal->Core.Hash) {
    if (syncDone) syncDone(VmAccountsSyncDoneResult{});
    return {};
  }
  auto histo = l.GenerateCurrentAccountHistogram(r);
  if (!histo.ok()) {
    // The failure is reported twice, through res.Err and the return value. The callback in
    // requestAccountsSync ignores results with Err, so the element is not closed a second time.
    VmAccountsSyncDoneResult res;
    res.Err = histo.error();
    if (syncDone) syncDone(std::move(res));
    return histo.error();
  }
  INodeVm* host = ct_->Node();
  if (!host) return Error::Text("no node");
  msgRequestAccountsSync req;
  req.senderVKey = host->GetHostValidatePublicKey();
  req.hash = goal->Core.Hash;
  req.hashRound = r;
  // Shared with the reply callback because the difference is relative to exactly this histogram;
  // one generated later could describe other accounts.
  auto detail = std::make_shared<msgRequestAccountsSyncDetail>();
  detail->info = std::move(*histo);
  const types::VSecretKey sk = host->GetHostValidateSecretKey();
  std::weak_ptr<VmAccountsSync> w = weak_from_this();
  auto done = std::make_shared<SyncDoneFn>(std::move(syncDone));
  return ct_->Net().SendFasttrack_SelectFirstN(
      1, &sk, VMSG_REQUEST_ACCOUNTS_SYNC, &req, detail.get(),
      [w, r, detail, done](ByteView data, network::WaitEvent) -> Error {
        auto self = w.lock();
        if (!self) return Error::Text("accounts sync gone");
        msgReplyAccountsSync reply;
        types::BytesReader rd(data);
        if (Error err = reply.Unmarshal(rd)) return err;
        VmAccountsSyncDoneResult res = self->applyReply(r, detail->info, reply);
        // An empty syncDone is allowed and skipped. A reply that fails to decode returns earlier,
        // without calling it.
        if (*done) (*done)(std::move(res));
        return {};
      },
      [syncExpire](int, int ansCount, int, network::WaitEvent) {
        // Expiry is reported when nobody answered. With ansCount = 1 the reply callback is
        // responsible for the outcome.
        if (ansCount == 0 && syncExpire) syncExpire();
      });
}

VmAccountsSyncDoneResult VmAccountsSync::applyReply(types::RoundNum r, const vmledger::AccountsHistogram& sent,
                                                    const msgReplyAccountsSync& reply) {
  VmAccountsSyncDoneResult res;
  res.TxCancelAddrs.reserve(vasCancelRoom);
  vmledger::VmLedger& l = ct_->Ledger();
  engine::Context* ct = ct_;
  vmledger::VmLedger::DiffApplyResult applied = l.AdjustLedger_ApplyAccountsHistogramDiff(
      r, sent, reply.info,
      [ct](const types::Address& addr, const std::vector<vmledger::VmTxPtr>& txs) {
        ct->restoreExecutedTxList(addr, txs);
      },
      [&res](const types::Address& addr, const vmledger::VmTxPtr& tx) {
        auto& list = res.TxCancelEvents[addr];
        // The list is empty only at an address's first transaction, so addresses stay unique and
        // in first-seen order: events for A, B, A give TxCancelAddrs = [A, B] and two transactions
        // under A.
        if (list.empty()) res.TxCancelAddrs.push_back(addr);
        list.push_back(tx);
      },
      &reply.latestExecutedTxLink);
  res.NewAccountHeights = std::move(applied.newAccountHeights);
  if (applied.success) {
    // Only with the accounts kept: the waiting transactions the engine can
    // still execute.
    if (Error err = ct_->RecvTxList().Merge(reply.recvTx, [ct](const types::Address& owner, const types::TxPtr& tx) {
          return ct->isExecutableTx(owner, tx);
        }))
      util::clog::Printf(util::clog::CL_VmSync, 1, false, "accounts sync: receive list not merged: %v\n", err.text());
    return res;
  }
  if (applied.err == vmledger::ErrStateHashMismatched) {
    // The difference applied whole but led elsewhere than the goal: nothing
    // was kept; the check at completion finds the accounts again.
    sc_->onCriticalSyncError(vmprotocol::vseAccounts, AccountSyncFailedError(applied.err, AccountsSyncVerifyFailed));
    return res;
  }
  // Any other failure to apply asks for another round, which starts from a newly generated
  // histogram.
  res.ResyncNeeded = true;
  return res;
}

Error VmAccountsSync::onReceiveRequestAccountsSync(const network::ReplyKey& key, const network::PeerRef& peer,
                                                   ByteView m) {
  vmprotocol::VmNetFacade& net = ct_->Net();
  INodeVm* host = ct_->Node();
  if (!host || !host->GetHost()) return net.SkipReply(key, Error{});
  msgRequestAccountsSync req;
  types::BytesReader r(m);
  auto [reqData, rerr] = qc::network::protocol::UnmarshalWithReqData(r, req);
  if (rerr) return net.SkipReply(key, rerr);
  // Checked before offering, so that a member whose accounts differ from the requested root
  // declines and leaves the query to others.
  if (!vasSnapshotMatches(ct_->Ledger(), req.hashRound, req.hash)) return net.SkipReply(key, Error{});
  std::weak_ptr<VmAccountsSync> w = weak_from_this();
  return net.ReplyFasttrack(
      peer, reqData, host->GetHostValidatePublicKey(), req.senderVKey, key,
      [w, req](ByteView detailBytes, network::WaitEvent, const vmprotocol::ResponsePtr& resp) -> Error {
        auto self = w.lock();
        if (!self) return Error::Text("accounts sync gone");
        msgRequestAccountsSyncDetail detail;
        types::BytesReader dr(detailBytes);
        if (Error err = detail.Unmarshal(dr)) return err;
        vmledger::VmLedger& l = self->ct_->Ledger();
        // The state may have moved since the query arrived.
        if (!vasSnapshotMatches(l, req.hashRound, req.hash)) return {};
        auto diff = l.GenerateAccountsHistogramDiff(detail.info, req.hashRound);
        // Returning without SendResponse sends no reply from here; a requester left without
        // answers proceeds through its expiry callback.
        if (!diff.ok()) return {};
        msgReplyAccountsSync reply;
        reply.info = std::move(*diff);
        reply.recvTx = self->ct_->RecvTxList().GetSnapshot();
        reply.latestExecutedTxLink = l.GetLatestExecutedTxLink();
        return resp->SendResponse(Error{}, &reply, nullptr, nullptr);
      });
}

// The step and the handler each hold a strong reference, keeping the object alive while either is
// installed. ct and sc are kept as raw pointers and must outlive it. Creation through make_shared
// is required for weak_from_this to work.
std::shared_ptr<VmAccountsSync> bindAccountsSync(engine::Context& ct, VmEngineSyncContext& sc) {
  auto as = std::make_shared<VmAccountsSync>(&ct, &sc);
  sc.Steps().accounts = [as] { return as->requestAccountsSync(); };
  ct.Net().SetQueryHandler(VMSG_REQUEST_ACCOUNTS_SYNC, types::TimeDuration(VmAccountsSyncExpire), 0, false,
                           [as](const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) {
                             return as->onReceiveRequestAccountsSync(key, peer, m);
                           });
  return as;
}

}  // namespace qc::vmengine::evmengine::sync
