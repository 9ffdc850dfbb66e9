// The 53 transaction kinds: codes, names, the record of each kind, the
// factory that makes an empty record from a header, and the kind classes
// (lead, joining, synthetic time stamp).
//
// The name table and its reverse map are built once and only read; any
// thread may use them.
#pragma once

#include <string>
#include <string_view>

#include "types/txbase.h"
#include "util/cerrors/error.h"

namespace qc::types {

enum : TxType {
  TX_GENESIS_ACCOUNT = 0,
  TX_OPEN_ACCOUNT,
  TX_BECOME_HOST,
  TX_BECOME_GUEST,
  TX_TRANSFER_COIN,
  TX_TRANSFER_COIN_FEE,
  TX_TRANSFER_COIN_EXPRESS,
  TX_ACTIVATE_COIN,
  TX_ACTIVATE_INCENTIVE,
  TX_CHANGE_KEYPAIR,
  TX_POST_DATA,  // 10
  TX_POST_DATA_FEE,
  TX_CREATE_TOKEN,
  TX_CREATE_TOKEN_FEE,
  TX_BURN_TOKEN,
  TX_TRANSFER_TOKEN,
  TX_TRANSFER_TOKEN_FEE,
  TX_ACTIVATE_TOKEN,
  TX_CREATE_ASSETOBJECT,
  TX_CREATE_ASSETOBJECT_FEE,
  TX_TRANSFER_ASSETOBJECT,  // 20
  TX_TRANSFER_ASSETOBJECT_FEE,
  TX_ACTIVATE_ASSETOBJECT,
  TX_BURN_ASSETOBJECT,
  TX_REVOKE,
  TX_CLOSE_ACCOUNT,
  TX_ACTIVATE_ALL_ASSETS,
  TX_PROVIDE_SCRIPT,
  TX_ACCEPT_SCRIPT,
  TX_ACCEPT_SCRIPT_AFTER_TIMELOCK,
  TX_CREATE_SA,  // 30
  TX_CREATE_SA_FEE,
  TX_ACTIVATE_OPEN_SA,
  TX_POST_DATA_SA,
  TX_POST_DATA_SA_FEE,
  TX_ACTIVATE_DATA_SA,
  TX_LOCK_STAKE_FOR_VME,
  TX_UNLOCK_STAKE,
  TX_CREATE_VME,
  TX_ACTIVATE_OPEN_VME,
  TX_VME_BLOCK,  // 40
  TX_CREATE_CONTRACT,
  TX_CREATE_CONTRACT_FEE,
  TX_CALL_CONTRACT,
  TX_CALL_CONTRACT_FEE,
  TX_ACTIVATE_OPEN_CONTRACT,
  TX_ACTIVATE_CALL_CONTRACT,
  TX_ACTIVATE_CONTRACT_TRANSFER,
  TX_ACTIVATE_CONTRACT_RESULT,
  TX_CONTRACT_TRANSFER_REWARD,
  TX_ACTIVATE_CONTRACT_REWARD,  // 50
  TX_LEAD_VTX,
  TX_FINALIZE,
  TX_END  // one past the last kind
};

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

}  // namespace qc::types
