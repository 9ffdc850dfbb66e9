// Entry-by-entry comparison of two receive-list maps (a holder's lists, a
// snapshot's): what the first has that the second lacks (more), what only
// the second has (less), and entries of equal key whose states differ
// (diff, pairs [first, second]). Results are keyed by the receiver's full
// address; a receiver counts as present in the other map only under the same
// full address (a record under the same first 20 bytes with another full
// address counts as absent).
//
// Receive entries are matched by key (Compare of txRecvInfo) and differ
// unless leads, VM states and follows are all equal (isEqual); incentive
// entries are matched by earned shard and round and differ when their entry
// hashes at (confirmedRound, confirmingRound) differ or their follows are not
// equal. The inputs are never changed; result lists are either an input's own
// list (a receiver only one side has) or new lists of the inputs' records.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfodef.h"

namespace qc::ledger::recvinfo {

using TxRecvInfoListMap = std::map<Address, TxRecvInfos>;
using TxRecvInfoPair = std::pair<TxRecvInfoPtr, TxRecvInfoPtr>;
using TxRecvInfoPairMap = std::map<Address, std::vector<TxRecvInfoPair>>;
using IncentiveRecvInfoListMap = std::map<Address, IncentiveRecvInfos>;
using IncentiveRecvInfoPair = std::pair<IncentiveRecvInfoPtr, IncentiveRecvInfoPtr>;
using IncentiveRecvInfoPairMap = std::map<Address, std::vector<IncentiveRecvInfoPair>>;

struct TxRecvInfoComparison {
  TxRecvInfoListMap more;
  TxRecvInfoListMap less;
  TxRecvInfoPairMap diff;
};

struct IncentiveRecvInfoComparison {
  IncentiveRecvInfoListMap more;
  IncentiveRecvInfoListMap less;
  IncentiveRecvInfoPairMap diff;
};

// riType 1 compares the timeout lists, any other value the receive lists. A
// receiver only a has contributes its list to more when it is not empty; a
// receiver only b has contributes its list to less, an empty one included.
TxRecvInfoComparison compareTxRecvInfoList(const AccountRecvInfoMap& a, const AccountRecvInfoMap& b, int riType);
inline TxRecvInfoComparison DebugCompareTxRecvInfoList(const AccountRecvInfoMap& a, const AccountRecvInfoMap& b) {
  return compareTxRecvInfoList(a, b, 0);
}
// A receiver only one side has contributes its whole incentive list, an
// empty one included.
IncentiveRecvInfoComparison compareIncentiveRecvInfoList(const AccountRecvInfoMap& a, const AccountRecvInfoMap& b,
                                                         RoundNum confirmedRound, RoundNum confirmingRound);

// Equal follows: compatible, with the same confirmed round when present.
bool isEqualTxiState(const TxiState* a, const TxiState* b);

// The entries of a less map whose follow still counts after lastMatchRound:
// all but those whose follow is confirmed by lastMatchRound - 1.
int DebugCountExceptIfTxFollowConfirmedBeforeLastMatchRound(const TxRecvInfoListMap& less, RoundNum lastMatchRound);

}  // namespace qc::ledger::recvinfo
