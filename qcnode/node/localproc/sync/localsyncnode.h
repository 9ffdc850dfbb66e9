// What the local ledger sync uses of its node: the shard round-state
// consensus's view of the node (IRSNode) and the few more services both of
// its sides call. The node core implements it (through INodeL, which extends
// it); tests give their fake node.
//
// Every method runs on the node's processing thread. Ledger answers are
// fetched anew on each call, so a ledger the node swapped is seen at once.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "node/localproc/consensus/rsnode.h"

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

namespace qc::network {
class NetFacade;
}

namespace qc::node::commonproc {
class CommonCache;
}

namespace qc::node::localproc::sync {

class ILocalSyncNode : public consensus::IRSNode {
 public:
  virtual void ClearSortitionFailRound() = 0;
  virtual commonproc::CommonCache* GetCommonCache() = 0;
  virtual std::vector<types::Address> GetHoldAccountList() = 0;
  virtual ledger::HoldTxChain* GetHoldTxChain() = 0;
  // The ledger of the node's current shard (may be none).
  virtual std::shared_ptr<ledger::Ledger> GetLocalLedger() = 0;
  virtual network::NetFacade* GetNetFacade() = 0;
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
  // (held, has a key bind).
  virtual std::pair<bool, bool> IsHoldingAccount(const types::Address& addr) = 0;
  virtual bool IsVerbose() = 0;
  virtual void ProcessLedgerPruning(const std::shared_ptr<ledger::Ledger>& l, types::RoundNum round) = 0;
};

}  // namespace qc::node::localproc::sync
