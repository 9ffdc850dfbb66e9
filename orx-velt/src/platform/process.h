// Starting a program as a child process and waiting for it (posix_spawn).
// The child inherits the launcher's environment, standard streams and
// current folder. A Process is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/outcome.h"

namespace velt::platform {

class Process {
 public:
  // Starts `exe` with `args` (argv[0] is `exe`). The error is the operating
  // system's text for the failed start (also for a folder or a file that is
  // not executable).
  static Res<Process> spawn(const std::string& exe, const std::vector<std::string>& args);

  // Waits until the process ends; the exit status, or an error text.
  Res<int> wait();

  pid_t pid() const { return pid_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace velt::platform
