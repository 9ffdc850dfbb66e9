// The steps of applying an accounts histogram diff to a ledger
// (AdjustLedger_ApplyAccountsHistogramDiff, applydiff.cpp): one record per
// application, whose steps the package's tests also take one by one.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "util/chunklist/chunklist.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

// The work of one application on this ledger (its steps share the queue of
// callbacks that run once the step is kept).
struct diffApply {
  VmLedger& l;
  RoundNum baseRound;
  std::vector<std::function<void()>>& later;
  const VmLedger::TxCancelledFn& onTxCancelled;
  VmAccountsStorage* st = l.accountsStorage();

  void cancelled(const Address& addr, const VmTxPtr& tx);
  Error restoreAccountMigrationInfo(const Address& addr, const AliveFlags& aliveFlag, bool updateSummary,
                                    const VmSummaryPtr& summary);
  std::pair<VmTxPtr, Error> applyDiff_RemoveTransaction(VmAccount& a, TxHeight height);
  bool rewindTxChainFromTxDiff(const Address& addr, TxHeight baseHeightP1, const anchorTx& anchor);
  bool verifyPrevLinkHash(VmAccount& a, const VmTxData& tx);
  Error restoreInitialTx(const Address& addr, const VmTxPtr& tx);
  Error restoreFollowingTx(VmAccount& a, const VmTxPtr& tx);
  Error restoreTx(const Address& addr, const VmTxPtr& tx);
  bool clearAccountTx(const Address& addr);
  Error restoreJumpLinks(const Address& addr, const std::vector<std::pair<TxHeight, Digest>>& links);
  bool restoreTxChainFromTxDiff(const Address& addr, std::vector<VmTxPtr>& txs,
                                util::chunklist::ChunkList<TxHeight>& newHeights);
};

}  // namespace qc::vmengine::evmengine::vmledger
