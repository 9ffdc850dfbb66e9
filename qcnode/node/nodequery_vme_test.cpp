// Contract views and engine RPC on a node that runs a VM engine: answered
// locally with the engine's result and error; a peer's engine RPC reaches
// the engine only for methods that read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger_test.h"
#include "network/facade_test.h"
#include "network/membus.h"
#include "node/node.h"
#include "node/nodequery.h"
#include "node/nodequery_test.h"
#include "node/state/nodequery_records.h"
#include "node/vmemgr/vmemgr_test.h"
#include "types/contractlog/contractlog.h"
#include "types/core/switches.h"

namespace qc::node {
namespace {

// An engine that answers views and RPC with what the test sets.
class nqvEngine final : public vmengine::IVmEngine, public vmengine::IDebugVmEngine {
 public:
  Result<types::Bytes> GetContractLog(const types::Address&, const types::Digest&, uint64_t, uint64_t) override {
    return types::Bytes{};
  }
  vmengine::IDebugVmEngine* GetIDebug() override { return this; }
  types::Address GetId() const override { return id; }
  std::string GetSysType() const override { return "EVM"; }
  Error Init(vmengine::INodeVm*, const types::Address& vmId, bool, bool, const vmengine::VmeConfig*) override {
    id = vmId;
    return {};
  }
  bool IsSingleMode() const override { return false; }
  void OnChangeQuarnRound(types::RoundNum) override {}
  void OnConfirmQuarnRoundState(types::RoundNum) override {}
  void OnReceiveVmBroadcast(const types::Bytes&) override {}
  void OnTimer(types::NetworkTime) override {}
  void PutContractTxList(types::RoundNum, vmengine::TxList) override {}
  void PutRevokeTxList(vmengine::TxList) override {}
  Error PutTransactionToRecvList(vmengine::TxList) override { return {}; }
  void PutUnconfirmedContractTxList(vmengine::TxList) override {}
  Result<types::Bytes> RequestVmeRpc(const types::Bytes& msg) override {
    rpcCalls.push_back(std::string(msg.begin(), msg.end()));
    if (rpcError) return rpcError;
    return rpcAnswer;
  }
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const types::Address&, const types::Address&,
                                                             const types::Bytes&, const types::Bytes&) override {
    ++views;
    return {viewAnswer, viewError};
  }
  Error Close() override { return {}; }
  void SetCriticalErrorCallback(vmengine::VmLedgerCriticalErrorCallback) override {}
  types::Currency DebugGetBalance(const types::Address&) override { return {}; }
  vmengine::VmEngineConsensusState DebugGetEpochState() override { return {}; }
  vmengine::VmEngineState DebugGetState() override { return {}; }
  vmengine::VmEngineSyncState DebugGetSyncState() override { return {}; }

  types::Address id{};
  std::vector<std::string> rpcCalls;
  types::Bytes rpcAnswer{'o', 'k'};
  Error rpcError;
  int views = 0;
  std::optional<types::Bytes> viewAnswer;
  Error viewError;
};

// A node whose VM engine manager runs one engine.
struct nqvFixture {
  ledger::testing::LedgerEnv env;
  Node node;
  vmemgr::testutil::FakeNode vnode;
  vmemgr::testutil::FakeChannel channel;
  vmemgr::testutil::FakeAccountInfo info;
  int tag = 4;
  std::unique_ptr<vmemgr::VmEngineManager> mgr;
  nqvEngine* engine = nullptr;
  const types::Address vmId = ledger::testing::Addr(7, types::AccountClass_VmEngine);

  nqvFixture() {
    types::contractlog::EnableLog = false;
    auto keep = [](auto*) {};
    node.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    node.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    node.localLedger = std::shared_ptr<ledger::Ledger>(env.ledger.get(), keep);
    mgr = vmemgr::VmEngineManager::InitVmEngineManager(&vnode, &tag, &channel, &info);
    vmengine::RegisterVmEngineFactory(
        [this](const vmengine::VmEngineMakeArgs&) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
          auto e = std::make_unique<nqvEngine>();
          engine = e.get();
          return std::unique_ptr<vmengine::IVmEngine>(std::move(e));
        });
    mgr->SetVmeConfig(vmId, vmengine::VmeConfig{false, "EVM", ledger::testing::Addr(8)});
    mgr->SetLocalVmEngine(vmId);
    EXPECT_FALSE(mgr->PrepareVmEngine(env.space->Factory(), "/vm", false, nullptr));
    node.vmm = mgr.get();
  }
  ~nqvFixture() {
    node.vmm = nullptr;
    vmengine::RegisterVmEngineFactory(nullptr);
  }
};

TEST(NodeQueryVme, LocalEnginesAnswerWithTheirResultAndError) {
  nqvFixture f;
  ASSERT_TRUE(f.engine);
  ASSERT_TRUE(f.mgr->HasVmEngine());
  struct row {
    const char* name;
    types::Address vmeId;
    Error engineErr;
    std::string wantErr;
  };
  const std::vector<row> rows = {
      {"any engine", types::Address{}, {}, ""},
      {"the engine by id", f.vmId, {}, ""},
      {"the engine's error passes through", f.vmId, Error::Text("RemoteRPC not ready"), "RemoteRPC not ready"},
  };
  for (const row& r : rows) {
    f.engine->rpcError = r.engineErr;
    int calls = 0;
    std::string gotErr;
    types::Bytes got;
    Error ret = f.node.impl.Queries().ReqeustVmeRpc(ledger::testing::Addr(1), r.vmeId, types::Bytes{'{', '}'},
                                                    [&](const types::Bytes& b, const Error& err) -> Error {
                                                      ++calls;
                                                      got = b;
                                                      gotErr = err ? err.text() : "";
                                                      return Error::Text("callback result");
                                                    });
    EXPECT_EQ(ret.text(), "callback result") << r.name << ": the callback's result is returned";
    EXPECT_EQ(calls, 1) << r.name;
    EXPECT_EQ(gotErr, r.wantErr) << r.name;
    if (r.wantErr.empty()) {
      EXPECT_EQ(got, types::Bytes({'o', 'k'})) << r.name;
    }
  }

  // A view whose engine gives bytes is answered at once.
  f.engine->viewAnswer = types::Bytes{1, 2};
  int views = 0;
  types::Bytes got;
  EXPECT_FALSE(f.node.impl.Queries().ViewContract(ledger::testing::Addr(1), ledger::testing::Addr(2), {}, {},
                                                   [&](const types::Bytes& b, const Error& err) -> Error {
                                                     ++views;
                                                     got = b;
                                                     EXPECT_FALSE(err);
                                                     return {};
                                                   }));
  EXPECT_EQ(views, 1);
  EXPECT_EQ(got, types::Bytes({1, 2}));
}

// A view that ran on the node's engine and failed (its time limit, a
// revert) is answered by that run at once, with the result and the error it
// gave, and asks nobody. Before, the node then asked the contract runners,
// itself among them, which ran the view again on the node's loop: a view
// stopped at its 150 ms answered after some 300 ms.
TEST(NodeQueryVme, AViewThatRanOnTheNodesEngineIsAnsweredByThatRunErrorIncluded) {
  nqvFixture f;
  ASSERT_TRUE(f.engine);
  f.engine->viewAnswer = types::Bytes{7};
  f.engine->viewError = Error::Text("execution timeout: the view ran longer than its limit of 150 ms");
  int calls = 0;
  types::Bytes got;
  std::string err;
  EXPECT_FALSE(f.node.impl.Queries().ViewContract(ledger::testing::Addr(1), ledger::testing::Addr(2), {}, {},
                                                   [&](const types::Bytes& b, const Error& e) -> Error {
                                                     ++calls;
                                                     got = b;
                                                     err = e.text();
                                                     return {};
                                                   }));
  EXPECT_EQ(calls, 1) << "answered at once";
  EXPECT_EQ(got, types::Bytes{7});
  EXPECT_EQ(err, f.engine->viewError.text());
  EXPECT_EQ(f.engine->views, 1) << "the view ran once";
}

TEST(NodeQueryVme, ADirectViewThatNoLocalEngineAnswersIsAnError) {
  nqvFixture f;
  ASSERT_TRUE(f.engine);
  const types::Address contract = ledger::testing::Addr(2, types::AccountClass_Contract);
  f.engine->viewAnswer = std::nullopt;  // the engine does not hold the contract
  Result<types::Bytes> none = f.node.ViewContractDirect(ledger::testing::Addr(1), contract, {}, {});
  ASSERT_FALSE(none.ok()) << "no answer is no empty result";
  EXPECT_EQ(none.error().text(), "no VM engine of this node runs the contract " + contract.EncodeToString());
  f.engine->viewAnswer = types::Bytes{};
  Result<types::Bytes> empty = f.node.ViewContractDirect(ledger::testing::Addr(1), contract, {}, {});
  ASSERT_TRUE(empty.ok()) << "an engine's empty answer stands";
  EXPECT_TRUE(empty->empty());
}

TEST(NodeQueryVme, APeersEngineRpcReachesTheEngineOnlyToRead) {
  nqvFixture f;
  ASSERT_TRUE(f.engine);
  struct row {
    const char* request;
    types::Address vmeId;
    bool reachesEngine;
  };
  const std::vector<row> rows = {
      {R"({"method":"eth_call"})", types::Address{}, true},
      {R"({"method":"eth_sendRawTransaction"})", types::Address{}, false},
      {R"([{"method":"eth_blockNumber"},{"method":"personal_sign"}])", types::Address{}, false},
      {R"({"method":"eth_call"})", ledger::testing::Addr(9, types::AccountClass_VmEngine), false},
  };
  for (const row& r : rows) {
    f.engine->rpcCalls.clear();
    state::msgRequestVmeRpc req;
    req.sender = ledger::testing::Addr(1);
    req.vmeId = r.vmeId;
    const std::string s = r.request;
    req.data = types::BinData(types::Bytes(s.begin(), s.end()));
    types::Buffer b;
    ASSERT_FALSE(req.Marshal(b));
    (void)f.node.impl.Queries().onReceiveVmeRpc(network::ReplyKey{}, network::PeerRef{}, b.View());
    EXPECT_EQ(f.engine->rpcCalls.size(), r.reachesEngine ? 1u : 0u) << r.request;
  }
  // A request that does not read reaches no engine either.
  f.engine->rpcCalls.clear();
  const types::Bytes junk{1, 2, 3};
  (void)f.node.impl.Queries().onReceiveVmeRpc(network::ReplyKey{}, network::PeerRef{}, junk);
  EXPECT_TRUE(f.engine->rpcCalls.empty());
}

// The runner of an engine answers a peer's request that does not only read
// with a refusal in its reply, so the asker has that for its answer at once,
// as it has the engine's answer to a request that reads. Before, the runner
// skipped the request and the asker waited until its query expired, 30 s.
TEST(NodeQueryVme, ARunnerRefusesAPeersRequestThatDoesNotOnlyReadInItsReply) {
  network::GossipOnNodeThread gossip;
  const bool oldPow = types::TF_USE_MPOW_ON_SEND_QUERY;
  types::TF_USE_MPOW_ON_SEND_QUERY = false;  // the facade's proof of work is not what is tried here
  network::MemBus bus{network::kBusStart};
  nqvFixture runner;
  ASSERT_TRUE(runner.engine);
  runner.vnode.net = &runner.node.net;  // the engine manager answers through the runner's facade
  nqtest::JoinQueryBus(runner.node, bus, 0, 1);
  ledger::testing::LedgerEnv askerEnv;
  Node asker;
  auto keep = [](auto*) {};
  asker.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&askerEnv.hold, keep);
  asker.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&askerEnv.world, keep);
  asker.localLedger = std::shared_ptr<ledger::Ledger>(askerEnv.ledger.get(), keep);
  nqtest::JoinQueryBus(asker, bus, 0, 2);
  auto settle = [&] {
    for (int i = 0; i < 6; ++i) {
      bus.Pump();
      for (Node* n : {&runner.node, &asker}) (void)n->net.Process();
    }
  };
  settle();
  struct row {
    const char* request;
    std::string answer, err;
    bool reachesEngine;
  } rows[] = {
      {R"({"method":"eth_sendRawTransaction","params":["0x00"]})", "", kVmeRpcNotReadOnly, false},
      {R"({"method":"eth_blockNumber"})", "ok", "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    runner.engine->rpcCalls.clear();
    state::msgRequestVmeRpc req;
    req.sender = ledger::testing::Addr(1);
    req.vmeId = runner.vmId;
    const std::string text = r.request;
    req.data = types::BinData(types::Bytes(text.begin(), text.end()));
    int replies = 0, expiries = 0;
    state::msgReplyVmeRpc reply;
    ASSERT_FALSE(asker.net.SendQuery(
        MSG_REQUEST_VME_RPC, &req,
        [&](const network::ReplyKey&, const network::PeerRef&, types::ByteView data, network::WaitEvent) -> Error {
          ++replies;
          types::BytesReader in(data);
          return reply.Unmarshal(in);
        },
        [&](int, int, network::WaitEvent) { ++expiries; }));
    // A second of the bus's time at most, of the query's 30.
    for (int step = 0; step < 10 && replies == 0; ++step) {
      bus.Advance(100'000'000);
      settle();
    }
    ASSERT_EQ(replies, 1) << "answered at once";
    EXPECT_EQ(expiries, 0);
    EXPECT_EQ(std::string(reply.error.begin(), reply.error.end()), r.err);
    EXPECT_EQ(std::string(reply.retData.begin(), reply.retData.end()), r.answer);
    EXPECT_EQ(runner.engine->rpcCalls.size(), r.reachesEngine ? 1u : 0u);
  }
  runner.vnode.net = nullptr;
  types::TF_USE_MPOW_ON_SEND_QUERY = oldPow;
}

// A node that does not run the engine answers a request of it that does not
// only read at once, as the runners would, and sends nothing.
TEST(NodeQueryVme, ARequestThatDoesNotOnlyReadOfAnEngineRunElsewhereIsAnsweredAtOnce) {
  ledger::testing::LedgerEnv env;
  Node node;
  auto keep = [](auto*) {};
  node.localLedger = std::shared_ptr<ledger::Ledger>(env.ledger.get(), keep);
  const std::string text = R"({"method":"eth_sendRawTransaction","params":["0x00"]})";
  int calls = 0;
  std::string err;
  EXPECT_FALSE(node.impl.Queries().ReqeustVmeRpc(ledger::testing::Addr(1), types::Address{},
                                                  types::Bytes(text.begin(), text.end()),
                                                  [&](const types::Bytes& b, const Error& e) -> Error {
                                                    ++calls;
                                                    EXPECT_TRUE(b.empty());
                                                    err = e.text();
                                                    return {};
                                                  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, kVmeRpcNotReadOnly);
}

}  // namespace
}  // namespace qc::node
