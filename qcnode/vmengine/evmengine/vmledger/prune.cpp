// Pruning of the VM ledger (account chains behind summaries, round states,
// alive flags, dead accounts) and the two proofs of a transaction.
//
// A pruning is one step of the tables' write journal, so a kill leaves the
// ledger before or after it. Within the step, per account, the new summary
// is written before the records it stands for are deleted (with the cut
// index and kept jump links).
#include <algorithm>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "vmengine/evmengine/vmledger/bigendian.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

namespace ce = util::cerrors;

Error TxListWithProof::Write(Writer& w) const {
  if (Txs.size() > 0xFFFF) return ErrCountOverflow;
  types::Bytes head(Addr.begin(), Addr.end());
  put16(head, static_cast<uint16_t>(Txs.size()));
  put32(head, CheckRoundP1);
  if (Error e = w.Write(head)) return e;
  for (const VmTxPtr& t : Txs) {
    if (!t) return Error::Text("no transaction to write");
    if (Error e = vmtypes::WriteVmTx(*t, w)) return e;
  }
  return Proof.Write(w);
}

Error TxListWithProof::Read(ByteReader& r) {
  Txs.clear();
  types::ByteView h;
  if (Error e = need(r, 30, h)) return e;
  std::copy(h.begin(), h.begin() + 24, Addr.begin());
  const int64_t n = get16(h.data() + 24);
  CheckRoundP1 = get32(h.data() + 26);
  if (n * VmTxMinWrittenSize > r.Len()) return ErrCountOverflow;
  Txs.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    auto [t, err] = vmtypes::ReadVmTx(r);
    Txs.push_back(t);
    if (err) return err;
  }
  return Proof.Read(r);
}

Error VmLedger::writePrunedRound(RoundNum round) {
  types::Bytes b;
  put32(b, round);
  return storage.etcStorage.Write(EtcPrunedRound, b);
}

Error VmLedger::PruneLedger(RoundNum round, const OnPruneTxFn& onPruneTx) {
  // One journalled step: a kill leaves the ledger before or after it.
  storage.journal.Begin();
  Error txErr = pruneTxChains(round, onPruneTx);
  Error rsErr = pruneRSChain(round);
  if (Error cerr = storage.journal.Commit())
    util::clog::Printf(util::clog::CL_Ledger, 1, false, "N#%02d pruning kept, journal pending: %v\n", tag(), cerr.text());
  if (rsErr)
    util::clog::Printf(util::clog::CL_Ledger, 1, false, "N%d#%02d failed to prune RS, round:%d, err:%v\n", -100, tag(),
                       round, rsErr.text());
  return txErr ? txErr : rsErr;
}

Error VmLedger::pruneRSChain(RoundNum round) {
  const RoundNum p = PruneRoundOf(round);
  VmRoundStatePtr rs = GetRoundStateByRound(p);
  if (!rs) return {};
  const BlockHeight h = rs->Core.Height;
  if (isEnableReducingMem) rsChain.deleteBefore(h);
  if (isEnableReducingStorage) {
    std::vector<BlockHeight> keys;
    if (!storage.roundStateStorage.GetKeys(keys)) {
      std::sort(keys.begin(), keys.end());
      std::vector<BlockHeight> below;
      for (BlockHeight k : keys) {
        if (k >= h) break;
        below.push_back(k);
      }
      if (!below.empty()) {
        Error err = WriteBatch(storage.roundStateStorage, [&](util::storage::IBatch& b) {
          for (BlockHeight k : below) (void)b.Delete(RoundStateKey(k));
          return Error();
        });
        if (err) return err;
        // Deleted heights leave the index too: lookups never ask the store for them.
        rsChain.deleteBefore(h);
      }
    }
  }
  util::clog::Printf(util::clog::CL_Ledger, 1, false, "Node Tag %d delete VM storage(RS) before round %d\n", tag(), p);
  return {};
}

Error VmLedger::pruneTxChains(RoundNum round, const OnPruneTxFn& onPruneTx) {
  if (round < prunedRound + 10) return {};
  const RoundNum p = PruneRoundOf(round);
  VmRoundStatePtr vrs = GetValidatedRoundStateByRound(round);
  if (!vrs || p >= vrs->Core.NextRound) return {};
  const bool reduceStorage = isEnableReducingStorage;
  VmAccountsStorage* st = accountsStorage();
  bool anyNewSummary = false;
  Error first;
  auto note = [&](Error e) {
    if (e && !first) first = e;
    return !e;
  };
  // Accounts in address order, the order of the transaction table's keys:
  // one pass over the table brings each account the records its step reads.
  std::vector<VmAccountPtr> all;
  all.reserve(accounts.accounts.size());
  for (const auto& [a, acc] : accounts.accounts) all.push_back(acc);
  struct stepState {
    VmSummaryPtr summary;
    TxHeight pruneHeight = 0;
    AliveEvent latest{};
    bool skip = false;
    // Records [from, below) are taken from the pass into the cache.
    TxHeight from = 0, below = 0;
  };
  // The account step up to its reads of the records below the prune height.
  auto begin = [&](VmAccount& v) {
    stepState s;
    // The step reads the bottom of the chain several times: keep what it read.
    v.txCacheLimit = 64;
    s.summary = v.summary && v.summary->Round <= round ? v.summary : nullptr;
    auto [pruneHeight, ptx, perr] = v.getRoundTxHeight(p, false, st);
    (void)ptx;
    if (perr) {
      s.skip = true;
      return s;
    }
    s.pruneHeight = pruneHeight;
    s.latest = *v.aliveFlags.GetLatestEvent(true).second;
    // A new summary walks the records below the prune height and the cut
    // reads the one above each kept link.
    if (VmAccount::afev_isAlive(s.latest) && v.heightChunks.GetChunkCount() &&
        (!s.summary || s.summary->Height < pruneHeight)) {
      const TxHeight from = v.heightChunks.GetBottomPos();
      if (pruneHeight >= from && pruneHeight - from < v.txCacheLimit) {
        s.from = from;
        // The record at the prune height only names the link of the one
        // below it, which is kept only when a jump from above reaches it.
        s.below = VmTxJumperOf(pruneHeight - 1) ? pruneHeight + 1 : pruneHeight;
      }
    }
    return s;
  };
  // The rest of the step, once the pass has gone by the account's records.
  auto finish = [&](VmAccount& v, stepState& s) {
    struct restoreLimit {
      VmAccount& a;
      ~restoreLimit() {
        a.txCacheLimit = VmTxCacheLimit;
        a.txCache.Clear();
      }
    } restore{v};
    if (s.skip) return;
    VmSummaryPtr summary = s.summary;
    const TxHeight pruneHeight = s.pruneHeight;
    const AliveEvent latest = s.latest;
    const Digest oldStateHash = summary ? summary->VMStateHash : types::BlankDigest;
    bool mayPrune = false, updated = false;
    if (VmAccount::afev_isAlive(latest)) {
      if (!summary) {
        VmTxPtr bottom = v.readBottommostTx(st);
        if (bottom && bottom->GetBaseInfo().Round < p) {
          Result<VmSummaryPtr> s2 = prepareSummaryInfo(v, p, round, st);
          if (s2.ok() && *s2) {
            summary = *s2;
            updated = anyNewSummary = mayPrune = true;
          }
        }
      } else if (summary->SetRound < vrs->Core.NextRound) {
        mayPrune = true;
        if (summary->Height < pruneHeight) {
          Result<VmSummaryPtr> s2 = prepareSummaryInfo(v, p, round, st);
          if (s2.ok() && *s2) {
            summary = *s2;
            updated = anyNewSummary = true;
          }
        }
      }
    }
    bool removed = false;
    if (reduceStorage) {
      if (mayPrune && pruneHeight > 0 && summary) {
        const TxHeight h = std::min(pruneHeight, summary->Height);
        if (h > 0) {
          // The summary that stands for the records goes to the store first.
          if (updated && !note(storeAccount(v))) return;
          updated = false;
          const TxHeight oldBottom = v.heightChunks.GetChunkCount() ? v.heightChunks.GetBottomPos() : -1;
          if (onPruneTx) onPruneTx(v.addr, oldBottom, h - 1, oldStateHash, summary->VMStateHash);
          v.roundHeight.CutRoundHeight(h, true);
          if (!note(v.cutBottomHeightChunk(h, st, true))) return;
        }
      }
      // Alive-flag trimming: keep the run of events of the latest state.
      RoundNum limit = p;
      for (RoundNum q = latest.Pos;;) {
        const AliveEvent& ev = *v.aliveFlags.GetEventAtPos(q, true).second;
        if (ev.On != latest.On) break;
        limit = std::min(limit, ev.Pos);
        if (ev.Pos == 0 || q == 0) break;
        q = ev.Pos - 1;
      }
      if (v.aliveFlags.CutBefore(limit)) {
        snapshotCache.Clear();
        updated = true;
      }
      const AliveEvent now = *v.aliveFlags.GetLatestEvent(true).second;
      if (v.aliveFlags.GetEventCount() == 0 || (!VmAccount::afev_isAlive(now) && now.Pos <= limit)) {
        removed = true;
        note(removeAccount(v.addr));
      }
    }
    if (updated && !removed) note(storeAccount(v));
    if (isEnableReducingMem)
      v.txCache.DelValuesIf([&](const TxHeight&, const VmTxPtr& t) { return t && t->GetBaseInfo().Round < p; });
  };
  size_t next = 0;
  VmAccount* cur = nullptr;
  stepState curState;
  // Finishes the account in progress unless it is at, and runs the step of
  // every account before, the address the pass reached (the end: none).
  auto reach = [&](const Address* at) {
    if (cur && (!at || cur->addr != *at)) {
      finish(*cur, curState);
      cur = nullptr;
    }
    if (cur) return;
    for (; next < all.size() && (!at || all[next]->addr < *at); ++next) {
      stepState s = begin(*all[next]);
      finish(*all[next], s);
    }
    if (at && next < all.size() && all[next]->addr == *at) {
      cur = all[next++].get();
      curState = begin(*cur);
    }
  };
  (void)st->txStorage.ScanAllTxs(
      [&](const Address& a, TxHeight h) {
        reach(&a);
        return cur && h >= curState.from && h < curState.below;
      },
      [&](const Address&, std::pair<VmTxPtr, Error> r) {
        // A record that does not decode ends the account's reads from the
        // pass; its step reads the rest itself.
        if (r.second || !r.first) {
          curState.below = curState.from;
          return;
        }
        const TxHeight h = r.first->Height();
        if (cur->heightChunks.HasPos(h)) cur->txCache.PutValue(cur->txCacheLimit, h, std::move(r.first), true);
      });
  reach(nullptr);
  if (anyNewSummary) snapshotCache.Clear();
  if (first) return first;
  if (Error e = writePrunedRound(p)) return e;
  prunedRound = p;
  util::clog::Printf(util::clog::CL_Ledger, 1, false, "Node Tag %d delete storage before round %d\n", tag(), p);
  return {};
}

Result<std::shared_ptr<TxListWithProof>> VmLedger::GenerateInstantTxProof(const Address& addr, TxHeight base,
                                                                          TxHeight count, TxHeight target) {
  auto [a, alive] = getAccount(addr);
  if (!alive) return ce::New(ce::E_InvalidAccount);
  if (count < 0 || count > 0xFFFF) return ErrCountOverflow;
  if (target < 0) target = a->getTxChainHeight() - 1;
  auto out = std::make_shared<TxListWithProof>();
  out->Addr = addr;
  out->Txs.resize(static_cast<size_t>(count));
  for (TxHeight i = count - 1; i >= 0; --i) {
    auto [t, err] = a->getTx(base + i, accountsStorage());
    if (err) return err;
    out->Txs[static_cast<size_t>(i)] = t;
  }
  Result<std::optional<MerkleProof>> p = a->generateTxProof(nullptr, out->Txs, base + count - 1, target, accountsStorage());
  if (!p.ok()) return p.error();
  if (*p) out->Proof = std::move(**p);
  return out;
}

std::pair<std::shared_ptr<MerkleProof>, Error> VmLedger::GenerateVmTxStateProof(const Address& addr, TxHeight base,
                                                                                RoundNum checkRound) {
  VmAccountPtr a = getRawAccount(addr);
  if (!a) return {nullptr, ce::New(ce::E_InvalidAccount)};
  VmAccountsStorage* st = accountsStorage();
  if (base < 0 || base >= a->getTxChainHeight()) return {nullptr, Error::Text("invalid base")};
  auto [tx, rerr] = a->getTx(base, st);
  if (rerr) return {nullptr, rerr};
  auto proof = std::make_shared<MerkleProof>();
  if (Error e = vmtypes::GenerateProofFromCoreHash(*proof, *tx, true)) return {nullptr, e};
  vmtypes::GenerateProofFromVmTxHash(*proof, tx->Height(), tx->GetBaseInfo().PrevLink, tx->GetBaseInfo().GetJumpLink());
  auto [checkHeight, ctx, cerr] = a->getRoundTxHeight(checkRound, false, st);
  (void)ctx;
  if (cerr) return {nullptr, cerr};
  VmAccountsSnapshotPtr snap = GetAccountsSnapshot(checkRound);
  VmRoundStatePtr vrs = GetValidatedRoundStateByRound(checkRound);
  if (!snap || !vrs || vrs->Core.NextRound != checkRound || snap->GetRootHash() != vrs->Core.Hash)
    return {nullptr, Error::Text("RS and snapshot does not match")};
  Result<std::optional<MerkleProof>> chain = a->generateTxProof(proof.get(), {}, base, checkHeight - 1, st);
  if (!chain.ok()) return {nullptr, chain.error()};
  if (*chain) *proof = std::move(**chain);
  Result<MerkleProof> top = a->generateProofFromTxChainHash(*proof, snap->GetRound(), st);
  if (!top.ok()) return {nullptr, top.error()};
  *proof = std::move(*top);
  Error last = snap->GenerateProof(*proof, addr);
  return {proof, last};
}

}  // namespace qc::vmengine::evmengine::vmledger
