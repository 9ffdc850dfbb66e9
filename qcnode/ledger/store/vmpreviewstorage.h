// The VM preview result table ("pvmr"): per-account results, per-account
// groups of conflicting results, per-contract vtx pools and per-round hash
// tables, under one key scheme (codec keys, numbers big-endian):
//
//   kind 0  account (24), 0, caller (24), call height (i32)              53
//   kind 1  account (24), 1, caller (24), call height (i32), index (u16) 55
//   kind 2  contract (24), 2, vtx height (i32), ShortDigest of the vtx   37
//   hash    24 zero bytes, round (u32)                                   28
//
// Values: a preview result for kinds 0 to 2; a MerkleTree's written form, or
// nothing, for a hash table. All records of one address lie together,
// ordered by kind; hash tables sort ahead of every real address.
//
// Scans read the table in key order. A record that does not decode is
// logged and left out of the scan's result; it is never deleted by a read,
// since a table kept read-only must not change and a decoding fault must
// not cost data.
//
// The preview result type is the VM preview holder's: a StoredRecord with a
// member `Vtx`, a shared pointer to the VmTxState (needed for pool keys).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/store/tablefamily.h"
#include "types/assets/merkle.h"
#include "types/tx/vmtxstate.h"
#include "util/clog/clog.h"

namespace qc::ledger::store {

template <class I>
concept VmPreviewInfo = StoredRecord<I> && requires(const I& i) {
  { i.Vtx } -> std::convertible_to<std::shared_ptr<types::VmTxState>>;
};

inline constexpr uint8_t VmPreviewKindResult = 0;
inline constexpr uint8_t VmPreviewKindConflicting = 1;
inline constexpr uint8_t VmPreviewKindPool = 2;
inline constexpr size_t VmPreviewResultKeySize = 53;
inline constexpr size_t VmPreviewConflictingKeySize = 55;
inline constexpr size_t VmPreviewPoolKeySize = 37;
inline constexpr size_t VmPreviewHashTableKeySize = 28;

// The first 53 bytes of a kind-0 or kind-1 key.
struct VmPreviewResultStorageKey {
  Address Address_{};
  uint8_t KeyType = 0;
  Address Caller{};
  TxHeight Height = 0;

  // "rawKey is nil or empty"; "rawKey size error" below 53 bytes; bytes
  // after the 53rd are ignored.
  Error Unmarshal(ByteView rawKey);
  Bytes Marshal() const;
  bool operator==(const VmPreviewResultStorageKey&) const = default;
};

template <class I>
struct ConflictingVmPreviewResult {
  Address Caller{};
  TxHeight Height = 0;
  std::vector<I> List;
};

// The lists of one address as the table holds them.
class VmPreviewResultStorage;
template <class I>
struct AccountVmPreviewLists {
  Address Addr{};
  std::vector<I> Results;
  std::vector<ConflictingVmPreviewResult<I>> Conflicting;
  std::vector<I> VtxPool;
  bool cached = false;
  VmPreviewResultStorage* storage = nullptr;

  bool Empty() const { return Results.empty() && Conflicting.empty() && VtxPool.empty(); }
};

class VmPreviewResultStorage : public BaseStorage {
 public:
  // Keys.
  static Bytes resultKey(const Address& addr, uint8_t kind, const Address& caller, TxHeight h);
  static Bytes conflictingKey(const Address& addr, const Address& caller, TxHeight h, uint16_t index);
  static Bytes poolPrefix(const Address& contract, TxHeight vtxHeight);
  static Result<Bytes> poolKey(const Address& contract, const types::VmTxState* vtx);
  static Bytes hashTableKey(RoundNum round);

  // Kind 0.
  template <VmPreviewInfo I>
  Error WriteAccountResult(const Address& addr, const Address& caller, TxHeight callHeight, const I& info) {
    return writeRecord(*this, resultKey(addr, VmPreviewKindResult, caller, callHeight), info);
  }
  template <VmPreviewInfo I>
  Result<I> ReadAccountResult(const Address& addr, const Address& caller, TxHeight callHeight) const {
    return readRecord<I>(*this, resultKey(addr, VmPreviewKindResult, caller, callHeight));
  }
  Error DelAccountResult(const Address& addr, const Address& caller, TxHeight callHeight) {
    return util::storage::Del(*this, resultKey(addr, VmPreviewKindResult, caller, callHeight));
  }
  // The record under the 53-byte key of the parsed key's fields.
  template <VmPreviewInfo I>
  Result<I> Read(const VmPreviewResultStorageKey& key) const {
    return readRecord<I>(*this, key.Marshal());
  }

  // Kind 1. Deletes the stored group, then writes the elements under index
  // 0, 1, ...; more than 65536 elements are refused before anything changes.
  template <VmPreviewInfo I>
  Error WriteAccountConflicting(const Address& addr, const Address& caller, TxHeight callHeight,
                                const ConflictingVmPreviewResult<I>& info);
  // None when the group has no element.
  template <VmPreviewInfo I>
  std::optional<ConflictingVmPreviewResult<I>> ReadAccountConflicting(const Address& addr, const Address& caller,
                                                                      TxHeight callHeight) const;
  void DelAccountConflicting(const Address& addr, const Address& caller, TxHeight callHeight);

  // Kind 2.
  template <VmPreviewInfo I>
  Error WriteVtxToPool(const Address& contract, const I& info) {
    Result<Bytes> key = poolKey(contract, info.Vtx.get());
    if (!key.ok()) return key.error();
    return writeRecord(*this, *key, info);
  }
  // Every pool entry of that vtx height, in digest order.
  template <VmPreviewInfo I>
  std::vector<I> ReadVtxFromPool(const Address& contract, TxHeight height) const;
  template <VmPreviewInfo I>
  Error DelVtxFromPool(const Address& contract, const I& info) {
    Result<Bytes> key = poolKey(contract, info.Vtx.get());
    if (!key.ok()) return key.error();
    return util::storage::Del(*this, *key);
  }
  // Always succeeds.
  Error DelAllVtxFromPoolByHeight(const Address& contract, TxHeight height);

  // Hash tables.
  Error WriteHashTable(const types::MerkleTree* mt, RoundNum round);
  // No tree and no error for an empty value.
  std::pair<std::unique_ptr<types::MerkleTree>, Error> ReadHashTable(RoundNum round) const;
  Error DelHashTable(RoundNum round) { return util::storage::Del(*this, hashTableKey(round)); }
  void ScanAllHashTables(const std::function<void(const types::MerkleTree*, RoundNum)>& cb) const;

  // Whole-table reads.
  template <VmPreviewInfo I>
  AccountVmPreviewLists<I> ReadAccountInfo(const Address& addr) const;
  // One filled, cached view per address that has any record, in address order.
  template <VmPreviewInfo I>
  std::vector<AccountVmPreviewLists<I>> GenerateSnapshot();
  template <VmPreviewInfo I>
  void ScanAllVtx(
      const std::function<void(ByteView rawKey, const Address&, const std::shared_ptr<types::VmTxState>&)>& cb) const;
  // ScanAllVtx with the record decoder given at run time.
  using VtxDecoder = std::function<Result<std::shared_ptr<types::VmTxState>>(ByteView value)>;
  void ScanAllVtxWith(
      const VtxDecoder& decode,
      const std::function<void(ByteView rawKey, const Address&, const std::shared_ptr<types::VmTxState>&)>& cb) const;
  // Deletes the key in the store itself, whether or not the table is
  // writable (the prune of stored previews).
  Error DelInStore(ByteView rawKey);
  // Appends the parsed keys of kinds 0 and 1 (a group once per element).
  Error GetKeys(std::vector<VmPreviewResultStorageKey>& keys) const;

 private:
  // Scans keys beginning with prefix (all keys for an empty one) in key order.
  void scan(ByteView prefix, const std::function<void(ByteView key, ByteView value)>& fn) const;
  void logUndecodable(ByteView key, const Error& err) const;
  static bool isHashTableKey(ByteView key);

  // Adds one record to the lists by its kind; false when it did not decode.
  template <VmPreviewInfo I>
  bool addRecord(AccountVmPreviewLists<I>& acc, ByteView key, ByteView value) const;
};

// ---------------------------------------------------------------------------

template <VmPreviewInfo I>
Error VmPreviewResultStorage::WriteAccountConflicting(const Address& addr, const Address& caller, TxHeight callHeight,
                                                      const ConflictingVmPreviewResult<I>& info) {
  if (info.List.size() > 0x10000) return Error::Text("too many conflicting results");
  DelAccountConflicting(addr, caller, callHeight);
  for (size_t i = 0; i < info.List.size(); ++i) {
    if (Error e = writeRecord(*this, conflictingKey(addr, caller, callHeight, static_cast<uint16_t>(i)), info.List[i]))
      return e;
  }
  return {};
}

template <VmPreviewInfo I>
std::optional<ConflictingVmPreviewResult<I>> VmPreviewResultStorage::ReadAccountConflicting(const Address& addr,
                                                                                            const Address& caller,
                                                                                            TxHeight callHeight) const {
  ConflictingVmPreviewResult<I> out{caller, callHeight, {}};
  scan(resultKey(addr, VmPreviewKindConflicting, caller, callHeight), [&](ByteView key, ByteView value) {
    Result<I> v = decodeRecord<I>(value);
    if (!v.ok()) return logUndecodable(key, v.error());
    out.List.push_back(std::move(*v));
  });
  if (out.List.empty()) return std::nullopt;
  return out;
}

template <VmPreviewInfo I>
std::vector<I> VmPreviewResultStorage::ReadVtxFromPool(const Address& contract, TxHeight height) const {
  std::vector<I> out;
  scan(poolPrefix(contract, height), [&](ByteView key, ByteView value) {
    Result<I> v = decodeRecord<I>(value);
    if (!v.ok()) return logUndecodable(key, v.error());
    out.push_back(std::move(*v));
  });
  return out;
}

template <VmPreviewInfo I>
bool VmPreviewResultStorage::addRecord(AccountVmPreviewLists<I>& acc, ByteView key, ByteView value) const {
  const uint8_t kind = key[types::AddressSize];
  if (kind > VmPreviewKindPool) return true;
  VmPreviewResultStorageKey parsed;
  if (kind == VmPreviewKindConflicting) {
    if (Error e = parsed.Unmarshal(key)) {
      logUndecodable(key, e);
      return false;
    }
  }
  Result<I> v = decodeRecord<I>(value);
  if (!v.ok()) {
    logUndecodable(key, v.error());
    return false;
  }
  if (kind == VmPreviewKindResult) {
    acc.Results.push_back(std::move(*v));
  } else if (kind == VmPreviewKindPool) {
    acc.VtxPool.push_back(std::move(*v));
  } else {
    if (acc.Conflicting.empty() || acc.Conflicting.back().Caller != parsed.Caller ||
        acc.Conflicting.back().Height != parsed.Height)
      acc.Conflicting.push_back(ConflictingVmPreviewResult<I>{parsed.Caller, parsed.Height, {}});
    acc.Conflicting.back().List.push_back(std::move(*v));
  }
  return true;
}

template <VmPreviewInfo I>
AccountVmPreviewLists<I> VmPreviewResultStorage::ReadAccountInfo(const Address& addr) const {
  AccountVmPreviewLists<I> out;
  out.Addr = addr;
  scan(ByteView(addr.data(), addr.size()), [&](ByteView key, ByteView value) {
    if (key.size() < types::AddressSize + 1) return;
    (void)addRecord(out, key, value);
  });
  return out;
}

template <VmPreviewInfo I>
std::vector<AccountVmPreviewLists<I>> VmPreviewResultStorage::GenerateSnapshot() {
  std::vector<AccountVmPreviewLists<I>> out;
  AccountVmPreviewLists<I> acc;
  acc.storage = this;
  scan({}, [&](ByteView key, ByteView value) {
    if (isHashTableKey(key)) return;
    if (key.size() < types::AddressSize + 1) return logUndecodable(key, Error::Text("rawKey size error"));
    Address a;
    std::copy_n(key.begin(), a.size(), a.begin());
    if (a != acc.Addr) {
      if (!acc.Empty()) {
        acc.cached = true;
        out.push_back(std::move(acc));
      }
      acc = AccountVmPreviewLists<I>{};
      acc.Addr = a;
      acc.storage = this;
    }
    (void)addRecord(acc, key, value);
  });
  if (!acc.Empty()) {
    acc.cached = true;
    out.push_back(std::move(acc));
  }
  return out;
}

template <VmPreviewInfo I>
void VmPreviewResultStorage::ScanAllVtx(
    const std::function<void(ByteView rawKey, const Address&, const std::shared_ptr<types::VmTxState>&)>& cb) const {
  ScanAllVtxWith(
      [](ByteView value) -> Result<std::shared_ptr<types::VmTxState>> {
        Result<I> v = decodeRecord<I>(value);
        if (!v.ok()) return v.error();
        return std::shared_ptr<types::VmTxState>(v->Vtx);
      },
      cb);
}

}  // namespace qc::ledger::store
