// The BLS12-381 precompiles' input handling as the contracts do it (length
// checks, point decoding, subgroup checks for the pairing only), used by the
// vector tests and the fuzz targets.
#pragma once

#include <functional>
#include <string>

#include "crypto/cryptotest/cryptotest.h"
#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381::testing {

using Out = qc::Result<qc::crypto::cryptotest::Bytes>;
using In = std::span<const uint8_t>;

// Reads big-endian bytes without reducing modulo the group order. A 32-byte field gives up to 256
// bits, which the windows of MultiExp cover.
inline BigInt scalarOf(In b) {
  BigInt v;
  mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return v;
}

inline qc::Error lengthError() { return qc::Error::Text("invalid input length"); }

inline Out g1Add(In in) {
  if (in.size() != 256) return lengthError();
  G1 g = NewG1();
  auto a = g.DecodePoint(in.first(128));
  if (!a.ok()) return a.error();
  auto b = g.DecodePoint(in.subspan(128, 128));
  if (!b.ok()) return b.error();
  PointG1 r = g.New();
  g.Add(r, *a, *b);
  return g.EncodePoint(r);
}

inline Out g2Add(In in) {
  if (in.size() != 512) return lengthError();
  G2 g = NewG2();
  auto a = g.DecodePoint(in.first(256));
  if (!a.ok()) return a.error();
  auto b = g.DecodePoint(in.subspan(256, 256));
  if (!b.ok()) return b.error();
  PointG2 r = g.New();
  g.Add(r, *a, *b);
  return g.EncodePoint(r);
}

template <class Group, size_t PointLen>
Out msm(In in, bool single) {
  constexpr size_t rec = PointLen + 32;
  // A record is a point followed by a 32-byte scalar, so with PointLen = 128 it takes 160 bytes.
  // Empty input is an error, and the single form accepts exactly one record.
  if (in.empty() || in.size() % rec != 0 || (single && in.size() != rec)) return lengthError();
  Group g;
  using Pt = decltype(g.New());
  std::vector<Pt> points;
  std::vector<BigInt> scalars;
  for (size_t off = 0; off < in.size(); off += rec) {
    auto p = g.DecodePoint(in.subspan(off, PointLen));
    if (!p.ok()) return p.error();
    points.push_back(*p);
    scalars.push_back(scalarOf(in.subspan(off + PointLen, 32)));
  }
  Pt r = g.New();
  // One record goes through plain double-and-add, so this form exercises MulScalar and the other
  // one MultiExp.
  if (single) {
    g.MulScalar(r, points[0], scalars[0]);
  } else if (auto err = g.MultiExp(r, points, scalars)) {
    return err;
  }
  return g.EncodePoint(r);
}

inline Out pairingCheck(In in) {
  if (in.empty() || in.size() % 384 != 0) return lengthError();
  Engine e;
  std::vector<PointG1> g1s;
  std::vector<PointG2> g2s;
  // Each pair takes 128 + 256 = 384 bytes.
  g1s.reserve(in.size() / 384);
  g2s.reserve(in.size() / 384);
  for (size_t off = 0; off < in.size(); off += 384) {
    auto p1 = e.g1().DecodePoint(in.subspan(off, 128));
    if (!p1.ok()) return p1.error();
    auto p2 = e.g2().DecodePoint(in.subspan(off + 128, 256));
    if (!p2.ok()) return p2.error();
    // Both points are decoded before either subgroup check, so a malformed G2 point is reported
    // ahead of a G1 point outside the subgroup.
    if (!e.g1().InCorrectSubgroup(*p1)) return qc::Error::Text("g1 point is not on correct subgroup");
    if (!e.g2().InCorrectSubgroup(*p2)) return qc::Error::Text("g2 point is not on correct subgroup");
    g1s.push_back(*p1);
    g2s.push_back(*p2);
  }
  // Pairs are added after both vectors are complete, because the engine holds pointers to their
  // elements and a reallocation would leave them dangling.
  for (size_t i = 0; i < g1s.size(); ++i) e.AddPair(g1s[i], g2s[i]);
  qc::crypto::cryptotest::Bytes out(32);
  // The answer is a 32-byte big-endian word, 1 or 0; a failed check is a normal result, not an
  // error.
  if (e.Check()) out[31] = 1;
  return out;
}

inline Out mapG1(In in) {
  if (in.size() != 64) return lengthError();
  // Checks the padding; the comparison with the modulus happens in MapToCurve.
  auto fe48 = decodeFieldElement(in);
  if (!fe48.ok()) return fe48.error();
  G1 g = NewG1();
  auto p = g.MapToCurve(*fe48);
  if (!p.ok()) return p.error();
  return g.EncodePoint(*p);
}

inline Out mapG2(In in) {
  if (in.size() != 128) return lengthError();
  auto c0 = decodeFieldElement(in.first(64));
  if (!c0.ok()) return c0.error();
  auto c1 = decodeFieldElement(in.subspan(64, 64));
  if (!c1.ok()) return c1.error();
  uint8_t raw[96];
  // The input has c0 first but MapToCurve reads c1 first, so the halves are swapped.
  std::copy(c1->begin(), c1->end(), raw);
  std::copy(c0->begin(), c0->end(), raw + 48);
  G2 g = NewG2();
  auto p = g.MapToCurve(raw);
  if (!p.ok()) return p.error();
  return g.EncodePoint(*p);
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381::testing
