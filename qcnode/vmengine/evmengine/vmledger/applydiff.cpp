// Applying an accounts histogram diff, and the check of the synced accounts.
//
// The application is one journalled step (the tables' write journal): its
// writes stay in overlays until the step is kept, and it is kept only when
// every entry applied, every received record linked and the accounts
// snapshot of the goal round has the goal round state's hash. A step that is
// dropped leaves the stores as they were, and the accounts in memory are put
// back from the copies taken before it. The removal and addition callbacks
// are told only of a kept step.
//
// Kept jump links are taken last, once the account's summary and records
// are in place: each must lie below the summary where a later jump reaches,
// appear once, and agree with what the ledger holds (the record itself, the
// record that jumps to it, a link kept before); they go into the account's
// jump-link record in the same step.
#include <algorithm>
#include <set>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmledger/applydiff.h"

namespace qc::vmengine::evmengine::vmledger {

namespace ce = util::cerrors;

namespace {

// Anchors in a diff carry the shortened digest, so a held record's full link hash is cut to the
// same form before the two are compared.
ShortDigest shortLink(const VmTxPtr& t) { return vmtypes::CalculateVmTxLinkHash(t).GetShortDigest(); }

// A copy of an account's state (records are read again from the store).
VmAccountPtr cloneAccount(const VmAccount& a) {
  // Any account field that applying a diff can change has to be copied here; one left out would
  // keep its changed value after a dropped step. The summary is shared through its pointer rather
  // than duplicated.
  auto c = std::make_shared<VmAccount>(a.addr);
  c->aliveFlags = a.aliveFlags;
  c->heightChunks = a.heightChunks;
  c->summary = a.summary;
  c->summaryHash = a.summaryHash;
  c->roundHeight = a.roundHeight;
  c->jumpLinks = a.jumpLinks;
  return c;
}

}  // namespace

// The callback, address and record are captured by value because the queued call runs after the
// commit, long after the caller's references may have ended. Without a callback nothing is queued.
void diffApply::cancelled(const Address& addr, const VmTxPtr& tx) {
  if (onTxCancelled) later.push_back([cb = onTxCancelled, addr, tx] { cb(addr, tx); });
}

// Brings one account's flags, and its summary where asked, to the state in the diff. An account
// already in memory is updated in place; an unknown one is created first, in an order that depends
// on whether its latest event leaves it alive.
Error diffApply::restoreAccountMigrationInfo(const Address& addr, const AliveFlags& aliveFlag, bool updateSummary,
                                             const VmSummaryPtr& summary) {
  const AliveEvent latest = *aliveFlag.GetLatestEvent(true).second;
  VmAccountPtr a = l.getRawAccount(addr);
  if (a) {
    // Summaries are taken with the age and conflict checks.
    if (updateSummary)
      if (Error e = a->restoreSummaryInfo(summary)) return e;
  } else if (VmAccount::afev_isAlive(latest)) {
    // The summary is taken before the account is bound, so a refused summary leaves no half-built
    // account in the ledger's map.
    a = std::make_shared<VmAccount>(addr);
    if (Error e = a->restoreSummaryInfo(summary)) return e;
    a->aliveFlags = aliveFlag;
    if (Error e = l.bindAccount(a)) return e;
  } else {
    a = std::make_shared<VmAccount>(addr);
    if (Error e = l.bindAccount(a)) return e;
    if (Error e = a->restoreSummaryInfo(summary)) return e;
  }
  // The count state is read before the flags are replaced and again after, so the ledger's alive
  // count is marked for recounting when this account crosses between counted and not counted.
  const bool before = a->isCountedAliveAtEnd();
  a->aliveFlags = aliveFlag.MakeSnapshot(latest.Pos);
  if (before != a->isCountedAliveAtEnd()) l.accounts.aliveCountDirty = true;
  // A snapshot cached before this change would still describe the old flags and summary.
  l.dropSnapshotCache();
  return l.storeAccount(*a);
}

// Takes the top record off an account's chain, from cache, store and height index together. The
// caller has to go from the top down: with a chain height of 8 the one height accepted is 7, and 6
// is refused until 7 is gone.
std::pair<VmTxPtr, Error> diffApply::applyDiff_RemoveTransaction(VmAccount& a, TxHeight height) {
  VmTxPtr tx = height >= 0 ? a.getTx(height, st).first : nullptr;
  if (!tx) return {nullptr, Error::Text("no tx")};
  const TxHeight chain = a.getTxChainHeight();
  if (chain == 0 || chain != height + 1) return {nullptr, Error::Text("only top tx can be removed")};
  // A negative result means no lower record is held, so the whole cache goes. Otherwise the lower
  // record must be readable before anything is removed, as it becomes the new top.
  const TxHeight prevHeight = a.heightChunks.GetClosestPos(height - 1);
  if (prevHeight < 0) {
    a.txCache.Clear();
  } else {
    if (!a.getTx(prevHeight, st).first) return {nullptr, Error::Text("no tx to remove")};
    a.txCache.DelValue(height);
  }
  a.roundHeight.CutRoundHeight(height - 1, false);
  // The cut is made on a copy and moved into the account after the store accepted it, so a failed
  // delete leaves the height index in memory as it was.
  HeightChunks cut = a.heightChunks;
  cut.CutTopFromPos(height);
  if (Error e = st->txStorage.DelTxsWithIndex(a.addr, {height}, cut)) return {nullptr, e};
  a.heightChunks = std::move(cut);
  return {tx, Error()};
}

// Removes the records from a base height upwards. The base comes in plus one, so that 0 can mean
// the whole chain and the account with it. For example, 6 with a matching anchor at height 4
// removes heights 5 and up and keeps 4. An account that is unknown, or not alive in the round
// before the base round, is left alone and counts as success.
bool diffApply::rewindTxChainFromTxDiff(const Address& addr, TxHeight baseHeightP1, const anchorTx& anchor) {
  VmAccountPtr a = l.getRawAccount(addr);
  if (!a || !VmAccount::af_isAliveAtPos(a->aliveFlags, baseRound - 1)) return true;
  TxHeight base = baseHeightP1 > 0 ? baseHeightP1 - 1 : baseHeightP1;
  bool success = true;
  // An all-zero anchor names no record: nothing to compare.
  if (anchor.hash != ShortDigest{} && anchor.height <= base) {
    // A held record at the anchor height with another hash means the two chains part at or below
    // it. That record is removed too, and the result is false even though the removal goes on.
    VmTxPtr t = anchor.height >= 0 ? a->getTx(anchor.height, st).first : nullptr;
    if (t && shortLink(t) != anchor.hash) {
      success = false;
      base = anchor.height;
    }
    // When the base lies further above the anchor, the cut moves down to just over the anchor if
    // the record there is from before the base round. With the anchor at 4 and the base at 9, such
    // a record at 5 makes the removal start at 5.
    if (base > anchor.height + 1) {
      VmTxPtr n = a->getTx(anchor.height + 1, st).first;
      if (n && n->GetBaseInfo().Round < baseRound) base = anchor.height + 1;
    }
  }
  // Runs from the top down because the removal accepts nothing but the top record.
  for (TxHeight h = a->getTxChainHeight() - 1; h >= base && h >= 0; --h) {
    auto [removed, err] = applyDiff_RemoveTransaction(*a, h);
    if (!err) cancelled(addr, removed);
  }
  if (baseHeightP1 == 0)
    if (l.removeAccount(addr)) success = false;
  return success;
}

// Checks a record against whichever neighbour is held, since each record stores the link hash of
// the one before it. With no neighbour to compare, the summary decides, and without a fitting
// summary the record is refused.
bool diffApply::verifyPrevLinkHash(VmAccount& a, const VmTxData& tx) {
  const TxHeight h = tx.Height();
  if (h == 0 && tx.GetBaseInfo().PrevLink == types::BlankDigest) return true;
  VmTxPtr decider;
  bool above = false;
  // A record just under the lowest held one is proved by the record above it: with 10 to 14 held,
  // the previous link in 10 must equal the link hash of the received 9.
  if (a.heightChunks.GetChunkCount() && h == a.heightChunks.GetBottomPos() - 1) {
    decider = a.getTx(h + 1, st).first;
    above = true;
  } else if (h > 0) {
    decider = a.getTx(h - 1, st).first;
  }
  if (decider) {
    if (above) return decider->GetBaseInfo().PrevLink == vmtypes::CalculateVmTxLinkHash(&tx);
    return vmtypes::CalculateVmTxLinkHash(decider) == tx.GetBaseInfo().PrevLink;
  }
  // The summary's height is that of the first record after it, so its link must equal that
  // record's previous link. A summary of a later round than the record says nothing about it.
  if (a.summary && a.summary->Round <= tx.GetBaseInfo().Round)
    return a.summary->Height == h && a.summary->TxLink == tx.GetBaseInfo().PrevLink;
  return false;
}

// Creates an account from its opening record. The account is bound last, so a failed write leaves
// nothing new in the ledger's map.
Error diffApply::restoreInitialTx(const Address& addr, const VmTxPtr& tx) {
  if (tx->GetBaseInfo().Type != vmtypes::VMTX_ACTIVATE_OPEN_CONTRACT) return Error::Text("not an openContract tx");
  if (tx->GetBaseInfo().PrevLink != types::BlankDigest) return Error::Text("invalid previous hash");
  VmAccountPtr a = std::make_shared<VmAccount>(addr);
  a->txCache.Clear();
  if (a->pushTx(tx, st)) return Error::Text("write synced tx to db failed");
  a->aliveFlags.SetAtPos(1, tx->GetBaseInfo().Round, false);
  a->updateRoundTxHeight(nullptr, tx->GetBaseInfo().Round, tx->Height());
  if (l.storeAccount(*a)) return Error::Text("write updated account to db failed");
  return l.bindAccount(a);
}

Error diffApply::restoreFollowingTx(VmAccount& a, const VmTxPtr& tx) {
  const TxHeight h = tx->Height();
  // A height already held is accepted without comparing contents; the chain restore compares first
  // and rewinds a differing record before it gets here.
  if (a.heightChunks.HasPos(h)) return {};
  // Every received record links, whatever the account's alive state.
  if (!verifyPrevLinkHash(a, *tx)) return Error::Text("invalid previous hash");
  // The held records end below a gap that the summary covers, so they are dropped to let the new
  // record start a fresh run. With 3 to 6 held and a summary at 10, a record at 10 causes 3 to 6
  // to be removed.
  if (a.summary && a.summary->Height == h && a.heightChunks.GetChunkCount() &&
      a.heightChunks.GetTopPos() < a.summary->Height - 1) {
    if (Error e = a.rewindTxChain(a.heightChunks.GetBottomPos(), st, nullptr)) return e;
  }
  if (a.heightChunks.GetChunkCount() == 0 || a.heightChunks.GetTopPos() + 1 == h) {
    // The previous record must be fetched before the push, because afterwards the new record would
    // be the latest.
    VmTxPtr prev = a.getLatestTx(st);
    if (Error e = a.pushTx(tx, st)) return e;
    a.updateRoundTxHeight(prev, tx->GetBaseInfo().Round, h);
  } else if (h == a.heightChunks.GetBottomPos() - 1) {
    // The chain grows downwards by one. The record and the enlarged index are written in one call,
    // and memory takes the index after that succeeds.
    HeightChunks grown = a.heightChunks;
    grown.InsertPos(h);
    if (st->txStorage.WriteTxWithIndex(a.addr, *tx, grown)) return Error::Text("write synced tx to db failed");
    a.heightChunks = std::move(grown);
    // The round heights were built without the record now lying underneath, so they are cleared
    // instead of extended.
    a.roundHeight.ClearRoundHeight();
  } else {
    // Held heights must stay one unbroken run: with 10 to 14 held, 9 and 15 fit and 20 does not.
    return Error::Text("height does not match");
  }
  if (l.storeAccount(a)) return Error::Text("write updated account to db failed");
  return {};
}

// Chooses between opening a new account and extending a known one. An unknown account can start
// with nothing but a record at height 0.
Error diffApply::restoreTx(const Address& addr, const VmTxPtr& tx) {
  VmAccountPtr a = l.getRawAccount(addr);
  if (tx->Height() == 0 && !a) return restoreInitialTx(addr, tx);
  if (a) {
    if (tx->Height() == 0 && a->getTxChainHeight() == 0 && !a->summary) {
      // An account known only by its alive flags takes its open record.
      if (tx->GetBaseInfo().Type != vmtypes::VMTX_ACTIVATE_OPEN_CONTRACT) return Error::Text("not an openContract tx");
    }
    return restoreFollowingTx(*a, tx);
  }
  return ce::Newf(ce::E_InvalidAccount, "invalid account : need open account tx");
}

// Removes all held records but keeps the account. The base passed on is the lowest height plus
// one, which is at least 1, so the rewind never takes its branch that removes the account. With a
// lowest record of 5 the call gets 6 and an anchor at 4.
bool diffApply::clearAccountTx(const Address& addr) {
  VmAccountPtr a = l.getRawAccount(addr);
  if (!a || a->heightChunks.GetChunkCount() == 0) return true;
  VmTxPtr first = a->getTx(a->heightChunks.GetBottomPos(), st).first;
  if (!first) return true;
  anchorTx anc;
  anc.height = first->Height() - 1;
  anc.hash = first->GetBaseInfo().PrevLink.GetShortDigest();
  return rewindTxChainFromTxDiff(addr, first->Height() + 1, anc);
}

Error diffApply::restoreJumpLinks(const Address& addr, const std::vector<std::pair<TxHeight, Digest>>& links) {
  if (links.size() > MaxKeptJumpLinks) return ErrCountOverflow;
  VmAccountPtr a = l.getRawAccount(addr);
  if (!a || !a->summary) return Error::Text("kept jump links without a summary");
  // The lookup below is a binary search, so these heights must be in ascending order.
  const std::vector<TxHeight> reached = VmTxJumpTargetsBelow(a->summary->Height);
  auto isReached = [&](TxHeight h) { return std::binary_search(reached.begin(), reached.end(), h); };
  std::map<TxHeight, Digest> keep;
  // Links kept earlier survive if the present summary still reaches their height; the others fall
  // away here.
  for (const auto& [h, d] : a->jumpLinks)
    if (isReached(h)) keep[h] = d;
  // Repeats are tracked apart from the kept map, because a height may already be there from before
  // and giving it once more with the same link is allowed.
  std::set<TxHeight> given;
  for (const auto& entry : links) {
    const TxHeight h = entry.first;
    const Digest& link = entry.second;
    if (!isReached(h)) return Error::Text("kept jump link out of range");
    if (!given.insert(h).second) return Error::Text("repeated kept jump link");
    auto mismatch = [&] { return Error::Text(util::strfmt::Sprintf("kept jump link at %d does not match", h)); };
    if (auto it = keep.find(h); it != keep.end() && it->second != link) return mismatch();
    if (VmTxPtr t = a->getTx(h, st).first; t && vmtypes::CalculateVmTxLinkHash(t) != link) return mismatch();
    if (VmTxPtr j = a->getTx(*VmTxJumperOf(h), st).first)
      if (const Digest* jl = j->GetBaseInfo().GetJumpLink(); jl && *jl != link) return mismatch();
    keep[h] = link;
  }
  if (keep == a->jumpLinks) return {};
  // The store is written before memory changes, so an error leaves the account's links untouched.
  if (Error e = st->txStorage.WriteTxIndexAndJumpLinks(a->addr, a->heightChunks, keep)) return e;
  a->jumpLinks = std::move(keep);
  return {};
}

// Merges received records into an account's chain. The list must be in ascending height order, as
// its front and back are taken as lowest and highest. It is shortened on the way, and the heights
// written are added to the last argument.
bool diffApply::restoreTxChainFromTxDiff(const Address& addr, std::vector<VmTxPtr>& txs,
                                         util::chunklist::ChunkList<TxHeight>& newHeights) {
  VmAccountPtr a = l.getRawAccount(addr);
  if (txs.empty() || !a) return true;
  // With no records held this is -1, so no received height can count as lying below it.
  const TxHeight start = a->heightChunks.GetChunkCount() ? a->heightChunks.GetBottomPos() : -1;
  auto fail = [&](const Error& e) {
    util::clog::Printf(util::clog::CL_LedgerSync, 3, false, "N#%02d failed to restoreTx, err:%v\n", l.tag(), e.text());
    return false;
  };
  if (txs.front()->Height() < start) {
    // All received records lie below the held ones, so the held run is cleared and the received
    // one starts afresh.
    if (txs.back()->Height() < start) {
      if (!clearAccountTx(addr)) return false;
    } else {
      size_t i = 0;
      while (i + 1 < txs.size() && txs[i + 1]->Height() < start) ++i;
      // The part below the held run goes in from high to low, because each record must sit
      // directly under the lowest one held. With 10 to 14 held and 7 to 12 received, the order is
      // 9, 8, 7; the main loop then handles 10 to 12.
      for (size_t k = i + 1; k-- > 0;) {
        if (Error e = restoreTx(addr, txs[k])) return fail(e);
        newHeights.InsertPos(txs[k]->Height());
      }
      txs.erase(txs.begin(), txs.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
  } else if (a->getTxChainHeight() < txs.front()->Height()) {
    if (!clearAccountTx(addr)) return false;
  }
  for (const VmTxPtr& tx : txs) {
    a = l.getRawAccount(addr);
    if (a) {
      auto [held, err] = a->getTx(tx->Height(), st);
      if (!err && held) {
        // An identical record is skipped and not reported as a new height.
        if (vmtypes::IsSameVmTx(held.get(), tx.get())) continue;
        anchorTx anc;
        anc.height = tx->Height() - 1;
        anc.hash = tx->GetBaseInfo().PrevLink.GetShortDigest();
        // A differing record is removed with everything above it, and the received one's previous
        // link is the anchor. If the held predecessor does not match that link, the whole restore
        // fails.
        if (!rewindTxChainFromTxDiff(addr, tx->Height() + 1, anc)) return false;
      }
    }
    if (Error e = restoreTx(addr, tx)) return fail(e);
    newHeights.InsertPos(tx->Height());
  }
  a = l.getRawAccount(addr);
  if (a && a->summary && a->summary->Round <= l.lastRound() &&
      (a->summary->Height < start || a->summary->Height > a->getTxChainHeight()))
    util::clog::Printf(util::clog::CL_Ledger, 1, false, "restoreTxChainFromTxDiff: tx & summary do not match (%4X)\n",
                       types::ByteView(addr));
  return true;
}

// Compares the root hash of the accounts snapshot for the state's next round with the hash in the
// validated state. The snapshot cache must be cleared beforehand, or an older snapshot could be
// compared.
Error VmLedger::InspectSyncedAccounts(RoundNum round) {
  VmRoundStatePtr rs = GetValidatedRoundStateByRound(round);
  if (!rs) return ce::Newf(ce::E_NoRS, "no rs");
  VmAccountsSnapshotPtr snap = GetAccountsSnapshot(rs->Core.NextRound);
  if (!snap) return Error::Text("invalid snapshot");
  if (snap->GetRootHash() != rs->Core.Hash) return ErrStateHashMismatched;
  return {};
}

VmLedger::DiffApplyResult VmLedger::AdjustLedger_ApplyAccountsHistogramDiff(RoundNum baseRound,
                                                                            const AccountsHistogram& baseHisto,
                                                                            const AccountsHistogramDiff& diff,
                                                                            const TxAddedFn& onTxAdded,
                                                                            const TxCancelledFn& onTxCancelled,
                                                                            const RefTxInfo* latestExecuted) {
  DiffApplyResult out;
  // What memory must return to when the step is dropped.
  std::map<Address, VmAccountPtr> saved;
  // Taken before the first change, for all accounts, since a diff may touch any of them.
  for (const auto& [a, acc] : accounts.accounts) saved[a] = cloneAccount(*acc);
  const RoundNum savedPruned = prunedRound;
  const RefTxInfo savedLatest = latestExecutedTxLink;
  std::vector<std::function<void()>> later;
  diffApply d{*this, baseRound, later, onTxCancelled};

  storage.journal.Begin();
  // Undoes the step in both store and memory and fills in the failure result. The saved accounts
  // are moved out, so it can run just once; each use returns at once.
  auto drop = [&](Error err) {
    storage.journal.Drop();
    accounts.accounts = std::move(saved);
    accounts.debugAccounts.clear();
    accounts.aliveCountDirty = true;
    prunedRound = savedPruned;
    latestExecutedTxLink = savedLatest;
    snapshotCache.Clear();
    out.success = false;
    out.newAccountHeights.clear();
    out.err = std::move(err);
    return out;
  };

  snapshotCache.Clear();
  for (const ahdAccountInfo& info : diff.accountInfo) {
    auto addr = getAddrFromHistogramPair(baseHisto, diff, info.addrIndex);
    if (!addr) return drop(ce::Newf(ce::E_InvalidAddr, "invalid addr (accInfo)"));
    // Three cases: a new summary replaces the old one, the empty mark passes a null summary, and
    // with neither the summary is not touched.
    const bool updateSummary = info.summaryEmpty || info.summary != nullptr;
    if (Error e = d.restoreAccountMigrationInfo(*addr, info.aliveFlag, updateSummary, info.summary)) return drop(e);
  }
  bool success = true;
  for (const ahdRemoveTxInfo& rm : diff.removeTxInfo) {
    auto addr = getAddrFromHistogramPair(baseHisto, diff, rm.addrIndex);
    if (!addr) return drop(ce::Newf(ce::E_InvalidAddr, "invalid addr (remove)"));
    // The call stands before the && so that an earlier failure does not skip the remaining
    // removals; the result stays false once it has failed.
    success = d.rewindTxChainFromTxDiff(*addr, rm.baseP1, rm.anchor) && success;
    if (success && rm.baseP1 != 0 && rm.anchor.height >= 0 && rm.anchor.hash != ShortDigest{}) {
      // After the rewind the chain must still reach the anchor and its top record must be
      // readable. For an anchor at 4 an end position of 5 passes and 4 fails.
      auto [h, err] = GetAccountTxBlockEndPosition(*addr);
      if (err || h - 1 < rm.anchor.height || !GetAccountTx(*addr, h - 1).first) success = false;
    }
  }
  for (const ahdTxDiffInfo& more : diff.moreTxInfo) {
    auto addr = getAddrFromHistogramPair(baseHisto, diff, more.addrIndex);
    if (!addr) return drop(ce::Newf(ce::E_InvalidAddr, "invalid addr (restore)"));
    if (more.txs.empty()) return drop(Error::Text("invalid empty tx list"));
    // Works on a copy, since the diff is constant while the list is sorted and trimmed.
    std::vector<VmTxPtr> txs = more.txs;
    if (std::any_of(txs.begin(), txs.end(), [](const VmTxPtr& t) { return !t; }))
      return drop(Error::Text("invalid empty tx list"));
    // The diff carries records of rounds before the goal only; taking a later
    // one would also fill the round heights for every round up to it.
    for (const VmTxPtr& t : txs)
      if (t->GetBaseInfo().Round >= baseRound)
        return drop(Error::Text(
            util::strfmt::Sprintf("synced tx of round %d is not before round %d", t->GetBaseInfo().Round, baseRound)));
    std::sort(txs.begin(), txs.end(), [](const VmTxPtr& a, const VmTxPtr& b) { return a->Height() < b->Height(); });
    util::chunklist::ChunkList<TxHeight> heights;
    if (!d.restoreTxChainFromTxDiff(*addr, txs, heights)) {
      success = false;
    } else if (onTxAdded) {
      later.push_back([cb = onTxAdded, a = *addr, txs] { cb(a, txs); });
    }
    if (heights.GetChunkCount() > 0) out.newAccountHeights[*addr] = std::move(heights);
  }
  if (!success) return drop(Error::Text("accounts diff did not apply"));
  std::set<Address> linked;
  for (const ahdJumpLinksInfo& kept : diff.jumpLinksInfo) {
    auto addr = getAddrFromHistogramPair(baseHisto, diff, kept.addrIndex);
    if (!addr) return drop(ce::Newf(ce::E_InvalidAddr, "invalid addr (jump links)"));
    if (!linked.insert(*addr).second) return drop(Error::Text("repeated account in kept jump links"));
    if (Error e = d.restoreJumpLinks(*addr, kept.links)) return drop(e);
  }
  // Written inside the journalled step, so a failed hash check below takes it back as well; the
  // value in memory follows the write and is put back by the drop.
  if (Error e = writePrunedRound(diff.prunedRound)) return drop(e);
  prunedRound = diff.prunedRound;
  // Cleared again because snapshots built while the entries were being applied may predate the
  // last changes, and the hash check must see the final state.
  snapshotCache.Clear();
  if (Error e = InspectSyncedAccounts(baseRound)) return drop(e);
  if (latestExecuted) {
    // The member is set first because the store call takes no argument; if that call fails, the
    // drop restores the old value.
    latestExecutedTxLink = *latestExecuted;
    if (!storeLatestExecutedRef()) return drop(Error::Text("latest executed reference not stored"));
  }
  if (Error e = storage.journal.Commit()) {
    // The changes stay pending in the journal and complete later; memory
    // already holds them.
    util::clog::Printf(util::clog::CL_LedgerSync, 1, false, "N#%02d accounts sync kept, journal pending: %v\n", tag(),
                       e.text());
  }
  // Callbacks run in the order they were queued, removals before additions for the entries above,
  // when the ledger already holds the final state.
  for (auto& f : later) f();
  out.success = true;
  return out;
}

}  // namespace qc::vmengine::evmengine::vmledger
