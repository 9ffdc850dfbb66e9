/*
 * Finds, replaces and converts the fields of a JSON-shaped variant, and measures or prints whole
 * values. The typed readers go through Get, which scans an object's pairs in order with
 * KeyEqualFold, the same comparison Set uses, so reading and writing agree on which keys are
 * equal. The readers treat a null field like an absent one and keep the empty optional for a value
 * that does not fit. HeldBytes and String recurse into lists and objects, so their stack use grows
 * with nesting depth.
 */
#include "network/jsonrpc/rpcvalue.h"

#include <cmath>

namespace qc::network::jsonrpc {

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded ('A' is 65, plus 32 gives 'a'), whatever the locale; other
    // bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

size_t HeldBytes(const RpcValue& v) {
  size_t n = sizeof(RpcValue);
  if (const std::string* t = v.Text()) {
    n += t->capacity();
  } else if (const RpcList* l = v.List()) {
    // Each element counts its own slot in the recursion, so only spare slots are added here: with
    // capacity 4 and size 3, one slot plus three recursive sums.
    n += (l->capacity() - l->size()) * sizeof(RpcValue);
    for (const RpcValue& e : *l) n += HeldBytes(e);
  } else if (const RpcObject* o = v.Object()) {
    n += (o->capacity() - o->size()) * sizeof(RpcObject::value_type);
    for (const auto& [k, e] : *o) n += sizeof(std::string) + k.capacity() + HeldBytes(e);
  }
  return n;
}

const RpcValue* RpcValue::Get(std::string_view key) const {
  const auto* o = Object();
  if (!o) return nullptr;
  // When keys differ only in case, the first one in order wins.
  for (const auto& [k, val] : *o)
    if (KeyEqualFold(k, key)) return &val;
  return nullptr;
}

void RpcValue::Set(std::string key, RpcValue value) {
  // Any value that is not an object, a list or text included, is discarded and replaced by an
  // empty object.
  if (!IsObject()) v = RpcObject{};
  auto& o = std::get<RpcObject>(v);
  for (auto& [k, val] : o) {
    if (KeyEqualFold(k, key)) {
      // The field keeps its place and the spelling of its existing key; only the value changes.
      val = std::move(value);
      return;
    }
  }
  o.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> RpcValue::GetText(std::string_view key) const {
  const RpcValue* f = Get(key);
  if (!f || f->IsNull()) return std::string();
  if (const auto* s = f->Text()) return *s;
  return std::nullopt;
}

std::optional<int64_t> RpcValue::GetInt(std::string_view key) const {
  const RpcValue* f = Get(key);
  if (!f || f->IsNull()) return int64_t{0};
  if (const auto* i = std::get_if<int64_t>(&f->v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&f->v)) {
    // A larger unsigned number gives none instead of wrapping to a negative one.
    if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* d = std::get_if<double>(&f->v)) {
    // Only whole numbers pass: 3.0 gives 3, while 3.5, NaN and infinities give none. The bound
    // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast cannot overflow.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<bool> RpcValue::GetBool(std::string_view key) const {
  const RpcValue* f = Get(key);
  if (!f || f->IsNull()) return false;
  if (const auto* b = std::get_if<bool>(&f->v)) return *b;
  return std::nullopt;
}

// For reading, not for parsing back: texts are neither quoted nor escaped, an object prints as
// "{a:1 b:[2 3]}", and a double gets six decimals, so 1.5 becomes "1.500000".
std::string RpcValue::String() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const RpcList& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i].String();
      return out + "]";
    }
    std::string operator()(const RpcObject& o) const {
      std::string out = "{";
      for (size_t i = 0; i < o.size(); ++i) out += (i ? " " : "") + o[i].first + ":" + o[i].second.String();
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace qc::network::jsonrpc
