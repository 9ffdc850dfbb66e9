#include "node/state/nodequery_records.h"

#include <utility>

#include "types/tx/tx.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::state {

using types::BinaryReads;
using types::BinaryWrites;

// ---- 50

Error msgRequestTxDataWithProof::Marshal(types::Writer& w) const {
  return BinaryWrites(w, senderVKey, sender, addr, base, count, isAscendingOrder);
}
Error msgRequestTxDataWithProof::Unmarshal(types::ByteReader& r) {
  return BinaryReads(r, senderVKey, sender, addr, base, count, isAscendingOrder);
}

Error msgReplyTxDataWithProof::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, checkShard, checkRoundP1)) return err;
  if (Error err = ledger::store::writeTxList(w, txs)) return err;
  if (Error err = txsProof.Write(w)) return err;
  if (checkRoundP1 != 0) return addrProof.Write(w);
  return {};
}
Error msgReplyTxDataWithProof::Unmarshal(types::ByteReader& r) {
  txs.clear();
  txsProof = {};
  addrProof = {};
  if (Error err = BinaryReads(r, checkShard, checkRoundP1)) return err;
  if (Error err = ledger::store::readTxList(r, txs)) return err;
  if (Error err = txsProof.Read(r)) return err;
  if (checkRoundP1 != 0) return addrProof.Read(r);
  return {};
}

// ---- 52 and 54

Error msgRequestAccountDetail::Marshal(types::Writer& w) const { return BinaryWrites(w, senderVKey, sender, addr); }
Error msgRequestAccountDetail::Unmarshal(types::ByteReader& r) { return BinaryReads(r, senderVKey, sender, addr); }
Error msgRequestAccountRecvList::Marshal(types::Writer& w) const { return BinaryWrites(w, senderVKey, sender, addr); }
Error msgRequestAccountRecvList::Unmarshal(types::ByteReader& r) { return BinaryReads(r, senderVKey, sender, addr); }

Error WriteAccountDetail(types::Writer& w, const ledger::AccountDetail& d) {
  if (Error err = BinaryWrites(w, d.Repr)) return err;
  if (Error err = d.Bal.Write(w)) return err;
  if (Error err = d.UnactBal.Write(w)) return err;
  if (Error err = BinaryWrites(w, d.Grant)) return err;
  if (Error err = d.NPubKey.Write(w)) return err;
  return BinaryWrites(w, d.TxChainHeight, d.TxChainLink);
}
Error ReadAccountDetail(types::ByteReader& r, ledger::AccountDetail& d) {
  d = ledger::AccountDetail{};
  if (Error err = BinaryReads(r, d.Repr)) return err;
  if (Error err = d.Bal.Read(r)) return err;
  if (Error err = d.UnactBal.Read(r)) return err;
  if (Error err = BinaryReads(r, d.Grant)) return err;
  if (Error err = d.NPubKey.Read(r)) return err;
  return BinaryReads(r, d.TxChainHeight, d.TxChainLink);
}

Error msgReplyAccountDetail::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, checkShard)) return err;
  return WriteAccountDetail(w, detail);
}
Error msgReplyAccountDetail::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, checkShard)) return err;
  return ReadAccountDetail(r, detail);
}

namespace {

Error nodequeryWriteConflicting(types::Writer& w, const ledger::roundstate::ConflictingTx& c) {
  if (!c.Tx) return util::cerrors::New(util::cerrors::E_InvalidTx);
  if (Error err = BinaryWrites(w, c.Sender)) return err;
  return types::WriteTx(c.Tx, w);
}
Error nodequeryReadConflicting(types::ByteReader& r, ledger::roundstate::ConflictingTx& c) {
  if (Error err = BinaryReads(r, c.Sender)) return err;
  auto [tx, err] = types::ReadTx(r);
  if (err) return err;
  if (!tx) return util::cerrors::New(util::cerrors::E_InvalidTx);
  c.Tx = std::move(tx);
  return {};
}

}  // namespace

Error msgReplyAccountRecvList::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, shard, round, curTime)) return err;
  if (Error err = types::BinaryWritePtrSlice(w, txRecvInfos)) return err;
  if (Error err = types::BinaryWriteSlice(w, conflictingTx, nodequeryWriteConflicting)) return err;
  if (Error err = types::BinaryWritePtrSlice(w, txTimeoutRecvInfos)) return err;
  if (contractResults) return contractResults->Write(w);
  ledger::AccountVmPreviewResult empty;
  return empty.Write(w);
}
Error msgReplyAccountRecvList::Unmarshal(types::ByteReader& r) {
  txRecvInfos.clear();
  conflictingTx.clear();
  txTimeoutRecvInfos.clear();
  contractResults.reset();
  if (Error err = BinaryReads(r, shard, round, curTime)) return err;
  if (Error err = types::BinaryReadPtrSlice(r, txRecvInfos, ledger::recvinfo::TxRecvInfoMinSize)) return err;
  if (Error err = types::BinaryReadSlice(r, conflictingTx, ConflictingTxMinSize, nodequeryReadConflicting)) return err;
  if (Error err = types::BinaryReadPtrSlice(r, txTimeoutRecvInfos, ledger::recvinfo::TxRecvInfoMinSize)) return err;
  auto results = std::make_shared<ledger::AccountVmPreviewResult>();
  if (Error err = results->Read(r)) return err;
  contractResults = std::move(results);
  return {};
}

// ---- 51

Error msgRequestVmEngineBlockProof::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, senderVKey, sender, vmId)) return err;
  return block.Write(w);
}
Error msgRequestVmEngineBlockProof::Unmarshal(types::ByteReader& r) {
  block = types::VmEngineBlock{};
  if (Error err = BinaryReads(r, senderVKey, sender, vmId)) return err;
  return block.Read(r);
}

Error msgReplyVmEngineBlockProof::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, shard)) return err;
  return proof.Write(w);
}
Error msgReplyVmEngineBlockProof::Unmarshal(types::ByteReader& r) {
  proof = ledger::store::TxListWithShardProof{};
  if (Error err = BinaryReads(r, shard)) return err;
  return proof.Read(r);
}

// ---- 53 and 56

Error msgRequestViewContract::Marshal(types::Writer& w) const {
  return BinaryWrites(w, senderVKey, sender, contract, funcName, data);
}
Error msgRequestViewContract::Unmarshal(types::ByteReader& r) {
  return BinaryReads(r, senderVKey, sender, contract, funcName, data);
}

Error msgRequestVmeRpc::Marshal(types::Writer& w) const { return BinaryWrites(w, senderVKey, sender, vmeId, data); }
Error msgRequestVmeRpc::Unmarshal(types::ByteReader& r) { return BinaryReads(r, senderVKey, sender, vmeId, data); }

Error msgReplyVmeCall::Marshal(types::Writer& w) const { return BinaryWrites(w, retData, error); }
Error msgReplyVmeCall::Unmarshal(types::ByteReader& r) { return BinaryReads(r, retData, error); }

}  // namespace qc::node::state
