// The world tables: shard records ("sh"), other shards' round states with
// their round index ("shrs"), world round states ("wrs") and their
// signatures ("wrsn"), evicted nodes ("evni"), retired accounts ("rtai"),
// closed accounts ("cai"), named single values ("wetc"; the same type is the
// shard set's "etc") and Merkle proofs by round range ("wrsp").
//
//   sh    shard (4, little-endian) -> id, level, base info, incentive count
//         (1 byte), pivot-state count (1 byte), lock-stake account count
//         (u16), incentives, pivot states, then per lock-stake account in
//         address order: address, entry count (u16), per entry Round, amount
//         count (u16), Disabled, then per amount in VM-engine order the
//         engine address and the amount
//   shrs  shard, round (8, big-endian) -> the round state; shard (4, little-
//         endian) -> the round index (a chunk list of rounds)
//   wrs   round (4, LE) -> the world round state without signatures (core,
//         has-signatures 0, SigHash)
//   wrsn  round (4, LE) -> the signatures: Count7 and each vote
//   evni  address -> count byte, then each eviction record
//   rtai  address -> the retire record
//   cai   address -> closed round, timeout round
//   etc   text key -> the owner's bytes
//   wrsp  start round, end round (8, big-endian) -> a MerkleProof
//
// One- and two-byte counts are checked before anything is written: a record
// with more entries than its count can hold is refused ("too many ...").
// Records of the world view (incentives, pivot states, round states, world
// round states, votes, eviction and retire records) are template arguments.
#pragma once

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/store/tablefamily.h"
#include "types/core/currency.h"
#include "types/assets/merkle.h"
#include "util/chunklist/chunklist.h"

namespace qc::ledger::store {

struct ShardBaseInfo {
  RoundNum Round = 0;
  int64_t TxCount = 0;
  QC_FIELDS(Round, TxCount)
  bool operator==(const ShardBaseInfo&) const = default;
};

struct LockStakeInfo {
  RoundNum Round = 0;
  std::map<Address, types::Currency> Amount;  // by VM engine
  RoundNum Disabled = 0;

  // --- stake, contracts and VM previews ---
  // Round (4), Disabled (4), the amount count in 7-bit groups, then per
  // engine in ascending address order: the engine id (24) and its amount.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  // Not in force at round r: the stake left this shard at or before r.
  bool IsDisabledAt(RoundNum r) const { return Disabled != 0 && r >= Disabled; }
};

using LockStakes = std::map<Address, std::vector<LockStakeInfo>>;

// The decoded shard record.
template <class I, class P>
struct PublicShardInfo {
  ShardNum ID = 0;
  uint8_t Level = 0;
  ShardBaseInfo BaseInfo;
  std::vector<I> Incentives;
  std::vector<P> PivotStates;
  LockStakes LockStakes_;
};

Error writeLockStakes(Writer& w, const LockStakes& ls);
Error readLockStakes(ByteReader& r, uint16_t count, LockStakes& ls);

// A record whose count field holds at most `max` entries.
Error checkCount(size_t n, size_t max, std::string_view what);

class ShardStorage : public BaseStorage {
 public:
  // S has id, level, baseInfo, incentives, pivotStates (lists of records)
  // and lockStakes.
  template <class S>
  Error Write(ShardNum shardNum, const S& shardInfo) {
    return util::storage::Write_b(*this, MakeInt32Key(static_cast<uint32_t>(shardNum)), [&shardInfo](Writer& w) {
      return marshalShard(w, shardInfo.id, shardInfo.level, shardInfo.baseInfo, shardInfo.incentives,
                          shardInfo.pivotStates, shardInfo.lockStakes);
    });
  }
  template <StoredRecord I, StoredRecord P>
  Result<PublicShardInfo<I, P>> ReadPublicShard(ShardNum shardNum) const;
  // The decoded record moved into a new S; an empty pivot-state list has room for 3.
  template <class S>
  Result<S> Read(ShardNum shardNum) const;
  Result<Bytes> Dump(ShardNum shardNum) const { return dumpKey(*this, MakeInt32Key(static_cast<uint32_t>(shardNum))); }
  Error Del(ShardNum shardNum) { return util::storage::Del(*this, MakeInt32Key(static_cast<uint32_t>(shardNum))); }
  Error GetKeys(std::vector<ShardNum>& keys) const { return util::storage::GetInt32Keys(*this, keys); }

  template <class I, class P>
  static Error marshalShard(Writer& w, ShardNum id, uint8_t level, const ShardBaseInfo& base, const std::vector<I>& inc,
                            const std::vector<P>& piv, const LockStakes& ls) {
    if (Error e = checkCount(inc.size(), 0xFF, "incentives")) return e;
    if (Error e = checkCount(piv.size(), 0xFF, "pivot states")) return e;
    if (Error e = checkCount(ls.size(), 0xFFFF, "lock-stake accounts")) return e;
    if (Error e = types::BinaryWrites(w, id, level, base, static_cast<uint8_t>(inc.size()),
                                      static_cast<uint8_t>(piv.size()), static_cast<uint16_t>(ls.size())))
      return e;
    for (const I& i : inc)
      if (Error e = i.Write(w)) return e;
    for (const P& p : piv)
      if (Error e = p.Write(w)) return e;
    return writeLockStakes(w, ls);
  }
  template <class I, class P>
  static Error readPublicShard(ByteReader& r, PublicShardInfo<I, P>& out) {
    uint8_t nInc = 0, nPiv = 0;
    uint16_t nLock = 0;
    if (Error e = types::BinaryReads(r, out.ID, out.Level, out.BaseInfo, nInc, nPiv, nLock)) return e;
    out.Incentives.assign(nInc, I{});
    for (I& i : out.Incentives)
      if (Error e = i.Read(r)) return e;
    out.PivotStates.assign(nPiv, P{});
    for (P& p : out.PivotStates)
      if (Error e = p.Read(r)) return e;
    if (nLock == 0) return {};
    return readLockStakes(r, nLock, out.LockStakes_);
  }
};

template <StoredRecord I, StoredRecord P>
Result<PublicShardInfo<I, P>> ShardStorage::ReadPublicShard(ShardNum shardNum) const {
  auto [info, err] = util::storage::Read_b<PublicShardInfo<I, P>>(*this, MakeInt32Key(static_cast<uint32_t>(shardNum)),
                                                                  [](ByteReader& r) {
                                                                    std::pair<PublicShardInfo<I, P>, Error> out;
                                                                    out.second = readPublicShard(r, out.first);
                                                                    return out;
                                                                  });
  if (err) return err;
  return std::move(info);
}

template <class S>
Result<S> ShardStorage::Read(ShardNum shardNum) const {
  using I = typename decltype(S::incentives)::value_type;
  using P = typename decltype(S::pivotStates)::value_type;
  Result<PublicShardInfo<I, P>> pub = ReadPublicShard<I, P>(shardNum);
  if (!pub.ok()) return pub.error();
  S s{};
  s.id = pub->ID;
  s.level = pub->Level;
  s.baseInfo = pub->BaseInfo;
  s.incentives = std::move(pub->Incentives);
  s.pivotStates = std::move(pub->PivotStates);
  if (s.pivotStates.empty()) s.pivotStates.reserve(3);
  s.lockStakes = std::move(pub->LockStakes_);
  return s;
}

class ShardRSStorage : public BaseStorage {
 public:
  static Bytes rsKey(ShardNum shardNum, RoundNum round);
  template <StoredRecord R>
  Error Write(ShardNum shardNum, RoundNum round, const R& roundState) {
    return writeRecord(*this, rsKey(shardNum, round), roundState);
  }
  template <StoredRecord R>
  Result<R> Read(ShardNum shardNum, RoundNum round) const {
    return readRecord<R>(*this, rsKey(shardNum, round));
  }
  Result<Bytes> Dump(ShardNum shardNum, RoundNum round) const { return dumpKey(*this, rsKey(shardNum, round)); }
  Error Del(ShardNum shardNum, RoundNum round) { return util::storage::Del(*this, rsKey(shardNum, round)); }
  Error WriteRSIndex(ShardNum shardNum, const util::chunklist::ChunkList<RoundNum>& index);
  // A missing index gives "not found in db" and leaves index as it was.
  Error ReadRSIndex(ShardNum shardNum, util::chunklist::ChunkList<RoundNum>& index) const;
  Error DelRSIndex(ShardNum shardNum) {
    return util::storage::Del(*this, MakeInt32Key(static_cast<uint32_t>(shardNum)));
  }
};

struct ShardsStorage {
  ShardStorage shardStorage;
  ShardRSStorage shardRSStorage;
};

// A world round state: Write(writer, writeSigInfo) and Read.
template <class W>
concept StoredWorldRoundState = std::default_initializable<W> && requires(const W& c, W& v, Writer& w, ByteReader& r) {
  { c.Write(w, false) } -> std::same_as<Error>;
  { v.Read(r) } -> std::same_as<Error>;
};

// Tables keyed by round (4 bytes, little-endian).
class RoundKeyedStorage : public BaseStorage {
 public:
  Result<Bytes> Dump(RoundNum round) const { return dumpKey(*this, MakeInt32Key(round)); }
  Error Del(RoundNum round) { return util::storage::Del(*this, MakeInt32Key(round)); }
  Error GetKeys(std::vector<RoundNum>& keys) const { return util::storage::GetInt32Keys(*this, keys); }
};

class WorldRoundStateStorage : public RoundKeyedStorage {
 public:
  // Without signatures; the SigHash is refreshed from attached signatures.
  template <StoredWorldRoundState W>
  Error Write(RoundNum round, const W& wrs) {
    return util::storage::Write_b(*this, MakeInt32Key(round), [&wrs](Writer& w) { return wrs.Write(w, false); });
  }
  template <StoredWorldRoundState W>
  Result<W> Read(RoundNum round) const {
    auto [v, err] = util::storage::Read_b<W>(*this, MakeInt32Key(round), [](ByteReader& r) {
      W x{};
      Error e = x.Read(r);
      return std::pair<W, Error>(std::move(x), e);
    });
    if (err) return err;
    return std::move(v);
  }
};

class WorldRoundStateSignStorage : public RoundKeyedStorage {
 public:
  // S has `Validators`, a list of records.
  template <class S>
  Error Write(RoundNum round, const S& info) {
    return util::storage::Write_b(*this, MakeInt32Key(round), [&info](Writer& w) {
      return types::BinaryWriteSlice(w, info.Validators, types::IWriteFn);
    });
  }
  template <class S>
  Result<S> Read(RoundNum round) const {
    auto [v, err] = util::storage::Read_b<S>(*this, MakeInt32Key(round), [](ByteReader& r) {
      S x{};
      Error e = types::BinaryReadSlice(r, x.Validators, 1, types::IReadFn);
      return std::pair<S, Error>(std::move(x), e);
    });
    if (err) return err;
    return std::move(v);
  }
};

// Tables keyed by address.
class AddrKeyedStorage : public BaseStorage {
 public:
  Error Del(const Address& addr) { return util::storage::Del(*this, makeAddrKey(addr)); }
  Error GetKeys(std::vector<Address>& keys) const { return GetAddrKeys(*this, keys); }
};

class EvictedNodeInfoStorage : public AddrKeyedStorage {
 public:
  // At most 255 records.
  template <StoredRecord E>
  Error Write(const Address& addr, const std::vector<E>& infos) {
    if (Error e = checkCount(infos.size(), 0xFF, "eviction records")) return e;
    return util::storage::Write_b(*this, makeAddrKey(addr), [&infos](Writer& w) -> Error {
      if (Error e = types::BinaryWrites(w, static_cast<uint8_t>(infos.size()))) return e;
      for (const E& i : infos)
        if (Error e = i.Write(w)) return e;
      return {};
    });
  }
  template <StoredRecord E>
  Result<std::vector<E>> Read(const Address& addr) const {
    auto [v, err] = util::storage::Read_b<std::vector<E>>(*this, makeAddrKey(addr), [](ByteReader& r) {
      std::vector<E> x;
      uint8_t n = 0;
      Error e = types::BinaryReads(r, n);
      if (!e) {
        x.assign(n, E{});
        for (E& i : x)
          if ((e = i.Read(r))) break;
      }
      return std::pair<std::vector<E>, Error>(std::move(x), e);
    });
    if (err) return err;
    return std::move(v);
  }
  Result<Bytes> Dump(const Address& addr) const { return dumpKey(*this, makeAddrKey(addr)); }
};

class RetireAccountInfoStorage : public AddrKeyedStorage {
 public:
  template <StoredRecord R>
  Error Write(const Address& addr, const R& info) {
    return writeRecord(*this, makeAddrKey(addr), info);
  }
  template <StoredRecord R>
  Result<R> Read(const Address& addr) const {
    return readRecord<R>(*this, makeAddrKey(addr));
  }
};

class ClosedAccountInfoStorage : public AddrKeyedStorage {
 public:
  Error Write(const Address& addr, RoundNum closedRound, RoundNum timeoutRound);
  // (closed round, timeout round).
  Result<std::pair<RoundNum, RoundNum>> Read(const Address& addr) const;
};

struct WorldDirectStorage {
  EvictedNodeInfoStorage evictedNodeInfoStorage;
  RetireAccountInfoStorage retireAccountInfoStorage;
  ClosedAccountInfoStorage closedAccountInfoStorage;
};

class EtcStorage : public BaseStorage {
 public:
  Error Write(std::string_view key, ByteView value);
  Result<Bytes> Read(std::string_view key) const { return dumpKey(*this, util::storage::TextKey(key)); }
  Result<Bytes> Dump(std::string_view key) const { return Read(key); }
  Error Del(std::string_view key) { return util::storage::Del(*this, util::storage::TextKey(key)); }
};

class MPStorage : public BaseStorage {
 public:
  static Bytes rangeKey(RoundNum startRound, RoundNum endRound);
  Error Write(RoundNum startRound, RoundNum endRound, const types::MerkleProof& proof) {
    return writeRecord(*this, rangeKey(startRound, endRound), proof);
  }
  Result<types::MerkleProof> Read(RoundNum startRound, RoundNum endRound) const {
    return readRecord<types::MerkleProof>(*this, rangeKey(startRound, endRound));
  }
  Result<Bytes> Dump(RoundNum startRound, RoundNum endRound) const {
    return dumpKey(*this, rangeKey(startRound, endRound));
  }
  Error Del(RoundNum startRound, RoundNum endRound) {
    return util::storage::Del(*this, rangeKey(startRound, endRound));
  }
  Error GetKeys(std::vector<std::pair<RoundNum, RoundNum>>& keys) const;
};

}  // namespace qc::ledger::store
