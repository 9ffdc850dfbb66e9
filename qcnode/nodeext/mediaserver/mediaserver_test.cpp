#include "nodeext/mediaserver/mediaserver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "util/testsupport/testsupport.h"

namespace qc::nodeext::mediaserver {
namespace {

namespace fs = std::filesystem;

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMediaServerPorts(DefaultMediaServerPort, DefaultMediaServerUPort);
  }
  void TearDown() override {
    (void)StopMediaServer(1000);
    SetMediaServerProgram("");
  }
  // A small program that writes its arguments to a file and then waits.
  std::string writeProgram() {
    std::string prog = dir_ + "/avrelay-node";
    std::ofstream f(prog);
    f << "#!/bin/sh\nls /proc/$$/fd > \"" << dir_ << "/fds\"\n"
      << "for a in \"$@\"; do echo \"$a\"; done > \"" << dir_ << "/args.tmp\"\n"
      << "mv \"" << dir_ << "/args.tmp\" \"" << dir_ << "/args\"\nexec sleep 30\n";
    f.close();
    chmod(prog.c_str(), 0755);
    return prog;
  }
  std::vector<std::string> waitArgs() {
    for (int i = 0; i < 250 && !fs::exists(dir_ + "/args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream f(dir_ + "/args");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  util::testsupport::TempFolder tmp_{"mediaserver"};
  std::string dir_ = tmp_.str();
};

class FixedMediaNode : public IMediaNode {
 public:
  std::string ConfigNodeID() override { return "ab12"; }
  int RpcPort() override { return 9595; }
};

TEST_F(MediaServerTest, StartPassesArgumentsThenRefusesSecondStartThenStops) {
  SetMediaServerProgram(writeProgram());
  // A descriptor the node holds open without close-on-exec (a socket of a
  // library that does not set it) must not reach the child.
  int held = open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  std::string boot = "127.0.0.1:30000";
  FixedMediaNode node;
  ASSERT_FALSE(RunMediaServer(&boot, &node));
  EXPECT_TRUE(IsMediaServerRunning());
  auto args = waitArgs();
  std::vector<std::string> want = {"-bootaddr=127.0.0.1:30000", "-nodeid=ab12", "-rpcport=9595", "-msport=8585",
                                   "-msuport=30903"};
  EXPECT_EQ(args, want);
  {
    std::ifstream f(dir_ + "/fds");
    std::set<int> fds;
    for (int fd; f >> fd;) fds.insert(fd);
    EXPECT_EQ(fds.count(held), 0u);
    EXPECT_EQ(fds.count(1), 1u);
  }
  close(held);

  pid_t first = MediaServerPid();
  Error again = ExcuteMediaServer(boot, "ab12", 9595);
  EXPECT_EQ(again.text(), "media server is already running");
  EXPECT_EQ(MediaServerPid(), first);

  ASSERT_FALSE(StopMediaServer(2000));
  EXPECT_FALSE(IsMediaServerRunning());
  EXPECT_NE(kill(first, 0), 0) << "the child must be gone after stop";
}

TEST_F(MediaServerTest, MissingAndUnsafeProgramsStartNothing) {
  struct Case {
    std::string program;
    std::string wantPrefix;
  } cases[] = {
      {dir_ + "/no-such-program", "fork/exec " + dir_ + "/no-such-program"},
      {"avrelay-node", "media server: program path is not absolute"},
      {"..\\avrelay-node.exe", "media server: program path is not absolute"},
      {dir_, "fork/exec " + dir_ + ": permission denied"},
  };
  for (const auto& c : cases) {
    SetMediaServerProgram(c.program);
    Error err = ExcuteMediaServer("127.0.0.1:1", "id", 1);
    ASSERT_TRUE(err) << c.program;
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << err.text();
    EXPECT_FALSE(IsMediaServerRunning());
  }
}

TEST_F(MediaServerTest, MissingBootAddressOrNode) {
  FixedMediaNode node;
  std::string boot = "x";
  EXPECT_EQ(RunMediaServer(nullptr, &node).text(), "bootAddr is nil");
  EXPECT_EQ(RunMediaServer(&boot, nullptr).text(), "node is nil");
}

TEST_F(MediaServerTest, DefaultProgramLiesInTheLibraryFolderWithoutWindowsForms) {
  SetMediaServerProgram("");
  auto prog = MediaServerProgram();
  ASSERT_TRUE(prog.ok());
  EXPECT_EQ(prog->front(), '/');
  EXPECT_EQ(fs::path(*prog).filename(), "avrelay-node");
  EXPECT_EQ(prog->find('\\'), std::string::npos);
  EXPECT_EQ(prog->find(".exe"), std::string::npos);
}

TEST_F(MediaServerTest, PortsComeFromTheSettings) {
  SetMediaServerPorts(1111, 2222);
  auto args = MediaServerArgs("b", "n", 9595);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[2], "-rpcport=9595");
  EXPECT_EQ(args[3], "-msport=1111");
  EXPECT_EQ(args[4], "-msuport=2222");
}

TEST_F(MediaServerTest, ProgramThatEndsByItselfIsNotReportedRunning) {
  std::string prog = dir_ + "/quick";
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\nexit 0\n";
  }
  chmod(prog.c_str(), 0755);
  SetMediaServerProgram(prog);
  ASSERT_FALSE(ExcuteMediaServer("b", "n", 1));
  for (int i = 0; i < 250 && IsMediaServerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(IsMediaServerRunning());
  // A new start is allowed once the earlier program has ended.
  EXPECT_FALSE(ExcuteMediaServer("b", "n", 1));
}

}  // namespace
}  // namespace qc::nodeext::mediaserver
