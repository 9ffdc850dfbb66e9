// The remaining tables of a shard set: contract addresses by VM engine
// ("cadr"), accounts with a pending alive flag ("afpnd"), emigration and
// eviction events ("msev"), express-transfer references ("xtxrf"), proposed
// transactions ("ptx"), the account directory ("dir"), monitored sent
// transactions ("mis", delayed deletion), accounts whose account-trie update
// is pending ("lazyaddr") and key addresses whose directory-trie update is
// pending ("lazydirmpt").
//
// Keys and values:
//   cadr       VM engine address + contract address (48) -> empty
//   afpnd      address -> empty
//   msev       'm' + address -> emigration transaction (stored form);
//              'v' + address -> eviction event
//   xtxrf      RefTxInfo (36) -> tx, confirmed, rejected, [refListProof],
//              [shardTxProof], referrers (Count7, address + tx each)
//   ptx        owner, height, round (32) -> the caller's bytes
//   dir        key address (20) -> address, key-block count, shard-block
//              count, disableRound, key blocks newest first, shard blocks
//              newest first
//   mis        tx key (28) -> proofShard, proofRound, three presence bytes,
//              [tx], [addrProof], [txProof], sources (Count7, address + tx)
//   lazyaddr   address -> empty
//   lazydirmpt key address (20) -> one byte, the kind of the pending update
// ([x]: only when the presence byte before it is 1.)
//
// Records of other holders are template arguments: the eviction event, the
// express reference's list proof and the directory's key and shard blocks are
// StoredRecords; a directory entry is any type with `addr`, `keyChain`,
// `shardChain` (shared pointers to blocks with `info` and `prev`) and
// `disableRound`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/store/ledgerproof.h"
#include "ledger/store/tablefamily.h"
#include "types/assets/merkle.h"
#include "types/tx/tx.h"

namespace qc::ledger::store {

// The smallest written address-and-transaction pair.
inline constexpr uint64_t AddrTxPairMinSize = 68;

Error writeAddrTxPairs(Writer& w, const std::vector<types::AddrTxPair>& pairs);
Error readAddrTxPairs(ByteReader& r, std::vector<types::AddrTxPair>& pairs);

class ContractAddressStorage : public BaseStorage {
 public:
  Error Write(const Address& vmId, const Address& contract);
  // Every contract stored under the VM engine, in ascending byte order.
  Result<std::vector<Address>> Read(const Address& vmId) const;
  Error Del(const Address& vmId, const Address& contract);
};

// Tables of addresses with empty values ("afpnd", "lazyaddr").
class AddrSetStorage : public BaseStorage {
 public:
  Error Write(const Address& addr);
  Error GetKeys(std::vector<Address>& keys) const { return GetAddrKeys(*this, keys); }
};

class AFPendingAddrStorage : public AddrSetStorage {
 public:
  Error Del(const Address& addr) { return util::storage::Del(*this, makeAddrKey(addr)); }
};

class LazyAddrStorage : public AddrSetStorage {};

inline constexpr uint8_t EmigrationEventPrefix = 'm';
inline constexpr uint8_t EvictionEventPrefix = 'v';

class MoveShardEventStorage : public BaseStorage {
 public:
  Error WriteEmigrationEventByAddress(const Address& addr, const types::TxData& event);
  Result<types::TxPtr> ReadEmigrationEventByAddress(const Address& addr) const {
    return ReadEmigrationEventByKey(MakeIdAddrKey(EmigrationEventPrefix, addr));
  }
  Result<types::TxPtr> ReadEmigrationEventByKey(ByteView key) const;
  // Every emigration event by account; on a failed record the map so far with the error.
  std::pair<std::map<Address, types::TxPtr>, Error> ReadAllEmigrationEventFromStorage() const;
  Error DelEmigrationEventByAddress(const Address& addr) {
    return util::storage::Del(*this, MakeIdAddrKey(EmigrationEventPrefix, addr));
  }
  Error DelEmigrationEventAll();

  template <StoredRecord E>
  Error WriteEvictionEventByAddress(const Address& addr, const E& event) {
    return writeRecord(*this, MakeIdAddrKey(EvictionEventPrefix, addr), event);
  }
  template <StoredRecord E>
  Result<E> ReadEvictionEventByAddress(const Address& addr) const {
    return readRecord<E>(*this, MakeIdAddrKey(EvictionEventPrefix, addr));
  }
  template <StoredRecord E>
  Result<E> ReadEvictionEventByKey(ByteView key) const {
    return readRecord<E>(*this, key);
  }
  template <StoredRecord E>
  std::pair<std::map<Address, E>, Error> ReadAllEvictionEventFromStorage() const {
    return readAll<E>(EvictionEventPrefix, [this](ByteView k) { return ReadEvictionEventByKey<E>(k); });
  }
  Error DelEvictionEventByAddress(const Address& addr) {
    return util::storage::Del(*this, MakeIdAddrKey(EvictionEventPrefix, addr));
  }
  Error DelEvictionEventAll();

 private:
  template <class V, class F>
  std::pair<std::map<Address, V>, Error> readAll(uint8_t prefix, F&& readByKey) const {
    std::pair<std::map<Address, V>, Error> out;
    const uint8_t p[1] = {prefix};
    auto [keys, err] = keysByPrefix(*this, ByteView(p, 1));
    if (err) {
      out.second = err;
      return out;
    }
    for (const Bytes& k : keys) {
      if (k.size() != 1 + types::AddressSize) continue;
      Result<V> v = readByKey(k);
      if (!v.ok()) {
        out.second = v.error();
        return out;
      }
      Address a;
      std::copy(k.begin() + 1, k.end(), a.begin());
      out.first.emplace(a, std::move(*v));
    }
    return out;
  }
};

// The value of an express reference.
template <class P>
struct ExpressTxRefRecord {
  types::TxPtr Tx;
  RoundNum Confirmed = 0;
  RoundNum Rejected = 0;
  std::shared_ptr<P> RefListProof;
  std::shared_ptr<ShardTxProofWithNegativeInfo> ShardTxProof;
  std::vector<types::AddrTxPair> Referrers;
};

class ExpressTxRefStorage : public BaseStorage {
 public:
  template <StoredRecord P>
  Error Write(const types::RefTxInfo& key, const types::TxData* tx, RoundNum confirmed, RoundNum rejected,
              const P* refListProof, const ShardTxProofWithNegativeInfo* shardTxProof,
              const std::vector<types::AddrTxPair>& referrers) {
    return util::storage::Write_b(*this, makeKey(key), [&](Writer& w) -> Error {
      return writeValue(w, tx, confirmed, rejected, refListProof, shardTxProof, referrers);
    });
  }
  // The stored value of a record (also for batches).
  template <StoredRecord P>
  static Error writeValue(Writer& w, const types::TxData* tx, RoundNum confirmed, RoundNum rejected,
                          const P* refListProof, const ShardTxProofWithNegativeInfo* shardTxProof,
                          const std::vector<types::AddrTxPair>& referrers) {
    if (Error e = types::WriteTx(tx, w)) return e;
    if (Error e = types::BinaryWrites(w, confirmed, rejected)) return e;
    if (Error e = types::BinaryWriteOptional(w, refListProof, types::IWriteFn)) return e;
    if (Error e = types::BinaryWriteOptional(w, shardTxProof, types::IWriteFn)) return e;
    return writeAddrTxPairs(w, referrers);
  }
  // On a decode error the values read so far come with it.
  template <StoredRecord P>
  std::pair<ExpressTxRefRecord<P>, Error> Read(const types::RefTxInfo& key) const {
    return util::storage::Read_b<ExpressTxRefRecord<P>>(*this, makeKey(key), [](ByteReader& r) {
      std::pair<ExpressTxRefRecord<P>, Error> out;
      ExpressTxRefRecord<P>& v = out.first;
      out.second = [&]() -> Error {
        if (Error e = types::ReadTxFunc(r, v.Tx)) return e;
        if (Error e = types::BinaryReads(r, v.Confirmed, v.Rejected)) return e;
        if (Error e = types::BinaryReadOptional(r, v.RefListProof, types::IReadFn)) return e;
        if (Error e = types::BinaryReadOptional(r, v.ShardTxProof, types::IReadFn)) return e;
        return readAddrTxPairs(r, v.Referrers);
      }();
      return out;
    });
  }
  Error Del(const types::RefTxInfo& key) { return util::storage::Del(*this, makeKey(key)); }
  // The reference keys; the bottom-link row is not one of them.
  Error GetKeys(std::vector<types::RefTxInfo>& keys) const;

  // The chain's oldest round and the link fixed on it, under a key shorter
  // than a reference key: round (4), link (32).
  Error WriteBottomInfo(RoundNum round, const types::Digest& link);
  // None when nothing is stored.
  Result<std::optional<std::pair<RoundNum, types::Digest>>> ReadBottomInfo() const;
  Error DelBottomInfo() { return util::storage::Del(*this, BottomInfoKey()); }
  static ByteView BottomInfoKey();
  static Error writeBottomValue(Writer& w, RoundNum round, const types::Digest& link) {
    return types::BinaryWrites(w, round, link);
  }

  static Bytes makeKey(const types::RefTxInfo& key);
};

class ProposedTxStorage : public BaseStorage {
 public:
  Error Write(const Address& addr, TxHeight pos, RoundNum round, ByteView msg);
  Result<Bytes> Read(const Address& addr, TxHeight pos, RoundNum round) const {
    return dumpKey(*this, makeTxKeyNRoundKey(addr, pos, round));
  }
  Result<Bytes> Dump(const Address& addr, TxHeight pos, RoundNum round) const { return Read(addr, pos, round); }
  Error Del(const Address& addr, TxHeight pos, RoundNum round) {
    return util::storage::Del(*this, makeTxKeyNRoundKey(addr, pos, round));
  }
  Error GetKeys(std::vector<TxKeyNRound>& keys) const;
};

// The directory record as read from the table; chains newest first.
template <class KI, class SI>
struct PublicAccountDirectory {
  Address Addr{};
  std::vector<KI> KeyChain;
  std::vector<SI> ShardChain;
  RoundNum DisableRound = 0;
};

// Smallest written blocks: a key block's round and three presence bytes; a
// shard block's four 32-bit numbers.
inline constexpr uint64_t AccountDirKeyInfoMinSize = 7;
inline constexpr uint64_t AccountDirShardInfoMinSize = 16;

class DirectoryStorage : public BaseStorage {
 public:
  template <class D>
  Error Write(const KeyAddress& kadr, const D& entry);
  // Builds the entry, linking each block read as `prev` of the one before.
  template <class D>
  Result<D> Read(const KeyAddress& kadr) const;
  template <StoredRecord KI, StoredRecord SI>
  Result<PublicAccountDirectory<KI, SI>> ReadPublicAccountDirectory(const KeyAddress& kadr) const;
  Result<Bytes> Dump(const KeyAddress& kadr) const { return dumpKey(*this, makeKeyAddrKey(kadr)); }
  Error Del(const KeyAddress& kadr) { return util::storage::Del(*this, makeKeyAddrKey(kadr)); }
  Error GetKeys(std::vector<KeyAddress>& keys) const { return GetKeyAddrKeys(*this, keys); }

 private:
  template <class Block>
  static uint32_t chainLength(const std::shared_ptr<Block>& head) {
    uint32_t n = 0;
    for (const Block* b = head.get(); b; b = b->prev.get()) ++n;
    return n;
  }
  template <class Block>
  static Error writeChain(Writer& w, const std::shared_ptr<Block>& head) {
    for (const Block* b = head.get(); b; b = b->prev.get())
      if (Error e = b->info.Write(w)) return e;
    return {};
  }
  // Reads `count` blocks into a chain, the first read as its head.
  template <class Block>
  static Error readChain(ByteReader& r, uint32_t count, uint64_t minSize, std::shared_ptr<Block>& head) {
    head.reset();
    if (count == 0) return {};
    if (Error e = types::CheckListCount(r, count, minSize)) return e;
    Block* last = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      auto b = std::make_shared<Block>();
      if (Error e = b->info.Read(r)) return e;
      if (last) {
        last->prev = b;
      } else {
        head = b;
      }
      last = b.get();
    }
    return {};
  }
  template <class T>
  static Error readList(ByteReader& r, uint32_t count, uint64_t minSize, std::vector<T>& out) {
    out.clear();
    if (count == 0) return {};
    if (Error e = types::CheckListCount(r, count, minSize)) return e;
    out.resize(count);
    for (T& t : out)
      if (Error e = t.Read(r)) return e;
    return {};
  }
};

template <class D>
Error DirectoryStorage::Write(const KeyAddress& kadr, const D& entry) {
  return util::storage::Write_b(*this, makeKeyAddrKey(kadr), [&entry](Writer& w) -> Error {
    if (Error e = types::BinaryWrites(w, entry.addr, chainLength(entry.keyChain), chainLength(entry.shardChain),
                                      static_cast<RoundNum>(entry.disableRound)))
      return e;
    if (Error e = writeChain(w, entry.keyChain)) return e;
    return writeChain(w, entry.shardChain);
  });
}

template <class D>
Result<D> DirectoryStorage::Read(const KeyAddress& kadr) const {
  using KB = typename decltype(D::keyChain)::element_type;
  using SB = typename decltype(D::shardChain)::element_type;
  auto [entry, err] = util::storage::Read_b<D>(*this, makeKeyAddrKey(kadr), [](ByteReader& r) {
    std::pair<D, Error> out;
    D& d = out.first;
    uint32_t keys = 0, shards = 0;
    RoundNum disable = 0;
    out.second = [&]() -> Error {
      if (Error e = types::BinaryReads(r, d.addr, keys, shards, disable)) return e;
      d.disableRound = disable;
      if (Error e = readChain<KB>(r, keys, AccountDirKeyInfoMinSize, d.keyChain)) return e;
      return readChain<SB>(r, shards, AccountDirShardInfoMinSize, d.shardChain);
    }();
    return out;
  });
  if (err) return err;
  return std::move(entry);
}

template <StoredRecord KI, StoredRecord SI>
Result<PublicAccountDirectory<KI, SI>> DirectoryStorage::ReadPublicAccountDirectory(const KeyAddress& kadr) const {
  using P = PublicAccountDirectory<KI, SI>;
  auto [entry, err] = util::storage::Read_b<P>(*this, makeKeyAddrKey(kadr), [](ByteReader& r) {
    std::pair<P, Error> out;
    P& d = out.first;
    uint32_t keys = 0, shards = 0;
    out.second = [&]() -> Error {
      if (Error e = types::BinaryReads(r, d.Addr, keys, shards, d.DisableRound)) return e;
      if (Error e = readList(r, keys, AccountDirKeyInfoMinSize, d.KeyChain)) return e;
      return readList(r, shards, AccountDirShardInfoMinSize, d.ShardChain);
    }();
    return out;
  });
  if (err) return err;
  return std::move(entry);
}

// The value of a monitored sent transaction.
struct MontInfoRecord {
  types::TxPtr Tx;
  std::shared_ptr<types::MerkleProof> AddrProof;
  std::shared_ptr<types::MerkleProof> TxProof;
  ShardNum ProofShard = 0;
  RoundNum ProofRound = 0;
  std::vector<types::AddrTxPair> Sources;
};

class MontInfoStorage : public DelayedDeletionTable {
 public:
  static constexpr int DelBound = 1001;
  MontInfoStorage() : DelayedDeletionTable(DelBound) {}

  Error Write(const Address& addr, TxHeight pos, const types::TxData* tx, const types::MerkleProof* addrProof,
              const types::MerkleProof* txProof, ShardNum proofShard, RoundNum proofRound,
              const std::vector<types::AddrTxPair>& sources);
  // "already deleted" for a marked key; on a decode error the values read so
  // far come with it.
  std::pair<MontInfoRecord, Error> Read(const Address& addr, TxHeight pos) const;
  Result<Bytes> Dump(const Address& addr, TxHeight pos) const { return dumpTxKey(makeTxKeyKey(addr, pos)); }
  Error Del(const Address& addr, TxHeight pos) { return delTxKey(makeTxKeyKey(addr, pos)); }
  Error GetKeys(std::vector<TxKey>& keys) const { return getTxKeys(keys); }

  static Error writeValue(Writer& w, const types::TxData* tx, const types::MerkleProof* addrProof,
                          const types::MerkleProof* txProof, ShardNum proofShard, RoundNum proofRound,
                          const std::vector<types::AddrTxPair>& sources);
  static Error readValue(ByteReader& r, MontInfoRecord& v);
};

class LazyDirStorage : public BaseStorage {
 public:
  Error Write(const KeyAddress& kaddr, uint8_t value);
  // "empty value" for a damaged record that holds no byte.
  Result<uint8_t> Read(const KeyAddress& kaddr) const;
  Error GetKeys(std::vector<KeyAddress>& keys) const { return GetKeyAddrKeys(*this, keys); }
};

}  // namespace qc::ledger::store
