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
// 502-504 forwardBQ: inner message id (16-bit) and its payload bytes.
// 506 msgNotifyContractCallFailReason: contract, caller, height, reason.
// 507 msgNotifyVmEngineBlockProof: shard, then 16-bit counts of engines and
//     of proofs per engine.
// 508 msgNotifyVmePreviewResults: vmId, 7-bit count of PreviewVtxList.
// 511 msgRequestContractAccountInfo: addr; answer
//     msgReplyContractAccountInfo: vmId, sysType, creator.
// Readers check counts against the bytes left before they allocate.
#pragma once

#include <memory>
#include <vector>

#include "ledger/store/ledgerproof.h"
#include "node/vmemgr/vmeresult.h"
#include "types/core/codec.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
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
  std::shared_ptr<ledger::store::TxListWithShardProof> txWithProof;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgNotifyContractRevokeTx {
  types::ShardNum shard = 0;
  std::shared_ptr<ledger::store::TxListWithShardProof> proof;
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

// Lower bounds of written sizes: a shard proof holds at least its address
// and check round; a preview list its address and a count.
inline constexpr uint64_t TxListWithShardProofMinSize = 24 + 4;
inline constexpr uint64_t PreviewVtxListMinSize = 24 + 1;
inline constexpr uint64_t VmeBlockProofPairMinSize = 24 + 2;

struct forwardBQ {
  uint16_t id = 0;
  types::BinData message;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, id, message); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, id, message); }
};

struct msgNotifyContractCallFailReason {
  types::Address contract{};
  types::Address caller{};
  types::TxHeight index = 0;
  types::BinData reason;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, contract, caller, index, reason); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, contract, caller, index, reason); }
};

struct vmeBlockProofPair {
  types::Address vmId{};
  std::vector<std::shared_ptr<ledger::store::TxListWithShardProof>> proofs;
};

struct msgNotifyVmEngineBlockProof {
  types::ShardNum shard = 0;
  std::vector<vmeBlockProofPair> data;  // ordered by address
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgNotifyVmePreviewResults {
  types::Address vmId{};
  std::vector<std::shared_ptr<types::PreviewVtxList>> results;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct msgRequestContractAccountInfo {
  types::Address addr{};
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, addr); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, addr); }
};

struct msgReplyContractAccountInfo {
  types::Address vmId{};
  types::BinData sysType;
  types::Address creator{};
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, vmId, sysType, creator); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, vmId, sysType, creator); }
};

}  // namespace qc::node::vmemgr
