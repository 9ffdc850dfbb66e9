// The activations that carry a VM result: a contract's opening (45) and
// call activation (46) on the contract's chain, and the collection of what a
// run pays out, by a transfer target (47) and by the caller (48).
//
// The result an activation takes is the one recorded, confirmed, in the
// account's receive list; the record must carry that very result (or name
// it by its hash), so that the balances, state hash and fuel the chain
// keeps are the ones the VM engines confirmed. A result's payout is taken
// once: a second collection of one entry is refused.
#include <map>
#include <optional>

#include "ledger/vmrecord/contract.h"
#include "ledger/vmrecord/vmbalance.h"
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/token/token.h"
#include "ledger/push/txpush.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "types/tx/txopening.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::AF_on;
using account::AliveFlags;
using account::LatestRound;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using store::AccountsStorage;
using types::TokenID;

namespace txvmres_cerrors = qc::util::cerrors;

namespace {

using txvmresTokenMap = std::map<TokenID, types::Currency>;





// The record carries (or names) the confirmed result it activates.
bool txvmresSameResult(const types::VmTxState& carried, const types::VmTxState& confirmed) {
  Result<Digest> a = carried.CalculateHash();
  Result<Digest> b = confirmed.CalculateHash();
  return a.ok() && b.ok() && *a == *b && carried.ExecIndex == confirmed.ExecIndex;
}
bool txvmresNamesResult(const types::RefVtx& ref, const types::VmTxState& confirmed) {
  Result<Digest> h = confirmed.CalculateHash();
  return h.ok() && ref.VtxLinkHash == *h && ref.Height == confirmed.Height &&
         types::Compare(ref.RefTxLink, confirmed.RefLink) == 0;
}

// The token hash a contract states after a run, against its balances then.
Error txvmresCheckContractTokens(const types::TokenValues& before, const types::TokenValues& after,
                                 const tokenBalanceArg* arg, const Digest& oldHash) {
  const Digest* hash = arg ? arg->hash : nullptr;
  types::MerkleProofMulti* proof = arg ? arg->proof : nullptr;
  if (after.empty()) {
    // No tokens left: the trie is empty. A stated hash must say so; none
    // stated keeps the old hash, which must then be the empty one.
    const Digest& stated = hash ? *hash : oldHash;
    if (stated != types::BlankDigest) return Error::Text("token hash mismatch");
    return {};
  }
  return token::VerifyTokensForContractTxBlock(before, after, hash, proof, oldHash);
}

// What a collecting account takes of a run: the return when it is the
// caller, else its first transfer; its tokens resolved and ascending by id.
Error txvmresShareOf(const types::VmTxState& vtx, const Address& addr, types::Currency& amount,
                     txvmresTokenMap& tokens) {
  amount = vtx.GetReceivedAmountTo(addr);
  if (amount.Sign() < 0) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
  return vmrecord::AddIndexedTokens(tokens, vtx.GetReceivedTokenAmountsTo(addr), vtx.TokenIdTable);
}

// The collection by a user account (kinds 47 and 48): books the share,
// which the record must state, on top of what the frame received (nothing:
// these kinds have no lead).
Error txvmresBookShare(const TxData& tx, const Currency& share, const txvmresTokenMap& shareTokens,
                       const types::TokenValueABs& stated, const std::optional<Digest>& statedHash,
                       const Digest& oldHash, Currency& recvAmount, types::TokenValues& recvTokens) {
  auto [statedAmount, has] = types::GetReceivedAmountFromFollowTx(&tx);
  if (!has || statedAmount.Cmp(share) != 0) return Error::Text("amount mismatch");
  txvmresTokenMap statedTokens;
  for (const types::TokenValueAB& t : stated) statedTokens[t.TokenID].Add_Set(t.TokenValueA);
  if (!vmrecord::SameTokens(statedTokens, shareTokens)) return Error::Text("token amount mismatch");
  // Without tokens the token proof is not checked: a stated hash must be
  // the one the account has.
  if (stated.empty() && statedHash && *statedHash != oldHash) return Error::Text("token hash mismatch");
  recvAmount.Add_Set(share);
  txvmresTokenMap all;
  vmrecord::AddTokens(all, recvTokens);
  for (const auto& [id, v] : shareTokens) all[id].Add_Set(v);
  recvTokens = vmrecord::PositiveTokens(all);
  return {};
}

}  // namespace

std::pair<bool, Error> pushActivateVtxBlock(TxPush& l, int riType, const AccountPtr& account, const TxPtr& tx,
                                            const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                            bool checkRefTx, bool checkAssign, bool checkAliveness,
                                            const ActivateVtxChecker& optionalChecker) {
  const Address addr = account->Addr();
  auto vtxCheck = [&](const TxPtr& lead, types::Currency& recvAmount, types::TokenValues& recvTokens) -> Error {
    // 1, 2. The confirmed result the transaction names.
    auto [contract, ref] = types::GetRefVtxInfoFromTx(tx.get(), &addr);
    if (!contract || !ref) return Error::Text("invalid refVtx");
    TxRecvInfoPtr entry = l.recvInfos.getTxRecvInfoOfVtx(riType, addr, *ref);
    if (!entry || !entry->VtxiLead || !entry->VtxiLead->Vtx || entry->VtxiLead->ConfirmedRound == 0 ||
        tx->Round < entry->VtxiLead->ConfirmedRound) {
      return Error::Text("cannot activate (vtx)");
    }
    // Without a lead nothing else stops a second collection of the entry.
    if (!checkRefTx && entry->TxiFollow) return Error::Text("already activated");
    const types::VmTxState& vtx = *entry->VtxiLead->Vtx;
    // 3. The result answers this lead.
    if (lead && lead->Round != vtx.RefTxRound) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    // 4. Nothing negative goes back.
    if (vtx.RetFuel.Sign() < 0) return Error::Text("invalid RetFuel amount");
    if (vtx.RetAmount.Sign() < 0) return Error::Text("invalid RetAmount amount");
    // 5. Only tokens of the contract are created.
    if (!token::VerifyTokenCreatorRelationship(*contract, vtx.NewTokens, vtx.TokenIdTable))
      return txvmres_cerrors::New(txvmres_cerrors::E_InvalidTokenId);
    // 6. A contract keeps its balances.
    types::TokenValues contractTokens;
    if (account->Class() == types::AccountClass_Contract) {
      AccountsStorage& st = l.getAccountsStorage();
      const types::Currency org = account->getLatestBalance(st);
      const types::TokenValues orgTokens = account->getOrderedTokenList(LatestRound, st);
      Result<types::TokenValues> after = vmrecord::verifyVtxInOutBalances(org, recvAmount, orgTokens, recvTokens, vtx);
      if (!after.ok()) return after.error();
      contractTokens = std::move(*after);
      if (checkAliveness) {
        if (Error e = txvmresCheckContractTokens(orgTokens, contractTokens, pTokenBals, account->getLatestTokenHash(st)))
          return e;
      }
    }
    // 7. The kind's own check.
    if (optionalChecker) return optionalChecker(lead, vtx, contractTokens, recvAmount, recvTokens);
    return {};
  };
  return subPushActivateTxBlock(l, riType, account, tx, pBalance, pTokenBals, checkRefTx, checkAssign,
                                checkAliveness, vtxCheck);
}

Error TxPush::pushTxActivateOpenContract(const Address& addr, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateOpenContract>(tx);
  if (!t) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidTx);
  if (Error e = types::CheckOpeningAddress(addr, *tx)) return e;
  AccountPtr account = ledger.getAccount(addr).first;
  if (!account) account = accounts.createAccount(addr).first;
  if (!account) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidAccount);
  tokenBalanceArg tokens{nullptr, &t->TokenHash, nullptr};
  // The contract is alive from its opening in the very record that stores
  // the opening: a crash between two writes cannot leave an opened chain on
  // an account that is not alive.
  const AliveFlags flagsBefore = account->aliveFlags;
  auto check = [t, &account, &tx](const TxPtr& lead, const types::VmTxState& vtx,
                                  const types::TokenValues& contractTokens, Currency&, types::TokenValues&) -> Error {
    if (!txvmresSameResult(t->VmResult, vtx)) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    const auto* c = dynamic_cast<const types::TxCreateContract*>(lead.get());
    if (!c) return Error::Text("invalid refTx");
    if (!(c->SysType == t->SysType)) return Error::Text("invalid sysType");
    if (c->SysId != t->SysId) return Error::Text("invalid sysId");
    // The contract runs the code its creator deployed.
    if (!(c->Code == t->Code)) return Error::Text("invalid code");
    if (c->FuelLimit.Cmp(t->FuelLimit) != 0) return Error::Text("wrong fuel limit");
    if (c->FuelLimit.Cmp(vtx.RetFuel) < 0) return Error::Text("invalid RetFuel amount");
    if (t->Gathered.Cmp(c->FuelLimit.Sub(vtx.RetFuel)) != 0) return Error::Text("invalid gathered fuel balance");
    // The token hash is that of the balances the run left, whatever the
    // constructor sent on (the balance rule above has checked them).
    Result<token::TokenProofResult> made =
        token::MakeTokenProofAfterChange(types::TokenValues{}, contractTokens, types::BlankDigest);
    if (!made.ok()) return made.error();
    if (made->TokenHash != t->TokenHash) return Error::Text("token hash mismatch");
    account->aliveFlags.SetAtPos(AF_on, tx->Round, false);
    return {};
  };
  auto [addToEnd, err] = pushActivateVtxBlock(*this, RI_RECEIVE, account, tx, &t->VmResult.Balance, &tokens, true,
                                              false, false, check);
  if (err) account->aliveFlags = flagsBefore;
  if (err || !addToEnd) return err;
  accounts.setAccountAliveFlagAtRound(account, AF_on, tx->Round);
  return accounts.writeAccount(account);
}

Error TxPush::pushTxActivateCallContract(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateCallContract>(tx);
  if (!t) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidTx);
  if (account->Class() != types::AccountClass_Contract) return Error::Text("addr is not in proper range");
  AccountsStorage& st = getAccountsStorage();
  const Currency gathered = getLatestGatheredFuelBalance(*account, st);
  txpushTokenArg tokens(nullptr, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  auto check = [t, &gathered](const TxPtr& lead, const types::VmTxState& vtx, const types::TokenValues&, Currency&,
                              types::TokenValues&) -> Error {
    if (!txvmresSameResult(t->VmResult, vtx)) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    const auto* c = dynamic_cast<const types::TxCallContract*>(lead.get());
    if (!c) return Error::Text("invalid refTx");
    if (c->FuelLimit.Cmp(t->FuelLimit) != 0) return Error::Text("wrong fuel limit");
    if (c->FuelLimit.Cmp(vtx.RetFuel) < 0) return Error::Text("invalid RetFuel amount");
    if (t->Gathered.Cmp(gathered.Add(c->FuelLimit).Sub(vtx.RetFuel)) != 0)
      return Error::Text("invalid gathered fuel balance");
    return {};
  };
  auto [addToEnd, err] = pushActivateVtxBlock(*this, RI_RECEIVE, account, tx, &t->VmResult.Balance, tokens.get(),
                                              true, false, true, check);
  if (err || !addToEnd) return err;
  // The contract is listed under its engine once its opening is validated.
  if (Result<ContractCode> code = getContractCode(*account, LatestRound, st); code.ok()) {
    if (Result<std::vector<Address>> listed = storage.contractAddressStorage.Read(code->SysId); listed.ok()) {
      bool found = false;
      for (const Address& a : *listed) found = found || a == account->Addr();
      util::assert::Should(found, "contract %.2x is not listed under its engine", account->Addr());
    }
  }
  return {};
}

Error TxPush::pushTxActivateContractTransfer(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateContractTransfer>(tx);
  if (!t) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidTx);
  // A run pays user accounts; a contract takes its coins by its own kinds.
  if (account->Class() != types::AccountClass_User) return Error::Text("addr is not a user address");
  const Address addr = account->Addr();
  txpushTokenArg tokens(&t->TokenBalances, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  AccountsStorage& st = getAccountsStorage();
  auto check = [t, tx, addr, &account, &st](const TxPtr&, const types::VmTxState& vtx, const types::TokenValues&,
                             Currency& recvAmount, types::TokenValues& recvTokens) -> Error {
    if (!txvmresNamesResult(t->RefVmResult, vtx)) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    Currency share;
    txvmresTokenMap shareTokens;
    if (Error e = txvmresShareOf(vtx, addr, share, shareTokens)) return e;
    return txvmresBookShare(*tx, share, shareTokens, t->TokenBalances, t->TokenHash,
                            account->getLatestTokenHash(st), recvAmount, recvTokens);
  };
  return pushActivateVtxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, tokens.get(), false, true, true, check)
      .second;
}

Error TxPush::pushTxActivateContractResult(const AccountPtr& account, const TxPtr& txIn) {
  const auto* in = txpushBody<types::TxActivateContractResult>(txIn);
  if (!in) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidTx);
  TxPtr tx = txIn;
  const Address addr = account->Addr();
  // Only a node that holds the account keeps the result itself; the record
  // names it by its hash either way (its hash form does not carry it).
  if (in->VmResult && !(holdTxChain && holdTxChain->Holds(addr))) {
    auto stripped = std::static_pointer_cast<types::TxActivateContractResult>(txIn->Clone());
    stripped->VmResult.reset();
    stripped->ClearHashCache();
    tx = stripped;
  }
  const auto* t = txpushBody<types::TxActivateContractResult>(tx);
  if (account->Class() != types::AccountClass_User) return Error::Text("addr is not a user address");
  txpushTokenArg tokens(&t->TokenBalances, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  AccountsStorage& st = getAccountsStorage();
  auto check = [t, tx, addr, &account, &st](const TxPtr&, const types::VmTxState& vtx, const types::TokenValues&,
                             Currency& recvAmount, types::TokenValues& recvTokens) -> Error {
    if (!txvmresNamesResult(t->RefVmResult, vtx)) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    if (t->VmResult && !txvmresSameResult(*t->VmResult, vtx))
      return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    // The return belongs to the caller alone.
    if (vtx.RefLink.RefAddr != addr)
      return txvmres_cerrors::Newf(txvmres_cerrors::E_InvalidTx, "invalid ref addr %.2x", addr);
    if (t->CallIndex != vtx.RefLink.RefIndex) return txvmres_cerrors::New(txvmres_cerrors::E_InvalidVtx);
    txvmresTokenMap shareTokens;
    if (Error e = vmrecord::AddIndexedTokens(shareTokens, vtx.RetTokens, vtx.TokenIdTable)) return e;
    return txvmresBookShare(*tx, vtx.RetAmount, shareTokens, t->TokenBalances, t->TokenHash,
                            account->getLatestTokenHash(st), recvAmount, recvTokens);
  };
  return pushActivateVtxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, tokens.get(), false, true, true, check)
      .second;
}

}  // namespace qc::ledger::push
