// Test support of the account directory: a directory over the "dir",
// "dirmpt" and "lazydirmpt" tables of a store factory, and key records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ledger/directory/directory.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::KeyAddress;
using types::RoundNum;
using types::ShardNum;

// Stands in for the ledger the directory asks for its tag, its next round and home shards, with
// answers a test can predict or set.
class FakeDirLedger : public directory::IDirectoryLedger {
 public:
  int64_t Tag() const override { return 2; }
  RoundNum LatestNextRound() const override { return latest; }
  // The home shard is the first address byte modulo the count.
  ShardNum CalculateHomeShard(const Address& addr, int64_t count) const override {
    // The check on count avoids a modulo by zero. With a first byte of 7 and a count of 4 the home
    // shard is 3.
    return count > 0 ? static_cast<ShardNum>(addr[0] % count) : 0;
  }
  // Tests may set this directly; LatestNextRound returns its value at the time of the call.
  RoundNum latest = 0;
};

// Builds a record whose keys are told apart by one byte. A vpk of 0 leaves the validation key
// absent rather than blank, and the representative is always set, since the directory refuses a
// record without one.
inline directory::AccountDirKeyInfo KeyInfo(RoundNum round, uint8_t pk, uint8_t vpk = 0, uint8_t repr = 1) {
  directory::AccountDirKeyInfo k;
  k.Round = round;
  types::FlexPublicKey p;
  p.alg = types::KeyAlgorithm_Ed25519;
  p.v = types::Bytes(32, pk);
  k.Pkey = p;
  if (vpk) {
    types::VPublicKey v{};
    v[0] = 2;
    v[1] = vpk;
    k.Vpkey = v;
  }
  k.Repr = Addr(repr);
  return k;
}

// Holds the tables, the shard number and the ledger that its DirectoryInfo works on through
// pointers, so an env must stay where it was built.
struct DirEnv {
  DirEnv(const util::storage::StorageFactory& f, const std::string& folder) {
    store::EnableStorage(true);
    if (folder != "mem") std::filesystem::create_directories(folder);
    // The tables are opened before Init, which receives them by pointer.
    OpenTable(st.dirStorage, f, folder + "/dir");
    OpenTable(st.dirMPTStorage, f, folder + "/dirmpt");
    OpenTable(st.lazyDirAddrStorage, f, folder + "/lazydirmpt");
    Error e = di.Init(&st, &shard, &ledger);
    EXPECT_FALSE(e) << e.text();
  }
  DirEnv() : DirEnv(std::make_shared<util::storage::MemStorageSpace>()->Factory(), "mem") {}
  // Loads the stored entries (as the ledger's start-up does).
  void Load() {
    // Puts the entries into the map without clearing it first or touching the trie; a test that
    // wants the trie restored must run the repair afterwards.
    std::vector<KeyAddress> keys;
    EXPECT_FALSE(st.dirStorage.GetKeys(keys));
    for (const KeyAddress& k : keys) {
      auto e = st.dirStorage.Read<directory::accountDirectory>(k);
      if (e.ok()) di.directory[k] = std::make_shared<directory::accountDirectory>(std::move(*e));
    }
  }
  void Close() {
    st.dirStorage.Close();
    st.dirMPTStorage.Close();
    st.lazyDirAddrStorage.Close();
  }
  // An entry with keys from `keyRound` and working shard 0 from `shardRound`.
  void Add(const Address& a, RoundNum keyRound, RoundNum shardRound, uint8_t pk = 7) {
    // Keys come first because a shard update on a missing entry fails. Both calls must report a
    // change, so this is meant for an address that has no entry yet.
    auto [ch, err] = di.UpdateAccountDirKeyInfo(a, KeyInfo(keyRound, pk), true, true);
    EXPECT_TRUE(ch);
    EXPECT_FALSE(err) << err.text();
    auto [ch2, err2] = di.UpdateAccountShard(a, shardRound, 0, directory::UPDATESHARDREASON_IMMIGRATION);
    EXPECT_TRUE(ch2);
    EXPECT_FALSE(err2) << err2.text();
  }
  // Counts the marks in the table, not those in memory, so it shows what a restart would find.
  size_t LazyStored() {
    std::vector<KeyAddress> keys;
    EXPECT_FALSE(st.lazyDirAddrStorage.GetKeys(keys));
    return keys.size();
  }

  store::DirectoriesStorage st;
  ShardNum shard = 0;
  FakeDirLedger ledger;
  // Declared last, so it is destroyed before the tables, shard and ledger it points to.
  directory::DirectoryInfo di;
};

}  // namespace qc::ledger::testing
