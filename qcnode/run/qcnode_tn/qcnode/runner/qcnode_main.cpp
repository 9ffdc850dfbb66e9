// The stand-alone node: parses its flags (a bad flag prints the message and
// the usage and exits 2; -h and -help print the usage and exit 0), runs the
// node on the main thread, and turns SIGINT and SIGTERM into an orderly stop
// (a second signal ends the process at once). The program owns its process,
// so it maps the RPC servers' large blocks on their own (unless the
// operator set glibc's threshold), which the library leaves to its host.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/httpserver.h"
#include "run/qcnode_tn/instantnode/instantnode.h"
#include "run/qcnode_tn/qcnode/runner/libapi.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"
#include "test/test_vme_importer/nodeimporter.h"
#include "util/flagtable/flagtable.h"

namespace flags = qc::util::flagtable;
namespace qcnode = qc::run::qcnode_tn::qcnode;
namespace runner = qc::run::qcnode_tn::qcnode::runner;

int main(int argc, char** argv) {
  (void)qc::network::jsonrpc::MapLargeBlocksForProcess();
  runner::EnsureLibraryInit();
  runner::SetVmeImporterFactory([] { return qc::test::test_vme_importer::MakeNodeVmeImporter(); });
  qc::run::qcnode_tn::instantnode::InstallAccountImporter();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Check the flags before anything starts; the run parses them again.
  if (qc::Error err = flags::CommandLine().Parse(args)) {
    std::cerr << qcnode::ParseFailureText(flags::CommandLine(), err);
    return flags::IsHelp(err) ? 0 : 2;
  }

  // Every thread the node starts inherits the blocked signals; one thread
  // of the program waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atomic<bool> done{false};
  std::thread waiter([&set, &done] {
    int signals = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done.load()) return;
      if (++signals > 1) _exit(128 + sig);
      std::cerr << "signal " << sig << ": stopping the node\n" << std::flush;
      runner::RequestStop();
    }
  });

  runner::RunOptions opt;
  opt.args = args;
  qc::Error err = runner::QCmain(opt);
  done = true;
  ::kill(::getpid(), SIGTERM);  // wakes the waiter, which sees `done`
  waiter.join();
  if (err) {
    std::cerr << "qcnode: " << err.text() << "\n";
    return 1;
  }
  return 0;
}
