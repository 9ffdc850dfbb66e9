// Vote parameters: the computation of a pivot state from the accounts of a
// shard at its pivot round.
//
// Every user account (address class byte 23 = 0) gets one vote summary: its
// stored summary for the pivot round when there is one, else a fresh one.
// Delegation then moves the stake of an account that lets another account
// vote for it onto that representative; a delegation to an address without
// an account, without a summary, or to an account that delegates further is
// void (the delegator keeps its stake, with a blank representative, and
// counts nowhere). Nodes that represent themselves and have vote credit or
// are reliable hosts get a row in the vote-credit table. The anti-domination
// cap limits the stake one node may count to a quarter of the raw total
// (at least MinNodeStakeLimit).
//
// The ledger's services come in through two interfaces: iLedger (the
// accounts as of the pivot round: the live accounts, or an account-trie
// snapshot) and iRef (stored summaries, the host address, the reliable-host
// test and the per-account summary computation).
//
// Called on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/pivotstate.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger::account {

// One validated round state in an account's vote history: proposed 0 (the
// account proposed it), 1 (a sub-proposer) or -1 (it only voted); the weight
// of its vote, 0 when it did not vote.
struct rsVote {
  types::RoundNum round = 0;
  int8_t proposed = -1;
  uint16_t voteWeight = 0;
  bool operator==(const rsVote&) const = default;
};

// Per address its votes and proposals over the counted rounds, newest first.
using RSVoteHistory = std::map<types::Address, std::vector<rsVote>>;

// The lower bound of the node stake limit, and the limit of a fresh table.
types::Currency MinNodeStakeLimit();
inline constexpr int64_t NodeStakeLimitDivider = 4;
// The smallest amount (one unit of 10^-18 coin).
types::Currency SmallestAmount();

class iLedger {
 public:
  virtual ~iLedger() = default;
  virtual std::pair<AccountPtr, bool> getAccountAtRound(const types::Address& addr, types::RoundNum round) = 0;
  virtual Error enumAccountsAtRound(types::RoundNum round, const std::function<Error(const AccountPtr&)>& cb) = 0;
};

class iRef {
 public:
  virtual ~iRef() = default;
  // The summary stored with the account for the round, or none.
  virtual PivotSummaryPtr getAccountPivotSummary(const types::Address& addr, types::RoundNum round) = 0;
  virtual types::Address getHostAddr() = 0;
  virtual bool isReliableNodeHostAtPivotRound(const types::Address& addr, types::RoundNum pivotRound) = 0;
  // A fresh summary of the account at the pivot round, from its vote credit
  // since the previous pivot round (the history when given and not empty,
  // else the round-state chain) and its average stake.
  virtual PivotSummaryInfo calculatePivotSummaryInfo(const AccountPtr& account, types::RoundNum round,
                                                     types::RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
                                                     const RSVoteHistory* history, bool enableVoteCreditLog) = 0;
};

// Decides which object goes into the pivot state: (account, summary,
// newInfo) -> summary. The default (an empty function) takes a new summary
// as it is and copies a stored one.
using PivotSummarySetter = std::function<PivotSummaryPtr(const AccountPtr&, const PivotSummaryPtr&, bool newInfo)>;
PivotSummaryPtr clonePivotSummary(const PivotSummaryPtr& s, bool newInfo);

// A new pivot state of the pivot round with its main table filled
// (prevLink, checkRound and totalAddedTxCount are the caller's). Fails only
// when the account enumeration fails.
Result<PivotStatePtr> computeVoteParameters(iLedger& ls, const PivotSummarySetter& setPivotSummaryInfo,
                                            types::RoundNum pivotRound, types::RoundNum prevPivotRound,
                                            uint32_t prevTotalVoteCredit, iRef& l, const RSVoteHistory* rsVoteHistory,
                                            bool createTable, bool enableVoteCreditLog);

}  // namespace qc::ledger::account
