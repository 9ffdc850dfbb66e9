// Token balances of a VM account, read from its records and its summary.
#include <map>
#include <optional>

#include "vmengine/evmengine/vmledger/account.h"

namespace qc::vmengine::evmengine::vmledger {

namespace {

// The value of the token in the record, when the record lists it.
std::optional<Currency> tokenInTx(const VmTxData* tx, const types::TokenID& id) {
  std::optional<Currency> out;
  vmtypes::EnumTokenBalancesFromVmTx(tx, [&](const types::TokenID& t, const Currency& v) {
    if (t != id) return false;
    out = v;
    return true;
  });
  return out;
}

bool isCallOrOpen(const VmTxData* tx) {
  const auto t = tx->GetBaseInfo().Type;
  return t == vmtypes::VMTX_ACTIVATE_OPEN_CONTRACT || t == vmtypes::VMTX_ACTIVATE_CALL_CONTRACT;
}

}  // namespace

// Walks from the newest record down and takes the first that lists the token, even with a zero
// amount. The summary is asked when no record lists it, as the base below the chain.
Currency VmAccount::getLatestTokenBalance(const types::TokenID& tokenID, VmAccountsStorage* storage) {
  for (VmTxPtr t = getLatestTx(storage); t; t = getPrevTx(t, storage))
    if (auto v = tokenInTx(t.get(), tokenID)) return *v;
  if (summary) return summary->GetTokenBalance(tokenID);
  return Currency();
}

// Reports the balances of one record, the newest open or call; older records are not merged in.
// The summary serves when the walk finds no such record.
void VmAccount::enumLatestTokenBalances(VmAccountsStorage* storage, const TokenBalanceFn& cb) {
  VmTxPtr t = getLatestTx(storage);
  while (t && !isCallOrOpen(t.get())) t = getPrevTx(t, storage);
  if (t) {
    vmtypes::EnumTokenBalancesFromVmTx(t.get(), cb);
    return;
  }
  // The highest 4-byte round, so the summary's round cannot rule it out.
  enumTokenBalancesFromSummary(0xFFFFFFFFu, cb);
}

void VmAccount::enumTokenBalancesFromSummary(RoundNum round, const TokenBalanceFn& cb) const {
  if (!summary || summary->Round > round) return;
  for (const types::TokenValuePair& p : summary->TokenBalances)
    if (cb(p.TokenID, p.TokenValue)) return;
}

std::map<types::TokenID, Currency> VmAccount::getTokenList(RoundNum round, VmAccountsStorage* storage) {
  std::map<types::TokenID, Currency> out;
  // Height and error are dropped; an empty tx gives an empty map.
  auto [h, tx, err] = getRoundTxHeight(round, true, storage);
  (void)h, (void)err;
  for (VmTxPtr t = tx; t; t = getPrevTx(t, storage)) {
    vmtypes::EnumTokenBalancesFromVmTx(t.get(), [&](const types::TokenID& id, const Currency& v) {
      // emplace keeps an entry that is already there, so the newest amount wins: 5 in a newer
      // record and 9 in an older one leave 5. Returning false goes on to the next token.
      out.emplace(id, v);
      return false;
    });
  }
  return out;
}

types::TokenValues VmAccount::getOrderedTokenList(RoundNum round, VmAccountsStorage* storage) {
  types::TokenValues out;
  std::map<types::TokenID, Currency> all = getTokenList(round, storage);
  // A token only the summary holds (its records pruned) keeps its balance.
  enumTokenBalancesFromSummary(round, [&](const types::TokenID& id, const Currency& v) {
    all.emplace(id, v);
    return false;
  });
  // Amounts are filtered last, so a zero in a newer record first hides an older positive amount
  // and is then left out itself.
  for (const auto& [id, v] : all)
    if (v.Sign() > 0) out.push_back(types::TokenValuePair{id, v});
  return out;  // the map is ordered by token id already
}

bool VmAccount::isCreatedToken(const types::TokenID& tokenID, VmAccountsStorage* storage) {
  for (VmTxPtr t = getLatestTx(storage); t; t = getPrevTx(t, storage))
    if (tokenInTx(t.get(), tokenID)) return true;
  // In a record being listed is enough, whatever the amount; in the summary the amount must differ
  // from zero.
  return summary && summary->GetTokenBalance(tokenID).Sign() != 0;
}

}  // namespace qc::vmengine::evmengine::vmledger
