/*
 * Builds small linked transactions for ledger tests, counts and refuses store writes, and drives
 * the kill-and-reopen runs. Stores from CountingFactory hand their calls on to an inner store, but
 * each write first passes countWrite, which numbers it in process-wide counters and may kill the
 * process or refuse the write. ForEachKillPoint runs a registered writer once here to learn its
 * number of writes, then once per kill point in a child. The child is this same program limited to
 * LedgerCrashChild.Run, and learns its writer, folder and fatal write number from environment
 * variables.
 */
#include "ledger/store/testsupport_test.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "ledger/store/storageset.h"

// POSIX leaves this declaration to the program; runChild copies the variables for the child.
extern char** environ;

namespace qc::ledger::testing {

using store::EnableStorage;
using types::Address;
using types::Bytes;
using types::ByteView;
using types::TxHeight;

namespace {

// Every test starts with the storage switch off, as the process began: a
// test (or fixture) that turned it on and left it so would otherwise change
// what every later test of its program sees (a ledger that keeps its tables,
// an engine that checks its chain against them), so a program run whole
// would differ from the same tests run apart.
class storageSwitchReset : public ::testing::EmptyTestEventListener {
  // Called after the fixture's TearDown, so a fixture can still rely on the switch while it cleans
  // up.
  void OnTestEnd(const ::testing::TestInfo&) override { EnableStorage(false); }
};

// The initialiser runs before main, so the listener is in place for the first test. GoogleTest
// owns an appended listener and deletes it.
[[maybe_unused]] const bool storageSwitchResetOn = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new storageSwitchReset);
  return true;
}();

}  // namespace

std::string Hex(types::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

types::TxPtr MakeTx(TxHeight height, const Digest& prev, int64_t amount, const Address& target) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = height;
  tx->PrevLink = prev;
  // Rounds rise with the height: height 3 gives round 10.
  tx->Round = 7 + static_cast<uint32_t>(height);
  tx->TimeStamp = 3;
  tx->Target = target;
  tx->Amount = types::CurrencyFromI64(amount);
  // Taken from this amount alone, not carried along a chain: amounts 100 and 101 give balances
  // 999900 and 999899.
  tx->Balance = types::CurrencyFromI64(1000000 - amount);
  return tx;
}

Digest LinkHash(const types::TxData& tx) {
  Result<Digest> h = types::CalculateLinkHash(&tx);
  // A failed hash is not reported; the caller gets the zero digest, the same value MakeChain uses
  // as the first PrevLink.
  return h.ok() ? *h : Digest{};
}

std::vector<types::TxPtr> MakeChain(int n, int64_t seed) {
  std::vector<types::TxPtr> out;
  Digest prev{};
  for (int i = 0; i < n; ++i) {
    // The seed keeps chains apart: seed 2 with n = 3 gives amounts 200, 201 and 202. Amounts of
    // neighbouring seeds stay distinct up to n = 100.
    out.push_back(MakeTx(i, prev, seed * 100 + i));
    prev = LinkHash(*out.back());
  }
  return out;
}

Bytes TxBytes(const types::TxData& tx) {
  types::Buffer b;
  (void)types::WriteTx(&tx, b);
  return b.Take();
}

// ---------------------------------------------------------------------------

namespace {
std::atomic<int64_t> g_writes{0};
std::atomic<int64_t> g_reads{0};
// Zero means not armed; write numbers start at 1, so it can never match one.
std::atomic<int64_t> g_killAt{0};

std::atomic<int64_t> g_failAt{0};
std::atomic<int64_t> g_failCount{0};
std::atomic<int64_t> g_failed{0};

// Counts a store write; true when the armed failure refuses it.
bool countWrite() {
  // fetch_add returns the old value, so n is this write's own number, counted from 1, even when
  // several threads write.
  const int64_t n = g_writes.fetch_add(1) + 1;
  // SIGKILL cannot be caught, so no destructor or flush runs, and the write with this number never
  // reaches the inner store.
  if (g_killAt.load() != 0 && n == g_killAt.load()) ::kill(::getpid(), SIGKILL);
  const int64_t at = g_failAt.load(), count = g_failCount.load();
  // With at = 3 and count = 2, writes 3 and 4 are refused and write 5 passes; a negative count has
  // no upper end.
  if (at == 0 || n < at || (count >= 0 && n >= at + count)) return false;
  g_failed.fetch_add(1);
  return true;
}

Error noSpace() { return Error::Text("IO error: No space left on device"); }

// Put and Delete only queue, so they are not counted; the whole batch counts as one write when
// Write applies it.
class countingBatch final : public util::storage::IBatch {
 public:
  explicit countingBatch(std::unique_ptr<util::storage::IBatch> in) : in_(std::move(in)) {}
  Error Delete(ByteView key) override { return in_->Delete(key); }
  Error Put(ByteView key, ByteView value) override { return in_->Put(key, value); }
  void Reset() override { in_->Reset(); }
  int64_t ValueSize() const override { return in_->ValueSize(); }
  Error Write() override {
    // The inner batch is not touched on refusal, so its queued operations remain and Write can be
    // called again.
    if (countWrite()) return noSpace();
    return in_->Write();
  }

 private:
  std::unique_ptr<util::storage::IBatch> in_;
};

class countingStorage final : public util::storage::IDataStorage {
 public:
  explicit countingStorage(std::shared_ptr<util::storage::IDataStorage> in) : in_(std::move(in)) {}
  void Close() override { in_->Close(); }
  Error Del(ByteView key) override {
    if (countWrite()) return noSpace();
    return in_->Del(key);
  }
  void Flush() override { in_->Flush(); }
  int64_t GetKeyCount() override { return in_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(ByteView p) override { return in_->GetKeyCountByPrefix(p); }
  Error GetKeys(std::vector<Bytes>& keys) override { return in_->GetKeys(keys); }
  Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView p) override { return in_->GetKeysByPrefix(keys, p); }
  std::unique_ptr<util::storage::IBatch> NewBatch() override {
    // Batches must be wrapped too, or their writes would pass uncounted and could not be chosen as
    // kill points.
    return std::make_unique<countingBatch>(in_->NewBatch());
  }
  Error Open(const std::string& path, int bufferSize) override { return in_->Open(path, bufferSize); }
  Error OpenReadOnly(const std::string& path) override { return in_->OpenReadOnly(path); }
  Result<Bytes> Read(ByteView key) override {
    // Counts lookups by key, found or not; scans and key listings are not included.
    g_reads.fetch_add(1);
    return in_->Read(key);
  }
  void ScanAll(const util::storage::ScanFn& fn) override { in_->ScanAll(fn); }
  void ScanPrefix(ByteView p, const util::storage::ScanFn& fn) override { in_->ScanPrefix(p, fn); }
  Error Write(ByteView key, ByteView value) override {
    if (countWrite()) return noSpace();
    return in_->Write(key, value);
  }

 private:
  std::shared_ptr<util::storage::IDataStorage> in_;
};

std::map<std::string, CrashWriter>& writers() {
  // A function-local static is built on first use, so writers can register from static
  // initialisers of other source files in any link order.
  static std::map<std::string, CrashWriter> w;
  return w;
}

constexpr const char* kEnvWriter = "QC_LEDGER_CRASH_WRITER";
constexpr const char* kEnvFolder = "QC_LEDGER_CRASH_FOLDER";
constexpr const char* kEnvKillAt = "QC_LEDGER_CRASH_KILL_AT";

// (killed by SIGKILL, exit code).
std::pair<bool, int> runChild(const std::string& name, const std::string& folder, int64_t killAt) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kEnvWriter) + "=" + name);
  env.push_back(std::string(kEnvFolder) + "=" + folder);
  env.push_back(std::string(kEnvKillAt) + "=" + std::to_string(killAt));
  // envp points into the strings of env, so it is filled only after the last push_back, which
  // could have moved them.
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The filter keeps the child to the one test that runs a writer, so it does not run the whole
  // program's tests again.
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=LedgerCrashChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return {false, -1};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {false, -1};
  // Death by another signal, such as SIGSEGV, gives false and -1, which fails the caller's
  // expectations at every kill point.
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
}  // namespace

util::storage::StorageFactory CountingFactory(util::storage::StorageFactory inner) {
  return [inner = std::move(inner)]() -> std::shared_ptr<util::storage::IDataStorage> {
    return std::make_shared<countingStorage>(inner());
  };
}

void ResetStoreWrites() { g_writes.store(0); }
int64_t StoreWriteCount() { return g_writes.load(); }
void ResetStoreReads() { g_reads.store(0); }
int64_t StoreReadCount() { return g_reads.load(); }
// The result is dropped: an armed kill takes effect here, while an armed failure is counted but
// not told to the caller.
void CountOtherWrite() { (void)countWrite(); }

void ArmWriteFailure(int64_t at, int64_t count) {
  // The count goes in first because a non-zero g_failAt is what arms the failure; a write in
  // another thread then never pairs the new position with an old count.
  g_failCount.store(count);
  g_failAt.store(at);
}
void DisarmWriteFailure() { g_failAt.store(0); }
// This total is not set back by arming, disarming or ResetStoreWrites, so a test has to compare it
// with its value before.
int64_t FailedStoreWrites() { return g_failed.load(); }

bool RegisterCrashWriter(const std::string& name, CrashWriter writer) {
  writers()[name] = std::move(writer);
  return true;
}

KillPointReport ForEachKillPoint(const std::string& writer, const std::function<void(const std::string&)>& prepare,
                                 const std::function<CrashState(const std::string&)>& check) {
  KillPointReport rep;
  auto it = writers().find(writer);
  EXPECT_NE(it, writers().end()) << writer;
  // EXPECT_NE does not end the function, so this return keeps the end iterator from being used
  // below.
  if (it == writers().end()) return rep;
  // The storage switch on throughout (the folders prepared, written and
  // read back), as the child runs the writer, and as it was after.
  struct storageOn {
    const bool was = store::IsStorageEnabled();
    storageOn() { EnableStorage(true); }
    ~storageOn() { EnableStorage(was); }
  } const storage;
  TempDir dir;
  const std::string clean = dir.Sub("clean");
  prepare(clean);
  // Reset after prepare, so that only the writer's own writes are numbered, as in the child, which
  // does not run prepare.
  ResetStoreWrites();
  // A gated write that is dropped still succeeds and never reaches the counter, so it would be no
  // kill point; comparing this total exposes it.
  const uint64_t dropped = util::storage::DroppedWritesTotal();
  it->second(clean, CountingFactory(util::storage::leveldbstorage::Factory()));
  rep.writes = StoreWriteCount();
  EXPECT_EQ(util::storage::DroppedWritesTotal(), dropped) << writer << " wrote to a table that is not writable";
  EXPECT_GT(rep.writes, 0);
  EXPECT_EQ(check(clean), CrashState::After) << "clean run of " << writer;
  // With 3 writes there are four children: k = 0, 1 and 2 die before writes 1, 2 and 3, and k = 3
  // waits for a fourth write that should not come, so it ends normally.
  for (int64_t k = 0; k <= rep.writes; ++k) {
    const std::string folder = dir.Sub("k" + std::to_string(k));
    // Each kill point needs a fresh folder, since the child before has changed its own.
    prepare(folder);
    auto [killed, code] = runChild(writer, folder, k + 1);
    if (k < rep.writes) {
      EXPECT_TRUE(killed) << writer << ": child not killed before write " << k + 1 << " (exit code " << code << ")";
    } else {
      EXPECT_FALSE(killed);
      EXPECT_EQ(code, 0) << writer;
    }
    rep.killed += killed ? 1 : 0;
    const CrashState s = check(folder);
    EXPECT_NE(s, CrashState::Mixed) << writer << ": killed before write " << k + 1;
    if (k == 0) {
      EXPECT_EQ(s, CrashState::Before) << writer;
    }
    if (k == rep.writes) {
      EXPECT_EQ(s, CrashState::After) << writer;
    }
    (s == CrashState::Before ? rep.before : rep.after) += s != CrashState::Mixed ? 1 : 0;
  }
  return rep;
}

// The child side: runs one registered writer armed to die at a write.
TEST(LedgerCrashChild, Run) {
  const char* name = std::getenv(kEnvWriter);
  if (!name) GTEST_SKIP() << "runs only as the child of a kill-and-reopen test";
  auto it = writers().find(name);
  // The separate exit code tells an unregistered writer apart from a finished run in the parent's
  // message.
  if (it == writers().end()) std::_Exit(3);
  EnableStorage(true);
  ResetStoreWrites();
  // The only place that arms the kill, so the parent, which runs the same writer, is never killed
  // by its own counter.
  g_killAt.store(std::atoll(std::getenv(kEnvKillAt)));
  it->second(std::getenv(kEnvFolder), CountingFactory(util::storage::leveldbstorage::Factory()));
  // Ends at once, without static destructors or GoogleTest's closing steps, so code 0 tells the
  // parent that the writer returned.
  std::_Exit(0);
}

}  // namespace qc::ledger::testing
