/*
 * Writes and reads the proposal and conflict-vote records field by field, and builds the bytes and
 * digests that sign and identify them. The written form carries no field names, so each reading
 * method takes the fields in exactly the order its writing partner puts them; a change to one
 * needs the same change in the other. Serialize builds a separate signing form, which SignHash
 * digests, while MessageKey digests what Marshal writes. The first error ends a read or write and
 * is returned as it is.
 */
#include "node/txprocess/resolver/conflictinfomsg.h"

namespace qc::node::txprocess::resolver {

using types::BinaryReads;
using types::BinaryWrites;
using types::Buffer;
using types::ByteReader;
using types::Writer;

namespace {

Error writeFixedBytes(Writer& w, types::ByteView v) { return w.Write(v); }

// A null transaction that comes without an error is turned into one, so a successful read leaves
// tx non-null and the proposal handler can dereference it. On failure tx keeps its old value.
Error readTxInto(ByteReader& r, TxPtr& tx) {
  auto [t, err] = types::ReadTx(r);
  if (err) return err;
  if (!t) return Error::Text("invalid tx");
  tx = std::move(t);
  return {};
}

}  // namespace

Error AccountRestorationInfo::Write(Writer& w) const {
  if (Error err = writeFixedBytes(w, AFHash)) return err;
  if (Error err = Summary.Write(w)) return err;
  return AccountProof.Write(w);
}

Error AccountRestorationInfo::Read(ByteReader& r) {
  if (Error err = types::ReadFull(r, AFHash)) return err;
  if (Error err = Summary.Read(r)) return err;
  return AccountProof.Read(r);
}

Error RefListProof::Write(Writer& w) const {
  if (Error err = BinaryWrites(w, Key)) return err;
  return Proof.Write(w);
}

Error RefListProof::Read(ByteReader& r) {
  if (Error err = BinaryReads(r, Key)) return err;
  return Proof.Read(r);
}

// The fields up to RefConfirmedRound take 24 + 4 + 24 + 64 + 4 = 120 bytes. An absent optional
// record still takes one byte, so the reader can tell whether one follows.
Error MsgProposeTx::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner, TxShard, Sender)) return err;
  if (Error err = writeFixedBytes(w, Sign)) return err;
  if (Error err = BinaryWrites(w, RefConfirmedRound)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, JumpLinkProof)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, TimeoutProof)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, RestoreInfo)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, RefTxProof)) return err;
  if (Error err = types::WriteCount7(w, RefListProofs.size())) return err;
  for (const auto& p : RefListProofs)
    if (Error err = p.Write(w)) return err;
  return types::WriteTx(Tx, w);
}

// An error part way leaves the fields read so far changed and Tx as it was, so a record that
// failed to read must not be used.
Error MsgProposeTx::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner, TxShard, Sender)) return err;
  if (Error err = types::ReadFull(r, Sign)) return err;
  if (Error err = BinaryReads(r, RefConfirmedRound)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, JumpLinkProof)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, TimeoutProof)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, RestoreInfo)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, RefTxProof)) return err;
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  // Emptied first, so that a count of zero leaves no entries from an earlier read into the same
  // record.
  RefListProofs.clear();
  if (count > 0) {
    // Has to come before the resize, because the count is the sender's word. At 52 bytes or more
    // per entry, a count of 127 needs at least 6604 remaining bytes and is otherwise refused
    // before anything is allocated.
    if (Error err = types::CheckListCount(r, count, RefListProofMinSize)) return err;
    RefListProofs.resize(count);
    for (auto& p : RefListProofs)
      if (Error err = p.Read(r)) return err;
  }
  return readTxInto(r, Tx);
}

Result<types::Bytes> MsgProposeTx::Serialize() const {
  if (!Tx) return Error::Text("invalid tx");
  auto key = types::GetTxSignKey(*Tx);
  if (!key.ok()) return key.error();
  Buffer b;
  if (Error err = BinaryWrites(b, TxOwner, TxShard, Sender)) return err;
  // The sign key takes the place that Sign has in the written form: a signature cannot cover
  // itself, and the transaction is bound by this key instead of its full bytes.
  if (Error err = writeFixedBytes(b, *key)) return err;
  if (Error err = BinaryWrites(b, RefConfirmedRound)) return err;
  if (JumpLinkProof)
    if (Error err = JumpLinkProof->Write(b)) return err;
  if (TimeoutProof)
    if (Error err = TimeoutProof->Write(b)) return err;
  if (RestoreInfo)
    if (Error err = RestoreInfo->Write(b)) return err;
  if (RefTxProof)
    if (Error err = RefTxProof->Write(b)) return err;
  for (const auto& p : RefListProofs)
    if (Error err = p.Write(b)) return err;
  return b.Take();
}

Result<Digest> MsgProposeTx::SignHash() const {
  auto s = Serialize();
  if (!s.ok()) return s.error();
  return types::GetDigest(*s);
}

// Goes through Marshal, so a change to the written form also changes the keys that proposals are
// stored and looked up under.
Result<Digest> MsgProposeTx::MessageKey() const {
  Buffer b;
  if (Error err = Marshal(b)) return err;
  return types::GetDigest(b.View());
}

Error MsgConflictVoteReq::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner, Height, TxShard, Round)) return err;
  if (Error err = types::WriteCount7(w, Txs.size())) return err;
  for (const auto& tx : Txs)
    if (Error err = types::WriteTx(tx, w)) return err;
  return {};
}

Error MsgConflictVoteReq::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner, Height, TxShard, Round)) return err;
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  Txs.clear();
  if (count == 0) return {};
  // With at least 44 bytes per transaction, a count of 3 needs 132 remaining bytes or more.
  if (Error err = types::CheckListCount(r, count, VoteReqTxMinSize)) return err;
  Txs.resize(count);
  for (auto& tx : Txs)
    if (Error err = readTxInto(r, tx)) return err;
  return {};
}

Error MsgConflictVoteAck::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner, TxShard, Round, Seq, Sender)) return err;
  if (Error err = writeFixedBytes(w, Sign)) return err;
  return types::WriteTx(Tx, w);
}

Error MsgConflictVoteAck::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner, TxShard, Round, Seq, Sender)) return err;
  if (Error err = types::ReadFull(r, Sign)) return err;
  return readTxInto(r, Tx);
}

// Owner (24), shard (4), round (4) and sender (24) make 56 of the 72 bytes; Seq and the sign key
// fill the other 16. Sign is left out, and without a transaction there is no key, hence the check
// up front.
Result<types::Bytes> MsgConflictVoteAck::Serialize() const {
  if (!Tx) return Error::Text("invalid tx");
  auto key = types::GetTxSignKey(*Tx);
  if (!key.ok()) return key.error();
  Buffer b;
  if (Error err = BinaryWrites(b, TxOwner, TxShard, Round, Seq, Sender)) return err;
  if (Error err = writeFixedBytes(b, *key)) return err;
  return b.Take();
}

}  // namespace qc::node::txprocess::resolver
