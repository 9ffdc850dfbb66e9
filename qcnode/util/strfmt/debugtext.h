// The short forms that debug texts use for keys, hashes, signatures and
// tables: enough to tell records apart by eye, not to rebuild them.
//
// - HexPrefix: the first n bytes as lower-case hexadecimal digits (all of
//   them when the value is shorter), as "%.<n>x" prints a byte value.
// - RefHexPrefix: the same with a leading "&", for a value passed by
//   reference.
// - FlexPrefix: a key or signature of several algorithms as "{", its
//   algorithm byte as two digits, a blank, the first n bytes of the key or
//   signature and "}": algorithm 1 with bytes 0xAB 0xCD ... is "{01 abcd}".
// - Text4: the first four characters of a text ("%.4s").
//
// ColumnAligner lays out tab-separated tables: every tab-terminated piece of
// a line is a cell; every column is as wide as its widest cell plus one
// blank; each cell is padded on its left (right-aligned) and followed by
// "|". Text after a line's last tab is written as it stands. Widths count
// UTF-8 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/strfmt/strfmt.h"

namespace qc::util::strfmt {

std::string HexPrefix(std::span<const uint8_t> bytes, std::size_t n);
std::string RefHexPrefix(std::span<const uint8_t> bytes, std::size_t n);
std::string FlexPrefix(uint8_t alg, std::span<const uint8_t> bytes, std::size_t n = 2);
std::string_view Text4(std::string_view s);

class ColumnAligner {
 public:
  // The laid-out table is appended to `out` at each Flush.
  explicit ColumnAligner(std::string& out) : out_(out) {}
  ColumnAligner(const ColumnAligner&) = delete;
  ColumnAligner& operator=(const ColumnAligner&) = delete;
  // Flushes what is left.
  ~ColumnAligner() { Flush(); }

  // Adds text; lines end at "\n" and may be written in pieces.
  void Write(std::string_view text) { pending_.append(text); }
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Write(Sprintf(fmt, args...));
  }
  // Lays out every line written since the last Flush.
  void Flush();

 private:
  std::string& out_;
  std::string pending_;
};

}  // namespace qc::util::strfmt
