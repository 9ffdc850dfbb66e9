// The pivot summary of one account for an incentive period: the round of the
// pivot state, the representative the account voted through, its vote credit,
// stake and number of cast votes, and whether it counts as a reliable node.
//
// Written form: Round (4), VoteRepresentative (24), VoteCredit (4), VoteStake
// (the currency form), VoteCastCount (4), IsReliableNode (1).
//
// A plain value; no locks.
#pragma once

#include <cstdint>

#include "types/address.h"
#include "types/codec.h"
#include "types/currency.h"
#include "types/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger {

struct PivotSummaryInfo {
  types::RoundNum Round = 0;
  types::Address VoteRepresentative{};
  uint32_t VoteCredit = 0;
  types::Currency VoteStake;
  uint32_t VoteCastCount = 0;
  bool IsReliableNode = false;

  Error Write(types::Writer& w) const;
  // Reads a fresh summary.
  Error Read(types::ByteReader& r);
  bool Equal(const PivotSummaryInfo& o) const;
};

}  // namespace qc::ledger
