/*
 * Appends JSON tokens to one string and keeps no stack of open containers: separate() tells from
 * the last character written whether a comma is due. Names and values pass through it first, while
 * closing brackets and the ':' after a name do not. Nesting is not checked, so callers must pair
 * Begin with End and follow each Key with one value.
 */
#include "network/jsonrpc/jsontext.h"

#include <array>
#include <bit>
#include <charconv>
#include <nlohmann/json.hpp>

namespace qc::network::jsonrpc {

namespace {

// The two lower-case hex digits of every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (size_t b = 0; b < 256; ++b) {
    // Byte 0xab fills slots 342 and 343 with 'a' and 'b'.
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();

// Whether a byte of a text cannot be copied as it is: a control character,
// '"', '\\', or a byte of a multi-byte (or broken) UTF-8 sequence.
constexpr std::array<bool, 256> kTextNeedsCare = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// The cast matters where char is signed: 0xc3 would otherwise be a negative index.
bool textNeedsCare(char c) { return kTextNeedsCare[static_cast<unsigned char>(c)]; }

}  // namespace

void JsonTextWriter::separate() {
  // back() on an empty string is undefined, and a first value needs no comma.
  if (out_.empty()) return;
  const char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_ += ',';
}

JsonTextWriter& JsonTextWriter::open(char bracket) {
  separate();
  out_ += bracket;
  return *this;
}

// No separate() here, or "[1" would close as "[1,]".
JsonTextWriter& JsonTextWriter::close(char bracket) {
  out_ += bracket;
  return *this;
}

JsonTextWriter& JsonTextWriter::BeginObject() { return open('{'); }
JsonTextWriter& JsonTextWriter::EndObject() { return close('}'); }
JsonTextWriter& JsonTextWriter::BeginArray() { return open('['); }
JsonTextWriter& JsonTextWriter::EndArray() { return close(']'); }

JsonTextWriter& JsonTextWriter::Key(std::string_view name) {
  String(name);
  out_ += ':';
  return *this;
}

JsonTextWriter& JsonTextWriter::String(std::string_view text) {
  separate();
  size_t plain = 0;
  while (plain < text.size() && !textNeedsCare(text[plain])) ++plain;
  if (plain == text.size()) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return *this;
  }
  // Looks for non-ASCII before any of the text is written, since the library writes the whole text
  // with its quotes; bytes before `plain` are already known to be ASCII.
  for (size_t i = plain; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      // Multi-byte characters, and the replacement of broken ones, exactly
      // as the JSON library writes them.
      out_ += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return *this;
    }
  }
  out_ += '"';
  out_.append(text.substr(0, plain));
  for (size_t i = plain; i < text.size(); ++i) {
    const char c = text[i];
    if (!textNeedsCare(c)) {
      out_ += c;
      continue;
    }
    out_ += '\\';
    switch (c) {
      case '"': out_ += '"'; break;
      case '\\': out_ += '\\'; break;
      case '\b': out_ += 'b'; break;
      case '\f': out_ += 'f'; break;
      case '\n': out_ += 'n'; break;
      case '\r': out_ += 'r'; break;
      case '\t': out_ += 't'; break;
      default: {
        const size_t at = 2 * static_cast<unsigned char>(c);
        out_ += "u00";
        out_ += kHexPairs[at];
        out_ += kHexPairs[at + 1];
      }
    }
  }
  out_ += '"';
  return *this;
}

JsonTextWriter& JsonTextWriter::HexBytes(std::span<const uint8_t> bytes) {
  separate();
  const size_t at = out_.size();
  // The 4 covers two quotes and "0x"; three bytes take 10 characters.
  out_.resize(at + 4 + 2 * bytes.size());
  char* p = out_.data() + at;
  *p++ = '"';
  *p++ = '0';
  *p++ = 'x';
  for (uint8_t b : bytes) {
    *p++ = kHexPairs[2 * b];
    *p++ = kHexPairs[2 * b + 1];
  }
  *p = '"';
  return *this;
}

JsonTextWriter& JsonTextWriter::HexQuantity(uint64_t v) {
  separate();
  // Bits rounded up to whole hex digits: 0x10 has 5 bits, (5 + 3) / 4 = 2 digits. Zero has no bits
  // and would get no digit, hence its own case.
  const int digits = v == 0 ? 1 : (64 - std::countl_zero(v) + 3) / 4;
  const size_t at = out_.size();
  out_.resize(at + 4 + static_cast<size_t>(digits));
  char* p = out_.data() + at;
  p[0] = '"';
  p[1] = '0';
  p[2] = 'x';
  for (int i = digits - 1; i >= 0; --i) {
    // The lowest digit goes in last place first; the second character of a pair is the digit of
    // the low four bits.
    p[3 + i] = kHexPairs[2 * (v & 15) + 1];
    v >>= 4;
  }
  p[3 + digits] = '"';
  return *this;
}

template <class N>
JsonTextWriter& JsonTextWriter::decimal(N v) {
  separate();
  // The longest results, UINT64_MAX and INT64_MIN with its sign, take 20 characters, so to_chars
  // cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonTextWriter& JsonTextWriter::Uint(uint64_t v) { return decimal(v); }
JsonTextWriter& JsonTextWriter::Int(int64_t v) { return decimal(v); }

JsonTextWriter& JsonTextWriter::Bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonTextWriter& JsonTextWriter::Null() {
  separate();
  out_ += "null";
  return *this;
}

// The text is not parsed; its last character decides whether the next member or element gets a
// comma, so it must be one complete value.
JsonTextWriter& JsonTextWriter::Raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace qc::network::jsonrpc
