/*
 * Starts a child with posix_spawn and reaps it with waitpid, giving the system's error text when
 * either call fails.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsutil.h"

extern char** environ;

namespace velt::platform {

Res<Process> Process::spawn(const std::string& exe, const std::vector<std::string>& args) {
  struct stat st;
  if (::stat(exe.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(os_error_text(EACCES));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of argv by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return Process(pid);
}

Res<int> Process::wait() {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL (9)
  // gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace velt::platform
