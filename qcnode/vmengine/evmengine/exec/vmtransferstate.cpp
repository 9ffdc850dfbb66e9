/*
 * Tracks where the coin and tokens of one execution go, using maps in memory. makeVmTransferState
 * seeds them, the transfers and CreateToken change them, and the result lists are read from them
 * at the end. Whether an account has an entry matters as well as the amount in it, because
 * collectTransferList looks at both. Moved amounts reach the shared token cache only through
 * UpdateTokenCache, so dropping a state without that call discards its transfers.
 */
#include "vmengine/evmengine/exec/vmtransferstate.h"

#include <algorithm>
#include <set>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::exec {

namespace {


class vmLedgerAssets final : public iAssetLedger {
 public:
  explicit vmLedgerAssets(vmledger::VmLedger& l) : l_(l) {}
  Error EnumAccountTokenBalances(const types::Address& addr,
                                 const std::function<bool(const TokenID&, const Currency&)>& cb) override {
    return l_.EnumAccountTokenBalances(addr, cb);
  }
  std::pair<Currency, Error> GetAccountTokenBalance(const types::Address& addr, const TokenID& id) override {
    return l_.GetAccountTokenBalance(addr, id);
  }
  bool IsExistingToken(const TokenID& id) override { return l_.IsExistingToken(id); }
  std::pair<Currency, Error> GetContractBalance(const types::Address& contract, types::RoundNum round) override {
    vmledger::VmLedger::ContractInfo ci = l_.GetContractInfo(contract, round);
    if (ci.err) return {Currency{}, ci.err};
    return {ci.balance, Error{}};
  }

 private:
  vmledger::VmLedger& l_;
};

// An absent account reads as zero and stays absent, so asking for a balance does not change what
// collectTransferList later finds.
Currency entryOr0(const std::map<types::Address, Currency>& m, const types::Address& a) {
  auto it = m.find(a);
  return it == m.end() ? Currency{} : it->second;
}

}  // namespace

std::unique_ptr<iAssetLedger> MakeVmLedgerAssets(vmledger::VmLedger& l) { return std::make_unique<vmLedgerAssets>(l); }

std::optional<TokenID> tokenIDForIndex(const types::Address& addr, uint8_t index) {
  TokenID id{};
  std::copy(addr.begin(), addr.end(), id.begin());
  if (addr[23] == types::AccountClass_User && index == 0) {
    id[23] = 4;
    return id;
  }
  // A contract's token id holds index + 1 in byte 19, and its creator is
  // found again by clearing that byte: a contract whose byte 19 is not 0
  // would be taken for another account, so it makes no tokens.
  if (addr[23] == types::AccountClass_Contract && index <= 254 && addr[19] == 0) {
    // Index 0 gives 1 and index 254 gives 255. Index 255 would wrap to 0, the value in the
    // contract's own address, which the bound above prevents.
    id[19] = static_cast<uint8_t>(index + 1);
    id[23] = 5;
    return id;
  }
  return std::nullopt;
}

TokenMap getTokenBalance(iAssetLedger* l, const types::Address& addr, TokenCache* cache) {
  if (cache) {
    auto it = cache->find(addr);
    if (it != cache->end()) return it->second;
  }
  TokenMap out;
  if (l) {
    Error err = l->EnumAccountTokenBalances(addr, [&](const TokenID& id, const Currency& v) {
      out[id] = v;
      // False keeps the enumeration going.
      return false;
    });
    if (err) out.clear();  // a failed read counts as holding nothing
  }
  // Stored after a failed read as well, so the account then counts as holding nothing and is not
  // enumerated again while the entry stays.
  if (cache) (*cache)[addr] = out;
  return out;
}

std::unique_ptr<vmTransferState> makeVmTransferState(iAssetLedger* l, const types::Address& contract,
                                                    const types::Address& sender, const Currency& contractBalance,
                                                    const Currency& amountSent, const types::TokenValueABs& tokensSent,
                                                    TokenCache* tokenCache) {
  // The constructor is private, so make_unique cannot reach it; this function is a friend.
  std::unique_ptr<vmTransferState> s(new vmTransferState());
  s->l = l;
  s->contract = contract;
  s->tokenCache = tokenCache;
  s->balance[contract] = contractBalance;
  s->balance[sender] = amountSent;
  // The entry is made even when the map is empty. From then on getToken answers for the contract
  // from this map, and an id missing there is zero.
  s->tokenBalance[contract] = getTokenBalance(l, contract, tokenCache);
  if (!tokensSent.empty()) {
    TokenMap sent;
    // If an id is listed twice, the later amount replaces the earlier one.
    for (const types::TokenValueAB& t : tokensSent) sent[t.TokenID] = t.TokenValueA;
    s->tokenBalance[sender] = std::move(sent);
  }
  return s;
}

Currency vmTransferState::GetCoin(const types::Address& addr) { return entryOr0(balance, addr); }

Currency vmTransferState::getToken(const types::Address& addr, const TokenID& id, const Currency* minimum) {
  auto m = tokenBalance.find(addr);
  if (m != tokenBalance.end()) {
    auto it = m->second.find(id);
    return it == m->second.end() ? Currency{} : it->second;
  }
  Currency v;
  if (addr == contract) {
    TokenMap* cached = nullptr;
    if (tokenCache) {
      auto c = tokenCache->find(addr);
      if (c != tokenCache->end()) cached = &c->second;
    }
    auto hit = cached ? cached->find(id) : TokenMap::iterator{};
    if (cached && hit != cached->end()) {
      v = hit->second;
    } else if (l) {
      auto [read, err] = l->GetAccountTokenBalance(addr, id);
      if (!err) {
        v = read;
        if (tokenCache) (*tokenCache)[addr][id] = v;
      }
    }
  }
  // Gives the account a token map, empty if new, when it holds at least the minimum. With balance
  // 0, a minimum of 5 adds nothing, so a refused transfer does not put the account on the payout
  // list; a minimum of 0 adds the map.
  if (minimum && v.Cmp(*minimum) >= 0) tokenBalance[addr];
  return v;
}

// Without a minimum a plain query adds no token map, and so cannot make an account a payout
// target.
Currency vmTransferState::GetToken(const types::Address& addr, const TokenID& id) { return getToken(addr, id, nullptr); }

Error vmTransferState::TransferCoin(const types::Address& sender, const types::Address& recipient,
                                    const Currency& amount) {
  Currency from = GetCoin(sender);
  if (from.Cmp(amount) < 0) return Error::Text("amount is greater than balance");
  balance[sender] = from.Sub(amount);
  // The recipient is read after the sender's new balance is written. When both are the same
  // account with 100 and the amount is 30, this gives 70 + 30 = 100; an earlier read would give
  // 130.
  balance[recipient] = GetCoin(recipient).Add(amount);
  return {};
}

Error vmTransferState::TransferToken(const types::Address& sender, const types::Address& recipient, const TokenID& id,
                                     const Currency& amount) {
  Currency from = getToken(sender, id, &amount);
  if (from.Cmp(amount) < 0) return Error::Text("token amount is greater than balance");
  const Currency zero;
  // Called for its effect on the map, not for its result: a minimum of zero makes sure the
  // recipient has a token map.
  getToken(recipient, id, &zero);
  tokenBalance[sender][id] = from.Sub(amount);
  // Read again after the sender's write, so that a transfer to oneself leaves the balance as it
  // was: 9 - 4 = 5, then 5 + 4 = 9.
  Currency to = getToken(recipient, id, nullptr);
  tokenBalance[recipient][id] = to.Add(amount);
  return {};
}

void vmTransferState::EnumTokens(const types::Address& addr,
                                 const std::function<bool(const TokenID&, const Currency&)>& cb) {
  auto m = tokenBalance.find(addr);
  // The ledger is not asked: an account this execution has no token map for reports nothing. Zero
  // amounts in an existing map are reported.
  if (m == tokenBalance.end()) return;
  for (const auto& [id, v] : m->second)
    if (!cb(id, v)) return;
}

std::pair<TokenID, Error> vmTransferState::CreateToken(uint8_t tokenIndex, const Currency& tokenBalanceIn) {
  Currency coin = GetCoin(contract);
  std::optional<TokenID> id = tokenIDForIndex(contract, tokenIndex);
  if (!id) return {TokenID{}, util::cerrors::New(util::cerrors::E_InvalidTokenId)};
  // Catches a second creation within this execution, and the ledger check below catches tokens it
  // already holds. Both come before the first write, so a refused creation changes nothing.
  if (recCreateTokens && recCreateTokens->count(*id)) return {TokenID{}, Error::Text("token already created")};
  if (l && l->IsExistingToken(*id)) return {TokenID{}, Error::Text("token already exists")};
  if (!recCreateTokens) recCreateTokens.emplace();
  (*recCreateTokens)[*id] = vmCreateTokenInfo{tokenBalanceIn};
  balance[contract] = coin;
  const Currency zero;
  getToken(contract, *id, &zero);
  tokenBalance[contract][*id] = tokenBalanceIn;
  return {*id, Error{}};
}

void vmTransferState::UpdateTokenCache(const types::Address& addr) {
  if (!tokenCache) return;
  TokenMap& cached = (*tokenCache)[addr];
  auto m = tokenBalance.find(addr);
  if (m == tokenBalance.end()) return;
  // Zero amounts are copied too. If the contract spent all 9 of a token, the 0 must replace the
  // cached 9, or the next execution would start with 9 again.
  for (const auto& [id, v] : m->second) cached[id] = v;
}

types::TokenValues vmTransferState::getTokenBalances(const types::Address& addr) const {
  types::TokenValues out;
  auto m = tokenBalance.find(addr);
  if (m == tokenBalance.end()) return out;
  for (const auto& [id, v] : m->second)  // std::map: ascending bytes
    if (v.Sign() > 0) out.push_back(types::TokenValuePair{id, v});
  return out;
}

std::vector<TokenID> vmTransferState::getOrderedCreatedTokens() const {
  std::vector<TokenID> out;
  if (recCreateTokens)
    for (const auto& [id, _] : *recCreateTokens) out.push_back(id);
  return out;
}

// Gives the supply at creation, not what is left: with 10 created and 4 passed on this still says
// 10, while getTokenBalances says 6 for the contract.
types::TokenValues vmTransferState::getOrderedTokenCreationInfo() const {
  types::TokenValues out;
  // The ids come from recCreateTokens itself, so the lookup finds each of them, and with nothing
  // created the loop body does not run.
  for (const TokenID& id : getOrderedCreatedTokens())
    out.push_back(types::TokenValuePair{id, recCreateTokens->at(id).tokenBalance});
  return out;
}

std::vector<types::Address> vmTransferState::collectTransferList(const types::Address& excluded) const {
  std::set<types::Address> out;
  // An account that received 5 coin and passed on all 5 keeps an entry of 0 and is skipped here;
  // the token loop still lists it if it holds, say, 2 of a token.
  for (const auto& [a, v] : balance)
    if (v.Sign() > 0) out.insert(a);
  for (const auto& [a, tokens] : tokenBalance) {
    // An account without coin entry is listed for its token map; one whose
    // coin is used up is listed while it still holds tokens.
    if (!balance.count(a)) {
      // Amounts are not looked at here: having a token map and no coin entry is enough.
      out.insert(a);
      continue;
    }
    for (const auto& [id, v] : tokens)
      if (v.Sign() > 0) {
        out.insert(a);
        break;
      }
  }
  // Removed last, since either loop may have added them; erasing an address that is not in the set
  // does nothing.
  out.erase(contract);
  out.erase(excluded);
  return {out.begin(), out.end()};
}

std::vector<types::BuilderTransferInfo> vmTransferState::getOrderedTransferInfo(const types::Address& sender) const {
  std::vector<types::BuilderTransferInfo> out;
  for (const types::Address& a : collectTransferList(sender)) {
    types::BuilderTransferInfo t;
    t.Target = a;
    // Zero for an account listed only for its tokens.
    t.Amount = entryOr0(balance, a);
    t.Tokens = getTokenBalances(a);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace qc::vmengine::evmengine::exec
