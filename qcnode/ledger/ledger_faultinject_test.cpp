#include "ledger/ledger_faultinject_test.h"

#include <array>
#include <map>
#include <vector>

#include "crypto/grand/grand.h"
#include "ledger/store/debuglog.h"
#include "types/switches.h"

namespace qc::ledger::testing {

using account::AccountPtr;

namespace {

std::array<int, 3> lfiPrefix3(const Address& a) { return {a[0], a[1], a[2]}; }

int64_t lfiDraw(int64_t n) { return crypto::grand::Rand.Intn(n); }

}  // namespace

void DebugContaminateAccount(Ledger& l) {
  l.roundStates.lastProposedRS.round = 0;
  l.accounts.accountMPT.dbg_snapshotCache.Clear();

  store::AccountsStorage& st = l.getAccountsStorage();
  const RoundNum pruned = l.GetPrunedRound();
  std::vector<Address> changedInfo;
  changedInfo.reserve(10);
  RoundNum bottomRound = 0xFFFFFFFFu;
  std::map<Address, TxPtr> rewindInfo;
  (void)l.accounts._enumAccounts(true, true, 0, [&](const AccountPtr& a) -> Error {
    if (l.holdTxChain && l.holdTxChain->Holds(a->addr)) return {};
    if (lfiDraw(2) == 0) return {};
    const TxHeight base = a->summary && a->summary->Height > 1 ? a->summary->Height : 1;
    const TxHeight height = a->getTxChainHeight();
    const TxHeight offset = base < height ? static_cast<TxHeight>(lfiDraw(height - base)) : 0;
    TxPtr tx = a->txAtHeight(base + offset, st);
    if (!tx || tx->Round <= pruned) return {};
    rewindInfo[a->addr] = tx;
    changedInfo.push_back(a->addr);
    bottomRound = std::min(bottomRound, static_cast<RoundNum>(tx->Round));
    return {};
  });
  if (bottomRound == 0xFFFFFFFFu) return;

  const RoundNum validated = l.GetLatestValidatedRound();
  const int64_t tag = l.Tag ? *l.Tag : 0;
  (void)l.accounts.reconcileMPT(bottomRound - 1, l.accounts.accountMPT.GetCurrentRound(), changedInfo, [&] {
    for (const auto& [addr, t] : rewindInfo) {
      AccountPtr a = l.accounts.getRawAccount(addr).first;
      if (!a) continue;
      (void)a->rewindTxChain(t->Height, st, [&](const Address& from, const TxPtr& removed) {
        (void)l.accounts.RewindGuestHistory(a, removed);
        l.GetMontList().RemoveTx(from, removed);
        l.recvInfos.RemoveTx(from, removed, validated);
      });
      if (types::TF_DETAIL_LOG_ON_EXTMPT)
        store::DebugLog(false, tag, l.GetShard(), 5, "contaminate - acc - addr:%v, TxRound:%v, NextNRound:%v, height:%v",
                        lfiPrefix3(addr), t->Round, t->Round + 1, t->Height);
      (void)l.accounts.updateAccount(a, t->Round);
      if (l.holdTxChain) (void)l.holdTxChain->RemoveAccountTxFrom(addr, t->Height);
      l.getEventProc()->OnRewindTx(addr, t->Height);
    }
  });
}

void DebugContaminateShardsInWorldInfo(world::WorldInfo& w) {
  for (ShardNum s = 0; s < w.GetShardInfoCount(); ++s) {
    world::ShardInfo* si = w.GetShardInfo(s);
    if (!si || lfiDraw(2) != 1) continue;
    roundstate::RoundStatePtr rs = si->GetLatestRoundState(w.GetShardsStorage());
    if (rs) (void)si->deleteAfter(rs->Core.NextRound - 1, w.GetShardsStorage());
  }
}

}  // namespace qc::ledger::testing
