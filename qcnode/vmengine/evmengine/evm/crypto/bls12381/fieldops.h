// Internal: the operations of Fp and of Fp2 under one interface, so that the
// map to curve and the group formulas are written once for G1 and G2.
#pragma once

#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

// Holds no state, so it can be created wherever it is needed. Generic code names the element type
// through E and must call the same member names on this type and on Fp2Ops.
struct FpOps {
  using E = fe;
  // The namespace qualifier is required: inside the struct a plain add would find this member and
  // hide the free function.
  void add(E& c, const E& a, const E& b) const { bls12381::add(c, a, b); }
  void sub(E& c, const E& a, const E& b) const { bls12381::sub(c, a, b); }
  void double_(E& c, const E& a) const { bls12381::double_(c, a); }
  void mul(E& c, const E& a, const E& b) const { bls12381::mul(c, a, b); }
  void square(E& c, const E& a) const { bls12381::square(c, a); }
  void neg(E& c, const E& a) const { bls12381::neg(c, a); }
  void inverse(E& c, const E& a) const { bls12381::inverse(c, a); }
  bool sqrt(E& c, const E& a) const { return bls12381::sqrt(c, a); }
  bool isQuadraticNonResidue(const E& a) const { return bls12381::isQuadraticNonResidue(a); }
  E one() const { E e; e.one(); return e; }
};

struct Fp2Ops {
  using E = fe2;
  // Borrowed, not owned. It must point to a live fp2 for as long as arithmetic is called through
  // this object; one() alone works without it.
  const fp2* f;
  void add(E& c, const E& a, const E& b) const { f->add(c, a, b); }
  void sub(E& c, const E& a, const E& b) const { f->sub(c, a, b); }
  void double_(E& c, const E& a) const { f->double_(c, a); }
  void mul(E& c, const E& a, const E& b) const { f->mul(c, a, b); }
  void square(E& c, const E& a) const { f->square(c, a); }
  void neg(E& c, const E& a) const { f->neg(c, a); }
  void inverse(E& c, const E& a) const { f->inverse(c, a); }
  bool sqrt(E& c, const E& a) const { return f->sqrt(c, a); }
  bool isQuadraticNonResidue(const E& a) const { return f->isQuadraticNonResidue(a); }
  E one() const { E e; e.one(); return e; }
};

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
