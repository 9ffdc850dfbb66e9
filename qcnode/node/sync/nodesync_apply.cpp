// The node sync context's last step and its checks: applying the synced
// data, the inspection before a completion is accepted, and the mapping of
// round-state processing results to elements.
#include <utility>

#include "ledger/ledger.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/rsresult/rsresult.h"
#include "node/sync/nodesync.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::sync {

namespace {

namespace applyclog = util::clog;

}  // namespace

void RebuildRecvInfoOfRounds(ledger::Ledger& l, RoundNum fromRound, RoundNum curRound) {
  // The range is half-open. With curRound 10, a fromRound of 7 covers rounds 7 to 9 and a
  // fromRound of 10 covers none, while 12 falls back to 0 and covers rounds 0 to 9.
  if (fromRound > curRound) fromRound = 0;
  // The result of each insert is dropped, so a transaction the receive list refuses neither stops
  // the walk nor reaches the caller.
  l.EnumNewTxsBetweenRounds(fromRound, curRound,
                            [&l](const Address& addr, const types::TxPtr& tx) { (void)l.InsertTxToRecvList(addr, tx); });
}

// Compares the ledger with its validated round state and then either asks for the lists that
// differ or reapplies the events. Each way out calls setSyncElementDone exactly once, and a new
// way out has to do the same to report the step as finished.
void syncContext::applySyncedData() {
  if (!ledger || !env->HasRoundState(ledger)) {
    setSyncElementDone();
    return;
  }
  const RoundStateRef v = env->GetValidatedRoundState(ledger, env->GetRound(), false);
  if (v) {
    // All four hashes are read at this one round, the NextRound of the validated state, because
    // that is the round its Core hashes are compared for.
    const RoundNum r = v->Core.NextRound;
    SyncElements se;
    // A mismatch in accounts, receive list or express tx refs also asks for the current list; a
    // directory mismatch asks for the directory alone.
    if (env->AccountsRootHash(ledger, r) != v->Core.AcctHash) se.Set(SeAccounts | SeCurrentList);
    if (env->RecvHash(ledger, r) != v->Core.RecvHash) se.Set(SeReceiveList | SeCurrentList);
    if (env->ExpressTxRefHash(ledger, r) != v->Core.ExpressTxRefHash) se.Set(SeExpressTxRefList | SeCurrentList);
    if (env->DirectoryHash(ledger, r) != v->Core.DirHash) se.Set(SeDirectory);
    if (se.v != 0) {
      // The requests that follow aim at goalRS, so it is set to the state the ledger has just
      // failed against. The polka flag is cleared because v was looked up without polka states.
      goalRS = v;
      goalRSPolka = false;
      // SeApplySyncedData is asked for again along with the repairs. The highest bit runs first,
      // so this check is repeated after the lists have been fetched.
      SetSyncElements(se | SeApplySyncedData);
      setSyncElementDone();
      return;
    }
  } else {
    SetSyncElements(SeRSChain | SeApplySyncedData);
  }
  // Only the main context rebuilds receive info and confirms the round state; a presync context
  // just reapplies events to its ledger. With a latest validated round of 100, the rebuild starts
  // at round 97.
  if (isNodeMainSync) {
    const RoundNum l = env->GetLatestValidatedRound(ledger);
    env->RebuildRecentRecvInfo(ledger, static_cast<RoundNum>(l - 3));
  }
  const RoundNum from = env->ReapplyFromRound(ledger);
  std::optional<ledger::roundstate::ValidatedEventList> events = env->ReapplyValidatedEvents(ledger, from);
  // The pointer refers to the local optional, so it is good only during this call; it is null when
  // the reapply gave no events. The last argument asks for the confirmation to skip notifications.
  if (isNodeMainSync) env->OnConfirmRoundState(env->GetLatestRSRound(ledger), events ? &*events : nullptr, true);
  Print(1, "applySyncedData, isNodeMainSync:%v\n", isNodeMainSync);
  setSyncElementDone();
}

// Checks run from the world down to the account data, and the first failure returns an error after
// asking for the elements that should cure it; an empty Error accepts the completion. World
// failures go through env->RetrySync, while ledger failures set elements on this context.
Error syncContext::inspectSyncedData() {
  const RoundNum cur = env->GetRound();
  if (isNodeMainSync) {
    const SyncWorldFacts w = env->WorldFacts();
    if (!w.hasWRS) {
      // In round 1 an empty world chain is accepted at once, and none of the ledger checks below
      // are run.
      if (cur == 1) return {};
      if (!genesisOwnWorld) {
        Print(9, "found empty WRS chain during the inspection\n");
        env->RetrySync(this, state::SYNC_ALL_ELEMENTS);
        return util::cerrors::Newf(SYNC_ERR_NO_WRS, "no wrs block");
      }
      // A lone genesis node stopped soon after each of its round states,
      // before their world round states were agreed, holds none: no peer
      // has one to give, and only a synced node agrees the next one. The
      // checks of a world round state below pass without one.
      Print(9, "no world round state on the genesis node's own world yet: the next one agreed begins its chain\n");
    }
    if (!w.rootHashVerifies) {
      Print(9, "failed to verify WRS root hash during the inspection, wrs round:%d\n", w.wrsNextRound);
      env->RetrySync(this, SeShards | SeWRSChain);
      return Error::Text("invalid root hash");
    }
    if (w.shardPivotStateNeedsSync) {
      Print(9, "found invalid shard pivot state during the inspection\n");
      env->RetrySync(this, SeShards | SeWRSChain);
      return Error::Text("invalid shard pivot states");
    }
    if (!w.globalInfoHashMatches) {
      Print(9, "found invalid global info hash during the inspection, wrs round:%d\n", w.wrsNextRound);
      env->RetrySync(this, SeWorldGlobalInfo | SeWRSChain);
      return Error::Text("invalid global info hash");
    }
  }
  // The local copy keeps the round state alive through the calls below, even if the context's goal
  // is cleared or replaced meanwhile.
  const RoundStateRef g = goalRS;
  if (!g) {
    if (cur == 1) return {};
    Print(9, "found empty RS chain during the inspection\n");
    SetSyncElements(SeRSChain | SeApplySyncedData);
    return Error::Text("no rs block");
  }
  if (!ledger) return Error::Text("no ledger");
  const SyncShardFacts s = env->ShardFacts(ledger->GetShard());
  // A shard the world holds no info for skips this whole block, and the ledger is then judged by
  // its own round state only.
  if (s.exists) {
    // A ledger without any round state counts as behind. Otherwise the rounds decide: a latest
    // round of 118 against 120 in the shard info asks for the chain, while 120 against 120 passes.
    if (s.latestRSNextRound &&
        (!env->HasRoundState(ledger) || env->GetLatestRSRound(ledger) < *s.latestRSNextRound)) {
      Print(9, "found lack of RS chain during the inspection, localRS:%d, shardRS:%d\n", g->Core.NextRound,
            *s.latestRSNextRound);
      SetSyncElements(SeRSChain | SeApplySyncedData);
      return Error::Text("invalid rs");
    }
    if (!s.newestIncentive) {
      Print(9, "found empty shard incentive info during the inspection, shard:%d\n", s.shard);
      SetSyncElements(SeShards);
      return Error::Text("no incentive info");
    }
    if (!s.newestPivotStateHash) {
      Print(9, "found empty shard pivot state during the inspection, shard:%d\n", s.shard);
      SetSyncElements(SeShards);
      return Error::Text("no pivot state in shard info");
    }
    if (*s.newestPivotStateHash != s.newestIncentive->NewEpochShardPivotStateHash) {
      Print(9, "pivot state hash mismatched during inspect, fromIncen:%.2x, calculated:%.2x\n",
            s.newestIncentive->NewEpochShardPivotStateHash, *s.newestPivotStateHash);
      SetSyncElements(SeEpochState);
      return Error::Text("pivot state hash mismatched");
    }
  }
  // This comes before the hash checks below, so that they compare the ledger only once its latest
  // round state has been processed.
  if (!env->IsLatestRoundStateProcessed(ledger)) {
    Print(9, "applying synced data needed during the inspection\n");
    SetSyncElements(SeApplySyncedData);
    return Error::Text("apply synced data needed");
  }
  RoundStateRef r = g;
  // A blank goal is replaced by the validated round state of the same round. If there is none,
  // nothing is left to compare with and the inspection passes.
  if (g->IsBlank()) r = env->GetValidatedRoundState(ledger, g->Core.NextRound, false);
  if (!r) return {};
  const RoundNum round = r->Core.NextRound;
  const SyncEpochFacts ep = env->EpochFacts(ledger);
  if (!ep.newestIncentive) {
    Print(9, "empty incentive info in epstate during inspect, round:%d\n", round);
    SetSyncElements(SeEpochState);
    return Error::Text("empty incentive info");
  }
  // The epoch data is checked as a chain: the round state vouches for the incentive by its hash,
  // and that incentive then vouches for the pivot state. The order matters, since an unproven
  // incentive would prove nothing about the pivot state.
  if (ep.newestIncentiveHash != r->Core.IncentiveHash) {
    Print(9, "incentive hash mismatched with from RS during inspect, round:%d, rs:%.2x, epstate:%.2x\n", round,
          r->Core.IncentiveHash, ep.newestIncentiveHash);
    SetSyncElements(SeEpochState);
    return Error::Text("incentive hash mismatched");
  }
  if (ep.newestPivotStateHash != ep.newestIncentive->NewEpochPivotStateHash) {
    Print(9,
          "pivot state mismatched with from incentive info in epstate during inspect, round:%d, incen:%.2x, "
          "pivot:%.2x\n",
          round, ep.newestIncentive->NewEpochPivotStateHash, ep.newestPivotStateHash);
    SetSyncElements(SeEpochState);
    return Error::Text("invalid pivot state in epstate");
  }
  // The directory is compared for the main sync only; a presync ledger can pass with a differing
  // one.
  if (isNodeMainSync) {
    const Digest dir = env->DirectoryHash(ledger, round);
    if (dir != r->Core.DirHash) {
      Print(9, "dir hash mismatched during inspect, round:%d, rsHash:%.2x, hash:%.2x\n", round, r->Core.DirHash, dir);
      SetSyncElements(SeDirectory);
      return Error::Text("directory hash mismatched");
    }
  }
  if (Error err = env->InspectSyncedAccounts(ledger, round)) {
    Print(9, "state hash mismatched during inspect accounts, round:%d\n", round);
    SetSyncElements(SeAccounts | SeCurrentList | SeApplySyncedData);
    return err;
  }
  const Digest recv = env->RecvHash(ledger, round);
  if (recv != r->Core.RecvHash) {
    Print(9, "recv hash mismatched during inspect, round:%d, rsHash:%.2x, hash:%.2x\n", round, r->Core.RecvHash, recv);
    SetSyncElements(SeReceiveList | SeCurrentList | SeApplySyncedData);
    return Error::Text("recv hash mismatched");
  }
  return {};
}

// Reason is a set of bits, and several may be handled in one call, each making its own request.
// Zero does nothing.
void syncContext::processSyncErrorsAndWarnings(uint32_t reason) {
  if (reason == 0 || !env) return;
  // The -1 serves only the log lines; without a ledger the method returns after asking for a
  // resync.
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  const int tag = env->GetTag();
  // The text is used as the format string, so each one passed in needs exactly two number places,
  // shard first and tag second.
  auto line = [&](uint64_t category, const char* text) {
    env->Log(category, 1, util::strfmt::Sprintf(text, shard, tag), false);
  };
  const uint64_t ls = applyclog::CL_LedgerSync.value();
  env->Log(ls, 1,
           util::strfmt::Sprintf("N%d#%02d is handling rs errors and warnings, reason:%d(%s)\n", shard, tag, reason,
                                 ledger::rsresult::Result(reason).String()),
           false);
  // With no round state to repair, the single bits no longer matter and the resync set replaces
  // them all.
  if (!ledger || !env->HasRoundState(ledger)) {
    line(ls, "N%d#%02d no round state block exists, so resync\n");
    SetSyncElements(state::SYNC_RESYNC_ELEMENTS);
    return;
  }
  struct Row {
    uint32_t bit;
    const char* text;
    SyncElements se;
  };
  // These rows are handled before the validated-round check, so they take effect even when that
  // check ends the method. The bits tested further down need a validated round state.
  static const Row first[] = {
      {0x2, "N%d#%02d applySyncedData need, so will do it.\n", SyncElements(0x1)},
      {0x200000, "N%d#%02d consensus votes ends without enough votes, sync round state blocks\n", SyncElements(0x201)},
      {0x8, "N%d#%02d prev round mismatch, sync round state blocks\n", SyncElements(0x201)},
      {0x10, "N%d#%02d prev link mismatch, sync round state blocks\n", SyncElements(0x201)},
      {0x20, "N%d#%02d prev rs not found, sync round state blocks\n", SyncElements(0x201)},
      {0x40, "N%d#%02d polka rs push failed, sync round state blocks\n", SyncElements(0x200)},
      {0x1000, "N%d#%02d state hash mismatch, sync accounts\n", SyncElements(0x23)},
  };
  // The loop does not stop at a match. A reason of 0x1008 matches the rows 0x8 and 0x1000 and
  // requests 0x201 and then 0x23.
  for (const Row& row : first) {
    if ((reason & row.bit) == 0) continue;
    line(ls, row.text);
    SetSyncElements(row.se);
  }
  if (env->GetLatestValidatedRound(ledger) == 0) {
    line(ls, "N%d#%02d no validated round state block exists, so resync\n");
    SetSyncElements(state::SYNC_RESYNC_ELEMENTS);
    return;
  }
  if (reason & 0x20000) {
    line(ls, "N%d#%02d consensus round mismatch, sync basic info\n");
    SetSyncElements(SeBasisInfo);
  }
  if (reason & 0x100) {
    line(ls, "N%d#%02d recv hash mismatch, sync receive list\n");
    // 0x13 is 0x10, 0x2 and 0x1; with the highest bit first, the list named in the log line is
    // fetched before the applying step, bit 0x1, runs.
    SetSyncElements(SyncElements(0x13));
  }
  if (reason & 0x200) {
    line(ls, "N%d#%02d vm preview hash mismatch, sync vm preview list\n");
    SetSyncElements(SyncElements(0xB));
  }
  if (reason & 0x400) {
    line(ls, "N%d#%02d shard tx ref hash mismatct, sync shard tx ref list\n");
    SetSyncElements(SyncElements(0x7));
  }
  if (reason & 0x800) {
    line(ls, "N%d#%02d dir hash mismatch, sync directory\n");
    SetSyncElements(SeDirectory);
  }
  // Both bits ask for the same element, so when both are set only the first is logged and acted
  // on.
  if (reason & 0x80) {
    line(ls, "N%d#%02d combined pivot summary hash mismatch, sync epoch state\n");
    SetSyncElements(SeEpochState);
  } else if (reason & 0x100000) {
    line(ls, "N%d#%02d consensus pivot check error, sync epoch state\n");
    SetSyncElements(SeEpochState);
  }
  if (reason & 0x10000) {
    line(ls, "N%d#%02d sortition error more than 2 times, sync epoch state\n");
    SetSyncElements(SeEpochState);
    const std::optional<RoundNum> wrs = env->LatestWRSNextRound();
    // The wider set is added when the world chain is missing or lags by more than two rounds. In
    // round 50, a latest NextRound of 47 is below 48 and adds it, while 48 does not.
    if (!wrs || *wrs < static_cast<RoundNum>(env->GetRound() - 2)) SetSyncElements(SyncElements(0xFF80));
  }
  if (reason & 0x8000) {
    line(applyclog::CL_Node.value(), "N%d#%02d invalid round snapshot, sync accounts\n");
    SetSyncElements(SyncElements(0x23));
  }
  if (reason & 0x400000) {
    line(ls, "N%d#%02d invalid incentive info, sync shards\n");
    SetSyncElements(SeEpochState);
  }
  if (reason & 0x800000) {
    line(ls, "N%d#%02d invalid rs chain, sync rs chain\n");
    SetSyncElements(SeRSChain);
  }
  // This bit is only logged and requests no element.
  if (reason & 0x4) line(ls, "N%d#%02d unhandled write rs error\n");
}

}  // namespace qc::node::sync
