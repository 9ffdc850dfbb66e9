// qcnode-standin-manager: the stand-in node manager as a program (see
// standinprogram.h). A bad flag prints the message and the usage and exits
// 2; -h prints the usage and exits 0; a port that cannot be opened exits 1.
// SIGINT and SIGTERM end it with 0 after the last received lines.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "nodeext/websock/standinprogram.h"

namespace ws = qc::nodeext::websock;

namespace {

void standInPrint(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Prints the messages received since the last call.
void standInPrintNew(const ws::StandInManager& mgr, size_t& printed) {
  const std::vector<ws::StandInManager::Received> all = mgr.Messages();
  for (; printed < all.size(); ++printed) standInPrint(ws::StandInReceivedLine(all[printed]));
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = ws::ParseStandInProgramArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opt.ok()) {
    std::fprintf(stderr, "%s\n%s", opt.error().text().c_str(), ws::StandInProgramUsage().c_str());
    return 2;
  }
  if (opt.value().help) {
    std::fputs(ws::StandInProgramUsage().c_str(), stderr);
    return 0;
  }

  // The manager's I/O thread inherits the blocked signals; the main thread
  // takes them with a bounded wait between its rounds of printing.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  ws::StandInManager mgr;
  mgr.SetNetworkIdAnswer(opt.value().networkIdAnswer);
  mgr.SetAdmission(opt.value().admission);
  if (qc::Error err = mgr.Start(ws::STANDIN_HOST, opt.value().port)) {
    std::fprintf(stderr, "%s: %s\n", ws::STANDIN_PROGRAM, err.text().c_str());
    return 1;
  }
  standInPrint(ws::StandInListeningLine(mgr.Address()));

  size_t printed = 0;
  const timespec round{0, 100 * 1000 * 1000};
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &round);
    standInPrintNew(mgr, printed);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  mgr.Stop();
  standInPrintNew(mgr, printed);
  return 0;
}
