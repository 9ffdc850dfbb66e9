/*
 * Converts sync identifiers between raw bytes and text. Parsing strips quotes or prefix, decodes
 * cb58, checks the length and then copies the bytes into the identifier; node identifiers pass
 * through the ShortID functions on the way. Failures come back as an Error or Result, and some of
 * them also clear the target.
 */
#include "vmengine/evmengine/evm/sync/ids/ids.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/sync/utils/cb58/cb58.h"
#include "vmengine/evmengine/evm/sync/utils/hashing/hashing.h"

namespace qc::vmengine::evmengine::evm::sync::ids {

using util::strfmt::Sprintf;

const Error errMissingQuotes = Error::Text("first and last characters should be quotes");

namespace {
// An encoding failure becomes an empty string, since String() has no way to report an error.
std::string cb58Text(std::span<const uint8_t> b) {
  auto s = utils::cb58::Encode(b);
  return s.ok() ? s.value() : std::string();
}
// The size test protects front() and back() on empty input and stops a lone quote from counting as
// both ends.
bool quoted(std::string_view b) { return b.size() >= 2 && b.front() == '"' && b.back() == '"'; }
}  // namespace

std::string ID::String() const { return cb58Text(*this); }

std::string ID::Hex() const { return Sprintf("%x", std::span<const uint8_t>(data(), size())); }

Error ID::UnmarshalJSON(std::string_view b) {
  if (b == "null") return {};
  if (!quoted(b)) return errMissingQuotes;
  auto dec = utils::cb58::Decode(b.substr(1, b.size() - 2));
  if (!dec.ok()) return Error::Text("couldn't decode ID to bytes: " + dec.error().text());
  auto h = utils::hashing::ToHash256(dec.value());
  if (!h.ok()) {
    // A wrong length zeroes the id, whereas the earlier failures leave its old value.
    fill(0);
    return h.error();
  }
  static_cast<std::array<uint8_t, 32>&>(*this) = h.value();
  return {};
}

ID ID::Prefix(std::span<const uint64_t> prefixes) const {
  std::vector<uint8_t> buf;
  buf.reserve(prefixes.size() * 8 + size());
  for (uint64_t p : prefixes) {
    // Most significant byte first: prefix 1 becomes seven zero bytes and then 01. Two prefixes
    // make a 16 + 32 = 48 byte buffer.
    for (int i = 7; i >= 0; --i) buf.push_back(static_cast<uint8_t>(p >> (8 * i)));
  }
  buf.insert(buf.end(), begin(), end());
  ID out;
  static_cast<std::array<uint8_t, 32>&>(out) = utils::hashing::ComputeHash256Array(buf);
  return out;
}

std::string ShortID::String() const { return cb58Text(*this); }

std::string NodeID::String() const { return std::string(NodeIDPrefix) + cb58Text(*this); }

Error NodeID::UnmarshalJSON(std::string_view b) {
  if (b == "null") return {};
  // Nine is the 7-character prefix plus two quotes, so at least one character must follow the
  // prefix. This runs before the quote check, so short unquoted text gets the length error.
  if (b.size() <= 9) return Error::Text(Sprintf("expected NodeID length to be > %d", 9));
  if (!quoted(b)) return errMissingQuotes;
  auto id = NodeIDFromString(b.substr(1, b.size() - 2));
  if (!id.ok()) {
    // Unlike ID, a cb58 decoding failure also clears the value here, as does a missing prefix.
    fill(0);
    return id.error();
  }
  *this = id.value();
  return {};
}

Result<ID> ToID(std::span<const uint8_t> b) {
  auto h = utils::hashing::ToHash256(b);
  if (!h.ok()) return h.error();
  ID id;
  static_cast<std::array<uint8_t, 32>&>(id) = h.value();
  return id;
}

Result<ShortID> ToShortID(std::span<const uint8_t> b) {
  auto h = utils::hashing::ToHash160(b);
  if (!h.ok()) return h.error();
  ShortID id;
  static_cast<std::array<uint8_t, 20>&>(id) = h.value();
  return id;
}

Result<ShortID> ShortFromString(std::string_view s) {
  auto dec = utils::cb58::Decode(s);
  if (!dec.ok()) return dec.error();
  return ToShortID(dec.value());
}

Result<ShortID> ShortFromPrefixedString(std::string_view s, std::string_view prefix) {
  // substr clamps to the text's length, so text shorter than the prefix just compares unequal.
  if (s.substr(0, prefix.size()) != prefix) {
    return Error::Text(Sprintf("ID: %s is missing the prefix: %s", std::string(s), std::string(prefix)));
  }
  return ShortFromString(s.substr(prefix.size()));
}

Result<NodeID> NodeIDFromString(std::string_view s) {
  auto sid = ShortFromPrefixedString(s, NodeIDPrefix);
  if (!sid.ok()) return sid.error();
  NodeID n;
  static_cast<std::array<uint8_t, 20>&>(n) = sid.value();
  return n;
}

}  // namespace qc::vmengine::evmengine::evm::sync::ids
