#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync_test.h"
#include "vmengine/evmengine/evm/trie/iterator.h"

extern char** environ;

namespace qc::vmengine::evmengine::evm::sync::statesync {
namespace {

using namespace testing;
using std::chrono::seconds;

Hash H(uint8_t b) {
  Hash h{};
  h.fill(b);
  return h;
}

TEST(TrieQueue, GroupsMarkersByRootAndCountsRoots) {
  auto db = ethdb::memorydb::New();
  trieQueue q(db);
  ASSERT_FALSE(q.RegisterStorageTrie(H(1), H(0xA1)));
  ASSERT_FALSE(q.RegisterStorageTrie(H(1), H(0xA2)));
  ASSERT_FALSE(q.RegisterStorageTrie(H(2), H(0xA3)));
  auto first = q.getNextTrie();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().root, H(1));
  EXPECT_EQ(first.value().accounts, (std::vector<Hash>{H(0xA1), H(0xA2)}));
  EXPECT_TRUE(first.value().more);
  auto second = q.getNextTrie();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().root, H(2));
  EXPECT_EQ(second.value().accounts, (std::vector<Hash>{H(0xA3)}));
  EXPECT_FALSE(second.value().more);
  EXPECT_EQ(q.countTries().value(), 2);
  ASSERT_FALSE(q.StorageTrieDone(H(1)));
  EXPECT_EQ(q.countTries().value(), 1);
}

TEST(TrieQueue, AnotherRootDropsMarkersAndFlatEntriesOnlyOfTheirLength) {
  auto db = ethdb::memorydb::New();
  trieQueue q(db);
  ASSERT_FALSE(q.clearIfRootDoesNotMatch(H(1)));
  ASSERT_FALSE(q.RegisterStorageTrie(H(7), H(8)));
  ASSERT_FALSE(rawdb::WriteAccountSnapshot(*db, H(3), Bytes{1, 2}));
  ASSERT_FALSE(rawdb::WriteStorageSnapshot(*db, H(3), H(4), Bytes{5}));
  // A trie node whose hash begins with the account prefix byte stays.
  Hash node = H(9);
  node[0] = 'a';
  ASSERT_FALSE(db->Put(node, Bytes{0xC0}));
  // The same root keeps everything.
  ASSERT_FALSE(q.clearIfRootDoesNotMatch(H(1)));
  EXPECT_EQ(q.countTries().value(), 1);
  EXPECT_EQ(AccountEntries(*db).size(), 1u);
  // Another root drops the markers and the old flat state.
  ASSERT_FALSE(q.clearIfRootDoesNotMatch(H(2)));
  EXPECT_EQ(q.countTries().value(), 0);
  EXPECT_TRUE(AccountEntries(*db).empty());
  EXPECT_TRUE(StorageEntries(*db).empty());
  EXPECT_TRUE(db->Has(node).value());
  EXPECT_EQ(rawdb::ReadSyncRoot(*db).value(), H(2));
}

TEST(StateSyncPieces, PaddingAndETA) {
  EXPECT_EQ(addPadding(0xFFFF, 0xFF), Bytes(32, 0xFF));
  EXPECT_EQ(addPadding(0, 0), Bytes(32, 0));
  Bytes p = addPadding(0x0102, 0xAB);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[31], 0xAB);
  struct {
    int64_t secs;
    const char* text;
  } cases[] = {{29, "<1m"}, {90, "2m"}, {3600, "1h0m"}, {0, "<1m"}, {5 * 60, "5m"}, {62 * 60, "1h2m"}, {7200, "2h0m"}};
  for (auto& c : cases) EXPECT_EQ(roundETA(seconds(c.secs)), c.text) << c.secs;
}

TEST(TrieSyncStats, AccountTrieThenStorageTries) {
  trieSyncStats st;
  st.setTriesRemaining(3);
  st.trieDone(H(1));  // the account trie
  EXPECT_EQ(st.triesRemaining(), 2);
  EXPECT_EQ(st.triesSynced(), 1);
}

// A client that records the code requests and answers them from a map.
class codeClient final : public client::Client {
 public:
  std::map<Hash, Bytes> codes;
  std::mutex mu;
  std::vector<size_t> sizes;
  std::atomic<bool> fail{false};
  Result<message::LeafsResponse> GetLeafs(const Context&, const message::LeafsRequest&) override {
    return Error::Text("no leaves here");
  }
  Result<std::vector<Bytes>> GetCode(const Context&, const std::vector<Hash>& hashes) override {
    {
      std::lock_guard lk(mu);
      sizes.push_back(hashes.size());
    }
    if (fail.load()) return Error::Text("code peer failed");
    std::vector<Bytes> out;
    for (const auto& h : hashes) out.push_back(codes.at(h));
    return out;
  }
};

TEST(CodeSyncer, BatchesOfFiveMarkersAndResume) {
  auto db = ethdb::memorydb::New();
  auto cl = std::make_shared<codeClient>();
  std::vector<Hash> hashes;
  for (int i = 0; i < 12; ++i) {
    Bytes code{static_cast<uint8_t>(i), 1, 2, 3};
    Hash h = crypto::Keccak256Hash(code);
    cl->codes[h] = code;
    hashes.push_back(h);
  }
  // A marker left by an earlier run whose code is already stored goes away unfetched.
  Bytes stored{9, 9, 9};
  const Hash storedHash = crypto::Keccak256Hash(stored);
  ASSERT_FALSE(rawdb::WriteCode(*db, storedHash, stored));
  ASSERT_FALSE(rawdb::AddCodeToFetch(*db, storedHash));
  codeSyncer cs(CodeSyncerConfig{100, 1, cl, db});
  cs.start(Context::Background());
  // A hash given twice in one call is fetched once.
  std::vector<Hash> withDup = hashes;
  withDup.push_back(hashes[0]);
  ASSERT_FALSE(cs.addCode(withDup));
  cs.notifyAccountTrieCompleted();
  Error result;
  ASSERT_EQ(cs.Done()->Recv(result), utils::ChanStatus::Ok);
  EXPECT_FALSE(result) << result.text();
  EXPECT_EQ(cl->sizes, (std::vector<size_t>{5, 5, 2}));
  for (const auto& h : hashes) EXPECT_TRUE(rawdb::HasCode(*db, h));
  EXPECT_TRUE(FlatEntries(*db, rawdb::CodeToFetchPrefix, rawdb::codeToFetchKeyLength).empty());
}

TEST(CodeSyncer, FailureKeepsMarkersAndEndsOnce) {
  auto db = ethdb::memorydb::New();
  auto cl = std::make_shared<codeClient>();
  cl->fail = true;
  std::vector<Hash> hashes;
  for (int i = 0; i < 7; ++i) hashes.push_back(H(static_cast<uint8_t>(i + 1)));
  codeSyncer cs(CodeSyncerConfig{100, 3, cl, db});
  cs.start(Context::Background());
  Error addErr = cs.addCode(hashes);
  cs.notifyAccountTrieCompleted();
  Error result;
  ASSERT_EQ(cs.Done()->Recv(result), utils::ChanStatus::Ok);
  EXPECT_EQ(result.text(), "code peer failed");
  (void)addErr;
  EXPECT_EQ(FlatEntries(*db, rawdb::CodeToFetchPrefix, rawdb::codeToFetchKeyLength).size(), 7u);
}

// ---- whole syncs over the loopback ----

std::shared_ptr<ethdb::KeyValueStore> OpenLDB(const std::string& dir) {
  auto db = ethdb::leveldb::New(dir, 16, 16, "", false);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text());
  return db.value();
}

void ExpectSameState(ethdb::KeyValueStore& src, ethdb::KeyValueStore& dst, const BuiltState& st) {
  EXPECT_EQ(AccountEntries(src), AccountEntries(dst));
  EXPECT_EQ(StorageEntries(src), StorageEntries(dst));
  for (const auto& h : st.codeHashes) EXPECT_TRUE(rawdb::HasCode(dst, h));
  auto tdb = trie::NewDatabase(std::shared_ptr<ethdb::KeyValueStore>(&dst, [](ethdb::KeyValueStore*) {}));
  auto t = trie::Trie::New(trie::StateTrieID(st.root), tdb.get());
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t.value()->HashRoot(), st.root);
  EXPECT_TRUE(FlatEntries(dst, rawdb::CodeToFetchPrefix, rawdb::codeToFetchKeyLength).empty());
}

TEST(StateSync, LargeStateIntoEmptyLevelDB) {
  const util::testsupport::TempFolder dir("qc-statesync");
  auto src = OpenLDB(dir.str() + "/src");
  StateSpec spec;
  spec.accounts = 100000;
  spec.storageTries = 10000;
  spec.sharedStorage = 2000;
  spec.slotsPerTrie = 4;
  spec.codes = 500;
  BuiltState st = BuildState(*src, spec);
  auto dst = OpenLDB(dir.str() + "/dst");
  auto net = std::make_shared<Loopback>(src);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));
  Error err = RunSync(dst, st.root, LoopbackClient(net), ctx);
  cancel();
  ASSERT_FALSE(err) << err.text();
  ExpectSameState(*src, *dst, st);
  // Every shared storage trie was fetched once: leaves = accounts + distinct slots.
  EXPECT_LT(net->leavesServed.load(), spec.accounts + st.slots);
}

TEST(StateSync, EmptyStorageAndCodeAndCorruptedReplies) {
  auto src = ethdb::memorydb::New();
  StateSpec spec;
  spec.accounts = 3000;
  spec.storageTries = 0;
  spec.sharedStorage = 0;
  spec.codes = 0;
  BuiltState st = BuildState(*src, spec);
  auto dst = ethdb::memorydb::New();
  auto net = std::make_shared<Loopback>(src);
  net->corrupt = 3;  // the first replies are damaged and must be retried
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  Error err = RunSync(dst, st.root, LoopbackClient(net), ctx);
  cancel();
  ASSERT_FALSE(err) << err.text();
  ExpectSameState(*src, *dst, st);
  EXPECT_LE(net->corrupt.load(), 0);
}

TEST(StateSync, SecondSyncForAnotherRootOverOldFlatState) {
  auto src1 = ethdb::memorydb::New();
  auto src2 = ethdb::memorydb::New();
  StateSpec spec;
  spec.accounts = 2000;
  spec.storageTries = 100;
  BuiltState st1 = BuildState(*src1, spec);
  spec.seed = 2;
  spec.accounts = 1500;
  BuiltState st2 = BuildState(*src2, spec);
  auto dst = ethdb::memorydb::New();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  ASSERT_FALSE(RunSync(dst, st1.root, LoopbackClient(std::make_shared<Loopback>(src1)), ctx));
  Error err = RunSync(dst, st2.root, LoopbackClient(std::make_shared<Loopback>(src2)), ctx);
  cancel();
  ASSERT_FALSE(err) << err.text();
  ExpectSameState(*src2, *dst, st2);
}

// A storage trie that an earlier run split into two segments resumes from its
// stored marker, and the marker is gone once the trie is synced.
TEST(StateSync, StoredSegmentMarkerOfAStorageTrieIsUsedThenCleared) {
  auto src = ethdb::memorydb::New();
  StateSpec spec;
  spec.accounts = 400;
  spec.storageTries = 20;
  spec.slotsPerTrie = 60;
  BuiltState st = BuildState(*src, spec);
  auto dst = ethdb::memorydb::New();
  const Hash split = st.storageRoots[3];
  ASSERT_FALSE(rawdb::WriteSyncRoot(*dst, st.root));
  ASSERT_FALSE(rawdb::WriteSyncSegment(*dst, split, addPadding(0x8000, 0x00)));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  Error err = RunSync(dst, st.root, LoopbackClient(std::make_shared<Loopback>(src)), ctx);
  cancel();
  ASSERT_FALSE(err) << err.text();
  ExpectSameState(*src, *dst, st);
  auto it = rawdb::NewSyncSegmentsIterator(*dst, split);
  EXPECT_FALSE(it->Next());
  it->Release();
}

// Storage tries whose nodes the destination already holds are written from
// its own nodes and not fetched; every other trie is fetched once.
TEST(StateSync, StorageTriesAlreadyStoredLocallyAreNotFetched) {
  const StateSpec spec{.accounts = 600, .storageTries = 40, .sharedStorage = 10, .codes = 5};
  auto src = ethdb::memorydb::New();
  auto dst = ethdb::memorydb::New();
  BuiltState st = BuildState(*src, spec);
  auto srcTries = trie::NewDatabase(src);
  int64_t slotsToFetch = 0;
  for (size_t i = 0; i < st.storageRoots.size(); ++i) {
    auto t = trie::Trie::New(trie::TrieID(st.storageRoots[i]), srcTries.get());
    ASSERT_TRUE(t.ok());
    trie::Iterator it(t.value()->NodeIterator({}));
    if (i % 3 != 1) {
      while (it.Next()) ++slotsToFetch;
      continue;
    }
    trie::StackTrie local([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
      (void)dst->Put(ethdb::ByteView(h.data(), h.size()), blob);
    });
    while (it.Next()) ASSERT_FALSE(local.TryUpdate(it.Key, Bytes(it.Value.begin(), it.Value.end())));
    ASSERT_EQ(local.Commit().value(), st.storageRoots[i]);
  }
  auto net = std::make_shared<Loopback>(src, st.root);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  const Error err = RunSync(dst, st.root, LoopbackClient(net), ctx);
  cancel();
  EXPECT_EQ(net->leavesServed.load(), spec.accounts + slotsToFetch);
  ASSERT_FALSE(err) << err.text();
  ExpectSameState(*src, *dst, st);
}

// The source serves from its flat state, as a node with snapshots does.
TEST(StateSync, FromASourceServingItsFlatState) {
  auto src = ethdb::memorydb::New();
  StateSpec spec;
  spec.accounts = 3000;
  spec.storageTries = 200;
  spec.sharedStorage = 50;
  spec.codes = 20;
  BuiltState st = BuildState(*src, spec);
  auto dst = ethdb::memorydb::New();
  auto net = std::make_shared<Loopback>(src, st.root);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  Error err = RunSync(dst, st.root, LoopbackClient(net), ctx);
  cancel();
  ASSERT_FALSE(err) << err.text();
  ExpectSameState(*src, *dst, st);
}

TEST(StateSync, NoAnsweringPeerEndsWithAnErrorAtTheDeadline) {
  auto src = ethdb::memorydb::New();
  StateSpec spec;
  spec.accounts = 100;
  spec.storageTries = 5;
  BuiltState st = BuildState(*src, spec);
  auto net = std::make_shared<Loopback>(src);
  net->silent = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  Error err = RunSync(ethdb::memorydb::New(), st.root, LoopbackClient(net), ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("context deadline exceeded"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("no peer answered"), std::string::npos) << err.text();
}

TEST(StateSync, CancellingStopsEveryWorker) {
  auto src = ethdb::memorydb::New();
  StateSpec spec;
  spec.accounts = 5000;
  BuiltState st = BuildState(*src, spec);
  auto net = std::make_shared<Loopback>(src);
  net->silent = true;
  StateSyncerConfig cfg;
  cfg.Root = st.root;
  cfg.Client = LoopbackClient(net);
  cfg.DB = ethdb::memorydb::New();
  auto s = NewStateSyncer(cfg);
  ASSERT_TRUE(s.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_FALSE(s.value()->Start(ctx));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  Error result;
  ASSERT_EQ(s.value()->Done()->Recv(result), utils::ChanStatus::Ok);
  EXPECT_TRUE(result);
  // The queue delivers one value only.
  Error again;
  auto [short_, c2] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_NE(s.value()->Done()->Recv(short_, again), utils::ChanStatus::Ok);
  c2();
  s.value().reset();  // joins every task
}

TEST(StateSync, BadAccountLeafEndsTheSync) {
  // A source whose account trie holds a value that is no account.
  auto src = ethdb::memorydb::New();
  auto batch = src->NewBatch();
  trie::StackTrie stt([&](const Hash&, ethdb::ByteView, const Hash& h, ethdb::ByteView blob) {
    (void)batch->Put(ethdb::ByteView(h.data(), h.size()), blob);
  });
  ASSERT_FALSE(stt.TryUpdate(H(1), Bytes{0x01, 0x02}));
  Hash root = stt.Commit().value();
  ASSERT_FALSE(batch->Write());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(30));
  Error err = RunSync(ethdb::memorydb::New(), root, LoopbackClient(std::make_shared<Loopback>(src)), ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("could not decode main trie as account"), std::string::npos) << err.text();
}

// ---- a sync killed in a child process ----

// A store that kills the process before its write number killAt (batch
// writes, puts and deletes all count), or fails its write number failAt
// alone, without writing.
class killingStore final : public ethdb::KeyValueStore {
 public:
  killingStore(std::shared_ptr<ethdb::KeyValueStore> in, int64_t killAt) : in_(std::move(in)), killAt_(killAt) {}
  std::atomic<int64_t> writes{0};
  std::atomic<int64_t> failAt{0};
  // Whether the write may go on.
  bool count() {
    const int64_t n = writes.fetch_add(1) + 1;
    if (killAt_ > 0 && n == killAt_) ::kill(::getpid(), SIGKILL);
    return n != failAt.load();
  }
  Result<bool> Has(ethdb::ByteView k) override { return in_->Has(k); }
  Result<Bytes> Get(ethdb::ByteView k) override { return in_->Get(k); }
  Error Put(ethdb::ByteView k, ethdb::ByteView v) override {
    if (!count()) return errDiskFull;
    return in_->Put(k, v);
  }
  Error Delete(ethdb::ByteView k) override {
    if (!count()) return errDiskFull;
    return in_->Delete(k);
  }
  std::unique_ptr<ethdb::Iterator> NewIterator(ethdb::ByteView p, ethdb::ByteView s) override {
    return in_->NewIterator(p, s);
  }
  Error Close() override { return in_->Close(); }
  Error Compact(ethdb::ByteView a, ethdb::ByteView b) override { return in_->Compact(a, b); }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return std::make_unique<batch>(this, in_->NewBatch()); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int n) override {
    return std::make_unique<batch>(this, in_->NewBatchWithSize(n));
  }
  Result<std::shared_ptr<ethdb::Snapshot>> NewSnapshot() override { return in_->NewSnapshot(); }
  Result<std::string> Stat(const std::string& p) override { return in_->Stat(p); }

 private:
  class batch final : public ethdb::Batch {
   public:
    batch(killingStore* s, std::unique_ptr<ethdb::Batch> in) : s_(s), in_(std::move(in)) {}
    Error Delete(ethdb::ByteView k) override { return in_->Delete(k); }
    Error Put(ethdb::ByteView k, ethdb::ByteView v) override { return in_->Put(k, v); }
    Error Replay(ethdb::KeyValueWriter& w) override { return in_->Replay(w); }
    void Reset() override { in_->Reset(); }
    int ValueSize() override { return in_->ValueSize(); }
    Error Write() override {
      if (!s_->count()) return errDiskFull;
      return in_->Write();
    }

   private:
    killingStore* s_;
    std::unique_ptr<ethdb::Batch> in_;
  };
  static inline const Error errDiskFull = Error::Text("disk full");
  std::shared_ptr<ethdb::KeyValueStore> in_;
  int64_t killAt_;
};

// One write that fails ends the sync with its error, wherever it comes (the
// account trie, the storage tries, near the end), though every later write
// succeeds; a restart over what was written completes the state.
TEST(StateSync, AFailedWriteEndsTheSyncAndARestartCompletesIt) {
  const StateSpec spec{.accounts = 2000, .storageTries = 150, .sharedStorage = 30, .codes = 10};
  auto src = ethdb::memorydb::New();
  const BuiltState st = BuildState(*src, spec);
  auto sync = [&](std::shared_ptr<ethdb::KeyValueStore> dst) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    Error err = RunSync(std::move(dst), st.root, LoopbackClient(std::make_shared<Loopback>(src, st.root)), ctx);
    cancel();
    return err;
  };
  auto counted = std::make_shared<killingStore>(ethdb::memorydb::New(), 0);
  ASSERT_FALSE(sync(counted));
  const int64_t total = counted->writes.load();
  ASSERT_GT(total, 40);
  for (const int64_t failAt : {total / 8, total / 2, total * 3 / 4}) {
    SCOPED_TRACE(failAt);
    auto dst = ethdb::memorydb::New();
    auto failing = std::make_shared<killingStore>(dst, 0);
    failing->failAt = failAt;
    const Error err = sync(failing);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("disk full"), std::string::npos) << err.text();
    const Error again = sync(dst);
    ASSERT_FALSE(again) << again.text();
    ExpectSameState(*src, *dst, st);
  }
}

constexpr const char* kEnvSrc = "QC_STATESYNC_SRC";
constexpr const char* kEnvDst = "QC_STATESYNC_DST";
constexpr const char* kEnvRoot = "QC_STATESYNC_ROOT";
constexpr const char* kEnvKillAt = "QC_STATESYNC_KILL_AT";

// The child: syncs the root from the source folder into the destination
// folder and dies at the armed write.
TEST(StateSyncChild, Run) {
  const char* src = std::getenv(kEnvSrc);
  if (!src) GTEST_SKIP() << "runs only as the child of a kill test";
  auto srcDB = OpenLDB(src);
  auto dst = std::make_shared<killingStore>(OpenLDB(std::getenv(kEnvDst)), std::atoll(std::getenv(kEnvKillAt)));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  Error err = RunSync(dst, common::HexToHash(std::getenv(kEnvRoot)), LoopbackClient(std::make_shared<Loopback>(srcDB)), ctx);
  cancel();
  ASSERT_FALSE(err) << err.text();
}

// (killed by SIGKILL, exit code); the child is killed when it runs past 120 s.
std::pair<bool, int> runChild(const std::string& src, const std::string& dst, const Hash& root, int64_t killAt) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kEnvSrc) + "=" + src);
  env.push_back(std::string(kEnvDst) + "=" + dst);
  env.push_back(std::string(kEnvRoot) + "=" + root.Hex());
  env.push_back(std::string(kEnvKillAt) + "=" + std::to_string(killAt));
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=StateSyncChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return {false, -1};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, -2};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The leaves of a synced state held in db's flat entries: every account
// entry, and every storage slot once, however many accounts share its trie.
// BuildState derives each slot key from its trie and index, so distinct slot
// keys are the distinct (storage root, slot) leaves a sync fetches.
int64_t storedLeaves(ethdb::KeyValueStore& db) {
  std::set<Bytes> slots;
  for (const auto& [k, v] : StorageEntries(db)) slots.emplace(k.end() - common::HashLength, k.end());
  return static_cast<int64_t>(AccountEntries(db).size() + slots.size());
}

struct fullSync {
  int64_t writes = 0;
  int64_t leavesServed = 0;
};

// Syncs in this process over a counting store.
fullSync countWrites(const std::string& srcDir, const std::string& dstDir, const Hash& root) {
  auto srcDB = OpenLDB(srcDir);
  auto dst = std::make_shared<killingStore>(OpenLDB(dstDir), 0);
  auto net = std::make_shared<Loopback>(srcDB);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
  EXPECT_FALSE(RunSync(dst, root, LoopbackClient(net), ctx));
  cancel();
  return {dst->writes.load(), net->leavesServed.load()};
}

// Leaves that a resumed sync may be served beyond those missing from its
// flat state. Each trie resumes after its last stored leaf (positions are
// recomputed from the flat entries), and leaves fetched before the kill but
// not yet written count as missing, so a sync of whole segments is served
// exactly the missing leaves. What can come on top is the last reply of a
// segment with an end, which runs past that end by up to one leaf request
// (defaultLeafRequestLimit leaves) the next segment fetches again; one leaf
// worker keeps one segment in flight. (No trie of this test reaches
// segmentThreshold, so each is one segment and none overruns.) A resume
// that refetched what was stored is caught once more than that is stored.
constexpr int64_t resumeMargin = int64_t{defaultNumThreads} * client::defaultLeafRequestLimit;

TEST(StateSyncKill, KilledMidwayResumesWithWhatIsMissingThenAnotherRoot) {
  const util::testsupport::TempFolder dir("qc-statesync");
  const std::string src1 = dir.str() + "/src1", src2 = dir.str() + "/src2";
  BuiltState st1, st2;
  int64_t leaves = 0;  // of the state of st1
  StateSpec spec;
  spec.accounts = 6000;
  spec.storageTries = 400;
  spec.slotsPerTrie = 10;
  {
    auto db = OpenLDB(src1);
    st1 = BuildState(*db, spec);
    leaves = storedLeaves(*db);
    spec.seed = 7;
    spec.accounts = 5000;
    auto db2 = OpenLDB(src2);
    st2 = BuildState(*db2, spec);
  }
  const fullSync full = countWrites(src1, dir.str() + "/count", st1.root);
  // A sync from nothing is served every leaf once: shared storage tries once.
  ASSERT_EQ(full.leavesServed, leaves);
  ASSERT_GT(full.writes, 100);
  // Kill points: inside the account trie (its leaves take about the first
  // twentieth of the writes), among the storage tries, and near the end. The number of writes
  // differs by a few between runs (the code workers split the code hashes
  // among themselves differently, each ending with a partial request), so
  // the last point keeps clear of the end, which a run may not reach.
  const int64_t total = full.writes;
  for (int64_t killAt : {total / 32, total / 4, total / 2, total - 20}) {
    const std::string dst = dir.str() + "/dst" + std::to_string(killAt);
    auto [killed, code] = runChild(src1, dst, st1.root, killAt);
    ASSERT_TRUE(killed) << "killAt " << killAt << " code " << code;
    int64_t stored = 0;
    {
      auto dstDB = OpenLDB(dst);
      stored = storedLeaves(*dstDB);
    }
    ASSERT_LE(stored, leaves);
    // Restarted on its folder, the sync fetches only what is missing.
    auto srcDB = OpenLDB(src1);
    auto dstDB = OpenLDB(dst);
    auto net = std::make_shared<Loopback>(srcDB);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    Error err = RunSync(dstDB, st1.root, LoopbackClient(net), ctx);
    cancel();
    ASSERT_FALSE(err) << err.text();
    ExpectSameState(*srcDB, *dstDB, st1);
    const int64_t missing = leaves - stored, served = net->leavesServed.load();
    EXPECT_GE(served, missing) << "killAt " << killAt << " stored " << stored << " of " << leaves;
    EXPECT_LE(served, missing + resumeMargin) << "killAt " << killAt << " stored " << stored << " of " << leaves;
  }
  // A sync for another root over the full old state, killed while it
  // removes the old flat entries: writes 1 and 2 clear the old markers, 3
  // removes the account entries, 4 would remove the storage entries.
  const std::string dst = dir.str() + "/dst" + std::to_string(total - 20);
  auto [killed, code] = runChild(src2, dst, st2.root, 4);
  ASSERT_TRUE(killed) << code;
  {
    auto dstDB = OpenLDB(dst);
    EXPECT_EQ(rawdb::ReadSyncRoot(*dstDB).value(), st1.root);  // the old root stays recorded
    EXPECT_TRUE(AccountEntries(*dstDB).empty());
    EXPECT_FALSE(StorageEntries(*dstDB).empty());
  }
  auto [killed2, code2] = runChild(src2, dst, st2.root, 0);
  ASSERT_FALSE(killed2);
  ASSERT_EQ(code2, 0);
  auto srcDB = OpenLDB(src2);
  auto dstDB = OpenLDB(dst);
  ExpectSameState(*srcDB, *dstDB, st2);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::statesync
