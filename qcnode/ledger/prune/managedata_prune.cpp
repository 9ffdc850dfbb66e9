// Ledger pruning (see managedata_prune.h).
//
// Each account's step either completes or leaves the account as it was: a
// guests-history prune that fails leaves the guests as they were, and the
// account record is still written for the summary and the chain cut already
// made, so that the record always matches the transactions kept.
#include "ledger/prune/managedata_prune.h"

#include <algorithm>
#include <chrono>

#include "ledger/account/account_summarize.h"
#include "ledger/store/failedwrites.h"
#include "util/clog/clog.h"

namespace qc::ledger::prune {

using account::Account;
using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::AF_off;
using account::AliveFlags;
using account::PivotStatePtr;
using account::prepareSummaryInfo;
using account::SummaryInfo;
using roundstate::RoundStatePtr;
using roundstate::VoteStepsOf;
using store::AccountsStorage;
using types::TokenID;
using world::CalculateHomeShard;
using world::WorldRoundStatePtr;

namespace {

// This switch governs only what is held in memory: the per-account transaction caches and the
// round state chain. It belongs to the process, not to one ledger, so turning it on affects each
// LedgerPrune in it.
bool g_isEnableReducingMem = false;
// While this is off, a prune still makes summaries and moves the prune round, but no chain is cut,
// no guests or alive flags are pruned, no account is removed and no stored round state is deleted.
bool g_isEnableReducingStorage = false;

// A zero digest stands for "no contract state", whether the summary itself or its ContractInfo is
// absent, so callers need no null checks.
Digest pruneVmStateHashOf(const std::shared_ptr<SummaryInfo>& s) {
  if (s && s->ContractInfo) return s->ContractInfo->VMStateHash;
  return Digest{};
}

// The event in force at pos: the earliest event of the run of events ending
// with it that agree with it in being on or off.
RoundNum pruneAliveFlagCut(const AliveFlags& flags, RoundNum pruneRound) {
  const auto& evs = flags.Events();
  if (pruneRound == 0) return 0;
  // The last round that falls to the prune is pruneRound - 1, which is why round 0 had to return
  // earlier.
  auto [i, ev] = flags.GetEventAtPos(pruneRound - 1, true);
  if (i < 0) return 0;  // the initial off event, at position 0
  const bool on = ev->On != AF_off;
  // Walks back over neighbours with the same on/off state, since the start of the run is what must
  // survive the cut. With events on@5, on@40, off@60 and pruneRound 50, the event in force is
  // on@40, the walk ends at on@5, and the result is 5.
  int64_t k = i;
  while (k > 0 && (evs[static_cast<size_t>(k - 1)].On != AF_off) == on) --k;
  return std::min(evs[static_cast<size_t>(k)].Pos, pruneRound);
}

}  // namespace

void LedgerPrune::EnableReducingMem(bool on) { g_isEnableReducingMem = on; }
void LedgerPrune::EnableReducingStorage(bool on) { g_isEnableReducingStorage = on; }

// The numbers are copied when the view is built, while the lambdas read the ledger live through
// this. A view must therefore not outlive the ledger, and one built before prunedRound moves keeps
// the old value.
PruneRoundView LedgerPrune::pruneRoundView() {
  PruneRoundView v;
  v.shard = shard;
  v.prunedRound = prunedRound;
  v.setRound = setRound;
  v.latestRS = [this] { return roundStates.GetLatestRoundState(); };
  v.rsAt = [this](RoundNum r) { return roundStates.GetRoundState(r); };
  v.validatedRSAt = [this](RoundNum r) { return roundStates.GetValidatedRoundState(r); };
  v.nextValidatedRSAfter = [this](RoundNum r) { return getNextValidatedRoundStateAfter(r); };
  // Empty means there is no world or no validated world state, which differs from a bound of 0.
  // The subtraction is done in signed 64 bits so that a large round diff cannot wrap: NextRound
  // 120 with a diff of 4 gives 116.
  v.worldConfirmedBound = [this]() -> std::optional<int64_t> {
    const WorldRoundStatePtr& w = worldInfo ? worldInfo->GetLatestValidatedWorldRoundState() : nullptr;
    if (!w) return std::nullopt;
    return static_cast<int64_t>(w->Core.NextRound) - w->Core.RoundDiffs.GetDiff(static_cast<int>(shard));
  };
  v.validatedWRSRoundAt = [this](RoundNum r) -> std::optional<RoundNum> {
    WorldRoundStatePtr w = worldInfo ? worldInfo->GetValidatedWorldRoundState(r) : nullptr;
    if (!w) return std::nullopt;
    return w->Core.NextRound;
  };
  return v;
}

// The full qualification is needed: inside the class the bare name would find this method and not
// the free function.
RoundNum LedgerPrune::CalculatePruneRound(RoundNum round) { return ::qc::ledger::prune::CalculatePruneRound(pruneRoundView(), round); }

RoundNum LedgerPrune::AdjustPruneRound(RoundNum round, RoundNum pruneRound) {
  return ::qc::ledger::prune::AdjustPruneRound(pruneRoundView(), round, pruneRound);
}

namespace {

using PruneClock = std::chrono::steady_clock;

double secondsSince(PruneClock::time_point t) {
  return std::chrono::duration<double>(PruneClock::now() - t).count();
}

}  // namespace

void LedgerPrune::setPrunedRound(RoundNum round) {
  util::clog::Printf(util::clog::CL_Ledger, 1, true, "N%d#%02d SetPrunedRound for ledger - old round:%v, new round:%v\n",
                     shard, Tag ? *Tag : 0, prunedRound, round);
  prunedRound = round;
  (void)storage.etcStorage.WriteInt32("PrunedRound", static_cast<int32_t>(round));
}

// The transaction chains go first because only that step moves prunedRound; the later steps
// compare it with the old value to see whether there is anything to do. An error in one step does
// not stop the others, and the journal is committed either way.
Error LedgerPrune::PruneLedger(RoundNum round, const OnPruneTxFn& onPruneTx) {
  const RoundNum old = prunedRound;
  const PruneClock::time_point start = PruneClock::now();
  pruneTimes_ = PruneTimes{};
  // Everything the prune writes, in every table, reaches the stores
  // together: kept in memory, stored as one journal record, then applied
  // (a stop in between is completed when the set is opened next).
  storage.journal.Begin();
  Error txErr = pruneTxChains(round, onPruneTx);
  PruneClock::time_point t = PruneClock::now();
  Error rsErr = pruneRSChain(round);
  pruneTimes_.roundStates = secondsSince(t);
  if (rsErr)
    util::clog::Printf(util::clog::CL_Ledger, 1, true, "N%d#%02d failed to prune RS, round:%d, err:%v\n", shard,
                       Tag ? *Tag : 0, round, rsErr.text());
  t = PruneClock::now();
  // When the prune round did not advance, these lists were already pruned up to it, so the whole
  // block is skipped.
  if (prunedRound != old) {
    const RoundNum pr = prunedRound;
    PruneClock::time_point part = PruneClock::now();
    directory.pruneDirectory(pr);
    pruneTimes_.directory = secondsSince(part);
    part = PruneClock::now();
    recvInfos.Prune(pr);
    pruneTimes_.receiveLists = secondsSince(part);
    // Previews whose calls timed out before the prune round, and the
    // preview hash tables of the rounds below it.
    prunedPreviews().prune([pr](const types::VmTxState& v) { return v.RefTimeoutLimit < pr; });
    prunedPreviews().pruneHmt(pr);
    part = PruneClock::now();
    // The lookup goes to the receive lists as they stand after their own prune above, so swapping
    // the two steps would change what it finds.
    expressTxRefInfos.prune(GetLatestValidatedRound(), pr, shard, [this](const Address& owner, const TxPtr& tx) {
      return recvInfos.GetTxRecvInfoFromReceiveList(owner, tx);
    });
    pruneTimes_.expressRefs = secondsSince(part);
  }
  // This time covers the whole block, including the directory, receive list and express reference
  // times, so those three must not be added to it again.
  pruneTimes_.lists = secondsSince(t);
  t = PruneClock::now();
  if (Error e = storage.journal.Commit())
    util::clog::Printf(util::clog::CL_Ledger, 1, true, "N%d#%02d prune of round %d not yet stored: %v\n", shard,
                       Tag ? *Tag : 0, round, e.text());
  pruneTimes_.commit = secondsSince(t);
  t = PruneClock::now();
  // Receivers this shard no longer serves leave the receive lists.
  const RoundNum pr = prunedRound;
  ShardNum shardsBefore = 0;
  if (worldInfo) shardsBefore = GetTotalShardCountBeforeRound(pr);
  const ShardNum shardAtPr = GetShardAtRound(pr);
  recvInfos.OnRoundConsensusStart(
      round,
      [&](const Address& receiver) {
        // An account held by this shard ends the question with false. Otherwise a directory entry
        // with key info gives true, and only without one does the receiver's home shard, by the
        // shard count before the prune round, decide.
        if (accounts.IsRawAccountExist(receiver)) return false;
        auto [view, err] = directory.GetAccountDirectory(receiver, round, true, false);
        if (!err && view.keyInfo) return true;
        return CalculateHomeShard(receiver, shardsBefore) != shardAtPr;
      },
      [&](const Address& receiver) { return CanUpdateAccount(receiver, round); });
  pruneTimes_.receivers = secondsSince(t);
  pruneTimes_.total = secondsSince(start);
  if (prunedRound != old)
    util::clog::Printf(util::clog::CL_Ledger, 1, true,
                       "N%d#%02d prune of round %d took %.3f s: %d accounts, %d transactions cut; summaries %.3f s, "
                       "chain cuts %.3f s, account trie %.3f s, round states %.3f s, directory and lists %.3f s "
                       "(directory %.3f s, receive lists %.3f s, express references %.3f s), "
                       "stored %.3f s, receivers moved %.3f s\n",
                       shard, Tag ? *Tag : 0, round, pruneTimes_.total, pruneTimes_.accounts, pruneTimes_.cutTxs,
                       pruneTimes_.summaries, pruneTimes_.cuts, pruneTimes_.trie, pruneTimes_.roundStates,
                       pruneTimes_.lists, pruneTimes_.directory, pruneTimes_.receiveLists, pruneTimes_.expressRefs,
                       pruneTimes_.commit, pruneTimes_.receivers);
  // The transaction chain error wins when both steps fail; the round state error has already been
  // logged above.
  if (txErr) return txErr;
  return rsErr;
}

// The prune round is not worked out here but read from the validated state of round - 1. Round 0,
// a missing state, or a prune round not beyond the current one is a successful no-op. prunedRound
// moves only at the very end, so after an early error return a later call still finds the work to
// do.
Error LedgerPrune::pruneTxChains(RoundNum round, const OnPruneTxFn& onPruneTx) {
  if (round == 0) return {};
  RoundStatePtr v = roundStates.GetValidatedRoundState(round - 1);
  if (!v || v->Core.PruneRound <= prunedRound) return {};
  const RoundNum pr = v->Core.PruneRound;
  const bool reduceStorage = g_isEnableReducingStorage && storage.accountsStorage.txStorage.GetDataStorage() != nullptr;
  AccountsStorage& st = storage.accountsStorage;

  // Gathers the addresses the trie must be reconciled for: those changed according to the account
  // set, plus those the step below updates. The same address can arrive both ways, hence the sort
  // and unique further down.
  std::vector<Address> changed;
  changed.reserve(static_cast<size_t>(accounts.GetAliveAccountCount()));
  (void)accounts.EnumChanged(pr, [&](const Address& a) {
    changed.push_back(a);
    return Error();
  });

  RoundNum pivotRound = 0;
  uint32_t totalVoteCredit = 0;
  // Takes the first pivot state in list order that lies below the prune round; if there is none,
  // both values stay 0.
  for (const PivotStatePtr& p : epochs.epstate.pivotStates) {
    if (p && p->GetRound() < pr) {
      pivotRound = p->GetRound();
      totalVoteCredit = p->GetTotalVoteCredit();
      break;
    }
  }

  bool anySummary = false;
  std::optional<Address> tokenId = worldInfo ? worldInfo->GetReliableNodeTokenId() : std::nullopt;
  TokenID tokenIdValue{};
  if (tokenId) std::copy_n(tokenId->begin(), std::min(tokenIdValue.size(), tokenId->size()), tokenIdValue.begin());

  auto step = [&](const Address& addr, const AccountPtr& a) {
    if (GetAccountConfirmingHashRound(addr, pr) < pr) return;
    ++pruneTimes_.accounts;
    PruneClock::time_point stepStart = PruneClock::now();
    // A summary later than this round is treated as if there were none.
    std::shared_ptr<SummaryInfo> s = a->summary && a->summary->Round <= round ? a->summary : nullptr;
    const std::shared_ptr<SummaryInfo> oldSummary = a->summary;
    auto [hAtPr, txAtPr, herr] = a->getRoundTxHeight(pr, false, st);
    (void)txAtPr;
    // A failed lookup becomes height 0, and since the chain cut requires h > 0, the account's
    // transactions then stay.
    TxHeight h = herr ? 0 : hAtPr;
    bool skipped = false;
    const auto* latest = a->aliveFlags.GetLatestEvent(true).second;
    if (latest->On == AF_off || evicted.IsAccountOutgoing(addr, round) || a->isImmigrating()) skipped = true;
    // At round 100 a summary of round 96 is too fresh and one of round 95 is not. Skipping blocks
    // both a new summary and the chain cut, but guests and alive flags are still pruned. The
    // subtraction cannot go below zero, as s->Round is at most round.
    if (s && round - s->Round < 5) skipped = true;
    bool updated = false;
    if (!skipped) {
      bool make = false;
      if (!s) {
        // An account without a summary needs one only if its oldest transaction lies before the
        // prune round.
        TxPtr bottom = a->readBottommostTx(st);
        make = bottom && bottom->Round < pr;
      } else if (s->SetRound < v->Core.NextRound && s->Height < h) {
        // With h at 40, a summary of height 30 is replaced. One of height 40 is not, yet the
        // account is not skipped either, so the cut below can use the existing summary.
        make = true;
      } else if (s->SetRound >= v->Core.NextRound) {
        skipped = true;
      }
      if (make) {
        const PruneClock::time_point summaryStart = PruneClock::now();
        auto ns = prepareSummaryInfo(
            *a, pr, round, pivotRound, totalVoteCredit, st,
            VoteStepsOf([this](RoundNum r) { return roundStates.GetRoundState(r); }),
            [this](const Account& acc, RoundNum r) { return getAccountPivotSummary(acc.addr, r); },
            [&]() -> const TokenID* { return tokenId ? &tokenIdValue : nullptr; });
        pruneTimes_.summaries += secondsSince(summaryStart);
        // If no summary came back, s keeps the earlier one, and the cut below is limited to what
        // that one covers.
        if (ns) {
          s = ns;
          anySummary = true;
          updated = true;
          // The node's own accounts keep their summary and token balances
          // in step (errors are the held chain's to report).
          if (holdTxChain) {
            (void)holdTxChain->SetAccountSummary(addr, ns);
            (void)holdTxChain->PruneTokenBalances(addr, pr);
          }
        }
      }
    }
    if (reduceStorage) {
      if (!skipped && s && h > 0) {
        // Only transactions the summary stands for may go. With h at 40 and a summary of height
        // 36, height 35 is the last one removed and 36 stays.
        h = std::min(h, s->Height);
        if (h > 0) {
          // The record with the summary that stands for the transactions
          // goes first: a stop between the two writes then leaves a summary
          // beside transactions it covers, never a cut chain without one.
          if (updated) store::NoteFailedWrite("acc", accounts.writeAccount(a));
          // The bottom must be read before cutBottomHeightChunk changes it. A chain without chunks
          // gives -1, and the delete loop then does not run.
          const TxHeight b = a->heightChunks.GetChunkCount() > 0 ? a->heightChunks.GetBottomPos() : -1;
          // Called before anything is removed, with an inclusive range: a bottom of 10 and h of 14
          // report 10 to 13, the same heights the loop deletes.
          if (onPruneTx) onPruneTx(addr, b, h - 1, pruneVmStateHashOf(oldSummary), pruneVmStateHashOf(a->summary));
          a->roundHeight.Prune(h);
          a->cutBottomHeightChunk(h, st);
          for (TxHeight x = std::max<TxHeight>(b, 0); b >= 0 && x < h; ++x) {
            a->delTxCache(x);
            store::NoteFailedWrite("tx", st.txStorage.Del(addr, x));
            ++pruneTimes_.cutTxs;
          }
          getEventProc()->OnPruneTx(addr, h - 1);
          updated = true;
        }
      }
      auto [guestsChanged, gerr] = accounts.PruneGuests(a, pr, false);
      if (gerr) {
        util::clog::Printf(util::clog::CL_Ledger, 1, true, "N%d#%02d prune guests failed - addr:%.2x, err:%v\n", shard,
                           Tag ? *Tag : 0, addr, gerr.text());
      } else if (guestsChanged) {
        a->needWriteGuests = true;
        updated = true;
      }
      const RoundNum cut = pruneAliveFlagCut(a->aliveFlags, pr);
      if (a->aliveFlags.CutBefore(cut)) {
        accounts.accountMPT.dbg_snapshotCache.Clear();
        updated = true;
      }
      const int n = a->aliveFlags.GetEventCount();
      const auto* last = a->aliveFlags.GetLatestEvent(true).second;
      // The account goes when it has no events left or when its last event is an off event below
      // the prune round: with pr 50, off@49 is removed and off@50 stays.
      if (n == 0 || (last->On == AF_off && last->Pos + 1 <= pr)) {
        (void)accounts.removeAccount(addr, true);
        // Without this reset the update below would write the removed account back.
        updated = false;
      }
    }
    if (updated) {
      (void)accounts.updateAccount(a, round);
      changed.push_back(addr);
    }
    if (g_isEnableReducingMem) a->pruneTxCache(pr);
    pruneTimes_.cuts += secondsSince(stepStart);
  };

  if (Error e = accounts.Prune(pr, step)) return e;
  // Each step's time was added to cuts in full, including the making of its summary, so the
  // summaries are taken out once here.
  pruneTimes_.cuts -= pruneTimes_.summaries;
  const PruneClock::time_point trieStart = PruneClock::now();
  if (anySummary) {
    accounts.accountMPT.dbg_snapshotCache.Clear();
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    // Works on round - 1, the round whose validated state supplied the prune round.
    if (Error e = accounts.reconcileMPT(round - 1, 0, changed, nullptr)) return e;
    // The new summaries are committed into the trie before the prune round
    // is recorded, so that a stop after this point reopens a trie that
    // holds them.
    if (std::shared_ptr<AccountMPTSnapshot> snap = accounts.GetAccountsSnapshot(round - 1); snap && snap->flushError)
      return snap->flushError;
  }
  pruneTimes_.trie = secondsSince(trieStart);
  setPrunedRound(pr);
  // Records the round this prune ran for, not the prune round itself.
  setRound = round;
  (void)storage.etcStorage.WriteInt32("SetRound", static_cast<int32_t>(round));
  util::clog::Printf(util::clog::CL_Ledger, 1, true, "Node Tag %d delete storage before round %d\n", Tag ? *Tag : 0,
                     pr);
  return {};
}

// Round states have their own, often lower, limit: the pruned chains' round is capped by the front
// pivot state's round and then passed through the keep and adjust rules. Nothing happens before
// that pivot's epoch starts.
Error LedgerPrune::pruneRSChain(RoundNum round) {
  if (epochs.epstate.pivotStates.empty() || !epochs.epstate.pivotStates.front()) return {};
  const PivotStatePtr& pivot = epochs.epstate.pivotStates.front();
  if (round < pivot->GetEpochStartRound() || round == 0) return {};
  RoundStatePtr v = roundStates.GetValidatedRoundState(round - 1);
  if (!v) return {};
  // With PruneRound 80 and the pivot at 72, the limit starts at 72, so the pivot's own round state
  // is kept.
  RoundNum p = std::min(v->Core.PruneRound, pivot->GetRound());
  // Built after the transaction chains were pruned, so it carries the prune round as that step
  // left it.
  const PruneRoundView view = pruneRoundView();
  p = applyRSKeepRule(view, p);
  p = ::qc::ledger::prune::AdjustPruneRound(view, round, p);
  // An empty index counts as 0, so only a limit above 0 goes on from here.
  const RoundNum oldest = roundStates.rsChain.index.GetChunkCount() > 0 ? roundStates.rsChain.index.GetBottomPos() : 0;
  if (p <= oldest) return {};
  if (g_isEnableReducingMem) roundStates.rsChain.deleteBefore(p);
  if (g_isEnableReducingStorage && storage.roundStateStorage.GetDataStorage()) {
    std::vector<RoundNum> rounds;
    if (Error e = storage.roundStateStorage.GetKeys(rounds)) return e;
    // The early break in the loop relies on ascending order; p itself is kept.
    std::sort(rounds.begin(), rounds.end());
    for (RoundNum r : rounds) {
      if (r >= p) break;
      store::NoteFailedWrite("rs", storage.roundStateStorage.Del(r));
    }
  }
  util::clog::Printf(util::clog::CL_Ledger, 1, true, "Node Tag %d delete storage(RS) before round %d\n",
                     Tag ? *Tag : 0, p);
  return {};
}

}  // namespace qc::ledger::prune
