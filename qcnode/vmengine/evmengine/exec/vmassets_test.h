// A VM ledger's asset view over tables, for the transfer state, the asset
// manager and the transfer hooks.
#pragma once

#include <map>
#include <set>

#include "types/core/currency.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/exec/vmtransferstate.h"

namespace qc::vmengine::evmengine::exec::assettest {

// Bytes other than 0, 1 and 23 stay zero. With byte 19 at 0, a contract address made here can
// issue tokens, and two addresses of one class differ only by the first byte.
inline types::Address Acct(uint8_t first, types::AccountClass cls = types::AccountClass_User) {
  types::Address a{};
  a[0] = first;
  a[1] = 0x5A;
  a[23] = cls;
  return a;
}

inline Currency C(int64_t v) { return types::CurrencyFromI64(v); }

// The counters go up before the lookup, so failed reads count too, and a test can tell a cache hit
// by an unchanged counter.
struct TableAssets final : iAssetLedger {
  std::map<types::Address, TokenMap> tokens;
  std::map<types::Address, Currency> contracts;
  std::set<TokenID> existing;
  int enumCalls = 0, balanceReads = 0, contractReads = 0;

  Error EnumAccountTokenBalances(const types::Address& addr,
                                 const std::function<bool(const TokenID&, const Currency&)>& cb) override {
    ++enumCalls;
    auto it = tokens.find(addr);
    if (it == tokens.end()) return util::cerrors::New(util::cerrors::E_NoAccount);
    // Here true from the callback ends the loop, while in iTransferState::EnumTokens false does.
    for (const auto& [id, v] : it->second)
      if (cb(id, v)) break;
    return {};
  }
  std::pair<Currency, Error> GetAccountTokenBalance(const types::Address& addr, const TokenID& id) override {
    ++balanceReads;
    auto it = tokens.find(addr);
    if (it == tokens.end()) return {Currency{}, util::cerrors::New(util::cerrors::E_NoAccount)};
    auto t = it->second.find(id);
    // A known account without this token holds zero and gives no error; only an unknown account is
    // an error.
    return {t == it->second.end() ? Currency{} : t->second, Error{}};
  }
  bool IsExistingToken(const TokenID& id) override { return existing.count(id) != 0; }
  // The round is ignored: a contract has one balance in the table for all rounds.
  std::pair<Currency, Error> GetContractBalance(const types::Address& contract, types::RoundNum) override {
    ++contractReads;
    auto it = contracts.find(contract);
    if (it == contracts.end()) return {Currency{}, util::cerrors::New(util::cerrors::E_NoContractAccount)};
    return {it->second, Error{}};
  }
};

}  // namespace qc::vmengine::evmengine::exec::assettest
