// Test support of the ledger package: temporary folders, stores, small
// transactions, stand-ins for the records of holders that other packages
// build (round states, receive entries, incentives, accounts, summaries,
// guests), and the kill-and-reopen driver (crash tests).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledger/store/accountstorage.h"
#include "ledger/store/tablefamily.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/onofflist/onofflist.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::testing {

using types::Address;
using types::ByteReader;
using types::Bytes;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxKey;
using types::Writer;

// A fresh folder under the system's temporary folder (util/testsupport's
// TempFolder), removed at the end.
struct TempDir {
 private:
  util::testsupport::TempFolder folder_{"qcledger"};

 public:
  TempDir() : path(folder_.str()) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Sub(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Gives a process-wide switch or setting a value for a scope and puts the
// old one back.
template <class T>
struct ScopedSetting {
  ScopedSetting(T& var, T value) : var(var), old(var) { var = value; }
  ~ScopedSetting() { var = old; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;
  T& var;
  T old;
};

// The LevelDB storage the tables use on disk.
inline util::storage::StorageFactory Ldb() { return util::storage::leveldbstorage::Factory(); }

inline Address Addr(uint8_t n, uint8_t cls = 0) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + 3 * i);
  a[20] = 0x11;
  a[21] = 0x22;
  a[22] = n;
  a[23] = cls;
  return a;
}

inline Digest Dig(uint8_t n) {
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 13 + i);
  return d;
}

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

std::string Hex(types::ByteView b);

// A transfer at `height` whose PrevLink is `prev` (unsigned: algorithm 0).
types::TxPtr MakeTx(TxHeight height, const Digest& prev, int64_t amount, const Address& target = Addr(200));
// A chain of n transfers from height 0, each linked to the one before.
std::vector<types::TxPtr> MakeChain(int n, int64_t seed = 1);
Digest LinkHash(const types::TxData& tx);
Bytes TxBytes(const types::TxData& tx);

// A table over an unopened store of the factory, opened on the folder and
// made writable.
template <class T>
void OpenTable(T& table, const util::storage::StorageFactory& f, const std::string& folder, int bufferSize = 1) {
  table.SetStorage(f());
  ASSERT_FALSE(table.Open(folder, bufferSize));
  table.SetWritable(true);
}

// Stand-in for a record of another holder (a round state, an eviction
// record, ...): a number and a byte string.
struct TestRecord {
  uint32_t Num = 0;
  types::BinData Data;
  Error Write(Writer& w) const { return types::BinaryWrites(w, Num, Data); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Num, Data); }
  bool operator==(const TestRecord&) const = default;
};

// Stand-in for a receive entry: keyed by its lead's account and height.
struct TestRecvInfo {
  Address Sender{};
  TxHeight LeadHeight = 0;
  Address RefAddr{};  // set for a VM lead: the key's account
  TxHeight RefIndex = 0;
  bool VmLead = false;
  types::BinData Data;
  TxKey GetKey() const { return VmLead ? TxKey{RefAddr, RefIndex} : TxKey{Sender, LeadHeight}; }
  Error Write(Writer& w) const { return types::BinaryWrites(w, Sender, LeadHeight, RefAddr, RefIndex, VmLead, Data); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Sender, LeadHeight, RefAddr, RefIndex, VmLead, Data); }
  bool operator==(const TestRecvInfo&) const = default;
};

// Stand-in for an incentive entry (the 18-byte minimum form and a hash).
struct TestIncentive {
  ShardNum EarnedShard = 0;
  RoundNum EarnedRound = 0;
  RoundNum AddRound = 0;
  RoundNum AddShardRound = 0;
  bool HasFollow = false;
  bool HasHash = true;
  Digest Hash{};
  Error Write(Writer& w) const {
    return types::BinaryWrites(w, EarnedShard, EarnedRound, AddRound, AddShardRound, HasFollow, HasHash, Hash);
  }
  Error Read(ByteReader& r) {
    return types::BinaryReads(r, EarnedShard, EarnedRound, AddRound, AddShardRound, HasFollow, HasHash, Hash);
  }
  bool operator==(const TestIncentive&) const = default;
};

// Stand-ins of the account holder's records.
using TestAliveFlags = util::onofflist::OnOffList<RoundNum, uint8_t>;

struct TestSummary {
  TxHeight Height = 0;
  Digest TxLink{};
  Digest StoredDataHash{};
  Error Write(Writer& w) const { return types::BinaryWrites(w, Height, TxLink, StoredDataHash); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, Height, TxLink, StoredDataHash); }
  bool operator==(const TestSummary&) const = default;
};

struct TestGuest {
  Address addr{};
  TestAliveFlags history;
  Error Write(Writer& w) const { return types::BinaryWrites(w, addr, history); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, addr, history); }
};

struct TestGuests {
  std::vector<TestGuest> guests;
  bool isLoaded = false;
  Error Write(Writer& w) const { return types::BinaryWriteSlice(w, guests, types::IWriteFn); }
  Error Read(ByteReader& r) { return types::BinaryReadSlice(r, guests, store::GuestMinSize, types::IReadFn); }
  void MarkLoaded() { isLoaded = true; }
};

struct TestAccount {
  Address addr{};
  TestAliveFlags aliveFlags;
  int txCacheSize = 0;
  std::shared_ptr<TestSummary> summary;
  std::shared_ptr<TestGuests> guestsHolder;
  bool needWriteGuests = false;
};

}  // namespace qc::ledger::testing

namespace qc::ledger::store {
template <>
struct AccountStorageTraits<testing::TestAccount> {
  using A = testing::TestAccount;
  using AliveFlags = testing::TestAliveFlags;
  using Summary = testing::TestSummary;
  using Guests = testing::TestGuests;
  static const Address& Addr(const A& a) { return a.addr; }
  static const AliveFlags& GetAliveFlags(const A& a) { return a.aliveFlags; }
  static const Guests* GetGuests(const A& a) { return a.guestsHolder.get(); }
  static bool NeedWriteGuests(const A& a) { return a.needWriteGuests; }
  static void SetNeedWriteGuests(A& a, bool v) { a.needWriteGuests = v; }
  static const Summary* GetSummary(const A& a) { return a.summary.get(); }
  static A New(const Address& addr, AliveFlags&& flags, bool hasGuests) {
    A a;
    a.addr = addr;
    a.aliveFlags = std::move(flags);
    a.txCacheSize = 12;
    if (hasGuests) a.guestsHolder = std::make_shared<Guests>();
    return a;
  }
  static void InstallSummary(A& a, Summary&& s) { a.summary = std::make_shared<Summary>(std::move(s)); }
  static void InstallGuests(A& a, Guests&& g) { a.guestsHolder = std::make_shared<Guests>(std::move(g)); }
};
}  // namespace qc::ledger::store

namespace qc::ledger::testing {

// ---------------------------------------------------------------------------
// Kill-and-reopen.
//
// A writer is registered by name (at static initialisation, so that the
// child process, the same test program, finds it) and runs on a folder with
// a store factory. ForEachKillPoint counts the store writes (Write, Del and
// batch writes) of a clean run, then for every k from 0 to that count runs
// the writer in a child process that is killed with SIGKILL right before its
// write number k + 1 (k = count: not killed), reopens the folder in this
// process and asks `check` which state it finds.

enum class CrashState { Before, After, Mixed };

using CrashWriter = std::function<void(const std::string& folder, const util::storage::StorageFactory& f)>;
bool RegisterCrashWriter(const std::string& name, CrashWriter writer);

// A factory whose stores count store writes (and key reads) process-wide
// and, when armed, kill the process before the armed write.
util::storage::StorageFactory CountingFactory(util::storage::StorageFactory inner);
void ResetStoreWrites();
int64_t StoreWriteCount();
void ResetStoreReads();
int64_t StoreReadCount();
// Counts a write that goes past the stores (a step of a file rewrite) like a
// store write: a run armed to die there is killed before it.
void CountOtherWrite();
// A full disk for the counting stores: store write number `at` (counted as
// above, from the last reset) and the ones after it, `count` of them (-1:
// every one until disarmed), fail with "No space left on device" without
// reaching their store. FailedStoreWrites counts the refused ones.
void ArmWriteFailure(int64_t at, int64_t count = -1);
void DisarmWriteFailure();
int64_t FailedStoreWrites();

struct KillPointReport {
  int64_t writes = 0;  // store writes of the clean run
  int64_t killed = 0;  // children killed by SIGKILL
  int64_t before = 0;  // reopened states found as before
  int64_t after = 0;   // ... and as after
};

// `prepare` builds the state before on a fresh folder (in this process);
// `check` reads a reopened folder. Every kill point must give Before or
// After, the first Before and the last After.
KillPointReport ForEachKillPoint(const std::string& writer, const std::function<void(const std::string&)>& prepare,
                                 const std::function<CrashState(const std::string&)>& check);

}  // namespace qc::ledger::testing
