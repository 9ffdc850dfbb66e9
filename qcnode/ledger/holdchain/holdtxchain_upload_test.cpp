// The held-account chain on disk: what it stores reads back after a restart,
// an uploaded batch is stored only where it links into what is known, and
// the start-up readers report records that do not decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::AF_on;
using store::HoldKeyBindPrefix;
using store::LedgerStorageHold;
using store::makeAddrKey;
using store::MakeIdAddrKey;
using testing::Addr;

namespace {

namespace htuCerrors = qc::util::cerrors;

// A held chain reopened on the tables of env's held set, as at start-up.
struct HtuReopened {
  explicit HtuReopened(LedgerEnv& env) {
    hold.Init(nullptr);
    EXPECT_FALSE(hold.SetStorage(env.space->Factory(), env.root + "/hold", false));
    loadErr = hold.LoadStorage();
  }
  // The held heights, lowest first.
  std::vector<TxHeight> Heights(const Address& addr) const {
    std::vector<TxHeight> out;
    HoldAccountPtr a = hold.getHoldAccount(addr);
    if (!a) return out;
    for (TxHeight h = a->GetHeightChunks().GetBottomPos(); h >= 0; h = a->heldAbove(h)) out.push_back(h);
    return out;
  }
  HoldTxChain hold;
  Error loadErr;
};

// Account A of the ledger with twelve transfers (heights 0..11, rounds
// 10..21); the held chain holds A with nothing in it.
struct HtuFixture {
  HtuFixture() : l(*env.ledger) {
    OpenTestAccount(l, A, 5);
    for (RoundNum r = 10; r < 22; ++r) AppendTestTx(l, A, NextTransfer(l, A, r, 1));
    EXPECT_FALSE(env.hold.AddAccount(A, 5));
  }
  TxPtr Tx(TxHeight h) { return *l.GetAccountTx(A, h); }
  std::vector<TxPtr> Txs(std::initializer_list<TxHeight> hs) {
    std::vector<TxPtr> out;
    for (TxHeight h : hs) out.push_back(Tx(h));
    return out;
  }
  // The ledger's transaction at h with another amount: it links below as
  // the real one does, but nothing above links to it.
  TxPtr Forged(TxHeight h) {
    auto t = std::make_shared<types::TxTransferCoin>(static_cast<const types::TxTransferCoin&>(*Tx(h)));
    t->Amount = types::CurrencyFromI64(77);
    t->ClearHashCache();
    return t;
  }
  // Puts the ledger's heights into the held chain.
  void Hold(TxHeight from, TxHeight to) {
    for (TxHeight h = from; h <= to; ++h) ASSERT_FALSE(env.hold.InsertAccountTx(A, Tx(h)));
  }

  LedgerEnv env;
  Ledger& l;
  const Address A = Addr(1, types::AccountClass_Synthetic);
};

std::vector<TxHeight> htuRange(TxHeight from, TxHeight to) {
  std::vector<TxHeight> out;
  for (TxHeight h = from; h <= to; ++h) out.push_back(h);
  return out;
}

TEST(HoldTxChainUpload, BatchesAreStoredWhereTheyLinkAndReadBackAfterARestart) {
  struct Case {
    const char* name;
    TxHeight heldFrom, heldTo;  // held before the upload (-1: none)
    std::vector<TxHeight> batch;
    TxHeight forge;                  // the batch's transaction at this height is forged (-1: none)
    std::vector<TxHeight> failed;    // in the order answered: highest first
    std::vector<TxHeight> heldAfter;
  };
  const std::vector<Case> cases = {
      {"continues the held chain downward (any order given)", 11, 11, {8, 10, 9}, -1, {}, htuRange(8, 11)},
      {"starts an empty chain at the ledger's transaction", -1, -1, {3, 5, 4}, -1, {}, htuRange(3, 5)},
      {"starts an empty chain at the ledger's top", -1, -1, {11, 10}, -1, {}, htuRange(10, 11)},
      {"an empty chain and a top the ledger does not have", -1, -1, {5, 4, 3}, 5, {5, 4, 3}, {}},
      {"nothing is added above a non-empty chain", 0, 5, {6, 7}, -1, {7, 6}, htuRange(0, 5)},
      {"a broken link stops the batch below it", 11, 11, {10, 9, 8}, 9, {9, 8}, htuRange(10, 11)},
      {"a batch with a gap stores down to the gap", 11, 11, {10, 8}, -1, {8}, htuRange(10, 11)},
      {"a height the chain holds again is no change", 3, 6, {5, 4}, -1, {}, htuRange(3, 6)},
      {"a forged one over a held height is refused", 3, 6, {5}, 5, {5}, htuRange(3, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HtuFixture f;
    if (c.heldFrom >= 0) f.Hold(c.heldFrom, c.heldTo);
    std::vector<TxPtr> batch;
    for (TxHeight h : c.batch) batch.push_back(h == c.forge ? f.Forged(h) : f.Tx(h));
    EXPECT_EQ(f.env.hold.StoreAccountTxs(f.A, batch, f.l), c.failed);
    ASSERT_FALSE(batch.empty());
    EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end(),
                               [](const TxPtr& x, const TxPtr& y) { return x->Height > y->Height; }))
        << "the caller's list is ordered highest first";
    HtuReopened r(f.env);
    ASSERT_FALSE(r.loadErr) << r.loadErr.text();
    EXPECT_EQ(r.Heights(f.A), c.heldAfter);
    // What is held reads back as the ledger's own transactions.
    for (TxHeight h : c.heldAfter) {
      Result<TxPtr> tx = r.hold.GetAccountTx(f.A, h);
      ASSERT_TRUE(tx.ok()) << h;
      EXPECT_EQ(LinkHash(**tx), LinkHash(*f.Tx(h))) << h;
    }
  }
}

TEST(HoldTxChainUpload, AnAccountThisNodeCannotTakeGetsEveryHeightBack) {
  HtuFixture f;
  // Not held here.
  const Address other = Addr(2, types::AccountClass_Synthetic);
  std::vector<TxPtr> batch = f.Txs({4, 5});
  EXPECT_EQ(f.env.hold.StoreAccountTxs(other, batch, f.l), (std::vector<TxHeight>{5, 4}));
  // Held, but not alive in the ledger.
  ASSERT_FALSE(f.env.hold.AddAccount(other, 5));
  batch = f.Txs({4, 5});
  EXPECT_EQ(f.env.hold.StoreAccountTxs(other, batch, f.l), (std::vector<TxHeight>{5, 4}));
  // Missing records are left out; an empty batch stores nothing.
  batch = {nullptr, f.Tx(11), nullptr};
  EXPECT_TRUE(f.env.hold.StoreAccountTxs(f.A, batch, f.l).empty());
  EXPECT_EQ(batch.size(), 1u);
  batch.clear();
  EXPECT_TRUE(f.env.hold.StoreAccountTxs(f.A, batch, f.l).empty());
  HtuReopened r(f.env);
  ASSERT_FALSE(r.loadErr);
  EXPECT_EQ(r.Heights(other), std::vector<TxHeight>{});
  EXPECT_EQ(r.Heights(f.A), std::vector<TxHeight>{11});
}

TEST(HoldTxChainUpload, TheStartUpReadersGiveBackWhatWasStored) {
  HtuFixture f;
  HoldTxChain& hold = f.env.hold;
  f.Hold(0, 3);
  ASSERT_FALSE(hold.SetAccountAFHash(f.A, AF_on, 5));
  const Address opening = Addr(3, types::AccountClass_Synthetic);
  types::KeyBindInfo bind;
  bind.Mpkey.alg = types::KeyAlgorithm_Ed25519;
  bind.Mpkey.v = types::Bytes(32, 0x44);
  ASSERT_TRUE(hold.RegisterOpenAccountKeyBind(opening, bind));
  hold.SetLocalShard(2);
  {
    HtuReopened r(f.env);
    ASSERT_FALSE(r.loadErr) << r.loadErr.text();
    EXPECT_EQ(r.Heights(f.A), htuRange(0, 3));
    EXPECT_TRUE(r.hold.HasAliveAccount(f.A));
    EXPECT_TRUE(r.hold.GetOpenAccountKeyBind(opening, bind.CalculateHash()));
    EXPECT_EQ(r.hold.ReadLocalShardNum(), std::make_pair(ShardNum{2}, Error()));
    EXPECT_EQ(r.hold.GetLocalShard(), 2);
    auto [host, hostErr] = r.hold.ReadHostInfo();
    EXPECT_EQ(htuCerrors::ErrCode(hostErr), htuCerrors::E_DB_NotFound) << "no host yet";
    EXPECT_FALSE(host.HostAddr);
  }
  // A held account whose tx index is gone is an account without
  // transactions.
  ASSERT_FALSE(hold.GetStorage().holdTxStorage.DelTxIndex(f.A));
  {
    HtuReopened r(f.env);
    ASSERT_FALSE(r.loadErr) << r.loadErr.text();
    EXPECT_TRUE(r.hold.Holds(f.A));
    EXPECT_EQ(r.hold.HeldTopHeight(f.A), -1);
  }
}

TEST(HoldTxChainUpload, RecordsThatDoNotDecodeFailTheReaders) {
  struct Case {
    const char* name;
    int table;  // 0: held accounts, 1: tx index, 2: open-account key binds
  } cases[] = {{"held-account record", 0}, {"tx index", 1}, {"open-account key binds", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HtuFixture f;
    LedgerStorageHold& st = f.env.hold.GetStorage();
    const types::Bytes junk = {0x07};
    const Address a = f.A;
    if (c.table == 0) {
      ASSERT_FALSE(st.holdAccountStorage.GetDataStorage()->Write(makeAddrKey(a), junk));
    }
    if (c.table == 1) {
      ASSERT_FALSE(st.holdTxStorage.GetDataStorage()->Write(makeAddrKey(a), junk));
    }
    if (c.table == 2) {
      ASSERT_FALSE(st.keyBindInfoStorage.GetDataStorage()->Write(MakeIdAddrKey(HoldKeyBindPrefix, a), junk));
    }
    HoldTxChain hold;
    hold.Init(nullptr);
    ASSERT_FALSE(hold.SetStorage(f.env.space->Factory(), f.env.root + "/hold", false));
    if (c.table == 2) {
      EXPECT_FALSE(hold.ReadHoldTxChainData());
      EXPECT_TRUE(hold.ReadOpenAccountKeyBind());
    } else {
      EXPECT_TRUE(hold.ReadHoldTxChainData());
    }
    EXPECT_TRUE(hold.LoadStorage());
  }
}

}  // namespace
}  // namespace qc::ledger::testing
