// Typed reads, writes and deletions of each kind of entry of the key schema.
// Readers never fail: a store failure reads as absent data, but for the
// transaction lookup, whose absence a client is told as "no such
// transaction": it gives the store's failure. A writer or
// deleter whose store fails logs its message at critical level with "err"
// and returns an error of that message and the store's failure, so that the
// caller sees it. The functions keep no state; what they allow concurrently
// is what the given database allows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace qc::vmengine::evmengine::evm::rawdb {

using ethdb::ByteView;
using ethdb::Iteratee;
using ethdb::KeyValueReader;
using ethdb::KeyValueStore;
using ethdb::KeyValueWriter;

// The transaction lookup entry of older databases.
struct LegacyTxLookupEntry {
  Hash BlockHash{};
  uint64_t BlockIndex = 0;
  uint64_t Index = 0;
  static constexpr const char* kRlpName = "rawdb.LegacyTxLookupEntry";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("BlockHash", &LegacyTxLookupEntry::BlockHash),
                           rlp::F("BlockIndex", &LegacyTxLookupEntry::BlockIndex),
                           rlp::F("Index", &LegacyTxLookupEntry::Index));
  }
};

// The value at `key`; none when the store holds none; the store's failure,
// naming it, when it cannot be read (a missing key fails a Get as a
// failing store does: Has tells them apart).
Result<std::optional<Bytes>> ReadPresent(KeyValueReader& db, ByteView key);

// Chain index.
std::optional<uint64_t> ReadHeaderNumber(KeyValueReader& db, const Hash& hash);
// The block number of a transaction's lookup entry; none for a hash the
// store holds no entry of (or an entry that does not read); the store's
// failure, naming it, when it cannot be read.
Result<std::optional<uint64_t>> ReadTxLookupEntry(KeyValueReader& db, const Hash& hash);

// Snapshot entries.
Error WriteSnapshotDisabled(KeyValueWriter& db);
Error DeleteSnapshotDisabled(KeyValueWriter& db);
Error WriteSnapshotRoot(KeyValueWriter& db, const Hash& root);
Error DeleteSnapshotRoot(KeyValueWriter& db);
Bytes ReadAccountSnapshot(KeyValueReader& db, const Hash& hash);
Error WriteAccountSnapshot(KeyValueWriter& db, const Hash& hash, ByteView entry);
Error DeleteAccountSnapshot(KeyValueWriter& db, const Hash& hash);
Bytes ReadStorageSnapshot(KeyValueReader& db, const Hash& accountHash, const Hash& storageHash);
Error WriteStorageSnapshot(KeyValueWriter& db, const Hash& accountHash, const Hash& storageHash, ByteView entry);
Error DeleteStorageSnapshot(KeyValueWriter& db, const Hash& accountHash, const Hash& storageHash);
std::unique_ptr<ethdb::Iterator> IterateStorageSnapshots(Iteratee& db, const Hash& accountHash);
Error WriteSnapshotJournal(KeyValueWriter& db, ByteView journal);
Error DeleteSnapshotJournal(KeyValueWriter& db);
Error WriteSnapshotGenerator(KeyValueWriter& db, ByteView generator);
Error DeleteSnapshotGenerator(KeyValueWriter& db);
Error DeleteSnapshotRecoveryNumber(KeyValueWriter& db);

// Code and preimages.
Bytes ReadCode(KeyValueReader& db, const Hash& hash);
Bytes ReadCodeWithPrefix(KeyValueReader& db, const Hash& hash);
bool HasCode(KeyValueReader& db, const Hash& hash);
bool HasCodeWithPrefix(KeyValueReader& db, const Hash& hash);
Error WriteCode(KeyValueWriter& db, const Hash& hash, ByteView code);
Bytes ReadPreimage(KeyValueReader& db, const Hash& hash);
Error WritePreimages(KeyValueWriter& db, const std::map<Hash, Bytes>& preimages);

// State sync.
Result<Hash> ReadSyncRoot(KeyValueReader& db);
Error WriteSyncRoot(KeyValueWriter& db, const Hash& root);
Error AddCodeToFetch(KeyValueWriter& db, const Hash& hash);
Error DeleteCodeToFetch(KeyValueWriter& db, const Hash& hash);
std::unique_ptr<ethdb::Iterator> NewCodeToFetchIterator(Iteratee& db);
Error WriteSyncSegment(KeyValueWriter& db, const Hash& root, ByteView start);
std::unique_ptr<ethdb::Iterator> NewSyncSegmentsIterator(Iteratee& db, const Hash& root);
std::pair<Hash, Bytes> UnpackSyncSegmentKey(ByteView key);
Error ClearSyncSegments(KeyValueStore& db, const Hash& root);
Error ClearAllSyncSegments(KeyValueStore& db);
Error WriteSyncStorageTrie(KeyValueWriter& db, const Hash& root, const Hash& account);
std::unique_ptr<ethdb::Iterator> NewSyncStorageTriesIterator(Iteratee& db, ByteView seek);
std::pair<Hash, Hash> UnpackSyncStorageTrieKey(ByteView key);
Error ClearSyncStorageTrie(KeyValueStore& db, const Hash& root);
Error ClearAllSyncStorageTries(KeyValueStore& db);

// Trie nodes.
Bytes ReadLegacyTrieNode(KeyValueReader& db, const Hash& hash);
Error WriteLegacyTrieNode(KeyValueWriter& db, const Hash& hash, ByteView node);
Error WriteAccountTrieNode(KeyValueWriter& db, ByteView path, ByteView node);
Error WriteStorageTrieNode(KeyValueWriter& db, const Hash& accountHash, ByteView path, ByteView node);
// A scheme name other than HashScheme and PathScheme is a caller's bug and
// fails with "Unknown scheme %v".
Error WriteTrieNode(KeyValueWriter& db, const Hash& owner, ByteView path, const Hash& hash, ByteView node,
                    std::string_view scheme);

}  // namespace qc::vmengine::evmengine::evm::rawdb
