/*
 * Answers the questions of the receive-info prover by handing each one on to the wrapped ledger,
 * without keeping any results of its own.
 */
#include "node/txprocess/shardtx/recvproofledger.h"

#include "ledger/ledger.h"

namespace qc::node::txprocess::shardtx {

bool LedgerRecvProofView::IsRandomSelectedNode(types::RoundNum round, int percent) {
  return l_.IsRandomSelectedNode(round, percent);
}

bool LedgerRecvProofView::HasAccountAt(const types::Address& addr, types::RoundNum round) {
  // Only the presence of the account matters to the prover, so the value found is dropped.
  return l_.HasAccountAtRound(addr, round).has_value();
}

bool LedgerRecvProofView::IsAccountOutgoingAt(const types::Address& addr, types::RoundNum round) {
  return l_.evicted.IsAccountOutgoing(addr, round);
}

bool LedgerRecvProofView::IsHomeShardAndIsAccountNotOpened(const types::Address& addr) {
  // Asked for the ledger's last round, since the prover's call names no round.
  return l_.IsHomeShardAndIsAccountNotOpened(addr, l_.getLastRound());
}

std::shared_ptr<ledger::roundstate::RoundState> LedgerRecvProofView::getNextValidatedRoundStateAfter(
    types::RoundNum round) {
  return l_.getNextValidatedRoundStateAfter(round);
}

}  // namespace qc::node::txprocess::shardtx
