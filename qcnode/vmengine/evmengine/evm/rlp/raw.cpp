/*
 * Reads one RLP header at the front of a view and cuts the input around it. readKind yields the
 * kind, header length and content length and checks canonical form and bounds, so its callers take
 * subspans without checks of their own. A failed split hands back the whole input as rest.
 */
#include "vmengine/evmengine/evm/rlp/raw.h"

namespace qc::vmengine::evmengine::evm::rlp {

namespace {

Error readSize(ByteView b, uint8_t slen, uint64_t& s) {
  if (b.size() < slen) return ErrUnexpectedEOF;
  s = 0;
  for (uint8_t i = 0; i < slen; ++i) s = (s << 8) | b[i];
  if (s < 56 || b[0] == 0) return ErrCanonSize;
  return Error();
}

Error readKind(ByteView buf, Kind& k, uint64_t& tagsize, uint64_t& contentsize) {
  if (buf.empty()) return ErrUnexpectedEOF;
  uint8_t b = buf[0];
  if (b < 0x80) {
    k = Kind::Byte;
    tagsize = 0;
    contentsize = 1;
  } else if (b < 0xB8) {
    k = Kind::String;
    tagsize = 1;
    contentsize = b - 0x80;
    // A byte below 0x80 must stand for itself: 81 05 fails, 81 80 passes.
    if (contentsize == 1 && buf.size() > 1 && buf[1] < 0x80) return ErrCanonSize;
  } else if (b < 0xC0) {
    k = Kind::String;
    tagsize = 1 + uint64_t(b - 0xB7);
    if (Error e = readSize(buf.subspan(1), b - 0xB7, contentsize)) return e;
  } else if (b < 0xF8) {
    k = Kind::List;
    tagsize = 1;
    contentsize = b - 0xC0;
  } else {
    k = Kind::List;
    tagsize = 1 + uint64_t(b - 0xF7);
    if (Error e = readSize(buf.subspan(1), b - 0xF7, contentsize)) return e;
  }
  // tagsize is at most buf.size() here, so the subtraction can't wrap, while tagsize + contentsize
  // could with an eight-byte size.
  if (contentsize > buf.size() - tagsize) return ErrValueTooLarge;
  return Error();
}

}  // namespace

SplitResult Split(ByteView b) {
  Kind k = Kind::Byte;
  uint64_t ts = 0, cs = 0;
  if (Error e = readKind(b, k, ts, cs)) return {Kind::Byte, {}, b, e};
  return {k, b.subspan(ts, cs), b.subspan(ts + cs), Error()};
}

SplitResult SplitString(ByteView b) {
  SplitResult r = Split(b);
  if (r.err) return {Kind::Byte, {}, b, r.err};
  if (r.kind == Kind::List) return {Kind::List, {}, b, ErrExpectedString};
  return r;
}

SplitResult SplitList(ByteView b) {
  SplitResult r = Split(b);
  if (r.err) return {Kind::Byte, {}, b, r.err};
  if (r.kind != Kind::List) return {r.kind, {}, b, ErrExpectedList};
  return r;
}

Result<int> CountValues(ByteView b) {
  int i = 0;
  while (!b.empty()) {
    Kind k;
    uint64_t ts = 0, cs = 0;
    if (Error e = readKind(b, k, ts, cs)) return e;
    // Steps over a whole value, at least one byte, without entering lists: C1 05 06 counts as 2.
    b = b.subspan(ts + cs);
    ++i;
  }
  return i;
}

}  // namespace qc::vmengine::evmengine::evm::rlp
