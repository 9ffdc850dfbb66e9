/*
 * Maps typed records (chain index, snapshots, code, preimages, sync progress, trie nodes) to keys
 * and values of a key-value store. Most writes go through put and del, which log a failure as
 * critical and return it as an Error that the caller must check. Plain reads go through get and
 * has, which treat a failed read like a missing key; ReadPresent, ReadTxLookupEntry and
 * ReadSyncRoot report storage failures separately. Some records have older forms, so code and
 * transaction lookups try or recognise more than one layout.
 */
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace qc::vmengine::evmengine::evm::rawdb {

namespace {

// Both counters are created during static initialization and shared by all calls of
// WritePreimages.
const std::shared_ptr<metrics::Counter> preimageCounter = metrics::NewRegisteredCounter("db/preimage/total");
const std::shared_ptr<metrics::Counter> preimageHitCounter = metrics::NewRegisteredCounter("db/preimage/hits");

// The critical log of a failed write, and the error the caller gets.
Error failed(const char* msg, const Error& err, std::vector<log::Value> ctx = {}) {
  // The context is a flat list of alternating names and values, so the two pushes must stay
  // together and in this order: {"codeHash", hash} becomes codeHash, hash, err, err's value.
  ctx.push_back("err");
  ctx.push_back(err);
  (void)log::Root().Crit(msg, std::move(ctx));
  return Error::Text(std::string(msg) + ": " + err.text());
}

Error put(KeyValueWriter& db, const Bytes& key, ByteView value, const char* msg) {
  // An Error tests true when it holds a failure; the default-constructed Error() means success.
  if (Error err = db.Put(key, value)) return failed(msg, err);
  return Error();
}

Error del(KeyValueWriter& db, const Bytes& key, const char* msg) {
  if (Error err = db.Delete(key)) return failed(msg, err);
  return Error();
}

// A missing key, a failed read and a stored empty value all come back as empty Bytes. Callers that
// must tell them apart need ReadPresent.
Bytes get(KeyValueReader& db, const Bytes& key) {
  auto v = db.Get(key);
  return v.ok() ? std::move(*v) : Bytes{};
}

// A failed lookup counts as absent.
bool has(KeyValueReader& db, const Bytes& key) {
  auto v = db.Has(key);
  return v.ok() && *v;
}

// Returns an owning copy despite its name, so the temporary lives until the end of the call it is
// passed to.
Bytes view(std::string_view s) { return keyBytes(s); }

}  // namespace

// ---- chain index ----

std::optional<uint64_t> ReadHeaderNumber(KeyValueReader& db, const Hash& hash) {
  // The number is stored as exactly 8 big-endian bytes, so 00 00 00 00 00 00 01 02 reads as 258.
  // Any other length, like a failed read, gives no number.
  auto v = db.Get(headerNumberKey(hash));
  if (!v.ok() || v->size() != 8) return std::nullopt;
  uint64_t n = 0;
  for (uint8_t b : *v) n = n << 8 | b;
  return n;
}

// Separates absence from failure: when Get fails, Has decides. A failing Has returns its error,
// and a missing key gives an empty optional. If Has finds the key, the read is tried once more,
// and a second such round ends in the text error below; Get's own error is not passed on.
Result<std::optional<Bytes>> ReadPresent(KeyValueReader& db, ByteView key) {
  for (int tries = 0; tries < 2; ++tries) {
    Result<Bytes> v = db.Get(key);
    if (v.ok()) return std::optional<Bytes>(std::move(*v));
    Result<bool> has = db.Has(key);
    if (!has.ok()) return has.error();
    if (!*has) return std::optional<Bytes>{};
    // Written between the two reads: read again.
  }
  return Error::Text("a value changed while it was read");
}

namespace {

// Empty input gives 0, which would pass for block 0, so ReadTxLookupEntry rejects empty data
// first.
uint64_t bigEndian(const Bytes& data) {
  uint64_t n = 0;
  for (uint8_t b : data) n = n << 8 | b;  // keeps the low 64 bits
  return n;
}

}  // namespace

// Tells the stored format by its length: shorter than a hash is a big-endian block number, exactly
// a hash is a block hash to be resolved through the header number index, and longer is an
// RLP-encoded legacy entry. Storage failures are returned as errors, while unusable content counts
// as no entry.
Result<std::optional<uint64_t>> ReadTxLookupEntry(KeyValueReader& db, const Hash& hash) {
  Result<std::optional<Bytes>> found = ReadPresent(db, txLookupKey(hash));
  if (!found.ok()) return found.error();
  if (!*found || (*found)->empty()) return std::optional<uint64_t>{};
  const Bytes& data = **found;
  if (data.size() < common::HashLength) return std::optional<uint64_t>(bigEndian(data));
  if (data.size() == common::HashLength) {
    Result<std::optional<Bytes>> number = ReadPresent(db, headerNumberKey(common::BytesToHash(data)));
    if (!number.ok()) return number.error();
    // A block hash without a well-formed header number cannot be resolved, so the transaction is
    // reported as not found.
    if (!*number || (*number)->size() != 8) return std::optional<uint64_t>{};
    return std::optional<uint64_t>(bigEndian(**number));
  }
  LegacyTxLookupEntry entry;
  // Undecodable data is logged but not returned as an error, so the caller sees the same result as
  // for an unknown transaction.
  if (Error err = rlp::DecodeBytes(data, &entry)) {
    log::Root().Error("Invalid transaction lookup entry RLP", {"hash", hash, "blob", common::Bytes2Hex(data), "err", err});
    return std::optional<uint64_t>{};
  }
  return std::optional<uint64_t>(entry.BlockIndex);
}

// ---- snapshot entries ----

Error WriteSnapshotDisabled(KeyValueWriter& db) {
  // The stored value is the two ASCII characters 4 and 2, not the number 42.
  static const uint8_t v[] = {'4', '2'};
  return put(db, view(snapshotDisabledKey), v, "Failed to store snapshot disabled flag");
}
Error DeleteSnapshotDisabled(KeyValueWriter& db) {
  return del(db, view(snapshotDisabledKey), "Failed to remove snapshot disabled flag");
}
Error WriteSnapshotRoot(KeyValueWriter& db, const Hash& root) {
  return put(db, view(SnapshotRootKey), root, "Failed to store snapshot root");
}
Error DeleteSnapshotRoot(KeyValueWriter& db) { return del(db, view(SnapshotRootKey), "Failed to remove snapshot root"); }
Bytes ReadAccountSnapshot(KeyValueReader& db, const Hash& hash) { return get(db, accountSnapshotKey(hash)); }
Error WriteAccountSnapshot(KeyValueWriter& db, const Hash& hash, ByteView entry) {
  return put(db, accountSnapshotKey(hash), entry, "Failed to store account snapshot");
}
Error DeleteAccountSnapshot(KeyValueWriter& db, const Hash& hash) {
  return del(db, accountSnapshotKey(hash), "Failed to delete account snapshot");
}
Bytes ReadStorageSnapshot(KeyValueReader& db, const Hash& accountHash, const Hash& storageHash) {
  return get(db, storageSnapshotKey(accountHash, storageHash));
}
Error WriteStorageSnapshot(KeyValueWriter& db, const Hash& accountHash, const Hash& storageHash, ByteView entry) {
  return put(db, storageSnapshotKey(accountHash, storageHash), entry, "Failed to store storage snapshot");
}
Error DeleteStorageSnapshot(KeyValueWriter& db, const Hash& accountHash, const Hash& storageHash) {
  return del(db, storageSnapshotKey(accountHash, storageHash), "Failed to delete storage snapshot");
}
std::unique_ptr<ethdb::Iterator> IterateStorageSnapshots(Iteratee& db, const Hash& accountHash) {
  // The length passed is that of a full key: prefix, account hash, storage hash. The prefix alone
  // is not enough, because legacy trie nodes are stored under bare hashes, which may happen to
  // begin with the same bytes.
  return NewKeyLengthIterator(db.NewIterator(storageSnapshotsKey(accountHash), {}),
                              static_cast<int>(SnapshotStoragePrefix.size() + 2 * common::HashLength));
}
Error WriteSnapshotJournal(KeyValueWriter& db, ByteView journal) {
  return put(db, view(snapshotJournalKey), journal, "Failed to store snapshot journal");
}
Error DeleteSnapshotJournal(KeyValueWriter& db) {
  return del(db, view(snapshotJournalKey), "Failed to remove snapshot journal");
}
Error WriteSnapshotGenerator(KeyValueWriter& db, ByteView generator) {
  return put(db, view(snapshotGeneratorKey), generator, "Failed to store snapshot generator");
}
Error DeleteSnapshotGenerator(KeyValueWriter& db) {
  return del(db, view(snapshotGeneratorKey), "Failed to remove snapshot generator");
}
Error DeleteSnapshotRecoveryNumber(KeyValueWriter& db) {
  return del(db, view(snapshotRecoveryKey), "Failed to remove snapshot recovery number");
}

// ---- code and preimages ----

Bytes ReadCode(KeyValueReader& db, const Hash& hash) {
  Bytes data = ReadCodeWithPrefix(db, hash);
  if (!data.empty()) return data;
  return get(db, Bytes(hash.begin(), hash.end()));
}
Bytes ReadCodeWithPrefix(KeyValueReader& db, const Hash& hash) { return get(db, codeKey(hash)); }
// Asks for key presence only, so unlike ReadCode it counts an entry with an empty value as found.
bool HasCode(KeyValueReader& db, const Hash& hash) {
  if (HasCodeWithPrefix(db, hash)) return true;
  return has(db, Bytes(hash.begin(), hash.end()));
}
bool HasCodeWithPrefix(KeyValueReader& db, const Hash& hash) { return has(db, codeKey(hash)); }
// Writes just the prefixed form; the bare-hash form is only read here.
Error WriteCode(KeyValueWriter& db, const Hash& hash, ByteView code) {
  return put(db, codeKey(hash), code, "Failed to store contract code");
}
Bytes ReadPreimage(KeyValueReader& db, const Hash& hash) { return get(db, preimageKey(hash)); }
// Stops at the first failure. Entries before it have already been handed to db, and neither
// counter moves.
Error WritePreimages(KeyValueWriter& db, const std::map<Hash, Bytes>& preimages) {
  for (const auto& [hash, preimage] : preimages) {
    if (Error err = put(db, preimageKey(hash), preimage, "Failed to store trie preimage")) return err;
  }
  preimageCounter->Inc(static_cast<int64_t>(preimages.size()));
  preimageHitCounter->Inc(static_cast<int64_t>(preimages.size()));
  return Error();
}

// ---- state sync ----

Result<Hash> ReadSyncRoot(KeyValueReader& db) {
  // Asking Has first lets a missing root come back as the zero hash without an error, so a failure
  // of the Get below is reported as one.
  auto ok = db.Has(view(syncRootKey));
  if (!ok.ok()) return ok.error();
  if (!*ok) return Hash{};
  auto root = db.Get(view(syncRootKey));
  if (!root.ok()) return root.error();
  return common::BytesToHash(*root);
}
// Returns the store's error as it is, without the critical log that put would write; the segment
// and storage trie markers below do the same.
Error WriteSyncRoot(KeyValueWriter& db, const Hash& root) { return db.Put(view(syncRootKey), root); }
Error AddCodeToFetch(KeyValueWriter& db, const Hash& hash) {
  // The key alone carries the hash and the value is empty, so adding the same hash twice leaves
  // one entry. This does not use put because the log entry also needs the code hash.
  if (Error err = db.Put(codeToFetchKey(hash), {})) return failed("Failed to put code to fetch", err, {"codeHash", hash});
  return Error();
}
Error DeleteCodeToFetch(KeyValueWriter& db, const Hash& hash) {
  if (Error err = db.Delete(codeToFetchKey(hash))) {
    return failed("Failed to delete code to fetch", err, {"codeHash", hash});
  }
  return Error();
}
std::unique_ptr<ethdb::Iterator> NewCodeToFetchIterator(Iteratee& db) {
  return NewKeyLengthIterator(db.NewIterator(view(CodeToFetchPrefix), {}), codeToFetchKeyLength);
}
Error WriteSyncSegment(KeyValueWriter& db, const Hash& root, ByteView start) {
  // Only a marker: the information, root and start, is in the key.
  static const uint8_t one[] = {0x01};
  return db.Put(syncSegmentKey(root, start), one);
}
std::unique_ptr<ethdb::Iterator> NewSyncSegmentsIterator(Iteratee& db, const Hash& root) {
  // With an empty start the key ends after the root, which makes it the common prefix of that
  // root's segments. ClearSyncSegments uses the same form.
  return NewKeyLengthIterator(db.NewIterator(syncSegmentKey(root, {}), {}), syncSegmentsKeyLength);
}
// Splits prefix, root, start. The start is whatever follows the root and may be empty; both parts
// are copied, so they outlive the key's buffer.
std::pair<Hash, Bytes> UnpackSyncSegmentKey(ByteView key) {
  const size_t p = syncSegmentsPrefix.size();
  if (key.size() < p + common::HashLength) return {Hash{}, {}};  // not a segment key
  ByteView rest = key.subspan(p);
  return {common::BytesToHash(rest.first(common::HashLength)), Bytes(rest.begin() + common::HashLength, rest.end())};
}
Error ClearSyncSegments(KeyValueStore& db, const Hash& root) { return ClearPrefix(db, syncSegmentKey(root, {})); }
Error ClearAllSyncSegments(KeyValueStore& db) { return ClearPrefix(db, view(syncSegmentsPrefix)); }
Error WriteSyncStorageTrie(KeyValueWriter& db, const Hash& root, const Hash& account) {
  static const uint8_t one[] = {0x01};
  return db.Put(syncStorageTrieKey(root, account), one);
}
std::unique_ptr<ethdb::Iterator> NewSyncStorageTriesIterator(Iteratee& db, ByteView seek) {
  return NewKeyLengthIterator(db.NewIterator(view(syncStorageTriesPrefix), seek), syncStorageTriesKeyLength);
}
std::pair<Hash, Hash> UnpackSyncStorageTrieKey(ByteView key) {
  const size_t p = syncStorageTriesPrefix.size();
  // Must come before the split, since taking first() or subspan() beyond the end of a span is
  // undefined.
  if (key.size() < p + common::HashLength) return {Hash{}, Hash{}};  // not a storage-trie key
  ByteView rest = key.subspan(p);
  return {common::BytesToHash(rest.first(common::HashLength)), common::BytesToHash(rest.subspan(common::HashLength))};
}
Error ClearSyncStorageTrie(KeyValueStore& db, const Hash& root) {
  // The prefix is put together by hand because syncStorageTrieKey also takes an account, and here
  // the entries of all accounts under the root must match.
  Bytes prefix = view(syncStorageTriesPrefix);
  prefix.insert(prefix.end(), root.begin(), root.end());
  return ClearPrefix(db, prefix);
}
Error ClearAllSyncStorageTries(KeyValueStore& db) { return ClearPrefix(db, view(syncStorageTriesPrefix)); }

// ---- trie nodes ----

Bytes ReadLegacyTrieNode(KeyValueReader& db, const Hash& hash) { return get(db, Bytes(hash.begin(), hash.end())); }
Error WriteLegacyTrieNode(KeyValueWriter& db, const Hash& hash, ByteView node) {
  return put(db, Bytes(hash.begin(), hash.end()), node, "Failed to store legacy trie node");
}
Error WriteAccountTrieNode(KeyValueWriter& db, ByteView path, ByteView node) {
  return put(db, accountTrieNodeKey(path), node, "Failed to store account trie node");
}
Error WriteStorageTrieNode(KeyValueWriter& db, const Hash& accountHash, ByteView path, ByteView node) {
  return put(db, storageTrieNodeKey(accountHash, path), node, "Failed to store storage trie node");
}
// The scheme decides which arguments count: the hash scheme uses only hash and node, while the
// path scheme ignores hash and takes a zero owner to mean the account trie. An unknown scheme
// writes nothing and returns an error without a critical log.
Error WriteTrieNode(KeyValueWriter& db, const Hash& owner, ByteView path, const Hash& hash, ByteView node,
                    std::string_view scheme) {
  if (scheme == HashScheme) return WriteLegacyTrieNode(db, hash, node);
  if (scheme == PathScheme) {
    if (owner == Hash{}) return WriteAccountTrieNode(db, path, node);
    return WriteStorageTrieNode(db, owner, path, node);
  }
  return Error::Text("Unknown scheme " + std::string(scheme));
}

}  // namespace qc::vmengine::evmengine::evm::rawdb
