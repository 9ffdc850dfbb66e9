// Kill-and-reopen: a child process writing a companion or a host key file is
// killed with SIGKILL before each disk-changing step of the write; the file
// found afterwards must be the old one or the new one, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test/test_vme_importer/configfiles.h"
#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/hostkeys.h"
#include "util/osfile/wholefile.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::ReadFileText;
using testing::SetMtime;
using testing::TempFolder;
using testing::TestAddress;
using testing::WriteFileText;

// Torn stands for whatever is neither the complete old file nor the complete new one, wrong file
// permissions included where they are checked.
enum class Found { Old, New, Torn };

// Runs `write` in a child killed before its step `killAt` (-1: never);
// true when the child ended as planned (killed, or exited 0 when not armed).
bool runChild(const std::function<void()>& write, int killAt) {
  // The child gets its own copy of memory, so the hook it sets does not reach the parent, while
  // the files it writes are shared with it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    util::osfile::SetReplaceStepHook([killAt](int step) {
      // SIGKILL cannot be caught, so no destructor or cleanup runs and the disk stays just as the
      // earlier steps left it.
      if (step == killAt) ::kill(::getpid(), SIGKILL);
    });
    write();
    ::_exit(0);
  }
  if (pid < 0) return false;
  int status = 0;
  // Polling with a deadline keeps a hanging child from blocking the test run: after 60 seconds it
  // is killed and the run counts as failed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (killAt < 0) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // An armed child that exits normally is a failure too: it never reached step killAt, so nothing
  // was tested.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Counts the steps of a clean write, then kills a child at each of them.
void forEachWriteStep(const std::function<void()>& prepare, const std::function<void()>& write,
                      const std::function<Found()>& check) {
  int steps = 0;
  prepare();
  // This hook only counts, in the parent, to learn how many steps there are to kill at.
  util::osfile::SetReplaceStepHook([&steps](int) { ++steps; });
  write();
  util::osfile::SetReplaceStepHook(nullptr);
  ASSERT_EQ(check(), Found::New) << "a clean write";
  ASSERT_GT(steps, 3);
  int olds = 0, news = 0;
  // The last round, k == steps, runs unarmed. With 5 steps, children are killed at 0 to 4 and the
  // sixth finishes its write.
  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k) + " of " + std::to_string(steps));
    // Every round starts from the old file again; otherwise a New left by an earlier round would
    // hide a write that did nothing.
    prepare();
    ASSERT_TRUE(runChild(write, k < steps ? k : -1));
    const Found f = check();
    ASSERT_NE(f, Found::Torn);
    (f == Found::Old ? olds : news)++;
  }
  // Both outcomes must occur. Without an Old, no kill came before the replacement took effect; the
  // unarmed last round accounts for at least one New.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  EXPECT_EQ(check(), Found::New);
}

TEST(KillAndReopen, CompanionIsOldOrNew) {
  TempFolder dir;
  const std::string main = dir / "e.vme", comp = main + ".updated";
  VmeConfig old;
  old.Name = "eng";
  old.VmeId = TestAddress(1, 3).ToHex();
  const std::string oldText = EncodeVmeConfig(old);
  VmeConfig fresh = old;
  fresh.VmeId = TestAddress(2, 3).ToHex();
  fresh.GRpc = "host:9";
  const std::string newText = EncodeVmeConfig(fresh);
  ConfigIdSource src;
  // A fixed id makes the new companion's text known in advance, so it can be compared byte for
  // byte.
  src.MakeNewVmEngineAddress = [] { return TestAddress(2, 3); };
  forEachWriteStep(
      [&] {
        WriteFileText(comp, oldText);
        SetMtime(comp, 1000);
        WriteFileText(main, R"({"Name":"eng","GRpc":"host:9"})");
        // The main file is newer than its companion (2000 against 1000) and differs in GRpc, so
        // reading it has to rewrite the companion, which is the write under test.
        SetMtime(main, 2000);
      },
      [&] { (void)readVmeFile(main, src); },
      [&] {
        const std::string t = ReadFileText(comp);
        if (t == oldText) return Found::Old;
        // The right text with permissions other than 0644 counts as torn, so the mode must be set
        // before the new file takes the old one's place.
        if (t == newText) return testing::FileMode(comp) == 0644 ? Found::New : Found::Torn;
        return Found::Torn;
      });
}

TEST(KillAndReopen, HostKeyFileIsOldOrNew) {
  TempFolder dir;
  Result<types::FlexKeyPair> a = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  Result<types::FlexKeyPair> b = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  const types::Address oldAddr = TestAddress(1, 0), newAddr = TestAddress(2, 0);
  ASSERT_FALSE(SaveHostKeystore(dir.path(), oldAddr, a->sk, a->pk, nullptr, nullptr));
  // The old file is saved once and its bytes kept, so each round can restore exactly the text that
  // the check compares with.
  const std::string oldText = ReadFileText(dir / keyStoreFile);
  forEachWriteStep([&] { WriteFileText(dir / keyStoreFile, oldText); },
                   [&] { (void)SaveHostKeystore(dir.path(), newAddr, b->sk, b->pk, nullptr, nullptr); },
                   [&] {
                     if (ReadFileText(dir / keyStoreFile) == oldText) return Found::Old;
                     // The new file's text is not known beforehand, so it is judged by loading it:
                     // address, secret key and mode must all be the new ones.
                     Result<types::keystore::AccountInfo> got = LoadNormalKeystore(dir.path());
                     if (got.ok() && got->Addr == newAddr && got->Nsk.v == b->sk.v &&
                         testing::FileMode(dir / keyStoreFile) == 0600)
                       return Found::New;
                     return Found::Torn;
                   });
}

}  // namespace
}  // namespace qc::test::test_vme_importer
