/*
 * Supplies the non-template hashing helpers that the chain templates share, and the wire coding of
 * a jump-link proof. Write and Read must stay mirror images: count byte, digests, then the Merkle
 * proof.
 */
#include "types/HSMT/hsmt.h"

namespace qc::types::HSMT {
namespace detail {

std::optional<int64_t> Pow10(int exp) {
  if (exp < 0 || exp > 9) return std::nullopt;
  int64_t v = 1;
  for (int i = 0; i < exp; ++i) v *= 10;
  return v;
}

Digest Hash2(const Digest& a, const Digest& b) { return types::GetSumDigest({types::ByteView(a), types::ByteView(b)}); }

Digest IndexDigest(uint32_t index) {
  Digest d{};
  d[0] = static_cast<uint8_t>(index >> 24);
  d[1] = static_cast<uint8_t>(index >> 16);
  d[2] = static_cast<uint8_t>(index >> 8);
  d[3] = static_cast<uint8_t>(index);
  return d;
}

}  // namespace detail

Error JumpLinkProof::Write(types::Writer& w) const {
  const uint8_t n = static_cast<uint8_t>(HeightProof.size());
  if (Error e = types::BinaryWrites(w, n)) return e;
  // Bounded by n, not by the list size, so the count byte and the digests written agree.
  for (std::size_t i = 0; i < n; ++i)
    if (Error e = types::BinaryWrites(w, HeightProof[i])) return e;
  return LinkProof.Write(w);
}

Error JumpLinkProof::Read(types::ByteReader& r) {
  uint8_t n = 0;
  if (Error e = types::BinaryReads(r, n)) return e;
  // Must come before the vector is sized, so that a count byte alone cannot cause the allocation.
  if (Error e = types::CheckListCount(r, n, types::DigestSize)) return e;
  std::vector<Digest> hp(n);
  for (auto& d : hp)
    if (Error e = types::BinaryReads(r, d)) return e;
  // Both parts are read into locals and moved in last; a failed read leaves the old proof
  // untouched.
  MerkleProof lp;
  if (Error e = lp.Read(r)) return e;
  HeightProof = std::move(hp);
  LinkProof = std::move(lp);
  return Error();
}

}  // namespace qc::types::HSMT
