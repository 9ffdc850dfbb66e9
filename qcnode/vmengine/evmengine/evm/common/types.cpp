/*
 * Implements the fixed-size hash and address values, the hex and byte-padding helpers around them,
 * and the readable forms of durations and sizes. Input takes one of two routes. The unmarshal and
 * scan methods demand the exact length and report an Error, whereas SetBytes and the conversion
 * functions crop or left-align nothing: they fit any length to the right-hand end and report no
 * failure. Text output is built on lowerHex, and addresses add a checksum in the letter case for
 * their default form.
 */
#include "vmengine/evmengine/evm/common/types.h"

#include <cctype>

#include "crypto/sha3/sha3.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"

namespace qc::vmengine::evmengine::evm::common {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Each byte gives two digits, high half first: 0x1f becomes "1f".
std::string lowerHex(std::span<const uint8_t> b) {
  std::string s(2 * b.size(), '0');
  for (size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The bytes 1 and 255 give "[1 255]"; no bytes give "[]".
std::string decimalList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  return s + "]";
}

// Cases go by position in the ScanInput variant, so reordering its alternatives would change the
// names reported.
std::string scanTypeName(const ScanInput& in) {
  switch (in.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "[]uint8";
    case 2:
      return "string";
    default:
      return "int64";
  }
}

template <size_t N>
Error scanInto(std::array<uint8_t, N>& dst, const ScanInput& src, const char* name) {
  // Only a byte vector is taken; a string is refused even when its length would match.
  const auto* b = std::get_if<std::vector<uint8_t>>(&src);
  if (!b) return Error::Text(util::strfmt::Sprintf("can't scan %s into %s", scanTypeName(src), name));
  if (b->size() != N)
    return Error::Text(util::strfmt::Sprintf("can't scan []byte of len %d into %s, want %d", b->size(), name, N));
  std::copy(b->begin(), b->end(), dst.begin());
  return Error();
}

template <size_t N>
void setBytesRight(std::array<uint8_t, N>& dst, std::span<const uint8_t> b) {
  // Too long an input keeps its last N bytes, the low end of a big-endian number.
  if (b.size() > N) b = b.subspan(b.size() - N);
  // A short input is aligned right, and the bytes in front keep what dst held. BytesToHash and
  // BytesToAddress therefore start from a zeroed value.
  std::copy(b.begin(), b.end(), dst.begin() + (N - b.size()));
}
}  // namespace

// Hash

BigInt Hash::Big() const { return math::BigFromBytes(*this); }
std::string Hash::Hex() const { return "0x" + lowerHex(*this); }
std::string Hash::TerminalString() const {
  // Shows the first three bytes and the last three, 29 to 31, for a short log form.
  return util::strfmt::Sprintf("%x..%x", std::span<const uint8_t>(data(), 3), std::span<const uint8_t>(data() + 29, 3));
}
Error Hash::UnmarshalText(std::string_view input) { return hexutil::UnmarshalFixedText("Hash", input, *this); }
Error Hash::UnmarshalJSON(std::string_view input) { return hexutil::UnmarshalFixedJSON("common.Hash", input, *this); }
void Hash::SetBytes(std::span<const uint8_t> b) { setBytesRight(*this, b); }
Error Hash::Scan(const ScanInput& src) { return scanInto(*this, src, "Hash"); }

std::string Hash::Format(char verb, bool sharp) const {
  switch (verb) {
    case 'v':
    case 's':
      return Hex();
    case 'q':
      return "\"" + Hex() + "\"";
    case 'x':
      return (sharp ? "0x" : "") + lowerHex(*this);
    case 'X':
      // The prefix is joined separately from the digits; without the sharp flag there is none.
      return (sharp ? "0X" : "") + upper(lowerHex(*this));
    case 'd':
      return decimalList(*this);
    default:
      // An unsupported verb is reported inside the text, as in "%!z(hash=...)", rather than as an
      // error.
      return std::string("%!") + verb + "(hash=" + lowerHex(*this) + ")";
  }
}

void Hash::Generate(std::mt19937_64& rand) {
  // m lies between 0 and HashLength - 1, and only the bytes after index m are drawn. The largest m
  // changes nothing, and index 0 is left as it was in every case. One draw picks m and one more
  // goes to each byte, so a given generator state gives a repeatable result.
  size_t m = static_cast<size_t>(rand() % HashLength);
  for (size_t i = HashLength - 1; i > m; --i) (*this)[i] = static_cast<uint8_t>(static_cast<uint32_t>(rand()));
}

Error Hash::UnmarshalGraphQL(const hexutil::GraphQLInput& in) {
  if (const auto* s = std::get_if<std::string>(&in)) return hexutil::UnmarshalFixedText("Hash", *s, *this);
  return Error::Text(util::strfmt::Sprintf("unexpected type %s for Hash", hexutil::GraphQLTypeName(in)));
}

// Address

common::Hash Address::Hash() const {
  // The type is qualified because, inside Address, the plain name Hash means this method.
  common::Hash h{};
  // Skipping 8 bytes aligns the address right in the hash, so both stand for the same big-endian
  // number.
  std::copy(begin(), end(), h.begin() + 8);
  return h;
}
BigInt Address::Big() const { return math::BigFromBytes(*this); }
std::string Address::hex() const { return "0x" + lowerHex(*this); }

// Carries a checksum in the case of the letters. The Keccak-256 digest is taken over the
// lower-case hex text without its prefix, not over the raw bytes, so the text must be hashed
// before any letter is raised.
std::string Address::checksumHex() const {
  std::string buf = hex();
  auto k = qc::crypto::sha3::NewKeccak256();
  (void)k.Write(std::string_view(buf).substr(2));
  std::vector<uint8_t> digest = k.Sum();
  for (size_t i = 2; i < buf.size(); ++i) {
    size_t nib = i - 2;
    // One digest byte serves two digits: digit 0 uses the high half of byte 0, and digit 5 the low
    // half of byte 2.
    uint8_t hashByte = digest[nib / 2];
    uint8_t n = (nib % 2 == 0) ? (hashByte >> 4) : (hashByte & 0xF);
    // Letters sort above '9' in ASCII, and subtracting 32 raises them: "b" becomes "B" when its
    // digest half is 8 or more and stays as it is at 7. Decimal digits are skipped.
    if (buf[i] > '9' && n > 7) buf[i] = static_cast<char>(buf[i] - 32);
  }
  return buf;
}

Error Address::UnmarshalText(std::string_view input) { return hexutil::UnmarshalFixedText("Address", input, *this); }
Error Address::UnmarshalJSON(std::string_view input) {
  return hexutil::UnmarshalFixedJSON("common.Address", input, *this);
}
void Address::SetBytes(std::span<const uint8_t> b) { setBytesRight(*this, b); }
Error Address::Scan(const ScanInput& src) { return scanInto(*this, src, "Address"); }

std::string Address::Format(char verb, bool sharp) const {
  switch (verb) {
    case 'v':
    case 's':
      // The default and quoted forms carry the checksum case; the x and X verbs print plain digits
      // in a single case.
      return checksumHex();
    case 'q':
      return "\"" + checksumHex() + "\"";
    case 'x':
      return (sharp ? "0x" : "") + lowerHex(*this);
    case 'X':
      return (sharp ? "0X" : "") + upper(lowerHex(*this));
    case 'd':
      return decimalList(*this);
    default:
      return std::string("%!") + verb + "(address=" + lowerHex(*this) + ")";
  }
}

Error Address::UnmarshalGraphQL(const hexutil::GraphQLInput& in) {
  if (const auto* s = std::get_if<std::string>(&in)) return hexutil::UnmarshalFixedText("Address", *s, *this);
  return Error::Text(util::strfmt::Sprintf("unexpected type %s for Address", hexutil::GraphQLTypeName(in)));
}

// Conversions

Hash BytesToHash(std::span<const uint8_t> b) {
  Hash h{};
  h.SetBytes(b);
  return h;
}
// Malformed text gives no error: decoding stops at the bad pair and whatever came before is
// aligned right. "0x1" becomes 31 zero bytes and 01.
Hash HexToHash(std::string_view s) { return BytesToHash(FromHex(s)); }
Address BytesToAddress(std::span<const uint8_t> b) {
  Address a{};
  a.SetBytes(b);
  return a;
}
Address HexToAddress(std::string_view s) { return BytesToAddress(FromHex(s)); }
// The magnitude alone is used, and a number too long for an address loses its highest bytes.
Address BigToAddress(const BigInt& b) { return BytesToAddress(math::BigBytes(b)); }

bool has0xPrefix(std::string_view s) { return hexutil::Has0xPrefix(s); }

std::vector<uint8_t> Hex2Bytes(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  // Works on whole pairs, so a last unpaired digit is ignored; FromHex pads odd input first to
  // avoid that.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int a = hexutil::HexValue(s[i]), b = hexutil::HexValue(s[i + 1]);
    // Stops at the first bad pair but keeps the earlier bytes: "12zz34" gives just 0x12.
    if (a < 0 || b < 0) break;
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  return out;
}

std::vector<uint8_t> FromHex(std::string_view s) {
  if (has0xPrefix(s)) s.remove_prefix(2);
  // "0xabc" is read as "0abc", giving 0x0a 0xbc. The temporary string lives until the call
  // returns, which is as long as the view of it is needed.
  if (s.size() % 2 == 1) return Hex2Bytes("0" + std::string(s));
  return Hex2Bytes(s);
}

std::string Bytes2Hex(std::span<const uint8_t> b) { return lowerHex(b); }

// An absent value stays absent, distinct from a present but empty one.
std::optional<std::vector<uint8_t>> CopyBytes(const std::optional<std::vector<uint8_t>>& b) { return b; }

std::vector<uint8_t> RightPadBytes(std::span<const uint8_t> b, size_t l) {
  std::vector<uint8_t> out(b.begin(), b.end());
  // Input already of length l or longer is returned whole, never cut.
  if (out.size() < l) out.resize(l, 0);
  return out;
}

std::vector<uint8_t> LeftPadBytes(std::span<const uint8_t> b, size_t l) {
  if (b.size() >= l) return {b.begin(), b.end()};
  std::vector<uint8_t> out(l, 0);
  // The bytes 1 2 with l = 4 become 0 0 1 2.
  std::copy(b.begin(), b.end(), out.begin() + (l - b.size()));
  return out;
}

std::span<const uint8_t> TrimLeftZeroes(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  // The result is a view into the caller's bytes and must not outlive them. All-zero input gives
  // an empty view.
  return b.subspan(i);
}

std::span<const uint8_t> TrimRightZeroes(std::span<const uint8_t> b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return b.first(n);
}

// Durations and sizes

std::string PrettyDuration::String() const {
  std::string s = util::swatch::DurationString(std::chrono::nanoseconds(ns));
  // The first run of a decimal point and four or more digits is cut to three.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '.') continue;
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // Digits are cut, not rounded: "1.234567s" becomes "1.234s". Since i marks the point, i + 4 is
    // just past the third decimal, and the unit behind the digits is kept.
    if (j - i - 1 >= 4) s.erase(i + 4, j - (i + 4));
    break;
  }
  return s;
}

std::string StorageSize::String() const {
  // Units are tried from the largest down, and the comparison is strict: 1536 prints as "1.50
  // KiB", but exactly 1024 stays "1024.00 B".
  if (v > 1099511627776.0) return util::strfmt::Sprintf("%.2f TiB", v / 1099511627776.0);
  if (v > 1073741824.0) return util::strfmt::Sprintf("%.2f GiB", v / 1073741824.0);
  if (v > 1048576.0) return util::strfmt::Sprintf("%.2f MiB", v / 1048576.0);
  if (v > 1024.0) return util::strfmt::Sprintf("%.2f KiB", v / 1024.0);
  return util::strfmt::Sprintf("%.2f B", v);
}

std::string StorageSize::TerminalString() const {
  // Same limits as String, but without the space before the unit.
  if (v > 1099511627776.0) return util::strfmt::Sprintf("%.2fTiB", v / 1099511627776.0);
  if (v > 1073741824.0) return util::strfmt::Sprintf("%.2fGiB", v / 1073741824.0);
  if (v > 1048576.0) return util::strfmt::Sprintf("%.2fMiB", v / 1048576.0);
  if (v > 1024.0) return util::strfmt::Sprintf("%.2fKiB", v / 1024.0);
  return util::strfmt::Sprintf("%.2fB", v);
}

}  // namespace qc::vmengine::evmengine::evm::common
