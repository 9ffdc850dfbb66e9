// PushAccountTx of Ed25519-signed coin transfers on LevelDB, signature
// checks included, beside Verify of the very same signatures alone in the
// same run: items/s of each (the push should reach at least half the rate of
// the bare verification).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/push/txpush.h"
#include "types/core/address.h"
#include "types/core/flexkey.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::ledger {

using account::AccountPtr;
using account::AF_on;
using store::AccountsStorage;
using store::EnableStorage;
using world::WorldInfo;

namespace {

// Together these give 10 × 100 = 1000 transfers per iteration, the item count both benchmarks
// report.
constexpr int kPushAccounts = 10;
constexpr int kPushPerAccount = 100;

// A ledger on LevelDB with opened accounts and, for each, a chain of signed transfers not yet
// pushed. Signing and key generation happen here, outside the measured loops. The ledger holds a
// pointer to the world, which is declared first and so destroyed after it.
struct PushBenchSet {
  std::string dir;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  std::unique_ptr<Ledger> l;
  std::vector<Address> addrs;
  std::vector<types::FlexKeyPair> keys;
  std::vector<std::vector<TxPtr>> txs;  // per account, in chain order
  Error err;

  // A constructor can't return an error, so a failure is left in err and the set stays half built.
  // Callers must test err before using it.
  explicit PushBenchSet(const char* name) {
    // The benchmark's name and the process id keep the directories of the two benchmarks and of
    // parallel runs apart.
    dir = (std::filesystem::temp_directory_path() /
           (std::string("qc_txpush_bench_") + name + "_" + std::to_string(::getpid())))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(1);
    world.Init();
    (void)world.SetStorage(space->Factory(), "/w", false);
    world.SetStorageWritable(true);
    (void)world.InitShards(1, 1, nullptr);
    world.SetRound(100);
    l = std::make_unique<Ledger>();
    l->Tag = std::make_shared<const int64_t>(1);
    if ((err = l->SetStorage(util::storage::leveldbstorage::Factory(), dir + "/l", true))) return;
    l->Init(&world, nullptr);
    l->SetShard(0);
    l->SetStorageWritable(true);
    AccountsStorage& st = l->getAccountsStorage();
    for (int i = 0; i < kPushAccounts; ++i) {
      // The master key serves only to derive the address. Transactions are signed with the
      // separate key kept in keys, which the opening sets as the account's key.
      types::FlexKeyPair master = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
      keys.push_back(*types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr));
      const Address a = types::NewAddress(&master.pk);
      addrs.push_back(a);
      // The opening, appended as the account's first transaction.
      auto open = std::make_shared<types::TxOpenAccount>();
      open->Type = types::TX_OPEN_ACCOUNT;
      open->Round = 6;
      open->Addr = a;
      open->Host = a;
      open->Key = keys.back().pk;
      open->Balance = types::MakeCurrency(1000000, types::CuUnit);
      sign(*open, keys.back());
      AccountPtr acc = l->accounts.createAccount(a).first;
      // Switched on at 5, ahead of the opening in round 6 and the transfers from round 20 on.
      acc->aliveFlags.SetAtPos(AF_on, 5, false);
      acc->updateRoundTxHeight(open->Round, 0);
      if ((err = acc->pushTx(open, st)) || (err = l->accounts.updateAccount(acc, 6))) return;
      // The transfers the benchmark pushes, built and signed beforehand.
      std::vector<TxPtr> chain;
      TxPtr prev = open;
      types::Currency balance = open->Balance;
      // Every transfer builds on the one before it through height, link and balance, so a chain
      // can only be pushed in this order.
      for (int k = 0; k < kPushPerAccount; ++k) {
        auto tx = std::make_shared<types::TxTransferCoin>();
        tx->Type = types::TX_TRANSFER_COIN_FEE;
        tx->Height = prev->Height + 1;
        tx->PrevLink = *types::CalculateLinkHash(prev.get());
        // Ten transfers share a round: k from 0 to 9 gives round 20, k = 99 gives round 29.
        tx->Round = 20 + static_cast<RoundNum>(k / 10);
        tx->Target = a;
        // The xor always changes the first byte and leaves the class byte at index 23 alone.
        tx->Target[0] ^= 0x5a;  // a user address other than the sender
        tx->Amount = types::MakeCurrency(1, types::CuUnit);
        // The push checks the stated balance, so the running balance drops by amount and fee each
        // time. The balance has to be set before signing.
        balance = balance.Sub(tx->Amount).Sub(*push::txpushFeeOf(l->txPush, *tx));
        tx->Balance = balance;
        sign(*tx, keys.back());
        chain.push_back(tx);
        prev = tx;
      }
      txs.push_back(std::move(chain));
    }
  }
  ~PushBenchSet() {
    // The ledger must close its database before the directory under it is deleted.
    l.reset();
    std::filesystem::remove_all(dir);
  }
  // Clearing first makes the hash come from the fields as they now stand; clearing again drops
  // anything cached before the signature was filled in.
  static void sign(types::TxData& tx, const types::FlexKeyPair& k) {
    tx.ClearHashCache();
    *tx.GetSignature() = *k.sk.Sign(*types::calculateTxHash(tx, false));
    tx.ClearHashCache();
  }
};

// Each iteration needs a fresh ledger, because transfers already appended would be recognised as
// repeats and cost far less. Building it is kept out of the timing.
void BM_PushAccountTxSignedTransfers(benchmark::State& state) {
  int64_t items = 0;
  std::unique_ptr<PushBenchSet> set;
  for (auto _ : state) {
    state.PauseTiming();
    // The old set must go before the new one is built: both use the same directory, and a later
    // destructor would delete the new set's files.
    set.reset();
    set = std::make_unique<PushBenchSet>("push");
    if (set->err) {
      state.SkipWithError(set->err.text().c_str());
      break;
    }
    state.ResumeTiming();
    // Accounts take turns, one transfer each, while each account still sees its own chain in
    // order.
    for (int k = 0; k < kPushPerAccount; ++k) {
      for (int i = 0; i < kPushAccounts; ++i) {
        auto [added, err] = set->l->PushAccountTx(set->addrs[i], set->txs[i][k]);
        (void)added;
        if (err) {
          state.SkipWithError(err.text().c_str());
          return;
        }
      }
    }
    items += kPushAccounts * kPushPerAccount;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_PushAccountTxSignedTransfers)->Unit(benchmark::kMillisecond);

// The baseline: the same number of signatures, made by the same setup, with nothing but Verify in
// the loop.
void BM_VerifySameSignatures(benchmark::State& state) {
  PushBenchSet set("verify");
  if (set.err) {
    state.SkipWithError(set.err.text().c_str());
    return;
  }
  // Hashes are calculated ahead of the timing and stored flat, account after account. The loop
  // below must walk the chains in the same order for n to match: account 2, transfer 5 is hash
  // 205.
  std::vector<Digest> hashes;
  for (const auto& chain : set.txs)
    for (const TxPtr& tx : chain) hashes.push_back(*types::calculateTxHash(*tx, false));
  int64_t items = 0;
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < kPushAccounts; ++i) {
      for (const TxPtr& tx : set.txs[i]) {
        if (!types::Verify(&set.keys[i].pk, hashes[n++], tx->GetSignature())) {
          state.SkipWithError("signature does not verify");
          return;
        }
      }
    }
    items += static_cast<int64_t>(n);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_VerifySameSignatures)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::ledger
