// The node's services as the subscription context sees them. The node's
// internal part implements INodeS; slots are in the node's order.
#pragma once

#include <memory>
#include <optional>

#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "network/protocol/msg2account.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
class Ledger;
namespace holdchain {
class HoldTxChain;
}
using holdchain::HoldTxChain;
namespace world {
class WorldInfo;
}
}  // namespace qc::ledger

namespace qc::types::inline tx {
class IEventProc;
}

namespace qc::node::txprocess::nodeview {

class INodeS {
 public:
  virtual ~INodeS() = default;
  // 1.
  virtual types::IEventProc* GetEventProc() = 0;
  // 2. Not used by the subscription context.
  virtual ledger::HoldTxChain* GetHoldTxChain() = 0;
  // 3. None before a host is set.
  virtual std::optional<types::Address> GetHost() = 0;
  // 4.
  virtual network::protocol::JoinChannelContext* GetJoinChannelContext() = 0;
  // 5.
  virtual std::shared_ptr<ledger::Ledger> GetLocalLedger() = 0;
  // 6.
  virtual types::ShardNum GetLocalShard() = 0;
  // 7.
  virtual network::NetFacade* GetNetFacade() = 0;
  // 8.
  virtual types::RoundNum GetRound() = 0;
  // 9.
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
  // 10.
  virtual bool IsNodeStateReady() = 0;
  // 11.
  virtual Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                           network::protocol::FnOnWorkingShard onReturn,
                                           network::protocol::FnOnWorkingShardExpire onExpire) = 0;
};

}  // namespace qc::node::txprocess::nodeview
