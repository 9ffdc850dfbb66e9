// Summaries and vote credit of an account.
//
// Two records condense an account's chain. The summary (SummaryInfo) is
// made when the ledger prunes: it stands in for the transactions below the
// prune round. The pivot summary (PivotSummaryInfo) is made once per epoch
// for every user account at the epoch's pivot round: vote representative,
// vote credit, average stake and vote-cast count, from which the pivot state
// is built.
//
// Vote credit at a round = the credit earned since the last pivot (100 for
// proposing a validated round state, 10 per unit of vote weight and at most
// 50 per round for validating it) plus the last pivot credit after decay;
// the decay is 999 per mille for a small share of the previous total credit,
// falling by 2.5 per mille per mille of share, never below 750. The
// vote-cast count adds 20 per proposal and the vote weight per vote. It is
// computed either by walking the round-state chain back to the pivot
// (calculateTargetVoteCredit) or, for all accounts at once, from a vote
// history collected in one walk (calculateTargetVoteCreditFromVoteHistory);
// both give the same answer. The chain walk ends at a state whose
// PrevNextRound does not go back.
//
// The ledger passes what these read of its round-state chain, its stored
// pivot summaries and its world view as callbacks: of a round state the walk
// reads one account's part (RSVoteStep), which the round-state chain makes
// from its records (roundstate VoteStepsOf).
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/account/accounts.h"
#include "ledger/account/pivotstate.h"
#include "ledger/account/pivotstate_vote.h"

namespace qc::ledger::account {

using types::Address;
using types::RoundNum;
using types::TxHeight;

inline constexpr uint32_t VOTE_CREDIT_GAIN_BY_RS_PROPOSE = 100;
inline constexpr uint32_t VOTE_CREDIT_GAIN_BY_RS_VALIDATE = 10;
inline constexpr uint32_t MAX_VOTE_CREDIT_GAIN_BY_RS_VALIDATE = 50;
inline constexpr uint32_t MIN_VOTE_CREDIT = 1;
inline constexpr int32_t DecayRatio = 750;
inline constexpr int32_t DecayRatioCap = 999;
inline constexpr uint32_t DecayK = 2500;

// One account's part in the round state in force at a round, as the
// vote-credit walk reads it: the state's round and the round it leads back
// to, whether the account proposed it, the weight of its vote (none when it
// did not vote) and whether it was a sub-proposer. A blank state has no part.
struct RSVoteStep {
  RoundNum NextRound = 0;
  RoundNum PrevNextRound = 0;
  bool Proposed = false;
  std::optional<uint16_t> VoteWeight;
  bool SubProposed = false;
};
// The account's step in the round state in force at the round; none when
// there is no state.
using GetRSVoteFn = std::function<std::optional<RSVoteStep>(RoundNum, const Address&)>;
using GetPivotSummaryFn = std::function<std::shared_ptr<PivotSummaryInfo>(const Account&, RoundNum)>;
using GetReliableNodeTokenIdFn = std::function<const TokenID*()>;
using IsReliableNodeHostFn = std::function<bool(const Address&, RoundNum)>;

// ---- summaries ----
std::shared_ptr<SummaryInfo> prepareSummaryInfo(Account& account, RoundNum round, RoundNum setRound,
                                                RoundNum pivotRound, uint32_t totalVoteCredit,
                                                store::AccountsStorage& st, const GetRSVoteFn& getRS,
                                                const GetPivotSummaryFn& getPivotSummary,
                                                const GetReliableNodeTokenIdFn& getReliableNodeTokenId);
SummaryInfo makeSummaryInfo(Account& account, RoundNum round, RoundNum setRound, RoundNum pivotRound,
                            uint32_t totalVoteCredit, const Digest& prevHash, bool setBaseGrant,
                            store::AccountsStorage& st, const GetRSVoteFn& getRS,
                            const GetPivotSummaryFn& getPivotSummary,
                            const GetReliableNodeTokenIdFn& getReliableNodeTokenId);
std::shared_ptr<UserSummaryInfo> makeUserSummaryInfo(Account& account, RoundNum round, RoundNum pivotRound,
                                                     uint32_t totalVoteCredit, TxHeight height, bool setBaseGrant,
                                                     store::AccountsStorage& st, const GetRSVoteFn& getRS,
                                                     const GetPivotSummaryFn& getPivotSummary,
                                                     const GetReliableNodeTokenIdFn& getReliableNodeTokenId);
std::shared_ptr<ContractSummaryInfo> makeContractSummary(Account& account, RoundNum round, store::AccountsStorage& st);
std::shared_ptr<VmEngineSummaryInfo> makeVmEngineSummary(Account& account, RoundNum round, store::AccountsStorage& st);
// The ids of the tokens this account created, from the transaction at the
// round down through every held predecessor; ascending, duplicates kept.
std::vector<TokenID> _searchCreatedTokenIds(Account& account, RoundNum round, store::AccountsStorage& st);
// The account that created a token (none for an id of another class).
std::optional<Address> tokenCreatorOf(const TokenID& id);

// ---- vote credit ----
// (vote-cast count, vote credit).
std::pair<uint32_t, uint32_t> calculateTargetVoteCredit(const Account& account, RoundNum round, RoundNum prevPivotRound,
                                                        uint32_t prevTotalVoteCredit, const GetRSVoteFn& getRS,
                                                        const GetPivotSummaryFn& getPivotSummary,
                                                        bool enableVoteCreditLog);
std::pair<uint32_t, uint32_t> calculateTargetVoteCreditFromVoteHistory(
    const Account& account, RoundNum round, RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
    const RSVoteHistory& history, const GetPivotSummaryFn& getPivotSummary, bool enableVoteCreditLog);
// The decay (per mille) of a pivot credit v against the previous total.
int32_t voteCreditDecay(uint32_t v, uint32_t prevTotalVoteCredit);

PivotSummaryInfo calculatePivotSummaryInfo(Account& account, RoundNum round, RoundNum prevPivotRound,
                                           uint32_t prevTotalVoteCredit, const RSVoteHistory* history,
                                           const IsReliableNodeHostFn& isReliableNodeHostAtPivotRound,
                                           const GetRSVoteFn& getRS, const GetPivotSummaryFn& getPivotSummary,
                                           store::AccountsStorage& st, bool enableVoteCreditLog);

}  // namespace qc::ledger::account
