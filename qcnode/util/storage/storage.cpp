/*
 * Puts a table's switches and error rules in front of whichever store it holds. Deletes and typed
 * writes ask admitWrite before they reach the store, and refused ones are counted per table and
 * per process; DelAll goes straight to the store. Reads do not depend on the writable switch. The
 * remaining functions give back ends one shared meaning for prefix ranges, key slots and error
 * values.
 */
#include "util/storage/storage.h"

#include <algorithm>
#include <atomic>

#include "util/clog/clog.h"
#include "util/swatch/swatch.h"

namespace qc::util::storage {

namespace {
std::atomic<uint64_t> droppedTotal{0};

constexpr unsigned kStorageLogLevel = 9;
}  // namespace

uint64_t DroppedWritesTotal() { return droppedTotal.load(std::memory_order_relaxed); }

// Returns one shared instance, because IsNotStored recognises it with Error::Same.
const Error& ErrStorageIsNil() {
  static const Error err = Error::Text("Storage is nil");
  return err;
}

void BaseStorage::SetStorage(std::shared_ptr<IDataStorage> storage) {
  storage_ = std::move(storage);
  writable_ = false;
}

Error BaseStorage::Open(const std::string& name, int bufferSize) {
  if (!storage_) return {};
  bufferSize_ = bufferSize;
  // Recorded before the attempt, so the path is kept even when the open fails.
  dbpath_ = name;
  return storage_->Open(name, bufferSize);
}

Error BaseStorage::OpenReadOnly(const std::string& name) {
  if (!storage_) return {};
  dbpath_ = name;
  return storage_->OpenReadOnly(name);
}

int BaseStorage::DebugGetTag() const {
  if (dbpath_.find(swatch::MyStorage) != std::string::npos) return swatch::MyTag.load(std::memory_order_relaxed);
  return -1;
}

void BaseStorage::Close() {
  if (storage_) storage_->Close();
}

void BaseStorage::Flush() {
  if (storage_) storage_->Flush();
}

void BaseStorage::DelAll() {
  if (!storage_) return;
  // The keys are collected before the first deletion, so no entry is removed during a walk over
  // the store.
  std::vector<Bytes> keys(static_cast<size_t>(storage_->GetKeyCount()));
  if (Error err = storage_->GetKeys(keys)) {
    Log("DelAll failure in GetKeys, path:%v, err:%v\n", dbpath_, err);
    return;
  }
  for (const Bytes& k : keys) {
    if (Error err = storage_->Del(k)) Log("DelAll failure in Del(Key):%v, path:%v, err:%v\n", k, dbpath_, err);
  }
}

// A writable table passes even without a store, so callers must test for the store first, as Del
// and Write_b do.
bool BaseStorage::admitWrite() {
  if (writable_) return true;
  if (!storage_) return false;
  ++droppedWrites_;
  droppedTotal.fetch_add(1, std::memory_order_relaxed);
#ifndef NDEBUG
  // The first drop of a table and then every power of two: visible, bounded.
  if ((droppedWrites_ & (droppedWrites_ - 1)) == 0) {
    // Drops 1, 2, 4 and 8 are logged; drop 6 is not, since 6 & 5 is 4.
    clog::Printf(clog::CL_Storage, clog::L_WARNING, false,
                 "write to a table that is not writable was dropped, path:%v, dropped:%v\n", dbpath_, droppedWrites_);
  }
#endif
  return false;
}

void BaseStorage::logLine(const std::string& text) const {
  clog::Printf(clog::CL_Storage, kStorageLogLevel, false, "%s", text);
}

Error BaseStorage::WriteUInt32(std::string_view key, uint32_t value) { return Write_v(*this, TextKey(key), value); }
Error BaseStorage::WriteInt32(std::string_view key, int32_t value) { return Write_v(*this, TextKey(key), value); }
Error BaseStorage::WriteInt64(std::string_view key, int64_t value) { return Write_v(*this, TextKey(key), value); }
std::pair<uint32_t, Error> BaseStorage::ReadUInt32(std::string_view key) const {
  return Read_v<uint32_t>(*this, TextKey(key));
}
std::pair<int32_t, Error> BaseStorage::ReadInt32(std::string_view key) const {
  return Read_v<int32_t>(*this, TextKey(key));
}
std::pair<int64_t, Error> BaseStorage::ReadInt64(std::string_view key) const {
  return Read_v<int64_t>(*this, TextKey(key));
}

Error Del(BaseStorage& st, ByteView key) {
  if (!st.GetDataStorage() || !st.admitWrite()) return {};
  return st.GetDataStorage()->Del(key);
}

Result<Bytes> ReadRaw(const BaseStorage& st, ByteView key) {
  if (!st.GetDataStorage()) return ErrStorageIsNil();
  return st.GetDataStorage()->Read(key);
}

std::pair<std::vector<Bytes>, Error> GetRawKeys(const BaseStorage& st) {
  std::pair<std::vector<Bytes>, Error> out;
  if (!st.GetDataStorage()) return out;
  IDataStorage& s = *st.GetDataStorage();
  // The slots start empty, so each one takes a full copy of its key.
  out.first.resize(static_cast<size_t>(s.GetKeyCount()));
  out.second = s.GetKeys(out.first);
  return out;
}

const Error& ErrNotOpen() {
  static const Error err = Error::Text("db is not open");
  return err;
}

const Error& ErrReadOnly() {
  static const Error err = Error::Text("db is opened read-only");
  return err;
}

// Trailing 0xFF bytes are removed because adding one would wrap them to 0. For {0x61, 0xFF} the
// limit becomes {0x62}, which still lies above {0x61, 0xFF, 0x07}.
PrefixRange MakePrefixRange(ByteView prefix) {
  PrefixRange r;
  r.start.assign(prefix.begin(), prefix.end());
  Bytes limit(prefix.begin(), prefix.end());
  while (!limit.empty() && limit.back() == 0xFF) limit.pop_back();
  if (!limit.empty()) {
    ++limit.back();
    r.limit = std::move(limit);
    r.hasLimit = true;
  }
  return r;
}

// A 4-byte slot given a 2-byte key keeps its own last two bytes; a 2-byte slot given a 4-byte key
// takes the first two.
void FillKeySlot(Bytes& slot, ByteView key) {
  if (slot.empty()) {
    slot.assign(key.begin(), key.end());
  } else {
    std::copy_n(key.begin(), std::min(slot.size(), key.size()), slot.begin());
  }
}

// For example, 256 becomes 00 01 00 00 and sorts before 1, which becomes 01 00 00 00.
Bytes MakeInt32Key(uint32_t n) {
  return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
}

namespace detail {
// True means that a store was present, not that the listing worked, so callers must check err as
// well. After a listing error, take is not called.
bool listKeys(const BaseStorage& st, Error& err, const std::function<void(const Bytes&)>& take) {
  if (!st.GetDataStorage()) return false;
  auto [keys, e] = GetRawKeys(st);
  err = e;
  if (err) return true;
  for (const Bytes& k : keys) take(k);
  return true;
}
}  // namespace detail

}  // namespace qc::util::storage
