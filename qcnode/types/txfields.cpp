/*
 * Answers single questions about a transaction record, such as its balance, target, key or tokens,
 * whatever its concrete class. The functions pick cases by the record's Type number and then
 * confirm the class with a dynamic cast, so a record whose number and class disagree is mostly
 * treated as having no answer. A null record is accepted by the lookups and falls into the same
 * path as an unlisted kind. Pointers in the results lead into the record itself, to a shared
 * constant or to an argument of the caller, so they must not outlive their source. Apart from
 * SetBalanceOfTx, nothing here changes the record passed in.
 */
#include "types/txfields.h"

#include "types/constants.h"

namespace qc::types {

namespace {

// Gives null both for a null tx and for a record of another class, so callers need one test only.
template <class R>
const R* as(const TxData* tx) {
  return dynamic_cast<const R*>(tx);
}

// Calls f with the record when tx is one of the given records; else gives
// the fallback.
template <class... R, class Fn, class T>
T with(const TxData* tx, T fallback, Fn&& f) {
  // T is deduced from the fallback alone, which is why callers cast nullptr to the exact pointer
  // type they want back. The result of f must convert to that type for every listed record.
  T out = fallback;
  bool done = false;
  (void)((!done && [&] {
            // The fold tries the records from left to right, and || stops it at the first cast
            // that succeeds. A generic lambda passed as f is compiled for each listed class, so
            // adding a class that lacks the field it reads breaks the build instead of failing at
            // run time.
            if (const R* r = as<R>(tx)) {
              out = f(*r);
              done = true;
            }
            return done;
          }()) ||
         ...);
  return out;
}

// Maps a null record to -1, which lets the switches below send it to their default branch without
// a separate null check.
int kind(const TxData* tx) { return tx ? tx->Type : -1; }

}  // namespace

namespace {

// The balance field a record writes, if it has one (a closed account writes
// none: its balance is zero).
const Currency* txfieldsBalanceField(const TxData* tx) {
  switch (kind(tx)) {
    case TX_ACTIVATE_OPEN_CONTRACT:
      // Contract activations keep the new balance inside VmResult, so they cannot share the
      // generic lambda below, which reads a Balance member of the record itself.
      if (auto* r = as<TxActivateOpenContract>(tx)) return &r->VmResult.Balance;
      break;
    case TX_ACTIVATE_CALL_CONTRACT:
      if (auto* r = as<TxActivateCallContract>(tx)) return &r->VmResult.Balance;
      break;
    // The kinds from here to -1 yield null on purpose. They are named so that they do not reach
    // the default branch.
    case TX_CLOSE_ACCOUNT:
    case TX_TRANSFER_COIN_EXPRESS:
    case TX_BURN_TOKEN:
    case TX_BURN_ASSETOBJECT:
    case TX_ACTIVATE_OPEN_VME:
    case TX_VME_BLOCK:
    case TX_CONTRACT_TRANSFER_REWARD:
    case TX_LEAD_VTX:
    case TX_FINALIZE:
    case -1: break;
    default:
      // Here the class decides, not the number, so kinds that share a class, such as a transfer
      // with and without the FEE suffix, need no cases of their own. A new record class with a
      // Balance has to be added to this list, or both the getter and the setter will report that
      // it has none.
      return with<TxGenesisAccount, TxOpenAccount, TxBecomeHost, TxBecomeGuest, TxTransferCoin, TxActivateCoin,
                  TxActivateIncentive, TxChangeKeypair, TxPostData, TxCreateToken, TxTransferToken, TxActivateToken,
                  TxCreateAssetObject, TxTransferAssetObject, TxActivateAssetObject, TxRevoke, TxActivateAllAssets,
                  TxProvideScript, TxAcceptScript, TxAcceptScriptAfterTimeLock, TxCreateSynthAccount,
                  TxActivateOpenSynthAccount, TxPostDataSynthAccount, TxActivateDataSynthAccount, TxLockStakeForVme,
                  TxUnlockStake, TxCreateVmEngine, TxCreateContract, TxCallContract, TxActivateContractTransfer,
                  TxActivateContractResult, TxActivateContractReward>(
          tx, static_cast<const Currency*>(nullptr), [](const auto& r) { return &r.Balance; });
  }
  return nullptr;
}

}  // namespace

std::pair<bool, Currency> GetBalanceFromTx(const TxData* tx) {
  // This test must come first: the field lookup returns null for a closed account, which would
  // turn a known balance of zero into "no balance in this record".
  if (kind(tx) == TX_CLOSE_ACCOUNT) return {true, Currency()};
  if (const Currency* b = txfieldsBalanceField(tx)) return {true, *b};
  return {false, Currency()};
}

// Returns false and leaves the record alone when there is no field to write. That includes a
// closed account, although GetBalanceFromTx reports a balance for it, and a null tx, which is
// never dereferenced because the lookup already gave null.
bool SetBalanceOfTx(TxData* tx, const Currency& balance) {
  const Currency* b = txfieldsBalanceField(tx);
  if (!b) return false;
  *const_cast<Currency*>(b) = balance;
  // A hash cached before the write would describe the old balance, so it has to be dropped once
  // the field has changed.
  tx->ClearHashCache();
  return true;
}

// Kinds that are not listed give zero, so the caller cannot tell "sends nothing" from "does not
// send coins". The LockAmount of a TX_CREATE_VME record is not counted here;
// GetRevocableInfoFromTx reports it as the lock part.
Currency GetSentAmountFromLeadTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_TRANSFER_COIN:
    case TX_TRANSFER_COIN_FEE:
    case TX_TRANSFER_COIN_EXPRESS:
    case TX_CLOSE_ACCOUNT:
    case TX_PROVIDE_SCRIPT:
    case TX_CREATE_SA:
    case TX_CREATE_SA_FEE:
    case TX_POST_DATA_SA:
    case TX_POST_DATA_SA_FEE:
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
    case TX_LEAD_VTX:
      return with<TxTransferCoin, TxTransferCoinExpress, TxCloseAccount, TxProvideScript, TxCreateSynthAccount,
                  TxPostDataSynthAccount, TxCreateContract, TxCallContract, TxLeadVtx>(
          tx, Currency(), [](const auto& r) { return r.Amount; });
    case TX_CONTRACT_TRANSFER_REWARD:
      // The reward record names its field RewardAmount, so it needs its own case beside the lambda
      // that reads Amount.
      if (auto* r = as<TxContractTransferReward>(tx)) return r->RewardAmount;
      break;
    default: break;
  }
  return Currency();
}

// The flag separates a received amount of zero from a record that receives nothing by this route.
// Incentives are not covered here; GetIncentiveInfoFromTx returns their amount.
std::pair<Currency, bool> GetReceivedAmountFromFollowTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_OPEN_ACCOUNT:
      // A newly opened account starts from nothing, so its first balance is also the amount it
      // received.
      if (auto* r = as<TxOpenAccount>(tx)) return {r->Balance, true};
      break;
    case TX_ACTIVATE_COIN:
    case TX_REVOKE:
    case TX_ACTIVATE_ALL_ASSETS:
    case TX_ACCEPT_SCRIPT:
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK:
    case TX_ACTIVATE_OPEN_SA:
    case TX_ACTIVATE_DATA_SA:
    case TX_ACTIVATE_OPEN_CONTRACT:
    case TX_ACTIVATE_CALL_CONTRACT:
    case TX_ACTIVATE_CONTRACT_TRANSFER:
    case TX_ACTIVATE_CONTRACT_RESULT:
    case TX_ACTIVATE_CONTRACT_REWARD: {
      // Asking for a pointer rather than a value keeps "no class matched" distinct from an amount
      // that happens to be zero.
      const Currency* a =
          with<TxActivateCoin, TxRevoke, TxActivateAllAssets, TxAcceptScript, TxAcceptScriptAfterTimeLock,
               TxActivateOpenSynthAccount, TxActivateDataSynthAccount, TxActivateOpenContract,
               TxActivateCallContract, TxActivateContractTransfer, TxActivateContractResult,
               TxActivateContractReward>(tx, static_cast<const Currency*>(nullptr),
                                         [](const auto& r) { return &r.Amount; });
      if (a) return {*a, true};
      break;
    }
    default: break;
  }
  return {Currency(), false};
}

// The earned shard and round come along with the amount. Any other record gives a
// default-constructed result.
IncentiveInfo GetIncentiveInfoFromTx(const TxData* tx) {
  if (kind(tx) == TX_ACTIVATE_INCENTIVE)
    if (auto* r = as<TxActivateIncentive>(tx)) return {true, r->EarnedShard, r->EarnedRound, r->Amount};
  return {};
}

// Yields a flag, the address the lock belongs to and the locked balance. Without a lock balance
// the address is null, but the balance still points to the shared zero, so it can be read without
// a check.
LockBalanceInfo GetLockBalanceFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_REVOKE:
      // The lock part of a revoke is optional. A revoke without it counts as a record with no lock
      // balance, and the pointers returned otherwise lead into that optional part.
      if (auto* r = as<TxRevoke>(tx); r && r->Optional) return {true, &r->Optional->SysId, &r->Optional->LockBalance};
      break;
    case TX_LOCK_STAKE_FOR_VME:
      if (auto* r = as<TxLockStakeForVme>(tx)) return {true, &r->VmeId, &r->LockBalance};
      break;
    case TX_UNLOCK_STAKE:
      if (auto* r = as<TxUnlockStake>(tx)) return {true, &r->VmeId, &r->LockBalance};
      break;
    case TX_CREATE_VME:
      if (auto* r = as<TxCreateVmEngine>(tx)) return {true, &r->SysId, &r->LockBalance};
      break;
    default: break;
  }
  return {false, nullptr, &Currency_0};
}

// Null means that the record carries no such balance, unlike a pointer to a zero value. Of the
// contract activations, only the open and call kinds have one.
const Currency* GetGatheredFuelBalanceFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_ACTIVATE_OPEN_CONTRACT:
    case TX_ACTIVATE_CALL_CONTRACT:
    case TX_CONTRACT_TRANSFER_REWARD:
      return with<TxActivateOpenContract, TxActivateCallContract, TxContractTransferReward>(
          tx, static_cast<const Currency*>(nullptr), [](const auto& r) { return &r.Gathered; });
    default: return nullptr;
  }
}

// Collects the round from which a lead transaction can be revoked and what would come back: fuel,
// amount and lock.
RevocableInfo GetRevocableInfoFromTx(const TxData* tx) {
  // The amounts start at the shared zero and are replaced only where the kind has such a part, so
  // no pointer in the result is ever null. An unlisted kind keeps round 0 and three zeros.
  RevocableInfo out{0, &Currency_0, &Currency_0, &Currency_0};
  switch (kind(tx)) {
    case TX_PROVIDE_SCRIPT:
      if (auto* r = as<TxProvideScript>(tx)) {
        // The waiting time is chosen by the record itself: round 100 with a time lock of 20 gives
        // 120.
        out.from = r->Round + r->TimeLock;
        out.amount = &r->Amount;
      }
      break;
    case TX_CREATE_SA:
    case TX_CREATE_SA_FEE:
      if (auto* r = as<TxCreateSynthAccount>(tx)) {
        // The wait is a fixed number of rounds here: a record of round 100 gives 103, while the
        // kinds below that add 4 give 104.
        out.from = r->Round + 3;
        out.amount = &r->Amount;
      }
      break;
    case TX_CREATE_VME:
      if (auto* r = as<TxCreateVmEngine>(tx)) {
        out.from = r->Round + 4;
        out.lock = &r->LockAmount;
      }
      break;
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
      if (auto* r = as<TxCreateContract>(tx)) {
        // Contract creation stores the round directly in Until, so nothing is added to its own
        // round.
        out.from = r->Until;
        out.fuel = &r->FuelLimit;
        out.amount = &r->Amount;
      }
      break;
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
      if (auto* r = as<TxCallContract>(tx)) {
        out.from = r->Round + 4;
        out.fuel = &r->FuelLimit;
        out.amount = &r->Amount;
      }
      break;
    // This is the largest 32-bit unsigned value, so no round held in 32 bits can be later. The
    // amounts stay zero even though the record does have an Amount.
    case TX_LEAD_VTX: out.from = 4294967295u; break;
    default: break;
  }
  return out;
}

// Finds the address only in records that bring an account into being, since those name it
// themselves. For other kinds the result is null and the caller must know the owner from
// elsewhere.
const Address* GetAddrFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_GENESIS_ACCOUNT:
    case TX_OPEN_ACCOUNT:
    case TX_ACTIVATE_OPEN_SA:
    case TX_ACTIVATE_OPEN_CONTRACT:
      return with<TxGenesisAccount, TxOpenAccount, TxActivateOpenSynthAccount, TxActivateOpenContract>(
          tx, static_cast<const Address*>(nullptr), [](const auto& r) { return &r.Addr; });
    case TX_ACTIVATE_OPEN_VME:
      // A VME record keeps its address in SysId instead of Addr.
      if (auto* r = as<TxActivateOpenVmEngine>(tx)) return &r->SysId;
      break;
    default: break;
  }
  return nullptr;
}

// Returns the account a lead record is directed at, or null when the kind has no target.
const Address* GetTargetFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_CREATE_VME:
      if (auto* r = as<TxCreateVmEngine>(tx)) return &r->SysId;
      return nullptr;
    case TX_TRANSFER_COIN:
    case TX_TRANSFER_COIN_FEE:
    case TX_TRANSFER_COIN_EXPRESS:
    case TX_TRANSFER_TOKEN:
    case TX_TRANSFER_TOKEN_FEE:
    case TX_TRANSFER_ASSETOBJECT:
    case TX_TRANSFER_ASSETOBJECT_FEE:
    case TX_CLOSE_ACCOUNT:
    case TX_PROVIDE_SCRIPT:
    case TX_CREATE_SA:
    case TX_CREATE_SA_FEE:
    case TX_POST_DATA_SA:
    case TX_POST_DATA_SA_FEE:
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
    case TX_CONTRACT_TRANSFER_REWARD:
    case TX_LEAD_VTX:
      return with<TxTransferCoin, TxTransferCoinExpress, TxTransferToken, TxTransferAssetObject, TxCloseAccount,
                  TxProvideScript, TxCreateSynthAccount, TxPostDataSynthAccount, TxCreateContract, TxCallContract,
                  TxContractTransferReward, TxLeadVtx>(tx, static_cast<const Address*>(nullptr),
                                                       [](const auto& r) { return &r.Target; });
    default: return nullptr;
  }
}

// For creating and calling, this is the same Target field that GetTargetFromTx returns.
const Address* GetContractFromLeadTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
      return with<TxCreateContract, TxCallContract>(tx, static_cast<const Address*>(nullptr),
                                                    [](const auto& r) { return &r.Target; });
    case TX_LEAD_VTX:
      // A lead VTX holds two addresses: Contract is returned here, while GetTargetFromTx returns
      // its Target. Mixing them up would swap the contract with the receiver.
      if (auto* r = as<TxLeadVtx>(tx)) return &r->Contract;
      return nullptr;
    default: return nullptr;
  }
}

const Address* GetPrevHostFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_BECOME_HOST:
    case TX_BECOME_GUEST:
      return with<TxBecomeHost, TxBecomeGuest>(tx, static_cast<const Address*>(nullptr),
                                               [](const auto& r) { return &r.PrevHost; });
    default: return nullptr;
  }
}

// Null means that the record says nothing about the representative, not that the account has none.
const Address* GetRepresentativeFromTx(const Address& owner, const TxData* tx) {
  switch (kind(tx)) {
    case TX_GENESIS_ACCOUNT:
    // These accounts represent themselves, so the result points to the caller's own argument.
    // Passing a temporary as owner would leave the pointer dangling after the call's full
    // expression.
    case TX_BECOME_HOST: return &owner;
    case TX_OPEN_ACCOUNT:
      if (auto* r = as<TxOpenAccount>(tx)) return &r->Host;
      return nullptr;
    case TX_BECOME_GUEST:
      if (auto* r = as<TxBecomeGuest>(tx)) return &r->TargetHost;
      return nullptr;
    default: return nullptr;
  }
}

// Both pointers are set or both are null, and GetPublicKeyInfoFromTx relies on this when it reads
// the hash after testing only the key.
std::pair<const FlexPublicKey*, const Digest*> GetKeyFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_GENESIS_ACCOUNT:
      if (auto* r = as<TxGenesisAccount>(tx)) return {&r->Key, &r->KeyBindHash};
      break;
    case TX_OPEN_ACCOUNT:
      if (auto* r = as<TxOpenAccount>(tx)) return {&r->Key, &r->KeyBindHash};
      break;
    case TX_CHANGE_KEYPAIR:
      // A key change reports the key that applies afterwards.
      if (auto* r = as<TxChangeKeypair>(tx)) return {&r->NewKey, &r->KeyBindHash};
      break;
    default: break;
  }
  return {nullptr, nullptr};
}

std::pair<const FlexPublicKey*, ShortDigest> GetPublicKeyInfoFromTx(RoundNum round, const TxData* tx) {
  auto [key, hash] = GetKeyFromTx(tx);
  // This also catches a null tx, so the reads of tx->Type and tx->Round below are reached only
  // with a real record.
  if (!key) return {nullptr, BlankShortDigest};
  // A key takes effect in the round after its record: one written in round 100 gives nothing for
  // round 100 and gives the key for round 101. Genesis records are exempt and count for every
  // round.
  if (tx->Type != TX_GENESIS_ACCOUNT && !(tx->Round < round)) return {nullptr, BlankShortDigest};
  return {key, hash->GetShortDigest()};
}

// There are three outcomes to keep apart: a key from the record, the blank key when the record
// leaves the account without one, and null when the record does not touch the matter.
const VPublicKey* GetValidateKeyFromTx(const Address& owner, const TxData* tx) {
  switch (kind(tx)) {
    case TX_GENESIS_ACCOUNT:
      if (auto* r = as<TxGenesisAccount>(tx)) return &r->ValidateKey;
      return nullptr;
    case TX_BECOME_HOST:
      if (auto* r = as<TxBecomeHost>(tx)) return &r->ValidateKey;
      return nullptr;
    case TX_OPEN_ACCOUNT:
      // The key counts only if the account was opened as its own host. With any other host the
      // answer is the blank key, whatever the record's ValidateKey holds.
      if (auto* r = as<TxOpenAccount>(tx)) return r->Host == owner ? &r->ValidateKey : &BlankVPublicKey;
      return nullptr;
    case TX_BECOME_GUEST:
    // Becoming a guest, or opening an SA, means the account has no validating key, so an explicit
    // blank is returned where null would suggest looking further.
    case TX_ACTIVATE_OPEN_SA: return &BlankVPublicKey;
    default: return nullptr;
  }
}

bool verifyKeyBindHash(const Address& addr, const Digest& keyBindHash, const KeyBindInfo* keyBind,
                       const FlexPublicKey* key) {
  if (!keyBind) return true;  // no bind to check; this is not an authentication (see the header)
  // Both tests must pass: the bind info has to hash to the digest stored in the record, and it has
  // to hold for this address and key. The hash comparison runs first, so a mismatch skips the
  // second test.
  return keyBind->CalculateHash() == keyBindHash && VerifyKeyBindInfo(addr, key, *keyBind);
}

namespace {
// Makes a copy of the record without its key bind info, or returns null when the info does not
// fit. The check has to come before the removal, because afterwards only KeyBindHash is left to
// compare with. A record that has no bind info passes and is copied all the same.
template <class R>
TxPtr detach(const Address& addr, const R& r, const FlexPublicKey& key) {
  if (!verifyKeyBindHash(addr, r.KeyBindHash, r.KeyBind.get(), &key)) return nullptr;
  // The given record may be shared with other holders, so the info is removed from a copy.
  auto copy = std::make_shared<R>(r);
  copy->KeyBind.reset();
  return copy;
}
}  // namespace

// Only the kinds that introduce a key are copied; others come back as the same shared pointer. A
// null result means failed verification, a mismatch of kind and class, or a null tx, which is
// passed straight through.
TxPtr DetachKeyBindInfoFromTx(const Address& addr, const TxPtr& tx) {
  switch (kind(tx.get())) {
    case TX_GENESIS_ACCOUNT:
      if (auto* r = as<TxGenesisAccount>(tx.get())) return detach(addr, *r, r->Key);
      return nullptr;
    case TX_OPEN_ACCOUNT:
      if (auto* r = as<TxOpenAccount>(tx.get())) return detach(addr, *r, r->Key);
      return nullptr;
    case TX_CHANGE_KEYPAIR:
      if (auto* r = as<TxChangeKeypair>(tx.get())) return detach(addr, *r, r->NewKey);
      return nullptr;
    default: return tx;
  }
}

// The link to the referenced transaction sits in one of three places: in the record, inside
// VmResult, or inside RefVmResult under the name RefTxLink. The three groups of cases follow that
// layout, and other kinds give null.
const RefTxInfo* GetRefTxInfoFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_OPEN_ACCOUNT:
    case TX_ACTIVATE_COIN:
    case TX_ACTIVATE_TOKEN:
    case TX_ACTIVATE_ASSETOBJECT:
    case TX_REVOKE:
    case TX_ACTIVATE_ALL_ASSETS:
    case TX_ACCEPT_SCRIPT:
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK:
    case TX_ACTIVATE_OPEN_SA:
    case TX_ACTIVATE_DATA_SA:
    case TX_ACTIVATE_OPEN_VME:
    case TX_ACTIVATE_CONTRACT_REWARD:
      return with<TxOpenAccount, TxActivateCoin, TxActivateToken, TxActivateAssetObject, TxRevoke,
                  TxActivateAllAssets, TxAcceptScript, TxAcceptScriptAfterTimeLock, TxActivateOpenSynthAccount,
                  TxActivateDataSynthAccount, TxActivateOpenVmEngine, TxActivateContractReward>(
          tx, static_cast<const RefTxInfo*>(nullptr), [](const auto& r) { return &r.RefLink; });
    case TX_ACTIVATE_OPEN_CONTRACT:
    case TX_ACTIVATE_CALL_CONTRACT:
      return with<TxActivateOpenContract, TxActivateCallContract>(tx, static_cast<const RefTxInfo*>(nullptr),
                                                                  [](const auto& r) { return &r.VmResult.RefLink; });
    case TX_ACTIVATE_CONTRACT_TRANSFER:
    case TX_ACTIVATE_CONTRACT_RESULT:
      return with<TxActivateContractTransfer, TxActivateContractResult>(
          tx, static_cast<const RefTxInfo*>(nullptr), [](const auto& r) { return &r.RefVmResult.RefTxLink; });
    default: return nullptr;
  }
}

// Pairs a contract address with a link to the transaction referred to. Either half may be null
// while the other is set, so each has to be checked separately.
std::pair<const Address*, const RefTxInfo*> GetRefVtxInfoFromTx(const TxData* tx, const Address* receiver) {
  switch (kind(tx)) {
    case TX_ACTIVATE_OPEN_CONTRACT:
    // The account holding such a record is itself the contract, so the caller's receiver is handed
    // back unchanged, even if it is null.
    case TX_ACTIVATE_CALL_CONTRACT: return {receiver, GetRefTxInfoFromTx(tx)};
    case TX_ACTIVATE_CONTRACT_TRANSFER:
    case TX_ACTIVATE_CONTRACT_RESULT:
      // Here the receiver is not the contract, so the address comes from the record's own Contract
      // field.
      return with<TxActivateContractTransfer, TxActivateContractResult>(
          tx, std::pair<const Address*, const RefTxInfo*>{nullptr, nullptr},
          [](const auto& r) { return std::pair<const Address*, const RefTxInfo*>{&r.Contract, &r.RefVmResult.RefTxLink}; });
    case TX_LEAD_VTX:
      // The contract is known at this point, but the record offers no link.
      if (auto* r = as<TxLeadVtx>(tx)) return {&r->Contract, nullptr};
      break;
    default: break;
  }
  return {nullptr, nullptr};
}

// Null means either that the kind has no token hash or that the record left its optional hash
// unset; the two cannot be told apart from the result.
const Digest* GetTokenHashFromTx(const TxData* tx) {
  // The parameter must stay a reference: the returned address lies inside the record's optional,
  // and a copy would be gone as soon as the lambda returned.
  auto opt = [](const std::optional<Digest>& d) { return d ? &*d : nullptr; };
  switch (kind(tx)) {
    case TX_OPEN_ACCOUNT:
    case TX_CREATE_TOKEN:
    case TX_CREATE_TOKEN_FEE:
    case TX_BURN_TOKEN:
    case TX_ACTIVATE_OPEN_CONTRACT:
      // These classes hold a plain digest, so a matching record always yields a pointer.
      return with<TxOpenAccount, TxCreateToken, TxBurnToken, TxActivateOpenContract>(
          tx, static_cast<const Digest*>(nullptr), [](const auto& r) { return &r.TokenHash; });
    case TX_TRANSFER_TOKEN:
    case TX_TRANSFER_TOKEN_FEE:
    case TX_ACTIVATE_TOKEN:
    case TX_REVOKE:
    case TX_ACTIVATE_ALL_ASSETS:
    case TX_PROVIDE_SCRIPT:
    case TX_ACCEPT_SCRIPT:
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK:
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
    case TX_ACTIVATE_CALL_CONTRACT:
    case TX_ACTIVATE_CONTRACT_TRANSFER:
    case TX_ACTIVATE_CONTRACT_RESULT:
      return with<TxTransferToken, TxActivateToken, TxRevoke, TxActivateAllAssets, TxProvideScript, TxAcceptScript,
                  TxAcceptScriptAfterTimeLock, TxCreateContract, TxCallContract, TxActivateCallContract,
                  TxActivateContractTransfer, TxActivateContractResult>(
          tx, static_cast<const Digest*>(nullptr), [&](const auto& r) { return opt(r.TokenHash); });
    default: return nullptr;
  }
}

// Reports the token balances that hold after the record, one callback per token in stored order. A
// callback that returns true ends the walk.
void EnumTokenBalancesFromTx(const TxData* tx, const std::function<bool(const TokenID&, const Currency&)>& cb) {
  // Of the two values in an entry, B is the resulting balance and A the amount moved; extractA
  // below takes the other half. The return leaves only this lambda, which suffices because its
  // callers return right after it.
  auto eachB = [&](const TokenValueABs& l) {
    for (const auto& e : l)
      if (cb(e.TokenID, e.TokenValueB)) return;
  };
  switch (kind(tx)) {
    case TX_OPEN_ACCOUNT:
      if (auto* r = as<TxOpenAccount>(tx))
        for (const auto& e : r->TokenBalances)
          if (cb(e.TokenID, e.TokenValue)) return;
      return;
    case TX_CREATE_TOKEN:
    case TX_CREATE_TOKEN_FEE:
      // There is a single pair, so the callback's wish to stop has no effect.
      if (auto* r = as<TxCreateToken>(tx)) (void)cb(r->TokenBalance.TokenID, r->TokenBalance.TokenValue);
      return;
    case TX_BURN_TOKEN:
      if (auto* r = as<TxBurnToken>(tx)) (void)cb(r->Token.TokenID, r->Token.TokenValueB);
      return;
    case TX_TRANSFER_TOKEN:
    case TX_TRANSFER_TOKEN_FEE:
    case TX_ACTIVATE_TOKEN:
    case TX_ACTIVATE_ALL_ASSETS:
    case TX_PROVIDE_SCRIPT:
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
      if (auto* l = with<TxTransferToken, TxActivateToken, TxActivateAllAssets, TxProvideScript, TxCreateContract,
                         TxCallContract>(tx, static_cast<const TokenValueABs*>(nullptr),
                                         [](const auto& r) { return &r.Tokens; }))
        eachB(*l);
      return;
    case TX_REVOKE:
    case TX_ACCEPT_SCRIPT:
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK:
    case TX_ACTIVATE_CONTRACT_TRANSFER:
    case TX_ACTIVATE_CONTRACT_RESULT:
      if (auto* l = with<TxRevoke, TxAcceptScript, TxAcceptScriptAfterTimeLock, TxActivateContractTransfer,
                         TxActivateContractResult>(tx, static_cast<const TokenValueABs*>(nullptr),
                                                   [](const auto& r) { return &r.TokenBalances; }))
        eachB(*l);
      return;
    case TX_CLOSE_ACCOUNT:
      // Closing sends away every listed token, so each ID is reported with a balance of zero and
      // not with the amount stored beside it.
      if (auto* r = as<TxCloseAccount>(tx))
        for (const auto& e : r->TokenAmounts)
          if (cb(e.TokenID, Currency_0)) return;
      return;
    case TX_ACTIVATE_OPEN_CONTRACT:
    case TX_ACTIVATE_CALL_CONTRACT:
      if (auto* s = with<TxActivateOpenContract, TxActivateCallContract>(
              tx, static_cast<const VmTxState*>(nullptr), [](const auto& r) { return &r.VmResult; })) {
        // These entries do not hold the full token ID themselves. It is looked up by position with
        // the help of TokenIdTable, which is why the loop needs an index.
        for (size_t i = 0; i < s->TokenBalances.size(); ++i)
          if (cb(s->TokenBalances.GetTokenIdAt(static_cast<int>(i), s->TokenIdTable), s->TokenBalances[i].TokenValue))
            return;
      }
      return;
    default: return;
  }
}

namespace {
// Keeps order and duplicates and drops the balances: an entry with A = 5 and B = 20 becomes a pair
// with the value 5.
TokenValues extractA(const TokenValueABs& l) {
  TokenValues out;
  out.reserve(l.size());
  for (const auto& e : l) out.push_back(TokenValuePair{e.TokenID, e.TokenValueA});
  return out;
}
}  // namespace

// Returns the amounts by value, so the list stays valid after the record is gone. An empty list
// stands both for a lead record without tokens and for a kind that sends none; burning is not
// counted as sending.
TokenValues GetSentTokenAmountsFromLeadTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_TRANSFER_TOKEN:
    case TX_TRANSFER_TOKEN_FEE:
    case TX_PROVIDE_SCRIPT:
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
      return with<TxTransferToken, TxProvideScript, TxCreateContract, TxCallContract>(
          tx, TokenValues(), [](const auto& r) { return extractA(r.Tokens); });
    case TX_CLOSE_ACCOUNT:
      // This is the same list whose IDs EnumTokenBalancesFromTx reports with zero: what leaves
      // here is the entire holding.
      if (auto* r = as<TxCloseAccount>(tx)) return r->TokenAmounts;
      break;
    case TX_LEAD_VTX:
      if (auto* r = as<TxLeadVtx>(tx)) return r->TokenAmount;
      break;
    default: break;
  }
  return {};
}

// True with an empty list means that the kind can receive tokens but this record brought none;
// false means that the kind does not receive tokens.
std::pair<TokenValues, bool> GetReceivedTokenAmountsFromFollowTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_OPEN_ACCOUNT:
      if (auto* r = as<TxOpenAccount>(tx)) return {r->TokenBalances, true};
      break;
    case TX_ACTIVATE_TOKEN:
    case TX_ACTIVATE_ALL_ASSETS:
      if (auto* l = with<TxActivateToken, TxActivateAllAssets>(tx, static_cast<const TokenValueABs*>(nullptr),
                                                               [](const auto& r) { return &r.Tokens; }))
        return {extractA(*l), true};
      break;
    case TX_REVOKE:
    case TX_ACCEPT_SCRIPT:
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK:
    case TX_ACTIVATE_CONTRACT_TRANSFER:
    case TX_ACTIVATE_CONTRACT_RESULT:
      if (auto* l = with<TxRevoke, TxAcceptScript, TxAcceptScriptAfterTimeLock, TxActivateContractTransfer,
                         TxActivateContractResult>(tx, static_cast<const TokenValueABs*>(nullptr),
                                                   [](const auto& r) { return &r.TokenBalances; }))
        return {extractA(*l), true};
      break;
    case TX_ACTIVATE_OPEN_CONTRACT:
    case TX_ACTIVATE_CALL_CONTRACT:
      // Contract activations store received amounts apart from the balances in VmResult and
      // already as plain pairs, so extractA is not needed.
      if (auto* l = with<TxActivateOpenContract, TxActivateCallContract>(
              tx, static_cast<const TokenValues*>(nullptr), [](const auto& r) { return &r.TokenAmounts; }))
        return {*l, true};
      break;
    default: break;
  }
  return {TokenValues(), false};
}

const Digest* GetAssetHashFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_CREATE_ASSETOBJECT:
    case TX_CREATE_ASSETOBJECT_FEE:
    case TX_TRANSFER_ASSETOBJECT:
    case TX_TRANSFER_ASSETOBJECT_FEE:
    case TX_ACTIVATE_ASSETOBJECT:
    case TX_BURN_ASSETOBJECT:
      return with<TxCreateAssetObject, TxTransferAssetObject, TxActivateAssetObject, TxBurnAssetObject>(
          tx, static_cast<const Digest*>(nullptr), [](const auto& r) { return &r.AssetHash; });
    case TX_ACTIVATE_ALL_ASSETS:
      // The hash is held through a smart pointer here, so even a matching record can give null.
      if (auto* r = as<TxActivateAllAssets>(tx)) return r->AssetHash.get();
      return nullptr;
    // A closed account has no assets left. The blank digest says so, whereas null would mean that
    // the record does not concern assets.
    case TX_CLOSE_ACCOUNT: return &BlankDigest;
    default: return nullptr;
  }
}

// Covers the posting kinds only. A TX_ACTIVATE_DATA_SA record gives null here although
// GetStoredDataInfoFromTx does return its data, so a null hash does not prove that there is no
// stored data.
const Digest* GetStoredDataHashFromTx(const TxData* tx) {
  const int k = kind(tx);
  if (k == TX_POST_DATA || k == TX_POST_DATA_FEE)
    if (auto* r = as<TxPostData>(tx)) return &r->DataHash;
  return nullptr;
}

StoredDataView GetStoredDataInfoFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_POST_DATA:
    case TX_POST_DATA_FEE:
    case TX_ACTIVATE_DATA_SA:
      return with<TxPostData, TxActivateDataSynthAccount>(
          tx, StoredDataView{}, [](const auto& r) { return StoredDataView{ByteView(r.Data), r.Label, r.PrevStoredData}; });
    // An empty view can also come from a record whose data is empty, since the result has no flag
    // of its own set here.
    default: return {};
  }
}

CoreScriptView GetCoreScriptFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_PROVIDE_SCRIPT:
      if (auto* r = as<TxProvideScript>(tx)) return {ByteView(r->ScriptProvide), ByteView(r->ScriptAccept), &r->Args};
      break;
    case TX_ACCEPT_SCRIPT:
      // The accepting side carries arguments only, so both scripts are empty and must be taken
      // from the providing record. The variant after a time lock is not listed and gives the
      // default view.
      if (auto* r = as<TxAcceptScript>(tx)) return {ByteView(), ByteView(), &r->Args};
      break;
    default: break;
  }
  return {};
}

// The flag is needed because an empty type would otherwise look the same as a record of another
// kind.
std::pair<bool, BinData> GetVmEngineTypeFromTx(const TxData* tx) {
  if (kind(tx) == TX_ACTIVATE_OPEN_VME)
    if (auto* r = as<TxActivateOpenVmEngine>(tx)) return {true, r->SysType};
  return {false, BinData()};
}

const VmEngineBlock* GetVmEngineBlockFromTx(const TxData* tx) {
  if (kind(tx) == TX_VME_BLOCK)
    if (auto* r = as<TxVmEngineBlock>(tx)) return &r->Block;
  return nullptr;
}

const Currency* GetContractFuelLimitFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE:
      // The fallback is the shared zero, so the result is never null and can be read directly,
      // unlike that of GetGatheredFuelBalanceFromTx.
      return with<TxCreateContract, TxCallContract>(tx, &Currency_0, [](const auto& r) { return &r.FuelLimit; });
    default: return &Currency_0;
  }
}

// The state hash and its height are taken from the same VmResult and belong together. A null hash
// always comes with height -1.
std::pair<const Digest*, TxHeight> GetContractStateHashFromTx(const TxData* tx) {
  switch (kind(tx)) {
    case TX_ACTIVATE_OPEN_CONTRACT:
    case TX_ACTIVATE_CALL_CONTRACT:
      return with<TxActivateOpenContract, TxActivateCallContract>(
          tx, std::pair<const Digest*, TxHeight>{nullptr, -1},
          [](const auto& r) { return std::pair<const Digest*, TxHeight>{&r.VmResult.VMStateHash, r.VmResult.Height}; });
    default: return {nullptr, -1};
  }
}

// Both the request to create a contract and the record that activates it carry the engine address,
// engine type and code, so either can serve as the source. Calls do not, and give a null address
// with two empty blobs. The address points into the record, while the blobs are returned by value.
std::tuple<const Address*, BinData, BinData> GetContractCodeFromTx(const TxData* tx) {
  using T = std::tuple<const Address*, BinData, BinData>;
  switch (kind(tx)) {
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE:
    case TX_ACTIVATE_OPEN_CONTRACT:
      return with<TxCreateContract, TxActivateOpenContract>(
          tx, T{nullptr, {}, {}}, [](const auto& r) { return T{&r.SysId, r.SysType, r.Code}; });
    default: return T{nullptr, {}, {}};
  }
}

// Null for other kinds, so a height of zero remains a valid answer.
const BlockHeight* GetContractRewardedHeightFromTx(const TxData* tx) {
  if (kind(tx) == TX_CONTRACT_TRANSFER_REWARD)
    if (auto* r = as<TxContractTransferReward>(tx)) return &r->RefHeight;
  return nullptr;
}

}  // namespace qc::types
