// Test support: a world view over a table of world round states.
#pragma once

#include <map>
#include <memory>

#include "ledger/world/worldview.h"

namespace qc::ledger::testing {

class FakeWorldView : public world::IWorldView {
 public:
  types::RoundNum CurrentRound() const override { return current; }
  int ShardCount() const override { return shards; }
  // The newest validated state at or below min(current, round).
  world::WRSCorePtr GetValidatedWorldRoundState(types::RoundNum round) const override {
    return newestAtOrBelow(round, true);
  }
  world::WRSCorePtr GetWorldRoundState(types::RoundNum round) const override { return newestAtOrBelow(round, false); }

  // Adds a state at its NextRound.
  std::shared_ptr<world::WRSCore> Add(types::RoundNum next, types::RoundNum prev, bool validated = true) {
    auto w = std::make_shared<world::WRSCore>();
    w->NextRound = next;
    w->PrevNextRound = prev;
    if (validated) w->RootHash[0] = static_cast<uint8_t>(next | 1);
    states[next] = w;
    return w;
  }

  types::RoundNum current = 1000;
  int shards = 1;
  std::map<types::RoundNum, std::shared_ptr<world::WRSCore>> states;

 private:
  world::WRSCorePtr newestAtOrBelow(types::RoundNum round, bool validated) const {
    const types::RoundNum r = round < current ? round : current;
    for (auto it = states.upper_bound(r); it != states.begin();) {
      --it;
      if (!validated || it->second->IsValidated()) return it->second;
    }
    return nullptr;
  }
};

}  // namespace qc::ledger::testing
