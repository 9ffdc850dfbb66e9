// Creation of the core-script kinds (provide, accept, accept after the time
// lock) and of the synthetic-account kinds (create, open, post data, data
// activation).
#include "ledger/txcreate/txcreate.h"
#include "ledger/txcreate/txcommon.h"
#include "ledger/world/worldshardinfo.h"
#include "types/tx/txbody.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::txcreate {

using world::CalculateHomeShard;

namespace {

namespace txscript_cerrors = ::qc::util::cerrors;

TxCreator::CreatedTx txscriptFail(Error e) {
  TxCreator::CreatedTx out;
  out.err = std::move(e);
  return out;
}

// The messages of these kinds name the address by reference: "&" and its
// first two bytes in hexadecimal.
std::string txscriptAddrRef(const Address& addr) { return "&" + util::strfmt::Sprintf("%.2x", addr); }

Error txscriptInvalidAccount(const Address& addr) {
  return Error::Coded(txscript_cerrors::E_InvalidAccount, "invalid account " + txscriptAddrRef(addr));
}

// Fills the fields that the accept kinds share.
template <class R>
void txscriptFillAccept(R& tx, const types::RefTxInfo& ref, const Currency& sent, const Currency& balance,
                        const token::TokenProofResult& received) {
  tx.RefLink = ref;
  tx.Amount = sent;
  tx.Balance = balance.Add(sent);
  txSetTokenGroup(tx, &R::TokenBalances, received);
}

}  // namespace

TxCreator::CreatedTx TxCreator::CreateTxProvideScript(RoundNum round, const Address& addr, const Address& target1,
                                                const Address& target2, RoundNum timeLock,
                                                const std::vector<types::BinData>& args,
                                                const types::Bytes& scriptProvide, const types::Bytes& scriptAccept,
                                                const Currency& amount, const types::TokenValues& tokenAmounts,
                                                const types::FlexSignature* signature, TxHeight signedHeight) {
  if (amount.Sign() < 0) return txscriptFail(txscript_cerrors::New(txscript_cerrors::E_NegativeAmount));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txscriptFail(txscript_cerrors::New(txscript_cerrors::E_InvalidAccount));
  if (timeLock < 3) return txscriptFail(Error::Text("too little time lock"));
  if (timeLock > 30) return txscriptFail(Error::Text("too big time lock"));
  const Currency baseFee = GetPrevBaseFee(round);
  return createAccountSignTxWithToken(
      account, types::TX_PROVIDE_SCRIPT, round, amount, tokenAmounts, signature, signedHeight,
      [&](const Currency& balance, const types::TokenValueABs& tokens, const std::optional<Digest>& tokenHash,
          const std::shared_ptr<types::MerkleProofMulti>& tokenProof) -> Result<TxPtr> {
        auto tx = std::make_shared<types::TxProvideScript>();
        tx->Type = types::TX_PROVIDE_SCRIPT;
        tx->Target = target1;
        tx->TargetAfterTimeLock = target2;
        tx->Amount = amount;
        tx->Tokens = tokens;
        tx->TokenHash = tokenHash;
        tx->TokenProof = tokenProof;
        tx->TimeLock = timeLock;
        tx->Args = args;
        tx->ScriptProvide = scriptProvide;
        tx->ScriptAccept = scriptAccept;
        tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, baseFee, *tx);
        return TxPtr(tx);
      });
}

TxCreator::CreatedTx TxCreator::createAcceptScript(RoundNum round, const Address& addr, const Address& provider,
                                             const TxPtr& refTx, const std::vector<types::BinData>* args,
                                             bool ownerSigned, const types::FlexSignature* signature,
                                             TxHeight signedHeight, const Address* nodeRepr) {
  const bool afterTimeLock = args == nullptr;
  if (!refTx) return txscriptFail(txscript_cerrors::New(txscript_cerrors::E_NoTxToReceive));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txscriptFail(txscriptInvalidAccount(addr));
  const bool isProvide = ownerSigned ? refTx->Type == types::TX_PROVIDE_SCRIPT
                                     : dynamic_cast<const types::TxProvideScript*>(refTx.get()) != nullptr;
  if (!isProvide) return txscriptFail(txscript_cerrors::New(txscript_cerrors::E_WrongRefTxType));
  if (afterTimeLock) {
    const RoundNum revokeRound = types::GetRevocableInfoFromTx(refTx.get()).from;
    if (revokeRound == 0) return txscriptFail(Error::Text("invalid tx to revoke"));
    if (round < revokeRound) return txscriptFail(Error::Text("refTx is not expired yet"));
  }
  auto received = txReceivedTokens(getAccountsStorage(), holdTxChain, account, refTx);
  if (!received.ok()) return txscriptFail(received.error());
  auto ref = types::MakeRefTxInfo(provider, *refTx);
  if (!ref.ok()) return txscriptFail(ref.error());
  const Currency sent = types::GetSentAmountFromLeadTx(refTx.get());
  if (afterTimeLock) {
    return createAccountVSignTx(account, types::TX_ACCEPT_SCRIPT_AFTER_TIMELOCK, round, *nodeRepr,
                                [&](const Currency& balance) -> Result<TxPtr> {
                                  auto tx = std::make_shared<types::TxAcceptScriptAfterTimeLock>();
                                  tx->Type = types::TX_ACCEPT_SCRIPT_AFTER_TIMELOCK;
                                  txscriptFillAccept(*tx, *ref, sent, balance, *received);
                                  return TxPtr(tx);
                                });
  }
  MakeTxFn body = [&](const Currency& balance) -> Result<TxPtr> {
    auto tx = std::make_shared<types::TxAcceptScript>();
    tx->Type = types::TX_ACCEPT_SCRIPT;
    tx->SignTypeN = ownerSigned;
    txscriptFillAccept(*tx, *ref, sent, balance, *received);
    tx->Args = *args;
    return TxPtr(tx);
  };
  if (ownerSigned)
    return createAccountSignTx(account, types::TX_ACCEPT_SCRIPT, round, Currency(), signature, signedHeight, body);
  return createAccountVSignTx(account, types::TX_ACCEPT_SCRIPT, round, *nodeRepr, body);
}

TxCreator::CreatedTx TxCreator::CreateTxAcceptScript(RoundNum round, const Address& addr, const Address& provider,
                                               const TxPtr& refTx, const std::vector<types::BinData>& args,
                                               const types::FlexSignature* signature, TxHeight signedHeight) {
  return createAcceptScript(round, addr, provider, refTx, &args, true, signature, signedHeight, nullptr);
}

TxCreator::CreatedTx TxCreator::CreateTxAcceptScriptVSign(RoundNum round, const Address& addr, const Address& provider,
                                                    const TxPtr& refTx, const std::vector<types::BinData>& args,
                                                    const Address& nodeRepr) {
  return createAcceptScript(round, addr, provider, refTx, &args, false, nullptr, 0, &nodeRepr);
}

TxCreator::CreatedTx TxCreator::CreateTxAcceptScriptAfterTimeLock(RoundNum round, const Address& addr,
                                                            const Address& provider, const TxPtr& refTx,
                                                            const Address& nodeRepr) {
  return createAcceptScript(round, addr, provider, refTx, nullptr, false, nullptr, 0, &nodeRepr);
}

// ---------------------------------------------------------------------------
// Synthetic accounts

TxCreator::CreatedTx TxCreator::CreateTxCreateSynthAccount(RoundNum round, const Address& addr, const Address& synthAddr,
                                                     const Currency& amount, bool useFee,
                                                     const types::FlexSignature* signature, TxHeight signedHeight) {
  if (synthAddr[23] != types::AccountClass_Synthetic)
    return txscriptFail(Error::Text("synthAddr is not in proper range"));
  if (CalculateHomeShard(synthAddr, GetTotalShardCount()) != shard)
    return txscriptFail(Error::Text("synthAddr is not in proper range"));
  if (!IsUsableHomeAddress(synthAddr)) return txscriptFail(Error::Text("receiver is not a usable address"));
  if (getAccount(synthAddr).second)
    return txscriptFail(Error::Text("synthAccount already exists " + txscriptAddrRef(synthAddr)));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txscriptFail(txscriptInvalidAccount(addr));
  const types::TxType kind = useFee ? types::TX_CREATE_SA_FEE : types::TX_CREATE_SA;
  return createAccountSignTx(account, kind, round, amount, signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxCreateSynthAccount>();
                               tx->Type = kind;
                               tx->Target = synthAddr;
                               tx->Amount = amount;
                               tx->Balance = balance;
                               return TxPtr(tx);
                             });
}

std::pair<std::shared_ptr<types::TxActivateOpenSynthAccount>, Error> TxCreator::CreateTxActivateOpenSynthAccount(
    RoundNum round, const Address& addr, const Address& sender, const TxPtr& refTx) {
  if (addr[23] != types::AccountClass_Synthetic) return {nullptr, Error::Text("addr is not in proper range")};
  if (accounts.getRawAccount(addr).second) return {nullptr, txscript_cerrors::New(txscript_cerrors::E_ExistingAccount)};
  if (!refTx) return {nullptr, txscript_cerrors::New(txscript_cerrors::E_NoTxToReceive)};
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return {nullptr, ref.error()};
  const Currency sent = types::GetSentAmountFromLeadTx(refTx.get());
  auto tx = std::make_shared<types::TxActivateOpenSynthAccount>();
  tx->Type = types::TX_ACTIVATE_OPEN_SA;
  tx->Height = 0;
  tx->PrevLink = Digest{};
  tx->JumpDist = 0;
  tx->JumpLink.reset();
  tx->SetTimeStamp(round, 0);
  tx->RefLink = *ref;
  tx->Amount = sent;
  tx->Balance = sent;
  tx->Addr = addr;
  return {tx, Error()};
}

TxCreator::CreatedTx TxCreator::CreateTxPostDataSynthAccount(RoundNum round, const Address& addr, const Address& synthAddr,
                                                       TxHeight label, const types::Bytes& data,
                                                       const Currency& amount, bool useFee,
                                                       const types::FlexSignature* signature, TxHeight signedHeight) {
  if (synthAddr[23] != types::AccountClass_Synthetic)
    return txscriptFail(Error::Text("synthAddr is not in proper range"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txscriptFail(txscript_cerrors::New(txscript_cerrors::E_InvalidAccount));
  const types::TxType kind = useFee ? types::TX_POST_DATA_SA_FEE : types::TX_POST_DATA_SA;
  const Currency baseFee = GetPrevBaseFee(round);
  return createAccountSignTx(account, kind, round, amount, signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxPostDataSynthAccount>();
                               tx->Type = kind;
                               tx->Target = synthAddr;
                               tx->Amount = amount;
                               tx->Label = label;
                               tx->Data = data;
                               tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, baseFee, *tx);
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxActivateDataSynthAccount(RoundNum round, const Address& addr, const Address& sender,
                                                           const TxPtr& refTx) {
  if (addr[23] != types::AccountClass_Synthetic) return txscriptFail(Error::Text("addr is not in proper range"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txscriptFail(txscriptInvalidAccount(addr));
  const auto* post = dynamic_cast<const types::TxPostDataSynthAccount*>(refTx.get());
  if (!post) return txscriptFail(txscript_cerrors::New(txscript_cerrors::E_WrongRefTxType));
  const Currency sent = types::GetSentAmountFromLeadTx(refTx.get());
  const TxHeight latestStored = account->getStoredDataHeight(round + 1, getAccountsStorage()).first;
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return txscriptFail(ref.error());
  CreatedTx out = createAccountTx(account, types::TX_ACTIVATE_DATA_SA, round, Currency(), nullptr, 0,
                                  [&](const Currency& balance) -> Result<TxPtr> {
                                    auto tx = std::make_shared<types::TxActivateDataSynthAccount>();
                                    tx->Type = types::TX_ACTIVATE_DATA_SA;
                                    tx->RefLink = *ref;
                                    tx->Amount = sent;
                                    tx->Balance = balance.Add(sent);
                                    tx->Label = post->Label;
                                    tx->Data = post->Data;
                                    tx->PrevStoredData = latestStored;
                                    return TxPtr(tx);
                                  });
  if (!out.err) setSyntheticTimeStamp(round, out.tx.get(), out.prevTx.get());
  out.prevTx.reset();
  if (out.err) out.tx.reset(), out.jumpLinkProof.reset();
  return out;
}

}  // namespace qc::ledger::txcreate
