// Test blocks of the contract chain: native contract transactions and
// blocks of a given height and parent, shared by the block-database and
// chain tests.
#pragma once

#include <memory>

#include "types/tx/tx.h"
#include "types/tx/txkinds.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::testblocks {

using vmtypes::BigInt;

// A native contract call whose transaction hash starts with the tag bytes.
inline vmtypes::TransactionPtr NativeTx(uint8_t tag, uint8_t tag2 = 0) {
  types::TxBase b;
  b.Type = types::TX_TRANSFER_COIN;
  b.Height = tag;
  b.Round = 40;
  auto t = std::make_shared<vmtypes::Transaction>();
  t->Inner = types::CreateTxData(b);
  t->TxType = static_cast<uint8_t>(b.Type);
  t->TxHash[0] = tag;
  t->TxHash[1] = tag2;
  t->Contract[23] = 2;
  t->Sender[0] = 0x55;
  t->CallFunc = {1, 2, 3};
  t->Amount = BigInt(0);
  t->FuelLimit = BigInt(9);
  return t;
}

inline std::shared_ptr<vmtypes::Block> MakeBlock(uint64_t height, const vmtypes::Hash& parent,
                                                 vmtypes::Transactions txs = {}, uint64_t time = 1000) {
  auto h = std::make_shared<vmtypes::Header>();
  h->Number = BigInt(height);
  h->ParentHash = parent;
  h->Time = time + height;
  return std::make_shared<vmtypes::Block>(std::move(h), std::move(txs));
}

}  // namespace qc::vmengine::evmengine::testblocks
