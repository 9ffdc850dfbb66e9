// A shard ledger on LevelDB (or the memory store) in a fresh folder, beside a world and the
// node's held-account chain: a held user account U (owner and validation
// keys), a second user account R, and helpers that make a VM engine V, a
// contract C of it and calls of C through the ledger's own transaction
// creation, with each lead confirmed in the contract's receive list.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ledger/vmrecord/contract.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::node::vmemgr::testutil {

using types::Address;
using types::RoundNum;

// Amounts in thousandths of a coin.
inline types::Currency VmlCu(int64_t v) { return types::MakeCurrency(v, types::CuMilli); }

inline Address VmlAddr(uint8_t n, uint8_t cls) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + 3 * i);
  a[20] = 0x11;
  a[21] = 0x22;
  a[22] = n;
  a[23] = cls;
  return a;
}

struct VmLdbLedger {
  // The ledger of `shard` in a world of `shards`; U and R are opened in
  // round 6 (in this ledger only when `withAccounts`), round 20 is validated.
  // The ledger and the held-account chain are on LevelDB, or with `inMemory`
  // on the memory store.
  explicit VmLdbLedger(types::ShardNum shard = 0, int shards = 1, bool withAccounts = true, bool inMemory = false,
                       Address u = VmlAddr(3, types::AccountClass_User), Address r = VmlAddr(4, types::AccountClass_User))
      : U(u), R(r) {
    const util::storage::StorageFactory store =
        inMemory ? space->Factory() : util::storage::leveldbstorage::Factory();
    static std::atomic<int> serial{0};
    folder = (std::filesystem::path(::testing::TempDir()) /
              ("vmemgr_ldb_" + std::to_string(::getpid()) + "_" + std::to_string(serial++)))
                 .string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(5);
    world.Init();
    EXPECT_FALSE(world.SetStorage(space->Factory(), folder + "/w", false));
    world.SetStorageWritable(true);
    std::vector<ledger::store::ShardBaseInfo> base(static_cast<size_t>(shards > 1 ? shards - 1 : 0));
    EXPECT_FALSE(world.InitShards(shards, shards, shards > 1 ? &base : nullptr));
    world.SetRound(100);
    hold.Tag = world.Tag;
    hold.Init(&events);
    EXPECT_FALSE(hold.SetStorage(store, folder + "/hold", false));
    hold.SetStorageWritable(true);
    hold.SetLocalShard(shard);
    l.Tag = std::make_shared<const int64_t>(5);
    EXPECT_FALSE(l.SetStorage(store, folder + "/ledger", false));
    l.Init(&world, &hold);
    l.SetShard(shard);
    l.SetStorageWritable(true);
    owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    vk = *types::GenerateValidationKey(nullptr);
    ledger::testing::AddValidatedRS(l, 20, 19);
    if (withAccounts) {
      Open(U, 1000000000, true);
      Open(R, 5000, true);
    }
  }
  ~VmLdbLedger() {
    l.CloseStorage();
    hold.CloseStorage();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  VmLdbLedger(const VmLdbLedger&) = delete;
  VmLdbLedger& operator=(const VmLdbLedger&) = delete;

  void Open(const Address& addr, int64_t balance, bool held) {
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Round = 6;
    tx->Addr = addr;
    tx->Host = addr;
    tx->Key = owner.pk;
    tx->ValidateKey = vk.pk;
    tx->Balance = VmlCu(balance);
    Sign(*tx);
    record([addr, tx, held](VmLdbLedger& d) {
      ledger::testing::OpenTestAccount(d.l, addr, 5);
      ledger::testing::AppendTestTx(d.l, addr, tx->Clone());
      if (held) {
        EXPECT_FALSE(d.hold.AddAccount(addr, 5));
        EXPECT_FALSE(d.hold.InsertAccountTx(addr, tx->Clone()));
      }
    });
  }
  void Sign(types::TxData& tx) const {
    tx.ClearHashCache();
    const types::Digest h = *types::calculateTxHash(tx, false);
    if (types::FlexSignature* s = tx.GetSignature()) *s = *owner.sk.Sign(h);
    if (types::VSign* s = tx.GetVSignature()) *s = *types::SignByValidationKey(&vk.sk, h);
    tx.ClearHashCache();
  }
  // Signs, stamps the round as a proposal does and pushes (with `record`,
  // also records it in the receive lists).
  Error Apply(const Address& addr, const types::TxPtr& tx, RoundNum round, bool recordFollow = false) {
    if (!types::IsSyntheticTimeStampTx(*tx) && tx->Type != types::TX_ACTIVATE_OPEN_SA) {
      Sign(*tx);
      tx->SetTimeStamp(round, 0);
    }
    Error err = recordFollow ? l.PushAccountTxAndRecord(addr, tx).second : l.PushAccountTx(addr, tx).second;
    if (!err)
      journal.push_back([addr, tx, recordFollow](VmLdbLedger& d) {
        Error e = recordFollow ? d.l.PushAccountTxAndRecord(addr, tx->Clone()).second
                               : d.l.PushAccountTx(addr, tx->Clone()).second;
        EXPECT_FALSE(e) << e.text();
      });
    return err;
  }
  // Pushes a transaction the ledger built for the node (already stamped).
  Error Push(const Address& addr, const types::TxPtr& tx) { return l.PushAccountTx(addr, tx).second; }
  types::TxHeight Top(const Address& a) {
    ledger::account::AccountPtr acc = l.accounts.getRawAccount(a).first;
    return acc ? acc->getTxChainHeight() : 0;
  }
  // The lead waits, confirmed, in its receiver's list.
  void Deliver(const Address& sender, const types::TxPtr& lead, RoundNum confirmed) {
    record([sender, lead, confirmed](VmLdbLedger& d) {
      auto [entry, added] = d.l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, sender, lead->Clone());
      ASSERT_TRUE(entry) << types::GetTxTypeString(lead.get());
      entry->TxiLead->ConfirmedRound = confirmed;
    });
  }
  // A validated round state of `round` after `prev`.
  void Validate(RoundNum round, RoundNum prev) {
    record([round, prev](VmLdbLedger& d) { ledger::testing::AddValidatedRS(d.l, round, prev); });
  }
  // The contract is listed under the engine (its opening validated).
  void ListContract() {
    record([](VmLdbLedger& d) { ASSERT_FALSE(d.l.storage.contractAddressStorage.Write(d.V, d.C)); });
  }
  // addr stakes for the engine in the world.
  void Stake(const Address& addr) {
    record([addr](VmLdbLedger& d) {
      d.world.shards[0]->lockStakes[addr].push_back(ledger::store::LockStakeInfo{1, {{d.V, VmlCu(5)}}, 0});
    });
  }
  // Does what was done to this ledger (the same transactions) to another
  // one: both then hold the same chains and receive lists.
  void ReplayInto(VmLdbLedger& d) const {
    for (const auto& op : journal) op(d);
  }

  // The engine V made by U and opened, of type "EVM".
  void MakeEngine() {
    const types::Currency lock = VmlCu(5);
    ledger::Ledger::CreatedTx create = l.CreateTxCreateVmEngine(30, U, V, sysType, &lock, nullptr, 0);
    ASSERT_FALSE(create.err) << create.err.text();
    ASSERT_FALSE(Apply(U, create.tx, 30));
    Deliver(U, create.tx, 30);
    auto [open, err] = l.CreateTxActivateOpenVmEngine(31, V, U, create.tx);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(Apply(V, open, 31));
  }
  // The report of a run of lead by U.
  types::VtxBuilder RunOf(const types::TxPtr& lead, uint8_t state) const {
    types::VtxBuilder b;
    b.RefLink = *types::MakeRefTxInfo(U, *lead);
    b.RefTxRound = lead->Round;
    b.RefTimeoutLimit = 90;
    b.VMStateHash = ledger::testing::Dig(state);
    return b;
  }
  // U deploys C with 50 and a fuel limit of 20, confirmed in round 32; the
  // opening run keeps the 50 and leaves 5 fuel.
  void Deploy() {
    ledger::Ledger::CreatedTx create =
        l.CreateTxCreateContract(32, U, C, VmlCu(50), {}, V, sysType, code, VmlCu(20), 60, false, nullptr, 0);
    ASSERT_FALSE(create.err) << create.err.text();
    ASSERT_FALSE(Apply(U, create.tx, 32));
    createLead = create.tx;
    Deliver(U, createLead, 32);
    types::VtxBuilder b = RunOf(createLead, 1);
    b.Balance = VmlCu(50);
    b.RetFuel = VmlCu(5);
    openResult = b.Build(0);
  }
  // U calls C with 6 and a fuel limit of 8, the call waiting confirmed in
  // `round` in C's receive list.
  types::TxPtr Call(RoundNum round) {
    ledger::Ledger::CreatedTx call =
        l.CreateTxCallContract(round, U, C, {1}, {2}, VmlCu(8), VmlCu(6), {}, false, nullptr, 0);
    EXPECT_FALSE(call.err) << call.err.text();
    if (call.err) return nullptr;
    EXPECT_FALSE(Apply(U, call.tx, round));
    Deliver(U, call.tx, round);
    return call.tx;
  }
  // The run of a call at the contract's next height: C keeps `balance` and
  // 3 fuel go back.
  std::shared_ptr<types::VmTxState> CallResult(const types::TxPtr& lead, uint8_t state, const types::Currency& balance) {
    types::VtxBuilder b = RunOf(lead, state);
    b.Balance = balance;
    b.RetFuel = VmlCu(3);
    return b.Build(Top(C));
  }

  // Runs op on this ledger and keeps it for ReplayInto.
  void record(std::function<void(VmLdbLedger&)> op) {
    op(*this);
    journal.push_back(std::move(op));
  }

  std::vector<std::function<void(VmLdbLedger&)>> journal;
  // The engine, the contract opened from its confirmed result and listed
  // under the engine, a call of U confirmed in round 35 waiting in the
  // contract's receive list (it may be activated up to round 39) and round
  // 36 validated; `callResult` is the call's run (it keeps the 6 it got and
  // leaves 3 fuel).
  void PrepareCalledContract() {
    MakeEngine();
    Deploy();
    record([r = openResult](VmLdbLedger& d) {
      auto [entry, added] = d.l.AddVmeRecvInfo(d.C, d.C, std::make_shared<types::VmTxState>(*r), d.V, 32);
      ASSERT_TRUE(entry && added);
    });
    auto [open, err] = l.CreateTxActivateOpenContract(33, C, U, createLead, openResult);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(Apply(C, open, 33, true));
    ListContract();
    callLead = Call(35);
    Validate(36, 20);
    ASSERT_TRUE(callLead);
    callResult = CallResult(callLead, 2, VmlCu(56));
  }
  // How many transactions of the kind the account's chain holds.
  int CountTxs(const Address& a, types::TxType kind) {
    int n = 0;
    for (types::TxHeight h = 0; h < Top(a); ++h) {
      Result<types::TxPtr> tx = l.GetAccountTx(a, h);
      n += tx.ok() && *tx && (*tx)->Type == kind;
    }
    return n;
  }
  // The VM result recorded for a lead of U in the contract's list.
  std::shared_ptr<types::VmTxState> RecordedResultOf(const types::TxPtr& lead) {
    if (!lead) return nullptr;
    ledger::recvinfo::TxRecvInfoPtr e = l.GetReceiveList().getTxRecvInfo(ledger::recvinfo::RI_RECEIVE, C, U, lead->Height);
    return e && e->VtxiLead ? e->VtxiLead->Vtx : nullptr;
  }

  types::TxPtr callLead;
  std::shared_ptr<types::VmTxState> callResult;
  std::string folder;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::world::WorldInfo world;
  ledger::testing::LedgerEventLog events;
  ledger::HoldTxChain hold;
  ledger::Ledger l;
  types::FlexKeyPair owner;
  types::VKeyPair vk;
  const Address U;
  const Address R;
  const Address V = VmlAddr(12, types::AccountClass_VmEngine);
  const Address C = [] {
    Address a = VmlAddr(14, types::AccountClass_Contract);
    a[19] = 0;
    return a;
  }();
  types::BinData sysType{'E', 'V', 'M'};  // of the engine MakeEngine makes
  const types::BinData code{0x60, 0x01};
  types::TxPtr createLead;
  std::shared_ptr<types::VmTxState> openResult;
};

}  // namespace qc::node::vmemgr::testutil
