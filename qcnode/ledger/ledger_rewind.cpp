// Chain rewind and the account set by round.
//
// A rewind removes an account's transactions from a height upward, after
// taking each one back out of guest history, the receive lists and the
// callback's bookkeeping (top transaction first), cuts the held-account
// chain at the same height and widens the account trie's change window so
// the next trie update recomputes every round from the first removed one.
//
// The height actually removed from is never below the summary's height; the
// consensus lock and the validated height are checked at that effective
// height, so a raised height can never reach a transaction that consensus
// fixed. A rewind whose trie bookkeeping or chain cut fails is reported.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ledger/ledger.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger {

using account::Account;
using account::AccountMPTSnapshot;
using account::AccountPtr;
using recvinfo::TxCanceledFn;
using store::AccountsStorage;

namespace cerrors = qc::util::cerrors;

namespace {

struct lrRewindPlan {
  TxHeight height = 0;     // the effective rewind height
  RoundNum round = 0;      // where the trie's change window starts (0: not set)
};

// The effective height and the window start of a rewind to index.
lrRewindPlan lrPlanOf(const Account& a, TxHeight index) {
  lrRewindPlan p{index, 0};
  if (a.summary && index < a.summary->Height) {
    p.height = a.summary->Height;
    p.round = a.summary->Round;
  }
  return p;
}

}  // namespace

void Ledger::rewindStep(const AccountPtr& account, const Address& addr, const TxPtr& tx, const TxCanceledFn& callback) {
  (void)accounts.RewindGuestHistory(account, tx);
  montInfos.RemoveTx(addr, tx);
  recvInfos.RemoveTx(addr, tx, GetLatestValidatedRound());
  if (callback) callback(addr, tx);
}

Error Ledger::RewindAccountChain(const Address& addr, TxHeight index, const TxCanceledFn& callback) {
  return rewindChain(addr, index, callback, CheckValidationWhenRewind);
}

Error Ledger::rewindChain(const Address& addr, TxHeight index, const TxCanceledFn& callback, bool checkValidated,
                          bool announce) {
  AccountPtr account = aliveAccount(addr);
  if (!account) return cerrors::New(cerrors::E_InvalidAccount);
  AccountsStorage& st = getAccountsStorage();

  lrRewindPlan plan = lrPlanOf(*account, index);
  const TxHeight top = account->getTxChainHeight();
  if (plan.height >= 0 && plan.height < top) {
    TxPtr at = account->txAtHeight(plan.height, st);
    if (at && isFixedByConsensus(at->Round)) return Error::Text("cannot rewind consensus locked tx");
  }
  auto [validatedHeight, vtx, verr] = account->getRoundTxHeight(GetLatestValidatedRound(), false, st);
  (void)vtx;
  (void)verr;
  if (checkValidated && index < validatedHeight) {
    return Error::Text("cannot rewind validated tx");
  }

  const RoundNum trieRound = accounts.accountMPT.GetCurrentRound();
  const bool nothingAbove = top <= plan.height;
  if (nothingAbove) {
    plan.round = trieRound;
  } else if (plan.round == 0) {
    TxPtr at = account->txAtHeight(plan.height, st);
    plan.round = at ? at->Round : 0;
  }

  Error chainErr;
  Error e = accounts.reconcileMPT(plan.round, trieRound, {addr}, [&] {
    if (nothingAbove) return;
    chainErr = account->rewindTxChain(plan.height, st, [&](const Address& a, const TxPtr& tx) {
      rewindStep(account, a, tx, callback);
    });
  });
  if (e) return e;
  if (chainErr) return chainErr;

  if (Error ue = accounts.updateAccount(account, plan.round)) return ue;
  if (!announce) return {};
  if (holdTxChain) (void)holdTxChain->RemoveAccountTxFrom(addr, plan.height);
  getEventProc()->OnRewindTx(account->Addr(), plan.height);
  return {};
}

void Ledger::RewindAccountsChain(const std::map<Address, TxHeight>& targets, const TxCanceledFn& callback,
                                 const std::function<void(const Address&, const Error&)>& onError) {
  auto report = [&](const Address& a, const Error& e) {
    if (onError) onError(a, e);
  };
  AccountsStorage& st = getAccountsStorage();
  RoundNum rewindRound = 0xFFFFFFFFu;
  std::map<Address, TxHeight> rewindHeights;
  std::vector<Address> changed;
  const RoundNum validatedRound = GetLatestValidatedRound();

  for (const auto& [addr, index] : targets) {
    AccountPtr account = aliveAccount(addr);
    if (!account) {
      report(addr, cerrors::New(cerrors::E_InvalidAccount));
      continue;
    }
    const TxHeight top = account->getTxChainHeight();
    if (index >= top) {
      report(addr, Error::Text("invalid height to rewind"));
      continue;
    }
    lrRewindPlan plan = lrPlanOf(*account, index);
    if (plan.height >= top) {
      // Everything above index is covered by the summary: nothing to remove.
      report(addr, Error::Text("invalid height to rewind"));
      continue;
    }
    TxPtr at = account->txAtHeight(plan.height, st);
    if (at && isFixedByConsensus(at->Round)) {
      report(addr, Error::Text("cannot rewind consensus locked tx"));
      continue;
    }
    auto [validatedHeight, vtx, verr] = account->getRoundTxHeight(validatedRound, false, st);
    (void)vtx;
    (void)verr;
    if (CheckValidationWhenRewind && validatedRound != 0 && plan.height < validatedHeight) {
      report(addr, Error::Text("cannot rewind validated tx"));
      continue;
    }
    changed.push_back(addr);
    rewindHeights[addr] = plan.height;
    if (plan.round != 0 || (account->summary && index < account->summary->Height)) {
      rewindRound = std::min(rewindRound, plan.round);
    }
    if (at && at->Round < rewindRound) rewindRound = at->Round;
  }
  if (rewindRound == 0xFFFFFFFFu) return;

  const RoundNum trieRound = accounts.accountMPT.GetCurrentRound();
  Error e = accounts.reconcileMPT(rewindRound, trieRound, changed, [&] {
    for (const auto& [addr, height] : rewindHeights) {
      AccountPtr account = aliveAccount(addr);
      if (!account) break;
      Error re = account->rewindTxChain(height, st, [&](const Address& a, const TxPtr& tx) {
        rewindStep(account, a, tx, callback);
      });
      if (re) {
        report(account->Addr(), re);
        continue;
      }
      if (Error ue = accounts.updateAccount(account, rewindRound)) report(account->Addr(), ue);
      if (holdTxChain) (void)holdTxChain->RemoveAccountTxFrom(account->Addr(), height);
      getEventProc()->OnRewindTx(account->Addr(), height);
      if (height == 0) {
        if (Error de = accounts.removeAccount(account->Addr(), true)) report(account->Addr(), de);
        if (holdTxChain) (void)holdTxChain->RemoveAccount(addr);
      }
    }
  });
  if (e) {
    // The trie bookkeeping failed before anything was removed.
    for (const Address& a : changed) report(a, e);
  }
}

bool PAddrLess(const Address* const* a, const Address* const* b) { return (**a).Compare(**b) < 0; }

std::shared_ptr<AccountMPTSnapshot> Ledger::GetAccountsSnapshot(RoundNum round) {
  util::assert::Should(round >= prunedRound, "snapshot round(%v) must be equal or larger than pruned round(%v)", round,
                       prunedRound);
  const int64_t tag = Tag ? *Tag : 0;
  if (round < prunedRound) {
    util::clog::Printf(util::clog::CL_MPT, 1, false,
                       "N%d#%02d : GetAccountsSnapshot(round:%v) must be equal or larger than pruned round(%v)\n", tag,
                       shard, round, prunedRound);
    return nullptr;
  }
  std::shared_ptr<AccountMPTSnapshot> s = accounts.GetAccountsSnapshot(round);
  if (!s || !s->extmpt) {
    util::clog::Printf(util::clog::CL_MPT, 1, false, "N%d#%02d : GetAccountsSnapshot(round:%v) fails\n", tag, shard,
                       round);
    return nullptr;
  }
  if (types::TF_COMPARE_INT_EXT_MPT_ON_ACCOUNT) [[unlikely]] accounts.DebugCompareAccountMPT(*s, round);
  return s;
}

void Ledger::clearAccountsSnapshotCacheAfter(RoundNum round) { accounts.clearAccountsSnapshotCacheAfter(round); }

}  // namespace qc::ledger
