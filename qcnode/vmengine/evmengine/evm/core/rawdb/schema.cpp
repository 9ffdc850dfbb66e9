/*
 * Builds the store's keys by putting a text prefix before raw hashes, paths or start bytes.
 * Nothing separates the parts, so a key's prefix and length are what tell its kind.
 */
#include "vmengine/evmengine/evm/core/rawdb/schema.h"

namespace qc::vmengine::evmengine::evm::rawdb {

namespace {
// Appends the parts in argument order: "H" and a 32-byte hash give 33 bytes. An empty part adds
// nothing.
template <class... P>
Bytes join(std::string_view prefix, const P&... parts) {
  Bytes out(prefix.begin(), prefix.end());
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}
}  // namespace

Bytes keyBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes headerNumberKey(const Hash& hash) { return join(headerNumberPrefix, hash); }
Bytes txLookupKey(const Hash& hash) { return join(txLookupPrefix, hash); }
Bytes accountSnapshotKey(const Hash& hash) { return join(SnapshotAccountPrefix, hash); }
Bytes storageSnapshotKey(const Hash& accountHash, const Hash& storageHash) {
  return join(SnapshotStoragePrefix, accountHash, storageHash);
}
// The leading part of storageSnapshotKey for the same account, so iterating under it meets all of
// that account's slots.
Bytes storageSnapshotsKey(const Hash& accountHash) { return join(SnapshotStoragePrefix, accountHash); }
Bytes codeKey(const Hash& hash) { return join(CodePrefix, hash); }
Bytes preimageKey(const Hash& hash) { return join(PreimagePrefix, hash); }
Bytes accountTrieNodeKey(std::span<const uint8_t> path) { return join(trieNodeAccountPrefix, path); }
// The path varies in length and therefore comes last, after the fixed 32 bytes of the hash.
Bytes storageTrieNodeKey(const Hash& accountHash, std::span<const uint8_t> path) {
  return join(trieNodeStoragePrefix, accountHash, path);
}
Bytes syncStorageTrieKey(const Hash& root, const Hash& account) { return join(syncStorageTriesPrefix, root, account); }
Bytes syncSegmentKey(const Hash& root, std::span<const uint8_t> start) { return join(syncSegmentsPrefix, root, start); }
Bytes codeToFetchKey(const Hash& hash) { return join(CodeToFetchPrefix, hash); }

}  // namespace qc::vmengine::evmengine::evm::rawdb
