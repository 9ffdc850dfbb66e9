#include "nodeext/immigratenode/accountimporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "node/state/nodeflags.h"
#include "types/tx/txkinds.h"

namespace qc::nodeext::immigratenode {
namespace {

// A child node that only records what is asked of it.
class FakeContext final : public InstantContext {
 public:
  void CallThread(std::function<void()> f) override { calls.push_back(std::move(f)); }
  void Close() override { ++closes; }
  node::Node* GetNode() override { return nullptr; }
  std::any GetState() override { return state; }
  void SetState(std::any s) override { state = std::move(s); }
  void StartNode(Proc proc) override {
    if (proc) proc(*this);
  }
  std::atomic<int> closes{0};
  std::vector<std::function<void()>> calls;
  std::any state;
};

types::Address addrOf(uint8_t n) {
  types::Address a{};
  a[0] = n;
  return a;
}

TEST(AccountImporter, UpdateEntersTheRpcFunctionsOnce) {
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, false, nullptr));
  auto info = std::make_shared<node::rpc::dispatch::NodeRpcInfo>(nullptr);
  imp.SetRpcInfo(info);
  std::vector<std::pair<int, std::string>> seen;
  for (int code = RPC_IMPORT_ACCOUNT; code <= RPC_SET_IMPORT_ACCOUNT_TX; ++code) {
    ASSERT_TRUE(imp.SetRpcFunc(code, [code, &seen, &imp](AccountImporter& self, const std::any& data,
                                                          const node::rpc::dispatch::RpcSink& onResult) {
      EXPECT_EQ(&self, &imp);
      seen.emplace_back(code, std::any_cast<std::string>(data));
      onResult(std::any(code));
    }));
  }
  EXPECT_FALSE(imp.SetRpcFunc(84, nullptr));
  EXPECT_FALSE(imp.SetRpcFunc(79, nullptr));

  EXPECT_TRUE(imp.Update());
  for (int code = RPC_IMPORT_ACCOUNT; code <= RPC_SET_IMPORT_ACCOUNT_TX; ++code) {
    std::any answer;
    info->CallNodeFunction(code, std::any(std::string("call ") + std::to_string(code)),
                           [&answer](std::any a) { answer = std::move(a); });
    ASSERT_TRUE(answer.has_value()) << code;
    EXPECT_EQ(std::any_cast<int>(answer), code);
  }
  for (const nodeext::rpcquarn::RpcMethodRow& row : nodeext::rpcquarn::kRpcMethods) {
    if (nodeext::rpcquarn::IsExtensionCommand(row.command)) {
      EXPECT_TRUE(info->Serves(row.command)) << row.method;
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{80, "call 80"}));
  EXPECT_EQ(seen[3], (std::pair<int, std::string>{83, "call 83"}));

  // Later updates leave the table alone.
  ASSERT_FALSE(info->SetExtension(RPC_IMPORT_ACCOUNT, [](const std::any&, const node::rpc::dispatch::RpcSink& r) {
    r(std::any(std::string("replaced")));
  }));
  EXPECT_TRUE(imp.Update());
  EXPECT_TRUE(imp.Update());
  std::any answer;
  info->CallNodeFunction(RPC_IMPORT_ACCOUNT, std::any(std::string()), [&answer](std::any a) { answer = std::move(a); });
  EXPECT_EQ(std::any_cast<std::string>(answer), "replaced");
  EXPECT_EQ(imp.ProcessCount(), 3);
}

TEST(AccountImporter, ParentThreadQueue) {
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, false, nullptr));
  std::vector<std::string> ran;
  imp.callParentThread([&] { ran.push_back("a"); });
  imp.callParentThread([&] {
    ran.push_back("b");
    imp.callParentThread([&] { ran.push_back("queued by b"); });
  });
  imp.callParentThread([&] { ran.push_back("c"); });
  EXPECT_TRUE(ran.empty());
  imp.Update();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  imp.Update();
  EXPECT_EQ(ran.back(), "queued by b");
  EXPECT_EQ(ran.size(), 4u);
  imp.Update();
  EXPECT_EQ(ran.size(), 4u);

  // From several threads: each thread's functions keep their order and none
  // is lost.
  constexpr int THREADS = 4, PER = 200;
  std::vector<std::vector<int>> order(THREADS);
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t) {
    ts.emplace_back([&imp, &order, t] {
      for (int i = 0; i < PER; ++i) imp.callParentThread([&order, t, i] { order[t].push_back(i); });
    });
  }
  for (auto& t : ts) t.join();
  imp.Update();
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(order[t].size(), size_t(PER));
    for (int i = 0; i < PER; ++i) EXPECT_EQ(order[t][i], i);
  }
}

TEST(AccountImporter, OpenNodeRecordsTheChild) {
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, false, nullptr));
  const types::Address a = addrOf(1);
  EXPECT_EQ(imp.OpenNode(a, nullptr), nullptr);  // no create function
  EXPECT_EQ(imp.GetNodeContext(a), nullptr);

  std::vector<types::Address> created;
  std::shared_ptr<FakeContext> last;
  imp.SetCreateNodeFunc([&](AccountImporter& self, InstantContext::Proc proc, const types::Address& addr) {
    EXPECT_EQ(&self, &imp);
    EXPECT_TRUE(proc);
    created.push_back(addr);
    last = std::make_shared<FakeContext>();
    return last;
  });
  int ticks = 0;
  InstantContextPtr ctx = imp.OpenNode(a, [&ticks](InstantContext&) { ++ticks; });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx, last);
  EXPECT_EQ(imp.GetNodeContext(a), ctx);
  EXPECT_EQ(imp.GetNodeContext(addrOf(2)), nullptr);
  EXPECT_EQ(created, std::vector<types::Address>{a});

  imp.OnNodeClosed(addrOf(2));  // nothing recorded there: nothing changes
  EXPECT_EQ(imp.GetNodeContext(a), ctx);
  imp.OnNodeClosed(a);
  EXPECT_EQ(imp.GetNodeContext(a), nullptr);

  // A create function that makes no child leaves nothing recorded.
  imp.SetCreateNodeFunc([](AccountImporter&, InstantContext::Proc, const types::Address&) { return nullptr; });
  EXPECT_EQ(imp.OpenNode(a, [](InstantContext&) {}), nullptr);
  EXPECT_EQ(imp.GetNodeContext(a), nullptr);
}

TEST(AccountImporter, ChildThatEndsAtOnceLeavesNoEntry) {
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, false, nullptr));
  const types::Address a = addrOf(7);
  int starts = 0;
  bool endAtOnce = true;
  bool onTask = false;
  // Like the runner's: the child's task runs its node, then reports its end;
  // here the node fails at once, before the create function returns.
  imp.SetCreateNodeFunc([&](AccountImporter& self, InstantContext::Proc proc, const types::Address& addr) {
    ++starts;
    auto ctx = std::make_shared<FakeContext>();
    if (endAtOnce) {
      if (onTask) {
        std::thread task([&self, addr, ctx, proc] {
          ctx->StartNode(proc);
          self.OnNodeClosed(addr);
        });
        task.join();
      } else {
        self.OnNodeClosed(addr);
      }
    }
    return ctx;
  });
  for (bool task : {false, true}) {
    SCOPED_TRACE(task);
    onTask = task;
    endAtOnce = true;
    EXPECT_TRUE(imp.OpenNode(a, [](InstantContext&) {}));
    // The ended child is not taken for an import in progress.
    EXPECT_EQ(imp.GetNodeContext(a), nullptr);
  }
  // A second import of the account starts and is recorded.
  endAtOnce = false;
  InstantContextPtr again = imp.OpenNode(a, [](InstantContext&) {});
  ASSERT_TRUE(again);
  EXPECT_EQ(imp.GetNodeContext(a), again);
  EXPECT_EQ(starts, 3);
}

TEST(AccountImporter, ResultsAndLogFiles) {
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, false, nullptr));
  const types::Address a = addrOf(3), b = addrOf(4);
  EXPECT_EQ(imp.GetProcessResult(a), nullptr);
  EXPECT_EQ(imp.getLogFileName(a), "");

  auto ctx = std::make_shared<FakeContext>();
  imp.StopProcess(ctx, a, "Timeout Closed Node", Error::Text("step 3 took too long"));
  EXPECT_EQ(ctx->closes, 1);
  ProcessResultPtr r = imp.GetProcessResult(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "Timeout Closed Node");
  EXPECT_EQ(r->Err.text(), "step 3 took too long");
  imp.setProcessResult(b, "Completed", Error());
  ASSERT_TRUE(imp.GetProcessResult(b));
  EXPECT_FALSE(imp.GetProcessResult(b)->Err);

  // An empty message clears an earlier result.
  imp.setProcessResult(a, "", Error::Text("ignored"));
  EXPECT_EQ(imp.GetProcessResult(a), nullptr);
  EXPECT_TRUE(imp.GetProcessResult(b));

  imp.setLogFileName(a, "node_aa.log");
  imp.setLogFileName(a, "node_bb.log");
  EXPECT_EQ(imp.getLogFileName(a), "node_bb.log");
  EXPECT_EQ(imp.getLogFileName(b), "");
}

TEST(AccountImporter, PassKeysAndSigningHook) {
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, false, nullptr));
  const types::Address a = addrOf(5);
  types::FlexSecretKey k1, k2;
  k1.alg = 1;
  k1.v = types::Bytes(64, 1);
  k2.alg = 1;
  k2.v = types::Bytes(64, 2);
  imp.DebugSetSignKey(a, &k1);
  imp.DebugSetSignKey(a, &k2);
  ASSERT_TRUE(imp.DebugGetSignKey(a));
  EXPECT_EQ(*imp.DebugGetSignKey(a), k2);
  imp.DebugSetSignKey(a, nullptr);
  EXPECT_FALSE(imp.DebugGetSignKey(a));

  types::TxBase base;
  base.Type = types::TX_BECOME_HOST;
  types::TxPtr tx = types::CreateTxData(base);
  ASSERT_TRUE(tx);
  EXPECT_EQ(imp.DebugSignTx(a, *tx).text(), "DebugSignTxFunc is not set");
  imp.DebugSignTxFunc = [](const types::Address& addr, types::TxData& t) {
    t.Height = addr[0];
    return Error::Text("hooked");
  };
  EXPECT_EQ(imp.DebugSignTx(a, *tx).text(), "hooked");
  EXPECT_EQ(tx->Height, 5);
}

TEST(AccountImporter, InitAndClose) {
  const std::string before = node::state::NodeFlags().dbLocation->Get();
  node::state::NodeFlags().dbLocation->Store("import_db_here");
  AccountImporter imp;
  ASSERT_FALSE(imp.Init(nullptr, true, nullptr));
  node::state::NodeFlags().dbLocation->Store(before);
  EXPECT_EQ(imp.DbPath, "import_db_here");
  imp.SetBalanceCharger("http://charger");
  EXPECT_EQ(imp.ChargeURL(), "http://charger");

  imp.Close();  // nothing in progress
  std::vector<std::shared_ptr<FakeContext>> children;
  imp.SetCreateNodeFunc([&children](AccountImporter&, InstantContext::Proc, const types::Address&) {
    children.push_back(std::make_shared<FakeContext>());
    return children.back();
  });
  for (uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(imp.OpenNode(addrOf(n), [](InstantContext&) {}));
  imp.Close();
  for (const auto& c : children) EXPECT_EQ(c->closes, 1);
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(imp.GetNodeContext(addrOf(n)), nullptr);
  imp.OnNodeClosed(addrOf(2));  // a late report finds nothing
  EXPECT_EQ(imp.GetNodeContext(addrOf(2)), nullptr);
}

// A task (the explorer download) may still use the importer when the run
// closes it: Close waits for every task, so none outlives the importer; a
// task that ended before the next one started is joined then.
TEST(AccountImporter, CloseWaitsForTheTasksThatUseTheImporter) {
  auto imp = std::make_unique<AccountImporter>();
  std::atomic<int> ended{0};
  imp->StartTask([&ended] { ++ended; });
  for (int i = 0; i < 3; ++i) {
    AccountImporter* raw = imp.get();
    imp->StartTask([raw, &ended] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      raw->callParentThread([] {});
      ++ended;
    });
  }
  imp->StartTask({});  // an empty task ends at once
  imp->Close();
  EXPECT_EQ(ended.load(), 4) << "Close returned before a task had ended";
  imp->StartTask([raw = imp.get(), &ended] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raw->callParentThread([] {});
    ++ended;
  });
  imp.reset();  // the end joins what Close did not see
  EXPECT_EQ(ended.load(), 5);
}

}  // namespace
}  // namespace qc::nodeext::immigratenode
