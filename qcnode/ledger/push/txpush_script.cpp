// Script transfers (27, 28, 29) and synthetic-account kinds (30 to 35).
#include "ledger/corescript/corescript.h"
#include "ledger/push/txpush.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "types/tx/txopening.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::AF_on;
using account::AliveFlags;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;

namespace cerrors = qc::util::cerrors;

namespace {

// Both bounds are inclusive: a lock of 3 or of 30 rounds passes, while 2 and 31 are refused.
constexpr RoundNum txscriptMinTimeLock = 3;
constexpr RoundNum txscriptMaxTimeLock = 30;

// Used when the lead's script view has no argument list, so that the reference taken in the accept
// checker still has a vector to bind to.
const std::vector<types::BinData> txscriptNoArgs;

}  // namespace

Error TxPush::pushTxProvideScript(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxProvideScript>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  if (t->TimeLock < txscriptMinTimeLock) return Error::Text("too little time lock");
  if (t->TimeLock > txscriptMaxTimeLock) return Error::Text("too big time lock");
  // The provide script is checked against the number of arguments this transaction carries. The
  // accept script is checked against 0, because its arguments arrive later, in the accepting
  // transaction.
  Result<uint16_t> vp = corescript::CheckCoreScript(t->ScriptProvide, static_cast<int>(t->Args.size()));
  if (!vp.ok()) return vp.error();
  Result<uint16_t> va = corescript::CheckCoreScript(t->ScriptAccept, 0);
  if (!va.ok()) return va.error();
  // A version of 0 goes with any other: 1 with 1 and 1 with 0 pass, 1 with 2 is refused.
  if (*vp != 0 && *va != 0 && *vp != *va) return Error::Text("scriptProvide & scriptAccept version mismatch");
  txpushTokenArg tokens(&t->Tokens, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &t->Balance, tokens.get(), nullptr).second;
}

Error TxPush::pushTxAcceptScript(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxAcceptScript>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // Exactly one signature form may be present and SignTypeN says which: Signature alone when it is
  // set, VSignature alone when it is not. Both or neither is refused, before the lead is looked
  // up.
  const bool hasN = !(t->Signature == types::BlankNSign);
  const bool hasV = t->VSignature != types::BlankVSign;
  if (t->SignTypeN) {
    if (!hasN || hasV) return Error::Text("invalid signature");
  } else if (hasN || !hasV) {
    return Error::Text("invalid vsignature");
  }
  // pushActivateTxBlock calls this with the lead it found. The scripts see the round and height of
  // both transactions, the provider's arguments from the lead and the accepter's from this
  // transaction. A script that fails to run is logged and returns its own error; one that runs to
  // false gives the plain failure text.
  auto checker = [&](const TxPtr& lead, types::Currency&, types::TokenValues&) -> Error {
    if (!lead) return Error::Text("core-script failure");
    const types::CoreScriptView script = types::GetCoreScriptFromTx(lead.get());
    const std::vector<types::BinData>& provideArgs = script.args ? *script.args : txscriptNoArgs;
    Result<bool> ok = corescript::Run(script.scriptProvide, script.scriptAccept, lead->Round, tx->Round, lead->Height,
                                      tx->Height, provideArgs, t->Args);
    if (!ok.ok()) {
      util::clog::Printf(util::clog::CL_CoreScript, 5, false,
                         "N[%.4s]/A[%.2x] fail to run core-script : ROUND(%d), HEIGHT(%d) : %s\n", ledger.DebugGetNodeId(),
                         account->Addr(), tx->Round, tx->Height, ok.error().text());
      return ok.error();
    }
    if (!*ok) return Error::Text("core-script failure");
    return {};
  };
  txpushTokenArg tokens(&t->TokenBalances, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, tokens.get(), true, true, checker).second;
}

// Takes its lead from the timeout list instead of the receive list and passes no checker, so
// neither script is run on this path.
Error TxPush::pushTxAcceptScriptAfterTimeLock(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxAcceptScriptAfterTimeLock>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  txpushTokenArg tokens(&t->TokenBalances, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushActivateTxBlock(*this, RI_TIMEOUT, account, tx, &t->Balance, tokens.get(), true, true, nullptr).second;
}

Error TxPush::pushTxCreateSynthAccount(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxCreateSynthAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // The last byte of the address holds the account class, so a creation aimed at a user or a
  // contract address stops here, before the common lead path.
  if (t->Target[23] != types::AccountClass_Synthetic) return Error::Text("targetAddr is not in proper range");
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &t->Balance, nullptr, nullptr).second;
}

// Takes an address, unlike its neighbours, because the account may not exist before its opening;
// it is created here when the lookup finds none.
Error TxPush::pushTxActivateOpenSynthAccount(const Address& addr, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateOpenSynthAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // Must stay ahead of createAccount, so that an opening refused for its address does not leave a
  // new account behind.
  if (Error e = types::CheckOpeningAddress(addr, *tx)) return e;
  AccountPtr account = ledger.getAccount(addr).first;
  if (!account) account = accounts.createAccount(addr).first;
  if (!account) return cerrors::New(cerrors::E_InvalidAccount);
  // The account is alive from its opening in the very record that stores
  // the opening: a crash between two writes cannot leave an opened chain on
  // an account that is not alive.
  const AliveFlags flagsBefore = account->aliveFlags;
  auto [addToEnd, err] = pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, nullptr, true, false,
                                             [&account, &tx](const TxPtr&, Currency&, types::TokenValues&) -> Error {
                                               account->aliveFlags.SetAtPos(AF_on, tx->Round, false);
                                               return {};
                                             });
  // The checker may already have set the flag when a later step fails. The account object would
  // then look alive without an opening, so the earlier flags are put back.
  if (err) account->aliveFlags = flagsBefore;
  // Success without addToEnd also ends here: the flag is recorded and the account written just for
  // an opening newly placed at the chain's end.
  if (err || !addToEnd) return err;
  accounts.setAccountAliveFlagAtRound(account, AF_on, tx->Round);
  return accounts.writeAccount(account);
}

Error TxPush::pushTxPostDataSynthAccount(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxPostDataSynthAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  // Same class rule as for the creation: data can be posted to a synthetic address and to no other
  // class.
  if (t->Target[23] != types::AccountClass_Synthetic) return Error::Text("targetAddr is not in proper range");
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &t->Balance, nullptr, nullptr).second;
}

// The receiving side of a data post: no tokens and no extra check are passed, so the shared
// activation path decides alone.
Error TxPush::pushTxActivateDataSynthAccount(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateDataSynthAccount>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, nullptr, true, true, nullptr).second;
}

}  // namespace qc::ledger::push
