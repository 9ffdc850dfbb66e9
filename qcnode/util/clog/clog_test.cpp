/*
 * Sends lines through the logger and checks what arrives at each outlet: standard error, the
 * in-memory copy read through mobileLog, and a back end installed with SetLoggerRuntime. The
 * settings are shared by the whole process, so the fixture puts them in a known state before a
 * test and switches them off after it. The last two tests work on Bits values alone and need no
 * fixture.
 */
#include "util/clog/clog.h"

#include <gtest/gtest.h>

#include <regex>

#include "util/mobileLog/mobileLog.h"
#include "util/osfile/osfile.h"
#include "util/warntext/warntext.h"

namespace qc::util::clog {
namespace {

struct Call {
  std::string kind;
  uint64_t mask = 0;
  unsigned level = 0;
  std::string format;
  std::string text;
};

// Stores its own copies of the text, formatted while the call runs, so a test can read them after
// the call's arguments are gone.
class Recorder final : public ILoggerRuntime {
 public:
  std::vector<Call> calls;
  void Print(Bits m, unsigned l, std::string_view msg) override { calls.push_back({"Print", m.value(), l, "", std::string(msg)}); }
  void Printf(Bits m, unsigned l, std::string_view f, Args a) override {
    calls.push_back({"Printf", m.value(), l, std::string(f), strfmt::Format(f, a)});
  }
  void Printw(Bits m, unsigned l, bool, std::string_view msg, Args) override {
    calls.push_back({"Printw", m.value(), l, "", std::string(msg)});
  }
  void RawPrint(std::string_view msg) override { calls.push_back({"RawPrint", 0, 0, "", std::string(msg)}); }
  void RawPrintf(std::string_view f, Args a) override { calls.push_back({"RawPrintf", 0, 0, std::string(f), strfmt::Format(f, a)}); }
};

// Each test starts with logging set up as the runner does and the in-memory
// copy on, and reads the in-memory lines written since its start.
class Clog : public ::testing::Test {
 protected:
  void SetUp() override {
    osfile::SetWd("");  // no file: an empty folder name skips it
    osfile::SetWd("/nonexistent-folder-for-clog-tests");
    // The tests count on CL_Main being off and on 6 being the first refused level.
    Init(true, 5, CL_Ledger | CL_Storage);
    SetTimeEnable(false);
    SetMobileEnable(true);
    SetLoggerRuntime(nullptr);
    (void)mobileLog::GetLogLine(&idx_, 1 << 20);
  }
  void TearDown() override {
    SetLoggerRuntime(nullptr);
    Init(false, 0, 0);
    SetMobileEnable(false);
    SetTimeEnable(false);
    osfile::SetWd("");
  }
  // Moves idx_ on, so a second call returns only the lines added since the first; a test that
  // skips a read finds the older lines in its next one.
  std::string Mobile() { return mobileLog::GetLogLine(&idx_, 1 << 20); }
  // Runs `f` and returns what reached standard error.
  template <class F>
  static std::string Stderr(F f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }
  int64_t idx_ = 1;  // line 0 is never stored
};

// Mask and level come from SetUp; a case changes only the on switch and what the call passes. A
// line is written when logging is on, its level is at most 5 and its mask shares a bit with
// CL_Ledger | CL_Storage.
TEST_F(Clog, GateDecidesWhatIsWritten) {
  struct Case {
    bool on;
    Bits mask;
    unsigned level;
    bool written;
  };
  const Case cases[] = {
      {true, CL_Ledger, 5, true},                // level equal to logLevel
      {true, CL_Ledger, 6, false},               // logLevel + 1
      {true, CL_Ledger, 0, true},
      {true, CL_Main | CL_Storage, 1, true},     // one shared bit is enough
      {true, CL_Main, 1, false},                 // no shared bit, even at level 1
      {true, CL_NOTHING, 1, false},
      {false, CL_Ledger, 1, false},              // logging off
      {false, ~Bits(0), 0, false},
  };
  for (const Case& c : cases) {
    SetLogEnable(c.on);
    EXPECT_EQ(IsLogLevel(c.mask, c.level), c.written) << c.mask.String() << " " << c.level;
    const std::string err = Stderr([&] { Printf(c.mask, c.level, false, "gate %d\n", c.level); });
    const std::string want = c.written ? "gate " + std::to_string(c.level) + "\n" : "";
    EXPECT_EQ(err, want) << c.mask.String() << " " << c.level;
    // The in-memory copy ends a line with \r\n where standard error has \n. Reading it in each
    // round also keeps one case's line out of the next comparison.
    EXPECT_EQ(Mobile(), c.written ? "gate " + std::to_string(c.level) + "\r\n" : "");
  }
}

// Only the category mask is compared, so a true answer does not mean that a line would be written.
TEST_F(Clog, HasLogFlagIgnoresLogOn) {
  SetLogEnable(false);
  EXPECT_TRUE(HasLogFlag(CL_Storage));
  EXPECT_FALSE(HasLogFlag(CL_Main));
}

TEST_F(Clog, InMemoryCopyOnlyWhileOn) {
  SetMobileEnable(false);
  const std::string err = Stderr([] { Printf(CL_Ledger, 1, false, "not kept %s\n", "x"); });
  EXPECT_EQ(err, "not kept x\n");
  EXPECT_EQ(Mobile(), "");
}

TEST_F(Clog, LinePrefixAndTimeStamp) {
  SetTimeEnable(true);
  // The Printf call has to stay on the line directly below, since its expected number is __LINE__
  // + 1; anything put between the two makes the last check fail.
  const int here = __LINE__ + 1;
  const std::string err = Stderr([] { Printf(CL_Ledger, 1, true, "msg %v\n", 7); });
  const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} clog_test\.cpp:(\d+): msg 7\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, re)) << err;
  EXPECT_EQ(std::stoi(m[1]), here);
}

TEST_F(Clog, OtherBackEndGetsEveryCallWithoutPrefix) {
  auto rec = std::make_shared<Recorder>();
  SetLoggerRuntime(rec);
  SetTimeEnable(true);
  // The gate refuses this call twice over, category off and level 9 above 5, yet the back end
  // receives it with format and arguments as passed. The in-memory copy gets nothing.
  Printf(CL_Main, 9, true, "refused %d\n", 1);
  EXPECT_EQ(Mobile(), "");
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0].kind, "Printf");
  EXPECT_EQ(rec->calls[0].format, "refused %d\n");
  EXPECT_EQ(rec->calls[0].text, "refused 1\n");
  EXPECT_EQ(rec->calls[0].mask, CL_Main.value());
  EXPECT_EQ(rec->calls[0].level, 9u);

  SetTimeEnable(false);
  Printf(CL_Ledger, 2, true, "kept %s\n", "y");
  ASSERT_EQ(rec->calls.size(), 2u);
  // This call is accepted and time stamps are off: the file and line arrive as two leading
  // arguments, with their verbs in front of the caller's format.
  EXPECT_EQ(rec->calls[1].format.substr(0, 7), "%s:%d: ");
  EXPECT_TRUE(rec->calls[1].text.starts_with("clog_test.cpp:")) << rec->calls[1].text;
  EXPECT_TRUE(rec->calls[1].text.ends_with(": kept y\n"));
  EXPECT_EQ(Mobile(), rec->calls[1].text.substr(0, rec->calls[1].text.size() - 1) + "\r\n");
}

// Every line ends its line, whatever the call left open: the stamped line
// on standard error, the line an installed back end receives (refused ones
// too) and the in-memory copy; a message that ends its line gets no second
// end. Three lines written without their ends make three lines, not one.
TEST_F(Clog, EveryLineEndsItsLine) {
  SetTimeEnable(true);
  const std::string err = Stderr([] {
    Printf(CL_Ledger, 1, false, "UNKNOWN RPC REQUEST");
    Printf(CL_Ledger, 1, false, "%s", "peerConnId is 0: ptype: 100, from 127.0.0.1:43771");
    Printf(CL_Ledger, 1, true, "%s", "ended\n");
  });
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  EXPECT_TRUE(std::regex_match(err, std::regex("^" + stamp + "UNKNOWN RPC REQUEST\n" + stamp +
                                               "peerConnId is 0: ptype: 100, from 127\\.0\\.0\\.1:43771\n" + stamp +
                                               R"(clog_test\.cpp:\d+: ended\n$)")))
      << err;
  // A message that ends its own line, such as "ended\n", would leave \n\r\n in the copy if a
  // second end were added.
  EXPECT_EQ(Mobile().find("\n\r\n"), std::string::npos);

  SetTimeEnable(false);
  const struct {
    std::string format, arg, want;
  } cases[] = {
      {"open %s", "x", "open x\n"},
      {"%s", "ends\n", "ends\n"},
      {"%s", "", "\n"},
      {"ended %s\n", "x", "ended x\n"},
  };
  auto rec = std::make_shared<Recorder>();
  SetLoggerRuntime(rec);
  for (const auto& c : cases) {
    Printf(CL_Ledger, 1, false, c.format, c.arg);
    Printf(CL_Main, 9, false, c.format, c.arg);  // refused by the gate, still seen by the back end
  }
  // Each case makes two calls, so case i owns records 2 * i (accepted) and 2 * i + 1 (refused).
  // The count is asserted first because the loop below indexes by it.
  ASSERT_EQ(rec->calls.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rec->calls[2 * i].text, cases[i].want) << cases[i].format;
    EXPECT_EQ(rec->calls[2 * i + 1].text, cases[i].want) << cases[i].format;
  }
}

// The last comparison is exact, so texts left in the list by earlier tests would break it.
TEST_F(Clog, ReportAddsTheTextWhateverTheGate) {
  (void)util::warntext::GetWarnText();
  SetLogEnable(false);
  // File and line are asked for here, but the reported text is the bare "warn 3\n".
  const std::string err = Stderr([] { PrintfAndReport(CL_Ledger, 1, true, "warn %d\n", 3); });
  EXPECT_EQ(err, "");
  SetLogEnable(true);
  const std::string err2 = Stderr([] { PrintfAndReport(CL_Ledger, 1, false, "warn %d\n", 4); });
  EXPECT_EQ(err2, "warn 4\n");
  EXPECT_EQ(util::warntext::GetWarnText(), (std::vector<std::string>{"warn 3\n", "warn 4\n"}));
}

TEST_F(Clog, LogEnvPutsItsHeaderInFront) {
  // The precision in %.2x counts bytes of the vector: ab cd ef gives abcd.
  const LogEnv env = MakeEnv(CL_Storage, false, "CHL: K[%s] : N[%.2x] : ReceiveJoinChannel : ", "k1",
                             std::vector<uint8_t>{0xab, 0xcd, 0xef});
  EXPECT_EQ(env.header, "CHL: K[k1] : N[abcd] : ReceiveJoinChannel : ");
  EXPECT_EQ(Stderr([&] { env.Printf(5, "joined %d\n", 2); }), "CHL: K[k1] : N[abcd] : ReceiveJoinChannel : joined 2\n");
  EXPECT_EQ(Stderr([&] { env.Printf(6, "refused\n"); }), "");

  // A header holding a per-cent sign is printed as it is.
  const LogEnv lined{CL_Storage, true, "50% : "};
  // File and line come before the header, and the caller's %d still takes its own argument 1
  // although a per-cent sign stands in front of it.
  const std::string err = Stderr([&] { lined.Printf(1, "x%d\n", 1); });
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(^clog_test\.cpp:\d+: 50% : x1\n$)"))) << err;
}

// Names run from the highest bit down, joined by |, and a bit without a name is shown in hex:
// 0x40000001 gives 0x40000000|CL_Main.
TEST(Bits, TextForm) {
  struct Case {
    uint64_t v;
    const char* text;
  };
  const Case cases[] = {
      {0x4000, "CL_Storage"},
      {0x4001, "CL_Storage|CL_Main"},
      {0x11, "CL_Ledger|CL_Main"},
      {0x20000000, "CL_RiruVeruv"},
      {0xC0, "CL_PeerXNet|CL_LocalSimNet"},
      {0, "CL_NOTHING"},
      {0x40000001, "0x40000000|CL_Main"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bits(c.v).String(), c.text);
  EXPECT_EQ(strfmt::Sprintf("%v", CL_Storage | CL_Main), "CL_Storage|CL_Main");
}

TEST(Bits, SetClearToggleHas) {
  Bits b;
  b.Set(CL_Main | CL_RPC);
  EXPECT_TRUE(b.Has(CL_RPC));
  // Has asks for one shared bit, not for all of them: CL_Crypto was not set.
  EXPECT_TRUE(b.Has(CL_RPC | CL_Crypto));
  b.Clear(CL_RPC);
  EXPECT_FALSE(b.Has(CL_RPC));
  // Only CL_Main is left at this point, so the toggle clears it and sets CL_Node.
  b.Toggle(CL_Main | CL_Node);
  EXPECT_EQ(b, CL_Node);
}

}  // namespace
}  // namespace qc::util::clog
