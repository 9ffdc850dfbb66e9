// A VM engine, a contract and a call applied from VM results: each record
// is created for the ledger's accounts, applied and read back (the engine's
// type and creator, the contract's code, state hash, balances, tokens and
// gathered fuel, the payees' balances and tokens); then what the
// activations refuse, and the engine block's rewards to every staker once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ledger/vmrecord/contract.h"
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/token/token.h"
#include "ledger/txcreate_test.h"
#include "ledger/push/txpush.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::LatestRound;
using recvinfo::RI_RECEIVE;
using recvinfo::TxiState;
using recvinfo::txRecvInfo;
using store::AccountsStorage;
using store::LockStakeInfo;
using testing::Addr;
using types::TokenID;

namespace {

namespace vmres_cerrors = util::cerrors;

// A contract address (byte 19 zero: the contract's tokens number it).
Address VmresContract(uint8_t n) {
  Address a = Addr(n, types::AccountClass_Contract);
  a[19] = 0;
  return a;
}

// A token of the contract c (class 5: the contract's address, byte 19 free).
TokenID VmresToken(const Address& c, uint8_t n) {
  TokenID id{};
  std::copy(c.begin(), c.end(), id.begin());
  id[19] = n;
  id[23] = types::AccountClass_ContractToken;
  return id;
}

types::TokenValues VmresTokens(std::initializer_list<std::pair<TokenID, int64_t>> l) {
  types::TokenValues out;
  for (auto [id, v] : l) out.push_back(types::TokenValuePair{id, Cu(v)});
  return out;
}

// U (held) runs an engine V and deploys and calls a contract C; R (held)
// is paid by the contract.
struct VmresFixture : CreateFixture {
  VmresFixture() {
    EXPECT_FALSE(env.hold.AddAccount(R, 5));
    EXPECT_FALSE(env.hold.InsertAccountTx(R, *l.GetAccountTx(R, 0)));
  }
  TxHeight Top(const Address& a) {
    AccountPtr acc = l.accounts.getRawAccount(a).first;
    return acc ? acc->getTxChainHeight() : 0;
  }
  AccountPtr Acc(const Address& a) { return l.accounts.getRawAccount(a).first; }
  // The lead waits, confirmed, in its receiver's list (what recording it and
  // the confirming round state do).
  void Deliver(const Address& sender, const TxPtr& lead, RoundNum confirmed) {
    auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, sender, lead);
    ASSERT_TRUE(entry) << types::GetTxTypeString(lead.get());
    entry->TxiLead->ConfirmedRound = confirmed;
  }
  // The engine's report of a run of lead (sent by U unless caller says).
  types::VtxBuilder RunOf(const TxPtr& lead, uint8_t state, const Address* caller = nullptr) {
    types::VtxBuilder b;
    b.RefLink = *types::MakeRefTxInfo(caller ? *caller : U, *lead);
    b.RefTxRound = lead->Round;
    b.RefTimeoutLimit = 90;
    b.VMStateHash = Dig(state);
    return b;
  }
  // The confirmed result of the contract's lead in the contract's list.
  void Confirm(const std::shared_ptr<types::VmTxState>& vtx, RoundNum round) {
    auto [entry, added] = l.AddVmeRecvInfo(C, U, vtx, V, round);
    ASSERT_TRUE(entry);
  }
  // The result waiting in a payee's list.
  void ConfirmFor(const Address& payee, const std::shared_ptr<types::VmTxState>& vtx, RoundNum round) {
    auto [entry, added] = l.recvInfos.AddVtxLead(payee, C, *vtx, V, round);
    ASSERT_TRUE(entry);
  }
  // The result the contract's list holds for a lead of U.
  std::shared_ptr<types::VmTxState>& Recorded(const TxPtr& lead) {
    return l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, C, U, lead->Height)->VtxiLead->Vtx;
  }
  types::Currency HeldToken(const Address& a, const TokenID& id) { return *env.hold.GetLatestTokenBalance(a, id); }
  types::TokenValues ContractTokens() { return Acc(C)->getOrderedTokenList(LatestRound, l.getAccountsStorage()); }

  // The engine V: created by U with a lock, opened, one block with the
  // reward weights U 1 and R 2.
  void MakeEngine() {
    const types::Currency lock = Cu(5);
    Ledger::CreatedTx create = l.CreateTxCreateVmEngine(30, U, V, types::BinData{7}, &lock, nullptr, 0);
    ASSERT_FALSE(create.err) << create.err.text();
    ASSERT_FALSE(Apply(U, create.tx, 30));
    Deliver(U, create.tx, 30);
    auto [open, err] = l.CreateTxActivateOpenVmEngine(31, V, U, create.tx);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(Apply(V, open, 31));
    types::VmEngineBlock block;
    block.Height = 1;
    block.VmRound = 32;
    block.Rewards = {{U, 1}, {R, 2}};
    Ledger::CreatedTx b = l.CreateTxVmEngineBlock(32, V, block);
    ASSERT_FALSE(b.err) << b.err.text();
    Error e = Apply(V, b.tx, 32);
    ASSERT_FALSE(e) << e.text();
  }

  // U deploys C with 50 and a fuel limit of 20; the constructor creates
  // 100 of token T, keeps 60 and 40 coins, sends R 10 coins and 40 T and
  // leaves 5 fuel.
  void Deploy() {
    Ledger::CreatedTx create =
        l.CreateTxCreateContract(32, U, C, Cu(50), {}, V, types::BinData{7}, code, Cu(20), 60, false, nullptr, 0);
    ASSERT_FALSE(create.err) << create.err.text();
    ASSERT_FALSE(Apply(U, create.tx, 32));
    createLead = create.tx;
    Deliver(U, createLead, 32);
    types::VtxBuilder b = RunOf(createLead, 1);
    b.Balance = Cu(40);
    b.NewTokens = VmresTokens({{T, 100}});
    b.TokenBalances = VmresTokens({{T, 60}});
    b.Transfers.push_back(types::BuilderTransferInfo{R, Cu(10), VmresTokens({{T, 40}})});
    b.RetFuel = Cu(5);
    openResult = b.Build(0);  // the opening's height in the contract's chain
    Confirm(openResult, 32);
  }
  TxPtr OpenRecord() {
    auto [tx, err] = l.CreateTxActivateOpenContract(33, C, U, createLead, openResult);
    EXPECT_FALSE(err) << err.text();
    return tx;
  }

  // U calls C with 6 and a fuel limit of 8; the run returns U 2 coins and
  // 15 T, pays R 1 coin, keeps 43 coins and 45 T and leaves 3 fuel.
  void Call() {
    Ledger::CreatedTx call = l.CreateTxCallContract(35, U, C, {1}, {2}, Cu(8), Cu(6), {}, false, nullptr, 0);
    ASSERT_FALSE(call.err) << call.err.text();
    ASSERT_FALSE(Apply(U, call.tx, 35));
    callLead = call.tx;
    Deliver(U, callLead, 35);
    types::VtxBuilder b = RunOf(callLead, 2);
    b.Balance = Cu(43);
    b.TokenBalances = VmresTokens({{T, 45}});
    b.Transfers.push_back(types::BuilderTransferInfo{R, Cu(1), {}});
    b.RetAmount = Cu(2);
    b.RetTokens = VmresTokens({{T, 15}});
    b.RetFuel = Cu(3);
    callResult = b.Build(Top(C));
    Confirm(callResult, 35);
  }
  Ledger::CreatedTx CallRecord() { return l.CreateTxActivateCallContract(36, C, U, callLead, callResult); }

  // Applies a copy of rec changed by `change`, with `recorded` (when given)
  // as the confirmed result of lead; the recorded result is put back after.
  Error ApplyChanged(const Address& owner, const TxPtr& rec, RoundNum round, const TxPtr& lead,
                     const std::shared_ptr<types::VmTxState>& recorded,
                     const std::function<void(types::TxData&)>& change) {
    TxPtr copy = rec->Clone();
    change(*copy);
    copy->ClearHashCache();
    std::shared_ptr<types::VmTxState> keep = Recorded(lead);
    if (recorded) Recorded(lead) = recorded;
    Error e = Apply(owner, copy, round);
    Recorded(lead) = keep;
    return e;
  }

  const Address V = Addr(12, types::AccountClass_VmEngine);
  const Address C = VmresContract(14);
  const TokenID T = VmresToken(C, 1);
  const types::BinData code{0x60, 0x01};
  TxPtr createLead, callLead;
  std::shared_ptr<types::VmTxState> openResult, callResult;
};

TEST(TxPushVmResult, EngineContractAndCallRoundTrip) {
  VmresFixture f;
  f.MakeEngine();
  EXPECT_EQ(f.l.GetVmEngineType(f.V).first, types::BinData{7});
  EXPECT_EQ(f.l.GetVmEngineCreator(f.V).first, f.U);
  EXPECT_EQ(getVmEngineBlock(*f.Acc(f.V), LatestRound, f.l.getAccountsStorage())->Height, 1u);

  const types::Currency uBefore = f.BalanceOf(f.U);
  f.Deploy();
  // The deployment takes the amount and the whole fuel limit.
  EXPECT_EQ(f.BalanceOf(f.U).Cmp(uBefore.Sub(Cu(70))), 0);
  TxPtr open = f.OpenRecord();
  ASSERT_TRUE(open);
  ASSERT_FALSE(f.Apply(f.C, open, 33));
  Result<ContractCode> code = f.l.GetContractCode(f.C);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->SysId, f.V);
  EXPECT_EQ(code->Code, f.code);
  Ledger::ContractInfoAt info = f.l.GetContractInfo(f.C, 34);
  ASSERT_FALSE(info.err) << info.err.text();
  EXPECT_EQ(*info.stateHash, Dig(1));
  EXPECT_EQ(info.balance.Cmp(Cu(40)), 0);
  AccountsStorage& st = f.l.getAccountsStorage();
  EXPECT_EQ(getLatestGatheredFuelBalance(*f.Acc(f.C), st).Cmp(Cu(15)), 0);
  // The constructor sent tokens on: the contract keeps what the result says.
  EXPECT_TRUE(f.ContractTokens().Equal(VmresTokens({{f.T, 60}})));
  EXPECT_EQ(f.Acc(f.C)->getLatestTokenHash(st), token::CalculateTokenHash(VmresTokens({{f.T, 60}})));

  // R takes its transfer.
  f.ConfirmFor(f.R, f.openResult, 33);
  const types::Currency rBefore = f.BalanceOf(f.R);
  Ledger::CreatedTx take = f.l.CreateTxActivateContractTransfer(34, f.R, f.C, f.openResult, f.R);
  ASSERT_FALSE(take.err) << take.err.text();
  ASSERT_FALSE(f.Apply(f.R, take.tx, 34));
  EXPECT_TRUE(f.l.InsertTxToRecvList(f.R, take.tx));
  EXPECT_EQ(f.BalanceOf(f.R).Cmp(rBefore.Add(Cu(10))), 0);
  EXPECT_EQ(f.HeldToken(f.R, f.T).Cmp(Cu(40)), 0);

  // The call.
  f.Call();
  Ledger::CreatedTx act = f.CallRecord();
  ASSERT_FALSE(act.err) << act.err.text();
  EXPECT_EQ(act.tx->Round, 36u);
  ASSERT_FALSE(f.Apply(f.C, act.tx, 36));
  info = f.l.GetContractInfo(f.C, 37);
  ASSERT_FALSE(info.err) << info.err.text();
  EXPECT_EQ(*info.stateHash, Dig(2));
  EXPECT_EQ(info.balance.Cmp(Cu(43)), 0);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(getLatestGatheredFuelBalance(*f.Acc(f.C), st).Cmp(Cu(20)), 0);
  EXPECT_TRUE(f.ContractTokens().Equal(VmresTokens({{f.T, 45}})));

  // U takes what the call returned.
  f.ConfirmFor(f.U, f.callResult, 36);
  const types::Currency uAfterCall = f.BalanceOf(f.U);
  Ledger::CreatedTx ret = f.l.CreateTxActivateContractResult(37, f.U, f.C, f.callResult, f.U);
  ASSERT_FALSE(ret.err) << ret.err.text();
  ASSERT_FALSE(f.Apply(f.U, ret.tx, 37));
  EXPECT_EQ(f.BalanceOf(f.U).Cmp(uAfterCall.Add(Cu(2))), 0);
  EXPECT_EQ(f.HeldToken(f.U, f.T).Cmp(Cu(15)), 0);
  // The held account keeps the result in its record.
  EXPECT_TRUE(static_cast<const types::TxActivateContractResult*>(f.l.GetAccountLatestTx(f.U)->get())->VmResult);
}

// What the opening refuses; every refusal leaves the contract unopened.
TEST(TxPushVmResult, OpeningTakesTheConfirmedResultAndItsBalances) {
  VmresFixture f;
  f.Deploy();
  TxPtr open = f.OpenRecord();
  ASSERT_TRUE(open);
  auto rec = [](types::TxData& t) -> types::TxActivateOpenContract& {
    return static_cast<types::TxActivateOpenContract&>(t);
  };
  // A result both carried and confirmed, changed from the sound one.
  auto result = [&](const std::function<void(types::VmTxState&)>& change) {
    auto v = std::make_shared<types::VmTxState>(*f.openResult);
    change(*v);
    return v;
  };
  const TokenID otherToken = VmresToken(VmresContract(15), 1);
  struct Case {
    const char* name;
    std::shared_ptr<types::VmTxState> recorded;  // none: the sound one
    std::function<void(types::TxData&)> change;
    std::string text;
    int code;
  };
  const std::vector<Case> cases = {
      {"a carried result other than the confirmed one", nullptr,
       [&](types::TxData& t) { rec(t).VmResult.Balance.Add_Set(Cu(1)); }, "", vmres_cerrors::E_InvalidVtx},
      {"a received amount other than the lead's", nullptr, [&](types::TxData& t) { rec(t).Amount.Add_Set(Cu(1)); },
       "amount mismatch", -1},
      {"gathered fuel that is not the fuel used", nullptr,
       [&](types::TxData& t) { rec(t).Gathered.Add_Set(Cu(1)); }, "invalid gathered fuel balance", -1},
      {"code other than the deployed code", nullptr, [&](types::TxData& t) { rec(t).Code = {9}; }, "invalid code", -1},
      {"a token hash of other balances", nullptr, [&](types::TxData& t) { rec(t).TokenHash = Dig(3); },
       "token hash mismatch", -1},
      {"tokens created beyond what stays and goes",
       result([&](types::VmTxState& v) { v.TokenBalances[0].TokenValue = Cu(61); }), nullptr,
       "vtx token balance is not preserved", -1},
      {"coins beyond what came in", result([&](types::VmTxState& v) { v.Balance = Cu(41); }), nullptr,
       "vtx coin balance is not preserved", -1},
      {"a negative transfer that the contract keeps",
       result([&](types::VmTxState& v) {
         v.Transfers[0].Amount = types::Currency().Sub(Cu(5));
         v.Balance = Cu(55);
       }),
       nullptr, "", vmres_cerrors::E_InvalidVtx},
      {"a token of another contract created",
       result([&](types::VmTxState& v) { v.TokenIdTable[0] = otherToken; }), nullptr, "",
       vmres_cerrors::E_InvalidTokenId},
  };
  for (const Case& c : cases) {
    std::function<void(types::TxData&)> change = c.change;
    if (c.recorded) {
      auto carried = c.recorded;
      change = [&rec, carried](types::TxData& t) { rec(t).VmResult = *carried; };
    }
    Error e = f.ApplyChanged(f.C, open, 33, f.createLead, c.recorded, change);
    ASSERT_TRUE(e) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
    if (c.code >= 0) {
      EXPECT_EQ(vmres_cerrors::ErrCode(e), c.code) << c.name << ": " << e.text();
    }
    EXPECT_FALSE(f.l.getAccount(f.C).second) << c.name;
    // Creation refuses the unsound results alike.
    if (c.recorded) {
      EXPECT_TRUE(f.l.CreateTxActivateOpenContract(33, f.C, f.U, f.createLead, c.recorded).second) << c.name;
    }
  }
  ASSERT_FALSE(f.Apply(f.C, open, 33));
  EXPECT_TRUE(f.l.getAccount(f.C).second);
}

// What the call activation and the collections refuse.
TEST(TxPushVmResult, CallAndCollectionRefusals) {
  VmresFixture f;
  f.Deploy();
  ASSERT_FALSE(f.Apply(f.C, f.OpenRecord(), 33));
  f.Call();
  Ledger::CreatedTx act = f.CallRecord();
  ASSERT_FALSE(act.err) << act.err.text();
  auto rec = [](types::TxData& t) -> types::TxActivateCallContract& {
    return static_cast<types::TxActivateCallContract&>(t);
  };
  auto result = [&](const std::function<void(types::VmTxState&)>& change) {
    auto v = std::make_shared<types::VmTxState>(*f.callResult);
    change(*v);
    return v;
  };
  // A run that gives all its T back but no longer lists it: the contract's
  // older balance of T would read back as still held.
  auto dropped = result([&](types::VmTxState& v) {
    v.TokenBalances.clear();
    v.RetTokens[0].TokenValue = Cu(60);
  });
  auto moreFuel = result([&](types::VmTxState& v) { v.RetFuel = Cu(9); });
  struct Case {
    const char* name;
    std::shared_ptr<types::VmTxState> recorded;
    std::function<void(types::TxData&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"gathered fuel that does not add the fuel used", nullptr,
       [&](types::TxData& t) { rec(t).Gathered.Add_Set(Cu(1)); }, "invalid gathered fuel balance"},
      {"more fuel returned than the limit", moreFuel, [&](types::TxData& t) { rec(t).VmResult = *moreFuel; },
       "invalid RetFuel amount"},
      {"a held token dropped from the balances", dropped, [&](types::TxData& t) { rec(t).VmResult = *dropped; },
       "vtx token balance missing"},
      {"a token hash of other balances", nullptr, [&](types::TxData& t) { rec(t).TokenHash = Dig(4); }, ""},
  };
  const TxHeight top = f.Top(f.C);
  for (const Case& c : cases) {
    Error e = f.ApplyChanged(f.C, act.tx, 36, f.callLead, c.recorded, c.change);
    ASSERT_TRUE(e) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
    EXPECT_EQ(f.Top(f.C), top) << c.name;
  }
  EXPECT_EQ(f.l.CreateTxActivateCallContract(36, f.C, f.U, f.callLead, moreFuel).err.text(), "invalid fuelLeft amount");
  EXPECT_EQ(f.l.CreateTxActivateCallContract(36, f.C, f.U, f.callLead, dropped).err.text(),
            "vtx token balance missing");
  ASSERT_FALSE(f.Apply(f.C, act.tx, 36));

  // R is paid by the call too; it may take its transfer once, and only
  // what the result pays it; the caller's return is not R's.
  f.ConfirmFor(f.R, f.callResult, 36);
  Ledger::CreatedTx take = f.l.CreateTxActivateContractTransfer(37, f.R, f.C, f.callResult, f.R);
  ASSERT_FALSE(take.err) << take.err.text();
  const types::RefVtx named = static_cast<types::TxActivateContractTransfer*>(take.tx.get())->RefVmResult;
  EXPECT_EQ(f.l.CreateTxActivateContractResult(37, f.R, f.C, f.callResult, f.R).err.text(),
            util::strfmt::Sprintf("invalid ref addr %.2x", f.R));
  // A result record R makes for itself books nothing of the caller's.
  auto stolen = std::make_shared<types::TxActivateContractResult>();
  stolen->Type = types::TX_ACTIVATE_CONTRACT_RESULT;
  stolen->Height = f.Top(f.R);
  stolen->PrevLink = f.l.GetAccountLatestTxLink(f.R).first;
  stolen->Contract = f.C;
  stolen->RefVmResult = named;
  stolen->CallIndex = f.callResult->RefLink.RefIndex;
  stolen->Amount = f.callResult->RetAmount;
  stolen->Balance = f.BalanceOf(f.R).Add(stolen->Amount);
  Error e = f.Apply(f.R, stolen, 37);
  EXPECT_EQ(vmres_cerrors::ErrCode(e), vmres_cerrors::E_InvalidTx) << e.text();
  EXPECT_EQ(e.text(), util::strfmt::Sprintf("invalid ref addr %.2x", f.R));

  auto more = std::static_pointer_cast<types::TxActivateContractTransfer>(take.tx->Clone());
  more->Amount.Add_Set(Cu(1));
  more->Balance.Add_Set(Cu(1));
  EXPECT_EQ(f.Apply(f.R, more, 37).text(), "amount mismatch");
  for (const auto& change : std::vector<std::function<void(types::RefVtx&)>>{
           [](types::RefVtx& r) { r.VtxLinkHash = Dig(5); }, [](types::RefVtx& r) { r.Height += 1; }}) {
    auto other = std::static_pointer_cast<types::TxActivateContractTransfer>(take.tx->Clone());
    change(other->RefVmResult);
    EXPECT_EQ(vmres_cerrors::ErrCode(f.Apply(f.R, other, 37)), vmres_cerrors::E_InvalidVtx);
  }
  const types::Currency rBefore = f.BalanceOf(f.R);
  ASSERT_FALSE(f.Apply(f.R, take.tx, 37));
  EXPECT_EQ(f.BalanceOf(f.R).Cmp(rBefore.Add(Cu(1))), 0);
  EXPECT_TRUE(f.l.InsertTxToRecvList(f.R, take.tx));
  Ledger::CreatedTx again = f.l.CreateTxActivateContractTransfer(38, f.R, f.C, f.callResult, f.R);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(f.Apply(f.R, again.tx, 38).text(), "already activated");
  EXPECT_EQ(f.BalanceOf(f.R).Cmp(rBefore.Add(Cu(1))), 0);
}

// One engine block rewards every staker once, each its share of the
// contract's gathered fuel; a reward record with a wrong figure is refused.
TEST(TxPushVmResult, BlockRewardsEveryStakerOnce) {
  VmresFixture f;
  f.MakeEngine();
  f.Deploy();
  ASSERT_FALSE(f.Apply(f.C, f.OpenRecord(), 33));
  // The opening validated: the contract is listed under its engine. U and R
  // stake for the engine.
  ASSERT_FALSE(f.l.storage.contractAddressStorage.Write(f.V, f.C));
  for (const Address& a : {f.U, f.R})
    f.env.world.shards[0]->lockStakes[a].push_back(LockStakeInfo{1, {{f.V, Cu(5)}}, 0});
  AccountsStorage& st = f.l.getAccountsStorage();
  ASSERT_EQ(getLatestGatheredFuelBalance(*f.Acc(f.C), st).Cmp(Cu(15)), 0);

  // Records of U's reward (its share is 15 x 1/3) with a wrong figure.
  auto rewardTo = [&](const Address& target, int64_t amount) {
    Ledger::CreatedTx c = f.l.CreateTxContractTransferReward(40, f.C, target, Cu(amount), 1);
    EXPECT_FALSE(c.err) << c.err.text();
    return std::static_pointer_cast<types::TxContractTransferReward>(c.tx);
  };
  struct Case {
    const char* name;
    std::shared_ptr<types::TxContractTransferReward> tx;
    std::string text;
  };
  auto wrongGathered = rewardTo(f.U, 5);
  wrongGathered->Gathered.Add_Set(Cu(1));
  const Case cases[] = {
      {"more than the target's share", rewardTo(f.U, 6), "invalid reward amount"},
      {"less than the target's share", rewardTo(f.U, 4), "invalid reward amount"},
      {"gathered fuel that does not follow", wrongGathered, "invalid gathered fuel balance"},
      {"a target without stake", rewardTo(Addr(6), 5), "reward target holds no stake"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.tx) << c.name;
    c.tx->ClearHashCache();
    EXPECT_EQ(f.Apply(f.C, c.tx, 40).text(), c.text) << c.name;
    EXPECT_EQ(f.Top(f.C), 1) << c.name;
  }

  // The block's rewards as the engine manager makes and applies them.
  std::vector<TxPtr> paid;
  auto pay = [&](const Address& contract, const Address& target, const types::Currency& amount) -> Error {
    Ledger::CreatedTx r = f.l.CreateTxContractTransferReward(40, contract, target, amount, 1);
    if (r.err) return r.err;
    if (Error e = f.Apply(contract, r.tx, 40)) return e;
    paid.push_back(r.tx);
    return {};
  };
  ASSERT_FALSE(f.l.CalculateVmeReward(f.V, 1, {{f.U, 1}, {f.R, 2}}, pay));
  ASSERT_EQ(paid.size(), 2u);
  const std::map<Address, int64_t> want = {{f.U, 5}, {f.R, 10}};
  for (const TxPtr& p : paid) {
    const auto* r = static_cast<const types::TxContractTransferReward*>(p.get());
    ASSERT_TRUE(want.count(r->Target));
    EXPECT_EQ(r->RewardAmount.Cmp(Cu(want.at(r->Target))), 0);
  }
  EXPECT_NE(static_cast<const types::TxContractTransferReward*>(paid[0].get())->Target,
            static_cast<const types::TxContractTransferReward*>(paid[1].get())->Target);
  EXPECT_EQ(getLatestGatheredFuelBalance(*f.Acc(f.C), st).Sign(), 0);
  // The block is paid: neither a second round of rewards nor a second reward
  // to a staker of it.
  EXPECT_EQ(f.l.CalculateVmeReward(f.V, 1, {{f.U, 1}, {f.R, 2}}, pay).text(), "already rewarded ref height");
  EXPECT_EQ(f.l.CreateTxContractTransferReward(41, f.C, f.U, Cu(1), 1).err.text(), "invalid ref height");
  EXPECT_EQ(paid.size(), 2u);

  // Each staker collects its reward.
  for (const TxPtr& p : paid) {
    const auto* r = static_cast<const types::TxContractTransferReward*>(p.get());
    f.Deliver(f.C, p, 40);
    const types::Currency before = f.BalanceOf(r->Target);
    Ledger::CreatedTx take = f.l.CreateTxActivateContractReward(41, r->Target, f.C, p, r->Target);
    ASSERT_FALSE(take.err) << take.err.text();
    ASSERT_FALSE(f.Apply(r->Target, take.tx, 41));
    EXPECT_EQ(f.BalanceOf(r->Target).Cmp(before.Add(r->RewardAmount)), 0);
  }
}

// The caller's collection of a result, on a node that does not hold the
// caller: the record is kept without the result, which it names by hash.
TEST(TxPushVmResult, ResultOfAnAccountNotHeldIsKeptByItsHash) {
  VmresFixture f;
  f.Deploy();
  ASSERT_FALSE(f.Apply(f.C, f.OpenRecord(), 33));
  const Address caller = Addr(5);
  f.Open(caller, 5000, false);
  Ledger::CreatedTx call = f.l.CreateTxCallContract(35, caller, f.C, {1}, {}, Cu(2), Cu(3), {}, false, nullptr, 0);
  ASSERT_FALSE(call.err) << call.err.text();
  ASSERT_FALSE(f.Apply(caller, call.tx, 35));
  f.Deliver(caller, call.tx, 35);
  types::VtxBuilder b = f.RunOf(call.tx, 3, &caller);
  b.Balance = Cu(42);
  b.TokenBalances = VmresTokens({{f.T, 60}});
  b.RetAmount = Cu(1);
  b.RetFuel = Cu(2);
  auto vtx = b.Build(f.Top(f.C));
  auto [entry, added] = f.l.AddVmeRecvInfo(f.C, caller, vtx, f.V, 35);
  ASSERT_TRUE(entry);
  Ledger::CreatedTx act = f.l.CreateTxActivateCallContract(36, f.C, caller, call.tx, vtx);
  ASSERT_FALSE(act.err) << act.err.text();
  ASSERT_FALSE(f.Apply(f.C, act.tx, 36));
  // All the fuel back: the contract's gathered fuel stays.
  EXPECT_EQ(getLatestGatheredFuelBalance(*f.Acc(f.C), f.l.getAccountsStorage()).Cmp(Cu(15)), 0);

  f.ConfirmFor(caller, vtx, 36);
  Ledger::CreatedTx ret = f.l.CreateTxActivateContractResult(37, caller, f.C, vtx, caller);
  ASSERT_FALSE(ret.err) << ret.err.text();
  ASSERT_TRUE(static_cast<types::TxActivateContractResult*>(ret.tx.get())->VmResult);
  const types::Currency before = f.BalanceOf(caller);
  ASSERT_FALSE(f.Apply(caller, ret.tx, 37));
  EXPECT_EQ(f.BalanceOf(caller).Cmp(before.Add(Cu(1))), 0);
  TxPtr stored = *f.l.GetAccountLatestTx(caller);
  const auto* kept = static_cast<const types::TxActivateContractResult*>(stored.get());
  EXPECT_FALSE(kept->VmResult);
  EXPECT_EQ(kept->RefVmResult.VtxLinkHash, *vtx->CalculateHash());
  // The same signed transaction either way.
  EXPECT_EQ(*types::calculateTxHash(*stored, false), *types::calculateTxHash(*ret.tx, false));
}

// A run that gives all its tokens away lists them at zero; the contract
// then states the empty token hash, and a record that keeps the old hash is
// refused (no token proof is checked for an empty list).
TEST(TxPushVmResult, ContractGivingAwayAllItsTokensStatesTheEmptyTokenHash) {
  VmresFixture f;
  f.Deploy();
  ASSERT_FALSE(f.Apply(f.C, f.OpenRecord(), 33));
  Ledger::CreatedTx call = f.l.CreateTxCallContract(35, f.U, f.C, {1}, {}, Cu(2), Cu(1), {}, false, nullptr, 0);
  ASSERT_FALSE(call.err) << call.err.text();
  ASSERT_FALSE(f.Apply(f.U, call.tx, 35));
  f.callLead = call.tx;
  f.Deliver(f.U, call.tx, 35);
  types::VtxBuilder b = f.RunOf(call.tx, 4);
  b.Balance = Cu(41);
  b.TokenBalances = VmresTokens({{f.T, 0}});
  b.RetTokens = VmresTokens({{f.T, 60}});
  b.RetFuel = Cu(1);
  f.callResult = b.Build(f.Top(f.C));
  f.Confirm(f.callResult, 35);
  Ledger::CreatedTx act = f.CallRecord();
  ASSERT_FALSE(act.err) << act.err.text();
  const Digest oldHash = f.Acc(f.C)->getLatestTokenHash(f.l.getAccountsStorage());
  EXPECT_EQ(f.ApplyChanged(f.C, act.tx, 36, f.callLead, nullptr,
                           [&](types::TxData& t) {
                             auto& r = static_cast<types::TxActivateCallContract&>(t);
                             r.TokenHash = oldHash;
                             r.TokenProof.reset();
                           })
                .text(),
            "token hash mismatch");
  ASSERT_FALSE(f.Apply(f.C, act.tx, 36));
  EXPECT_TRUE(f.ContractTokens().empty());
  EXPECT_EQ(f.Acc(f.C)->getLatestTokenHash(f.l.getAccountsStorage()), types::BlankDigest);
}

// The ledger's chain building takes a preview step by the activation's
// balance rule: a step that pays out more than came in does not extend a
// chain, though its own balance follows.
TEST(TxPushVmResult, PreviewChainsExtendByTheActivationBalanceRule) {
  VmresFixture f;
  const Address caller = Addr(7);
  auto preview = [&](TxHeight h, int64_t balance, int64_t paid, uint8_t state) {
    auto v = std::make_shared<types::VmTxState>();
    v->RefLink.RefAddr = caller;
    v->RefLink.RefIndex = h;
    v->RefTxRound = 5;
    v->Height = h;
    v->Balance = Cu(balance);
    v->VMStateHash = Dig(state);
    if (paid > 0) v->Transfers.push_back(types::TransferInfo{f.R, Cu(paid), {}});
    return v;
  };
  // Every call sends 1 to the contract.
  auto lead = [&](const types::RefTxInfo& ref) {
    auto tx = std::make_shared<types::TxCallContract>();
    tx->Type = types::TX_CALL_CONTRACT;
    tx->Target = f.C;
    tx->Amount = Cu(1);
    tx->Height = ref.RefIndex;
    auto ri = std::make_shared<txRecvInfo>();
    ri->Sender = ref.RefAddr;
    ri->TxiLead = std::make_shared<TxiState>(tx, 0);
    return ri;
  };
  AccountVmPreviewResult e;
  e.Addr = f.C;
  auto sound = preview(1, 2, 0, 2);
  auto overpaying = preview(1, 2, 1, 3);
  for (const auto& v : {preview(0, 1, 0, 1), sound, overpaying}) e.VtxPool.push_back({f.C, v, 0});
  e.sortVtxPool();
  e.rebuildChainsFromPool(nullptr, f.l.getAccountsStorage(), lead, f.l.vmPreviewResultList.balanceCheck);
  ASSERT_EQ(e.VtxChains.size(), 1u);
  ASSERT_EQ(e.VtxChains[0].size(), 2u);
  EXPECT_TRUE(e.VtxChains[0][1].Vtx->Equal(*sound));
}

// Creation of the opening and the call activation: the lead and the result
// must belong together.
TEST(TxPushVmResult, CreationRefusals) {
  VmresFixture f;
  f.Deploy();
  auto with = [&](const std::function<void(types::VmTxState&)>& change) {
    auto v = std::make_shared<types::VmTxState>(*f.openResult);
    change(*v);
    return v;
  };
  auto openErr = [&](const std::shared_ptr<types::VmTxState>& v) {
    return f.l.CreateTxActivateOpenContract(33, f.C, f.U, f.createLead, v).second;
  };
  EXPECT_EQ(vmres_cerrors::ErrCode(openErr(nullptr)), vmres_cerrors::E_NoTxToReceive);
  EXPECT_EQ(vmres_cerrors::ErrCode(openErr(with([](types::VmTxState& v) { v.RefTxRound += 1; }))),
            vmres_cerrors::E_InvalidVtx);
  EXPECT_EQ(vmres_cerrors::ErrCode(openErr(with([](types::VmTxState& v) { v.RefLink.RefIndex += 1; }))),
            vmres_cerrors::E_InternalError);
  EXPECT_EQ(openErr(with([](types::VmTxState& v) { v.RetFuel = Cu(21); })).text(), "invalid fuelLeft amount");
  // All the fuel back: nothing gathered.
  auto [tx, err] = f.l.CreateTxActivateOpenContract(33, f.C, f.U, f.createLead,
                                                    with([](types::VmTxState& v) { v.RetFuel = Cu(20); }));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(tx->Gathered.Sign(), 0);
  EXPECT_EQ(f.l.CreateTxActivateOpenContract(33, Addr(14, types::AccountClass_Synthetic), f.U, f.createLead,
                                             f.openResult)
                .second.text(),
            "addr is not in proper range");
  EXPECT_EQ(f.l.CreateTxActivateContractTransfer(34, Addr(2, types::AccountClass_Synthetic), f.C, f.openResult, f.R)
                .err.text(),
            "addr is not a user address");
  EXPECT_EQ(vmres_cerrors::ErrCode(f.l.CreateTxActivateContractTransfer(34, f.R, f.C, nullptr, f.R).err),
            vmres_cerrors::E_NoTxToReceive);
  // A transfer activation for an account the run does not pay builds with
  // nothing received.
  const Address unpaid = Addr(5);
  f.Open(unpaid, 5000, true);
  Ledger::CreatedTx none = f.l.CreateTxActivateContractTransfer(34, unpaid, f.C, f.openResult, unpaid);
  ASSERT_FALSE(none.err) << none.err.text();
  EXPECT_EQ(static_cast<types::TxActivateContractTransfer*>(none.tx.get())->Amount.Sign(), 0);
  EXPECT_TRUE(static_cast<types::TxActivateContractTransfer*>(none.tx.get())->TokenBalances.empty());
}

}  // namespace
}  // namespace qc::ledger::testing
