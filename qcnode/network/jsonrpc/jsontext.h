// JSON text written straight into one growing buffer, for answers too large
// to build as values first. Texts are escaped exactly as JsonText escapes
// them; the writer puts the commas between members and elements itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qc::network::jsonrpc {

class JsonTextWriter {
 public:
  // `reserve`: the bytes the whole text is expected to take.
  explicit JsonTextWriter(size_t reserve = 0) { out_.reserve(reserve); }

  JsonTextWriter& BeginObject();
  JsonTextWriter& EndObject();
  JsonTextWriter& BeginArray();
  JsonTextWriter& EndArray();
  // A member's name and its ':'; its value follows.
  JsonTextWriter& Key(std::string_view name);
  JsonTextWriter& String(std::string_view text);
  // Bytes as a text: "0x" and two lower-case hex digits per byte.
  JsonTextWriter& HexBytes(std::span<const uint8_t> bytes);
  // A number as a text: "0x" and lower-case hex digits without leading
  // zeros ("0x0" for zero).
  JsonTextWriter& HexQuantity(uint64_t v);
  JsonTextWriter& Uint(uint64_t v);
  JsonTextWriter& Int(int64_t v);
  JsonTextWriter& Bool(bool b);
  JsonTextWriter& Null();
  // The text of one JSON value, written as it stands.
  JsonTextWriter& Raw(std::string_view json);

  size_t size() const { return out_.size(); }
  const std::string& text() const { return out_; }
  // The text written; the writer is empty afterwards.
  std::string Take() {
    std::string t = std::move(out_);
    out_.clear();
    return t;
  }

 private:
  // A ',' before a member or element that follows another.
  void separate();
  JsonTextWriter& open(char bracket);
  JsonTextWriter& close(char bracket);
  // A number in decimal digits.
  template <class N>
  JsonTextWriter& decimal(N v);
  std::string out_;
};

}  // namespace qc::network::jsonrpc
