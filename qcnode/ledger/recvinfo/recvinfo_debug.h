// Diagnostic text forms of receive lists and the helpers of their debug
// prints: one-line forms of a receive entry and of an incentive receipt,
// whole-map dumps, counts, and the process-wide raising of the receive-list
// log switches for the length of one print.
//
// Line forms (tag in four digits, addresses as their first two bytes in
// lower-case hexadecimal; a receiver passed by reference shows "&" first):
//   "tag : [0007] txRecvInfos > type:0, receiver : [0a0b] > sender : 0c0d, <lead>, <vm lead>, <follow>\n"
//   "tag : [0007] incentiveRounds > receiver : [&0a0b] > shard : 1, earnRound : 5, addRound : 6, <follow>, balance : 9\n"
// where a state reads "type : send height : 3 round : 4 confirmedRound : 5"
// (labels "send" for a lead, "actv" for a follow) and a VM lead reads
// "type : sendVm height : 3 VmId : 0e0f confirmedRound : 5"; absent parts are
// left out with their separator.
//
// Nothing here changes a list. The raising helper is the only shared state:
// process-wide, under its own mutex.
#pragma once

#include <mutex>
#include <string>

#include "ledger/recvinfo/recvinfodef.h"

namespace qc::ledger::recvinfo {

// "type : %s height : %d round : %d confirmedRound : %d" (height and round
// 0 when the state has no transaction).
std::string GetTxiStateTextInfo(const TxiState& s, const std::string& label);

// One entry of a receive list (riType 0) or timed-out list (riType 1).
std::string DebugDumpTxRecvInfo(int tag, int riType, const Address& receiver, const txRecvInfo& entry);
// The header "tag : [%04d] > DebugDumpTxRecvInfos\n", then per receiver in
// ascending address order its receive entries, then its timed-out entries.
std::string debugDumpTxRecvInfos(int tag, const AccountRecvInfoMap& m);
inline std::string DebugDumpTxRecvInfos(int tag, const AccountRecvInfoMap& m) { return debugDumpTxRecvInfos(tag, m); }
std::string DebugDumpIncentiveRecvInfo(int tag, const Address& receiver, const incentiveRecvInfo& entry);
// The header "tag : [%04d] > DebugDumpIncentiveRecvInfos\n", then every
// receipt, receivers in ascending address order.
std::string debugDumpIncentiveRecvInfos(int tag, const AccountRecvInfoMap& m);

struct RecvInfoCounts {
  int countTx = 0;
  int countTimeout = 0;
  int countIncentive = 0;
};
RecvInfoCounts CountTxRecvInfos(const AccountRecvInfoMap& m);

// Whether an unfollowed receive entry, confirmed by `round`, has waited more
// than 720 rounds: a native lead made before round - 720, or a VM lead
// confirmed before it (32-bit unsigned sums).
inline constexpr RoundNum OLD_RECV_INFO_ROUNDS = 720;
bool isOldRecvInfo(const txRecvInfo& entry, RoundNum round);

// Raises the three receive-list log switches (transfer list, incentive list,
// per-account hash detail) and one log level while alive, and puts back the
// values found before the first of the raises that overlap (several nodes of
// one process may print at once): the first raise saves, the last one
// restores, each raise in between sets its own level.
class ScopedRecvLogRaise {
 public:
  enum class Level {
    RecvListLog1,  // L_RecvListLog to 1
    Global9,       // the global log level to 9
  };
  explicit ScopedRecvLogRaise(Level level);
  ~ScopedRecvLogRaise();
  ScopedRecvLogRaise(const ScopedRecvLogRaise&) = delete;
  ScopedRecvLogRaise& operator=(const ScopedRecvLogRaise&) = delete;
};

}  // namespace qc::ledger::recvinfo
