#include "node/worldproc/wrsconsensus.h"

#include "ledger/worldinfo.h"
#include "node/commonproc/committee.h"
#include "node/worldproc/world.h"

namespace qc::node::worldproc {

WRSConsensus::WRSConsensus() : life_(std::make_shared<WRSConsensus*>(this)) {}
WRSConsensus::~WRSConsensus() { *life_ = nullptr; }

void WRSConsensus::Init(INodeW* n) {
  node = n;
  wrsMessages.clear();
}

void WRSConsensus::Reset() {}

void WRSConsensus::onChangeRound(RoundNum round) {
  (void)round;
  ledger::WorldInfo* w = node ? node->GetWorldInfo() : nullptr;
  if (!w) return;
  if (const ledger::WorldRoundStatePtr& v = w->GetLatestValidatedWorldRoundState()) {
    // max(N - 2, 1) without wrapping for N < 2.
    const RoundNum floor = RoundFloor(v->Core.NextRound, 2);
    for (auto it = wrsMessages.begin(); it != wrsMessages.end();) {
      if (it->first < floor) {
        it = wrsMessages.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void WRSConsensus::ProcessShouldSync(uint32_t flags) {
  if (!node) return;
  // The flags are bits: a push may report several doubts at once, and each
  // starts the sync that repairs it.
  if (flags & WRS_SYNC_UNKNOWN) {
    print(util::clog::CL_Consensus.value(), 9, "unknown error during processing WRS.\n");
    node->StartSync(SE_UNKNOWN_WRS_SYNC);
  }
  if (flags & (WRS_SYNC_PREV_ROUND | WRS_SYNC_PREV_LINK)) {
    print(util::clog::CL_Consensus.value(), 9, "prev round or prev link of WRS mismatched.\n");
    node->StartSync(protocol::SeWRSChain);
  }
  if (flags & WRS_SYNC_ROOT_HASH) {
    print(util::clog::CL_Consensus.value(), 9, "root hash of WRS mismatched.\n");
    node->StartSync(protocol::SeShards);
  }
  if (flags & WRS_SYNC_GLOBAL_INFO) {
    print(util::clog::CL_Consensus.value(), 9, "global info hash of WRS mismatched.\n");
    node->StartSync(protocol::SeWorldGlobalInfo);
  }
  if (flags & WRS_SYNC_ROLLBACK) {
    if (types::IEventProc* ev = node->GetEventProc()) {
      const std::string text = util::strfmt::Sprintf("N#%02d : wrs rollback critical error\n", GetTag()) +
                               util::strfmt::Sprintf("N#%02d : node is ended!!!!!\n", GetTag());
      ev->OnCriticalError(text);
    }
  }
}

void WRSConsensus::SyncFullWRS() {
  if (node) node->StartSync(SyncElements(0x37FFF));
}

RoundNum WRSConsensus::getLastWRSRound() {
  ledger::WorldInfo* w = node ? node->GetWorldInfo() : nullptr;
  if (!w || !w->GetLatestWorldRoundState()) return 0;
  return w->GetLatestWorldRoundState()->Core.NextRound;
}

std::pair<int64_t, Error> WRSConsensus::getCommitteeWeightFor(const Address& addr, RoundNum round) {
  commonproc::CommonCache* cc = GetCommonCache();
  if (!cc) return {0, {}};
  const bool update = !node->IsBlockedSyncReply(protocol::SeShards | protocol::SeWRSChain);
  return {cc->GetWorldCommitteeWeightFor(addr, round, update), {}};
}

}  // namespace qc::node::worldproc
