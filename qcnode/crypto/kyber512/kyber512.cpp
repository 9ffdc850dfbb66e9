/*
 * Implements Kyber512 key encapsulation over polynomials of 256 coefficients mod 3329. The indcpa
 * functions encrypt a 32-byte message under a public key; the functions after them derive the
 * shared key by hashing around that encryption. Decapsulate decrypts, encrypts the result again
 * and compares, so indcpaEnc must depend on nothing but message, key and coins. Products are taken
 * in the transform domain: the vectors in both keys are stored there, while ciphertexts hold
 * ordinary coefficients.
 */
#include "crypto/kyber512/kyber512.h"

#include <cstring>

#include "crypto/bigint.h"
#include "crypto/sha3/sha3.h"

namespace qc::crypto::kyber512 {

namespace {

namespace sha3 = qc::crypto::sha3;

// Parameters of Kyber512.
constexpr int N = 256;
constexpr int K = 2;
constexpr uint32_t Q = 3329;
constexpr int ETA1 = 3;
constexpr int ETA2 = 2;
constexpr size_t SYMBYTES = 32;
constexpr size_t POLYBYTES = 384;
constexpr size_t POLYVECBYTES = K * POLYBYTES;          // 768
constexpr size_t POLYCOMPRESSEDBYTES = 128;             // d_v = 4
constexpr size_t POLYVECCOMPRESSEDBYTES = K * 320;      // d_u = 10
constexpr size_t INDCPA_PUBLICKEYBYTES = POLYVECBYTES + SYMBYTES;
constexpr size_t INDCPA_SECRETKEYBYTES = POLYVECBYTES;
static_assert(INDCPA_PUBLICKEYBYTES == PublicKeySize);
// The secret key is the packed vector (768), the public key (800), its hash (32) and the rejection
// value z (32), 1632 bytes in all. GenerateKeyPairSeeded writes this layout and Decapsulate reads
// it.
static_assert(INDCPA_SECRETKEYBYTES + INDCPA_PUBLICKEYBYTES + 2 * SYMBYTES == SecretKeySize);
static_assert(POLYVECCOMPRESSEDBYTES + POLYCOMPRESSEDBYTES == CiphertextSize);

// Coefficients are kept as canonical representatives in [0, Q). Every
// reduction below is branch-free: secret values never choose a branch.
struct Poly {
  uint16_t c[N];
};
using PolyVec = Poly[K];

// Square and multiply; r and b stay below Q, so each product is below 2^24 and fits 32 bits.
constexpr uint32_t powmod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  b %= Q;
  while (e) {
    if (e & 1) r = r * b % Q;
    b = b * b % Q;
    e >>= 1;
  }
  return r;
}
// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
constexpr uint32_t brv7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta_k = 17^brv7(k), the roots of the forward transform in the order the
// butterflies use them, and their inverses for the inverse transform.
struct ZetaTables {
  uint16_t fwd[128];
  uint16_t inv[128];
};
constexpr ZetaTables makeZetas() {
  ZetaTables t{};
  for (uint32_t k = 0; k < 128; ++k) {
    t.fwd[k] = static_cast<uint16_t>(powmod(17, brv7(k)));
    // 17 has order 256, so 17^(256 - e) is the inverse of 17^e; the outer % 256 turns the exponent
    // 256 for k = 0 into 0.
    t.inv[k] = static_cast<uint16_t>(powmod(17, (256 - brv7(k)) % 256));
  }
  return t;
}
constexpr ZetaTables ZETAS = makeZetas();
constexpr uint32_t INV128 = 3303;  // 128^-1 mod Q
static_assert(128 * INV128 % Q == 1);
// 17^128 = -1 proves that 17 has order exactly 256, on which the inverse table rests.
static_assert(powmod(17, 128) == Q - 1);

// x mod Q for x < 2Q.
inline uint16_t csubq(uint32_t x) {
  // t is negative exactly when x < Q; the shift then gives an all-ones mask that adds Q back. 3328
  // gives -1 and returns to 3328, 3329 gives 0.
  int32_t t = static_cast<int32_t>(x) - static_cast<int32_t>(Q);
  t += (t >> 31) & static_cast<int32_t>(Q);
  return static_cast<uint16_t>(t);
}
inline uint16_t addq(uint16_t a, uint16_t b) { return csubq(uint32_t{a} + b); }
// Q is added before b is taken off, so the unsigned value stays between 1 and 2Q - 1 for canonical
// inputs.
inline uint16_t subq(uint16_t a, uint16_t b) { return csubq(uint32_t{a} + Q - b); }
// Division by Q as multiplication (exact for every x < 2^28, which covers
// every product and rounding below): no division instruction ever sees a
// secret value.
constexpr uint64_t DIVQ_M = ((uint64_t{1} << 40) + Q - 1) / Q;
// The multiplier is 2^40 / Q rounded up and lies below 2^29, so with x < 2^28 the product fits 64
// bits. 3328 gives 0 and 3329 gives 1.
inline uint32_t divq(uint32_t x) { return static_cast<uint32_t>((uint64_t{x} * DIVQ_M) >> 40); }
inline uint16_t mulq(uint16_t a, uint16_t b) {
  const uint32_t p = uint32_t{a} * b;  // < 2^24
  return static_cast<uint16_t>(p - static_cast<uint32_t>((uint64_t{p} * DIVQ_M) >> 40) * Q);
}

// Seven layers in place, with distances from 128 down to 2. It stops at pairs because Q - 1 = 13 ·
// 256 allows 256th roots of unity but no 512th ones; the result is 128 residues of degree one. k
// runs from 1 to 127, so entry 0 of the table is not used here.
void ntt(Poly& p) {
  unsigned k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const uint16_t z = ZETAS.fwd[k++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = mulq(z, p.c[j + len]);
        // The upper element is written first, as it needs the old p.c[j] that the next line
        // replaces.
        p.c[j + len] = subq(p.c[j], t);
        p.c[j] = addq(p.c[j], t);
      }
    }
  }
}

// The inverse of ntt, scaling included.
void invntt(Poly& p) {
  for (int len = 2; len <= 128; len <<= 1) {
    // Undoes the layers of ntt in reverse order: distance 2 starts at entry 64 and distance 128
    // uses entry 1, so each butterfly meets the inverse of the root it was built with.
    unsigned k = 128 / len;
    for (int start = 0; start < N; start += 2 * len) {
      const uint16_t zi = ZETAS.inv[k++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t a = p.c[j];
        const uint16_t b = p.c[j + len];
        p.c[j] = addq(a, b);
        p.c[j + len] = mulq(zi, subq(a, b));
      }
    }
  }
  // Each layer leaves a factor 2, because (a + zb) + (a - zb) = 2a. Seven layers make 128, which
  // is removed once here.
  for (auto& c : p.c) c = mulq(c, INV128);
}

// r += a * b in the transform domain (products of degree-one residues).
void basemulAcc(Poly& r, const Poly& a, const Poly& b) {
  // Four coefficients hold two residues, one modulo X² - z and one modulo X² + z. (a0 + a1·X)(b0 +
  // b1·X) is reduced by putting z or -z for X². The result is added to r, so callers must start
  // from a zeroed polynomial.
  for (int i = 0; i < N / 4; ++i) {
    const uint16_t z = ZETAS.fwd[64 + i];
    const uint16_t zs[2] = {z, static_cast<uint16_t>(Q - z)};
    for (int h = 0; h < 2; ++h) {
      const int o = 4 * i + 2 * h;
      const uint16_t a0 = a.c[o], a1 = a.c[o + 1], b0 = b.c[o], b1 = b.c[o + 1];
      const uint16_t r0 = addq(mulq(mulq(a1, b1), zs[h]), mulq(a0, b0));
      const uint16_t r1 = addq(mulq(a0, b1), mulq(a1, b0));
      r.c[o] = addq(r.c[o], r0);
      r.c[o + 1] = addq(r.c[o + 1], r1);
    }
  }
}

void polyAdd(Poly& r, const Poly& a) {
  for (int i = 0; i < N; ++i) r.c[i] = addq(r.c[i], a.c[i]);
}

// 12-bit packing of canonical coefficients.
void polyToBytes(uint8_t* r, const Poly& a) {
  for (int i = 0; i < N / 2; ++i) {
    // Two coefficients fill three bytes, low bits first: 0xABC and 0x123 become BC 3A 12.
    const uint16_t t0 = a.c[2 * i], t1 = a.c[2 * i + 1];
    r[3 * i + 0] = static_cast<uint8_t>(t0);
    r[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}
// Unpacks 12-bit values; values of Q and above (only in keys that were not
// made by this scheme) are reduced, which keeps the arithmetic the same mod Q.
void polyFromBytes(Poly& r, const uint8_t* a) {
  for (int i = 0; i < N / 2; ++i) {
    const uint32_t t0 = (a[3 * i + 0] | (uint32_t{a[3 * i + 1]} << 8)) & 0xFFF;
    const uint32_t t1 = ((a[3 * i + 1] >> 4) | (uint32_t{a[3 * i + 2]} << 4)) & 0xFFF;
    // A 12-bit value is at most 4095, so the quotient is 0 or 1: 3329 becomes 0 and 4095 becomes
    // 766.
    r.c[2 * i] = static_cast<uint16_t>(t0 - divq(t0) * Q);
    r.c[2 * i + 1] = static_cast<uint16_t>(t1 - divq(t1) * Q);
  }
}

void polyFromMsg(Poly& r, const uint8_t msg[SYMBYTES]) {
  for (int i = 0; i < N / 8; ++i)
    for (int j = 0; j < 8; ++j) {
      // The mask is 0 or FFFF, so a set bit becomes 1665, about half of Q, and a clear one 0,
      // without a branch on the message.
      const uint16_t mask = static_cast<uint16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
      r.c[8 * i + j] = mask & static_cast<uint16_t>((Q + 1) / 2);
    }
}
void polyToMsg(uint8_t msg[SYMBYTES], const Poly& a) {
  for (int i = 0; i < N / 8; ++i) {
    msg[i] = 0;
    for (int j = 0; j < 8; ++j) {
      // Rounds 2c / Q and keeps the parity: coefficients 833 to 2496 give 1, and those nearer to 0
      // or Q give 0. Noise that stays within this distance is thereby removed.
      const uint32_t t = divq((uint32_t{a.c[8 * i + j]} << 1) + Q / 2) & 1;
      msg[i] |= static_cast<uint8_t>(t << j);
    }
  }
}

// d_u = 10: four coefficients in five bytes.
void polyCompress10(uint8_t* r, const Poly& a) {
  for (int i = 0; i < N / 4; ++i) {
    uint16_t t[4];
    // Rounds 1024c / Q to the nearest integer. Coefficients just below Q round to 1024, which the
    // mask wraps to 0, as they are close to 0 mod Q; 3328 does so.
    for (int k = 0; k < 4; ++k) t[k] = static_cast<uint16_t>(divq((uint32_t{a.c[4 * i + k]} << 10) + Q / 2) & 0x3FF);
    r[0] = static_cast<uint8_t>(t[0]);
    r[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    r[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    r[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    r[4] = static_cast<uint8_t>(t[3] >> 2);
    r += 5;
  }
}
void polyDecompress10(Poly& r, const uint8_t* a) {
  for (int i = 0; i < N / 4; ++i) {
    const uint32_t t[4] = {
        (a[0] | (uint32_t{a[1]} << 8)) & 0x3FF,
        ((a[1] >> 2) | (uint32_t{a[2]} << 6)) & 0x3FF,
        ((a[2] >> 4) | (uint32_t{a[3]} << 4)) & 0x3FF,
        ((a[3] >> 6) | (uint32_t{a[4]} << 2)) & 0x3FF,
    };
    // Adding 512 before the shift rounds to nearest. The largest input 1023 gives 3326, so the
    // result is canonical without a reduction.
    for (int k = 0; k < 4; ++k) r.c[4 * i + k] = static_cast<uint16_t>((t[k] * Q + 512) >> 10);
    a += 5;
  }
}
// d_v = 4: two coefficients per byte.
void polyCompress4(uint8_t* r, const Poly& a) {
  for (int i = 0; i < N / 2; ++i) {
    // Rounds 16c / Q; from 3225 upwards the quotient is 16 and the mask makes it 0.
    const uint32_t t0 = divq((uint32_t{a.c[2 * i]} << 4) + Q / 2) & 15;
    const uint32_t t1 = divq((uint32_t{a.c[2 * i + 1]} << 4) + Q / 2) & 15;
    r[i] = static_cast<uint8_t>(t0 | (t1 << 4));
  }
}
void polyDecompress4(Poly& r, const uint8_t* a) {
  for (int i = 0; i < N / 2; ++i) {
    // The largest input 15 gives 3121, still below Q.
    r.c[2 * i] = static_cast<uint16_t>(((a[i] & 15) * Q + 8) >> 4);
    r.c[2 * i + 1] = static_cast<uint16_t>(((a[i] >> 4) * Q + 8) >> 4);
  }
}

// Turns a small negative difference into its canonical form: -1 becomes 3328.
inline uint16_t fromSigned(int32_t v) { return static_cast<uint16_t>(v + ((v >> 31) & static_cast<int32_t>(Q))); }

// Centred binomial noise with eta 2 (128 bytes) and eta 3 (192 bytes).
void cbd2(Poly& r, const uint8_t* buf) {
  for (int i = 0; i < N / 8; ++i) {
    uint32_t t = 0;
    for (int b = 0; b < 4; ++b) t |= uint32_t{buf[4 * i + b]} << (8 * b);
    // The masked additions count bits in pairs, all sixteen at once. Each coefficient takes two
    // pairs and is their difference, from -2 to 2: the bits 0111 give 2 - 1 = 1.
    uint32_t d = t & 0x55555555;
    d += (t >> 1) & 0x55555555;
    for (int j = 0; j < 8; ++j) {
      const int32_t a = (d >> (4 * j)) & 3;
      const int32_t b = (d >> (4 * j + 2)) & 3;
      r.c[8 * i + j] = fromSigned(a - b);
    }
  }
}
void cbd3(Poly& r, const uint8_t* buf) {
  for (int i = 0; i < N / 4; ++i) {
    const uint32_t t = buf[3 * i] | (uint32_t{buf[3 * i + 1]} << 8) | (uint32_t{buf[3 * i + 2]} << 16);
    // The mask keeps every third bit, so the three terms leave a count from 0 to 3 in each 3-bit
    // field. The bits 111000 give 0 - 3, stored as 3326.
    uint32_t d = t & 0x00249249;
    d += (t >> 1) & 0x00249249;
    d += (t >> 2) & 0x00249249;
    for (int j = 0; j < 4; ++j) {
      const int32_t a = (d >> (6 * j)) & 7;
      const int32_t b = (d >> (6 * j + 3)) & 7;
      r.c[4 * i + j] = fromSigned(a - b);
    }
  }
}

// Symmetric primitives of round 3: H = SHA3-256, G = SHA3-512, XOF =
// SHAKE-128, PRF and KDF = SHAKE-256.
void hashH(uint8_t out[32], ByteView in) {
  sha3::state s = sha3::New256();
  (void)s.Write(in);
  s.SumTo({out, 32});
}
void hashG(uint8_t out[64], ByteView in) {
  sha3::state s = sha3::New512();
  (void)s.Write(in);
  s.SumTo({out, 64});
}
void shake256(std::span<uint8_t> out, std::initializer_list<ByteView> parts) {
  sha3::state s(136, 32, sha3::dsbyteSHAKE);
  for (ByteView p : parts) (void)s.Write(p);
  s.Read(out);
}
void prf(std::span<uint8_t> out, const uint8_t key[SYMBYTES], uint8_t nonce) {
  shake256(out, {ByteView(key, SYMBYTES), ByteView(&nonce, 1)});
}
template <int ETA>
void getNoise(Poly& r, const uint8_t seed[SYMBYTES], uint8_t nonce) {
  // 64 bytes per unit of ETA: 192 for cbd3 and 128 for cbd2.
  uint8_t buf[ETA * N / 4];
  prf(buf, seed, nonce);
  if constexpr (ETA == 2) {
    cbd2(r, buf);
  } else {
    cbd3(r, buf);
  }
  Wipe(buf);
}

// The matrix entry A[i][j] = Parse(XOF(rho || x || y)) with (x, y) = (j, i),
// or (i, j) for the transposed matrix: rejection sampling of 12-bit values
// below Q from the XOF stream, three bytes at a time.
void genMatrix(Poly (&a)[K][K], const uint8_t seed[SYMBYTES], bool transposed) {
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) {
      sha3::state xof(168, 32, sha3::dsbyteSHAKE);
      const uint8_t xy[2] = {static_cast<uint8_t>(transposed ? i : j), static_cast<uint8_t>(transposed ? j : i)};
      (void)xof.Write(ByteView(seed, SYMBYTES));
      (void)xof.Write(ByteView(xy, 2));
      Poly& p = a[i][j];
      int ctr = 0;
      uint8_t buf[168];  // one XOF block: a multiple of three bytes
      // One block yields 112 candidates, so at least three are read. The number of rounds depends
      // on the seed alone, which is part of the public key.
      while (ctr < N) {
        xof.Read(buf);
        for (size_t pos = 0; pos + 3 <= sizeof buf && ctr < N; pos += 3) {
          const uint16_t v0 = static_cast<uint16_t>((buf[pos] | (uint16_t{buf[pos + 1]} << 8)) & 0xFFF);
          const uint16_t v1 = static_cast<uint16_t>(((buf[pos + 1] >> 4) | (uint16_t{buf[pos + 2]} << 4)) & 0xFFF);
          if (v0 < Q) p.c[ctr++] = v0;
          // ctr is tested again because v0 may just have filled the last place; without it the
          // write would go past c[255].
          if (ctr < N && v1 < Q) p.c[ctr++] = v1;
        }
      }
    }
  }
}

void indcpaKeypair(uint8_t pk[INDCPA_PUBLICKEYBYTES], uint8_t sk[INDCPA_SECRETKEYBYTES], const uint8_t d[SYMBYTES]) {
  uint8_t buf[2 * SYMBYTES];
  hashG(buf, ByteView(d, SYMBYTES));
  // One hash gives both seeds: the first half is published with the key, the second must stay
  // secret because s and e follow from it.
  const uint8_t* publicseed = buf;
  const uint8_t* noiseseed = buf + SYMBYTES;
  Poly a[K][K];
  genMatrix(a, publicseed, false);
  PolyVec s, e, t;
  uint8_t nonce = 0;
  // The nonce runs on through both loops, 0 and 1 for s, 2 and 3 for e; a repeated value would
  // give the same noise polynomial twice.
  for (int i = 0; i < K; ++i) getNoise<ETA1>(s[i], noiseseed, nonce++);
  for (int i = 0; i < K; ++i) getNoise<ETA1>(e[i], noiseseed, nonce++);
  for (int i = 0; i < K; ++i) ntt(s[i]);
  for (int i = 0; i < K; ++i) ntt(e[i]);
  // Computes t = A·s + e wholly in the transform domain, and t is packed without going back.
  for (int i = 0; i < K; ++i) {
    t[i] = Poly{};
    for (int j = 0; j < K; ++j) basemulAcc(t[i], a[i][j], s[j]);
    polyAdd(t[i], e[i]);
  }
  for (int i = 0; i < K; ++i) polyToBytes(sk + i * POLYBYTES, s[i]);
  for (int i = 0; i < K; ++i) polyToBytes(pk + i * POLYBYTES, t[i]);
  std::memcpy(pk + POLYVECBYTES, publicseed, SYMBYTES);
  Wipe({reinterpret_cast<uint8_t*>(s), sizeof s});
  Wipe({reinterpret_cast<uint8_t*>(e), sizeof e});
  // buf is wiped last, since publicseed points into it and is copied above.
  Wipe(buf);
}

void indcpaEnc(uint8_t ct[CiphertextSize], const uint8_t m[SYMBYTES], const uint8_t pk[INDCPA_PUBLICKEYBYTES],
               const uint8_t coins[SYMBYTES]) {
  PolyVec tpk, sp, ep, b;
  // v starts at zero because basemulAcc adds to it.
  Poly k, epp, v{};
  for (int i = 0; i < K; ++i) polyFromBytes(tpk[i], pk + i * POLYBYTES);
  const uint8_t* seed = pk + POLYVECBYTES;
  polyFromMsg(k, m);
  Poly at[K][K];
  genMatrix(at, seed, true);
  uint8_t nonce = 0;
  // Nonces 0 and 1 go to sp, 2 and 3 to ep, 4 to epp. Decapsulate relies on this order, as it must
  // reproduce the same ciphertext from the same coins.
  for (int i = 0; i < K; ++i) getNoise<ETA1>(sp[i], coins, nonce++);
  for (int i = 0; i < K; ++i) getNoise<ETA2>(ep[i], coins, nonce++);
  getNoise<ETA2>(epp, coins, nonce++);
  for (int i = 0; i < K; ++i) ntt(sp[i]);
  for (int i = 0; i < K; ++i) {
    b[i] = Poly{};
    for (int j = 0; j < K; ++j) basemulAcc(b[i], at[i][j], sp[j]);
  }
  // tpk needs no ntt, as the public key already holds transformed values.
  for (int j = 0; j < K; ++j) basemulAcc(v, tpk[j], sp[j]);
  // Noise and message are ordinary coefficients, so both products must leave the transform domain
  // before the additions.
  for (int i = 0; i < K; ++i) invntt(b[i]);
  invntt(v);
  for (int i = 0; i < K; ++i) polyAdd(b[i], ep[i]);
  polyAdd(v, epp);
  polyAdd(v, k);
  for (int i = 0; i < K; ++i) polyCompress10(ct + i * 320, b[i]);
  polyCompress4(ct + POLYVECCOMPRESSEDBYTES, v);
  Wipe({reinterpret_cast<uint8_t*>(sp), sizeof sp});
  Wipe({reinterpret_cast<uint8_t*>(ep), sizeof ep});
  Wipe({reinterpret_cast<uint8_t*>(&epp), sizeof epp});
  Wipe({reinterpret_cast<uint8_t*>(&k), sizeof k});
}

void indcpaDec(uint8_t m[SYMBYTES], const uint8_t ct[CiphertextSize], const uint8_t sk[INDCPA_SECRETKEYBYTES]) {
  PolyVec b, s;
  Poly v, mp{};
  for (int i = 0; i < K; ++i) polyDecompress10(b[i], ct + i * 320);
  polyDecompress4(v, ct + POLYVECCOMPRESSEDBYTES);
  for (int i = 0; i < K; ++i) polyFromBytes(s[i], sk + i * POLYBYTES);
  // Only b is transformed; s was packed after its ntt in indcpaKeypair.
  for (int i = 0; i < K; ++i) ntt(b[i]);
  for (int i = 0; i < K; ++i) basemulAcc(mp, s[i], b[i]);
  invntt(mp);
  // Taking s·b from v cancels the large terms and leaves the message coefficients plus small
  // noise, which polyToMsg rounds away.
  for (int i = 0; i < N; ++i) mp.c[i] = subq(v.c[i], mp.c[i]);
  polyToMsg(m, mp);
  Wipe({reinterpret_cast<uint8_t*>(s), sizeof s});
  Wipe({reinterpret_cast<uint8_t*>(&mp), sizeof mp});
}

// 0 when equal, 1 otherwise, without early exit.
uint8_t differs(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t r = 0;
  for (size_t i = 0; i < n; ++i) r |= a[i] ^ b[i];
  // In 64 bits the negative of any nonzero byte has its top bit set: 4 gives 2^64 - 4 and so 1,
  // while 0 stays 0.
  return static_cast<uint8_t>((-static_cast<uint64_t>(r)) >> 63);
}
// r = x where b is 1, unchanged where b is 0.
void cmov(uint8_t* r, const uint8_t* x, size_t n, uint8_t b) {
  // b must be 0 or 1, which makes the mask 00 or FF; r ^ (r ^ x) is x.
  const uint8_t mask = static_cast<uint8_t>(-static_cast<int8_t>(b));
  for (size_t i = 0; i < n; ++i) r[i] ^= mask & (r[i] ^ x[i]);
}

Error readSeed(rand::IReader& rnd, std::span<uint8_t> out) { return rand::ReadFull(rnd, out); }

}  // namespace

KeyPair GenerateKeyPairSeeded(ByteView d, ByteView z) {
  KeyPair kp;  // seeds shorter than 32 bytes are completed with zeros
  kp.pk.resize(PublicKeySize);
  kp.sk.resize(SecretKeySize);
  uint8_t dd[SYMBYTES] = {}, zz[SYMBYTES] = {};
  // Longer seeds are cut to their first 32 bytes.
  std::memcpy(dd, d.data(), std::min(d.size(), SYMBYTES));
  std::memcpy(zz, z.data(), std::min(z.size(), SYMBYTES));
  indcpaKeypair(kp.pk.data(), kp.sk.data(), dd);
  uint8_t* p = kp.sk.data() + INDCPA_SECRETKEYBYTES;
  std::memcpy(p, kp.pk.data(), PublicKeySize);
  p += PublicKeySize;
  hashH(p, kp.pk);
  p += SYMBYTES;
  std::memcpy(p, zz, SYMBYTES);
  Wipe(dd);
  Wipe(zz);
  return kp;
}

Result<KeyPair> GenerateKeyPair(rand::IReader& rnd) {
  uint8_t seeds[2 * SYMBYTES];
  // A single 64-byte read supplies d first and z second, so a deterministic reader sees one
  // request.
  if (Error err = readSeed(rnd, seeds)) return err;
  KeyPair kp = GenerateKeyPairSeeded(ByteView(seeds, SYMBYTES), ByteView(seeds + SYMBYTES, SYMBYTES));
  Wipe(seeds);
  return kp;
}

Result<Encapsulation> EncapsulateSeeded(ByteView pk, ByteView m) {
  if (pk.size() != PublicKeySize) return Error::Text("invalid public key size");
  if (m.size() != SYMBYTES) return Error::Text("invalid message size");
  uint8_t buf[2 * SYMBYTES] = {};
  uint8_t kr[2 * SYMBYTES];
  // The random message is hashed first, so that no output of the system's
  // random source is ever sent.
  hashH(buf, m);
  // Hashing the public key in with the message ties the shared key and the coins to this
  // recipient.
  hashH(buf + SYMBYTES, pk);
  hashG(kr, buf);
  Encapsulation out;
  out.ct.resize(CiphertextSize);
  indcpaEnc(out.ct.data(), buf, pk.data(), kr + SYMBYTES);
  // The coins in the second half of kr are overwritten by the ciphertext hash, so this must come
  // after indcpaEnc has used them.
  hashH(kr + SYMBYTES, out.ct);
  shake256(out.ss, {ByteView(kr, sizeof kr)});
  Wipe(buf);
  Wipe(kr);
  return out;
}

Result<Encapsulation> Encapsulate(ByteView pk, rand::IReader& rnd) {
  // Checked before the draw, so a key of wrong size takes nothing from the reader.
  if (pk.size() != PublicKeySize) return Error::Text("invalid public key size");
  uint8_t m[SYMBYTES];
  if (Error err = readSeed(rnd, m)) return err;
  auto r = EncapsulateSeeded(pk, m);
  Wipe(m);
  return r;
}

// Errors are reported for wrong sizes only. A ciphertext that fails the comparison still returns a
// key, one derived from z, and the caller is not told.
Result<SharedKey> Decapsulate(ByteView ct, ByteView sk) {
  if (ct.size() != CiphertextSize) return Error::Text("invalid ciphertext size");
  if (sk.size() != SecretKeySize) return Error::Text("invalid secret key size");
  const uint8_t* pk = sk.data() + INDCPA_SECRETKEYBYTES;
  const uint8_t* hpk = pk + PublicKeySize;
  const uint8_t* z = hpk + SYMBYTES;
  uint8_t buf[2 * SYMBYTES];
  uint8_t kr[2 * SYMBYTES];
  uint8_t cmp[CiphertextSize];
  indcpaDec(buf, ct.data(), sk.data());
  // The hash stored in the secret key is used as it stands and is not computed again from pk.
  std::memcpy(buf + SYMBYTES, hpk, SYMBYTES);
  hashG(kr, buf);
  indcpaEnc(cmp, buf, pk, kr + SYMBYTES);
  const uint8_t fail = differs(ct.data(), cmp, CiphertextSize);
  hashH(kr + SYMBYTES, ct);
  // On a mismatch z replaces the first half of kr, so the result depends on z and the ciphertext
  // hash and repeats for the same input. The same steps run in both cases.
  cmov(kr, z, SYMBYTES, fail);  // implicit rejection
  SharedKey ss;
  shake256(ss, {ByteView(kr, sizeof kr)});
  Wipe(buf);
  Wipe(kr);
  return ss;
}

namespace detail {
// For the tests: the division by Q used by the roundings, over x.
uint32_t DivQForTest(uint32_t x) { return divq(x); }
}  // namespace detail

}  // namespace qc::crypto::kyber512
