// The program qcnode-standin-manager: its flags, and the program itself on
// loopback answering the link's network-id check and registration as its
// flags say, printing what it received and ending on SIGTERM.
#include "nodeext/websock/standinprogram.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodeext/websock/websock.h"
#include "nodeext/websock/websock_test.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the child runs
// with the test's environment.
extern char** environ;

namespace qc::nodeext::websock {
namespace {

using namespace std::chrono_literals;
using Admission = StandInManager::Admission;

TEST(StandInProgramArgs, FlagsAndTheirRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
    int port;
    std::optional<int> net;
    Admission adm;
  } cases[] = {
      {{}, "", 0, -1, Admission::Allow},
      {{"-port", "4100", "-networkid", "77", "-admission", "refuse"}, "", 4100, 77, Admission::Refuse},
      {{"--port=65535", "-networkid=none", "--admission", "silent"}, "", 65535, std::nullopt, Admission::Silent},
      {{"-networkid", "-2"}, "", 0, -2, Admission::Allow},
      {{"-port", "65536"}, "invalid value \"65536\" for flag -port", 0, -1, Admission::Allow},
      {{"-port", "-1"}, "invalid value \"-1\" for flag -port", 0, -1, Admission::Allow},
      {{"-port", "12a"}, "invalid value \"12a\" for flag -port", 0, -1, Admission::Allow},
      {{"-networkid", ""}, "invalid value \"\" for flag -networkid", 0, -1, Admission::Allow},
      {{"-admission", "maybe"}, "invalid value \"maybe\" for flag -admission", 0, -1, Admission::Allow},
      {{"-port"}, "flag needs an argument: -port", 0, -1, Admission::Allow},
      {{"-nosuch", "1"}, "flag provided but not defined: -nosuch", 0, -1, Admission::Allow},
      {{"4100"}, "unexpected argument: 4100", 0, -1, Admission::Allow},
  };
  // A case with an error text checks that text and skips the rest, so the port, id and admission
  // columns of refused cases are fillers.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    auto r = ParseStandInProgramArgs(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << joined;
      EXPECT_EQ(r.error().text(), c.err) << joined;
      continue;
    }
    ASSERT_TRUE(r.ok()) << joined << r.error().text();
    EXPECT_EQ(r.value().port, c.port) << joined;
    EXPECT_EQ(r.value().networkIdAnswer, c.net) << joined;
    EXPECT_EQ(r.value().admission, c.adm) << joined;
    EXPECT_FALSE(r.value().help);
  }
  auto h = ParseStandInProgramArgs({"-h"});
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h.value().help);
}

TEST(StandInProgramArgs, ReceivedLinesStayOnOneLine) {
  // EncodeEnvelope indents with tabs, so the expected compact text shows that the message is
  // parsed and written anew, not copied.
  EXPECT_EQ(StandInReceivedLine({"rpc-notify", EncodeEnvelope("rpc-notify", "{\"RpcPort\": 9595}")}),
            "received rpc-notify {\"Act\":\"rpc-notify\",\"Data\":{\"RpcPort\":9595}}");
  // An empty act prints as "-", and the line break inside the text that is not JSON comes out as
  // the two characters \n.
  EXPECT_EQ(StandInReceivedLine({"", "not\njson"}), "received - \"not\\njson\"");
  EXPECT_EQ(StandInListeningLine("127.0.0.1:4100"), "listening on 127.0.0.1:4100");
}

// The program as a child process whose standard output is read line by line.
class standInChild {
 public:
  // Any failure leaves pid_ at -1, which Started() reports; the tests assert that before they use
  // the child.
  explicit standInChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all = {QC_STANDIN_MANAGER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of `all`, so they are taken after its last insertion, and
    // `all` must live until posix_spawn returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, hence the
    // explicit -1.
    if (posix_spawn(&pid_, QC_STANDIN_MANAGER_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now; were it open, reads would meet no end
    // of file after the child exits.
    out_ = fds[0];
  }
  ~standInChild() {
    // Once Terminate has reaped the child its pid may belong to another process, so exited_ keeps
    // the destructor from signalling it. A child that outlived Terminate's limit is killed and
    // reaped here.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool Started() const { return pid_ > 0; }

  // The first line that starts with `prefix`, read within `limit`.
  std::optional<std::string> Line(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    // One deadline covers all the reads, so a child that keeps printing other lines cannot extend
    // the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each round scans all the text from the start, so a line read during an earlier call is
      // still found. A last line without its line break does not match until the rest arrives.
      for (size_t p = 0, e; (e = text_.find('\n', p)) != std::string::npos; p = e + 1)
        if (text_.compare(p, prefix.size(), prefix) == 0) return text_.substr(p, e - p);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The count is tested first because poll takes a negative timeout as no limit. End of file
      // also ends the search, before the deadline.
      if (left.count() <= 0 || !readSome(left)) return std::nullopt;
    }
  }
  // Sends SIGTERM; the exit code within `limit`, or none.
  std::optional<int> Terminate(std::chrono::milliseconds limit = 10s) {
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG gives 0 while the child runs. A child that ended before the SIGTERM stays a zombie
      // until this call, so its own exit code is still returned.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Output written just before the exit may still be in the pipe; it is drained so that Line
        // and Text see it.
        while (readSome(100ms)) {
        }
        // A death by signal maps to 128 plus its number: SIGTERM, 15, would give 143, which cannot
        // pass for the expected 0, 1 or 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  const std::string& Text() const { return text_; }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd p{out_, POLLIN, 0};
    // At end of file poll reports the hang-up and read returns 0, so false stands for a timeout,
    // an error or a closed pipe alike.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string text_;
};

// Runs the real link against the child, once per flag set. With "none" and "silent" the link gets
// no answers: the id check ends in -4 and allow stays 0.
TEST(StandInProgram, AnswersAsItsFlagsSayAndPrintsWhatItReceived) {
  struct Case {
    std::vector<std::string> args;
    int wantNetworkId;  // what the link's check makes of the answer
    const char* wantRegistration;
  } cases[] = {
      {{}, -1, "allowed=1 allow=1"},
      {{"-networkid", "77", "-admission", "refuse"}, 77, "allowed=0 allow=-1"},
      {{"-networkid=none", "-admission=silent"}, -4, "allowed=0 allow=0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    standInChild child(args);
    ASSERT_TRUE(child.Started());
    // Port 0 lets the system choose, so the real port is known from this line alone; waiting for
    // it also ensures the child is listening before the link connects.
    auto listening = child.Line("listening on 127.0.0.1:");
    ASSERT_TRUE(listening) << child.Text();
    const std::string address = listening->substr(std::string("listening on ").size());
    // Settings are process-wide and must name this child before CheckNetworkId connects; the
    // defaults are put back at the end of each round.
    SetSettings(testing::fastSettings(address));

    EXPECT_EQ(CheckNetworkId("bt", 5, 10, false), c.wantNetworkId) << address;
    ASSERT_TRUE(child.Line("received check-networkid {\"Act\":\"check-networkid\"")) << child.Text();

    testing::FakeManagedNode node;
    EXPECT_EQ(testing::Registration(&node, 29595, 0), c.wantRegistration);
    auto notify = child.Line("received rpc-notify ");
    ASSERT_TRUE(notify) << child.Text();
    EXPECT_NE(notify->find("\"RpcPort\":29595"), std::string::npos) << *notify;
    EXPECT_NE(notify->find("\"NodeID\":\"abcd0123\""), std::string::npos) << *notify;

    // Exit code 0 shows that the program took the SIGTERM itself through sigtimedwait and was not
    // killed by it.
    EXPECT_EQ(child.Terminate(), 0) << child.Text();
    SetSettings(Settings{});
  }
}

TEST(StandInProgram, ABadFlagOrABusyPortEndsItWithAnError) {
  {
    standInChild child({"-admission", "maybe"});
    ASSERT_TRUE(child.Started());
    // The child exits at once, so the closed pipe normally ends this wait well before the 2 s.
    EXPECT_FALSE(child.Line("listening on", 2s));
    EXPECT_EQ(child.Terminate(), 2);
  }
  StandInManager held;
  // An Error converts to true when it holds a failure, so false means that `held` is listening. It
  // keeps the port for the rest of the test, which makes the child's Start fail.
  ASSERT_FALSE(held.Start("127.0.0.1", 0));
  standInChild child({"-port", std::to_string(held.Port())});
  ASSERT_TRUE(child.Started());
  EXPECT_FALSE(child.Line("listening on", 2s));
  EXPECT_EQ(child.Terminate(), 1);
}

}  // namespace
}  // namespace qc::nodeext::websock
