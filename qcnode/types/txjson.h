// JSON helpers of the transaction records (used by .cpp files only: it
// brings in nlohmann-json). A value with MarshalJSON/UnmarshalJSON keeps its
// own text form; integers and booleans are JSON numbers and booleans; lists
// are arrays; an absent optional value is null.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::types::txjson {

using Json = nlohmann::ordered_json;

// The call is checked on a const T, so a non-const MarshalJSON does not count. To() tests this
// before any other form, so a type with its own text form keeps it even if it is also a vector or
// an integer.
template <class T>
concept HasMarshal = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasUnmarshal = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Error>;
};

template <class T>
struct IsVec : std::false_type {};
template <class E, class A>
struct IsVec<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsPtr : std::false_type {};
template <class E>
struct IsPtr<std::shared_ptr<E>> : std::true_type {};
template <class E>
struct IsPtr<std::unique_ptr<E>> : std::true_type {};
// An optional counts as a pointer here because it is tested, dereferenced and reset in the same
// way.
template <class E>
struct IsPtr<std::optional<E>> : std::true_type {};

// Parsing is non-throwing. Text that is valid JSON becomes that value, so 12 becomes a number,
// while text that is not, such as a bare abc, is stored as a JSON string.
inline Json parseOwn(const std::string& s) {
  Json j = Json::parse(s, nullptr, false);
  return j.is_discarded() ? Json(s) : j;
}

template <class T>
Json To(const T& v) {
  if constexpr (HasMarshal<T>) {
    return parseOwn(v.MarshalJSON());
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<int64_t>(v));
  } else if constexpr (IsPtr<T>::value) {
    if (!v) return Json(nullptr);
    return To(*v);
  } else if constexpr (IsVec<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(To(e));
    return a;
  } else {
    // The condition depends on T, so it fires only when To is instantiated for a type that no
    // branch above handles.
    static_assert(!sizeof(T*), "no JSON form");
  }
}

// Declared ahead because FromNew and From call each other; for element types such as int,
// argument-dependent lookup would not find From in this namespace.
template <class T>
Error From(const Json& j, T& v);

// The value is built aside and moved into v only once From succeeds, so an error leaves the old v
// in place. JSON null clears v instead.
template <class E>
Error FromNew(const Json& j, std::shared_ptr<E>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  auto p = std::make_shared<E>();
  if (Error err = From(j, *p)) return err;
  v = std::move(p);
  return {};
}
template <class E>
Error FromNew(const Json& j, std::unique_ptr<E>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  auto p = std::make_unique<E>();
  if (Error err = From(j, *p)) return err;
  v = std::move(p);
  return {};
}
template <class E>
Error FromNew(const Json& j, std::optional<E>& v) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  E e{};
  if (Error err = From(j, e)) return err;
  v = std::move(e);
  return {};
}

template <class T>
Error From(const Json& j, T& v) {
  if constexpr (HasUnmarshal<T>) {
    // Null leaves v untouched and counts as success, whereas the boolean and integer branches
    // reject it.
    if (j.is_null()) return {};
    return v.UnmarshalJSON(j.dump());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Error::Text("JSON: expected a boolean");
    v = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    // A number with a fraction or exponent, such as 1.0, is stored as a float and fails here.
    if (!j.is_number_integer()) return Error::Text("JSON: expected an integer");
    // The parser stores non-negative integers as unsigned, so the two signs need separate range
    // checks. For an int8_t, 300 fails against 127 here and -129 fails against -128 below; for an
    // unsigned T the minimum is 0, so -1 is refused.
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Error::Text("JSON: integer out of range");
      v = static_cast<T>(u);
    } else {
      const auto s = j.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return Error::Text("JSON: integer out of range");
      v = static_cast<T>(s);
    }
    return {};
  } else if constexpr (IsPtr<T>::value) {
    return FromNew(j, v);
  } else if constexpr (IsVec<T>::value) {
    // Elements are decoded into a separate vector, so one bad element leaves v unchanged; null
    // gives an empty vector.
    T out;
    if (j.is_null()) {
      v = std::move(out);
      return {};
    }
    if (!j.is_array()) return Error::Text("JSON: expected an array");
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i)
      if (Error err = From(j[i], out[i])) return err;
    v = std::move(out);
    return {};
  } else {
    static_assert(!sizeof(T*), "no JSON form");
  }
}

// Member `key` of object o into v; a missing member leaves v as it is.
template <class T>
Error Get(const Json& o, const char* key, T& v) {
  // Missing and null differ: a missing member keeps an optional's old value, while null goes
  // through From and resets it.
  auto it = o.find(key);
  if (it == o.end()) return {};
  return From(*it, v);
}

// Deepest nesting a transaction's JSON form reaches is far below this; the
// limit keeps recursive walks of hostile input bounded.
inline constexpr int MaxJsonDepth = 64;

// Brackets inside strings are skipped, and the escape flag stops \" from ending a string. With
// limit 2, [[[ fails at the third bracket. Balance is not checked here; that is left to the
// parser.
inline bool depthWithin(std::string_view data, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : data) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Parses an object; "invalid JSON object" for anything else.
inline Error ParseObject(std::string_view data, Json& out) {
  // The depth check comes before parsing, so text that is too deep never becomes a tree. On that
  // error out is untouched, but after a failed parse it holds the discarded or non-object value.
  if (!depthWithin(data, MaxJsonDepth)) return Error::Text("JSON nested too deeply");
  out = Json::parse(data.begin(), data.end(), nullptr, false);
  if (out.is_discarded() || !out.is_object()) return Error::Text("invalid JSON object");
  return {};
}

}  // namespace qc::types::txjson
