/*
 * Checks file rotation with real files in a temporary folder, then the built-in back end through
 * captured standard error. The Rotator fixture swaps in a recording back end, so the notice sent
 * by a rotation can be compared as text. The back end and the Init settings outlive a single test,
 * so the fixture puts the built-in one back, and tests that call Init switch logging off again at
 * their end.
 */
#include "util/clog/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/testsupport/testsupport.h"

namespace qc::util::clog {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps only Printf calls, the route the rotation notice takes, and puts mask and level in front,
// as in "1/15 ".
class LineRecorder final : public ILoggerRuntime {
 public:
  std::vector<std::string> lines;
  void Print(Bits, unsigned, std::string_view) override {}
  void Printf(Bits m, unsigned l, std::string_view f, Args a) override {
    lines.push_back(strfmt::Sprintf("%d/%d ", m.value(), l) + strfmt::Format(f, a));
  }
  void Printw(Bits, unsigned, bool, std::string_view, Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, Args) override {}
};

// Runs in a fresh folder (rotated files go to ./.logs) and restores the
// current directory afterwards.
class Rotator : public ::testing::Test {
 protected:
  // The folder change comes first because ".logs" is relative, as are the paths the rotator
  // builds. The folder must exist beforehand: opening a file with O_CREAT does not create its
  // parent folders.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory(".logs");
    rec_ = std::make_shared<LineRecorder>();
    SetLoggerRuntime(rec_);
  }
  void TearDown() override {
    SetLoggerRuntime(nullptr);
    fs::current_path(old_);
  }
  // Must stay declared before dir_, whose initialiser reads it; members are initialised in
  // declaration order.
  util::testsupport::TempFolder tmp_{"clog-rotator"};
  fs::path old_, dir_ = tmp_.path();
  std::shared_ptr<LineRecorder> rec_;
};

TEST_F(Rotator, RotatesOnlyPastTheLimit) {
  FileRotator fr;
  fr.FName = "node";
  fr.created = "20260101";
  fr.Path = "current.log";
  fr.MaxSize = 10;
  for (const char* chunk : {"12345", "67890"}) {
    auto n = fr.Write(chunk);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 5);
  }
  EXPECT_EQ(fr.written, 10);  // exactly at the limit: no rotation
  EXPECT_EQ(fr.Path, "current.log");
  EXPECT_TRUE(rec_->lines.empty());

  // 10 + 1 = 11 passes the limit of 10, so this byte still lands in current.log and the rotation
  // follows it. The new name joins the stamp and the counter padded to six digits: "20260101" and
  // "000001".
  ASSERT_TRUE(fr.Write("x").ok());
  EXPECT_EQ(fr.block, 1);
  EXPECT_EQ(fr.written, 0);
  EXPECT_EQ(fr.Path, "./.logs/node.20260101000001.log");
  EXPECT_EQ(rec_->lines, (std::vector<std::string>{"1/15 fr.written= 11\n"}));
  EXPECT_EQ(ReadFile("current.log"), "1234567890x");

  // Only this write creates the rotated file, since the rotation just changed Path.
  ASSERT_TRUE(fr.Write("next\n").ok());
  EXPECT_EQ(ReadFile(".logs/node.20260101000001.log"), "next\n");
}

TEST_F(Rotator, ZeroLimitMeansOneHundredMebibytes) {
  FileRotator fr;
  fr.Path = "big.log";
  ASSERT_TRUE(fr.Write("a").ok());
  EXPECT_EQ(fr.MaxSize, 104857600);
  // Setting the counter spares writing 100 MiB: "b" brings it to exactly 104857600, and "c" goes
  // one past.
  fr.written = 104857599;  // as if the file were that full
  ASSERT_TRUE(fr.Write("b").ok());
  EXPECT_EQ(fr.block, 0);  // exactly at the limit
  ASSERT_TRUE(fr.Write("c").ok());
  EXPECT_EQ(fr.block, 1);
}

TEST_F(Rotator, UnopenableFileIsAnErrorNotAnEnd) {
  FileRotator fr;
  fr.Path = "no-such-folder/x.log";
  ::testing::internal::CaptureStderr();
  // The open error is printed as well as returned, hence the capture around this call.
  auto n = fr.Write("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(n.ok());
  EXPECT_NE(err.find("no-such-folder/x.log"), std::string::npos);
}

TEST(BuiltinBackEnd, PrintwJoinsPairsAndAddsTheStack) {
  SetLoggerRuntime(nullptr);
  const std::string name = "acc";
  // Two full pairs and a key without a value; the expected text below shows that the lone key is
  // dropped.
  const strfmt::Arg kv[] = {std::string_view("k1"), 1, std::string_view("k2"), name, std::string_view("odd")};
  ::testing::internal::CaptureStderr();
  loggerRuntime().Printw(CL_Main, 1, false, "msg", kv);
  loggerRuntime().Printw(CL_Main, 1, true, "msg", std::span<const strfmt::Arg>(kv).first(2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string first = "msg, k1:1, k2:acc";
  ASSERT_TRUE(err.starts_with(first)) << err;
  // The first message ends without a newline, so the second starts right behind it and is cut out
  // by length.
  const std::string second = err.substr(first.size());
  const std::string open = "msg, k1:1\n" + std::string(37, '>') + " Stack Trace start " + std::string(35, '>') + "\n";
  EXPECT_TRUE(second.starts_with(open)) << second;
  EXPECT_TRUE(second.ends_with(std::string(37, '<') + " End of the Stack Trace " + std::string(30, '<'))) << second;
  // The test macro builds the name of its class from the test name, so the stack must contain it.
  EXPECT_NE(second.find("PrintwJoinsPairsAndAddsTheStack"), std::string::npos) << second;
}

TEST(BuiltinBackEnd, StartTextGoesOutOnceBeforeTheNextLine) {
  SetLoggerRuntime(nullptr);
  Init(true, 9, CL_Main);
  setLogStart("=== start ===\n");
  ::testing::internal::CaptureStderr();
  Printf(CL_Main, 1, false, "one\n");
  Printf(CL_Main, 1, false, "two\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "=== start ===\none\ntwo\n");
  // Writing the start text also empties it, which is why "two" comes out without it.
  EXPECT_EQ(getLogStart(), "");
  Init(false, 0, 0);
}

TEST(BuiltinBackEnd, ConcurrentLinesDoNotInterleave) {
  SetLoggerRuntime(nullptr);
  Init(true, 9, CL_Main);
  // Each line repeats a single letter, so a line mixed from both threads equals neither string.
  const std::string a(200, 'a'), b(200, 'b');
  ::testing::internal::CaptureStderr();
  std::thread ta([&] {
    for (int i = 0; i < 200; ++i) Printf(CL_Main, 1, false, "%s\n", a);
  });
  std::thread tb([&] {
    for (int i = 0; i < 200; ++i) Printf(CL_Main, 1, false, "%s\n", b);
  });
  ta.join();
  tb.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  Init(false, 0, 0);
  std::istringstream in(err);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(l == a || l == b) << l.substr(0, 50);
  // 2 threads with 200 lines each; the comparison above would not notice lines that went missing.
  EXPECT_EQ(lines, 400);
}

}  // namespace
}  // namespace qc::util::clog
