#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/tcpdownload/client.h"
#include "node/node.h"
#include "node/state/nodeflags.h"
#include "nodeext/immigratenode/accountimporter.h"
#include "nodeext/websock/standin.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/qcnode/runner/links.h"
#include "run/qcnode_tn/qcnode/runner/tpsprof_test.h"
#include "types/core/addresscodec.h"
#include "types/core/flexkey.h"
#include "types/keystore/keystore.h"
#include "types/core/switches.h"
#include "run/qcnode_tn/instantnode/instantnode.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::run::qcnode_tn::instantnode {
namespace {

namespace runner = qcnode::runner;
namespace im = nodeext::immigratenode;
using std::chrono::milliseconds;

// Polls `done` every 50 ms for at most `limit`.
bool iwWaitFor(const std::function<bool()>& done, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// The account importer among the run's extension procs, or none.
std::shared_ptr<im::AccountImporter> iwImporter() {
  for (const node::ExtMainProcPtr& p : runner::ExtProcs()) {
    if (auto a = std::dynamic_pointer_cast<im::AccountImporter>(p)) return a;
  }
  return nullptr;
}

// The JSON of an answer (discarded when it is none).
nlohmann::json iwJson(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

// The error message of a JSON-RPC answer; empty for a result or no answer.
std::string iwErrorMessage(const std::string& body) {
  const nlohmann::json j = iwJson(body);
  if (j.is_discarded() || !j.is_object() || !j.contains("error") || !j["error"].is_object()) return {};
  const auto& e = j["error"];
  return e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : std::string();
}

// A developer-network run of the runner on a task of its own, in a folder of
// its own; the destructor stops it, waits for its end and puts back the
// process-wide settings a developer network changes.
class iwRunner {
 public:
  explicit iwRunner(int64_t subnodes) : port(runner::testing::FreeLoopbackPort()) {
    runner::RunOptions opt;
    opt.args = {"-devnet", "-subnodes=" + std::to_string(subnodes), "-rpcport=" + std::to_string(port)};
    done = std::async(std::launch::async, [opt] { return runner::QCmain(opt).text(); });
  }
  ~iwRunner() {
    runner::RequestStop();
    if (done.valid()) (void)done.wait_for(std::chrono::seconds(120));
  }
  iwRunner(const iwRunner&) = delete;
  iwRunner& operator=(const iwRunner&) = delete;

  // True once the run's JSON-RPC server answers (false when the run ended
  // first or a minute passed).
  bool online() {
    return iwWaitFor(
               [this] {
                 return ended() || !runner::testing::JsonRpcCall(port, "debug_getNodeStatus", "[]").empty();
               },
               milliseconds(60000)) &&
           !ended();
  }
  bool ended() { return done.wait_for(milliseconds(0)) == std::future_status::ready; }
  std::string call(const std::string& method, const std::string& params) {
    return runner::testing::JsonRpcCall(port, method, params);
  }

  runner::testing::DevnetRunSettings settings;
  int port;
  std::future<std::string> done;
};

// A run with `subnodes` makes the importer after its node, hands it the host
// account and enters its commands into the node's JSON-RPC; a run without
// the flag has neither.
TEST(InstantNodeImporterRun, TheImporterAndItsCommandsExistOnlyInARunWithSubnodes) {
  InstallAccountImporter();
  const std::string invalidAddr = util::cerrors::New(util::cerrors::E_InvalidAddr).text();
  ASSERT_EQ(ErrCode(util::cerrors::New(util::cerrors::E_InvalidAddr)), 18);
  const std::string badAccount = R"([{"Account":")" + std::string(41, 'a') + R"("}])";
  for (int64_t subnodes : {1, 0}) {
    SCOPED_TRACE(subnodes);
    iwRunner run(subnodes);
    ASSERT_TRUE(run.online()) << (run.ended() ? run.done.get() : std::string("no answer"));
    std::shared_ptr<im::AccountImporter> importer = iwImporter();
    if (subnodes == 0) {
      EXPECT_EQ(importer, nullptr);
      // The command is not entered: an error, not the importer's.
      const std::string msg = iwErrorMessage(run.call("debug_getImportAccount", badAccount));
      EXPECT_FALSE(msg.empty());
      EXPECT_NE(msg, invalidAddr);
      continue;
    }
    ASSERT_NE(importer, nullptr);
    EXPECT_NE(importer->ParentNode, nullptr);
    EXPECT_EQ(importer->SubNodeMax, 1);
    EXPECT_FALSE(importer->BootNodeAddr.empty());
    EXPECT_NE(importer->ParentAccountInfo(), nullptr) << "the runner's host account reached the importer";
    // The commands are entered on the importer's first update: wait for it.
    ASSERT_TRUE(iwWaitFor([&] { return iwErrorMessage(run.call("debug_getImportAccount", badAccount)) == invalidAddr; },
                          milliseconds(10000)));
    const std::string badTx = R"([{"Account":")" + std::string(41, 'a') + R"(","Tx":"","Sig":""}])";
    const std::string badImport =
        R"([{"Account":")" + std::string(41, 'a') + R"(","Password":"","Storage":"","UnsignTx":false}])";
    struct Call {
      const char* method;
      std::string params;
    };
    const Call calls[] = {{"debug_importAccount", badImport},
                          {"debug_getImportAccount", badAccount},
                          {"debug_getImportAccountLog", badAccount},
                          {"debug_setImportAccountTx", badTx}};
    for (const Call& c : calls) EXPECT_EQ(iwErrorMessage(run.call(c.method, c.params)), invalidAddr) << c.method;
  }
}

// On loopback: an import started with a key file over the runner's JSON-RPC
// makes an instant node beside the runner's, which registers with the node
// manager under the parent's memo, takes the account as its host and drives
// the import's steps; the importer's progress command shows them while the
// child runs.
TEST(InstantNodeImporterRun, AnImportWithAKeyFileStartsAChildNodeThatRunsTheImport) {
  namespace ws = nodeext::websock;
  // No bulk-download client is left from an earlier node of this process.
  network::tcpdownload::G_TcpDownloadClient.reset();
  const ws::Settings settingsBefore = ws::GetSettings();
  ws::SetSettings(runner::tpstest::FastManagerSettings());
  runner::InstallLinks();
  ws::StandInManager mgr;
  ASSERT_FALSE(mgr.Start("127.0.0.1", 0));
  const int childPort = runner::testing::FreeLoopbackPort();
  InstallAccountImporter([&mgr, childPort](NodeContext& c) {
    c.WithoutManager = false;  // the run has no manager; its children use this stand-in
    c.ManagerAddress = mgr.Address();
    c.RpcFlags = node::state::RpcFlags{true, childPort, false};
    c.RpcDebug = true;
    c.NumGuest = 1;
  });
  {
    iwRunner run(1);
    ASSERT_TRUE(run.online()) << (run.ended() ? run.done.get() : std::string("no answer"));
    std::shared_ptr<im::AccountImporter> importer = iwImporter();
    ASSERT_NE(importer, nullptr);

    auto kp = types::GenerateKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    ASSERT_TRUE(kp.ok());
    types::FlexSecretKey sk;
    sk.alg = types::KeyAlgorithm_Ed25519;
    sk.v = kp->s;
    types::FlexPublicKey pk;
    pk.alg = types::KeyAlgorithm_Ed25519;
    pk.v = kp->p;
    types::Address account{};
    for (size_t i = 0; i < account.size(); ++i) account[i] = static_cast<uint8_t>(0x30 + i);
    const std::string pw = "quill-marrow";
    Result<std::string> file = types::keystore::CreateNormalKeystore(
        account, types::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), &sk, &pk, nullptr, nullptr);
    ASSERT_TRUE(file.ok()) << file.error().text();
    const std::string accountText = types::EncodeAddress(account);
    const nlohmann::json params = nlohmann::json::array({nlohmann::json{
        {"Account", accountText}, {"Password", pw}, {"Storage", ""}, {"UnsignTx", false}, {"Keystore", *file}}});
    // The commands are entered on the importer's first update.
    std::string answer;
    ASSERT_TRUE(iwWaitFor(
        [&] {
          answer = run.call("debug_importAccount", params.dump());
          return iwErrorMessage(answer).empty() && !answer.empty();
        },
        milliseconds(10000)))
        << answer;
    const nlohmann::json started = iwJson(answer);
    ASSERT_TRUE(started.contains("result")) << answer;
    EXPECT_EQ(started["result"].value("Result", std::string()), "Success") << answer;

    // The child is recorded at once and comes on line with the manager.
    im::InstantContextPtr ctx = importer->GetNodeContext(account);
    ASSERT_NE(ctx, nullptr) << "the import's child node is recorded";
    auto* child = dynamic_cast<NodeContext*>(ctx.get());
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(iwWaitFor([child] { return child->Running(); }, milliseconds(60000))) << child->LastError().text();
    EXPECT_EQ(child->Memo().rfind("s:", 0), 0u) << child->Memo() << ": registered as the parent's sub-node";
    EXPECT_EQ(child->RpcPort(), childPort);
    // The run syncs on the peer network's fast track: no node of its
    // process, the child included, sends sync requests to a TCP download
    // server that the run does not have.
    EXPECT_FALSE(types::TF_USE_TCP_DOWNLOAD);
    EXPECT_EQ(network::tcpdownload::G_TcpDownloadClient, nullptr) << "the child made a bulk-download client";
    // A second import of the same account while this one runs is refused.
    EXPECT_EQ(iwErrorMessage(run.call("debug_importAccount", params.dump())), "target account is already in progress");

    // The progress command answers from the child's state while it runs.
    std::string step;
    ASSERT_TRUE(iwWaitFor(
        [&] {
          const nlohmann::json j = iwJson(run.call("debug_getImportAccount", R"([{"Account":")" + accountText + R"("}])"));
          if (j.is_discarded() || !j.contains("result") || !j["result"].is_object()) return false;
          step = j["result"].dump();
          return j["result"].contains("ProcessStep");
        },
        milliseconds(30000)))
        << step;
    // The first step has the child take the account as its host (the sync
    // and the become-host proposal follow on the network's rounds).
    const nlohmann::json progress = iwJson(step);
    EXPECT_GE(progress.value("ProcessStep", 0), 1) << step;
    auto host = std::make_shared<std::promise<std::optional<types::Address>>>();
    std::future<std::optional<types::Address>> hostSeen = host->get_future();
    ctx->CallThread([child, host] {
      node::Node* n = child->GetNode();
      host->set_value(n ? n->GetHost() : std::nullopt);
    });
    ASSERT_EQ(hostSeen.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the child's tick ran";
    const std::optional<types::Address> childHost = hostSeen.get();
    ASSERT_TRUE(childHost.has_value()) << "the child took a host";
    EXPECT_EQ(*childHost, account) << "the child's host is the imported account";
  }
  InstallAccountImporter();  // the maker no longer sees this manager
  mgr.Stop();
  ws::SetSettings(settingsBefore);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::instantnode
