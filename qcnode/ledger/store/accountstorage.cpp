/*
 * Turns owner addresses and heights into table keys and moves transactions and height indexes
 * between the store and their in-memory form. Transactions use the key calls that honour deletion
 * marks, while index records go directly under the bare address.
 */
#include "ledger/store/accountstorage.h"

namespace qc::ledger::store {

Error AccountStorage::Del(const Address& addr) {
  if (Error e = util::storage::Del(*this, makeAddrKey(addr))) return e;
  return DelSummary(addr);
}

Error TxStorage::Write(const Address& addr, TxHeight pos, const types::TxData& tx) {
  return writeTxKey(makeTxKeyKey(addr, pos), [&tx](Writer& w) { return types::WriteTx(&tx, w); });
}

Result<types::TxPtr> TxStorage::Read(const Address& addr, TxHeight pos) const {
  const Bytes key = makeTxKeyKey(addr, pos);
  // A marked transaction can still have its bytes in the store, so the mark is checked before
  // reading.
  if (isPending(key)) return ErrAlreadyDeleted();
  auto [tx, err] = util::storage::Read_b<types::TxPtr>(*this, key, [](ByteReader& r) { return types::ReadTx(r); });
  if (err) return err;
  return std::move(tx);
}

Error TxStorage::WriteTxIndex(const Address& addr, const util::chunklist::HeightChunks& index) {
  return util::storage::Write_b(*this, makeAddrKey(addr), [&index](Writer& w) { return index.Write(w); });
}

Error TxStorage::ReadTxIndex(const Address& addr, util::chunklist::HeightChunks& index) const {
  auto [read, err] = util::storage::Read_b<util::chunklist::HeightChunks>(*this, makeAddrKey(addr), [](ByteReader& r) {
    util::chunklist::HeightChunks v;
    Error e = v.Read(r);
    return std::pair<util::chunklist::HeightChunks, Error>(std::move(v), e);
  });
  if (err) return err;
  // Assigned only after a full decode, so a failed read cannot leave a half-filled index.
  index = std::move(read);
  return {};
}

}  // namespace qc::ledger::store
