// The program qcnode-standin-manager: a stand-in node manager (StandInManager)
// on 127.0.0.1 for tests and for developers who run a node, or the desktop
// program with the node library, without the service's manager. Its flags
// name the port (0: any free one), the answer to "check-networkid" and the
// answer to "rpc-notify"; it prints the address it listens on, then one line
// for every message it receives, and runs until SIGINT or SIGTERM.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nodeext/websock/standin.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::websock {

inline constexpr const char* STANDIN_PROGRAM = "qcnode-standin-manager";
inline constexpr const char* STANDIN_HOST = "127.0.0.1";

struct StandInProgramOptions {
  int port = 0;
  // The "check-networkid" answer: an id > 0 to use, -1 the offered one
  // stands, -2 the build time is not served, any other number an answer the
  // node cannot use; absent ("none"): no answer.
  std::optional<int> networkIdAnswer = -1;
  StandInManager::Admission admission = StandInManager::Admission::Allow;
  bool help = false;
};

// The usage text that -h prints.
std::string StandInProgramUsage();

// The program's arguments after its name: -port N, -networkid N|none and
// -admission allow|refuse|silent, each as "-flag value" or "-flag=value"
// (one or two leading dashes), and -h / -help. An unknown flag, a missing or
// bad value, or a stray argument is refused with a text that names it.
Result<StandInProgramOptions> ParseStandInProgramArgs(const std::vector<std::string>& args);

// The first line the program prints: "listening on 127.0.0.1:PORT".
std::string StandInListeningLine(const std::string& address);
// The line for one received message: "received ACT MESSAGE", the message as
// compact JSON on one line (its raw text when it is not JSON).
std::string StandInReceivedLine(const StandInManager::Received& m);

}  // namespace qc::nodeext::websock
