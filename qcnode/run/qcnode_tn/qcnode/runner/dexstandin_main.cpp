// qcnode-dex-standin: the exchange stand-in (proto.Dex) as a program, for
// the runner's end-to-end test of the VM-engine importer. It serves on
// 127.0.0.1 at a port the system picks, prints "listening 127.0.0.1:<port>"
// once it serves, answers Search with the native-coin balance given by
// -balance (default 0) behind another coin's entry and Withdraw with the
// quantity given by -withdraw (default 0), and prints each request it gets
// as "<method> <address> <quantity>" (the first 2048). It runs until it is
// killed, or for at most one hour.
//
// A program of its own: a test program that also loads libqcnode.so (which
// holds the same generated messages) cannot register them twice.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test/test_vme_importer/dexclient.h"
#include "test/test_vme_importer/dexstandin_test.h"

int main(int argc, char** argv) {
  double balance = 0, withdrawn = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-balance") == 0) balance = std::strtod(argv[i + 1], nullptr);
    if (std::strcmp(argv[i], "-withdraw") == 0) withdrawn = std::strtod(argv[i + 1], nullptr);
  }
  qc::test::test_vme_importer::DexStandInServer server;
  if (!server.Up()) {
    std::fprintf(stderr, "the stand-in does not serve\n");
    return 1;
  }
  qc::test::test_vme_importer::DexScript script;
  script.balances = {{"OTHER", 5}, {qc::test::test_vme_importer::DexNativeCoin, balance}};
  script.quantity = withdrawn;
  server.Service().SetScript(script);
  std::printf("listening %s\n", server.Address().c_str());
  std::fflush(stdout);
  size_t printed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
  while (std::chrono::steady_clock::now() < until) {
    const qc::test::test_vme_importer::DexAsked asked = server.Service().Asked();
    for (; printed < asked.first.size(); ++printed) {
      const auto& r = asked.first[printed];
      std::printf("%s %s %.0f\n", r.method.c_str(), r.dexAddr.c_str(), r.quantity);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
