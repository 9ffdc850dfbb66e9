// processProposeTx over a LevelDB ledger: received proposals of Ed25519-
// signed coin transfers, each with its proposer's validation signature
// checked (this node verifies every one), pushed with their receive-list
// record. Items/s are proposals handled (the design point asks 2,000 on
// one core).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/resolver/conflictresolver_stores.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::node::txprocess::resolver {
namespace {

constexpr int kBenchAccounts = 10;
constexpr int kBenchPerAccount = 100;
constexpr types::RoundNum kBenchRound = 25;

struct ProposeBenchSet {
  std::string dir;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::world::WorldInfo world;
  std::shared_ptr<ledger::Ledger> l;
  nodeview::tptest::FakeTxNode node;
  std::unique_ptr<ConflictResolver> cr;
  std::vector<types::Address> addrs;
  std::vector<std::vector<std::shared_ptr<const MsgProposeTx>>> msgs;  // per account, in chain order
  Error err;

  ProposeBenchSet() {
    dir = (std::filesystem::temp_directory_path() / ("qc_propose_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.SetStorage(space->Factory(), "/w", false);
    world.SetStorageWritable(true);
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(100);
    l = std::make_shared<ledger::Ledger>();
    l->Tag = std::make_shared<const int64_t>(1);
    if ((err = l->SetStorage(util::storage::leveldbstorage::Factory(), dir + "/l", true))) return;
    l->Init(&world, nullptr);
    l->SetShard(0);
    l->SetStorageWritable(true);
    ledger::roundstate::RoundState rs;
    rs.Core.NextRound = 20;
    rs.Core.PrevNextRound = 19;
    rs.Core.AcctHash[0] = 1;
    rs.Proposer[0] = 0x90;
    l->roundStates.rsChain.pushRoundState(&rs);
    node.ledger = l;
    node.world = &world;
    node.round = kBenchRound;
    cr = std::make_unique<ConflictResolver>(&node);
    ledger::store::AccountsStorage& st = l->getAccountsStorage();
    for (int i = 0; i < kBenchAccounts; ++i) {
      types::FlexKeyPair master = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
      types::FlexKeyPair key = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
      types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
      const types::Address a = types::NewAddress(&master.pk);
      addrs.push_back(a);
      auto open = std::make_shared<types::TxOpenAccount>();
      open->Type = types::TX_OPEN_ACCOUNT;
      open->Round = 6;
      open->Addr = a;
      open->Host = a;
      open->Key = key.pk;
      open->ValidateKey = vk.pk;
      open->Balance = types::MakeCurrency(1000000, types::CuUnit);
      sign(*open, key);
      ledger::account::AccountPtr acc = l->accounts.createAccount(a).first;
      acc->aliveFlags.SetAtPos(ledger::account::AF_on, 5, false);
      acc->updateRoundTxHeight(open->Round, 0);
      if ((err = acc->pushTx(open, st)) || (err = l->accounts.updateAccount(acc, 6))) return;
      std::vector<std::shared_ptr<const MsgProposeTx>> chain;
      types::TxPtr prev = open;
      types::Currency balance = open->Balance;
      for (int k = 0; k < kBenchPerAccount; ++k) {
        auto tx = std::make_shared<types::TxTransferCoin>();
        tx->Type = types::TX_TRANSFER_COIN_FEE;
        tx->Height = prev->Height + 1;
        tx->PrevLink = *types::CalculateLinkHash(prev.get());
        tx->Round = kBenchRound;
        tx->TimeStamp = static_cast<types::TimeStamp>(k);
        tx->Target = a;
        tx->Target[0] ^= 0x5a;
        tx->Amount = types::MakeCurrency(1, types::CuUnit);
        balance = balance.Sub(tx->Amount).Sub(l->GetPrevBaseFee(kBenchRound));
        tx->Balance = balance;
        sign(*tx, key);
        auto m = std::make_shared<MsgProposeTx>();
        m->TxOwner = a;
        m->Tx = tx;
        m->Sender = a;
        m->Sign = *types::SignByValidationKey(&vk.sk, *m->Serialize());
        chain.push_back(std::move(m));
        prev = tx;
      }
      msgs.push_back(std::move(chain));
    }
  }
  ~ProposeBenchSet() {
    cr.reset();
    l.reset();
    std::filesystem::remove_all(dir);
  }
  static void sign(types::TxData& tx, const types::FlexKeyPair& k) {
    tx.ClearHashCache();
    *tx.GetSignature() = *k.sk.Sign(*types::calculateTxHash(tx, false));
    tx.ClearHashCache();
  }
};

void BM_ProcessProposeTxOverLevelDB(benchmark::State& state) {
  int64_t items = 0;
  std::unique_ptr<ProposeBenchSet> set;
  for (auto _ : state) {
    state.PauseTiming();
    set.reset();
    set = std::make_unique<ProposeBenchSet>();
    if (set->err) {
      state.SkipWithError(set->err.text().c_str());
      break;
    }
    state.ResumeTiming();
    for (int k = 0; k < kBenchPerAccount; ++k) {
      for (int i = 0; i < kBenchAccounts; ++i) {
        const auto& m = set->msgs[static_cast<size_t>(i)][static_cast<size_t>(k)];
        if (Error err = set->cr->ProcessProposeTx(nullptr, m, 1, true, true, nullptr, nullptr)) {
          state.SkipWithError(err.text().c_str());
          return;
        }
      }
    }
    state.PauseTiming();
    for (int i = 0; i < kBenchAccounts; ++i) {
      auto [top, err] = set->l->GetAccountTxBlockEndPosition(set->addrs[static_cast<size_t>(i)]);
      if (err || top != kBenchPerAccount + 1) {
        state.SkipWithError("a proposal was not pushed");
        return;
      }
    }
    state.ResumeTiming();
    items += kBenchAccounts * kBenchPerAccount;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ProcessProposeTxOverLevelDB)->Unit(benchmark::kMillisecond);

// A proposal offered to a full store of proposals that wait for their
// parents, none of them old enough to go and none a run it could let go of
// (each the only entry of its account): refused. When its bound was 8,192 a
// loaded node's store stayed full for a round, and each refused offer
// walked all of it for old entries (some 10 % of a loaded genesis node's
// thread) before the store kept its oldest entry's time (core 12: 140 us an
// offer before, 81 ns after). Measured at that bound, so the figures
// compare.
void BM_FullWaitingStoreRefusesAYoungProposal(benchmark::State& state) {
  constexpr size_t kMax = 8192;
  NonPushedTxStore s(kMax);
  for (size_t h = 0; h < kMax; ++h)
    (void)s.Add(nodeview::tptest::SoloAddr(h), nodeview::tptest::FlexTx(static_cast<types::TxHeight>(h), types::testutil::D(1), 1),
                nullptr, 0);
  const types::TxPtr offered = nodeview::tptest::FlexTx(0, types::testutil::D(2), 2);
  for (auto _ : state) benchmark::DoNotOptimize(s.Add(types::testutil::A(2), offered, nullptr, 1));
  if (s.Size() != kMax) state.SkipWithError("the store is not full");
}
BENCHMARK(BM_FullWaitingStoreRefusesAYoungProposal);

// One timer pass over a full store (the bound, 131,072 entries) of 72
// accounts' runs, none of whose parents has come: the ceiling run's burst
// at its 2,000 step. The pass reads each account's chain height and asks
// for each run's parent; it used to walk a copy of every entry and try each
// (17 % of a node's samples at the 1,000 step, pauses of 0.9 s and more at
// the 2,000 step).
void BM_WaitingStorePassOverAFullStoreOfStuckRuns(benchmark::State& state) {
  constexpr size_t kAccounts = 72;
  const size_t perAccount = NonPushedTxStore::MaxTxs / kAccounts;
  NonPushedTxStore s;
  for (size_t i = 0; i < kAccounts; ++i) {
    types::Digest prev = types::testutil::D(static_cast<uint8_t>(i));
    for (size_t k = 0; k < perAccount; ++k) {
      types::TxPtr tx = nodeview::tptest::FlexTx(static_cast<types::TxHeight>(11 + k), prev, static_cast<uint8_t>(i));
      prev = nodeview::tptest::LinkOf(tx);
      (void)s.Add(nodeview::tptest::SoloAddr(i), tx, nullptr, 0);
    }
  }
  NonPushedTxStore::PassHooks hooks;
  hooks.ChainTop = [](const types::Address&) -> std::optional<types::TxHeight> { return 10; };
  hooks.Stale = [](const NonPushedTxInfo&) { return false; };
  hooks.Try = [](const types::Address&, const NonPushedTxInfo&) { return false; };
  size_t asked = 0;
  hooks.AskParent = [&asked](const types::Address&, const NonPushedTxInfo&) { ++asked; };
  for (auto _ : state) benchmark::DoNotOptimize(s.Work(hooks, 0));
  state.counters["entries"] = static_cast<double>(s.Size());
  if (s.Size() != kAccounts * perAccount) state.SkipWithError("the store did not take the runs");
}
BENCHMARK(BM_WaitingStorePassOverAFullStoreOfStuckRuns);

}  // namespace
}  // namespace qc::node::txprocess::resolver
