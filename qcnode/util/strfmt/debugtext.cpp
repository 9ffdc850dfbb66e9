// The short debug forms and the column aligner (see debugtext.h).
#include "util/strfmt/debugtext.h"

#include <algorithm>

namespace qc::util::strfmt {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Asking for more bytes than there are writes them all, so the result has at most 2 * n digits and
// no mark that it was cut.
void appendHex(std::string& out, std::span<const uint8_t> bytes, std::size_t n) {
  const std::size_t count = std::min(n, bytes.size());
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kLowerHex[bytes[i] >> 4]);
    out.push_back(kLowerHex[bytes[i] & 15]);
  }
}

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t utf8Width(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct alignLine {
  std::vector<std::string_view> cells;
  std::string_view rest;
  bool ended = false;  // closed by "\n"
};

}  // namespace

std::string HexPrefix(std::span<const uint8_t> bytes, std::size_t n) {
  std::string s;
  appendHex(s, bytes, n);
  return s;
}

std::string RefHexPrefix(std::span<const uint8_t> bytes, std::size_t n) {
  std::string s = "&";
  appendHex(s, bytes, n);
  return s;
}

std::string FlexPrefix(uint8_t alg, std::span<const uint8_t> bytes, std::size_t n) {
  std::string s = "{";
  appendHex(s, std::span<const uint8_t>(&alg, 1), 1);
  s.push_back(' ');
  appendHex(s, bytes, n);
  s.push_back('}');
  return s;
}

std::string_view Text4(std::string_view s) {
  // Four characters, not four bytes: a multi-byte character stays whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes fail the first test and so don't advance the count. The start of a fifth
    // character ends the text: "ABCDEFG" stops at "E" and gives "ABCD". The result is a view into
    // the caller's text.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == 4) return s.substr(0, i);
  }
  return s;
}

// Works in two passes, because a column's width is known only after the last line has been split.
// The cells are views into pending_, so it must stay unchanged until the output is written.
void ColumnAligner::Flush() {
  if (pending_.empty()) return;
  std::vector<alignLine> lines;
  std::string_view all(pending_);
  while (!all.empty()) {
    alignLine line;
    const std::size_t end = all.find('\n');
    std::string_view text = all.substr(0, end);
    line.ended = end != std::string_view::npos;
    all = line.ended ? all.substr(end + 1) : std::string_view{};
    for (std::size_t tab = text.find('\t'); tab != std::string_view::npos; tab = text.find('\t')) {
      line.cells.push_back(text.substr(0, tab));
      text = text.substr(tab + 1);
    }
    line.rest = text;
    lines.push_back(line);
  }
  std::vector<std::size_t> widths;
  for (const alignLine& l : lines) {
    // Lines may have different numbers of cells; a short line has no say in the columns it lacks.
    if (widths.size() < l.cells.size()) widths.resize(l.cells.size(), 0);
    for (std::size_t c = 0; c < l.cells.size(); ++c) widths[c] = std::max(widths[c], utf8Width(l.cells[c]));
  }
  for (const alignLine& l : lines) {
    for (std::size_t c = 0; c < l.cells.size(); ++c) {
      // The extra 1 keeps a blank before the widest cell. In a column of width 6, "ff" gets 6 + 1
      // - 2 = 5 blanks.
      out_.append(widths[c] + 1 - utf8Width(l.cells[c]), ' ');
      out_.append(l.cells[c]);
      out_.push_back('|');
    }
    out_.append(l.rest);
    if (l.ended) out_.push_back('\n');
  }
  pending_.clear();
}

}  // namespace qc::util::strfmt
