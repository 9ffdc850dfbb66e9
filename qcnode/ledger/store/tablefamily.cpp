/*
 * Builds the height-ordered keys of the transaction tables, writes batches and postpones
 * deletions. A delayed deletion is a mark in txsDelDelayed_: the record stays in the store, but a
 * read through dumpTxKey answers ErrAlreadyDeleted. DelTxDelayed later turns a bounded number of
 * marks into real deletes, and Close attempts all that remain. A write of a marked key must be
 * reported through onWritten, which cancels the mark. With the mode off, deletes go straight to
 * the store.
 */
#include "ledger/store/tablefamily.h"

#include <algorithm>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::store {

namespace {
// Most significant byte first, so the byte order of keys follows the numbers: 258 becomes 00 00 01
// 02 and sorts after 255, which is 00 00 00 ff.
void putBE32(Bytes& k, uint32_t v) {
  k.push_back(static_cast<uint8_t>(v >> 24));
  k.push_back(static_cast<uint8_t>(v >> 16));
  k.push_back(static_cast<uint8_t>(v >> 8));
  k.push_back(static_cast<uint8_t>(v));
}

// Shorter keys are padded with zeros and longer ones cut, which could turn two keys into one mark;
// callers therefore pass keys of TxKeySize.
DelKey toDelKey(ByteView key) {
  DelKey k{};
  std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
  return k;
}
}  // namespace

Bytes makeTxKeyKey(const Address& addr, TxHeight pos) {
  Bytes k(addr.begin(), addr.end());
  k.reserve(types::TxKeySize);
  putBE32(k, static_cast<uint32_t>(pos));
  return k;
}

Bytes makeTxKeyKey(const TxKey& key) { return makeTxKeyKey(key.Owner, key.Height); }

Bytes makeTxKeyNRoundKey(const Address& addr, TxHeight pos, RoundNum round) {
  // The transaction key is a prefix of this one, so a prefix scan finds the rounds of one height
  // together, lowest round first.
  Bytes k = makeTxKeyKey(addr, pos);
  putBE32(k, round);
  return k;
}

const Error& ErrAlreadyDeleted() { return util::cerrors::New(util::cerrors::E_AlreadyDeleted); }

std::pair<std::vector<Bytes>, Error> keysByPrefix(const BaseStorage& st, ByteView prefix) {
  std::pair<std::vector<Bytes>, Error> out;
  const auto& s = st.GetDataStorage();
  if (!s) return out;
  out.first.resize(static_cast<size_t>(s->GetKeyCountByPrefix(prefix)));
  out.second = s->GetKeysByPrefix(out.first, prefix);
  return out;
}

Error delByPrefix(BaseStorage& st, ByteView prefix) {
  auto [keys, err] = keysByPrefix(st, prefix);
  if (err) return err;
  for (const Bytes& k : keys)
    if (Error e = util::storage::Del(st, k)) return e;
  return {};
}

// ---------------------------------------------------------------------------

TableBatch::TableBatch(BaseStorage& st) {
  // Without a store, or when writes are not admitted, batch_ stays null and the other methods
  // succeed without doing anything.
  if (st.GetDataStorage() && st.admitWrite()) batch_ = st.GetDataStorage()->NewBatch();
}

Error TableBatch::PutRaw(ByteView key, ByteView value) {
  if (!batch_) return {};
  return batch_->Put(key, value);
}

void TableBatch::Delete(ByteView key) {
  if (batch_) (void)batch_->Delete(key);
}

Error TableBatch::Commit() {
  if (!batch_) return {};
  if (failed_) return failed_;
  return batch_->Write();
}

// ---------------------------------------------------------------------------

void DelayedDeletionTable::SetDelayedDeletion(bool on) {
  delayedDeletion_ = on;
  txsDelDelayed_.clear();
}

bool DelayedDeletionTable::isPending(ByteView key) const {
  if (!delayedDeletion_ || key.size() != types::TxKeySize) return false;
  return txsDelDelayed_.count(toDelKey(key)) != 0;
}

Error DelayedDeletionTable::delTxKey(ByteView key) {
  if (delayedDeletion_ && key.size() == types::TxKeySize) {
    txsDelDelayed_.insert(toDelKey(key));
    return {};
  }
  return util::storage::Del(*this, key);
}

void DelayedDeletionTable::delTxKeys(const std::vector<TxKey>& keys,
                                     const std::function<void(const TxKey&, const Error&)>& each) {
  if (!delayedDeletion_) {
    for (const TxKey& k : keys) {
      const Error err = util::storage::Del(*this, makeTxKeyKey(k));
      if (each) each(k, err);
    }
    return;
  }
  std::vector<DelKey> marks;
  marks.reserve(keys.size());
  for (const TxKey& k : keys) {
    const Bytes b = makeTxKeyKey(k);
    marks.push_back(toDelKey(b));
  }
  // Sorted by merging the ascending runs the keys come in (a prune gives
  // one run a list), pairs of neighbouring runs at a time.
  std::vector<size_t> runs{0};
  // For heights 1, 4, 9, 2, 3 of one owner the only drop is at index 3, so runs becomes 0, 3, 5
  // and one merge sorts them. An empty list gives 0, 0, and the merge loop does not run.
  for (size_t i = 1; i < marks.size(); ++i)
    if (marks[i] < marks[i - 1]) runs.push_back(i);
  runs.push_back(marks.size());
  while (runs.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      // An odd run at the end merges with an empty range and is carried over: 0, 2, 4, 6 becomes
      // 0, 4, 6 and then 0, 6.
      const size_t mid = runs[r + 1], end = r + 2 < runs.size() ? runs[r + 2] : runs[r + 1];
      std::inplace_merge(marks.begin() + static_cast<std::ptrdiff_t>(runs[r]), marks.begin() + static_cast<std::ptrdiff_t>(mid),
                         marks.begin() + static_cast<std::ptrdiff_t>(end));
      merged.push_back(end);
    }
    if (merged.back() != marks.size()) merged.push_back(marks.size());
    runs = std::move(merged);
  }
  // In ascending order each mark goes right before the hint, the place
  // after the one before, unless marks already held lie between the two.
  auto hint = txsDelDelayed_.begin();
  for (const DelKey& m : marks) hint = std::next(txsDelDelayed_.insert(hint, m));
  if (each)
    for (const TxKey& k : keys) each(k, Error{});
}

// Without this, carryOut would later delete the newly written record because of the old mark.
void DelayedDeletionTable::onWritten(ByteView key) {
  if (delayedDeletion_ && key.size() == types::TxKeySize) txsDelDelayed_.erase(toDelKey(key));
}

Result<Bytes> DelayedDeletionTable::dumpTxKey(ByteView key) const {
  if (isPending(key)) return ErrAlreadyDeleted();
  return util::storage::ReadRaw(*this, key);
}

Error DelayedDeletionTable::getTxKeys(std::vector<TxKey>& keys) const {
  return util::storage::GetCustomKeys(*this, keys, [this](ByteReader& r, TxKey& k) -> Error {
    if (r.Len() == static_cast<int64_t>(types::TxKeySize) && delayedDeletion_) {
      DelKey dk{};
      ByteView v = r.Next(static_cast<int64_t>(dk.size()));
      std::copy(v.begin(), v.end(), dk.begin());
      if (txsDelDelayed_.count(dk)) return ErrAlreadyDeleted();
      // The bytes were already taken from r, so the key is parsed again from the copy.
      types::BytesReader again(ByteView(dk.data(), dk.size()));
      return k.Read(again);
    }
    return k.Read(r);
  });
}

void DelayedDeletionTable::carryOut(size_t limit) {
  if (txsDelDelayed_.empty()) return;
  TableBatch batch(*this);
  std::vector<DelKey> taken;
  for (auto it = txsDelDelayed_.begin(); it != txsDelDelayed_.end() && taken.size() < limit; ++it) taken.push_back(*it);
  for (const DelKey& k : taken) batch.Delete(ByteView(k.data(), k.size()));
  if (Error err = batch.Commit()) {
    util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                       "delayed deletion failed, path:%v, keys:%v, err:%v\n", Dbpath(), taken.size(), err);
    return;
  }
  // Marks go only after the commit reported no error; on a failure they stay, so reads still treat
  // the keys as deleted and a later call tries again.
  for (const DelKey& k : taken) txsDelDelayed_.erase(k);
}

void DelayedDeletionTable::DelTxDelayed() { carryOut(static_cast<size_t>(delBound_)); }

void DelayedDeletionTable::DrainDelayedDeletions() { carryOut(txsDelDelayed_.size()); }

void DelayedDeletionTable::Close() {
  // Must come first, as the deletes need the store open.
  DrainDelayedDeletions();
  BaseStorage::Close();
}

}  // namespace qc::ledger::store
