/*
 * Turns the manager's larger messages into bytes and back. Each Write and its Read handle the same
 * fields in the same order, and no field names are written, so a change to one side must be
 * matched in the other. The first error ends the call, which can leave partial output or a partly
 * filled message.
 */
#include "node/vmemgr/vmemsgs.h"

namespace qc::node::vmemgr {

using types::BinaryReadOptional;
using types::BinaryReads;
using types::BinaryWriteOptional;
using types::BinaryWrites;

Error msgNotifyContractExecTx::Write(types::Writer& w) const {
  if (Error err = BinaryWrites(w, shard)) return err;
  return BinaryWriteOptional(w, txWithProof, types::IWriteFn);
}

Error msgNotifyContractExecTx::Read(types::ByteReader& r) {
  if (Error err = BinaryReads(r, shard)) return err;
  return BinaryReadOptional(r, txWithProof, types::IReadFn);
}

Error msgNotifyContractRevokeTx::Write(types::Writer& w) const {
  if (Error err = BinaryWrites(w, shard)) return err;
  if (Error err = BinaryWriteOptional(w, proof, types::IWriteFn)) return err;
  return types::WriteTx(refTx, w);
}

Error msgNotifyContractRevokeTx::Read(types::ByteReader& r) {
  if (Error err = BinaryReads(r, shard)) return err;
  if (Error err = BinaryReadOptional(r, proof, types::IReadFn)) return err;
  auto [tx, err] = types::ReadTx(r);
  if (err) return err;
  // refTx is replaced only after the transaction has decoded, while shard and proof may already
  // hold new values when that step fails.
  refTx = std::move(tx);
  return {};
}

Error msgPropagateVmeBlockWithVtx::Write(types::Writer& w) const {
  if (Error err = BinaryWrites(w, vmId, signer, sign)) return err;
  if (Error err = vtxList.Write(w)) return err;
  // The optional block comes last on the wire, although the struct declares it before the list.
  return BinaryWriteOptional(w, block, types::IWriteFn);
}

Error msgPropagateVmeBlockWithVtx::Read(types::ByteReader& r) {
  if (Error err = BinaryReads(r, vmId, signer, sign)) return err;
  if (Error err = vtxList.Read(r)) return err;
  return BinaryReadOptional(r, block, types::IReadFn);
}

Error msgReplyInProgressVmeResults::Write(types::Writer& w) const {
  if (Error err = types::BinaryWritePtrSlice(w, pending)) return err;
  return types::BinaryWritePtrSlice(w, done);
}

Error msgReplyInProgressVmeResults::Read(types::ByteReader& r) {
  if (Error err = types::BinaryReadPtrSlice(r, pending, VmeResultItemMinSize)) return err;
  return types::BinaryReadPtrSlice(r, done, VmeResultItemMinSize);
}

Error msgNotifyVmEngineBlockProof::Write(types::Writer& w) const {
  // The count is sent in 16 bits. Without this limit 65536 engines would be written as 0 and the
  // reader would misread what follows.
  if (data.size() > 0xFFFF) return Error::Text("too many VM engines in one block proof notice");
  if (Error err = BinaryWrites(w, shard, static_cast<uint16_t>(data.size()))) return err;
  for (const auto& pair : data) {
    if (pair.proofs.size() > 0xFFFF) return Error::Text("too many proofs for one VM engine");
    if (Error err = BinaryWrites(w, pair.vmId, static_cast<uint16_t>(pair.proofs.size()))) return err;
    for (const auto& p : pair.proofs) {
      if (!p) return types::ErrNilValue("TxListWithShardProof");
      if (Error err = p->Write(w)) return err;
    }
  }
  return {};
}

Error msgNotifyVmEngineBlockProof::Read(types::ByteReader& r) {
  uint16_t pairs = 0;
  if (Error err = BinaryReads(r, shard, pairs)) return err;
  // Checked before reserve, so a short message cannot claim a huge list. At 26 bytes per pair, a
  // count of 3 needs at least 78 bytes still unread.
  if (Error err = types::CheckListCount(r, pairs, VmeBlockProofPairMinSize)) return err;
  std::vector<vmeBlockProofPair> out;
  out.reserve(pairs);
  for (uint16_t i = 0; i < pairs; ++i) {
    vmeBlockProofPair pair;
    uint16_t count = 0;
    if (Error err = BinaryReads(r, pair.vmId, count)) return err;
    if (Error err = types::CheckListCount(r, count, TxListWithShardProofMinSize)) return err;
    pair.proofs.reserve(count);
    for (uint16_t j = 0; j < count; ++j) {
      auto p = std::make_shared<ledger::store::TxListWithShardProof>();
      if (Error err = p->Read(r)) return err;
      pair.proofs.push_back(std::move(p));
    }
    out.push_back(std::move(pair));
  }
  // Assigned only once all pairs are read, so a failed read keeps the old data, though shard may
  // have changed.
  data = std::move(out);
  return {};
}

Error msgNotifyVmePreviewResults::Write(types::Writer& w) const {
  if (Error err = BinaryWrites(w, vmId)) return err;
  return types::BinaryWritePtrSlice(w, results);
}

Error msgNotifyVmePreviewResults::Read(types::ByteReader& r) {
  if (Error err = BinaryReads(r, vmId)) return err;
  return types::BinaryReadPtrSlice(r, results, PreviewVtxListMinSize);
}

}  // namespace qc::node::vmemgr
