// Refusals of the asset-object transactions at creation and at application.
#include <gtest/gtest.h>

#include "ledger/assetstorage/assetstorage.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/txcreate_test.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using recvinfo::RI_RECEIVE;
using testing::Addr;

namespace {

namespace txcaTestErr = util::cerrors;

// U and R both held; asset transactions are created, signed, applied and
// read back through the ledger and the held chain. (Each asset kind is made
// and read back in the kinds table of txcreate_test.cpp; here the refusals.)
struct AssetKindsFixture : CreateFixture {
  AssetKindsFixture() {
    EXPECT_FALSE(env.hold.AddAccount(R, 5));
    EXPECT_FALSE(env.hold.InsertAccountTx(R, *l.GetAccountTx(R, 0)));
    env.world.SetRound(300);
    AddValidatedRS(l, 200, 20);
  }
  // Applies a created transaction; its store's root is then the account's
  // asset hash, and the ledger and the held chain hold the same record.
  void ApplyCreated(const Address& a, const Ledger::CreatedTx& c, RoundNum round) {
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_FALSE(Apply(a, c.tx, round));
    Result<TxPtr> ledgerTx = l.GetAccountTx(a, c.tx->Height);
    Result<TxPtr> held = env.hold.GetAccountTx(a, c.tx->Height);
    ASSERT_TRUE(ledgerTx.ok() && held.ok());
    EXPECT_EQ(TxBytes(**ledgerTx), TxBytes(*c.tx));
    EXPECT_EQ(TxBytes(**held), TxBytes(*c.tx));
    EXPECT_EQ(Root(a), AssetHash(a));
  }
  Digest Root(const Address& a) { return *(*env.hold.GetAssetStorage(a))->GetRootHash(); }
  Digest AssetHash(const Address& a) {
    return l.accounts.getRawAccount(a).first->getLatestAssetHash(l.getAccountsStorage()).second;
  }
};

TEST(TxCreateAssetKinds, RefusedAtCreation) {
  AssetKindsFixture f;
  const std::string t48(48, 't'), t49(49, 't');
  const types::Bytes m2048(2048, 1), m2049(2049, 1);
  struct Case {
    const char* name;
    std::function<Ledger::CreatedTx()> create;
    const char* text;
  };
  TxPtr coin = MakeTx(1, Digest{}, 5);
  const Case cases[] = {
      {"negative amount", [&] { return f.l.CreateTxCreateAssetObject(30, f.U, "a", Cu(-1), f.U, {}, false, nullptr, 0); },
       "invalid amount"},
      {"type too long", [&] { return f.l.CreateTxCreateAssetObject(30, f.U, t49, Cu(1), f.U, m2049, false, nullptr, 0); },
       "ObjectType too long"},
      {"metadata too long",
       [&] { return f.l.CreateTxCreateAssetObject(30, f.U, t48, Cu(1), f.U, m2049, false, nullptr, 0); },
       "MetaData too long"},
      {"to self", [&] { return f.l.CreateTxTransferAssetObject(30, f.U, f.U, {}, false, nullptr, 0); },
       "cannot send to self"},
      {"no amounts", [&] { return f.l.CreateTxTransferAssetObject(30, f.U, f.R, {}, false, nullptr, 0); },
       "no asset amount"},
      {"burn of nothing", [&] { return f.l.CreateTxBurnAssetObject(30, f.U, {}, nullptr, 0); }, "no asset amount"},
      {"activation of a coin transfer", [&] { return f.l.CreateTxActivateAssetObject(30, f.R, f.U, coin, f.R); },
       "wrong refTX type TxTransferAssetObject"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.create().err.text(), c.text) << c.name;
  EXPECT_EQ(txcaTestErr::ErrCode(f.l.CreateTxActivateAssetObject(30, f.R, f.U, nullptr, f.R).err),
            txcaTestErr::E_NoTxToReceive);
  EXPECT_EQ(txcaTestErr::ErrCode(f.l.CreateTxCreateAssetObject(30, Addr(99), "a", Cu(1), f.U, {}, false, nullptr, 0).err),
            txcaTestErr::E_InvalidAccount);
  // At the limits.
  EXPECT_FALSE(f.l.CreateTxCreateAssetObject(30, f.U, t48, Cu(1), f.U, m2048, false, nullptr, 0).err);
}

TEST(TxCreateAssetKinds, RefusedAtApplication) {
  AssetKindsFixture f;
  // A creation that states another asset id than its own height and type
  // give (here: the fixed-amount id of a positive amount).
  Ledger::CreatedTx made = f.l.CreateTxCreateAssetObject(30, f.U, "coupon", Cu(5), f.U, {}, false, nullptr, 0);
  ASSERT_FALSE(made.err);
  auto forged = std::static_pointer_cast<types::TxCreateAssetObject>(made.tx->Clone());
  forged->Object.AssetId = types::getAssetId(f.U, forged->Height, "coupon", true);
  EXPECT_EQ(f.Apply(f.U, forged, 30).text(), "invalid asset AssetId");
  auto proofless = std::static_pointer_cast<types::TxCreateAssetObject>(made.tx->Clone());
  proofless->AssetHash = Dig(5);
  EXPECT_TRUE(f.Apply(f.U, proofless, 30));
  f.ApplyCreated(f.U, made, 30);
  const types::AssetId asset = dynamic_cast<const types::TxCreateAssetObject*>(made.tx.get())->Object.AssetId;

  // An activation whose entries do not match the lead's.
  Ledger::CreatedTx sent = f.l.CreateTxTransferAssetObject(31, f.U, f.R, {{asset, Cu(3)}}, false, nullptr, 0);
  f.ApplyCreated(f.U, sent, 31);
  auto [entry, added] = f.l.GetReceiveList().addTxLead(RI_RECEIVE, f.U, sent.tx);
  ASSERT_TRUE(entry);
  entry->TxiLead->ConfirmedRound = 32;
  Ledger::CreatedTx in = f.l.CreateTxActivateAssetObject(33, f.R, f.U, sent.tx, f.R);
  ASSERT_FALSE(in.err) << in.err.text();
  auto other = std::static_pointer_cast<types::TxActivateAssetObject>(in.tx->Clone());
  auto target = std::make_shared<types::AssetObject>(*other->AssetObjects[0].TargetObject);
  target->MetaData = types::BinData(types::Bytes{9});
  target->Hash = *target->MakeHash();
  other->AssetObjects[0].TargetObject = target;
  EXPECT_TRUE(f.Apply(f.R, other, 33));
  EXPECT_EQ(f.l.accounts.getRawAccount(f.R).first->getTxChainHeight(), 1);
  f.ApplyCreated(f.R, in, 33);
}

}  // namespace
}  // namespace qc::ledger::testing
