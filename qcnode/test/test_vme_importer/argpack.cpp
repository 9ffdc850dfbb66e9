/*
 * Turns the texts of a contract call into addresses, typed values and packed call bytes. The
 * integer parsers share one step that splits a text into sign, base and digits, and differ in how
 * they build and bound the number. `abiFuncPack` finds the method, has `getAbiType` convert each
 * text by its parameter's type, and hands the values to the ABI codec in input order. Bad texts
 * come back as error results; only the address argument has no failing case. The ABI cache is the
 * one object here that keeps state between calls.
 */
#include "test/test_vme_importer/argpack.h"

#include <cstdio>
#include <limits>

#include "test/test_vme_importer/contract.h"
#include "types/core/addresscodec.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::test::test_vme_importer {
namespace {

using util::strfmt::Sprintf;

// A syntax error means the text is no integer (or the bit width is not supported); a range error
// means it is a proper integer that does not fit.
Error syntaxError(std::string_view text) { return Error::Text(Sprintf("parsing %q: invalid syntax", std::string(text))); }
Error rangeError(std::string_view text) { return Error::Text(Sprintf("parsing %q: value out of range", std::string(text))); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base in use, so the caller's single test `d >= base` refuses foreign
  // characters together with digits too high for the base.
  return 99;
}

// The parts of an integer text: sign, base and the digit values (underscores
// removed). False for any text that is not an integer text.
struct SplitInt {
  bool negative = false;
  int base = 10;
  std::vector<uint8_t> digits;
};

// Only splits and checks the text; the size of the number is left to the callers. On false `out`
// may be partly filled and must not be used.
bool splitIntText(std::string_view s, bool allowSign, SplitInt& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (!allowSign) return false;
    out.negative = s[i] == '-';
    ++i;
  }
  // `sawDigit` is true after a digit or a base prefix: what an underscore may follow.
  bool sawDigit = false, lastUnderscore = false;
  // Needs a character after the 0, so a lone "0" stays decimal. `i` is at most the text's length
  // here, so the subtraction cannot wrap.
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') out.base = 16;
    if (p == 'b' || p == 'B') out.base = 2;
    if (p == 'o' || p == 'O') out.base = 8;
    if (out.base != 10) {
      i += 2;
      sawDigit = true;
    } else {
      // "010" gives the digits 0, 1, 0 in base 8, which is 8; "08" is refused because 8 is no
      // octal digit.
      out.base = 8;  // a leading 0 before more characters; the 0 itself is a digit
    }
  }
  const size_t start = i;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!sawDigit) return false;
      // Cleared so that a second underscore in a row is refused: "1_000" and "0x_1" pass, "1__0"
      // and "_1" do not.
      sawDigit = false;
      lastUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= out.base) return false;
    out.digits.push_back(static_cast<uint8_t>(d));
    sawDigit = true;
    lastUnderscore = false;
  }
  // Refuses what the loop cannot: an empty text, a sign or prefix with nothing behind it ("0x"),
  // and an underscore at the end ("1_").
  return i > start && !lastUnderscore && !out.digits.empty();
}

// The magnitude of the digits when it is at most `limit`.
std::optional<uint64_t> magnitudeUpTo(const SplitInt& p, uint64_t limit) {
  uint64_t v = 0;
  const auto base = static_cast<uint64_t>(p.base);
  for (uint8_t d : p.digits) {
    // Tested before multiplying, so the product cannot wrap past 64 bits unnoticed. With limit
    // 255, "255" passes at its last digit, as 25 is not above (255 - 5) / 10 = 25; "256" fails, as
    // 25 is above (255 - 6) / 10 = 24.
    if (v > (limit - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Removes quotes and spaces anywhere in the text, then one lower-case "0x". An upper-case "0X"
// stays and makes the later digit check fail.
std::string cleanHex(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '"' && c != ' ') s += c;
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') s.erase(0, 2);
  return s;
}

// True for an empty text as well, so the caller tests the length too.
bool allHex(std::string_view s) {
  for (char c : s)
    if (digitValue(c) >= 16) return false;
  return true;
}

// Bytes placed at the end of an address: the last 24, or fewer behind zero bytes.
types::Address placeAtEnd(std::span<const uint8_t> b) {
  types::Address a{};
  // Of 26 bytes the first two are dropped; 20 bytes are all kept and start at offset 4, behind the
  // zeros the address was filled with.
  if (b.size() >= a.size()) b = b.subspan(b.size() - a.size());
  std::copy(b.begin(), b.end(), a.end() - static_cast<std::ptrdiff_t>(b.size()));
  return a;
}

std::optional<types::Address> fromAddressText(std::string_view text) {
  Result<types::Bytes> b = types::DecodeCrcBase32ToBytes(text);
  // No error is passed on: an empty result tells the callers to try the text as hexadecimal.
  if (!b.ok()) return std::nullopt;
  return placeAtEnd(*b);
}

bool isUnsignedKind(abi::ValueKind k) {
  return k == abi::ValueKind::Uint8 || k == abi::ValueKind::Uint16 || k == abi::ValueKind::Uint32 ||
         k == abi::ValueKind::Uint64;
}

// The default covers the 64-bit kinds but would also answer 64 for a big integer, so `getAbiType`
// handles that kind before asking.
int kindBits(abi::ValueKind k) {
  switch (k) {
    case abi::ValueKind::Uint8:
    case abi::ValueKind::Int8:
      return 8;
    case abi::ValueKind::Uint16:
    case abi::ValueKind::Int16:
      return 16;
    case abi::ValueKind::Uint32:
    case abi::ValueKind::Int32:
      return 32;
    default:
      return 64;
  }
}

}  // namespace

Result<uint64_t> ParseUintText(std::string_view text, int bits) {
  SplitInt p;
  if (bits < 1 || bits > 64 || !splitIntText(text, false, p)) return syntaxError(text);
  // Shifting a 64-bit one by 64 is undefined in C++, so the full width takes its limit from the
  // type.
  const uint64_t limit = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  std::optional<uint64_t> v = magnitudeUpTo(p, limit);
  if (!v) return rangeError(text);
  return *v;
}

Result<int64_t> ParseIntText(std::string_view text, int bits) {
  SplitInt p;
  if (bits < 1 || bits > 64 || !splitIntText(text, true, p)) return syntaxError(text);
  // The negative side reaches one further: for 8 bits the limit is 127, or 128 behind a minus
  // sign. `bits - 1` lies between 0 and 63, so the shift is defined.
  const uint64_t maxPos = (uint64_t{1} << (bits - 1)) - 1;
  std::optional<uint64_t> v = magnitudeUpTo(p, p.negative ? maxPos + 1 : maxPos);
  if (!v) return rangeError(text);
  if (!p.negative) return static_cast<int64_t>(*v);
  // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
  return static_cast<int64_t>(~*v + 1);
}

Result<BigIntText> ParseBigIntText(std::string_view text) {
  SplitInt p;
  if (!splitIntText(text, true, p)) return syntaxError(text);
  // GMP reads the digits (in time below quadratic in their count, so a long
  // text from a call file costs little).
  static constexpr char kDigitChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Sign, prefix and underscores are gone by now; the digits are written out anew and the base is
  // passed separately, so GMP does not have to read any of the text's own notation.
  std::string digits;
  digits.reserve(p.digits.size());
  for (uint8_t d : p.digits) digits += kDigitChars[d];
  abi::BigInt v;
  if (v.set_str(digits, p.base) != 0) return syntaxError(text);
  BigIntText out;
  out.magnitude = vmengine::evmengine::evm::common::math::BigBytes(v);
  // Zero has an empty magnitude, so "-0" comes out as plain zero and not as a negative number.
  out.negative = p.negative && !out.magnitude.empty();
  return out;
}

Result<bool> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
    return false;
  return syntaxError(text);
}

// Tries the forms in a fixed order, the checksummed address text first, since its check tells it
// from other texts.
std::optional<types::Address> parseContractAddress(std::string_view text) {
  if (std::optional<types::Address> a = fromAddressText(text)) return a;
  const std::string hex = cleanHex(text);
  // Only exactly 40 digits mean a 20-byte address to be placed at the end; a full address of 48
  // digits goes on to the reader below.
  if (hex.size() == 2 * 20 && allHex(hex)) {
    const std::vector<uint8_t> b = vmengine::evmengine::evm::common::FromHex(hex);
    return placeAtEnd(b);
  }
  // Receives the text as it was given, not the cleaned `hex`.
  return types::AddressFromHex(text);
}

types::Address parseArgumentAddress(std::string_view text) {
  if (std::optional<types::Address> a = fromAddressText(text)) return *a;
  const std::vector<uint8_t> b = vmengine::evmengine::evm::common::FromHex(text);
  // When nothing can be decoded `b` is empty and the result is the all-zero address, not an error.
  return placeAtEnd(b);
}

AbiCache::Loader AbiCache::FileLoader() {
  return [](const std::string& path) -> Result<std::shared_ptr<const abi::ABI>> {
    // A null pointer from `loadAbi` becomes an error here, so a successful result of this loader
    // holds an ABI.
    std::shared_ptr<const abi::ABI> a = loadAbi(path);
    if (!a) return Error::Text("no ABI in " + path);
    return a;
  };
}

AbiCache::AbiCache(Loader loader) : loader_(std::move(loader)) {}

// The path text itself is the key: two spellings of the same file are loaded and kept separately.
Result<std::shared_ptr<const abi::ABI>> AbiCache::openAbiObject(const std::string& path) {
  if (auto it = abiCacheMap_.find(path); it != abiCacheMap_.end()) return it->second;
  Result<std::shared_ptr<const abi::ABI>> loaded = loader_ ? loader_(path) : Error::Text("no ABI loader");
  // A null pointer counts as a failure too, so what is cached and returned can be dereferenced.
  // Nothing is stored on failure, and the next request for the path runs the loader again. The
  // loader's own error text is replaced by this one.
  if (!loaded.ok() || !*loaded) return Error::Text("fail to ABI TargetObject");
  abiCacheMap_.emplace(path, *loaded);
  return *loaded;
}

// The ABI type picks the branch, and for integers the value kind then picks the parser: any
// length, unsigned, or signed.
Result<abi::ArgValue> getAbiType(const abi::Type& t, std::string_view text) {
  switch (t.T) {
    case abi::UintTy:
    case abi::IntTy: {
      if (t.Kind == abi::ValueKind::BigInt) {
        Result<BigIntText> n = ParseBigIntText(text);
        if (!n.ok()) return n.error();
        abi::BigInt v = vmengine::evmengine::evm::common::math::BigFromBytes(n->magnitude);
        // The bytes carry the magnitude alone, so the sign has to be put back here.
        if (n->negative) v = -v;
        return abi::ArgValue::Big(std::move(v));
      }
      if (isUnsignedKind(t.Kind)) {
        Result<uint64_t> n = ParseUintText(text, kindBits(t.Kind));
        if (!n.ok()) return n.error();
        return abi::ArgValue::Uint(t.Kind, *n);
      }
      // What is left are the signed kinds. For an 8-bit one "-128" is accepted and "128" is out of
      // range.
      Result<int64_t> n = ParseIntText(text, kindBits(t.Kind));
      if (!n.ok()) return n.error();
      return abi::ArgValue::Int(t.Kind, *n);
    }
    case abi::AddressTy: {
      const types::Address a = parseArgumentAddress(text);
      vmengine::evmengine::evm::common::Address ea{};
      // Both address types have to be of the same length: the copy runs over all bytes of `a`.
      std::copy(a.begin(), a.end(), ea.begin());
      return abi::ArgValue::Addr(ea);
    }
    case abi::StringTy:
      // Taken as it stands: quotes, spaces and an empty text are part of the value.
      return abi::ArgValue::String(std::string(text));
    case abi::BoolTy: {
      Result<bool> b = ParseBoolText(text);
      if (!b.ok()) return b.error();
      return abi::ArgValue::Bool(*b);
    }
    default:
      return Error::Text("Invalid argument types");
  }
}

Result<std::vector<uint8_t>> abiFuncPack(const abi::ABI& a, const std::string& name,
                                         const std::vector<std::string>& texts) {
  auto it = a.Methods.find(name);
  if (it == a.Methods.end()) return Error::Text("ABI method not found");
  const abi::Arguments& inputs = it->second.Inputs;
  // Checked before the loop, which reads `texts` and `inputs` with the same index.
  if (texts.size() != inputs.size()) return Error::Text("wrong ABI arguments");
  std::vector<abi::ArgValue> values;
  values.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Result<abi::ArgValue> v = getAbiType(inputs[i].Type, texts[i]);
    if (!v.ok()) {
      // The returned error does not say which argument of the call it belongs to, so the text is
      // printed here. The first failure ends the packing.
      std::printf("ABI Type Error : [%s] %s\n", texts[i].c_str(), v.error().text().c_str());
      return v.error();
    }
    values.push_back(std::move(*v));
  }
  return a.Pack(name, values);
}

}  // namespace qc::test::test_vme_importer
