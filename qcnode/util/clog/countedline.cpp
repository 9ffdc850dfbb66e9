/*
 * Decides which repeated events get a log line and counts the rest. CountedLine hands its counts
 * back to the caller, while CountedLines keeps a window per key, tells the caller when to write
 * and writes the summaries itself. Both its counting and the label in front of quoted text take
 * the source from thread-local strings that SourceScope sets. Locks are taken in one order, the
 * list of tables first and then a table's mu_, and no line is written under mu_.
 */
#include "util/clog/countedline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

namespace qc::util::clog {

CountedLine::CountedLine()
    : CountedLine([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {}

CountedLine::CountedLine(std::function<int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

// The clock is read before the lock, so now can lie slightly behind a line another thread has just
// noted; the signed difference is then negative and counts as inside the window. Events at 5000,
// 5001, 9000 and 15000 ms give {1, 1}, nothing, nothing and {3, 4}.
std::optional<CountedLine::Due> CountedLine::Note() {
  const int64_t now = nowMs_();
  std::lock_guard lk(mu_);
  ++total_;
  ++sinceLine_;
  if (lined_ && now - lineAtMs_ < kLineEveryMs) return std::nullopt;
  lined_ = true;
  lineAtMs_ = now;
  return Due{std::exchange(sinceLine_, 0), total_};
}

uint64_t CountedLine::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

}  // namespace qc::util::clog

namespace qc::util::clog {

namespace {

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every table of the process, for FlushCountedLines.
struct countedTables {
  std::mutex mu;
  std::vector<CountedLines*> all;
};

countedTables& tables() {
  static auto* t = new countedTables();  // never destroyed: tables of other statics leave after it
  return *t;
}

// The end of the longest prefix of `s` of at most `n` bytes that cuts no
// UTF-8 sequence.
size_t utf8Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

thread_local std::string tlsSource;
thread_local std::string tlsSourceLabel;

bool kindWordChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '+' || c == '/' || c == '=' || c == '-' || c == '.' || c == ':' ||
         u >= 0x80;
}

}  // namespace

// Goes through the text once, as quoted parts, words and single other characters: want 9, got "x"
// becomes want #, got *.
std::string ErrorKind(std::string_view text) {
  constexpr size_t kMaxKindBytes = 128;
  constexpr size_t kLongWord = 24;
  std::string out;
  out.reserve(std::min(text.size(), kMaxKindBytes));
  size_t i = 0;
  while (i < text.size() && out.size() < kMaxKindBytes) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t close = text.find(c, i + 1);
      out += '*';
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (kindWordChar(c)) {
      size_t j = i;
      bool digit = false;
      while (j < text.size() && kindWordChar(text[j])) digit |= std::isdigit(static_cast<unsigned char>(text[j++])) != 0;
      // The word is replaced as a whole, and ':' and '.' belong to it: peer:4032 becomes #, not
      // peer:#.
      if (digit || j - i > kLongWord) out += '#';
      else out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    ++i;
  }
  out.resize(utf8Cut(out, kMaxKindBytes));
  return out;
}

std::string OutsideText(std::string_view text, size_t max) {
  size_t used = 0;
  std::string out = strfmt::EscapeControlsWithin(text, max, &used);
  // used counts bytes of text, not of the escaped output. The note comes on top of max, so the
  // result can be longer than max.
  if (used < text.size()) out += strfmt::Sprintf("\u2026 (%d bytes left out)", text.size() - used);
  return out;
}

std::string_view CurrentSource() { return tlsSource; }
std::string_view CurrentSourceLabel() { return tlsSourceLabel; }

// saved_ is declared first and so initialised first: when the label is built, tlsSource already
// holds the new source. An empty source gives an empty label whatever the kind.
SourceScope::SourceScope(std::string source, std::string_view kind)
    : saved_(std::exchange(tlsSource, std::move(source))),
      savedLabel_(std::exchange(tlsSourceLabel, kind.empty() || tlsSource.empty()
                                                    ? tlsSource
                                                    : std::string(kind) + " " + tlsSource)) {}

SourceScope::~SourceScope() {
  tlsSource = std::move(saved_);
  tlsSourceLabel = std::move(savedLabel_);
}

namespace detail {
void printvOutside(Bits bmask, unsigned level, const util::SourceLocation& where, std::string_view format, Args args) {
  const std::string_view label = CurrentSourceLabel();
  if (label.empty()) {
    Printv(bmask, level, false, FormatAt(format, where), args);
    return;
  }
  // The label goes in as an argument: none of its characters is read as a verb.
  std::string full = "[%s] ";
  full.append(format);
  std::vector<strfmt::Arg> all;
  all.reserve(args.size() + 1);
  const std::string shown = OutsideText(label, CountedLines::kMaxSourceBytes);
  all.emplace_back(shown);
  all.insert(all.end(), args.begin(), args.end());
  Printv(bmask, level, false, FormatAt(full, where), all);
}
}  // namespace detail

void CountedLines::window::countFrom(std::string_view source) {
  if (source.empty()) return;
  for (auto& [name, n] : from) {
    if (name == source) {
      ++n;
      return;
    }
  }
  if (from.size() < kNamedSources) from.emplace_back(std::string(source), 1);
  else ++fromOthers;
}

std::string CountedLines::window::sources() const {
  if (from.empty()) return {};
  std::string out = ", from ";
  for (size_t i = 0; i < from.size(); ++i) {
    // The last name is joined by "and" unless the others follow: A (1) and B (2), but A (1), B
    // (2), C (3) and others (7).
    if (i > 0) out += i + 1 == from.size() && fromOthers == 0 ? " and " : ", ";
    out += strfmt::Sprintf("%s (%d)", OutsideText(from[i].first, kMaxSourceBytes), from[i].second);
  }
  if (fromOthers > 0) out += strfmt::Sprintf(" and others (%d)", fromOthers);
  return out;
}

CountedLines::CountedLines(Bits mask, unsigned level, size_t maxKeys)
    : CountedLines(mask, level, maxKeys, steadyNowMs) {}

CountedLines::CountedLines(Bits mask, unsigned level, size_t maxKeys, std::function<int64_t()> nowMs)
    : mask_(mask), level_(level), maxKeys_(std::max<size_t>(maxKeys, 1)), nowMs_(std::move(nowMs)) {
  std::lock_guard lk(tables().mu);
  tables().all.push_back(this);
}

// Waits for a running FlushCountedLines, which so never meets a destroyed table. Counts not yet
// told are dropped here; Flush(true) beforehand writes them.
CountedLines::~CountedLines() {
  std::lock_guard lk(tables().mu);
  std::erase(tables().all, this);
}

bool CountedLines::Note(std::string_view key) { return Note(key, CurrentSource()); }

bool CountedLines::Note(std::string_view key, std::string_view source) {
  const int64_t now = nowMs_();
  std::vector<std::string> out;
  bool due = false;
  {
    std::lock_guard lk(mu_);
    // Summaries are collected before this event is counted, so that a closed window is told with
    // its own numbers before the event opens the next one.
    if (now >= nextClose_) closeDue(now, false, out);
    key = key.substr(0, utf8Cut(key, kMaxKeyBytes));
    source = source.substr(0, utf8Cut(source, kMaxSourceBytes));
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      auto opened = source.empty() ? opened_.end() : opened_.find(source);
      // A source that already holds kKeysPerSource keys must give up an idle one of its own, even
      // when the table has room. Otherwise a free place or anyone's idle key will do.
      const bool room = opened != opened_.end() && opened->second >= kKeysPerSource
                            ? evictIdle(now, &source)
                            : keys_.size() < maxKeys_ || evictIdle(now, nullptr);
      if (room) {
        it = keys_.try_emplace(std::string(key)).first;
        it->second.owner = std::string(source);
        if (!source.empty()) ++opened_[it->second.owner];
      }
    }
    const bool fold = it == keys_.end();
    window& w = fold ? folded_ : it->second;
    // A fresh window has lineAtMs 0, which a low clock value could take for a line just written;
    // this makes the first event due regardless.
    const bool first = fold ? !foldedLined_ : w.total == 0;
    ++w.total;
    if (first || now - w.lineAtMs >= kLineEveryMs) {
      if (fold) foldedLined_ = true;
      w.lineAtMs = now;
      due = true;
    } else {
      // Only events without a line of their own are counted here, as the summary tells how many
      // more there were. nextClose_ must not be later than the close of a window with since above
      // 0, or its summary would come late.
      ++w.since;
      w.countFrom(source);
      nextClose_ = std::min(nextClose_, w.lineAtMs + kLineEveryMs);
    }
  }
  // Runs after mu_ is released: a logger back end that notes an event in this same table would
  // otherwise lock mu_ twice.
  write(out);
  return due;
}

void CountedLines::Flush(bool open) {
  const int64_t now = nowMs_();
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    // An open flush tells the counts but leaves the windows running: a key's next event within its
    // 10 s is still only counted.
    if (open || now >= nextClose_) closeDue(now, open, out);
  }
  write(out);
}

void CountedLines::Reset() {
  std::lock_guard lk(mu_);
  keys_.clear();
  opened_.clear();
  folded_ = {};
  foldedLined_ = false;
  nextClose_ = INT64_MAX;
}

// Under mu_: the summaries of the windows closed by `now` (with `open`, of
// every window), and the next close.
void CountedLines::closeDue(int64_t now, bool open, std::vector<std::string>& out) {
  const int64_t seconds = kLineEveryMs / 1000;
  nextClose_ = INT64_MAX;
  auto close = [&](window& w, auto&& say) {
    if (w.since == 0) return;
    if (!open && now - w.lineAtMs < kLineEveryMs) {
      nextClose_ = std::min(nextClose_, w.lineAtMs + kLineEveryMs);
      return;
    }
    // say reads since and the sources, so it has to run before they are cleared. total and
    // lineAtMs stay as they are.
    out.push_back(say(w));
    w.since = 0;
    w.from.clear();
    w.fromOthers = 0;
  };
  for (auto& entry : keys_) {
    const std::string& key = entry.first;  // a name the lambda may take (clang 14 takes no structured binding)
    close(entry.second, [&](const window& c) {
      return strfmt::Sprintf("%s: %d more in the %d s after its line (%d in all)%s\n", strfmt::EscapeControls(key),
                             c.since, seconds, c.total, c.sources());
    });
  }
  close(folded_, [&](const window& c) {
    return strfmt::Sprintf(
        "%d more lines of kinds beyond the %d that the table of repeated lines held, folded together, in the %d s "
        "after the first of them (%d in all)%s\n",
        c.since, keys_.size(), seconds, c.total, c.sources());
  });
}

// Under mu_.
bool CountedLines::evictIdle(int64_t now, const std::string_view* owner) {
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    const window& w = it->second;
    if (w.since != 0 || now - w.lineAtMs < kLineEveryMs || (owner && w.owner != *owner)) continue;
    // Keeps opened_ equal to the number of keys held per source, with no zero entries. It must
    // precede the erase, which destroys w.
    if (auto o = opened_.find(w.owner); o != opened_.end() && --o->second == 0) opened_.erase(o);
    keys_.erase(it);
    return true;
  }
  return false;
}

void CountedLines::write(const std::vector<std::string>& lines) const {
  // Passing the line through %s keeps a per-cent sign in a key from being read as a verb.
  for (const std::string& l : lines) Printf(mask_, level_, false, "%s", l);
}

uint64_t CountedLines::Total(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key.substr(0, utf8Cut(key, kMaxKeyBytes)));
  return it == keys_.end() ? 0 : it->second.total;
}

uint64_t CountedLines::Folded() const {
  std::lock_guard lk(mu_);
  return folded_.total;
}

size_t CountedLines::Keys() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

void FlushCountedLines(bool open) {
  // Held over every Flush, so no table can be destroyed midway. A logger back end called from here
  // must therefore not create or destroy a CountedLines.
  std::lock_guard lk(tables().mu);
  for (CountedLines* t : tables().all) t->Flush(open);
}

void ResetCountedLines() {
  std::lock_guard lk(tables().mu);
  for (CountedLines* t : tables().all) t->Reset();
}

}  // namespace qc::util::clog
