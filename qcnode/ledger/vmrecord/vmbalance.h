// The balance rule of a VM result: what a contract held and received against
// what the result keeps and sends on. The activation of a VM result, the
// creation of that activation and the chains of VM previews all apply it.
// Pure functions; any thread.
//
// Rooms it includes: none. Ownership: pure functions; nothing is kept.
#pragma once

#include <map>
#include <vector>

#include "types/core/currency.h"
#include "types/assets/tokenlist.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"

namespace qc::ledger::vmrecord {

// Token amounts by token id.
using VmTokenMap = std::map<types::TokenID, types::Currency>;

void AddTokens(VmTokenMap& m, const types::TokenValues& t);
// Equal amounts per token, a zero amount counting as absent.
bool SameTokens(const VmTokenMap& a, const VmTokenMap& b);
// The positive amounts, ascending by id.
types::TokenValues PositiveTokens(const VmTokenMap& m);
// Adds an indexed list resolved through the result's table; an index
// outside the table or a negative amount is refused.
Error AddIndexedTokens(VmTokenMap& m, const types::IndexedTokenValues& t, const std::vector<types::TokenID>& table);

// The check of a contract's coin and token balances against a VM result:
// what the contract held (orgBalance, orgTokenBalances) and what came in
// (recvAmount, recvTokenAmounts) must be exactly what the result keeps
// (Balance, TokenBalances) and sends on (transfers, the caller's return),
// with the tokens it creates added. Answers the contract's token balances
// after the run (positive ones, ascending by id). Every amount of the
// result must be non-negative and every token index inside its table, and
// a token the contract held must stay listed in TokenBalances (zero when
// it all went out), since the contract's token list is read back from its
// newest record of each token.
Result<types::TokenValues> verifyVtxInOutBalances(const types::Currency& orgBalance,
                                                  const types::Currency& recvAmount,
                                                  const types::TokenValues& orgTokenBalances,
                                                  const types::TokenValues& recvTokenAmounts,
                                                  const types::VmTxState& refVtx);

}  // namespace qc::ledger::vmrecord
