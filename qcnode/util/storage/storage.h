// The storage contract of the node's tables.
//
// IDataStorage is one key-value table: keys and values are byte strings,
// keys kept in byte-wise order (the first differing byte decides; a key that
// is a prefix of another sorts first). An absent key reads as the shared
// error of code 10, "not found in db". IBatch queues puts and deletes and
// applies them in one write.
//
// BaseStorage is what every table embeds: a store (shared with whoever else
// holds it, e.g. an Export), a writable switch (writes and deletes are carried
// out only when set; otherwise they succeed without effect and are counted,
// and in debug builds logged, so a forgotten SetWritable shows), a verbose
// switch and the table's folder path. Its zero value is valid: no store, not
// writable, not verbose. Without a store, opens succeed and change nothing,
// writes succeed without effect, reads fail with "Storage is nil" and the key
// listers leave their output untouched.
//
// The package functions read and write typed values in the binary codec
// (util/codec) and list the keys of the known layouts (the address-keyed
// layouts of the ledger's tables are ledger/storagekeys.h). Value readers see
// the stored bytes through a copying reader, so decoded records never share
// memory with the store.
//
// No locks: a table and its store are used by one thread at a time, and no
// other writer may add keys between a lister's key count and its key fill.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/cerrors/error.h"
#include "util/codec/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::storage {

using Bytes = codec::Bytes;
using ByteView = codec::ByteView;

// Called with each key and value of a scan; both are valid only during the
// call. A failure ends the scan (and is not passed on).
using ScanFn = std::function<Error(ByteView key, ByteView value)>;

class IBatch {
 public:
  virtual ~IBatch() = default;
  // Queues a deletion; always succeeds.
  virtual Error Delete(ByteView key) = 0;
  // Queues a store and adds the value's length to ValueSize; always succeeds.
  virtual Error Put(ByteView key, ByteView value) = 0;
  // Empties the batch; ValueSize becomes 0.
  virtual void Reset() = 0;
  // Total length of the values queued by Put since creation or Reset.
  virtual int64_t ValueSize() const = 0;
  // Applies the queued operations in queue order as one write of the store;
  // the batch keeps its contents until Reset.
  virtual Error Write() = 0;
};

// A step whose writes a store holds in memory until it ends (a set
// journal's step), as its writers see it: once ended, whether its writes
// were kept (they reached the stores, or a record that the next open
// completes) or are gone (the step was dropped, or its writes stayed in
// memory only).
class HeldWriteStep {
 public:
  bool Ended() const { return ended_; }
  bool Kept() const { return kept_; }
  // The step's end; only the first one counts.
  void End(bool kept) {
    if (ended_) return;
    ended_ = true;
    kept_ = kept;
  }

 private:
  bool ended_ = false;
  bool kept_ = false;
};

class IDataStorage {
 public:
  virtual ~IDataStorage() = default;
  virtual void Close() = 0;
  // Removing an absent key is no error.
  virtual Error Del(ByteView key) = 0;
  // Compacts the whole table on disk.
  virtual void Flush() = 0;
  // Number of keys; 0 for a table that was never opened.
  virtual int64_t GetKeyCount() = 0;
  virtual int64_t GetKeyCountByPrefix(ByteView prefix) = 0;
  // Fills keys in key order, one key per slot: an empty slot receives a copy
  // of the key, a slot that holds bytes receives as many leading bytes of the
  // key as fit and keeps its length. At most keys.size() slots are filled;
  // callers size the list with GetKeyCount first.
  virtual Error GetKeys(std::vector<Bytes>& keys) = 0;
  virtual Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) = 0;
  // A new, empty batch bound to this table.
  virtual std::unique_ptr<IBatch> NewBatch() = 0;
  // Opens the table in the folder, creating it when absent; bufferSize is the
  // buffer-size class of the back end.
  virtual Error Open(const std::string& path, int bufferSize) = 0;
  // Opens an existing table for reading only.
  virtual Error OpenReadOnly(const std::string& path) = 0;
  // The stored value; an absent key gives the error of code 10.
  virtual Result<Bytes> Read(ByteView key) = 0;
  // Calls fn for every pair in key order; stops at the first failure of fn.
  virtual void ScanAll(const ScanFn& fn) = 0;
  virtual void ScanPrefix(ByteView prefix, const ScanFn& fn) = 0;
  // Stores the value under the key, replacing any earlier value.
  virtual Error Write(ByteView key, ByteView value) = 0;
  // The step that holds a write it takes now, while one runs that may still
  // be dropped without a trace (a set journal's overlay while its step
  // runs): the write's success then does not tell that it reached the
  // store, and the step tells later what became of it. None for a store
  // that takes writes itself.
  virtual std::shared_ptr<const HeldWriteStep> HoldingStep() const { return nullptr; }
  bool HoldsDroppableWrites() const { return HoldingStep() != nullptr; }
};

// Returns a fresh, unopened store; table owners get one per table.
using StorageFactory = std::function<std::shared_ptr<IDataStorage>()>;

// The key bytes of a text key.
inline ByteView TextKey(std::string_view key) {
  return ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

struct BaseStorageExport {
  std::shared_ptr<IDataStorage> Storage;
  bool Writable = false;
  bool Verbose = false;
  std::string Dbpath;
  int BufferSize = 0;
};

class BaseStorage {
 public:
  // Sets the store and clears the writable switch.
  void SetStorage(std::shared_ptr<IDataStorage> storage);
  const std::shared_ptr<IDataStorage>& GetDataStorage() const { return storage_; }
  void SetWritable(bool writable) { writable_ = writable; }
  bool IsWritable() const { return writable_; }
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  bool IsVerbose() const { return verbose_; }
  const std::string& Dbpath() const { return dbpath_; }

  // Without a store: success, nothing changes. Otherwise records the class
  // and the path, then opens the store with both.
  Error Open(const std::string& name, int bufferSize);
  Error OpenReadOnly(const std::string& name);
  void Close();
  void Flush();
  // Deletes every key of the table, whatever the writable switch says;
  // failures are logged when verbose, and the walk goes on.
  void DelAll();

  Error WriteUInt32(std::string_view key, uint32_t value);
  Error WriteInt32(std::string_view key, int32_t value);
  Error WriteInt64(std::string_view key, int64_t value);
  std::pair<uint32_t, Error> ReadUInt32(std::string_view key) const;
  std::pair<int32_t, Error> ReadInt32(std::string_view key) const;
  std::pair<int64_t, Error> ReadInt64(std::string_view key) const;

  // When verbose, writes the line to the log (storage category, level 9).
  template <class... A>
  std::pair<int, Error> Log(std::string_view format, const A&... args) const {
    if (verbose_) logLine(strfmt::Sprintf(format, args...));
    return {0, Error()};
  }

  BaseStorageExport Export() const { return {storage_, writable_, verbose_, dbpath_, bufferSize_}; }

  // The profiled node's tag when the path contains the profiled database
  // folder name, else -1.
  int DebugGetTag() const;

  // Writes and deletes this table dropped because it was not writable.
  uint64_t DroppedWrites() const { return droppedWrites_; }

  // True when a write or delete may go to the store; counts (and in debug
  // builds logs) one dropped write when the table has a store but is not
  // writable.
  bool admitWrite();

 private:
  void logLine(const std::string& text) const;

  std::shared_ptr<IDataStorage> storage_;
  bool writable_ = false;
  bool verbose_ = false;
  std::string dbpath_;
  int bufferSize_ = 0;
  uint64_t droppedWrites_ = 0;
};

// Writes and deletes dropped by all tables of the process because they were
// not writable.
uint64_t DroppedWritesTotal();

// The error of a read from a table without a store.
const Error& ErrStorageIsNil();

// True for a read error that only says nothing is stored: the store's
// error of a key it does not hold ("not found in db"), or a table without a
// store (ErrStorageIsNil); false for success and for every other error.
inline bool IsNotStored(const Error& e) {
  return e && (cerrors::ErrCode(e) == cerrors::E_DB_NotFound || Error::Same(e, ErrStorageIsNil()));
}

// ---------------------------------------------------------------------------
// Shared by the back ends.

// The range of keys that begin with `prefix`: [prefix, limit), the limit
// being the prefix without its trailing 0xFF bytes and its last remaining
// byte increased by one; no limit (hasLimit false) when no byte remains.
struct PrefixRange {
  Bytes start;
  Bytes limit;
  bool hasLimit = false;
};
PrefixRange MakePrefixRange(ByteView prefix);

// Fills one slot of a key listing as IDataStorage::GetKeys describes it.
void FillKeySlot(Bytes& slot, ByteView key);

// The error of an operation on a store that is not open.
const Error& ErrNotOpen();
// The error of a write to a store opened read-only.
const Error& ErrReadOnly();

// ---------------------------------------------------------------------------
// Package functions over a table.

// Deletes the key when the table has a store and is writable; otherwise
// success without effect.
Error Del(BaseStorage& st, ByteView key);
// The store's Read; without a store, "Storage is nil".
Result<Bytes> ReadRaw(const BaseStorage& st, ByteView key);
// All keys of the table in key order, with the error of the store's listing;
// without a store, no keys and success.
std::pair<std::vector<Bytes>, Error> GetRawKeys(const BaseStorage& st);

// `write` receives a fresh growable buffer. Without a store or when not
// writable: success, and write is not called. A failure of write is returned
// and nothing is stored; otherwise the bytes go under the key.
template <class F>
Error Write_b(BaseStorage& st, ByteView key, F&& write) {
  if (!st.GetDataStorage() || !st.admitWrite()) return {};
  codec::Buffer buf;
  codec::Writer& sink = buf;
  if (Error err = write(sink)) return err;
  return st.GetDataStorage()->Write(key, buf.View());
}

// Reads the value under key and hands it to `read` (codec::ByteReader& ->
// std::pair<T, Error>) through a copying reader; on a store error returns the
// zero T and that error, otherwise read's value and error unchanged.
template <class T, class F>
std::pair<T, Error> Read_b(const BaseStorage& st, ByteView key, F&& read) {
  Result<Bytes> raw = ReadRaw(st, key);
  if (!raw.ok()) return {T{}, raw.error()};
  codec::BytesReader over(*raw);
  codec::byteCopyReader copying(over);
  codec::ByteReader& r = copying;
  return read(r);
}

// One fixed-width value in the codec's form (big-endian numbers).
template <class T>
std::pair<T, Error> Read_v(const BaseStorage& st, ByteView key) {
  return Read_b<T>(st, key, [](codec::ByteReader& r) {
    T v{};
    Error err = codec::BinaryReads(r, v);
    return std::pair<T, Error>(v, err);
  });
}

template <class T>
Error Write_v(BaseStorage& st, ByteView key, const T& value) {
  return Write_b(st, key, [&value](codec::Writer& w) { return codec::BinaryWrites(w, value); });
}

// A key built by writeKey (codec::Writer& -> Error). A failure of the writer
// is a broken invariant ("key encode failure" to the assertion function) and
// is returned, so failed keys never collide on one empty key.
template <class F>
Result<Bytes> MakeCustomKey(F&& writeKey) {
  codec::Buffer buf;
  codec::Writer& sink = buf;
  Error err = writeKey(sink);
  assert::Should(!err, "key encode failure");
  if (err) return err;
  return buf.Take();
}

// The 4-byte key of a 32-bit number, least significant byte first (so such
// keys do not sort in numeric order).
Bytes MakeInt32Key(uint32_t n);

namespace detail {
// Lists the raw keys (count, then fill) and hands each to take(key) in key
// order. Without a store: false, nothing is listed.
bool listKeys(const BaseStorage& st, Error& err, const std::function<void(const Bytes&)>& take);

}  // namespace detail

// The 4-byte keys read as little-endian 32-bit numbers of type T, in key
// order (which is not numeric order).
template <class T>
  requires(sizeof(T) == 4 && (std::is_integral_v<T> || std::is_enum_v<T>))
Error GetInt32Keys(const BaseStorage& st, std::vector<T>& keys) {
  std::vector<T> out;
  Error err;
  const bool listed = detail::listKeys(st, err, [&](const Bytes& k) {
    if (k.size() != 4) return;
    const uint32_t v = uint32_t{k[0]} | uint32_t{k[1]} << 8 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 24;
    out.push_back(static_cast<T>(v));
  });
  if (!listed) return {};
  if (err) return err;
  keys = std::move(out);
  return {};
}

// Every key that readKey (codec::ByteReader&, K&) -> Error decodes without
// error, in key order. Bytes left unread are not checked.
template <class K, class F>
Error GetCustomKeys(const BaseStorage& st, std::vector<K>& keys, F&& readKey) {
  std::vector<K> out;
  Error err;
  const bool listed = detail::listKeys(st, err, [&](const Bytes& k) {
    K key{};
    codec::BytesReader r(k);
    codec::ByteReader& br = r;
    if (!readKey(br, key)) out.push_back(std::move(key));
  });
  if (!listed) return {};
  if (err) return err;
  keys = std::move(out);
  return {};
}

}  // namespace qc::util::storage
