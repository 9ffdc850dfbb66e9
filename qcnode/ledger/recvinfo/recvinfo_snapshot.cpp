// Snapshots of the holder's lists and its answers to IBLT differences.
#include "ledger/recvinfo/recvinfo.h"

namespace qc::ledger::recvinfo {

recvinfodef::RecvInfoListSnapshotPtr RecvInfoHolder::GetSnapshot(bool deepCopy) {
  return recvinfodef::CreateRecvInfoListSnapshot(accountInfos, deepCopy);
}

recvinfodef::RecvInfoListSnapshotPtr RecvInfoHolder::GetConfirmedSnapshot(RoundNum confirmingRound,
                                                                          bool excludeTxRecvInfos) {
  return recvinfodef::CreateConfirmedRecvInfoListSnapshot(accountInfos, confirmingRound, excludeTxRecvInfos);
}

recvinfodef::RecvInfoListSnapshotPtr RecvInfoHolder::GetUnconfirmedSnapshot(RoundNum confirmingRound) {
  return recvinfodef::CreateUnconfirmedRecvInfoListSnapshot(accountInfos, confirmingRound);
}

recvinfodef::RecvInfoIbltDiff RecvInfoHolder::GenerateRecvInfoListIbltSnapshot(
    std::shared_ptr<recvinfodef::DiffList> diff, std::shared_ptr<recvinfodef::DiffList> less, RoundNum round) {
  return recvinfodef::GenerateRecvInfoListIbltSnapshot(
      [this](const Address& receiver, const Address& sender, TxHeight height) {
        return getTxRecvInfo(RI_RECEIVE, receiver, sender, height);
      },
      std::move(diff), std::move(less), round);
}

}  // namespace qc::ledger::recvinfo
