// Written forms of the directory notices 300 and 301.
#include "node/localproc/dir/localprocnotice.h"

namespace qc::node::localproc::dir {

using types::BinaryReads;
using types::BinaryWrites;

namespace {

Error lnWriteAliveFlag(types::Writer& w, const ledger::account::AliveFlagEvent& e) {
  return BinaryWrites(w, e.Pos, e.On);
}
Error lnReadAliveFlag(types::ByteReader& r, ledger::account::AliveFlagEvent& e) { return BinaryReads(r, e.Pos, e.On); }

// Writes no mark of its own for a null transaction; the caller must have written that presence
// flag earlier, in the head of the notice. The proof carries its own presence byte and is written
// even when the transaction is absent.
Error lnWriteTxWithProof(types::Writer& w, const types::TxPtr& tx, const std::optional<types::MerkleProof>& proof) {
  if (tx)
    if (Error err = types::WriteTx(tx, w)) return err;
  return types::BinaryWriteOptionalPtr(w, proof);
}

// The flag `has` comes from the head of the notice. Both outputs belong to the caller's record, so
// tx is cleared first and a reused record cannot keep an old transaction.
Error lnReadTxWithProof(types::ByteReader& r, bool has, types::TxPtr& tx, std::optional<types::MerkleProof>& proof) {
  tx.reset();
  if (has) {
    auto [t, err] = types::ReadTx(r);
    if (err) return err;
    // A set flag promises a transaction, so a null result without an error is refused too; after a
    // successful read tx is non-null exactly when `has` was true.
    if (!t) return Error::Text("invalid tx in notice");
    tx = std::move(t);
  }
  return types::BinaryReadOptionalPtr(r, proof);
}

}  // namespace

Error msgNotifyAccountDirectory::Marshal(types::Writer& w) const {
  // The three transaction flags are derived from the pointers and sit together in the fixed head,
  // far ahead of the transactions they announce. Unmarshal has to keep them in locals until it
  // gets there.
  if (Error err = BinaryWrites(w, addr, shardType, txPkey != nullptr, txVpkey != nullptr, txRepr != nullptr,
                               checkShard, guestHash))
    return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, shardInfo)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, addrProof)) return err;
  if (Error err = types::BinaryWriteOptional(w, aliveFlag, lnWriteAliveFlag)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, summary)) return err;
  if (Error err = lnWriteTxWithProof(w, txPkey, pkProof)) return err;
  if (Error err = lnWriteTxWithProof(w, txVpkey, vpkProof)) return err;
  if (Error err = lnWriteTxWithProof(w, txRepr, reprProof)) return err;
  return types::BinaryWriteOptionalPtr(w, keyInfo);
}

Error msgNotifyAccountDirectory::Unmarshal(types::ByteReader& r) {
  bool hasPk = false, hasVpk = false, hasRepr = false;
  if (Error err = BinaryReads(r, addr, shardType, hasPk, hasVpk, hasRepr, checkShard, guestHash)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, shardInfo)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, addrProof)) return err;
  if (Error err = types::BinaryReadOptional(r, aliveFlag, lnReadAliveFlag)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, summary)) return err;
  // From here the order must stay pkey, vpkey, repr as in Marshal: nothing in the bytes names
  // which transaction follows, so a swap would put one into another's field.
  if (Error err = lnReadTxWithProof(r, hasPk, txPkey, pkProof)) return err;
  if (Error err = lnReadTxWithProof(r, hasVpk, txVpkey, vpkProof)) return err;
  if (Error err = lnReadTxWithProof(r, hasRepr, txRepr, reprProof)) return err;
  return types::BinaryReadOptionalPtr(r, keyInfo);
}

Error msgNotifyAccountDirectoryUpdate::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, addr, round, proofRound)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, shardInfo)) return err;
  if (Error err = types::BinaryWriteOptionalPtr(w, proof)) return err;
  // Unlike in notice 300, the key info is mandatory here and has no presence byte before it.
  return keyInfo.Write(w);
}

Error msgNotifyAccountDirectoryUpdate::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, addr, round, proofRound)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, shardInfo)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, proof)) return err;
  return keyInfo.Read(r);
}

types::Digest AccountLeafCheckValue(const ledger::account::AliveFlagEvent* aliveFlag, const types::Digest& guestHash,
                                    const ledger::account::SummaryInfo* summary, types::RoundNum keyRound) {
  // A missing flag hashes as the event {0, 0}, so an account without one still has a defined value
  // and null gives the same result as an explicit zero event.
  const types::Digest a =
      ledger::account::CalculateAliveFlagHash(aliveFlag ? *aliveFlag : ledger::account::AliveFlagEvent{0, 0});
  types::Digest m{};
  // Picks the summary hash valid at keyRound. With SetRound 50, keyRound 49 takes PrevHash, while
  // 50 and later take the hash of the current summary. Without a summary or its UserInfo, m stays
  // all zeros.
  if (summary && summary->UserInfo) m = keyRound < summary->SetRound ? summary->PrevHash : summary->CalculateHash();
  // The nesting is part of the value: alive flag and guest hash are combined first, then the
  // result with the summary hash. Another order or grouping gives a different digest, which would
  // no longer match the proofs.
  const types::Digest ag = types::GetSumDigest({a.Byte(), guestHash.Byte()});
  return types::GetSumDigest({ag.Byte(), m.Byte()});
}

types::Digest AddressLeaf(const types::Address& a) {
  // Zeroed first because the address fills only 24 of the 32 bytes; the last 8 must be zero for
  // equal addresses to give equal leaves.
  types::Digest d{};
  std::copy(a.begin(), a.end(), d.begin());
  return d;
}

}  // namespace qc::node::localproc::dir
