// Field extraction: for a transaction of any kind, the field that plays a
// given role in that kind (balance after it, receiver, key, reference to a
// lead transaction, tokens, asset hash, stored data, VM and contract data),
// or the accessor's none result when the kind has no such field.
//
// Which field each kind gives stands in one list in txfields.cpp
// (QC_TX_FIELDS: a row per kind, a column per accessor).
//
// Pointers returned point into the record (valid while the record lives;
// callers do not change through them) or at shared read-only constants; a
// null pointer is "none". Every accessor accepts a null transaction and
// gives its none result. A record whose type does not match its kind also
// gives the none result, except for the answers the kind alone fixes (a
// closed account's zero balance and blank asset hash, the owner as its own
// representative, a blank validation key, the receiver of a contract
// activation, a lead VM transaction's revoke round), which never read the
// record. No accessor keeps state.
#pragma once

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "types/tx/tx.h"

namespace qc::types::inline tx {

// 1. Amounts and balances.
std::pair<bool, Currency> GetBalanceFromTx(const TxData* tx);
// Writes the balance field of a record that has one (false: it has none).
bool SetBalanceOfTx(TxData* tx, const Currency& balance);
Currency GetSentAmountFromLeadTx(const TxData* tx);
std::pair<Currency, bool> GetReceivedAmountFromFollowTx(const TxData* tx);

struct IncentiveInfo {
  bool has = false;
  ShardNum shard = 0;
  RoundNum round = 0;
  Currency amount;
};
IncentiveInfo GetIncentiveInfoFromTx(const TxData* tx);

struct LockBalanceInfo {
  bool has = false;
  const Address* vmeId = nullptr;
  const Currency* lockBalance = nullptr;  // zero when !has
};
LockBalanceInfo GetLockBalanceFromTx(const TxData* tx);
const Currency* GetGatheredFuelBalanceFromTx(const TxData* tx);

// From which round the sender may revoke a lead transaction (0: never) and
// what a revoke gives back; amounts not listed for the kind are zero.
struct RevocableInfo {
  RoundNum from = 0;
  const Currency* fuel;
  const Currency* amount;
  const Currency* lock;
};
RevocableInfo GetRevocableInfoFromTx(const TxData* tx);

// 2. Addresses.
const Address* GetAddrFromTx(const TxData* tx);
const Address* GetTargetFromTx(const TxData* tx);
const Address* GetContractFromLeadTx(const TxData* tx);
const Address* GetPrevHostFromTx(const TxData* tx);
const Address* GetRepresentativeFromTx(const Address& owner, const TxData* tx);

// 3. Keys.
std::pair<const FlexPublicKey*, const Digest*> GetKeyFromTx(const TxData* tx);
std::pair<const FlexPublicKey*, ShortDigest> GetPublicKeyInfoFromTx(RoundNum round, const TxData* tx);
const VPublicKey* GetValidateKeyFromTx(const Address& owner, const TxData* tx);

// The key-bind check of kinds 0, 1 and 9. Without a KeyBind it answers true:
// the transaction then simply carries no bind, and the answer says nothing
// about who made it. Callers must not take true as authentication; the
// transaction's own signature check is what authenticates it.
bool verifyKeyBindHash(const Address& addr, const Digest& keyBindHash, const KeyBindInfo* keyBind,
                       const FlexPublicKey* key);
// Kinds 0, 1, 9: after the check, a copy of the record without KeyBind
// (none when the check fails). Any other kind: tx itself.
TxPtr DetachKeyBindInfoFromTx(const Address& addr, const TxPtr& tx);

// 4. References to other transactions.
const RefTxInfo* GetRefTxInfoFromTx(const TxData* tx);
std::pair<const Address*, const RefTxInfo*> GetRefVtxInfoFromTx(const TxData* tx, const Address* receiver);

// 5. Tokens.
const Digest* GetTokenHashFromTx(const TxData* tx);
// cb(token id, amount) per token balance the transaction sets, in list
// order; stops after the first call that returns true.
void EnumTokenBalancesFromTx(const TxData* tx, const std::function<bool(const TokenID&, const Currency&)>& cb);
// Copies of the lists (kinds 1 and 51 included).
TokenValues GetSentTokenAmountsFromLeadTx(const TxData* tx);
std::pair<TokenValues, bool> GetReceivedTokenAmountsFromFollowTx(const TxData* tx);

// 6. Asset objects.
const Digest* GetAssetHashFromTx(const TxData* tx);

// 7. Stored data and scripts (byte views share the record's memory).
const Digest* GetStoredDataHashFromTx(const TxData* tx);
struct StoredDataView {
  ByteView data;
  TxHeight label = 0;
  TxHeight prev = 0;
};
StoredDataView GetStoredDataInfoFromTx(const TxData* tx);
struct CoreScriptView {
  ByteView scriptProvide;
  ByteView scriptAccept;
  const std::vector<BinData>* args = nullptr;  // null: no arguments
};
CoreScriptView GetCoreScriptFromTx(const TxData* tx);

// 8. VM engines and contracts.
std::pair<bool, BinData> GetVmEngineTypeFromTx(const TxData* tx);
const VmEngineBlock* GetVmEngineBlockFromTx(const TxData* tx);
// Kinds 41..44: FuelLimit; otherwise the shared zero amount.
const Currency* GetContractFuelLimitFromTx(const TxData* tx);
std::pair<const Digest*, TxHeight> GetContractStateHashFromTx(const TxData* tx);
std::tuple<const Address*, BinData, BinData> GetContractCodeFromTx(const TxData* tx);
const BlockHeight* GetContractRewardedHeightFromTx(const TxData* tx);

}  // namespace qc::types::tx
