/*
 * Keeps each node's files in folders named after its id: saved peer and grave data, and the
 * history and log text files. Saving encodes a record as JSON and passes it to SaveFileData, which
 * writes a temporary file and renames it into place; loading goes through GetFileData and the
 * matching decoder. One mutex orders these saves and reads for all nodes. Open text files live in
 * two maps, where a map's lock is taken before the lock of an entry.
 */
#include "network/peerxnet/pxlog/pxlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/util/util.h"
#include "types/core/addresscodec.h"
#include "util/osfile/osfile.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxlog {

namespace fs = std::filesystem;
namespace putils = netsub::prober::utils;
using qc::util::strfmt::Sprintf;

namespace {

// Orders every save and read of the saved files of all nodes.
std::mutex& pxlogFileMu() {
  static std::mutex mu;
  return mu;
}

// A failure is only logged; the caller carries on, and its own file operations then report what
// goes wrong.
void pxlogFillWd() {
  if (Error err = qc::util::osfile::FillWd()) putils::PrintError("FillWd err=%v\n", err.text());
}

// Copies nothing, so the string must outlive the view. A temporary passed within a call's argument
// list lives until that call returns, which is enough for the savers below.
types::ByteView pxlogView(const std::string& s) {
  return types::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Must be called before another library call can change errno.
std::string pxlogErrno() { return std::strerror(errno); }

// An open text file with its lock. A null file means closed, while the path stays readable; the
// destructor closes a file still open when the last owner lets go.
struct HistorySet {
  std::mutex m;
  std::FILE* file = nullptr;
  std::string path;
  ~HistorySet() {
    if (file != nullptr) std::fclose(file);
  }
};
using LogSet = HistorySet;

// Shared for looking up a path, exclusive for adding, writing and closing.
std::shared_mutex historyMu, logMu;
// The transparent comparison std::less<> allows a lookup by string_view without building a string.
std::map<std::string, std::shared_ptr<HistorySet>, std::less<>> historyDict;
std::map<std::string, std::shared_ptr<LogSet>, std::less<>> logDict;

// Opens a new text file but does not put it in a map; the caller does that, so a failed open
// leaves an earlier entry untouched.
Result<std::shared_ptr<HistorySet>> pxlogCreate(std::string_view idHex, std::string_view category,
                                                std::string_view prefix) {
  pxlogFillWd();
  const std::string dir = CategoryFolder(idHex, category);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) putils::PrintError("MkdirAll err=%v file:%v\n", ec.message(), dir);
  const std::string path =
      (fs::path(dir) / Sprintf("%s_%s%s.txt", prefix, idHex, StartTimeText())).string();
  // Mode w+ empties an existing file of the same name; the name carries the start time to the
  // second.
  std::FILE* f = std::fopen(path.c_str(), "w+");
  if (f == nullptr) return Error::Text(Sprintf("open %s: %s", path, pxlogErrno()));
  auto set = std::make_shared<HistorySet>();
  set->file = f;
  set->path = path;
  // Has to come before the first read or write on the stream. With full buffering, text reaches
  // the file only on a flush, a full buffer or the close.
  std::setvbuf(f, nullptr, _IOFBF, 4096);
  return set;
}

// Leaves the entry in the map with a null file, so the path can still be asked for and a second
// close does nothing. An unknown id is ignored.
void pxlogClose(std::shared_mutex& mu, std::map<std::string, std::shared_ptr<HistorySet>, std::less<>>& dict,
                std::string_view idHex) {
  std::unique_lock<std::shared_mutex> g(mu);
  auto it = dict.find(idHex);
  if (it == dict.end()) return;
  std::lock_guard<std::mutex> fg(it->second->m);
  if (it->second->file != nullptr) {
    std::fclose(it->second->file);
    it->second->file = nullptr;
  }
}

std::string pxlogPath(std::shared_mutex& mu, std::map<std::string, std::shared_ptr<HistorySet>, std::less<>>& dict,
                      std::string_view idHex) {
  std::shared_lock<std::shared_mutex> g(mu);
  auto it = dict.find(idHex);
  return it == dict.end() ? std::string() : it->second->path;
}

// Writes the id as an array of byte values rather than as hex text, the form pxlogIdFromJson reads
// back.
nlohmann::json pxlogIdJson(const NodeID& id) {
  nlohmann::json a = nlohmann::json::array();
  for (uint8_t b : id) a.push_back(b);
  return a;
}

// Null gives the zero id and a short array is filled up with zeros: [9] becomes 9 followed by
// zeros. Too many elements or a value outside 0 to 255 fails, and out may then be partly filled.
bool pxlogIdFromJson(const nlohmann::json& j, NodeID& out) {
  out = NodeID{};
  if (j.is_null()) return true;
  if (!j.is_array() || j.size() > out.size()) return false;
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_number_unsigned() || j[i].get<uint64_t>() > 255) return false;
    out[i] = static_cast<uint8_t>(j[i].get<uint64_t>());
  }
  return true;
}

// An absent or null key counts as success and leaves out as it was, so the caller's default
// stands. Floats are refused, even 1.0.
bool pxlogInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Tested first because the library calls unsigned values integers too; 9223372036854775808 must
  // fail here instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Follows pxlogInt for absent and null keys; a present value must be base64 text, and out changes
// only once it has decoded.
bool pxlogBytes(const nlohmann::json& obj, const char* key, types::Bytes& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  Result<types::Bytes> b = DecodeStdBase64(it->get_ref<const std::string&>());
  if (!b.ok()) return false;
  out = std::move(*b);
  return true;
}

Result<nlohmann::json> pxlogParseObject(types::ByteView data) {
  nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  // Malformed text shows up as a discarded value, since exceptions are switched off in the parse.
  if (j.is_discarded()) return Error::Text("invalid JSON");
  if (!j.is_object()) return Error::Text("not a JSON object");
  return j;
}

}  // namespace

// Only composes the path and creates nothing. The functions here that use it call pxlogFillWd
// beforehand.
std::string CategoryFolder(std::string_view idHex, std::string_view category) {
  return (fs::path(peerxnet::util::GetWdWithMotherPath()) / PXSAVE / std::string(idHex) / std::string(category))
      .string();
}

// Local time as 15 characters, so names with the same prefix and id sort by start time.
// localtime_r fills the caller's own struct, which keeps concurrent calls apart.
std::string StartTimeText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Prepares the folder ahead of time; SaveFileData creates it as well, so a failure here is only
// logged.
void NewEnv(std::string_view idHex) {
  pxlogFillWd();
  const std::string dir = CategoryFolder(idHex, ENV);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) putils::PrintError("MkdirAll err=%v file:%v", ec.message(), dir);
}

// Writes the data beside the target and renames it at the end, so a failed write leaves the former
// file in place. Each failing step after the open removes the temporary file and returns an error
// that names the step.
Error SaveFileData(std::string_view idHex, std::string_view category, std::string_view fileName,
                   types::ByteView data) {
  pxlogFillWd();
  const fs::path dir = CategoryFolder(idHex, category);
  // Only the last path component of the name is used: "a/b.txt" is saved as "b.txt" in the
  // category folder.
  const fs::path file = dir / fs::path(std::string(fileName)).filename();
  // In the same folder as the target, as a rename works only within one file system.
  const fs::path tmp = file.string() + ".tmp";
  // Also protects the temporary name, which two saves of the same file would share.
  std::lock_guard<std::mutex> g(pxlogFileMu());
  std::error_code ec;
  // A folder standing where the file belongs would make the rename fail, so it is removed with its
  // contents.
  if (fs::is_directory(file, ec)) {
    fs::remove_all(file, ec);
    if (ec) {
      putils::PrintError("RemoveAll err=%v file:%v\n", ec.message(), file.string());
      return Error::Text(Sprintf("RemoveAll %s: %s", file.string(), ec.message()));
    }
  }
  fs::create_directories(dir, ec);
  if (ec) putils::PrintError("MkdirAll err=%v file:%v\n", ec.message(), dir.string());
  // Clears whatever an interrupted save left under the temporary name.
  fs::remove_all(tmp, ec);
  std::FILE* f = std::fopen(tmp.c_str(), "w+");
  if (f == nullptr) {
    const std::string why = pxlogErrno();
    putils::PrintError("Create err=%v file:%v\n", why, tmp.string());
    return Error::Text(Sprintf("Create %s: %s", tmp.string(), why));
  }
  std::setvbuf(f, nullptr, _IOFBF, 4096);
  // Empty data skips the write, as its pointer may be null, and yields an empty file.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    const std::string why = pxlogErrno();
    putils::PrintError("Write err=%v file:%v\n", why, tmp.string());
    std::fclose(f);
    fs::remove(tmp, ec);
    return Error::Text(Sprintf("Write %s: %s", tmp.string(), why));
  }
  // The writes are buffered, so a full disk may show only here.
  if (std::fflush(f) != 0) {
    const std::string why = pxlogErrno();
    putils::PrintError("Flush err=%v file:%v\n", why, tmp.string());
    std::fclose(f);
    fs::remove(tmp, ec);
    return Error::Text(Sprintf("Flush %s: %s", tmp.string(), why));
  }
  // The stream is gone even when fclose fails, so this branch must not close it again.
  if (std::fclose(f) != 0) {
    const std::string why = pxlogErrno();
    putils::PrintError("Write err=%v file:%v\n", why, tmp.string());
    fs::remove(tmp, ec);
    return Error::Text(Sprintf("Close %s: %s", tmp.string(), why));
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    putils::PrintError("Rename err=%v file:%v\n", ec.message(), file.string());
    fs::remove(tmp, ec);
    return Error::Text(Sprintf("Rename %s: %s", file.string(), ec.message()));
  }
  return {};
}

// Returns the whole file or nothing: an absent, oversized or partly read file gives nullopt,
// whereas an empty file gives empty bytes.
std::optional<types::Bytes> GetFileData(std::string_view idHex, std::string_view category,
                                        std::string_view fileName) {
  pxlogFillWd();
  const fs::path file = fs::path(CategoryFolder(idHex, category)) / fs::path(std::string(fileName)).filename();
  std::lock_guard<std::mutex> g(pxlogFileMu());
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    // No file yet is the state of a first start, not a fault.
    if (errno != ENOENT) putils::PrintError("open err=%v \n", Sprintf("open %s: %s", file.string(), pxlogErrno()));
    return std::nullopt;
  }
  // Closes the file on each of the returns below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (ec || size > MAX_SAVED_FILE) {
    putils::PrintError("Read err=%v fileName=%v\n", ec ? ec.message() : std::string("file too large"),
                       file.string());
    return std::nullopt;
  }
  types::Bytes buf(static_cast<size_t>(size));
  size_t got = 0;
  // fread may deliver less than asked for; 0 means end of file or an error, and the two checks
  // after the loop tell these apart.
  while (got < buf.size()) {
    const size_t n = std::fread(buf.data() + got, 1, buf.size() - got, f);
    if (n == 0) break;
    got += n;
  }
  if (std::ferror(f) != 0) {
    putils::PrintError("Read err=%v fileName=%v\n", pxlogErrno(), file.string());
    return std::nullopt;
  }
  if (got != buf.size()) {
    putils::PrintError("readSize(%v) != filesize(%v)\n", got, buf.size());
    return std::nullopt;
  }
  return buf;
}

std::string EncodeStdBase64(types::ByteView b) {
  // The loop fills up to a multiple of four: a text of 2 characters gains "==", one of 3 gains
  // "=", one of 4 nothing.
  std::string s = types::EncodeBase64(b);
  while (s.size() % 4 != 0) s += '=';
  return s;
}

// Takes padded and unpadded text. "QQ==" is cut to "QQ" for decoding; "QQ=" fails because its
// length is no multiple of four, and "Q===" because an equals sign remains after two are stripped.
Result<types::Bytes> DecodeStdBase64(std::string_view s) {
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  if (pad > 0 && s.size() % 4 != 0) return Error::Text("illegal base64 data");
  const std::string_view body = s.substr(0, s.size() - pad);
  if (body.find('=') != std::string_view::npos) return Error::Text("illegal base64 data");
  return types::DecodeBase64Raw(body);
}

// This json type sorts its keys, so the text starts with Clist whatever the order here. LastTime
// is stored as a count of nanoseconds.
std::string EncodeBackupPeers(const BackupPeers& bp) {
  nlohmann::json j = nlohmann::json::object();
  j["SeedId"] = pxlogIdJson(bp.SeedId);
  j["Credit"] = bp.Credit;
  j["LastTime"] = bp.LastTime.ns;
  j["Clist"] = EncodeStdBase64(bp.Clist);
  return j.dump();
}

// Missing keys keep the defaults of BackupPeers, so {} decodes successfully; a key of the wrong
// type fails the whole record.
Result<BackupPeers> DecodeBackupPeers(types::ByteView data) {
  Result<nlohmann::json> j = pxlogParseObject(data);
  if (!j.ok()) return j.error();
  BackupPeers bp;
  int64_t lastTime = 0;
  auto seed = j->find("SeedId");
  if ((seed != j->end() && !pxlogIdFromJson(*seed, bp.SeedId)) || !pxlogInt(*j, "Credit", bp.Credit) ||
      !pxlogInt(*j, "LastTime", lastTime) || !pxlogBytes(*j, "Clist", bp.Clist))
    return Error::Text("cannot decode BackupPeers");
  bp.LastTime = types::TimeDuration(lastTime);
  return bp;
}

Error SaveReliableData(const BackupPeers& bp, std::string_view idHex) {
  return SaveFileData(idHex, ENV, CLIST_FILE, pxlogView(EncodeBackupPeers(bp)));
}

// The caller gets nullopt both for a first start and for damaged data; only the log tells them
// apart.
std::optional<BackupPeers> LoadReliableData(std::string_view idHex) {
  std::optional<types::Bytes> data = GetFileData(idHex, ENV, CLIST_FILE);
  if (!data) return std::nullopt;  // none saved yet, or unreadable (logged)
  Result<BackupPeers> bp = DecodeBackupPeers(*data);
  if (!bp.ok()) {
    putils::PrintError("json.Unmarshal err=%v data:%v\n", bp.error().text(), *data);
    return std::nullopt;
  }
  return *bp;
}

std::string EncodeBackupGrave(const BackupGrave& bg) {
  nlohmann::json j = nlohmann::json::object();
  j["Glist"] = EncodeStdBase64(bg.Glist);
  return j.dump();
}

// As with the peers, an absent Glist is no error and leaves the list at its default.
Result<BackupGrave> DecodeBackupGrave(types::ByteView data) {
  Result<nlohmann::json> j = pxlogParseObject(data);
  if (!j.ok()) return j.error();
  BackupGrave bg;
  if (!pxlogBytes(*j, "Glist", bg.Glist)) return Error::Text("cannot decode BackupGrave");
  return bg;
}

Error SaveGraveData(const BackupGrave& bg, std::string_view idHex) {
  return SaveFileData(idHex, ENV, GLIST_FILE, pxlogView(EncodeBackupGrave(bg)));
}

std::optional<BackupGrave> LoadGraveData(std::string_view idHex) {
  std::optional<types::Bytes> data = GetFileData(idHex, ENV, GLIST_FILE);
  if (!data) return std::nullopt;  // none saved yet, or unreadable (logged)
  Result<BackupGrave> bg = DecodeBackupGrave(*data);
  if (!bg.ok()) {
    putils::PrintError("LoadGraveData err=%v\n", bg.error().text());
    return std::nullopt;
  }
  return *bg;
}

// The file is created before the lock is taken, so disk work does not hold up other nodes. An
// earlier entry for the id is replaced, and its file closes with its last owner.
Error NewHistory(std::string_view idHex) {
  Result<std::shared_ptr<HistorySet>> set = pxlogCreate(idHex, "history", "msg");
  if (!set.ok()) return set.error();
  std::unique_lock<std::shared_mutex> g(historyMu);
  historyDict[std::string(idHex)] = std::move(*set);
  return {};
}

// Drops the text unless both debug switches are on and the node has an open history. The exclusive
// lock keeps lines of different threads whole.
void AddHistory(std::string_view idHex, std::string_view text) {
  if (!putils::DEBUG.load() || !putils::DEBUG_HISTORY.load()) return;
  std::unique_lock<std::shared_mutex> g(historyMu);
  auto it = historyDict.find(idHex);
  if (it == historyDict.end()) return;
  std::lock_guard<std::mutex> fg(it->second->m);
  std::FILE* f = it->second->file;
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  // Flushed after each entry, so text already added isn't lost in the buffer if the process ends
  // abruptly.
  std::fflush(f);
}

void CloseHistory(std::string_view idHex) { pxlogClose(historyMu, historyDict, idHex); }

Error NewLog(std::string_view idHex) {
  Result<std::shared_ptr<LogSet>> set = pxlogCreate(idHex, "pxlog", "log");
  if (!set.ok()) return set.error();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  // Written before the set is filed in logDict; no other thread can reach the file yet, so no lock
  // is needed.
  std::fprintf((*set)->file, "%s pxlog.cpp:%d: Log initialized\n", when, __LINE__);
  std::fflush((*set)->file);
  std::unique_lock<std::shared_mutex> g(logMu);
  logDict[std::string(idHex)] = std::move(*set);
  return {};
}

void CloseLog(std::string_view idHex) { pxlogClose(logMu, logDict, idHex); }

// Empty when no history was created for the id; after CloseHistory the path is still returned.
std::string HistoryPath(std::string_view idHex) { return pxlogPath(historyMu, historyDict, idHex); }
std::string LogPath(std::string_view idHex) { return pxlogPath(logMu, logDict, idHex); }

}  // namespace qc::network::peerxnet::pxlog
