/*
 * Writes and reads the transaction header, turns heights into digests and orders the key records.
 * JumpDist alone tells the reader whether a link follows, so write checks that the two agree.
 * Comparisons go field by field and stop at the first difference.
 */
#include "types/tx/txbase.h"

namespace qc::types::inline tx {

Error TxBase::write(Writer& w, bool readable) const {
  // Checked before any output, so a refused header leaves the writer untouched.
  if ((JumpDist != 0) != (JumpLink != nullptr))
    return Error::Text(util::strfmt::Sprintf("jump link does not match jump distance %d", JumpDist));
  if (readable) {
    if (Error err = BinaryWrites(w, Type, Height, PrevLink, JumpDist, Round, TimeStamp)) return err;
  } else {
    if (Error err = BinaryWrites(w, Type, Height, PrevLink, JumpDist)) return err;
  }
  if (JumpLink) return BinaryWrites(w, *JumpLink);
  return {};
}

Error TxBase::read(ByteReader& r) {
  // Dropped first, so even a failed read leaves no stale hash.
  ClearHashCache();
  if (Error err = BinaryReads(r, Type, Height, PrevLink, JumpDist, Round, TimeStamp)) return err;
  JumpLink.reset();
  if (JumpDist != 0) {
    JumpLink = std::make_shared<Digest>();
    return BinaryReads(r, *JumpLink);
  }
  return {};
}

Digest GetDigest(TxHeight h) {
  Digest d{};
  // Unsigned, so negative heights shift cleanly: -1 gives four 0xFF bytes.
  const auto u = static_cast<uint32_t>(h);
  d[0] = static_cast<uint8_t>(u >> 24);
  d[1] = static_cast<uint8_t>(u >> 16);
  d[2] = static_cast<uint8_t>(u >> 8);
  d[3] = static_cast<uint8_t>(u);
  return d;
}

Digest GetDigest(BlockHeight h) { return GetDigest(static_cast<TxHeight>(h)); }

int Compare(const RefTxInfo& a, const RefTxInfo& b) {
  if (int c = a.RefAddr.Compare(b.RefAddr)) return c;
  if (a.RefIndex != b.RefIndex) return a.RefIndex < b.RefIndex ? -1 : 1;
  return a.RefLink.Compare(b.RefLink);
}

int Compare(const TxKey& key, const TxKey& a) {
  if (int c = key.Owner.Compare(a.Owner)) return c;
  // Widened to 64 bits, since 2147483647 - (-1) would overflow 32.
  const int64_t d = static_cast<int64_t>(key.Height) - static_cast<int64_t>(a.Height);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

bool TxKeyHeightHashLess(const TxKeyHeightHash& a, const TxKeyHeightHash& b) {
  if (a.Height != b.Height) return a.Height < b.Height;
  return a.Hash.Compare(b.Hash) < 0;
}

}  // namespace qc::types::tx
