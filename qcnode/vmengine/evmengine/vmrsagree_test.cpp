// Four engines of one VM engine account on the in-memory bus, their
// round-state consensus drivers made by Init, agree round after round on
// one chain of VM round states; the packets travel by the node's carrier,
// queued and delivered between facade ticks.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "vmengine/evmengine/evmengine_test.h"
#include "vmengine/evmengine/vmrsconsensus.h"

namespace qc::vmengine::evmengine {
namespace {

namespace lt = ledger::testing;

struct AgreeOnBus : ::testing::Test {
  network::BusCluster c;
  std::vector<std::unique_ptr<EngineUnderTest>> e;
  std::deque<std::pair<size_t, Bytes>> queue;  // (target, packet)
  std::set<size_t> silent;                      // engines that neither send nor receive

  void SetUp() override {
    for (size_t i = 0; i < 4; ++i) {
      auto x = std::make_unique<EngineUnderTest>();
      x->realConsensus = true;
      x->tag = static_cast<int>(i + 1);
      x->Make(&c.Add(0, 1), 100, nullptr, lt::Addr(static_cast<uint8_t>(20 + i)));
      e.push_back(std::move(x));
    }
    for (size_t i = 0; i < e.size(); ++i) {
      for (size_t j = 0; j < e.size(); ++j) {
        const types::Address host = *e[j]->node.host;
        vmledger::vmRunnerInfo m;
        m.runner.addr = host;
        m.runner.vpkey = e[j]->node.keys.pk;
        e[i]->ct->CState().committee[host] = m;
        e[i]->node.known[host] = e[j]->node.keys.pk;
        e[i]->node.runners.insert(host);
      }
      e[i]->node.carry = [this, i](const types::Address&, const Bytes& data) {
        if (silent.count(i)) return;
        for (size_t j = 0; j < e.size(); ++j)
          if (j != i && !silent.count(j)) queue.emplace_back(j, data);
      };
    }
  }
  void drain() {
    for (size_t n = 0; n < 100'000 && !queue.empty(); ++n) {
      auto [to, data] = std::move(queue.front());
      queue.pop_front();
      e[to]->ct->OnReceiveVmBroadcast(data);
    }
  }
  bool allHave(types::RoundNum v) {
    for (size_t i = 0; i < e.size(); ++i) {
      if (silent.count(i)) continue;
      vmledger::VmRoundStatePtr rs = e[i]->ct->Ledger().GetLatestRoundState();
      if (!rs || rs->Core.NextRound != v) return false;
    }
    return true;
  }
  // Runs VM round v on every engine that speaks until all hold its state
  // (at most 40 s of bus time).
  bool runRound(types::RoundNum v) {
    for (size_t i = 0; i < e.size(); ++i)
      if (!silent.count(i)) e[i]->ct->OnChangeVmRound(v);
    for (size_t i = 0; i < e.size(); ++i)
      if (!silent.count(i)) e[i]->ct->startConsensus(v);
    drain();
    for (int step = 0; step < 400 && !allHave(v); ++step) {
      c.bus.Advance(100'000'000);
      c.bus.Pump();
      for (auto& f : c.fs) (void)f->Process();
      drain();
    }
    return allHave(v);
  }
  void agreeOn(types::RoundNum from, types::RoundNum count) {
    for (types::RoundNum v = from; v < from + count; ++v) ASSERT_TRUE(runRound(v)) << "round " << v;
    const size_t ref = silent.count(0) ? 1 : 0;
    VmLedger& a = e[ref]->ct->Ledger();
    ASSERT_EQ(a.GetLatestRoundState()->Core.Height, count);
    EXPECT_EQ(a.GetLatestRoundState()->Core.NextRound, from + count - 1);
    for (size_t i = 0; i < e.size(); ++i) {
      if (silent.count(i) || i == ref) continue;
      // The engines prune old round states: the newest five are compared.
      for (types::BlockHeight h = count - 4; h <= count; ++h) {
        auto x = a.GetRoundState(h);
        auto y = e[i]->ct->Ledger().GetRoundState(h);
        ASSERT_TRUE(x && y) << i << " height " << h;
        EXPECT_EQ(x->CalculateLinkHash(), y->CalculateLinkHash()) << i << " height " << h;
        EXPECT_FALSE(x->IsBlank()) << h;
      }
      EXPECT_EQ(e[i]->node.blocks.size(), count) << "one block per confirmed round, engine " << i;
    }
  }
};

TEST_F(AgreeOnBus, TwentyRoundsOfAllFour) { agreeOn(301, 20); }

TEST_F(AgreeOnBus, TwentyRoundsWithOneRunnerSilent) {
  silent.insert(3);
  agreeOn(301, 20);
}

}  // namespace
}  // namespace qc::vmengine::evmengine
