// One-out-of-n ring signatures of the Schnorr kind: a chain of challenges
// around the ring of public keys with one response (salt) per member. The
// signer proves it holds the secret key of one member without showing which.
//
// Generic over a scalar type S (Bytes, ByteLen, SetBytes reducing mod the
// order, Dup, Equal, Sub, Mul) and a point type P (ScalarBaseMult and
// ScalarMult, which may fail, Set, Add, Bytes); secp256k1types.h gives the
// pair the node uses. Wire form of a Signature: Sign (ByteLen bytes), the
// salt count (4 bytes big-endian), the salts. No shared state; the reader
// may be null (then the process secure reader).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "crypto/hashes.h"
#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::ringsign {

using ByteView = std::span<const uint8_t>;
using ByteVec = std::vector<uint8_t>;

// The hash behind the challenges; SHA-512 when no option is given.
struct HashOption {
  ByteVec (*hash)(std::span<const ByteView> parts);
};

inline ByteVec sha512Parts(std::span<const ByteView> parts) {
  Sha512Hasher h;
  for (auto p : parts) h.Write(p);
  Bytes64 d = h.Sum();
  return ByteVec(d.begin(), d.end());
}

template <class S>
struct Signature {
  S Sign;
  std::vector<S> Salt;

  ByteVec Bytes() const {
    ByteVec out = Sign.Bytes();
    uint32_t n = static_cast<uint32_t>(Salt.size());
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(n >> sh));
    for (const auto& s : Salt) {
      ByteVec b = s.Bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

  Error SetBytes(ByteView data) {
    const size_t L = S::ByteLen();
    if (data.size() < L) return Error::Text("invalid data length");
    S sign;
    sign.SetBytes(data.subspan(0, L));
    data = data.subspan(L);
    if (data.size() < 4) return Error::Text("invalid data length for salt count");
    uint64_t count = (uint64_t(data[0]) << 24) | (uint64_t(data[1]) << 16) | (uint64_t(data[2]) << 8) | data[3];
    data = data.subspan(4);
    // Room is reserved only for what the remaining bytes can hold.
    if (count > data.size() / L) return Error::Text("invalid data length for salt element");
    std::vector<S> salt;
    salt.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      S s;
      s.SetBytes(data.subspan(static_cast<size_t>(i) * L, L));
      salt.push_back(std::move(s));
    }
    Sign = std::move(sign);
    Salt = std::move(salt);
    return Error();
  }
};

template <class S>
class hashScalar {
 public:
  hashScalar(const HashOption* opt, std::initializer_list<ByteView> initial)
      : hfunc_(opt && opt->hash ? opt->hash : &sha512Parts),
        prefix_(hfunc_(std::span<const ByteView>(initial.begin(), initial.size()))) {}

  // v = SetBytes(H(prefix ‖ parts...)).
  Error hash(S& v, std::initializer_list<ByteView> parts) const {
    std::vector<ByteView> all;
    all.reserve(parts.size() + 1);
    all.push_back(prefix_);
    all.insert(all.end(), parts.begin(), parts.end());
    ByteVec d = hfunc_(all);
    v.SetBytes(d);
    return Error();
  }

 private:
  ByteVec (*hfunc_)(std::span<const ByteView>);
  ByteVec prefix_;
};

template <class S>
Error RandomizeScalar(S& v, rand::IReader* reader) {
  ByteVec b(S::ByteLen());
  Error err = rand::ReadFull(reader ? *reader : rand::Reader(), b);
  if (!err) v.SetBytes(b);
  std::fill(b.begin(), b.end(), 0);
  return err;
}

template <class S>
Result<S> NewRandomScalar(rand::IReader* reader) {
  S v;
  if (Error err = RandomizeScalar(v, reader)) return err;
  return v;
}

namespace detail {
// e = Hc(s·G + c·P, P)
template <class S, class P>
Error chainStep(const hashScalar<S>& hs, const S& s, const S& c, const P& pk, S& e) {
  P R;
  if (Error err = R.ScalarBaseMult(s)) return err;
  P T;
  T.Set(pk);
  if (Error err = T.ScalarMult(T, c)) return err;
  R.Add(R, T);
  ByteVec rb = R.Bytes(), pb = pk.Bytes();
  return hs.hash(e, {rb, pb});
}
}  // namespace detail

template <class S, class P>
Result<Signature<S>> SignAt(const std::vector<P>& pks, const S& x, size_t keyIdx, rand::IReader* reader, ByteView m,
                            const HashOption* opt = nullptr) {
  const size_t n = pks.size();
  if (n == 0) return Error::Text("empty ring @SignAt()");
  if (keyIdx >= n) return Error::Text("key index out of ring @SignAt()");
  hashScalar<S> hs(opt, {m});
  std::vector<S> e(n), r(n);
  auto alpha = NewRandomScalar<S>(reader);
  if (!alpha.ok()) return alpha.error();
  P A;
  if (Error err = A.ScalarBaseMult(*alpha)) return err;
  size_t j = (keyIdx + 1) % n;
  {
    ByteVec ab = A.Bytes(), pb = pks[keyIdx].Bytes();
    if (Error err = hs.hash(e[j], {ab, pb})) return err;
  }
  while (j != keyIdx) {
    auto rj = NewRandomScalar<S>(reader);
    if (!rj.ok()) return rj.error();
    r[j] = std::move(*rj);
    size_t next = (j + 1) % n;
    if (Error err = detail::chainStep(hs, r[j], e[j], pks[j], e[next])) return err;
    j = next;
  }
  S xe = x.Dup();
  xe.Mul(xe, e[keyIdx]);
  r[keyIdx].Sub(*alpha, xe);
  Signature<S> sig;
  sig.Sign = e[0];
  sig.Salt = std::move(r);
  return sig;
}

// False with no error for a mismatch; false with the error of a failed point
// operation. A signature with fewer salts than the ring has members never
// verifies; salts beyond the ring are not read.
template <class S, class P>
Result<bool> Verify(const Signature<S>& sig, const std::vector<P>& pks, ByteView m, const HashOption* opt = nullptr) {
  if (sig.Salt.size() < pks.size()) return false;
  if (pks.empty()) return false;
  hashScalar<S> hs(opt, {m});
  S c = sig.Sign.Dup();
  for (size_t i = 0; i < pks.size(); ++i) {
    S next;
    if (Error err = detail::chainStep(hs, sig.Salt[i], c, pks[i], next)) return err;
    c = std::move(next);
  }
  return c.Equal(sig.Sign);
}

}  // namespace qc::crypto::ringsign
