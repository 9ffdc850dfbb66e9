// Small VM transactions for the tests of this package and of the packages
// that build on it.
#pragma once

#include <memory>

#include "types/core/currency.h"
#include "vmengine/evmengine/vmtypes/vmtx.h"

namespace qc::vmengine::evmengine::vmtypes::testing {

// A digest whose bytes follow from n.
inline Digest D(uint8_t n) {
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 31 + i);
  return d;
}

inline void FillCore(VmTxData& tx, TxHeight height, int64_t balance) {
  VmTxState& c = tx.GetCore();
  c.Height = height;
  c.Balance = types::CurrencyFromI64(balance);
  c.VMStateHash = D(static_cast<uint8_t>(height + 1));
  types::TokenID id{};
  id[0] = 0x77;
  id[23] = 5;
  c.TokenIdTable = {id};
  types::IndexValuePair p;
  p.Index = 0;
  p.TokenValue = types::CurrencyFromI64(balance + 1);
  c.TokenBalances.push_back(p);
  c.RefLink.RefIndex = height;
}

// The open record of a contract at height 0.
inline std::shared_ptr<VmTxActivateOpenContract> MakeOpenTx(TxRoundNum round, int64_t balance = 100) {
  auto tx = std::make_shared<VmTxActivateOpenContract>();
  tx->GetBaseInfo().Type = VMTX_ACTIVATE_OPEN_CONTRACT;
  tx->GetBaseInfo().Round = round;
  FillCore(*tx, 0, balance);
  tx->FuelLimit = types::CurrencyFromI64(5000);
  tx->Addr[0] = 0xc0;
  tx->Addr[23] = 2;
  tx->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
  tx->BakedCode = types::BinData(types::Bytes{0x60, 0x00, 0x60, 0x00});
  return tx;
}

// A call record at `height` linked to `prev`.
inline std::shared_ptr<VmTxActivateCallContract> MakeCallTx(TxHeight height, const Digest& prev, TxRoundNum round,
                                                            int64_t balance = 100) {
  auto tx = std::make_shared<VmTxActivateCallContract>();
  tx->GetBaseInfo().Type = VMTX_ACTIVATE_CALL_CONTRACT;
  tx->GetBaseInfo().PrevLink = prev;
  tx->GetBaseInfo().Round = round;
  tx->GetBaseInfo().PrevExecutedTxLink.RefIndex = height - 1;
  FillCore(*tx, height, balance + height);
  tx->FuelLimit = types::CurrencyFromI64(1000 + height);
  tx->Func = types::BinData(types::Bytes{0xa9, 0x05, 0x9c, 0xbb});
  tx->ArgData = types::BinData(types::Bytes(8, static_cast<uint8_t>(height)));
  return tx;
}

}  // namespace qc::vmengine::evmengine::vmtypes::testing
