// The alt_bn128 precompiles' input handling as the contracts do it
// (right zero-padding, decoding, the pairing's record size), used by the
// vector tests, the benchmark and the fuzz target.
#pragma once

#include "crypto/cryptotest/cryptotest.h"
#include "vmengine/evmengine/evm/crypto/bn256/bn256.h"

namespace qc::vmengine::evmengine::evm::crypto::bn256::testing {

using Out = qc::Result<qc::crypto::cryptotest::Bytes>;
using In = std::span<const uint8_t>;

// Only ever extends: a short input gains zero bytes on the right, a longer one keeps its tail,
// which ecAdd and ecMul then ignore. An input of 70 bytes to ecAdd keeps 6 bytes of the second
// point and gets 58 zeros.
inline qc::crypto::cryptotest::Bytes padded(In in, size_t len) {
  qc::crypto::cryptotest::Bytes b(in.begin(), in.end());
  if (b.size() < len) b.resize(len);
  return b;
}

inline Out ecAdd(In input) {
  auto in = padded(input, 128);
  G1 a, b, r;
  if (auto rest = a.Unmarshal(std::span<const uint8_t>(in).first(64)); !rest.ok()) return rest.error();
  if (auto rest = b.Unmarshal(std::span<const uint8_t>(in).subspan(64, 64)); !rest.ok()) return rest.error();
  r.Add(a, b);
  return r.Marshal();
}

inline Out ecMul(In input) {
  auto in = padded(input, 96);
  G1 a, r;
  if (auto rest = a.Unmarshal(std::span<const uint8_t>(in).first(64)); !rest.ok()) return rest.error();
  BigInt k;
  // Reads bytes 64..95 as one big-endian number. It is not reduced here, so ScalarMult can get
  // values above the group order.
  mpz_import(k.get_mpz_t(), 32, 1, 1, 1, 0, in.data() + 64);
  r.ScalarMult(a, k);
  return r.Marshal();
}

inline Out ecPairing(In in) {
  // No padding here: 193 bytes is an error. Empty input passes, adds no pairs and returns 1 in the
  // last byte, as PairingCheck is true for an empty product.
  if (in.size() % 192 != 0) return qc::Error::Text("bad elliptic curve pairing size");
  std::vector<G1> cs;
  std::vector<G2> ts;
  for (size_t off = 0; off < in.size(); off += 192) {
    G1 c;
    if (auto rest = c.Unmarshal(in.subspan(off, 64)); !rest.ok()) return rest.error();
    G2 t;
    if (auto rest = t.Unmarshal(in.subspan(off + 64, 128)); !rest.ok()) return rest.error();
    cs.push_back(std::move(c));
    ts.push_back(std::move(t));
  }
  qc::crypto::cryptotest::Bytes out(32);
  if (PairingCheck(cs, ts)) out[31] = 1;
  return out;
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bn256::testing
