// Test and debug hooks of the local context: the genesis epoch change and
// the vote credits the node's debug command and status report show.
#include "ledger/account/pivotstate.h"
#include "ledger/roundstate/epochstate.h"
#include "node/localproc/localproc.h"
#include "util/clog/clog.h"

namespace qc::node::localproc {

void LocalContext::TestInitialEpochChange() {
  if (!node) return;
  if (Error err = csc.InitialEpochChange())
    util::clog::Printf(util::clog::CL_Consensus, util::clog::L_CRITICAL_ERROR, false,
                       "the first epoch change is not made yet (made again at the first round's consensus start): %v\n",
                       err);
}

uint32_t LocalContext::DebugGetTotalVoteCredit() {
  if (!node) return 0;
  const ledger::account::PivotState* pivot = node->GetEpochState().GetPivotStateAtRound(node->GetRound());
  return pivot ? pivot->GetTotalVoteCredit() : 0;
}

uint32_t LocalContext::DebugGetCurrentVoteCredit() {
  if (!node) return 0;
  const ledger::account::PivotState* pivot = node->GetEpochState().GetPivotStateAtRound(node->GetRound());
  if (!pivot) return 0;
  std::optional<Address> host = node->GetHost();
  return host ? pivot->GetAccountVoteCredit(*host) : 0;
}

}  // namespace qc::node::localproc
