#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/evxrpc/frontend.h"

#include <gtest/gtest.h>

#include "types/tx/txbody.h"

#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/sync/contractsync.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;

struct ModeStub final : ExVmeContext {
  // The answer before a round's execution.
  std::pair<bool, std::function<void()>> beforeExecute{true, nullptr};
  void Init(Context*) override {}
  bool IsSingleMode() override { return true; }
  bool OnChangeVmRound(types::RoundNum) override { return true; }
  bool OnConfirmQuarnRoundState(types::RoundNum) override { return true; }
  std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum) override { return beforeExecute; }
  std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message&) override { return {true, {}}; }
  std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message&) override { return {true, {}}; }
  std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message&) override { return {true, {}}; }
  bool OnTimer(types::NetworkTime) override { return true; }
  Error PutTransactionToRecvList(const TxList&) override { return {}; }
  std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address&, const types::Address&, const Bytes&,
                                                       const Bytes&) override {
    return {Bytes{}, Error{}};
  }
};

TEST(VmEngineContext, FreshEngineTiming) {
  network::BusCluster c;
  EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1000, nullptr, lt::Addr(1));
  EXPECT_EQ(e.ct->VmRound(), 3000u);
  EXPECT_EQ(e.ct->QuarnRound(), 1000u);
  EXPECT_EQ(e.ct->RoundBlockTotal(), 3);
  EXPECT_EQ(e.ct->ConsensusTime().Nanoseconds(), 333'333'333);
  EXPECT_EQ(e.ct->ExecuteTime().Nanoseconds(), 29'999'999'970);
  EXPECT_EQ(e.ct->calculateAdjustedTimeSecond().Nanoseconds(), 333'333'333);
  EXPECT_EQ(e.ct->GetSysType(), "EVM");
  EXPECT_FALSE(e.ct->IsSingleMode());
  EXPECT_EQ(e.sync->set, 125u);  // a full sync without contract states is scheduled
  EXPECT_EQ(e.ct->GetId(), TestEngineId());
}

// An engine made without the installed contract sync (no factory defaults)
// has no block sync: asking for it, for a state block or for the trie sync
// answers "none" instead of crashing the host.
TEST(VmEngineContext, WithoutContractSyncNoBlockSync) {
  struct restoreSync {
    ~restoreSync() { sync::InstallContractSync(); }
  } restore;
  SetContractSyncMaker(nullptr);
  network::BusCluster c;
  EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1000, nullptr, lt::Addr(1));
  ASSERT_TRUE(e.ct);
  EXPECT_EQ(e.ct->ContractSync(), nullptr);
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(sync::BlockSyncOf(*e.ct), nullptr) << pass;
  EXPECT_EQ(sync::StateSyncOf(*e.ct), nullptr);
  bool called = false;
  EXPECT_FALSE(e.ct->SyncStateBlock(types::Digest{}, [&](bool) { called = true; }).ok());
  EXPECT_FALSE(called);
  e.ct->CancelContractStateSync();
  EXPECT_TRUE(e.ct->Close().ok());
}

TEST(VmEngineContext, ModeTable) {
  RegisterExVmeContext("EVX", [] { return std::make_unique<ModeStub>(); });
  struct Case {
    const char* requested;
    bool genesis;
    const char* sysType;  // after the call
    const char* err;      // empty: success
    bool single;
  };
  const Case cases[] = {
      {"EVX", false, "EVM", "VmeMode EVX Error : SingleMode Genesis Only", false},
      {"NVM", false, "EVM", "VmeMode NVM Error : SingleMode Genesis Only", false},
      {"SingleFast", false, "EVM", "VmeMode SingleFast Error : SingleMode Genesis Only", false},
      {"evx", false, "EVM", "", false},
      {"", true, "EVM", "", false},
      {"EVM", true, "EVM", "", false},
      {"EVX", true, "EVX", "", true},
      {"PREVM", true, "PREVM", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.requested);
    network::BusCluster c;
    EngineUnderTest e;
    auto made = MakeVmEngine(MakeVmEngineArgs{&c.Add(0, 1), 5, e.space->Factory(), e.Folder("x"), false, true, true, &e.tag, false, nullptr, false, {}});
    ASSERT_TRUE(made.ok());
    VmeConfig cfg;
    cfg.SysType = k.requested;
    cfg.Genesis = k.genesis;
    Error err = (*made)->Init(&e.node, TestEngineId(), false, true, &cfg);
    EXPECT_EQ(err ? err.text() : std::string(), k.err);
    EXPECT_EQ((*made)->GetSysType(), k.sysType);
    EXPECT_EQ((*made)->IsSingleMode(), k.single);
  }
  RegisterExVmeContext("EVX", nullptr);
}

// The mode context is asked before a round's execution: it may stop it, or
// hand back a function called once the round's block is committed.
TEST(VmEngineContext, ModeHookAroundExecution) {
  ModeStub* stub = nullptr;
  RegisterExVmeContext("EVX", [&stub] {
    auto m = std::make_unique<ModeStub>();
    stub = m.get();
    return m;
  });
  network::BusCluster c;
  EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), TestGenesisConfig("EVX"));
  RegisterExVmeContext("EVX", nullptr);
  ASSERT_NE(stub, nullptr);
  auto es = std::make_shared<ScriptedExecState>();
  e.ct->SetEngineParts(EngineParts{e.evm, e.csc, e.sync, es});
  auto open = std::make_shared<types::TxCreateContract>();
  open->Type = types::TX_CREATE_CONTRACT;
  open->Target = vmledger::testing::ContractAddr(2);
  open->Round = 1;
  TxList l;
  l.Map[lt::Addr(7)] = {open};
  ASSERT_FALSE(e.ct->RecvTxList().Merge(l, nullptr));

  int completed = 0;
  stub->beforeExecute = {false, [&] { ++completed; }};
  e.ct->executeRecvTxList(2);
  EXPECT_EQ(es->opens, 0);
  EXPECT_EQ(e.ct->RecvTxList().FetchExecuteTxList(2).size(), 1u);  // left in place

  ASSERT_FALSE(e.ct->RecvTxList().Merge(l, nullptr));
  stub->beforeExecute = {true, [&] { ++completed; }};
  e.ct->executeRecvTxList(2);
  EXPECT_EQ(es->closes, 1);
  EXPECT_EQ(completed, 1);
  e.ct->executeRecvTxList(2);  // nothing left: no block, no call
  EXPECT_EQ(es->closes, 1);
  EXPECT_EQ(completed, 1);
}

TEST(VmEngineContext, RoundIntervalSettings) {
  network::BusCluster c;
  EngineUnderTest e;
  e.Make(&c.Add(0, 1), 10, nullptr, lt::Addr(1));
  e.ct->SetRoundInterval(TimeDuration(120'000'000'000));
  EXPECT_EQ(e.ct->RoundInterval().Nanoseconds(), 0);
  EXPECT_EQ(e.ct->ConsensusTime().Nanoseconds(), 1'000'000'000);
  EXPECT_EQ(e.ct->ExecuteTime().Nanoseconds(), 90'000'000'000);
  EXPECT_EQ(e.ct->RoundBlockTotal(), 1);
  EXPECT_EQ(e.ct->getRoundFromQuarnRound(7), 7u);
  EXPECT_EQ(e.ct->calculateAdjustedTimeSecond().Nanoseconds(), 1'000'000'000);
  e.ct->SetRoundInterval(TimeDuration(40'000'000'000));
  EXPECT_EQ(e.ct->ConsensusTime().Nanoseconds(), 333'333'333);
  EXPECT_EQ(e.ct->ExecuteTime().Nanoseconds(), 29'999'999'970);
  EXPECT_EQ(e.ct->RoundBlockTotal(), 3);
  EXPECT_EQ(e.ct->getRoundFromQuarnRound(7), 21u);
}

TEST(VmEngineContext, EpochStateWeights) {
  network::BusCluster c;
  EngineUnderTest e;
  const types::Address host = lt::Addr(1);
  e.Make(&c.Add(0, 1), 100, nullptr, host);  // VM round 300
  auto& committee = e.ct->CState().committee;
  committee[host].enterRound = 50;             // 250 rounds ago: 100
  committee[lt::Addr(2)].enterRound = 290;     // 10
  committee[lt::Addr(3)].enterRound = 100;     // left at the current round: 0
  committee[lt::Addr(3)].leaveRound = 300;
  committee[lt::Addr(4)].enterRound = 301;     // not yet
  const VmEngineConsensusState st = e.ct->DebugGetEpochState();
  EXPECT_EQ(st.TotalVoteWeight, 110);
  EXPECT_EQ(st.VoteWeight, 100);
  EXPECT_TRUE(e.ct->IsContractRunnerNode(lt::Addr(2), 300));
  EXPECT_FALSE(e.ct->IsContractRunnerNode(lt::Addr(3), 300));
}

// A runner whose engine knows no committee (a node that locked stake for an
// engine that others already run, or one whose consensus state was lost)
// weighs the states it catches up to against the engine's runners. Its own
// share counts where it signed the state and, beside other runners, nothing
// where it did not (a new runner votes only once it has caught up). Four
// runners with one stopped: three signatures of four take a state, the
// host's among them.
TEST(VmEngineContext, ARunnerWithoutCommitteeCountsItsOwnVoteOnlyWhereItSigned) {
  const vmledger::testing::Voters others(3, 7);
  struct Case {
    const char* name;
    std::vector<int> runners;  // of `others`
    bool hostRunner;
    std::vector<int> signers;  // of `others`
    bool hostSigns;
    bool taken;
  };
  const Case cases[] = {
      {"the host and one other runner, signed by the other", {0}, true, {0}, false, true},
      {"the host and two others, signed by both others", {0, 1}, true, {0, 1}, false, true},
      {"the host and two others, signed by one of them", {0, 1}, true, {0}, false, false},
      {"the host alone, signed by the host", {}, true, {}, true, true},
      {"two others without the host, signed by one", {0, 1}, false, {0}, false, false},
      {"one other runner, signed by a stranger", {0}, true, {2}, false, false},
      {"four runners, one stopped: the host and two others signed", {0, 1, 2}, true, {0, 1}, true, true},
      {"four runners, one stopped: three others signed", {0, 1, 2}, true, {0, 1, 2}, false, true},
      {"four runners, two stopped: the host and one other signed", {0, 1, 2}, true, {0}, true, false},
      {"four runners: two others signed, not the host", {0, 1, 2}, true, {0, 1}, false, false},
      {"the host and one other, signed by both", {0}, true, {0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network::BusCluster bus;
    EngineUnderTest e;
    const types::Address host = lt::Addr(1);
    e.Make(&bus.Add(0, 1), 100, nullptr, host);
    e.ct->CState().committee.clear();
    std::vector<types::Address> runners;
    for (int i : c.runners) runners.push_back(others.order[i]);
    if (c.hostRunner) runners.push_back(host);
    std::sort(runners.begin(), runners.end());
    e.node.vmeRunners = runners;
    for (const auto& [a, kp] : others.keys) e.node.known[a] = kp.pk;
    vmledger::VmRoundState rs = vmledger::testing::MakeRS(5, 290, nullptr, types::BlankDigest, nullptr);
    const std::vector<vmledger::VoteInfo> votes = others.Sign(rs);
    for (int i : c.signers) rs.SignInfo.Validators.push_back(votes[i]);
    if (c.hostSigns) {
      Bytes msg;
      vmledger::SerializeRSInfo(msg, rs.Proposer, rs.Core);
      auto sign = types::SignByValidationKey(&e.node.keys.sk, msg);
      ASSERT_TRUE(sign.ok());
      vmledger::VoteInfo v;
      v.Voter = host;
      v.Weight = 1;
      v.Sign = *sign;
      rs.SignInfo.Validators.push_back(v);
    }
    EXPECT_EQ(!e.ct->Ledger().verifyRSSignNow(rs.SignInfo, rs), c.taken);
  }
}

TEST(VmEngineContext, SyncCompleteCallbacksById) {
  network::BusCluster c;
  EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
  std::vector<int> ran;
  e.ct->AddVmSyncCompleteCallback("a", [&] { ran.push_back(1); });
  e.ct->AddVmSyncCompleteCallback("a", [&] { ran.push_back(2); });
  e.ct->AddVmSyncCompleteCallback("", [&] { ran.push_back(3); });
  e.ct->AddVmSyncCompleteCallback("", [&] { ran.push_back(4); });
  EXPECT_EQ(e.ct->SyncCompleteCallbackCount(), 3u);
  e.ct->setSyncCompleted(true);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  e.ct->setSyncCompleted(true);  // each runs once
  EXPECT_EQ(ran.size(), 3u);
  // the id is free again after the list ran
  e.ct->AddVmSyncCompleteCallback("a", [&] { ran.push_back(5); });
  EXPECT_EQ(e.ct->SyncCompleteCallbackCount(), 1u);
}

TEST(VmEngineContext, DebugSyncStateAndRpc) {
  // The flags are parsed before an engine opens its front end (the test
  // program's own arguments are no flags of the node).
  if (!evxrpc::flags::CommandLine().Parsed()) (void)evxrpc::flags::CommandLine().Parse({});
  network::BusCluster c;
  EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
  EXPECT_FALSE(e.ct->DebugGetSyncState().InSync);
  e.sync->running = true;
  EXPECT_TRUE(e.ct->DebugGetSyncState().InSync);
  EXPECT_EQ(e.ct->DebugGetSyncState().Detail, "vseAccounts");
  // Init opened the engine's front end in process: the node's requests are
  // answered on the calling (main loop) thread.
  ASSERT_NE(e.ct->RpcInfo(), nullptr);
  EXPECT_TRUE(e.ct->RpcInfo()->inProcess());
  const std::string req = R"({"jsonrpc":"2.0","id":4,"method":"eth_chainId"})";
  auto r = e.ct->RequestVmeRpc(Bytes(req.begin(), req.end()));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(std::string(r->begin(), r->end()), R"({"jsonrpc":"2.0","id":4,"result":"0x8"})");
  r = e.ct->RequestVmeRpc(Bytes{'{', '}'});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->begin(), r->end()),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"the method  does not exist/is not available"}})");
  // a view of an address that is no account of the ledger: no answer, no error
  auto [data, err] = e.ct->ViewContract(lt::Addr(77, types::AccountClass_Contract), lt::Addr(1), {}, {});
  EXPECT_FALSE(err);
  EXPECT_FALSE(data);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
