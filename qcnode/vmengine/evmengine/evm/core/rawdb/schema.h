// The key schema of the EVM's key-value databases: prefixes, fixed keys and
// the functions that build each key. Trie nodes and legacy code lie under
// their bare 32-byte hashes. Constants only; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::rawdb {

using Bytes = std::vector<uint8_t>;
using common::Hash;

// The prefixes are part of the stored bytes, so changing one leaves records written under the old
// text unreachable. Case counts: a and A, or o and O, are separate key spaces, the first for
// snapshot records and the second for trie nodes.
inline constexpr std::string_view headerNumberPrefix = "H";
inline constexpr std::string_view txLookupPrefix = "l";
inline constexpr std::string_view SnapshotAccountPrefix = "a";
inline constexpr std::string_view SnapshotStoragePrefix = "o";
inline constexpr std::string_view CodePrefix = "c";
inline constexpr std::string_view trieNodeAccountPrefix = "A";
inline constexpr std::string_view trieNodeStoragePrefix = "O";
inline constexpr std::string_view PreimagePrefix = "secure-key-";
inline constexpr std::string_view snapshotDisabledKey = "SnapshotDisabled";
inline constexpr std::string_view SnapshotRootKey = "SnapshotRoot";
inline constexpr std::string_view snapshotJournalKey = "SnapshotJournal";
inline constexpr std::string_view snapshotGeneratorKey = "SnapshotGenerator";
inline constexpr std::string_view snapshotRecoveryKey = "SnapshotRecovery";
// The three texts that begin with sync_ part at the sixth or seventh byte, so a scan by one of
// them never runs into another.
inline constexpr std::string_view syncRootKey = "sync_root";
inline constexpr std::string_view syncStorageTriesPrefix = "sync_storage";
inline constexpr std::string_view syncSegmentsPrefix = "sync_segments";
inline constexpr std::string_view CodeToFetchPrefix = "CP";

// The size of a string_view leaves out the terminating zero, so this is 12 + 64 = 76 bytes: the
// prefix and two 32-byte hashes.
inline constexpr int syncStorageTriesKeyLength = static_cast<int>(syncStorageTriesPrefix.size()) + 64;
// 13 + 64 = 77 bytes. This matches a key from syncSegmentKey only when start is 32 bytes long,
// which its span type does not enforce.
inline constexpr int syncSegmentsKeyLength = static_cast<int>(syncSegmentsPrefix.size()) + 64;
// 2 + 32 = 34 bytes, so length alone tells such a key from a bare 32-byte hash.
inline constexpr int codeToFetchKeyLength = static_cast<int>(CodeToFetchPrefix.size()) + 32;

inline constexpr std::string_view HashScheme = "hashScheme";
inline constexpr std::string_view PathScheme = "pathScheme";

// The bytes of a text constant.
Bytes keyBytes(std::string_view s);

Bytes headerNumberKey(const Hash& hash);
Bytes txLookupKey(const Hash& hash);
Bytes accountSnapshotKey(const Hash& hash);
Bytes storageSnapshotKey(const Hash& accountHash, const Hash& storageHash);
Bytes storageSnapshotsKey(const Hash& accountHash);
Bytes codeKey(const Hash& hash);
Bytes preimageKey(const Hash& hash);
// A path has no fixed length, hence no length constant for the trie node keys.
Bytes accountTrieNodeKey(std::span<const uint8_t> path);
Bytes storageTrieNodeKey(const Hash& accountHash, std::span<const uint8_t> path);
Bytes syncStorageTrieKey(const Hash& root, const Hash& account);
Bytes syncSegmentKey(const Hash& root, std::span<const uint8_t> start);
Bytes codeToFetchKey(const Hash& hash);

}  // namespace qc::vmengine::evmengine::evm::rawdb
