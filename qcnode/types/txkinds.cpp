/*
 * Maps transaction type numbers to their names and back, builds the empty record that belongs to a
 * type, and sorts types into branching, joining and synthetic-timestamp groups. One name table,
 * indexed by the type's number, feeds both directions: printing reads it directly, and parsing
 * uses a reverse map built from it on first use. Record creation goes through a switch that copies
 * the caller's common fields into a new object of the matching class. The group tests use plain
 * numbers, so the order of the types, the table and those lists must change together.
 */
#include "types/txkinds.h"

#include <array>
#include <unordered_map>

#include "types/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::types {

namespace {

// Position is meaning: entry i must be the name of the type with value i. Too many entries fail to
// compile, but too few leave null pointers at the end, which the string conversions and the
// reverse map would then read.
constexpr std::array<const char*, TX_END> TxTypeNames = {
    "TX_GENESIS_ACCOUNT",
    "TX_OPEN_ACCOUNT",
    "TX_BECOME_HOST",
    "TX_BECOME_GUEST",
    "TX_TRANSFER_COIN",
    "TX_TRANSFER_COIN_FEE",
    "TX_TRANSFER_COIN_EXPRESS",
    "TX_ACTIVATE_COIN",
    "TX_ACTIVATE_INCENTIVE",
    "TX_CHANGE_KEYPAIR",
    "TX_POST_DATA",
    "TX_POST_DATA_FEE",
    "TX_CREATE_TOKEN",
    "TX_CREATE_TOKEN_FEE",
    "TX_BURN_TOKEN",
    "TX_TRANSFER_TOKEN",
    "TX_TRANSFER_TOKEN_FEE",
    "TX_ACTIVATE_TOKEN",
    "TX_CREATE_ASSETOBJECT",
    "TX_CREATE_ASSETOBJECT_FEE",
    "TX_TRANSFER_ASSETOBJECT",
    "TX_TRANSFER_ASSETOBJECT_FEE",
    "TX_ACTIVATE_ASSETOBJECT",
    "TX_BURN_ASSETOBJECT",
    "TX_REVOKE",
    "TX_CLOSE_ACCOUNT",
    "TX_ACTIVATE_ALL_ASSETS",
    "TX_PROVIDE_SCRIPT",
    "TX_ACCEPT_SCRIPT",
    "TX_ACCEPT_SCRIPT_AFTER_TIMELOCK",
    "TX_CREATE_SA",
    "TX_CREATE_SA_FEE",
    "TX_ACTIVATE_OPEN_SA",
    "TX_POST_DATA_SA",
    "TX_POST_DATA_SA_FEE",
    "TX_ACTIVATE_DATA_SA",
    "TX_LOCK_STAKE_FOR_VME",
    "TX_UNLOCK_STAKE",
    "TX_CREATE_VME",
    "TX_ACTIVATE_OPEN_VME",
    "TX_VME_BLOCK",
    "TX_CREATE_CONTRACT",
    "TX_CREATE_CONTRACT_FEE",
    "TX_CALL_CONTRACT",
    "TX_CALL_CONTRACT_FEE",
    "TX_ACTIVATE_OPEN_CONTRACT",
    "TX_ACTIVATE_CALL_CONTRACT",
    "TX_ACTIVATE_CONTRACT_TRANSFER",
    "TX_ACTIVATE_CONTRACT_RESULT",
    "TX_CONTRACT_TRANSFER_REWARD",
    "TX_ACTIVATE_CONTRACT_REWARD",
    "TX_LEAD_VTX",
    "TX_FINALIZE",
};

// Built once, on the first call, and thread-safe as a function-local static. The map is never
// deleted, so it stays usable while other static objects are destroyed at exit. Its string_view
// keys point at the string literals in the table, which live as long as the program.
const std::unordered_map<std::string_view, TxType>& nameMap() {
  static const auto* m = [] {
    auto* g_mapNameToTxType = new std::unordered_map<std::string_view, TxType>();
    for (int i = 0; i < TX_END; ++i) (*g_mapNameToTxType)[TxTypeNames[i]] = static_cast<TxType>(i);
    return g_mapNameToTxType;
  }();
  return *m;
}

// The type is compared as an integer, which is why the callers can pass plain numbers.
bool inSet(TxType t, std::initializer_list<int> set) {
  for (int k : set)
    if (t == k) return true;
  return false;
}

template <class R>
TxPtr make(const TxBase& base) {
  auto r = std::make_shared<R>();
  // Assigns only the TxBase part of the new record, Type included; fields that R adds keep their
  // default-constructed values.
  static_cast<TxBase&>(*r) = base;
  return r;
}

}  // namespace

std::string TxTypeString(TxType t) {
  // Guards the array index, so a number outside the table gives a fixed text instead of an
  // out-of-bounds read.
  if (t < 0 || t >= TX_END) return "Unknown TX type";
  return TxTypeNames[t];
}

// The quotes are added without escaping, which works because the names and the fallback text
// contain nothing that needs it. The fallback text does not read back: TxTypeUnmarshalJSON finds
// no such name and returns an error.
std::string TxTypeMarshalJSON(TxType t) { return "\"" + TxTypeString(t) + "\""; }

// Quotes are dropped before the lookup, so "TX_REVOKE" with or without them gives the same type.
// The match is exact and case-sensitive, and t is written only on success.
Error TxTypeUnmarshalJSON(std::string_view data, TxType& t) {
  std::string s;
  s.reserve(data.size());
  for (char c : data)
    if (c != '"') s.push_back(c);
  auto it = nameMap().find(s);
  if (it == nameMap().end()) return util::cerrors::New(util::cerrors::E_UnknownTxType);
  t = it->second;
  return {};
}

std::string GetTxTypeString(const TxData* tx) { return tx ? TxTypeString(tx->Type) : "nil"; }

// A plain type and its _FEE variant share one class, so the copied Type is what still tells them
// apart: TX_POST_DATA and TX_POST_DATA_FEE both yield a TxPostData. Each name in the table has a
// case; any other value gives nullptr, which callers must test before use. A new type needs a case
// here as well as a name.
TxPtr CreateTxData(const TxBase& base) {
  switch (base.Type) {
    case TX_GENESIS_ACCOUNT: return make<TxGenesisAccount>(base);
    case TX_OPEN_ACCOUNT: return make<TxOpenAccount>(base);
    case TX_BECOME_HOST: return make<TxBecomeHost>(base);
    case TX_BECOME_GUEST: return make<TxBecomeGuest>(base);
    case TX_TRANSFER_COIN:
    case TX_TRANSFER_COIN_FEE: return make<TxTransferCoin>(base);
    case TX_TRANSFER_COIN_EXPRESS: return make<TxTransferCoinExpress>(base);
    case TX_ACTIVATE_COIN: return make<TxActivateCoin>(base);
    case TX_ACTIVATE_INCENTIVE: return make<TxActivateIncentive>(base);
    case TX_CHANGE_KEYPAIR: return make<TxChangeKeypair>(base);
    case TX_POST_DATA:
    case TX_POST_DATA_FEE: return make<TxPostData>(base);
    case TX_CREATE_TOKEN:
    case TX_CREATE_TOKEN_FEE: return make<TxCreateToken>(base);
    case TX_BURN_TOKEN: return make<TxBurnToken>(base);
    case TX_TRANSFER_TOKEN:
    case TX_TRANSFER_TOKEN_FEE: return make<TxTransferToken>(base);
    case TX_ACTIVATE_TOKEN: return make<TxActivateToken>(base);
    case TX_CREATE_ASSETOBJECT:
    case TX_CREATE_ASSETOBJECT_FEE: return make<TxCreateAssetObject>(base);
    case TX_TRANSFER_ASSETOBJECT:
    case TX_TRANSFER_ASSETOBJECT_FEE: return make<TxTransferAssetObject>(base);
    case TX_ACTIVATE_ASSETOBJECT: return make<TxActivateAssetObject>(base);
    case TX_BURN_ASSETOBJECT: return make<TxBurnAssetObject>(base);
    case TX_REVOKE: return make<TxRevoke>(base);
    case TX_CLOSE_ACCOUNT: return make<TxCloseAccount>(base);
    case TX_ACTIVATE_ALL_ASSETS: return make<TxActivateAllAssets>(base);
    case TX_PROVIDE_SCRIPT: return make<TxProvideScript>(base);
    case TX_ACCEPT_SCRIPT: return make<TxAcceptScript>(base);
    case TX_ACCEPT_SCRIPT_AFTER_TIMELOCK: return make<TxAcceptScriptAfterTimeLock>(base);
    case TX_CREATE_SA:
    case TX_CREATE_SA_FEE: return make<TxCreateSynthAccount>(base);
    case TX_ACTIVATE_OPEN_SA: return make<TxActivateOpenSynthAccount>(base);
    case TX_POST_DATA_SA:
    case TX_POST_DATA_SA_FEE: return make<TxPostDataSynthAccount>(base);
    case TX_ACTIVATE_DATA_SA: return make<TxActivateDataSynthAccount>(base);
    case TX_LOCK_STAKE_FOR_VME: return make<TxLockStakeForVme>(base);
    case TX_UNLOCK_STAKE: return make<TxUnlockStake>(base);
    case TX_CREATE_VME: return make<TxCreateVmEngine>(base);
    case TX_ACTIVATE_OPEN_VME: return make<TxActivateOpenVmEngine>(base);
    case TX_VME_BLOCK: return make<TxVmEngineBlock>(base);
    case TX_CREATE_CONTRACT:
    case TX_CREATE_CONTRACT_FEE: return make<TxCreateContract>(base);
    case TX_CALL_CONTRACT:
    case TX_CALL_CONTRACT_FEE: return make<TxCallContract>(base);
    case TX_ACTIVATE_OPEN_CONTRACT: return make<TxActivateOpenContract>(base);
    case TX_ACTIVATE_CALL_CONTRACT: return make<TxActivateCallContract>(base);
    case TX_ACTIVATE_CONTRACT_TRANSFER: return make<TxActivateContractTransfer>(base);
    case TX_ACTIVATE_CONTRACT_RESULT: return make<TxActivateContractResult>(base);
    case TX_CONTRACT_TRANSFER_REWARD: return make<TxContractTransferReward>(base);
    case TX_ACTIVATE_CONTRACT_REWARD: return make<TxActivateContractReward>(base);
    case TX_LEAD_VTX: return make<TxLeadVtx>(base);
    case TX_FINALIZE: return make<TxFinalize>(base);
    default: return nullptr;
  }
}

// The numbers are positions in the name table: 4, 5 and 6 are the three coin transfers, 25 is
// TX_CLOSE_ACCOUNT and 49 is TX_CONTRACT_TRANSFER_REWARD. Inserting a type in the middle shifts
// the later ones, so these lists would then have to be renumbered.
bool IsBranchingTx(const TxData& tx) {
  return inSet(tx.Type, {4, 5, 6, 15, 16, 20, 21, 25, 27, 30, 31, 33, 34, 38, 41, 42, 43, 44, 49});
}

// Shares no number with the branching list, and some types are in neither, such as 24, TX_REVOKE.
// Of the two script acceptances only 28 is listed; 29, TX_ACCEPT_SCRIPT_AFTER_TIMELOCK, is not.
bool IsJoiningTx(const TxData& tx) {
  return inSet(tx.Type, {1, 7, 17, 22, 26, 28, 32, 35, 39, 45, 46, 47, 48, 50});
}

// This group cuts across the other two: 49 is also branching, 40 (TX_VME_BLOCK) is in neither, and
// the remaining five are joining types.
bool IsSyntheticTimeStampTx(const TxData& tx) { return inSet(tx.Type, {32, 35, 39, 40, 45, 46, 49}); }

}  // namespace qc::types
