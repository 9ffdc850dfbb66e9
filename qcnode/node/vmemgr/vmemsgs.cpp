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
  refTx = std::move(tx);
  return {};
}

Error msgPropagateVmeBlockWithVtx::Write(types::Writer& w) const {
  if (Error err = BinaryWrites(w, vmId, signer, sign)) return err;
  if (Error err = vtxList.Write(w)) return err;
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

}  // namespace qc::node::vmemgr
