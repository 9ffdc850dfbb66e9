/*
 * Writes contract log lines to numbered part files, keeps bounded families of text copies in the
 * same folder, and reports transactions whose collected VM states disagree. The print functions
 * and CollectVmeTx go through writeLine, which assembles the line, sends it to the general log and
 * passes it to Write for the file. Three process-wide tables hold the open files, the copies and
 * the collected states, each under its own mutex. Where the file and copy locks are held together,
 * the file lock comes first. UseFolder drops the file and copy state, which later calls build
 * again.
 */
#include "types/contractlog/contractlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/clog/stack.h"

namespace qc::types::contractlog {

namespace {

// One log name's current part. A file of -1 means not open, and written counts the bytes passed to
// this part since the entry was made, not what the file held before.
struct fileInfo {
  int file = -1;
  std::string filePath;
  int block = 0;
  int64_t written = 0;
};

// folder is derived from base by the first Write, so started must be cleared whenever base
// changes.
struct fileTable {
  std::mutex mu;
  bool started = false;
  std::string base = std::string(DefaultFolder);
  std::string folder;
  std::unordered_map<std::string, fileInfo> files;
};

fileTable& theFiles() {
  static fileTable* t = new fileTable();  // lives for the whole process
  return *t;
}

// The folder must end in a slash. Block 0 gives "name.log" and block 3 gives "name.(0003).log".
std::string partPath(const std::string& folder, std::string_view name, int block) {
  if (block == 0) return folder + std::string(name) + ".log";
  return folder + util::strfmt::Sprintf("%s.(%04d).log", name, block);
}

void writeAll(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;  // a debug log whose file fails loses the text
    off += static_cast<size_t>(n);
  }
}

struct vmeTxEntry {
  int nodeTag = 0;
  int index = 0;
  types::VmTxState vmTxState;
  types::Digest preViewHash{};
};

// Collected states of one node tag. The two index maps keep previews and executions apart, but
// vmeTxStateMap takes both, so an execution is compared with the preview before it.
struct collectVmeTxState {
  std::map<types::ShortDigest, int> vmeTxIndexMap;
  std::map<types::ShortDigest, int> vmePreTxIndexMap;
  std::map<types::ShortDigest, std::vector<vmeTxEntry>> vmeTxStateMap;
  int prevmIndex = 0;
  int evmIndex = 0;
  int nodeTag = 0;
};

struct collectorTable {
  std::mutex mu;
  std::unordered_map<int, collectVmeTxState> states;
};

// The table is never destroyed, so a call made while static objects are torn down still finds a
// usable mutex.
collectorTable& theCollector() {
  static collectorTable* t = new collectorTable();
  return *t;
}

std::string localTimeText() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

void writeLine(std::string_view logType, types::RoundNum round, const types::Address* host,
               const types::Address* contractAddr, std::string_view text) {
  std::string line = AssembleLine(round, contractAddr, text);
  util::clog::Printf(util::clog::CL_Contract, 5, false, "%s", line);
  // The time goes only into the file's line; the general log has already received the line without
  // it.
  if (EnableTime.load()) line = util::strfmt::Sprintf(" %s | %s", localTimeText(), line);
  Write(LogFileName(logType, host), line);
}

// A null node leaves both outputs as the caller set them: round 0 and no host, which print as no
// prefix.
void nodeFacts(iNode* node, types::RoundNum& round, std::optional<types::Address>& host) {
  if (!node) return;
  round = node->GetRound();
  host = node->GetHost();
}

// Step 4 of the collector: appends the entry; a differing preview hash of an
// earlier entry is the finding.
Error recordVmeTx(collectVmeTxState& st, const types::ShortDigest& key, int index, const types::VmTxState& vtx) {
  auto h = vtx.CalculatePreviewHash();
  // Without a hash there is nothing to compare, so no entry is appended.
  if (!h.ok()) return h.error();
  auto& list = st.vmeTxStateMap[key];
  Error err;
  // Only the latest entry is compared, and the new one is appended even on a mismatch. Hashes X,
  // Y, Y therefore give one finding, at the first Y.
  if (!list.empty() && list.back().preViewHash != *h) {
    err = Error::Text(util::strfmt::Sprintf("VmTxState[%.4X] preViewHash mismatch: last[%.4X] != new[%.4X]", key,
                                      list.back().preViewHash, *h));
  }
  list.push_back(vmeTxEntry{st.nodeTag, index, vtx, *h});
  return err;
}

// The copies of one family in one folder, in the order they were written.
struct copyFamily {
  struct copy {
    std::string name;
    int64_t size = 0;
    size_t hash = 0;
    bool hashed = false;  // false for a copy found on the disk
  };
  std::string folder;
  std::deque<copy> copies;  // the oldest first
  // Sum of the sizes in copies; every change to the deque must adjust it too, or the byte bound
  // drifts.
  int64_t bytes = 0;
  int64_t pausedUntilMs = INT64_MIN;  // no copy is tried before, after a refused write
};

// A monotonic clock, so setting the system time neither shortens nor extends a pause.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct copyTable {
  std::mutex mu;
  std::map<std::string, copyFamily, std::less<>> families;
  std::function<int64_t()> nowMs = steadyMs;
};

copyTable& theCopies() {
  static copyTable* t = new copyTable();  // lives for the whole process
  return *t;
}

// What a bound of the copies refuses or removes, and the writes that fail:
// a client's reads can make them at will.
util::clog::CountedLines& copyLines() {
  static util::clog::CountedLines lines(util::clog::CL_Contract, util::clog::L_NORMAL_INFO);
  return lines;
}

// The kind is the key under which repeats are counted; Note decides whether this line is printed.
void copyLine(const std::string& kind, const std::string& line) {
  if (copyLines().Note(kind)) util::clog::Printf(util::clog::CL_Contract, util::clog::L_NORMAL_INFO, false, "%s\n", line);
}

// The family's copies that the folder holds, the oldest written first.
void findCopies(copyFamily& fam, std::string_view family) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, copyFamily::copy>> found;
  std::error_code ec;
  for (fs::directory_iterator it(fam.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(family, 0) != 0) continue;
    std::error_code e;
    // Such leftovers are deleted here because the bounds count only finished copies.
    if (name.ends_with(".txt.part")) {  // a copy's write that a crash cut short
      fs::remove(it->path(), e);
      continue;
    }
    if (!name.ends_with(".txt")) continue;
    if (!it->is_regular_file(e)) continue;
    const auto size = it->file_size(e);
    if (e) continue;
    const auto at = it->last_write_time(e);
    if (e) continue;
    // With no known hash, the first WriteCopy of this name cannot be taken as unchanged and writes
    // the file again.
    found.push_back({at, copyFamily::copy{name, static_cast<int64_t>(size), 0, false}});
  }
  // Equal write times fall back to the name, which keeps the removal order the same from one scan
  // to the next.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  for (auto& [at, c] : found) {
    fam.bytes += c.size;
    fam.copies.push_back(std::move(c));
  }
}

// Replaces the file at `path` by `text` through a file beside it renamed
// over it, so that a reader finds the old copy or the new one; not synced
// (a copy for reading, which a crash may lose).
Error replaceCopy(const std::string& path, std::string_view text) {
  // The part file sits in the same folder because rename replaces a file atomically only within
  // one file system.
  const std::string part = path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Text(util::strfmt::Sprintf("open %s: %s", part, std::strerror(errno)));
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure; retrying it could loop forever.
    if (n <= 0) {
      // The reason is taken before close and unlink, which may overwrite errno.
      const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      ::unlink(part.c_str());
      return Error::Text(util::strfmt::Sprintf("write %s: %s", part, why));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the old copy is not replaced until
  // close has succeeded.
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    return Error::Text(util::strfmt::Sprintf("close %s: %s", part, why));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(part.c_str());
    return Error::Text(util::strfmt::Sprintf("rename %s: %s", part, why));
  }
  return {};
}

}  // namespace

// Returns true only when a new copy was put in place; an unchanged text, a missing folder, a
// refusal, a pause and a failed write all give false.
bool WriteCopy(std::string_view family, std::string_view key, std::string_view text) {
  namespace fs = std::filesystem;
  // Folder takes and releases the file lock before the copy lock is taken. UseFolder holds the
  // file lock while taking the copy lock, so calling Folder under t.mu could deadlock.
  const std::string folder = Folder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const std::string name = std::string(family) + std::string(key) + ".txt";
  const std::string path = folder + "/" + name;
  const int64_t size = static_cast<int64_t>(text.size());
  copyTable& t = theCopies();
  std::lock_guard<std::mutex> lock(t.mu);
  auto [it, fresh] = t.families.try_emplace(std::string(family));
  copyFamily& fam = it->second;
  // The folder is scanned once per family, and again after the folder changes; in between, the
  // deque is the record of what the disk holds.
  if (fresh || fam.folder != folder) {
    fam = copyFamily{};
    fam.folder = folder;
    findCopies(fam, family);
  }
  // Checked before anything is removed, so a text that can never fit does not push out the other
  // copies.
  if (size > MaxCopyBytes) {
    copyLine(std::string(family) + " copy refused",
             util::strfmt::Sprintf("%s: not copied, %d bytes (the copies keep within %d bytes)", path, size,
                                   MaxCopyBytes));
    return false;
  }
  const size_t hash = std::hash<std::string_view>{}(text);
  auto same = std::find_if(fam.copies.begin(), fam.copies.end(), [&](const auto& c) { return c.name == name; });
  // The size on disk is checked as well as the remembered hash, so a copy that was deleted or cut
  // short from outside is written again.
  if (same != fam.copies.end() && same->hashed && same->hash == hash && same->size == size &&
      fs::file_size(path, ec) == static_cast<uintmax_t>(size) && !ec)
    return false;  // unchanged
  const int64_t now = t.nowMs();
  if (now < fam.pausedUntilMs) {
    copyLine(std::string(family) + " copy paused",
             util::strfmt::Sprintf("%s: not copied: no copy is tried for %d s more after the disk refused one", path,
                                   (fam.pausedUntilMs - now + 999) / 1000));
    return false;
  }
  // The copy about to be replaced must not count against the bounds. Its file stays until the
  // rename, so readers still find it.
  if (same != fam.copies.end()) {
    fam.bytes -= same->size;
    fam.copies.erase(same);
  }
  // The oldest give way.
  uint64_t removed = 0;
  int64_t freed = 0;
  // The + 1 stands for the new copy. Since size is within MaxCopyBytes, the loop ends at the
  // latest when no copies are left.
  while (!fam.copies.empty() && (fam.bytes + size > MaxCopyBytes || fam.copies.size() + 1 > MaxCopies)) {
    const copyFamily::copy old = std::move(fam.copies.front());
    fam.copies.pop_front();
    fam.bytes -= old.size;
    std::error_code e;
    fs::remove(folder + "/" + old.name, e);
    // The entry has already left the deque, so a file that cannot be removed does not hold up the
    // loop. A file that is already gone sets no error and counts as removed.
    if (e) {
      copyLine(std::string(family) + " copy not removed",
               util::strfmt::Sprintf("%s/%s: the copy cannot be removed: %s", folder, old.name, e.message()));
      continue;
    }
    ++removed;
    freed += old.size;
  }
  if (removed > 0)
    copyLine(std::string(family) + " copies removed",
             util::strfmt::Sprintf("%s: %d older copies removed (%d bytes) to keep within %d bytes and %d files",
                                   path, removed, freed, MaxCopyBytes, MaxCopies));
  if (Error err = replaceCopy(path, text)) {
    // The pause covers the whole family, not just this key.
    fam.pausedUntilMs = now + CopyPauseMs;
    copyLine(std::string(family) + " copy failed",
             util::strfmt::Sprintf("%s: not copied: %s; no copy is tried for the next %d s", path, err.text(),
                                   CopyPauseMs / 1000));
    // What the disk holds of it now is not known: counted as it was.
    std::error_code e;
    const auto held = fs::file_size(path, e);
    if (!e) {
      // An older copy may have survived the failure. It is counted again with its size on disk,
      // and without a hash, so that the next attempt does not skip it as unchanged.
      fam.copies.push_back(copyFamily::copy{name, static_cast<int64_t>(held), 0, false});
      fam.bytes += static_cast<int64_t>(held);
    }
    return false;
  }
  // Going to the back makes a rewritten copy the newest, whatever its earlier place.
  fam.copies.push_back(copyFamily::copy{name, size, hash, true});
  fam.bytes += size;
  return true;
}

// Appends the text to the named log, opening the file on first use. The lock is held throughout,
// so texts from different threads do not mix within a file.
void Write(std::string_view fileName, std::string_view log) {
  fileTable& t = theFiles();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.started) {
    t.started = true;
    t.folder = t.base + "/";
    ::mkdir(t.base.c_str(), 0755);  // usually exists already
  }
  std::string key(fileName);
  auto it = t.files.find(key);
  if (it == t.files.end()) {
    fileInfo fi;
    fi.filePath = partPath(t.folder, fileName, 0);
    it = t.files.emplace(key, std::move(fi)).first;
  }
  fileInfo& fi = it->second;
  // Echo comes before the open, so the text reaches stdout even when the file cannot be opened.
  if (EnableEcho.load()) {
    std::fwrite(log.data(), 1, log.size(), stdout);
    std::fflush(stdout);
  }
  if (fi.file < 0) {
    fi.file = ::open(fi.filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The file stays at -1, so each later call tries to open it again; this text is missing from
    // the file.
    if (fi.file < 0) return;
  }
  writeAll(fi.file, log);
  fi.written += static_cast<int64_t>(log.size());
  // Tested after the write, so a text is not split between parts and a part may exceed the limit
  // by the last text.
  if (fi.written > MaxPartSize) {
    ::fsync(fi.file);
    ::close(fi.file);
    fi.file = -1;
    fi.written = 0;
    fi.block++;
    fi.filePath = partPath(t.folder, fileName, fi.block);
    // Keeps at most MaxLogParts numbered parts, the new one included. With a limit of 3, moving on
    // to block 3 removes block 0 and leaves 1, 2 and 3. The new file itself appears with the next
    // Write.
    if (fi.block >= MaxLogParts) ::unlink(partPath(t.folder, fileName, fi.block - MaxLogParts).c_str());
  }
}

// Round 0 and a null contract address each drop their prefix: round 7 with no contract and text
// "x" gives "R(7) x" and the line end.
std::string AssembleLine(types::RoundNum round, const types::Address* contractAddr, std::string_view text) {
  std::string line;
  if (round != 0) line += util::strfmt::Sprintf("R(%d) ", round);
  if (contractAddr) line += util::strfmt::Sprintf("[%.4X] ", *contractAddr);
  line += text;
  line += "\r\n";
  return line;
}

std::string LogFileName(std::string_view logType, const types::Address* host) {
  if (!host) return std::string(logType);
  return std::string(logType) + util::strfmt::Sprintf("_[%.4X]", *host);
}

void Printv(std::string_view logType, types::RoundNum round, const types::Address* host,
            const types::Address* contractAddr, std::string_view format, std::span<const util::strfmt::Arg> args) {
  if (!EnableLog.load()) return;
  writeLine(logType, round, host, contractAddr, util::strfmt::Format(format, args));
}

// Shortens a demangled name to package and method: "qc::types::contractlog::Foo::Bar(int)" is cut
// at the parenthesis, split into five parts, and gives "contractlog.Bar", because Foo starts with
// a capital.
std::string ShortFuncName(std::string_view demangled) {
  // Drop the argument list and anything after it.
  std::string s(demangled);
  int depth = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') depth++;
    if (s[i] == '>') depth--;
    // Parentheses inside template arguments, directly after "::" or opening an anonymous namespace
    // do not start the argument list.
    if (s[i] == '(' && depth == 0 && i > 0 && s[i - 1] != ':' && s.compare(i, 8, "(anonymo") != 0) {
      cut = i;
      break;
    }
  }
  if (cut != std::string::npos) s.resize(cut);
  // Split on "::" at template depth 0.
  std::vector<std::string> parts;
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '<') depth++;
    if (s[i] == '>') depth--;
    if (depth == 0 && s[i] == ':' && s[i + 1] == ':') {
      parts.push_back(s.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(s.substr(start));
  const std::string& method = parts.back();
  // The package is the innermost namespace: the last lower-case segment
  // before the method (types are CamelCase).
  for (size_t i = parts.size() - 1; i-- > 0;) {
    // An anonymous namespace starts with a parenthesis and is passed over. A name with a single
    // part never enters this loop and is returned alone.
    const std::string& p = parts[i];
    if (!p.empty() && p[0] >= 'a' && p[0] <= 'z') return p + "." + method;
  }
  return method;
}

// Returns false only when no caller name can be found, and then writes nothing; with logging off
// it returns true.
bool FuncPrintv(std::string_view logType, iNode* node, std::string_view format, std::span<const util::strfmt::Arg> args) {
  if (!EnableLog.load()) return true;
  // The FuncPrintf template may or may not have a frame of its own.
  std::string caller;
  for (const auto& f : util::clog::CallStack(1, 3)) {
    // Skipping these frames by name gives the same caller whether or not the template was inlined.
    if (f.function.find("contractlog::FuncPrint") != std::string::npos) continue;
    caller = f.function;
    break;
  }
  if (caller.empty() || caller == "???") return false;
  types::RoundNum round = 0;
  std::optional<types::Address> host;
  nodeFacts(node, round, host);
  std::string text = util::strfmt::Sprintf("[%s]=> %s", ShortFuncName(caller), util::strfmt::Format(format, args));
  writeLine(logType, round, host ? &*host : nullptr, nullptr, text);
  return true;
}

// Writes the named frames in one line, as in "[a.F]<-[b.G]"; frames without a name are left out.
// The result is true when logging is off and false once the line is written.
bool PrintCallFunc(std::string_view logType, iNode* node, int stackCount) {
  if (!EnableLog.load()) return true;
  auto frames = util::clog::CallStack(0, stackCount);
  std::string text = "CallStatck:";
  bool first = true;
  for (const auto& f : frames) {
    if (f.function.empty() || f.function == "???") continue;
    if (!first) text += "<-";
    first = false;
    text += "[" + ShortFuncName(f.function) + "]";
  }
  types::RoundNum round = 0;
  std::optional<types::Address> host;
  nodeFacts(node, round, host);
  writeLine(logType, round, host ? &*host : nullptr, nullptr, text);
  return false;
}

void CollectVmeTx(int nodeTag, const types::VmTxState& vmTxState, bool preview) {
  if (!EnableLog.load() || !EnableTxCollector.load()) return;
  // The finding is carried out of the locked block, so the file is written without holding the
  // collector's lock.
  Error finding;
  {
    collectorTable& c = theCollector();
    std::lock_guard<std::mutex> lock(c.mu);
    auto [it, fresh] = c.states.try_emplace(nodeTag);
    collectVmeTxState& st = it->second;
    if (fresh) st.nodeTag = nodeTag;
    const types::ShortDigest& key = vmTxState.RefLink.RefLink;
    if (preview) {
      int index = st.prevmIndex;
      auto old = st.vmePreTxIndexMap.find(key);
      std::optional<int> oldIndex;
      if (old != st.vmePreTxIndexMap.end()) oldIndex = old->second;
      st.vmePreTxIndexMap[key] = index;
      Error rec = recordVmeTx(st, key, index, vmTxState);
      st.prevmIndex++;
      // A hash mismatch takes precedence over a changed index; one call reports one finding at
      // most.
      if (rec) {
        finding = rec;
      } else if (oldIndex && *oldIndex != index) {
        finding = Error::Text(util::strfmt::Sprintf("preview Tx[%.4X] changed index: %d => %d ", key, *oldIndex, index));
      }
    } else {
      auto done = st.vmeTxIndexMap.find(key);
      if (done != st.vmeTxIndexMap.end()) {
        // A repeated execution is only reported: it adds no entry and moves no counter.
        finding = Error::Text(util::strfmt::Sprintf("execute Tx[%.4X] already executed: %d ", key, done->second));
      } else {
        int index = st.evmIndex;
        st.vmeTxIndexMap[key] = index;
        finding = recordVmeTx(st, key, index, vmTxState);
        st.evmIndex = index + 1;
        // Previews resume after the last executed transaction. If X and Y are previewed at 0 and 1
        // and X is then executed, a new preview of Y gets 1 again and no change is reported.
        st.prevmIndex = index + 1;
      }
    }
  }
  if (finding) writeLine(util::strfmt::Sprintf("CollectVmeTx_%d", nodeTag), 0, nullptr, nullptr, finding.text());
}

// An empty function restores the steady clock. WriteCopy calls the clock while holding the copy
// lock, so the function must not call back into the copy functions.
void SetCopyClock(std::function<int64_t()> nowMs) {
  copyTable& t = theCopies();
  std::lock_guard<std::mutex> lock(t.mu);
  t.nowMs = nowMs ? std::move(nowMs) : std::function<int64_t()>(steadyMs);
}

std::string Folder() {
  fileTable& t = theFiles();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.base;
}

// Returns the previous folder; an empty argument selects the default. Part numbers start again at
// 0, and the new folder is created by the next Write, not here.
std::string UseFolder(std::string_view folder) {
  fileTable& t = theFiles();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& [name, fi] : t.files) {
    if (fi.file >= 0) ::close(fi.file);
  }
  t.files.clear();
  t.started = false;
  {
    // The copies are found again in the folder (a start may have emptied it).
    copyTable& c = theCopies();
    // Taken while the file lock is held; no path may take the two in the opposite order.
    std::lock_guard<std::mutex> copies(c.mu);
    c.families.clear();
  }
  return std::exchange(t.base, folder.empty() ? std::string(DefaultFolder) : std::string(folder));
}

// Also forgets the collected transactions, but leaves the enable switches and the copy clock as
// they are.
std::string ResetForTest(std::string_view folder) {
  const std::string before = UseFolder(folder);
  collectorTable& c = theCollector();
  std::lock_guard<std::mutex> lock(c.mu);
  c.states.clear();
  return before;
}

}  // namespace qc::types::contractlog
