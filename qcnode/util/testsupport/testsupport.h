// What tests and benchmarks share to stand apart from each other on one
// machine: a temporary folder of their own and a free loopback port.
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
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qc::util::testsupport {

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
};

enum class PortKind { Tcp, Udp };

// A loopback port that was free when asked; 0 when the kernel gave none.
int FreeLoopbackPort(PortKind kind = PortKind::Tcp);

// A port free for TCP and UDP both (a node's peer and RPC sockets may share
// a number); 0 after a bounded number of tries without one.
int FreeLoopbackPortForBoth();

// Every file below `root` by relative name with its bytes, and every folder
// as "<name>/" with an empty text.
std::map<std::string, std::string> FileTree(const std::string& root);

}  // namespace qc::util::testsupport
