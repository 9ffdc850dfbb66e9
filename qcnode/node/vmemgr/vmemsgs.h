// Payloads of the manager's messages that carry contract transactions, VM
// engine blocks and in-progress results between shards and runners.
//
// 514 msgPropagateUnconfirmedContractTxs: a TxList.
// 512 msgNotifyContractExecTx: shard (signed 32-bit), optional shard proof.
// 513 msgNotifyContractRevokeTx: shard, optional shard proof, revoked tx.
// 509 msgPropagateVmeBlockWithVtx: vmId, signer, sign, VtxRecList, optional
//     block.
// 510 reply msgReplyInProgressVmeResults: pending then done, each a 7-bit
//     count and that many vmeResultItem records.
// Readers check counts against the bytes left before they allocate.
#pragma once

#include <memory>
#include <vector>

#include "ledger/ledgerproof.h"
#include "node/vmemgr/vmeresult.h"
#include "types/codec.h"
#include "types/tx.h"
#include "types/validationkey.h"
#include "vmengine/vmengine.h"

namespace qc::node::vmemgr {

// Smallest written vmeResultItem: its key and an empty result count.
inline constexpr uint64_t VmeResultItemMinSize = 28 + 1;

struct msgPropagateUnconfirmedContractTxs {
  vmengine::TxList txList;
  Error Write(types::Writer& w) const { return txList.Write(w); }
  Error Read(types::ByteReader& r) { return txList.Read(r); }
};

struct msgNotifyContractExecTx {
  types::ShardNum shard = 0;
  std::shared_ptr<ledger::TxListWithShardProof> txWithProof;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgNotifyContractRevokeTx {
  types::ShardNum shard = 0;
  std::shared_ptr<ledger::TxListWithShardProof> proof;
  types::TxPtr refTx;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgPropagateVmeBlockWithVtx {
  types::Address vmId{};
  std::shared_ptr<types::VmEngineBlock> block;
  vmengine::VtxRecList vtxList;
  types::Address signer{};
  types::VSign sign{};
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgReplyInProgressVmeResults {
  std::vector<std::shared_ptr<vmeResultItem>> pending;
  std::vector<std::shared_ptr<vmeResultItem>> done;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

}  // namespace qc::node::vmemgr
