// Kill-and-reopen of a ledger and the node's held-account chain on LevelDB
// folders: a child process pushes a transaction of a held account, or
// rewinds its chain, and is killed before each of its store writes; the
// reopened held chain, brought in step with the reopened ledger, holds the
// same chain as the ledger, each transaction wholly there or wholly absent.
// The table of kinds adds what a push changes beside the chains: the key,
// the held account's asset store and the receiver's receive list.
#include <cstdio>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "ledger/crashledger_test.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/txcreate_test.h"
#include "types/tx/txsamples_test.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using recvinfo::RI_RECEIVE;
using recvinfo::TxiStatePtr;
using recvinfo::TxRecvInfoPtr;
using testing::Addr;

namespace {

const Address kHeldCrashAccount = Addr(2, types::AccountClass_Synthetic);

TxPtr heldCrashNextTx(Ledger& l, RoundNum round) { return NextTransfer(l, kHeldCrashAccount, round, round); }

// The held account with n transactions of rounds 10, 11, ... in the
// ledger and the held chain.
void heldCrashPrepare(const std::string& folder, int n) {
  CrashLedger c(folder, Ldb(), true);
  ASSERT_TRUE(c.ok);
  c.hold.SetLocalShard(0);
  OpenTestAccount(c.l, kHeldCrashAccount, 5);
  ASSERT_FALSE(c.hold.AddAccount(kHeldCrashAccount, 5));
  for (int i = 0; i < n; ++i) {
    TxPtr tx = heldCrashNextTx(c.l, 10 + static_cast<RoundNum>(i));
    AppendTestTx(c.l, kHeldCrashAccount, tx);
    ASSERT_FALSE(c.hold.InsertAccountTx(kHeldCrashAccount, tx));
  }
  c.l.storage.DeleteTxDelayed();
}

// The chain height the reopened ledger and held chain agree on, each held
// height read back and linked to the one below; -1 when they differ.
TxHeight heldCrashReadBack(const std::string& folder) {
  CrashLedger c(folder, Ldb(), true);
  if (!c.ok || !c.hold.Holds(kHeldCrashAccount)) return -1;
  AccountPtr a = c.l.accounts.getRawAccount(kHeldCrashAccount).first;
  if (!a) return -1;
  const TxHeight top = a->getTxChainHeight();
  if (c.hold.GetAccountTxChainHeight(kHeldCrashAccount) != top) return -1;
  Digest prev{};
  for (TxHeight h = 0; h < top; ++h) {
    Result<TxPtr> mine = a->getTx(h, c.l.getAccountsStorage());
    Result<TxPtr> held = c.hold.GetAccountTx(kHeldCrashAccount, h);
    if (!mine.ok() || !held.ok() || (*held)->PrevLink != prev) return -1;
    if (TxBytes(**mine) != TxBytes(**held)) return -1;
    prev = LinkHash(**held);
  }
  return top;
}

const bool regHeldPush =
    RegisterCrashWriter("held-push", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f, true);
      if (!c.ok) std::_Exit(4);
      auto [added, err] = c.l.PushAccountTx(kHeldCrashAccount, heldCrashNextTx(c.l, 50));
      if (err || !added) std::_Exit(5);
      if (c.hold.GetAccountTxChainHeight(kHeldCrashAccount) != 4) std::_Exit(6);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

const bool regHeldRewind =
    RegisterCrashWriter("held-rewind", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f, true);
      if (!c.ok) std::_Exit(4);
      if (c.l.RewindAccountChain(kHeldCrashAccount, 2, nullptr)) std::_Exit(5);
      if (c.hold.GetAccountTxChainHeight(kHeldCrashAccount) != 2) std::_Exit(6);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

TEST(HoldTxChainCrash, PushIsWhollyThereOrAbsentInBoth) {
  KillPointReport r = ForEachKillPoint(
      "held-push", [](const std::string& folder) { heldCrashPrepare(folder, 3); },
      [](const std::string& folder) {
        const TxHeight h = heldCrashReadBack(folder);
        return h == 3 ? CrashState::Before : h == 4 ? CrashState::After : CrashState::Mixed;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

TEST(HoldTxChainCrash, RewindIsWhollyThereOrAbsentInBoth) {
  KillPointReport r = ForEachKillPoint(
      "held-rewind", [](const std::string& folder) { heldCrashPrepare(folder, 4); },
      [](const std::string& folder) {
        const TxHeight h = heldCrashReadBack(folder);
        return h == 4 ? CrashState::Before : h == 2 ? CrashState::After : CrashState::Mixed;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

// ---------------------------------------------------------------------------
// The table of kinds: two held user accounts, M (the address of its master
// key) and R, with keys made from fixed seeds, so that every process makes
// the same records. M's address carries a fixed creation hour: one taken
// from the clock would differ between the process that prepared the folder
// and a writer child started after the hour turned, whose push would then
// name an account that is not there.

constexpr types::AgeTimeUnitNum kHeldCrashUserHour = 78000;

struct HeldCrashKeys {
  types::FlexKeyPair owner, master, next;
  types::VKeyPair vk;
  Address user{};
};

const HeldCrashKeys& heldCrashKeys() {
  static const HeldCrashKeys keys = [] {
    HeldCrashKeys k;
    types::testutil::SeededReader r1(31), r2(32), r3(33), r4(34);
    k.owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r1);
    k.master = *types::GenerateMasterKey(&r2);
    k.vk = *types::GenerateValidationKey(&r3);
    k.next = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r4);
    k.user = types::NewAddress(&k.master.pk).GetKeyAddress().GetAddress(kHeldCrashUserHour, types::AccountClass_User);
    return k;
  }();
  return keys;
}

const Address kHeldCrashReceiver = Addr(4);

void heldCrashSign(types::TxData& tx) {
  const HeldCrashKeys& k = heldCrashKeys();
  tx.ClearHashCache();
  const Digest h = *types::calculateTxHash(tx, false);
  if (types::FlexSignature* s = tx.GetSignature()) *s = *k.owner.sk.Sign(h);
  if (types::VSign* s = tx.GetVSignature()) *s = *types::SignByValidationKey(&k.vk.sk, h);
  tx.ClearHashCache();
}

void heldCrashOpen(CrashLedger& c, const Address& a, int64_t balance) {
  const HeldCrashKeys& k = heldCrashKeys();
  OpenTestAccount(c.l, a, 5);
  auto tx = std::make_shared<types::TxOpenAccount>();
  tx->Type = types::TX_OPEN_ACCOUNT;
  tx->Round = 6;
  tx->Addr = a;
  tx->Host = a;
  tx->Key = k.owner.pk;
  tx->ValidateKey = k.vk.pk;
  tx->Balance = Cu(balance);
  heldCrashSign(*tx);
  AppendTestTx(c.l, a, tx);
  ASSERT_FALSE(c.hold.AddAccount(a, 5));
  ASSERT_FALSE(c.hold.InsertAccountTx(a, tx));
}

// Signs and stamps a created record as the proposal does.
TxPtr heldCrashFinish(const Ledger::CreatedTx& made, RoundNum round) {
  EXPECT_FALSE(made.err) << made.err.text();
  if (made.err || !made.tx) return nullptr;
  heldCrashSign(*made.tx);
  made.tx->SetTimeStamp(round, 0);
  return made.tx;
}

// How far the state before goes: nothing beyond the two opened accounts, an
// asset of M created, or part of it sent to R and waiting, confirmed, in R's
// receive list.
enum class HeldCrashBase { Opened, AssetCreated, AssetSent };

struct HeldCrashMade {
  types::AssetId asset{};
  TxPtr sent;  // the asset transfer of AssetSent
};

HeldCrashMade heldCrashBuild(CrashLedger& c, HeldCrashBase base) {
  HeldCrashMade m;
  const Address M = heldCrashKeys().user;
  c.hold.SetLocalShard(0);
  AddValidatedRS(c.l, 20, 19);
  AddValidatedRS(c.l, 200, 20);
  heldCrashOpen(c, M, 1000000000);
  heldCrashOpen(c, kHeldCrashReceiver, 5000);
  if (base == HeldCrashBase::Opened) return m;
  TxPtr made = heldCrashFinish(c.l.CreateTxCreateAssetObject(30, M, "coupon", Cu(5), M, {1, 2}, false, nullptr, 0), 30);
  EXPECT_TRUE(made && !c.l.PushAccountTx(M, made).second);
  if (!made) return m;
  m.asset = static_cast<const types::TxCreateAssetObject&>(*made).Object.AssetId;
  if (base == HeldCrashBase::AssetCreated) return m;
  m.sent = heldCrashFinish(
      c.l.CreateTxTransferAssetObject(31, M, kHeldCrashReceiver, {{m.asset, Cu(3)}}, false, nullptr, 0), 31);
  EXPECT_TRUE(m.sent && !c.l.PushAccountTx(M, m.sent).second);
  EXPECT_TRUE(m.sent && c.l.GetReceiveList().InsertTx(M, m.sent));
  TxRecvInfoPtr entry =
      m.sent ? c.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, kHeldCrashReceiver, M, m.sent->Height) : nullptr;
  EXPECT_TRUE(entry);
  if (!entry) return m;
  entry->TxiLead->ConfirmedRound = 32;
  c.l.GetReceiveList().UpdateTxRecvInfoInStorage(entry);
  return m;
}

// The record the writer pushes, made in the state before and kept beside it.
std::string heldCrashTxFile(const std::string& folder) { return folder + "/pushed.tx"; }

TxPtr heldCrashReadTx(const std::string& folder) {
  std::ifstream in(heldCrashTxFile(folder), std::ios::binary);
  const types::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  types::BytesReader r(bytes);
  auto [tx, err] = types::ReadTx(r);
  return err ? nullptr : tx;
}

struct HeldCrashCase {
  const char* writer;
  HeldCrashBase base;
  Address owner;
  // Makes the record pushed on top of the state before.
  std::function<TxPtr(CrashLedger&, const HeldCrashMade&)> make;
  // Whether the push records it in the receive lists.
  bool record;
  // What else the reopened folder must show before (false) or after (true)
  // the push.
  std::function<bool(CrashLedger&, const HeldCrashCase&, const TxPtr& pushed, bool after)> holds;
};

// The receive lists. The push and its recording are one step: a lead or a
// follow is never recorded without its transaction in the chain, and once
// the transaction is in, the pushed record is there too, at every point
// the writer may stop.
bool heldCrashRecorded(const TxPtr& pushed, bool after, const std::function<TxiStatePtr()>& recorded) {
  TxiStatePtr r = recorded();
  if (!after) return !r;
  return r && r->Tx && TxBytes(*r->Tx) == TxBytes(*pushed);
}

// The lead of a transfer of M, in R's receive list.
bool heldCrashLeadWaits(CrashLedger& c, const HeldCrashCase&, const TxPtr& pushed, bool after) {
  return heldCrashRecorded(pushed, after, [&]() -> TxiStatePtr {
    TxRecvInfoPtr e =
        c.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, kHeldCrashReceiver, heldCrashKeys().user, pushed->Height);
    return e ? e->TxiLead : nullptr;
  });
}

const std::vector<HeldCrashCase>& heldCrashCases() {
  static const std::vector<HeldCrashCase> cases = {
      {"held-key-change", HeldCrashBase::Opened, heldCrashKeys().user,
       [](CrashLedger& c, const HeldCrashMade&) {
         const HeldCrashKeys& k = heldCrashKeys();
         const types::FlexSignature bind = *k.master.sk.Sign(k.next.pk.ToBytes());
         return heldCrashFinish(c.l.CreateTxChangeKeypair(40, k.user, k.next.pk, bind, k.master.pk, nullptr, 0), 40);
       },
       false,
       [](CrashLedger& c, const HeldCrashCase&, const TxPtr&, bool after) {
         // The ledger and the held chain sign with the same key: the new
         // one once the change is in.
         const HeldCrashKeys& k = heldCrashKeys();
         AccountPtr a = c.l.accounts.getRawAccount(k.user).first;
         auto [mine, keyTx, kb] = a->getPublicKeyInfo(types::MaxRoundNum, c.l.getAccountsStorage());
         auto [held, hkb, heldTx] = c.hold.searchPublicKeyInfo(k.user, types::MaxRoundNum);
         (void)keyTx, (void)kb, (void)hkb, (void)heldTx;
         const types::Bytes want = (after ? k.next.pk : k.owner.pk).ToBytes();
         return mine && held && mine->ToBytes() == want && held->ToBytes() == want;
       }},
      {"held-asset-create", HeldCrashBase::Opened, heldCrashKeys().user,
       [](CrashLedger& c, const HeldCrashMade&) {
         return heldCrashFinish(
             c.l.CreateTxCreateAssetObject(30, heldCrashKeys().user, "coupon", Cu(5), heldCrashKeys().user, {}, false,
                                           nullptr, 0),
             30);
       },
       false, [](CrashLedger&, const HeldCrashCase&, const TxPtr&, bool) { return true; }},
      {"held-asset-transfer", HeldCrashBase::AssetCreated, heldCrashKeys().user,
       [](CrashLedger& c, const HeldCrashMade& m) {
         return heldCrashFinish(c.l.CreateTxTransferAssetObject(31, heldCrashKeys().user, kHeldCrashReceiver,
                                                                {{m.asset, Cu(3)}}, false, nullptr, 0),
                                31);
       },
       true, heldCrashLeadWaits},
      {"held-asset-activate", HeldCrashBase::AssetSent, kHeldCrashReceiver,
       [](CrashLedger& c, const HeldCrashMade& m) {
         return heldCrashFinish(
             c.l.CreateTxActivateAssetObject(33, kHeldCrashReceiver, heldCrashKeys().user, m.sent, kHeldCrashReceiver),
             33);
       },
       true,
       [](CrashLedger& c, const HeldCrashCase&, const TxPtr& pushed, bool after) {
         // The waiting lead stays, and the activation becomes its follow.
         const auto* act = dynamic_cast<const types::TxActivateAssetObject*>(pushed.get());
         if (!act) return false;
         auto entry = [&] {
           return c.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, kHeldCrashReceiver, heldCrashKeys().user,
                                                     act->RefLink.RefIndex);
         };
         if (!entry() || !entry()->TxiLead) return false;
         return heldCrashRecorded(pushed, after, [&]() -> TxiStatePtr { return entry()->TxiFollow; });
       }},
      {"held-asset-burn", HeldCrashBase::AssetCreated, heldCrashKeys().user,
       [](CrashLedger& c, const HeldCrashMade& m) {
         return heldCrashFinish(c.l.CreateTxBurnAssetObject(31, heldCrashKeys().user, {{m.asset, Cu(2)}}, nullptr, 0),
                                31);
       },
       false, [](CrashLedger&, const HeldCrashCase&, const TxPtr&, bool) { return true; }},
      {"held-coin-transfer", HeldCrashBase::Opened, heldCrashKeys().user,
       [](CrashLedger& c, const HeldCrashMade&) {
         return heldCrashFinish(
             c.l.CreateTxTransferCoin(30, heldCrashKeys().user, kHeldCrashReceiver, Cu(100), false, nullptr, 0), 30);
       },
       true, heldCrashLeadWaits},
  };
  return cases;
}

void heldCrashPrepareCase(const HeldCrashCase& k, const std::string& folder) {
  CrashLedger c(folder, Ldb(), true);
  ASSERT_TRUE(c.ok);
  const HeldCrashMade m = heldCrashBuild(c, k.base);
  TxPtr tx = k.make(c, m);
  ASSERT_TRUE(tx) << k.writer;
  std::ofstream out(heldCrashTxFile(folder), std::ios::binary);
  const types::Bytes bytes = TxBytes(*tx);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  c.l.storage.DeleteTxDelayed();
}

// The height the ledger and the held chain agree on for the account, every
// held height read back and linked to the one below; -1 when they differ.
TxHeight heldCrashAgreed(CrashLedger& c, const Address& addr) {
  AccountPtr a = c.l.accounts.getRawAccount(addr).first;
  if (!a || !c.hold.Holds(addr)) return -1;
  const TxHeight top = a->getTxChainHeight();
  if (c.hold.GetAccountTxChainHeight(addr) != top) return -1;
  Digest prev{};
  for (TxHeight h = 0; h < top; ++h) {
    Result<TxPtr> mine = a->getTx(h, c.l.getAccountsStorage());
    Result<TxPtr> held = c.hold.GetAccountTx(addr, h);
    if (!mine.ok() || !held.ok() || (*held)->PrevLink != prev) return -1;
    if (TxBytes(**mine) != TxBytes(**held)) return -1;
    prev = LinkHash(**held);
  }
  return top;
}

CrashState heldCrashCheckCase(const HeldCrashCase& k, const std::string& folder) {
  TxPtr pushed = heldCrashReadTx(folder);
  CrashLedger c(folder, Ldb(), true);
  if (!c.ok || !pushed) return CrashState::Mixed;
  EXPECT_FALSE(c.l.GetReceiveList().readTxRecvListInStorage(RI_RECEIVE, 3));
  for (const Address& a : {heldCrashKeys().user, kHeldCrashReceiver}) {
    if (heldCrashAgreed(c, a) < 0) return CrashState::Mixed;
    // The asset store, brought in step with the held chain on use (a store
    // that went ahead while a transaction was built, or that a cut-off
    // write left behind), holds what the account's latest transaction
    // states.
    Result<assetstorage::AssetStorage*> store = c.l.GetAssetStorage(a);
    if (!store.ok() || !*store) return CrashState::Mixed;
    Result<Digest> root = (*store)->GetRootHash();
    AccountPtr acc = c.l.accounts.getRawAccount(a).first;
    if (!root.ok() || *root != acc->getLatestAssetHash(c.l.getAccountsStorage()).second) return CrashState::Mixed;
  }
  const TxHeight top = c.l.accounts.getRawAccount(k.owner).first->getTxChainHeight();
  bool after = false;
  if (top == pushed->Height + 1) {
    Result<TxPtr> last = c.hold.GetAccountTx(k.owner, pushed->Height);
    if (!last.ok() || TxBytes(**last) != TxBytes(*pushed)) return CrashState::Mixed;
    after = true;
  } else if (top != pushed->Height) {
    return CrashState::Mixed;
  }
  if (!k.holds(c, k, pushed, after)) return CrashState::Mixed;
  return after ? CrashState::After : CrashState::Before;
}

const HeldCrashCase* heldCrashCaseNamed(const std::string& writer) {
  for (const HeldCrashCase& k : heldCrashCases())
    if (writer == k.writer) return &k;
  return nullptr;
}

const bool regHeldKinds = [] {
  for (const HeldCrashCase& k : heldCrashCases()) {
    const std::string writer = k.writer;
    RegisterCrashWriter(writer, [writer](const std::string& folder, const util::storage::StorageFactory& f) {
      const HeldCrashCase* kase = heldCrashCaseNamed(writer);
      TxPtr tx = heldCrashReadTx(folder);
      if (!kase || !tx) std::_Exit(7);
      CrashLedger c(folder, f, true);
      if (!c.ok) std::_Exit(4);
      EXPECT_FALSE(c.l.GetReceiveList().readTxRecvListInStorage(RI_RECEIVE, 3));
      // The node's push: the transaction enters the chain and the receive
      // lists.
      bool recorded = false;
      auto [added, err] = c.l.PushAccountTxAndRecord(kase->owner, tx, &recorded);
      if (err || !added) {
        std::fprintf(stderr, "push failed: %s\n", err.text().c_str());
        std::_Exit(5);
      }
      if (kase->record != recorded) std::_Exit(6);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });
  }
  return true;
}();

TEST(HoldTxChainCrash, KindsAreWhollyThereOrAbsentInBoth) {
  for (const HeldCrashCase& k : heldCrashCases()) {
    SCOPED_TRACE(k.writer);
    KillPointReport r = ForEachKillPoint(
        k.writer, [&k](const std::string& folder) { heldCrashPrepareCase(k, folder); },
        [&k](const std::string& folder) { return heldCrashCheckCase(k, folder); });
    EXPECT_GT(r.writes, 0);
    EXPECT_EQ(r.killed, r.writes);
  }
}

}  // namespace
}  // namespace qc::ledger::testing
