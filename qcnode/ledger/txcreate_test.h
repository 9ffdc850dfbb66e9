// Test support of transaction creation: a ledger with one held user account
// U (its own host, with an owner key and a validation key) and a second
// user account R, both opened in round 6 with round 20 validated.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::TxPtr;

// Amounts in thousandths of a coin (the base fee of fee level 0 is 0.01 of
// them).
inline types::Currency Cu(int64_t v) { return types::MakeCurrency(v, types::CuMilli); }

// Signs `tx` with the owner key and, where it carries one, the validation key.
inline void SignWithKeys(types::TxData& tx, const types::FlexKeyPair& owner, const types::VKeyPair& vk) {
  tx.ClearHashCache();
  const Digest h = *types::calculateTxHash(tx, false);
  if (types::FlexSignature* s = tx.GetSignature()) *s = *owner.sk.Sign(h);
  if (types::VSign* s = tx.GetVSignature()) *s = *types::SignByValidationKey(&vk.sk, h);
  tx.ClearHashCache();
}

struct CreateFixture {
  explicit CreateFixture(int64_t balanceU = 1000000000) : l(*env.ledger) {
    owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    vk = *types::GenerateValidationKey(nullptr);
    AddValidatedRS(l, 20, 19);
    Open(U, balanceU, true);
    Open(R, 5000, false);
  }
  void Open(const Address& addr, int64_t balance, bool held) {
    OpenTestAccount(l, addr, 5);
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Round = 6;
    tx->Addr = addr;
    tx->Host = addr;
    tx->Key = owner.pk;
    tx->ValidateKey = vk.pk;
    tx->Balance = Cu(balance);
    Sign(*tx);
    AppendTestTx(l, addr, tx);
    if (held) {
      EXPECT_FALSE(env.hold.AddAccount(addr, 5));
      EXPECT_FALSE(env.hold.InsertAccountTx(addr, tx));
    }
  }
  void Sign(types::TxData& tx) const { SignWithKeys(tx, owner, vk); }
  // Signs, stamps the round as a proposal does and pushes.
  Error Apply(const Address& addr, const TxPtr& tx, RoundNum round) {
    if (!types::IsSyntheticTimeStampTx(*tx) && tx->Type != types::TX_ACTIVATE_OPEN_SA) {
      Sign(*tx);
      tx->SetTimeStamp(round, 0);
    }
    return l.PushAccountTx(addr, tx).second;
  }
  types::Currency BalanceOf(const Address& a) { return l.GetAccountBalance(a).first; }

  LedgerEnv env;
  Ledger& l;
  types::FlexKeyPair owner;
  types::VKeyPair vk;
  const Address U = Addr(3);
  const Address R = Addr(4);
};

}  // namespace qc::ledger::testing
