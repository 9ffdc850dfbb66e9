#include "util/storage/leveldbstorage/leveldbstorage.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace qc::util::storage::leveldbstorage {

namespace {

leveldb::Slice slice(ByteView b) { return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size()); }
ByteView view(const leveldb::Slice& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Error fromStatus(const leveldb::Status& s) {
  if (s.ok()) return {};
  return Error::Text(s.ToString());
}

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
  static const leveldb::FilterPolicy* f = leveldb::NewBloomFilterPolicy(10);
  return f;
}

std::mutex mtxProfile;
DbProfile profile;  // guarded by mtxProfile

// Times one profiled operation under "dbProf_<op>_" + path.
class profWatch {
 public:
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

// ---- checks of a database folder before and after it is opened ----

namespace ldbfs = std::filesystem;

// What a database folder holds, by LevelDB's file names.
struct ldbFolderFiles {
  bool exists = false;
  bool hasCurrent = false;
  std::vector<std::string> tables;  // "NNNNNN.ldb" / "NNNNNN.sst"
  bool hasLogData = false;          // a non-empty write-ahead log "NNNNNN.log"
};

bool ldbNumbered(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) return false;
  return std::all_of(name.begin(), name.end() - static_cast<std::ptrdiff_t>(n),
                     [](char c) { return c >= '0' && c <= '9'; });
}

ldbFolderFiles ldbListFolder(const std::string& path) {
  ldbFolderFiles f;
  std::error_code ec;
  if (!ldbfs::is_directory(path, ec)) return f;
  f.exists = true;
  for (ldbfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fec;
    if (name == "CURRENT") f.hasCurrent = true;
    else if (ldbNumbered(name, ".ldb") || ldbNumbered(name, ".sst")) f.tables.push_back(name);
    else if (ldbNumbered(name, ".log") && it->file_size(fec) > 0 && !fec) f.hasLogData = true;
  }
  std::sort(f.tables.begin(), f.tables.end());
  return f;
}

std::string ldbNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 8; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 8) out += util::strfmt::Sprintf(" and %d more", names.size() - 8);
  return out;
}

// The reason why LevelDB's log file `file` (the manifest) ends inside a
// record, or empty when it ends at a record boundary. LevelDB takes such a
// tail for the end of the file and would open the store without the
// records it lost, deleting the tables they named.
std::string ldbLogTailCut(const std::string& file) {
  constexpr uint64_t kBlock = 32768, kHeader = 7;
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot be read";
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  if (size == 0) return "is empty";
  std::vector<char> block(kBlock);
  bool inFragment = false;
  for (uint64_t base = 0; base < size; base += kBlock) {
    const uint64_t len = std::min(kBlock, size - base);
    in.read(block.data(), static_cast<std::streamsize>(len));
    if (static_cast<uint64_t>(in.gcount()) != len) return "cannot be read";
    uint64_t pos = 0;
    while (kBlock - pos >= kHeader) {
      if (pos == len) break;  // the end of the file
      if (len - pos < kHeader) return "ends inside a record header";
      const auto* h = reinterpret_cast<const uint8_t*>(block.data() + pos);
      const uint64_t n = uint64_t(h[4]) | (uint64_t(h[5]) << 8);
      const uint8_t type = h[6];
      if (type == 0 && n == 0) break;  // zero fill: the rest of the block is unused
      if (pos + kHeader + n > len) return len < kBlock ? "ends inside a record" : "holds a record longer than its block";
      if (type == 2) inFragment = true;                     // first part
      else if (type == 1 || type == 4) inFragment = false;  // whole record, last part
      pos += kHeader + n;
    }
  }
  return inFragment ? "ends inside a record of several parts" : "";
}

// A folder that holds data (tables or a write-ahead log) must have a
// readable, complete manifest; otherwise LevelDB would make a new, empty
// database over it and delete its tables.
Error ldbCheckBeforeOpen(const std::string& path, const ldbFolderFiles& f) {
  if (f.tables.empty() && !f.hasLogData) return {};
  const std::string held = f.tables.empty() ? std::string("a write-ahead log")
                                            : util::strfmt::Sprintf("table files (%s)", ldbNames(f.tables));
  auto refuse = [&](const std::string& what) {
    return Error::Text(util::strfmt::Sprintf(
        "store %s holds %s but %s: not opened, nothing changed (restore the folder, or repair it with LevelDB's "
        "RepairDB)",
        path, held, what));
  };
  if (!f.hasCurrent) return refuse("no CURRENT file naming its manifest");
  std::ifstream cur(path + "/CURRENT", std::ios::binary);
  std::string name;
  if (!cur || !std::getline(cur, name) || name.rfind("MANIFEST-", 0) != 0 || name.find('/') != std::string::npos)
    return refuse("its CURRENT file names no manifest");
  std::error_code ec;
  if (!ldbfs::is_regular_file(path + "/" + name, ec)) return refuse("its manifest " + name + " is missing");
  if (std::string cut = ldbLogTailCut(path + "/" + name); !cut.empty())
    return refuse("its manifest " + name + " " + cut);
  return {};
}

// Every table the opened database lists is there whole: its size is the
// one recorded and it ends with the table footer's magic number.
Error ldbCheckLiveTables(leveldb::DB& db, const std::string& path) {
  std::string listing;
  if (!db.GetProperty("leveldb.sstables", &listing)) return {};
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // " <number>:<size>[<smallest> .. <largest>]" (keys are escaped).
    if (line.empty() || line[0] != ' ') continue;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(line.c_str() + 1, &end, 10);
    if (!end || *end != ':') continue;
    const unsigned long long want = std::strtoull(end + 1, &end, 10);
    if (!end || *end != '[') continue;
    char base[32];
    std::snprintf(base, sizeof base, "%06llu", number);
    std::string file = path + "/" + base + ".ldb";
    std::error_code ec;
    if (!ldbfs::exists(file, ec)) file = path + "/" + base + ".sst";
    const uintmax_t have = ldbfs::file_size(file, ec);
    if (ec)
      return Error::Text(util::strfmt::Sprintf("store %s: its table %s.ldb is missing: not opened", path, base));
    if (have != want)
      return Error::Text(util::strfmt::Sprintf("store %s: its table %s holds %d bytes, %d recorded: not opened", path,
                                               ldbfs::path(file).filename().string(), have, want));
    constexpr uint64_t kTableMagic = 0xdb4775248b80fb57ull;
    std::ifstream in(file, std::ios::binary);
    uint8_t tail[8] = {};
    if (have >= 8) {
      in.seekg(static_cast<std::streamoff>(have - 8));
      in.read(reinterpret_cast<char*>(tail), 8);
    }
    uint64_t magic = 0;
    for (int i = 7; i >= 0; --i) magic = (magic << 8) | tail[i];
    if (!in || magic != kTableMagic)
      return Error::Text(util::strfmt::Sprintf("store %s: its table %s does not end as a table: not opened", path,
                                               ldbfs::path(file).filename().string()));
  }
  return {};
}

}  // namespace

DbProfile GetDbProfile() {
  std::lock_guard lock(mtxProfile);
  return profile;
}

void ClearDbProfile() {
  std::lock_guard lock(mtxProfile);
  profile = DbProfile{};
}

bool LevelDBStorage::profiled() const {
  return swatch::ProfileDb.load(std::memory_order_relaxed) && dbPath_.find(swatch::MyStorage) != std::string::npos;
}

void SetBlockCacheCapacity(int64_t bytes) {
  blockCacheCapacity.store(std::max<int64_t>(bytes, 0), std::memory_order_relaxed);
}

int64_t BlockCacheCapacity() { return blockCacheCapacity.load(std::memory_order_relaxed); }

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

LevelDBStorage::LevelDBStorage() = default;
LevelDBStorage::~LevelDBStorage() = default;

Error LevelDBStorage::open(const std::string& path, bool readOnly, int64_t writeBuffer) {
  dbPath_ = path;
  db_.reset();
  cache_ = blockCache();
  readOnly_ = readOnly;
  // A new database only where the folder holds no data: a folder with
  // tables or a log but no readable manifest is refused, never made anew.
  const ldbFolderFiles files = ldbListFolder(path);
  const bool holdsData = !files.tables.empty() || files.hasLogData;
  Error err = ldbCheckBeforeOpen(path, files);
  leveldb::DB* db = nullptr;
  if (!err) {
    leveldb::Options opts;
    opts.create_if_missing = !readOnly && !holdsData;
    opts.paranoid_checks = true;
    opts.block_cache = cache_.get();
    opts.filter_policy = bloomFilter();
    if (writeBuffer > 0) opts.write_buffer_size = static_cast<size_t>(writeBuffer);
    err = fromStatus(leveldb::DB::Open(opts, path, &db));
    if (err) err = Error::Text(util::strfmt::Sprintf("store %s: %s", path, err.text()));
  }
  std::unique_ptr<leveldb::DB> opened(db);
  if (!err) err = ldbCheckLiveTables(*opened, path);
  if (err) {
    clog::Printf(clog::CL_Storage, clog::L_CRITICAL_ERROR, false, "error : %v\n", err);
    return err;
  }
  db_ = std::move(opened);
  return {};
}

Error LevelDBStorage::Open(const std::string& path, int bufferSize) {
  return open(path, false, WriteBufferSize(bufferSize));
}

Error LevelDBStorage::OpenReadOnly(const std::string& path) { return open(path, true, 0); }

void LevelDBStorage::Close() {
  db_.reset();
  cache_.reset();
}

void LevelDBStorage::Flush() {
  if (db_) db_->CompactRange(nullptr, nullptr);
}

Error LevelDBStorage::writable() const {
  if (!db_) return ErrNotOpen();
  if (readOnly_) return ErrReadOnly();
  return {};
}

Result<Bytes> LevelDBStorage::Read(ByteView key) {
  if (!db_) return ErrNotOpen();
  const bool prof = profiled();
  profWatch w(prof, "dbProf_r_", dbPath_);
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), slice(key), &value);
  w.stop();
  if (prof) {
    std::lock_guard lock(mtxProfile);
    profile.G_readCount[dbPath_] += 1;
    profile.G_readSize[dbPath_] += static_cast<int64_t>(key.size() + value.size());
    if (!s.ok()) profile.G_readCountErr[dbPath_] += 1;
  }
  if (s.IsNotFound()) return cerrors::New(cerrors::E_DB_NotFound);
  if (!s.ok()) return fromStatus(s);
  return Bytes(value.begin(), value.end());
}

Error LevelDBStorage::Write(ByteView key, ByteView value) {
  if (Error err = writable()) return err;
  const bool prof = profiled();
  profWatch w(prof, "dbProf_w_", dbPath_);
  Error err = fromStatus(db_->Put(leveldb::WriteOptions(), slice(key), slice(value)));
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
  if (Error err = writable()) return err;
  const bool prof = profiled();
  profWatch w(prof, "dbProf_d_", dbPath_);
  Error err = fromStatus(db_->Delete(leveldb::WriteOptions(), slice(key)));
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
  if (!db_) return ErrNotOpen();
  const PrefixRange r = MakePrefixRange(prefix);
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(slice(r.start)); it->Valid() && belowLimit(it->key(), r); it->Next()) {
    if (!f(*it)) break;
  }
  return fromStatus(it->status());
}

int64_t LevelDBStorage::GetKeyCount() { return GetKeyCountByPrefix({}); }

int64_t LevelDBStorage::GetKeyCountByPrefix(ByteView prefix) {
  if (!db_) return 0;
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
  if (!db_) return ErrNotOpen();
  const bool prof = profiled();
  profWatch w(prof, "dbProf_gk_", dbPath_);
  size_t j = 0;
  Error err = walk(prefix, [&](leveldb::Iterator& it) {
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
  if (!db_) return;
  walk(prefix, [&fn](leveldb::Iterator& it) { return !fn(view(it.key()), view(it.value())); });
}

class ldbBatch final : public IBatch {
 public:
  explicit ldbBatch(LevelDBStorage& db) : db_(db) {}
  Error Delete(ByteView key) override {
    batch_.Delete(slice(key));
    return {};
  }
  Error Put(ByteView key, ByteView value) override {
    batch_.Put(slice(key), slice(value));
    size_ += static_cast<int64_t>(value.size());
    return {};
  }
  void Reset() override {
    batch_.Clear();
    size_ = 0;
  }
  int64_t ValueSize() const override { return size_; }
  Error Write() override {
    if (Error err = db_.writable()) return err;
    return fromStatus(db_.db_->Write(leveldb::WriteOptions(), &batch_));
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
