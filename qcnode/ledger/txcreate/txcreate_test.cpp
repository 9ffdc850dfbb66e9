// Creation of the transactions of every kind an account sends or takes in:
// each kind is created for a held account, applied and read back through
// the ledger's queries; then the refusals of each kind.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/corescript/corescript.h"
#include "ledger/token/token.h"
#include "ledger/txcreate_test.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::CalculatePivotInfoHash;
using account::PivotSummaryInfo;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using roundstate::IncentiveInfo;
using roundstate::RoundState;
using testing::Addr;
using types::TokenID;

namespace {

namespace cerrors = util::cerrors;

// A round state of the ledger's own chain, optionally with an incentive.
void AddIncentiveRS(Ledger& l, RoundNum round, RoundNum prev, std::shared_ptr<IncentiveInfo> info) {
  RoundState rs;
  rs.Core.NextRound = round;
  rs.Core.PrevNextRound = prev;
  rs.Core.AcctHash = Dig(static_cast<uint8_t>(round));
  rs.Core.Incentive = std::move(info);
  rs.Proposer = Addr(90);
  l.roundStates.rsChain.pushRoundState(&rs);
}

// The fixture of the kinds table: both accounts held, round 200 validated,
// an incentive in the round state of round 25.
struct KindsFixture : CreateFixture {
  KindsFixture() {
    Open(R2, 5000, true);
    EXPECT_FALSE(env.hold.AddAccount(R, 5));
    EXPECT_FALSE(env.hold.InsertAccountTx(R, *l.GetAccountTx(R, 0)));
    auto info = std::make_shared<IncentiveInfo>();
    info->Round = 25;
    info->TotalIncentive = Cu(1000);
    info->TotalVoteCastCount = 3;
    // U's one vote is the whole pivot-info tree: its leaf is the root.
    PivotSummaryInfo ps;
    ps.VoteCastCount = 1;
    info->PivotSummaryHash = CalculatePivotInfoHash(nullptr, U, 1, ps.CalculateHash());
    AddIncentiveRS(l, 25, 20, info);
    l.epochs.epstate.incentives.insert(l.epochs.epstate.incentives.begin(), info);
    AddValidatedRS(l, 200, 25);
    env.world.SetRound(300);
  }
  // The lead waits, confirmed, in its receiver's list (what recording it
  // after its application and the confirming round state do).
  void Deliver(const Address& sender, const TxPtr& lead, RoundNum confirmed, int list = RI_RECEIVE) {
    auto [entry, added] = l.GetReceiveList().addTxLead(list, sender, lead);
    ASSERT_TRUE(entry) << types::GetTxTypeString(lead.get());
    entry->TxiLead->ConfirmedRound = confirmed;
  }
  TxPtr Latest(const Address& a) { return *l.GetAccountLatestTx(a); }

  const Address R2 = Addr(5);
};

// Compiled core-script code of the lines.
types::Bytes TxcreateScript(std::string_view source) {
  auto code = corescript::Compile(source);
  EXPECT_TRUE(code.ok()) << source << ": " << code.error().text();
  return code.ok() ? *code : types::Bytes{};
}

TEST(TxCreateKinds, CreateApplyAndReadBack) {
  KindsFixture f;
  const types::Bytes provideCode = TxcreateScript("#ver 1\nop7 ret");
  const types::Bytes acceptCode = TxcreateScript("#ver 1\nop7 equ ver");
  const Address S = Addr(11, types::AccountClass_Synthetic);
  const Address S2 = Addr(13, types::AccountClass_Synthetic);
  const Address V = Addr(12, types::AccountClass_VmEngine);
  TokenID tokenU{};
  std::copy(f.U.begin(), f.U.end(), tokenU.begin());
  tokenU[23] = types::AccountClass_UserToken;
  std::map<std::string, TxPtr> made;  // by step name
  auto assetOf = [&](const char* step) {
    const auto* c = dynamic_cast<const types::TxCreateAssetObject*>(made[step].get());
    return c ? c->Object.AssetId : types::AssetId{};
  };

  struct Step {
    const char* name;
    Address owner;
    RoundNum round;
    std::function<Ledger::CreatedTx()> create;
  };
  // Kinds created here whose application refuses them (none at present).
  const std::set<types::TxType> refusedByApplication = {};
  const std::vector<Step> steps = {
      {"transfer", f.U, 30, [&] { return f.l.CreateTxTransferCoin(30, f.U, f.R, Cu(100), false, nullptr, 0); }},
      {"transfer with fee", f.U, 31, [&] { return f.l.CreateTxTransferCoin(31, f.U, f.R, Cu(100), true, nullptr, 0); }},
      {"activate", f.R, 32,
       [&] {
         f.Deliver(f.U, made["transfer"], 31);
         auto [lead, confirmed, err] = f.l.GetRefTx(f.U, made["transfer"]->Height, f.R, 32);
         EXPECT_FALSE(err) << err.text();
         return f.l.CreateTxActivateCoin(32, f.R, f.U, lead, f.R);
       }},
      {"express", f.R, 33,
       [&] {
         // The second transfer is still unconfirmed: R passes part of it on.
         f.Deliver(f.U, made["transfer with fee"], 0);
         auto src = *types::MakeRefTxInfo(f.U, *made["transfer with fee"]);
         return f.l.CreateTxTransferCoinExpress(33, f.R, f.R2, src, Cu(10), nullptr, 0);
       }},
      {"activate after express", f.R, 34,
       [&] {
         f.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, f.R, f.U, made["transfer with fee"]->Height)
             ->TxiLead->ConfirmedRound = 33;
         return f.l.CreateTxActivateCoin(34, f.R, f.U, made["transfer with fee"], f.R);
       }},
      {"incentive", f.U, 35,
       [&] {
         PivotSummaryInfo ps;
         ps.VoteCastCount = 1;
         return f.l.CreateTxActivateIncentive(35, f.U, 25, 0, ps, types::MerkleProof{}, f.U);
       }},
      {"become host", f.U, 36, [&] { return f.l.CreateTxBecomeHost(36, f.U, f.vk.pk, nullptr, 0); }},
      {"post data", f.U, 37, [&] { return f.l.CreateTxPostData(37, f.U, 7, {1, 2, 3}, false, nullptr, 0); }},
      {"post data with fee", f.U, 38,
       [&] { return f.l.CreateTxPostData(38, f.U, 8, types::Bytes(100, 9), true, nullptr, 0); }},
      {"create token", f.U, 39, [&] { return f.l.CreateTxCreateToken(39, f.U, Cu(500), Cu(7), false, nullptr, 0); }},
      {"burn token", f.U, 40, [&] { return f.l.CreateTxBurnToken(40, f.U, tokenU, Cu(50), nullptr, 0); }},
      {"transfer token", f.U, 41,
       [&] {
         types::TokenValues t;
         t.push_back(types::TokenValuePair{tokenU, Cu(40)});
         return f.l.CreateTxTransferToken(41, f.U, f.R, Cu(3), t, false, nullptr, 0);
       }},
      {"transfer token with fee", f.U, 42,
       [&] {
         types::TokenValues t;
         t.push_back(types::TokenValuePair{tokenU, Cu(10)});
         return f.l.CreateTxTransferToken(42, f.U, f.R, Cu(3), t, true, nullptr, 0);
       }},
      {"activate token", f.R, 43,
       [&] {
         f.Deliver(f.U, made["transfer token"], 42);
         return f.l.CreateTxActivateToken(43, f.R, f.U, made["transfer token"], f.R);
       }},
      {"create token with fee", f.R, 44,
       [&] { return f.l.CreateTxCreateToken(44, f.R, Cu(70), Cu(0), true, nullptr, 0); }},
      {"lock stake", f.U, 44, [&] { return f.l.CreateTxLockStakeForVme(44, f.U, V, Cu(30), nullptr, 0); }},
      {"unlock stake", f.U, 45, [&] { return f.l.CreateTxUnlockStake(45, f.U, V, Cu(20), nullptr, 0); }},
      {"provide script", f.U, 46,
       [&] {
         types::TokenValues t;
         t.push_back(types::TokenValuePair{tokenU, Cu(5)});
         return f.l.CreateTxProvideScript(46, f.U, f.R, f.U, 3, {}, provideCode, acceptCode, Cu(9), t, nullptr, 0);
       }},
      {"accept script", f.R, 47,
       [&] {
         f.Deliver(f.U, made["provide script"], 46);
         return f.l.CreateTxAcceptScript(47, f.R, f.U, made["provide script"], {}, nullptr, 0);
       }},
      {"provide script 2", f.U, 48,
       [&] {
         return f.l.CreateTxProvideScript(48, f.U, f.R2, f.U, 3, {}, provideCode, acceptCode, Cu(8), {}, nullptr, 0);
       }},
      {"accept script by representative", f.R2, 49,
       [&] {
         f.Deliver(f.U, made["provide script 2"], 48);
         return f.l.CreateTxAcceptScriptVSign(49, f.R2, f.U, made["provide script 2"], {}, f.R2);
       }},
      {"provide script 3", f.U, 50,
       [&] { return f.l.CreateTxProvideScript(50, f.U, f.R2, f.U, 3, {}, provideCode, acceptCode, Cu(6), {}, nullptr, 0); }},
      {"accept after time lock", f.U, 53,
       [&] {
         // Timed out unreceived, the lead waits for U in U's timeout list.
         f.Deliver(f.U, made["provide script 3"], 50, RI_TIMEOUT);
         return f.l.CreateTxAcceptScriptAfterTimeLock(53, f.U, f.U, made["provide script 3"], f.U);
       }},
      {"create synthetic account to revoke", f.U, 54,
       [&] { return f.l.CreateTxCreateSynthAccount(54, f.U, S2, Cu(4), true, nullptr, 0); }},
      {"revoke", f.U, 57,
       [&] {
         f.Deliver(f.U, made["create synthetic account to revoke"], 54, RI_TIMEOUT);
         return f.l.CreateTxRevoke(57, f.U, made["create synthetic account to revoke"], f.U);
       }},
      {"create synthetic account", f.U, 58,
       [&] { return f.l.CreateTxCreateSynthAccount(58, f.U, S, Cu(60), false, nullptr, 0); }},
      {"open synthetic account", S, 59,
       [&] {
         f.Deliver(f.U, made["create synthetic account"], 58);
         auto [tx, err] = f.l.CreateTxActivateOpenSynthAccount(59, S, f.U, made["create synthetic account"]);
         Ledger::CreatedTx out;
         out.tx = tx;
         out.err = err;
         return out;
       }},
      {"post data to synthetic account", f.U, 60,
       [&] { return f.l.CreateTxPostDataSynthAccount(60, f.U, S, 4, {7, 7}, Cu(2), true, nullptr, 0); }},
      {"post data to synthetic account without fee", f.U, 60,
       [&] { return f.l.CreateTxPostDataSynthAccount(60, f.U, S, 5, {8}, Cu(1), false, nullptr, 0); }},
      {"synthetic data activation", S, 61,
       [&] {
         f.Deliver(f.U, made["post data to synthetic account"], 60);
         return f.l.CreateTxActivateDataSynthAccount(61, S, f.U, made["post data to synthetic account"]);
       }},
      {"create vm engine", f.U, 61,
       [&] {
         const types::Currency lock = Cu(5);
         return f.l.CreateTxCreateVmEngine(61, f.U, V, types::BinData{1, 2}, &lock, nullptr, 0);
       }},
      {"open vm engine", V, 62,
       [&] {
         f.Deliver(f.U, made["create vm engine"], 61);
         auto [tx, err] = f.l.CreateTxActivateOpenVmEngine(62, V, f.U, made["create vm engine"]);
         Ledger::CreatedTx out;
         out.tx = tx;
         out.err = err;
         return out;
       }},
      {"vm engine block", V, 63,
       [&] {
         types::VmEngineBlock block;
         block.Height = 1;
         block.VmRound = 63;
         return f.l.CreateTxVmEngineBlock(63, V, block);
       }},
      {"become guest", f.R2, 62, [&] { return f.l.CreateTxBecomeGuest(62, f.R2, f.U, nullptr, 0, {}, Dig(1)); }},
      {"create asset", f.U, 62,
       [&] { return f.l.CreateTxCreateAssetObject(62, f.U, "coupon", Cu(5), f.U, {1, 2}, false, nullptr, 0); }},
      {"create asset with fee", f.U, 62,
       [&] { return f.l.CreateTxCreateAssetObject(62, f.U, "ticket", Cu(0), f.U, {}, true, nullptr, 0); }},
      {"transfer asset", f.U, 62,
       [&] {
         return f.l.CreateTxTransferAssetObject(62, f.U, f.R, {{assetOf("create asset"), Cu(3)}}, false, nullptr, 0);
       }},
      {"transfer asset with fee", f.U, 62,
       [&] {
         // An asset whose objects carry no amount goes by its one object.
         return f.l.CreateTxTransferAssetObject(62, f.U, f.R, {{assetOf("create asset with fee"), Cu(0)}}, true,
                                                nullptr, 0);
       }},
      {"activate asset", f.R, 63,
       [&] {
         f.Deliver(f.U, made["transfer asset"], 62);
         // What waits for R: the sent object.
         auto waiting = f.l.GetAssetFromReceiveList(f.R);
         EXPECT_EQ(waiting.size(), 1u);
         if (!waiting.empty()) {
           EXPECT_EQ(waiting[0]->Amount.Cmp(Cu(3)), 0);
         }
         auto [lead, confirmed, err] = f.l.GetRefTx(f.U, made["transfer asset"]->Height, f.R, 63);
         EXPECT_FALSE(err) << err.text();
         return f.l.CreateTxActivateAssetObject(63, f.R, f.U, lead, f.R);
       }},
      {"burn asset", f.U, 62,
       [&] { return f.l.CreateTxBurnAssetObject(62, f.U, {{assetOf("create asset"), Cu(2)}}, nullptr, 0); }},
      {"close", f.U, 63, [&] { return f.l.CreateTxCloseAccount(63, f.U, f.R, nullptr, 0); }},
      {"activate all assets", f.R, 73,
       [&] {
         f.Deliver(f.U, made["close"], 64);
         return f.l.CreateTxActivateAllAssets(73, f.R, f.U, made["close"], f.R);
       }},
  };
  std::set<types::TxType> kinds;
  for (const Step& s : steps) {
    Ledger::CreatedTx c = s.create();
    ASSERT_FALSE(c.err) << s.name << ": " << c.err.text();
    ASSERT_TRUE(c.tx) << s.name;
    TxPtr tx = c.tx;
    // The unsigned kinds carry their round from creation.
    const RoundNum round = types::IsSyntheticTimeStampTx(*tx) ? tx->Round : s.round;
    EXPECT_EQ(round, s.round) << s.name;
    AccountPtr before = f.l.accounts.getRawAccount(s.owner).first;
    const TxHeight height = before ? before->getTxChainHeight() : 0;
    EXPECT_EQ(tx->Height, height) << s.name;
    Error e = f.Apply(s.owner, tx, round);
    if (refusedByApplication.count(tx->Type)) {
      EXPECT_EQ(cerrors::ErrCode(e), cerrors::E_NoHandler) << s.name << ": " << e.text();
      kinds.insert(tx->Type);
      continue;
    }
    ASSERT_FALSE(e) << s.name << ": " << e.text();
    made[s.name] = tx;
    kinds.insert(tx->Type);
    // Read back: the chain's top is the record, the balance is the one it
    // states.
    TxPtr top = f.Latest(s.owner);
    ASSERT_TRUE(top) << s.name;
    EXPECT_EQ(*types::calculateTxHash(*top, true), *types::calculateTxHash(*tx, true)) << s.name;
    // A held account's chain holds the same record, and its asset store what
    // the record states.
    if (f.env.hold.Holds(s.owner)) {
      Result<TxPtr> held = f.env.hold.GetAccountTx(s.owner, tx->Height);
      ASSERT_TRUE(held.ok()) << s.name;
      EXPECT_EQ(TxBytes(**held), TxBytes(*tx)) << s.name;
      Result<assetstorage::AssetStorage*> store = f.env.hold.GetAssetStorage(s.owner);
      ASSERT_TRUE(store.ok() && *store) << s.name;
      EXPECT_EQ(*(*store)->GetRootHash(),
                f.l.accounts.getRawAccount(s.owner).first->getLatestAssetHash(f.l.getAccountsStorage()).second)
          << s.name;
    }
    auto [has, stated] = types::GetBalanceFromTx(tx.get());
    if (has) {
      EXPECT_EQ(f.BalanceOf(s.owner).Cmp(stated), 0) << s.name;
    }
    // The fee the application recomputes on the finished record is the one
    // the record was charged.
    if (types::CalculateSizeBasedFeeFor(*tx, Cu(1)).second) {
      const types::Currency base = f.l.GetPrevBaseFee(round);
      const types::Currency given = stated.Add(types::CalculateSizeBasedFeeFor(*tx, base).first);
      EXPECT_EQ(types::DeductSizeBasedFeeFromBalance(given, base, *tx).Cmp(stated), 0) << s.name;
      EXPECT_GT(types::CalculateSizeBasedFeeFor(*tx, base).first.Sign(), 0) << s.name;
    }
  }
  // Kinds 1 and 9 (opening, key change) need a master key: TxCreateRefuse.OpeningAndKeys.
  const std::set<types::TxType> want = {2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
  EXPECT_EQ(kinds, want);

  // What the records carry.
  auto* act = static_cast<types::TxActivateCoin*>(made["activate after express"].get());
  const types::Currency expressCost = Cu(10).Add(f.l.GetPrevBaseFee(33).MulI64(10));
  EXPECT_EQ(act->Amount.Cmp(Cu(100).Sub(expressCost)), 0);
  ASSERT_EQ(act->Spent.size(), 1u);
  EXPECT_EQ(act->Spent[0], made["express"]->Height);
  auto* inc = static_cast<types::TxActivateIncentive*>(made["incentive"].get());
  EXPECT_EQ(inc->Amount.Cmp(Cu(1000).DivI64(3)), 0);
  auto* burn = static_cast<types::TxBurnToken*>(made["burn token"].get());
  // The entry holds the quantity burnt and what is left.
  EXPECT_EQ(burn->Token.TokenValueA.Cmp(Cu(50)), 0);
  EXPECT_EQ(burn->Token.TokenValueB.Cmp(Cu(450)), 0);
  auto* close = static_cast<types::TxCloseAccount*>(made["close"].get());
  ASSERT_EQ(close->TokenAmounts.size(), 1u);
  EXPECT_EQ(close->TokenAmounts[0].TokenValue.Cmp(Cu(500 - 50 - 40 - 10 - 5)), 0);
  EXPECT_EQ(f.BalanceOf(f.U).Sign(), 0);
  auto* all = static_cast<types::TxActivateAllAssets*>(made["activate all assets"].get());
  EXPECT_EQ(all->Amount.Cmp(close->Amount), 0);
  ASSERT_EQ(all->Tokens.size(), 1u);
  auto* data = static_cast<types::TxActivateDataSynthAccount*>(made["synthetic data activation"].get());
  EXPECT_EQ(data->Label, 4);
  EXPECT_EQ(data->Data, types::BinData({7, 7}));
  // Asset objects: an asset with amounts and one without, their ids from
  // the creating transaction, a burn to nobody.
  auto* coupon = static_cast<types::TxCreateAssetObject*>(made["create asset"].get());
  EXPECT_EQ(coupon->Object.AssetId[23], 8);
  EXPECT_EQ(coupon->Object.ObjectId, types::getAssetObjectId(f.U, coupon->Height, 0));
  EXPECT_EQ(coupon->LockupAmount.Sign(), 0);
  auto* ticket = static_cast<types::TxCreateAssetObject*>(made["create asset with fee"].get());
  EXPECT_EQ(ticket->Object.AssetId[23], 7);
  EXPECT_NE(ticket->Object.ObjectId, coupon->Object.ObjectId);
  EXPECT_EQ(static_cast<types::TxBurnAssetObject*>(made["burn asset"].get())->Target, Address{});
  // U sent or burnt every object it made.
  EXPECT_TRUE((*(*f.env.hold.GetAssetStorage(f.U))->GetAllObjects()).empty());
  auto* guest = static_cast<types::TxBecomeGuest*>(made["become guest"].get());
  ASSERT_TRUE(guest->PrevVPKey);  // R2 was its own host
  EXPECT_EQ(guest->PrevHost, f.R2);
}

}  // namespace
}  // namespace qc::ledger::testing
