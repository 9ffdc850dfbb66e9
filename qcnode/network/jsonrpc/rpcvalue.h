// A JSON-shaped value as the RPC layer hands it between the wire and the node
// thread: parameter records arrive as one, result records carry their fields
// as one. Keys of objects keep their order; Get matches keys without regard
// to letter case, as parameter records are matched on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qc::network::jsonrpc {

struct RpcValue;
using RpcList = std::vector<RpcValue>;
using RpcObject = std::vector<std::pair<std::string, RpcValue>>;

struct RpcValue {
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, RpcList, RpcObject> v;

  RpcValue() = default;
  RpcValue(bool b) : v(b) {}                          // NOLINT
  RpcValue(int i) : v(int64_t{i}) {}                  // NOLINT
  RpcValue(int64_t i) : v(i) {}                       // NOLINT
  RpcValue(uint64_t u) : v(u) {}                      // NOLINT
  RpcValue(double d) : v(d) {}                        // NOLINT
  RpcValue(const char* s) : v(std::string(s)) {}      // NOLINT
  RpcValue(std::string s) : v(std::move(s)) {}        // NOLINT
  RpcValue(RpcList l) : v(std::move(l)) {}            // NOLINT
  RpcValue(RpcObject o) : v(std::move(o)) {}          // NOLINT

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  bool IsObject() const { return std::holds_alternative<RpcObject>(v); }
  const std::string* Text() const { return std::get_if<std::string>(&v); }
  const RpcList* List() const { return std::get_if<RpcList>(&v); }
  const RpcObject* Object() const { return std::get_if<RpcObject>(&v); }

  // Field of an object, key matched without regard to letter case; null
  // when absent or when this is no object.
  const RpcValue* Get(std::string_view key) const;
  // Sets a field (replacing one whose key matches without regard to case).
  void Set(std::string key, RpcValue value);

  // Typed field readers: an absent field gives the zero value, a field of
  // another kind gives none.
  std::optional<std::string> GetText(std::string_view key) const;
  std::optional<int64_t> GetInt(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;

  // Plain text form, as "%v" prints a value (texts bare, lists "[a b]").
  std::string String() const;
};

bool KeyEqualFold(std::string_view a, std::string_view b);

// The memory a value holds, itself and all it holds (as allocated, near enough).
size_t HeldBytes(const RpcValue& v);

}  // namespace qc::network::jsonrpc
