// Creation of the activations that carry a VM result: the contract's
// opening (45) and call activation (46), built by the VM engine manager for
// a result of a contract of this ledger, and the collection of a run's
// payout by a transfer target (47) and by the caller (48), built by the
// node's activation. Each builds only what its application takes: the
// result is checked against the coins and tokens that came in with the same
// balance rule, and the records name the result by its hash.
#include <algorithm>

#include "ledger/vmrecord/contract.h"
#include "ledger/vmrecord/vmbalance.h"
#include "ledger/txcreate/txcreate.h"
#include "ledger/token/token.h"
#include "ledger/push/txpush.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::txcreate {

using account::AccountPtr;
using account::LatestRound;
using store::AccountsStorage;
using types::TokenID;

namespace {

namespace txcrvmres_cerrors = ::qc::util::cerrors;

TxCreator::CreatedTx txcrvmresFail(Error e) {
  TxCreator::CreatedTx out;
  out.err = std::move(e);
  return out;
}

Error txcrvmresInvalidAccount(const Address& addr) {
  return txcrvmres_cerrors::Newf(txcrvmres_cerrors::E_InvalidAccount, "invalid account %.2x", addr);
}

// The checks shared by the opening and the call activation.
template <class Lead>
Error txcrvmresLeadAndResult(const Address& contract, const Address& sender, const TxPtr& refTx,
                             const types::VmTxState* vtx, const char* negativeText) {
  if (!refTx || !vtx) return txcrvmres_cerrors::New(txcrvmres_cerrors::E_NoTxToReceive);
  if (refTx->Round != vtx->RefTxRound) return txcrvmres_cerrors::New(txcrvmres_cerrors::E_InvalidVtx);
  if (!dynamic_cast<const Lead*>(refTx.get())) return txcrvmres_cerrors::New(txcrvmres_cerrors::E_WrongRefTxType);
  Result<types::RefTxInfo> ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return ref.error();
  if (types::Compare(vtx->RefLink, *ref) != 0) return txcrvmres_cerrors::New(txcrvmres_cerrors::E_InternalError);
  if (!token::VerifyTokenCreatorRelationship(contract, vtx->NewTokens, vtx->TokenIdTable))
    return txcrvmres_cerrors::New(txcrvmres_cerrors::E_InvalidTokenId);
  if (types::GetSentAmountFromLeadTx(refTx.get()).Sign() < 0) return Error::Text(negativeText);
  return {};
}

// The result reference: its height, its call and its hash.
Result<types::RefVtx> txcrvmresRefOf(const types::VmTxState& vtx) {
  Result<Digest> h = vtx.CalculateHash();
  if (!h.ok()) return h.error();
  types::RefVtx r;
  r.Height = vtx.Height;
  r.RefTxLink = vtx.RefLink;
  r.VtxLinkHash = *h;
  return r;
}

// Positive token amounts resolved through the result's table (an index
// outside it stands for the blank token id), ascending by id.
types::TokenValues txcrvmresResolve(const types::IndexedTokenValues& list, const std::vector<TokenID>& table) {
  types::TokenValues out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].TokenValue.Sign() <= 0) continue;
    out.push_back(types::TokenValuePair{list.GetTokenIdAt(static_cast<int>(i), table), list[i].TokenValue});
  }
  std::sort(out.begin(), out.end(),
            [](const types::TokenValuePair& a, const types::TokenValuePair& b) { return a.TokenID < b.TokenID; });
  return out;
}

// The checks of a collection by a user account (kinds 47 and 48).
Error txcrvmresCollector(TxCreator& l, const Address& addr, const Address& contractAddr, const types::VmTxState* vtx,
                         AccountPtr& account) {
  if (contractAddr[23] != types::AccountClass_Contract) return Error::Text("contractAddr is not in proper range");
  if (addr[23] != types::AccountClass_User) return Error::Text("addr is not a user address");
  auto [a, alive] = l.getAccount(addr);
  if (!alive || !a) return txcrvmresInvalidAccount(addr);
  if (!vtx) return txcrvmres_cerrors::New(txcrvmres_cerrors::E_NoTxToReceive);
  account = a;
  return {};
}

// The account's token balances with the received tokens added.
Result<token::TokenProofResult> txcrvmresAddTokens(TxCreator& l, const AccountPtr& account,
                                                  const types::TokenValues& received) {
  const Digest oldHash = account->getLatestTokenHash(l.getAccountsStorage());
  if (!l.holdTxChain) return txcrvmres_cerrors::New(txcrvmres_cerrors::E_NoAccount);
  Result<types::TokenValues> held = l.holdTxChain->GetLatestOrderedTokenList(account->Addr(), oldHash);
  if (!held.ok()) return held.error();
  return token::MakeTokenProofAfterAddition(*held, received, oldHash);
}

}  // namespace

std::pair<std::shared_ptr<types::TxActivateOpenContract>, Error> TxCreator::CreateTxActivateOpenContract(
    RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx,
    const std::shared_ptr<types::VmTxState>& vtx) {
  if (addr[23] != types::AccountClass_Contract) return {nullptr, Error::Text("addr is not in proper range")};
  if (accounts.getRawAccount(addr).second)
    return {nullptr, txcrvmres_cerrors::New(txcrvmres_cerrors::E_ExistingAccount)};
  if (Error e = txcrvmresLeadAndResult<types::TxCreateContract>(addr, sender, refTx, vtx.get(),
                                                                "received balance cannot be negative"))
    return {nullptr, e};
  const auto* lead = static_cast<const types::TxCreateContract*>(refTx.get());
  const Currency received = types::GetSentAmountFromLeadTx(lead);
  const types::TokenValues receivedTokens = types::GetSentTokenAmountsFromLeadTx(lead);
  Result<types::TokenValues> tokenBals = vmrecord::verifyVtxInOutBalances(Currency(), received, {}, receivedTokens, *vtx);
  if (!tokenBals.ok()) return {nullptr, tokenBals.error()};
  Result<token::TokenProofResult> hash =
      token::MakeTokenProofAfterChange(types::TokenValues{}, *tokenBals, types::BlankDigest);
  if (!hash.ok()) return {nullptr, hash.error()};
  const Currency* fuelLimit = types::GetContractFuelLimitFromTx(lead);
  if (fuelLimit->Cmp(vtx->RetFuel) < 0) return {nullptr, Error::Text("invalid fuelLeft amount")};

  auto tx = std::make_shared<types::TxActivateOpenContract>();
  tx->Type = types::TX_ACTIVATE_OPEN_CONTRACT;
  tx->Height = 0;
  tx->PrevLink = Digest{};
  tx->JumpDist = 0;
  tx->JumpLink.reset();
  tx->SetTimeStamp(round, 0);
  tx->VmResult = *vtx;
  tx->FuelLimit = *fuelLimit;
  tx->Amount = received;
  tx->TokenAmounts = receivedTokens;
  tx->TokenHash = hash->TokenHash;
  tx->Gathered = fuelLimit->Sub(vtx->RetFuel);
  tx->Addr = addr;
  tx->SysId = lead->SysId;
  tx->SysType = lead->SysType;
  tx->Code = lead->Code;
  return {tx, Error()};
}

TxCreator::CreatedTx TxCreator::CreateTxActivateCallContract(RoundNum round, const Address& contractAddr,
                                                       const Address& caller, const TxPtr& refTx,
                                                       const std::shared_ptr<types::VmTxState>& vtx) {
  if (contractAddr[23] != types::AccountClass_Contract)
    return txcrvmresFail(Error::Text("contractAddr is not in proper range"));
  const auto [found, alive] = getAccount(contractAddr);
  if (!alive || !found) return txcrvmresFail(txcrvmresInvalidAccount(contractAddr));
  const AccountPtr account = found;
  if (Error e = txcrvmresLeadAndResult<types::TxCallContract>(contractAddr, caller, refTx, vtx.get(),
                                                              "received balance must not be negative"))
    return txcrvmresFail(e);
  const auto* lead = static_cast<const types::TxCallContract*>(refTx.get());
  const Currency fuelLimit = lead->FuelLimit;
  if (fuelLimit.Cmp(vtx->RetFuel) < 0) return txcrvmresFail(Error::Text("invalid fuelLeft amount"));
  AccountsStorage& st = getAccountsStorage();
  const Currency gathered = getLatestGatheredFuelBalance(*account, st);
  const Currency received = types::GetSentAmountFromLeadTx(lead);
  const types::TokenValues receivedTokens = types::GetSentTokenAmountsFromLeadTx(lead);

  CreatedTx out = createAccountTx(
      account, types::TX_ACTIVATE_CALL_CONTRACT, round, Currency(), nullptr, 0,
      [&](const Currency& balance) -> Result<TxPtr> {
        const types::TokenValues oldTokens = account->getOrderedTokenList(LatestRound, st);
        const Digest oldHash = account->getLatestTokenHash(st);
        Result<types::TokenValues> tokenBals =
            vmrecord::verifyVtxInOutBalances(balance, received, oldTokens, receivedTokens, *vtx);
        if (!tokenBals.ok()) return tokenBals.error();
        Result<token::TokenProofResult> proof = token::MakeTokenProofAfterChange(oldTokens, *tokenBals, oldHash);
        if (!proof.ok()) return proof.error();
        auto tx = std::make_shared<types::TxActivateCallContract>();
        tx->Type = types::TX_ACTIVATE_CALL_CONTRACT;
        tx->VmResult = *vtx;
        tx->FuelLimit = fuelLimit;
        tx->Amount = received;
        tx->TokenAmounts = receivedTokens;
        tx->Func = lead->Func;
        tx->ArgData = lead->ArgData;
        tx->TokenProof = proof->Proof;
        tx->TokenHash = proof->TokenHash;
        tx->Gathered = gathered.Add(fuelLimit).Sub(vtx->RetFuel);
        return TxPtr(tx);
      });
  if (!out.err) setSyntheticTimeStamp(round, out.tx.get(), out.prevTx.get());
  out.prevTx.reset();
  if (out.err) out.tx.reset(), out.jumpLinkProof.reset();
  return out;
}

TxCreator::CreatedTx TxCreator::CreateTxActivateContractTransfer(RoundNum round, const Address& addr,
                                                           const Address& contractAddr,
                                                           const std::shared_ptr<types::VmTxState>& vtx,
                                                           const Address& nodeRepr) {
  AccountPtr account;
  if (Error e = txcrvmresCollector(*this, addr, contractAddr, vtx.get(), account)) return txcrvmresFail(e);
  if (!token::VerifyTokenCreatorRelationship(contractAddr, vtx->NewTokens, vtx->TokenIdTable))
    return txcrvmresFail(txcrvmres_cerrors::New(txcrvmres_cerrors::E_InvalidTokenId));
  const types::TokenValues received = txcrvmresResolve(vtx->GetReceivedTokenAmountsTo(addr), vtx->TokenIdTable);
  Result<token::TokenProofResult> tokens = txcrvmresAddTokens(*this, account, received);
  if (!tokens.ok()) return txcrvmresFail(tokens.error());
  Result<types::RefVtx> ref = txcrvmresRefOf(*vtx);
  if (!ref.ok()) return txcrvmresFail(ref.error());
  const Currency amount = vtx->GetReceivedAmountTo(addr);
  return createAccountVSignTx(account, types::TX_ACTIVATE_CONTRACT_TRANSFER, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateContractTransfer>();
                                tx->Type = types::TX_ACTIVATE_CONTRACT_TRANSFER;
                                tx->Contract = contractAddr;
                                tx->RefVmResult = *ref;
                                tx->Amount = amount;
                                tx->Balance = balance.Add(amount);
                                tx->TokenBalances = tokens->Tokens;
                                tx->TokenProof = tokens->Proof;
                                tx->TokenHash = tokens->TokenHash;
                                return TxPtr(tx);
                              });
}

TxCreator::CreatedTx TxCreator::CreateTxActivateContractResult(RoundNum round, const Address& addr,
                                                         const Address& contractAddr,
                                                         const std::shared_ptr<types::VmTxState>& vtx,
                                                         const Address& nodeRepr) {
  AccountPtr account;
  if (Error e = txcrvmresCollector(*this, addr, contractAddr, vtx.get(), account)) return txcrvmresFail(e);
  if (vtx->RefLink.RefAddr != addr)
    return txcrvmresFail(txcrvmres_cerrors::Newf(txcrvmres_cerrors::E_InvalidTx, "invalid ref addr %.2x", addr));
  if (!token::VerifyTokenCreatorRelationship(contractAddr, vtx->NewTokens, vtx->TokenIdTable))
    return txcrvmresFail(txcrvmres_cerrors::New(txcrvmres_cerrors::E_InvalidTokenId));
  std::optional<token::TokenProofResult> tokens;
  if (!vtx->RetTokens.empty()) {
    Result<token::TokenProofResult> r =
        txcrvmresAddTokens(*this, account, txcrvmresResolve(vtx->RetTokens, vtx->TokenIdTable));
    if (!r.ok()) return txcrvmresFail(r.error());
    tokens = std::move(*r);
  }
  Result<types::RefVtx> ref = txcrvmresRefOf(*vtx);
  if (!ref.ok()) return txcrvmresFail(ref.error());
  return createAccountVSignTx(account, types::TX_ACTIVATE_CONTRACT_RESULT, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateContractResult>();
                                tx->Type = types::TX_ACTIVATE_CONTRACT_RESULT;
                                tx->Contract = contractAddr;
                                tx->VmResult = vtx;
                                tx->RefVmResult = *ref;
                                tx->CallIndex = vtx->RefLink.RefIndex;
                                tx->Amount = vtx->RetAmount;
                                tx->Balance = balance.Add(vtx->RetAmount);
                                if (tokens) {
                                  tx->TokenBalances = tokens->Tokens;
                                  tx->TokenProof = tokens->Proof;
                                  tx->TokenHash = tokens->TokenHash;
                                }
                                return TxPtr(tx);
                              });
}

}  // namespace qc::ledger::txcreate
