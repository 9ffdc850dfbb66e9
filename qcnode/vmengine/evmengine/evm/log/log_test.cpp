/*
 * Checks the text and control flow of the log package through its public calls. The logger cases
 * install a Capture handler, which formats each record as a logfmt line and stores it, so that a
 * test can search the exact text for padding, error pairs and context. The last two cases use the
 * root logger, the Crit hook and the standard streams instead.
 */
#include "vmengine/evmengine/evm/log/log.h"

#include <gtest/gtest.h>

namespace evmlog = qc::vmengine::evmengine::evm::log;

namespace {
// The handler's lambda holds a pointer to this object, so a Capture must stay alive and in place
// for as long as a logger can call it.
struct Capture {
  std::vector<std::string> lines;
  evmlog::HandlerPtr handler() {
    return evmlog::StreamHandler(
        [this](const std::string& s) {
          lines.push_back(s);
          return qc::Error();
        },
        evmlog::LogfmtFormat());
  }
};
// The part of a logfmt line after the time, level and message.
std::string tail(const std::string& line, const std::string& from) { return line.substr(line.find(from)); }
}  // namespace

// The short level name is lower case and cuts error to four letters. The aligned name is upper
// case and filled to five columns, so INFO gains a space and DEBUG does not.
TEST(Log, Levels) {
  EXPECT_EQ(evmlog::LvlString(evmlog::LvlWarn), "warn");
  EXPECT_EQ(evmlog::LvlString(evmlog::LvlError), "eror");
  EXPECT_EQ(evmlog::LvlAlignedString(evmlog::LvlInfo), "INFO ");
  EXPECT_EQ(evmlog::LvlAlignedString(evmlog::LvlDebug), "DEBUG");
  EXPECT_EQ(evmlog::LvlString(static_cast<evmlog::Lvl>(9)), "bad level");
}

// A lone backslash is doubled without adding quotes, while a space, or a tab with an equals sign,
// puts the value in quotes. Floating-point values get three decimals, and null prints as nil even
// inside a Stringer.
TEST(Log, ValuesAndEscaping) {
  struct Case {
    evmlog::Value v;
    std::string want;
  } cases[] = {
      {evmlog::Value("a b"), "\"a b\""},
      {evmlog::Value("back\\slash"), "back\\\\slash"},
      {evmlog::Value(""), ""},
      {evmlog::Value("t\tx=1"), "\"t\\tx=1\""},
      {evmlog::Value(1.5), "1.500"},
      {evmlog::Value(1.5f), "1.500"},
      {evmlog::Value(false), "false"},
      {evmlog::Value(-7), "-7"},
      {evmlog::Value(nullptr), "nil"},
      {evmlog::Value(evmlog::Stringer{nullptr, true}), "nil"},
      {evmlog::Value(qc::Error::Text("bad thing")), "\"bad thing\""},
  };
  for (const auto& c : cases) EXPECT_EQ(evmlog::formatLogfmtValue(c.v), c.want);
}

// A key without a value gets nil, followed by a LOG15_ERROR pair. The child's own context is
// completed this way by itself, so its line reads a=nil, the error, then k=1.
TEST(Log, OddContextAndChildren) {
  Capture cap;
  evmlog::Logger l = evmlog::New({});
  l.SetHandler(cap.handler());
  l.Info("hello", {"key"});
  // ASSERT ends the test here on a mismatch, since the next checks index lines[0].
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("key=nil LOG15_ERROR=\"Normalized odd number of arguments by adding nil\"\n"),
            std::string::npos);
  EXPECT_NE(cap.lines[0].find(" lvl=info "), std::string::npos);
  evmlog::Logger child = l.New({"a"});
  child.Warn("x", {"k", 1});
  EXPECT_NE(cap.lines[1].find("a=nil LOG15_ERROR=\"Normalized odd number of arguments by adding nil\" k=1\n"),
            std::string::npos);
  EXPECT_NE(cap.lines[1].find("lvl=warn"), std::string::npos);
  // A child follows the parent's later handler.
  Capture other;
  l.SetHandler(other.handler());
  child.Debug("y");
  EXPECT_EQ(other.lines.size(), 1u);
  // A Ctx map is expanded.
  child.Info("m", {evmlog::Value(evmlog::Ctx{{"z", 3}})});
  EXPECT_NE(other.lines[1].find(" z=3\n"), std::string::npos);
}

TEST(Log, PaddingGrows) {
  Capture cap;
  evmlog::Logger l = evmlog::New({});
  l.SetHandler(cap.handler());
  // The 30-character message sets the column width, so the 10-character one after it is followed
  // by 20 spaces.
  l.Info(std::string(30, 'm'), {"after", 1});
  l.Info(std::string(10, 'n'), {"after", 1});
  EXPECT_NE(cap.lines[1].find("msg=" + std::string(10, 'n') + std::string(20, ' ') + " after=1\n"), std::string::npos);
  EXPECT_EQ(tail(cap.lines[1], "after"), "after=1\n");
}

TEST(Log, LazyValues) {
  Capture cap;
  evmlog::Logger l = evmlog::New({});
  l.SetHandler(cap.handler());
  int calls = 0;
  l.Info("lazy", {"v", evmlog::Lazy{[&] {
                    ++calls;
                    return evmlog::Value(42);
                  }}});
  // One written line evaluates the function exactly once.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(cap.lines[0].find("v=42"), std::string::npos);
  l.Info("bad", {"v", evmlog::Lazy{}});
  EXPECT_NE(cap.lines[1].find("LOG15_ERROR=\"bad lazy\""), std::string::npos);
}

TEST(Log, CritReturnsToTheCaller) {
  std::string seen;
  evmlog::SetCritHook([&](const std::string& m) { seen = m; });
  qc::Error e = evmlog::Root().Crit("write failed", {"key", "x"});
  EXPECT_EQ(e.text(), "write failed");
  EXPECT_EQ(seen, "write failed");
  // The hook refers to the local variable seen, so it must be cleared before the test returns.
  evmlog::SetCritHook(nullptr);
  EXPECT_TRUE(evmlog::Root().Crit("again"));
}

TEST(Log, RootDiscardsAndStreamsWriteTheirStream) {
  // The root logger's handler drops records and reports success.
  const evmlog::Record r{};
  EXPECT_FALSE(evmlog::Root().GetHandler()->Log(r));
  evmlog::Record rec;
  rec.Level = evmlog::LvlWarn;
  rec.Ctx = {"k", 7};
  rec.Msg = "to-stdout";
  ::testing::internal::CaptureStdout();
  qc::Error outErr = evmlog::StdoutHandler()->Log(rec);
  // Pushes buffered text out to the captured stream before it is read back.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  rec.Msg = "to-stderr";
  ::testing::internal::CaptureStderr();
  qc::Error errErr = evmlog::StderrHandler()->Log(rec);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(outErr);
  EXPECT_FALSE(errErr);
  // One logfmt line each (the message may be padded to a column).
  EXPECT_NE(out.find("lvl=warn msg=to-stdout "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" k=7\n")) << out;
  EXPECT_EQ(out.find("to-stderr"), std::string::npos);
  EXPECT_NE(err.find("lvl=warn msg=to-stderr "), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" k=7\n")) << err;
  EXPECT_EQ(err.find("to-stdout"), std::string::npos);
}
