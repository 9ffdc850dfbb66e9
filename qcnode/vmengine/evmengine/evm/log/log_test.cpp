#include "vmengine/evmengine/evm/log/log.h"

#include <gtest/gtest.h>

namespace log = qc::vmengine::evmengine::evm::log;

namespace {
struct Capture {
  std::vector<std::string> lines;
  log::HandlerPtr handler() {
    return log::StreamHandler(
        [this](const std::string& s) {
          lines.push_back(s);
          return qc::Error();
        },
        log::LogfmtFormat());
  }
};
// The part of a logfmt line after the time, level and message.
std::string tail(const std::string& line, const std::string& from) { return line.substr(line.find(from)); }
}  // namespace

TEST(Log, Levels) {
  EXPECT_EQ(log::LvlString(log::LvlWarn), "warn");
  EXPECT_EQ(log::LvlString(log::LvlError), "eror");
  EXPECT_EQ(log::LvlAlignedString(log::LvlInfo), "INFO ");
  EXPECT_EQ(log::LvlAlignedString(log::LvlDebug), "DEBUG");
  EXPECT_EQ(log::LvlString(static_cast<log::Lvl>(9)), "bad level");
}

TEST(Log, ValuesAndEscaping) {
  struct Case {
    log::Value v;
    std::string want;
  } cases[] = {
      {log::Value("a b"), "\"a b\""},
      {log::Value("back\\slash"), "back\\\\slash"},
      {log::Value(""), ""},
      {log::Value("t\tx=1"), "\"t\\tx=1\""},
      {log::Value(1.5), "1.500"},
      {log::Value(1.5f), "1.500"},
      {log::Value(false), "false"},
      {log::Value(-7), "-7"},
      {log::Value(nullptr), "nil"},
      {log::Value(log::Stringer{nullptr, true}), "nil"},
      {log::Value(qc::Error::Text("bad thing")), "\"bad thing\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::formatLogfmtValue(c.v), c.want);
}

TEST(Log, OddContextAndChildren) {
  Capture cap;
  log::Logger l = log::New({});
  l.SetHandler(cap.handler());
  l.Info("hello", {"key"});
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("key=nil LOG15_ERROR=\"Normalized odd number of arguments by adding nil\"\n"),
            std::string::npos);
  EXPECT_NE(cap.lines[0].find(" lvl=info "), std::string::npos);
  log::Logger child = l.New({"a"});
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
  child.Info("m", {log::Value(log::Ctx{{"z", 3}})});
  EXPECT_NE(other.lines[1].find(" z=3\n"), std::string::npos);
}

TEST(Log, PaddingGrows) {
  Capture cap;
  log::Logger l = log::New({});
  l.SetHandler(cap.handler());
  l.Info(std::string(30, 'm'), {"after", 1});
  l.Info(std::string(10, 'n'), {"after", 1});
  EXPECT_NE(cap.lines[1].find("msg=" + std::string(10, 'n') + std::string(20, ' ') + " after=1\n"), std::string::npos);
  EXPECT_EQ(tail(cap.lines[1], "after"), "after=1\n");
}

TEST(Log, LazyValues) {
  Capture cap;
  log::Logger l = log::New({});
  l.SetHandler(cap.handler());
  int calls = 0;
  l.Info("lazy", {"v", log::Lazy{[&] {
                    ++calls;
                    return log::Value(42);
                  }}});
  EXPECT_EQ(calls, 1);
  EXPECT_NE(cap.lines[0].find("v=42"), std::string::npos);
  l.Info("bad", {"v", log::Lazy{}});
  EXPECT_NE(cap.lines[1].find("LOG15_ERROR=\"bad lazy\""), std::string::npos);
}

TEST(Log, CritReturnsToTheCaller) {
  std::string seen;
  log::SetCritHook([&](const std::string& m) { seen = m; });
  qc::Error e = log::Root().Crit("write failed", {"key", "x"});
  EXPECT_EQ(e.text(), "write failed");
  EXPECT_EQ(seen, "write failed");
  log::SetCritHook(nullptr);
  EXPECT_TRUE(log::Root().Crit("again"));
}

TEST(Log, RootDiscardsAndStreamsWriteTheirStream) {
  // The root logger's handler drops records and reports success.
  const log::Record r{};
  EXPECT_FALSE(log::Root().GetHandler()->Log(r));
  log::Record rec;
  rec.Level = log::LvlWarn;
  rec.Ctx = {"k", 7};
  rec.Msg = "to-stdout";
  ::testing::internal::CaptureStdout();
  qc::Error outErr = log::StdoutHandler()->Log(rec);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  rec.Msg = "to-stderr";
  ::testing::internal::CaptureStderr();
  qc::Error errErr = log::StderrHandler()->Log(rec);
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
