// The shard ledger as the receive-info prover needs it.
#pragma once

#include <memory>

#include "ledger/recvinfo/recvinfo_proof.h"

namespace qc::ledger {
class Ledger;
}

namespace qc::node::txprocess::shardtx {

// Lets RecvInfoProver work against its small interface instead of the whole Ledger. A view is
// cheap to build, so the sender makes one on the stack for each proof.
class LedgerRecvProofView final : public ledger::recvinfo::IRecvInfoProofLedger {
 public:
  explicit LedgerRecvProofView(ledger::Ledger& l) : l_(l) {}
  bool IsRandomSelectedNode(types::RoundNum round, int percent) override;
  bool HasAccountAt(const types::Address& addr, types::RoundNum round) override;
  bool IsAccountOutgoingAt(const types::Address& addr, types::RoundNum round) override;
  bool IsHomeShardAndIsAccountNotOpened(const types::Address& addr) override;
  std::shared_ptr<ledger::roundstate::RoundState> getNextValidatedRoundStateAfter(types::RoundNum round) override;

 private:
  // Not owned: the ledger has to outlive the view.
  ledger::Ledger& l_;
};

}  // namespace qc::node::txprocess::shardtx
