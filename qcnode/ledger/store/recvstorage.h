// The shard's round states and the receive lists of two-phase transfers: the
// round-state table ("rs"), the receive-info tables ("txr" for the receive
// list, "tmo" for the timeout list; delayed deletion) and the incentive table
// ("inc").
//
// "rs": round key (round, 4 bytes little-endian) -> the round state's written
// form. "txr"/"tmo": the tx key of the entry's lead (GetKey of the entry: the
// sender and the lead's height, or for a VM lead the referenced account and
// height) -> the written record the holder passes (the receive-info holder
// writes the receiver's address, then the entry). "inc": the receiving
// account's address -> a Count7 count and that many incentive entries.
//
// The records are the round-state chain's and the receive-info holder's: a
// round state is any StoredRecord; a receive entry also has `TxKey GetKey()`;
// an incentive entry also has `RoundNum EarnedRound`.
#pragma once

#include <vector>

#include "ledger/store/tablefamily.h"

namespace qc::ledger::store {

class RoundStateStorage : public BaseStorage {
 public:
  template <StoredRecord R>
  Error Write(RoundNum round, const R& roundState) {
    return writeRecord(*this, MakeInt32Key(round), roundState);
  }
  // No round state on a decode error.
  template <StoredRecord R>
  Result<R> Read(RoundNum round) const {
    return readRecord<R>(*this, MakeInt32Key(round));
  }
  Result<Bytes> Dump(RoundNum round) const { return dumpKey(*this, MakeInt32Key(round)); }
  Error Del(RoundNum round) { return util::storage::Del(*this, MakeInt32Key(round)); }
  // Every 4-byte key, in store order (not round order).
  Error GetKeys(std::vector<RoundNum>& keys) const { return util::storage::GetInt32Keys(*this, keys); }
};

template <class I>
concept StoredRecvInfo = StoredRecord<I> && requires(const I& i) {
  { i.GetKey() } -> std::convertible_to<TxKey>;
};

class TxRecvInfoStorage : public DelayedDeletionTable {
 public:
  static constexpr int DelBound = 2501;
  TxRecvInfoStorage() : DelayedDeletionTable(DelBound) {}

  template <StoredRecvInfo I>
  Error Write(const I& info) {
    const TxKey key = info.GetKey();
    return writeTxKey(makeTxKeyKey(key), [&info](Writer& w) { return info.Write(w); });
  }
  // "already deleted" for a marked key.
  template <StoredRecord I>
  Result<I> Read(const Address& addr, TxHeight pos) const {
    const Bytes key = makeTxKeyKey(addr, pos);
    if (isPending(key)) return ErrAlreadyDeleted();
    return readRecord<I>(*this, key);
  }
  Result<Bytes> Dump(const Address& addr, TxHeight pos) const { return dumpTxKey(makeTxKeyKey(addr, pos)); }
  Error Del(const Address& addr, TxHeight pos) { return delTxKey(makeTxKeyKey(addr, pos)); }
  // Del of each key (a prune's rows), `each` told each outcome.
  void DelEach(const std::vector<TxKey>& keys, const std::function<void(const TxKey&, const Error&)>& each) {
    delTxKeys(keys, each);
  }
  Error GetKeys(std::vector<TxKey>& keys) const { return getTxKeys(keys); }
  // Del of every listed entry (with delayed deletion: marks only).
  void Clear();
};

template <class I>
concept StoredIncentiveInfo = StoredRecord<I> && requires(const I& i) {
  { i.EarnedRound } -> std::convertible_to<RoundNum>;
};

// A lower bound on any stored incentive entry (four numbers and two flag
// bytes); the entry type reads its own fields.
inline constexpr uint64_t IncentiveRowMinSize = 18;

class IncentiveStorage : public BaseStorage {
 public:
  template <StoredRecord I>
  Error Write(const Address& addr, const std::vector<I>& infos) {
    return util::storage::Write_b(*this, makeAddrKey(addr), [&infos](Writer& w) { return writeList(w, infos); });
  }
  // The first entry that fails to decode fails the read.
  template <StoredRecord I>
  Result<std::vector<I>> Read(const Address& addr) const {
    auto [list, err] = util::storage::Read_b<std::vector<I>>(*this, makeAddrKey(addr), [](ByteReader& r) {
      std::vector<I> v;
      Error e = types::BinaryReadSlice(r, v, IncentiveRowMinSize, types::IReadFn);
      return std::pair<std::vector<I>, Error>(std::move(v), e);
    });
    if (err) return err;
    return std::move(list);
  }
  Result<Bytes> Dump(const Address& addr) const { return dumpKey(*this, makeAddrKey(addr)); }
  Error Del(const Address& addr) { return util::storage::Del(*this, makeAddrKey(addr)); }
  // Removes the entry earned in earnRound; "not found in incentiveStore"
  // when the list has none (a one-entry list included).
  template <StoredIncentiveInfo I>
  Error DelRound(const Address& addr, RoundNum earnRound);
  Error GetKeys(std::vector<Address>& keys) const { return GetAddrKeys(*this, keys); }
  // Deletes every 24-byte key.
  void Clear();

 private:
  template <class I>
  static Error writeList(Writer& w, const std::vector<I>& infos) {
    return types::BinaryWriteSlice(w, infos, types::IWriteFn);
  }
};

const Error& ErrNotFoundInIncentiveStore();

template <StoredIncentiveInfo I>
Error IncentiveStorage::DelRound(const Address& addr, RoundNum earnRound) {
  if (!GetDataStorage() || !IsWritable()) return {};
  Result<std::vector<I>> list = Read<I>(addr);
  if (!list.ok()) return list.error();
  std::vector<I>& v = *list;
  for (size_t i = 0; i < v.size(); ++i) {
    if (static_cast<RoundNum>(v[i].EarnedRound) != earnRound) continue;
    if (v.size() == 1) return Del(addr);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    return Write(addr, v);
  }
  return ErrNotFoundInIncentiveStore();
}

// The receive group of a shard set.
struct RecvInfoStorage {
  TxRecvInfoStorage txRecvInfoStorage;
  TxRecvInfoStorage timeoutRecvInfoStorage;
  IncentiveStorage incentiveStorage;

  // The receive-info table for 0, the timeout table for any other value.
  TxRecvInfoStorage& GetTxRecvInfoStorage(int riType) {
    return riType == 0 ? txRecvInfoStorage : timeoutRecvInfoStorage;
  }
};

}  // namespace qc::ledger::store
