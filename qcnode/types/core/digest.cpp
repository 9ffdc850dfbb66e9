/*
 * Computes unkeyed BLAKE2b-256 hashes and converts hash values to and from base64 text and JSON.
 * Both digest types decode through one shared helper, which touches the target last. A hash over
 * several parts equals the hash of their concatenation, whether it comes from one call or from a
 * running state.
 */
#include "types/core/digest.h"

#include <cstdio>
#include <cstring>

#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::inline core {

namespace {

// Fewer bytes than the digest holds is an error. Extra bytes are reported on stderr and dropped:
// 33 decoded bytes fill a Digest with the first 32.
template <class D>
Error decodeInto(std::string_view str, D& d) {
  auto r = BytesFromBase64(str);
  if (!r.ok()) return r.error();
  if (r->size() < d.size()) return util::cerrors::New(util::cerrors::E_InvalidArgument);
  if (r->size() > d.size()) {
    std::fprintf(stderr, "%s\n",
                 util::strfmt::Sprintf("digest size %d (expected %d), data=%s", r->size(), d.size(), str).c_str());
  }
  std::memcpy(d.data(), r->data(), d.size());
  return {};
}

}  // namespace

std::string Digest::EncodeToString() const { return EncodeBase64(*this); }
Error Digest::DecodeFromString(std::string_view str) { return decodeInto(str, *this); }
// Base64 has no character that JSON must escape, so adding quotes is enough.
std::string Digest::MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
Error Digest::UnmarshalJSON(std::string_view data) { return DecodeFromString(StripQuotes(data)); }

ShortDigest Digest::GetShortDigest() const {
  ShortDigest s;
  std::memcpy(s.data(), data(), ShortDigestSize);
  return s;
}

std::string ShortDigest::EncodeToString() const { return EncodeBase64(*this); }
Error ShortDigest::DecodeFromString(std::string_view str) { return decodeInto(str, *this); }
std::string ShortDigest::MarshalJSON() const { return "\"" + EncodeToString() + "\""; }
Error ShortDigest::UnmarshalJSON(std::string_view data) { return DecodeFromString(StripQuotes(data)); }
Result<std::string> ShortDigest::MarshalJSON(const ShortDigest* d) {
  if (d == nullptr) return Error::Text("nil digest");
  return d->MarshalJSON();
}

Digest GetDigest(ByteView data) {
  Digest d;
  // The lengths follow the pointers in the same order: output, input, key. A null key of length 0
  // means unkeyed.
  blake2b(d.data(), data.data(), nullptr, DigestSize, data.size(), 0);
  return d;
}

Digest GetSumDigest(std::span<const ByteView> datas) {
  // Short inputs (two digests of a trie node or an account leaf, most
  // calls) are hashed in one call over a copy on the stack, which spares
  // the running state and its copy at the end; the hash is the same.
  std::array<uint8_t, 256> joined;
  size_t n = 0;
  for (ByteView v : datas) {
    // n never exceeds 256, so the subtraction cannot wrap. Sizes 255 and 1 just fit; 256 and 1 do
    // not. Nothing is hashed yet at this point, so the builder starts again from the first part.
    if (v.size() > joined.size() - n) {
      DigestBuilder b;
      for (ByteView w : datas) b.Write(w);
      return b.Sum();
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(joined.data() + n, v.data(), v.size());
    n += v.size();
  }
  return GetDigest(ByteView(joined.data(), n));
}

Digest GetSumDigest(std::initializer_list<ByteView> datas) {
  return GetSumDigest(std::span<const ByteView>(datas.begin(), datas.size()));
}

Error DigestBuilder::Init() {
  blake2b_init(&hb, DigestSize);
  return {};
}

void DigestBuilder::Write(ByteView data) {
  if (!data.empty()) blake2b_update(&hb, data.data(), data.size());
}

Digest DigestBuilder::Sum() const {
  // Finalising alters the state, so it is done on a copy and hb can take more data.
  blake2b_state copy = hb;
  Digest d;
  blake2b_final(&copy, d.data(), DigestSize);
  return d;
}

}  // namespace qc::types::core
