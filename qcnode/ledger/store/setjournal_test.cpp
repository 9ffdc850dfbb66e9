// The set journal over three tables in memory: what a step shows while it
// runs, how it reaches the stores, a journal found at open (read-only, then
// completed), a completion that fails (at each table in turn, with a restart
// after; a write while it fails), and a record that does not decode.
#include "ledger/store/setjournal.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/store/failedwrites.h"
#include "ledger/store/storageset.h"
#include "util/clog/logcapture_test.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::store {
namespace {

using util::storage::IBatch;
using util::storage::IDataStorage;
using util::storage::MemDataStorage;
using util::storage::MemStorageSpace;

Bytes sjtB(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A store that counts its writes and fails them once `allow` runs out, and
// always in the table named `refusing`.
struct sjtFaults {
  int writes = 0;
  int allow = -1;  // writes still allowed (-1: any number)
  std::string refusing;
};

class sjtStore final : public IDataStorage {
 public:
  sjtStore(std::shared_ptr<MemStorageSpace> space, std::shared_ptr<sjtFaults> f, std::string name)
      : in_(std::make_shared<MemDataStorage>(std::move(space))), f_(std::move(f)), name_(std::move(name)) {}
  void Close() override { in_->Close(); }
  Error Del(ByteView k) override {
    if (Error e = count()) return e;
    return in_->Del(k);
  }
  void Flush() override {}
  int64_t GetKeyCount() override { return in_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(ByteView p) override { return in_->GetKeyCountByPrefix(p); }
  Error GetKeys(std::vector<Bytes>& k) override { return in_->GetKeys(k); }
  Error GetKeysByPrefix(std::vector<Bytes>& k, ByteView p) override { return in_->GetKeysByPrefix(k, p); }
  std::unique_ptr<IBatch> NewBatch() override;
  Error Open(const std::string& path, int b) override { return in_->Open(path, b); }
  Error OpenReadOnly(const std::string& path) override { return in_->OpenReadOnly(path); }
  Result<Bytes> Read(ByteView k) override { return in_->Read(k); }
  void ScanAll(const util::storage::ScanFn& fn) override { in_->ScanAll(fn); }
  void ScanPrefix(ByteView p, const util::storage::ScanFn& fn) override { in_->ScanPrefix(p, fn); }
  Error Write(ByteView k, ByteView v) override {
    if (Error e = count()) return e;
    return in_->Write(k, v);
  }
  Error count() {
    if (f_->allow == 0 || f_->refusing == name_) return Error::Text("disk full");
    if (f_->allow > 0) --f_->allow;
    ++f_->writes;
    return {};
  }
  std::shared_ptr<MemDataStorage> in_;
  std::shared_ptr<sjtFaults> f_;
  std::string name_;
};

class sjtBatch final : public IBatch {
 public:
  sjtBatch(sjtStore& s, std::unique_ptr<IBatch> in) : s_(s), in_(std::move(in)) {}
  Error Delete(ByteView k) override { return in_->Delete(k); }
  Error Put(ByteView k, ByteView v) override { return in_->Put(k, v); }
  void Reset() override { in_->Reset(); }
  int64_t ValueSize() const override { return in_->ValueSize(); }
  Error Write() override {
    if (Error e = s_.count()) return e;
    return in_->Write();
  }

 private:
  sjtStore& s_;
  std::unique_ptr<IBatch> in_;
};

std::unique_ptr<IBatch> sjtStore::NewBatch() { return std::make_unique<sjtBatch>(*this, in_->NewBatch()); }

// Three tables "a", "b" and "etc" (the record table) of one folder in a
// shared space; a second set over the same space is a restart.
struct sjtSet {
  sjtSet(std::shared_ptr<MemStorageSpace> space, std::shared_ptr<sjtFaults> f, bool writable,
         std::string_view key = "Journal")
      : journal(key) {
    list = {{&a, "a", 0, "a"}, {&b, "b", 0, "b"}, {&etc, "etc", 0, "etc"}};
    for (const SetTable& t : list) t.table->SetStorage(std::make_shared<sjtStore>(space, f, t.folder));
    for (const SetTable& t : list) EXPECT_FALSE(t.table->Open(std::string("/s/") + t.folder, 0));
    for (BaseStorage* t : {&a, &b, &etc}) t->SetWritable(writable);
    journal.Attach(&list, &etc);
  }
  BaseStorage a, b, etc;
  std::vector<SetTable> list;
  SetJournal journal;
};

std::string sjtRead(BaseStorage& t, std::string_view k) {
  Result<Bytes> r = t.GetDataStorage()->Read(sjtB(k));
  return r.ok() ? std::string(r->begin(), r->end()) : std::string("-");
}

std::vector<std::string> sjtKeys(BaseStorage& t, std::string_view prefix) {
  const ByteView p(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
  std::vector<Bytes> keys(static_cast<size_t>(t.GetDataStorage()->GetKeyCountByPrefix(p)));
  EXPECT_FALSE(t.GetDataStorage()->GetKeysByPrefix(keys, p));
  std::vector<std::string> out;
  for (const Bytes& k : keys) out.emplace_back(k.begin(), k.end());
  return out;
}

std::vector<std::string> sjtScan(BaseStorage& t, std::string_view prefix, size_t stopAfter = 100) {
  std::vector<std::string> out;
  const ByteView p(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
  t.GetDataStorage()->ScanPrefix(p, [&](ByteView k, ByteView v) -> Error {
    out.push_back(std::string(k.begin(), k.end()) + "=" + std::string(v.begin(), v.end()));
    return out.size() >= stopAfter ? Error::Text("enough") : Error();
  });
  return out;
}

void sjtPut(BaseStorage& t, std::string_view k, std::string_view v) {
  ASSERT_FALSE(t.GetDataStorage()->Write(sjtB(k), sjtB(v)));
}

TEST(SetJournal, AStepShowsItsChangesOverTheStoresUntilItIsCommitted) {
  auto space = std::make_shared<MemStorageSpace>();
  auto f = std::make_shared<sjtFaults>();
  sjtSet s(space, f, true);
  for (const char* k : {"k1", "k3", "k5", "x1"}) sjtPut(s.a, k, std::string("old") + k);
  f->writes = 0;

  s.journal.Begin();
  sjtPut(s.a, "k2", "new2");  // before, between and after stored keys
  sjtPut(s.a, "k3", "new3");  // over a stored key
  sjtPut(s.a, "k9", "new9");
  ASSERT_FALSE(s.a.GetDataStorage()->Del(sjtB("k5")));
  ASSERT_FALSE(s.a.GetDataStorage()->Del(sjtB("k0")));  // absent: no error, nothing listed
  std::unique_ptr<IBatch> batch = s.a.GetDataStorage()->NewBatch();
  ASSERT_FALSE(batch->Put(sjtB("k4"), sjtB("new4")));
  ASSERT_FALSE(batch->Delete(sjtB("k2")));
  ASSERT_FALSE(batch->Write());
  sjtPut(s.b, "z", "bz");
  EXPECT_EQ(f->writes, 0) << "nothing reaches a store during the step";

  EXPECT_EQ(sjtRead(s.a, "k2"), "-");
  EXPECT_EQ(sjtRead(s.a, "k3"), "new3");
  EXPECT_EQ(sjtRead(s.a, "k5"), "-");
  EXPECT_EQ(sjtRead(s.a, "k1"), "oldk1");
  EXPECT_EQ(sjtKeys(s.a, "k"), (std::vector<std::string>{"k1", "k3", "k4", "k9"}));
  EXPECT_EQ(s.a.GetDataStorage()->GetKeyCount(), 5);
  EXPECT_EQ(sjtScan(s.a, ""), (std::vector<std::string>{"k1=oldk1", "k3=new3", "k4=new4", "k9=new9", "x1=oldx1"}));
  EXPECT_EQ(sjtScan(s.a, "k", 2), (std::vector<std::string>{"k1=oldk1", "k3=new3"})) << "a scan stops when told";
  // Key slots that hold bytes take as many leading bytes as fit.
  std::vector<Bytes> slots{Bytes(1, 0), Bytes(1, 0)};
  ASSERT_FALSE(s.a.GetDataStorage()->GetKeys(slots));
  EXPECT_EQ(slots, (std::vector<Bytes>{sjtB("k"), sjtB("k")}));

  ASSERT_FALSE(s.journal.Commit());
  EXPECT_FALSE(s.journal.Pending());
  EXPECT_EQ(f->writes, 4) << "the journal record, one batch per table, the record's removal";
  EXPECT_EQ(sjtRead(s.etc, "Journal"), "-");
  // The stores themselves (a fresh set over the same space) hold the step.
  sjtSet again(space, f, true);
  EXPECT_EQ(sjtScan(again.a, ""), (std::vector<std::string>{"k1=oldk1", "k3=new3", "k4=new4", "k9=new9", "x1=oldx1"}));
  EXPECT_EQ(sjtRead(again.b, "z"), "bz");
}

TEST(SetJournal, AStepOfOneTableIsOneBatchWithoutARecord) {
  auto space = std::make_shared<MemStorageSpace>();
  auto f = std::make_shared<sjtFaults>();
  sjtSet s(space, f, true);
  s.journal.Begin();
  sjtPut(s.b, "p", "1");
  sjtPut(s.b, "q", "2");
  ASSERT_FALSE(s.journal.Commit());
  EXPECT_EQ(f->writes, 1);
  // An empty step writes nothing.
  s.journal.Begin();
  ASSERT_FALSE(s.journal.Commit());
  EXPECT_EQ(f->writes, 1);
  // After the step the tables write straight to their stores again.
  sjtPut(s.a, "r", "3");
  EXPECT_EQ(f->writes, 2);
}

// A dropped step leaves no trace: the tables show their stores again and
// take writes straight; a step begun over a pending journal leaves that
// journal pending as it was, and its completion stores only its changes.
TEST(SetJournal, ADroppedStepLeavesTheStoresAndAPendingJournalAsTheyWere) {
  auto space = std::make_shared<MemStorageSpace>();
  auto f = std::make_shared<sjtFaults>();
  sjtSet s(space, f, true);
  for (BaseStorage* t : {&s.a, &s.b}) sjtPut(*t, t == &s.a ? "k" : "gone", "old");
  f->writes = 0;

  s.journal.Begin();
  sjtPut(s.a, "k", "step");
  sjtPut(s.a, "fresh", "step");
  ASSERT_FALSE(s.b.GetDataStorage()->Del(sjtB("gone")));
  EXPECT_EQ(sjtRead(s.a, "k"), "step");
  s.journal.Drop();
  EXPECT_FALSE(s.journal.Capturing());
  EXPECT_FALSE(s.journal.Pending());
  EXPECT_EQ(f->writes, 0);
  EXPECT_EQ(sjtScan(s.a, ""), (std::vector<std::string>{"k=old"}));
  EXPECT_EQ(sjtRead(s.b, "gone"), "old");
  sjtPut(s.a, "after", "1");
  EXPECT_EQ(f->writes, 1) << "the tables write straight to their stores again";
  s.journal.Drop();  // no step: nothing

  // A pending journal (its completion failed), then a step over it.
  s.journal.Begin();
  sjtPut(s.a, "k", "pending");
  sjtPut(s.b, "p", "pending");
  f->allow = 0;
  EXPECT_TRUE(s.journal.Commit());
  ASSERT_TRUE(s.journal.Pending());
  s.journal.Begin();
  ASSERT_TRUE(s.journal.Capturing());
  sjtPut(s.a, "k", "step");
  sjtPut(s.b, "q", "step");
  sjtPut(s.etc, "r", "step");
  s.journal.Drop();
  EXPECT_TRUE(s.journal.Pending());
  EXPECT_EQ(sjtRead(s.a, "k"), "pending");
  EXPECT_EQ(sjtRead(s.b, "q"), "-");
  EXPECT_EQ(sjtRead(s.etc, "r"), "-");
  f->allow = -1;
  ASSERT_FALSE(s.journal.Complete());
  sjtSet again(space, f, true);
  EXPECT_EQ(sjtScan(again.a, ""), (std::vector<std::string>{"after=1", "k=pending"}));
  EXPECT_EQ(sjtScan(again.b, ""), (std::vector<std::string>{"gone=old", "p=pending"}));
  EXPECT_EQ(sjtScan(again.etc, ""), (std::vector<std::string>{}));
}

// A stop after the journal was stored and before every table had its
// batch: the next open shows the step whole, read-only too, and the journal
// is completed when the set takes writes.
TEST(SetJournal, AJournalFoundAtOpenIsShownAndThenCompleted) {
  auto space = std::make_shared<MemStorageSpace>();
  auto f = std::make_shared<sjtFaults>();
  {
    sjtSet s(space, f, true);
    sjtPut(s.a, "k", "old");
    sjtPut(s.b, "gone", "old");
    s.journal.Begin();
    sjtPut(s.a, "k", "new");
    ASSERT_FALSE(s.b.GetDataStorage()->Del(sjtB("gone")));
    sjtPut(s.etc, "PrunedRound", "11");
    f->allow = 1;  // the record, then the stores fail
    EXPECT_TRUE(s.journal.Commit());
    EXPECT_TRUE(s.journal.Pending());
  }  // the process stops
  f->allow = -1;
  {
    sjtSet ro(space, f, false);
    EXPECT_EQ(sjtRead(ro.a, "k"), "old");
    ASSERT_FALSE(ro.journal.Recover());
    EXPECT_TRUE(ro.journal.Pending());
    EXPECT_EQ(sjtRead(ro.a, "k"), "new");
    EXPECT_EQ(sjtRead(ro.b, "gone"), "-");
    EXPECT_EQ(sjtRead(ro.etc, "PrunedRound"), "11");
    // A gated write of the read-only set is dropped above the journal.
    const int writes = f->writes;
    EXPECT_FALSE(util::storage::Del(ro.a, sjtB("k")));
    EXPECT_EQ(f->writes, writes);
    EXPECT_TRUE(ro.journal.Pending());
  }  // closed without completing: the journal stays
  {
    sjtSet w(space, f, true);
    ASSERT_FALSE(w.journal.Recover());
    ASSERT_TRUE(w.journal.Pending());
    ASSERT_FALSE(w.journal.Complete());
    EXPECT_FALSE(w.journal.Pending());
  }
  sjtSet after(space, f, true);
  ASSERT_FALSE(after.journal.Recover());
  EXPECT_FALSE(after.journal.Pending());
  EXPECT_EQ(sjtRead(after.a, "k"), "new");
  EXPECT_EQ(sjtRead(after.b, "gone"), "-");
  EXPECT_EQ(sjtRead(after.etc, "PrunedRound"), "11");
  EXPECT_EQ(sjtRead(after.etc, "Journal"), "-");
}

// A completion that fails after the record was stored keeps the step in the
// overlays. A later write
// joins it only with the journal's record stored anew that holds it (a
// table refuses its batch, the record table takes writes); on a full disk
// the write is refused and the journal stays as it was. A restart, by a
// kill before space returns or after the journal completed, finds the step
// and what the later write was answered, nothing else.
TEST(SetJournal, AWriteWhileACompletionFailsIsTakenOnlyIntoAStoredRecord) {
  struct pendCase {
    const char* name;
    const char* refusing;  // the one table that refuses writes (none: every store refuses)
  };
  const std::vector<pendCase> cases = {
      {"the disk full", ""},
      {"table b refuses, the record table takes writes", "b"},
  };
  for (const pendCase& c : cases) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (killed ? ", killed while full" : ", space returned"));
      const bool taken = *c.refusing != 0;
      auto space = std::make_shared<MemStorageSpace>();
      auto f = std::make_shared<sjtFaults>();
      sjtSet s(space, f, true);
      s.journal.Begin();
      sjtPut(s.a, "k", "1");
      sjtPut(s.b, "k", "1");
      f->allow = 1;  // the record only
      EXPECT_TRUE(s.journal.Commit());
      ASSERT_TRUE(s.journal.Pending());
      if (taken) {
        f->allow = -1;
        f->refusing = c.refusing;
      }
      const Error err = s.b.GetDataStorage()->Write(sjtB("k"), sjtB("2"));
      EXPECT_EQ(!err, taken) << err.text();
      if (err) {
        EXPECT_NE(std::string(err.text()).find("disk full"), std::string::npos) << err.text();
      }
      EXPECT_TRUE(s.journal.Pending());
      EXPECT_EQ(sjtRead(s.b, "k"), taken ? "2" : "1") << "in place, as answered";
      EXPECT_EQ(sjtRead(s.a, "k"), "1");
      if (!killed) {
        f->allow = -1;
        f->refusing.clear();
        sjtPut(s.a, "later", "3");  // completes the journal first, then writes
        EXPECT_FALSE(s.journal.Pending());
      }
      f->allow = -1;
      f->refusing.clear();
      sjtSet again(space, f, true);
      ASSERT_FALSE(again.journal.Recover());
      ASSERT_FALSE(again.journal.Complete());
      EXPECT_EQ(sjtRead(again.a, "k"), "1");
      EXPECT_EQ(sjtRead(again.b, "k"), taken ? "2" : "1") << "after the restart, as answered";
      EXPECT_EQ(sjtRead(again.a, "later"), killed ? "-" : "3");
      EXPECT_EQ(sjtRead(again.etc, "Journal"), "-");
    }
  }
}

// A journal that cannot complete on a full disk is tried again before every
// write, and every write is refused meanwhile: each try and each refusal is
// counted, and each is told in at most one line in 10 s with the counts
// (before, a line each, thousands a run).
TEST(SetJournal, CompletionsAndWritesAFullDiskRefusesAreCountedAndLoggedOnceInTenSeconds) {
  auto space = std::make_shared<MemStorageSpace>();
  auto f = std::make_shared<sjtFaults>();
  sjtSet s(space, f, true, "RateJournal");
  s.journal.Begin();
  sjtPut(s.a, "k", "1");
  sjtPut(s.b, "k", "1");
  f->allow = 1;  // the record only
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  EXPECT_TRUE(s.journal.Commit());
  ASSERT_TRUE(s.journal.Pending());
  f->allow = 0;  // the disk full
  constexpr int kWrites = 40;
  for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(s.b.GetDataStorage()->Write(sjtB("w"), sjtB("2")));
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(FailedWrites("journal RateJournal"), kWrites + 1) << "the commit's completion and each write's";
  EXPECT_EQ(FailedWrites("journal RateJournal refused"), kWrites);
  EXPECT_EQ(logged->Count("journal RateJournal not completed, kept for the next write (1 since the last line, 1 in all)"),
            1u);
  EXPECT_EQ(logged->Count("journal RateJournal not completed, kept for the next write"), 1u);
  EXPECT_EQ(logged->Count("journal RateJournal not completed and its record not stored: a write refused"), 1u);
  EXPECT_TRUE(s.journal.Pending());
  f->allow = -1;
  sjtPut(s.a, "later", "3");
  EXPECT_FALSE(s.journal.Pending()) << "completed at the write once space is back";
}

// A try that stores nothing leaves the step running over the stores as
// they were, so that its owner can put its memory back and drop it (a
// journal pending before the step is pending again, unchanged); one whose
// record reached the disk is kept, as after Commit, and is no error.
TEST(SetJournal, ATryThatStoresNothingLeavesTheStepToDrop) {
  struct tryCase {
    const char* name;
    bool pendingBefore;  // a journal is pending (record stored) when the step begins
    bool twoTables;      // the step changes a and b (a record), else only a
    int allow;           // writes the stores take during the try
    bool kept;           // the try keeps the step
  };
  const std::vector<tryCase> cases = {
      {"one table, its batch refused", false, false, 0, false},
      {"two tables, the record refused", false, true, 0, false},
      {"two tables, the record stored and the tables refused", false, true, 1, true},
      {"over a pending journal, the new record refused", true, false, 0, false},
      {"over a pending journal, the new record stored", true, false, 1, true},
  };
  for (const tryCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto space = std::make_shared<MemStorageSpace>();
    auto f = std::make_shared<sjtFaults>();
    sjtSet s(space, f, true);
    sjtPut(s.a, "k", "old");
    sjtPut(s.b, "k", "old");
    if (c.pendingBefore) {
      s.journal.Begin();
      sjtPut(s.a, "p", "pending");
      sjtPut(s.b, "p", "pending");
      f->allow = 1;  // the record only
      EXPECT_TRUE(s.journal.Commit());
      ASSERT_TRUE(s.journal.Pending());
    }
    f->allow = -1;
    s.journal.Begin();
    sjtPut(s.a, "k", "step");
    if (c.twoTables) sjtPut(s.b, "k", "step");
    f->allow = c.allow;
    const Error err = s.journal.TryCommit();
    f->allow = -1;
    if (c.kept) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_FALSE(s.journal.Capturing());
      EXPECT_EQ(sjtRead(s.a, "k"), "step");
    } else {
      EXPECT_TRUE(err);
      ASSERT_TRUE(s.journal.Capturing());
      EXPECT_EQ(sjtRead(s.a, "k"), "step") << "the step still shows";
      s.journal.Drop();
      EXPECT_EQ(s.journal.Pending(), c.pendingBefore);
      EXPECT_EQ(sjtRead(s.a, "k"), "old");
      EXPECT_EQ(sjtRead(s.b, "k"), "old");
    }
    ASSERT_FALSE(s.journal.Complete());
    // A restart finds what the try kept and nothing of what it refused.
    sjtSet again(space, f, true);
    ASSERT_FALSE(again.journal.Recover());
    ASSERT_FALSE(again.journal.Complete());
    EXPECT_EQ(sjtRead(again.a, "k"), c.kept ? "step" : "old");
    EXPECT_EQ(sjtRead(again.b, "k"), c.kept && c.twoTables ? "step" : "old");
    EXPECT_EQ(sjtRead(again.a, "p"), c.pendingBefore ? "pending" : "-");
    EXPECT_EQ(sjtRead(again.etc, "Journal"), "-");
  }
}

// While a step runs, every table's store gives it to the writers, who learn
// from it what became of their writes once it ended: kept when the step or
// its record was stored, not when it was dropped, taken off or left pending
// in memory alone.
TEST(SetJournal, AStepTellsItsWritersWhetherItsWritesWereKept) {
  struct endCase {
    const char* name;
    bool twoTables;  // the step changes a and b (a record), else only a
    int allow;       // writes the stores take at its end
    std::function<void(SetJournal&)> end;
    bool kept;
  };
  auto commit = [](SetJournal& j) { (void)j.Commit(); };
  auto tryCommit = [](SetJournal& j) { (void)j.TryCommit(); };
  const std::vector<endCase> cases = {
      {"committed", true, -1, commit, true},
      {"committed, the record stored and a table refused", true, 1, commit, true},
      {"committed, its one table's batch refused", false, 0, commit, false},
      {"tried and stored", false, -1, tryCommit, true},
      {"tried, the record stored and the tables refused", true, 1, tryCommit, true},
      {"tried, nothing stored, then dropped", false, 0, [](SetJournal& j) {
         EXPECT_TRUE(j.TryCommit());
         ASSERT_TRUE(j.Capturing());
         EXPECT_FALSE(j.Step()->Ended()) << "the step goes on until it is dropped";
         j.Drop();
       }, false},
      {"dropped", true, -1, [](SetJournal& j) { j.Drop(); }, false},
      {"taken off", true, -1, [](SetJournal& j) { j.Detach(); }, false},
  };
  for (const endCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto space = std::make_shared<MemStorageSpace>();
    auto f = std::make_shared<sjtFaults>();
    sjtSet s(space, f, true);
    EXPECT_EQ(s.a.GetDataStorage()->HoldingStep(), nullptr);
    s.journal.Begin();
    const std::shared_ptr<const util::storage::HeldWriteStep> step = s.a.GetDataStorage()->HoldingStep();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(s.b.GetDataStorage()->HoldingStep(), step);
    EXPECT_EQ(s.etc.GetDataStorage()->HoldingStep(), step);
    s.journal.Begin();
    EXPECT_EQ(s.a.GetDataStorage()->HoldingStep(), step) << "a Begin while it runs goes on with it";
    sjtPut(s.a, "k", "step");
    if (c.twoTables) sjtPut(s.b, "k", "step");
    EXPECT_FALSE(step->Ended());
    f->allow = c.allow;
    c.end(s.journal);
    f->allow = -1;
    EXPECT_TRUE(step->Ended());
    EXPECT_EQ(step->Kept(), c.kept);
    EXPECT_EQ(s.a.GetDataStorage()->HoldingStep(), nullptr) << "no step holds writes after it";
    s.journal.Begin();
    EXPECT_NE(s.a.GetDataStorage()->HoldingStep(), step) << "the next step is another";
    s.journal.Drop();
    EXPECT_EQ(step->Kept(), c.kept) << "told once";
    // A kill now, and a restart: it finds the step exactly when it was kept.
    sjtSet again(space, f, true);
    ASSERT_FALSE(again.journal.Recover());
    EXPECT_EQ(sjtRead(again.a, "k"), c.kept ? "step" : "-");
  }
}

// A step over every table of the set whose completion fails at each of its
// writes in turn (the record, each table's batch, the record table's batch
// that removes the record), the disk staying full: the try refuses the step
// only when nothing of it is stored (the record refused), else the step is
// kept whatever table failed. A restart, by a kill while the disk is still
// full or after space returned and the journal completed, finds a kept step
// whole and a refused one nowhere.
TEST(SetJournal, AStepFailedAtEachTableInTurnIsWholeOrAbsentAfterARestart) {
  constexpr int kWrites = 4;
  for (int allow = 0; allow <= kWrites; ++allow) {
    for (const bool killed : {true, false}) {
      SCOPED_TRACE("writes taken " + std::to_string(allow) + (killed ? ", killed while full" : ", space returned"));
      auto space = std::make_shared<MemStorageSpace>();
      auto f = std::make_shared<sjtFaults>();
      sjtSet s(space, f, true);
      for (BaseStorage* t : {&s.a, &s.b, &s.etc}) sjtPut(*t, "k", "old");
      s.journal.Begin();
      for (BaseStorage* t : {&s.a, &s.b, &s.etc}) sjtPut(*t, "k", "step");
      f->writes = 0;
      f->allow = allow;
      const Error err = s.journal.TryCommit();
      const bool taken = !err;
      EXPECT_EQ(taken, allow > 0) << err.text();
      if (allow == kWrites) {
        EXPECT_EQ(f->writes, kWrites) << "a clean completion";
      }
      if (!taken) {
        ASSERT_TRUE(s.journal.Capturing());
        s.journal.Drop();
      }
      const std::string want = taken ? "step" : "old";
      for (BaseStorage* t : {&s.a, &s.b, &s.etc}) EXPECT_EQ(sjtRead(*t, "k"), want) << "in place, as answered";
      if (!killed) {
        f->allow = -1;
        EXPECT_FALSE(s.journal.Complete());
      }
      sjtSet again(space, f, true);
      ASSERT_FALSE(again.journal.Recover());
      for (BaseStorage* t : {&again.a, &again.b, &again.etc}) EXPECT_EQ(sjtRead(*t, "k"), want) << "after the restart";
      f->allow = -1;
      ASSERT_FALSE(again.journal.Complete());
      EXPECT_FALSE(again.journal.Pending());
      for (BaseStorage* t : {&again.a, &again.b, &again.etc}) EXPECT_EQ(sjtRead(*t, "k"), want) << "completed";
      EXPECT_EQ(sjtRead(again.etc, "Journal"), "-");
    }
  }
}

// Records that do not decode are refused and left where they are; the
// tables show their stores.
TEST(SetJournal, AnUnreadableRecordIsLeftInPlace) {
  auto space = std::make_shared<MemStorageSpace>();
  auto f = std::make_shared<sjtFaults>();
  {
    // A valid record of two tables, to cut and patch below.
    sjtSet s(space, f, true);
    s.journal.Begin();
    sjtPut(s.a, "k", "new");
    sjtPut(s.b, "k", "new");
    f->allow = 1;
    EXPECT_TRUE(s.journal.Commit());
  }
  f->allow = -1;
  Bytes valid;
  {
    sjtSet s(space, f, true);
    valid = *s.etc.GetDataStorage()->Read(sjtB("Journal"));
  }
  Bytes unknownTable = valid;
  for (size_t i = 0; i + 1 < unknownTable.size(); ++i)
    if (unknownTable[i] == 1 && unknownTable[i + 1] == 'a') unknownTable[i + 1] = 'q';
  Bytes badOp = valid;
  badOp.at(5) = 7;  // table count, name "a" (two length bytes and one), change count, operation
  const std::vector<Bytes> cases = {
      valid.empty() ? Bytes{} : Bytes(valid.begin(), valid.end() - 1),  // cut short
      [&] {
        Bytes b = valid;
        b.push_back(0);
        return b;
      }(),  // trailing byte
      unknownTable,
      badOp,                          // a table the set does not have; an unknown operation
      Bytes{0xFF, 0xFF, 0xFF, 0x0F},  // a count far beyond the bytes
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    sjtSet s(space, f, true);
    sjtPut(s.etc, "Journal", std::string(cases[i].begin(), cases[i].end()));
    EXPECT_TRUE(s.journal.Recover());
    EXPECT_FALSE(s.journal.Pending());
    EXPECT_EQ(sjtRead(s.a, "k"), "-");
    EXPECT_EQ(sjtRead(s.etc, "Journal"), std::string(cases[i].begin(), cases[i].end()));
  }
}

}  // namespace
}  // namespace qc::ledger::store
