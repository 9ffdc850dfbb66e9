// The look-ups of the lead transactions that activations consume (receive
// and timeout lists, express leads over a rejected source) and of the
// tokens an account created.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "ledger/txcreate_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using testing::Addr;
using types::TokenID;

namespace {

namespace cerrors = util::cerrors;

TEST(TxCommonLookups, RefTxStates) {
  CreateFixture f(1000);
  TxPtr lead = MakeTx(4, Dig(9), 5, f.U);
  lead->Round = 12;
  auto [entry, added] = f.l.GetReceiveList().addTxLead(RI_RECEIVE, f.R, lead);
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::get<2>(f.l.GetRefTx(f.R, 5, f.U, 30)).text(), "not found recv info");
  EXPECT_EQ(std::get<2>(f.l.GetRefTx(f.R, 4, f.U, 30)).text(), "lead tx is not confirmed");
  entry->TxiLead->ConfirmedRound = 15;
  EXPECT_EQ(std::get<2>(f.l.GetRefTx(f.R, 4, f.U, 14)).text(), "lead tx is not confirmed");
  auto [tx, confirmed, err] = f.l.GetRefTx(f.R, 4, f.U, 15);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tx, lead);
  EXPECT_EQ(confirmed, 15u);
  EXPECT_EQ(std::get<2>(f.l.GetTimeoutRefTx(f.R, 4, f.U, 15)).text(), "not found recv info");
}

TEST(TxCommonLookups, ExpressLeadOverARejectedSourceIsFinalised) {
  CreateFixture f(1000);
  // R received a transfer from S and passed part of it on to U before it
  // was decided; the transfer was then rejected.
  const Address S = Addr(8);
  TxPtr source = MakeTx(2, Dig(4), 0, f.R);
  source->SetTimeStamp(10, 0);
  const types::RefTxInfo key = *types::MakeRefTxInfo(S, *source);
  auto express = std::make_shared<types::TxTransferCoinExpress>();
  express->Type = types::TX_TRANSFER_COIN_EXPRESS;
  express->Height = 1;
  express->Source = key;
  express->Target = f.U;
  express->Amount = Cu(3);
  express->SetTimeStamp(11, 0);
  f.l.GetExpressTxRefList().AddTx(S, source, {types::AddrTxPair{f.R, express}});
  f.l.GetExpressTxRefList().SetRejectedRound(key, 12);
  auto [entry, added] = f.l.GetReceiveList().addTxLead(RI_RECEIVE, f.R, express);
  ASSERT_TRUE(entry);
  entry->TxiLead->ConfirmedRound = 13;
  auto first = f.l.GetRefTx(f.R, 1, f.U, 15);
  EXPECT_EQ(cerrors::ErrCode(std::get<2>(first)), cerrors::E_RejectedRefTx);
  ASSERT_EQ(f.env.events.rejects.size(), 1u);
  EXPECT_EQ(f.env.events.rejects[0].first, f.R);
  EXPECT_EQ(f.env.events.rejects[0].second, express);
  TxRecvInfoPtr now = f.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, f.U, f.R, 1);
  ASSERT_TRUE(now);
  ASSERT_TRUE(now->TxiFollow);
  EXPECT_EQ(now->TxiFollow->Tx->Type, types::TX_FINALIZE);
  // Reported once: the entry now has its follow.
  EXPECT_EQ(cerrors::ErrCode(std::get<2>(f.l.GetRefTx(f.R, 1, f.U, 15))), cerrors::E_RejectedRefTx);
  EXPECT_EQ(f.env.events.rejects.size(), 1u);
}

TEST(TxCommonLookups, ExistingTokens) {
  CreateFixture f(1000);
  TokenID id{};
  std::copy(f.U.begin(), f.U.end(), id.begin());
  for (uint8_t cls : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{6}}) {
    id[23] = cls;
    EXPECT_FALSE(f.l.IsExistingToken(id)) << int(cls);
  }
  id[23] = types::AccountClass_UserToken;
  EXPECT_FALSE(f.l.IsExistingToken(id));
  auto made = f.l.CreateTxCreateToken(30, f.U, Cu(100), Cu(0), false, nullptr, 0);
  ASSERT_FALSE(made.err) << made.err.text();
  // What the look-up reads is the creator's chain.
  made.tx->SetTimeStamp(30, 0);
  AppendTestTx(f.l, f.U, made.tx);
  EXPECT_TRUE(f.l.IsExistingToken(id));
}

}  // namespace
}  // namespace qc::ledger::testing
