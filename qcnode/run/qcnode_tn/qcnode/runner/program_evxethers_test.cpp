// A contract on a node program's "EVX" engine through stock Ethereum tools:
// a developer-network genesis node started here makes the engine with the
// README's blocks, pasted into a plain bash as the node starts, before it
// answers, and the README's first contract runs there; then a Node.js
// script with stock ethers 6 deploys a
// token that solc compiles in the run, reads it, sends a transfer, reads its
// event by address, sees a reverting call fail and sends two last transfers
// back to back without waiting (the wallet behind ethers' NonceManager).
// Ended by SIGINT right after and started again in its folder, the node
// makes the engine again, which runs the last two transfers; the same
// contract reads the same, the first transfer's receipt with its event and
// gas.
// The node program, the pasted blocks and the clients run in a network
// namespace of the test's own (entered once npm has fetched the packages),
// where a stand-in of another node's engine holds the first port, 19595, as
// on a machine running a second node: the engine's server takes the next
// one, which the blocks find through the node, and nothing else answers
// there. Without a namespace (not root) the test says so and guesses the
// port: the first free one from 19595, which another program can take
// before the engine opens it.
// Skipped without node and npm, or when the pinned packages cannot be
// installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "vmengine/evmengine/evxrpc/frontend.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using testing::DevnetArgs;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;

std::string evxReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The npm command of the README's first contract (its install of ethers
// and solc); empty when the block has none.
std::string readmeNpmInstall() {
  const std::string contract = testing::DocShellBlock(QC_README_FILE, "first-contract");
  const size_t at = contract.find("npm install");
  if (at == std::string::npos) return "";
  return contract.substr(at, contract.find_first_of(">&|;\n", at) - at);
}

// The README's blocks as a user pastes them one after the other: the first
// block of its first transfer (the helpers, the node's host and key), the
// engine's and the first contract's; empty when the README lacks one.
std::string readmeEngineScript() {
  const std::string engine = testing::AfterDevnetSetup(QC_README_FILE, QC_README_FILE, "evx-engine");
  const std::string contract = testing::DocShellBlock(QC_README_FILE, "first-contract");
  if (engine.empty() || contract.empty()) return "";
  return engine + contract;
}

// A shell command line's run in `folder`, bounded by `limit`: its exit code
// (none when it did not end in time) and its output. `pasted`: in a plain
// bash, as a user pastes a document's blocks; else with every failure
// ending it.
struct evxRun {
  std::optional<int> code;
  std::string out, err;
};
std::unique_ptr<NodeProcess> evxStartIn(const std::string& folder, const std::string& line, bool pasted) {
  std::filesystem::create_directories(folder);
  // The output of this run alone (the files are appended to).
  std::filesystem::remove(folder + "/stdout.txt");
  std::filesystem::remove(folder + "/stderr.txt");
  const std::vector<std::string> args =
      pasted ? testing::PastedShell(line) : std::vector<std::string>{"-e", "-o", "pipefail", "-c", line};
  return std::make_unique<NodeProcess>("/bin/bash", args, folder);
}
evxRun evxFinish(NodeProcess& run, std::chrono::milliseconds limit) {
  evxRun r;
  r.code = run.Wait(limit);
  r.out = run.Output(false);
  r.err = run.Output(true);
  return r;
}
evxRun runIn(const std::string& folder, const std::string& line, std::chrono::milliseconds limit) {
  return evxFinish(*evxStartIn(folder, line, false), limit);
}

bool evxHave(const std::string& tool) {
  const int rc = std::system((tool + " --version >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The port the engine's server will take: the first free one from 19595
// (a guess outside a namespace of the test's own).
int evxExpectedPort() {
  constexpr int first = static_cast<int>(vmengine::evmengine::evxrpc::EvxModeRpcPort);
  for (int port = first; port < first + 100; ++port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) break;
    // As the engine's server binds: a port left in TIME_WAIT is free to it.
    const int on = 1;
    (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return first;
}

std::string urlOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A server at `port` answering every JSON-RPC call as an engine answers
// eth_gasPrice, as another node's engine on the machine would at the first
// port (python3's own HTTP server; ended with the process).
std::unique_ptr<NodeProcess> evxOtherEngineAt(int port, const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string program = R"(
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b'{"jsonrpc":"2.0","id":1,"result":"0x3e8"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Answer)
print("serving", flush=True)
server.serve_forever()
)";
  auto p = std::make_unique<NodeProcess>("/usr/bin/python3", std::vector<std::string>{"-c", program, std::to_string(port)},
                                         folder);
  for (int i = 0; i < 100 && p->Output(false).find("serving") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return p;
}

// Some ten minutes: the first round, the rounds that confirm and activate
// the engine, the script, then a restart, the node catching up, and the
// script again.
TEST(QcnodeProgramEvx, StockEthersDeploysAndUsesAContractThatReadsTheSameAfterARestart) {
  if (!testing::NetworkLongRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 10 minutes)";
  if (!evxHave("node") || !evxHave("npm")) GTEST_SKIP() << "node or npm absent";
  const std::string script = readmeEngineScript();
  ASSERT_FALSE(script.empty()) << "no engine commands in " << QC_README_FILE;
  TempFolder dir;
  // The pinned ethers and solc, from the lock file.
  const std::string client = dir.str() + "/client";
  std::filesystem::create_directories(client);
  const std::filesystem::path src = std::filesystem::path(QC_TEST_SRC_DIR) / "testdata" / "evxethers";
  for (const char* f : {"package.json", "package-lock.json", "token.mjs", "Token.sol"})
    std::filesystem::copy_file(src / f, std::filesystem::path(client) / f);
  const evxRun npm = runIn(client, "npm ci --no-audit --no-fund --loglevel=error", std::chrono::minutes(4));
  if (!npm.code || *npm.code != 0) GTEST_SKIP() << "npm ci failed: " << npm.out << npm.err;
  // The README's own install fetched once here, while the registry is
  // reached: in the namespace its block installs from npm's cache.
  const std::string install = readmeNpmInstall();
  if (!install.empty()) {
    const evxRun fetched = runIn(dir.str() + "/fetch", install, std::chrono::minutes(4));
    if (!fetched.code || *fetched.code != 0) GTEST_SKIP() << install << " failed: " << fetched.out << fetched.err;
  }
  // From here on every socket of the test and of what it starts is in the
  // namespace; without one the engine's port is a guess.
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered())
    std::cout << "[   NOTE   ] no network namespace of the test's own (" << ownNet.Failure()
              << "): the engine's port is guessed, and another program can take it first\n";
  // In the namespace another node's engine holds the first port, as on a
  // machine that runs a second node beside the first: the blocks find this
  // node's engine on the next one through the node, not whatever answers at
  // the first.
  std::unique_ptr<NodeProcess> otherEngine;
  int evxPort = evxExpectedPort();
  if (ownNet.Entered()) {
    const int taken = static_cast<int>(vmengine::evmengine::evxrpc::EvxModeRpcPort);
    otherEngine = evxOtherEngineAt(taken, dir.str() + "/other");
    ASSERT_NE(otherEngine->Output(false).find("serving"), std::string::npos)
        << "no stand-in server at " << taken << ": " << otherEngine->Output(true);
    evxPort = taken + 1;
  }

  const std::string node = dir.str() + "/node";
  std::filesystem::create_directories(node);
  const std::vector<std::string> net = {"-net", std::to_string(64000 + ::getpid() % 900)};
  const std::string key = "0x" + std::string(62, '0') + "5b";
  int port = FreeLoopbackPort();
  std::vector<std::string> args = DevnetArgs(port);
  args.insert(args.end(), net.begin(), net.end());
  auto first = std::make_unique<NodeProcess>(QC_QCNODE_PROGRAM, args, node);

  // The engine made as the README says, its blocks pasted as the node
  // starts; then the README's first contract on it.
  ::setenv("RPC", urlOf(port).c_str(), 1);
  ::setenv("QCSIGN", QC_SIGN_PROGRAM, 1);
  if (ownNet.Entered()) ::setenv("npm_config_prefer_offline", "true", 1);
  const std::unique_ptr<NodeProcess> pasted = evxStartIn(dir.str() + "/shell", script, true);
  ::unsetenv("RPC");
  ::unsetenv("QCSIGN");
  ::unsetenv("npm_config_prefer_offline");
  ASSERT_TRUE(first->WaitForRpc(port, PROGRAM_START_WAIT)) << first->Output(true);
  const evxRun made = evxFinish(*pasted, std::chrono::minutes(15));
  ASSERT_TRUE(made.code) << "the README's blocks did not end within 15 minutes:\n" << made.out << made.err;
  ASSERT_EQ(*made.code, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("the node answers\na round state\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(R"("Success":true)"), std::string::npos) << made.out;
  if (ownNet.Entered()) {
    EXPECT_NE(made.out.find("the engine at " + urlOf(evxPort) + "\n"), std::string::npos)
        << "the port the node answers for its engine, past the other engine's: " << made.out;
  }
  // The counter: added 2 and 3, its two events read by address.
  EXPECT_NE(made.out.find(R"("count":"5","counted":["2","5"])"), std::string::npos) << made.out;
  int evx = testing::WaitForEngineServer(*first, port, std::chrono::minutes(2));
  ASSERT_NE(evx, 0) << "no engine server in the log:\n" << first->Output(true);
  if (ownNet.Entered()) {
    EXPECT_EQ(evx, evxPort) << "the engine's log names the port the blocks waited on";
  }

  const evxRun deployed =
      runIn(client, "node token.mjs deploy " + urlOf(evx) + " " + key + " state.json", std::chrono::minutes(3));
  ASSERT_TRUE(deployed.code) << "the script did not end within 3 minutes:\n" << deployed.out << deployed.err;
  ASSERT_EQ(*deployed.code, 0) << deployed.out << deployed.err;
  const json before = json::parse(deployed.out, nullptr, false);
  ASSERT_TRUE(before.is_object()) << deployed.out;
  EXPECT_EQ(before.value("events", 0), 1) << deployed.out;
  EXPECT_EQ(before.value("waited", std::string()), "CALL_EXCEPTION") << deployed.out;
  const json state = json::parse(evxReadFile(client + "/state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_NE(state.value("transferGas", std::string("0")), "0");

  // Ended by SIGINT; started again in its folder, with the engine.
  first->Signal(SIGINT);
  const auto code = first->Wait(testing::PROGRAM_END_WAIT);
  ASSERT_TRUE(code) << "the node did not end on SIGINT";
  EXPECT_EQ(*code, 0) << first->Output(true);
  first.reset();
  std::filesystem::remove(node + "/stdout.txt");
  std::filesystem::remove(node + "/stderr.txt");
  port = FreeLoopbackPort();
  args = DevnetArgs(port);
  args.insert(args.end(), net.begin(), net.end());
  NodeProcess second(QC_QCNODE_PROGRAM, args, node);
  ASSERT_TRUE(second.WaitForRpc(port, PROGRAM_START_WAIT)) << second.Output(true);
  // The engine is made again once the node has caught up (some minutes).
  evx = testing::WaitForEngineServer(second, port, std::chrono::minutes(8));
  ASSERT_NE(evx, 0) << "the engine was not made again:\n" << second.Output(true);
  if (ownNet.Entered()) {
    EXPECT_EQ(evx, evxPort) << "the engine made again takes its first port again";
  }

  const evxRun read = runIn(client, "node token.mjs read " + urlOf(evx) + " state.json", std::chrono::minutes(2));
  ASSERT_TRUE(read.code) << "the script did not end within 2 minutes:\n" << read.out << read.err;
  ASSERT_EQ(*read.code, 0) << read.out << read.err;
  const json after = json::parse(read.out, nullptr, false);
  ASSERT_TRUE(after.is_object()) << read.out;
  EXPECT_EQ(after.value("address", std::string()), state.value("address", std::string("?")));
  EXPECT_EQ(after.value("logs", 0), 1) << read.out;
  EXPECT_EQ(after.value("events", 0), 3) << "the two transfers sent just before the stop ran once each: " << read.out;
  EXPECT_EQ(after.value("gasUsed", std::string()), state.value("transferGas", std::string("?")));
  EXPECT_EQ(testing::KillProgram(second, port), "");
  // The node and its engine wrote nothing into their working folder but
  // the node's own folder (the test's captures of its output aside): the
  // engine's records and the contract trace lie below qcnode-devnet.
  for (const auto& e : std::filesystem::directory_iterator(node)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "qcnode-devnet" || name == "stdout.txt" || name == "stderr.txt") << name;
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
