// Account sync: a received diff applied as one step of the shard set's
// journal and kept only when the result verifies.
//
// While the step runs, the accounts change in memory and in the step's
// overlays; everything the apply asks of the rest of the node (receive and
// monitoring lists, the held-account chain and its events, the cancel
// callback, the ledger links of the accounts holder) waits in a queue, the
// held chain's own reads seeing the queued changes. A kept step runs the
// queued work that writes the shard set inside the step, commits, then runs
// the rest. A dropped step is forgotten by the journal, and what the apply
// changed in memory is read back or put back: the account cache is emptied
// (its records are all stored), the trie reopened from its table with its
// pending window as before, and the small records copied before the step
// (the eviction, revival and become-host records, the transaction table's
// delayed-deletion marks) restored.
#include <algorithm>
#include <limits>
#include <tuple>

#include "ledger/sync/syncdata.h"
#include "types/core/flexkey.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::sync {

using account::Account;
using account::AccountMPT;
using account::IAccountsHoldChain;
using account::IAccountsLedger;
using account::IAccountsRecvInfo;
using account::OnOffState;
using account::RetireAccountInfo;
using store::DelKey;
using store::SetJournal;
using types::Address;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;
using world::AccountMoveShardEvents;
using world::CalculateHomeShard;

namespace {

namespace clog = util::clog;

// The work an apply asks for beyond the accounts, in the order asked.
struct stgQueue {
  // Work whose writes go to the shard set's tables: run inside the step.
  std::vector<std::function<void()>> inStep;
  // Work on other stores or outside the ledger: run after the commit.
  std::vector<std::function<void()>> afterCommit;
};

// The accounts holder's links to the ledger: reads go through, changes wait.
class stgAccountsLinks final : public IAccountsLedger, public IAccountsRecvInfo, public IAccountsHoldChain {
 public:
  stgAccountsLinks(IAccountsLedger* l, IAccountsRecvInfo* r, IAccountsHoldChain* h, stgQueue& q)
      : l_(l), r_(r), h_(h), q_(q) {}

  int64_t Tag() const override { return l_->Tag(); }
  ShardNum Shard() const override { return l_->Shard(); }
  RoundNum WorldRound() const override { return l_->WorldRound(); }
  RoundNum PrunedRound() const override { return l_->PrunedRound(); }
  void SetPrunedRound(RoundNum round) override {
    q_.inStep.push_back([l = l_, round] { l->SetPrunedRound(round); });
  }
  RoundNum ConsensusLock() const override { return l_->ConsensusLock(); }
  RoundNum LatestValidatedRound() const override { return l_->LatestValidatedRound(); }
  const Address* GenesisAddr() const override { return l_->GenesisAddr(); }
  std::optional<RoundNum> ValidatedAddShardRound(RoundNum round) const override {
    return l_->ValidatedAddShardRound(round);
  }
  int SplitShardCount() const override { return l_->SplitShardCount(); }
  int GoalShardCount() const override { return l_->GoalShardCount(); }
  Result<ShardNum> NextSplittingShard() const override { return l_->NextSplittingShard(); }
  ShardNum CalculateHomeShard(const Address& addr) const override { return l_->CalculateHomeShard(addr); }
  bool IsAccountEvicted(const Address& addr, RoundNum round) const override {
    return l_->IsAccountEvicted(addr, round);
  }
  std::optional<bool> PivotSummaryReliable(const Address& addr, RoundNum pivotRound) const override {
    return l_->PivotSummaryReliable(addr, pivotRound);
  }
  void AddRetireAccountInfo(const RetireAccountInfo& info, RoundNum round, ShardNum homeShard) override {
    q_.inStep.push_back([l = l_, info, round, homeShard] { l->AddRetireAccountInfo(info, round, homeShard); });
  }
  void ForgetConflictingTxs(const Address& addr) override {
    q_.inStep.push_back([l = l_, addr] { l->ForgetConflictingTxs(addr); });
  }
  // The entry's rows are in the shard set's tables: the step holds their
  // removal.
  void RemoveContractEntry(const Account& account) override { l_->RemoveContractEntry(account); }

  void removeAccount(const Address& addr, bool inMemory) override {
    if (r_) q_.inStep.push_back([r = r_, addr, inMemory] { r->removeAccount(addr, inMemory); });
  }
  void ResetConfirmedRoundIfFromOffRound(const Address& addr, RoundNum round) override {
    if (r_) q_.inStep.push_back([r = r_, addr, round] { r->ResetConfirmedRoundIfFromOffRound(addr, round); });
  }
  void clearUnconfirmedLeadOfDisabledAccount(const Address& addr, RoundNum round) override {
    if (r_) q_.inStep.push_back([r = r_, addr, round] { r->clearUnconfirmedLeadOfDisabledAccount(addr, round); });
  }
  bool HasPendingRecvInfo(const Address& addr) const override { return r_ && r_->HasPendingRecvInfo(addr); }
  void deleteAccountMontInfos(const Address& addr) override {
    if (r_) q_.inStep.push_back([r = r_, addr] { r->deleteAccountMontInfos(addr); });
  }

  Error SetAccountAFHash(const Address& addr, OnOffState state, RoundNum round) override {
    if (h_) q_.afterCommit.push_back([h = h_, addr, state, round] { (void)h->SetAccountAFHash(addr, state, round); });
    return {};
  }

 private:
  IAccountsLedger* l_;
  IAccountsRecvInfo* r_;
  IAccountsHoldChain* h_;
  stgQueue& q_;
};

class stgRecv final : public ISyncRecvInfo {
 public:
  stgRecv(ISyncRecvInfo& real, stgQueue& q) : real_(real), q_(q) {}
  bool RemoveTx(const Address& addr, const TxPtr& tx, RoundNum confirmedRound) override {
    q_.inStep.push_back([r = &real_, addr, tx, confirmedRound] { (void)r->RemoveTx(addr, tx, confirmedRound); });
    return true;
  }
  bool MontRemoveTx(const Address& addr, const TxPtr& tx) override {
    q_.inStep.push_back([r = &real_, addr, tx] { (void)r->MontRemoveTx(addr, tx); });
    return true;
  }
  std::tuple<Address, TxPtr, Error> GetSourceTxLead(const Address& receiver, const TxPtr& tx) override {
    return real_.GetSourceTxLead(receiver, tx);
  }

 private:
  ISyncRecvInfo& real_;
  stgQueue& q_;
};

// The held chain's event processor: every event waits for the commit.
class stgEvents final : public types::IEventProc {
 public:
  stgEvents(types::IEventProc* real, stgQueue& q) : real_(real), q_(q) {}
  types::IEventProc* Real() const { return real_; }

  void OnActivateIncentive(const Address& a, const TxPtr& t) override {
    later([=](types::IEventProc& p) { p.OnActivateIncentive(a, t); });
  }
  void OnActivateTx(const Address& a, const TxPtr& t, const Address& ra, const TxPtr& rt) override {
    later([=](types::IEventProc& p) { p.OnActivateTx(a, t, ra, rt); });
  }
  void OnAddTx(const Address& a, const TxPtr& t) override {
    later([=](types::IEventProc& p) { p.OnAddTx(a, t); });
  }
  void OnCancelTxList(const Address& a, const std::vector<TxPtr>& l) override {
    later([=](types::IEventProc& p) { p.OnCancelTxList(a, l); });
  }
  void OnConfirmTx(const Address& a, const TxPtr& t) override {
    later([=](types::IEventProc& p) { p.OnConfirmTx(a, t); });
  }
  void OnConfirmWRS(RoundNum r) override {
    later([=](types::IEventProc& p) { p.OnConfirmWRS(r); });
  }
  void OnCriticalError(std::string_view desc) override {
    later([d = std::string(desc)](types::IEventProc& p) { p.OnCriticalError(d); });
  }
  void OnHolderAccountOpen(const Address& a, TxHeight i) override {
    later([=](types::IEventProc& p) { p.OnHolderAccountOpen(a, i); });
  }
  void OnHolderKeyChange(const Address& a, const types::FlexPublicKey& k, TxHeight i) override {
    later([=](types::IEventProc& p) { p.OnHolderKeyChange(a, k, i); });
  }
  void OnHolderValidationKeyChange(const Address& a, const types::VPublicKey& k) override {
    later([=](types::IEventProc& p) { p.OnHolderValidationKeyChange(a, k); });
  }
  void OnNotifySubscriber(const Address& a, const types::SubscribeEvents& e) override {
    later([=](types::IEventProc& p) { p.OnNotifySubscriber(a, e); });
  }
  void OnPruneTx(const Address& a, TxHeight i) override {
    later([=](types::IEventProc& p) { p.OnPruneTx(a, i); });
  }
  void OnPushRS(ShardNum s, RoundNum r, bool n) override {
    later([=](types::IEventProc& p) { p.OnPushRS(s, r, n); });
  }
  void OnReceiveTx(const Address& a, const Address& ra, const TxPtr& rt) override {
    later([=](types::IEventProc& p) { p.OnReceiveTx(a, ra, rt); });
  }
  void OnReceiveVtx(const Address& a, const types::VmTxState& v) override {
    later([=](types::IEventProc& p) { p.OnReceiveVtx(a, v); });
  }
  void OnRejectTx(const Address& a, const TxPtr& t) override {
    later([=](types::IEventProc& p) { p.OnRejectTx(a, t); });
  }
  void OnRewindTx(const Address& a, TxHeight i) override {
    later([=](types::IEventProc& p) { p.OnRewindTx(a, i); });
  }
  void OnTimeoutTx(const Address& ra, const TxPtr& rt) override {
    later([=](types::IEventProc& p) { p.OnTimeoutTx(ra, rt); });
  }
  void OnUnreceiveTx(const Address& a, const Address& ra, const TxPtr& rt) override {
    later([=](types::IEventProc& p) { p.OnUnreceiveTx(a, ra, rt); });
  }

 private:
  void later(std::function<void(types::IEventProc&)> f) {
    q_.afterCommit.push_back([p = real_, f = std::move(f)] { f(*p); });
  }
  types::IEventProc* real_;
  stgQueue& q_;
};

// The held-account chain: changes wait for the commit; its reads show the
// chain as the waiting changes will leave it.
class stgHold final : public IHoldTxChain {
 public:
  stgHold(IHoldTxChain& real, stgQueue& q) : real_(real), q_(q), events_(real.EventProc(), q) {}

  Address Host() const override { return real_.Host(); }
  bool IsLocalShard(ShardNum shard) const override { return real_.IsLocalShard(shard); }
  types::IEventProc* EventProc() override { return events_.Real() ? &events_ : nullptr; }

  bool Holds(const Address& addr) const override {
    const shadow* s = find(addr);
    if (s && s->holds) return *s->holds;
    return real_.Holds(addr);
  }
  TxHeight HeldTopHeight(const Address& addr) const override {
    if (!Holds(addr)) return -1;
    const shadow* s = find(addr);
    TxHeight top = -1;
    if (!s || !s->fresh) {
      const TxHeight realTop = real_.HeldTopHeight(addr);
      if (!s || realTop < s->cut) {
        top = realTop;
      } else {
        // The highest height the cut leaves (a held chain may have gaps).
        for (TxHeight h = std::min<TxHeight>(realTop, s->cut - 1); h >= 0; --h)
          if (real_.HeldTx(addr, h)) {
            top = h;
            break;
          }
      }
    }
    if (s && !s->inserted.empty()) top = std::max(top, s->inserted.rbegin()->first);
    return top;
  }
  TxPtr HeldTx(const Address& addr, TxHeight height) const override {
    if (!Holds(addr)) return nullptr;
    const shadow* s = find(addr);
    if (s) {
      if (auto it = s->inserted.find(height); it != s->inserted.end()) return it->second;
      if (s->fresh || height >= s->cut) return nullptr;
    }
    return real_.HeldTx(addr, height);
  }

  Error AddAccount(const Address& addr, RoundNum round) override {
    if (Holds(addr)) return Error::Text("already existing account");
    shadow& s = shadows_[addr];
    s = shadow{};
    s.holds = true;
    s.fresh = true;
    q_.afterCommit.push_back([h = &real_, addr, round] { (void)h->AddAccount(addr, round); });
    return {};
  }
  Error RemoveAccount(const Address& addr) override {
    if (!Holds(addr)) return util::cerrors::New(util::cerrors::E_NoAccount);
    shadow& s = shadows_[addr];
    s = shadow{};
    s.holds = false;
    q_.afterCommit.push_back([h = &real_, addr] { (void)h->RemoveAccount(addr); });
    return {};
  }
  Error RemoveAccountTxFrom(const Address& addr, TxHeight height) override {
    if (!Holds(addr)) return util::cerrors::New(util::cerrors::E_NoAccount);
    shadow& s = shadows_[addr];
    s.cut = std::min(s.cut, height);
    s.inserted.erase(s.inserted.lower_bound(height), s.inserted.end());
    q_.afterCommit.push_back([h = &real_, addr, height] { (void)h->RemoveAccountTxFrom(addr, height); });
    return {};
  }
  Error InsertAccountTx(const Address& addr, const TxPtr& tx) override {
    if (!Holds(addr)) return util::cerrors::New(util::cerrors::E_NoAccount);
    if (tx) shadows_[addr].inserted[tx->Height] = tx;
    q_.afterCommit.push_back([h = &real_, addr, tx] { (void)h->InsertAccountTx(addr, tx); });
    return {};
  }

 private:
  struct shadow {
    std::optional<bool> holds;  // set by an add or a removal of the account
    bool fresh = false;         // added here: nothing of the real chain shows
    TxHeight cut = std::numeric_limits<TxHeight>::max();  // the real chain's heights from here on are gone
    std::map<TxHeight, TxPtr> inserted;
  };
  const shadow* find(const Address& addr) const {
    auto it = shadows_.find(addr);
    return it == shadows_.end() ? nullptr : &it->second;
  }
  IHoldTxChain& real_;
  stgQueue& q_;
  stgEvents events_;
  std::map<Address, shadow> shadows_;
};

// A copy of the values behind the references.
template <class... T>
std::tuple<T...> stgCopy(const std::tuple<T&...>& refs) {
  return std::tuple<T...>(refs);
}

}  // namespace

StagedApplyResult AccountSync::ApplyAccountsHistogramDiffStaged(
    SetJournal& journal, const std::function<Error()>& verify, bool isTcpSync, RoundNum hashRound,
    RoundNum lastMatchRound, bool useIblt, bool unconfirmedDiff, AccountsHistogram& baseHisto,
    AccountsHistogramDiff& diff, const std::function<void(const Address&, const TxPtr&)>& onTxCancelled,
    const std::set<Address>* more) {
  StagedApplyResult out;
  if (journal.Capturing()) {
    out.err = Error::Text("accounts apply not staged: a journal step is running");
    return out;
  }
  // The trie's pending marks go first, so that the step starts from a trie
  // that its table holds whole.
  if (Error e = accounts.flushLazyAccount()) {
    out.err = e;
    return out;
  }
  // What the apply changes in memory besides the cache and the trie, and a
  // drop puts back: the trie's window and marks, the holder's records, the
  // become-host record and the transaction table's deletion marks.
  AccountMPT& m = accounts.accountMPT;
  auto memory = [&] {
    return std::tie(m.changedFrom, m.changedTo, m.rollbackRound, m.startPrunedRound, m.lazyTableForeign,
                    m.changedToStored, m.lazyAddresses, accounts.revivedAddress, accounts.evictRecord,
                    accounts.debugAccounts, core.BecomeHostRecord());
  };
  auto saved = stgCopy(memory());
  std::set<DelKey> txDeletions = st().txStorage.PendingDeletions();

  journal.Begin();
  if (!journal.Capturing()) {
    out.err = Error::Text("accounts apply not staged: the ledger has no tables");
    return out;
  }

  stgQueue queue;
  stgRecv recvStaged(recv, queue);
  stgHold holdStaged(hold, queue);
  IAccountsLedger* const linkLedger = accounts.ledger;
  IAccountsRecvInfo* const linkRecv = accounts.recvInfo;
  IAccountsHoldChain* const linkHold = accounts.holdChain;
  stgAccountsLinks links(linkLedger, linkRecv, linkHold, queue);
  if (linkLedger) accounts.ledger = &links;
  if (linkRecv) accounts.recvInfo = &links;
  if (linkHold) accounts.holdChain = &links;

  AccountSync trial(accounts, core, recvStaged, holdStaged);
  trial.restoredSyncTxs = restoredSyncTxs;
  trial.canceledSyncTxs = canceledSyncTxs;
  std::function<void(const Address&, const TxPtr&)> cancelled;
  if (onTxCancelled)
    cancelled = [&queue, &onTxCancelled](const Address& addr, const TxPtr& tx) {
      queue.afterCommit.push_back([&onTxCancelled, addr, tx] { onTxCancelled(addr, tx); });
    };
  out.applied = trial.AdjustLedger_ApplyAccountsHistogramDiff(isTcpSync, hashRound, lastMatchRound, useIblt,
                                                              unconfirmedDiff, baseHisto, diff, cancelled, more);
  if (out.applied.success && verify) out.verifyErr = verify();

  accounts.ledger = linkLedger;
  accounts.recvInfo = linkRecv;
  accounts.holdChain = linkHold;

  if (!out.applied.success || out.verifyErr) {
    journal.Drop();
    accounts.accountCache.Clear();
    m.lazyHeld.clear();
    if (Error e = m.Init(&accounts)) {
      clog::Printf(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, true,
                   "N#%02d account trie not reopened after a dropped sync apply: %v\n", tag(), e.text());
      out.err = e;
    }
    memory() = std::move(saved);
    st().txStorage.RestorePendingDeletions(std::move(txDeletions));
    out.applied.newAccountHeights.clear();
    out.applied.moveShardEvents = AccountMoveShardEvents{};
    return out;
  }

  for (const auto& f : queue.inStep) f();
  restoredSyncTxs = std::move(trial.restoredSyncTxs);
  canceledSyncTxs = std::move(trial.canceledSyncTxs);
  out.kept = true;
  out.err = journal.Commit();
  for (const auto& f : queue.afterCommit) f();
  return out;
}

}  // namespace qc::ledger::sync
