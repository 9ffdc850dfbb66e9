// The game chain as the runner makes it: over a started genesis node of a
// developer network (in this process, RPC on loopback), and the node view
// without a node.
#include "run/qcnode_tn/qcnode/runner/gamechain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node/state/nodestate.h"
#include "run/qcnode_tn/qcnode/runner/libapi.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

namespace rv = nodeext::riruveruv;
using std::chrono::milliseconds;

struct gameFolder {
  testing::TempFolder dir;
  std::string before = std::filesystem::current_path().string();
  gameFolder() { std::filesystem::current_path(dir.str()); }
  ~gameFolder() { std::filesystem::current_path(before); }
};

nlohmann::json gameRpc(int port, const std::string& method, const std::string& params) {
  return nlohmann::json::parse(testing::JsonRpcCall(port, method, params), nullptr, false);
}

std::string gameErrorText(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return {};
  return answer["error"].value("message", std::string());
}

TEST(GameChainNode, WithoutANodeEveryOperationSaysWhatIsMissing) {
  std::unique_ptr<rv::IGameNode> n = MakeGameNode(GameChainHost{});
  const types::Address a{};
  const types::FlexSecretKey sk;
  const types::FlexPublicKey pk;
  const types::FlexSignature sig;
  const types::Bytes data{1, 2, 3};
  const std::vector<std::pair<const char*, Error>> cases = {
      {"open", n->TestOpenAccount(a, sk, pk, sig, pk)},
      {"create synthetic", n->TestCreateSynthAccount(a, a, sk)},
      {"post", n->PostDataToSynthAccount(a, a, data, sk)},
      {"notify", n->NotifySubscriberUserMsg(a, data)},
      {"balance", n->OwnerBalanceSign(a).ok() ? Error() : n->OwnerBalanceSign(a).error()},
  };
  for (const auto& [name, err] : cases) {
    ASSERT_TRUE(err) << name << ": no success without a node";
    const std::string text = err.text();
    EXPECT_TRUE(text.find("no node") != std::string::npos || text.find("no local ledger") != std::string::npos)
        << name << ": " << text;
  }
  EXPECT_FALSE(n->HostAddress());
  EXPECT_FALSE(n->HasAccountKey(a));
  EXPECT_EQ(n->NodeIDHex(), "");
  int answers = 0;
  n->GetInactiveTxList(a, [&answers](Result<rv::InactiveTxCounts> r) {
    ++answers;
    EXPECT_FALSE(r.ok());
  });
  std::optional<rv::FetchedTx> fetched{rv::FetchedTx{}};
  n->RequestTx(a, 1, [&answers, &fetched](std::optional<rv::FetchedTx> tx) {
    ++answers;
    fetched = std::move(tx);
  });
  EXPECT_EQ(answers, 2) << "each request answered once, at once";
  EXPECT_FALSE(fetched) << "nothing fetched without a node";
}

TEST(GameChainRun, TheGameFlagMakesTheChainOverTheRunningNode) {
  gameFolder folder;
  EnsureLibraryInit();
  // The node's threads start from this one, so its RPC port and its peer
  // network's devnet ports are its own (on a machine that runs other tests
  // beside it, another process can take the picked RPC port before the node
  // binds it, and other devnet nodes answer on the peer ports).
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered()) std::cout << "note: no network namespace of its own: " << ownNet.Failure() << "\n";
  const int port = testing::FreeLoopbackPort();
  SetRpcPort(port);
  auto run = std::async(std::launch::async, [] { StartNodeWithOptions(R"({"Args": ["-devnet", "-game"]})"); });
  const testing::CloseRunOnExit closeOnExit(run, [] { CloseNode(); });
  GameChainPtr chain;
  for (int i = 0; i < 600 && !(chain && chain->UpdateCount() >= 3); ++i) {
    ASSERT_NE(run.wait_for(milliseconds(100)), std::future_status::ready) << "the run ended early";
    chain = GameChain();
  }
  ASSERT_TRUE(chain) << "the runner made no game chain";
  ASSERT_GE(chain->UpdateCount(), 3);

  // The loop's ticks drive the chain.
  const int64_t seen = chain->UpdateCount();
  for (int i = 0; i < 300 && chain->UpdateCount() < seen + 3; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GE(chain->UpdateCount(), seen + 3);

  // The status follows the node, as the node's own status answer gives it.
  nlohmann::json node;
  bool same = false;
  for (int i = 0; i < 100 && !same; ++i) {
    node = gameRpc(port, "quarn_getConciseNodeStatus", "[]");
    ASSERT_TRUE(node.is_object() && node.contains("result")) << node.dump();
    // The chain refreshes its status at its next tick.
    std::this_thread::sleep_for(milliseconds(100));
    auto st = chain->Status();
    const nlohmann::json& r = node["result"];
    same = st->NodeID == r.value("NodeID", "") && st->HostAddressBase32 == r.value("Host", "") &&
           node::state::NodeStateString(st->NodeState) == r.value("SyncState", "");
    if (!same) std::this_thread::sleep_for(milliseconds(200));
  }
  auto st = chain->Status();
  EXPECT_TRUE(same) << "status " << st->NodeID << " " << st->HostAddressBase32 << " " << int{st->NodeState}
                    << ", node " << node.dump();
  ASSERT_EQ(st->NodeID.size(), 64u);
  EXPECT_FALSE(st->HostAddressBase32.empty());
  EXPECT_GT(st->NetworkTime, 0);
  EXPECT_TRUE(st->HostAccountOpen) << "the genesis host's account is in its own ledger";

  // Command 84 reaches the chain's command switch.
  struct cmdCase {
    std::string params;
    std::string wantValue;  // the answered value's JSON text, or
    std::string wantError;  // the answered error
  };
  const std::vector<cmdCase> cmds = {
      {R"([{"Uid":"t","Cmd":"NoSuchCommand"}])", "", "RiruVeruv not found method"},
      {R"([{"Uid":"t","Cmd":"GetNodeID"}])", nlohmann::json(st->NodeID).dump(), ""},
      {R"([{"Uid":"t","Cmd":"GetHostAccount","Param":null}])", nlohmann::json(st->HostAddressBase32).dump(), ""},
      {R"([{"Uid":"t","Cmd":"SynthSendGameData","Param":"not base64!"}])", "", "Base64 Decode Error"},
      {R"([{"Uid":"t","Cmd":"SynthPostGameChat","Param":"aGk="}])", "true", ""},
  };
  for (const cmdCase& c : cmds) {
    const nlohmann::json a = gameRpc(port, "debug_riruVeruvCmd", c.params);
    if (!c.wantError.empty()) {
      EXPECT_EQ(gameErrorText(a), c.wantError) << c.params << " -> " << a.dump();
      continue;
    }
    ASSERT_TRUE(a.is_object() && a.contains("result")) << c.params << " -> " << a.dump();
    EXPECT_EQ(a["result"].value("Value", nlohmann::json()).dump(), c.wantValue) << c.params << " -> " << a.dump();
  }

  // The close request ends the loop; the chain confirms once it has closed.
  CloseNode();
  ASSERT_EQ(run.wait_for(milliseconds(30000)), std::future_status::ready) << "the close did not end the run";
  run.get();
  EXPECT_EQ(GameChain(), nullptr) << "no game chain after the run";
  EXPECT_EQ(chain->Status()->NodeState, 0) << "the chain was closed";
  EXPECT_TRUE(chain->Status()->HostAddressBase32.empty());
  bool confirmed = false;
  chain->TryCloseNode([&confirmed] { confirmed = true; });
  EXPECT_TRUE(confirmed) << "a closed chain confirms at once";
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
