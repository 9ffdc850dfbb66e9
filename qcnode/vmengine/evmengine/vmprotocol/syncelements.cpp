/*
 * Gives sync elements a printable name and collects the flags that lie between two of them by
 * doubling the lower one.
 */
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmprotocol/netadaptor.h"

namespace qc::vmengine::evmengine::vmprotocol {

std::string SyncElementString(VmSyncElements e) {
  switch (e) {
    case 0: return "(none)";
    case vseApplySyncedData: return "vseApplySyncedData";
    case vseContractStates: return "vseContractStates";
    case vseAccounts: return "vseAccounts";
    case vseConsensusState: return "vseConsensusState";
    case vseRSChain: return "vseRSChain";
    case vseLatestRS: return "vseLatestRS";
    case vseWaitForChannel: return "vseWaitForChannel";
    case vseWait5Sec: return "vseWait5Sec";
    // A value that equals none of the constants is printed as its number.
    default: return util::strfmt::Sprintf("%d - UnknownSyncElement", e);
  }
}

// The order of the arguments does not matter and both ends are included: 2 and 16 give 2 + 4 + 8 +
// 16 = 30. The walk assumes single-bit arguments.
VmSyncElements GetSyncElementsBetween(VmSyncElements e1, VmSyncElements e2) {
  VmSyncElements lo = e1 < e2 ? e1 : e2;
  const VmSyncElements hi = e1 < e2 ? e2 : e1;
  if (lo == 0) return 0;  // doubling 0 never reaches anything
  VmSyncElements out = 0;
  // 64-bit so that doubling past the top bit ends the walk.
  for (uint64_t v = lo; v <= hi; v <<= 1) out |= static_cast<VmSyncElements>(v);
  return out;
}

}  // namespace qc::vmengine::evmengine::vmprotocol
