/*
 * Turns the messages exchanged between and within shards into bytes and back, and checks the
 * source chain of an express transfer. Each Unmarshal reads the fields in the order in which the
 * matching Marshal writes them, so a change on one side has to be made on the other. Shared
 * helpers handle the transactions inside messages and refuse a null where one is required. Reading
 * stops at the first error, which can leave a message half filled.
 */
#include "node/txprocess/shardtx/shardtxmsg.h"

#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"

namespace qc::node::txprocess::shardtx {

using types::BinaryReads;
using types::BinaryWrites;
using types::ByteReader;
using types::Writer;

namespace {

// A null transaction without an error is turned into an error, so tx is set after a success; on
// failure it keeps its old value.
Error stmReadTx(ByteReader& r, types::TxPtr& tx) {
  auto [t, err] = types::ReadTx(r);
  if (err) return err;
  if (!t) return Error::Text("invalid tx");
  tx = std::move(t);
  return {};
}

Error stmWriteTx(Writer& w, const types::TxPtr& tx) {
  if (!tx) return Error::Text("no tx data");
  return types::WriteTx(tx, w);
}

// An optional trailing value: a presence byte, the value when present; no
// bytes left at all reads as absent.
template <class P>
Error stmReadTrailingPtr(ByteReader& r, P& v) {
  if (r.Len() == 0) {
    v.reset();
    return {};
  }
  return types::BinaryReadOptionalPtr(r, v);
}

// Clears tx first, so a reused message cannot keep an older one. Both an empty rest and a false
// presence byte read as absent.
Error stmReadOptTx(ByteReader& r, types::TxPtr& tx) {
  tx.reset();
  if (r.Len() == 0) return {};
  bool present = false;
  if (Error err = BinaryReads(r, present)) return err;
  if (!present) return {};
  return stmReadTx(r, tx);
}

Error stmWriteOptTx(Writer& w, const types::TxPtr& tx) {
  if (Error err = BinaryWrites(w, tx != nullptr)) return err;
  return tx ? types::WriteTx(tx, w) : Error{};
}

bool stmIsBlank(const types::Digest& d) {
  for (uint8_t b : d)
    if (b) return false;
  return true;
}

}  // namespace

Error WriteAddrTxPairs(Writer& w, const std::vector<types::AddrTxPair>& list) {
  if (Error err = types::WriteCount7(w, list.size())) return err;
  for (const auto& p : list) {
    if (!p.Tx) return Error::Text("no tx data");
    if (Error err = p.Write(w)) return err;
  }
  return {};
}

Error ReadAddrTxPairs(ByteReader& r, std::vector<types::AddrTxPair>& list) {
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  list.clear();
  if (count == 0) return {};
  // The count comes from the wire, so it is checked against the smallest size of a pair before
  // resize allocates anything.
  if (Error err = types::CheckListCount(r, count, AddrTxPairMinSize)) return err;
  list.resize(count);
  for (auto& p : list) {
    if (Error err = p.Read(r)) return err;
    if (!p.Tx) return Error::Text("invalid tx");
  }
  return {};
}

Error MsgNotifyTxToShard::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner, TxShard)) return err;
  if (Error err = stmWriteTx(w, Tx)) return err;
  return Refs.Write(w);
}

Error MsgNotifyTxToShard::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner, TxShard)) return err;
  if (Error err = stmReadTx(r, Tx)) return err;
  return Refs.Read(r);
}

Error MsgNotifyTxTimeoutToShard::Marshal(Writer& w) const {
  if (!TimeoutProof) return Error::Text("no timeout proof");
  if (Error err = BinaryWrites(w, TxOwner)) return err;
  return TimeoutProof->Marshal(w);
}

Error MsgNotifyTxTimeoutToShard::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner)) return err;
  // Decoded into a new object, which replaces TimeoutProof only when the whole read has succeeded.
  auto p = std::make_shared<ledger::recvinfo::TxTimeoutProof>();
  if (Error err = p->Unmarshal(r)) return err;
  TimeoutProof = std::move(p);
  return {};
}

Error MsgNotifyConflictToShard::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner)) return err;
  if (Error err = stmWriteTx(w, Tx)) return err;
  // Both trailing values are left out when neither is set. If only Proof is set, OtherTx still
  // writes a false presence byte, so the reader finds Proof in its place.
  if (!OtherTx && !Proof) return {};
  if (Error err = stmWriteOptTx(w, OtherTx)) return err;
  return types::BinaryWriteOptionalPtr(w, Proof);
}

// An input that ends after Tx gives both optional values as absent. That test looks at the bytes
// left in the reader, so nothing else may follow this message there.
Error MsgNotifyConflictToShard::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner)) return err;
  if (Error err = stmReadTx(r, Tx)) return err;
  if (Error err = stmReadOptTx(r, OtherTx)) return err;
  if (Error err = stmReadTrailingPtr(r, Proof)) return err;
  return {};
}

Error MsgRequestShardTxProof::Marshal(Writer& w) const { return BinaryWrites(w, Key, Round, TxLink); }

Error MsgRequestShardTxProof::Unmarshal(ByteReader& r) { return BinaryReads(r, Key, Round, TxLink); }

Error MsgNotifyLeadTxProof::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, DestShard, TxOwner)) return err;
  if (Error err = Proof.Write(w)) return err;
  return stmWriteTx(w, Tx);
}

Error MsgNotifyLeadTxProof::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, DestShard, TxOwner)) return err;
  if (Error err = Proof.Read(r)) return err;
  return stmReadTx(r, Tx);
}

Error MsgNotifyTxWithProofToShard::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner)) return err;
  if (Error err = Proof.Write(w)) return err;
  if (Error err = stmWriteTx(w, Tx)) return err;
  return Refs.Write(w);
}

Error MsgNotifyTxWithProofToShard::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner)) return err;
  if (Error err = Proof.Read(r)) return err;
  if (Error err = stmReadTx(r, Tx)) return err;
  return Refs.Read(r);
}

Error MsgNotifyTxConfirmed::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, Owner, Height, Hash)) return err;
  return WriteAddrTxPairs(w, Sources);
}

Error MsgNotifyTxConfirmed::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, Owner, Height, Hash)) return err;
  return ReadAddrTxPairs(r, Sources);
}

Error MsgNotifyTxCanceledToShard::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner)) return err;
  if (Error err = Proof.Write(w)) return err;
  return stmWriteTx(w, Tx);
}

Error MsgNotifyTxCanceledToShard::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner)) return err;
  if (Error err = Proof.Read(r)) return err;
  return stmReadTx(r, Tx);
}

Error MsgPropagateShardTxProof::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, Shard, Addr, Height, TxLink)) return err;
  return Proof.Write(w);
}

Error MsgPropagateShardTxProof::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, Shard, Addr, Height, TxLink)) return err;
  return Proof.Read(r);
}

// ConflictingTx has no presence byte: Exist and Hash decide whether it follows, and Unmarshal
// repeats the same test, so the two conditions have to stay alike. With Exist false and one
// non-zero byte in Hash a transaction must follow, and a null one is an error.
Error MsgReplyVerifyShardTx::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, Sender, Hash, Exist)) return err;
  if (Error err = w.Write(Sign)) return err;
  if (!Exist && !stmIsBlank(Hash)) return stmWriteTx(w, ConflictingTx);
  return {};
}

Error MsgReplyVerifyShardTx::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, Sender, Hash, Exist)) return err;
  if (Error err = types::ReadFull(r, Sign)) return err;
  // Cleared because the branch below may not read one, and an older value would then stay.
  ConflictingTx.reset();
  if (!Exist && !stmIsBlank(Hash)) return stmReadTx(r, ConflictingTx);
  return {};
}

// Holds Sender, Hash and Exist in wire order; Sign and ConflictingTx are not part of it.
types::Bytes MsgReplyVerifyShardTx::Serialize() const {
  types::Buffer b(57);
  (void)BinaryWrites(b, Sender, Hash, Exist);
  return b.Take();
}

Error MsgNotifyVtxToReceiverShard::Marshal(Writer& w) const {
  if (!Vtx.Vtx) return Error::Text("no vtx");
  if (Error err = BinaryWrites(w, Receiver, Contract, VmId)) return err;
  if (Error err = Vtx.Write(w)) return err;
  if (Error err = BinaryWrites(w, ConfirmedRound, EqualToPreview)) return err;
  return types::BinaryWriteOptionalPtr(w, PreviewProof);
}

Error MsgNotifyVtxToReceiverShard::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, Receiver, Contract, VmId)) return err;
  if (Error err = Vtx.Read(r)) return err;
  // Keeps the rule that Marshal also enforces: a message without an inner Vtx is refused.
  if (!Vtx.Vtx) return Error::Text("no vtx");
  if (Error err = BinaryReads(r, ConfirmedRound, EqualToPreview)) return err;
  return types::BinaryReadOptionalPtr(r, PreviewProof);
}

Error MsgProposeContractTxList::Marshal(Writer& w) const {
  if (Error err = BinaryWrites(w, TxOwner, TxShard, Sender)) return err;
  if (Error err = w.Write(Sign)) return err;
  if (Error err = types::WriteCount7(w, Txs.size())) return err;
  for (const auto& e : Txs) {
    if (Error err = types::BinaryWriteOptionalPtr(w, e.JumpLinkProof)) return err;
    if (Error err = stmWriteTx(w, e.Tx)) return err;
  }
  return {};
}

Error MsgProposeContractTxList::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, TxOwner, TxShard, Sender)) return err;
  if (Error err = types::ReadFull(r, Sign)) return err;
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  Txs.clear();
  if (count == 0) return {};
  if (Error err = types::CheckListCount(r, count, ContractTxMinSize)) return err;
  Txs.resize(count);
  for (auto& e : Txs) {
    if (Error err = types::BinaryReadOptionalPtr(r, e.JumpLinkProof)) return err;
    if (Error err = stmReadTx(r, e.Tx)) return err;
  }
  return {};
}

// Differs from the wire form: it has no count, no Sign and no jump link proofs, and each
// transaction is represented by its sign key. The keys are appended in list order, so the order of
// Txs is part of the result.
Result<types::Bytes> MsgProposeContractTxList::Serialize() const {
  types::Buffer b;
  if (Error err = BinaryWrites(b, TxOwner, TxShard, Sender)) return err;
  for (const auto& e : Txs) {
    if (!e.Tx) return Error::Text("invalid tx");
    auto k = types::GetTxSignKey(*e.Tx);
    if (!k.ok()) return k.error();
    if (Error err = b.Write(*k)) return err;
  }
  return b.Take();
}

Error MsgReplyLeadVtx::Marshal(Writer& w) const {
  if (!Vtx) return Error::Text("no vtx");
  if (Error err = BinaryWrites(w, Receiver, Contract, VmId)) return err;
  if (Error err = Vtx->Write(w)) return err;
  return BinaryWrites(w, ConfirmedRound);
}

Error MsgReplyLeadVtx::Unmarshal(ByteReader& r) {
  if (Error err = BinaryReads(r, Receiver, Contract, VmId)) return err;
  auto v = std::make_shared<types::VmTxState>();
  if (Error err = v->Read(r)) return err;
  // Set before the round is read, so a failure there leaves the new Vtx next to the old
  // ConfirmedRound.
  Vtx = std::move(v);
  return BinaryReads(r, ConfirmedRound);
}

// ---- reference lists ----

namespace {

Result<types::ShortDigest> stmShortLink(const types::TxData& tx) {
  auto h = types::CalculateLinkHash(&tx);
  if (!h.ok()) return h.error();
  types::ShortDigest s{};
  std::copy_n(h->begin(), s.size(), s.begin());
  return s;
}

}  // namespace

// Walks the chain from an express transfer back to its origin. The first entry must be the source
// of tx, each express entry must name the next one as its source, and the last must be of another
// kind. For an express transfer of 40, a list of an express transfer of 60 and then a plain one
// that sent 100 passes on amounts, as 60 covers 40 and 100 covers 60. Other transaction types must
// come with an empty list.
Error RefListHolder::VerifyRefList(const types::TxData& tx) const {
  if (tx.Type != types::TX_TRANSFER_COIN_EXPRESS) {
    if (!RefList.empty()) return Error::Text("invalid tx ref list");
    return {};
  }
  if (RefList.empty()) return Error::Text("invalid ref list for express transfer");
  // Type alone does not settle the object's class, so the cast is checked before Source and Amount
  // are read.
  const auto* ex = dynamic_cast<const types::TxTransferCoinExpress*>(&tx);
  if (!ex) return Error::Text("invalid express transfer tx");
  const auto& first = RefList.front();
  if (!first.Tx) return Error::Text("invalid express transfer tx (ref height)");
  if (ex->Source.RefIndex != first.Tx->Height) return Error::Text("invalid express transfer tx (ref height)");
  if (ex->Source.RefAddr != first.Addr) return Error::Text("invalid express transfer tx (ref addr)");
  // Address and height only name a place in an account; the short link ties the reference to the
  // very transaction found there.
  auto l0 = stmShortLink(*first.Tx);
  if (!l0.ok() || *l0 != ex->Source.RefLink) return Error::Text("invalid express transfer tx (ref link)");
  if (types::GetSentAmountFromLeadTx(first.Tx.get()).Cmp(ex->Amount) < 0)
    return Error::Text("invalid express transfer tx (amount)");
  for (size_t i = 0; i < RefList.size(); ++i) {
    const auto& e = RefList[i];
    // The end of the chain is tested before any link to a next entry, so RefList[i + 1] below is
    // in range. A list of one entry gets only this test in the loop.
    if (i + 1 == RefList.size()) {
      if (!e.Tx || e.Tx->Type == types::TX_TRANSFER_COIN_EXPRESS)
        return Error::Text("invalid ref list (original source) for express transfer");
      break;
    }
    const auto* ei = e.Tx && e.Tx->Type == types::TX_TRANSFER_COIN_EXPRESS
                         ? dynamic_cast<const types::TxTransferCoinExpress*>(e.Tx.get())
                         : nullptr;
    if (!ei) return Error::Text("invalid ref tx for express transfer");
    const auto& next = RefList[i + 1];
    if (!next.Tx || ei->Source.RefIndex != next.Tx->Height) return Error::Text("invalid ref tx (ref height)");
    if (ei->Source.RefAddr != next.Addr) return Error::Text("invalid ref tx (ref addr)");
    auto ln = stmShortLink(*next.Tx);
    if (!ln.ok() || *ln != ei->Source.RefLink) return Error::Text("invalid ref tx (ref link)");
    if (types::GetSentAmountFromLeadTx(next.Tx.get()).Cmp(ei->Amount) < 0) return Error::Text("invalid ref tx (amount)");
  }
  return {};
}

}  // namespace qc::node::txprocess::shardtx
