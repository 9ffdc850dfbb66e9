// The ledger's receive-info diagnostics: list dumps, the receive-list detail
// and mismatch prints, receive-hash recomputations, counts, and the check of
// this node's confirmed receive lists against another node's of the same
// process. Read-only apart from the receive-hash tree cache, which the
// prints trim or empty before they recompute.
#include <limits>
#include <utility>

#include "ledger/ledger.h"
#include "ledger/ledger_debugregistry.h"
#include "ledger/recvinfo/recvinfo_debug.h"
#include "types/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/codec/codec.h"

namespace qc::ledger {

using recvinfo::AccountRecvInfoMap;
using recvinfo::RecvInfoListSnapshot;
using recvinfo::ScopedRecvLogRaise;
using roundstate::RoundState;
using roundstate::RoundStatePtr;

namespace {

// A lookup can come back null, blank or with a state of another round; all three count as no state
// for r, so callers may use rs after a true answer.
bool drRoundStateOf(const RoundStatePtr& rs, RoundNum r) { return rs && rs->GetRound() == r && !rs->IsBlank(); }

}  // namespace

std::string Ledger::DebugDumpTxRecvInfos() { return recvinfo::debugDumpTxRecvInfos(recvTag, recvInfos.accountInfos); }

std::string Ledger::DebugDumpConfirmingTxRecvInfos(RoundNum confirmingRound) {
  AccountRecvInfoMap kept;
  for (const auto& [addr, acc] : recvInfos.accountInfos)
    if (isValidReceiverForRecvList(addr, confirmingRound, false)) kept[addr] = acc;
  return recvinfo::debugDumpTxRecvInfos(recvTag, kept);
}

std::string Ledger::DebugDumpIncentiveRecvInfos() {
  return recvinfo::debugDumpIncentiveRecvInfos(recvTag, recvInfos.accountInfos);
}

// The level is read once, so the start line, the body and the end line of each section go out at
// the same level. Asking WouldPrint first avoids building the dump strings, which walk the receive
// lists, when nothing would be written.
void Ledger::PrintReceiveInfoDetail(const std::string& title, RoundNum hashRound) {
  if (hashRound < types::TF_TEST_RECV_LOG_START_ROUND) return;
  const unsigned level = util::clog::L_RecvListLog.load();
  if (!util::clog::WouldPrint(util::clog::CL_Ledger, level)) return;
  const int64_t tag = recvTag;
  if (types::TF_TEST_TX_RECV_LIST_LOG) {
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s tx recv list start > round : %d\n", shard,
                       tag, title, hashRound);
    util::clog::Printf(util::clog::CL_Ledger, level, false, "%s", DebugDumpConfirmingTxRecvInfos(hashRound));
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s tx recv list end > round : %d\n", shard,
                       tag, title, hashRound);
  }
  if (types::TF_TEST_INCENTIVE_RECV_LIST_LOG) {
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s incentive recv list start > round : %d\n",
                       shard, tag, title, hashRound);
    // Unlike the transaction dump above, this one is not filtered by hashRound: it covers every
    // account held.
    util::clog::Printf(util::clog::CL_Ledger, level, false, "%s", DebugDumpIncentiveRecvInfos());
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s incentive recv list end > round : %d\n",
                       shard, tag, title, hashRound);
  }
}

void Ledger::printRecvLog(RoundNum round) {
  // The raise lasts to the end of the function, so it covers both the hash calculation and the
  // detail print. The hash value itself is dropped here.
  ScopedRecvLogRaise raise(ScopedRecvLogRaise::Level::RecvListLog1);
  recvInfos.DebugTrimRecvHashTreeCache(round);
  (void)recvInfos.CalculateHash(round);
  PrintReceiveInfoDetail("", round);
}

// Prints the round of rs first, whether or not it matches, then at most one more: the first
// validated round after the last match. With rs at round 120, a last match at 100 and the next
// validated state at 104, rounds 120 and 104 are printed.
void Ledger::DebugPrintRecvHashMismatch(const RoundState& rs) {
  if (!types::TF_TEST_RECV_HASH_MISMATCH_LOG || rs.GetRound() < types::TF_TEST_RECV_LOG_START_ROUND) return;
  util::clog::Printf(util::clog::CL_LedgerSync, 1, false, "N%d#%02d : PushRoundState > rs round:%d\n", shard,
                     static_cast<int64_t>(recvTag), rs.GetRound());
  printRecvLog(rs.GetRound());
  auto [all, lastMatch] = recvInfos.DoAllRecvHashesMatch(rs.GetRound(), false);
  if (all) return;
  RoundStatePtr next = getNextValidatedRoundStateAfter(lastMatch);
  if (!next) return;
  util::clog::Printf(util::clog::CL_LedgerSync, 1, false, "N%d#%02d : error > recv hash mismatch round:%d\n", shard,
                     static_cast<int64_t>(recvTag), next->GetRound());
  printRecvLog(next->GetRound());
}

void Ledger::DebugEnumEvictRecords(const std::function<void(const Address&, ShardNum, types::TxRoundNum)>& cb) {
  if (!cb) return;
  if (!types::TF_USE_NEW_EVICT_CHECK) {
    for (const Address& addr : accounts.evictRecord.getOrderedAddrList()) {
      auto it = accounts.evictRecord.infos.find(addr);
      // An ordered address without an info record is still reported, with destination and round 0,
      // so the callback sees the whole list.
      if (it == accounts.evictRecord.infos.end()) {
        cb(addr, 0, 0);
      } else {
        cb(addr, it->second.evictDest, it->second.evictRound);
      }
    }
    return;
  }
  if (!worldInfo) return;
  for (const auto& [addr, infos] : worldInfo->GetGlobalInfo().evictedNodeInfos) {
    account::AccountPtr acc = accounts.getRawAccount(addr).first;
    if (!acc) continue;
    // Asking at the largest round puts no upper limit on the evictions considered. An answer with
    // destP1 of 0 is skipped, and the callback gets the answer's repr instead of the map's key.
    const world::EvictAnswer a = evicted.getAccountEvictInfo(*acc, std::numeric_limits<RoundNum>::max());
    if (a.destP1 > 0) cb(a.repr, a.destP1, a.settledRound);
  }
}

// ---- the check against another node's lists ----

RoundNum Ledger::debugRecvCompareStart(RoundNum lastMatchRoundAfterSync, RoundNum hashRound) {
  if (lastMatchRoundAfterSync == 0) return recvInfos.GetNextNextValidatedRoundAfterPrunedRound();
  // The sum is widened to 64 bits because a last match at the largest 32-bit round would otherwise
  // wrap to 0 and pass as smaller than hashRound. Past this line lastMatchRoundAfterSync is below
  // hashRound, so the loop's first round is in range.
  if (static_cast<uint64_t>(lastMatchRoundAfterSync) + 1 > hashRound) return lastMatchRoundAfterSync;
  // Finds the first round after the last match that has a usable state. With a last match of 10,
  // hashRound 14 and a state at 13 the answer is 13; with none in 11 to 14 it is 14. The end test
  // sits in the body so that r never steps past hashRound and wraps.
  for (RoundNum r = lastMatchRoundAfterSync + 1;; ++r) {
    if (drRoundStateOf(roundStates.GetValidatedRoundStateIncPolka(r), r)) return r;
    if (r == hashRound) break;
  }
  return hashRound;
}

void Ledger::debugRecheckRecvHashes(RoundNum from, RoundNum to, const char* mismatch) {
  ScopedRecvLogRaise raise(ScopedRecvLogRaise::Level::Global9);
  // The loop stops only when r equals to, so a reversed range has to be turned away here.
  if (from > to) return;
  for (RoundNum r = from;; ++r) {
    // Emptying the trees for every round makes each hash come from the lists as they are now, not
    // from a tree left by the round before. Rounds without a usable state are passed over.
    recvInfos.ClearAllRecvHashMerkleTree();
    RoundStatePtr rs = roundStates.GetValidatedRoundStateIncPolka(r);
    if (drRoundStateOf(rs, r) && recvInfos.CalculateHash(r) != rs->Core.RecvHash)
      util::assert::Should(false, "%s", mismatch);
    if (r == to) break;
  }
}

void Ledger::DebugCompareRecvInfo(bool useIblt, int64_t aTag, RoundNum lastMatchRoundAfterSync,
                                  RoundNum /*lastMatchRound*/, RoundNum hashRound) {
  if (!types::TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE || !types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW) return;
  // The start round is settled once, here, and given to both nodes, so that the two snapshots are
  // cut at the same round. The callbacks capture values only and hold no reference to this frame.
  const RoundNum start = debugRecvCompareStart(lastMatchRoundAfterSync, hashRound);
  // The lower end of both hash rechecks. When lastMatchRoundAfterSync is 0, start is this same
  // round and a recheck covers just that one.
  const RoundNum r0 = recvInfos.GetNextNextValidatedRoundAfterPrunedRound();
  // The answerer's lists travel in their written form: the querier reads
  // fresh records and shares nothing with the answerer's thread.
  struct Answer {
    types::Bytes lists;
    bool written = false;
    bool allMatch = false;
  };
  (void)DebugAskNode<Answer>(
      Tag ? *Tag : 0, aTag,
      [start, hashRound, r0](Ledger& answerer) {
        Answer a;
        recvinfo::RecvInfoListSnapshotPtr s =
            recvinfo::CreateConfirmedRecvInfoListSnapshot(answerer.recvInfos.accountInfos, start, false);
        util::codec::Buffer b;
        // The writer returns true on failure, hence the negation. The flag travels with the bytes
        // so the querier can tell a failed write from a list that is merely empty.
        a.written = !recvinfo::WriteRecvInfoListSnapshot(b, s.get());
        a.lists = b.Take();
        a.allMatch = answerer.recvInfos.DoAllRecvHashesMatch(hashRound, true).first;
        // The answerer rechecks its own hashes only when they all matched; otherwise the querier
        // reports the mismatch from allMatch.
        if (a.allMatch) answerer.debugRecheckRecvHashes(r0, start, "unmatched ars");
        return a;
      },
      [useIblt, aTag, start, r0](Ledger& querier, Answer a) {
        RecvInfoListSnapshot theirs;
        util::codec::BytesReader r(a.lists);
        // A failed write is tested first, so its bytes are never parsed. Read, like the writer,
        // returns true on failure.
        if (!a.written || theirs.Read(r)) {
          util::assert::Should(false, "answer node's receive lists could not be read");
          return;
        }
        // This snapshot is taken when the answer is handled, not when the question was sent, so it
        // shows the querier's lists as they are by then.
        recvinfo::RecvInfoListSnapshotPtr ours =
            recvinfo::CreateConfirmedRecvInfoListSnapshot(querier.recvInfos.accountInfos, start, false);
        static const AccountRecvInfoMap kNone;
        // A side without a map is compared as an empty one, so entries held only by the other side
        // still show up as differences.
        const AccountRecvInfoMap& q = ours && ours->accountInfos ? *ours->accountInfos : kNone;
        const AccountRecvInfoMap& t = theirs.accountInfos ? *theirs.accountInfos : kNone;
        recvinfo::TxRecvInfoComparison c = recvinfo::DebugCompareTxRecvInfoList(q, t);
        if (c.more.empty() && c.less.empty() && c.diff.empty()) {
          querier.DebugRecvLog("Iblt RecvInfo Sync OK!!! useIblt:%v", useIblt);
        } else {
          const int64_t qTag = querier.recvTag;
          querier.DebugRecvLog("q(%v) recvinfo: %s", qTag, recvinfo::debugDumpTxRecvInfos(static_cast<int>(qTag), q));
          querier.DebugRecvLog("a(%v) recvinfo: %s", aTag, recvinfo::debugDumpTxRecvInfos(static_cast<int>(aTag), t));
          util::assert::Should(false, "recv org and iblt results are not same");
        }
        // Tested after the comparison, so differing lists and a wrong answerer are both reported.
        // The return skips the querier's own recheck.
        if (!a.allMatch) {
          util::assert::Should(false, "answer node has wrong recvInfo");
          return;
        }
        querier.debugRecheckRecvHashes(r0, start, "unmatched qrs");
      });
}

}  // namespace qc::ledger
