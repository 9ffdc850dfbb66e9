// The form every ledger table follows.
//
// A table is one key-value store (util/storage's BaseStorage, embedded) that
// knows its key layout and the stored form of its records. Every typed write
// and delete is gated: without a store, or while the table is not writable,
// it does nothing, builds no value and succeeds (and BaseStorage counts the
// drop). Reads, dumps and key listings work on any open table; a missing key
// reads as error 10 "not found in db", a table without a store as "Storage is
// nil", a record that does not decode as the decoder's error and no record.
//
// Key forms (numbers big-endian unless said otherwise): the 24 address bytes;
// the 20 key-address bytes; a prefix byte and the address (25); the tx key,
// owner and height (28); the tx-and-round key, owner, height and round (32);
// the round key, a 32-bit number little-endian (4); codec keys, fields in
// binary-codec order; text keys, the bytes of a name.
//
// Records whose types belong to the ledger's holders (accounts, round states,
// receive entries ...) are taken as template arguments of the typed
// operations: anything with the codec's Write(Writer&) and Read(ByteReader&).
//
// Delayed deletion (the transaction, receive-info and monitor tables): a
// delete only marks the 28-byte key, reads of a marked key fail with error 2
// "already deleted", a write of a marked key keeps the record, and the marks
// are carried out in bounded runs by DelTxDelayed, each run one batch of the
// store. Marks live in memory; Close carries out every mark that is left (one
// batch) before the store is closed, so deleted entries never come back at the
// next start or after a ledger swap.
//
// No locks: a table is used by the node's processing thread only.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/store/storagekeys.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "util/storage/storage.h"

namespace qc::ledger::store {

using types::Address;
using types::ByteReader;
using types::Bytes;
using types::ByteView;
using types::KeyAddress;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxKey;
using types::TxKeyNRound;
using types::Writer;
using util::storage::BaseStorage;

// A record with the codec's own writer and reader.
template <class R>
concept StoredRecord = std::default_initializable<R> && requires(const R& c, R& v, Writer& w, ByteReader& r) {
  { c.Write(w) } -> std::same_as<Error>;
  { v.Read(r) } -> std::same_as<Error>;
};

// ---------------------------------------------------------------------------
// Keys.

inline Bytes makeAddrKey(const Address& addr) { return Bytes(addr.begin(), addr.end()); }
inline Bytes makeKeyAddrKey(const KeyAddress& kaddr) { return Bytes(kaddr.begin(), kaddr.end()); }
// Owner address, height (signed 32-bit): 28 bytes.
Bytes makeTxKeyKey(const Address& addr, TxHeight pos);
Bytes makeTxKeyKey(const TxKey& key);
// Owner address, height, round: 32 bytes.
Bytes makeTxKeyNRoundKey(const Address& addr, TxHeight pos, RoundNum round);
using util::storage::MakeInt32Key;

// ---------------------------------------------------------------------------
// Records under keys.

// Gated write of the record's written form.
template <StoredRecord R>
Error writeRecord(BaseStorage& st, ByteView key, const R& rec) {
  return util::storage::Write_b(st, key, [&rec](Writer& w) { return rec.Write(w); });
}

// A fresh record decoded from the value under key; no record on any error.
template <StoredRecord R>
Result<R> readRecord(const BaseStorage& st, ByteView key) {
  auto [rec, err] = util::storage::Read_b<R>(st, key, [](ByteReader& r) {
    R v{};
    Error e = v.Read(r);
    return std::pair<R, Error>(std::move(v), e);
  });
  if (err) return err;
  return std::move(rec);
}

// Decodes a record from bytes (a fresh record; no record on error).
template <StoredRecord R>
Result<R> decodeRecord(ByteView value) {
  types::BytesReader r(value);
  R v{};
  if (Error e = v.Read(r)) return e;
  return v;
}

// The written form of a record.
template <class F>
Result<Bytes> encodeWith(F&& write) {
  types::Buffer buf;
  types::Writer& w = buf;
  if (Error e = write(w)) return e;
  return buf.Take();
}

// The raw bytes under key (Dump).
inline Result<Bytes> dumpKey(const BaseStorage& st, ByteView key) { return util::storage::ReadRaw(st, key); }

// Deletes every key of the table that begins with prefix, through the gated
// delete; the first failed delete ends the walk and is returned.
Error delByPrefix(BaseStorage& st, ByteView prefix);
// The keys of the table that begin with prefix, in key order (none without a
// store).
std::pair<std::vector<Bytes>, Error> keysByPrefix(const BaseStorage& st, ByteView prefix);

// ---------------------------------------------------------------------------
// A batch of one table: several writes and deletes that reach the store as
// one write, so that a crash leaves all of them or none.
//
// Gated like a single write: without a store or while the table is not
// writable, the batch is inactive (one drop is counted), Put runs no writer
// and Commit succeeds without effect.
class TableBatch {
 public:
  explicit TableBatch(BaseStorage& st);
  bool Active() const { return batch_ != nullptr; }
  // Runs the writer into a buffer and queues the bytes under key; a writer
  // failure is returned and poisons the batch (Commit then writes nothing).
  template <class F>
  Error Put(ByteView key, F&& write) {
    if (!batch_) return {};
    types::Buffer buf;
    types::Writer& w = buf;
    if (Error e = write(w)) {
      failed_ = e;
      return e;
    }
    return batch_->Put(key, buf.View());
  }
  Error PutRaw(ByteView key, ByteView value);
  void Delete(ByteView key);
  // Applies the queued operations in one store write.
  Error Commit();

 private:
  std::unique_ptr<util::storage::IBatch> batch_;
  Error failed_;
};

// ---------------------------------------------------------------------------
// Tables with delayed deletion.

using DelKey = std::array<uint8_t, types::TxKeySize>;

class DelayedDeletionTable : public BaseStorage {
 public:
  // `delBound` is the number of marked deletions one DelTxDelayed carries out.
  explicit DelayedDeletionTable(int delBound) : delBound_(delBound) {}

  // Turns delayed deletion on or off; either way the pending set starts empty.
  void SetDelayedDeletion(bool on);
  bool IsDelayedDeletion() const { return delayedDeletion_; }
  size_t PendingDeletionCount() const { return txsDelDelayed_.size(); }
  // The marks themselves, and putting back marks taken before a step of the
  // set's journal that was dropped (the marks live in memory only).
  const std::set<DelKey>& PendingDeletions() const { return txsDelDelayed_; }
  void RestorePendingDeletions(std::set<DelKey> marks) { txsDelDelayed_ = std::move(marks); }
  int DelBound() const { return delBound_; }

  // Carries out at most DelBound() marked deletions, in one batch. Without a
  // store or while not writable the marks are dropped (the records stay, as
  // every delete of such a table does). A failed batch keeps its marks for
  // the next call.
  void DelTxDelayed();
  // Carries out every mark left, in one batch (as DelTxDelayed, unbounded).
  void DrainDelayedDeletions();
  // Drains the marks, then closes the store.
  void Close();

 protected:
  bool isPending(ByteView key) const;
  // Del of a tx key: a mark with delayed deletion, else the gated delete.
  Error delTxKey(ByteView key);
  // Del of each tx key, `each` told each one's outcome. With delayed
  // deletion the keys are sorted and marked in one run, each mark placed
  // next to the one before (a few tens of ns a key where delTxKey's search
  // of the marks costs some hundreds); without it each is deleted as
  // delTxKey does.
  void delTxKeys(const std::vector<TxKey>& keys, const std::function<void(const TxKey&, const Error&)>& each);
  // After a successful write of a tx key: the mark is dropped.
  void onWritten(ByteView key);
  // The tx keys of all stored records that are not marked.
  Error getTxKeys(std::vector<TxKey>& keys) const;
  // The raw record; "already deleted" for a marked key.
  Result<Bytes> dumpTxKey(ByteView key) const;
  // Gated write of a record under a tx key; the mark is dropped on success.
  template <class F>
  Error writeTxKey(ByteView key, F&& write) {
    Error err = util::storage::Write_b(*this, key, std::forward<F>(write));
    if (!err) onWritten(key);
    return err;
  }

 private:
  void carryOut(size_t limit);

  int delBound_;
  bool delayedDeletion_ = false;
  std::set<DelKey> txsDelDelayed_;
};

// "already deleted" (error 2).
const Error& ErrAlreadyDeleted();

}  // namespace qc::ledger::store
