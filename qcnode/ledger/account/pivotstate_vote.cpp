/*
 * Computes who may vote at a pivot round, with what credit and how much stake.
 * computeVoteParameters gathers one summary per user account, moves delegated stake onto
 * representatives, counts table rows and then applies the stake cap; GenerateTableByFilter derives
 * a table again from summaries already in a state. Both take the cap from
 * applyVoteStakeAntiDominationPolicy, which reads the stakes in pivotInfos, so these must be final
 * before it runs. Summaries are shared by pointer between the working map and the state, which is
 * how a stake change made in one place shows in the other.
 */
#include "ledger/account/pivotstate_vote.h"

#include "util/clog/clog.h"

namespace qc::ledger::account {

using types::Address;
using types::Currency;
using types::RoundNum;
namespace clog = util::clog;

Currency MinNodeStakeLimit() { return types::MakeCurrency(10000, types::CuUnit); }

Currency SmallestAmount() { return types::MakeCurrency(1, types::CuAto); }

// A new summary is passed on as the same object. A stored one is copied, because the delegation
// pass changes stake and representative in place and would otherwise write into the stored object.
// Null stays null.
PivotSummaryPtr clonePivotSummary(const PivotSummaryPtr& s, bool newInfo) {
  if (newInfo || !s) return s;
  return std::make_shared<PivotSummaryInfo>(*s);
}

namespace {

void voteRowLog(const Address& a, uint32_t credit) {
  clog::Printf(clog::CL_VoteCredit, 1, false, "[%3d %3d] %6d\n", a[0], a[1], credit);
}

// A node with neither credit nor the reliable flag gets no row. A reliable node with credit 0 does
// get one, which repeats the running sum: credits 10 and 0 give {10, 10}. With createTable false
// the row count and total credit still grow, while vctable stays empty.
void countPivotRow(PivotTable& t, const Address& a, const PivotSummaryInfo& s, bool createTable, bool log) {
  if (s.VoteCredit == 0 && !s.IsReliableNode) return;
  t.CountRow(a, s.VoteCredit, s.IsReliableNode, createTable);
  if (log) voteRowLog(a, s.VoteCredit);
}

}  // namespace

// Returns the stake above the limit, summed over the nodes, and the limit itself; stored stakes
// are left uncapped. With a raw total of 130000 coins the limit is 32500, so a node with 100000
// adds 67500 to the surplus. The caller subtracts the surplus from the total.
std::pair<Currency, Currency> PivotState::applyVoteStakeAntiDominationPolicy(const Currency& rawTotal,
                                                                             const AddrFilter& filter) const {
  Currency limit = rawTotal.DivI64(NodeStakeLimitDivider);
  const Currency minLimit = MinNodeStakeLimit();
  // A quarter of less than 40000 coins would fall below the lower bound, so small totals use
  // 10000.
  if (limit.Cmp(minLimit) < 0) limit = minLimit;
  Currency surplus;
  for (const Address& a : PrepareAddrs()) {
    if (filter && !filter(a)) continue;
    auto it = pivotInfos.find(a);
    if (it == pivotInfos.end() || !it->second) continue;
    if (it->second->VoteStake.Cmp(limit) > 0) surplus.Add_Set(it->second->VoteStake.Sub(limit));
  }
  return {surplus, limit};
}

// Whether a row is reliable is decided by isReliable alone, not by the summary's own flag; a null
// test means none is. Unlike computeVoteParameters, this leaves an empty result at count 0 and
// stake 0.
PivotTable PivotState::GenerateTableByFilter(const AddrFilter& filter, const ReliableHostTest& isReliable) const {
  PivotTable t;
  t.vcindex.emplace();
  Currency total;
  for (const Address& a : PrepareAddrs()) {
    if (filter && !filter(a)) continue;
    auto it = pivotInfos.find(a);
    if (it == pivotInfos.end() || !it->second) continue;
    const PivotSummaryInfo& s = *it->second;
    // Takes only nodes that vote for themselves and whose summary belongs to this state's round.
    if (s.Round != round || s.VoteRepresentative != a) continue;
    const bool reliable = isReliable ? isReliable(a, round) : false;
    if (reliable || s.VoteCredit > 0) t.CountRow(a, s.VoteCredit, reliable, true);
    // Outside the row condition on purpose of the total: a node without credit has no row, yet its
    // stake counts.
    total.Add_Set(s.VoteStake);
  }
  // The limit is taken from the raw total, before the surplus comes off. For 53000 coins it is
  // 13250.
  auto [surplus, limit] = applyVoteStakeAntiDominationPolicy(total, filter);
  t.totalVoteStake = total.Sub(surplus);
  t.voteStakeLimit = limit;
  return t;
}

Result<PivotStatePtr> computeVoteParameters(iLedger& ls, const PivotSummarySetter& setPivotSummaryInfo,
                                            RoundNum pivotRound, RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
                                            iRef& l, const RSVoteHistory* rsVoteHistory, bool createTable,
                                            bool enableVoteCreditLog) {
  auto ps = std::make_shared<PivotState>();
  ps->round = pivotRound;
  PivotTable& table = ps->mainTable;
  table.voteStakeLimit = MinNodeStakeLimit();
  if (createTable) table.vcindex.emplace();

  // An empty setter must not be called, so the default copy rule stands in for it.
  auto setter = [&setPivotSummaryInfo](const AccountPtr& acc, const PivotSummaryPtr& s, bool newInfo) {
    return setPivotSummaryInfo ? setPivotSummaryInfo(acc, s, newInfo) : clonePivotSummary(s, newInfo);
  };

  // Gather one summary per user account.
  std::map<Address, PivotSummaryPtr> collected;
  // A single fresh summary sets this and sends the whole collection, stored summaries included,
  // through the delegation pass.
  bool generated = false;
  Error err = ls.enumAccountsAtRound(pivotRound, [&](const AccountPtr& acc) -> Error {
    if (!acc || acc->Addr()[23] != 0) return {};
    const Address& a = acc->Addr();
    PivotSummaryPtr stored = l.getAccountPivotSummary(a, pivotRound);
    PivotSummaryPtr s;
    // A summary of the pivot round or later is used as it stands; for pivot round 30, one of round
    // 29 is computed anew.
    if (stored && stored->Round >= pivotRound) {
      s = setter(acc, stored, false);
    } else {
      auto fresh = std::make_shared<PivotSummaryInfo>(l.calculatePivotSummaryInfo(
          acc, pivotRound, prevPivotRound, prevTotalVoteCredit, rsVoteHistory, enableVoteCreditLog));
      s = setter(acc, fresh, true);
      generated = true;
    }
    // A setter may return null, which leaves the account out altogether.
    if (s) collected[a] = std::move(s);
    return {};
  });
  if (err) return err;

  if (generated) {
    if (enableVoteCreditLog) {
      const Address host = l.getHostAddr();
      clog::Printf(clog::CL_VoteCredit, 1, false, "Node &%.2x :\n", host);
    }
    // The map runs in ascending address order, so the rows come out the same whatever order the
    // ledger enumerated in.
    for (auto& [a, sp] : collected) {
      PivotSummaryInfo& s = *sp;
      if (s.VoteRepresentative == a) {
        ps->pivotInfos[a] = sp;
      } else {
        const Address r = s.VoteRepresentative;
        auto [racc, found] = ls.getAccountAtRound(r, pivotRound);
        if (!found) {
          s.VoteRepresentative = Address{};
        } else {
          auto rit = collected.find(r);
          if (rit == collected.end()) {
            // The representative has an account but no summary (an account
            // of another class): the delegation is void.
            clog::Printf(clog::CL_VoteCredit, 1, false,
                         "computeVoteParameters: representative %.2x of %.2x has no pivot summary at %d\n", r, a,
                         pivotRound);
            s.VoteRepresentative = Address{};
          } else {
            // The representative is entered even if it turns out to delegate further. It can then
            // remain in pivotInfos with stake 0 once its own stake has moved on.
            ps->pivotInfos[r] = rit->second;
            if (rit->second->VoteRepresentative != r) s.VoteRepresentative = Address{};
          }
        }
      }
      // Tested again because the branch above may have blanked the representative; a blank one
      // matches neither case, and the stake stays where it is.
      if (s.VoteRepresentative == a) {
        countPivotRow(table, a, s, createTable, enableVoteCreditLog);
      } else if (s.VoteRepresentative != Address{}) {
        auto [racc, found] = ls.getAccountAtRound(s.VoteRepresentative, pivotRound);
        auto pit = ps->pivotInfos.find(s.VoteRepresentative);
        if (found && pit != ps->pivotInfos.end() && pit->second) {
          // The representative's row may already have been counted. That does no harm, since rows
          // carry credit only and stakes are summed after the loop.
          pit->second->VoteStake.Add_Set(s.VoteStake);
          // Cleared so that the moved stake is not counted twice.
          s.VoteStake = Currency{};
        }
      }
    }
  } else {
    // With only stored summaries no stake moves, and accounts that name another representative are
    // skipped.
    for (auto& [a, sp] : collected) {
      if (sp->VoteRepresentative != a) continue;
      ps->pivotInfos[a] = sp;
      countPivotRow(table, a, *sp, createTable, enableVoteCreditLog);
    }
  }

  Currency total;
  for (const auto& [a, sp] : ps->pivotInfos)
    if (sp) total.Add_Set(sp->VoteStake);
  // Runs after the delegation, so a node is capped on its own and its delegated stake together.
  auto [surplus, limit] = ps->applyVoteStakeAntiDominationPolicy(total, nullptr);
  table.totalVoteStake = total.Sub(surplus);
  table.voteStakeLimit = limit;

  if (enableVoteCreditLog) clog::Printf(clog::CL_VoteCredit, 1, false, " : totalVC = %d\n", table.totalVoteCredit);
  if (clog::IsLogLevel(clog::CL_VoteCredit, 5)) {
    for (const Address& a : ps->PrepareAddrs()) {
      const PivotSummaryPtr& sp = ps->pivotInfos[a];
      if (!sp || sp->VoteRepresentative != a) continue;
      clog::Printf(clog::CL_VoteCredit, 5, false, "getPivotSummaryInfo > [%.2x:%d] vc : %d, stake : %v\n", a,
                   pivotRound, sp->VoteCredit, ps->GetEffectiveVoteStake(*sp, false));
    }
  }

  // Raised last, so a state without voters leaves with count 1 and the smallest stake instead of
  // zeros. totalVoteCredit is not raised.
  if (table.voteCreditCount == 0) table.voteCreditCount = 1;
  if (table.totalVoteStake.Sign() == 0) table.totalVoteStake = SmallestAmount();
  return ps;
}

}  // namespace qc::ledger::account
