// The text form of one contract transaction's execution state, as the
// inactive-transaction list answers it: addresses, token ids and digests in
// their text forms, amounts as decimal integers of base units, byte strings
// as unpadded standard base64.
//
// Plain values; filled on the node thread, read by whoever gets the answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nodeext/rpcquarn/rpclayer.h"
#include "types/core/address.h"
#include "types/tx/vmtxstate.h"

namespace qc::nodeext::rpcquarn {

// Token id text -> amount text. Keys are ordered, so the JSON form is stable.
using RpcTokenAmounts = std::map<std::string, std::string>;

struct ContractTransferInfo {
  std::string Target;
  std::string Amount;
  // Only when the transfer carries token values; null in JSON otherwise.
  std::optional<RpcTokenAmounts> Tokens;
};

struct ContractExecStatus {
  std::string Contract;
  std::string RefAddr;
  int32_t RefIndex = 0;
  std::string RefLink;
  std::string RetFuel;
  std::string RetAmount;
  RpcTokenAmounts RetTokens;
  std::string Result;
  std::string Error;
  // Absent (null in JSON) when the state has no transfers.
  std::optional<std::vector<ContractTransferInfo>> Transfers;
  uint32_t BlockHeight = 0;

  // Fills every field but BlockHeight (the caller's) from the contract's
  // address and one state of it. A token index outside the state's id table
  // names the blank token id.
  void ReadFrom(const types::Address& contract, const types::VmTxState& st);

  // The record as a result value and as JSON text, fields in the order above.
  RpcValue ToRpcValue() const;
  std::string MarshalJSON() const;
};

}  // namespace qc::nodeext::rpcquarn
