// Small signed transactions for the tests of the transaction propagation.
#pragma once

#include <cstddef>
#include <memory>

#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::nodeview::tptest {

// A coin transfer with a flexible signature at `height` after `prev`;
// `salt` makes otherwise equal transfers differ.
inline types::TxPtr FlexTx(types::TxHeight height, const types::Digest& prev, uint8_t salt, uint32_t round = 5) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = height;
  tx->PrevLink = prev;
  tx->Round = round;
  tx->TimeStamp = salt;
  tx->Target = types::testutil::A(salt);
  tx->Amount = types::testutil::C(salt + 1);
  types::testutil::SignSample(*tx);
  return tx;
}

// An activation with a validation signature.
inline types::TxPtr VSignTx(types::TxHeight height, const types::Digest& prev, uint8_t salt, uint32_t round = 5) {
  auto tx = std::make_shared<types::TxActivateCoin>();
  tx->Type = types::TX_ACTIVATE_COIN;
  tx->Height = height;
  tx->PrevLink = prev;
  tx->Round = round;
  tx->TimeStamp = salt;
  tx->RefLink = types::testutil::Ref(salt);
  tx->Amount = types::testutil::C(salt + 1);
  types::testutil::SignSample(*tx);
  tx->VSignature[0] = salt;
  tx->ClearHashCache();
  return tx;
}

inline types::Digest LinkOf(const types::TxPtr& tx) { return *types::CalculateLinkHash(tx.get()); }

// An address of its own for each i (up to 2^24), apart from the testutil
// addresses.
inline types::Address SoloAddr(size_t i) {
  types::Address a{};
  a[0] = 0xA0;
  a[1] = static_cast<uint8_t>(i >> 16);
  a[2] = static_cast<uint8_t>(i >> 8);
  a[3] = static_cast<uint8_t>(i);
  return a;
}

}  // namespace qc::node::txprocess::nodeview::tptest
