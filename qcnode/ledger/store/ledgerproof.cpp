/*
 * Checks Merkle proofs about an account's transactions and encodes the records that carry them.
 * Checking works in two stages: the address proof must fold from the address digest to the goal
 * hash, and the transaction proof must then fold to the chain hash found inside that address
 * proof. For lists, the link hashes are recomputed first and only the last one enters the
 * transaction proof. Write and Read of a record must name the same fields in the same order,
 * because the encoding carries no field names.
 */
#include "ledger/store/ledgerproof.h"

#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {

using types::BinaryReads;
using types::BinaryWrites;
using types::Digest;
using types::MerkleProof;

Error writeTxList(types::Writer& w, const TxList& txs) { return types::BinaryWriteSlice(w, txs, types::WriteTxFunc); }

Error readTxList(types::ByteReader& r, TxList& txs) {
  return types::BinaryReadSlice(r, txs, TxMinSize, types::ReadTxFunc);
}

namespace {
const Error& errNoTx() {
  static const Error e = Error::Text("no tx");
  return e;
}

// The link hash of the last of the first `count` transactions, checking that
// each one's PrevLink is the link hash of the one before.
Result<Digest> chainLinkHashes(const TxList& txs, size_t count) {
  // After this check the loop runs at least once, so the returned digest is always a computed one
  // and not the zero start value.
  if (count == 0 || count > txs.size()) return errNoTx();
  Digest running{};
  for (size_t i = 0; i < count; ++i) {
    if (!txs[i]) return errNoTx();
    // The first transaction's PrevLink is not compared, as a run may start in the middle of a
    // chain. For three transactions, the second is checked against the first and the third against
    // the second.
    if (i > 0 && txs[i]->PrevLink != running) return Error::Text("linkHash does not match");
    Result<Digest> h = types::CalculateLinkHash(txs[i].get());
    if (!h.ok()) return h.error();
    running = *h;
  }
  return running;
}

// Sibling 1 of an address proof: the account's chain hash; none when the
// proof is too short to hold it.
const Digest* chainHashOf(const MerkleProof& addrProof) {
  // Index 1 exists only with two or more siblings. Callers must test for null before using the
  // hash, since a proof of one step can still fold correctly to its goal.
  if (addrProof.GetCount() < 2) return nullptr;
  return addrProof.GetSiblingAt(1).second;
}
}  // namespace

// The two results differ in meaning: the error reports a bad list or count, while a proof that
// folds to some other hash gives false with no error. Callers must therefore look at the flag as
// well.
std::pair<bool, Error> verifyTxProof(const TxList& txs, int count, const MerkleProof& proof, const Digest& checkHash) {
  // Negative counts have to stop here, because the cast to size_t would turn -1 into a huge
  // number.
  if (count <= 0) return {false, errNoTx()};
  Result<Digest> last = chainLinkHashes(txs, static_cast<size_t>(count));
  if (!last.ok()) return {false, last.error()};
  return {proof.VerifyProof(*last, checkHash, false), Error()};
}

// ---------------------------------------------------------------------------

Error TxListWithProof::Write(types::Writer& w) const {
  if (Error e = BinaryWrites(w, Addr, Proof, CheckRoundP1)) return e;
  return writeTxList(w, Txs);
}

Error TxListWithProof::Read(types::ByteReader& r) {
  if (Error e = BinaryReads(r, Addr, Proof, CheckRoundP1)) return e;
  return readTxList(r, Txs);
}

Error LatestStoredDataProof::Write(types::Writer& w) const {
  if (Error e =
          BinaryWrites(w, Addr, CheckRoundP1, TxProof, LatestProof, LatestTxsProof, SummaryDataHash, SummaryTxLink))
    return e;
  // A null Tx is an error here, raised after the leading fields have gone to the writer, so a
  // caller must discard the output of a failed write.
  if (Error e = types::WriteTx(Tx.get(), w)) return e;
  return writeTxList(w, LatestTxs);
}

Error LatestStoredDataProof::Read(types::ByteReader& r) {
  if (Error e =
          BinaryReads(r, Addr, CheckRoundP1, TxProof, LatestProof, LatestTxsProof, SummaryDataHash, SummaryTxLink))
    return e;
  if (Error e = types::ReadTxFunc(r, Tx)) return e;
  return readTxList(r, LatestTxs);
}

// In contrast to verifyTxProof, each failure carries an error text. CheckRound takes no part; the
// caller chooses the goalHash that belongs to the round.
std::pair<bool, Error> TxListWithShardProof::Verify(const Digest& goalHash) const {
  Result<Digest> last = chainLinkHashes(Txs, Txs.size());
  if (!last.ok()) return {false, last.error()};
  // This must hold before sibling 1 is used: only a successful fold ties that sibling to goalHash.
  // Otherwise the record could supply any chain hash that suits its own transactions.
  if (!AddrProof.VerifyProof(Addr.GetDigest(), goalHash, false))
    return {false, Error::Text("failed to verify addr proof")};
  const Digest* chain = chainHashOf(AddrProof);
  if (!chain || !TxsProof.VerifyProof(*last, *chain, false)) return {false, Error::Text("failed to verify tx proof")};
  return {true, Error()};
}

Error TxListWithShardProof::Write(types::Writer& w) const {
  if (Error e = BinaryWrites(w, Addr, AddrProof, TxsProof, CheckRound)) return e;
  return writeTxList(w, Txs);
}

Error TxListWithShardProof::Read(types::ByteReader& r) {
  if (Error e = BinaryReads(r, Addr, AddrProof, TxsProof, CheckRound)) return e;
  return readTxList(r, Txs);
}

// ---------------------------------------------------------------------------

std::shared_ptr<AddrTxCombinedProof> AddrTxCombinedProof::Clone(const AddrTxCombinedProof* p) {
  // Null is passed through, so an optional proof can be cloned without a test by the caller.
  if (!p) return nullptr;
  auto c = std::make_shared<AddrTxCombinedProof>();
  c->Shard = p->Shard;
  c->Round = p->Round;
  c->Addr = p->Addr.Clone();
  c->Tx = p->Tx.Clone();
  return c;
}

Error AddrTxCombinedProof::Verify(const Digest& addrHash, const Digest& txHash, const Digest& goalHash) const {
  if (!Addr.VerifyProof(addrHash, goalHash, false)) return Error::Text("addr proof verification failed");
  const Digest* chain = chainHashOf(Addr);
  if (!chain || !Tx.VerifyProof(txHash, *chain, false)) return Error::Text("tx proof verification failed");
  return {};
}

// Both folds run first, which shows that the described transaction is in the chain; the heights
// are judged afterwards. With negative.Height 2, a query for height 2 passes, a query for 1 is
// refused, and a query for 5 passes only if that transaction is the chain's head.
Error AddrTxCombinedProof::VerifyNegative(const Digest& addrHash, const Digest& goalHash, types::TxHeight height,
                                          const types::TxHashElements& negative) const {
  if (!Addr.VerifyProof(addrHash, goalHash, false)) return Error::Text("addr proof verification failed (negative)");
  const Digest h = types::CombineTxHashElements(negative);
  const Digest* chain = chainHashOf(Addr);
  if (!chain || !Tx.VerifyProof(h, *chain, false)) return Error::Text("tx proof verification failed (negative)");
  if (negative.Height > height) return Error::Text("invalid negative proof (height)");
  // Equality with the chain hash means that nothing follows the described transaction, so the
  // chain ends below the queried height. A hash that merely folds up to the chain hash would leave
  // later transactions possible.
  if (negative.Height < height && h != *chain) return Error::Text("invalid negative proof (height,tx)");
  return {};
}

Error AddrTxCombinedProof::Write(types::Writer& w) const { return BinaryWrites(w, Shard, Round, Addr, Tx); }

Error AddrTxCombinedProof::Read(types::ByteReader& r) { return BinaryReads(r, Shard, Round, Addr, Tx); }

Error ShardTxProofWithNegativeInfo::VerifyNegative(const Digest& addrHash, const Digest& goalHash,
                                                   types::TxHeight height) const {
  // Tested before the dereference below; a positive proof has no info to point to.
  if (!NegativeInfo) return Error::Text("invalid negative proof");
  return Proof.VerifyNegative(addrHash, goalHash, height, *NegativeInfo);
}

Error ShardTxProofWithNegativeInfo::Write(types::Writer& w) const {
  if (Error e = Proof.Write(w)) return e;
  // The optional part comes last and is preceded by a presence byte, so the reader knows whether
  // more follows.
  return types::BinaryWriteOptionalPtr(w, NegativeInfo);
}

Error ShardTxProofWithNegativeInfo::Read(types::ByteReader& r) {
  if (Error e = Proof.Read(r)) return e;
  return types::BinaryReadOptionalPtr(r, NegativeInfo);
}

}  // namespace qc::ledger::store
