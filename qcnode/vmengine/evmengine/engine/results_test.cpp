#include <gtest/gtest.h>

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/exec/vmassets_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;
using exec::assettest::C;

std::shared_ptr<types::TxCallContract> rsCall(const types::Address& ca, TxHeight h, types::TxRoundNum round) {
  auto t = std::make_shared<types::TxCallContract>();
  t->Type = types::TX_CALL_CONTRACT;
  t->Target = ca;
  t->Height = h;
  t->Round = round;
  t->FuelLimit = C(50);
  t->Func = types::BinData(Bytes{0xA1, static_cast<uint8_t>(h)});
  return t;
}

std::shared_ptr<types::TxCreateContract> rsCreate(const types::Address& ca, TxHeight h, types::RoundNum until) {
  auto t = std::make_shared<types::TxCreateContract>();
  t->Type = types::TX_CREATE_CONTRACT;
  t->Target = ca;
  t->Height = h;
  t->Round = 3;
  t->Until = until;
  t->SysType = types::BinData(Bytes{'E', 'V', 'M'});
  return t;
}

struct ResultsFixture : ::testing::Test {
  network::BusCluster c;
  types::RoundNum last = 10;
  EngineUnderTest e;
  types::Address sender = lt::Addr(7);
  void SetUp() override {
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    e.ct->Ledger().SetLastRoundPtr(&last);
  }
  void TearDown() override { e.ct->Ledger().SetLastRoundPtr(nullptr); }
  // An activation state as execution leaves it.
  void add(const types::Address& ca, const types::TxPtr& tx, int64_t balance) {
    types::VtxBuilder b;
    b.Balance = C(balance);
    auto ref = types::MakeRefTxInfo(sender, *tx);
    ASSERT_TRUE(ref.ok());
    b.RefLink = *ref;
    e.ct->VmActivateStateList().push_back(
        vmTxActivateState{ca, tx, b.Build(0), dynamic_cast<const types::TxCreateContract*>(tx.get()) ? Bytes{1, 2} : Bytes{}});
  }
};

TEST_F(ResultsFixture, BuildersFillSuccessAndRevert) {
  exec::assettest::TableAssets assets;
  const types::Address ca = vmledger::testing::ContractAddr(1), third = lt::Addr(9);
  const types::TokenID tok = *exec::tokenIDForIndex(ca, 0);
  assets.tokens[ca] = {{tok, C(50)}};
  exec::TokenCache cache;
  types::TokenValueABs carried;
  carried.push_back(types::TokenValueAB{tok, C(5), C(0)});
  auto call = rsCall(ca, 4, 20);
  const types::Digest prevHash = vmledger::testing::D(3);

  // A call that took the sender's 7 coins and paid 30 coins and 10 tokens on.
  auto ts = exec::makeVmTransferState(&assets, ca, sender, C(100), C(7), carried, &cache);
  ASSERT_FALSE(ts->TransferCoin(sender, ca, C(7)));
  ASSERT_FALSE(ts->TransferCoin(ca, third, C(30)));
  ASSERT_FALSE(ts->TransferToken(ca, third, tok, C(10)));
  e.evm->contractLines.clear();
  auto ok = e.ct->makeContractState(ca, sender, *call, *ts, C(40), prevHash, types::BinData(Bytes{0x2A}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Balance, C(77));
  ASSERT_EQ(ok->TokenBalances.size(), 1u);
  EXPECT_EQ(ok->TokenBalances[0].TokenValue, C(40));
  ASSERT_EQ(ok->Transfers.size(), 1u);
  EXPECT_EQ(ok->Transfers[0].Target, third);
  EXPECT_EQ(ok->Transfers[0].Amount, C(30));
  EXPECT_EQ(ok->RetAmount, C(0));
  EXPECT_EQ(ok->RetFuel, C(40));
  EXPECT_EQ(ok->Result, types::BinData(Bytes{0x2A}));
  EXPECT_TRUE(ok->Error_.empty());
  EXPECT_EQ(ok->RefLink.RefAddr, sender);
  EXPECT_EQ(ok->RefLink.RefIndex, 4u);
  EXPECT_EQ(ok->RefTxRound, 20u);
  EXPECT_EQ(ok->RefTimeoutLimit, 24u);  // a call times out four rounds on
  EXPECT_EQ(ok->VMStateHash, prevHash);
  EXPECT_EQ(ok->AccessType, types::AccessType_Read);
  EXPECT_TRUE(e.evm->contractLines.empty());

  // The same call reverted: a fresh transfer state, everything goes back.
  auto fresh = makeVmTransferState(&assets, ca, sender, C(100), C(7), carried, &cache);
  auto rev = e.ct->makeContractRevert(ca, sender, *call, C(12), *fresh, prevHash, Error::Text("execution reverted"));
  ASSERT_TRUE(rev.ok()) << rev.error().text();
  EXPECT_EQ(rev->Balance, C(100));
  ASSERT_EQ(rev->TokenBalances.size(), 1u);
  EXPECT_EQ(rev->TokenBalances[0].TokenValue, C(50));
  EXPECT_EQ(rev->RetAmount, C(7));
  ASSERT_EQ(rev->RetTokens.size(), 1u);
  EXPECT_EQ(rev->RetTokens[0].TokenValue, C(5));
  EXPECT_TRUE(rev->Transfers.empty());
  EXPECT_TRUE(rev->NewTokens.empty());
  EXPECT_TRUE(rev->Result.empty());
  EXPECT_EQ(std::string(rev->Error_.begin(), rev->Error_.end()), "execution reverted");
  EXPECT_EQ(rev->RetFuel, C(12));
  // one line per non-empty token list, naming its first token
  ASSERT_EQ(e.evm->contractLines.size(), 2u);
  EXPECT_EQ(e.evm->contractLines[0].rfind("makeContractRevert > TokenBalances[", 0), 0u);
  EXPECT_NE(e.evm->contractLines[0].find("](50)"), std::string::npos);
  EXPECT_EQ(e.evm->contractLines[1].rfind("makeContractRevert > RetTokens[", 0), 0u);
  EXPECT_NE(e.evm->contractLines[1].find("](5)"), std::string::npos);
}

// A failing activation state is left out alone: the others of the round are
// still made, chained and handed to the node, and the latest executed link
// moves only with a pushed one.
TEST_F(ResultsFixture, FailingStatesAreSkippedAndOthersGoOn) {
  const types::Address c1 = vmledger::testing::ContractAddr(1), c2 = vmledger::testing::ContractAddr(2);
  vmledger::VmLedger& l = e.ct->Ledger();
  // VM round 2: the open is made; the call of the same round is made but
  // refused by the contract's chain (not alive before its open round).
  e.ct->OnChangeVmRound(2);
  add(c1, rsCreate(c1, 0, 0), 1);
  add(c1, rsCall(c1, 1, 5), 2);
  EXPECT_FALSE(e.ct->activateContractResultTx(vmledger::testing::D(0x41)));
  auto [open, oerr] = l.GetAccountTx(c1, 0);
  ASSERT_FALSE(oerr) << oerr.text();
  const RefTxInfo afterOpen{c1, 0, vmtypes::CalculateVmTxLinkHash(open).GetShortDigest()};
  EXPECT_EQ(types::Compare(l.GetLatestExecutedTxLink(), afterOpen), 0);
  ASSERT_EQ(e.node.previews.size(), 1u);
  ASSERT_EQ(e.node.previews[0].at(c1).size(), 1u);
  EXPECT_EQ(e.node.previews[0].at(c1)[0]->Balance, C(1));

  // VM round 3: a call of a contract without account, a call, a second
  // open of the contract and another call.
  e.ct->OnChangeVmRound(3);
  e.ct->VmActivateStateList().clear();
  add(c2, rsCall(c2, 2, 5), 3);
  add(c1, rsCall(c1, 3, 5), 4);
  add(c1, rsCreate(c1, 4, 0), 5);
  add(c1, rsCall(c1, 5, 5), 6);
  const types::Digest block = vmledger::testing::D(0x42);
  Error err = e.ct->activateContractResultTx(block);
  EXPECT_EQ(util::cerrors::ErrCode(err), util::cerrors::E_InvalidAccount);
  EXPECT_FALSE(l.HasAccount(c2));
  ASSERT_EQ(e.node.previews.size(), 2u);
  const VmPreviewList& p = e.node.previews[1];
  ASSERT_EQ(p.size(), 1u);
  const auto& list = p.at(c1);
  ASSERT_EQ(list.size(), 2u);
  const int64_t balances[] = {4, 6};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->Balance, C(balances[i])) << i;
    EXPECT_EQ(list[i]->VMStateHash, block) << i;  // the new block, not the previous one
    EXPECT_EQ(list[i]->Height, static_cast<TxHeight>(i + 1)) << i;
  }
  for (const auto& as : e.ct->VmActivateStateList()) EXPECT_EQ(as.resultState->VMStateHash, block);

  // The executed chain: each record links to the one before, the last is the latest.
  RefTxInfo prev{};
  for (TxHeight h = 0; h < 3; ++h) {
    auto [tx, terr] = l.GetAccountTx(c1, h);
    ASSERT_FALSE(terr) << terr.text();
    EXPECT_EQ(types::Compare(tx->GetBaseInfo().PrevExecutedTxLink, prev), 0) << h;
    prev = RefTxInfo{c1, h, vmtypes::CalculateVmTxLinkHash(tx).GetShortDigest()};
  }
  EXPECT_EQ(types::Compare(l.GetLatestExecutedTxLink(), prev), 0);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
