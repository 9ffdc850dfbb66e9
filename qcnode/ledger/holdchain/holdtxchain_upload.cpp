// Upload of an account's transactions into its held chain (the node's RPC):
// every uploaded transaction must link into what is known before it is
// stored.
#include <algorithm>

#include "ledger/holdchain/holdtxchain.h"
#include "types/tx/tx.h"

namespace qc::ledger::holdchain {

namespace {

// Whether `above` names tx as the transaction below it.
bool htuLinksTo(const TxData& tx, const TxPtr& above) {
  if (!above) return false;
  Result<Digest> link = types::CalculateLinkHash(&tx);
  return link.ok() && *link == above->PrevLink;
}

// Whether tx is the same transaction as `other` (by link hash).
bool htuSameLink(const TxData& tx, const TxData& other) {
  Result<Digest> a = types::CalculateLinkHash(&tx);
  Result<Digest> b = types::CalculateLinkHash(&other);
  return a.ok() && b.ok() && *a == *b;
}

}  // namespace

std::vector<TxHeight> HoldTxChain::StoreAccountTxs(const Address& addr, std::vector<TxPtr>& txs, IHoldChainLedger& l) {
  // A missing record has no height to report; it is left out.
  txs.erase(std::remove(txs.begin(), txs.end(), nullptr), txs.end());
  std::stable_sort(txs.begin(), txs.end(), [](const TxPtr& x, const TxPtr& y) { return x->Height > y->Height; });
  std::vector<TxHeight> failed;
  failed.reserve(txs.size());
  for (const TxPtr& tx : txs) failed.push_back(tx->Height);

  HoldAccountPtr a = getHoldAccount(addr);
  if (!a || !l.getAccount(addr).second) return failed;

  auto heldTx = [&](TxHeight h) -> TxPtr {
    if (h < 0 || !a->heightChunks.HasPos(h)) return nullptr;
    Result<TxPtr> r = a->getTx(h, storage, false);
    return r.ok() ? *r : nullptr;
  };
  auto ledgerTx = [&](TxHeight h) -> TxPtr {
    if (h < 0) return nullptr;
    Result<TxPtr> r = l.GetAccountTx(addr, h);
    return r.ok() ? *r : nullptr;
  };

  for (size_t i = 0; i < txs.size(); ++i) {
    const TxPtr& tx = txs[i];
    const TxHeight h = tx->Height;
    if (h < 0) continue;
    const bool first = i == 0;
    const TxHeight c = a->chainHeight();
    bool linked = false;
    if (h < c) {
      TxPtr above = heldTx(h + 1);
      if (!above && first) above = ledgerTx(h + 1);
      linked = htuLinksTo(*tx, above);
    } else if (first && a->heightChunks.GetChunkCount() == 0) {
      if (TxPtr mine = ledgerTx(h)) linked = htuSameLink(*tx, *mine);
      else linked = htuLinksTo(*tx, ledgerTx(h + 1));
    }
    if (!linked) continue;
    // The record and the index that lists it go in one write; a held
    // transaction below that does not link to this one refuses it.
    if (a->insertTx(tx, storage, false)) continue;
    auto it = std::find(failed.begin(), failed.end(), h);
    if (it != failed.end()) failed.erase(it);
  }
  return failed;
}

}  // namespace qc::ledger::holdchain
