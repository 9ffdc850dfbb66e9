/*
 * Expands printf-style templates against typed arguments, and also renders durations and escapes
 * control characters. Format calls AppendFormat, which parses each percent directive into a Spec,
 * takes the next argument and hands both to AppendArg. That picks a formatter by the argument's
 * kind, and the number and text formatters apply the width through PadNumber or Pad. A bad
 * template doesn't stop the work: markers such as "%!(NOVERB)" are written into the text in its
 * place. Output is appended to the caller's string, and no state is kept between calls.
 */
#include "util/strfmt/strfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qc::util::strfmt {
namespace {

// These names appear in the output, in the markers for a bad verb and for surplus arguments, so
// changing one changes visible text.
const char* KindName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Str: return "string";
    case Arg::Kind::Bytes: return "[]uint8";
    case Arg::Kind::Ptr: return "ptr";
    case Arg::Kind::Custom: return "value";
  }
  return "value";
}

// Pads `body` (already carrying its sign/prefix) to the spec's width.
void Pad(std::string& out, std::string_view body, const Spec& s) {
  const int w = s.width;
  // Zero or less means no width; AppendFormat sets -1 when the directive has no width digits. A
  // longer body is written whole, never cut.
  if (w <= 0 || static_cast<int>(body.size()) >= w) {
    out.append(body);
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(w) - body.size();
  if (s.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Pads a number: zero padding goes between sign/prefix and digits.
void PadNumber(std::string& out, std::string_view sign, std::string_view digits, const Spec& s, bool allowZero) {
  const std::size_t len = sign.size() + digits.size();
  // "%05d" of -42 has sign "-" and digits "42", so two zeros go between them: "-0042". Zeros put
  // in front by Pad would give "00-42".
  if (s.width > 0 && static_cast<int>(len) < s.width && s.zero && !s.minus && allowZero) {
    out.append(sign);
    out.append(static_cast<std::size_t>(s.width) - len, '0');
    out.append(digits);
    return;
  }
  std::string body;
  body.reserve(len);
  body.append(sign);
  body.append(digits);
  Pad(out, body, s);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // Surrogates and values above the Unicode range have no valid UTF-8 form and become the
  // replacement character. A valid example is 0xE4, which takes the two-byte branch and gives C3
  // A4.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Double-quoted with escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      case '\a': q += "\\a"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      case '\v': q += "\\v"; break;
      default:
        // Bytes from 0x80 up aren't escaped, so UTF-8 text stays readable. The buffer fits a
        // backslash, "x", two digits and the terminating zero.
        if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          q += buf;
        } else {
          q.push_back(static_cast<char>(c));
        }
    }
  }
  q.push_back('"');
  return q;
}

// For bytes AB CD, "%x" gives "abcd", "% x" gives "ab cd", "%#x" gives "0xabcd" and "%# x" gives
// "0xab 0xcd". Precision has already been applied to the input, so it limits bytes and not digits.
void AppendHexBytes(std::string& out, std::string_view bytes, const Spec& s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string body;
  body.reserve(bytes.size() * 3 + 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (s.space && i > 0) body.push_back(' ');
    if (s.sharp && (i == 0 || s.space)) body += upper ? "0X" : "0x";
    const auto b = static_cast<unsigned char>(bytes[i]);
    body.push_back(digits[b >> 4]);
    body.push_back(digits[b & 15]);
  }
  Pad(out, body, s);
}

std::string_view LimitByPrec(std::string_view s, const Spec& spec) {
  if (spec.prec >= 0 && static_cast<std::size_t>(spec.prec) < s.size()) return s.substr(0, static_cast<std::size_t>(spec.prec));
  return s;
}

void BadVerb(std::string& out, const Arg& a, const Spec& s);

// Takes magnitude and sign apart, so a negative number prints as a minus and its magnitude in each
// base: -255 with "%#x" is "-0xff".
void AppendUnsigned(std::string& out, uint64_t mag, bool neg, const Spec& s) {
  int base = 10;
  bool upper = false;
  std::string_view prefix;
  switch (s.verb) {
    case 'd': case 'v': base = 10; break;
    case 'x': base = 16; if (s.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (s.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (s.sharp) prefix = "0"; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Base 2 needs the most room, 64 digits for a 64-bit value.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is the least number of digits: "%.5d" of 42 gives "00042". Precision 0 with value 0
  // gives no digits at all.
  if (s.prec >= 0) {
    if (s.prec == 0 && mag == 0) digits.clear();
    if (static_cast<int>(digits.size()) < s.prec) digits.insert(0, static_cast<std::size_t>(s.prec) - digits.size(), '0');
  }
  // The octal prefix is dropped when a leading zero is already there: "%#o" of 0 is "0", not "00",
  // while 8 is "010".
  if (prefix == "0" && !digits.empty() && digits[0] == '0') prefix = {};
  std::string sign;
  if (neg) sign = "-";
  else if (s.plus) sign = "+";
  else if (s.space) sign = " ";
  sign += prefix;
  // A given precision already fixes the number of digits, so the zero flag is then ignored and the
  // width is filled with blanks.
  PadNumber(out, sign, digits, s, s.prec < 0);
}

void AppendInt(std::string& out, const Arg& a, bool isSigned, const Spec& s) {
  const int64_t iv = a.AsInt();
  const uint64_t uv = a.AsUint();
  const bool neg = isSigned && iv < 0;
  // The negation is done in unsigned arithmetic, because the smallest int64_t has no positive
  // counterpart; this way it gives 2^63 without signed overflow.
  const uint64_t mag = isSigned ? (neg ? uint64_t(0) - static_cast<uint64_t>(iv) : static_cast<uint64_t>(iv)) : uv;
  switch (s.verb) {
    case 'd': case 'v': case 'x': case 'X': case 'o': case 'O': case 'b':
      AppendUnsigned(out, mag, neg, s);
      return;
    case 'c': {
      std::string body;
      // A negative value becomes a huge unsigned one, so "%c" of -1 prints the replacement
      // character.
      AppendUtf8(body, static_cast<uint32_t>(isSigned ? static_cast<uint64_t>(iv) : uv));
      Pad(out, body, s);
      return;
    }
    case 'q': {
      std::string ch;
      AppendUtf8(ch, static_cast<uint32_t>(mag));
      std::string body = "'" + (ch == "'" ? std::string("\\'") : ch) + "'";
      Pad(out, body, s);
      return;
    }
    default:
      BadVerb(out, a, s);
  }
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero value.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = t.find('e');
  std::string_view mant = t.substr(0, e);
  if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
  digits.clear();
  for (char c : mant) if (c != '.') digits.push_back(c);
  exp10 = std::atoi(std::string(t.substr(e + 1)).c_str());
}

std::string ExpSuffix(int exp, bool upper) {
  char buf[16];
  // The exponent has a sign and at least two digits: e+06, e-05, e+100.
  std::snprintf(buf, sizeof buf, "%c%c%02d", upper ? 'E' : 'e', exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return buf;
}

void AppendFloat(std::string& out, const Arg& a, const Spec& s) {
  const double v = a.AsFloat();
  char verb = s.verb;
  if (verb != 'v' && verb != 'f' && verb != 'F' && verb != 'e' && verb != 'E' && verb != 'g' && verb != 'G') {
    BadVerb(out, a, s);
    return;
  }
  std::string sign;
  // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 prints as
  // "-0".
  if (std::signbit(v) && !std::isnan(v)) sign = "-";
  else if (s.plus) sign = "+";
  else if (s.space) sign = " ";
  if (std::isnan(v) || std::isinf(v)) {
    std::string body = sign + (std::isnan(v) ? "NaN" : "Inf");
    if (std::isnan(v) && sign == "-") body = "NaN";
    // Infinity and NaN go to Pad, not PadNumber, so the zero flag can't put zeros before "Inf".
    Pad(out, body, s);
    return;
  }
  const double mag = std::fabs(v);
  std::string digits;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && s.prec < 0) {
    if (mag == 0) {
      digits = "0";
    } else {
      std::string d;
      int exp = 0;
      ShortestDigits(mag, d, exp);
      // Exponents from -4 to 5 are written in plain form: 123456 stays as it is, 1234567 becomes
      // "1.234567e+06" and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= 6) {
        digits = d.substr(0, 1);
        if (d.size() > 1) digits += "." + d.substr(1);
        digits += ExpSuffix(exp, verb == 'G');
      } else if (exp < 0) {
        // For 0.0025 the digits are "25" and the exponent is -3, so 3 - 1 = 2 zeros follow the
        // point.
        digits = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + d;
      } else if (static_cast<int>(d.size()) <= exp + 1) {
        // There are too few digits to reach the point, so zeros fill up: 1200 has digits "12" and
        // exponent 3, and needs 4 digits.
        digits = d + std::string(static_cast<std::size_t>(exp + 1) - d.size(), '0');
      } else {
        // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits
        // go before it.
        digits = d.substr(0, static_cast<std::size_t>(exp + 1)) + "." + d.substr(static_cast<std::size_t>(exp + 1));
      }
    }
  } else {
    char fmtbuf[16];
    const int prec = s.prec < 0 ? 6 : s.prec;
    char cv = verb == 'v' ? 'g' : verb;
    // In C the two verbs differ only for infinity and NaN, which have returned above.
    if (cv == 'F') cv = 'f';
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", s.sharp ? "#" : "", prec, cv);
    char buf[400];
    // The magnitude is formatted without its sign, so that PadNumber can put zeros between them:
    // "%08.2f" of -3.14159 gives "-0003.14".
    std::snprintf(buf, sizeof buf, fmtbuf, mag);
    digits = buf;
  }
  PadNumber(out, sign, digits, s, true);
}

void BadVerb(std::string& out, const Arg& a, const Spec& s) {
  out += "%!";
  out.push_back(s.verb);
  out += "(";
  out += KindName(a);
  out += "=";
  // The fresh Spec drops the rejected verb, flags and width. Its default verb must be one that the
  // argument's kind accepts, or AppendArg would come back here without end.
  Spec v;
  AppendArg(out, a, v);
  out += ")";
}

// Puts the lowest prec decimal digits of v before what is in out, with a point and without
// trailing zeros, and returns the rest of v. For 1500 and prec 3 it puts ".5" before the unit and
// returns 1. If those digits are all zero, not even the point is written.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), digits.begin(), digits.end()), out.insert(out.begin(), '.');
  return v;
}

void fmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string DurationText(int64_t ns) {
  const bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;  // built from the right
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ull) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    out = "s";
    u = fmtFrac(out, u, 9);
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
size_t utf8SequenceLength(std::string_view s) {
  // Reads the first byte without a check, so s must not be empty.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would exceed the Unicode range, so
  // neither counts as a first byte.
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  // The shift leaves the payload bits of the first byte: 5 for two bytes, 4 for three, 3 for four.
  uint32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The code point of a whole UTF-8 sequence (utf8SequenceLength's).
uint32_t codePoint(std::string_view seq) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(seq[i]); };
  uint32_t cp = b(0) & (0x7F >> seq.size());
  for (size_t i = 1; i < seq.size(); ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

// The characters that reorder what a terminal shows of a line (the
// bidirectional marks, embeddings, overrides and isolates) or end it (the
// line and paragraph separators).
bool reordersOrBreaksLine(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// max limits the output in bytes, while used receives the number of input bytes consumed, so a
// caller can tell where the text was cut. A character or escape is written whole or not at all:
// "ab" and a newline with max 3 give "ab" and used 2, since the escape needs two bytes.
std::string EscapeControlsWithin(std::string_view text, size_t max, size_t* used) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  char buf[8];
  // A backslash, `kind` and `digits` hex digits of `v` (\x1b, \u009b).
  auto escape = [&buf](char kind, unsigned v, size_t digits) {
    buf[0] = '\\';
    buf[1] = kind;
    for (size_t d = 0; d < digits; ++d) buf[2 + d] = "0123456789abcdef"[(v >> (4 * (digits - 1 - d))) & 0xF];
    // The view points into buf, so it must be appended before the next call to escape overwrites
    // it.
    return std::string_view(buf, 2 + digits);
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view piece;  // what the character at i becomes
    size_t n = 1;            // the bytes of text it takes
    if (c < 0x80) {
      if (c == '\n') piece = "\\n";
      else if (c == '\r') piece = "\\r";
      else if (c == '\t') piece = "\\t";
      else if (c < 0x20 || c == 0x7F) piece = escape('x', c, 2);
      else piece = text.substr(i, 1);
    } else if (const size_t seq = utf8SequenceLength(text.substr(i)); seq == 0) {
      // One malformed byte is escaped at a time and decoding resumes at the next, so a valid
      // character right after it is kept.
      piece = escape('x', c, 2);
    } else if (seq == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls (CSI among them).
      piece = escape('u', static_cast<unsigned char>(text[i + 1]), 4);
      n = 2;
    } else if (const uint32_t cp = codePoint(text.substr(i, seq)); reordersOrBreaksLine(cp)) {
      piece = escape('u', cp, 4);
      n = seq;
    } else {
      piece = text.substr(i, seq);
      n = seq;
    }
    // out never grows beyond max, so the subtraction can't wrap. Adding the sizes instead could
    // overflow when max is npos.
    if (piece.size() > max - out.size()) break;
    out.append(piece);
    i += n;
  }
  if (used) *used = i;
  return out;
}

std::string EscapeControls(std::string_view text) { return EscapeControlsWithin(text, std::string::npos); }

namespace detail {
void AppendStringSpec(std::string& out, std::string_view str, const Spec& s) {
  switch (s.verb) {
    case 'v': case 's':
      // Precision cuts before padding, and for "%q" before quoting, so the quotes and escapes
      // don't count towards it.
      Pad(out, LimitByPrec(str, s), s);
      return;
    case 'q':
      Pad(out, Quote(LimitByPrec(str, s)), s);
      return;
    case 'x': case 'X':
      AppendHexBytes(out, LimitByPrec(str, s), s, s.verb == 'X');
      return;
    default:
      out += "%!";
      out.push_back(s.verb);
      out += "(string=";
      out.append(str);
      out += ")";
  }
}

void AppendIntegerTextSpec(std::string& out, std::string_view str, const Spec& s) {
  const bool neg = !str.empty() && str[0] == '-';
  const std::string_view digits = neg ? str.substr(1) : str;
  // An empty text or a lone "-" isn't a number and is handled as a string.
  const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (s.verb != 'd' || !decimal) {
    AppendStringSpec(out, str, s);
    return;
  }
  const char* sign = neg ? "-" : s.plus ? "+" : s.space ? " " : "";
  // The number stays text throughout, so it may be longer than any built-in integer. "%06d" of
  // "-42" gives "-00042".
  PadNumber(out, sign, digits, s, true);
}
}  // namespace detail

void AppendArg(std::string& out, const Arg& a, const Spec& s) {
  switch (a.kind()) {
    case Arg::Kind::Int:
      AppendInt(out, a, true, s);
      return;
    case Arg::Kind::Uint:
      AppendInt(out, a, false, s);
      return;
    case Arg::Kind::Float:
      AppendFloat(out, a, s);
      return;
    case Arg::Kind::Bool:
      if (s.verb == 'v' || s.verb == 't') {
        Pad(out, a.AsUint() ? "true" : "false", s);
      } else {
        BadVerb(out, a, s);
      }
      return;
    case Arg::Kind::Str:
      detail::AppendStringSpec(out, a.AsStr(), s);
      return;
    case Arg::Kind::Bytes: {
      const std::string_view b = a.AsStr();
      // "%v" and "%d" list the byte values in decimal, as in "[1 2 255]"; other verbs treat the
      // bytes as text.
      if (s.verb == 'v' || s.verb == 'd') {
        std::string body = "[";
        for (std::size_t i = 0; i < b.size(); ++i) {
          if (i) body.push_back(' ');
          body += std::to_string(static_cast<unsigned char>(b[i]));
        }
        body.push_back(']');
        Pad(out, body, s);
      } else {
        detail::AppendStringSpec(out, b, s);
      }
      return;
    }
    case Arg::Kind::Ptr: {
      const uint64_t p = a.AsUint();
      // Null prints as "<nil>" for "%v" alone; "%p" gives "0x0".
      if (s.verb == 'v' && p == 0) {
        Pad(out, "<nil>", s);
        return;
      }
      if (s.verb == 'p' || s.verb == 'v') {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(p));
        Pad(out, buf, s);
        return;
      }
      if (s.verb == 'x' || s.verb == 'X' || s.verb == 'd') {
        AppendUnsigned(out, p, false, s);
        return;
      }
      BadVerb(out, a, s);
      return;
    }
    case Arg::Kind::Custom:
      // The callback receives the whole Spec, and nothing is padded here, so applying the width is
      // up to the callback.
      a.fn()(out, a.ptr(), s);
      return;
  }
}

// Arguments are taken from left to right, one for each directive and one more for each "*". "%%"
// takes none.
void AppendFormat(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  std::size_t argi = 0;
  const std::size_t n = fmt.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec s;
    // flags
    for (; i < n; ++i) {
      const char c = fmt[i];
      // Left alignment wins over zero padding in either order: "-" clears the flag, and a "0"
      // after it has no effect.
      if (c == '-') { s.minus = true; s.zero = false; }
      else if (c == '+') s.plus = true;
      else if (c == ' ') s.space = true;
      else if (c == '0') s.zero = !s.minus;
      else if (c == '#') s.sharp = true;
      else break;
    }
    // width
    if (i < n && fmt[i] == '*') {
      ++i;
      if (argi < args.size() && (args[argi].kind() == Arg::Kind::Int || args[argi].kind() == Arg::Kind::Uint)) {
        int64_t w = args[argi].kind() == Arg::Kind::Int ? args[argi].AsInt() : static_cast<int64_t>(args[argi].AsUint());
        ++argi;
        // A negative width argument means left-aligned with that width, so -8 acts like "%-8".
        if (w < 0) { s.minus = true; s.zero = false; w = -w; }
        s.width = w > 1000000 ? 1000000 : static_cast<int>(w);
      } else {
        out += "%!(BADWIDTH)";
        // The unsuitable argument is still used up, so later directives keep their own arguments.
        if (argi < args.size()) ++argi;
      }
    } else {
      int w = -1;
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        w = (w < 0 ? 0 : w) * 10 + (fmt[i] - '0');
        // Limiting after each digit keeps the next multiplication by ten within int, however many
        // digits the template has.
        if (w > 1000000) w = 1000000;
        ++i;
      }
      s.width = w;
    }
    // precision
    if (i < n && fmt[i] == '.') {
      ++i;
      if (i < n && fmt[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind() == Arg::Kind::Int || args[argi].kind() == Arg::Kind::Uint)) {
          int64_t p = args[argi].kind() == Arg::Kind::Int ? args[argi].AsInt() : static_cast<int64_t>(args[argi].AsUint());
          ++argi;
          // A negative precision argument counts as none given.
          s.prec = p < 0 ? -1 : (p > 1000000 ? 1000000 : static_cast<int>(p));
        } else {
          out += "%!(BADPREC)";
          if (argi < args.size()) ++argi;
        }
      } else {
        // A point without digits means precision 0, so "%.s" prints an empty string.
        int p = 0;
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          p = p * 10 + (fmt[i] - '0');
          if (p > 1000000) p = 1000000;
          ++i;
        }
        s.prec = p;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = fmt[i++];
    if (s.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(s.verb);
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, args[argi++], s);
  }
  // Arguments left over are shown rather than lost: the template "a" with the argument 1 gives
  // "a%!(EXTRA int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += KindName(args[k]);
      out.push_back('=');
      AppendArg(out, args[k], Spec{});
    }
    out.push_back(')');
  }
}

std::string Format(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  // The size is only an estimate to save reallocations; longer output still grows the string.
  out.reserve(fmt.size() + 16 * args.size());
  AppendFormat(out, fmt, args);
  return out;
}

}  // namespace qc::util::strfmt
