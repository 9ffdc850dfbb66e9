#include <cstring>
#include <vector>

#include "crypto/internal/ed25519/edwards25519/edwards25519.h"

namespace qc::crypto::internal::ed25519::edwards25519 {

const std::array<uint8_t, 32> BasePointOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

namespace {

FieldElement feFromInt(int32_t v) {
  FieldElement f;
  FeZero(f);
  f[0] = static_cast<uint64_t>(v < 0 ? -int64_t(v) : v);
  if (v < 0) FeNeg(f, f);
  return f;
}

// z^e for an exponent given little-endian (start-up constants only).
FieldElement fePowBytes(const FieldElement& z, const std::array<uint8_t, 32>& e) {
  FieldElement r;
  FeOne(r);
  for (int i = 255; i >= 0; --i) {
    FeSquare(r, r);
    if ((e[i / 8] >> (i % 8)) & 1) FeMul(r, r, z);
  }
  return r;
}

// A field element through its canonical bytes: carried limbs.
FieldElement canonical(const FieldElement& f) {
  uint8_t b[32];
  FeToBytes(b, f);
  FieldElement r;
  FeFromBytes(r, b);
  return r;
}

struct Constants {
  FieldElement d, d2, sqrtM1, A;
  ExtendedGroupElement base;
  std::array<uint8_t, 32> baseBytes;
  PreComputedGroupElement bi[8];
  PreComputedGroupElement table[32][8];
};

PreComputedGroupElement toPreComputed(const ExtendedGroupElement& p, const FieldElement& d2) {
  FieldElement zi, x, y, xy;
  FeInvert(zi, p.Z);
  FeMul(x, p.X, zi);
  FeMul(y, p.Y, zi);
  PreComputedGroupElement r;
  FeAdd(r.yPlusX, y, x);
  FeSub(r.yMinusX, y, x);
  FeMul(xy, x, y);
  FeMul(r.xy2d, xy, d2);
  r.yPlusX = canonical(r.yPlusX);
  r.yMinusX = canonical(r.yMinusX);
  r.xy2d = canonical(r.xy2d);
  return r;
}

const Constants& K();

Constants build() {
  Constants c;
  // d = -121665 / 121666
  FieldElement inv, num = feFromInt(-121665);
  FeInvert(inv, feFromInt(121666));
  FeMul(c.d, num, inv);
  c.d = canonical(c.d);
  FeAdd(c.d2, c.d, c.d);
  c.d2 = canonical(c.d2);
  // sqrt(-1) = 2^((p - 1) / 4), the exponent 2^253 - 5.
  std::array<uint8_t, 32> e;
  e.fill(0xFF);
  e[0] = 0xFB;
  e[31] = 0x1F;
  c.sqrtM1 = canonical(fePowBytes(feFromInt(2), e));
  c.A = feFromInt(486662);
  return c;
}

// Builds the constants that need point arithmetic on top of the field ones.
Constants& mutableK() {
  static Constants c = build();
  return c;
}

}  // namespace

namespace {
const Constants& K() {
  static const bool done = [] {
    Constants& c = mutableK();
    // B: y = 4/5 with x even.
    FieldElement inv5, y;
    FeInvert(inv5, feFromInt(5));
    FeMul(y, feFromInt(4), inv5);
    FromParityAndY(c.base, 0, y);
    ToBytes(c.baseBytes.data(), c.base);
    // bi[k] = (2k + 1)·B
    ExtendedGroupElement p = c.base, twoB;
    GeDouble(twoB, c.base);
    for (int k = 0; k < 8; ++k) {
      c.bi[k] = toPreComputed(p, c.d2);
      GeAdd(p, p, twoB);
    }
    // table[i][j] = (j + 1)·256^i·B
    ExtendedGroupElement row = c.base;
    for (int i = 0; i < 32; ++i) {
      ExtendedGroupElement q = row;
      for (int j = 0; j < 8; ++j) {
        c.table[i][j] = toPreComputed(q, c.d2);
        GeAdd(q, q, row);
      }
      for (int k = 0; k < 8; ++k) GeDouble(row, row);
    }
    return true;
  }();
  (void)done;
  return mutableK();
}
}  // namespace

const FieldElement& d() { return mutableK().d; }
const FieldElement& d2() { return mutableK().d2; }
const FieldElement& SqrtM1() { return mutableK().sqrtM1; }
const FieldElement& A() { return mutableK().A; }
const std::array<uint8_t, 32>& BaseBytes() { return K().baseBytes; }
const ExtendedGroupElement& extendedBaseEl() { return K().base; }
const PreComputedGroupElement& baseTableEntry(int pos, int j) { return K().table[pos][j]; }

void Zero(ProjectiveGroupElement& p) {
  FeZero(p.X);
  FeOne(p.Y);
  FeOne(p.Z);
}
void Zero(ExtendedGroupElement& p) {
  FeZero(p.X);
  FeOne(p.Y);
  FeOne(p.Z);
  FeZero(p.T);
}
void Zero(PreComputedGroupElement& p) {
  FeOne(p.yPlusX);
  FeOne(p.yMinusX);
  FeZero(p.xy2d);
}

void Double(const ProjectiveGroupElement& p, CompletedGroupElement& r) {
  FieldElement t0;
  FeSquare(r.X, p.X);
  FeSquare(r.Z, p.Y);
  FeSquare2(r.T, p.Z);
  FeAdd(r.Y, p.X, p.Y);
  FeSquare(t0, r.Y);
  FeAdd(r.Y, r.Z, r.X);
  FeSub(r.Z, r.Z, r.X);
  FeSub(r.X, t0, r.Y);
  FeSub(r.T, r.T, r.Z);
}

void Double(const ExtendedGroupElement& p, CompletedGroupElement& r) {
  ProjectiveGroupElement q;
  ToProjective(p, q);
  Double(q, r);
}

void GeDouble(ExtendedGroupElement& r, const ExtendedGroupElement& p) {
  CompletedGroupElement c;
  Double(p, c);
  ToExtended(c, r);
}

void GeAdd(ExtendedGroupElement& r, const ExtendedGroupElement& a, const ExtendedGroupElement& b) {
  CachedGroupElement bc;
  ToCached(b, bc);
  CompletedGroupElement c;
  geAdd(c, a, bc);
  ToExtended(c, r);
}

namespace {
void addSub(CompletedGroupElement& r, const ExtendedGroupElement& p, const FieldElement& plus,
            const FieldElement& minus, const FieldElement& t2d, const FieldElement* z, bool sub) {
  FieldElement t0;
  FieldElement x1 = p.X, y1 = p.Y, z1 = p.Z, t1 = p.T;
  FeAdd(r.X, y1, x1);
  FeSub(r.Y, y1, x1);
  FeMul(r.Z, r.X, plus);
  FeMul(r.Y, r.Y, minus);
  FeMul(r.T, t2d, t1);
  if (z) {
    FeMul(r.X, z1, *z);
    FeAdd(t0, r.X, r.X);
  } else {
    FeAdd(t0, z1, z1);
  }
  FeSub(r.X, r.Z, r.Y);
  FeAdd(r.Y, r.Z, r.Y);
  if (sub) {
    FeSub(r.Z, t0, r.T);
    FeAdd(r.T, t0, r.T);
  } else {
    FeAdd(r.Z, t0, r.T);
    FeSub(r.T, t0, r.T);
  }
}
}  // namespace

void geAdd(CompletedGroupElement& r, const ExtendedGroupElement& p, const CachedGroupElement& q) {
  addSub(r, p, q.yPlusX, q.yMinusX, q.T2d, &q.Z, false);
}
void geSub(CompletedGroupElement& r, const ExtendedGroupElement& p, const CachedGroupElement& q) {
  addSub(r, p, q.yMinusX, q.yPlusX, q.T2d, &q.Z, true);
}
void geMixedAdd(CompletedGroupElement& r, const ExtendedGroupElement& p, const PreComputedGroupElement& q) {
  addSub(r, p, q.yPlusX, q.yMinusX, q.xy2d, nullptr, false);
}
void geMixedSub(CompletedGroupElement& r, const ExtendedGroupElement& p, const PreComputedGroupElement& q) {
  addSub(r, p, q.yMinusX, q.yPlusX, q.xy2d, nullptr, true);
}

void ToProjective(const CompletedGroupElement& c, ProjectiveGroupElement& r) {
  FeMul(r.X, c.X, c.T);
  FeMul(r.Y, c.Y, c.Z);
  FeMul(r.Z, c.Z, c.T);
}
void ToExtended(const CompletedGroupElement& c, ExtendedGroupElement& r) {
  FieldElement x, y, z, t;
  FeMul(x, c.X, c.T);
  FeMul(y, c.Y, c.Z);
  FeMul(z, c.Z, c.T);
  FeMul(t, c.X, c.Y);
  r.X = x;
  r.Y = y;
  r.Z = z;
  r.T = t;
}
void ToCached(const ExtendedGroupElement& p, CachedGroupElement& r) {
  FeAdd(r.yPlusX, p.Y, p.X);
  FeSub(r.yMinusX, p.Y, p.X);
  FeCopy(r.Z, p.Z);
  FeMul(r.T2d, p.T, d2());
}
void ToProjective(const ExtendedGroupElement& p, ProjectiveGroupElement& r) {
  r.X = p.X;
  r.Y = p.Y;
  r.Z = p.Z;
}
// (X : Y : Z) as (X·Z : Y·Z : Z² : X·Y), the same point.
void ToExtended(const ProjectiveGroupElement& p, ExtendedGroupElement& r) {
  FieldElement x, y, z, t;
  FeMul(x, p.X, p.Z);
  FeMul(y, p.Y, p.Z);
  FeSquare(z, p.Z);
  FeMul(t, p.X, p.Y);
  r.X = x;
  r.Y = y;
  r.Z = z;
  r.T = t;
}

namespace {
template <class P>
void toBytesImpl(uint8_t* s, const P& p) {
  FieldElement zi, x, y;
  FeInvert(zi, p.Z);
  FeMul(x, p.X, zi);
  FeMul(y, p.Y, zi);
  FeToBytes(s, y);
  s[31] ^= static_cast<uint8_t>(FeIsNegative(x) << 7);
}
}  // namespace

void ToBytes(uint8_t* s, const ExtendedGroupElement& p) { toBytesImpl(s, p); }
void ToBytes(uint8_t* s, const ProjectiveGroupElement& p) { toBytesImpl(s, p); }

bool FromParityAndY(ExtendedGroupElement& p, int bit, const FieldElement& y) {
  FieldElement u, v, v3, vxx, check, one;
  FeOne(one);
  FeCopy(p.Y, y);
  FeOne(p.Z);
  FeSquare(u, y);
  FeMul(v, u, d());
  FeSub(u, u, one);  // u = y² - 1
  FeAdd(v, v, one);  // v = d·y² + 1
  FeSquare(v3, v);
  FeMul(v3, v3, v);  // v³
  FeSquare(p.X, v3);
  FeMul(p.X, p.X, v);
  FeMul(p.X, p.X, u);  // u·v⁷
  fePow22523(p.X, p.X);
  FeMul(p.X, p.X, v3);
  FeMul(p.X, p.X, u);  // x = u·v³·(u·v⁷)^((p-5)/8)
  FeSquare(vxx, p.X);
  FeMul(vxx, vxx, v);
  FeSub(check, vxx, u);
  if (FeIsNonZero(check)) {
    FeAdd(check, vxx, u);
    if (FeIsNonZero(check)) return false;
    FeMul(p.X, p.X, SqrtM1());
  }
  if (FeIsNegative(p.X) != (bit & 1)) FeNeg(p.X, p.X);
  FeMul(p.T, p.X, p.Y);
  return true;
}

bool FromBytes(ExtendedGroupElement& p, const uint8_t* s) {
  FieldElement y;
  FeFromBytes(y, s);
  return FromParityAndY(p, s[31] >> 7, y);
}

namespace {
// Whether the low 255 bits of s, little-endian, are below p = 2^255 − 19.
bool belowFieldPrime(const uint8_t* s) {
  if ((s[31] & 0x7F) != 0x7F) return true;
  for (int i = 30; i >= 1; --i)
    if (s[i] != 0xFF) return true;
  return s[0] < 0xED;
}
// Whether (X : Y : Z) is the neutral point (0 : 1 : 1).
bool isNeutral(const ProjectiveGroupElement& p) {
  FieldElement yz;
  FeSub(yz, p.Y, p.Z);
  return !FeIsNonZero(p.X) && !FeIsNonZero(yz);
}
}  // namespace

bool FromBytesBaseGroup(ExtendedGroupElement& p, const uint8_t* s) {
  static const uint8_t identity[32] = {1};
  if (std::memcmp(s, identity, 32) == 0) return false;
  if (!FromBytes(p, s)) return false;
  // The canonical encoding, without re-encoding: y below p, and no sign bit
  // on x = 0 (whose negation is itself).
  if (!belowFieldPrime(s) || ((s[31] >> 7) && !FeIsNonZero(p.X))) return false;
  // l·P on public data: the variable-time double multiplication, l·P + 0·B.
  static const uint8_t zero[32] = {0};
  ProjectiveGroupElement lp;
  GeDoubleScalarMultVartime(lp, BasePointOrder.data(), p, zero);
  if (!isNeutral(lp)) return false;
  uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= s[i];
  return acc != 0;
}

void ExtendedGroupElementCopy(ExtendedGroupElement& t, const ExtendedGroupElement& u) { t = u; }

void ExtendedGroupElementCMove(ExtendedGroupElement& t, const ExtendedGroupElement& u, int32_t b) {
  FeCMove(t.X, u.X, b);
  FeCMove(t.Y, u.Y, b);
  FeCMove(t.Z, u.Z, b);
  FeCMove(t.T, u.T, b);
}

void PreComputedGroupElementCMove(PreComputedGroupElement& t, const PreComputedGroupElement& u, int32_t b) {
  // One pass over the 120 bytes of the three coordinates, in 64-bit words.
  static_assert(sizeof(PreComputedGroupElement) == 120);
  uint64_t x[15], y[15];
  std::memcpy(x, &t, sizeof x);
  std::memcpy(y, &u, sizeof y);
  const uint64_t mask = 0 - static_cast<uint64_t>(b);
  for (int i = 0; i < 15; ++i) x[i] ^= mask & (x[i] ^ y[i]);
  std::memcpy(&t, x, sizeof x);
}

namespace {
int32_t equal(int32_t b, int32_t c) {
  uint32_t x = static_cast<uint32_t>(b ^ c);
  x -= 1;
  return static_cast<int32_t>(x >> 31);
}
int32_t negative(int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(b) >> 31); }
}  // namespace

namespace {
// t = b·(the row's base), from the row's multiples 1..8 in affine form, for b
// in [−8, 8]: one pass over the row's 8·15 words, every word read and masked,
// the entry whose index equals |b| kept (the identity for b = 0), then
// negated when b < 0. No branch and no memory index depends on b. Two forms
// of the pass: pairs of words in 128-bit vectors (plain SSE2 on x86-64; the
// compiler splits them where there are none), and on AVX2 processors runs of
// four in 256-bit vectors.
typedef uint64_t wordPair __attribute__((vector_size(16)));

// The masks of the pass: none for the identity, each[k] for entry k.
struct selectMasks {
  uint64_t none, neg;
  uint64_t each[8];
};
selectMasks masksOf(int32_t b) {
  selectMasks m;
  const int32_t bneg = negative(b);
  const int32_t babs = b - ((-bneg & b) * 2);
  m.none = 0 - static_cast<uint64_t>(equal(babs, 0));
  m.neg = 0 - static_cast<uint64_t>(bneg);
  for (int k = 0; k < 8; ++k) m.each[k] = 0 - static_cast<uint64_t>(equal(babs, k + 1));
  return m;
}

// t from the selected words acc: swapped and negated for a negative digit.
// The table's words are carried limbs (below 2^51), so 4·p − 2·d·x·y needs no
// carry pass: its limbs stay below 2^53, which products accept.
[[gnu::always_inline]] inline void finishSelect(PreComputedGroupElement& t, const uint64_t* acc, uint64_t neg) {
  // −(x, y) swaps y + x with y − x and negates 2·d·x·y.
  for (int i = 0; i < 5; ++i) {
    const uint64_t sw = neg & (acc[i] ^ acc[5 + i]);
    t.yPlusX[i] = acc[i] ^ sw;
    t.yMinusX[i] = acc[5 + i] ^ sw;
    const uint64_t xy = acc[10 + i], nxy = (i == 0 ? fe51::k4P0 : fe51::k4P) - xy;
    t.xy2d[i] = xy ^ (neg & (xy ^ nxy));
  }
}

void selectRowPairs(PreComputedGroupElement& t, const PreComputedGroupElement* row, int32_t b) {
  static_assert(sizeof(PreComputedGroupElement) == 15 * sizeof(uint64_t));
  const selectMasks m = masksOf(b);
  // The identity: y + x = y − x = 1 (words 0 and 5), 2·d·x·y = 0.
  wordPair v[7] = {wordPair{m.none & 1, 0}, wordPair{0, 0}, wordPair{0, m.none & 1}, wordPair{0, 0},
                   wordPair{0, 0},          wordPair{0, 0}, wordPair{0, 0}};
  uint64_t last = 0;
  for (int k = 0; k < 8; ++k) {
    const wordPair mm = {m.each[k], m.each[k]};
    const unsigned char* e = reinterpret_cast<const unsigned char*>(&row[k]);
#pragma GCC unroll 7
    for (int j = 0; j < 7; ++j) {
      wordPair w;
      std::memcpy(&w, e + 16 * j, sizeof w);
      v[j] |= mm & w;
    }
    uint64_t w14;
    std::memcpy(&w14, e + 112, sizeof w14);
    last |= m.each[k] & w14;
  }
  uint64_t acc[15];
  std::memcpy(acc, v, sizeof v);
  acc[14] = last;
  finishSelect(t, acc, m.neg);
}

#if defined(__x86_64__)
typedef uint64_t wordQuad __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void selectRowQuads(PreComputedGroupElement& t, const PreComputedGroupElement* row,
                                                    int32_t b) {
  const selectMasks m = masksOf(b);
  // Words 0..11 in three quads, 12..13 in a pair, 14 alone.
  wordQuad q0 = {m.none & 1, 0, 0, 0}, q1 = {0, m.none & 1, 0, 0}, q2 = {0, 0, 0, 0};
  wordPair p3 = {0, 0};
  uint64_t last = 0;
  for (int k = 0; k < 8; ++k) {
    const uint64_t mk = m.each[k];
    const wordQuad mq = {mk, mk, mk, mk};
    const wordPair mp = {mk, mk};
    const unsigned char* e = reinterpret_cast<const unsigned char*>(&row[k]);
    wordQuad w0, w1, w2;
    wordPair w3;
    uint64_t w14;
    std::memcpy(&w0, e, sizeof w0);
    std::memcpy(&w1, e + 32, sizeof w1);
    std::memcpy(&w2, e + 64, sizeof w2);
    std::memcpy(&w3, e + 96, sizeof w3);
    std::memcpy(&w14, e + 112, sizeof w14);
    q0 |= mq & w0;
    q1 |= mq & w1;
    q2 |= mq & w2;
    p3 |= mp & w3;
    last |= mk & w14;
  }
  uint64_t acc[15];
  std::memcpy(acc, &q0, 32);
  std::memcpy(acc + 4, &q1, 32);
  std::memcpy(acc + 8, &q2, 32);
  std::memcpy(acc + 12, &p3, 16);
  acc[14] = last;
  finishSelect(t, acc, m.neg);
}
#endif

using rowSelect = void (*)(PreComputedGroupElement&, const PreComputedGroupElement*, int32_t);

// The forms this processor runs, the fastest first.
std::vector<rowSelect> selectForms() {
  std::vector<rowSelect> forms;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) forms.push_back(selectRowQuads);
#endif
  forms.push_back(selectRowPairs);
  return forms;
}

rowSelect chooseSelect() { return selectForms().front(); }

// The form this processor runs, chosen on first use.
rowSelect rowSelector() {
  static const rowSelect chosen = chooseSelect();
  return chosen;
}
}  // namespace

void selectPoint(PreComputedGroupElement& t, int pos, int32_t b) { rowSelector()(t, K().table[pos], b); }

int SelectPointForms() { return static_cast<int>(selectForms().size()); }

void selectPointForm(int form, PreComputedGroupElement& t, int pos, int32_t b) {
  selectForms().at(static_cast<size_t>(form))(t, K().table[pos], b);
}

namespace {
// t = b·A from the cached multiples A, 2A, …, 8A, for b in [−8, 8], reading
// every entry (constant time in b).
void selectCached(CachedGroupElement& t, const CachedGroupElement* Ai, int32_t b) {
  const int32_t bneg = negative(b);
  const int32_t babs = b - ((-bneg & b) * 2);
  const uint64_t none = 0 - static_cast<uint64_t>(equal(babs, 0));
  FieldElement yp{none & 1, 0, 0, 0, 0}, ym{none & 1, 0, 0, 0, 0}, z{none & 1, 0, 0, 0, 0}, t2d{};
  for (int k = 0; k < 8; ++k) {
    const uint64_t m = 0 - static_cast<uint64_t>(equal(babs, k + 1));
    const CachedGroupElement& e = Ai[k];
    for (int i = 0; i < 5; ++i) {
      yp[i] |= m & e.yPlusX[i];
      ym[i] |= m & e.yMinusX[i];
      z[i] |= m & e.Z[i];
      t2d[i] |= m & e.T2d[i];
    }
  }
  const uint64_t neg = 0 - static_cast<uint64_t>(bneg);
  FieldElement nt;
  FeNeg(nt, t2d);
  for (int i = 0; i < 5; ++i) {
    const uint64_t sw = neg & (yp[i] ^ ym[i]);
    t.yPlusX[i] = yp[i] ^ sw;
    t.yMinusX[i] = ym[i] ^ sw;
    t.Z[i] = z[i];
    t.T2d[i] = t2d[i] ^ (neg & (t2d[i] ^ nt[i]));
  }
}
}  // namespace

// Signed radix-16 digits of a (64 in [−8, 7] and a last carry of 0 or 1),
// from the top: four doublings and one addition of a selected multiple per
// digit, every table entry read each time (constant time in a).
void GeScalarMult(ExtendedGroupElement& r, const uint8_t* a, const ExtendedGroupElement& Ain) {
  int8_t e[65];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  int8_t carry = 0;
  for (int i = 0; i < 64; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  e[64] = carry;

  CachedGroupElement Ai[8];
  ExtendedGroupElement m;
  ToCached(Ain, Ai[0]);
  GeDouble(m, Ain);
  ToCached(m, Ai[1]);
  for (int k = 2; k < 8; ++k) {
    GeAdd(m, m, Ain);
    ToCached(m, Ai[k]);
  }

  ExtendedGroupElement acc;
  Zero(acc);
  CompletedGroupElement c;
  ProjectiveGroupElement s;
  CachedGroupElement t;
  selectCached(t, Ai, e[64]);
  geAdd(c, acc, t);
  ToProjective(c, s);
  for (int i = 63; i >= 0; --i) {
    for (int k = 0; k < 3; ++k) {
      Double(s, c);
      ToProjective(c, s);
    }
    Double(s, c);
    ToExtended(c, acc);
    selectCached(t, Ai, e[i]);
    geAdd(c, acc, t);
    if (i) ToProjective(c, s);
  }
  ToExtended(c, r);
}

void GeScalarMultBase(ExtendedGroupElement& h, const uint8_t* a) {
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  // Odd digits first, then 16 times their sum, then the even digits.
  const auto& table = K().table;
  const rowSelect selectRow = rowSelector();
  ExtendedGroupElement acc;
  Zero(acc);
  CompletedGroupElement r;
  PreComputedGroupElement t;
  ProjectiveGroupElement s;
  for (int i = 1; i < 64; i += 2) {
    selectRow(t, table[i / 2], e[i]);
    geMixedAdd(r, acc, t);
    if (i < 63) ToExtended(r, acc);
  }
  ToProjective(r, s);
  for (int k = 0; k < 3; ++k) {
    Double(s, r);
    ToProjective(r, s);
  }
  Double(s, r);
  ToExtended(r, acc);
  for (int i = 0; i < 64; i += 2) {
    selectRow(t, table[i / 2], e[i]);
    geMixedAdd(r, acc, t);
    ToExtended(r, acc);
  }
  h = acc;
}

void slide(int8_t* r, const uint8_t* a) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      int shifted = r[i + b] * (1 << b);
      if (r[i] + shifted <= 15) {
        r[i] = static_cast<int8_t>(r[i] + shifted);
        r[i + b] = 0;
      } else if (r[i] - shifted >= -15) {
        r[i] = static_cast<int8_t>(r[i] - shifted);
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

namespace {
// The odd multiples A, 3A, …, 15A of a point, cached for additions.
void oddMultiples(CachedGroupElement* Ai, const ExtendedGroupElement& A) {
  CompletedGroupElement t;
  ExtendedGroupElement u, A2;
  ToCached(A, Ai[0]);
  Double(A, t);
  ToExtended(t, A2);
  for (int k = 0; k < 7; ++k) {
    geAdd(t, A2, Ai[k]);
    ToExtended(t, u);
    ToCached(u, Ai[k + 1]);
  }
}
// t += digit·A (a signed odd digit of a sliding window), through u.
inline void addDigit(CompletedGroupElement& t, ExtendedGroupElement& u, int8_t digit, const CachedGroupElement* Ai) {
  if (digit > 0) {
    ToExtended(t, u);
    geAdd(t, u, Ai[digit / 2]);
  } else if (digit < 0) {
    ToExtended(t, u);
    geSub(t, u, Ai[(-digit) / 2]);
  }
}
}  // namespace

namespace {
// a·A plus the part of b that addB adds (b's digit, t, u), by one chain of
// doublings over both sliding windows.
template <class AddB>
void doubleMultVartime(ProjectiveGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A, const uint8_t* b,
                       int8_t* bslide, AddB&& addB) {
  int8_t aslide[256];
  slide(aslide, a);
  slide(bslide, b);
  CachedGroupElement Ai[8];
  oddMultiples(Ai, A);
  CompletedGroupElement t;
  ExtendedGroupElement u;
  Zero(r);
  int i = 255;
  for (; i >= 0; --i)
    if (aslide[i] || bslide[i]) break;
  for (; i >= 0; --i) {
    Double(r, t);
    addDigit(t, u, aslide[i], Ai);
    addB(bslide[i], t, u);
    ToProjective(t, r);
  }
}
}  // namespace

void GeDoubleScalarMultVartime(ProjectiveGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A,
                               const uint8_t* b) {
  const Constants& c = K();
  int8_t bslide[256];
  doubleMultVartime(r, a, A, b, bslide, [&](int8_t digit, CompletedGroupElement& t, ExtendedGroupElement& u) {
    if (digit > 0) {
      ToExtended(t, u);
      geMixedAdd(t, u, c.bi[digit / 2]);
    } else if (digit < 0) {
      ToExtended(t, u);
      geMixedSub(t, u, c.bi[(-digit) / 2]);
    }
  });
}

void GeDoubleScalarMultVartime2(ProjectiveGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A,
                                const uint8_t* b, const ExtendedGroupElement& B) {
  CachedGroupElement Bi[8];
  oddMultiples(Bi, B);
  int8_t bslide[256];
  doubleMultVartime(r, a, A, b, bslide, [&](int8_t digit, CompletedGroupElement& t, ExtendedGroupElement& u) {
    addDigit(t, u, digit, Bi);
  });
}

}  // namespace qc::crypto::internal::ed25519::edwards25519
