// Coin transfers of one user account built by the ledger's constructor,
// signed with Ed25519 and applied by PushAccountTx on LevelDB (signature
// checks on), beside the construction alone in the same run: items/s of
// each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ledger/ledger.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::ledger {

using account::AF_on;
using roundstate::RoundState;
using store::EnableStorage;
using world::WorldInfo;

namespace {

// A ledger on LevelDB in a temporary directory, with its world state in memory and two open user
// accounts that share one owner key. When the ledger's storage cannot be set, the constructor
// returns early with err set and no accounts, so err must be checked before transfer is called.
struct TxcreateBenchLedger {
  explicit TxcreateBenchLedger(const char* name) : space(std::make_shared<util::storage::MemStorageSpace>()) {
    EnableStorage(true);
    // Name and process id keep the two benchmarks and parallel runs in separate directories;
    // whatever an earlier process with the same id left behind is removed first.
    auto p = std::filesystem::temp_directory_path() /
             (std::string("qc_txcreate_bench_") + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    dir = p.string();
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.SetStorage(space->Factory(), "/w", false);
    world.SetStorageWritable(true);
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(300);
    l.Tag = std::make_shared<const int64_t>(1);
    err = l.SetStorage(util::storage::leveldbstorage::Factory(), dir + "/l", true);
    if (err) return;
    l.Init(&world, nullptr);
    l.SetShard(0);
    l.SetStorageWritable(true);
    RoundState rs;
    rs.Core.NextRound = 200;
    rs.Core.PrevNextRound = 199;
    rs.Core.AcctHash[0] = 1;
    rs.Proposer[0] = 1;
    l.roundStates.rsChain.pushRoundState(&rs);
    owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    for (int i = 0; i < 2; ++i) {
      Address a{};
      // The two addresses differ in each of these bytes: 1, 8, 15 and so on for the sender, 32,
      // 39, 46 for the receiver.
      for (size_t k = 0; k < 20; ++k) a[k] = static_cast<uint8_t>(31 * i + 7 * k + 1);
      open(a);
      (i == 0 ? sender : receiver) = a;
    }
  }
  // The storage is closed before its directory is deleted, because LevelDB keeps files open there.
  ~TxcreateBenchLedger() {
    l.CloseStorage();
    std::filesystem::remove_all(dir);
  }
  // Writes the opening record straight into the account's chain at round 6, without PushAccountTx.
  void open(const Address& a) {
    auto [acc, existed] = l.accounts.createAccount(a);
    acc->aliveFlags.SetAtPos(AF_on, 5, false);
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Addr = a;
    tx->Host = a;
    tx->Key = owner.pk;
    tx->Balance = types::MakeCurrency(1000000, types::CuUnit);
    tx->SetTimeStamp(6, 0);
    acc->updateRoundTxHeight(6, 0);
    (void)acc->pushTx(tx, l.getAccountsStorage());
    (void)l.accounts.updateAccount(acc, 6);
  }
  // One transfer built, and with apply signed and pushed.
  Error transfer(bool apply) {
    Ledger::CreatedTx c =
        l.CreateTxTransferCoin(250, sender, receiver, types::MakeCurrency(1, types::CuMilli), true, nullptr, 0);
    if (c.err || !apply) return c.err;
    // The record was built with a null signature, so it is hashed and signed here, before the
    // round stamp is set.
    const Digest h = *types::calculateTxHash(*c.tx, false);
    *c.tx->GetSignature() = *owner.sk.Sign(h);
    c.tx->SetTimeStamp(250, 0);
    return l.PushAccountTx(sender, c.tx).second;
  }

  std::shared_ptr<util::storage::MemStorageSpace> space;
  std::string dir;
  WorldInfo world;
  Ledger l;
  Error err;
  types::FlexKeyPair owner;
  Address sender{}, receiver{};
};

void txcreateBenchRun(benchmark::State& state, bool apply) {
  TxcreateBenchLedger b(apply ? "apply" : "create");
  if (b.err) {
    state.SkipWithError(b.err.text().c_str());
    return;
  }
  // The loop has to be left by hand after SkipWithError, which does not end it.
  for (auto _ : state) {
    if (Error e = b.transfer(apply)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TxCreateAndApplyCoinTransfer(benchmark::State& state) { txcreateBenchRun(state, true); }
void BM_TxCreateCoinTransfer(benchmark::State& state) { txcreateBenchRun(state, false); }

// A fixed count makes the sender's chain grow by the same 3000 transfers in each applying run, so
// runs stay comparable.
BENCHMARK(BM_TxCreateAndApplyCoinTransfer)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TxCreateCoinTransfer)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::ledger
