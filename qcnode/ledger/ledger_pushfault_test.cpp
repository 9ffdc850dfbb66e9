// A push whose store writes fail (a full disk) on LevelDB folders: the
// failure is injected at every store write of the push in turn, and the
// refused push must leave the ledger, the held-account chain and their
// stores as they were, the next push must go through with a jump link that
// verifies, and a reopened folder must hold nothing that was refused.
// Another keeps the disk full after the failing write while more pushes and
// the ledger's upkeep run: what the push kept stays (the receiver's list
// too), what the host makes meanwhile links where the ledger's chain does,
// and the pushes go on once space returns, in place and after a restart.
// A second test fills a small tmpfs for real, where the test may mount one:
// the pushes go on once space returns, in the same process and after a
// restart, with everything acknowledged and nothing refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledger/crashledger_test.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"
#include "util/storage/killchild_test.h"
#include "util/storage/tmpfs_test.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using recvinfo::RI_RECEIVE;

namespace {

const Address kFaultAccount = Addr(6, types::AccountClass_Synthetic);
const Address kFaultReceiver = Addr(200);

// What the ledger and the held chain show of the account.
struct pfState {
  TxHeight height = -1;
  std::string balance;
  Digest link{};
  std::vector<std::string> chain;  // the ledger's transactions (their link hashes), bottom up
  TxHeight heldHeight = -1;
  std::vector<std::string> held;
  std::string nextWithLink;  // a next transfer with the jump link the ledger sets up
  bool linkVerifies = false;
  bool topRecorded = false;  // the receiver's list names the height above the top
  bool operator==(const pfState&) const = default;
};

void PrintTo(const pfState& s, std::ostream* os) {
  *os << "{height " << s.height << ", balance " << s.balance << ", link " << Hex(s.link).substr(0, 8) << ", chain";
  for (const std::string& t : s.chain) *os << " " << t;
  *os << ", held " << s.heldHeight << ":";
  for (const std::string& t : s.held) *os << " " << t;
  *os << ", next " << s.nextWithLink << (s.linkVerifies ? " (verifies)" : " (fails)")
      << (s.topRecorded ? ", recorded above the top" : "") << "}";
}

std::string pfTxText(const TxPtr& t) { return t ? Hex(LinkHash(*t)).substr(0, 8) : std::string("-"); }

TxPtr pfNext(Ledger& l, RoundNum round, int64_t amount) { return NextTransfer(l, kFaultAccount, round, amount); }

pfState pfRead(CrashLedger& c) {
  pfState s;
  AccountPtr a = c.l.accounts.getRawAccount(kFaultAccount).first;
  if (!a) return s;
  store::AccountsStorage& st = c.l.getAccountsStorage();
  s.height = a->getTxChainHeight();
  s.balance = a->getLatestBalance(st).String();
  s.link = c.l.GetAccountLatestTxLink(kFaultAccount).first;
  for (TxHeight h = 0; h < s.height; ++h) {
    Result<TxPtr> t = a->getTx(h, st);
    s.chain.push_back(pfTxText(t.ok() ? *t : nullptr));
  }
  s.heldHeight = c.hold.GetAccountTxChainHeight(kFaultAccount);
  for (TxHeight h = 0; h < s.heldHeight; ++h) {
    Result<TxPtr> t = c.hold.GetAccountTx(kFaultAccount, h);
    s.held.push_back(pfTxText(t.ok() ? *t : nullptr));
  }
  TxPtr next = pfNext(c.l, 60, 1);
  Result<std::optional<types::HSMT::JumpLinkProof>> proof = c.l.GetJumpLinkProof(kFaultAccount, *next);
  if (proof.ok()) {
    s.nextWithLink = Hex(types::calculateTxHash(*next, true).value_or(Digest{})).substr(0, 8);
    s.linkVerifies = account::VerifyTxJumpLink(next, proof->has_value() ? &**proof : nullptr);
  }
  s.topRecorded = c.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, kFaultReceiver, kFaultAccount, s.height) != nullptr;
  return s;
}

// The held account with n transfers (rounds 10, 11, ...) in the ledger and
// the held chain: the transfer at height 10 carries a jump link.
void pfPrepare(const std::string& folder, int n) {
  CrashLedger c(folder, Ldb(), true);
  ASSERT_TRUE(c.ok);
  c.hold.SetLocalShard(0);
  OpenTestAccount(c.l, kFaultAccount, 5);
  OpenTestAccount(c.l, kFaultReceiver, 5);
  ASSERT_FALSE(c.hold.AddAccount(kFaultAccount, 5));
  for (int i = 0; i < n; ++i) {
    TxPtr tx = pfNext(c.l, 10 + static_cast<RoundNum>(i), 100 + i);
    AppendTestTx(c.l, kFaultAccount, tx);
    ASSERT_FALSE(c.hold.InsertAccountTx(kFaultAccount, tx));
  }
  c.l.storage.DeleteTxDelayed();
}

// Pushes the next transfer with its jump link, which must verify and be the
// one the ledger's own chain gives; the push must go through. Appends the
// pushed transfer to `pushed`, counts a jump link in `links`.
void pfPushNext(CrashLedger& c, RoundNum round, int64_t amount, std::vector<std::string>& pushed, int& links) {
  TxPtr next = pfNext(c.l, round, amount);
  Result<std::optional<types::HSMT::JumpLinkProof>> proof = c.l.GetJumpLinkProof(kFaultAccount, *next);
  ASSERT_TRUE(proof.ok()) << proof.error().text();
  const types::HSMT::JumpLinkProof* p = proof->has_value() ? &**proof : nullptr;
  EXPECT_TRUE(account::VerifyTxJumpLink(next, p)) << "jump link proof";
  TxPtr own = next->Clone();
  AccountPtr a = c.l.accounts.getRawAccount(kFaultAccount).first;
  ASSERT_TRUE(a && a->setupTxJumpLink(*own, c.l.getAccountsStorage()).ok());
  EXPECT_EQ(own->JumpDist, next->JumpDist);
  EXPECT_EQ(own->JumpLink ? *own->JumpLink : Digest{}, next->JumpLink ? *next->JumpLink : Digest{})
      << "the jump link of the ledger's chain";
  links += p ? 1 : 0;
  EXPECT_EQ(c.l.CheckTxForWrite(kFaultAccount, next, p, next->Height).first, TXPOS_WRITABLE);
  auto [added, err] = c.l.PushAccountTxAndRecord(kFaultAccount, next);
  ASSERT_FALSE(err) << err.text();
  pushed.push_back(pfTxText(next));
  c.l.storage.DeleteTxDelayed();
  const pfState s = pfRead(c);
  EXPECT_EQ(s.held, s.chain) << "the held chain follows the ledger once space returns";
}

// The reopened folder holds `before` and then exactly `pushed` on top, in
// the ledger and in the held chain alike.
void pfExpectReopened(const std::string& folder, const pfState& before, const std::vector<std::string>& pushed) {
  CrashLedger r(folder, Ldb(), true);
  ASSERT_TRUE(r.ok);
  const pfState s = pfRead(r);
  std::vector<std::string> want = before.chain;
  want.insert(want.end(), pushed.begin(), pushed.end());
  EXPECT_EQ(s.chain, want) << "nothing refused is on the chain, everything kept is";
  EXPECT_EQ(s.held, s.chain) << "the held chain is the ledger's";
  EXPECT_TRUE(s.linkVerifies);
}

enum class pfRetry { InPlace, AfterReopen };

struct pfCase {
  const char* name;
  int64_t failing;  // writes refused from the armed one on (-1: all until space returns)
  pfRetry retry;
  // The disk stays full after the push while more pushes and the ledger's
  // upkeep (delayed deletions, the round's trie commit) run.
  bool staysFull = false;
};

enum class pfOutcome { Refused, Kept, Clean };

// The receiver's list names every height of the account from `from` below
// its top, in its table and (unless the ledger was just reopened, which
// reads the lists only at a node's load) in memory.
bool pfAllRecorded(CrashLedger& c, TxHeight from, bool inMemory) {
  const TxHeight top = pfRead(c).height;
  for (TxHeight h = from; h < top; ++h) {
    if (!c.l.storage.GetTxRecvInfoStorage(RI_RECEIVE).Dump(kFaultAccount, h).ok()) return false;
    if (inMemory && !c.l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, kFaultReceiver, kFaultAccount, h)) return false;
  }
  return true;
}

// One run: write k of the push and `failing` after it are refused (and, if
// the disk stays full, everything after them until space returns), then
// space returns and the next transfers are pushed. A push is refused, or
// kept (its journal record was stored: it completes later), or clean (no
// write of it failed: k lies beyond its writes).
pfOutcome pfRunAt(const pfCase& pc, int64_t k) {
  TempDir dir;
  const std::string folder = dir.Sub("l");
  pfPrepare(folder, 9);
  pfState before;
  std::vector<std::string> pushed;
  int links = 0;
  pfOutcome out = pfOutcome::Clean;
  {
    CrashLedger c(folder, CountingFactory(Ldb()), true);
    EXPECT_TRUE(c.ok);
    if (!c.ok) return out;
    before = pfRead(c);
    EXPECT_EQ(before.height, 9);
    EXPECT_TRUE(before.linkVerifies);
    TxPtr tx = pfNext(c.l, 50, 7);
    ResetStoreWrites();
    const int64_t failedBefore = FailedStoreWrites();
    ArmWriteFailure(k, pc.failing);
    auto [added, err] = c.l.PushAccountTxAndRecord(kFaultAccount, tx);
    if (!pc.staysFull) DisarmWriteFailure();
    if (err) {
      out = pfOutcome::Refused;
      EXPECT_NE(std::string(err.text()).find("No space left on device"), std::string::npos) << err.text();
      EXPECT_EQ(pfRead(c), before) << "memory after the refused push";
    } else {
      out = FailedStoreWrites() == failedBefore ? pfOutcome::Clean : pfOutcome::Kept;
      pushed.push_back(pfTxText(tx));
      const pfState s = pfRead(c);
      EXPECT_EQ(s.height, before.height + 1);
      EXPECT_EQ(s.chain.back(), pushed.back());
      // The ledger reads back whole what it took; the held chain may lack a
      // kept push whose mirror write the full disk refused (it follows once
      // space returns), never hold one the ledger lacks.
      EXPECT_EQ(std::count(s.chain.begin(), s.chain.end(), "-"), 0) << "a height of the chain unreadable";
      EXPECT_LE(s.held.size(), s.chain.size());
      EXPECT_TRUE(std::equal(s.held.begin(), s.held.end(), s.chain.begin()));
      EXPECT_TRUE(pfAllRecorded(c, before.height, true)) << "the kept push is in the receiver's list";
    }
    if (pc.staysFull) {
      const pfState taken = pfRead(c);
      for (int i = 0; i < 3 && out != pfOutcome::Clean; ++i) {
        SCOPED_TRACE("still full, push " + std::to_string(i));
        EXPECT_TRUE(c.l.PushAccountTxAndRecord(kFaultAccount, pfNext(c.l, 51 + i, 3)).second)
            << "a push while the disk is full";
        c.l.storage.DeleteTxDelayed();
        (void)c.l.GetAccountsSnapshot(c.world.GetRound());
        EXPECT_EQ(pfRead(c), taken);
      }
      // What the host makes meanwhile links where the ledger's chain does,
      // whether or not its held chain took the pushes the ledger kept.
      const CreatedTx made = c.l.CreateTxTransferCoin(55, kFaultAccount, kFaultReceiver,
                                                      types::MakeCurrency(1, types::CuUnit), true, nullptr, 0);
      EXPECT_FALSE(made.err) << made.err.text();
      if (made.tx) {
        EXPECT_EQ(made.tx->Height, taken.height);
        EXPECT_TRUE(account::VerifyTxJumpLink(made.tx, made.jumpLinkProof ? &*made.jumpLinkProof : nullptr))
            << "the jump link of a transfer made with the disk full";
      }
      DisarmWriteFailure();
    }
    if (pc.retry == pfRetry::InPlace) {
      pfPushNext(c, 60, 9, pushed, links);
      pfPushNext(c, 61, 11, pushed, links);
      EXPECT_TRUE(pfAllRecorded(c, before.height, true)) << "every push taken is in the receiver's list";
    }
  }
  if (pc.retry == pfRetry::AfterReopen) {
    CrashLedger c(folder, Ldb(), true);
    EXPECT_TRUE(c.ok);
    if (!c.ok) return out;
    if (out == pfOutcome::Refused) {
      EXPECT_EQ(pfRead(c), before) << "the stores after the refused push";
    }
    pfPushNext(c, 60, 9, pushed, links);
    pfPushNext(c, 61, 11, pushed, links);
    EXPECT_TRUE(pfAllRecorded(c, before.height, false)) << "every push taken is in the receiver's list";
  }
  EXPECT_EQ(links, 1) << "one of the two pushes after space returned carries a jump link";
  pfExpectReopened(folder, before, pushed);
  return out;
}

struct pfTally {
  int64_t refused = 0;
  int64_t kept = 0;
};

// Runs `run` with write k failing, for k = 1, 2, ... until a run has no
// refused write (its push needs fewer writes than k).
pfTally pfEveryWrite(const std::function<pfOutcome(int64_t)>& run) {
  pfTally t;
  int64_t k = 1;
  for (; k <= 64; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    const pfOutcome o = run(k);
    if (::testing::Test::HasFatalFailure()) return t;
    if (o == pfOutcome::Clean) break;
    t.refused += o == pfOutcome::Refused ? 1 : 0;
    t.kept += o == pfOutcome::Kept ? 1 : 0;
  }
  EXPECT_LE(k, 64) << "a push without a refused write";
  return t;
}

// Write k of the push fails, for k = 1, 2, ... until the push needs fewer
// writes than k; either the disk stays full for the rest of the push, or
// only the one write fails.
TEST(LedgerPushFault, ARefusedWriteLeavesTheLedgerAndItsStoresAsTheyWere) {
  const std::vector<pfCase> cases = {
      {"disk full, retried in place", -1, pfRetry::InPlace},
      {"disk full, retried after a restart", -1, pfRetry::AfterReopen},
      {"one write refused, retried in place", 1, pfRetry::InPlace},
  };
  for (const pfCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    EXPECT_GT(pfEveryWrite([&pc](int64_t k) { return pfRunAt(pc, k); }).refused, 0);
  }
}

// The disk stays full after the failing write of the push, whichever it is:
// the journal's record, or a table's batch after it (the record stored: the
// push is kept and completes once space returns).
TEST(LedgerPushFault, ADiskThatStaysFullLosesNothingTakenAndTheHostGoesOnOnceSpaceReturns) {
  const std::vector<pfCase> cases = {
      {"stays full, retried in place", -1, pfRetry::InPlace, true},
      {"stays full, retried after a restart", -1, pfRetry::AfterReopen, true},
  };
  for (const pfCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    const pfTally t = pfEveryWrite([&pc](int64_t k) { return pfRunAt(pc, k); });
    EXPECT_GT(t.refused, 0);
    EXPECT_GT(t.kept, 0) << "no push was kept by its journal";
  }
}

// Pushes that a full disk refuses, as a peer's or a client's transactions
// may meet one again and again: their lines are counted as the ledger's
// refusals are, one line of a kind and one summary of the rest. Before, each
// wrote its line (up to 256 a second while the disk was full).
TEST(LedgerPushFault, PushesAFullDiskRefusesWriteOneLineAKindAndASummary) {
  util::clog::ResetCountedLines();
  TempDir dir;
  const std::string folder = dir.Sub("l");
  pfPrepare(folder, 9);
  if (::testing::Test::HasFatalFailure()) return;
  CrashLedger c(folder, CountingFactory(Ldb()), true);
  ASSERT_TRUE(c.ok);
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  constexpr int kPushes = 40;
  ResetStoreWrites();
  ArmWriteFailure(1, -1);
  int refused = 0;
  for (int i = 0; i < kPushes; ++i) refused += c.l.PushAccountTxAndRecord(kFaultAccount, pfNext(c.l, 50, 7)).second ? 1 : 0;
  DisarmWriteFailure();
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(refused, kPushes);
  EXPECT_EQ(lines->Count("push tx("), 2u) << "a line and a summary";
  EXPECT_EQ(lines->Count(util::strfmt::Sprintf("more in the 10 s after its line (%d in all)", kPushes)), 1u);
}

// The shard's record, refused by a full disk when the ledger is given its
// shard, is written at the next push once space is back: a restart reads it.
TEST(LedgerPushFault, AShardRecordTheDiskRefusedIsWrittenAtTheNextPush) {
  TempDir dir;
  const std::string folder = dir.Sub("l");
  pfPrepare(folder, 9);
  if (::testing::Test::HasFatalFailure()) return;
  {
    CrashLedger c(folder, CountingFactory(Ldb()), true);
    ASSERT_TRUE(c.ok);
    ASSERT_FALSE(c.l.storage.etcStorage.Del("ShardNum"));
    ResetStoreWrites();
    ArmWriteFailure(1, -1);
    c.l.SetShard(0);
    DisarmWriteFailure();
    ASSERT_GT(FailedStoreWrites(), 0);
    EXPECT_TRUE(util::storage::IsNotStored(c.l.storage.etcStorage.ReadInt32("ShardNum").second));
    std::vector<std::string> pushed;
    int links = 0;
    pfPushNext(c, 60, 9, pushed, links);
  }
  // The tables as a start finds them, before the ledger writes its shard.
  store::LedgerStorage st;
  ASSERT_FALSE(st.SetStorage(Ldb(), folder, false));
  const auto [shard, err] = st.etcStorage.ReadInt32("ShardNum");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(shard, 0);
  st.CloseStorage();
}

// ---------------------------------------------------------------------------
// A kill while the disk is full: a child process (this program again) pushes
// with write k refused and every write after it, tells what the push was
// answered, pushes again while full (with a write of the ledger's own beside
// each push, answered too) and is killed. The reopened folder holds the push
// if it was taken and nothing of it if it was refused, the writes answered
// as taken and none refused, and the pushes go on.

constexpr const char* kPfEnvFolder = "QC_PUSHFAULT_FOLDER";
constexpr const char* kPfEnvFailAt = "QC_PUSHFAULT_FAIL_AT";
constexpr const char* kPfProbeKey = "pushfault-probe-";

TEST(LedgerPushFaultChild, KilledWhileFull) {
  const char* folder = std::getenv(kPfEnvFolder);
  const char* failAt = std::getenv(kPfEnvFailAt);
  if (!folder || !failAt) GTEST_SKIP() << "runs only as the child of the kill-while-full test";
  CrashLedger c(folder, CountingFactory(Ldb()), true);
  if (!c.ok) std::_Exit(4);
  TxPtr tx = pfNext(c.l, 50, 7);
  ResetStoreWrites();
  ArmWriteFailure(std::atoll(failAt), -1);
  const Error err = c.l.PushAccountTxAndRecord(kFaultAccount, tx).second;
  {
    std::ofstream answer(std::string(folder) + "/answer");
    answer << (err ? "refused" : FailedStoreWrites() > 0 ? "kept" : "clean") << "\n";
  }
  for (int i = 0; i < 3; ++i) {
    (void)c.l.PushAccountTxAndRecord(kFaultAccount, pfNext(c.l, 51 + i, 3));
    c.l.storage.DeleteTxDelayed();
    // A write of the ledger's own outside a push, answered as it is.
    const Error probe = c.l.storage.etcStorage.WriteInt64(kPfProbeKey + std::to_string(i), 100 + i);
    std::ofstream(std::string(folder) + "/answer", std::ios::app) << (probe ? "refused" : "taken") << "\n";
  }
  ::raise(SIGKILL);
  std::_Exit(5);
}

TEST(LedgerPushFault, AKillWhileTheDiskIsFullLosesNothingTaken) {
  int64_t kept = 0, refused = 0, k = 1;
  for (; k <= 64; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    TempDir dir;
    const std::string folder = dir.Sub("l");
    pfPrepare(folder, 9);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> pushed;
    pfState before;
    {
      CrashLedger c(folder, Ldb(), true);
      ASSERT_TRUE(c.ok);
      before = pfRead(c);
      pushed.push_back(pfTxText(pfNext(c.l, 50, 7)));
    }
    const int status = util::storage::killtest::RunTestChild(
        "LedgerPushFaultChild.KilledWhileFull",
        {std::string(kPfEnvFolder) + "=" + folder, std::string(kPfEnvFailAt) + "=" + std::to_string(k)});
    ASSERT_TRUE(util::storage::killtest::KilledBySigkill(status)) << "child status " << status;
    std::string answer;
    std::vector<std::string> probes;
    {
      std::ifstream in(folder + "/answer");
      in >> answer;
      for (std::string p; in >> p;) probes.push_back(p);
    }
    ASSERT_FALSE(answer.empty()) << "the child gave no answer";
    if (answer == "clean") break;
    if (answer == "refused") {
      ++refused;
      pushed.clear();
    } else {
      ++kept;
    }
    {
      CrashLedger r(folder, Ldb(), true);
      ASSERT_TRUE(r.ok);
      const pfState s = pfRead(r);
      std::vector<std::string> want = before.chain;
      want.insert(want.end(), pushed.begin(), pushed.end());
      EXPECT_EQ(s.chain, want) << "after the kill: the push if it was taken, nothing of it if refused";
      EXPECT_EQ(s.held, s.chain) << "the held chain follows the ledger at the start";
      EXPECT_TRUE(pfAllRecorded(r, before.height, false)) << "the taken push is in the receiver's list";
      EXPECT_EQ(probes.size(), 3u);
      for (size_t i = 0; i < probes.size(); ++i) {
        const auto [v, err] = r.l.storage.etcStorage.ReadInt64(kPfProbeKey + std::to_string(i));
        if (probes[i] == "taken") {
          EXPECT_FALSE(err) << "a write answered as taken while full is lost by the kill: " << i;
          EXPECT_EQ(v, 100 + static_cast<int64_t>(i));
        } else {
          EXPECT_TRUE(err) << "a refused write is stored: " << i;
        }
      }
      int links = 0;
      pfPushNext(r, 60, 9, pushed, links);
      pfPushNext(r, 61, 11, pushed, links);
    }
    pfExpectReopened(folder, before, pushed);
  }
  EXPECT_LE(k, 64) << "a push without a refused write";
  EXPECT_GT(refused, 0);
  EXPECT_GT(kept, 0);
}

// ---------------------------------------------------------------------------
// A real full file system: a tmpfs of a few megabytes mounted on a folder
// the test makes (root only, unmounted in every case), filled with a file
// until the ledger's writes fail, then freed by deleting the file.

TEST(LedgerPushFault, AFullFileSystemRefusesPushesThatLeaveNoTrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  util::storage::testing::SmallTmpfs fs(dir.Sub("small"), "6m");
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs: " << fs.why;
  const std::string folder = fs.path + "/l";
  const std::string filler = fs.path + "/filler";
  pfPrepare(folder, 10);
  if (::testing::Test::HasFatalFailure()) return;

  pfState start;  // the chain before the first fill
  std::vector<std::string> pushed;  // every push acknowledged since
  int links = 0;
  {
    CrashLedger c(folder, Ldb(), true);
    ASSERT_TRUE(c.ok);
    start = pfRead(c);
    RoundNum round = 50;
    // Three times, with a little more or less room left each time (so that
    // the first failing write falls elsewhere): fill the file system but
    // for a few kilobytes, then push until the stores refuse (bounded: a
    // push takes a few hundred bytes of logs).
    for (const int64_t spare : {16384, 4096, 40960}) {
      SCOPED_TRACE("room left " + std::to_string(spare));
      util::storage::testing::FillFileSystem(filler, 64 << 20, spare);
      std::string refusal;
      pfState before;
      for (int i = 0; i < 400 && refusal.empty(); ++i, ++round) {
        before = pfRead(c);
        TxPtr tx = pfNext(c.l, round, 3);
        auto [added, err] = c.l.PushAccountTxAndRecord(kFaultAccount, tx);
        if (err) refusal = err.text();
        else pushed.push_back(pfTxText(tx));
      }
      ASSERT_FALSE(refusal.empty()) << "the file system never filled";
      EXPECT_NE(refusal.find("No space left on device"), std::string::npos) << refusal;
      EXPECT_EQ(pfRead(c), before) << "memory after the refused push";
      // Still full: refused again, still without a trace, by the store that
      // failed, which lets no write reach its database before it reopens.
      const Error again = c.l.PushAccountTxAndRecord(kFaultAccount, pfNext(c.l, round, 4)).second;
      ASSERT_TRUE(again);
      EXPECT_NE(again.text().find("refuses writes since a write failed"), std::string::npos) << again.text();
      EXPECT_EQ(pfRead(c), before);

      // Space returns: the pushes go on in the same process (the stores that
      // failed a write reopen at their next one), each with a jump link that
      // verifies where its height carries one.
      std::filesystem::remove(filler);
      for (int i = 0; i < 8; ++i, ++round) {
        pfPushNext(c, round + 1, 5 + i, pushed, links);
        if (::testing::Test::HasFatalFailure()) return;
      }
      const pfState after = pfRead(c);
      std::vector<std::string> want = start.chain;
      want.insert(want.end(), pushed.begin(), pushed.end());
      EXPECT_EQ(after.chain, want) << "nothing refused is on the chain, everything acknowledged is";
      EXPECT_EQ(after.held, after.chain);
      EXPECT_TRUE(after.linkVerifies);
    }
    EXPECT_GT(links, 0) << "no push after space returned carried a jump link";
  }
  // A restart: the stores open from the folder with every push that was
  // acknowledged and none that was refused, and the held chain follows.
  pfExpectReopened(folder, start, pushed);
  if (::testing::Test::HasFatalFailure()) return;
  // And the pushes go on after the restart.
  {
    CrashLedger r(folder, Ldb(), true);
    ASSERT_TRUE(r.ok);
    pfPushNext(r, 200, 3, pushed, links);
    pfPushNext(r, 201, 4, pushed, links);
  }
  pfExpectReopened(folder, start, pushed);
}

}  // namespace
}  // namespace qc::ledger::testing
