// The balance rule of a VM result (vmbalance.h).
#include "ledger/vmrecord/vmbalance.h"

#include "util/cerrors/cerrors.h"

namespace qc::ledger::vmrecord {

using types::Currency;
using types::TokenID;

namespace vmbCerr = qc::util::cerrors;

void AddTokens(VmTokenMap& m, const types::TokenValues& t) {
  for (const types::TokenValuePair& p : t) m[p.TokenID].Add_Set(p.TokenValue);
}

bool SameTokens(const VmTokenMap& a, const VmTokenMap& b) {
  auto covered = [](const VmTokenMap& x, const VmTokenMap& y) {
    for (const auto& [id, v] : x) {
      if (v.Sign() == 0) continue;
      auto it = y.find(id);
      if (it == y.end() || it->second.Cmp(v) != 0) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

types::TokenValues PositiveTokens(const VmTokenMap& m) {
  types::TokenValues out;
  for (const auto& [id, v] : m)
    if (v.Sign() > 0) out.push_back(types::TokenValuePair{id, v});
  return out;
}

Error AddIndexedTokens(VmTokenMap& m, const types::IndexedTokenValues& t, const std::vector<TokenID>& table) {
  for (const types::IndexValuePair& p : t) {
    if (p.Index >= table.size()) return Error::Text("invalid token index");
    if (p.TokenValue.Sign() < 0) return vmbCerr::New(vmbCerr::E_InvalidVtx);
    m[table[p.Index]].Add_Set(p.TokenValue);
  }
  return {};
}

Result<types::TokenValues> verifyVtxInOutBalances(const types::Currency& orgBalance, const types::Currency& recvAmount,
                                                  const types::TokenValues& orgTokenBalances,
                                                  const types::TokenValues& recvTokenAmounts,
                                                  const types::VmTxState& refVtx) {
  const types::VmTxState& v = refVtx;
  const std::vector<TokenID>& table = v.TokenIdTable;
  // No amount of a result is negative: a negative transfer would let the
  // contract keep more than it holds.
  if (v.Balance.Sign() < 0 || v.RetAmount.Sign() < 0 || v.RetFuel.Sign() < 0)
    return vmbCerr::New(vmbCerr::E_InvalidVtx);
  for (const types::TransferInfo& t : v.Transfers)
    if (t.Amount.Sign() < 0) return vmbCerr::New(vmbCerr::E_InvalidVtx);

  VmTokenMap before;
  AddTokens(before, orgTokenBalances);
  VmTokenMap after;
  if (Error e = AddIndexedTokens(after, v.TokenBalances, table)) return e;

  // 1. A run that wrote the contract's state without reading it states the
  // contract's own change: the return without a lead, else the first
  // transfer to the blank address.
  if (v.AccessType == types::AccessType_Write) {
    types::Currency shareAmount;
    const types::IndexedTokenValues* shareTokens = nullptr;
    if (v.RefLink.RefAddr.IsBlank()) {
      shareAmount = v.RetAmount;
      shareTokens = &v.RetTokens;
    } else {
      for (const types::TransferInfo& t : v.Transfers) {
        if (!t.Target.IsBlank()) continue;
        shareAmount = t.Amount;
        shareTokens = &t.Tokens;
        break;
      }
    }
    if (v.Balance.Cmp(orgBalance.Add(shareAmount)) != 0) return Error::Text("invalid vtx coin amount");
    VmTokenMap expect = before;
    if (shareTokens) {
      if (Error e = AddIndexedTokens(expect, *shareTokens, table)) return e;
    }
    if (!SameTokens(after, expect)) return Error::Text("invalid vtx token amount");
  }

  // 2. Coins: what was there and came in is what stays and goes out.
  if (orgBalance.Add(recvAmount).Cmp(v.CalculateTotalBalance()) != 0)
    return Error::Text("vtx coin balance is not preserved");

  // 3. Tokens likewise, the created ones added on the way in.
  VmTokenMap in = before;
  AddTokens(in, recvTokenAmounts);
  if (Error e = AddIndexedTokens(in, v.NewTokens, table)) return e;
  VmTokenMap out = after;
  for (const types::TransferInfo& t : v.Transfers) {
    if (v.AccessType == types::AccessType_Write && t.Target.IsBlank()) continue;
    if (Error e = AddIndexedTokens(out, t.Tokens, table)) return e;
  }
  if (Error e = AddIndexedTokens(out, v.RetTokens, table)) return e;
  if (!SameTokens(in, out)) return Error::Text("vtx token balance is not preserved");

  // A token the contract held stays listed, zero when it all went out:
  // otherwise its older balance would be read back as still held.
  for (const types::TokenValuePair& p : orgTokenBalances)
    if (p.TokenValue.Sign() > 0 && after.find(p.TokenID) == after.end())
      return Error::Text("vtx token balance missing");

  // 4. The contract's tokens after the run.
  return PositiveTokens(after);
}

}  // namespace qc::ledger::vmrecord
