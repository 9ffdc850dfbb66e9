#include "util/storage/ldbfolder/ldbfolder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::storage::ldbfolder {

namespace {

namespace fs = std::filesystem;

// The number of a file named "<digits><suffix>", or -1.
int64_t numbered(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (name.size() <= n || name.size() - n > 18 || name.compare(name.size() - n, n, suffix) != 0) return -1;
  int64_t v = 0;
  for (size_t i = 0; i + n < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

std::string fileName(uint64_t number, const char* suffix) {
  char base[32];
  std::snprintf(base, sizeof base, "%06llu%s", static_cast<unsigned long long>(number), suffix);
  return base;
}

// What a database folder holds, by LevelDB's file names.
struct folderFiles {
  bool hasCurrent = false;
  std::map<uint64_t, std::string> tables;  // number -> "NNNNNN.ldb" / "NNNNNN.sst"
  std::map<uint64_t, uintmax_t> logs;      // number -> size of "NNNNNN.log"
  bool holdsData() const {
    return !tables.empty() || std::any_of(logs.begin(), logs.end(), [](const auto& l) { return l.second > 0; });
  }
};

folderFiles listFolder(const std::string& path) {
  folderFiles f;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return f;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "CURRENT") {
      f.hasCurrent = true;
    } else if (int64_t n = numbered(name, ".ldb"); n >= 0) {
      f.tables[uint64_t(n)] = name;
    } else if (int64_t n = numbered(name, ".sst"); n >= 0) {
      f.tables.emplace(uint64_t(n), name);
    } else if (int64_t n = numbered(name, ".log"); n >= 0) {
      std::error_code fec;
      const uintmax_t size = it->file_size(fec);
      f.logs[uint64_t(n)] = fec ? 1 : size;  // an unreadable size counts as data
    }
  }
  return f;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 8; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 8) out += util::strfmt::Sprintf(" and %d more", names.size() - 8);
  return out;
}

// ---- the manifest: a log file of version-edit records ----

uint32_t crc32c(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t unmaskCrc(uint32_t masked) {
  const uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

// The whole content of a file; false when it cannot be read.
bool readWhole(const std::string& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(out.data(), size);
  return static_cast<std::streamoff>(in.gcount()) == size;
}

constexpr uint64_t kLogBlock = 32768, kLogHeader = 7;
enum : uint8_t { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// Whether the bytes at `at` hold a whole fragment (a known type, its length
// inside the data and inside a block, its checksum right).
bool wholeFragmentAt(const std::string& data, uint64_t at) {
  if (data.size() - at < kLogHeader) return false;
  const auto* h = reinterpret_cast<const uint8_t*>(data.data() + at);
  const uint64_t n = uint64_t(h[4]) | (uint64_t(h[5]) << 8);
  if (h[6] < kFull || h[6] > kLast || n > kLogBlock - kLogHeader || data.size() - at - kLogHeader < n) return false;
  const uint32_t want =
      unmaskCrc(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24);
  return crc32c(h + 6, 1 + n) == want;
}

// How far a log-format file reads whole.
struct logRead {
  std::string why;            // empty: every record whole
  uint64_t recordAt = 0;      // where the record that reading stopped in starts
  uint64_t faultAt = 0;       // the fragment (or header) where it stopped
  bool lastIsWhole = false;   // the faulty fragment holds every byte its header claims, up to the data's end
};

// Reads every record of a log-format file's content (blocks of 32 KiB, each
// record split into fragments with a 7-byte header: checksum, length, type)
// and hands each to `take`, which may stop the reading with a reason.
logRead readLogRecords(const std::string& data, const std::function<std::string(const std::string&)>& take) {
  const uint64_t size = data.size();
  logRead r;
  if (size == 0) {
    r.why = "is empty";
    return r;
  }
  std::string record;
  bool inFragment = false;
  auto stop = [&](uint64_t at, std::string why) {
    r.faultAt = at;
    if (!inFragment) r.recordAt = at;
    r.why = std::move(why);
    return r;
  };
  for (uint64_t base = 0; base < size; base += kLogBlock) {
    const uint64_t len = std::min(kLogBlock, size - base);
    const char* block = data.data() + base;
    uint64_t pos = 0;
    while (kLogBlock - pos >= kLogHeader) {
      if (pos == len) break;  // the end of the file
      if (len - pos < kLogHeader) return stop(base + pos, "ends inside a record header");
      const auto* h = reinterpret_cast<const uint8_t*>(block + pos);
      const uint64_t n = uint64_t(h[4]) | (uint64_t(h[5]) << 8);
      const uint8_t type = h[6];
      if (type == kZero && n == 0) break;  // zero fill: the rest of the block is unused
      if (pos + kLogHeader + n > len)
        return stop(base + pos, len < kLogBlock ? "ends inside a record" : "holds a record longer than its block");
      const uint32_t want =
          unmaskCrc(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24);
      if (crc32c(h + 6, 1 + n) != want) {
        r.lastIsWhole = base + pos + kLogHeader + n == size;
        return stop(base + pos, util::strfmt::Sprintf("holds a damaged record at byte %d", base + pos));
      }
      const char* payload = block + pos + kLogHeader;
      switch (type) {
        case kFull:
          if (inFragment) return stop(base + pos, "holds a record cut off by another");
          r.recordAt = base + pos;
          record.assign(payload, n);
          if (std::string why = take(record); !why.empty()) return stop(base + pos, why);
          break;
        case kFirst:
          if (inFragment) return stop(base + pos, "holds a record cut off by another");
          r.recordAt = base + pos;
          record.assign(payload, n);
          inFragment = true;
          break;
        case kMiddle:
        case kLast:
          if (!inFragment) return stop(base + pos, "holds part of a record without its start");
          record.append(payload, n);
          if (type == kLast) {
            inFragment = false;
            if (std::string why = take(record); !why.empty()) return stop(base + pos, why);
          }
          break;
        default:
          return stop(base + pos, util::strfmt::Sprintf("holds a record of unknown type %d", type));
      }
      pos += kLogHeader + n;
    }
  }
  if (inFragment) return stop(size, "ends inside a record of several parts");
  return r;
}

logRead readLogFile(const std::string& file, const std::function<std::string(const std::string&)>& take) {
  std::string data;
  if (!readWhole(file, data)) {
    logRead r;
    r.why = "cannot be read";
    return r;
  }
  return readLogRecords(data, take);
}

// A reader of one version edit's fields.
class editReader {
 public:
  explicit editReader(const std::string& s) : p_(reinterpret_cast<const uint8_t*>(s.data())), end_(p_ + s.size()) {}
  bool done() const { return p_ == end_; }
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift <= 63 && p_ < end_; shift += 7) {
      const uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool bytes() {
    uint64_t n = 0;
    if (!varint(n) || n > uint64_t(end_ - p_)) return false;
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// What the manifest's edits, applied in order, say.
struct manifestState {
  bool hasLog = false, hasNext = false, hasSeq = false;
  uint64_t logNumber = 0, prevLog = 0, nextFile = 0;
  std::map<uint64_t, uint64_t> live;  // tables of the last version, with their sizes
  std::set<uint64_t> named;           // every table any edit added
};

// Applies one version edit; false when it cannot be read.
bool applyEdit(const std::string& rec, manifestState& st) {
  enum : uint64_t {
    kComparator = 1,
    kLogNumber = 2,
    kNextFile = 3,
    kLastSequence = 4,
    kCompactPointer = 5,
    kDeletedFile = 6,
    kNewFile = 7,
    kPrevLogNumber = 9
  };
  editReader r(rec);
  std::vector<std::pair<uint64_t, uint64_t>> added;  // number, size
  std::vector<uint64_t> deleted;
  uint64_t tag = 0, v = 0, level = 0, number = 0;
  while (!r.done()) {
    if (!r.varint(tag)) return false;
    switch (tag) {
      case kComparator:
        if (!r.bytes()) return false;
        break;
      case kLogNumber:
        if (!r.varint(st.logNumber)) return false;
        st.hasLog = true;
        break;
      case kPrevLogNumber:
        if (!r.varint(st.prevLog)) return false;
        break;
      case kNextFile:
        if (!r.varint(st.nextFile)) return false;
        st.hasNext = true;
        break;
      case kLastSequence:
        if (!r.varint(v)) return false;
        st.hasSeq = true;
        break;
      case kCompactPointer:
        if (!r.varint(level) || !r.bytes()) return false;
        break;
      case kDeletedFile:
        if (!r.varint(level) || !r.varint(number)) return false;
        deleted.push_back(number);
        break;
      case kNewFile:
        if (!r.varint(level) || !r.varint(number) || !r.varint(v) || !r.bytes() || !r.bytes()) return false;
        added.emplace_back(number, v);
        break;
      default:
        return false;
    }
  }
  for (uint64_t n : deleted) st.live.erase(n);
  for (const auto& [n, size] : added) {
    st.live[n] = size;
    st.named.insert(n);
  }
  return true;
}

// Why the table `file` is not the whole table of `want` bytes the manifest
// recorded (its size differs, or it does not end with a table footer's magic
// number), or empty.
std::string tableDamage(const std::string& file, uint64_t want) {
  std::error_code ec;
  const uintmax_t have = fs::file_size(file, ec);
  if (ec) return "cannot be read";
  if (have != want) return util::strfmt::Sprintf("holds %d bytes, %d recorded", have, want);
  constexpr uint64_t kTableMagic = 0xdb4775248b80fb57ull;
  std::ifstream in(file, std::ios::binary);
  uint8_t tail[8] = {};
  if (have >= 8) {
    in.seekg(static_cast<std::streamoff>(have - 8));
    in.read(reinterpret_cast<char*>(tail), 8);
  }
  uint64_t magic = 0;
  for (int i = 7; i >= 0; --i) magic = (magic << 8) | tail[i];
  if (!in || magic != kTableMagic) return "does not end as a table";
  return "";
}

// Whether the data holds a whole fragment anywhere from `from` on.
bool wholeFragmentFrom(const std::string& data, uint64_t from) {
  for (uint64_t at = from; at + kLogHeader <= data.size(); ++at)
    if (wholeFragmentAt(data, at)) return true;
  return false;
}

// Whether the reading stopped where the file ends inside a record.
bool endsInsideRecord(const logRead& r) { return r.why.rfind("ends inside", 0) == 0; }

// Moves the bytes of `file` from `at` on into a side file beside it and cuts
// the file there; the side file's name, or why it could not be done (the
// log then is as it was).
Result<std::string> cutTail(const std::string& file, const std::string& data, uint64_t at) {
  std::string side;
  for (int i = 0; i < 100 && side.empty(); ++i) {
    std::string name = util::strfmt::Sprintf("%s.torn-at-%d%s", file, at, i ? "." + std::to_string(i) : "");
    std::error_code ec;
    if (!fs::exists(name, ec) && !ec) side = name;
  }
  if (side.empty()) return Error::Text("no free name for a side file");
  auto fail = [&](const char* what) -> Error {
    const Error err = Error::Text(util::strfmt::Sprintf("%s: %s", what, std::strerror(errno)));
    std::error_code ec;
    fs::remove(side, ec);
    return err;
  };
  const int out = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return fail("the side file cannot be made");
  for (size_t done = at; done < data.size();) {
    const ssize_t n = ::write(out, data.data() + done, data.size() - done);
    if (n <= 0) {
      const int e = errno;
      ::close(out);
      errno = e;
      return fail("the side file cannot be written");
    }
    done += size_t(n);
  }
  if (::fsync(out) != 0) {
    const int e = errno;
    ::close(out);
    errno = e;
    return fail("the side file cannot be synced");
  }
  ::close(out);
  const int log = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (log < 0) return fail("the log cannot be opened");
  if (::ftruncate(log, static_cast<off_t>(at)) != 0 || ::fsync(log) != 0) {
    const int e = errno;
    // Whatever happened, the log gets its whole content back.
    (void)::pwrite(log, data.data(), data.size(), 0);
    ::close(log);
    errno = e;
    return fail("the log cannot be cut");
  }
  ::close(log);
  return side;
}

// The write-ahead logs that LevelDB replays at its open (the one the
// manifest names, the one it names as the previous and every later one).
// A log must read whole, but for two tails that a write leaves when it
// fails (a full disk) or is stopped: the file ends inside its last record,
// or a last record fails its checksum before the file ends, with no whole
// fragment from there on (written by failed writes one after another). A
// cut tail of an older log is left to LevelDB, which drops it as it reads;
// the torn tail of the newest log with data is cut off into a side file
// "<log>.torn-at-<byte>" (so that the next writes follow whole records). A
// record that holds all its bytes but fails its checksum at the end, a
// damaged record with whole ones after it, and a damaged tail of an older
// log are refused, the folder unchanged.
Error checkLogs(const std::string& path, const folderFiles& f, const manifestState& st,
                const std::function<Error(const std::string&)>& refuse) {
  std::vector<uint64_t> replayed;
  for (const auto& [n, size] : f.logs)
    if (size > 0 && (n >= st.logNumber || (st.prevLog != 0 && n == st.prevLog))) replayed.push_back(n);
  for (size_t i = 0; i < replayed.size(); ++i) {
    const std::string name = fileName(replayed[i], ".log");
    const std::string file = path + "/" + name;
    std::string data;
    if (!readWhole(file, data)) return refuse("its write-ahead log " + name + " cannot be read");
    const logRead r = readLogRecords(data, [](const std::string&) { return std::string(); });
    if (r.why.empty()) continue;
    const bool newest = i + 1 == replayed.size();
    const bool torn = !r.lastIsWhole && !wholeFragmentFrom(data, r.faultAt);
    if (torn && endsInsideRecord(r) && !newest) continue;
    if (!torn || !newest) {
      const char* after = r.lastIsWhole ? ", a record whole but damaged"
                          : torn        ? ", the tail of an older log"
                                        : ", with whole records after it";
      return refuse(util::strfmt::Sprintf("its write-ahead log %s %s%s", name, r.why, after));
    }
    Result<std::string> side = cutTail(file, data, r.recordAt);
    if (!side.ok())
      return refuse(util::strfmt::Sprintf("the torn tail of its write-ahead log %s (from byte %d) cannot be set aside: %s",
                                          name, r.recordAt, side.error().text()));
    clog::Printf(clog::CL_Storage, clog::L_WARNING, false,
                 "store %s: the torn tail of its write-ahead log %s (%d bytes from byte %d, left by a write that "
                 "failed or was stopped) is kept in %s\n",
                 path, name, data.size() - r.recordAt, r.recordAt, *side);
  }
  return {};
}

}  // namespace

Result<bool> CheckBeforeOpen(const std::string& path) {
  const folderFiles f = listFolder(path);
  if (!f.holdsData()) return false;
  std::vector<std::string> tableNames;
  for (const auto& [n, name] : f.tables) tableNames.push_back(name);
  const std::string held = tableNames.empty() ? std::string("a write-ahead log")
                                              : util::strfmt::Sprintf("table files (%s)", listed(tableNames));
  auto refuse = [&](const std::string& what) -> Error {
    return Error::Text(util::strfmt::Sprintf(
        "store %s holds %s but %s: not opened, its folder left as it was (restore the folder, or repair it with LevelDB's "
        "RepairDB)",
        path, held, what));
  };
  if (!f.hasCurrent) return refuse("no CURRENT file naming its manifest");
  std::ifstream cur(path + "/CURRENT", std::ios::binary);
  std::string name;
  if (!cur || !std::getline(cur, name) || name.rfind("MANIFEST-", 0) != 0 || name.find('/') != std::string::npos)
    return refuse("its CURRENT file names no manifest");
  const int64_t manifestNumber = numbered(name.substr(std::strlen("MANIFEST-")), "");
  std::error_code ec;
  if (manifestNumber < 0 || !fs::is_regular_file(path + "/" + name, ec))
    return refuse("its manifest " + name + " is missing");

  manifestState st;
  size_t records = 0;
  const std::string why = readLogFile(path + "/" + name, [&](const std::string& record) {
                             ++records;
                             return applyEdit(record, st) ? std::string()
                                                          : util::strfmt::Sprintf(
                                                                "holds a record (the %d.) that is not a version edit",
                                                                records);
                           }).why;
  if (!why.empty()) return refuse("its manifest " + name + " " + why);
  if (!st.hasLog || !st.hasNext || !st.hasSeq)
    return refuse("its manifest " + name + " lacks its log number, next file number or last sequence");

  std::vector<std::string> missing;
  for (const auto& [n, size] : st.live)
    if (!f.tables.count(n)) missing.push_back(fileName(n, ".ldb"));
  if (!missing.empty())
    return refuse(util::strfmt::Sprintf("its manifest %s lists tables that are missing (%s)", name, listed(missing)));

  for (const auto& [n, size] : st.live) {
    const std::string& table = f.tables.at(n);
    if (std::string damage = tableDamage(path + "/" + table, size); !damage.empty())
      return Error::Text(
          util::strfmt::Sprintf("store %s: its table %s %s: not opened, its folder left as it was", path, table, damage));
  }

  // Tables made since the manifest was made that no record of it names.
  std::vector<std::string> unnamed;
  for (const auto& [n, file] : f.tables)
    if (n >= uint64_t(manifestNumber) && !st.named.count(n)) unnamed.push_back(file);
  const bool stale = st.logNumber == 0 || !f.logs.count(st.logNumber);
  if (stale && !unnamed.empty()) {
    const std::string why = st.logNumber == 0
                                ? std::string("it names no write-ahead log")
                                : "the write-ahead log it names, " + fileName(st.logNumber, ".log") + ", is gone";
    return refuse(util::strfmt::Sprintf(
        "its manifest %s does not name the tables %s and lacks the records that did (%s)", name, listed(unnamed), why));
  }
  if (Error err = checkLogs(path, f, st, refuse)) return err;
  return true;
}

Error ReadyToReopen(const std::string& path) {
  const folderFiles f = listFolder(path);
  uintmax_t need = 1 << 20;
  for (const auto& [n, size] : f.logs) need += 2 * size;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::error_code fec;
      const uintmax_t size = it->file_size(fec);
      need += fec ? 0 : 2 * size;
    }
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0)
    return Error::Text(util::strfmt::Sprintf("store %s: its free space cannot be read: %s", path, std::strerror(errno)));
  const uintmax_t free = uintmax_t(sv.f_bavail) * uintmax_t(sv.f_frsize);
  if (free < need)
    return Error::Text(util::strfmt::Sprintf("store %s waits for space: %d bytes free, %d needed to reopen it", path,
                                             free, need));
  return {};
}

bool IsNoSpace(const Error& err) {
  if (!err) return false;
  const std::string text = err.text();
  return text.find(std::strerror(ENOSPC)) != std::string::npos || text.find(" waits for space: ") != std::string::npos;
}

Error RefusedAfterFailure(const std::string& path, const Error& failure, const Error& why) {
  return Error::Text(util::strfmt::Sprintf(
      "store %s refuses writes since a write failed (%s); they resume once it is reopened%s%s", path, failure.text(),
      why ? ": " : "", why ? why.text() : std::string()));
}

}  // namespace qc::util::storage::ldbfolder
