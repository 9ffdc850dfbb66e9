// LevelDBStorage: the IDataStorage of the node's tables over LevelDB (one
// database folder per table, Snappy block compression).
//
// Open creates the database only when the folder holds no data, and chooses
// the write buffer by the buffer-size class (WriteBufferSize). Before LevelDB
// sees the folder, the checks of ldbfolder::CheckBeforeOpen refuse a folder
// that holds table files or a write-ahead log its manifest does not account
// for (no CURRENT, CURRENT naming no manifest, the manifest missing, cut
// inside a record or at a record boundary, damaged, or naming tables that are
// gone, cut or not ending as tables): the error names the folder and the
// folder is left untouched, where LevelDB alone would make a new, empty
// database there, delete the tables the lost records named, or fail only at
// reads. Checks of LevelDB's own (paranoid_checks) are on. Every store
// opened in the process shares one LRU cache of uncompressed table blocks
// (its capacity a setting, SetBlockCacheCapacity, default
// kDefaultBlockCacheCapacity), and tables written from then on carry a Bloom
// filter (10 bits a key) that spares reads of tables without the key; the
// stored records are the same with or without either. Every other option
// stays at LevelDB's defaults, and writes are not synced to disk one by one.
// OpenReadOnly opens an existing database only. LevelDB has no read-only open
// of its own, so the store emulates it: after OpenReadOnly, Write, Del and
// batch writes are refused with "db is opened read-only" (the folder is still
// locked against other openers, as with any open).
//
// Close closes the database and keeps the path; afterwards (and before any
// Open) reads, writes and listings fail with "db is not open", scans and Flush
// do nothing and key counts are 0. A batch must not outlive its store.
//
// Database profile: while swatch::ProfileDb is on, reads, writes, deletes,
// key counts and key listings of a store whose path contains
// swatch::MyStorage are timed under the stopwatches "dbProf_r_", "dbProf_w_",
// "dbProf_d_", "dbProf_gkc_" and "dbProf_gk_" followed by the path, and
// counted per path in the process-wide profile (GetDbProfile).
//
// A write (Write, Del, a batch's Write) that LevelDB fails, as on a full
// disk, may leave part of its record in the write-ahead log, and a failure
// of LevelDB's background work makes it refuse every later write; so after
// such a failure (ldbfolder::WriteGate) the store lets no write reach the
// database until it is reopened. The next write tries that first, once the
// file system has room for it again (ldbfolder::ReadyToReopen), after the
// reads of other threads that run then (new reads wait until the store is
// open again; if they do not end within 5 s, or the write runs inside a read
// of the same thread, as from a scan's callback, the write is refused rather
// than the store reopened under them): the database is
// closed and opened again from its folder, whose checks set aside the torn
// tail the failed write left, and the write goes on. Until then every write
// is refused with an error that names the store, the failure and why it is
// not reopened yet, and reads see the database as it was. A reopen that
// fails leaves the store closed (reads fail with "db is not open") until a
// later write reopens it.
//
// Thread safety: a store is meant for one thread at a time; reads on other
// threads beside it are safe against the reopen above (and against Close and
// Open, which wait for running reads in the same way). The profile is shared
// by all stores and guarded by its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/storage/storage.h"

namespace leveldb {
class Cache;
class DB;
}

namespace qc::util::storage::leveldbstorage {

// The write buffer, in bytes, of a buffer-size class.
int64_t WriteBufferSize(int bufferSize);

inline constexpr int64_t kDefaultBlockCacheCapacity = int64_t(256) << 20;
// The capacity in bytes of the shared block cache for stores opened from
// now on (negative counts as 0); stores already open keep theirs until they
// close (the last store of a cache frees it).
void SetBlockCacheCapacity(int64_t bytes);
int64_t BlockCacheCapacity();

class LevelDBStorage final : public IDataStorage {
 public:
  LevelDBStorage();
  ~LevelDBStorage() override;
  LevelDBStorage(const LevelDBStorage&) = delete;
  LevelDBStorage& operator=(const LevelDBStorage&) = delete;

  const std::string& GetPath() const { return dbPath_; }

  void Close() override;
  Error Del(ByteView key) override;
  void Flush() override;
  int64_t GetKeyCount() override;
  int64_t GetKeyCountByPrefix(ByteView prefix) override;
  Error GetKeys(std::vector<Bytes>& keys) override;
  Error GetKeysByPrefix(std::vector<Bytes>& keys, ByteView prefix) override;
  std::unique_ptr<IBatch> NewBatch() override;
  Error Open(const std::string& path, int bufferSize) override;
  Error OpenReadOnly(const std::string& path) override;
  Result<Bytes> Read(ByteView key) override;
  void ScanAll(const ScanFn& fn) override;
  void ScanPrefix(ByteView prefix, const ScanFn& fn) override;
  Error Write(ByteView key, ByteView value) override;

 private:
  friend class ldbBatch;
  friend class readLease;
  Error open(const std::string& path, bool readOnly, int64_t writeBuffer);
  Error writable() const;
  // Runs op(db) as a write through the gate.
  template <class Op>
  Error write(Op&& op);
  // The gate's reopen after `failure`: empty when the store is open again.
  Error reopen(const Error& failure);
  // Keeps reads out while db_ is replaced: new reads wait, running ones
  // end first (when `bounded`, within a few seconds). False (nothing kept
  // out) when the thread itself is inside a read of the store, or the reads
  // did not end in time.
  bool beginSwap(bool bounded);
  void endSwap();
  // Walks the prefix range in key order until f returns false; the walk's
  // error, if any.
  template <class F>
  Error walk(ByteView prefix, F&& f);

  bool profiled() const;

  std::shared_ptr<leveldb::Cache> cache_;  // outlives db_, which uses it
  std::unique_ptr<leveldb::DB> db_;
  std::string dbPath_;
  bool readOnly_ = false;
  int64_t writeBuffer_ = 0;
  ldbfolder::WriteGate gate_;
  // Running reads (and writes) and the swap of db_ that keeps them out.
  std::mutex swapMu_;
  std::condition_variable swapCv_;
  int readers_ = 0;
  bool swapWanted_ = false;
  bool swapping_ = false;
};

// The database profile: counters per database path.
struct DbProfile {
  std::map<std::string, int64_t> G_readCount;       // reads
  std::map<std::string, int64_t> G_readSize;        // key plus value bytes of reads
  std::map<std::string, int64_t> G_readCountErr;    // reads that reported any error, absent keys included
  std::map<std::string, int64_t> G_writeCount;      // writes
  std::map<std::string, int64_t> G_writeSize;       // key plus value bytes of writes
  std::map<std::string, int64_t> G_writeCountErr;   // writes that failed
  std::map<std::string, int64_t> G_delCount;        // deletions
  std::map<std::string, int64_t> G_delCountErr;     // deletions that failed
  std::map<std::string, int64_t> G_getKeyCountCount;  // key counts, prefixed or not
  std::map<std::string, int64_t> G_getKeysCount;      // key listings, prefixed or not
};
// A copy of the profile.
DbProfile GetDbProfile();
// Empties every counter of the profile.
void ClearDbProfile();

// A factory of fresh, unopened LevelDB stores.
StorageFactory Factory();

}  // namespace qc::util::storage::leveldbstorage
