/*
 * Turns each accepted transaction into one line of JSON text, appends it to a file and later finds
 * it again by hash, and keeps a port number in a second file. An append goes through text held in
 * memory under a lock: what the disk refuses stays there and goes out ahead of the next line.
 * Lookups read the file alone, through a small JSON event handler that keeps the recorded text.
 * The port is replaced whole rather than appended to, and both writes report their steps to one
 * hook.
 */
#include "vmengine/evmengine/evxrpc/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "types/core/addresscodec.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace {

// Splits a JSON object into its members' texts as written (numbers keep
// every digit, which a parsed number would not).
struct memberTexts : nlohmann::json_sax<nlohmann::json> {
  // Text by outermost member; a repeated member keeps its last value.
  std::map<std::string, std::string> out;
  std::string member, text;
  // Open brackets: 1 inside the record's own object, whose braces and keys stay out of `text`. So
  // {"0xab":{"Nonce":1,"To":null}} gives out["0xab"] = {"Nonce":1,"To":null}.
  int depth = 0;
  bool ok = true;

  void finish() {
    out[member] = text;
    text.clear();
  }
  bool null() override { return scalar("null"); }
  bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  // Integers too large for 64 bits also arrive here, so the source text `s` is kept, not the
  // rounded double.
  bool number_float(number_float_t, const string_t& s) override { return scalar(s); }
  bool string(string_t& v) override { return scalar(nlohmann::json(v).dump()); }
  bool binary(binary_t&) override { return ok = false; }
  bool start_object(std::size_t) override { return open('{'); }
  bool key(string_t& k) override {
    if (depth == 1) {
      member = k;
      return true;
    }
    separate();
    text += nlohmann::json(k).dump() + ":";
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return ok = false; }

 private:
  // Adds a comma unless the text is empty or has just opened a bracket or written a key. The last
  // character is enough to tell: strings are dumped with their quotes, so a bracket inside one is
  // never last.
  void separate() {
    if (!text.empty() && text.back() != '{' && text.back() != '[' && text.back() != ':') text += ',';
  }
  bool scalar(const std::string& v) {
    if (depth < 1) return ok = false;
    separate();
    text += v;
    if (depth == 1) finish();
    return true;
  }
  bool open(char c) {
    if (depth == 0 && c != '{') return ok = false;  // the record is one object
    if (depth >= 1) {
      separate();
      text += c;
    }
    ++depth;
    // Returning false stops the parse, which bounds the nesting at 64.
    return depth <= 64;
  }
  bool close(char c) {
    --depth;
    if (depth >= 1) text += c;
    if (depth == 1) finish();
    return true;
  }
};

std::string bigText(const vmtypes::OptBig& b) { return b ? b->get_str() : "null"; }

// Standard base64 with padding, as byte strings are written in JSON.
std::string paddedBase64(const std::vector<uint8_t>& b) {
  // The loop fills the last group of four: 10 bytes make 14 digits, then two '='.
  std::string s = types::EncodeBase64(b);
  while (s.size() % 4 != 0) s += '=';
  return s;
}

}  // namespace

namespace {
std::function<void()> g_fileStepHook;

void fileStep() {
  if (g_fileStepHook) g_fileStepHook();
}

}  // namespace

void SetFileStepHook(std::function<void()> hook) { g_fileStepHook = std::move(hook); }

namespace {

// Whether the file at `path` ends with a line break (or holds nothing, or
// is missing): an append then begins a line of its own.
bool endsWithLineBreak(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  char last = '\n';
  // An empty file or a failed read leaves `last` as a line break, so no extra break is written.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  ::close(fd);
  return last == '\n';
}

std::string joinPath(const std::string& folder, const char* file) {
  return folder.empty() ? std::string() : folder + "/" + file;
}

}  // namespace

std::string SendRecord::Path() const { return joinPath(folder_, kSendRecordFile); }

Error SendRecord::Add(const std::string& hashHex, const vmtypes::EthLegacyTx& tx) {
  if (folder_.empty()) return {};
  const std::string to = tx.To ? nlohmann::json(tx.To->MarshalText()).dump() : "null";
  std::string line = util::strfmt::Sprintf(
      R"({%s:{"Nonce":%d,"GasPrice":%s,"Gas":%d,"To":%s,"Value":%s,"Data":"%s","V":%s,"R":%s,"S":%s}})",
      nlohmann::json(hashHex).dump(), tx.Nonce, bigText(tx.GasPrice), tx.Gas, to, bigText(tx.Value),
      paddedBase64(tx.Data), bigText(tx.V), bigText(tx.R), bigText(tx.S));
  line += '\n';
  std::lock_guard lk(mu_);
  // Joined before the write, so a failure needs no extra step to keep it, and older refused lines
  // go first.
  kept_ += line;
  const std::string path = Path();
  // The file's end is looked at only while a torn line is possible; after a clean append it is
  // known to end with a break.
  const bool breakFirst = mayBeTorn_ && !endsWithLineBreak(path);
  const std::string text = breakFirst ? "\n" + kept_ : kept_;
  // A failed append may have written some lines already. All of them are sent again next time, so
  // a line can stand twice in the file.
  if (Error err = util::osfile::AppendToFile(path, text, 0644, fileStep)) {
    mayBeTorn_ = true;
    keepWithinBound();
    return err;
  }
  kept_.clear();
  mayBeTorn_ = false;
  return {};
}

std::optional<std::string> SendRecord::Get(const std::string& hashHex) const {
  if (folder_.empty()) return std::nullopt;
  std::ifstream in(Path(), std::ios::binary);
  std::optional<std::string> found;
  // One line at a time: the record may be large, each line is one send's.
  for (std::string line; std::getline(in, line);) {
    // A cheap text search first, so that only lines holding the hash are parsed.
    if (line.find(hashHex) == std::string::npos) continue;
    memberTexts m;
    if (!nlohmann::json::sax_parse(line, &m) || !m.ok || m.depth != 0) continue;
    // No stop at the first match: a later line for the same hash replaces an earlier one.
    if (auto it = m.out.find(hashHex); it != m.out.end()) found = it->second;
  }
  return found;
}

size_t SendRecord::Unwritten() const {
  std::lock_guard lk(mu_);
  return kept_.size();
}

uint64_t SendRecord::LeftOut() const {
  std::lock_guard lk(mu_);
  return leftOut_;
}

void SendRecord::keepWithinBound() {
  if (kept_.size() <= kMaxKeptBytes) return;
  // Whole lines from the oldest, until the rest fits (the newest line is
  // kept whole whatever its size).
  size_t cut = 0;
  uint64_t lines = 0;
  while (kept_.size() - cut > kMaxKeptBytes) {
    const size_t end = kept_.find('\n', cut);
    // The newest line is reached, and it stays. With 5, 2 and 4 MiB kept against the 8 MiB bound,
    // only the first goes, leaving 6.
    if (end == std::string::npos || end + 1 == kept_.size()) break;
    cut = end + 1;
    ++lines;
  }
  if (!lines) return;
  kept_.erase(0, cut);
  leftOut_ += lines;
  if (auto due = leftOutLine_.Note())
    util::clog::Printf(util::clog::CL_Contract, 1, false,
                       "the record of sent transactions left out %d lines its disk refused, past %d bytes kept for "
                       "its next write (%d such times since the last line, %d in all)\n",
                       lines, kMaxKeptBytes, due->sinceLine, due->total);
}

std::optional<int64_t> ReadKeptRpcPort(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  Result<std::string> text = util::osfile::ReadWholeFile(joinPath(folder, kRpcPortFile));
  if (!text.ok()) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  int64_t port = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  // The whole text must be the number: "19600x" stops early, an empty or overflowing one sets
  // `ec`, and "-5" parses but falls out of range.
  if (ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

Error KeepRpcPort(const std::string& folder, int64_t port) {
  if (folder.empty()) return {};
  return WriteFileReplacing(joinPath(folder, kRpcPortFile), std::to_string(port) + "\n");
}

Error WriteFileReplacing(const std::string& path, const std::string& text) {
  return util::osfile::ReplaceFile(path, text, 0644, fileStep);
}

}  // namespace qc::vmengine::evmengine::evxrpc
