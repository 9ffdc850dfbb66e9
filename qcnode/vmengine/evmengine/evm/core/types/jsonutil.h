// JSON helpers of the record codecs (included by .cpp files only): an ordered
// object writer and a reader of hex-text fields over a parsed object.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::core::types {

// Writes the keys of one object in the order they are given.
class JSONWriter {
 public:
  void Raw(const char* key, const std::string& value) {
    out_ += out_.size() > 1 ? ",\"" : "\"";
    out_ += key;
    out_ += "\":";
    out_ += value;
  }
  void Key(const char* key, const std::string& text) { Raw(key, "\"" + text + "\""); }
  void Big(const char* key, const std::optional<common::BigInt>& b) {
    Raw(key, b ? "\"" + common::hexutil::EncodeBig(*b) + "\"" : "null");
  }
  std::string Done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

inline Error ParseJSONObject(std::string_view input, nlohmann::json& out) {
  out = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  if (out.is_discarded()) return Error::Text("invalid JSON input");
  if (!out.is_object()) return common::hexutil::JSONTypeError(out.type_name(), "object");
  return Error();
}

// Reads fields of a parsed object; a null value counts as absent.
class JSONReader {
 public:
  explicit JSONReader(const nlohmann::json& j) : j_(j) {}
  bool Has(const char* k) const {
    auto it = j_.find(k);
    return it != j_.end() && !it->is_null();
  }
  std::string raw(const char* k) const { return j_.at(k).dump(); }
  Error Uint64(const char* k, uint64_t& out) const {
    common::hexutil::Uint64 v;
    if (Error e = v.UnmarshalJSON(raw(k))) return e;
    out = v.value();
    return Error();
  }
  Error Big(const char* k, std::optional<common::BigInt>& out) const {
    common::hexutil::Big v;
    if (Error e = v.UnmarshalJSON(raw(k))) return e;
    out = v.ToInt();
    return Error();
  }
  Error Bytes(const char* k, std::vector<uint8_t>& out) const {
    common::hexutil::Bytes v;
    if (Error e = v.UnmarshalJSON(raw(k))) return e;
    out = v.bytes();
    return Error();
  }
  template <class T>
  Error Fixed(const char* k, T& out) const {
    return out.UnmarshalJSON(raw(k));
  }
  const nlohmann::json& json() const { return j_; }

 private:
  const nlohmann::json& j_;
};

}  // namespace qc::vmengine::evmengine::evm::core::types
