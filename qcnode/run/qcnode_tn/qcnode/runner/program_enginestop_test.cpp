// An engine whose node stops before the engine is made: developer-network
// genesis nodes started here each propose an "EVX" engine of their host
// (quarn_createVme, signed with the host's key) and are stopped, by SIGKILL
// or SIGINT, at one step of the engine's making: the creation taken, its
// round state come (the creation confirmed), the engine's account opened
// (TX_ACTIVATE_OPEN_VME), the engine's folder being made. Started again in
// its folder, each node makes the engine its ledger holds as created by its
// host: its one folder vme/<id> with its configuration, and its server
// answers. Then the README's engine block, pasted there, finds the host's
// engine: it proposes no second one and passes on that engine.
// The cases run side by side, each on a thread in a network namespace of
// its own (where one can be made): there each engine takes its first port,
// 19595, where the README's block waits for it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/vmemgr/vmemgr.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/stopcases_test.h"
#include "types/core/address.h"
#include "util/testsupport/testsupport.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

namespace estoVm = qc::node::vmemgr;
using nlohmann::json;
using testing::NodeProcess;

enum class StopAt { Taken, Confirmed, Opened, BeingMade };

struct stopCase {
  const char* name;
  StopAt at;
  int sig;
};

// The engine folders below the node's database folder.
std::vector<std::string> estoEngineFolders(const std::string& db) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(db + "/vme", ec))
    names.push_back(e.path().filename().string());
  return names;
}

// Polls `done` every `step` until it holds, the node ends or `limit` has
// passed.
bool estoWait(NodeProcess& node, std::chrono::milliseconds limit, std::chrono::milliseconds step,
              const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (node.Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// The README's first block and its engine block, pasted into a plain bash
// with the node's and the engine's addresses and the signing program in
// the variables they read; its exit code (none: not within 20 minutes)
// and output.
struct estoShell {
  std::optional<int> code;
  std::string out, err;
};
estoShell estoPasteEngineBlock(const std::string& folder, int port, int evxPort) {
  const std::string blocks = testing::AfterDevnetSetup(QC_README_FILE, QC_README_FILE, "evx-engine");
  std::filesystem::create_directories(folder);
  const std::string vars = "RPC=http://127.0.0.1:" + std::to_string(port) + "\nEVX=http://127.0.0.1:" +
                           std::to_string(evxPort) + "\nQCSIGN=" + QC_SIGN_PROGRAM + "\n";
  NodeProcess shell("/bin/bash", testing::PastedShell(vars + blocks), folder);
  estoShell r;
  r.code = shell.Wait(std::chrono::minutes(20));
  r.out = shell.Output(false);
  r.err = shell.Output(true);
  return r;
}

// The node started in `node` with its RPC server asked on a port free a
// moment before: the port it answers on, the one its log names (the server
// tries upward from a port it finds taken, as one run found the asked one);
// 0 when it answered on none.
int estoStart(std::unique_ptr<NodeProcess>& p, const std::string& node, int netId) {
  const int asked = testing::FreeLoopbackPort();
  std::vector<std::string> args = testing::DevnetArgs(asked);
  args.insert(args.end(), {"-net", std::to_string(netId)});
  p = std::make_unique<NodeProcess>(QC_QCNODE_PROGRAM, args, node);
  const std::string mark = "listening RPC port ";
  const auto until = std::chrono::steady_clock::now() + testing::PROGRAM_START_WAIT;
  while (std::chrono::steady_clock::now() < until && !p->Wait(std::chrono::milliseconds(0))) {
    const std::string log = p->Output(true);
    const size_t at = log.find(mark);
    if (at != std::string::npos) {
      const int port = std::atoi(log.c_str() + at + mark.size());
      return p->WaitForRpc(port, std::chrono::seconds(30)) ? port : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

void estoRunCase(const stopCase& c, const std::string& node, int netId, testing::StopCaseRun& r) {
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered()) r.notes.push_back("no network namespace of its own: " + ownNet.Failure());
  std::filesystem::create_directories(node);
  std::unique_ptr<NodeProcess> first;
  int port = estoStart(first, node, netId);
  if (port == 0) return r.Fail("no RPC: " + first->Output(true));
  const std::optional<testing::AccountKeys> host = testing::ReadGenesisKeys(port);
  if (!host) return r.Fail("no genesis keys");
  if (!testing::WaitFirstRound(port, testing::FIRST_ROUND_WAIT)) return r.Fail("no first round state");

  // The creation, tried again while the node refuses it for a while (the
  // host's key not yet in force, a round that ended between the steps).
  const json fields = {{"Account", host->account}, {"SysType", "EVX"}, {"LockAmount", "1000000000000000000"}};
  json taken;
  for (int tries = 0; tries < 30 && !testing::Succeeded(taken); ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
    taken = testing::ProposeSigned(port, "quarn_createVme", fields, host->sk);
  }
  if (!testing::Succeeded(taken)) return r.Fail("the creation was not taken: " + taken.dump());
  const json tx = json::parse(taken.value("Tx", std::string()), nullptr, false);
  types::Address id{};
  if (!tx.is_object() || !tx.contains("SysId") || !tx["SysId"].is_string() ||
      id.DecodeFromString(tx["SysId"].get<std::string>()))
    return r.Fail("no engine id in " + taken.dump());
  const std::string sysId = tx["SysId"].get<std::string>();
  const std::string db = node + "/" + DEVNET_FOLDER + "/test_db";
  const std::string folder = estoVm::VmEngineDbPath(db, id);

  // The step to stop at.
  const auto opened = [&] {
    const json t = testing::RpcResult(port, "quarn_getTx", json::array({{{"Account", sysId}, {"Height", 0}}}));
    return t.is_object() && t.value("Tx", std::string()).find("TX_ACTIVATE_OPEN_VME") != std::string::npos;
  };
  const auto confirmed = [&] {
    const json w = testing::RpcResult(port, "quarn_getInactiveTxList", json::array({{{"Account", sysId}}}));
    return opened() || (w.is_object() && w.contains("Txs") && w["Txs"].is_array() && !w["Txs"].empty());
  };
  const auto limit = std::chrono::minutes(12);
  bool reached = true;
  switch (c.at) {
    case StopAt::Taken: break;
    case StopAt::Confirmed: reached = estoWait(*first, limit, std::chrono::milliseconds(500), confirmed); break;
    case StopAt::Opened: reached = estoWait(*first, limit, std::chrono::milliseconds(500), opened); break;
    case StopAt::BeingMade:
      reached = estoWait(*first, limit, std::chrono::milliseconds(1), [&] { return testing::PathExists(folder); });
      break;
  }
  if (!reached) return r.Fail("the step was not reached: " + first->Output(true));
  first->Signal(c.sig);
  const std::optional<int> code = first->Wait(testing::PROGRAM_END_WAIT);
  if (!code) return r.Fail("the node did not end on the signal");
  if (c.sig == SIGINT && *code != 0) r.Fail("ended by SIGINT with code " + std::to_string(*code));
  first.reset();
  const bool config = testing::PathExists(std::filesystem::path(folder) / estoVm::VmeConfigFileName);
  if (c.at == StopAt::BeingMade) {
    // The stop came after the engine's storage made its folder; where it
    // came after the configuration was written too, the folder is left as
    // a stop just before that write leaves it.
    r.notes.push_back(config ? "stopped after the configuration was written: removed"
                             : "stopped before the configuration was written");
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(folder) / estoVm::VmeConfigFileName, ec);
  } else if (testing::PathExists(folder)) {
    r.Fail("the engine's folder was made before the stop: the step is not the one meant");
  }

  // Started again in its folder: the engine is made and answers.
  std::filesystem::remove(node + "/stdout.txt");
  std::filesystem::remove(node + "/stderr.txt");
  const auto restarted = std::chrono::steady_clock::now();
  std::unique_ptr<NodeProcess> again;
  port = estoStart(again, node, netId);
  if (port == 0) return r.Fail("no RPC after the restart: " + again->Output(true));
  NodeProcess& second = *again;
  const int evx = testing::WaitForEngineServer(second, port, std::chrono::minutes(15));
  if (evx == 0) return r.Fail("the engine was not made after the restart:\n" + second.Output(true));
  r.notes.push_back("the engine answered " + std::to_string(testing::SecondsSince(restarted)) +
                    " s after the restart");
  if (estoEngineFolders(db) != std::vector<std::string>{std::filesystem::path(folder).filename().string()})
    r.Fail("the engine folders are not the one of " + sysId);
  if (!testing::PathExists(std::filesystem::path(folder) / estoVm::VmeConfigFileName))
    r.Fail("the engine's configuration is not kept in its folder");

  // The README's engine block on the node started again: the host's
  // engine, no second proposal.
  const estoShell pasted = estoPasteEngineBlock(node + "/../" + c.name + "-shell", port, evx);
  if (!pasted.code || *pasted.code != 0) r.Fail("the engine block failed:\n" + pasted.out + pasted.err);
  if (pasted.out.find(R"("Success":true)") != std::string::npos) r.Fail("the block proposed an engine:\n" + pasted.out);
  if (pasted.out.find("the host's engine " + sysId + "\n") == std::string::npos)
    r.Fail("the block did not name the host's engine:\n" + pasted.out);
  if (!pasted.err.empty()) r.Fail("the block wrote errors: " + pasted.err);
  const json history = testing::RpcResult(
      port, "quarn_getAccountHistory", json::array({{{"Account", host->account}, {"Height", -1}, {"Count", 100}}}));
  size_t creations = 0;
  if (history.is_object() && history.contains("Txs") && history["Txs"].is_array())
    for (const json& t : history["Txs"])
      if (t.is_string() && t.get<std::string>().find(R"("Type":"TX_CREATE_VME")") != std::string::npos) ++creations;
  if (creations != 1) r.Fail("the host's chain holds " + std::to_string(creations) + " creations");
  if (estoEngineFolders(db).size() != 1) r.Fail("a second engine folder after the block");
  if (const std::string killed = testing::KillProgram(second, port); !killed.empty()) r.Fail(killed);
}

// Some 20 minutes: before the stop, the first round state and up to three
// rounds to the engine's making; after it, the node catching up and the
// rounds the creation still needs.
TEST(QcnodeProgramEngineStop, AnEngineIsMadeAfterAStopAtAnyStepOfItsMaking) {
  if (!testing::NetworkLongRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  ASSERT_FALSE(testing::AfterDevnetSetup(QC_README_FILE, QC_README_FILE, "evx-engine").empty())
      << "no evx-engine block in " << QC_README_FILE;
  const stopCase cases[] = {
      {"taken-kill", StopAt::Taken, SIGKILL},         {"taken-int", StopAt::Taken, SIGINT},
      {"confirmed-kill", StopAt::Confirmed, SIGKILL}, {"confirmed-int", StopAt::Confirmed, SIGINT},
      {"opened-kill", StopAt::Opened, SIGKILL},       {"opened-int", StopAt::Opened, SIGINT},
      {"making-kill", StopAt::BeingMade, SIGKILL},
  };
  testing::TempFolder dir;
  std::vector<std::string> names;
  for (const stopCase& c : cases) names.push_back(c.name);
  testing::RunStopCasesSideBySide(names, [&](size_t i, testing::StopCaseRun& r) {
    const int netId = 61000 + static_cast<int>(::getpid() % 300) * 10 + static_cast<int>(i);
    estoRunCase(cases[i], dir.str() + "/" + cases[i].name, netId, r);
  });
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
