/*
 * Converts between "0x" hex text and bytes or numbers, in plain, JSON and GraphQL forms. Text is
 * first checked for prefix and shape by one of two routines, one for quantities and one for byte
 * data, and its digits are then read through a shared lookup table. The JSON methods strip the
 * quotes, run the text method and rephrase its decoding errors as JSON type mismatches. The value
 * types assign their stored value only once the input has been fully decoded, so a failed call
 * keeps the previous one. Empty text is accepted by the text methods but is an error for the free
 * Decode functions.
 */
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"

#include <array>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::common::hexutil {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// The value of each byte as a hex digit, -1 for any other.
constexpr std::array<int8_t, 256> kDigitValues = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') t[c] = static_cast<int8_t>(c - '0');
    else if (c >= 'a' && c <= 'f') t[c] = static_cast<int8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') t[c] = static_cast<int8_t>(c - 'A' + 10);
    else t[c] = -1;
  }
  return t;
}();
// HexValue within this file, where the library's own exported one is not
// inlined (a shared library may replace it).
int digitOf(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

// Number check: empty text is zero (raw empty, no error).
Error checkNumberText(std::string_view input, std::string_view& raw) {
  // Cleared before the checks so that a failing call never leaves an old view in raw. The digits
  // themselves are not examined here; callers find bad ones while converting.
  raw = {};
  if (input.empty()) return Error();
  if (!Has0xPrefix(input)) return ErrMissingPrefix;
  input.remove_prefix(2);
  if (input.empty()) return ErrEmptyNumber;
  // Zero has the single form "0x0"; "0x00" and "0x01" are both refused.
  if (input.size() > 1 && input[0] == '0') return ErrLeadingZero;
  raw = input;
  return Error();
}

// Data check: empty text is the empty byte string.
Error checkText(std::string_view input, std::string_view& raw) {
  raw = {};
  if (input.empty()) return Error();
  if (!Has0xPrefix(input)) return ErrMissingPrefix;
  input.remove_prefix(2);
  // "0x" alone passes with an empty raw, where the number check rejects it.
  if (input.size() % 2 != 0) return ErrOddLength;
  raw = input;
  return Error();
}

// Only errors carrying the package's decoding code are reworded. The length mismatch from
// UnmarshalFixedText is built with Error::Text and passes through with its own message.
Error wrapJSON(const Error& e, std::string_view typname) {
  if (IsDecError(e)) return JSONTypeError(e.text(), typname);
  return e;
}

// Shared by Uint64 and Uint, which differ just in the range error they pass. Empty text stores 0,
// and out is written only on success.
Error parseUint64Text(std::string_view input, uint64_t& out, const Error& rangeErr) {
  std::string_view raw;
  if (Error e = checkNumberText(input, raw)) return e;
  // Leading zeros are already excluded, so 17 or more digits cannot fit in 64 bits. The length is
  // tested first, so an overlong text with a bad digit reports the range error.
  if (raw.size() > 16) return rangeErr;
  uint64_t v = 0;
  for (char c : raw) {
    int d = digitOf(c);
    if (d < 0) return ErrSyntax;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return Error();
}
}  // namespace

bool IsHexDigit(char c) { return digitOf(c) >= 0; }
int HexValue(char c) { return digitOf(c); }
bool Has0xPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

Error JSONTypeError(std::string_view value, std::string_view typeName) {
  return Error::Text(util::strfmt::Sprintf("json: cannot unmarshal %s into value of type %s", value, typeName));
}

// Takes off the outer quotes without resolving escape sequences. The returned view points into
// input, which must outlive it. The size test keeps a lone quote character from counting as both
// ends.
std::pair<std::string_view, Error> JSONString(std::string_view input, std::string_view typname) {
  if (input.size() < 2 || input.front() != '"' || input.back() != '"')
    return {{}, JSONTypeError("non-string", typname)};
  return {input.substr(1, input.size() - 2), Error()};
}

std::string Encode(std::span<const uint8_t> b) {
  // Filling with '0' already provides the first prefix character, so only the 'x' is set
  // afterwards. An empty span gives "0x".
  std::string s(2 + 2 * b.size(), '0');
  s[1] = 'x';
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 + 2 * i] = kDigits[b[i] >> 4];
    s[3 + 2 * i] = kDigits[b[i] & 15];
  }
  return s;
}

std::string EncodeUint64(uint64_t i) {
  char buf[16];
  int n = 0;
  // The body runs at least once so that 0 yields "0x0". Digits come out lowest first and are
  // reversed below: 26 fills buf with 'a', '1' and gives "0x1a". Sixteen places cover 64 bits.
  do {
    buf[n++] = kDigits[i & 15];
    i >>= 4;
  } while (i);
  std::string s = "0x";
  while (n) s.push_back(buf[--n]);
  return s;
}

std::string EncodeBig(const BigInt& b) {
  int sign = math::Sign(b);
  if (sign == 0) return "0x0";
  // The magnitude is formatted separately so that the minus sign lands before the prefix: -255
  // becomes "-0xff".
  BigInt mag = abs(b);
  std::string digits = mag.get_str(16);
  return (sign < 0 ? "-0x" : "0x") + digits;
}

// A failure returns the bytes decoded so far along with the error, so callers must check the error
// before using them.
std::pair<std::vector<uint8_t>, Error> Decode(std::string_view input) {
  if (input.empty()) return {{}, ErrEmptyString};
  if (!Has0xPrefix(input)) return {{}, ErrMissingPrefix};
  std::string_view raw = input.substr(2);
  std::vector<uint8_t> out;
  out.reserve(raw.size() / 2);
  size_t i = 0;
  for (; i + 1 < raw.size(); i += 2) {
    int a = digitOf(raw[i]), b = digitOf(raw[i + 1]);
    if (a < 0 || b < 0) return {out, ErrSyntax};
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  // A bad digit takes precedence over odd length: "0xabc" returns the byte ab with ErrOddLength,
  // while "0xabg" returns it with ErrSyntax.
  if (raw.size() % 2 != 0) {
    if (digitOf(raw.back()) < 0) return {out, ErrSyntax};
    return {out, ErrOddLength};
  }
  return {out, Error()};
}

std::pair<uint64_t, Error> DecodeUint64(std::string_view input) {
  if (input.empty()) return {0, ErrEmptyString};
  if (!Has0xPrefix(input)) return {0, ErrMissingPrefix};
  std::string_view raw = input.substr(2);
  if (raw.empty()) return {0, ErrEmptyNumber};
  if (raw.size() > 1 && raw[0] == '0') return {0, ErrLeadingZero};
  uint64_t v = 0;
  for (char c : raw) {
    int d = digitOf(c);
    if (d < 0) return {v, ErrSyntax};
    // If the top four bits are in use, another shift would lose them. For "0x10000000000000000" v
    // is 2^60 after 16 digits, so the 17th reports the range error.
    if (v >> 60) return {UINT64_MAX, ErrUint64Range};
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return {v, Error()};
}

Error UnmarshalFixedText(std::string_view typname, std::string_view input, std::span<uint8_t> out) {
  std::string_view raw;
  if (Error e = checkText(input, raw)) return e;
  // Empty text passes checkText with no digits and is rejected here unless out is empty too. The
  // message counts hex digits, not bytes.
  if (raw.size() / 2 != out.size())
    return Error::Text(util::strfmt::Sprintf("hex string has length %d, want %d for %s", raw.size(), out.size() * 2,
                                             typname));
  // The digits are validated in a pass of their own so that out is not half written when a later
  // one is bad.
  for (char c : raw)
    if (digitOf(c) < 0) return ErrSyntax;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(digitOf(raw[2 * i]) << 4 | digitOf(raw[2 * i + 1]));
  return Error();
}

Error UnmarshalFixedJSON(std::string_view typname, std::string_view input, std::span<uint8_t> out) {
  auto [text, err] = JSONString(input, typname);
  if (err) return err;
  return wrapJSON(UnmarshalFixedText(typname, text, out), typname);
}

std::string GraphQLTypeName(const GraphQLInput& in) {
  // The case numbers follow the order of alternatives in GraphQLInput and must change together
  // with it.
  switch (in.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "string";
    case 2:
      return "int32";
    case 3:
      return "int64";
    case 4:
      return "float64";
    default:
      return "bool";
  }
}

Error Bytes::UnmarshalText(std::string_view input) {
  std::string_view raw;
  if (Error e = checkText(input, raw)) return e;
  // Decoding goes into a separate vector so that b_ survives a syntax error.
  std::vector<uint8_t> dec(raw.size() / 2);
  for (size_t i = 0; i < dec.size(); ++i) {
    const int a = digitOf(raw[2 * i]), b = digitOf(raw[2 * i + 1]);
    // digitOf returns -1 for a non-digit, and the OR keeps its sign bit, so one test covers both
    // characters.
    if ((a | b) < 0) return ErrSyntax;
    dec[i] = static_cast<uint8_t>(a << 4 | b);
  }
  b_ = std::move(dec);
  return Error();
}

Error Bytes::UnmarshalJSON(std::string_view input) {
  auto [text, err] = JSONString(input, "hexutil.Bytes");
  if (err) return err;
  return wrapJSON(UnmarshalText(text), "hexutil.Bytes");
}

Error Bytes::UnmarshalGraphQL(const GraphQLInput& in) {
  if (const auto* s = std::get_if<std::string>(&in)) {
    // This goes through Decode rather than UnmarshalText, so an empty string is an error here
    // instead of an empty value.
    auto [data, err] = Decode(*s);
    if (err) return err;
    b_ = std::move(data);
    return Error();
  }
  return Error::Text(util::strfmt::Sprintf("unexpected type %s for Bytes", GraphQLTypeName(in)));
}

Error Big::UnmarshalText(std::string_view input) {
  std::string_view raw;
  if (Error e = checkNumberText(input, raw)) return e;
  // 64 digits are 256 bits, which also matches the four limbs below.
  if (raw.size() > 64) return ErrBig256Range;
  // Filled limb by limb from the rightmost digits (16 digits per 64-bit limb).
  uint64_t words[4] = {};
  // For a 1 followed by sixteen zeros, the first pass stores 0 in words[0] and the second stores 1
  // in words[1]. Limbs not reached stay 0, so empty text gives zero.
  size_t end = raw.size();
  for (int w = 0; w < 4 && end > 0; ++w) {
    size_t start = end >= 16 ? end - 16 : 0;
    uint64_t v = 0;
    for (size_t i = start; i < end; ++i) {
      int d = digitOf(raw[i]);
      if (d < 0) return ErrSyntax;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    words[w] = v;
    end = start;
  }
  BigInt r;
  // The -1 says that the least significant word comes first, matching how words was filled; the
  // zeros select native byte order and no unused bits.
  mpz_import(r.get_mpz_t(), 4, -1, sizeof(uint64_t), 0, 0, words);
  v_ = std::move(r);
  return Error();
}

Error Big::UnmarshalJSON(std::string_view input) {
  auto [text, err] = JSONString(input, "*hexutil.Big");
  if (err) return err;
  return wrapJSON(UnmarshalText(text), "*hexutil.Big");
}

// Numbers are accepted only as int32. The int64, float64 and bool alternatives are refused by type
// name.
Error Big::UnmarshalGraphQL(const GraphQLInput& in) {
  if (const auto* s = std::get_if<std::string>(&in)) return UnmarshalText(*s);
  if (const auto* i = std::get_if<int32_t>(&in)) {
    v_ = BigInt(static_cast<long>(*i));
    return Error();
  }
  return Error::Text(util::strfmt::Sprintf("unexpected type %s for BigInt", GraphQLTypeName(in)));
}

Error Uint64::UnmarshalText(std::string_view input) { return parseUint64Text(input, v_, ErrUint64Range); }

Error Uint64::UnmarshalJSON(std::string_view input) {
  auto [text, err] = JSONString(input, "hexutil.Uint64");
  if (err) return err;
  return wrapJSON(UnmarshalText(text), "hexutil.Uint64");
}

Error Uint64::UnmarshalGraphQL(const GraphQLInput& in) {
  if (const auto* s = std::get_if<std::string>(&in)) return UnmarshalText(*s);
  if (const auto* i = std::get_if<int32_t>(&in)) {
    v_ = static_cast<uint64_t>(static_cast<int64_t>(*i));
    return Error();
  }
  return Error::Text(util::strfmt::Sprintf("unexpected type %s for Long", GraphQLTypeName(in)));
}

// Parses just as Uint64 does but reports overflow with ErrUintRange.
Error Uint::UnmarshalText(std::string_view input) { return parseUint64Text(input, v_, ErrUintRange); }

Error Uint::UnmarshalJSON(std::string_view input) {
  auto [text, err] = JSONString(input, "hexutil.Uint");
  if (err) return err;
  return wrapJSON(UnmarshalText(text), "hexutil.Uint");
}

}  // namespace qc::vmengine::evmengine::evm::common::hexutil
