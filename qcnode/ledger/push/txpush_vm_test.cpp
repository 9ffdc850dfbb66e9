// Stake locks, VM engines and contract rewards: what application and
// creation refuse, and the round trip of a lock and its full unlock.
#include <gtest/gtest.h>

#include <string>

#include "ledger/txcreate_test.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using testing::Addr;

namespace {

namespace vmtest_cerrors = util::cerrors;

struct VmPushFixture : CreateFixture {
  const Address V = Addr(12, types::AccountClass_VmEngine);
  const Address C = Addr(14, types::AccountClass_Contract);
  types::Currency LockOf(const Address& a, const Address& vme) {
    return l.accounts.getRawAccount(a).first->getLatestLockBalance(&vme, l.getAccountsStorage());
  }
  TxHeight Top(const Address& a) { return l.accounts.getRawAccount(a).first->getTxChainHeight(); }
  // A lock record built for the chain's next height (to be changed by a
  // case before it is applied).
  std::shared_ptr<types::TxLockStakeForVme> LockRecord(RoundNum round, const types::Currency& amount) {
    Ledger::CreatedTx c = l.CreateTxLockStakeForVme(round, U, V, amount, nullptr, 0);
    EXPECT_FALSE(c.err) << c.err.text();
    return std::static_pointer_cast<types::TxLockStakeForVme>(c.tx);
  }
};

TEST(TxPushVm, LockAndUnlockEverythingRoundTrip) {
  VmPushFixture f;
  const types::Currency before = f.BalanceOf(f.U);
  Ledger::CreatedTx lock = f.l.CreateTxLockStakeForVme(30, f.U, f.V, Cu(40), nullptr, 0);
  ASSERT_FALSE(lock.err) << lock.err.text();
  ASSERT_FALSE(f.Apply(f.U, lock.tx, 30));
  EXPECT_EQ(f.LockOf(f.U, f.V).Cmp(Cu(40)), 0);
  // The locked coins left the balance (plus the kind's fee).
  EXPECT_LE(f.BalanceOf(f.U).Cmp(before.Sub(Cu(40))), 0);
  const types::Currency afterLock = f.BalanceOf(f.U);

  // Unlocking the whole lock leaves zero and returns the coins at once.
  Ledger::CreatedTx unlock = f.l.CreateTxUnlockStake(31, f.U, f.V, Cu(40), nullptr, 0);
  ASSERT_FALSE(unlock.err) << unlock.err.text();
  ASSERT_FALSE(f.Apply(f.U, unlock.tx, 31));
  EXPECT_EQ(f.LockOf(f.U, f.V).Sign(), 0);
  EXPECT_EQ(f.BalanceOf(f.U).Cmp(afterLock.Add(Cu(40))), 0);
}

TEST(TxPushVm, StakeRecordsRefused) {
  VmPushFixture f;
  struct Case {
    std::string name;
    std::function<void(types::TxLockStakeForVme&)> change;
    std::string text;
    int code;
  };
  const std::vector<Case> cases = {
      {"an engine id of another class", [&](types::TxLockStakeForVme& t) { t.VmeId = f.C; }, "",
       vmtest_cerrors::E_InvalidVmeId},
      {"a zero lock",
       [&](types::TxLockStakeForVme& t) {
         t.LockAmount = types::Currency();
         t.LockBalance = types::Currency();
       },
       "amount should be greater than zero", -1},
      {"a lock balance that does not follow", [&](types::TxLockStakeForVme& t) { t.LockBalance = Cu(99); },
       "lock balance mismatch", -1},
      {"a stated balance that keeps the locked coins",
       [&](types::TxLockStakeForVme& t) { t.Balance = t.Balance.Add(t.LockAmount); }, "", -1},
  };
  for (const Case& c : cases) {
    auto t = f.LockRecord(30, Cu(10));
    ASSERT_TRUE(t) << c.name;
    c.change(*t);
    const TxHeight top = f.Top(f.U);
    Error e = f.Apply(f.U, t, 30);
    ASSERT_TRUE(e) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
    if (c.code >= 0) {
      EXPECT_EQ(vmtest_cerrors::ErrCode(e), c.code) << c.name;
    }
    EXPECT_EQ(f.Top(f.U), top) << c.name;
    EXPECT_EQ(f.LockOf(f.U, f.V).Sign(), 0) << c.name;
  }

  // Creation refuses what application refuses.
  EXPECT_EQ(f.l.CreateTxLockStakeForVme(30, f.U, f.V, types::Currency(), nullptr, 0).err.text(),
            "amount should be greater than zero");
  EXPECT_EQ(vmtest_cerrors::ErrCode(f.l.CreateTxLockStakeForVme(30, f.U, f.C, Cu(1), nullptr, 0).err),
            vmtest_cerrors::E_InvalidVmeId);
  // An unlock beyond the lock.
  EXPECT_TRUE(f.l.CreateTxUnlockStake(30, f.U, f.V, Cu(1), nullptr, 0).err);
}

TEST(TxPushVm, EngineCreationRefusals) {
  VmPushFixture f;
  const types::Currency negative = types::Currency().Sub(Cu(1));
  const types::Currency zero;
  EXPECT_EQ(f.l.CreateTxCreateVmEngine(30, f.U, f.C, {}, nullptr, nullptr, 0).err.text(),
            "contractAddr is not in proper range");
  EXPECT_EQ(f.l.CreateTxCreateVmEngine(30, f.U, f.V, {}, &negative, nullptr, 0).err.text(), "negative lock amount");
  // No stake locked and none locked with it: the application would refuse
  // the engine, so creation does.
  EXPECT_EQ(f.l.CreateTxCreateVmEngine(30, f.U, f.V, {}, &zero, nullptr, 0).err.text(), "insufficient locked stake");

  // A record whose lock balance does not follow is refused by application.
  const types::Currency lock = Cu(3);
  Ledger::CreatedTx c = f.l.CreateTxCreateVmEngine(30, f.U, f.V, {1}, &lock, nullptr, 0);
  ASSERT_FALSE(c.err) << c.err.text();
  auto t = std::static_pointer_cast<types::TxCreateVmEngine>(c.tx);
  t->LockBalance = Cu(4);
  EXPECT_EQ(f.Apply(f.U, t, 30).text(), "lock balance mismatch");
  t->LockBalance = Cu(3);
  EXPECT_FALSE(f.Apply(f.U, t, 30));
}

TEST(TxPushVm, EngineBlocksOnlyOnEnginesAndInOrder) {
  VmPushFixture f;
  // Blocks are recorded on an engine account only.
  types::VmEngineBlock block;
  block.Height = 1;
  EXPECT_EQ(f.l.CreateTxVmEngineBlock(30, f.U, block).err.text(), "addr is not in proper range");
  auto t = std::make_shared<types::TxVmEngineBlock>();
  t->Type = types::TX_VME_BLOCK;
  t->Block = block;
  t->Height = f.Top(f.U);
  t->PrevLink = f.l.GetAccountLatestTxLink(f.U).first;
  t->SetTimeStamp(30, 0);
  const TxHeight top = f.Top(f.U);
  EXPECT_TRUE(f.l.PushAccountTx(f.U, t).second);
  EXPECT_EQ(f.Top(f.U), top);
}

TEST(TxPushVm, RewardCreationRefusals) {
  VmPushFixture f;
  EXPECT_EQ(f.l.CreateTxContractTransferReward(30, f.U, f.R, Cu(1), 1).err.text(),
            "contractAddr is not in proper range");
  EXPECT_EQ(vmtest_cerrors::ErrCode(f.l.CreateTxContractTransferReward(30, f.C, f.R, types::Currency().Sub(Cu(1)), 1).err),
            vmtest_cerrors::E_NegativeAmount);
  EXPECT_EQ(f.l.CreateTxContractTransferReward(30, f.C, f.R, types::Currency(), 1).err.text(), "invalid fuel amount");
  EXPECT_EQ(vmtest_cerrors::ErrCode(f.l.CreateTxContractTransferReward(30, f.C, f.R, Cu(1), 1).err),
            vmtest_cerrors::E_InvalidAccount);
  // An activation of a reward without a lead, or with a lead of another kind.
  EXPECT_EQ(vmtest_cerrors::ErrCode(f.l.CreateTxActivateContractReward(30, f.R, f.C, nullptr, f.R).err),
            vmtest_cerrors::E_NoTxToReceive);
  auto call = std::make_shared<types::TxCallContract>();
  call->Type = types::TX_CALL_CONTRACT;
  EXPECT_EQ(vmtest_cerrors::ErrCode(f.l.CreateTxActivateContractReward(30, f.R, f.C, call, f.R).err),
            vmtest_cerrors::E_WrongRefTxType);
}

TEST(TxPushVm, ContractLeadsTakeAmountAndFuel) {
  VmPushFixture f;
  const types::Currency before = f.BalanceOf(f.U);
  EXPECT_EQ(f.l.CreateTxCreateContract(30, f.U, f.V, Cu(5), {}, f.V, {}, {}, Cu(2), 40, false, nullptr, 0).err.text(),
            "contractAddr is not in proper range");
  EXPECT_EQ(f.l.CreateTxCallContract(30, f.U, f.C, {}, {}, types::Currency().Sub(Cu(1)), Cu(1), {}, false, nullptr, 0)
                .err.text(),
            "fuelLimit cannot be negative value");
  Ledger::CreatedTx call = f.l.CreateTxCallContract(30, f.U, f.C, {1}, {2}, Cu(2), Cu(5), {}, false, nullptr, 0);
  ASSERT_FALSE(call.err) << call.err.text();
  ASSERT_FALSE(f.Apply(f.U, call.tx, 30));
  // 5 and the fuel limit 2 leave the balance, besides the fee.
  EXPECT_LE(f.BalanceOf(f.U).Cmp(before.Sub(Cu(7))), 0);
}

}  // namespace
}  // namespace qc::ledger::testing
