// The ledger's receive-info diagnostics: list dumps, the receive-list detail
// and mismatch prints, receive-hash recomputations and counts (the check of
// this node's confirmed receive lists against another node's of the same
// process is in ledger_debug_nodes.cpp). Read-only apart from the
// receive-hash tree cache, which the prints trim or empty before they
// recompute.
#include <limits>
#include <utility>

#include "ledger/debug/ledger_debug.h"
#include "ledger/recvinfo/recvinfo_debug.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::debug {

using recvinfo::AccountRecvInfoMap;
using recvinfo::RecvInfoListSnapshot;
using recvinfo::ScopedRecvLogRaise;
using roundstate::RoundState;
using roundstate::RoundStatePtr;

namespace {

// The null test comes first, so callers may pass a lookup result unchecked. A state for another
// round counts as no state for r, and so does a blank one.
bool drRoundStateOf(const RoundStatePtr& rs, RoundNum r) { return rs && rs->GetRound() == r && !rs->IsBlank(); }

}  // namespace

std::string LedgerDebug::DebugDumpTxRecvInfos() { return recvinfo::debugDumpTxRecvInfos(recvTag, recvInfos.accountInfos); }

std::string LedgerDebug::DebugDumpConfirmingTxRecvInfos(RoundNum confirmingRound) {
  // The dump takes a whole map, so the accounts that pass the receiver check at confirmingRound
  // are gathered into a local one and recvInfos stays as it is.
  AccountRecvInfoMap kept;
  for (const auto& [addr, acc] : recvInfos.accountInfos)
    if (isValidReceiverForRecvList(addr, confirmingRound, false)) kept[addr] = acc;
  return recvinfo::debugDumpTxRecvInfos(recvTag, kept);
}

std::string LedgerDebug::DebugDumpIncentiveRecvInfos() {
  return recvinfo::debugDumpIncentiveRecvInfos(recvTag, recvInfos.accountInfos);
}

void LedgerDebug::PrintReceiveInfoDetail(const std::string& title, RoundNum hashRound) {
  if (hashRound < types::TF_TEST_RECV_LOG_START_ROUND) return;
  // Read once, so the check below and the prints after it use one level even if the setting
  // changes meanwhile.
  const unsigned level = util::clog::L_RecvListLog.load();
  // Leaving here saves building the dump strings, which walk the account map.
  if (!util::clog::WouldPrint(util::clog::CL_Ledger, level)) return;
  const int64_t tag = recvTag;
  if (types::TF_TEST_TX_RECV_LIST_LOG) {
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s tx recv list start > round : %d\n", shard,
                       tag, title, hashRound);
    // The dump goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands.
    util::clog::Printf(util::clog::CL_Ledger, level, false, "%s", DebugDumpConfirmingTxRecvInfos(hashRound));
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s tx recv list end > round : %d\n", shard,
                       tag, title, hashRound);
  }
  if (types::TF_TEST_INCENTIVE_RECV_LIST_LOG) {
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s incentive recv list start > round : %d\n",
                       shard, tag, title, hashRound);
    // This dump takes no round: hashRound appears in the marker lines but selects nothing here.
    util::clog::Printf(util::clog::CL_Ledger, level, false, "%s", DebugDumpIncentiveRecvInfos());
    util::clog::Printf(util::clog::CL_Ledger, level, false, "N%d#%02d : %s incentive recv list end > round : %d\n",
                       shard, tag, title, hashRound);
  }
}

void LedgerDebug::printRecvLog(RoundNum round) {
  // A named local, so the raised switches hold through the hash calculation and the print and are
  // put back on return.
  ScopedRecvLogRaise raise(ScopedRecvLogRaise::Level::RecvListLog1);
  // Trimming has to precede CalculateHash, which could otherwise answer from trees cached earlier.
  recvInfos.DebugTrimRecvHashTreeCache(round);
  (void)recvInfos.CalculateHash(round);
  PrintReceiveInfoDetail("", round);
}

void LedgerDebug::DebugPrintRecvHashMismatch(const RoundState& rs) {
  if (!types::TF_TEST_RECV_HASH_MISMATCH_LOG || rs.GetRound() < types::TF_TEST_RECV_LOG_START_ROUND) return;
  util::clog::Printf(util::clog::CL_LedgerSync, 1, false, "N%d#%02d : PushRoundState > rs round:%d\n", shard,
                     static_cast<int64_t>(recvTag), rs.GetRound());
  printRecvLog(rs.GetRound());
  // The round passed in has been printed by now. What follows looks for the first validated round
  // after the last match and prints that one too, if there is one.
  auto [all, lastMatch] = recvInfos.DoAllRecvHashesMatch(rs.GetRound(), false);
  if (all) return;
  RoundStatePtr next = getNextValidatedRoundStateAfter(lastMatch);
  if (!next) return;
  util::clog::Printf(util::clog::CL_LedgerSync, 1, false, "N%d#%02d : error > recv hash mismatch round:%d\n", shard,
                     static_cast<int64_t>(recvTag), next->GetRound());
  printRecvLog(next->GetRound());
}

void LedgerDebug::DebugEnumEvictRecords(const std::function<void(const Address&, ShardNum, types::TxRoundNum)>& cb) {
  if (!cb) return;
  if (!types::TF_USE_NEW_EVICT_CHECK) {
    for (const Address& addr : accounts.evictRecord.getOrderedAddrList()) {
      auto it = accounts.evictRecord.infos.find(addr);
      if (it == accounts.evictRecord.infos.end()) {
        // An address in the ordered list without a record is still reported, so callbacks must
        // accept shard 0 and round 0.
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
    const world::EvictAnswer a = evicted.getAccountEvictInfo(*acc, std::numeric_limits<RoundNum>::max());
    // A destP1 of 0 is not reported. The address handed on is the answer's repr, which need not be
    // the map key being walked.
    if (a.destP1 > 0) cb(a.repr, a.destP1, a.settledRound);
  }
}

// ---- what the check against another node's lists reads ----

RoundNum LedgerDebug::debugRecvCompareStart(RoundNum lastMatchRoundAfterSync, RoundNum hashRound) {
  if (lastMatchRoundAfterSync == 0) return recvInfos.GetNextNextValidatedRoundAfterPrunedRound();
  // The sum is made in 64 bits, so a narrower RoundNum cannot wrap to 0 here. With a last match of
  // 20 and a hashRound of 20, 21 > 20 returns 20 and the loop is not entered.
  if (static_cast<uint64_t>(lastMatchRoundAfterSync) + 1 > hashRound) return lastMatchRoundAfterSync;
  // With a last match of 10 and a hashRound of 14, if 11 and 12 have no usable state and 13 has
  // one, the result is 13. If none up to 14 is usable, it is hashRound itself, so the caller gets
  // a round that may lack a state.
  for (RoundNum r = lastMatchRoundAfterSync + 1;; ++r) {
    if (drRoundStateOf(roundStates.GetValidatedRoundStateIncPolka(r), r)) return r;
    if (r == hashRound) break;
  }
  return hashRound;
}

void LedgerDebug::debugRecheckRecvHashes(RoundNum from, RoundNum to, const char* mismatch) {
  ScopedRecvLogRaise raise(ScopedRecvLogRaise::Level::Global9);
  // The loop ends only on r == to, so a reversed range would run on past its end.
  if (from > to) return;
  for (RoundNum r = from;; ++r) {
    // Emptied on each pass, so every hash is computed without trees left by the round before.
    recvInfos.ClearAllRecvHashMerkleTree();
    RoundStatePtr rs = roundStates.GetValidatedRoundStateIncPolka(r);
    // Rounds without a usable state are skipped, and the helper's null test guards the access to
    // rs->Core.
    if (drRoundStateOf(rs, r) && recvInfos.CalculateHash(r) != rs->Core.RecvHash)
      util::assert::Should(false, "%s", mismatch);
    // Tested before the increment, so a range that ends at the largest RoundNum still stops.
    if (r == to) break;
  }
}

}  // namespace qc::ledger::debug
