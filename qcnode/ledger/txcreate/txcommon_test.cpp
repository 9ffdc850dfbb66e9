// The common transaction constructor and its variants.
#include <gtest/gtest.h>

#include "ledger/txcreate_test.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using roundstate::IncentiveInfo;
using testing::Addr;
using types::TokenID;
using txcreate::calculateIncentiveToReceive;
using txcreate::setSyntheticTimeStamp;

namespace {

namespace cerrors = util::cerrors;

// A body that writes the balance into a coin transfer.
Ledger::MakeTxFn TransferBody(const Address& to, const types::Currency& amount) {
  return [to, amount](const types::Currency& balance) -> Result<TxPtr> {
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Target = to;
    tx->Amount = amount;
    tx->Balance = balance;
    return TxPtr(tx);
  };
}

TEST(TxCommonCreate, AmountGrantBalanceAndFee) {
  CreateFixture f(1000);
  AccountPtr u = f.l.getAccount(f.U).first;
  const types::Currency base = f.l.GetPrevBaseFee(30);
  ASSERT_GT(base.Sign(), 0);
  struct Case {
    const char* name;
    types::TxType kind;
    RoundNum round;
    int64_t amount;
    const char* err;  // null: built
    int64_t balanceAfter;
  };
  const Case cases[] = {
      {"negative amount", types::TX_TRANSFER_COIN, 30, -1, "coin amount must be positive", 0},
      // The grant grows from the opening round on; none is there yet in it.
      {"no grant yet", types::TX_TRANSFER_COIN, 6, 1, nullptr, 0},
      {"grant kind", types::TX_TRANSFER_COIN, 30, 10, nullptr, 990},
      {"zero amount", types::TX_TRANSFER_COIN, 30, 0, nullptr, 1000},
      {"more than the balance", types::TX_TRANSFER_COIN, 30, 1001, "insufficient balance", 0},
      {"the whole balance", types::TX_TRANSFER_COIN, 30, 1000, "cannot spend all balance", 0},
  };
  for (const Case& c : cases) {
    auto made = f.l.createAccountTx(u, c.kind, c.round, Cu(c.amount), nullptr, 0, TransferBody(f.R, Cu(c.amount)));
    if (c.round == 6) {
      EXPECT_EQ(made.err.text(), "Addr[" + util::strfmt::Sprintf("%.2x", f.U) +
                                     "] insufficient grant (0 < 1) R6 [TX_TRANSFER_COIN] @createAccountSignTx")
          << c.name;
      continue;
    }
    if (c.err) {
      EXPECT_EQ(made.err.text(), c.err) << c.name;
      EXPECT_FALSE(made.tx) << c.name;
      continue;
    }
    ASSERT_FALSE(made.err) << c.name << ": " << made.err.text();
    EXPECT_EQ(made.tx->Type, c.kind) << c.name;
    EXPECT_EQ(types::GetBalanceFromTx(made.tx.get()).second.Cmp(Cu(c.balanceAfter)), 0) << c.name;
  }
  // The fee-paying twin needs no grant and pays one base fee; a guest move
  // pays ten without moving coins.
  auto fee = f.l.createAccountTx(u, types::TX_TRANSFER_COIN_FEE, 6, Cu(10), nullptr, 0, TransferBody(f.R, Cu(10)));
  ASSERT_FALSE(fee.err) << fee.err.text();
  EXPECT_EQ(types::GetBalanceFromTx(fee.tx.get()).second.Cmp(Cu(990).Sub(f.l.GetPrevBaseFee(6))), 0);
  // Header: the next height, linked to the latest transaction.
  EXPECT_EQ(fee.tx->Height, 1);
  EXPECT_EQ(fee.tx->PrevLink, f.l.GetAccountLatestTxLink(f.U).first);
  EXPECT_EQ(fee.tx->Round, 0u);
  ASSERT_TRUE(fee.prevTx);
  EXPECT_EQ(fee.prevTx->Height, 0);
}

TEST(TxCommonCreate, ZeroBalancesByAccountClass) {
  CreateFixture f(1000);
  // A synthetic account may spend down to zero; a user account only by
  // closing.
  const Address S = Addr(9, types::AccountClass_Synthetic);
  OpenTestAccount(f.l, S, 5);
  auto open = std::make_shared<types::TxActivateOpenSynthAccount>();
  open->Type = types::TX_ACTIVATE_OPEN_SA;
  open->Round = 6;
  open->Addr = S;
  open->Balance = Cu(50);
  AppendTestTx(f.l, S, open);
  AccountPtr s = f.l.getAccount(S).first;
  auto all = f.l.createAccountTx(s, types::TX_TRANSFER_COIN_FEE, 30, Cu(50).Sub(f.l.GetPrevBaseFee(30)), nullptr, 0,
                                 TransferBody(f.R, Cu(1)));
  EXPECT_FALSE(all.err) << all.err.text();
  AccountPtr u = f.l.getAccount(f.U).first;
  auto close = f.l.createAccountTx(u, types::TX_CLOSE_ACCOUNT, 30, Cu(1000), nullptr, 0,
                                   [](const types::Currency&) -> Result<TxPtr> {
                                     return TxPtr(std::make_shared<types::TxCloseAccount>());
                                   });
  EXPECT_FALSE(close.err) << close.err.text();
}

TEST(TxCommonCreate, SignedHeightAndSignature) {
  CreateFixture f(1000);
  // First request without signature: the client signs the hash it gets.
  // (A zero amount: rebuilt after its application the record is the same.)
  auto first = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(0), false, nullptr, 0);
  ASSERT_FALSE(first.err) << first.err.text();
  const Digest h = *types::calculateTxHash(*first.tx, false);
  const types::FlexSignature sig = *f.owner.sk.Sign(h);
  // Asked again with the signature and the height it was built at.
  auto signedTx = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(0), false, &sig, 1);
  ASSERT_FALSE(signedTx.err) << signedTx.err.text();
  EXPECT_FALSE(f.l.verifyTxSign(f.l.getAccount(f.U).first, *signedTx.tx, 30, true));
  // A signature of another amount's record is refused.
  auto forged = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(6), false, &sig, 1);
  EXPECT_EQ(forged.err.text().rfind("Addr[" + util::strfmt::Sprintf("%.2x", f.U) + "] invalid signature (", 0), 0u)
      << forged.err.text();
  EXPECT_NE(forged.err.text().find("R30 [TX_TRANSFER_COIN] @createAccountTx"), std::string::npos);
  EXPECT_FALSE(forged.tx);
  // Applied; the same request again is redundant, another one at that
  // height collides, two above the top is invalid.
  ASSERT_FALSE(f.Apply(f.U, signedTx.tx, 30));
  auto again = f.l.CreateTxTransferCoin(31, f.U, f.R, Cu(0), false, nullptr, 1);
  EXPECT_EQ(cerrors::ErrCode(again.err), cerrors::E_RedundantRequest) << again.err.text();
  auto other = f.l.CreateTxTransferCoin(31, f.U, f.R, Cu(7), false, nullptr, 1);
  EXPECT_EQ(other.err.text(), "another tx exists at signed height");
  auto high = f.l.CreateTxTransferCoin(31, f.U, f.R, Cu(7), false, nullptr, 3);
  EXPECT_EQ(high.err.text(), "invalid signedHeight");
  auto next = f.l.CreateTxTransferCoin(31, f.U, f.R, Cu(7), false, nullptr, 2);
  EXPECT_FALSE(next.err) << next.err.text();
}

// A repeated signed request of a non-zero transfer: rebuilt after its
// application the record would carry the newer balance and jump link, yet it
// is the same request.
TEST(TxCommonCreate, RepeatedNonZeroTransferIsRedundant) {
  CreateFixture f(1000);
  auto first = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(25), false, nullptr, 0);
  ASSERT_FALSE(first.err) << first.err.text();
  const types::FlexSignature sig = *f.owner.sk.Sign(*types::calculateTxHash(*first.tx, false));
  auto signedTx = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(25), false, &sig, 1);
  ASSERT_FALSE(signedTx.err) << signedTx.err.text();
  ASSERT_FALSE(f.Apply(f.U, signedTx.tx, 30));
  struct Case {
    const char* name;
    int64_t amount;
    TxHeight signedHeight;
    int code;          // expected error code, 0 for none
    const char* text;  // expected text when no code
  };
  const Case cases[] = {
      {"same request", 25, 1, cerrors::E_RedundantRequest, ""},
      {"other amount", 26, 1, 0, "another tx exists at signed height"},
      {"next height", 25, 2, 0, ""},
  };
  for (const Case& c : cases) {
    auto again = f.l.CreateTxTransferCoin(31, f.U, f.R, Cu(c.amount), false, nullptr, c.signedHeight);
    if (c.code) {
      EXPECT_EQ(cerrors::ErrCode(again.err), c.code) << c.name << ": " << again.err.text();
    } else {
      EXPECT_EQ(again.err.text(), c.text) << c.name;
    }
  }
  // The account's state is what the first application left.
  EXPECT_EQ(f.l.getAccount(f.U).first->getLatestTx(f.l.getAccountsStorage())->Height, signedTx.tx->Height);
}

// A signed request sent again without its height (as the RPC's second step
// sends it) after the chain took it: the node would build the next height,
// which the signature does not fit ("invalid signature"), or find the
// balance spent. It answers instead that the request was taken, and where;
// a signature the chain does not hold is still refused as before.
TEST(TxCommonCreate, ASignedRequestSentAgainAfterItWasTakenIsAnsweredWithItsHeight) {
  struct Case {
    const char* name;
    int64_t amount;  // of 1000
  };
  for (const Case& c : {Case{"the signature does not fit the next height", 25},
                        Case{"the balance no longer covers it", 600}}) {
    SCOPED_TRACE(c.name);
    CreateFixture f(1000);
    auto first = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(c.amount), false, nullptr, 0);
    ASSERT_FALSE(first.err) << first.err.text();
    const types::FlexSignature sig = *f.owner.sk.Sign(*types::calculateTxHash(*first.tx, false));
    auto signedTx = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(c.amount), false, &sig, 0);
    ASSERT_FALSE(signedTx.err) << signedTx.err.text();
    ASSERT_FALSE(f.Apply(f.U, signedTx.tx, 30));
    auto again = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(c.amount), false, &sig, 0);
    EXPECT_EQ(cerrors::ErrCode(again.err), cerrors::E_RedundantRequest) << again.err.text();
    EXPECT_EQ(again.err.text(), util::strfmt::Sprintf(
                                    "redundant request: the signed request was already taken at height %d",
                                    signedTx.tx->Height));
    EXPECT_FALSE(again.tx);
    // Another signature, one the chain does not hold, is refused as it was.
    const types::FlexSignature otherSig = *f.owner.sk.Sign(Dig(3));
    auto forged = f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(5), false, &otherSig, 0);
    EXPECT_NE(forged.err.text().find("invalid signature"), std::string::npos) << forged.err.text();
    EXPECT_EQ(f.l.getAccount(f.U).first->getLatestTx(f.l.getAccountsStorage())->Height, signedTx.tx->Height);
  }
}

TEST(TxCommonCreate, ValidationSignedKindsNeedTheRepresentative) {
  CreateFixture f(1000);
  AccountPtr u = f.l.getAccount(f.U).first;
  Ledger::MakeTxFn body = [](const types::Currency& b) -> Result<TxPtr> {
    auto tx = std::make_shared<types::TxActivateCoin>();
    tx->Balance = b;
    return TxPtr(tx);
  };
  EXPECT_EQ(f.l.createAccountVSignTx(u, types::TX_ACTIVATE_COIN, 30, f.R, body).err.text(),
            "account's target repr is not this node");
  auto made = f.l.createAccountVSignTx(u, types::TX_ACTIVATE_COIN, 30, f.U, body);
  ASSERT_FALSE(made.err) << made.err.text();
  EXPECT_FALSE(made.tx->GetSignature());
}

TEST(TxCommonCreate, TokenAmountsMustBePositive) {
  CreateFixture f(1000);
  AccountPtr u = f.l.getAccount(f.U).first;
  types::TokenValues amounts;
  amounts.push_back(types::TokenValuePair{TokenID{}, Cu(0)});
  auto made = f.l.createAccountTxWithToken(
      u, types::TX_TRANSFER_TOKEN, 30, Cu(1), amounts, nullptr, 0,
      [](const types::Currency&, const types::TokenValueABs&, const std::optional<Digest>&,
         const std::shared_ptr<types::MerkleProofMulti>&) -> Result<TxPtr> { return Error::Text("not reached"); });
  EXPECT_EQ(made.err.text(), "token amount must be positive");
  EXPECT_FALSE(made.prevTx);
}

TEST(TxCommonHelpers, IncentiveShareAndSyntheticTimeStamps) {
  IncentiveInfo info;
  info.TotalIncentive = types::CurrencyFromI64(1000);
  info.TotalVoteCastCount = 3;
  EXPECT_EQ(calculateIncentiveToReceive(&info, 1).Cmp(types::CurrencyFromI64(333)), 0);
  EXPECT_EQ(calculateIncentiveToReceive(&info, 0).Sign(), 0);
  EXPECT_EQ(calculateIncentiveToReceive(nullptr, 1).Sign(), 0);
  info.TotalVoteCastCount = 0;
  EXPECT_EQ(calculateIncentiveToReceive(&info, 1).Sign(), 0);

  struct Case {
    bool prev;
    RoundNum prevRound;
    uint16_t prevTs;
    uint16_t want;
  };
  const Case cases[] = {{false, 0, 0, 0}, {true, 50, 7, 8}, {true, 49, 7, 0}, {true, 50, 59999, 59999},
                        {true, 50, 60000, 59999}};
  for (const Case& c : cases) {
    auto tx = std::make_shared<types::TxActivateDataSynthAccount>();
    const Digest before = *types::calculateTxHash(*tx, true);
    auto prev = std::make_shared<types::TxActivateDataSynthAccount>();
    prev->Round = c.prevRound;
    prev->TimeStamp = c.prevTs;
    setSyntheticTimeStamp(50, tx.get(), c.prev ? prev.get() : nullptr);
    EXPECT_EQ(tx->Round, 50u);
    EXPECT_EQ(tx->TimeStamp, c.want) << c.prevRound << "/" << c.prevTs;
    EXPECT_NE(*types::calculateTxHash(*tx, true), before);
  }
  setSyntheticTimeStamp(50, nullptr, nullptr);
}

}  // namespace
}  // namespace qc::ledger::testing
