#include "util/clog/countedline.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "util/clog/logcapture_test.h"

namespace qc::util::clog {
namespace {

// Events at the given times: a line for the first, then none until 10 s
// after the last line, which tells every event since the one before.
TEST(CountedLine, ALineForTheFirstEventThenAtMostOneEvery10sWithTheCountSinceTheLast) {
  int64_t now = 0;
  CountedLine line([&] { return now; });
  struct step {
    int64_t atMs;
    bool due;
    uint64_t sinceLine, total;
  };
  const std::vector<step> steps = {
      {5'000, true, 1, 1},  {5'001, false, 0, 0}, {9'000, false, 0, 0},  {14'999, false, 0, 0},
      {15'000, true, 4, 5}, {15'000, false, 0, 0}, {40'000, true, 2, 7}, {40'001, false, 0, 0},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.atMs);
    now = s.atMs;
    const auto due = line.Note();
    ASSERT_EQ(due.has_value(), s.due);
    if (due) {
      EXPECT_EQ(due->sinceLine, s.sinceLine);
      EXPECT_EQ(due->total, s.total);
    }
  }
  EXPECT_EQ(line.Total(), steps.size());
}

// The lines of a CountedLines table as a caller writes them: its own line
// when Note says it is due, the table's summaries, captured as written.
class CountedLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLoggerRuntime(log_); }
  void TearDown() override { SetLoggerRuntime(nullptr); }
  // One event of `key`: the caller's line is `key` with " #n" (n counting
  // the events of the key), written when due.
  void event(CountedLines& t, const std::string& key) {
    const int n = ++events_[key];
    if (t.Note(key)) Printf(CL_RPC, L_NORMAL_INFO, false, "%s #%d\n", key, n);
  }
  std::vector<std::string>& lines() { return log_->lines; }
  int64_t now_ = 1'000;
  std::function<int64_t()> clock_ = [this] { return now_; };
  std::shared_ptr<testing::LogLines> log_ = std::make_shared<testing::LogLines>();
  std::map<std::string, int> events_;
};

// Refusals of several kinds repeated in one window: each kind writes its
// first line, in full, and once the window has closed one summary with the
// count of the others; the next event after it writes its line again.
TEST_F(CountedLinesTest, EachKeyWritesItsFirstLineThenOneSummaryWithTheCountOnceItsWindowCloses) {
  CountedLines t(CL_RPC, L_NORMAL_INFO, 8, clock_);
  const std::vector<std::pair<std::string, int>> table = {
      {"quarn_getAccountDetail err=invalid addr", 1000},
      {"quarn_transferCoin err=invalid sign: the signature holds no bytes", 7},
      {"push tx(TX_TRANSFER_COIN) failed > err : #", 2},
      {"GetOwnerBalances err=no result", 1},
  };
  for (int round = 0; round < 1000; ++round) {
    for (const auto& [key, times] : table)
      if (round < times) event(t, key);
    now_ += 5;  // all within the first 10 s
  }
  ASSERT_LT(now_, 1'000 + CountedLines::kLineEveryMs);
  std::vector<std::string> firstWindow = lines();
  ASSERT_EQ(firstWindow.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(firstWindow[i], table[i].first + " #1\n");
  t.Flush();  // nothing has closed yet
  EXPECT_EQ(lines().size(), table.size());

  now_ = 1'000 + CountedLines::kLineEveryMs;
  t.Flush();
  const std::vector<std::string> summaries(lines().begin() + static_cast<long>(table.size()), lines().end());
  std::vector<std::string> want;  // in the order of the keys
  std::map<std::string, int> byKey(table.begin(), table.end());
  for (const auto& [key, times] : byKey)
    if (times > 1)
      want.push_back(key + ": " + std::to_string(times - 1) + " more in the 10 s after its line (" +
                     std::to_string(times) + " in all)\n");
  EXPECT_EQ(summaries, want);
  t.Flush();
  EXPECT_EQ(lines().size(), table.size() + want.size()) << "a summary is written once";

  // The next event writes its line again, in full; one in a new window
  // that is followed by nothing writes no summary.
  event(t, table[0].first);
  EXPECT_EQ(lines().back(), table[0].first + " #1001\n");
  for (const auto& [key, times] : table) EXPECT_EQ(t.Total(key), static_cast<uint64_t>(times) + (key == table[0].first));
}

// A window's summary is written by the next note of any key, before that
// note's own line; the key's own next event after the close writes its
// summary and then its line.
TEST_F(CountedLinesTest, ASummaryIsWrittenByTheNextNoteOfAnyKeyBeforeItsLine) {
  CountedLines t(CL_RPC, L_NORMAL_INFO, 8, clock_);
  for (int i = 0; i < 3; ++i) event(t, "a");
  now_ += CountedLines::kLineEveryMs;
  event(t, "b");
  EXPECT_EQ(lines(), (std::vector<std::string>{"a #1\n", "a: 2 more in the 10 s after its line (3 in all)\n", "b #1\n"}));
  event(t, "b");
  now_ += CountedLines::kLineEveryMs;
  event(t, "b");
  EXPECT_EQ(lines().size(), 5u);
  EXPECT_EQ(lines()[3], "b: 1 more in the 10 s after its line (2 in all)\n");
  EXPECT_EQ(lines()[4], "b #3\n");
}

// The table holds at most its bound of keys: while every key holds a
// window, the events of further keys are folded together (their first line
// written, the rest counted and told in one summary); a key whose window has
// closed with nothing to tell gives its place to a new one.
TEST_F(CountedLinesTest, TheKeyTableIsBoundedAndFoldsFurtherKeysTogetherWhileFull) {
  constexpr size_t kBound = 4;
  CountedLines t(CL_RPC, L_NORMAL_INFO, kBound, clock_);
  for (size_t k = 0; k < kBound; ++k) event(t, "held " + std::to_string(k));
  for (int i = 0; i < 500; ++i) event(t, "client-chosen " + std::to_string(i));
  EXPECT_EQ(t.Keys(), kBound);
  EXPECT_EQ(t.Folded(), 500u);
  ASSERT_EQ(lines().size(), kBound + 1);
  EXPECT_EQ(lines().back(), "client-chosen 0 #1\n");

  now_ += CountedLines::kLineEveryMs;
  t.Flush();
  ASSERT_EQ(lines().size(), kBound + 2);
  EXPECT_EQ(lines().back(),
            "499 more lines of kinds beyond the 4 that the table of repeated lines held, folded together, in the 10 s "
            "after the first of them (500 in all)\n");
  // Every held key's window has closed with nothing to tell: new keys take
  // their places and write their own lines.
  for (int i = 0; i < 3; ++i) event(t, "new " + std::to_string(i));
  EXPECT_EQ(t.Keys(), kBound);
  EXPECT_EQ(t.Folded(), 500u);
  EXPECT_EQ(lines().back(), "new 2 #1\n");
  // A key longer than the bound is held cut.
  const std::string longKey(10 * CountedLines::kMaxKeyBytes, 'k');
  event(t, longKey);
  EXPECT_EQ(t.Total(longKey), 1u);
  EXPECT_EQ(t.Total(longKey.substr(0, CountedLines::kMaxKeyBytes)), 1u);
}

// FlushCountedLines reaches every table of the process.
TEST_F(CountedLinesTest, FlushCountedLinesWritesTheDueSummariesOfEveryTable) {
  CountedLines a(CL_RPC, L_NORMAL_INFO, 8, clock_), b(CL_Ledger, L_NORMAL_INFO, 8, clock_);
  for (int i = 0; i < 2; ++i) {
    event(a, "in a");
    event(b, "in b");
  }
  now_ += CountedLines::kLineEveryMs;
  FlushCountedLines();
  EXPECT_EQ(log_->Count(": 1 more in the 10 s after its line (2 in all)"), 2u);
  // When the program ends, the windows still open tell theirs too.
  event(a, "in a");
  event(a, "in a");
  FlushCountedLines();
  EXPECT_EQ(log_->Count("(4 in all)"), 0u);
  FlushCountedLines(true);
  EXPECT_EQ(log_->Count("in a: 1 more in the 10 s after its line (4 in all)"), 1u);
  // A reset table writes its keys' lines again at once.
  event(b, "in b");
  ResetCountedLines();
  EXPECT_EQ(a.Keys() + b.Keys(), 0u);
  event(b, "in b");
  EXPECT_EQ(lines().back(), "in b #4\n");
}

// The summary of a window names the sources of the events it counts (the
// thread's SourceScope, or the one given): the first kNamedSources with
// their counts, the others together; the node's own events name none. So a
// peer's flood of a kind does not hide that another peer met it too.
TEST_F(CountedLinesTest, ASummaryNamesTheSourcesOfWhatItCounts) {
  CountedLines t(CL_Network, L_NORMAL_INFO, 8, clock_);
  {
    const SourceScope first("peer 1a2b3c4d");
    EXPECT_EQ(CurrentSource(), "peer 1a2b3c4d");
    event(t, "OnReceivePeerMessage failed");  // its line; what follows is counted
    {
      const SourceScope inner("inner");
      EXPECT_EQ(CurrentSource(), "inner");
    }
    EXPECT_EQ(CurrentSource(), "peer 1a2b3c4d") << "the scope before is current again";
  }
  EXPECT_EQ(CurrentSource(), "");
  const std::vector<std::pair<std::string, int>> floods = {
      {"peer 1a2b3c4d", 999}, {"127.0.0.1", 2}, {"", 5}, {"peer 00000001", 1}, {"peer 00000002", 3},
      {std::string(500, 'p'), 4},
  };
  for (const auto& [source, events] : floods) {
    const SourceScope from(source);
    for (int i = 0; i < events; ++i) event(t, "OnReceivePeerMessage failed");
  }
  now_ += CountedLines::kLineEveryMs;
  t.Flush();
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1],
            "OnReceivePeerMessage failed: 1014 more in the 10 s after its line (1015 in all), from peer 1a2b3c4d "
            "(999), 127.0.0.1 (2), peer 00000001 (1) and others (7)\n")
      << "the node's own five are named nowhere";
  // A window with a single source names it; the next window starts anew.
  for (int i = 0; i < 3; ++i) t.Note("k", "peer 00000009");
  now_ += CountedLines::kLineEveryMs;
  t.Flush();
  EXPECT_EQ(lines().back(), "k: 2 more in the 10 s after its line (3 in all), from peer 00000009 (2)\n");
  for (int i = 0; i < 2; ++i) t.Note("k");
  now_ += CountedLines::kLineEveryMs;
  t.Flush();
  EXPECT_EQ(lines().back(), "k: 1 more in the 10 s after its line (5 in all)\n");
  // A long source is named cut.
  for (int i = 0; i < 2; ++i) t.Note("long", std::string(1000, 's'));
  now_ += CountedLines::kLineEveryMs;
  t.Flush();
  EXPECT_LT(lines().back().size(), 200u) << lines().back();
}

// One source (a client that varies a text the node's errors quote, a peer
// that varies what its messages hold) opens at most kKeysPerSource keys of
// a table: its further kinds are folded together while its keys hold their
// windows, or take the place of one of its own whose window has closed; the
// table keeps room for the others, whose kinds keep lines of their own.
TEST_F(CountedLinesTest, OneSourceOpensAtMostItsShareOfTheKeys) {
  constexpr size_t kBound = 32;
  CountedLines t(CL_RPC, L_NORMAL_INFO, kBound, clock_);
  {
    const SourceScope flooder("10.1.1.1");
    for (int i = 0; i < 1000; ++i) event(t, "quarn_x err=unknown word " + std::to_string(i));
  }
  EXPECT_EQ(t.Keys(), CountedLines::kKeysPerSource);
  EXPECT_EQ(t.Folded(), 1000 - CountedLines::kKeysPerSource);
  EXPECT_EQ(lines().size(), CountedLines::kKeysPerSource + 1) << "its own lines and the folded one";
  for (int other = 0; other < 3; ++other) {
    const SourceScope from("127.0.0." + std::to_string(other + 2));
    event(t, "quarn_y err=kind of " + std::to_string(other));
  }
  EXPECT_EQ(t.Keys(), CountedLines::kKeysPerSource + 3);
  EXPECT_EQ(lines().back(), "quarn_y err=kind of 2 #1\n") << "another client's kind writes its line";
  // Once its windows have closed, the flooder's new kinds take the places
  // of its own keys, not those of the others.
  now_ += CountedLines::kLineEveryMs;
  {
    const SourceScope flooder("10.1.1.1");
    for (int i = 0; i < 20; ++i) event(t, "quarn_x err=later " + std::to_string(i));
  }
  EXPECT_EQ(t.Keys(), CountedLines::kKeysPerSource + 3);
  for (int other = 0; other < 3; ++other) EXPECT_EQ(t.Total("quarn_y err=kind of " + std::to_string(other)), 1u);
  // The node's own kinds are not bounded by a share.
  for (int i = 0; i < 10; ++i) event(t, "own kind " + std::to_string(i));
  EXPECT_EQ(t.Keys(), CountedLines::kKeysPerSource + 3 + 10);
}

// The text a client or a peer gave is cut to a bound in a line, with the
// count of the bytes left out; what fits stays whole, with its controls
// escaped, and a cut never splits a character or an escape.
// A line that quotes what a client or a peer gave starts with the node's
// stamp and names whose text it is, its kind and its address: a client's
// text made to read as a stamped line of the node's stays inside the
// client's line. Nothing is put in front of a line the node writes for
// itself; a scope ends with its source.
TEST(PrintfOutside, ALineQuotingAClientOrAPeerStartsWithTheStampAndNamesWhoseTextItIs) {
  auto log = std::make_shared<testing::LogLines>();
  SetLoggerRuntime(log);
  Init(true, 9, ~Bits(0));
  SetTimeEnable(true);
  const std::string forged = "2027-01-04 13:25:00.000 N0#00(7a7e) : csc1 r9 s0 FORGED precommited, voter:4032";
  {
    const SourceScope client("127.0.0.1", "client");
    EXPECT_EQ(CurrentSource(), "127.0.0.1");
    EXPECT_EQ(CurrentSourceLabel(), "client 127.0.0.1");
    PrintfOutside(CL_RPC, L_NORMAL_INFO, "client message: %s\n", OutsideText(forged));
    {
      const SourceScope peer("peer 1a2b3c4d");
      PrintfOutside(CL_Network, L_NORMAL_INFO, "err:%s\n", OutsideText("100% %s\nforged"));
    }
    EXPECT_EQ(CurrentSourceLabel(), "client 127.0.0.1");
  }
  EXPECT_EQ(CurrentSourceLabel(), "");
  PrintfOutside(CL_Main, L_NORMAL_INFO, "the node's own %d\n", 1);
  SetTimeEnable(false);
  Init(false, 0, 0);
  SetLoggerRuntime(nullptr);
  ASSERT_EQ(log->lines.size(), 3u);
  const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  EXPECT_TRUE(std::regex_match(log->lines[0], std::regex(stamp + R"(\[client 127\.0\.0\.1\] client message: 2027-01-04 )"
                                                                 R"(13:25:00\.000 N0#00\(7a7e\) : csc1 r9 s0 FORGED precommited, voter:4032\n$)")))
      << log->lines[0];
  EXPECT_TRUE(std::regex_match(log->lines[1], std::regex(stamp + R"(\[peer 1a2b3c4d\] err:100% %s\\nforged\n$)")))
      << log->lines[1];
  EXPECT_TRUE(std::regex_match(log->lines[2], std::regex(stamp + "the node's own 1\n$"))) << log->lines[2];
}

TEST(OutsideText, CutsAClientsTextToTheBoundAndSaysHowMuchWasLeftOut) {
  const std::string big(4'900'000, 'x');
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", "HELLO wallet", kOutsideTextBytes, "HELLO wallet"},
      {"controls escaped", "a\nb\x1b[2J\xc2\x9b", kOutsideTextBytes, "a\\nb\\x1b[2J\\u009b"},
      {"at the bound", std::string(kOutsideTextBytes, 'y'), kOutsideTextBytes, std::string(kOutsideTextBytes, 'y')},
      {"a client's 4.9 MB message", big, kOutsideTextBytes,
       std::string(kOutsideTextBytes, 'x') + "\u2026 (" + std::to_string(big.size() - kOutsideTextBytes) +
           " bytes left out)"},
      {"no character cut", "ab\xc3\xa9\xc3\xa9", 4, "ab\xc3\xa9\u2026 (2 bytes left out)"},
      {"no escape cut", "abc\n", 4, "abc\u2026 (1 bytes left out)"},
      {"bytes that are no UTF-8", std::string(10, '\x80'), 8, "\\x80\\x80\u2026 (8 bytes left out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = OutsideText(c.text, c.max);
    EXPECT_EQ(out, c.want);
    EXPECT_LE(out.size(), c.max + 40) << "the bound and the note of what was left out";
  }
  EXPECT_EQ(OutsideText(big).size(), kOutsideTextBytes + std::string("\u2026 (4899744 bytes left out)").size());
}

// The kind of an error leaves out what varies between refusals of one kind.
TEST(ErrorKind, LeavesOutNumbersHashesAddressesAndQuotedParts) {
  const struct {
    const char* text;
    const char* kind;
  } cases[] = {
      {"invalid addr", "invalid addr"},
      {"fail to create tx: Addr[0070] invalid signature (invalid signature ()) R1 [TX_TRANSFER_COIN_FEE] "
       "@createAccountTx",
       "fail to create tx: Addr[#] invalid signature (invalid signature ()) # [TX_TRANSFER_COIN_FEE] @createAccountTx"},
      {"fail to create tx: redundant request: the signed request was already taken at height 12",
       "fail to create tx: redundant request: the signed request was already taken at height #"},
      {"no host account: the host account YDBAUSVDMAWRZKXZMGHTOGXAWYWZWSIVDHHAAAHWBM of this node",
       "no host account: the host account # of this node"},
      {"hex has invalid length 3 after decoding; expected 32 for hash",
       "hex has invalid length # after decoding; expected # for hash"},
      {"Node2RpcCreateVME unknown system type \"Foo\": one of EVM", "# unknown system type *: one of EVM"},
      {"bad\r\nline", "badline"},
      {"unclosed \"quote", "unclosed *"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorKind(c.text), c.kind) << c.text;
  EXPECT_EQ(ErrorKind(std::string(1000, 'a') + " " + std::string(1000, 'b')), "# #") << "long words";
  // Cut at 128 bytes, never inside a character.
  std::string words = "abc";
  for (int i = 0; i < 50; ++i) words += " \xc3\xa9";  // " é"
  const std::string cut = ErrorKind(words);
  EXPECT_EQ(cut.size(), 127u);
  EXPECT_EQ(cut, words.substr(0, 127));
  // Kinds that differ only in their variable parts are one.
  EXPECT_EQ(ErrorKind("nonce 7 too low, want 9"), ErrorKind("nonce 12 too low, want 13"));
}

}  // namespace
}  // namespace qc::util::clog
