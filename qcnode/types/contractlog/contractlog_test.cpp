#include "types/contractlog/contractlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"
#include "util/storage/tmpfs_test.h"
#include "util/testsupport/testsupport.h"

namespace qc::types::contractlog {
namespace {

namespace fs = std::filesystem;

class ContractLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest((dir / "logs").string());
    EnableEcho = false;
    EnableLog = false;
    EnableTime = true;
    EnableTxCollector = false;
  }
  void TearDown() override {
    ResetForTest("");
    EnableEcho = true;
    EnableLog = false;
    EnableTxCollector = false;
    EnableTime = true;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / "logs" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return fs::exists(dir / "logs" / name); }
  uintmax_t size(const std::string& name) const { return fs::file_size(dir / "logs" / name); }

  util::testsupport::TempFolder tmp{"contractlog"};
  fs::path dir = tmp.path();
};

types::Address clHost() {
  types::Address a{};
  a[0] = 0x0A;
  a[1] = 0x1B;
  a[2] = 0x2C;
  a[3] = 0x3D;
  a[4] = 0x99;
  return a;
}

TEST_F(ContractLogTest, RotatesOnlyPastTenMiBAndNamesParts) {
  const types::Address host = clHost();
  const std::string name = LogFileName("VmeChannel", &host);
  EXPECT_EQ(name, "VmeChannel_[0A1B2C3D]");
  const std::string mib(1024 * 1024, 'x');
  for (int i = 0; i < 10; ++i) Write(name, mib);
  EXPECT_EQ(size(name + ".log"), static_cast<uintmax_t>(MaxPartSize));
  EXPECT_FALSE(exists(name + ".(0001).log"));
  Write(name, "a");  // still the first part, which then rotates
  EXPECT_EQ(size(name + ".log"), static_cast<uintmax_t>(MaxPartSize + 1));
  EXPECT_FALSE(exists(name + ".(0001).log"));
  Write(name, "b");
  EXPECT_EQ(read(name + ".(0001).log"), "b");
}

TEST_F(ContractLogTest, KeepsABoundedNumberOfParts) {
  const std::string big(static_cast<size_t>(MaxPartSize) + 1, 'y');
  for (int i = 0; i < MaxLogParts + 2; ++i) Write("Bounded", big);
  Write("Bounded", "tail");
  // Parts 0 .. MaxLogParts+2 were opened; the oldest fell out of the window.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir / "logs")) {
    if (e.path().filename().string().rfind("Bounded", 0) == 0) kept++;
  }
  EXPECT_EQ(kept, MaxLogParts);
  EXPECT_FALSE(exists("Bounded.log"));
  EXPECT_FALSE(exists("Bounded.(0002).log"));
  EXPECT_TRUE(exists("Bounded.(0003).log"));
  EXPECT_EQ(read(util::strfmt::Sprintf("Bounded.(%04d).log", MaxLogParts + 2)), "tail");
}

TEST_F(ContractLogTest, NewProcessAppendsToTheUnnumberedPart) {
  Write("Again", "one\n");
  ResetForTest((dir / "logs").string());
  Write("Again", "two\n");
  EXPECT_EQ(read("Again.log"), "one\ntwo\n");
}

// A test that points the writer elsewhere for a while can put the folder
// back that was used before it.
TEST_F(ContractLogTest, ResetHandsBackTheFolderUsedBefore) {
  const std::string logs = (dir / "logs").string(), other = (dir / "other").string();
  EXPECT_EQ(ResetForTest(other), logs);
  Write("Moved", "x\n");
  EXPECT_EQ(ResetForTest(""), other);
  EXPECT_EQ(ResetForTest(logs), DefaultFolder);
  EXPECT_TRUE(fs::exists(dir / "other" / "Moved.log"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "Moved.log"));
}

// The inode of a file (a copy written again is a file of its own); 0 when
// it is absent.
ino_t clInode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

constexpr std::string_view kFamily = "RPC_Copy_";

std::string clCopyName(int key) { return std::string(kFamily) + std::to_string(key) + ".txt"; }

// The family's copies in the folder: their count and bytes.
std::pair<size_t, uintmax_t> clCopies(const fs::path& folder) {
  size_t n = 0;
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(kFamily, 0) != 0) continue;
    ++n;
    bytes += e.file_size();
  }
  return {n, bytes};
}

// A copy is written when its text changes, not again for the same text;
// one taken away from the folder is written again; no folder, no copy.
TEST_F(ContractLogTest, ACopyIsWrittenOnlyWhenItChanges) {
  EXPECT_FALSE(WriteCopy(kFamily, "1", "first")) << "the folder does not exist";
  EXPECT_FALSE(exists(clCopyName(1)));
  fs::create_directories(dir / "logs");
  EXPECT_TRUE(WriteCopy(kFamily, "1", "first"));
  EXPECT_EQ(read(clCopyName(1)), "first");
  const ino_t written = clInode(dir / "logs" / clCopyName(1));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(WriteCopy(kFamily, "1", "first"));
  EXPECT_EQ(clInode(dir / "logs" / clCopyName(1)), written) << "the same text was written again";
  EXPECT_TRUE(WriteCopy(kFamily, "1", "other"));
  EXPECT_EQ(read(clCopyName(1)), "other");
  fs::remove(dir / "logs" / clCopyName(1));
  EXPECT_TRUE(WriteCopy(kFamily, "1", "other"));
  EXPECT_EQ(read(clCopyName(1)), "other");
  EXPECT_EQ(clCopies(dir / "logs"), (std::pair<size_t, uintmax_t>{1, 5}));
}

// The copies of a family keep within their bound of bytes and of files,
// the oldest written giving way first (one written again is the newest);
// copies an earlier run left count too; a text past the whole bound is not
// copied. What the bound removes or refuses is logged, one line of a kind
// and a summary of the rest.
TEST_F(ContractLogTest, CopiesKeepWithinTheirBoundTheOldestRemovedFirst) {
  util::clog::ResetCountedLines();
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  // Bytes: copies of a ninth of the bound, ten of them.
  const size_t ninth = static_cast<size_t>(MaxCopyBytes / 9);
  for (int k = 0; k < 9; ++k) ASSERT_TRUE(WriteCopy(kFamily, std::to_string(k), std::string(ninth, 'a' + k)));
  EXPECT_EQ(clCopies(logs).first, 9u);
  ASSERT_TRUE(WriteCopy(kFamily, "0", std::string(ninth, 'z'))) << "copy 0 changed: the newest now";
  ASSERT_TRUE(WriteCopy(kFamily, "9", std::string(ninth + 1, 'j')));
  EXPECT_FALSE(exists(clCopyName(1))) << "the oldest gives way";
  for (int k : {0, 2, 3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(exists(clCopyName(k))) << k;
  EXPECT_LE(clCopies(logs).second, static_cast<uintmax_t>(MaxCopyBytes));
  // A text larger than the whole bound is refused, and removes nothing.
  EXPECT_FALSE(WriteCopy(kFamily, "99", std::string(static_cast<size_t>(MaxCopyBytes) + 1, 'x')));
  EXPECT_FALSE(exists(clCopyName(99)));
  EXPECT_EQ(clCopies(logs).first, 9u);

  // Files: as many small copies as the bound and some more, in a new run
  // that finds the big ones left by this one.
  ResetForTest(logs.string());
  for (size_t k = 0; k < MaxCopies + 5; ++k) ASSERT_TRUE(WriteCopy(kFamily, std::to_string(100 + k), "small"));
  const auto [n, bytes] = clCopies(logs);
  EXPECT_EQ(n, MaxCopies);
  EXPECT_EQ(bytes, 5u * MaxCopies) << "the big copies of the run before were the oldest";
  EXPECT_FALSE(exists(clCopyName(104)));
  EXPECT_TRUE(exists(clCopyName(105)));
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(lines->Count("not copied, "), 1u);
  // Removals: copy 1; one big copy for the first small one; then one a
  // write past the number of files (the eight big ones left, five small).
  EXPECT_EQ(lines->Count("1 older copies removed (" + std::to_string(ninth) + " bytes)"), 1u) << "the first line";
  EXPECT_EQ(lines->Count("older copies removed"), 1u);
  EXPECT_EQ(lines->Count(std::string(kFamily) + " copies removed: 14 more in the 10 s after its line (15 in all)\n"),
            1u);
}

// On a real full disk (a small tmpfs), a copy the disk refuses stops the
// copies for CopyPauseMs, as its line says: reads during the pause write
// nothing, even once the disk has room again (before, each read wrote its
// copy until the disk refused it: 1.21 GB in 27 s by 300 reads of 8 MB
// receipts), and the copies that the pause refuses are counted; after the
// pause a copy is written again.
TEST_F(ContractLogTest, AfterACopyTheDiskRefusedNoCopyIsTriedForAWhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  util::storage::testing::SmallTmpfs small((dir / "small").string(), "2m");
  if (!small.mounted) GTEST_SKIP() << "no tmpfs: " << small.why;
  ResetForTest(small.path);
  int64_t now = 1'000'000;
  SetCopyClock([&now] { return now; });
  util::clog::ResetCountedLines();
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  const std::string filler = small.path + "/filler";
  ASSERT_GT(util::storage::testing::FillFileSystem(filler, 4 << 20, 64 << 10), 0);
  const std::string receipt(1 << 20, 'r');
  const fs::path first = fs::path(small.path) / clCopyName(1);
  EXPECT_FALSE(WriteCopy(kFamily, "1", receipt)) << "the disk refuses it";
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(first.string() + ".part")) << "the cut write is not left";
  fs::remove(filler);  // room again
  now += CopyPauseMs - 1;
  for (int k = 2; k < 12; ++k) EXPECT_FALSE(WriteCopy(kFamily, std::to_string(k), receipt)) << k;
  for (int k = 2; k < 12; ++k) EXPECT_FALSE(fs::exists(fs::path(small.path) / clCopyName(k))) << k;
  now += 1;
  EXPECT_TRUE(WriteCopy(kFamily, "12", receipt)) << "the pause is over";
  EXPECT_EQ(fs::file_size(fs::path(small.path) / clCopyName(12)), receipt.size());
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  SetCopyClock(nullptr);
  ResetForTest((dir / "logs").string());
  std::string logged;
  for (const std::string& l : lines->lines) logged += l;
  EXPECT_EQ(lines->Count("No space left on device; no copy is tried for the next 60 s"), 1u) << logged;
  EXPECT_EQ(lines->Count("not copied: no copy is tried for 1 s more after the disk refused one"), 1u) << logged;
  EXPECT_EQ(lines->Count(std::string(kFamily) + " copy paused: 9 more in the 10 s after its line (10 in all)\n"), 1u)
      << logged;
}

TEST_F(ContractLogTest, LineLayerNeedsEnableLogAndBuildsPrefixes) {
  const types::Address host = clHost();
  types::Address contract{};
  contract.fill(0xAB);
  Printf("VmeChannel", 7, &host, &contract, "x=%d", 5);
  CollectVmeTx(1, types::VmTxState{}, false);
  EXPECT_FALSE(exists("VmeChannel_[0A1B2C3D].log"));
  EXPECT_TRUE(PrintCallFunc("VmeChannel", nullptr, 3));
  Write("Plain", "still written");
  EXPECT_EQ(read("Plain.log"), "still written");

  EnableLog = true;
  EnableTime = false;
  Printf("VmeChannel", 7, &host, &contract, "x=%d", 5);
  Printf("VmeChannel", 0, &host, nullptr, "bare");
  EXPECT_EQ(read("VmeChannel_[0A1B2C3D].log"), "R(7) [ABABABAB] x=5\r\nbare\r\n");

  EnableTime = true;
  Printf("Timed", 0, nullptr, nullptr, "t");
  std::string timed = read("Timed.log");
  // " 2024-05-06 07:08:09.010 | t\r\n"
  ASSERT_EQ(timed.size(), 1 + 23 + 3 + 3u);
  EXPECT_EQ(timed.substr(0, 1), " ");
  EXPECT_EQ(timed.substr(24), " | t\r\n");
}

class clFakeNode final : public iNode {
 public:
  std::optional<types::Address> GetHost() override { return clHost(); }
  types::RoundNum GetRound() override { return 12; }
};

__attribute__((noinline)) bool clNamedCaller(iNode* node) {
  bool ok = FuncPrintf("Func", node, "v=%d", 3);
  asm volatile("");  // keeps the call from becoming a tail call
  return ok;
}

TEST_F(ContractLogTest, FuncPrintfNamesItsCaller) {
  EXPECT_TRUE(clNamedCaller(nullptr));  // off: nothing written, still true
  EXPECT_FALSE(exists("Func_[0A1B2C3D].log"));
  EnableLog = true;
  EnableTime = false;
  clFakeNode node;
  if (!clNamedCaller(&node)) GTEST_SKIP() << "this build cannot name stack frames";
  EXPECT_EQ(read("Func_[0A1B2C3D].log"), "R(12) [contractlog.clNamedCaller]=> v=3\r\n");
}

TEST_F(ContractLogTest, ShortFunctionNames) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"qc::node::vmemgr::VmmChContext::JoinVmmChannel(int, bool)", "vmemgr.JoinVmmChannel"},
      {"qc::node::vmemgr::InitVmEngineManager(qc::node::vmemgr::INode*)", "vmemgr.InitVmEngineManager"},
      {"qc::types::contractlog::(anonymous namespace)::f(int)", "contractlog.f"},
      {"main", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFuncName(c.in), c.want) << c.in;
}

TEST_F(ContractLogTest, CollectorReportsRepeatsAndMismatches) {
  EnableLog = true;
  EnableTxCollector = true;
  EnableTime = false;
  types::VmTxState a;
  a.RefLink.RefLink.fill(0x11);
  types::VmTxState changed = a;
  changed.Result = types::BinData{1, 2, 3};

  CollectVmeTx(4, a, true);        // preview index 0
  CollectVmeTx(4, a, false);       // executed at 0: both counters move to 1
  CollectVmeTx(4, a, false);       // already executed
  CollectVmeTx(4, changed, true);  // preview index 1 (was 0), and a different preview hash
  std::string got = read("CollectVmeTx_4.log");
  EXPECT_NE(got.find("execute Tx[11111111] already executed: 0 \r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("VmTxState[11111111] preViewHash mismatch: last["), std::string::npos) << got;
  // The hash finding replaces the index-change finding of the same call.
  EXPECT_EQ(got.find("changed index"), std::string::npos) << got;
}

}  // namespace
}  // namespace qc::types::contractlog
