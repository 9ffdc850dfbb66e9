// The persistent key-value database of the EVM: a KeyValueStore over one
// folder of LevelDB, with a metering task that reads the store's compaction,
// write-delay and disk statistics every 3 seconds and reports them as
// metrics. A store that does not offer a statistic ends the metering quietly.
//
// A new database is made only in a folder that holds no data. A folder whose
// data its manifest does not account for (the checks of
// util::storage::ldbfolder: no CURRENT, a manifest missing, cut or damaged,
// one that lacks the records naming its tables, tables missing, cut or not
// ending as tables) is refused before LevelDB sees it, and so is a folder
// LevelDB reports corrupted: the error names the folder, is logged at error
// level and printed as a critical storage line, and the folder is left as it
// was (LevelDB alone would make a new, empty database there, or delete the
// tables the manifest lost; a repair would drop what it cannot read).
// LevelDB's own checks (paranoid_checks) are on. The LevelDB library has no
// read-only open: a database opened read-only refuses every write with
// "leveldb: read-only mode".
//
// A write (Put, Delete, a batch's Write) that LevelDB fails, as on a full
// disk, may leave part of its record at the end of the log; so from then on
// no write reaches the database until it is reopened, as with the node's
// own stores (util::storage::ldbfolder::WriteGate): the next write tries
// that first, once the file system has room for it again
// (ldbfolder::ReadyToReopen), after the reads that run then (new ones wait;
// if they do not end within 5 s, or an iterator or snapshot of the store is
// still open, the write is refused rather than the store reopened under
// them). The database is closed and opened again from its folder with the
// same settings, whose checks set aside the torn tail the failed write
// left, and the write goes on. Until then every write is refused with an
// error that names the store, the failure and why it is not reopened yet,
// and reads see the database as it was. A reopen that fails leaves the
// store closed (LevelDB holds its folder's lock: the old handle cannot stay
// open beside the new one). Its reads then try the open themselves, at
// most one try a second (ReadyToReopen first); until one succeeds they fail
// with "leveldb: closed: store ... did not open again ...", its iterators
// included, and each failed try is counted and logged (at most a line
// every 10 s). The store so opened serves the reads at once, and the next
// write goes on on it as on a reopened store.
//
// Every operation may be called from any thread. Batches, iterators and
// snapshots serve one user at a time and must be released (destroyed) before
// the database is closed. Close stops the metering task (waiting for the
// pass that runs) before it closes the store.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "util/clog/countedline.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace leveldb {
class DB;
class Env;
class WriteBatch;
struct Options;
}  // namespace leveldb

namespace qc::vmengine::evmengine::evm::ethdb::leveldb {

inline constexpr int minCache = 16;    // megabytes
inline constexpr int minHandles = 16;  // open files

extern const Error errNotFound;  // "leveldb: not found"
extern const Error errReadOnly;  // "leveldb: read-only mode"

// The settings of the store as they are handed to LevelDB.
struct StoreOptions {
  int64_t BlockCacheCapacity = 0;  // bytes; 0: the store's default
  int64_t WriteBuffer = 0;         // bytes; 0: the store's default
  int OpenFilesCacheCapacity = 0;  // 0: the store's default
  int BloomBitsPerKey = 10;
  bool DisableSeeksCompaction = true;  // LevelDB itself offers no switch for it
  bool ReadOnly = false;
  // The file system LevelDB works through; none: its own (a test's stands in
  // for a disk that loses what was not synced).
  ::leveldb::Env* Env = nullptr;
};

// The twelve metrics of one database.
struct dbMetrics {
  explicit dbMetrics(const std::string& ns);
  std::shared_ptr<metrics::Meter> compTimeMeter, compReadMeter, compWriteMeter;
  std::shared_ptr<metrics::Gauge> diskSizeGauge;
  std::shared_ptr<metrics::Meter> diskReadMeter, diskWriteMeter;
  std::shared_ptr<metrics::Meter> writeDelayMeter, writeDelayNMeter;
  std::shared_ptr<metrics::Gauge> memCompGauge, level0CompGauge, nonlevel0CompGauge, seekCompGauge;
};

// One pass of the metering over the store's statistics, kept apart from the
// task so that it can be fed sample texts. A statistic the store does not
// offer comes back from stat as an absent value.
class meterState {
 public:
  using StatFn = std::function<std::optional<std::string>(const std::string& name)>;
  using Clock = std::chrono::steady_clock;

  meterState(dbMetrics* m, const log::Logger* lg) : m_(m), log_(lg) {}
  // Runs one pass. Returns false when the collection has ended; *failure
  // then holds the failure that ended it, if any.
  bool pass(const StatFn& stat, Clock::time_point now, Error* failure);

 private:
  dbMetrics* m_;
  const log::Logger* log_;
  std::array<std::array<double, 4>, 2> compactions_{};
  int64_t passes_ = 0;
  int64_t delaystats_[2] = {0, 0};
  double iostats_[2] = {0, 0};
  std::optional<Clock::time_point> lastWritePaused_;
};

// The parsers of the statistics texts.
struct compactionTotals {
  double size = 0, time = 0, read = 0, write = 0;
  Error entryErr;  // the last field that did not parse
};
Result<compactionTotals> parseCompactionTable(const std::string& stats);
// A Go-style duration text ("1m30.5s", "500ms", "0") in nanoseconds.
Result<int64_t> parseDuration(const std::string& text);

class Database final : public KeyValueStore {
 public:
  ~Database() override;
  Result<bool> Has(ByteView key) override;
  Result<Bytes> Get(ByteView key) override;
  Error Put(ByteView key, ByteView value) override;
  Error Delete(ByteView key) override;
  std::unique_ptr<Batch> NewBatch() override;
  std::unique_ptr<Batch> NewBatchWithSize(int size) override;
  std::unique_ptr<Iterator> NewIterator(ByteView prefix, ByteView start) override;
  Result<std::shared_ptr<Snapshot>> NewSnapshot() override;
  Result<std::string> Stat(const std::string& property) override;
  Error Compact(ByteView start, ByteView limit) override;
  // "leveldb: closed: store ... did not open again ..." while a reopen
  // after a failed write has failed (tried again first, at most once a
  // second, as a read does); empty while the store serves reads.
  Error ReadRefusal() override;
  Error Close() override;
  const std::string& Path() const { return fn_; }

  Database(std::string fn, ::leveldb::DB* db, bool readonly, const std::string& ns, std::shared_ptr<const void> cache,
           std::shared_ptr<const void> filter);

  // A batch's write through the store's gate (for its batches).
  Error writeBatch(::leveldb::WriteBatch& b, bool sync);

 private:
  friend Result<std::shared_ptr<Database>> NewCustom(const std::string& file, const std::string& ns,
                                                     const std::function<void(StoreOptions&)>& customize);
  void meter(std::chrono::nanoseconds refresh);
  // Runs op(db) as a write through the gate.
  template <class Op>
  Error write(Op&& op);
  // The gate's reopen after `failure`: empty when the store is open again.
  Error reopen(const Error& failure);
  // For a read that found db_ gone (l held): unless the store was closed,
  // tries the open again (at most once a second, l let go meanwhile);
  // empty when db_ is open, else why not. l is held again.
  Error openForRead(std::shared_lock<std::shared_timed_mutex>& l);
  // The try itself, unless one was made within the second; its failure
  // goes to openFailure_ and is counted and logged.
  void tryOpenForRead();

  std::string fn_;
  ::leveldb::DB* db_;
  std::shared_ptr<const void> cache_, filter_;  // outlive db_
  bool readonly_;
  util::storage::ldbfolder::WriteGate gate_;
  // Close and a reopen exclude every other operation.
  std::shared_timed_mutex dbLock_;
  // Iterators and snapshots open on db_.
  std::atomic<int> openReads_{0};
  // Opens the folder again with the store's settings (none: not reopened).
  std::function<Result<::leveldb::DB*>()> openAgain_;
  // Under dbLock_: db_ is gone since a reopen failed; db_ was opened by a
  // read since then, and no write has reached it (the gate's next reopen
  // takes it as the store reopened).
  bool reopenFailed_ = false;
  bool openedByRead_ = false;
  // Why the store is not open again (under openFailureMu_).
  std::mutex openFailureMu_;
  Error openFailure_;
  // When a read may try the open next (steady clock, ms); its failed tries.
  std::atomic<int64_t> nextReadOpenMs_{0};
  util::clog::CountedLine readOpenFailures_;
  log::Logger log_;
  dbMetrics metrics_;
  std::mutex quitLock_;
  // The stop request to the metering task and its answer.
  std::mutex quitMu_;
  std::condition_variable quitCv_;
  bool quitRequested_ = false;
  std::thread meterThread_;
  Error meterResult_;
  bool closed_ = false;
};

// Opens file with a block cache of cache/2 MiB, a write buffer of cache/4 MiB
// and handles open files (both raised to at least 16).
Result<std::shared_ptr<Database>> New(const std::string& file, int cache, int handles, const std::string& ns,
                                      bool readonly);
Result<std::shared_ptr<Database>> NewCustom(const std::string& file, const std::string& ns,
                                            const std::function<void(StoreOptions&)>& customize);
StoreOptions configureOptions(const std::function<void(StoreOptions&)>& customize);

// The key range of NewIterator: start = prefix+start; limit = the prefix
// with its last byte below 0xFF raised by one and the bytes after it dropped
// (none when the prefix is empty or all 0xFF).
std::pair<Bytes, std::optional<Bytes>> bytesPrefixRange(ByteView prefix, ByteView start);

}  // namespace qc::vmengine::evmengine::evm::ethdb::leveldb
