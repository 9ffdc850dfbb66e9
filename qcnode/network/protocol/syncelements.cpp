/*
 * Turns sets of sync steps into text and tests for the waiting steps. String hands zero or a
 * single bit straight to SingleSeToStr and takes larger sets apart bit by bit.
 */
#include "network/protocol/syncelements.h"

#include "util/strfmt/strfmt.h"

namespace qc::network::protocol {

// The cases repeat the values of the header's constants, so a new element needs a case here too. A
// bit without one prints as a number: 0x80000 gives "524288 - UnknownSyncElement".
std::string SingleSeToStr(SyncElements se) {
  switch (se.v) {
    case 0: return "(none)";
    case 0x1: return "seApplySyncedData";
    case 0x2: return "seCurrentList";
    case 0x4: return "seExpressTxRefList";
    case 0x8: return "seVmPreviewHashTable";
    case 0x10: return "seReceiveList";
    case 0x20: return "seAccounts";
    case 0x40: return "seDirectory";
    case 0x80: return "seEpochState";
    case 0x100: return "seLatestRSTrigger";
    case 0x200: return "seRSChain";
    case 0x400: return "seWaitForIntraPeers";
    case 0x800: return "seWorkingShard";
    case 0x1000: return "seWorldGlobalInfo";
    case 0x2000: return "seShards";
    case 0x4000: return "seWRSChain";
    case 0x8000: return "seLatestWRS";
    case 0x10000: return "seBasisInfo";
    case 0x20000: return "seWaitForAnyPeers";
    case 0x40000: return "seWait5Sec";
    default: return util::strfmt::Sprintf("%d - UnknownSyncElement", se.v);
  }
}

// A waiting bit together with any other bit gives false, for example 0x401.
bool SyncElements::IsWaitingPeers() const { return v == SeWaitForAnyPeers.v || v == SeWaitForIntraPeers.v; }

std::string SyncElements::String() const {
  // v & (v - 1) removes the lowest set bit, so it is 0 just for zero and single bits. 0x402 goes
  // on to the loop and gives "seWaitForIntraPeers | seCurrentList".
  if ((v & (v - 1)) == 0) return SingleSeToStr(*this);
  std::string out;
  for (int bit = 31; bit >= 0; --bit) {
    const uint32_t b = uint32_t(1) << bit;
    if ((v & b) == 0) continue;
    if (!out.empty()) out += " | ";
    out += SingleSeToStr(SyncElements(b));
  }
  return out;
}

}  // namespace qc::network::protocol
