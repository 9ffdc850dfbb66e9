// Engines of one VM engine account on the in-memory bus, each a member of
// the committee, their round-state consensus drivers made by Init; the
// packets travel by the node's carrier, queued and delivered between facade
// ticks.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::consensus {

struct BusCommittee {
  network::BusCluster c;
  std::vector<std::unique_ptr<engine::EngineUnderTest>> e;
  std::deque<std::pair<size_t, types::Bytes>> queue;  // (target, packet)
  std::set<size_t> silent;                      // engines that neither send nor receive

  // n engines whose keys come from `keySeed`: the draws of proposers, and so
  // the course of every round, are the same on every run.
  void Make(size_t n, uint64_t keySeed) {
    vmledger::testing::SeededReader rnd(keySeed);
    for (size_t i = 0; i < n; ++i) {
      auto x = std::make_unique<engine::EngineUnderTest>();
      x->realConsensus = true;
      x->tag = static_cast<int>(i + 1);
      x->Make(&c.Add(0, 1), 100, nullptr, ::qc::ledger::testing::Addr(static_cast<uint8_t>(20 + i)));
      auto kp = types::GenerateValidationKey(&rnd);
      ASSERT_TRUE(kp.ok());
      x->node.keys = *kp;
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
      e[i]->node.carry = [this, i](const types::Address&, const types::Bytes& data) {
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
    for (int step = 0; step < 400 && !allHave(v); ++step) tick();
    return allHave(v);
  }
  // 100 ms of bus time, with what it delivers.
  void tick() {
    c.bus.Advance(100'000'000);
    c.bus.Pump();
    for (auto& f : c.fs) (void)f->Process();
    drain();
  }
};

}  // namespace qc::vmengine::evmengine::consensus
