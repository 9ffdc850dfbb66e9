// Written forms of the records of accounts and nodes that move between
// shards, and of the receive-list and monitoring-list updates.
#include "ledger/recvinfo/recvinfo_proof.h"
#include "node/localproc/transshard/transshardproc.h"

namespace qc::node::localproc::transshard {

using types::BinaryReads;
using types::BinaryWrites;

namespace {

// The list goes out through the shared slice writer with WriteTxFunc as the form of one
// transaction; tsReadTxs is its mirror, and the two must change together.
Error tsWriteTxs(types::Writer& w, const std::vector<types::TxPtr>& txs) {
  return types::BinaryWriteSlice(w, txs, types::WriteTxFunc);
}

// Reads back what tsWriteTxs wrote, with MoveTxMinSize as the least size of one entry. The first
// entry that fails ends the read with its error.
Error tsReadTxs(types::ByteReader& r, std::vector<types::TxPtr>& txs) {
  return types::BinaryReadSlice(r, txs, MoveTxMinSize, [](types::ByteReader& rr, types::TxPtr& tx) -> Error {
    auto [t, err] = types::ReadTx(rr);
    if (err) return err;
    // ReadTx can return no error and still no transaction. Refusing that here keeps null entries
    // out of the lists that checkTargetHostInfo and the immigration steps later work on.
    if (!t) return Error::Text("invalid tx");
    tx = std::move(t);
    return {};
  });
}

// Pos goes before On, and tsReadAliveFlag relies on that order.
Error tsWriteAliveFlag(types::Writer& w, const ledger::account::AliveFlagEvent& e) {
  return BinaryWrites(w, e.Pos, e.On);
}
Error tsReadAliveFlag(types::ByteReader& r, ledger::account::AliveFlagEvent& e) { return BinaryReads(r, e.Pos, e.On); }

// The round and the two shards are written the same way in every message from 304 to 312 that has
// a header, so a change here alters all of them at once.
Error tsWriteHeader(types::Writer& w, types::RoundNum round, types::ShardNum src, types::ShardNum dest) {
  return BinaryWrites(w, round, src, dest);
}
Error tsReadHeader(types::ByteReader& r, types::RoundNum& round, types::ShardNum& src, types::ShardNum& dest) {
  return BinaryReads(r, round, src, dest);
}

// T must have a const Write(Writer&) and a Read(ByteReader&) that return Error. The move data
// types below fit this, and so do the timeout proofs.
template <class T>
Error tsWriteRecords(types::Writer& w, const std::vector<T>& list) {
  return types::BinaryWriteSlice(w, list, [](types::Writer& ww, const T& e) { return e.Write(ww); });
}
template <class T>
Error tsReadRecords(types::ByteReader& r, std::vector<T>& list, uint64_t minSize) {
  return types::BinaryReadSlice(r, list, minSize, [](types::ByteReader& rr, T& e) {
    // The element is reset before it is read, because a Read method need not clear every field
    // itself: ConfirmedAccountMoveData::Read, for one, replaces recvInfos explicitly but reads its
    // other fields in place.
    e = T{};
    return e.Read(rr);
  });
}

}  // namespace

// ---- the two parts of a moving account ----

Error ConfirmedAccountMoveData::Write(types::Writer& w) const {
  // The order of the calls is the wire form: nothing here marks which field follows, so Read has
  // to take the fields in exactly this order. An error stops the writing at once and leaves what
  // was already written in w.
  if (Error err = BinaryWrites(w, addr)) return err;
  if (Error err = tsWriteAliveFlag(w, aliveflag)) return err;
  // An account may have no summary or guests, so both are written as optional. The null summary
  // has a meaning at the source, where it stands for a start at height 0.
  if (Error err = types::BinaryWriteOptionalPtr(w, summary)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, guests)) return err;
  if (Error err = tsWriteTxs(w, txs)) return err;
  if (Error err = addrProof.Write(w)) return err;
  if (Error err = recvInfos.Write(w)) return err;
  // An absent proof is a valid form: the source leaves it out when the account has no receive-list
  // entry, and CheckArrivingRecvList then applies a stricter rule to the list.
  return types::BinaryWriteOptionalPtr(w, recvListProof);
}

// Decodes only. Whether the proofs fit the source round state is checked later, in
// confirmedImmigrationStep.
Error ConfirmedAccountMoveData::Read(types::ByteReader& r) {
  if (Error err = BinaryReads(r, addr)) return err;
  if (Error err = tsReadAliveFlag(r, aliveflag)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, summary)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, guests)) return err;
  if (Error err = tsReadTxs(r, txs)) return err;
  if (Error err = addrProof.Read(r)) return err;
  // Starting from an empty list makes the result independent of what the object held before the
  // call.
  recvInfos = ledger::recvinfo::AccountRecvList{};
  if (Error err = recvInfos.Read(r)) return err;
  return types::BinaryReadOptionalPtr(r, recvListProof);
}

// This part has no alive flag, summary or address proof. The destination therefore waits until the
// confirmed part has set the account's flag before it applies this one.
Error UnconfirmedAccountMoveData::Write(types::Writer& w) const {
  if (Error err = BinaryWrites(w, addr)) return err;
  if (Error err = tsWriteTxs(w, txs)) return err;
  if (Error err = recvInfos.Write(w)) return err;
  if (Error err = types::BinaryWritePtrSlice(w, montList)) return err;
  if (Error err = types::BinaryWritePtrSlice(w, refTxList)) return err;
  return tsWriteRecords(w, timeoutProof);
}

// Each list is read with the least size of its own kind of entry, so a change to the written form
// of an entry may also call for a new minimum.
Error UnconfirmedAccountMoveData::Read(types::ByteReader& r) {
  if (Error err = BinaryReads(r, addr)) return err;
  if (Error err = tsReadTxs(r, txs)) return err;
  recvInfos = ledger::recvinfo::AccountRecvList{};
  if (Error err = recvInfos.Read(r)) return err;
  if (Error err = types::BinaryReadPtrSlice(r, montList, MoveTxProofInfoMinSize)) return err;
  if (Error err = types::BinaryReadPtrSlice(r, refTxList, MoveExpressRefMinSize)) return err;
  return tsReadRecords(r, timeoutProof, MoveTimeoutProofMinSize);
}

// ---- 304 to 307 ----

Error msgConfirmedAccountEnterShard::Marshal(types::Writer& w) const {
  // The header goes first, so a reader knows the round and the shards before it decodes the much
  // larger account data.
  if (Error err = tsWriteHeader(w, round, srcShard, destShard)) return err;
  return moveData.Write(w);
}
// The target shard is decoded but not judged here; the receiving handler compares destShard with
// its own shard.
Error msgConfirmedAccountEnterShard::Unmarshal(types::ByteReader& r) {
  if (Error err = tsReadHeader(r, round, srcShard, destShard)) return err;
  // Replacing the whole record drops any optional field left from an earlier use of the message
  // object.
  moveData = ConfirmedAccountMoveData{};
  return moveData.Read(r);
}

Error msgUnconfirmedAccountEnterShard::Marshal(types::Writer& w) const {
  if (Error err = tsWriteHeader(w, round, srcShard, destShard)) return err;
  return moveData.Write(w);
}
Error msgUnconfirmedAccountEnterShard::Unmarshal(types::ByteReader& r) {
  if (Error err = tsReadHeader(r, round, srcShard, destShard)) return err;
  moveData = UnconfirmedAccountMoveData{};
  return moveData.Read(r);
}

// One header serves all accounts in the list, so the accounts of one message share the same round,
// source and destination.
Error msgConfirmedNodeEnterShard::Marshal(types::Writer& w) const {
  if (Error err = tsWriteHeader(w, round, srcShard, destShard)) return err;
  return tsWriteRecords(w, accounts);
}
Error msgConfirmedNodeEnterShard::Unmarshal(types::ByteReader& r) {
  if (Error err = tsReadHeader(r, round, srcShard, destShard)) return err;
  // The element type of accounts picks the Read method, and tsReadRecords resets each element
  // before it is filled.
  return tsReadRecords(r, accounts, MoveAccountMinSize);
}

Error msgUnconfirmedNodeEnterShard::Marshal(types::Writer& w) const {
  if (Error err = tsWriteHeader(w, round, srcShard, destShard)) return err;
  return tsWriteRecords(w, accounts);
}
Error msgUnconfirmedNodeEnterShard::Unmarshal(types::ByteReader& r) {
  if (Error err = tsReadHeader(r, round, srcShard, destShard)) return err;
  return tsReadRecords(r, accounts, MoveAccountMinSize);
}

// ---- 311 and 312 ----

Error msgNotifyUpdateRecvList::Marshal(types::Writer& w) const {
  // Here the address and the alive flag come before the header, unlike in 304 to 307. Unmarshal
  // follows the same order.
  if (Error err = BinaryWrites(w, addr)) return err;
  if (Error err = tsWriteAliveFlag(w, aliveflag)) return err;
  if (Error err = tsWriteHeader(w, round, srcShard, destShard)) return err;
  if (Error err = recvInfos.Write(w)) return err;
  return types::BinaryWriteOptionalPtr(w, recvListProof);
}
Error msgNotifyUpdateRecvList::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, addr)) return err;
  if (Error err = tsReadAliveFlag(r, aliveflag)) return err;
  if (Error err = tsReadHeader(r, round, srcShard, destShard)) return err;
  // The list is cleared first for the same reason as in the account records, since the proof check
  // hashes exactly what is held here.
  recvInfos = ledger::recvinfo::AccountRecvList{};
  if (Error err = recvInfos.Read(r)) return err;
  return types::BinaryReadOptionalPtr(r, recvListProof);
}

// Address first, then the header, but with no alive flag between them as in 311.
Error msgNotifyUpdateMontList::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, addr)) return err;
  if (Error err = tsWriteHeader(w, round, srcShard, destShard)) return err;
  return types::BinaryWritePtrSlice(w, montInfos);
}
Error msgNotifyUpdateMontList::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, addr)) return err;
  if (Error err = tsReadHeader(r, round, srcShard, destShard)) return err;
  return types::BinaryReadPtrSlice(r, montInfos, MoveAccountMinSize);
}

// The reply is sent only after the whole list was taken, so its arrival tells the sender as much
// as the flag does.
Error msgReplyUpdateMontList::Marshal(types::Writer& w) const { return BinaryWrites(w, success); }
Error msgReplyUpdateMontList::Unmarshal(types::ByteReader& r) { return BinaryReads(r, success); }

// ---- checks shared by the arrivals ----

bool IsSettledAliveFlag(const ledger::account::AliveFlagEvent& af, types::ShardNum s, types::ShardNum total) {
  // A plain "on" is settled in any shard. The two splitting states count as settled only on their
  // own side of the split.
  if (af.On == ledger::account::AF_on) return true;
  // Shards count from 0, so with total 4 the last one is 3. AF_splitting0 is then settled for
  // shards 0 to 2, and AF_splitting1 for shard 3 alone.
  const bool last = s + 1 == total;
  return (af.On == ledger::account::AF_splitting0 && !last) || (af.On == ledger::account::AF_splitting1 && last);
}

// Ties an arriving list to the source shard's receive hash. With a proof, the proof must lead from
// the list to recvHash, and the two rounds are not used; without one, the list itself must hash to
// the blank digest.
Error CheckArrivingRecvList(const ledger::recvinfo::AccountRecvList& list,
                            const std::optional<ledger::recvinfo::AccountRecvListProof>& proof, const types::Digest& recvHash,
                            types::RoundNum confirmedRound, types::RoundNum sourceRound) {
  if (proof) {
    if (!proof->VerifyRecvList(list, recvHash)) return Error::Text("recv list proof failed");
    return {};
  }
  // Both rounds go into the hash, so the caller must take them from the source round state and not
  // from its own shard.
  if (ledger::recvinfo::CalculateAccountRecvListHash(list, confirmedRound, sourceRound) != types::BlankDigest)
    return Error::Text("recv info invalid");
  return {};
}

}  // namespace qc::node::localproc::transshard
