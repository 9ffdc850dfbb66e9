// Hash values: Digest, the 32-byte BLAKE2b-256 hash (unkeyed) behind every
// record, link, proof and identifier, and ShortDigest, its first 8 bytes.
//
// Both are plain byte arrays with value semantics, written raw by the codec.
// The all-zero value (BlankDigest, BlankShortDigest) means "absent" wherever
// a record holds a digest by value. Text form: unpadded standard base64.
// A DigestBuilder belongs to one caller at a time; everything else is pure.
#pragma once

#include <blake2.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::types::inline core {

inline constexpr size_t DigestSize = 32;
inline constexpr size_t ShortDigestSize = 8;

struct ShortDigest;

namespace detail {
template <class D>
struct DigestOps {
  bool operator==(const DigestOps&) const = default;
  auto operator<=>(const DigestOps&) const = default;
  // -1, 0, 1 in unsigned byte-wise order from byte 0.
  int Compare(const D& o) const {
    const D& d = self();
    for (size_t i = 0; i < d.size(); ++i) {
      if (d[i] != o[i]) return d[i] < o[i] ? -1 : 1;
    }
    return 0;
  }
  // Every byte replaced by itself XOR b; returns *this.
  D& Xor(const D& b) {
    D& d = self();
    for (size_t i = 0; i < d.size(); ++i) d[i] ^= b[i];
    return d;
  }
  // XOR of two values that may be absent: both present gives d XOR b; a
  // missing d gives a copy of b; a missing b gives d.
  static std::optional<D> Xor(const std::optional<D>& d, const std::optional<D>& b) {
    if (!d) return b;
    if (!b) return d;
    D r = *d;
    r.Xor(*b);
    return r;
  }
  ByteView Byte() const { return ByteView(self().data(), self().size()); }
  D Dup() const { return self(); }
  static D SafeGet(const D* d) { return d ? *d : D{}; }
  bool IsBlank() const {
    for (uint8_t b : self())
      if (b) return false;
    return true;
  }

 private:
  const D& self() const { return static_cast<const D&>(*this); }
  D& self() { return static_cast<D&>(*this); }
};
}  // namespace detail

struct Digest : std::array<uint8_t, DigestSize>, detail::DigestOps<Digest> {
  using DigestOps<Digest>::Xor;
  bool operator==(const Digest&) const = default;
  auto operator<=>(const Digest&) const = default;

  std::string EncodeToString() const;
  // Fills the digest from its text; on error it is left unchanged.
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  ShortDigest GetShortDigest() const;
};

struct ShortDigest : std::array<uint8_t, ShortDigestSize>, detail::DigestOps<ShortDigest> {
  using DigestOps<ShortDigest>::Xor;
  bool operator==(const ShortDigest&) const = default;
  auto operator<=>(const ShortDigest&) const = default;

  std::string EncodeToString() const;
  Error DecodeFromString(std::string_view str);
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);
  // The JSON form of a value that may be absent ("nil digest" when it is).
  static Result<std::string> MarshalJSON(const ShortDigest* d);
};

inline constexpr Digest BlankDigest{};
inline constexpr ShortDigest BlankShortDigest{};

inline int CompareDigest(const Digest& a, const Digest& b) { return a.Compare(b); }

// BLAKE2b-256 of the bytes.
Digest GetDigest(ByteView data);
// One BLAKE2b-256 over the byte strings fed in order.
Digest GetSumDigest(std::span<const ByteView> datas);
Digest GetSumDigest(std::initializer_list<ByteView> datas);

// A running BLAKE2b-256 hash.
class DigestBuilder {
 public:
  DigestBuilder() { (void)Init(); }
  // Starts a fresh state; never fails.
  Error Init();
  void Write(ByteView data);
  // The hash of everything fed so far; the state goes on.
  Digest Sum() const;

 private:
  blake2b_state hb;
};

}  // namespace qc::types::core
