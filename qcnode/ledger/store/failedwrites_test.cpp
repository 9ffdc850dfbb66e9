// The failed-write counter: every failure counted under its table, a line
// for a table at its first failure and then at most one each 10 s, telling
// how many failed since the table's line before; and the keys an owner
// keeps to write again, over a journal's steps.
#include "ledger/store/failedwrites.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/store/setjournal.h"
#include "ledger/store/storageset.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::store {
namespace {

struct fwStep {
  const char* table;
  int64_t atMs;
  bool lined;             // a line is due
  const char* lineNames;  // a text the line holds (when lined)
};

TEST(FailedWriteLog, CountsEveryFailureAndLogsATableAtMostOnceInTenSeconds) {
  int64_t now = 0;
  FailedWriteLog log([&now] { return now; });
  const std::vector<fwStep> steps = {
      {"txr", 1'000, true, "txr failed and is not kept (1 since the last line, 1 in all)"},
      {"txr", 1'001, false, ""},
      {"inc", 1'002, true, "inc failed"},  // another table has a bound of its own
      {"txr", 10'999, false, ""},
      {"txr", 11'000, true, "(3 since the last line, 4 in all)"},  // 10 s after its line
      {"inc", 12'002, true, "(1 since the last line, 2 in all)"},
      {"txr", 20'999, false, ""},
      {"txr", 21'000, true, "(2 since the last line, 6 in all)"},
  };
  int64_t total = 0;
  for (const fwStep& s : steps) {
    SCOPED_TRACE(std::string(s.table) + " at " + std::to_string(s.atMs));
    now = s.atMs;
    std::string line;
    EXPECT_EQ(log.Note(s.table, Error::Text("No space left on device"), line), s.lined);
    ++total;
    if (s.lined) {
      EXPECT_NE(line.find(s.lineNames), std::string::npos) << line;
      EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.empty()) << line;
    }
  }
  EXPECT_EQ(log.Count("txr"), 6);
  EXPECT_EQ(log.Count("inc"), 2);
  EXPECT_EQ(log.Count("tmo"), 0);
  EXPECT_EQ(log.Total(), total);
  // A success is no failure.
  std::string line;
  EXPECT_FALSE(log.Note("txr", Error(), line));
  EXPECT_EQ(log.Count("txr"), 6);
}

TEST(FailedWriteLog, TheProcessCountsReachTheCaller) {
  const int64_t before = FailedWrites("failedwrites-test"), all = FailedWritesTotal();
  EXPECT_FALSE(NoteFailedWrite("failedwrites-test", Error()));
  EXPECT_TRUE(NoteFailedWrite("failedwrites-test", Error::Text("full")));
  EXPECT_FALSE(NoteFailedWrite("failedwrites-test", Error::Text("full"))) << "a second line within 10 s";
  EXPECT_EQ(FailedWrites("failedwrites-test"), before + 2);
  EXPECT_EQ(FailedWritesTotal(), all + 2);
}

// An owner's kept records over a table of a set with a journal: what each
// record needs to be written again (the numbers of its parts) is folded
// from every write of it while kept.
struct fwParts {
  std::set<int> parts;
  void Merge(const fwParts& o) { parts.insert(o.parts.begin(), o.parts.end()); }
};

struct fwOwner {
  fwOwner() {
    table.SetStorage(std::make_shared<util::storage::MemDataStorage>());
    EXPECT_FALSE(table.Open("/fw/t", 0));
    table.SetWritable(true);
    journal.Attach(&tables, &table);
  }
  // The record's write, noted.
  void Write(int key, std::set<int> parts) {
    const Bytes k(1, static_cast<uint8_t>(key));
    kept.Note(table, "failedwrites-test", key, table.GetDataStorage()->Write(k, k), fwParts{std::move(parts)});
  }
  // A write the disk refused.
  void Refuse(int key, std::set<int> parts) {
    kept.Note(table, "failedwrites-test", key, Error::Text("No space left on device"), fwParts{std::move(parts)});
  }
  // The owner writes the kept records again, as its holders do before a write.
  std::map<int, std::set<int>> WriteAgain() {
    std::map<int, std::set<int>> out;
    for (const auto& [key, v] : kept.ToWrite()) {
      out[key] = v.parts;
      Write(key, v.parts);
    }
    return out;
  }
  util::storage::BaseStorage table;
  std::vector<SetTable> tables{{&table, "t", 0, "t"}};
  SetJournal journal{"FwJournal"};
  KeptWrites<int, fwParts> kept;
};

TEST(KeptWrites, AKeyWrittenInAStepIsWrittenOnceThereAndGoesOrComesBackWithTheStep) {
  using Parts = std::map<int, std::set<int>>;
  struct fwCase {
    const char* name;
    std::function<void(fwOwner&)> run;  // after record 1 was refused with part 1 and record 2 stored
    size_t count;                       // records kept after it
    Parts again;                        // what the owner writes again then
  };
  const std::vector<fwCase> cases = {
      {"written outside a step", [](fwOwner& o) { EXPECT_EQ(o.WriteAgain(), (Parts{{1, {1}}})); }, 0, {}},
      {"written again in a step that is stored", [](fwOwner& o) {
         o.journal.Begin();
         EXPECT_EQ(o.WriteAgain(), (Parts{{1, {1}}}));
         o.Write(2, {2});
         EXPECT_EQ(o.WriteAgain(), Parts{}) << "once a step";
         EXPECT_EQ(o.kept.Count(), 1u) << "kept while the step may still be dropped";
         EXPECT_FALSE(o.journal.Commit());
       }, 0, {}},
      {"written again in a step that is dropped, and by the step with more parts", [](fwOwner& o) {
         o.journal.Begin();
         EXPECT_EQ(o.WriteAgain(), (Parts{{1, {1}}}));
         o.Write(1, {3});
         o.Write(2, {2});
         EXPECT_EQ(o.WriteAgain(), Parts{});
         o.journal.Drop();
       }, 1, {{1, {1, 3}}}},
      {"refused again after a dropped step", [](fwOwner& o) {
         o.journal.Begin();
         (void)o.WriteAgain();
         o.journal.Drop();
         o.Refuse(1, {4});
         o.Refuse(3, {5});
       }, 2, {{1, {1, 4}}, {3, {5}}}},
      {"a table that takes no writes", [](fwOwner& o) {
         o.table.SetWritable(false);
         EXPECT_EQ(o.WriteAgain(), (Parts{{1, {1}}}));
         o.table.SetWritable(true);
       }, 1, {{1, {1}}}},
      {"all written again at once, outside a step", [](fwOwner& o) { o.kept.AllWritten(o.table); }, 0, {}},
      {"all written again at once in a step that is stored", [](fwOwner& o) {
         o.journal.Begin();
         o.Write(2, {2});
         o.kept.AllWritten(o.table);
         EXPECT_EQ(o.WriteAgain(), Parts{}) << "written into the step already";
         EXPECT_EQ(o.kept.Count(), 1u) << "kept while the step may still be dropped";
         EXPECT_FALSE(o.journal.Commit());
       }, 0, {}},
      {"all written again at once in a step that is dropped, then by the step with more parts", [](fwOwner& o) {
         o.journal.Begin();
         o.kept.AllWritten(o.table);
         o.Write(1, {3});
         o.journal.Drop();
       }, 1, {{1, {1, 3}}}},
      {"all written again at once while the table takes no writes", [](fwOwner& o) {
         o.table.SetWritable(false);
         o.kept.AllWritten(o.table);
         o.table.SetWritable(true);
       }, 1, {{1, {1}}}},
      {"a table that takes no writes, in a step that is stored", [](fwOwner& o) {
         o.journal.Begin();
         o.table.SetWritable(false);
         EXPECT_EQ(o.WriteAgain(), (Parts{{1, {1}}}));
         o.table.SetWritable(true);
         o.Write(2, {2});
         EXPECT_FALSE(o.journal.Commit());
       }, 1, {{1, {1}}}},
  };
  for (const fwCase& c : cases) {
    SCOPED_TRACE(c.name);
    fwOwner o;
    o.Write(2, {2});
    o.Refuse(1, {1});
    EXPECT_EQ(o.kept.Count(), 1u);
    c.run(o);
    EXPECT_EQ(o.kept.Count(), c.count);
    EXPECT_EQ(o.WriteAgain(), c.again);
    EXPECT_TRUE(o.kept.Empty()) << "stored once written again outside a step";
  }
}

}  // namespace
}  // namespace qc::ledger::store
