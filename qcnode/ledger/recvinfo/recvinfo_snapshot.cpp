// Snapshots of the holder's lists and its answers to IBLT differences.
#include "ledger/recvinfo/recvinfo.h"

namespace qc::ledger::recvinfo {

// Builds views of the holder's lists by handing accountInfos to free functions, and answers IBLT
// differences through a lookup into the receive lists. With deepCopy false the snapshot shares the
// live map, so later changes show through it.
RecvInfoListSnapshotPtr RecvInfoHolder::GetSnapshot(bool deepCopy) {
  return CreateRecvInfoListSnapshot(accountInfos, deepCopy);
}

RecvInfoListSnapshotPtr RecvInfoHolder::GetConfirmedSnapshot(RoundNum confirmingRound, bool excludeTxRecvInfos) {
  return CreateConfirmedRecvInfoListSnapshot(accountInfos, confirmingRound, excludeTxRecvInfos);
}

RecvInfoListSnapshotPtr RecvInfoHolder::GetUnconfirmedSnapshot(RoundNum confirmingRound) {
  return CreateUnconfirmedRecvInfoListSnapshot(accountInfos, confirmingRound);
}

RecvInfoIbltDiff RecvInfoHolder::GenerateRecvInfoListIbltSnapshot(std::shared_ptr<RecvDiffList> diff,
                                                                  std::shared_ptr<RecvDiffList> less, RoundNum round) {
  // The qualified name is needed: unqualified, it would find this member and not the free
  // function.
  return ::qc::ledger::recvinfo::GenerateRecvInfoListIbltSnapshot(
      [this](const Address& receiver, const Address& sender, TxHeight height) {
        return getTxRecvInfo(RI_RECEIVE, receiver, sender, height);
      },
      std::move(diff), std::move(less), round);
}

}  // namespace qc::ledger::recvinfo
