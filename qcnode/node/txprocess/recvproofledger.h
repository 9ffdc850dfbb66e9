// The shard ledger as the receive-info prover needs it.
#pragma once

#include <memory>

#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo_proof.h"

namespace qc::node::txprocess {

// Answers the receive-info prover's questions from a ledger::Ledger, each call going straight
// through with no state kept here. The ledger is held by reference, so it must outlive the view.
class LedgerRecvProofView final : public ledger::recvinfo::IRecvInfoProofLedger {
 public:
  explicit LedgerRecvProofView(ledger::Ledger& l) : l_(l) {}
  bool IsRandomSelectedNode(types::RoundNum round, int percent) override {
    return l_.IsRandomSelectedNode(round, percent);
  }
  bool HasAccountAt(const types::Address& addr, types::RoundNum round) override {
    return l_.HasAccountAtRound(addr, round).has_value();
  }
  bool IsAccountOutgoingAt(const types::Address& addr, types::RoundNum round) override {
    return l_.evicted.IsAccountOutgoing(addr, round);
  }
  bool IsHomeShardAndIsAccountNotOpened(const types::Address& addr) override {
    // The caller passes no round here: the check is made at the ledger's last round at the time of
    // the call, so a later call may answer differently.
    return l_.IsHomeShardAndIsAccountNotOpened(addr, l_.getLastRound());
  }
  std::shared_ptr<ledger::roundstate::RoundState> getNextValidatedRoundStateAfter(types::RoundNum round) override {
    return l_.getNextValidatedRoundStateAfter(round);
  }

 private:
  ledger::Ledger& l_;
};

}  // namespace qc::node::txprocess
