// The node library's one error type and its companion Result<T>.
//
// An Error is either success (the default, holding nothing and costing
// nothing) or a failure that carries a text and an optional number of the
// shared error table (cerrors.h); a failure without a number has code -1.
// Errors are plain values: cheap to copy (one shared pointer), safe to pass
// between threads, never thrown.
//
//   Error err = DoSomething();
//   if (err) return err;              // true when it is a failure
//   if (ErrCode(err) == E_DB_NotFound) ...
//
// Result<T> carries a value or an Error. The shared numbered errors of
// cerrors::New are the same value on every call; Same() tells identity.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qc {

class Error {
 public:
  Error() = default;  // success

  // A failure with a text and no number (code -1).
  static Error Text(std::string text) { return Error(-1, std::move(text)); }
  // A failure with a number of the shared table and a text of its own.
  static Error Coded(int code, std::string text) { return Error(code, std::move(text)); }

  // True when this is a failure.
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The number of a numbered error; -1 for a plain text error and for success.
  int code() const noexcept { return rep_ ? rep_->code : -1; }
  // The error's text; empty for success.
  const std::string& text() const noexcept { return rep_ ? rep_->text : empty_text(); }

  // True when both are the very same value (or both success).
  static bool Same(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

  // Equal when both succeed, or both fail with the same code and text.
  friend bool operator==(const Error& a, const Error& b) noexcept {
    if (a.rep_ == b.rep_) return true;
    if (!a.rep_ || !b.rep_) return false;
    return a.rep_->code == b.rep_->code && a.rep_->text == b.rep_->text;
  }

 private:
  struct Rep {
    int code;
    std::string text;
  };
  Error(int code, std::string text) : rep_(std::make_shared<const Rep>(Rep{code, std::move(text)})) {}
  static const std::string& empty_text() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const Rep> rep_;
};

// The code of a numbered error; -1 for any other error and for no error.
inline int ErrCode(const Error& e) noexcept { return e.code(); }

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "Result built from a success Error needs a value");
  }

  bool ok() const noexcept { return !err_; }
  const Error& error() const noexcept { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace qc
