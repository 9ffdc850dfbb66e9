/*
 * Checks the file, boot-list, checksum and gzip helpers of util.h and the bounded queue of chan.h
 * against fixed inputs and expected results. The PxUtilFiles tests write a file into a fresh
 * working folder, through ExportConfig or raw with writeRaw, and read it back through
 * LoadBootNodes or ImportConfig, so writing, byte-order decoding and parsing are met together. The
 * checksum, layout, gzip and queue tests touch no file. One test forks a child, since the limit
 * that makes its write fail holds for a whole process.
 */
#include "network/peerxnet/util/util.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/util/chan.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::util {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working folder of its own.
class PxUtilFiles : public testing::TempWd {
 protected:
  void writeRaw(const std::string& name, const std::string& bytes) { TempWd::writeRaw(dir / name, bytes); }
};

// Worked sums: 01 02 is the one word 0x0102, whose complement is 0xFFFFFEFD; a third byte 03 is
// added as 3, giving 0x0105 and 0xFFFFFEFA. The 131076 bytes FF are 65538 words of 0xFFFF, in sum
// 0x10000FFFE, which no longer fits 32 bits: folding adds the carry 1 to 0x0000FFFE, and the
// complement of 0xFFFF is 0xFFFF0000.
TEST(InternetChecksum, Table) {
  struct Case {
    types::Bytes in;
    uint32_t want;
  } cases[] = {
      {{0x01, 0x02}, 0xFFFFFEFD},
      {{0x01, 0x02, 0x03}, 0xFFFFFEFA},
      {types::Bytes(131076, 0xFF), 0xFFFF0000},
      {{0x00, 0x00}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    auto r = InternetChecksum(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.in.size();
  }
  EXPECT_EQ(InternetChecksum({}).error().text(), "data is empty or nil");
  EXPECT_EQ(InternetChecksum(types::Bytes{1}).error().text(), "data length is less than 2");
}

TEST(LayoutJSON, Rules) {
  EXPECT_EQ(LayoutJSON(R"({"a":1,"b":{"c":[1,2]},"s":"x,{y}"})"),
            "{\n\t\"a\":1,\n\t\"b\":{\n\t\t\"c\":[1,2]\n\t},\n\t\"s\":\"x,{y}\"\n}");
  EXPECT_EQ(LayoutJSON(R"(["a:1","#b:2"])"), R"(["a:1","#b:2"])");
  // The quote after the backslash does not end the string, so the brace that follows it is still
  // text and gets no line break.
  EXPECT_EQ(LayoutJSON(R"({"q":"a\"}b"})"), "{\n\t\"q\":\"a\\\"}b\"\n}");
}

TEST_F(PxUtilFiles, BootListIsOneLineAndReadsBack) {
  ASSERT_FALSE(ExportConfig(R"(["1.2.3.4:30803","#boot.invalid:30803"])", BOOTNODES_FILE));
  EXPECT_EQ(readRaw(dir / BOOTNODES_FILE), R"(["1.2.3.4:30803","#boot.invalid:30803"])");
  BootNodes b = LoadBootNodes();
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.ipv4, (std::vector<std::string>{"1.2.3.4:30803"}));
  EXPECT_TRUE(b.ipv6.empty());
  EXPECT_TRUE(FileExists(BOOTNODES_FILE));
  EXPECT_FALSE(FileExists("missing.json"));
  fs::create_directories(dir / "adir");
  EXPECT_FALSE(FileExists("adir"));
}

TEST_F(PxUtilFiles, CommentEmptyAndIpv6GiveNoBootNode) {
  writeRaw(BOOTNODES_FILE, R"(["#1.1.1.1:1","","[::1]:30803"])");
  BootNodes b = LoadBootNodes();
  EXPECT_EQ(b.err.text(), "No boot node");
  EXPECT_TRUE(b.ipv4.empty());
  EXPECT_EQ(b.ipv6, (std::vector<std::string>{"[::1]:30803"}));
  BootNodeChoice c = RandomSelectBootNode();
  EXPECT_EQ(c.err.text(), "No boot node");
  EXPECT_EQ(c.ipv4, "");
  EXPECT_EQ(c.ipv6, "");
}

TEST_F(PxUtilFiles, MissingAndBrokenFiles) {
  EXPECT_EQ(ImportConfig("nofile.json").error().text(), "File not found nofile.json");
  EXPECT_EQ(LoadBootNodes().err.text(), "File not found pxnet.bootnodes.json");
  writeRaw(BOOTNODES_FILE, "[1,2]");
  EXPECT_TRUE(LoadBootNodes().err);
  writeRaw(BOOTNODES_FILE, "[\"a:1\"");
  EXPECT_TRUE(LoadBootNodes().err);
}

TEST_F(PxUtilFiles, ByteOrderMarksReadLikeUtf8) {
  const std::string json = R"(["1.2.3.4:5","[::1]:6"])";
  // The text is plain ASCII, so each UTF-16 unit is the character and a zero byte, the zero second
  // in little-endian and first in big-endian order.
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char c : json) {
    le += c;
    le += '\0';
    be += '\0';
    be += c;
  }
  for (const std::string& file : {le, be, "\xEF\xBB\xBF" + json, json}) {
    writeRaw(BOOTNODES_FILE, file);
    BootNodes b = LoadBootNodes();
    EXPECT_FALSE(b.err) << b.err.text();
    EXPECT_EQ(b.ipv4, (std::vector<std::string>{"1.2.3.4:5"}));
    EXPECT_EQ(b.ipv6, (std::vector<std::string>{"[::1]:6"}));
  }
  EXPECT_EQ(BomReaderToByte(""), "");
  EXPECT_EQ(BomReaderToByte("\xFF"), "\xFF");
  // The length is passed because the bytes hold a zero that would end a C string. Units D83D and
  // DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8.
  EXPECT_EQ(BomReaderToByte(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(BomReaderToByte(std::string("\xFF\xFE\x00\xD8", 4)), "\xEF\xBF\xBD");            // a lone surrogate
}

TEST_F(PxUtilFiles, RandomizeLeavesNoEntryInPlace) {
  writeRaw(BOOTNODES_FILE, R"(["a:1","b:2","c:3","d:4","[::1]:1","[::2]:2"])");
  for (int i = 0; i < 50; ++i) {
    BootNodes b = RandomizeBootNodeList();
    ASSERT_EQ(b.ipv4.size(), 4u);
    EXPECT_NE(b.ipv4[0], "a:1");
    EXPECT_NE(b.ipv4[1], "b:2");
    EXPECT_NE(b.ipv4[2], "c:3");
    EXPECT_NE(b.ipv4[3], "d:4");
    // Two entries have one order that moves both, the swap, so the exact list can be expected;
    // four entries have several, so each place is checked.
    EXPECT_EQ(b.ipv6, (std::vector<std::string>{"[::2]:2", "[::1]:1"}));
    EXPECT_EQ(std::set<std::string>(b.ipv4.begin(), b.ipv4.end()).size(), 4u);
  }
  std::set<std::string> seen;
  // With four entries a uniform draw misses a given one 200 times with a chance of 0.75^200, about
  // 10^-25, so all four are expected to turn up.
  for (int i = 0; i < 200; ++i) seen.insert(RandomSelectBootNode().ipv4);
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(PxUtilFiles, MotherPathAndSubFolders) {
  pxenv::MOTHER_PATH = "m,{x}";
  ASSERT_FALSE(ExportConfig(R"({"a":1})", "f.json", "sub/deeper"));
  EXPECT_EQ(readRaw(dir / "m,{x}" / "sub" / "deeper" / "f.json"), "{\n\t\"a\":1\n}");
  EXPECT_EQ(GetWdWithMotherPath(), (dir / "m,{x}").string());
  auto back = ImportConfig("f.json", "sub/deeper");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "{\n\t\"a\":1\n}");
}

TEST_F(PxUtilFiles, FailedWritesAreReportedAndKeepTheOldFile) {
  const std::string old = R"({"old":true})";
  ASSERT_FALSE(ExportConfig(old, CONFIG_FILE));
  const std::string before = readRaw(dir / CONFIG_FILE);
  const std::string big = "{\"x\":\"" + std::string(200000, 'y') + "\"}";
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // Past the size limit the system sends SIGXFSZ, which would end the child; ignored, it lets
    // the write itself fail with an error that ExportConfig can return.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    const Error err = ExportConfig(big, CONFIG_FILE);
    const std::string text = err.text();
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(err ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string childErr;
  char buf[256];
  // Reads until the child's end of the pipe closes; the parent has closed its own write end,
  // without which this loop would never see the end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) childErr.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
  EXPECT_NE(childErr.find("write"), std::string::npos) << childErr;
  EXPECT_EQ(readRaw(dir / CONFIG_FILE), before);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), CONFIG_FILE);  // no temporaries left
}

TEST(Gzip, RoundTripAndLimits) {
  netsub::datatrain::DataSlice d;
  d.AppendChunk(netsub::datatrain::Chunk(types::Bytes(3000, 'a')));
  d.AppendChunk(netsub::datatrain::Chunk(types::Bytes{1, 2, 3}));
  auto z = DoZipDT(d);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0], 0x1F);
  EXPECT_EQ((*z)[1], 0x8B);
  auto back = DoUnzip(*z);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d.Bytes());
  EXPECT_FALSE(DoUnzip(types::Bytes{}));
  EXPECT_FALSE(DoUnzip(types::Bytes{1, 2, 3}));
  // Three bytes less cuts into the eight-byte trailer of checksum and length, so packed data that
  // is itself complete must still be refused.
  EXPECT_FALSE(DoUnzip(types::ByteView(z->data(), z->size() - 3)));  // cut
  EXPECT_FALSE(DoUnzip(*z, 100));                                    // larger than allowed
  auto empty = DoZipDT(netsub::datatrain::DataSlice{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(DoUnzip(*empty)->size(), 0u);
  types::Bytes two = *z;
  two.insert(two.end(), z->begin(), z->end());
  EXPECT_EQ(DoUnzip(two)->size(), 2 * d.Bytes().size());  // two members
  auto l9 = DoZipDT(d, 9);
  ASSERT_TRUE(l9);
  EXPECT_EQ(*DoUnzip(*l9), d.Bytes());
  EXPECT_FALSE(DoZipDT(d, 42));
}

TEST(Chan, SendRecvCloseAndWait) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));  // full
  EXPECT_EQ(c.Len(), 2u);
  auto [v, ok] = WaitChannelFor(c, std::chrono::milliseconds(1));
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(*c.Recv(), 2);
  auto [none, got] = WaitChannelFor(c, std::chrono::milliseconds(5));
  EXPECT_FALSE(got);
  EXPECT_EQ(none, 0);
  std::thread t([&] { c.Send(7); });
  EXPECT_EQ(*c.Recv(), 7);
  t.join();
  EXPECT_FALSE(IsChanClosed(&c));
  c.Close();
  EXPECT_TRUE(IsChanClosed(&c));
  EXPECT_TRUE(IsChanClosed(static_cast<Chan<int>*>(nullptr)));
  EXPECT_FALSE(c.Send(9));
  EXPECT_FALSE(c.Recv());
  // Timeout and closing both give the value 0, so the flag alone tells them apart: false above,
  // true here.
  auto [cv, cok] = WaitChannelFor(c, std::chrono::seconds(10));
  EXPECT_TRUE(cok);  // a closed queue counts as received
  EXPECT_EQ(cv, 0);
}

}  // namespace
}  // namespace qc::network::peerxnet::util
