// The node as the subscription context sees it, for tests: a facade, a
// join context and a host the test hands in, a ledger only where the test
// gives one, and a working-shard look-up that answers as the test says (a
// found shard twice: a second answer must change nothing).
#pragma once

#include <memory>
#include <optional>

#include "ledger/ledger.h"
#include "node/txprocess/nodeview/inodes.h"

namespace qc::node::txprocess::subscribe::tptest {

class FakeNodeS final : public nodeview::INodeS {
 public:
  network::NetFacade* net = nullptr;
  network::protocol::JoinChannelContext* join = nullptr;
  std::optional<types::Address> host;
  std::shared_ptr<ledger::Ledger> ledger;
  types::IEventProc* events = nullptr;
  enum class Ws { Found, NotFound, Expire } ws = Ws::Found;
  network::protocol::ShardRoundPair workingShard{4, 8};
  types::RoundNum round = 9;
  int lookups = 0;

  types::IEventProc* GetEventProc() override { return events; }
  ledger::HoldTxChain* GetHoldTxChain() override { return nullptr; }
  std::optional<types::Address> GetHost() override { return host; }
  network::protocol::JoinChannelContext* GetJoinChannelContext() override { return join; }
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override { return ledger; }
  types::ShardNum GetLocalShard() override { return 0; }
  network::NetFacade* GetNetFacade() override { return net; }
  types::RoundNum GetRound() override { return round; }
  ledger::world::WorldInfo* GetWorldInfo() override { return nullptr; }
  bool IsNodeStateReady() override { return true; }
  Error RequestAccountWorkingShard(const types::Address&, types::RoundNum, bool, network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override {
    ++lookups;
    switch (ws) {
      case Ws::Found:
        (void)onReturn(&workingShard, true, {});
        (void)onReturn(&workingShard, true, {});
        break;
      case Ws::NotFound:
        (void)onReturn(nullptr, false, {});
        break;
      case Ws::Expire:
        onExpire({});
        onExpire({});
        break;
    }
    return {};
  }
};

}  // namespace qc::node::txprocess::subscribe::tptest
