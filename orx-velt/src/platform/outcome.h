// Results of the desktop program's operations: a value or one error text.
//
// Every failure the UI sees is a single text, so the program's own results
// carry exactly that. Res<T> holds a value or the text; Status is Res without
// a value. Plain values, safe to move between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velt {

struct Fail {
  std::string text;
};

inline Fail fail(std::string text) { return Fail{std::move(text)}; }

template <class T>
class [[nodiscard]] Res {
 public:
  Res(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Res(Fail f) : v_(std::in_place_index<1>, std::move(f)) {}       // NOLINT: implicit by design
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  Fail take_fail() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Fail> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;                                    // success
  Status(Fail f) : err_(std::move(f.text)) {}            // NOLINT: implicit by design
  static Status Ok() { return Status(); }
  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const { return *err_; }

 private:
  std::optional<std::string> err_;
};

}  // namespace velt
