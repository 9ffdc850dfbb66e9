/*
 * Wraps a LevelDB folder behind the EVM's key-value interfaces and meters the store from a thread
 * of its own. NewCustom opens the folder and leaves the same open routine in the Database. Writes
 * pass through gate_, whose recovery step is reopen; if its open fails, db_ stays null and later
 * reads retry through openForRead. dbLock_ guards db_: operations hold it shared, reopening and
 * closing take it exclusively. Iterators and snapshots outlive that lock, so openReads_ counts
 * them and reopen refuses while one is open. Close joins the metering thread before it deletes the
 * store.
 */
#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/clog/clog.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::ethdb::leveldb {

// errorOf returns this value for LevelDB's NotFound status, and both Has methods compare against
// it to turn a missing key into false instead of a failure.
const Error errNotFound = Error::Text("leveldb: not found");
const Error errReadOnly = Error::Text("leveldb: read-only mode");

namespace {

const Error errClosed = Error::Text("leveldb: closed");
const Error errCompactionTable = Error::Text("compaction leveldbTable not found");

constexpr int64_t MiB = 1024 * 1024;
// NewCustom falls back to these defaults where an option is 0; a negative write buffer takes its
// default too.
constexpr int64_t kDefaultBlockCache = 8 * MiB;  // the store's own defaults
constexpr int64_t kDefaultWriteBuffer = 4 * MiB;
constexpr int kDefaultOpenFiles = 1000;
constexpr auto metricsGatheringInterval = std::chrono::seconds(3);
constexpr auto degradationWarnInterval = std::chrono::seconds(60);
// How long a reopen after a failed write waits for the reads that run.
constexpr auto kReopenWait = std::chrono::seconds(5);
// How often the reads of a store whose reopen failed try the open again.
constexpr auto kReadOpenEvery = std::chrono::seconds(1);

// Takes l (unlocked) within kReopenWait. The deadline is on the system
// clock: libstdc++ waits for it with pthread_rwlock_timedwrlock, which the
// thread sanitizer sees (a steady deadline takes pthread_rwlock_clockwrlock,
// which it does not, and it then takes the lock as not held).
bool lockForReopen(std::unique_lock<std::shared_timed_mutex>& l) {
  return l.try_lock_until(std::chrono::system_clock::now() + kReopenWait);
}

// Milliseconds of the steady clock, so that setting the system time neither stalls nor hastens the
// retry schedule of tryOpenForRead.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

::leveldb::Slice sliceOf(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Like sliceOf, this copies nothing: the view is good only as long as the memory behind the slice.
ByteView viewOf(const ::leveldb::Slice& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Call it with a failed status only: an OK status would also come out as an error, with the text
// "leveldb: OK".
Error errorOf(const ::leveldb::Status& s) {
  if (s.IsNotFound()) return errNotFound;
  return Error::Text("leveldb: " + s.ToString());
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

// Empty pieces are kept, so n separators give n+1 pieces: "a||b" gives "a", "" and "b", and an
// empty string gives one empty piece. The callers rely on this when they count columns.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Accepts the text only if strtod consumes all of it: "1.5" parses, "1.5x" does not.
std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

int64_t toInt(double v) { return static_cast<int64_t>(v); }

// ---- batches, iterators, snapshots ----

class replayer final : public ::leveldb::WriteBatch::Handler {
 public:
  explicit replayer(KeyValueWriter& w) : writer_(w) {}
  void Put(const ::leveldb::Slice& key, const ::leveldb::Slice& value) override {
    // LevelDB's Iterate cannot be stopped from a handler, so after the first failure the remaining
    // entries are passed over and that first failure is the one Replay reports.
    if (failure) return;
    failure = writer_.Put(viewOf(key), viewOf(value));
  }
  void Delete(const ::leveldb::Slice& key) override {
    if (failure) return;
    failure = writer_.Delete(viewOf(key));
  }
  Error failure;

 private:
  KeyValueWriter& writer_;
};

// Collects writes in memory and hands them to Database::writeBatch as one atomic LevelDB write. It
// holds a plain pointer to the Database, so it must not outlive it. On a read-only store filling
// the batch works; the refusal comes at Write or WriteSynced.
class batch final : public Batch {
 public:
  batch(Database* db, bool readonly) : db_(db), readonly_(readonly) {}
  Error Put(ByteView key, ByteView value) override {
    b_.Put(sliceOf(key), sliceOf(value));
    // Counts payload bytes only: a Put of a 32-byte key with a 100-byte value adds 132, and a
    // Delete of that key adds 32, which makes 164.
    size_ += static_cast<int>(key.size() + value.size());
    return Error();
  }
  Error Delete(ByteView key) override {
    b_.Delete(sliceOf(key));
    size_ += static_cast<int>(key.size());
    return Error();
  }
  int ValueSize() override { return size_; }
  Error Write() override {
    if (readonly_) return errReadOnly;
    // The batch keeps its entries after a write, successful or not. Call Reset before filling it
    // for the next one, or the old entries are written again.
    return db_->writeBatch(b_, false);
  }
  Error WriteSynced() override {
    if (readonly_) return errReadOnly;
    return db_->writeBatch(b_, true);
  }
  void Reset() override {
    b_.Clear();
    size_ = 0;
  }
  Error Replay(KeyValueWriter& w) override {
    replayer r(w);
    auto s = b_.Iterate(&r);
    // A batch that cannot be decoded is reported ahead of a failure of the target writer.
    if (!s.ok()) return errorOf(s);
    return r.failure;
  }

 private:
  Database* db_;
  bool readonly_;
  ::leveldb::WriteBatch b_;
  int size_ = 0;
};

// Counts itself among the store's open iterators and snapshots from its
// making to its release: a reopen waits for none to be open.
class openRead {
 public:
  explicit openRead(std::atomic<int>* open) : open_(open) {
    // A null counter means there is nothing to count, as for an iterator that carries just an
    // error.
    if (open_) open_->fetch_add(1);
  }
  ~openRead() { end(); }
  openRead(const openRead&) = delete;
  openRead& operator=(const openRead&) = delete;
  void end() {
    if (open_) open_->fetch_sub(1);
    // Forgetting the counter makes end repeatable: an explicit Release followed by the destructor
    // subtracts once. Copies are deleted for the same reason.
    open_ = nullptr;
  }

 private:
  std::atomic<int>* open_;
};

// Walks the keys from start_ up to, but not including, limit_; without a limit it runs to the end
// of the store. It is made before the first entry, so Next must be called before Key or Value.
class iterator final : public Iterator {
 public:
  iterator(::leveldb::Iterator* it, Bytes start, std::optional<Bytes> limit, std::atomic<int>* open)
      : open_(it ? open : nullptr), it_(it), start_(std::move(start)), limit_(std::move(limit)) {}
  // An iterator of a store that is not open: no entry, and why.
  explicit iterator(qc::Error why) : open_(nullptr), why_(std::move(why)) {}
  bool Next() override {
    if (!it_) return false;
    if (!started_) {
      started_ = true;
      // The seek waits for the first Next, which is why start_ is kept as a member: the slice
      // passed here points into it.
      it_->Seek(sliceOf(start_));
    } else if (valid_) {
      it_->Next();
    } else {
      // Once past the end the iterator stays there. LevelDB forbids calling Next on an iterator
      // that is not valid.
      return false;
    }
    // Sets the bound on the raw key bytes: with limit 0x62, key 0x61ff is still inside and key
    // 0x62 ends the walk.
    valid_ = it_->Valid() && (!limit_ || it_->key().compare(sliceOf(*limit_)) < 0);
    return valid_;
  }
  // The return type is written as qc::Error because inside this class the method's name hides the
  // type. Next also returns false on a read failure, so check this after the walk to tell a
  // failure from the end.
  qc::Error Error() override {
    if (!it_) return why_;
    auto s = it_->status();
    return s.ok() ? qc::Error() : errorOf(s);
  }
  ByteView Key() override { return valid_ ? viewOf(it_->key()) : ByteView{}; }
  ByteView Value() override { return valid_ ? viewOf(it_->value()) : ByteView{}; }
  void Release() override {
    // The LevelDB iterator must go before the count drops: as soon as openReads_ reaches zero a
    // reopen may delete the store it reads from.
    it_.reset();
    valid_ = false;
    open_.end();
  }

 private:
  openRead open_;  // before it_: ends once it_ is gone
  std::unique_ptr<::leveldb::Iterator> it_;
  Bytes start_;
  std::optional<Bytes> limit_;
  bool started_ = false;
  bool valid_ = false;
  qc::Error why_;
};

// Reads one fixed state of the store through a raw DB pointer and without dbLock_. What keeps a
// reopen from deleting that DB is the count held by open_.
class snapshot final : public Snapshot {
 public:
  snapshot(::leveldb::DB* db, const ::leveldb::Snapshot* s, std::atomic<int>* open)
      : open_(open), db_(db), snap_(s) {}
  ~snapshot() override { Release(); }
  Result<Bytes> Get(ByteView key) override {
    // A released snapshot answers errClosed, even while the store itself is open.
    if (!snap_) return errClosed;
    ::leveldb::ReadOptions ro;
    ro.snapshot = snap_;
    std::string v;
    auto s = db_->Get(ro, sliceOf(key), &v);
    if (!s.ok()) return errorOf(s);
    return Bytes(v.begin(), v.end());
  }
  Result<bool> Has(ByteView key) override {
    // Reads the whole value to learn whether the key is there, so on large values it costs as much
    // as Get.
    auto v = Get(key);
    if (v.ok()) return true;
    if (Error::Same(v.error(), errNotFound)) return false;
    return v.error();
  }
  void Release() override {
    // Handed back before the count drops, because this call still needs the DB. Nulling snap_ lets
    // Release run again from the destructor.
    if (snap_) db_->ReleaseSnapshot(snap_);
    snap_ = nullptr;
    open_.end();
  }

 private:
  openRead open_;
  ::leveldb::DB* db_;
  const ::leveldb::Snapshot* snap_;
};

}  // namespace

// ---- parsers ----

Result<compactionTotals> parseCompactionTable(const std::string& stats) {
  std::vector<std::string> lines = split(stats, '\n');
  size_t i = 0;
  while (i < lines.size() && trim(lines[i]) != "Compactions") ++i;
  // Without the heading i equals lines.size() and the difference is 0, so this also covers a
  // missing table. Past this check at least one line follows the three that are skipped.
  if (lines.size() - i <= 3) return errCompactionTable;
  compactionTotals t;
  for (i += 3; i < lines.size(); ++i) {
    std::vector<std::string> parts = split(lines[i], '|');
    // The first line that does not split into six columns ends the table. A row such as "0 | 2 |
    // 1.5 | 0.1 | 0 | 3" adds 1.5 to size, 0.1 to time, 0 to read and 3 to write; its first two
    // columns are ignored.
    if (parts.size() != 6) break;
    double* totals[4] = {&t.size, &t.time, &t.read, &t.write};
    for (int j = 0; j < 4; ++j) {
      std::string field = trim(parts[2 + j]);
      auto v = parseFloat(field);
      if (!v) {
        // A bad field is left out of its total while the other fields still count. The caller gets
        // the totals together with this error; a later bad field replaces an earlier one.
        t.entryErr = Error::Text("strconv.ParseFloat: parsing \"" + field + "\": invalid syntax");
        continue;
      }
      *totals[j] += *v;
    }
  }
  return t;
}

// Returns nanoseconds from a run of number and unit pairs with one optional sign in front.
// "1m30.5s" adds 1 * 60e9 and 30.5 * 1e9 and gives 90500000000; "-2ms" gives -2000000.
Result<int64_t> parseDuration(const std::string& text) {
  const Error invalid = Error::Text("time: invalid duration \"" + text + "\"");
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  // Zero is the one number accepted without a unit; "5" fails below with the missing-unit error.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid;
  long double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t numStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t intEnd = i;
    // Equal bounds mean no fraction digits. Either side of the dot may be empty, as in "1.s" or
    // ".5s", but not both.
    size_t fracStart = i, fracEnd = i;
    if (i < s.size() && s[i] == '.') {
      fracStart = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      fracEnd = i;
    }
    if (intEnd == numStart && fracEnd == fracStart) return invalid;  // no digits
    size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    // The unit is everything up to the next digit or dot, so in "1h2m" the first unit is "h" and
    // the loop goes on at "2".
    std::string unit = s.substr(unitStart, i - unitStart);
    if (unit.empty()) return Error::Text("time: missing unit in duration \"" + text + "\"");
    // The factor from the unit to nanoseconds. Microseconds have three spellings: "us", and the
    // UTF-8 forms with the micro sign and with the Greek letter mu.
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return Error::Text("time: unknown unit \"" + unit + "\" in duration \"" + text + "\"");
    }
    long double v = 0;
    for (size_t k = numStart; k < intEnd; ++k) v = v * 10 + (s[k] - '0');
    long double f = 0, place = 1;
    for (size_t k = fracStart; k < fracEnd; ++k) {
      place /= 10;
      f += (s[k] - '0') * place;
    }
    total += (v + f) * scale;
    if (total > 9.2233720368547758e18L) return invalid;
  }
  // Rounds to the nearest nanosecond, halves away from zero: "1.5ns" gives 2.
  int64_t ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return neg ? -ns : ns;
}

// ---- metering ----

dbMetrics::dbMetrics(const std::string& ns)
    : compTimeMeter(metrics::NewRegisteredMeter(ns + "compact/time")),
      compReadMeter(metrics::NewRegisteredMeter(ns + "compact/input")),
      compWriteMeter(metrics::NewRegisteredMeter(ns + "compact/output")),
      diskSizeGauge(metrics::NewRegisteredGauge(ns + "disk/size")),
      diskReadMeter(metrics::NewRegisteredMeter(ns + "disk/read")),
      diskWriteMeter(metrics::NewRegisteredMeter(ns + "disk/write")),
      writeDelayMeter(metrics::NewRegisteredMeter(ns + "compact/writedelay/duration")),
      writeDelayNMeter(metrics::NewRegisteredMeter(ns + "compact/writedelay/counter")),
      memCompGauge(metrics::NewRegisteredGauge(ns + "compact/memory")),
      level0CompGauge(metrics::NewRegisteredGauge(ns + "compact/level0")),
      nonlevel0CompGauge(metrics::NewRegisteredGauge(ns + "compact/nonlevel0")),
      seekCompGauge(metrics::NewRegisteredGauge(ns + "compact/seek")) {}

// One round of collection. True means the caller may go on after its wait; false ends the
// collection, with *failure saying why or left empty if the store lacks the statistic. Meters get
// the growth since the previous round, gauges the current value, and whatever was marked before an
// early return stays marked.
bool meterState::pass(const StatFn& stat, Clock::time_point now, Error* failure) {
  ++passes_;
  // The two slots swap roles on each pass: this pass overwrites the older one, and the other still
  // holds the totals of the pass before for the differences below.
  auto& cur = compactions_[passes_ % 2];
  auto& prev = compactions_[(passes_ - 1) % 2];
  Error merr;

  // A statistic the store does not offer ends the collection quietly.
  auto stats = stat("leveldb.stats");
  if (!stats) return false;
  auto table = parseCompactionTable(*stats);
  if (!table.ok()) {
    log_->Error("Compaction leveldbTable not found");
    *failure = table.error();
    return false;
  }
  if (table->entryErr) {
    log_->Error("Compaction entry parsing failed", {"err", table->entryErr});
    merr = table->entryErr;
  }
  cur = {table->size, table->time, table->read, table->write};
  // The table counts in MB and seconds while the metrics take bytes and nanoseconds: a size of 1.5
  // becomes 1572864.
  m_->diskSizeGauge->Update(toInt(cur[0] * 1024 * 1024));
  m_->compTimeMeter->Mark(toInt((cur[1] - prev[1]) * 1000 * 1000 * 1000));
  m_->compReadMeter->Mark(toInt((cur[2] - prev[2]) * 1024 * 1024));
  m_->compWriteMeter->Mark(toInt((cur[3] - prev[3]) * 1024 * 1024));

  // Ends the pass early. An error of the current step wins over a table entry that failed to
  // parse; with neither, the end is quiet.
  auto finish = [&](Error err) {
    *failure = err ? err : merr;
    return false;
  };
  auto delay = stat("leveldb.writedelay");
  if (!delay) return finish(Error());
  long long delayN = 0;
  // The widths in the scan format are one less than these buffers, which leaves room for the
  // terminating zero.
  char durText[64] = {0}, pausedText[8] = {0};
  if (std::sscanf(delay->c_str(), "DelayN:%lld Delay:%63s Paused:%7s", &delayN, durText, pausedText) != 3 ||
      (std::strcmp(pausedText, "true") != 0 && std::strcmp(pausedText, "false") != 0)) {
    log_->Error("Write delay statistic not found");
    return finish(Error::Text("input does not match format"));
  }
  auto duration = parseDuration(durText);
  if (!duration.ok()) {
    log_->Error("Failed to parse delay duration", {"err", duration.error()});
    return finish(duration.error());
  }
  m_->writeDelayNMeter->Mark(delayN - delaystats_[0]);
  m_->writeDelayMeter->Mark(*duration - delaystats_[1]);
  bool paused = std::strcmp(pausedText, "true") == 0;
  // Warns only when writes are paused and neither the delay count nor the delay time moved since
  // the last pass, and at most once per degradationWarnInterval. For example, a pause reported on
  // every pass gives one line a minute, not one every three seconds.
  if (paused && delayN - delaystats_[0] == 0 && *duration - delaystats_[1] == 0 &&
      (!lastWritePaused_ || now > *lastWritePaused_ + degradationWarnInterval)) {
    log_->Warn("Database compacting, degraded performance");
    lastWritePaused_ = now;
  }
  delaystats_[0] = delayN;
  delaystats_[1] = *duration;

  auto io = stat("leveldb.iostats");
  if (!io) return finish(Error());
  // The expected shape is "Read(MB):12.5 Write(MB):3.0": the piece before the first space is the
  // read total, the next one the write total.
  std::vector<std::string> parts = split(*io, ' ');
  if (parts.size() < 2) {
    log_->Error("Bad syntax of ioStats", {"ioStats", *io});
    return finish(Error::Text("bad syntax of ioStats " + *io));
  }
  double nRead = 0, nWrite = 0;
  if (std::sscanf(parts[0].c_str(), "Read(MB):%lf", &nRead) != 1) {
    log_->Error("Bad syntax of read entry", {"entry", parts[0]});
    return finish(Error::Text("input does not match format"));
  }
  if (std::sscanf(parts[1].c_str(), "Write(MB):%lf", &nWrite) != 1) {
    log_->Error("Bad syntax of write entry", {"entry", parts[1]});
    return finish(Error::Text("input does not match format"));
  }
  m_->diskReadMeter->Mark(toInt((nRead - iostats_[0]) * 1024 * 1024));
  m_->diskWriteMeter->Mark(toInt((nWrite - iostats_[1]) * 1024 * 1024));
  iostats_[0] = nRead;
  iostats_[1] = nWrite;

  auto cc = stat("leveldb.compcount");
  if (!cc) return finish(Error());
  unsigned mem = 0, l0 = 0, nl0 = 0, seek = 0;
  if (std::sscanf(cc->c_str(), "MemComp:%u Level0Comp:%u NonLevel0Comp:%u SeekComp:%u", &mem, &l0, &nl0, &seek) != 4) {
    log_->Error("Compaction count statistic not found");
    return finish(Error::Text("input does not match format"));
  }
  m_->memCompGauge->Update(mem);
  m_->level0CompGauge->Update(l0);
  m_->nonlevel0CompGauge->Update(nl0);
  m_->seekCompGauge->Update(seek);
  *failure = merr;  // a failed entry ends the collection after this pass's wait
  return true;
}

// Body of the metering thread. It runs a pass, waits for refresh or for Close, and repeats.
void Database::meter(std::chrono::nanoseconds refresh) {
  meterState st(&metrics_, &log_);
  auto stat = [this](const std::string& name) -> std::optional<std::string> {
    std::shared_lock l(dbLock_);  // a reopen replaces db_
    std::string v;
    // A store that is not open gives the same answer as an unknown property, so a pass that meets
    // one ends the collection.
    if (!db_ || !db_->GetProperty(name, &v)) return std::nullopt;
    return v;
  };
  Error failure;
  for (;;) {
    if (!st.pass(stat, meterState::Clock::now(), &failure)) break;
    std::unique_lock l(quitMu_);
    // True here means that Close asked to stop, which cuts the wait short; a plain timeout goes on
    // to the next check.
    if (quitCv_.wait_for(l, refresh, [this] { return quitRequested_; })) break;
    if (failure) break;
  }
  std::unique_lock l(quitMu_);
  // After the collection has ended the thread still waits for Close, which joins it and then logs
  // meterResult_. The join is what lets Close read the result without quitMu_.
  quitCv_.wait(l, [this] { return quitRequested_; });
  meterResult_ = failure;
}

// ---- the database ----

StoreOptions configureOptions(const std::function<void(StoreOptions&)>& customize) {
  StoreOptions o;
  o.BloomBitsPerKey = 10;
  o.DisableSeeksCompaction = true;
  // Runs after the defaults are set, so what the caller sets wins.
  if (customize) customize(o);
  return o;
}

Result<std::shared_ptr<Database>> New(const std::string& file, int cache, int handles, const std::string& ns,
                                      bool readonly) {
  if (cache < minCache) cache = minCache;
  if (handles < minHandles) handles = minHandles;
  // The lambda captures by reference, which holds because NewCustom calls it before returning and
  // does not keep it.
  return NewCustom(file, ns, [&](StoreOptions& o) {
    o.OpenFilesCacheCapacity = handles;
    // Half the budget goes to the block cache and a quarter to one write buffer, of which LevelDB
    // can hold two at once. A cache of 512 gives 256 MiB + 2 * 128 MiB, the full 512 MiB that
    // NewCustom logs.
    o.BlockCacheCapacity = cache / 2 * MiB;
    o.WriteBuffer = cache / 4 * MiB;
    if (readonly) o.ReadOnly = true;
  });
}

Result<std::shared_ptr<Database>> NewCustom(const std::string& file, const std::string& ns,
                                            const std::function<void(StoreOptions&)>& customize) {
  StoreOptions o = configureOptions(customize);
  log::Logger lg = log::Root().New({"database", file});
  // Zero picks the default and a negative value turns into a cache of no size.
  int64_t blockCache = o.BlockCacheCapacity == 0 ? kDefaultBlockCache : std::max<int64_t>(o.BlockCacheCapacity, 0);
  int64_t writeBuffer = o.WriteBuffer <= 0 ? kDefaultWriteBuffer : o.WriteBuffer;
  int openFiles = o.OpenFilesCacheCapacity == 0 ? kDefaultOpenFiles : std::max(o.OpenFilesCacheCapacity, 0);
  std::vector<log::Value> ctx = {"cache", common::StorageSize{static_cast<double>(blockCache + 2 * writeBuffer)},
                                 "handles", openFiles};
  if (o.ReadOnly) {
    ctx.push_back("readonly");
    ctx.push_back("true");
  }
  lg.Info("Allocated cache and file handles", std::move(ctx));

  // A folder whose data its manifest does not account for is refused before
  // LevelDB sees it (LevelDB would make a new, empty database there or delete
  // the tables the manifest lost), and a new database is made only where the
  // folder holds no data.
  ::leveldb::Options opts;
  opts.paranoid_checks = true;
  // LevelDB takes the cache and the filter as raw pointers and does not free them. The Database
  // receives both owners below, so they live through every later open that reuses opts.
  std::shared_ptr<::leveldb::Cache> cacheObj(::leveldb::NewLRUCache(static_cast<size_t>(blockCache)));
  std::shared_ptr<const ::leveldb::FilterPolicy> filter(::leveldb::NewBloomFilterPolicy(o.BloomBitsPerKey));
  opts.block_cache = cacheObj.get();
  opts.write_buffer_size = static_cast<size_t>(writeBuffer);
  opts.max_open_files = openFiles;
  opts.filter_policy = filter.get();
  if (o.Env) opts.env = o.Env;
  const bool readOnly = o.ReadOnly;
  // Used for the first open and, through openAgain_, for each later one, so the folder is checked
  // anew every time. It captures copies because it outlives this call.
  auto open = [file, opts, readOnly, lg]() -> Result<::leveldb::DB*> {
    auto refused = [&](const Error& err) {
      lg.Error("Database not opened", {"err", err});
      // A store that did not open again is tried at its reads, once a
      // second: its refusals are counted as the others are.
      static util::clog::CountedLines notOpened(util::clog::CL_Storage, util::clog::L_CRITICAL_ERROR);
      if (notOpened.Note("EVM database not opened: " + util::clog::ErrorKind(err.text())))
        util::clog::Printf(util::clog::CL_Storage, util::clog::L_CRITICAL_ERROR, false, "EVM database not opened: %v\n",
                           err);
      return err;
    };
    Result<bool> holdsData = util::storage::ldbfolder::CheckBeforeOpen(file);
    if (!holdsData.ok()) return refused(holdsData.error());
    ::leveldb::Options with = opts;
    // The read-only option reaches LevelDB only here, by not creating a database. Refusing writes
    // is left to readonly_ in this class.
    with.create_if_missing = !readOnly && !*holdsData;
    ::leveldb::DB* db = nullptr;
    auto s = ::leveldb::DB::Open(with, file, &db);
    if (s.IsCorruption())
      return refused(Error::Text(util::strfmt::Sprintf(
          "store %s is corrupted (%s): not opened (restore the folder, or repair it with LevelDB's RepairDB)", file,
          s.ToString())));
    if (!s.ok()) return errorOf(s);
    return db;
  };
  Result<::leveldb::DB*> db = open();
  if (!db.ok()) return db.error();
  auto out = std::make_shared<Database>(file, *db, o.ReadOnly, ns, std::move(cacheObj), std::move(filter));
  out->openAgain_ = std::move(open);
  return out;
}

Database::Database(std::string fn, ::leveldb::DB* db, bool readonly, const std::string& ns,
                   std::shared_ptr<const void> cache, std::shared_ptr<const void> filter)
    : fn_(std::move(fn)),
      db_(db),
      cache_(std::move(cache)),
      filter_(std::move(filter)),
      readonly_(readonly),
      log_(log::Root().New({"database", fn_})),
      metrics_(ns) {
  // Started in the constructor's body, once the members the thread uses have been initialized.
  meterThread_ = std::thread([this] { meter(metricsGatheringInterval); });
}

Database::~Database() { (void)Close(); }

Error Database::Close() {
  // Held to the end, so of two concurrent calls the second finds the thread already joined and
  // gets errClosed.
  std::lock_guard q(quitLock_);
  if (meterThread_.joinable()) {
    {
      std::lock_guard l(quitMu_);
      quitRequested_ = true;
    }
    quitCv_.notify_all();
    // Joined before dbLock_ is taken: the thread takes that lock shared to read statistics, and
    // waiting for it with the lock held would deadlock.
    meterThread_.join();
    if (meterResult_) log_.Error("Metrics collection failed", {"err", meterResult_});
  }
  std::unique_lock l(dbLock_);
  if (closed_) return errClosed;
  // db_ may already be null after a failed reopen; the delete then does nothing and Close still
  // succeeds. closed_ is what tells this final state from a store that reads may open again.
  delete db_;
  db_ = nullptr;
  closed_ = true;
  return Error();
}

// Not a mere query: on a store whose reopen failed it may itself try the open, as a read would.
Error Database::ReadRefusal() {
  std::shared_lock l(dbLock_);
  if (db_) return {};
  return openForRead(l);
}

Result<bool> Database::Has(ByteView key) {
  auto v = Get(key);
  if (v.ok()) return true;
  if (Error::Same(v.error(), errNotFound)) return false;
  return v.error();
}

Result<Bytes> Database::Get(ByteView key) {
  std::shared_lock l(dbLock_);
  if (!db_) {
    // On success openForRead returns with l held again and db_ set, so the read below can go on.
    if (Error why = openForRead(l)) return why;
  }
  std::string v;
  auto s = db_->Get(::leveldb::ReadOptions(), sliceOf(key), &v);
  if (!s.ok()) return errorOf(s);
  return Bytes(v.begin(), v.end());
}

template <class Op>
Error Database::write(Op&& op) {
  // Shared path of Put, Delete and batch writes. A read-only store is refused here, before gate_
  // is involved.
  if (readonly_) return errReadOnly;
  return gate_.Pass(
      [&](bool& reached) -> Error {
        std::shared_lock l(dbLock_);
        if (!db_) return errClosed;
        // Set just before the store gets the operation, so gate_ can tell a failure of the store
        // from a refusal made before it. The shared lock ends with this callback; reopen needs the
        // lock exclusively and could not get it while this thread held it.
        reached = true;
        auto s = op(*db_);
        return s.ok() ? Error() : errorOf(s);
      },
      [this](const Error& failure) { return reopen(failure); });
}

Error Database::reopen(const Error& failure) {
  using util::storage::ldbfolder::RefusedAfterFailure;
  // Checked before the lock and before anything is closed: a refusal up to the delete below leaves
  // the present store in place for reads.
  if (Error why = util::storage::ldbfolder::ReadyToReopen(fn_)) return RefusedAfterFailure(fn_, failure, why);
  std::unique_lock l(dbLock_, std::defer_lock);
  if (!lockForReopen(l)) return RefusedAfterFailure(fn_, failure, Error::Text("reads of it did not end"));
  if (closed_) return errClosed;
  if (openedByRead_ && db_) {
    // A read opened it from its folder since the reopen failed: reopened.
    openedByRead_ = false;
    return Error();
  }
  // The count cannot rise during this check, since iterators and snapshots are made under the
  // shared lock and this thread holds it exclusively.
  if (openReads_.load() > 0)
    return RefusedAfterFailure(fn_, failure, Error::Text("iterators or snapshots of it are still open"));
  // Closed and opened again from its folder, whose checks set aside the torn
  // tail the failed write left at the end of the log.
  delete db_;
  // The old store has to be gone before the open, because LevelDB locks its folder against a
  // second open. If the open fails, db_ stays null, which is how the other methods see that there
  // is no store.
  db_ = nullptr;
  Result<::leveldb::DB*> db = openAgain_ ? openAgain_() : Result<::leveldb::DB*>(errClosed);
  if (!db.ok()) {
    // Separates this state from a Close: only with it set do reads try the open again.
    reopenFailed_ = true;
    {
      std::lock_guard g(openFailureMu_);
      openFailure_ = db.error();
    }
    return RefusedAfterFailure(fn_, failure, db.error());
  }
  db_ = *db;
  reopenFailed_ = false;
  util::clog::Printf(util::clog::CL_Storage, util::clog::L_WARNING, false, "store %s reopened after a failed write (%v)\n",
                     fn_, failure);
  return Error();
}

// Called with l held and db_ null. Returns with l held again; an empty error means that db_ is
// open and usable under l.
Error Database::openForRead(std::shared_lock<std::shared_timed_mutex>& l) {
  if (closed_ || !reopenFailed_) return errClosed;
  // Let go because tryOpenForRead takes the same lock exclusively; keeping it would make that
  // attempt time out against its own caller.
  l.unlock();
  tryOpenForRead();
  l.lock();
  // Looked at afresh, since between the two locks this thread, another read or a Close may have
  // changed the state.
  if (db_) return Error();
  if (closed_ || !reopenFailed_) return errClosed;
  Error why;
  {
    std::lock_guard g(openFailureMu_);
    why = openFailure_;
  }
  return Error::Text(util::strfmt::Sprintf(
      "leveldb: closed: store %s did not open again after a failed write (%s); its reads try again at most once a "
      "second",
      fn_, why ? why.text() : std::string("not opened yet")));
}

void Database::tryOpenForRead() {
  const int64_t now = steadyMs();
  int64_t due = nextReadOpenMs_.load();
  const int64_t every = std::chrono::duration_cast<std::chrono::milliseconds>(kReadOpenEvery).count();
  // The exchange lets one thread through per interval. With due at 5000 and two reads at 5200, one
  // moves it to 6200 and tries the open; the other fails the exchange and returns at once.
  if (now < due || !nextReadOpenMs_.compare_exchange_strong(due, now + every)) return;  // tried lately
  Error failed = util::storage::ldbfolder::ReadyToReopen(fn_);
  if (!failed) {
    std::unique_lock l(dbLock_, std::defer_lock);
    if (!lockForReopen(l)) return;  // the next read tries
    // While this thread waited for the lock the store may have been closed or opened by another;
    // opening again would then clash with it.
    if (closed_ || db_ || !reopenFailed_) return;
    Result<::leveldb::DB*> db = openAgain_ ? openAgain_() : Result<::leveldb::DB*>(errClosed);
    if (db.ok()) {
      db_ = *db;
      reopenFailed_ = false;
      // Tells the next reopen that the store was already opened from its folder, so it need not
      // close and open it once more.
      openedByRead_ = true;
      l.unlock();
      util::clog::Printf(util::clog::CL_Storage, util::clog::L_WARNING, false,
                         "store %s opened again at a read (its reopen after a failed write had failed)\n", fn_);
      return;
    }
    failed = db.error();
  }
  {
    // openFailure_ has a mutex of its own because it is written here without dbLock_, while
    // openForRead may be reading it under the shared lock.
    std::lock_guard g(openFailureMu_);
    openFailure_ = failed;
  }
  if (auto due = readOpenFailures_.Note())
    util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                       "store %s did not open again at a read (its reopen after a failed write had failed): %v (%d "
                       "since the last line, %d in all)\n",
                       fn_, failed, due->sinceLine, due->total);
}

Error Database::writeBatch(::leveldb::WriteBatch& b, bool sync) {
  ::leveldb::WriteOptions wo;
  // With sync set LevelDB flushes its log to disk before the write returns; Put and Delete use the
  // default options, which do not.
  wo.sync = sync;
  return write([&](::leveldb::DB& db) { return db.Write(wo, &b); });
}

Error Database::Put(ByteView key, ByteView value) {
  return write([&](::leveldb::DB& db) { return db.Put(::leveldb::WriteOptions(), sliceOf(key), sliceOf(value)); });
}

Error Database::Delete(ByteView key) {
  return write([&](::leveldb::DB& db) { return db.Delete(::leveldb::WriteOptions(), sliceOf(key)); });
}

std::unique_ptr<Batch> Database::NewBatch() { return std::make_unique<batch>(this, readonly_); }
// The size is ignored: the batch grows as it is filled.
std::unique_ptr<Batch> Database::NewBatchWithSize(int) { return NewBatch(); }

// Returns the first key to visit and the first key past the prefix. For prefix 61 ff and start 05
// (hex) the walk begins at 61 ff 05 and stops before 62.
std::pair<Bytes, std::optional<Bytes>> bytesPrefixRange(ByteView prefix, ByteView start) {
  Bytes from(prefix.begin(), prefix.end());
  from.insert(from.end(), start.begin(), start.end());
  std::optional<Bytes> limit;
  for (size_t i = prefix.size(); i-- > 0;) {
    // A byte of 0xff cannot be raised, so it is dropped and the byte before it is tried. An empty
    // prefix, or one of 0xff bytes alone, leaves no limit: no key sorts after that range.
    if (prefix[i] != 0xff) {
      Bytes l(prefix.begin(), prefix.begin() + i + 1);
      l[i]++;
      limit = std::move(l);
      break;
    }
  }
  return {std::move(from), std::move(limit)};
}

std::unique_ptr<Iterator> Database::NewIterator(ByteView prefix, ByteView start) {
  std::shared_lock l(dbLock_);
  auto [from, limit] = bytesPrefixRange(prefix, start);
  if (!db_) {
    // The interface returns no error here, so the reason travels in an iterator without entries
    // and shows up in its Error.
    if (Error why = openForRead(l)) return std::make_unique<iterator>(why);
  }
  // The iterator joins openReads_ while l is still held, so no reopen can slip in between making
  // it and counting it.
  return std::make_unique<iterator>(db_->NewIterator(::leveldb::ReadOptions()), std::move(from), std::move(limit),
                                    &openReads_);
}

Result<std::shared_ptr<Snapshot>> Database::NewSnapshot() {
  std::shared_lock l(dbLock_);
  if (!db_) {
    if (Error why = openForRead(l)) return why;
  }
  // Taken and counted under l, for the same reason as in NewIterator.
  return std::shared_ptr<Snapshot>(std::make_shared<snapshot>(db_, db_->GetSnapshot(), &openReads_));
}

Result<std::string> Database::Stat(const std::string& property) {
  std::shared_lock l(dbLock_);
  if (!db_) {
    if (Error why = openForRead(l)) return why;
  }
  std::string v;
  if (!db_->GetProperty(property, &v)) return Error::Text("leveldb: unknown property: " + property);
  return v;
}

Error Database::Compact(ByteView start, ByteView limit) {
  std::shared_lock l(dbLock_);
  // Unlike the reads, this does not try to open a store whose reopen failed; it just reports it as
  // closed.
  if (!db_) return errClosed;
  if (readonly_) return errReadOnly;
  ::leveldb::Slice a = sliceOf(start), b = sliceOf(limit);
  // An empty bound is passed as null, which LevelDB takes as the start or the end of all keys; two
  // empty bounds compact the whole store. The shared lock is held throughout, so a reopen has to
  // wait for it.
  db_->CompactRange(start.empty() ? nullptr : &a, limit.empty() ? nullptr : &b);
  return Error();
}

}  // namespace qc::vmengine::evmengine::evm::ethdb::leveldb
