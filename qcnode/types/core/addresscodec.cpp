/*
 * Converts bytes to base32 and base64 text and back, adding a two-byte CRC to the address and
 * seeded forms. Encoders put the CRC low byte first behind the data and then write base32;
 * decoders undo the base32, recompute the CRC and hand out the data only when both bytes agree.
 * Address text drops the '=' padding, which is put back before decoding. Failures come back as an
 * Error or a Result, and the two address decoders zero their output before any check.
 */
#include "types/core/addresscodec.h"


#include "types/core/address.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::inline core {

using util::strfmt::Sprintf;

namespace {

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// p is the CRC polynomial in reflected form, since the bits leave at the low end. Entry 128 shows
// it: seven shifts bring its bit down to 1, and the eighth gives p itself.
constexpr std::array<uint16_t, 256> makeCrcTable(uint16_t p) {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ p) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kAddrCrcTable = makeCrcTable(addrCheckSumSeed);

// 0xFF marks a character outside the alphabet and cannot be mistaken for a value, as these end at
// 63. '=' is marked too, so padding has to be recognised before the lookup.
constexpr std::array<uint8_t, 256> makeDecodeMap(const char* alphabet, size_t n) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (size_t i = 0; i < n; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kB32Map = makeDecodeMap(kB32, 32);
constexpr auto kB64Map = makeDecodeMap(kB64, 64);

// For base32 the position counts characters after line breaks were removed; for base64 it counts
// them in the text passed to DecodeBase64Raw.
Error corrupt(const char* kind, size_t at) {
  return Error::Text(Sprintf("illegal %s data at input byte %d", kind, at));
}

// bytes must not point into buf, because assign overwrites buf before the CRC is taken from bytes.
std::string withCrc(ByteView bytes, uint16_t seed, Bytes& buf) {
  buf.assign(bytes.begin(), bytes.end());
  const uint16_t crc = Crc16(bytes, seed);
  buf.push_back(static_cast<uint8_t>(crc));
  buf.push_back(static_cast<uint8_t>(crc >> 8));
  return EncodeBase32(buf);
}

// Base32 decoding over text whose line breaks have been removed.
Result<Bytes> decodeBase32(std::string_view src, bool padded) {
  Bytes out;
  out.reserve(src.size() * 5 / 8 + 5);
  const size_t olen = src.size();
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t d[8] = {};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      if (pos == olen) {
        // With padding required, text may end only on a full group of 8, so running out inside a
        // group is an error.
        if (padded) return corrupt("base32", olen - j);
        dlen = j;
        end = true;
        break;
      }
      const char in = src[pos++];
      const size_t rest = olen - pos;
      // '=' counts as padding only after two data characters and near the end; anywhere else it
      // reaches the lookup and is refused. The last group of an address has j = 2 and rest = 5,
      // which adds up to the 7 characters needed beside this one.
      if (padded && in == '=' && j >= 2 && rest < 8) {
        // The padding of the last group.
        if (rest + j < 7) return corrupt("base32", olen);
        for (size_t k = 0; k < 7 - j; ++k) {
          if (k < rest && src[pos + k] != '=') return corrupt("base32", pos + k);
        }
        dlen = j;
        end = true;
        // Whole bytes encode to 2, 4, 5, 7 or 8 characters, so these counts cannot come from an
        // encoder.
        if (dlen == 1 || dlen == 3 || dlen == 6) return corrupt("base32", pos - 1);
        break;
      }
      const uint8_t v = kB32Map[static_cast<uint8_t>(in)];
      if (v == 0xFF) return corrupt("base32", pos - 1);
      d[j++] = v;
    }
    // Without padding, a last group of 1, 3 or 6 characters yields only the
    // bytes its full characters make up to the previous valid length.
    uint8_t o[5];
    // Eight 5-bit values are packed into five bytes, and the casts drop the bits that belong to
    // the byte before. "ME" gives 12 and 4: 12 << 3 is 96, 4 >> 2 is 1, together 97.
    o[0] = static_cast<uint8_t>(d[0] << 3 | d[1] >> 2);
    o[1] = static_cast<uint8_t>(d[1] << 6 | d[2] << 1 | d[3] >> 4);
    o[2] = static_cast<uint8_t>(d[3] << 4 | d[4] >> 1);
    o[3] = static_cast<uint8_t>(d[4] << 7 | d[5] << 2 | d[6] >> 3);
    o[4] = static_cast<uint8_t>(d[6] << 5 | d[7]);
    size_t n = 0;
    // Only bytes whose bits are all present count: 2 characters hold 10 bits and give one byte, 7
    // hold 35 and give four.
    switch (dlen) {
      case 8: n = 5; break;
      case 7: n = 4; break;
      case 5: n = 3; break;
      case 4: n = 2; break;
      case 2: n = 1; break;
      default: n = 0; break;
    }
    out.insert(out.end(), o, o + n);
  }
  return out;
}

std::string stripNewlines(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') t.push_back(c);
  return t;
}

std::string encodeBase32(ByteView src, bool pad) {
  std::string out;
  out.reserve((src.size() + 4) / 5 * 8);
  size_t i = 0;
  for (; i + 5 <= src.size(); i += 5) {
    const uint64_t v = uint64_t{src[i]} << 32 | uint64_t{src[i + 1]} << 24 | uint64_t{src[i + 2]} << 16 |
                       uint64_t{src[i + 3]} << 8 | src[i + 4];
    for (int k = 7; k >= 0; --k) out.push_back(kB32[(v >> (5 * k)) & 31]);
  }
  const size_t rest = src.size() - i;
  if (rest > 0) {
    uint64_t v = 0;
    // The tail is filled with zero bytes to a full 40-bit group, so the same shifts apply as
    // above. For the single byte 97 the top two values are 12 and 4, written "ME" and, if padded,
    // six '='.
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < rest ? src[i + k] : 0);
    // Characters needed for 0 to 4 left-over bytes, that is the bits divided by 5 and rounded up:
    // 3 bytes are 24 bits and take 5.
    static constexpr size_t chars[5] = {0, 2, 4, 5, 7};
    for (size_t k = 0; k < chars[rest]; ++k) out.push_back(kB32[(v >> (35 - 5 * k)) & 31]);
    if (pad) out.append(8 - chars[rest], '=');
  }
  return out;
}

}  // namespace

// The seed selects the polynomial, not the start value, which is fixed at 0xFFFF. Empty data
// returns 0, since the final inversion cancels the start value.
uint16_t Crc16(ByteView data, uint16_t seed) {
  // Only the address seed has a table built at compile time; another seed computes all 256 entries
  // on each call.
  const auto table = seed == addrCheckSumSeed ? kAddrCrcTable : makeCrcTable(seed);
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) crc = static_cast<uint16_t>(table[(crc ^ b) & 0xFF] ^ (crc >> 8));
  return static_cast<uint16_t>(crc ^ 0xFFFF);
}

std::string EncodeBase32(ByteView src) { return encodeBase32(src, true); }
std::string EncodeBase32NoPad(ByteView src) { return encodeBase32(src, false); }
Result<Bytes> DecodeBase32(std::string_view s) { return decodeBase32(stripNewlines(s), true); }
Result<Bytes> DecodeBase32NoPad(std::string_view s) { return decodeBase32(stripNewlines(s), false); }

std::string EncodeAddress(const Address& addr) {
  Bytes buf;
  std::string s = withCrc(addr, addrCheckSumSeed, buf);
  // 24 bytes and the CRC make 26, encoded as 42 characters and six '='; the cut removes just the
  // padding.
  s.resize(AddrStringSize);
  return s;
}

Error DecodeAddress(std::string_view addressString, Address& out) {
  out = Address{};
  if (addressString.size() != AddrStringSize) {
    return Error::Text(Sprintf("the length of the address string should be %d", AddrStringSize));
  }
  std::string padded(addressString);
  padded.append(addrStringPadLen, '=');
  auto dec = DecodeBase32(padded);
  if (!dec.ok()) return dec.error();
  const Bytes& b = *dec;
  // The length was checked with line breaks still in the text, and the base32 decoder removes
  // them. Eight of them leave 34 characters, which decode to 21 bytes and stop here, before the
  // CRC bytes are read.
  if (b.size() < AddressSize + checkSumSize) return Error::Text("wrong address size");
  const uint16_t crc = Crc16(ByteView(b.data(), AddressSize), addrCheckSumSeed);
  if (b[AddressSize] != static_cast<uint8_t>(crc) || b[AddressSize + 1] != static_cast<uint8_t>(crc >> 8)) {
    return Error::Text("checksum error");
  }
  std::memcpy(out.data(), b.data(), AddressSize);
  return {};
}

// This form has no CRC, so length and alphabet are all that is checked. 20 bytes fill four groups
// exactly, which is why no padding is put back.
Error DecodeKeyAddress(std::string_view addressString, KeyAddress& out) {
  out = KeyAddress{};
  if (addressString.size() != KeyAddrStringSize) {
    return Error::Text(Sprintf("the length of the address string should be %d", KeyAddrStringSize));
  }
  auto dec = DecodeBase32NoPad(addressString);
  if (!dec.ok()) return dec.error();
  if (dec->size() < KeyAddressSize) return Error::Text("wrong address size");
  std::memcpy(out.data(), dec->data(), KeyAddressSize);
  return {};
}

std::string EncodeBytesWithSeed(ByteView bytes, uint16_t seed) {
  Bytes buf;
  return withCrc(bytes, seed, buf);
}

Result<Bytes> DecodeBytesWithSeed(std::string_view encoded, uint16_t seed) {
  if (encoded.empty()) return Error::Text("invalid encoded input");
  auto dec = DecodeBase32(encoded);
  if (!dec.ok()) return dec.error();
  Bytes b = std::move(*dec);
  // Without this check the subtraction below would wrap for fewer than two bytes. Exactly two
  // bytes are valid: an empty payload has CRC 0 and is written "AAAA====".
  if (b.size() < checkSumSize) return Error::Text("invalid encoded input");
  const size_t n = b.size() - checkSumSize;
  const uint16_t crc = Crc16(ByteView(b.data(), n), seed);
  if (b[n] != static_cast<uint8_t>(crc) || b[n + 1] != static_cast<uint8_t>(crc >> 8)) {
    return Error::Text("checksum error");
  }
  b.resize(n);
  return b;
}

std::string EncodeBytesToCrcBase32(ByteView bytes) {
  std::string s = EncodeBytesWithSeed(bytes, addrCheckSumSeed);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<Bytes> DecodeCrcBase32ToBytes(std::string_view encoded) {
  std::string padded(encoded);
  // Restores what EncodeBytesToCrcBase32 strips: 42 characters leave 2 over a multiple of 8, so
  // six '=' are added, and a full last group gets none.
  if (padded.size() % 8 != 0) padded.append(8 - padded.size() % 8, '=');
  return DecodeBytesWithSeed(padded, addrCheckSumSeed);
}

std::string EncodeBase64(ByteView src) {
  std::string out;
  out.reserve((src.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= src.size(); i += 3) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  const size_t rest = src.size() - i;
  // No '=' is written: one left-over byte takes 2 characters and two take 3. Byte 97 splits into
  // 24 and 16, giving "YQ".
  if (rest == 1) {
    const uint32_t v = uint32_t{src[i]} << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
  } else if (rest == 2) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
  }
  return out;
}

// Takes unpadded text only, as '=' is not in the alphabet. Line breaks are skipped without
// disturbing the group of four being collected.
Result<Bytes> DecodeBase64Raw(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 3 / 4 + 3);
  uint32_t acc = 0;
  int have = 0;
  size_t lastPos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') continue;
    const uint8_t v = kB64Map[static_cast<uint8_t>(c)];
    if (v == 0xFF) return corrupt("base64", i);
    acc = acc << 6 | v;
    lastPos = i;
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A single left-over character carries 6 bits, too few for a byte. lastPos points at that
  // character even when line breaks follow it.
  if (have == 1) return corrupt("base64", lastPos);
  // Two characters hold 12 bits, of which the low 4 are filler: "YQ" collects 1552, and 1552 >> 4
  // is 97. Three hold 18 bits with 2 of filler.
  if (have == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

// Quotes are dropped wherever they stand, not just at the ends, so callers can pass a raw JSON
// token or bare text.
std::string StripQuotes(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s)
    if (c != '"') t.push_back(c);
  return t;
}

Result<Bytes> BytesFromBase64(std::string_view basestr) {
  auto r = DecodeBase64Raw(StripQuotes(basestr));
  // Any client or peer can send a text that does not decode, as often as it
  // likes: a line of a kind at most every 10 s, the others counted.
  static util::clog::CountedLines failures(util::clog::CL_Main, util::clog::L_MINOR_ERROR);
  // Logging does not alter the outcome: the failed result is still returned, whether or not this
  // line is printed.
  if (!r.ok() && failures.Note("BytesFromBase64: decoding failed: " + util::clog::ErrorKind(r.error().text())))
    util::clog::PrintfOutside(util::clog::CL_Main, util::clog::L_MINOR_ERROR, "BytesFromBase64: decoding failed: %s\n",
                              util::clog::OutsideText(r.error().text()));
  return r;
}

// BinData text forms.
std::string BinData::EncodeToString() const { return EncodeBase64(*this); }

Error BinData::DecodeFromString(std::string_view s) {
  auto r = BytesFromBase64(s);
  if (!r.ok()) {
    // A failed decode empties the value, so no earlier content is left behind.
    clear();
    return r.error();
  }
  Bytes::operator=(std::move(*r));
  return {};
}

std::string BinData::MarshalJSON() const { return "\"" + EncodeToString() + "\""; }

// The raw token can go straight on, because BytesFromBase64 removes its quotes.
Error BinData::UnmarshalJSON(std::string_view data) { return DecodeFromString(data); }

}  // namespace qc::types::core
