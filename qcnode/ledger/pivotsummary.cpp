/*
 * Stores, loads and compares a pivot summary as one fixed run of fields; Write and Read must list
 * them in the same order, or bytes already written would decode into the wrong fields.
 */
#include "ledger/pivotsummary.h"

namespace qc::ledger {

Error PivotSummaryInfo::Write(types::Writer& w) const {
  return types::BinaryWrites(w, Round, VoteRepresentative, VoteCredit, VoteStake, VoteCastCount, IsReliableNode);
}

Error PivotSummaryInfo::Read(types::ByteReader& r) {
  *this = PivotSummaryInfo{};
  return types::BinaryReads(r, Round, VoteRepresentative, VoteCredit, VoteStake, VoteCastCount, IsReliableNode);
}

bool PivotSummaryInfo::Equal(const PivotSummaryInfo& o) const {
  return Round == o.Round && VoteRepresentative == o.VoteRepresentative && VoteCredit == o.VoteCredit &&
         VoteStake.Cmp(o.VoteStake) == 0 && VoteCastCount == o.VoteCastCount && IsReliableNode == o.IsReliableNode;
}

}  // namespace qc::ledger
