/*
 * Implements lattice signatures over polynomials of dlth_n coefficients modulo dlth_q, with a
 * SHAKE sponge supplying hashing and sampling. A seed expands to a matrix and short secret
 * vectors; signing masks the secret, derives a sparse challenge and retries until the result
 * passes its bounds; verification rebuilds the challenge and compares it. Products are taken
 * coefficient by coefficient between ntt and invntt_frominvmont. Coefficients are unsigned and
 * often only partly reduced, with small negative values held just below dlth_q, so each step
 * relies on the range left by the one before.
 */
#include "crypto/dilithium/dilithium.h"

#include <cstring>
#include <string>

#include "crypto/bigint.h"
#include "crypto/dilithium/params.h"
#include "crypto/sha3/sha3.h"

namespace qc::crypto::dilithium {

namespace {

using qc::crypto::sha3::KeccakF1600;

// Takes a pointer to the whole object because the length comes from sizeof *p. Arrays are
// therefore passed as &v; a decayed pointer would clear one element.
template <class T>
void wipe(T* p) {
  qc::crypto::Wipe({reinterpret_cast<uint8_t*>(p), sizeof *p});
}

// ---- sponge ----

struct keccak_state {
  uint64_t s[25];
};

// Builds each 64-bit lane from bytes, lowest first, so the result does not depend on the host's
// byte order. The rate r must be a multiple of 8.
void xor_lanes(uint64_t* s, const uint8_t* in, size_t r) {
  for (size_t i = 0; i < r / 8; i++) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; k--) w = (w << 8) | in[8 * i + static_cast<size_t>(k)];
    s[i] ^= w;
  }
}

// Absorbs the concatenation of up to three byte strings, then pads.
void keccak_absorb(keccak_state* st, size_t r, const uint8_t* m1, size_t l1, const uint8_t* m2 = nullptr,
                   size_t l2 = 0, const uint8_t* m3 = nullptr, size_t l3 = 0, uint8_t p = 0x1F) {
  std::memset(st->s, 0, sizeof st->s);
  uint8_t block[200];
  size_t fill = 0;
  const uint8_t* parts[3] = {m1, m2, m3};
  size_t lens[3] = {l1, l2, l3};
  for (int i = 0; i < 3; i++) {
    const uint8_t* m = parts[i];
    size_t len = lens[i];
    while (len > 0) {
      size_t take = r - fill;
      if (take > len) take = len;
      std::memcpy(block + fill, m, take);
      fill += take;
      m += take;
      len -= take;
      // A full block is permuted at once, so fill is below r when the loops end and the padding
      // below has room for at least one byte.
      if (fill == r) {
        xor_lanes(st->s, block, r);
        KeccakF1600(st->s);
        fill = 0;
      }
    }
  }
  std::memset(block + fill, 0, r - fill);
  block[fill] = p;
  // OR rather than assignment, because with fill == r - 1 both padding marks share one byte: 0x1F
  // becomes 0x9F.
  block[r - 1] |= 0x80;
  // The last block is mixed in but not permuted here; the first squeeze starts with that
  // permutation.
  xor_lanes(st->s, block, r);
}

// Permutes before each block it writes, so repeated calls on the same state continue one output
// stream. out must have room for nblocks * r bytes.
void keccak_squeezeblocks(uint8_t* out, size_t nblocks, keccak_state* st, size_t r) {
  while (nblocks-- > 0) {
    KeccakF1600(st->s);
    for (size_t i = 0; i < r / 8; i++) {
      for (int k = 0; k < 8; k++) out[8 * i + static_cast<size_t>(k)] = static_cast<uint8_t>(st->s[i] >> (8 * k));
    }
    out += r;
  }
}

void shake_out(keccak_state* st, size_t r, uint8_t* out, size_t outlen) {
  size_t nblocks = outlen / r;
  keccak_squeezeblocks(out, nblocks, st, r);
  out += nblocks * r;
  outlen -= nblocks * r;
  // A partial tail goes through a local block, since squeezing straight into out would write past
  // outlen.
  if (outlen) {
    uint8_t t[200];
    keccak_squeezeblocks(t, 1, st, r);
    std::memcpy(out, t, outlen);
  }
}

// ---- packing (little-endian bit packing, w bits per coefficient) ----

void pack_bits(uint8_t* r, const uint32_t* v, unsigned w) {
  // Coefficient k starts at bit k * w, counted from the low bit of byte 0: with w = 9, coefficient
  // 1 starts at bit 1 of byte 1. Bits of a value above w are dropped, so callers must first map
  // coefficients into w bits. The buffer is cleared first because bits are only ORed in.
  size_t nbytes = dlth_n * w / 8;
  std::memset(r, 0, nbytes);
  for (unsigned k = 0; k < dlth_n; k++) {
    size_t bit = static_cast<size_t>(k) * w;
    for (unsigned b = 0; b < w; b++, bit++) {
      if ((v[k] >> b) & 1) r[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
}

void unpack_bits(uint32_t* v, const uint8_t* a, unsigned w) {
  for (unsigned k = 0; k < dlth_n; k++) {
    size_t bit = static_cast<size_t>(k) * w;
    uint32_t x = 0;
    for (unsigned b = 0; b < w; b++, bit++) x |= static_cast<uint32_t>((a[bit / 8] >> (bit % 8)) & 1) << b;
    v[k] = x;
  }
}

void polyt1_pack(uint8_t* r, const poly* a) { pack_bits(r, a->coeffs, 9); }
void polyt1_unpack(poly* r, const uint8_t* a) { unpack_bits(r->coeffs, a, 9); }

// Coefficients arrive as dlth_q + t with t from power2round, and 2^(dlth_d-1) - t is what gets
// stored. With dlth_d = 14, t = 8192 is stored as 0 and t = -8191 as 16383, which just fits 14
// bits. Unpacking applies the same subtraction, which is its own inverse.
void polyt0_pack(uint8_t* r, const poly* a) {
  uint32_t v[dlth_n];
  for (unsigned i = 0; i < dlth_n; i++) v[i] = dlth_q + (1u << (dlth_d - 1)) - a->coeffs[i];
  pack_bits(r, v, 14);
  wipe(&v);
}
void polyt0_unpack(poly* r, const uint8_t* a) {
  unpack_bits(r->coeffs, a, 14);
  for (unsigned i = 0; i < dlth_n; i++) r->coeffs[i] = dlth_q + (1u << (dlth_d - 1)) - r->coeffs[i];
}

// Stores eta - x for a coefficient dlth_q + x, giving 0 to 2 * eta. The input must be in the
// unreduced form around dlth_q that rej_eta produces; a coefficient reduced to a small positive
// number would not fit.
void polyeta_pack(uint8_t* r, const poly* a) {
  uint32_t v[dlth_n];
  for (unsigned i = 0; i < dlth_n; i++) v[i] = dlth_q + eta - a->coeffs[i];
  pack_bits(r, v, setabits);
  wipe(&v);
}
void polyeta_unpack(poly* r, const uint8_t* a) {
  unpack_bits(r->coeffs, a, setabits);
  for (unsigned i = 0; i < dlth_n; i++) r->coeffs[i] = dlth_q + eta - r->coeffs[i];
}

// Unlike the two packers above, this one expects coefficients in [0, q). The subtraction goes
// negative for values held near dlth_q, and the sign mask then adds dlth_q back: a = q - 1,
// meaning -1, gives gamma1. Sign checks the norm of z first, which keeps the stored value small
// enough.
void polyz_pack(uint8_t* r, const poly* a) {
  uint32_t v[dlth_n];
  for (unsigned i = 0; i < dlth_n; i++) {
    uint32_t t = gamma1 - 1 - a->coeffs[i];
    t += static_cast<uint32_t>(static_cast<int32_t>(t) >> 31) & dlth_q;
    v[i] = t;
  }
  pack_bits(r, v, 20);
}
void polyz_unpack(poly* r, const uint8_t* a) {
  unpack_bits(r->coeffs, a, 20);
  for (unsigned i = 0; i < dlth_n; i++) {
    uint32_t t = gamma1 - 1 - r->coeffs[i];
    t += static_cast<uint32_t>(static_cast<int32_t>(t) >> 31) & dlth_q;
    r->coeffs[i] = t;
  }
}

// Puts two coefficients in a byte, the even one in the low half. This needs values 0 to 15, which
// decompose and use_hint deliver.
void polyw1_pack(uint8_t* r, const poly* a) {
  for (unsigned i = 0; i < dlth_n / 2; i++) r[i] = static_cast<uint8_t>(a->coeffs[2 * i] | (a->coeffs[2 * i + 1] << 4));
}

void pack_pk(uint8_t pk[pk_size_packed], const uint8_t rho[seedbytes], const polyveck* t1) {
  std::memcpy(pk, rho, seedbytes);
  for (unsigned i = 0; i < dlth_k; i++) polyt1_pack(pk + seedbytes + i * polt1_size_packed, &t1->vec[i]);
}
void unpack_pk(uint8_t rho[seedbytes], polyveck* t1, const uint8_t pk[pk_size_packed]) {
  std::memcpy(rho, pk, seedbytes);
  for (unsigned i = 0; i < dlth_k; i++) polyt1_unpack(&t1->vec[i], pk + seedbytes + i * polt1_size_packed);
}

// The order is rho, key, tr, s1, s2, t0, and unpack_sk must walk the same offsets.
void pack_sk(uint8_t* sk, const uint8_t rho[seedbytes], const uint8_t key[seedbytes], const uint8_t tr[crhbytes],
             const polyvecl* s1, const polyveck* s2, const polyveck* t0) {
  std::memcpy(sk, rho, seedbytes);
  sk += seedbytes;
  std::memcpy(sk, key, seedbytes);
  sk += seedbytes;
  std::memcpy(sk, tr, crhbytes);
  sk += crhbytes;
  for (unsigned i = 0; i < dlth_l; i++) polyeta_pack(sk + i * poleta_size_packed, &s1->vec[i]);
  sk += dlth_l * poleta_size_packed;
  for (unsigned i = 0; i < dlth_k; i++) polyeta_pack(sk + i * poleta_size_packed, &s2->vec[i]);
  sk += dlth_k * poleta_size_packed;
  for (unsigned i = 0; i < dlth_k; i++) polyt0_pack(sk + i * polt0_size_packed, &t0->vec[i]);
}
void unpack_sk(uint8_t rho[seedbytes], uint8_t key[seedbytes], uint8_t tr[crhbytes], polyvecl* s1, polyveck* s2,
               polyveck* t0, const uint8_t* sk) {
  std::memcpy(rho, sk, seedbytes);
  sk += seedbytes;
  std::memcpy(key, sk, seedbytes);
  sk += seedbytes;
  std::memcpy(tr, sk, crhbytes);
  sk += crhbytes;
  for (unsigned i = 0; i < dlth_l; i++) polyeta_unpack(&s1->vec[i], sk + i * poleta_size_packed);
  sk += dlth_l * poleta_size_packed;
  for (unsigned i = 0; i < dlth_k; i++) polyeta_unpack(&s2->vec[i], sk + i * poleta_size_packed);
  sk += dlth_k * poleta_size_packed;
  for (unsigned i = 0; i < dlth_k; i++) polyt0_unpack(&t0->vec[i], sk + i * polt0_size_packed);
}

// ---- polynomial helpers ----

void poly_add(poly* c, const poly* a, const poly* b) {
  for (unsigned i = 0; i < dlth_n; i++) c->coeffs[i] = a->coeffs[i] + b->coeffs[i];
}
// Adding 2q first keeps the unsigned result from wrapping, provided b is below 2q. The result is
// not reduced.
void poly_sub(poly* c, const poly* a, const poly* b) {
  for (unsigned i = 0; i < dlth_n; i++) c->coeffs[i] = a->coeffs[i] + 2 * dlth_q - b->coeffs[i];
}
void poly_reduce(poly* a) {
  for (auto& x : a->coeffs) x = reduce32(x);
}
void poly_csubq(poly* a) {
  for (auto& x : a->coeffs) x = csubq(x);
}
void poly_freeze(poly* a) {
  for (auto& x : a->coeffs) x = freeze(x);
}
void poly_pointwise_invmontgomery(poly* c, const poly* a, const poly* b) {
  for (unsigned i = 0; i < dlth_n; i++) c->coeffs[i] = montgomery_reduce(static_cast<uint64_t>(a->coeffs[i]) * b->coeffs[i]);
}
// Each product is below 2q and the sum is not reduced, so it can reach nearly 2 * dlth_l * q.
// Callers run poly_reduce before the inverse transform, which needs inputs below 2q.
void polyvecl_pointwise_acc_invmontgomery(poly* w, const polyvecl* u, const polyvecl* v) {
  poly t;
  poly_pointwise_invmontgomery(w, &u->vec[0], &v->vec[0]);
  for (unsigned i = 1; i < dlth_l; i++) {
    poly_pointwise_invmontgomery(&t, &u->vec[i], &v->vec[i]);
    poly_add(w, w, &t);
  }
}
// True means rejection: at least one coefficient has absolute value B or more. Coefficients must
// already be in [0, q).
template <unsigned K>
bool polyvec_chknorm(const poly (&v)[K], uint32_t B) {
  for (unsigned i = 0; i < K; i++) {
    if (poly_chknorm(&v[i], B)) return true;
  }
  return false;
}

// Row products of the matrix with a transformed vector, reduced, inverse
// transformed and brought into [0, q).
void matrix_times(polyveck* w, const polyvecl mat[dlth_k], const polyvecl* vhat) {
  for (unsigned i = 0; i < dlth_k; i++) {
    polyvecl_pointwise_acc_invmontgomery(&w->vec[i], &mat[i], vhat);
    poly_reduce(&w->vec[i]);
    invntt_frominvmont(w->vec[i].coeffs);
    poly_csubq(&w->vec[i]);
  }
}

// ---- samplers ----

unsigned rej_eta(uint32_t* a, unsigned len, const uint8_t* buf, size_t buflen) {
  // Each byte offers two 3-bit candidates, its low and its high three bits; 0xA1 offers 1 and 5.
  // Values above 2 * eta are skipped, not folded, so the accepted ones stay uniform. Returns how
  // many were written, which may be fewer than len.
  unsigned ctr = 0;
  size_t pos = 0;
  while (ctr < len && pos < buflen) {
    uint32_t t0 = buf[pos] & 0x07;
    uint32_t t1 = buf[pos++] >> 5;
    if (t0 <= 2 * eta) a[ctr++] = dlth_q + eta - t0;
    if (t1 <= 2 * eta && ctr < len) a[ctr++] = dlth_q + eta - t1;
  }
  return ctr;
}

unsigned rej_gamma1m1(uint32_t* a, unsigned len, const uint8_t* buf, size_t buflen) {
  unsigned ctr = 0;
  size_t pos = 0;
  // Five bytes hold two 20-bit candidates, and a shorter tail is ignored. The second candidate
  // needs its own ctr test because the first may have filled the last slot.
  while (ctr < len && pos + 5 <= buflen) {
    uint32_t t0 = buf[pos] | (uint32_t(buf[pos + 1]) << 8) | (uint32_t(buf[pos + 2]) << 16);
    t0 &= 0xFFFFF;
    uint32_t t1 = (buf[pos + 2] >> 4) | (uint32_t(buf[pos + 3]) << 4) | (uint32_t(buf[pos + 4]) << 12);
    pos += 5;
    if (t0 <= 2 * gamma1 - 2) a[ctr++] = dlth_q + gamma1 - 1 - t0;
    if (t1 <= 2 * gamma1 - 2 && ctr < len) a[ctr++] = dlth_q + gamma1 - 1 - t1;
  }
  return ctr;
}

// Takes 23-bit candidates from three bytes each and keeps those below dlth_q. False means the
// buffer ran out and the polynomial is only partly filled.
bool poly_uniform(poly* a, const uint8_t* buf, size_t buflen) {
  unsigned ctr = 0;
  size_t pos = 0;
  while (ctr < dlth_n && pos + 3 <= buflen) {
    uint32_t val = buf[pos] | (uint32_t(buf[pos + 1]) << 8) | (uint32_t(buf[pos + 2]) << 16);
    val &= 0x7FFFFF;
    pos += 3;
    if (val < dlth_q) a->coeffs[ctr++] = val;
  }
  return ctr == dlth_n;
}

}  // namespace

// ---- arithmetic ----

uint32_t montgomery_reduce(uint64_t a) {
  // Returns a value congruent to a / 2^32 modulo q without dividing. The multiple of q added to a
  // must clear its low 32 bits, which requires qinv to be -1/q modulo 2^32. For a below q * 2^32
  // the result is below 2q, not necessarily below q.
  uint64_t t = a * qinv;
  t &= (uint64_t(1) << 32) - 1;
  t *= dlth_q;
  t = a + t;
  t >>= 32;
  return static_cast<uint32_t>(t);
}

// Uses 2^23 = 2^13 - 1 modulo q: the bits above 23 are multiplied by 8191 and added to the low
// part. For a = 2^24 this gives 2 * 8191 = 16382. Any 32-bit input ends below 2q, but q itself
// comes back unchanged, hence freeze.
uint32_t reduce32(uint32_t a) {
  uint32_t t = a & 0x7FFFFF;
  a >>= 23;
  t += (a << 13) - a;
  return t;
}

// Needs a below 2q. A negative difference has its sign bit spread into a mask that adds q back, so
// there is no branch on the value.
uint32_t csubq(uint32_t a) {
  a -= dlth_q;
  a += static_cast<uint32_t>(static_cast<int32_t>(a) >> 31) & dlth_q;
  return a;
}

uint32_t freeze(uint32_t a) { return csubq(reduce32(a)); }

// Works in place with no reduction between layers. Each of the 8 layers adds less than 2q, so
// inputs below 2q leave outputs below 18q, still within 32 bits. The factors are consumed in table
// order starting at index 1.
void ntt(uint32_t p[dlth_n]) {
  unsigned k = 1;
  unsigned j = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    // j is declared outside the loops because its final value, start + len, gives the next block's
    // start.
    for (unsigned start = 0; start < dlth_n; start = j + len) {
      uint32_t zeta = zetas[k++];
      for (j = start; j < start + len; ++j) {
        uint32_t t = montgomery_reduce(static_cast<uint64_t>(zeta) * p[j + len]);
        p[j + len] = p[j] + 2 * dlth_q - t;
        p[j] = p[j] + t;
      }
    }
  }
}

// Undoes ntt with block lengths growing from 1 to 128. Inputs must be below 2q: sums can double in
// each layer, and 512q still fits in 32 bits. Outputs are below 2q, so one csubq finishes the
// reduction.
void invntt_frominvmont(uint32_t p[dlth_n]) {
  const uint32_t f = 41978;
  unsigned k = 0;
  unsigned j = 0;
  for (unsigned len = 1; len < dlth_n; len <<= 1) {
    for (unsigned start = 0; start < dlth_n; start = j + len) {
      uint32_t zeta = zetas_inv[k++];
      for (j = start; j < start + len; ++j) {
        uint32_t t = p[j];
        p[j] = t + p[j + len];
        // By the last layer the subtracted value can approach 256q, so that multiple is added to
        // keep the difference from wrapping.
        p[j + len] = t + 256 * dlth_q - p[j + len];
        p[j + len] = montgomery_reduce(static_cast<uint64_t>(zeta) * p[j + len]);
      }
    }
  }
  for (j = 0; j < dlth_n; ++j) p[j] = montgomery_reduce(static_cast<uint64_t>(f) * p[j]);
}

// Splits a, which must be in [0, q), into a1 * 2^dlth_d + t with t in (-2^(dlth_d-1),
// 2^(dlth_d-1)], and stores dlth_q + t in a0. With dlth_d = 14, a = 8192 gives a1 = 0, t = 8192,
// while a = 8193 gives a1 = 1, t = -8191.
uint32_t power2round(uint32_t a, uint32_t* a0) {
  int32_t t = static_cast<int32_t>(a & ((1u << dlth_d) - 1));
  t -= (1 << (dlth_d - 1)) + 1;
  t += (t >> 31) & (1 << dlth_d);
  t -= (1 << (dlth_d - 1)) - 1;
  *a0 = static_cast<uint32_t>(static_cast<int32_t>(dlth_q) + t);
  return static_cast<uint32_t>(static_cast<int32_t>(a) - t) >> dlth_d;
}

// Splits a in [0, q) into a high part and a centred remainder, stored as dlth_q + r. The remainder
// is at most alpha / 2 in absolute value, except that the wrap case below lowers it by one.
uint32_t decompose(uint32_t a, uint32_t* a0) {
  int32_t r = static_cast<int32_t>(a % alpha);
  if (r > static_cast<int32_t>(alpha / 2)) r -= static_cast<int32_t>(alpha);
  uint32_t hi = static_cast<uint32_t>(static_cast<int32_t>(a) - r);
  uint32_t a1;
  // The topmost interval is joined to the one around zero, so high parts stay in 0 to 15. For a =
  // q - 1 the result is a1 = 0 with r = -1.
  if (hi == dlth_q - 1) {
    a1 = 0;
    r -= 1;
  } else {
    a1 = hi / alpha;
  }
  *a0 = static_cast<uint32_t>(static_cast<int32_t>(dlth_q) + r);
  return a1;
}

unsigned make_hint(uint32_t a, uint32_t b) {
  uint32_t t;
  return decompose(a, &t) != decompose(b, &t) ? 1u : 0u;
}

// Recovers the high part that a had before a small change, given one bit saying whether it moved.
// The sign of the remainder tells which neighbour is meant, and the mask wraps 15 to 0 and 0 to
// 15.
uint32_t use_hint(uint32_t a, unsigned hint) {
  uint32_t a0;
  uint32_t a1 = decompose(a, &a0);
  if (hint == 0) return a1;
  if (a0 > dlth_q) return (a1 + 1) & 0xF;
  return (a1 - 1) & 0xF;
}

// Computes the absolute value of each centred coefficient without branching on its sign: both 5
// and q - 5 give 5. Coefficients must be below q. Returns 1 at the first value that reaches B.
int poly_chknorm(const poly* a, uint32_t B) {
  for (unsigned i = 0; i < dlth_n; i++) {
    int32_t t = static_cast<int32_t>((dlth_q - 1) / 2) - static_cast<int32_t>(a->coeffs[i]);
    t ^= (t >> 31);
    t = static_cast<int32_t>((dlth_q - 1) / 2) - t;
    if (static_cast<uint32_t>(t) >= B) return 1;
  }
  return 0;
}

void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
  keccak_state st;
  keccak_absorb(&st, shake128_rate, in, inlen);
  shake_out(&st, shake128_rate, out, outlen);
}

void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
  keccak_state st;
  keccak_absorb(&st, shake256_rate, in, inlen);
  shake_out(&st, shake256_rate, out, outlen);
}

// The entries are used directly as transformed polynomials; callers never run ntt on them. The
// extra seed byte holds the row in its low half and the column in its high half, giving every
// entry its own stream.
bool expand_mat(polyvecl mat[dlth_k], const uint8_t rho[seedbytes]) {
  uint8_t inbuf[seedbytes + 1];
  uint8_t outbuf[5 * shake128_rate];
  std::memcpy(inbuf, rho, seedbytes);
  bool ok = true;
  for (unsigned i = 0; i < dlth_k; i++) {
    for (unsigned j = 0; j < dlth_l; j++) {
      inbuf[seedbytes] = static_cast<uint8_t>(i + (j << 4));
      shake128(outbuf, sizeof outbuf, inbuf, sizeof inbuf);
      // Sampling stands before && ok so that it still runs after an earlier failure.
      ok = poly_uniform(&mat[i].vec[j], outbuf, sizeof outbuf) && ok;
    }
  }
  return ok;
}

namespace {
// Absorbs seed || suffix, squeezes nblocks blocks and samples with rej; when
// the polynomial is still short, one more block is squeezed and used.
template <class Rej>
void sample_poly(poly* a, const uint8_t* seed, size_t seedlen, const uint8_t* suffix, size_t suffixlen,
                 size_t nblocks, Rej rej) {
  uint8_t buf[5 * shake256_rate];
  keccak_state st;
  keccak_absorb(&st, shake256_rate, seed, seedlen, suffix, suffixlen);
  keccak_squeezeblocks(buf, nblocks, &st, shake256_rate);
  unsigned ctr = rej(a->coeffs, dlth_n, buf, nblocks * shake256_rate);
  // The squeeze continues the same stream, and sampling resumes after the ctr coefficients already
  // accepted.
  if (ctr < dlth_n) {
    keccak_squeezeblocks(buf, 1, &st, shake256_rate);
    rej(a->coeffs + ctr, dlth_n - ctr, buf, shake256_rate);
  }
  wipe(&buf);
  wipe(&st);
}
}  // namespace

void poly_uniform_eta(poly* a, const uint8_t seed[seedbytes], uint8_t nonce) {
  sample_poly(a, seed, seedbytes, &nonce, 1, 2, rej_eta);
}

// The seed is key followed by mu, and the nonce is appended low byte first. Five blocks of 136
// bytes give 272 candidates for the 256 coefficients.
void poly_uniform_gamma1m1(poly* a, const uint8_t seed[seedbytes + crhbytes], uint16_t nonce) {
  uint8_t nb[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  sample_poly(a, seed, seedbytes + crhbytes, nb, 2, 5, rej_gamma1m1);
}

// Hashes mu and the packed w1 into a polynomial with exactly 60 coefficients of 1 or q - 1 and
// zeros elsewhere. Sign and Verify must feed it identical bytes to get the same result.
void challenge(poly* c, const uint8_t mu[crhbytes], const polyveck* w1) {
  uint8_t inbuf[dlth_k * polw1_size_packed];
  for (unsigned i = 0; i < dlth_k; i++) polyw1_pack(inbuf + i * polw1_size_packed, &w1->vec[i]);
  keccak_state st;
  keccak_absorb(&st, shake256_rate, mu, crhbytes, inbuf, sizeof inbuf);
  uint8_t outbuf[shake256_rate];
  keccak_squeezeblocks(outbuf, 1, &st, shake256_rate);
  // The first 8 output bytes are kept as sign bits, of which the loop uses 60; positions are drawn
  // from byte 8 onward.
  uint64_t signs = 0;
  for (int i = 0; i < 8; i++) signs |= static_cast<uint64_t>(outbuf[i]) << (8 * i);
  size_t pos = 8;
  std::memset(c->coeffs, 0, sizeof c->coeffs);
  for (unsigned i = 196; i < 256; i++) {
    unsigned b;
    do {
      if (pos >= shake256_rate) {
        keccak_squeezeblocks(outbuf, 1, &st, shake256_rate);
        pos = 0;
      }
      b = outbuf[pos++];
    } while (b > i);
    // One step of an in-place shuffle: whatever stood at b moves to i, then b takes the new sign.
    // It also works when b == i, and no nonzero coefficient is ever overwritten.
    c->coeffs[i] = c->coeffs[b];
    c->coeffs[b] = (signs & 1) ? dlth_q - 1 : 1;
    signs >>= 1;
  }
}

// Writes z, then the hint positions, then the challenge as a bitmap with its signs. h must hold at
// most omega ones, otherwise positions would run into the counters; Sign checks this beforehand.
void pack_sig(uint8_t sig[sig_size_packed], const polyvecl* z, const polyveck* h, const poly* c) {
  for (unsigned i = 0; i < dlth_l; i++) polyz_pack(sig + i * polz_size_packed, &z->vec[i]);
  uint8_t* hs = sig + dlth_l * polz_size_packed;
  unsigned k = 0;
  for (unsigned i = 0; i < dlth_k; i++) {
    for (unsigned j = 0; j < dlth_n; j++) {
      if (h->vec[i].coeffs[j] == 1) hs[k++] = static_cast<uint8_t>(j);
    }
    // The counter is cumulative: 2 hints in the first polynomial and 3 in the second are stored as
    // 2 and 5.
    hs[omega + i] = static_cast<uint8_t>(k);
  }
  while (k < omega) hs[k++] = 0;
  uint8_t* cs = hs + omega + dlth_k;
  uint64_t signs = 0, mask = 1;
  for (unsigned i = 0; i < dlth_n / 8; i++) {
    cs[i] = 0;
    for (unsigned j = 0; j < 8; j++) {
      if (c->coeffs[8 * i + j] != 0) {
        cs[i] |= static_cast<uint8_t>(1u << j);
        if (c->coeffs[8 * i + j] == dlth_q - 1) signs |= mask;
        mask <<= 1;
      }
    }
  }
  cs += dlth_n / 8;
  for (unsigned i = 0; i < 8; i++) cs[i] = static_cast<uint8_t>(signs >> (8 * i));
}

// Accepts only the layout pack_sig would write for the hints, so one hint vector cannot be encoded
// in several ways. On false the outputs may be partly filled and must not be used.
bool unpack_sig(polyvecl* z, polyveck* h, poly* c, const uint8_t sig[sig_size_packed]) {
  for (unsigned i = 0; i < dlth_l; i++) polyz_unpack(&z->vec[i], sig + i * polz_size_packed);
  const uint8_t* hs = sig + dlth_l * polz_size_packed;
  unsigned k = 0;
  for (unsigned i = 0; i < dlth_k; i++) {
    std::memset(h->vec[i].coeffs, 0, sizeof h->vec[i].coeffs);
    unsigned cnt = hs[omega + i];
    // Counters may not decrease or exceed omega; this also keeps the position reads below inside
    // the omega-byte area.
    if (cnt < k || cnt > omega) return false;
    for (unsigned j = k; j < cnt; j++) {
      // Positions must strictly increase within a polynomial, which rules out duplicates and
      // reordering.
      if (j > k && hs[j] <= hs[j - 1]) return false;
      h->vec[i].coeffs[hs[j]] = 1;
    }
    k = cnt;
  }
  for (unsigned j = k; j < omega; j++) {
    if (hs[j] != 0) return false;
  }
  const uint8_t* cs = hs + omega + dlth_k;
  uint64_t signs = 0;
  for (unsigned i = 0; i < 8; i++) signs |= static_cast<uint64_t>(cs[dlth_n / 8 + i]) << (8 * i);
  // Only 60 signs are meaningful, so the top four bits must be zero.
  if (signs >> 60) return false;
  for (unsigned i = 0; i < dlth_n / 8; i++) {
    for (unsigned j = 0; j < 8; j++) {
      if ((cs[i] >> j) & 1) {
        c->coeffs[8 * i + j] = (signs & 1) ? dlth_q - 1 : 1;
        signs >>= 1;
      } else {
        c->coeffs[8 * i + j] = 0;
      }
    }
  }
  return true;
}

// ---- interface ----

namespace {
const char* const kExpandErr = "dilithium: matrix expansion ran out of samples";

// The destructor clears the secrets on every return path, including errors. key has crhbytes of
// extra room so that mu can sit right behind it and both serve as one seed.
struct SignSecrets {
  uint8_t rho[seedbytes], key[seedbytes + crhbytes], tr[crhbytes];
  polyvecl s1;
  polyveck s2, t0;
  polyvecl y;
  ~SignSecrets() { wipe(this); }
};
struct KeySecrets {
  uint8_t seedbuf[3 * seedbytes];
  polyvecl s1, s1hat;
  polyveck s2, t0;
  ~KeySecrets() { wipe(this); }
};
}  // namespace

// Deterministic: the same seed gives the same key pair. The seed is stretched into three parts,
// for the public matrix, the secret vectors and the signing key. The public t = A * s1 + s2 is
// then split, its high part going into pk and its low part t0 into sk.
Result<KeyPair> GenerateKeyFromSeed(std::span<const uint8_t, 32> seed) {
  KeySecrets ks;
  shake256(ks.seedbuf, sizeof ks.seedbuf, seed.data(), seedbytes);
  const uint8_t* rho = ks.seedbuf;
  const uint8_t* rhoprime = ks.seedbuf + seedbytes;
  const uint8_t* key = ks.seedbuf + 2 * seedbytes;
  polyvecl mat[dlth_k];
  if (!expand_mat(mat, rho)) return Error::Text(kExpandErr);
  for (unsigned i = 0; i < dlth_l; i++) poly_uniform_eta(&ks.s1.vec[i], rhoprime, static_cast<uint8_t>(i));
  // Nonces continue after those of s1, so the two vectors never share a sampling stream.
  for (unsigned i = 0; i < dlth_k; i++) poly_uniform_eta(&ks.s2.vec[i], rhoprime, static_cast<uint8_t>(dlth_l + i));
  ks.s1hat = ks.s1;
  for (auto& p : ks.s1hat.vec) ntt(p.coeffs);
  polyveck t, t1;
  for (unsigned i = 0; i < dlth_k; i++) {
    polyvecl_pointwise_acc_invmontgomery(&t.vec[i], &mat[i], &ks.s1hat);
    poly_reduce(&t.vec[i]);
    invntt_frominvmont(t.vec[i].coeffs);
    poly_add(&t.vec[i], &t.vec[i], &ks.s2.vec[i]);
    // Full reduction is required here because power2round expects values in [0, q).
    poly_freeze(&t.vec[i]);
    for (unsigned j = 0; j < dlth_n; j++) t1.vec[i].coeffs[j] = power2round(t.vec[i].coeffs[j], &ks.t0.vec[i].coeffs[j]);
  }
  KeyPair kp;
  kp.pk.assign(pk_size_packed, 0);
  kp.sk.assign(sk_size_packed, 0);
  pack_pk(kp.pk.data(), rho, &t1);
  uint8_t tr[crhbytes];
  // Hashes the packed public key. Verify recomputes this value from pk, while Sign reads it from
  // sk, so both bind the message to the same key.
  shake256(tr, crhbytes, kp.pk.data(), pk_size_packed);
  pack_sk(kp.sk.data(), rho, key, tr, &ks.s1, &ks.s2, &ks.t0);
  wipe(&t);
  return kp;
}

// A null rd selects the default reader. A read error is returned before any key is derived.
Result<KeyPair> GenerateKey(rand::IReader* rd) {
  uint8_t seed[seedbytes];
  if (Error err = rand::ReadFull(rd ? *rd : rand::Reader(), seed); err) return err;
  auto kp = GenerateKeyFromSeed(std::span<const uint8_t, 32>(seed, 32));
  wipe(&seed);
  return kp;
}

// No randomness is drawn: the mask depends on the key, the message and a counter, so signing the
// same message again gives the same signature. Each failed bound restarts the loop with a new
// mask.
Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> sk, std::span<const uint8_t> m) {
  if (sk.size() != sk_size_packed) {
    return Error::Text("dilithium: bad secret key length: " + std::to_string(sk.size()));
  }
  SignSecrets ss;
  unpack_sk(ss.rho, ss.key, ss.tr, &ss.s1, &ss.s2, &ss.t0, sk.data());
  // mu = SHAKE256(tr || m), placed after the key for the masking seed.
  uint8_t* mu = ss.key + seedbytes;
  {
    keccak_state st;
    keccak_absorb(&st, shake256_rate, ss.tr, crhbytes, m.data(), m.size());
    shake_out(&st, shake256_rate, mu, crhbytes);
  }
  polyvecl mat[dlth_k];
  if (!expand_mat(mat, ss.rho)) return Error::Text(kExpandErr);
  for (auto& p : ss.s1.vec) ntt(p.coeffs);
  for (auto& p : ss.s2.vec) ntt(p.coeffs);
  for (auto& p : ss.t0.vec) ntt(p.coeffs);

  // Never reset between attempts, so each one samples a fresh y.
  uint16_t nonce = 0;
  polyveck w, w1, w0, r, r1, r0, ct0, tmp, h;
  polyvecl yhat, z;
  poly c, chat;
  for (;;) {
    for (unsigned i = 0; i < dlth_l; i++) poly_uniform_gamma1m1(&ss.y.vec[i], ss.key, nonce++);
    yhat = ss.y;
    for (auto& p : yhat.vec) ntt(p.coeffs);
    matrix_times(&w, mat, &yhat);
    for (unsigned i = 0; i < dlth_k; i++) {
      for (unsigned j = 0; j < dlth_n; j++) w1.vec[i].coeffs[j] = decompose(w.vec[i].coeffs[j], &w0.vec[i].coeffs[j]);
    }
    challenge(&c, mu, &w1);
    chat = c;
    ntt(chat.coeffs);

    for (unsigned i = 0; i < dlth_l; i++) {
      poly_pointwise_invmontgomery(&z.vec[i], &chat, &ss.s1.vec[i]);
      invntt_frominvmont(z.vec[i].coeffs);
      poly_add(&z.vec[i], &z.vec[i], &ss.y.vec[i]);
      poly_freeze(&z.vec[i]);
    }
    // z = y + c * s1 is discarded when a coefficient is too large, because its distribution would
    // then depend on s1.
    if (polyvec_chknorm(z.vec, gamma1 - beta)) continue;

    bool reject = false;
    for (unsigned i = 0; i < dlth_k && !reject; i++) {
      poly cs2;
      poly_pointwise_invmontgomery(&cs2, &chat, &ss.s2.vec[i]);
      invntt_frominvmont(cs2.coeffs);
      poly_sub(&r.vec[i], &w.vec[i], &cs2);
      poly_freeze(&r.vec[i]);
      for (unsigned j = 0; j < dlth_n; j++) r1.vec[i].coeffs[j] = decompose(r.vec[i].coeffs[j], &r0.vec[i].coeffs[j]);
      // decompose stores remainders as dlth_q + r, which can exceed q, while poly_chknorm needs
      // values below q.
      poly_csubq(&r0.vec[i]);
      if (poly_chknorm(&r0.vec[i], gamma2 - beta)) reject = true;
      // The high part must survive subtracting c * s2, since the verifier can only recover the
      // high part of r and must arrive at w1.
      if (std::memcmp(r1.vec[i].coeffs, w1.vec[i].coeffs, sizeof r1.vec[i].coeffs) != 0) reject = true;
    }
    if (reject) continue;

    for (unsigned i = 0; i < dlth_k; i++) {
      poly_pointwise_invmontgomery(&ct0.vec[i], &chat, &ss.t0.vec[i]);
      invntt_frominvmont(ct0.vec[i].coeffs);
      poly_csubq(&ct0.vec[i]);
    }
    if (polyvec_chknorm(ct0.vec, gamma2)) continue;

    unsigned n = 0;
    for (unsigned i = 0; i < dlth_k; i++) {
      // r + c * t0 is what the verifier computes, as it lacks t0. The hint marks the coefficients
      // where this addition changes the high part.
      poly_add(&tmp.vec[i], &r.vec[i], &ct0.vec[i]);
      poly_csubq(&tmp.vec[i]);
      for (unsigned j = 0; j < dlth_n; j++) {
        h.vec[i].coeffs[j] = make_hint(r.vec[i].coeffs[j], tmp.vec[i].coeffs[j]);
        n += h.vec[i].coeffs[j];
      }
    }
    if (n > omega) continue;
    break;
  }
  std::vector<uint8_t> sig(sig_size_packed, 0);
  pack_sig(sig.data(), &z, &h, &c);
  // These buffers hold values derived from the secrets. z, h and c are not cleared because the
  // signature contains them.
  wipe(&w);
  wipe(&w0);
  wipe(&r);
  wipe(&r0);
  wipe(&ct0);
  wipe(&tmp);
  wipe(&yhat);
  return sig;
}

// Malformed input and a failed check both give false. The test rebuilds w1 from z, the hints and
// the public key, hashes it with mu, and compares the outcome with the challenge in the signature.
bool Verify(std::span<const uint8_t> pk, std::span<const uint8_t> origMsg, std::span<const uint8_t> sm) {
  if (sm.size() != sig_size_packed) return false;
  if (pk.size() < pk_size_packed) return false;
  uint8_t rho[seedbytes];
  polyveck t1, h;
  polyvecl z;
  poly c;
  unpack_pk(rho, &t1, pk.data());
  if (!unpack_sig(&z, &h, &c, sm.data())) return false;
  // Has to run before z is transformed, since the bound applies to the plain coefficients. It is
  // the same limit that Sign enforces.
  if (polyvec_chknorm(z.vec, gamma1 - beta)) return false;

  uint8_t tr[crhbytes], mu[crhbytes];
  shake256(tr, crhbytes, pk.data(), pk_size_packed);
  {
    keccak_state st;
    keccak_absorb(&st, shake256_rate, tr, crhbytes, origMsg.data(), origMsg.size());
    shake_out(&st, shake256_rate, mu, crhbytes);
  }
  polyvecl mat[dlth_k];
  if (!expand_mat(mat, rho)) return false;

  for (auto& p : z.vec) ntt(p.coeffs);
  poly chat = c;
  ntt(chat.coeffs);
  polyveck w1;
  for (unsigned i = 0; i < dlth_k; i++) {
    poly a, b;
    polyvecl_pointwise_acc_invmontgomery(&a, &mat[i], &z);
    // Restores the scale removed by power2round. The 9-bit values stay below 2^23 after the shift,
    // within the range ntt accepts.
    for (auto& x : t1.vec[i].coeffs) x <<= dlth_d;
    ntt(t1.vec[i].coeffs);
    poly_pointwise_invmontgomery(&b, &chat, &t1.vec[i]);
    // Subtracts while still in the transformed domain, so one inverse transform per row is enough.
    // b is below 2q, as poly_sub needs.
    poly_sub(&a, &a, &b);
    poly_reduce(&a);
    invntt_frominvmont(a.coeffs);
    poly_csubq(&a);
    for (unsigned j = 0; j < dlth_n; j++) w1.vec[i].coeffs[j] = use_hint(a.coeffs[j], h.vec[i].coeffs[j]);
  }
  poly cp;
  challenge(&cp, mu, &w1);
  // A bytewise comparison works because both sides use only 0, 1 and q - 1, so equal polynomials
  // have equal bytes.
  return std::memcmp(cp.coeffs, c.coeffs, sizeof c.coeffs) == 0;
}

}  // namespace qc::crypto::dilithium
