/*
 * Keeps one LevelDB database behind the storage interface and lets it be closed, opened or
 * reopened while other threads read it. Reads, scans, flushes and writes hold a lease that counts
 * them in readers_; a swap of db_ holds back new leases and waits for that count to reach zero.
 * Writes also pass through gate_, which is handed the operation and a way to reopen the store
 * after a failure. The block cache, the filter policy and the profile are shared by the stores of
 * the process, the cache and the profile each under a mutex.
 */
#include "util/storage/leveldbstorage/leveldbstorage.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace qc::util::storage::leveldbstorage {

namespace {

// The slice borrows the bytes of b, so b must outlive the LevelDB call that gets it.
leveldb::Slice slice(ByteView b) { return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size()); }
ByteView view(const leveldb::Slice& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Error fromStatus(const leveldb::Status& s) {
  if (s.ok()) return {};
  return Error::Text(s.ToString());
}

// The limit is exclusive and compared as unsigned bytes, like LevelDB's default key order; a range
// without one runs to the last key.
bool belowLimit(const leveldb::Slice& key, const PrefixRange& r) {
  return !r.hasLimit || key.compare(slice(r.limit)) < 0;
}

// The block cache the stores share, made on first use; a new capacity makes
// a new cache for the stores opened from then on.
std::atomic<int64_t> blockCacheCapacity{kDefaultBlockCacheCapacity};
std::mutex mtxCache;
std::shared_ptr<leveldb::Cache> sharedCache;  // guarded by mtxCache
int64_t sharedCacheCapacity = 0;              // guarded by mtxCache

std::shared_ptr<leveldb::Cache> blockCache() {
  // Read once, so the cache made and the capacity noted beside it agree even if the setting
  // changes meanwhile. Only the latest cache is kept: stores opened at 8 MiB, then 16, then 8
  // again use three caches.
  const int64_t want = blockCacheCapacity.load(std::memory_order_relaxed);
  std::lock_guard lock(mtxCache);
  if (!sharedCache || sharedCacheCapacity != want) {
    sharedCache.reset(leveldb::NewLRUCache(static_cast<size_t>(want)));
    sharedCacheCapacity = want;
  }
  return sharedCache;
}

// The Bloom filter policy of every table, kept for the life of the process.
const leveldb::FilterPolicy* bloomFilter() {
  // Never deleted, since open databases hold the bare pointer, even those closed while the process
  // exits.
  static const leveldb::FilterPolicy* f = leveldb::NewBloomFilterPolicy(10);
  return f;
}

std::mutex mtxProfile;
DbProfile profile;  // guarded by mtxProfile

// Times one profiled operation under "dbProf_<op>_" + path.
class profWatch {
 public:
  // When off, it builds no name and touches no stopwatch. There is no stop in a destructor, so a
  // caller must reach stop() itself.
  profWatch(bool on, const char* op, const std::string& path) : on_(on) {
    if (on_) {
      name_ = op;
      name_ += path;
      swatch::Start(name_);
    }
  }
  void stop() {
    if (on_) swatch::Stop(name_);
  }

 private:
  bool on_;
  std::string name_;
};

}  // namespace

// How long a reopen waits for the reads that run (one of them may itself
// wait for the write that reopens).
constexpr std::chrono::seconds kReopenWait{5};

// The stores whose leases the thread holds (a read inside a scan takes a
// second one).
thread_local std::vector<const LevelDBStorage*> heldLeases;

bool holdsLease(const LevelDBStorage* s) {
  return std::find(heldLeases.begin(), heldLeases.end(), s) != heldLeases.end();
}

// A read of the store: db_ stays as it is while the lease is held. A new
// lease waits while a swap of db_ is wanted or runs, but for one the thread
// takes inside its own.
class readLease {
 public:
  explicit readLease(LevelDBStorage& s) : s_(s) {
    // A swap waits for readers_ to reach zero, which includes the thread's outer lease, so a
    // nested lease that waited for the swap would deadlock with it.
    const bool nested = holdsLease(&s_);
    std::unique_lock lock(s_.swapMu_);
    if (!nested) s_.swapCv_.wait(lock, [this] { return !s_.swapping_ && !s_.swapWanted_; });
    ++s_.readers_;
    heldLeases.push_back(&s_);
  }
  ~readLease() {
    // Nested leases leave equal entries, so it does not matter which one goes; the store counts as
    // held until the last is erased.
    heldLeases.erase(std::find(heldLeases.begin(), heldLeases.end(), &s_));
    std::lock_guard lock(s_.swapMu_);
    // Leases and swaps wait on swapCv_ for different conditions, so all are woken; notify_one
    // could pick a thread that just goes back to sleep.
    if (--s_.readers_ == 0) s_.swapCv_.notify_all();
  }
  readLease(const readLease&) = delete;
  readLease& operator=(const readLease&) = delete;

 private:
  LevelDBStorage& s_;
};

bool LevelDBStorage::beginSwap(bool bounded) {
  if (holdsLease(this)) return false;  // its own read would wait for the swap
  std::unique_lock lock(swapMu_);
  swapCv_.wait(lock, [this] { return !swapping_ && !swapWanted_; });
  // Raised before the drain, so that a steady stream of new reads cannot keep readers_ above zero.
  swapWanted_ = true;
  auto drained = [this] { return readers_ == 0; };
  if (!bounded) {
    swapCv_.wait(lock, drained);
  } else if (!swapCv_.wait_for(lock, kReopenWait, drained)) {
    // The timed-out request is withdrawn and the leases it held back are woken, or they would
    // sleep on.
    swapWanted_ = false;
    swapCv_.notify_all();
    return false;
  }
  // Both flags change under one lock, so no new lease slips in between the drain and the swap.
  swapWanted_ = false;
  swapping_ = true;
  return true;
}

// Call only after beginSwap returned true: it clears swapping_ without checking whose swap runs.
void LevelDBStorage::endSwap() {
  std::lock_guard lock(swapMu_);
  swapping_ = false;
  swapCv_.notify_all();
}

DbProfile GetDbProfile() {
  std::lock_guard lock(mtxProfile);
  return profile;
}

void ClearDbProfile() {
  std::lock_guard lock(mtxProfile);
  profile = DbProfile{};
}

// Callers ask once per operation and keep the answer, so the stopwatch and the counters agree even
// if the flag flips midway.
bool LevelDBStorage::profiled() const {
  return swatch::ProfileDb.load(std::memory_order_relaxed) && dbPath_.find(swatch::MyStorage) != std::string::npos;
}

void SetBlockCacheCapacity(int64_t bytes) {
  // Clamped before open casts it to size_t, where a negative number would become a huge capacity.
  blockCacheCapacity.store(std::max<int64_t>(bytes, 0), std::memory_order_relaxed);
}

int64_t BlockCacheCapacity() { return blockCacheCapacity.load(std::memory_order_relaxed); }

// The sizes do not rise with the class: class 4 gets 5 MiB, classes 5 and 6 get 4 MiB. Unknown
// classes, such as -1 or 7, get the 512 KiB of class 2.
int64_t WriteBufferSize(int bufferSize) {
  switch (bufferSize) {
    case 0:
      return 16 * 1024;
    case 1:
      return 64 * 1024;
    case 2:
      return 512 * 1024;
    case 3:
      return 2 * 1024 * 1024;
    case 4:
      return 5 * 1024 * 1024;
    case 5:
    case 6:
      return 4 * 1024 * 1024;
    default:
      return 512 * 1024;
  }
}

// Defined here because the header only forward-declares leveldb::DB, and unique_ptr needs the
// whole type to delete it.
LevelDBStorage::LevelDBStorage() = default;
LevelDBStorage::~LevelDBStorage() = default;

Error LevelDBStorage::open(const std::string& path, bool readOnly, int64_t writeBuffer) {
  if (dbPath_ != path) dbPath_ = path;  // a reopen keeps it (writers read it beside)
  // The old handle goes first: it holds the folder's lock, which would make a reopen of the same
  // path fail, and it uses the cache replaced next.
  db_.reset();
  cache_ = blockCache();
  readOnly_ = readOnly;
  writeBuffer_ = writeBuffer;
  // A new database only where the folder holds no data: a folder with
  // data that its manifest does not account for is refused, never opened.
  Result<bool> holdsData = ldbfolder::CheckBeforeOpen(path);
  Error err = holdsData.ok() ? Error() : holdsData.error();
  leveldb::DB* db = nullptr;
  if (!err) {
    leveldb::Options opts;
    opts.create_if_missing = !readOnly && !*holdsData;
    opts.paranoid_checks = true;
    // LevelDB does not take ownership of the cache; cache_ keeps it alive for as long as db_ is
    // open.
    opts.block_cache = cache_.get();
    opts.filter_policy = bloomFilter();
    // Zero, as OpenReadOnly passes, keeps LevelDB's default size.
    if (writeBuffer > 0) opts.write_buffer_size = static_cast<size_t>(writeBuffer);
    err = fromStatus(leveldb::DB::Open(opts, path, &db));
    if (err) err = Error::Text(util::strfmt::Sprintf("store %s: %s", path, err.text()));
  }
  std::unique_ptr<leveldb::DB> opened(db);
  if (err) {
    clog::Printf(clog::CL_Storage, clog::L_CRITICAL_ERROR, false, "error : %v\n", err);
    return err;
  }
  db_ = std::move(opened);
  return {};
}

Error LevelDBStorage::Open(const std::string& path, int bufferSize) {
  const bool swapped = beginSwap(false);
  gate_.Clear();
  Error err = open(path, false, WriteBufferSize(bufferSize));
  if (swapped) endSwap();
  return err;
}

Error LevelDBStorage::OpenReadOnly(const std::string& path) {
  const bool swapped = beginSwap(false);
  gate_.Clear();
  Error err = open(path, true, 0);
  if (swapped) endSwap();
  return err;
}

void LevelDBStorage::Close() {
  const bool swapped = beginSwap(false);
  // The database goes before the cache it uses.
  db_.reset();
  cache_.reset();
  gate_.Clear();
  if (swapped) endSwap();
}

Error LevelDBStorage::reopen(const Error& failure) {
  // Asked before the swap, so while the folder is not ready, reads are not held up and the open
  // handle stays.
  if (Error why = ldbfolder::ReadyToReopen(dbPath_)) return ldbfolder::RefusedAfterFailure(dbPath_, failure, why);
  if (!beginSwap(true))
    return ldbfolder::RefusedAfterFailure(dbPath_, failure, Error::Text("reads of it did not end"));
  const std::string path = dbPath_;
  Error err = open(path, readOnly_, writeBuffer_);
  endSwap();
  if (err) return ldbfolder::RefusedAfterFailure(path, failure, err);
  clog::Printf(clog::CL_Storage, clog::L_WARNING, false, "store %s reopened after a failed write (%v)\n", path,
               failure);
  return {};
}

template <class Op>
Error LevelDBStorage::write(Op&& op) {
  return gate_.Pass(
      [&](bool& reached) -> Error {
        // The lease ends with this lambda. The reopen passed below must run outside it, or
        // beginSwap would see the thread's own lease and refuse.
        readLease lease(*this);
        if (Error err = writable()) return err;
        // Set only past the checks, so the gate can tell a refusal by a closed or read-only store
        // from a failure of the database.
        reached = true;
        return fromStatus(op(*db_));
      },
      [this](const Error& failure) { return reopen(failure); });
}

void LevelDBStorage::Flush() {
  readLease lease(*this);
  // Two null bounds mean the whole key range.
  if (db_) db_->CompactRange(nullptr, nullptr);
}

Error LevelDBStorage::writable() const {
  if (!db_) return ErrNotOpen();
  if (readOnly_) return ErrReadOnly();
  return {};
}

Result<Bytes> LevelDBStorage::Read(ByteView key) {
  readLease lease(*this);
  if (!db_) return ErrNotOpen();
  const bool prof = profiled();
  profWatch w(prof, "dbProf_r_", dbPath_);
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), slice(key), &value);
  w.stop();
  if (prof) {
    std::lock_guard lock(mtxProfile);
    profile.G_readCount[dbPath_] += 1;
    // A miss still counts its key: reading "key" with the value "value" and then an absent
    // "absent" adds 8 and 6 bytes.
    profile.G_readSize[dbPath_] += static_cast<int64_t>(key.size() + value.size());
    if (!s.ok()) profile.G_readCountErr[dbPath_] += 1;
  }
  if (s.IsNotFound()) return cerrors::New(cerrors::E_DB_NotFound);
  if (!s.ok()) return fromStatus(s);
  return Bytes(value.begin(), value.end());
}

Error LevelDBStorage::Write(ByteView key, ByteView value) {
  const bool prof = profiled();
  // The watch spans the whole gate pass, so waits for a lease and a reopen count in the write's
  // time.
  profWatch w(prof, "dbProf_w_", dbPath_);
  Error err = write([&](leveldb::DB& db) { return db.Put(leveldb::WriteOptions(), slice(key), slice(value)); });
  w.stop();
  if (prof) {
    std::lock_guard lock(mtxProfile);
    profile.G_writeCount[dbPath_] += 1;
    profile.G_writeSize[dbPath_] += static_cast<int64_t>(key.size() + value.size());
    if (err) profile.G_writeCountErr[dbPath_] += 1;
  }
  return err;
}

Error LevelDBStorage::Del(ByteView key) {
  const bool prof = profiled();
  profWatch w(prof, "dbProf_d_", dbPath_);
  Error err = write([&](leveldb::DB& db) { return db.Delete(leveldb::WriteOptions(), slice(key)); });
  w.stop();
  if (prof) {
    std::lock_guard lock(mtxProfile);
    profile.G_delCount[dbPath_] += 1;
    if (err) profile.G_delCountErr[dbPath_] += 1;
  }
  return err;
}

template <class F>
Error LevelDBStorage::walk(ByteView prefix, F&& f) {
  readLease lease(*this);
  if (!db_) return ErrNotOpen();
  const PrefixRange r = MakePrefixRange(prefix);
  // Declared after the lease and so destroyed before it: LevelDB needs its iterators gone before
  // the database is deleted.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(slice(r.start)); it->Valid() && belowLimit(it->key(), r); it->Next()) {
    if (!f(*it)) break;
  }
  // Valid() turns false at the end of the data and on an error alike; the status tells them apart.
  return fromStatus(it->status());
}

int64_t LevelDBStorage::GetKeyCount() { return GetKeyCountByPrefix({}); }

int64_t LevelDBStorage::GetKeyCountByPrefix(ByteView prefix) {
  // This lease ends with the if; walk takes its own and checks db_ again. A closed store returns
  // here, before anything is profiled.
  if (readLease lease(*this); !db_) return 0;
  const bool prof = profiled();
  profWatch w(prof, "dbProf_gkc_", dbPath_);
  int64_t n = 0;
  walk(prefix, [&n](leveldb::Iterator&) { return ++n, true; });
  w.stop();
  if (prof) {
    std::lock_guard lock(mtxProfile);
    profile.G_getKeyCountCount[dbPath_] += 1;
  }
  return n;
}

Error LevelDBStorage::GetKeys(std::vector<Bytes>& keys) { return GetKeysByPrefix(keys, {}); }

Error LevelDBStorage::GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) {
  if (readLease lease(*this); !db_) return ErrNotOpen();
  const bool prof = profiled();
  profWatch w(prof, "dbProf_gk_", dbPath_);
  size_t j = 0;
  Error err = walk(prefix, [&](leveldb::Iterator& it) {
    // The caller's vector size is the limit: with 3 slots and 5 matching keys, the first 3 in key
    // order are filled. With fewer matches the later slots are not touched.
    if (j == keys.size()) return false;
    FillKeySlot(keys[j++], view(it.key()));
    return true;
  });
  w.stop();
  if (prof) {
    std::lock_guard lock(mtxProfile);
    profile.G_getKeysCount[dbPath_] += 1;
  }
  return err;
}

void LevelDBStorage::ScanAll(const ScanFn& fn) { ScanPrefix({}, fn); }

void LevelDBStorage::ScanPrefix(ByteView prefix, const ScanFn& fn) {
  // An error from fn ends the scan. The views point into the iterator and hold only during the
  // call, so fn must copy what it keeps.
  walk(prefix, [&fn](leveldb::Iterator& it) { return !fn(view(it.key()), view(it.value())); });
}

// Collects changes in memory and applies them in one atomic LevelDB write, which takes the same
// gate and lease as a single Write.
class ldbBatch final : public IBatch {
 public:
  explicit ldbBatch(LevelDBStorage& db) : db_(db) {}
  Error Delete(ByteView key) override {
    batch_.Delete(slice(key));
    return {};
  }
  Error Put(ByteView key, ByteView value) override {
    batch_.Put(slice(key), slice(value));
    // Value bytes only: keys and deletions add nothing.
    size_ += static_cast<int64_t>(value.size());
    return {};
  }
  void Reset() override {
    batch_.Clear();
    size_ = 0;
  }
  int64_t ValueSize() const override { return size_; }
  Error Write() override {
    // The batch is not emptied by a write; without Reset, a second Write applies the same changes
    // again.
    return db_.write([this](leveldb::DB& db) { return db.Write(leveldb::WriteOptions(), &batch_); });
  }

 private:
  LevelDBStorage& db_;
  leveldb::WriteBatch batch_;
  int64_t size_ = 0;
};

std::unique_ptr<IBatch> LevelDBStorage::NewBatch() { return std::make_unique<ldbBatch>(*this); }

StorageFactory Factory() {
  return []() -> std::shared_ptr<IDataStorage> { return std::make_shared<LevelDBStorage>(); };
}

}  // namespace qc::util::storage::leveldbstorage
