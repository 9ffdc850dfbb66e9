/*
 * Turns command-line text into typed flag values and keeps them in a table keyed by flag name.
 * Registration stores a cell holding the default; parsing then walks the arguments one at a time,
 * finds the cell by name and has it convert the text by the rules of its kind. A failed conversion
 * leaves the cell as it was, and the reason is wrapped in a message that names the flag. One mutex
 * guards the table's maps and leftover arguments, while the cells synchronise their own values, so
 * a reader holding a cell does not need the table's lock. Flags must be registered before the
 * parse that uses them, since an unknown name ends it with an error.
 */
#include "util/flagtable/flagtable.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/strfmt/strfmt.h"

namespace qc::util::flagtable {

namespace strfmt = util::strfmt;

namespace {

const Error& flagParseError() {
  static const Error e = Error::Text("parse error");
  return e;
}
const Error& flagRangeError() {
  static const Error e = Error::Text("value out of range");
  return e;
}
// Shared by parseOne, which returns it for -h and -help, and IsHelp, which compares against it.
const Error& flagHelpError() {
  static const Error e = Error::Text("flag: help requested");
  return e;
}

// Handles ASCII letters only, so the result does not depend on the locale.
char flagLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 35 for digits and letters of either case, so 'f' is 15. The 99 for other characters
// is above every base in use, so the caller's single check against the base rejects signs, dots
// and spaces too.
int flagDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = flagLower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// The magnitude of an unsigned number text (no sign): base prefix, digits
// with "_" allowed only between digits (or after the prefix).
Result<uint64_t> flagParseMagnitude(std::string_view s) {
  if (s.empty()) return flagParseError();
  unsigned base = 10;
  size_t i = 0;
  // Cleared by each "_" and set by each digit, so two in a row fail: "1_000" gives 1000, "1__0" is
  // a parse error. Starting true after a prefix is what admits "0x_ff".
  bool sawDigit = false;  // the prefix counts as a digit for "_" placement
  if (s.size() >= 2 && s[0] == '0') {
    char p = flagLower(s[1]);
    if (p == 'x') {
      base = 16, i = 2, sawDigit = true;
    } else if (p == 'o') {
      base = 8, i = 2, sawDigit = true;
    } else if (p == 'b') {
      base = 2, i = 2, sawDigit = true;
    } else {
      // Only the "0" is skipped here, so "017" is 15 and "08" fails because 8 is not an octal
      // digit. A lone "0" is too short for this branch and is read as decimal.
      base = 8, i = 1, sawDigit = true;
    }
  }
  // Without digits after it, "0x" leaves this false and ends as a parse error.
  bool anyDigit = (base == 8 && i == 1);  // the leading "0" of octal is a digit
  bool lastUnderscore = false;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t maxV = std::numeric_limits<uint64_t>::max();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!sawDigit) return flagParseError();
      sawDigit = false;
      lastUnderscore = true;
      continue;
    }
    int d = flagDigitValue(c);
    if (d >= static_cast<int>(base)) return flagParseError();
    sawDigit = true;
    lastUnderscore = false;
    anyDigit = true;
    // Tests v * base + d > maxV without overflowing. In decimal, with v = 1844674407370955161, a
    // next digit 5 gives exactly the maximum and passes, while 6 lowers the quotient to ...160 and
    // is caught.
    if (v > (maxV - static_cast<uint64_t>(d)) / base) {
      // The scan goes on after an overflow, so a malformed character later in the text is still
      // reported as a parse error rather than a range error.
      overflow = true;
    } else {
      v = v * base + static_cast<uint64_t>(d);
    }
  }
  if (!anyDigit || lastUnderscore) return flagParseError();
  if (overflow) return flagRangeError();
  return v;
}

template <class T>
std::string flagScalarText(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 shows as "0.1" and 0.0 as "0", the form Usage tests for. It adds no terminator, hence
    // the use of r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  } else {
    return std::to_string(v);
  }
}

}  // namespace

Result<bool> ParseFlagBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return flagParseError();
}

// Takes off one sign and leaves the rest to flagParseMagnitude: "-0x10" is -16, while "+-5" fails
// because the second sign is not a digit.
Result<int64_t> ParseFlagInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = flagParseMagnitude(s);
  if (!m.ok()) return m.error();
  uint64_t u = m.value();
  // The negative range reaches one further: 9223372036854775808 is accepted with a minus and out
  // of range without one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1u : 0u);
  if (u > limit) return flagRangeError();
  // The magnitude 2^63 does not fit int64_t, so it cannot be cast and then negated; the minimum is
  // returned directly.
  if (neg) return u == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  return static_cast<int64_t>(u);
}

Result<uint64_t> ParseFlagUint(std::string_view s) { return flagParseMagnitude(s); }

// The grammar is checked by hand first because from_chars would also take words such as "inf" and
// "nan". "5." and ".5" pass; "." and "1e" do not.
Result<double> ParseFlagFloat(std::string_view s) {
  // [sign] (digits [. digits] | . digits) [(e|E) [sign] digits]
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return flagParseError();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return flagParseError();
  }
  if (i != s.size()) return flagParseError();
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);  // from_chars takes no '+'
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` unchanged on a range error: strtod tells an
    // overflow (infinite) from an underflow (a value near zero, accepted).
    std::string copy(body);
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    // "1e400" comes back infinite and is refused; "1e-400" comes back at or near zero and is kept.
    double near = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(near)) return flagRangeError();
    return near;
  }
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return flagParseError();
  return v;
}

// The kind is chosen at compile time from T, with double as the last branch. Store runs only after
// a successful parse, so bad text keeps the previous value.
template <class T>
Error FlagCell<T>::Set(std::string_view text) {
  Result<T> r = [&]() -> Result<T> {
    if constexpr (std::is_same_v<T, bool>) {
      return ParseFlagBool(text);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return ParseFlagInt(text);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      return ParseFlagUint(text);
    } else {
      return ParseFlagFloat(text);
    }
  }();
  if (!r.ok()) return r.error();
  Store(r.value());
  return {};
}

template <class T>
std::string FlagCell<T>::String() const {
  return flagScalarText(Get());
}

template <class T>
FlagKind FlagCell<T>::Kind() const {
  if constexpr (std::is_same_v<T, bool>) {
    return FlagKind::Bool;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return FlagKind::Int;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return FlagKind::Uint;
  } else {
    return FlagKind::Float;
  }
}

// The member templates are defined in this source file, so other translation units can link only
// against the types instantiated here. A new scalar kind needs a line here and a branch in each
// constexpr chain.
template class FlagCell<bool>;
template class FlagCell<int64_t>;
template class FlagCell<uint64_t>;
template class FlagCell<double>;

FlagTable::FlagTable(std::string program) : program_(std::move(program)) {}

// For a name already present, the new cell, default and usage text are dropped and the first
// registration stands. The kind check is what makes the callers' static_pointer_cast valid; a
// nullptr passes through that cast unchanged.
std::shared_ptr<IFlagValue> FlagTable::add(const std::string& name, const std::string& usage,
                                           std::shared_ptr<IFlagValue> cell, FlagKind kind) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = flags_.find(name);
  if (it != flags_.end()) {
    if (it->second.cell->Kind() != kind) return nullptr;
    return it->second.cell;
  }
  // The default is saved as text now, because the cell's value may have changed by the time Usage
  // prints it.
  Entry e{name, usage, cell->String(), cell};
  flags_.emplace(name, std::move(e));
  return cell;
}

BoolFlag FlagTable::Bool(const std::string& name, bool def, const std::string& usage) {
  return std::static_pointer_cast<FlagCell<bool>>(add(name, usage, std::make_shared<FlagCell<bool>>(def), FlagKind::Bool));
}

IntFlag FlagTable::Int(const std::string& name, int64_t def, const std::string& usage) {
  return std::static_pointer_cast<FlagCell<int64_t>>(
      add(name, usage, std::make_shared<FlagCell<int64_t>>(def), FlagKind::Int));
}

UintFlag FlagTable::Uint(const std::string& name, uint64_t def, const std::string& usage) {
  return std::static_pointer_cast<FlagCell<uint64_t>>(
      add(name, usage, std::make_shared<FlagCell<uint64_t>>(def), FlagKind::Uint));
}

FloatFlag FlagTable::Float(const std::string& name, double def, const std::string& usage) {
  return std::static_pointer_cast<FlagCell<double>>(
      add(name, usage, std::make_shared<FlagCell<double>>(def), FlagKind::Float));
}

TextFlag FlagTable::Text(const std::string& name, const std::string& def, const std::string& usage) {
  return std::static_pointer_cast<TextFlagCell>(add(name, usage, std::make_shared<TextFlagCell>(def), FlagKind::Text));
}

// Runs with mu_ held by Parse. A false return with err unset is a normal end, with err set a
// failure. Arguments before `i` count as consumed: bad syntax leaves the argument in the rest,
// whereas later errors come after `i` has moved past it.
bool FlagTable::parseOne(const std::vector<std::string>& args, size_t& i, Error& err) {
  if (i >= args.size()) return false;
  const std::string& s = args[i];
  // A lone "-" is an ordinary argument and ends parsing.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends parsing and is consumed
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Error::Text(strfmt::Sprintf("bad flag syntax: %s", s));
    return false;
  }
  ++i;
  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-a=b=c" gives a the value "b=c". "-a=" counts as having an empty
  // value and does not take the next argument.
  size_t eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the lookup failed, so a registered "h" or "help" behaves like any other
    // flag.
    if (name == "help" || name == "h") {
      err = flagHelpError();
      return false;
    }
    err = Error::Text(strfmt::Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  IFlagValue& cell = *it->second.cell;
  // In "-v false" the flag becomes true and "false" ends parsing as the first non-flag; turning it
  // off takes "-v=false".
  if (cell.Kind() == FlagKind::Bool) {
    // A boolean never takes the next argument as its value.
    if (Error e = cell.Set(hasValue ? std::string_view(value) : std::string_view("true")); e) {
      err = Error::Text(strfmt::Sprintf("invalid boolean value %q for -%s: %v", value, name, e.text()));
      return false;
    }
    given_.insert(name);
    return true;
  }
  // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
  if (!hasValue && i < args.size()) {
    value = args[i++];
    hasValue = true;
  }
  if (!hasValue) {
    err = Error::Text(strfmt::Sprintf("flag needs an argument: -%s", name));
    return false;
  }
  if (Error e = cell.Set(value); e) {
    err = Error::Text(strfmt::Sprintf("invalid value %q for flag -%s: %v", value, name, e.text()));
    return false;
  }
  given_.insert(name);
  return true;
}

// The table counts as parsed even when an error is returned. A further call replaces the leftover
// arguments but adds to the set of given flags.
Error FlagTable::Parse(const std::vector<std::string>& args) {
  std::lock_guard<std::mutex> lk(mu_);
  parsed_.store(true);
  size_t i = 0;
  Error err;
  while (parseOne(args, i, err)) {
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return err;
}

std::vector<std::string> FlagTable::Args() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rest_;
}

// Lookup takes mu_ itself and the mutex is not recursive, so the lock here must come after that
// call. The flag is marked as given only once its cell has accepted the value.
Error FlagTable::Set(const std::string& name, std::string_view value) {
  std::shared_ptr<IFlagValue> cell = Lookup(name);
  if (!cell) return Error::Text(strfmt::Sprintf("no such flag -%s", name));
  if (Error err = cell->Set(value)) return err;
  std::lock_guard<std::mutex> lk(mu_);
  given_.insert(name);
  return {};
}

bool FlagTable::Given(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  return given_.count(name) > 0;
}

std::shared_ptr<IFlagValue> FlagTable::Lookup(const std::string& name) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.cell;
}

std::string FlagTable::Usage() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out = strfmt::Sprintf("Usage of %s:\n", program_);
  for (const auto& [name, e] : flags_) {
    FlagKind kind = e.cell->Kind();
    // A word in back quotes names the value in the listing and loses its quotes.
    std::string usage = e.usage;
    std::string valueName;
    // With the usage "listen on `port`", the value name is "port" and the text becomes "listen on
    // port". A single unpaired back quote stays in the text, and the kind supplies the name.
    size_t q1 = usage.find('`');
    size_t q2 = q1 == std::string::npos ? q1 : usage.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      valueName = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + valueName + usage.substr(q2 + 1);
    } else {
      switch (kind) {
        case FlagKind::Bool: break;
        case FlagKind::Int: valueName = "int"; break;
        case FlagKind::Uint: valueName = "uint"; break;
        case FlagKind::Float: valueName = "float"; break;
        case FlagKind::Text: valueName = "string"; break;
      }
    }
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // Only a one-letter flag without a value name, such as "  -v", fits in four characters and
    // keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Compares the saved text, so it relies on flagScalarText writing zero as "0" for the numeric
    // kinds.
    bool zero = false;
    switch (kind) {
      case FlagKind::Bool: zero = e.defText == "false"; break;
      case FlagKind::Text: zero = e.defText.empty(); break;
      default: zero = e.defText == "0"; break;
    }
    if (!zero) {
      line += kind == FlagKind::Text ? strfmt::Sprintf(" (default %q)", e.defText)
                                     : strfmt::Sprintf(" (default %s)", e.defText);
    }
    out += line + "\n";
  }
  return out;
}

bool IsHelp(const Error& err) { return Error::Same(err, flagHelpError()); }

// Built on the first call, so static initialisers in other source files can register flags
// whatever order they run in.
FlagTable& CommandLine() {
  static FlagTable table("qcnode");
  return table;
}

}  // namespace qc::util::flagtable
