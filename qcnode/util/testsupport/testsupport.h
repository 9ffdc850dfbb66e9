// What tests and benchmarks share to stand apart from each other on one
// machine: a temporary folder of their own, a free loopback port, a network
// namespace of their own, and a measure of a time limit that the machine's
// other work does not move.
//
// TempFolder makes a fresh, empty folder under the system's temporary
// folder (its name carries the given prefix, the process id and a unique
// part, so that parallel test programs never share one) and removes it with
// everything in it when it goes. FreeLoopbackPort asks the kernel for a
// port: it binds 127.0.0.1 port 0, reads the port back and closes the
// socket, so the port was free a moment ago and no fixed range is assumed.
// A program handed that port should bind it at once; a test that binds in
// its own process binds port 0 itself instead. FileTree lists a folder's
// content, to compare it before and after a run that must change nothing.
//
// A port drawn with FreeLoopbackPort is free only for a moment. A test that
// waits on a port a program picks later by a rule of its own (the first
// free one from a fixed number, as an "EVX" engine's server does minutes
// after the node's start) cannot know it beforehand: other processes of the
// machine take and free ports meanwhile. OwnNetworkNamespace gives the
// calling thread a network namespace of its own with its loopback interface
// up; the sockets it opens from then on, and the programs it starts (a child
// inherits it), share their ports with no other process, so the rule's
// first port is theirs.
//
// A test of a time limit cannot bound the wall time the limited work takes:
// on a busy machine the thread waits for a processor between its looks at the
// clock, and the wall time grows with the machine's load. CpuPastDeadline
// measures what such a limit promises whatever the load: the CPU time the
// thread spent once its deadline had passed (the rest of the step it was in
// and what it did to stop), which stays that of the work.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/swatch/swatch.h"

namespace qc::util::testsupport {

// Whether the program is built with AddressSanitizer or ThreadSanitizer:
// its resident memory is then mostly the sanitizer's own (shadow memory,
// freed blocks held back), which a bound on memory allows for or leaves out.
#if defined(__has_feature)
#define QC_TESTSUPPORT_HAS_FEATURE(f) __has_feature(f)
#else
#define QC_TESTSUPPORT_HAS_FEATURE(f) 0
#endif
inline constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__) || QC_TESTSUPPORT_HAS_FEATURE(address_sanitizer)
    true;
#else
    false;
#endif
inline constexpr bool kUnderThreadSanitizer =
#if defined(__SANITIZE_THREAD__) || QC_TESTSUPPORT_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif
#undef QC_TESTSUPPORT_HAS_FEATURE

// The test program's own folder under the system's temporary folder
// ("qc-tests-<program>-<pid>-XXXXXX"), made at the first call and removed
// when the program ends (in the process that made it: a forked child that
// exits leaves it alone). The program's children, which inherit
// kTestProgramFolderVar naming it, make theirs inside it, so what a child
// that is killed or ends without its destructors leaves goes with it; a
// program that is killed itself leaves that one folder.
inline constexpr const char* kTestProgramFolderVar = "QC_TEST_PROGRAM_TMPDIR";
std::filesystem::path TestProgramFolder();
// The program's folder when this process made it (TestProgramFolder was
// called here first); empty otherwise. It makes nothing.
std::filesystem::path OwnTestProgramFolder();

// A fresh folder in the test program's folder, removed with everything in
// it when it goes (only in the process that made it: a forked child leaves
// its parent's folders alone).
class TempFolder {
 public:
  // The prefix names the test ("ledger-push"); characters other than
  // letters, digits, '-' and '_' become '_'.
  explicit TempFolder(const std::string& prefix = "qc-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path inside the folder (not made).
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Empties the folder, keeping the folder itself.
  void Clear() const;

 private:
  std::filesystem::path path_;
  pid_t maker_;
};

enum class PortKind { Tcp, Udp };

// A loopback port that was free when asked; 0 when the kernel gave none.
int FreeLoopbackPort(PortKind kind = PortKind::Tcp);

// A port free for TCP and UDP both (a node's peer and RPC sockets may share
// a number); 0 after a bounded number of tries without one.
int FreeLoopbackPortForBoth();

// The calling thread in a new network namespace, its loopback interface
// (127.0.0.1, ::1) up and nothing else in it, while the object lives; back
// in its former namespace when the object goes (destroy it on the thread
// that made it). The namespace itself lasts while a process is in it. It
// needs CAP_SYS_ADMIN (root); where it cannot be made the thread stays where
// it was, and Failure() says why.
class OwnNetworkNamespace {
 public:
  OwnNetworkNamespace();
  ~OwnNetworkNamespace();
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

  bool Entered() const { return failure_.empty(); }
  // Why the thread is not in a namespace of its own; empty when it is.
  const std::string& Failure() const { return failure_; }

 private:
  void leave();
  int former_ = -1;  // the former namespace, while the thread is in the new one
  std::string failure_;
};

// The CPU time the thread that makes it spends past a wall-clock deadline,
// until Stop: a watcher thread sleeps until the deadline and then reads the
// thread's CPU clock (swatch::ThreadCpuClock). The CPU time the thread used
// between the deadline and that read (the watcher's wait for a processor:
// a few milliseconds on a busy machine) is not counted, nor is any when the
// thread stops before the watcher has read.
class CpuPastDeadline {
 public:
  explicit CpuPastDeadline(std::chrono::steady_clock::time_point deadline);
  ~CpuPastDeadline();
  CpuPastDeadline(const CpuPastDeadline&) = delete;
  CpuPastDeadline& operator=(const CpuPastDeadline&) = delete;

  // Ends the watch (on the watched thread): the CPU time it used from the
  // watcher's read to now, 0 when the deadline had not passed or the
  // watcher had not read yet; a later call gives the same.
  swatch::Duration Stop();
  // The CPU time the thread used from the watch's start to its Stop.
  swatch::Duration Used() const { return used_; }

 private:
  const swatch::ThreadCpuClock clock_;
  const std::chrono::steady_clock::time_point deadline_;
  const swatch::Duration start_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::optional<swatch::Duration> atDeadline_;
  std::optional<swatch::Duration> past_;
  swatch::Duration used_{0};
  std::thread watcher_;
};

// Every file below `root` by relative name with its bytes, and every folder
// as "<name>/" with an empty text.
std::map<std::string, std::string> FileTree(const std::string& root);

}  // namespace qc::util::testsupport
