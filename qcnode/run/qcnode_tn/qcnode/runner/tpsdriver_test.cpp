// The throughput test driver: the target-rate and divider rules on their
// own, then the drivers on a started genesis node whose test accounts are
// registered: refused settings, the per-round report, and the whole road
// from the node manager (a loopback stand-in) to real transfers that stop
// when the manager says so.
#include "run/qcnode_tn/qcnode/runner/tpsdriver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "network/netsub/pxstat/pxstat.h"
#include "node/state/nodestate.h"
#include "nodeext/websock/standin.h"
#include "run/qcnode_tn/qcnode/runner/links.h"
#include "run/qcnode_tn/qcnode/runner/managerlink.h"
#include "run/qcnode_tn/qcnode/runner/profreport.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "run/qcnode_tn/qcnode/runner/tpsprof_test.h"
#include "types/core/addresscodec.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "util/swatch/swatch.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

namespace tc = test::test_common;
namespace ws = nodeext::websock;
using std::chrono::milliseconds;
using tpstest::CapturedLog;
using tpstest::RegisteredGenesisNode;

TEST(TpsDriverRules, TheTargetRateComesFromTheWholeRateAndTwoDigitsOfItsFraction) {
  struct row {
    double tpsnum;
    int64_t shards;
    double whole, factor, target;
  };
  const row rows[] = {
      {1000.25, 4, 1000, 25, 100},
      // 100 x 0.05 is a little below 5 in binary64: the factor is 4.
      {1000.05, 4, 1000, 4, 16},
      // No fraction: no target, nothing is sent.
      {1000, 4, 1000, 0, 0},
      // The whole rate caps the shards' share.
      {10.50, 64, 10, 50, 10},
      {0.25, 4, 0, 25, 0},
      {-3.5, 2, -3, -50, -100},
      {std::numeric_limits<double>::quiet_NaN(), 4, 0, 0, 0},
  };
  for (const row& r : rows) {
    const TpsTarget t = TpsTargetOf(r.tpsnum, r.shards);
    EXPECT_EQ(t.whole, r.whole) << r.tpsnum;
    EXPECT_EQ(t.shardFactor, r.factor) << r.tpsnum;
    EXPECT_EQ(t.targetTps, r.target) << r.tpsnum;
  }
}

TEST(TpsDriverRules, OneSecondsAllocation) {
  TpsTarget twenty;
  twenty.whole = 1000;
  twenty.targetTps = 20;
  TpsTarget three;  // tpsnum 3.50 on 64 shards
  three.whole = 3;
  three.targetTps = 3;
  struct row {
    const char* name;
    TpsTarget target;
    int64_t nodes, diffSec, sent;
    double cpu;
    double perSec;
    int64_t goal, curGoal;
    bool exceeded, refused;
  };
  const row rows[] = {
      {"two nodes share 20", twenty, 2, 10, 0, 10, 5, 50, 50, false, false},
      {"what was sent counts", twenty, 2, 10, 20, 10, 5, 30, 30, false, false},
      {"cut to ten seconds' worth", twenty, 2, 20, 0, 10, 5, 100, 50, true, false},
      {"a busy processor sends a tenth", twenty, 2, 10, 0, 99, 5, 50, 5, false, false},
      {"ahead of the goal", twenty, 2, 1, 20, 10, 5, -15, -15, false, false},
      {"cut to the whole rate", three, 1, 100, 0, 10, 1.5, 150, 3, true, false},
      {"tpsnodes 0 cannot share the rate", twenty, 0, 10, 0, 10, 0, 0, 0, false, true},
  };
  for (const row& r : rows) {
    const TpsAllocation a = TpsAllocationOf(r.target, r.nodes, r.diffSec, r.sent, r.cpu);
    EXPECT_EQ(a.refused, r.refused) << r.name;
    EXPECT_EQ(a.transferPerSec, r.perSec) << r.name;
    EXPECT_EQ(a.goal, r.goal) << r.name;
    EXPECT_EQ(a.curGoal, r.curGoal) << r.name;
    EXPECT_EQ(a.exceeded, r.exceeded) << r.name;
  }
}

TEST(TpsDriverRules, TheDividerPicksTheSendingCalls) {
  struct row {
    int64_t divider;
    std::vector<int64_t> sending;  // of the counted calls 0..8
  };
  const row rows[] = {
      {4, {0, 4, 8}}, {1, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {-4, {0, 4, 8}}, {0, {}},
  };
  for (const row& r : rows) {
    std::vector<int64_t> got;
    for (int64_t c = 0; c <= 8; ++c)
      if (TpsDividerSends(c, r.divider)) got.push_back(c);
    EXPECT_EQ(got, r.sending) << r.divider;
  }
}

struct tpsdNowClock final : ledger::IRoundClock {
  std::optional<types::AgeTimeUnitNum> HourOfRound(types::RoundNum) override { return types::GetCurrentATU(); }
};

// A validated round state of round `next` with `total` transactions added.
void tpsdPushRoundState(ledger::Ledger& l, types::RoundNum next, types::RoundNum prev, int64_t total) {
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = next;
  rs.Core.PrevNextRound = prev;
  rs.Core.AcctHash = ledger::testing::Dig(static_cast<uint8_t>(next));
  rs.Core.TotalAddedTxCount = total;
  rs.Proposer = ledger::testing::Addr(90);
  l.roundStates.rsChain.pushRoundState(&rs);
}

// A started genesis node with its host and three guests registered, the
// node taken as stable at a round, the driver's settings on cells of its
// own, and the process-wide switches that Init sets restored afterwards.
struct tpsdRig {
  RegisteredGenesisNode g{3};
  tpsdNowClock clock;  // the hour of a round, so fresh addresses can receive
  testing::TempFolder dir;
  std::shared_ptr<tpstest::FakeProfiler> profiler = std::make_shared<tpstest::FakeProfiler>();
  ProfileReports reports{dir.str(), profiler};
  std::vector<std::string> others;  // the other nodes' accounts
  double cpu = 10;
  TpsSettings s;

  struct saved {
    bool checkTps = types::TF_CHECK_TPS, nonRecursive = types::TF_USE_NON_RECURSIVE_RANDOM_SELECT_PEER,
         intra = types::TF_INCLUDE_INTRA_PEERS_ALWAYS_IF_BROADCAST_TO_SHARD, vc = types::TF_VC_FORCED_DISTRIBUTION,
         stat = network::netsub::pxstat::INVESTIGATESTATMESSAGE.load(), cpu = util::swatch::ProfileCPU.load(),
         db = util::swatch::ProfileDb.load();
    uint32_t resync = types::TF_FORCED_RESYNC_RECVLIST;
    ws::Settings link = ws::GetSettings();
    ~saved() {
      types::TF_CHECK_TPS = checkTps;
      types::TF_USE_NON_RECURSIVE_RANDOM_SELECT_PEER = nonRecursive;
      types::TF_INCLUDE_INTRA_PEERS_ALWAYS_IF_BROADCAST_TO_SHARD = intra;
      types::TF_VC_FORCED_DISTRIBUTION = vc;
      network::netsub::pxstat::INVESTIGATESTATMESSAGE = stat;
      util::swatch::ProfileCPU = cpu;
      util::swatch::ProfileDb = db;
      types::TF_FORCED_RESYNC_RECVLIST = resync;
      ws::SetSettings(link);
    }
  } restore;

  // The world at `round`, the shard's last validated round state the one
  // before it with `totalAdded` transactions added.
  explicit tpsdRig(types::RoundNum round = 9, int64_t totalAdded = 0) {
    g.node->localLedger->SetRoundClock(&clock);
    tpsdPushRoundState(*g.node->localLedger, round - 1, round - 2, totalAdded);
    g.node->worldInfo->SetRound(round);
    g.node->impl.State().SetNodeStateDirect(node::state::NODE_STATE_STABLE);
    others = {node::gentest::AccountKeys().addr.EncodeToString(), node::gentest::AccountKeys().addr.EncodeToString()};
    s.tpsStartRound = 1;
    s.cpuThreshold = 0;
    s.tpsnum = std::make_shared<flags::FlagCell<double>>(0);
    s.tpsnodes = std::make_shared<flags::FlagCell<int64_t>>(0);
    s.createhost = std::make_shared<flags::FlagCell<bool>>(false);
  }
  ~tpsdRig() { g.node->localLedger->SetRoundClock(nullptr); }

  // Surroundings with the other nodes' accounts given here and no link.
  TpsEnv Env() {
    TpsEnv e;
    e.node = [this] { return g.node.get(); };
    e.tpsAccounts = [this] {
      std::vector<types::Address> a{g.host->Addr};
      for (const auto& x : g.guests) a.push_back(x->Addr);
      return a;
    };
    e.reports = &reports;
    e.addrs = [this] { return others; };
    e.tpsConfig = [] { return std::optional<ws::TpsConfig>(); };
    e.setTpsConfig = [](std::optional<ws::TpsConfig>) {};
    e.cpuUsage = [this] { return cpu; };
    e.randomBelow = [](uint64_t) { return uint64_t{0}; };  // test account 0, the first address
    return e;
  }

  // The transfers the host proposed from its chain height `from` on.
  std::vector<const types::TxTransferCoin*> Transfers(types::TxHeight from) {
    keep = g.HostTxsFrom(from);
    std::vector<const types::TxTransferCoin*> out;
    for (const auto& tx : keep)
      if (const auto* t = dynamic_cast<const types::TxTransferCoin*>(tx.get())) out.push_back(t);
    return out;
  }
  std::vector<types::TxPtr> keep;
};

types::Address tpsdAddr(const std::string& text) {
  types::Address a{};
  EXPECT_FALSE(types::DecodeAddress(text, a)) << text;
  return a;
}

TEST(TpsDriver, SettingsThatCannotBeServedGiveNoLoadAndTheOthersTheirShare) {
  struct row {
    const char* name;
    double tpsnum;
    int64_t tpsnodes, divider;
    node::state::NodeState state;
    double cpu;
    int calls;
    size_t sent;
    int64_t count;  // counted calls
    const char* log;
  };
  const row rows[] = {
      {"divider 4: every 4th call", 0, 0, 4, node::state::NODE_STATE_STABLE, 10, 8, 2, 8, nullptr},
      {"divider 0", 0, 0, 0, node::state::NODE_STATE_STABLE, 10, 8, 0, 8, "divider 0 sends no transfers"},
      // 1 shard x 25: 12.5 a second for one node, 12 in the first second.
      {"one node's share", 1000.25, 1, 1, node::state::NODE_STATE_STABLE, 10, 16, 12, 16, nullptr},
      {"tpsnodes 0", 1000.25, 0, 1, node::state::NODE_STATE_STABLE, 10, 16, 0, 16, "tpsnodes 0 cannot share"},
      {"in sync", 1000.25, 1, 1, node::state::NODE_STATE_IN_SYNC, 10, 16, 0, 0, nullptr},
      {"processor above 98%", 1000.25, 1, 1, node::state::NODE_STATE_STABLE, 99, 16, 1, 16, nullptr},
      {"no fraction: no target", 1000, 1, 1, node::state::NODE_STATE_STABLE, 10, 16, 0, 16, nullptr},
  };
  tpsdRig rig;  // one node; a new driver for each row
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rig.g.node->impl.State().SetNodeStateDirect(r.state);
    rig.cpu = r.cpu;
    rig.s.tpsnum->Store(r.tpsnum);
    rig.s.tpsnodes->Store(r.tpsnodes);
    rig.s.divider = r.divider;
    CapturedLog log;
    auto d = NewTpsTest(rig.s, rig.Env());
    d->Init();
    const types::TxHeight before = rig.g.HostHeight();
    for (int i = 0; i < r.calls; ++i) d->Process();
    const auto sent = rig.Transfers(before);
    EXPECT_EQ(sent.size(), r.sent);
    EXPECT_EQ(d->SentSinceReport(), static_cast<int64_t>(r.sent));
    EXPECT_EQ(d->Count(), r.count);
    for (const auto* t : sent) {
      EXPECT_EQ(t->Target, tpsdAddr(rig.others[0]));
      EXPECT_TRUE(t->Amount.Equal(types::MakeCurrency(TPS_TRANSFER_COINS, types::CuUnit)));
    }
    if (r.log) {
      EXPECT_EQ(log.lines->With(r.log).size(), 1u) << "said once";
    }
  }
}

TEST(TpsDriver, TheRoundReportComesOncePerNewRoundState) {
  tpsdRig rig(5, 2400);
  rig.s.memProfEachRound = true;
  std::vector<std::string> none;
  TpsEnv env = rig.Env();
  bool haveAddrs = false;
  env.addrs = [&] { return haveAddrs ? rig.others : none; };
  auto d = NewTpsTest(rig.s, env);
  d->Init();
  CapturedLog log;
  auto reportLines = [&] { return log.lines->With("TPS:, Chk:, "); };

  d->ClearProf();
  d->PrintInfo();
  EXPECT_TRUE(reportLines().empty()) << "without the manager's addresses nothing is reported";
  EXPECT_TRUE(rig.profiler->calls.empty());

  haveAddrs = true;
  d->ClearProf();
  d->PrintInfo();
  ASSERT_EQ(reportLines().size(), 1u);
  // 2400 stored over the rounds 1..4: 2400 / (120 x 3).
  // The epoch is the shard's at the node's round (the genesis set-up's first).
  const std::string epoch = std::to_string(rig.g.node->DebugGetEpoch());
  EXPECT_NE(reportLines()[0].find("TPS:, Chk:, epoch=, " + epoch +
                                  ", round=, 3, tag= 0, tps=, 6.7, storedTxs=, 2400, sentTxs=, 0, "),
            std::string::npos)
      << reportLines()[0];
  EXPECT_TRUE(std::filesystem::exists(rig.dir.str() + "/tpsmemprof_r004.prof")) << "a heap profile for the round";

  d->ClearProf();
  d->PrintInfo();
  EXPECT_EQ(reportLines().size(), 1u) << "the same round state is reported once";

  tpsdPushRoundState(*rig.g.node->localLedger, 6, 4, 3600);
  rig.g.node->worldInfo->SetRound(7);
  d->ClearProf();
  d->PrintInfo();
  ASSERT_EQ(reportLines().size(), 2u);
  EXPECT_NE(
      reportLines()[1].find("TPS:, Chk:, epoch=, " + epoch + ", round=, 5, tag= 0, tps=, 5.0, storedTxs=, 1200, "),
      std::string::npos)
      << reportLines()[1];
  EXPECT_TRUE(std::filesystem::exists(rig.dir.str() + "/tpsmemprof_r006.prof"));
}

// Waits (bounded) until `cond` holds, giving `step` a chance between looks.
template <class C, class S>
bool tpsdWaitFor(C cond, S step, milliseconds limit = milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    step();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(TpsDriver, TheManagerDrivesRealTransfersThatStopWhenItSaysSo) {
  tpsdRig rig(5);
  ws::StandInManager mgr;
  ASSERT_FALSE(mgr.Start("127.0.0.1", 0));
  ws::Settings fast = tpstest::FastManagerSettings();
  ws::SetSettings(fast);
  ws::ClearAddrs();
  ws::SetTpsConfig(std::nullopt);
  InstallLinks();
  std::unique_ptr<INodeManagerLink> link = NewManagerLink({mgr.Address(), ""});
  ASSERT_TRUE(link);
  bool admitted = false;
  Error err = link->ConnectToManager(rig.g.node.get(), 9595, 0, "bt", 1, 10, admitted);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(admitted);

  // The manager's side: the process's own address list and rate setting.
  TpsEnv env = rig.Env();
  env.link = [&link] { return link.get(); };
  env.addrs = nullptr;
  env.tpsConfig = nullptr;
  env.setTpsConfig = nullptr;
  rig.s.tpsnum->Store(1000.25);
  rig.s.tpsnodes->Store(1);

  // The genesis node of shard 0 distributes the initial balances.
  TpsSettings managerSettings = rig.s;
  managerSettings.genesis = true;
  managerSettings.shard = 0;
  managerSettings.tpsnum = std::make_shared<flags::FlagCell<double>>(1000.25);
  managerSettings.tpsnodes = std::make_shared<flags::FlagCell<int64_t>>(1);
  auto manager = NewTpsTest(managerSettings, env);
  manager->Init();
  EXPECT_TRUE(managerSettings.createhost->Get()) << "the test makes its host";
  ASSERT_TRUE(ws::GetTpsConfig());
  EXPECT_EQ(ws::GetTpsConfig()->Tps, 1000.25);

  const types::TxHeight before = rig.g.HostHeight();
  ASSERT_TRUE(tpsdWaitFor([&] { return mgr.CountAct("send-addresses") > 0 && mgr.CountAct("get-addresses") > 0; },
                          [&] { manager->Prepare(); }));
  for (const auto& m : mgr.Messages()) {
    if (m.act != "send-addresses") continue;
    const auto data = nlohmann::json::parse(m.text)["Data"];
    EXPECT_EQ(data["Host"], rig.g.host->Addr.EncodeToString());
    ASSERT_EQ(data["Guests"].size(), 3u) << "the host is not announced twice";
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(data["Guests"][i], rig.g.guests[i]->Addr.EncodeToString());
  }
  EXPECT_EQ(rig.g.HostHeight(), before) << "nothing is distributed before the addresses are in";
  const std::string x = rig.others[0], y = rig.others[1];
  mgr.SendToAll("res-get-addresses", R"([{"Memo":"genesis","Host":")" + rig.g.host->Addr.EncodeToString() +
                                         R"(","Guests":[]},{"Memo":"node2","Host":")" + x + R"(","Guests":[")" + y +
                                         R"("]}])");
  ASSERT_TRUE(tpsdWaitFor([] { return ws::GetAddrs().size() == 2; }, [] {}));
  manager->Prepare();
  manager->Prepare();

  // One distribution: 10,000 coins to each guest, then to each address of the other nodes.
  auto dist = rig.Transfers(before);
  ASSERT_EQ(dist.size(), 5u);
  std::vector<types::Address> want{rig.g.guests[0]->Addr, rig.g.guests[1]->Addr, rig.g.guests[2]->Addr, tpsdAddr(x),
                                   tpsdAddr(y)};
  for (size_t i = 0; i < dist.size(); ++i) {
    EXPECT_EQ(dist[i]->Target, want[i]) << i;
    EXPECT_TRUE(dist[i]->Amount.Equal(types::MakeCurrency(TPS_INITIAL_COINS, types::CuUnit))) << i;
  }

  // A sending node (not the genesis node) at round start + 6.
  rig.g.node->worldInfo->SetRound(7);
  auto sender = NewTpsTest(rig.s, env);
  sender->Init();
  sender->Prepare();
  const types::TxHeight loadFrom = rig.g.HostHeight();
  auto tick = [&] {
    sender->Process();
    rig.g.Pump();  // 62.5 ms of bus time
  };
  // Two seconds at 12.5 a second: 12 at once, 13 more when two seconds have passed.
  for (int i = 0; i < 33; ++i) tick();
  auto load = rig.Transfers(loadFrom);
  EXPECT_EQ(load.size(), 25u);
  for (const auto* t : load) {
    EXPECT_EQ(t->Target, tpsdAddr(x));
    EXPECT_TRUE(t->Amount.Equal(types::MakeCurrency(TPS_TRANSFER_COINS, types::CuUnit)));
  }

  // The same setting again changes nothing.
  CapturedLog log;
  mgr.SendToAll("change-tps", R"({"Tps":1000.25,"Nodes":1})");
  ASSERT_TRUE(tpsdWaitFor([&] { return !log.lines->With("Change tps config").empty(); }, [] {}));
  sender->Prepare();
  EXPECT_EQ(sender->SentSinceReport(), 25);

  // A rate without fraction: the allocation restarts and nothing more is sent.
  mgr.SendToAll("change-tps", R"({"Tps":1000,"Nodes":1})");
  ASSERT_TRUE(tpsdWaitFor([] { return ws::GetTpsConfig() && ws::GetTpsConfig()->Tps == 1000; }, [] {}));
  sender->Prepare();
  EXPECT_EQ(rig.s.tpsnum->Get(), 1000) << "the manager's setting is the driver's";
  EXPECT_EQ(sender->SentSinceReport(), 0);
  const types::TxHeight stoppedAt = rig.g.HostHeight();
  for (int i = 0; i < 64; ++i) tick();
  EXPECT_EQ(rig.g.HostHeight(), stoppedAt);

  link->Close();
  mgr.Stop();
  ws::ClearAddrs();
  ws::SetTpsConfig(std::nullopt);
}

// The program with `-tps`: the loop sets the driver up before the node, gives
// it each node step, and a divider of 0 is refused without ending anything.
TEST(TpsDriverProgram, TheLoopRunsTheDriverAndARefusedDividerEndsNothing) {
  testing::TempFolder dir;
  const int port = testing::FreeLoopbackPort();
  testing::NodeProcess p(QC_QCNODE_PROGRAM,
                         {"-devnet", "-rpcport", std::to_string(port), "-log", "5", "-tps", "-tpsstartround", "1",
                          "-guest", "1", "-divider", "0"},
                         dir.str());
  ASSERT_TRUE(p.WaitForRpc(port, testing::PROGRAM_START_WAIT)) << p.Output(true);
  // The developer network has no node manager: the announcement of the test
  // accounts, tried at the node step, is refused and logged.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end &&
         p.Output(true).find("TPS:, SendGuestAddresses: no node manager") == std::string::npos) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(testing::JsonRpcCall(port, "debug_nodeCmd", R"(["kill"])").find(R"("Result":"ok")"), std::string::npos);
  auto code = p.Wait(milliseconds(30000));
  ASSERT_TRUE(code) << "the node did not end after kill";
  EXPECT_EQ(*code, 0) << p.Output(true);
  const std::string err = p.Output(true);
  EXPECT_NE(err.find("divider 0 sends no transfers"), std::string::npos) << err;
  EXPECT_NE(err.find("guest account created"), std::string::npos);
  EXPECT_NE(err.find("TPS:, SendGuestAddresses: no node manager"), std::string::npos);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
