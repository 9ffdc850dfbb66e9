// The 53 transaction kinds: the one list of the kinds, from which their
// codes, names, the record of each kind (the factory that makes an empty
// record from a header) and the kinds' classes are made.
//
// The name table and its reverse map are built once and only read; any
// thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::types::inline tx {

// The kinds in code order (a compile-time check keeps each row at its
// code). Columns: code, name, the record (types/tx/txbody.h), the flat fee as a
// multiple of the base fee (0: none) and the kind's classes, from
// TxKindRow::Class (0: none): BRANCHING (a lead transaction another chain
// joins), JOINING (joins a lead), SYNTHETIC_TIME_STAMP (made by the network,
// stamped with the round's time), NEW_ACCOUNT (its chain's first
// transaction), TIMEOUT (takes back a lead whose time ran out) and SIZE_FEE
// (its fee follows its size). Which fields each kind's record gives the field
// accessors stands in a second list keyed by the kind, QC_TX_FIELDS
// (types/tx/txfields.cpp).
// clang-format off
#define QC_TX_KINDS(X) \
  X(0,  TX_GENESIS_ACCOUNT, TxGenesisAccount, 0, NEW_ACCOUNT) \
  X(1,  TX_OPEN_ACCOUNT, TxOpenAccount, 0, JOINING | NEW_ACCOUNT) \
  X(2,  TX_BECOME_HOST, TxBecomeHost, 0, 0) \
  X(3,  TX_BECOME_GUEST, TxBecomeGuest, 10, 0) \
  X(4,  TX_TRANSFER_COIN, TxTransferCoin, 0, BRANCHING) \
  X(5,  TX_TRANSFER_COIN_FEE, TxTransferCoin, 1, BRANCHING) \
  X(6,  TX_TRANSFER_COIN_EXPRESS, TxTransferCoinExpress, 0, BRANCHING) \
  X(7,  TX_ACTIVATE_COIN, TxActivateCoin, 0, JOINING) \
  X(8,  TX_ACTIVATE_INCENTIVE, TxActivateIncentive, 0, 0) \
  X(9,  TX_CHANGE_KEYPAIR, TxChangeKeypair, 10, 0) \
  X(10, TX_POST_DATA, TxPostData, 0, 0) \
  X(11, TX_POST_DATA_FEE, TxPostData, 0, SIZE_FEE) \
  X(12, TX_CREATE_TOKEN, TxCreateToken, 0, 0) \
  X(13, TX_CREATE_TOKEN_FEE, TxCreateToken, 100, 0) \
  X(14, TX_BURN_TOKEN, TxBurnToken, 100, 0) \
  X(15, TX_TRANSFER_TOKEN, TxTransferToken, 0, BRANCHING) \
  X(16, TX_TRANSFER_TOKEN_FEE, TxTransferToken, 0, BRANCHING | SIZE_FEE) \
  X(17, TX_ACTIVATE_TOKEN, TxActivateToken, 0, JOINING) \
  X(18, TX_CREATE_ASSETOBJECT, TxCreateAssetObject, 0, 0) \
  X(19, TX_CREATE_ASSETOBJECT_FEE, TxCreateAssetObject, 100, 0) \
  X(20, TX_TRANSFER_ASSETOBJECT, TxTransferAssetObject, 0, BRANCHING) \
  X(21, TX_TRANSFER_ASSETOBJECT_FEE, TxTransferAssetObject, 2, BRANCHING) \
  X(22, TX_ACTIVATE_ASSETOBJECT, TxActivateAssetObject, 0, JOINING) \
  X(23, TX_BURN_ASSETOBJECT, TxBurnAssetObject, 100, 0) \
  X(24, TX_REVOKE, TxRevoke, 1, TIMEOUT) \
  X(25, TX_CLOSE_ACCOUNT, TxCloseAccount, 0, BRANCHING) \
  X(26, TX_ACTIVATE_ALL_ASSETS, TxActivateAllAssets, 0, JOINING) \
  X(27, TX_PROVIDE_SCRIPT, TxProvideScript, 0, BRANCHING | SIZE_FEE) \
  X(28, TX_ACCEPT_SCRIPT, TxAcceptScript, 0, JOINING) \
  X(29, TX_ACCEPT_SCRIPT_AFTER_TIMELOCK, TxAcceptScriptAfterTimeLock, 0, TIMEOUT) \
  X(30, TX_CREATE_SA, TxCreateSynthAccount, 0, BRANCHING) \
  X(31, TX_CREATE_SA_FEE, TxCreateSynthAccount, 100, BRANCHING) \
  X(32, TX_ACTIVATE_OPEN_SA, TxActivateOpenSynthAccount, 0, JOINING | SYNTHETIC_TIME_STAMP | NEW_ACCOUNT) \
  X(33, TX_POST_DATA_SA, TxPostDataSynthAccount, 0, BRANCHING) \
  X(34, TX_POST_DATA_SA_FEE, TxPostDataSynthAccount, 0, BRANCHING | SIZE_FEE) \
  X(35, TX_ACTIVATE_DATA_SA, TxActivateDataSynthAccount, 0, JOINING | SYNTHETIC_TIME_STAMP) \
  X(36, TX_LOCK_STAKE_FOR_VME, TxLockStakeForVme, 0, 0) \
  X(37, TX_UNLOCK_STAKE, TxUnlockStake, 0, 0) \
  X(38, TX_CREATE_VME, TxCreateVmEngine, 0, BRANCHING) \
  X(39, TX_ACTIVATE_OPEN_VME, TxActivateOpenVmEngine, 0, JOINING | SYNTHETIC_TIME_STAMP | NEW_ACCOUNT) \
  X(40, TX_VME_BLOCK, TxVmEngineBlock, 0, SYNTHETIC_TIME_STAMP) \
  X(41, TX_CREATE_CONTRACT, TxCreateContract, 0, BRANCHING) \
  X(42, TX_CREATE_CONTRACT_FEE, TxCreateContract, 0, BRANCHING) \
  X(43, TX_CALL_CONTRACT, TxCallContract, 0, BRANCHING) \
  X(44, TX_CALL_CONTRACT_FEE, TxCallContract, 0, BRANCHING) \
  X(45, TX_ACTIVATE_OPEN_CONTRACT, TxActivateOpenContract, 0, JOINING | SYNTHETIC_TIME_STAMP | NEW_ACCOUNT) \
  X(46, TX_ACTIVATE_CALL_CONTRACT, TxActivateCallContract, 0, JOINING | SYNTHETIC_TIME_STAMP) \
  X(47, TX_ACTIVATE_CONTRACT_TRANSFER, TxActivateContractTransfer, 0, JOINING) \
  X(48, TX_ACTIVATE_CONTRACT_RESULT, TxActivateContractResult, 0, JOINING) \
  X(49, TX_CONTRACT_TRANSFER_REWARD, TxContractTransferReward, 0, BRANCHING | SYNTHETIC_TIME_STAMP) \
  X(50, TX_ACTIVATE_CONTRACT_REWARD, TxActivateContractReward, 0, JOINING) \
  X(51, TX_LEAD_VTX, TxLeadVtx, 0, 0) \
  X(52, TX_FINALIZE, TxFinalize, 0, 0)
// clang-format on

enum : TxType {
#define QC_TX_KIND_ENUM(CODE, NAME, ...) NAME = CODE,
  QC_TX_KINDS(QC_TX_KIND_ENUM)
#undef QC_TX_KIND_ENUM
  TX_END  // one past the last kind
};

// A kind's row of the list without its record.
struct TxKindRow {
  enum Class : uint8_t {
    BRANCHING = 1,
    JOINING = 2,
    SYNTHETIC_TIME_STAMP = 4,
    NEW_ACCOUNT = 8,
    TIMEOUT = 16,
    SIZE_FEE = 32,
  };
  TxType code;
  const char* name;
  int64_t flatFee;  // multiple of the base fee; 0: none
  uint8_t classes;
  constexpr bool Is(Class c) const { return (classes & c) != 0; }
  static constexpr std::array<TxKindRow, TX_END> All();
};
constexpr std::array<TxKindRow, TX_END> TxKindRow::All() {
  return {{
#define QC_TX_KIND_ROW(CODE, NAME, RECORD, FEE, CLASSES) {CODE, #NAME, FEE, static_cast<uint8_t>(CLASSES)},
      QC_TX_KINDS(QC_TX_KIND_ROW)
#undef QC_TX_KIND_ROW
  }};
}
inline constexpr std::array<TxKindRow, TX_END> kTxKinds = TxKindRow::All();

// The row of a kind, or nullptr outside 0..52.
constexpr const TxKindRow* TxKindOf(TxType t) { return t >= 0 && t < TX_END ? &kTxKinds[t] : nullptr; }
constexpr bool TxKindIs(TxType t, TxKindRow::Class c) {
  const TxKindRow* k = TxKindOf(t);
  return k && k->Is(c);
}

// The kind's name; "Unknown TX type" outside 0..52.
std::string TxTypeString(TxType t);
// The name as a JSON string.
std::string TxTypeMarshalJSON(TxType t);
// Every '"' removed, then the name looked up; an unknown name fails with
// error 76 "unknown tx type" and leaves t unchanged.
Error TxTypeUnmarshalJSON(std::string_view data, TxType& t);
// "nil" for none.
std::string GetTxTypeString(const TxData* tx);

// A new empty record of the header's kind with the header copied in
// (cached hash reference included); none outside 0..52.
TxPtr CreateTxData(const TxBase& base);

bool IsBranchingTx(const TxData& tx);
bool IsJoiningTx(const TxData& tx);
bool IsSyntheticTimeStampTx(const TxData& tx);
// The first transaction of an account's chain: genesis, open account and
// the activations that open a synthetic, VM-engine or contract account.
constexpr bool IsNewAccountKind(TxType t) { return TxKindIs(t, TxKindRow::NEW_ACCOUNT); }
// A revoke or a script acceptance after its time lock.
constexpr bool IsTimeoutKind(TxType t) { return TxKindIs(t, TxKindRow::TIMEOUT); }

}  // namespace qc::types::tx
