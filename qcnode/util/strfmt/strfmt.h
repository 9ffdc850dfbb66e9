// printf-style formatting with the verbs of the node's log formats.
//
// Verbs: %v (a value's default text form), %d %s %q %x %X %o %b %c %t %p
// %f %F %e %E %g %G and %%; flags '-', '+', ' ', '0', '#'; width and
// precision, also taken from the arguments with '*'. For strings and byte
// sequences the precision limits how many input bytes are formatted, so
// "%.2x" of a 32-byte id prints its first two bytes as four hex digits.
//
// A type with a member `void Format(std::string& out, char verb) const`
// writes its own text for every verb (and may write nothing for some).
//
// Default forms (%v): integers in decimal, floats in the shortest form that
// reads back exactly (exponent form below 1e-4 and from 1e6 on), bool as
// true/false, byte sequences as [1 2 3], other ranges as [a b c], a success
// Error as <nil>, a null pointer as <nil>. A type with a member
// `std::string String() const` is formatted through it for %v, %s, %q, %x, %X;
// one that also declares `static constexpr bool kFormatsAsInteger = true`
// (its text is a decimal integer, as an amount's) takes %d too, with the
// integer flags and width.
//
// A missing argument prints "%!d(MISSING)", an unused one "%!(EXTRA type=value)",
// a verb that does not fit the value "%!verb(type=value)".
//
// Arguments are held by reference: an Arg (and a span of them) is valid only
// while the values it refers to are alive, i.e. for the duration of a call.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::util::strfmt {

// One conversion's flags, width and precision.
struct Spec {
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

class Arg;
using CustomFn = void (*)(std::string& out, const void* value, const Spec& spec);

namespace detail {
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept SelfFormatting = requires(const T& t, std::string& out, char verb) {
  { t.Format(out, verb) } -> std::same_as<void>;
};
template <class T>
concept IntegerText = HasString<T> && requires {
  requires T::kFormatsAsInteger;
};
template <class T>
concept ByteRange = requires(const T& t) {
  { t.data() } -> std::convertible_to<const void*>;
  { t.size() } -> std::convertible_to<std::size_t>;
} && (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const T&>().data())>>, uint8_t> ||
      std::is_same_v<std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const T&>().data())>>, std::byte>);
template <class T>
concept OtherRange = requires(const T& t) {
  t.begin();
  t.end();
} && !ByteRange<T> && !std::is_convertible_v<const T&, std::string_view>;

template <class T>
void RenderString(std::string& out, const void* v, const Spec& s);
template <class T>
void RenderIntegerText(std::string& out, const void* v, const Spec& s);
template <class T>
void RenderSelf(std::string& out, const void* v, const Spec& s);
template <class T>
void RenderRange(std::string& out, const void* v, const Spec& s);
}  // namespace detail

// A type-erased reference to one argument.
class Arg {
 public:
  enum class Kind : uint8_t { Int, Uint, Float, Bool, Str, Bytes, Ptr, Custom };

  template <class T>
  Arg(const T& v) {  // NOLINT: implicit by design
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::Bool;
      u_ = v ? 1 : 0;
    } else if constexpr (std::is_enum_v<U>) {
      if constexpr (std::is_signed_v<std::underlying_type_t<U>>) {
        kind_ = Kind::Int;
        i_ = static_cast<int64_t>(v);
      } else {
        kind_ = Kind::Uint;
        u_ = static_cast<uint64_t>(v);
      }
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::Int;
      i_ = v;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::Uint;
      u_ = v;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::Float;
      f_ = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, qc::Error>) {
      kind_ = Kind::Str;
      if (v) {
        s_ = v.text().data();
        n_ = v.text().size();
      } else {
        s_ = "<nil>";
        n_ = 5;
      }
    } else if constexpr (detail::SelfFormatting<U>) {
      kind_ = Kind::Custom;
      p_ = &v;
      fn_ = &detail::RenderSelf<U>;
    } else if constexpr (detail::IntegerText<U>) {
      kind_ = Kind::Custom;
      p_ = &v;
      fn_ = &detail::RenderIntegerText<U>;
    } else if constexpr (detail::HasString<U>) {
      kind_ = Kind::Custom;
      p_ = &v;
      fn_ = &detail::RenderString<U>;
    } else if constexpr (std::is_null_pointer_v<U>) {
      kind_ = Kind::Ptr;
      u_ = 0;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      kind_ = Kind::Str;
      s_ = v ? v : "<nil>";
      n_ = std::char_traits<char>::length(s_);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      kind_ = Kind::Str;
      std::string_view sv(v);
      s_ = sv.data();
      n_ = sv.size();
    } else if constexpr (std::is_pointer_v<U>) {
      kind_ = Kind::Ptr;
      u_ = reinterpret_cast<uintptr_t>(static_cast<const void*>(v));
    } else if constexpr (detail::ByteRange<U>) {
      kind_ = Kind::Bytes;
      s_ = reinterpret_cast<const char*>(v.data());
      n_ = v.size();
    } else if constexpr (detail::OtherRange<U>) {
      kind_ = Kind::Custom;
      p_ = &v;
      fn_ = &detail::RenderRange<U>;
    } else {
      static_assert(sizeof(U) == 0, "strfmt: no text form for this type (give it a String() member)");
    }
  }

  // An argument rendered by a function of the caller's.
  static Arg Custom(const void* value, CustomFn fn) {
    Arg a(0);
    a.kind_ = Kind::Custom;
    a.p_ = value;
    a.fn_ = fn;
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsStr() const { return {s_, n_}; }
  const void* ptr() const { return p_; }
  CustomFn fn() const { return fn_; }

 private:
  Kind kind_ = Kind::Int;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
  };
  const char* s_ = nullptr;
  std::size_t n_ = 0;
  const void* p_ = nullptr;
  CustomFn fn_ = nullptr;
};

// Appends `fmt` formatted with `args` to `out`.
void AppendFormat(std::string& out, std::string_view fmt, std::span<const Arg> args);
// `fmt` formatted with `args`.
std::string Format(std::string_view fmt, std::span<const Arg> args);
// Appends one argument formatted under `spec` (the verb included).
void AppendArg(std::string& out, const Arg& arg, const Spec& spec);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(fmt, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(fmt, list);
  }
}

// The text form of a span of nanoseconds: "0s", "1.5µs", "250ms",
// "1h2m3.5s", "-2m0s" (whole units with the fraction trimmed of zeros).
std::string DurationText(int64_t ns);

// Outside text made safe for one log line: line ends, tabs and every other
// control character (C0, DEL and C1), the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and
// paragraph separators (U+2028, U+2029) become escapes written as plain
// characters (a line end as \n, ESC as \x1b, U+009B as \u009b, U+202E as
// \u202e), and bytes that are not UTF-8 become \xNN, so a peer's or client's
// text can neither start a line of its own, nor reorder what a terminal
// shows of it, nor send terminal control sequences. Printable text, UTF-8
// included, stays as it is.
std::string EscapeControls(std::string_view text);
// EscapeControls of the longest start of `text` whose escaped form takes at
// most `max` bytes, never cutting a character or an escape; `*used`, when
// given, is set to the bytes of `text` it took.
std::string EscapeControlsWithin(std::string_view text, size_t max, size_t* used = nullptr);

// The default text form of a value (%v).
template <class T>
std::string ToString(const T& v) {
  return Sprintf("%v", v);
}

namespace detail {
void AppendStringSpec(std::string& out, std::string_view s, const Spec& spec);
// A decimal integer text under %d (sign flags, width, zero padding); any
// other verb, or a text that is no decimal integer, as AppendStringSpec.
void AppendIntegerTextSpec(std::string& out, std::string_view s, const Spec& spec);
template <class T>
void RenderString(std::string& out, const void* v, const Spec& s) {
  const std::string text = static_cast<const T*>(v)->String();
  AppendStringSpec(out, text, s);
}
template <class T>
void RenderIntegerText(std::string& out, const void* v, const Spec& s) {
  const std::string text = static_cast<const T*>(v)->String();
  AppendIntegerTextSpec(out, text, s);
}
template <class T>
void RenderSelf(std::string& out, const void* v, const Spec& s) {
  static_cast<const T*>(v)->Format(out, s.verb);
}
template <class T>
void RenderRange(std::string& out, const void* v, const Spec& s) {
  const T& r = *static_cast<const T*>(v);
  if (s.verb == 's' || s.verb == 'q' || s.verb == 'x' || s.verb == 'X' || s.verb == 'v' || s.verb == 'd') {
    out.push_back('[');
    bool first = true;
    for (const auto& e : r) {
      if (!first) out.push_back(' ');
      first = false;
      AppendArg(out, Arg(e), s);
    }
    out.push_back(']');
  } else {
    out += "%!";
    out.push_back(s.verb);
    out += "(range)";
  }
}
}  // namespace detail

}  // namespace qc::util::strfmt
