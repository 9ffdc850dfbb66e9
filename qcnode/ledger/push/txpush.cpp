// The application frame: the dispatch of a transaction by kind and the lead
// path that every sending kind ends in.
//
// Kinds that open an account (0, 1, 32, 39, 45) are applied with the
// address; every other kind passes verifyTxBlock first (position, link,
// round and signature) and its operation gets the verified account. Kinds
// with a recipient field refuse a recipient that is not a user address
// before any check of their own.
#include "ledger/push/txpush.h"

#include "ledger/token/token.h"
#include "types/core/constants.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfee.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::Grant;
using account::GrantCostOfKind;
using store::AccountsStorage;

namespace cerrors = qc::util::cerrors;

namespace {

// The address field whose class must be user, for the kinds that have one.
const Address* txpushRecipientOf(const TxData& tx) {
  // A null answer means that no class check is made in pushTxBlock, either because the kind is not
  // listed or because the record's type does not fit its kind number.
  switch (tx.Type) {
    case types::TX_BECOME_GUEST:
      if (auto* t = dynamic_cast<const types::TxBecomeGuest*>(&tx)) return &t->TargetHost;
      return nullptr;
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE:
      if (auto* t = dynamic_cast<const types::TxTransferCoin*>(&tx)) return &t->Target;
      return nullptr;
    case types::TX_TRANSFER_COIN_EXPRESS:
      if (auto* t = dynamic_cast<const types::TxTransferCoinExpress*>(&tx)) return &t->Target;
      return nullptr;
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE:
      if (auto* t = dynamic_cast<const types::TxTransferToken*>(&tx)) return &t->Target;
      return nullptr;
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE:
      if (auto* t = dynamic_cast<const types::TxTransferAssetObject*>(&tx)) return &t->Target;
      return nullptr;
    case types::TX_CONTRACT_TRANSFER_REWARD:
      if (auto* t = dynamic_cast<const types::TxContractTransferReward*>(&tx)) return &t->Target;
      return nullptr;
    default:
      return nullptr;
  }
}


}  // namespace

// Same transaction at its height: equal signed hashes, bodies included.
bool txpushSameTx(const TxData& a, const TxData& b) {
  // A hash that cannot be calculated counts as different, so two records that both fail to hash
  // are not taken for the same transaction.
  Result<Digest> ha = types::calculateTxHash(a, true);
  Result<Digest> hb = types::calculateTxHash(b, true);
  return ha.ok() && hb.ok() && *ha == *hb;
}

Result<types::Currency> txpushFeeOf(TxPush& l, const TxData& tx) {
  // The base fee is looked up by the transaction's own round, so the same record is priced the
  // same way whenever it is applied. The flat lookup comes first because it also tells whether the
  // kind is priced by size, and in that case its fee is replaced below.
  const types::Currency baseFee = l.ledger.GetPrevBaseFee(tx.Round);
  auto [fee, sizeBased] = types::CalculateFlatFeeFor(tx.Type, baseFee);
  if (sizeBased) {
    auto [sfee, has] = types::CalculateSizeBasedFeeFor(tx, baseFee);
    if (!has) return cerrors::New(cerrors::E_InvalidTxType);
    fee = sfee;
  }
  return fee;
}

// Opening kinds return from the first switch; the rest go through verification, the recipient
// check and the second switch. On success the answer is read back from the chain, so a repeat of a
// stored transaction yields the stored object and not the one passed in.
std::pair<TxPtr, Error> TxPush::pushTxBlock(const Address& addr, const TxPtr& tx) {
  if (!tx) return {tx, cerrors::New(cerrors::E_InvalidTx)};
  const types::TxType kind = tx->Type;
  // The transaction that stands at the height afterwards.
  auto standing = [&](const Address& a) -> TxPtr {
    // The raw record is used so that the read does not depend on the account being alive. A
    // missing account, a negative height or a height that is not held falls back to the
    // transaction passed in.
    AccountPtr acc = rawAccount(a);
    if (!acc || tx->Height < 0 || !acc->heightChunks.HasPos(tx->Height)) return tx;
    TxPtr t = acc->txAtHeight(tx->Height, getAccountsStorage());
    return t ? t : tx;
  };

  switch (kind) {
    case types::TX_GENESIS_ACCOUNT: {
      Error e = pushTxGenesisAccount(addr, tx);
      if (e) {
        util::clog::Printf(util::clog::CL_Ledger, 5, false, "pushTxBlock pushTxGenesisAccount err:%s\n", e.text());
        return {tx, e};
      }
      return {standing(addr), Error()};
    }
    case types::TX_OPEN_ACCOUNT: {
      Error e = pushTxOpenAccount(addr, tx);
      return {e ? tx : standing(addr), e};
    }
    case types::TX_ACTIVATE_OPEN_SA: {
      Error e = pushTxActivateOpenSynthAccount(addr, tx);
      return {e ? tx : standing(addr), e};
    }
    case types::TX_ACTIVATE_OPEN_VME: {
      Error e = pushTxActivateOpenVmEngine(addr, tx);
      return {e ? tx : standing(addr), e};
    }
    case types::TX_ACTIVATE_OPEN_CONTRACT: {
      Error e = pushTxActivateOpenContract(addr, tx);
      return {e ? tx : standing(addr), e};
    }
    default:
      break;
  }

  // The second value matters only for the locked-block error, where it is the transaction that
  // holds the height. The account may be used only after the error has been ruled out.
  auto [account, old, verr] = ledger.verifyTxBlock(addr, tx);
  if (verr) {
    // Not applied: the height is held by another transaction of a round
    // fixed by consensus. Reported as such so that nothing downstream
    // records this transaction as part of the chain.
    if (cerrors::ErrCode(verr) == cerrors::E_LockedBlockExists) return {old ? old : tx, verr};
    return {tx, verr};
  }
  // The class is read from byte 23 of the address itself, so no account record of the recipient is
  // needed, and it may live on another shard.
  if (const Address* r = txpushRecipientOf(*tx); r && (*r)[23] != types::AccountClass_User) {
    return {tx, Error::Text("recipient must be a user address")};
  }

  Error e;
  // Kinds with and without the fee suffix share a method. They still differ in cost, because the
  // fee and the grant are looked up from tx->Type and not from the method called.
  switch (kind) {
    case types::TX_BECOME_HOST: e = pushTxBecomeHost(account, tx); break;
    case types::TX_BECOME_GUEST: e = pushTxBecomeGuest(account, tx); break;
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE: e = pushTxTransferCoin(account, tx); break;
    case types::TX_TRANSFER_COIN_EXPRESS: e = pushTxTransferCoinExpress(account, tx); break;
    case types::TX_ACTIVATE_COIN: e = pushTxActivateCoin(account, tx); break;
    case types::TX_ACTIVATE_INCENTIVE: e = pushTxActivateIncentive(account, tx); break;
    case types::TX_CHANGE_KEYPAIR: e = pushTxChangeKeypair(account, tx); break;
    case types::TX_POST_DATA:
    case types::TX_POST_DATA_FEE: e = pushTxPostData(account, tx); break;
    case types::TX_CREATE_TOKEN:
    case types::TX_CREATE_TOKEN_FEE: e = pushTxCreateToken(account, tx); break;
    case types::TX_BURN_TOKEN: e = pushTxBurnToken(account, tx); break;
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE: e = pushTxTransferToken(account, tx); break;
    case types::TX_ACTIVATE_TOKEN: e = pushTxActivateToken(account, tx); break;
    case types::TX_REVOKE: e = pushTxRevoke(account, tx); break;
    case types::TX_CLOSE_ACCOUNT: e = pushTxCloseAccount(account, tx); break;
    case types::TX_ACTIVATE_ALL_ASSETS: e = pushTxActivateAllAssets(account, tx); break;
    case types::TX_PROVIDE_SCRIPT: e = pushTxProvideScript(account, tx); break;
    case types::TX_ACCEPT_SCRIPT: e = pushTxAcceptScript(account, tx); break;
    case types::TX_ACCEPT_SCRIPT_AFTER_TIMELOCK: e = pushTxAcceptScriptAfterTimeLock(account, tx); break;
    case types::TX_CREATE_SA:
    case types::TX_CREATE_SA_FEE: e = pushTxCreateSynthAccount(account, tx); break;
    case types::TX_POST_DATA_SA:
    case types::TX_POST_DATA_SA_FEE: e = pushTxPostDataSynthAccount(account, tx); break;
    case types::TX_ACTIVATE_DATA_SA: e = pushTxActivateDataSynthAccount(account, tx); break;
    case types::TX_CREATE_ASSETOBJECT:
    case types::TX_CREATE_ASSETOBJECT_FEE: e = pushTxCreateAssetObject(account, addr, tx); break;
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE: e = pushTxTransferAssetObject(account, tx); break;
    case types::TX_ACTIVATE_ASSETOBJECT: e = pushTxActivateAssetObject(account, tx); break;
    case types::TX_BURN_ASSETOBJECT: e = pushTxBurnAssetObject(account, tx); break;
    case types::TX_LOCK_STAKE_FOR_VME: e = pushTxLockStakeForVme(account, tx); break;
    case types::TX_UNLOCK_STAKE: e = pushTxUnlockStake(account, tx); break;
    case types::TX_CREATE_VME: e = pushTxCreateVmEngine(account, tx); break;
    case types::TX_VME_BLOCK: e = pushTxVmEngineBlock(account, tx); break;
    case types::TX_CREATE_CONTRACT:
    case types::TX_CREATE_CONTRACT_FEE: e = pushTxCreateContract(account, tx); break;
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE: e = pushTxCallContract(account, tx); break;
    case types::TX_CONTRACT_TRANSFER_REWARD: e = pushTxContractTransferReward(account, tx); break;
    case types::TX_ACTIVATE_CONTRACT_REWARD: e = pushTxActivateContractReward(account, tx); break;
    case types::TX_ACTIVATE_CALL_CONTRACT: e = pushTxActivateCallContract(account, tx); break;
    case types::TX_ACTIVATE_CONTRACT_TRANSFER: e = pushTxActivateContractTransfer(account, tx); break;
    case types::TX_ACTIVATE_CONTRACT_RESULT: e = pushTxActivateContractResult(account, tx); break;
    // A kind without a case gets here only after verifyTxBlock accepted it, and it is refused
    // without touching the account. A new kind therefore needs a case here or in the first switch.
    default: e = cerrors::New(cerrors::E_UnknownTxType); break;
  }
  if (e) return {tx, e};
  return {standing(addr), Error()};
}

// Each null pointer argument switches off its check: no recipient, no amount, no stated balance,
// no token claim. The flag is false only when the height did not match. False without an error
// means that the same transaction is already stored, and callers then skip their own updates.
std::pair<bool, Error> pushCommonTxBlock(TxPush& l, const AccountPtr& account, const TxPtr& tx,
                                         const Address* pTarget, const types::Currency* pAmount,
                                         const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                         const CommonTxChecker& optionalChecker) {
  AccountsStorage& st = l.getAccountsStorage();
  // 1. Position.
  if (tx->Height != account->getTxChainHeight()) {
    if (tx->Height >= 0 && account->heightChunks.HasPos(tx->Height)) {
      TxPtr stored = account->txAtHeight(tx->Height, st);
      if (stored && txpushSameTx(*stored, *tx)) return {false, Error()};
    }
    return {false, Error::Text("height does not match")};
  }
  // 2. Aliveness (contracts are not tested).
  if (account->Class() != types::AccountClass_Contract && !account->isAlive(tx->Round)) {
    return {true, cerrors::New(cerrors::E_InvalidAccount)};
  }
  // 3. Self-send.
  if (pTarget && *pTarget == account->Addr() && tx->Type != types::TX_PROVIDE_SCRIPT) {
    return {true, Error::Text("cannot send to self")};
  }
  // 4. Amount.
  types::Currency amount;
  if (pAmount) {
    // A negative amount would raise the balance when it is subtracted in step 8.
    if (pAmount->Sign() < 0) return {true, cerrors::New(cerrors::E_NegativeAmount)};
    amount = *pAmount;
  }
  // 5. Fee.
  Result<types::Currency> fee = txpushFeeOf(l, *tx);
  if (!fee.ok()) return {true, fee.error()};
  // From here on the amount is everything that leaves the account. An amount of 100 with a fee of
  // 3 makes 103, so a balance of 150 must be stated as 47 afterwards.
  if (fee->Sign() > 0) amount.Add_Set(*fee);
  // 6. Grant.
  if (std::optional<Grant> need = GrantCostOfKind(tx->Type)) {
    const Grant available = account->getGrant(tx->Round, st).first;
    if (available < *need) return {true, Error::Text("insufficient grant")};
  }
  // 7. Balance and the kind's own check (on a copy).
  types::Currency balance = account->getLatestBalance(st);
  if (optionalChecker) {
    if (Error e = optionalChecker(balance)) return {true, e};
  }
  // 8. Balance after.
  if (amount.Sign() > 0 || pBalance) {
    balance.Sub_Set(amount);
    if (balance.Sign() < 0) return {true, Error::Text("insufficient balance")};
    // A user account may reach exactly zero only by closing; accounts of other classes may be
    // emptied by any kind.
    if (balance.Sign() == 0 && account->Class() == types::AccountClass_User && tx->Type != types::TX_CLOSE_ACCOUNT) {
      return {true, Error::Text("cannot spend all balance")};
    }
    if (pBalance && pBalance->Cmp(balance) != 0) return {true, Error::Text("balance mismatch")};
  }
  // 9. Tokens.
  if (pTokenBals && pTokenBals->balances && !pTokenBals->balances->empty()) {
    // The old hash comes from the account's own chain and not from the transaction, so the claim
    // has to start from the balances the ledger knows.
    const Digest oldHash = account->getLatestTokenHash(st);
    if (Error e = token::VerifyTokensForCommonTxBlock(*pTokenBals->balances, pTokenBals->hash, pTokenBals->proof,
                                                      oldHash)) {
      return {true, e};
    }
  }
  // 10, 11. Append.
  account->updateRoundTxHeight(tx->Round, tx->Height);
  if (Error e = account->pushTx(tx, st)) return {true, e};
  return {true, l.accounts.writeAccount(account)};
}

}  // namespace qc::ledger::push
