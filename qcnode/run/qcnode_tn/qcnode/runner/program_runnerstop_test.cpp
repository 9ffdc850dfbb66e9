// A joined runner whose node stops on its road to the engine: each case is
// a developer network of its own (a genesis node and node1 joined to it, as
// docs/operating.md gives them) running the road's block as a user pastes
// it, and node1 is stopped, by SIGKILL or SIGINT, at one step of that road:
// its lock taken, the lock's round state come (confirmed), the world round
// state that holds it come (in the world's view), the engine's folder being
// made, the engine's configuration written (syncing, or synced where its
// few blocks took no time: the run says which).
// Started again in its folder, node1 makes the engine and runs it as it does
// when not stopped: the block, which waited for node1's front end across
// the stop, ends with both nodes' views and state roots of one block equal.
// The cases run side by side, each on a thread in a network namespace of
// its own (where one can be made), where node1's front end takes the port
// the document gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/vmemgr/vmemgr.h"
#include "run/qcnode_tn/qcnode/runner/devnetshard_test.h"
#include "run/qcnode_tn/qcnode/runner/stopcases_test.h"
#include "types/core/address.h"
#include "util/testsupport/testsupport.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

namespace rstopVm = qc::node::vmemgr;
using nlohmann::json;
using testing::NodeProcess;

enum class RoadStep { Taken, Confirmed, InView, BeingMade, ConfigWritten };

struct rstopCase {
  const char* name;
  RoadStep at;
  int sig;
};

// The line of `out` that begins with `prefix`, without it; empty when none.
std::string rstopLineAfter(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

// The round of the lock the block's answer names (its Tx), 0 when none.
int64_t rstopLockRound(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("TX_LOCK_STAKE_FOR_VME") == std::string::npos) continue;
    const json a = json::parse(line, nullptr, false);
    if (!a.is_object() || !a.contains("result") || !a["result"].is_object()) continue;
    const json tx = json::parse(a["result"].value("Tx", std::string()), nullptr, false);
    if (tx.is_object()) return tx.value("Round", int64_t{0});
  }
  return 0;
}

// Polls `done` every `step` until it holds, node1 or the block ends, or
// `limit` has passed.
bool rstopWait(NodeProcess& node, NodeProcess& block, std::chrono::minutes limit, std::chrono::milliseconds step,
               const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (node.Wait(std::chrono::milliseconds(0)) || block.Wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(step);
  }
  return done();
}

void rstopRunCase(const rstopCase& c, int64_t netId, testing::StopCaseRun& r) {
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered()) r.notes.push_back("no network namespace of its own: " + ownNet.Failure());
  const std::string script = testing::AfterDevnetSetup(QC_README_FILE, QC_OPERATING_FILE, "runner-example");
  testing::DevnetShard shard(netId);
  if (const std::string err = shard.OpenManager(); !err.empty()) return r.Fail(err);
  const std::string pass = shard.root.str() + "/node1.pass";
  {
    std::ofstream f(pass);
    f << "node1 pass phrase\n";
  }
  std::filesystem::permissions(pass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const int evx = ownNet.Entered() ? 19700 : testing::FreeLoopbackPort();
  if (const std::string err = shard.StartGenesis(); !err.empty()) return r.Fail(err);
  const testing::ShardNode& g = *shard.nodes.front();
  std::vector<std::string> flags = shard.JoinArgs();
  flags.insert(flags.end(), {"-autoact", "-hostkeypass", pass, "-evxrpc", std::to_string(evx)});
  testing::ShardNode& j = shard.Add("node1", flags);
  if (const std::string err = shard.StartAndWait(j); !err.empty()) return r.Fail(err);

  // The road's block with the nodes' addresses in the variables it reads.
  const std::string vars = "RPC=http://127.0.0.1:" + std::to_string(g.rpcPort) +
                           "\nJRPC=http://127.0.0.1:" + std::to_string(j.rpcPort) +
                           "\nJEVX=http://127.0.0.1:" + std::to_string(evx) + "\nJKEY=" + j.folder +
                           "/db/hostAccount.keystore\nJPASS=" + pass + "\nQCSIGN=" + QC_SIGN_PROGRAM + "\n";
  const std::string shellFolder = shard.root.str() + "/shell";
  std::filesystem::create_directories(shellFolder);
  NodeProcess block("/bin/bash", testing::PastedShell(vars + script), shellFolder);
  const auto says = [&block](const std::string& part) { return block.Output(false).find(part) != std::string::npos; };

  // The lock taken: node1's answer to the block's quarn_lockStake.
  if (!rstopWait(*j.proc, block, std::chrono::minutes(35), std::chrono::seconds(1),
                 [&] { return says("TX_LOCK_STAKE_FOR_VME"); }))
    return r.Fail("the lock was not taken:\n" + block.Output(false) + block.Output(true));
  const auto locked = std::chrono::steady_clock::now();
  const std::string out = block.Output(false);
  const std::string sysId = rstopLineAfter(out, "engine ");
  types::Address id{};
  if (sysId.empty() || id.DecodeFromString(sysId)) return r.Fail("no engine id in the block's output:\n" + out);
  const int64_t lockRound = rstopLockRound(out);
  if (lockRound <= 0) return r.Fail("no round in the lock's answer:\n" + out);
  const std::string db = j.folder + "/db";
  const std::string folder = rstopVm::VmEngineDbPath(db, id);
  const std::filesystem::path config = std::filesystem::path(folder) / rstopVm::VmeConfigFileName;

  // The step to stop at. A lock taken in round R is in the shard's round
  // state of round R + 1, and in the world's view from the world round
  // state that holds that one.
  const auto heldAt = [&](const char* field) {
    const json status = testing::ConciseStatus(j.rpcPort);
    return status.is_object() && status.value(field, int64_t{0}) >= lockRound + 1;
  };
  const auto limit = std::chrono::minutes(20);
  bool reached = true;
  switch (c.at) {
    case RoadStep::Taken:
      // Long enough for the proposal to reach the genesis node, well before its round state.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      break;
    case RoadStep::Confirmed:
      reached = rstopWait(*j.proc, block, limit, std::chrono::milliseconds(200), [&] { return heldAt("RsNextRound"); });
      break;
    case RoadStep::InView:
      reached =
          rstopWait(*j.proc, block, limit, std::chrono::milliseconds(200), [&] { return heldAt("WrsNextRound"); });
      break;
    case RoadStep::BeingMade:
      reached =
          rstopWait(*j.proc, block, limit, std::chrono::milliseconds(1), [&] { return testing::PathExists(folder); });
      break;
    case RoadStep::ConfigWritten:
      reached =
          rstopWait(*j.proc, block, limit, std::chrono::milliseconds(1), [&] { return testing::PathExists(config); });
      break;
  }
  if (!reached) return r.Fail("the step was not reached:\n" + block.Output(false) + "\n" + j.Log());
  const bool answered = testing::JsonRpcCall(evx, "eth_blockNumber", "[]").find("\"result\"") != std::string::npos;
  const bool inView = heldAt("WrsNextRound");
  j.proc->Signal(c.sig);
  const std::optional<int> code = j.proc->Wait(testing::PROGRAM_END_WAIT);
  if (!code) return r.Fail("node1 did not end on the signal");
  if (c.sig == SIGINT && *code != 0) r.Fail("ended by SIGINT with code " + std::to_string(*code));
  r.notes.push_back("stopped " + std::to_string(testing::SecondsSince(locked)) + " s after the lock of round " +
                    std::to_string(lockRound) + " was taken" + (inView ? ", in the world's view" : ""));
  switch (c.at) {
    case RoadStep::Taken:
    case RoadStep::Confirmed:
    case RoadStep::InView:
      if (testing::PathExists(folder))
        r.Fail("the engine's folder was made before the stop: the step is not the one meant");
      break;
    case RoadStep::BeingMade: {
      // Where the stop came after the configuration was written, the folder
      // is left as a stop just before that write leaves it.
      r.notes.push_back(testing::PathExists(config) ? "stopped after the configuration was written: removed"
                                                    : "stopped before the configuration was written");
      std::error_code ec;
      std::filesystem::remove(config, ec);
      break;
    }
    case RoadStep::ConfigWritten:
      r.notes.push_back(answered ? "the front end answered before the stop: the sync had ended"
                                 : "the front end did not answer yet: syncing");
      break;
  }

  // Started again in its folder: the block's wait for node1's front end ends.
  const auto restarted = std::chrono::steady_clock::now();
  if (const std::string err = shard.StartAndWait(j); !err.empty()) return r.Fail("after the stop: " + err);
  std::optional<int> ended;
  bool seen = false;
  const auto until = restarted + std::chrono::minutes(40);
  while (!(ended = block.Wait(std::chrono::seconds(2))) && std::chrono::steady_clock::now() < until) {
    if (!seen && says("node1 runs the engine\n")) {
      seen = true;
      r.notes.push_back("node1 ran the engine " + std::to_string(testing::SecondsSince(restarted)) +
                        " s after its start (the block looks every 5 s)");
    }
  }
  const std::string all = block.Output(false), err = block.Output(true);
  if (!ended) return r.Fail("the block did not end within 40 minutes of the restart:\n" + all + "\n" + err);
  if (*ended != 0) return r.Fail("the block failed:\n" + all + "\n" + err + "\n-- node1\n" + j.Log());
  const size_t last = all.rfind("{\"Block\"");
  const json seenBoth =
      last == std::string::npos ? json() : json::parse(all.substr(last, all.find('\n', last) - last), nullptr, false);
  if (!seenBoth.is_object()) return r.Fail("no last line of views and roots:\n" + all);
  const std::string root = seenBoth.value("GenesisRoot", "");
  if (root.size() != 66 || seenBoth.value("Node1Root", "") != root)
    r.Fail("the state roots differ: " + seenBoth.dump());
  if (seenBoth.value("Node1View", "") != "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACo" ||
      seenBoth.value("GenesisView", "") != seenBoth.value("Node1View", ""))
    r.Fail("the views are not both 42: " + seenBoth.dump());
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(db + "/vme", ec))
    folders.push_back(e.path().filename().string());
  if (folders != std::vector<std::string>{std::filesystem::path(folder).filename().string()})
    r.Fail("node1's engine folders are not the one of " + sysId);
  if (!testing::PathExists(config)) r.Fail("the engine's configuration is not kept in its folder");
}

// Some 20 minutes: the road and node1's restart, five networks side by side.
TEST(QcnodeProgramRunnerStop, AJoinedRunnerStoppedOnItsRoadToTheEngineRunsItAfterItsStart) {
  if (!testing::NetworkLongRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  ASSERT_FALSE(testing::AfterDevnetSetup(QC_README_FILE, QC_OPERATING_FILE, "runner-example").empty())
      << "no devnet-setup block in " << QC_README_FILE << " or runner-example in " << QC_OPERATING_FILE;
  const rstopCase cases[] = {
      {"taken-kill", RoadStep::Taken, SIGKILL},
      {"confirmed-int", RoadStep::Confirmed, SIGINT},
      {"inview-kill", RoadStep::InView, SIGKILL},
      {"making-kill", RoadStep::BeingMade, SIGKILL},
      {"configured-int", RoadStep::ConfigWritten, SIGINT},
  };
  std::vector<std::string> names;
  for (const rstopCase& c : cases) names.push_back(c.name);
  testing::RunStopCasesSideBySide(names, [&](size_t i, testing::StopCaseRun& r) {
    rstopRunCase(cases[i], 64000 + static_cast<int64_t>(::getpid() % 300) * 10 + static_cast<int64_t>(i), r);
  });
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
