#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ledger/vmrecord/contract.h"
#include "ledger/ledger_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/assert/assertspy_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger {

using account::AccountPtr;
using account::LatestRound;
using account::SummaryInfo;
using recvinfo::RI_RECEIVE;
using store::AccountsStorage;
using store::LockStakeInfo;

namespace {

using testing::LedgerEnv;

Address cstAddr(uint8_t b, uint8_t cls) {
  Address a{};
  a[0] = b;
  a[23] = cls;
  return a;
}

// Chains transactions onto an account of a test ledger.
struct ContractChain {
  Ledger& l;
  Address addr;
  TxPtr Push(const TxPtr& tx, RoundNum round) {
    AccountPtr a = l.accounts.getRawAccount(addr).first;
    EXPECT_TRUE(a);
    auto [link, err] = l.GetAccountLatestTxLink(addr);
    EXPECT_FALSE(err);
    tx->Height = a->getTxChainHeight();
    tx->PrevLink = link;
    tx->Round = round;
    tx->ClearHashCache();
    testing::AppendTestTx(l, addr, tx);
    return tx;
  }
};

TxPtr cstOpenVme(const Address& creator) {
  auto t = std::make_shared<types::TxActivateOpenVmEngine>();
  t->Type = types::TX_ACTIVATE_OPEN_VME;
  t->RefLink.RefAddr = creator;
  t->SysType = types::BinData(types::Bytes{'e', 'v', 'm'});
  return t;
}

TxPtr cstBlock(types::BlockHeight h) {
  auto t = std::make_shared<types::TxVmEngineBlock>();
  t->Type = types::TX_VME_BLOCK;
  t->Block.Height = h;
  t->Block.VmRound = h * 10;
  return t;
}

TxPtr cstOpenContract(const Address& vme, int64_t gathered, uint8_t stateByte) {
  auto t = std::make_shared<types::TxActivateOpenContract>();
  t->Type = types::TX_ACTIVATE_OPEN_CONTRACT;
  t->SysId = vme;
  t->SysType = types::BinData(types::Bytes{'e', 'v', 'm'});
  t->Code = types::BinData(types::Bytes{1, 2, 3});
  t->Gathered = types::CurrencyFromI64(gathered);
  t->VmResult.VMStateHash[0] = stateByte;
  return t;
}

TEST(VmEngineState, ReadersFollowTheChain) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address vme = cstAddr(1, 3), creator = cstAddr(2, 0);
  testing::OpenTestAccount(l, vme, 1);
  ContractChain c{l, vme};
  c.Push(cstOpenVme(creator), 5);
  AccountsStorage& st = l.getAccountsStorage();
  AccountPtr a = l.accounts.getRawAccount(vme).first;

  auto [creatorGot, cerr] = l.GetVmEngineCreator(vme);
  EXPECT_FALSE(cerr);
  EXPECT_EQ(creatorGot, creator);
  Result<types::BinData> type = getVmEngineType(*a, LatestRound, st);
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(type->size(), 3u);
  // Only the opening: a zero block, so the first block made has height 1.
  Result<types::VmEngineBlock> b = getVmEngineBlock(*a, LatestRound, st);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Height, 0u);

  c.Push(cstBlock(1), 6);
  c.Push(cstBlock(2), 7);
  b = getVmEngineBlock(*a, LatestRound, st);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Height, 2u);
  b = getVmEngineBlock(*a, 7, st);  // the state before round 7
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Height, 1u);
  Result<TxPtr> tx = getTxVmEngineBlock(*a, static_cast<const types::TxVmEngineBlock&>(*cstBlock(1)).Block, st);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ((*tx)->Height, 1);
  types::VmEngineBlock unknown;
  unknown.Height = 5;
  EXPECT_EQ(util::cerrors::ErrCode(getTxVmEngineBlock(*a, unknown, st).error()), 49);

  // Class checks.
  EXPECT_EQ(util::cerrors::ErrCode(getVMStateHash(*a, LatestRound, st).error()), 40);
  auto [t2, terr] = l.GetVmEngineType(cstAddr(9, 3));
  EXPECT_EQ(util::cerrors::ErrCode(terr), 37);
}

// The engines an account created, as its chain holds them: every
// creation, newest first, whatever follows it; none for an account the
// ledger does not hold.
TEST(VmEngineState, EnginesCreatedByAnAccountAreReadFromItsChain) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address creator = cstAddr(2, 0), first = cstAddr(5, 3), second = cstAddr(6, 3);
  testing::OpenTestAccount(l, creator, 1);
  ContractChain c{l, creator};
  auto create = [](const Address& id) {
    auto t = std::make_shared<types::TxCreateVmEngine>();
    t->Type = types::TX_CREATE_VME;
    t->SysId = id;
    t->SysType = types::BinData(types::Bytes{'E', 'V', 'X'});
    t->LockAmount = types::CurrencyFromI64(10);
    return t;
  };
  auto lock = [](const Address& id) {
    auto t = std::make_shared<types::TxLockStakeForVme>();
    t->Type = types::TX_LOCK_STAKE_FOR_VME;
    t->VmeId = id;
    return t;
  };
  EXPECT_TRUE(l.GetVmEnginesCreatedBy(creator).empty());
  c.Push(lock(cstAddr(7, 3)), 2);  // a lock for an engine it did not create
  c.Push(create(first), 3);
  EXPECT_EQ(l.GetVmEnginesCreatedBy(creator), std::vector<Address>{first});
  c.Push(lock(first), 4);
  c.Push(create(second), 5);
  EXPECT_EQ(l.GetVmEnginesCreatedBy(creator), (std::vector<Address>{second, first}));
  EXPECT_TRUE(l.GetVmEnginesCreatedBy(cstAddr(3, 0)).empty());
}

// The engines an account has stake locked for, as its chain and its
// summary hold them: each lock, unlock or creation names an engine with its
// balance after it, the newest one counting; an engine whose stake was all
// unlocked is no longer one until locked again. A pruned account's summary
// names those of its lock balances; none for an account the ledger does
// not hold.
TEST(VmEngineState, EnginesAnAccountHasStakeLockedForAreReadFromItsChainAndSummary) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address owner = cstAddr(2, 0), locked = cstAddr(5, 3), created = cstAddr(6, 3), released = cstAddr(7, 3);
  testing::OpenTestAccount(l, owner, 1);
  ContractChain c{l, owner};
  auto lockTx = [](const Address& id, int64_t balance, bool lock) -> TxPtr {
    if (lock) {
      auto t = std::make_shared<types::TxLockStakeForVme>();
      t->Type = types::TX_LOCK_STAKE_FOR_VME;
      t->VmeId = id;
      t->LockBalance = types::CurrencyFromI64(balance);
      return t;
    }
    auto t = std::make_shared<types::TxUnlockStake>();
    t->Type = types::TX_UNLOCK_STAKE;
    t->VmeId = id;
    t->LockBalance = types::CurrencyFromI64(balance);
    return t;
  };
  auto create = [](const Address& id, int64_t balance) {
    auto t = std::make_shared<types::TxCreateVmEngine>();
    t->Type = types::TX_CREATE_VME;
    t->SysId = id;
    t->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
    t->LockBalance = types::CurrencyFromI64(balance);
    return t;
  };
  struct Step {
    const char* what;
    TxPtr tx;
    std::vector<Address> want;
  };
  const Step steps[] = {
      {"a lock", lockTx(locked, 2, true), {locked}},
      {"a lock of another engine", lockTx(released, 3, true), {released, locked}},
      {"a creation with its lock", create(created, 1), {created, released, locked}},
      {"a part of a lock unlocked", lockTx(released, 1, false), {released, created, locked}},
      {"the rest of it unlocked", lockTx(released, 0, false), {created, locked}},
      {"more locked", lockTx(locked, 4, true), {locked, created}},
      {"locked again after the release", lockTx(released, 1, true), {released, locked, created}},
  };
  EXPECT_TRUE(l.GetVmEnginesLockedBy(owner).empty());
  RoundNum round = 2;
  for (const Step& s : steps) {
    c.Push(s.tx, round++);
    EXPECT_EQ(l.GetVmEnginesLockedBy(owner), s.want) << s.what;
  }
  EXPECT_TRUE(l.GetVmEnginesLockedBy(cstAddr(3, 0)).empty()) << "an account the ledger does not hold";

  // A pruned account: no transaction held, its summary's lock balances.
  const Address pruned = cstAddr(4, 0);
  AccountPtr a = testing::OpenTestAccount(l, pruned, 1);
  a->summary = std::make_shared<SummaryInfo>();
  a->summary->UserInfo = std::make_shared<account::UserSummaryInfo>();
  a->summary->UserInfo->LockBalances = {{locked, types::CurrencyFromI64(2)}, {released, Currency{}}};
  EXPECT_EQ(l.GetVmEnginesLockedBy(pruned), std::vector<Address>{locked});
}

TEST(ContractState, ReadersAndInfo) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address contract = cstAddr(3, 2), vme = cstAddr(1, 3);
  testing::OpenTestAccount(l, contract, 1);
  ContractChain c{l, contract};
  c.Push(cstOpenContract(vme, 10, 0xAB), 5);
  AccountsStorage& st = l.getAccountsStorage();
  AccountPtr a = l.accounts.getRawAccount(contract).first;

  Result<ContractCode> code = l.GetContractCode(contract);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->SysId, vme);
  EXPECT_EQ(code->Code.size(), 3u);
  EXPECT_EQ(getLatestGatheredFuelBalance(*a, st), types::CurrencyFromI64(10));
  Result<Digest> h = getVMStateHash(*a, LatestRound, st);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)[0], 0xAB);
  EXPECT_EQ(getVMStateHash(*a, 5, st).error().text(), "no stateHash");
  // No summary and no reward yet: height 0 without an error.
  Result<types::BlockHeight> last = getLatestLastRewardedHeight(*a, st);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 0u);

  Ledger::ContractInfoAt info = l.GetContractInfo(contract, 10);
  EXPECT_FALSE(info.err);
  ASSERT_TRUE(info.stateHash);
  EXPECT_EQ(info.height, 1);
  // Not alive at round - 1: error 40 although the account exists.
  EXPECT_EQ(util::cerrors::ErrCode(l.GetContractInfo(contract, 1).err), 40);
  EXPECT_EQ(util::cerrors::ErrCode(l.GetContractCode(cstAddr(8, 2)).error()), 40);

  // A summary: below its round the summary reader refuses.
  a->summary = std::make_shared<SummaryInfo>();
  a->summary->Round = 50;
  EXPECT_EQ(getLastRewardedHeightFromSummary(*a, 40).error().text(), "beneath summary round");
  EXPECT_TRUE(getLastRewardedHeightFromSummary(*a, 50).ok());
}

// An engine with two contracts of gathered fuel 10 and 70, and stakers.
struct RewardFixture {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address vme = cstAddr(1, 3);
  const Address c1 = cstAddr(3, 2), c2 = cstAddr(4, 2);
  const Address s1 = cstAddr(10, 0), s2 = cstAddr(11, 0), s3 = cstAddr(12, 0), idle = cstAddr(13, 0);
  struct Paid {
    Address contract, target;
    Currency amount;
  };
  std::vector<Paid> paid;

  RewardFixture() {
    for (auto [addr, fuel] : {std::pair{c1, 10}, std::pair{c2, 70}}) {
      testing::OpenTestAccount(l, addr, 1);
      ContractChain{l, addr}.Push(cstOpenContract(vme, fuel, 1), 5);
      EXPECT_FALSE(l.storage.contractAddressStorage.Write(vme, addr));
    }
    for (const Address& s : {s1, s2, s3}) {
      LockStakeInfo lock{10, {{vme, types::CurrencyFromI64(100)}}, 0};
      env.world.shards[0]->lockStakes[s].push_back(lock);
    }
  }
  // The application side of a reward: the order check, then the contract's
  // chain takes the kind-49 transaction.
  Error Apply(const Address& contract, const Address& target, const Currency& amount, types::BlockHeight h) {
    AccountPtr a = l.accounts.getRawAccount(contract).first;
    if (Error e = checkContractRewardOrder(*a, target, h, l.getAccountsStorage())) return e;
    auto t = std::make_shared<types::TxContractTransferReward>();
    t->Type = types::TX_CONTRACT_TRANSFER_REWARD;
    t->Target = target;
    t->RewardAmount = amount;
    t->Gathered = getLatestGatheredFuelBalance(*a, l.getAccountsStorage()).Sub(amount);
    t->RefHeight = h;
    ContractChain{l, contract}.Push(t, 60);
    paid.push_back({contract, target, amount});
    return {};
  }
  Error Reward(types::BlockHeight h, const std::map<Address, int64_t>& weights) {
    return l.CalculateVmeReward(vme, h, weights, [&](const Address& c, const Address& t, const Currency& amount) {
      return Apply(c, t, amount, h);
    });
  }
};

TEST(VmeReward, EveryStakerOfABlockIsPaidOnce) {
  RewardFixture f;
  ASSERT_FALSE(f.Reward(4, {{f.s1, 1}, {f.s2, 1}, {f.s3, 1}, {f.idle, 5}, {Address{}, 1}}));
  // Weights 1 of 9 each for the stakers; the idle account stakes nothing.
  ASSERT_EQ(f.paid.size(), 6u);
  std::map<Address, int> perTarget;
  for (const auto& p : f.paid) {
    EXPECT_NE(p.target, f.idle);
    ++perTarget[p.target];
    const int64_t fuel = p.contract == f.c1 ? 10 : 70;
    EXPECT_EQ(p.amount, types::CurrencyFromI64(fuel).DivI64(9)) << "a ninth of the contract's fuel";
  }
  EXPECT_EQ(perTarget, (std::map<Address, int>{{f.s1, 2}, {f.s2, 2}, {f.s3, 2}}));
  // A repeat of any target for that block is refused.
  EXPECT_EQ(f.Apply(f.c1, f.s2, types::CurrencyFromI64(1), 4).text(), "invalid ref height");
  EXPECT_EQ(f.Apply(f.c1, f.s1, types::CurrencyFromI64(1), 3).text(), "invalid ref height");
  // The whole block again: nobody is paid.
  f.paid.clear();
  EXPECT_EQ(f.Reward(4, {{f.s1, 1}}).text(), "already rewarded ref height");
  EXPECT_TRUE(f.paid.empty());
  // The next block pays again.
  EXPECT_FALSE(f.Reward(5, {{f.s1, 1}, {f.s2, 1}}));
  EXPECT_EQ(f.paid.size(), 4u);
}

TEST(VmeReward, SharesAndRefusals) {
  RewardFixture f;
  // Weight 1 of a total of 3 with a fuel of 10 units gets 3 units.
  ASSERT_FALSE(f.Reward(1, {{f.s1, 1}, {f.s2, 2}}));
  ASSERT_EQ(f.paid.size(), 4u);
  EXPECT_EQ(f.paid[0].target, f.s1);
  EXPECT_EQ(f.paid[0].amount, types::CurrencyFromI64(10).MulI64(1).DivI64(3));
  EXPECT_EQ(f.paid[1].amount, types::CurrencyFromI64(10).MulI64(2).DivI64(3));
  // A table of zero total weight is refused before anything is paid.
  f.paid.clear();
  EXPECT_EQ(f.Reward(2, {{f.s1, 0}, {f.s2, 0}}).text(), "zero total reward weight");
  EXPECT_EQ(f.Reward(2, {{f.s1, -1}, {f.s2, 2}}).text(), "invalid reward weight");
  EXPECT_TRUE(f.paid.empty());
  // No callback: nothing to do.
  EXPECT_FALSE(f.l.CalculateVmeReward(f.vme, 2, {{f.s1, 1}}, nullptr));
}

TEST(VmeRecvInfo, ResultRecordedOnceAndMismatchRefused) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address caller = cstAddr(20, 0), contract = cstAddr(21, 2), vme = cstAddr(22, 3);
  testing::OpenTestAccount(l, contract, 1);
  testing::OpenTestAccount(l, caller, 1);
  auto call = std::make_shared<types::TxCallContract>();
  call->Type = types::TX_CALL_CONTRACT;
  call->Target = contract;
  call->Amount = types::CurrencyFromI64(4);
  call->Round = 38;  // activatable until round 42
  auto [entry, added] = l.recvInfos.addTxLead(RI_RECEIVE, caller, call);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(l.recvInfos.getTxRecvInfo(RI_RECEIVE, contract, caller, call->Height)) << added;
  const Digest link = *types::CalculateLinkHash(call.get());
  auto vtx = std::make_shared<types::VmTxState>();
  vtx->RefLink.RefAddr = caller;
  vtx->RefLink.RefIndex = call->Height;
  std::copy_n(link.begin(), vtx->RefLink.RefLink.size(), vtx->RefLink.RefLink.begin());
  vtx->Height = 2;

  auto [got, now] = l.AddVmeRecvInfo(contract, caller, vtx, vme, 40);
  ASSERT_TRUE(got);
  EXPECT_TRUE(now);
  ASSERT_TRUE(got->VtxiLead);
  EXPECT_EQ(got->VtxiLead->VtxHeight, 2);
  EXPECT_EQ(got->TxiLead->ConfirmedRound, 40u);
  auto again = l.AddVmeRecvInfo(contract, caller, vtx, vme, 41);
  EXPECT_TRUE(again.first);
  EXPECT_FALSE(again.second) << "already recorded";
  util::assert::testing::AssertSpy spy;
  auto other = std::make_shared<types::VmTxState>(*vtx);
  other->Height = 3;
  EXPECT_FALSE(l.AddVmeRecvInfo(contract, caller, other, vme, 41).first);
  EXPECT_TRUE(spy.Saw("recv info does not match vtx"));
  // A reference whose link does not match the lead names nothing.
  auto wrong = std::make_shared<types::VmTxState>(*vtx);
  wrong->RefLink.RefLink[0] ^= 1;
  EXPECT_FALSE(l.AddVmeRecvInfo(contract, caller, wrong, vme, 41).first);
}

}  // namespace
}  // namespace qc::ledger
