/*
 * Offers P-256 operations on plain byte strings and leaves the arithmetic to OpenSSL. Scalars go
 * through scalarOf and peer points through readPoint before they are multiplied, and results leave
 * through coordinates as fixed 32-byte values. GenerateKey builds on PublicKeyOf, and
 * SharedPointXY on SharedPoint. The curve object is the only state the calls share; contexts and
 * numbers belong to a single call.
 */
#include "crypto/p256/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "crypto/bigint.h"
#include "crypto/rand/rand.h"

namespace qc::crypto::p256 {

namespace {

// Uses the clearing form of free because a BnPtr can hold a secret scalar; the smart pointer then
// wipes it on each return path.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

// The curve, made once and only read afterwards.
const EC_GROUP* group() {
  // A local static is initialised once even when several threads arrive together. The group is
  // kept until the process ends, so callers never free it.
  static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

Error errPrivate() { return Error::Text("invalid private key"); }
Error errPublic() { return Error::Text("invalid public key"); }

// The scalar as a number in [1, n-1], or none.
BnPtr scalarOf(ByteView s) {
  // The length is not limited, so leading zero bytes are accepted. An empty input reads as 0 and
  // is refused like any zero; n is refused too, and n-1 is the largest scalar that passes.
  BnPtr d(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group())) >= 0) return nullptr;
  // Asks OpenSSL for its constant-time paths with this number, as its bits are secret.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

Result<Point> coordinates(const EC_POINT* p, BN_CTX* ctx) {
  // The point at infinity has no affine coordinates, so it must be caught before they are asked
  // for.
  if (EC_POINT_is_at_infinity(group(), p)) return Error::Text("point at infinity");
  BnPtr x(BN_new()), y(BN_new());
  if (!x || !y || !EC_POINT_get_affine_coordinates(group(), p, x.get(), y.get(), ctx))
    return Error::Text("point coordinates failed");
  Point out;
  // Pads on the left with zeros: a coordinate of 5 becomes 31 zero bytes and 05. Without the
  // padding, small coordinates would come out shorter and shift the layout.
  if (BN_bn2binpad(x.get(), out.X.data(), 32) != 32 || BN_bn2binpad(y.get(), out.Y.data(), 32) != 32)
    return Error::Text("point coordinates failed");
  return out;
}

Result<Point> multiply(ByteView scalar, const EC_POINT* peer, BN_CTX* ctx) {
  BnPtr d = scalarOf(scalar);
  if (!d) return errPrivate();
  PointPtr r(EC_POINT_new(group()));
  // EC_POINT_mul adds a generator term and a point term. The null in the generator's place leaves
  // just d * peer; PublicKeyOf fills the other place to get d * G.
  if (!r || !EC_POINT_mul(group(), r.get(), nullptr, peer, d.get(), ctx)) return Error::Text("point multiplication failed");
  return coordinates(r.get(), ctx);
}

PointPtr readPoint(ByteView pk, BN_CTX* ctx) {
  // The size is compared first, so pk[0] is never read from an empty view.
  if (pk.size() != PointSize || pk[0] != 0x04) return nullptr;
  PointPtr p(EC_POINT_new(group()));
  // oct2point refuses coordinates that are not on the curve.
  if (!p || !EC_POINT_oct2point(group(), p.get(), pk.data(), pk.size(), ctx)) return nullptr;
  if (EC_POINT_is_at_infinity(group(), p.get()) || EC_POINT_is_on_curve(group(), p.get(), ctx) != 1) return nullptr;
  return p;
}

Bytes uncompressed(const Point& p) {
  Bytes out(PointSize);
  out[0] = 0x04;
  std::copy(p.X.begin(), p.X.end(), out.begin() + 1);
  std::copy(p.Y.begin(), p.Y.end(), out.begin() + 33);
  return out;
}

}  // namespace

Result<Bytes> PublicKeyOf(ByteView scalar) {
  CtxPtr ctx(BN_CTX_new());
  BnPtr d = scalarOf(scalar);
  if (!d) return errPrivate();
  PointPtr r(EC_POINT_new(group()));
  if (!ctx || !r || !EC_POINT_mul(group(), r.get(), d.get(), nullptr, nullptr, ctx.get()))
    return Error::Text("point multiplication failed");
  auto c = coordinates(r.get(), ctx.get());
  if (!c.ok()) return c.error();
  return uncompressed(*c);
}

Result<KeyPair> GenerateKey() {
  // Rejection sampling: a 32-byte draw outside [1, n-1] (probability about
  // 2^-32) is drawn again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bytes sk(ScalarSize);
    if (Error err = rand::ReadFull(rand::Reader(), sk)) return err;
    // Tested here because PublicKeyOf would report an unusable scalar as an error, while the loop
    // has to draw another one.
    if (!scalarOf(sk)) continue;
    auto pk = PublicKeyOf(sk);
    if (!pk.ok()) return pk.error();
    return KeyPair{std::move(sk), std::move(*pk)};
  }
  return Error::Text("no valid scalar drawn");
}

// The result lies in [0, n-1] and thus fits 32 bytes. It can be zero (n itself gives 0, n+1 gives
// 1), which the functions taking a scalar refuse. An empty return means that OpenSSL failed, not
// that the value was zero.
Bytes ReduceModOrder(ByteView value) {
  CtxPtr ctx(BN_CTX_new());
  BnPtr v(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
  BnPtr r(BN_new());
  Bytes out(ScalarSize);
  if (!ctx || !v || !r || !BN_nnmod(r.get(), v.get(), EC_GROUP_get0_order(group()), ctx.get())) return {};
  if (BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) return {};
  return out;
}

bool IsValidPublicKey(ByteView pk) {
  CtxPtr ctx(BN_CTX_new());
  return ctx && readPoint(pk, ctx.get()) != nullptr;
}

Result<Point> SharedPoint(ByteView scalar, ByteView peer) {
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) return Error::Text("out of memory");
  // The peer is read before the scalar, so when both are bad the caller sees "invalid public key".
  PointPtr p = readPoint(peer, ctx.get());
  if (!p) return errPublic();
  return multiply(scalar, p.get(), ctx.get());
}

Result<Point> SharedPointXY(ByteView scalar, ByteView x, ByteView y) {
  // Also keeps 32 - size() below from wrapping around. Longer coordinates are refused even if
  // their extra bytes are leading zeros.
  if (x.size() > 32 || y.size() > 32) return errPublic();
  Bytes pk(PointSize, 0);
  pk[0] = 0x04;
  // Shorter coordinates are aligned right: a 31-byte x starts at offset 2 and leaves byte 1 zero,
  // so its value is unchanged.
  std::copy(x.begin(), x.end(), pk.begin() + 1 + (32 - x.size()));
  std::copy(y.begin(), y.end(), pk.begin() + 33 + (32 - y.size()));
  return SharedPoint(scalar, pk);
}

}  // namespace qc::crypto::p256
