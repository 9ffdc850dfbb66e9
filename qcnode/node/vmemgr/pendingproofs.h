// The three kinds of notice that wait for a newer round state of their
// shard, and the manager's record of one queue per kind.
#pragma once

#include <memory>

#include "ledger/store/ledgerproof.h"
#include "node/vmemgr/pendingtxproofhandler/pendingtxproofhandler.h"
#include "types/tx/tx.h"

namespace qc::node::vmemgr {

// Height of the first transaction of a proof; 0 for a proof without any
// (such a proof fails verification and is dropped).
inline types::TxHeight FirstTxHeight(const ledger::store::TxListWithShardProof* p) {
  return p && !p->Txs.empty() && p->Txs.front() ? p->Txs.front()->Height : 0;
}

struct pendingVmeBlockProofEntity {
  types::ShardNum shard = 0;
  std::shared_ptr<ledger::store::TxListWithShardProof> proof;
  const types::Address& GetAddr() const { return proof ? proof->Addr : blankAddr(); }
  types::TxHeight GetTxHeight() const { return FirstTxHeight(proof.get()); }
  static const types::Address& blankAddr() {
    static const types::Address a{};
    return a;
  }
};

struct pendingContractExecTxProofEntity : ledger::store::TxListWithShardProof {
  const types::Address& GetAddr() const { return Addr; }
  types::TxHeight GetTxHeight() const { return FirstTxHeight(this); }
};

struct pendingContractRevokeTxProofEntity {
  std::shared_ptr<ledger::store::TxListWithShardProof> proof;
  types::TxPtr refTx;
  const types::Address& GetAddr() const { return proof ? proof->Addr : pendingVmeBlockProofEntity::blankAddr(); }
  types::TxHeight GetTxHeight() const { return FirstTxHeight(proof.get()); }
};

struct pendingProofQueues {
  pendingtxproofhandler::PendingTxProofHandler<pendingVmeBlockProofEntity> vmeBlock;
  pendingtxproofhandler::PendingTxProofHandler<pendingContractExecTxProofEntity> contractExecTx;
  pendingtxproofhandler::PendingTxProofHandler<pendingContractRevokeTxProofEntity> contractRevokeTx;
};

}  // namespace qc::node::vmemgr
