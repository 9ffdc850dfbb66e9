/*
 * Makes a Falcon key pair from a seeded SHAKE stream: it draws small polynomials f and g, rejects
 * pairs whose norms are too large, derives the public polynomial and solves f*G - g*F = q for F
 * and G. The solver takes field norms of f and g down to degree 1, finds a Bezout pair there, then
 * climbs back level by level, lifting (F, G) and reducing them against (f, g). The levels share
 * one word buffer: each leaves its (F, G) at the start, where the next one reads them. A failed
 * solve returns 0, and the generation loop then draws a new f and g. A falcon_keygen must be
 * created, then seeded, before it can make keys.
 */
#include "crypto/falcon/keygen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/bigint.h"
#include "crypto/falcon/wipe.h"
#include "crypto/falcon/codec.h"
#include "crypto/falcon/fft.h"
#include "crypto/falcon/residue.h"
#include "crypto/falcon/tables.h"
#include "crypto/falcon/vrfy.h"

namespace qc::crypto::falcon {

const uint64_t gauss_1024_12289[27] = {
    1283868770400643928u, 6416574995475331444u, 4078260278032692663u, 2353523259288686585u,
    1227179971273316331u, 575931623374121527u,  242543240509105209u,  91437049221049666u,
    30799446349977173u,   9255276791179340u,    2478152334826140u,    590642893610164u,
    125206034929641u,     23590435911403u,      3948334035941u,       586753615614u,
    77391054539u,         9056793210u,          940121950u,           86539696u,
    7062824u,             510971u,              32764u,               1862u,
    94u,                  4u,                   0u};

// Words of 31 bits per coefficient of f and g, indexed by depth. The last entry, 212, is for the
// single integers left at depth 10, so logn may not exceed 10.
const size_t max_bl_small2[11] = {1, 1, 2, 2, 4, 7, 14, 27, 53, 106, 212};
// Words per coefficient of F and G at each depth after lifting and before reduction. There is no
// entry for depth 10, because nothing is lifted into the deepest level.
const size_t max_bl_large2[10] = {2, 2, 5, 7, 12, 22, 42, 80, 157, 310};

namespace {



// A view of the work buffer k words further; floating views need even k.
uint32_t* align_u32_i(uint32_t* base, size_t k) { return base + k; }
// The buffer is allocated as uint64_t, so an even word offset keeps the 8-byte fpr values aligned;
// an odd one aborts instead of giving a misaligned view.
uint32_t* align_fpr_i(uint32_t* base, size_t k) {
  if ((k & 1) != 0) {
    std::fputs("WARNING: align_fpr_i(), k be a multiple of sizefpr.\n", stderr);
    std::abort();
  }
  return base + k;
}
// Rounds up to an even word offset: 7 becomes 8, and 8 stays 8.
size_t even_up(size_t k) { return (k + 1) & ~size_t(1); }

// Reads a 31-bit two's complement word whose sign is bit 30: the left shift moves that bit to the
// top and the arithmetic right shift spreads it, so 0x7FFFFFFF gives -1.
int32_t word_to_int(uint32_t w) { return static_cast<int32_t>(w << 1) >> 1; }

// One halving step of the field norm: f_d, g_d (n values of slen words, in
// residue form) at data -> f_(d+1), g_(d+1) (n/2 values of tlen words).
void make_fg_step(uint32_t* data, unsigned logn, unsigned depth, int in_ntt, int out_ntt) {
  // The outputs take the first n*tlen words, the source copies follow them, and the transform
  // tables and t1 come last. Input sits at data, where the output goes, so it has to be moved up
  // before anything is written.
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t slen = max_bl_small2[depth];
  size_t tlen = max_bl_small2[depth + 1];
  uint32_t* fd = data;
  uint32_t* gd = fd + hn * tlen;
  uint32_t* fs = gd + hn * tlen;
  uint32_t* gs = fs + n * slen;
  uint32_t* gm = gs + n * slen;
  uint32_t* igm = gm + n;
  uint32_t* t1 = igm + n;
  std::memmove(fs, data, 2 * n * slen * sizeof *data);

  // The first slen primes already have residues in the input. The source stays in residue form
  // throughout this loop, because the later primes need it rebuilt as integers.
  for (size_t u = 0; u < slen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    modp_mkgm2(gm, igm, logn, primes2[u].g, p, p0i);
    for (size_t v = 0; v < n; v++) t1[v] = fs[v * slen + u];
    if (!in_ntt) modp_NTT2(t1, gm, logn, p, p0i);
    // Neighbouring transformed values belong to x and -x, so their product is f(x)*f(-x), the
    // field norm at x^2. One Montgomery product leaves a factor 1/R, which the multiplication by
    // R2 removes.
    for (size_t v = 0; v < hn; v++) {
      fd[v * tlen + u] = modp_montymul(modp_montymul(t1[2 * v], t1[2 * v + 1], p, p0i), R2, p, p0i);
    }
    // The CRT below works on coefficients, so a transformed source is brought back first. An
    // untransformed one was only copied to t1 and is still intact.
    if (in_ntt) modp_iNTT2_ext(fs + u, slen, igm, logn, p, p0i);
    for (size_t v = 0; v < n; v++) t1[v] = gs[v * slen + u];
    if (!in_ntt) modp_NTT2(t1, gm, logn, p, p0i);
    for (size_t v = 0; v < hn; v++) {
      gd[v * tlen + u] = modp_montymul(modp_montymul(t1[2 * v], t1[2 * v + 1], p, p0i), R2, p, p0i);
    }
    if (in_ntt) modp_iNTT2_ext(gs + u, slen, igm, logn, p, p0i);
    if (!out_ntt) {
      modp_iNTT2_ext(fd + u, tlen, igm, logn - 1, p, p0i);
      modp_iNTT2_ext(gd + u, tlen, igm, logn - 1, p, p0i);
    }
  }

  // The norm needs more words than its source, so residues for the extra primes must come from the
  // full signed integers. At depth 4, with slen 4 and tlen 7, primes 0 to 3 are done above and
  // primes 4 to 6 below.
  zint_rebuild_CRT(fs, slen, slen, n, primes2, 1, t1);
  zint_rebuild_CRT(gs, slen, slen, n, primes2, 1, t1);

  for (size_t u = slen; u < tlen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    uint32_t Rx = modp_Rx(static_cast<unsigned>(slen), p, p0i, R2);
    modp_mkgm2(gm, igm, logn, primes2[u].g, p, p0i);
    // Reduces the rebuilt slen-word signed integer modulo a prime it had no residue for; Rx
    // depends on the word count, so it must be computed from slen.
    for (size_t v = 0; v < n; v++) t1[v] = zint_mod_small_signed(fs + v * slen, slen, p, p0i, R2, Rx);
    modp_NTT2(t1, gm, logn, p, p0i);
    for (size_t v = 0; v < hn; v++) {
      fd[v * tlen + u] = modp_montymul(modp_montymul(t1[2 * v], t1[2 * v + 1], p, p0i), R2, p, p0i);
    }
    for (size_t v = 0; v < n; v++) t1[v] = zint_mod_small_signed(gs + v * slen, slen, p, p0i, R2, Rx);
    modp_NTT2(t1, gm, logn, p, p0i);
    for (size_t v = 0; v < hn; v++) {
      gd[v * tlen + u] = modp_montymul(modp_montymul(t1[2 * v], t1[2 * v + 1], p, p0i), R2, p, p0i);
    }
    if (!out_ntt) {
      modp_iNTT2_ext(fd + u, tlen, igm, logn - 1, p, p0i);
      modp_iNTT2_ext(gd + u, tlen, igm, logn - 1, p, p0i);
    }
  }
}

// f and g at the given depth, in residue form (transformed when out_ntt).
void make_fg(uint32_t* data, const int16_t* f, const int16_t* g, unsigned logn, unsigned depth, int out_ntt) {
  // Depth 0 needs one word per coefficient, so f and g start as residues modulo the first prime
  // alone.
  size_t n = size_t(1) << logn;
  uint32_t* ft = data;
  uint32_t* gt = ft + n;
  uint32_t p0 = primes2[0].p;
  for (size_t u = 0; u < n; u++) {
    ft[u] = modp_set(f[u], p0);
    gt[u] = modp_set(g[u], p0);
  }
  // With depth 0 the step loop below runs zero times, so a transformed result has to be produced
  // here.
  if (depth == 0 && out_ntt) {
    uint32_t p0i = modp_ninv31(p0);
    uint32_t* gm = gt + n;
    uint32_t* igm = gm + n;
    modp_mkgm2(gm, igm, logn, primes2[0].g, p0, p0i);
    modp_NTT2(ft, gm, logn, p0, p0i);
    modp_NTT2(gt, gm, logn, p0, p0i);
    return;
  }
  // Values stay transformed between steps, which saves an inverse and a forward transform each
  // time. For depth 3 and out_ntt 0 the (in, out) flags run (0,1), (1,1), (1,0).
  for (unsigned d = 0; d < depth; d++) {
    make_fg_step(data, logn - d, d, d != 0, (d + 1) < depth || out_ntt);
  }
}

// At degree 1 the polynomials have shrunk to two integers, and the equation becomes an ordinary
// Bezout relation scaled by q. Leaves F then G, len words each, at the start of tmp; returns 0 if
// the pair has no usable solution.
int solve_NTRU_deepest(unsigned logn_top, const int16_t* f, const int16_t* g, uint32_t* tmp) {
  size_t len = max_bl_small2[logn_top];
  uint32_t* Fp = tmp;
  uint32_t* Gp = Fp + len;
  uint32_t* fp = Gp + len;
  uint32_t* gp = fp + len;
  uint32_t* t1 = gp + len;
  // With one coefficient per polynomial, make_fg puts f at fp and g exactly len words later, which
  // is gp. The two values can therefore be rebuilt together, here as unsigned integers.
  make_fg(fp, f, g, logn_top, logn_top, 0);
  zint_rebuild_CRT(fp, len, len, 2, primes2, 0, t1);
  if (!zint_bezout(Gp, Fp, fp, gp, len, t1)) return 0;
  // A non-zero carry means the product with q no longer fits in len words.
  if (zint_mul_small(Fp, len, FALCON_Q) != 0 || zint_mul_small(Gp, len, FALCON_Q) != 0) return 0;
  // Both must stay non-negative as signed values of len words.
  if ((Fp[len - 1] >> 30) != 0 || (Gp[len - 1] >> 30) != 0) return 0;
  return 1;
}

// Lifts (F', G') of degree n/2 (transformed, mod p) to (F, G) of degree n:
// F(x) = F'(x^2) g(-x), G(x) = G'(x^2) f(-x), on transformed values.
void lift_FG(uint32_t* Ft, uint32_t* Gt, size_t stride, const uint32_t* Fp, const uint32_t* Gp, const uint32_t* fx,
             const uint32_t* gx, size_t hn, uint32_t p, uint32_t p0i, uint32_t R2) {
  // At the point x of each pair the factor needed is g(-x), stored at the odd index, and at -x it
  // is g(x); hence the crossed use of A and B. Since f(x)*f(-x)*G' - g(x)*g(-x)*F' is the equation
  // of the level below, its right side q carries over unchanged. Ft and Gt must not overlap Fp and
  // Gp.
  for (size_t v = 0; v < hn; v++) {
    uint32_t ftA = fx[(v << 1) + 0];
    uint32_t ftB = fx[(v << 1) + 1];
    uint32_t gtA = gx[(v << 1) + 0];
    uint32_t gtB = gx[(v << 1) + 1];
    // Multiplying by R2 puts the value in Montgomery form, so the single product that follows
    // comes out without a stray 1/R.
    uint32_t mFp = modp_montymul(Fp[v], R2, p, p0i);
    uint32_t mGp = modp_montymul(Gp[v], R2, p, p0i);
    uint32_t* x = Ft + (v << 1) * stride;
    uint32_t* y = Gt + (v << 1) * stride;
    x[0] = modp_montymul(gtB, mFp, p, p0i);
    x[stride] = modp_montymul(gtA, mFp, p, p0i);
    y[0] = modp_montymul(ftB, mGp, p, p0i);
    y[stride] = modp_montymul(ftA, mGp, p, p0i);
  }
}

// Expects (F', G') of depth + 1 at the start of tmp, dlen signed words per coefficient, and
// replaces them with the reduced (F, G) of this depth, slen words per coefficient. Returns 0 when
// the reduction cannot bring them down to that size.
int solve_NTRU_intermediate(unsigned logn_top, const int16_t* f, const int16_t* g, unsigned depth, uint32_t* tmp) {
  unsigned logn = logn_top - depth;
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t slen = max_bl_small2[depth];
  size_t dlen = max_bl_small2[depth + 1];
  size_t llen = max_bl_large2[depth];

  uint32_t* Fd = tmp;
  uint32_t* Gd = Fd + dlen * hn;
  uint32_t* ft = Gd + dlen * hn;
  // Built behind Fd and Gd, which must survive, and left transformed because the lift wants values
  // rather than coefficients.
  make_fg(ft, f, g, logn_top, depth, 1);

  // F and G need 2*n*llen words at the start of the buffer, so f and g and then the smaller (F',
  // G') move above that area. Writing Ft without this would overwrite the Fd values still being
  // read.
  uint32_t* Ft = tmp;
  uint32_t* Gt = Ft + n * llen;
  uint32_t* t1 = Gt + n * llen;
  std::memmove(t1, ft, 2 * n * slen * sizeof *ft);
  ft = t1;
  uint32_t* gt = ft + slen * n;
  t1 = gt + slen * n;
  std::memmove(t1, Fd, 2 * hn * dlen * sizeof *Fd);
  Fd = t1;
  Gd = Fd + hn * dlen;

  // Turns F' and G' into residues for all llen primes. Only the first hn coefficients of Ft and Gt
  // are filled here; the lift later doubles that to n.
  for (size_t u = 0; u < llen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    uint32_t Rx = modp_Rx(static_cast<unsigned>(dlen), p, p0i, R2);
    for (size_t v = 0; v < hn; v++) {
      Ft[v * llen + u] = zint_mod_small_signed(Fd + v * dlen, dlen, p, p0i, R2, Rx);
      Gt[v * llen + u] = zint_mod_small_signed(Gd + v * dlen, dlen, p, p0i, R2, Rx);
    }
  }

  for (size_t u = 0; u < llen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    // By now the loop has returned all slen residues of f and g to coefficient form, so the
    // integers can be rebuilt for the remaining primes and for the reduction. At depth 5 that
    // happens at u = 7 of 22. The scratch at t1 is free here, since the tables are remade just
    // below.
    if (u == slen) {
      zint_rebuild_CRT(ft, slen, slen, n, primes2, 1, t1);
      zint_rebuild_CRT(gt, slen, slen, n, primes2, 1, t1);
    }
    uint32_t* gm = t1;
    uint32_t* igm = gm + n;
    uint32_t* fx = igm + n;
    uint32_t* gx = fx + n;
    modp_mkgm2(gm, igm, logn, primes2[u].g, p, p0i);
    if (u < slen) {
      // The transformed values are copied out first, because the inverse transforms that follow
      // work in place.
      for (size_t v = 0; v < n; v++) {
        fx[v] = ft[v * slen + u];
        gx[v] = gt[v * slen + u];
      }
      modp_iNTT2_ext(ft + u, slen, igm, logn, p, p0i);
      modp_iNTT2_ext(gt + u, slen, igm, logn, p, p0i);
    } else {
      uint32_t Rx = modp_Rx(static_cast<unsigned>(slen), p, p0i, R2);
      for (size_t v = 0; v < n; v++) {
        fx[v] = zint_mod_small_signed(ft + v * slen, slen, p, p0i, R2, Rx);
        gx[v] = zint_mod_small_signed(gt + v * slen, slen, p, p0i, R2, Rx);
      }
      modp_NTT2(fx, gm, logn, p, p0i);
      modp_NTT2(gx, gm, logn, p, p0i);
    }
    uint32_t* Fp = gx + n;
    uint32_t* Gp = Fp + hn;
    // The lift writes its results into the same columns of Ft and Gt, so the half-length inputs
    // are gathered into separate arrays first.
    for (size_t v = 0; v < hn; v++) {
      Fp[v] = Ft[v * llen + u];
      Gp[v] = Gt[v * llen + u];
    }
    modp_NTT2(Fp, gm, logn - 1, p, p0i);
    modp_NTT2(Gp, gm, logn - 1, p, p0i);
    lift_FG(Ft + u, Gt + u, llen, Fp, Gp, fx, gx, hn, p, p0i, R2);
    modp_iNTT2_ext(Ft + u, llen, igm, logn, p, p0i);
    modp_iNTT2_ext(Gt + u, llen, igm, logn, p, p0i);
  }
  zint_rebuild_CRT(Ft, llen, llen, n, primes2, 1, t1);
  zint_rebuild_CRT(Gt, llen, llen, n, primes2, 1, t1);

  // Babai reduction in floating point.
  size_t off = even_up(static_cast<size_t>(t1 - tmp));
  // From t1 onward the buffer is scratch again, as the lifted integers have replaced F' and G'.
  // The floating arrays start there, at an even offset.
  uint32_t* rt3 = align_fpr_i(tmp, off);
  uint32_t* rt4 = rt3 + 2 * n;
  uint32_t* rt5 = rt4 + 2 * n;
  // rt5 takes only n words, half of the other arrays: f*adj(f) + g*adj(g) is its own adjoint, so
  // n/2 real values describe it.
  uint32_t* rt1 = rt5 + n;
  uint32_t* rt2 = rt1 + 2 * n;
  int32_t* k = reinterpret_cast<int32_t*>(align_u32_i(rt2, 2 * n));
  uint32_t* t2 = reinterpret_cast<uint32_t*>(k + n);

  // Both polynomials are scaled by the same power of two, the larger bit length, so their ratio to
  // each other is kept.
  uint32_t maxbl_f = poly_max_bitlength(ft, slen, slen, logn, 0);
  uint32_t maxbl_g = poly_max_bitlength(gt, slen, slen, logn, 0);
  uint32_t maxbl_fg = maxbl_f > maxbl_g ? maxbl_f : maxbl_g;
  poly_big_to_fp_32(rt3, ft, slen, slen, logn, 0, maxbl_fg, static_cast<int>(maxbl_fg));
  poly_big_to_fp_32(rt4, gt, slen, slen, logn, 0, maxbl_fg, static_cast<int>(maxbl_fg));
  falcon_FFT_32(rt3, logn);
  falcon_FFT_32(rt4, logn);
  // f and g do not change during the reduction, so the inverse norm and the two adjoints are
  // computed once before the loop.
  falcon_poly_invnorm2_fft_32(rt5, rt3, rt4, logn);
  falcon_poly_adj_fft_32(rt3, logn);
  falcon_poly_adj_fft_32(rt4, logn);

  size_t flen = llen;
  uint32_t prev = UINT32_MAX;
  uint32_t maxbl_FG = 0;
  for (;;) {
    // As F and G shrink, flen drops the top words that are no longer needed but keeps a margin
    // above the longest coefficient. With maxbl_FG = 100, flen goes from 5 to 4 words, since 155
    // >= 143 but 124 < 143.
    uint32_t mF = poly_max_bitlength(Ft, flen, llen, logn, 0);
    uint32_t mG = poly_max_bitlength(Gt, flen, llen, logn, 0);
    maxbl_FG = mF > mG ? mF : mG;
    while (flen * 31 >= maxbl_FG + 43) flen--;
    // Stops once F and G are no longer than f and g, or when the last pass failed to shorten them;
    // the second test guarantees that the loop ends.
    if (maxbl_FG <= maxbl_fg || maxbl_FG >= prev) break;
    // Keeps about the top 30 bits of F and G in front of the binary point: a length of 200 gives a
    // scale of 170.
    int scale_FG = static_cast<int>(maxbl_FG) - 30;
    if (scale_FG < 0) scale_FG = 0;
    poly_big_to_fp_32(rt1, Ft, flen, llen, logn, 0, maxbl_FG, scale_FG);
    poly_big_to_fp_32(rt2, Gt, flen, llen, logn, 0, maxbl_FG, scale_FG);
    falcon_FFT_32(rt1, logn);
    falcon_FFT_32(rt2, logn);
    // rt3 and rt4 hold adjoints, so rt2 becomes (F*adj(f) + G*adj(g)) / (f*adj(f) + g*adj(g)), the
    // multiple of (f, g) to subtract, off by the factor 2^(scale_FG - maxbl_fg).
    falcon_poly_mul_fft_32(rt1, rt3, logn);
    falcon_poly_mul_fft_32(rt2, rt4, logn);
    falcon_poly_add_32(rt2, rt1, logn);
    falcon_poly_mul_autoadj_fft_32(rt2, rt5, logn);
    falcon_iFFT_32(rt2, logn);
    const fpr* t = fpr_view(rt2);
    uint64_t mk = 0;
    for (size_t u = 0; u < n; u++) {
      int64_t z = fpr_rint(t[u]);
      // Negating INT64_MIN would overflow, so its magnitude is written out. Magnitudes of 2^62 and
      // above are refused next, so the later negation cannot meet that value.
      uint64_t az = z == INT64_MIN ? (uint64_t(1) << 63) : static_cast<uint64_t>(z < 0 ? -z : z);
      if (az > mk) mk = az;
    }
    if (mk >= (uint64_t(1) << 62)) return 0;
    // Finds the smallest shift J that brings the largest quotient below 2^31, so that it fits in
    // k. For 2^33, hk is 4, J becomes 3 and the shifted value is 2^30.
    uint64_t hk = mk >> 31;
    int J = 0;
    while (hk) {
      J++;
      hk >>= 1;
    }
    int scale_k;
    // Using J alone would make the shift sc negative, so scale_k is raised until sc is exactly 0.
    // With maxbl_fg 100, scale_FG 80 and J 3, scale_k is 20. Above 62 each quotient, being below
    // 2^62, would become zero and the pass would change nothing.
    if (J + scale_FG < static_cast<int>(maxbl_fg)) {
      scale_k = static_cast<int>(maxbl_fg) - scale_FG;
      if (scale_k > 62) break;
    } else {
      scale_k = J;
    }
    for (size_t u = 0; u < n; u++) {
      int64_t z = fpr_rint(t[u]);
      // Shifting the magnitude rounds towards zero for both signs: -5 shifted by 1 gives -2, not
      // -3.
      uint64_t az = static_cast<uint64_t>(z < 0 ? -z : z) >> scale_k;
      k[u] = z < 0 ? -static_cast<int32_t>(az) : static_cast<int32_t>(az);
    }
    scale_FG += scale_k;
    // The factor left over from both scalings: the pass subtracts k*2^sc times (f, g). With
    // maxbl_fg 100, scale_FG 120 and scale_k 3, sc is 23.
    uint32_t sc = static_cast<uint32_t>(scale_FG - static_cast<int>(maxbl_fg));
    // Both branches subtract the same multiple; the transform version also needs scratch space at
    // t2, behind k.
    if (depth <= 4) {
      poly_sub_scaled_ntt_32(Ft, flen, llen, ft, slen, slen, k, sc, logn, 0, t2);
      poly_sub_scaled_ntt_32(Gt, flen, llen, gt, slen, slen, k, sc, logn, 0, t2);
    } else {
      poly_sub_scaled_32(Ft, flen, llen, ft, slen, slen, k, sc, logn, 0);
      poly_sub_scaled_32(Gt, flen, llen, gt, slen, slen, k, sc, logn, 0);
    }
    prev = maxbl_FG;
  }
  // The result must fit in slen words (with its sign).
  if (maxbl_FG >= slen * 31) return 0;

  // Cut F and G to slen words and move them to the start of the buffer.
  for (int which = 0; which < 2; which++) {
    // F goes first, because the new place of G can cover old words of F. Each coefficient lands at
    // or below its source, so ascending copies do not overwrite words still to be read.
    const uint32_t* src = which == 0 ? Ft : Gt;
    uint32_t* dst = tmp + static_cast<size_t>(which) * n * slen;
    for (size_t u = 0; u < n; u++) {
      const uint32_t* x = src + u * llen;
      // Gives 0x7FFFFFFF for a negative value and 0 otherwise, the word that extends the sign when
      // flen has dropped below slen.
      uint32_t sw = -(x[flen - 1] >> 30) >> 1;
      uint32_t* y = dst + u * slen;
      for (size_t v = 0; v < slen; v++) y[v] = v < flen ? x[v] : sw;
    }
  }
  return 1;
}

// Does the work of the intermediate step for depth 1, but takes f and g straight from the top
// polynomials and reduces in a single floating-point pass. Expects (F', G') of depth 2 at the
// start of tmp and leaves F and G there with one 31-bit word per coefficient.
int solve_NTRU_binary_depth1(unsigned logn_top, const int16_t* f, const int16_t* g, uint32_t* tmp) {
  const unsigned depth = 1;
  size_t n_top = size_t(1) << logn_top;
  unsigned logn = logn_top - depth;
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t slen = max_bl_small2[depth];
  size_t dlen = max_bl_small2[depth + 1];
  size_t llen = max_bl_large2[depth];

  uint32_t* Fd = tmp;
  uint32_t* Gd = Fd + dlen * hn;
  uint32_t* Ft = Gd + dlen * hn;
  uint32_t* Gt = Ft + llen * n;
  for (size_t u = 0; u < llen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    uint32_t Rx = modp_Rx(static_cast<unsigned>(dlen), p, p0i, R2);
    for (size_t v = 0; v < hn; v++) {
      Ft[v * llen + u] = zint_mod_small_signed(Fd + v * dlen, dlen, p, p0i, R2, Rx);
      Gt[v * llen + u] = zint_mod_small_signed(Gd + v * dlen, dlen, p, p0i, R2, Rx);
    }
  }
  // F' and G' are now held as residues, so their old words can be reused. F must move before G,
  // whose new place is the area F has just left.
  std::memmove(tmp, Ft, llen * n * sizeof *tmp);
  Ft = tmp;
  std::memmove(Ft + llen * n, Gt, llen * n * sizeof *tmp);
  Gt = Ft + llen * n;
  uint32_t* ft = Gt + llen * n;
  uint32_t* gt = ft + slen * n;
  uint32_t* t1 = gt + slen * n;

  for (size_t u = 0; u < llen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    uint32_t* gm = t1;
    uint32_t* igm = gm + n_top;
    uint32_t* fx = igm + n_top;
    uint32_t* gx = fx + n_top;
    modp_mkgm2(gm, igm, logn_top, primes2[u].g, p, p0i);
    for (size_t v = 0; v < n_top; v++) {
      fx[v] = modp_set(f[v], p);
      gx[v] = modp_set(g[v], p);
    }
    modp_NTT2(fx, gm, logn_top, p, p0i);
    modp_NTT2(gx, gm, logn_top, p, p0i);
    // Runs once, turning the transformed f and g of degree n_top into their field norms of degree
    // n.
    for (unsigned e = logn_top; e > logn; e--) {
      modp_poly_rec_res(fx, e, p, p0i, R2);
      modp_poly_rec_res(gx, e, p, p0i, R2);
    }
    uint32_t* Fp = gx + n_top;
    uint32_t* Gp = Fp + hn;
    for (size_t v = 0; v < hn; v++) {
      Fp[v] = Ft[v * llen + u];
      Gp[v] = Gt[v * llen + u];
    }
    modp_NTT2(Fp, gm, logn - 1, p, p0i);
    modp_NTT2(Gp, gm, logn - 1, p, p0i);
    lift_FG(Ft + u, Gt + u, llen, Fp, Gp, fx, gx, hn, p, p0i, R2);
    modp_iNTT2_ext(Ft + u, llen, igm, logn, p, p0i);
    modp_iNTT2_ext(Gt + u, llen, igm, logn, p, p0i);
    // At this depth f and g fit in slen words, so residues for the later primes serve the lift
    // alone and are not stored.
    if (u < slen) {
      modp_iNTT2(fx, igm, logn, p, p0i);
      modp_iNTT2(gx, igm, logn, p, p0i);
      for (size_t v = 0; v < n; v++) {
        ft[v * slen + u] = fx[v];
        gt[v * slen + u] = gx[v];
      }
    }
  }
  // F and G lie next to each other, as do f and g, so one call with 2n values rebuilds both.
  zint_rebuild_CRT(Ft, llen, llen, n << 1, primes2, 1, t1);
  zint_rebuild_CRT(ft, slen, slen, n << 1, primes2, 1, t1);

  // A 64-bit floating value carries 53 significant bits, so longer coefficients could not be
  // converted exactly, and the pair is given up.
  if (poly_max_bitlength(ft, slen, slen, logn, 0) > 53 || poly_max_bitlength(gt, slen, slen, logn, 0) > 53 ||
      poly_max_bitlength(Ft, llen, llen, logn, 0) > 53 || poly_max_bitlength(Gt, llen, llen, logn, 0) > 53) {
    return 0;
  }

  size_t off = even_up(static_cast<size_t>(t1 - tmp));
  uint32_t* rt1 = align_fpr_i(tmp, off);
  uint32_t* rt2 = rt1 + 2 * n;
  uint32_t* rt3 = rt2 + 2 * n;
  uint32_t* rt4 = rt3 + 2 * n;
  uint32_t* rt5 = rt4 + 2 * n;
  uint32_t* rt6 = rt5 + n;
  poly_big_to_fp_32(rt1, Ft, llen, llen, logn, 0, 0, 0);
  poly_big_to_fp_32(rt2, Gt, llen, llen, logn, 0, 0, 0);
  poly_big_to_fp_32(rt3, ft, slen, slen, logn, 0, 0, 0);
  poly_big_to_fp_32(rt4, gt, slen, slen, logn, 0, 0, 0);
  falcon_FFT_32(rt1, logn);
  falcon_FFT_32(rt2, logn);
  falcon_FFT_32(rt3, logn);
  falcon_FFT_32(rt4, logn);

  falcon_poly_add_muladj_fft_32(rt6, rt1, rt2, rt3, rt4, logn);
  falcon_poly_invnorm2_fft_32(rt5, rt3, rt4, logn);
  falcon_poly_mul_autoadj_fft_32(rt6, rt5, logn);
  falcon_iFFT_32(rt6, logn);
  fpr* k = fpr_view(rt6);
  // The quotient must have integer coefficients, or F - k*f and G - k*g would not be integer
  // polynomials; hence the trip out of the FFT domain, the rounding and the trip back.
  for (size_t u = 0; u < n; u++) k[u] = fpr_of(fpr_rint(k[u]));
  falcon_FFT_32(rt6, logn);

  falcon_poly_mul_fft_32(rt3, rt6, logn);
  falcon_poly_mul_fft_32(rt4, rt6, logn);
  falcon_poly_sub_32(rt1, rt3, logn);
  falcon_poly_sub_32(rt2, rt4, logn);
  falcon_iFFT_32(rt1, logn);
  falcon_iFFT_32(rt2, logn);

  const fpr* F = fpr_view(rt1);
  const fpr* G = fpr_view(rt2);
  uint32_t* Fo = tmp;
  uint32_t* Go = tmp + n;
  for (size_t u = 0; u < n; u++) {
    // Keeps the low 31 bits in two's complement, the form that word_to_int reads at the next
    // level.
    Fo[u] = static_cast<uint32_t>(fpr_rint(F[u])) & 0x7FFFFFFF;
    Go[u] = static_cast<uint32_t>(fpr_rint(G[u])) & 0x7FFFFFFF;
  }
  return 1;
}

// The last level works modulo the first prime alone and uses floating point just for the quotient.
// It expects (F', G') as one 31-bit word per coefficient and leaves the final F and G in the same
// form.
int solve_NTRU_binary_depth0(unsigned logn, const int16_t* f, const int16_t* g, uint32_t* tmp) {
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  uint32_t p = primes2[0].p;
  uint32_t p0i = modp_ninv31(p);
  uint32_t R2 = modp_R2(p, p0i);

  uint32_t* Fp = tmp;
  uint32_t* Gp = Fp + hn;
  uint32_t* ft = Gp + hn;
  uint32_t* gt = ft + n;
  uint32_t* gm = gt + n;
  uint32_t* igm = gm + n;
  uint32_t* Fn = igm + n;
  uint32_t* Gn = Fn + n;
  uint32_t* fa = Gn + n;
  uint32_t* ga = fa + n;
  uint32_t* N = ga + n;
  uint32_t* D = N + n;
  uint32_t* kk = D + n;
  size_t off = even_up(static_cast<size_t>(kk + n - tmp));
  uint32_t* rtN = align_fpr_i(tmp, off);
  uint32_t* rtD = rtN + 2 * n;

  modp_mkgm2(gm, igm, logn, primes2[0].g, p, p0i);
  // The words are two's complement and not residues yet, so the sign is restored before each is
  // mapped into the range of p.
  for (size_t u = 0; u < hn; u++) {
    Fp[u] = modp_set(word_to_int(Fp[u]), p);
    Gp[u] = modp_set(word_to_int(Gp[u]), p);
  }
  modp_NTT2(Fp, gm, logn - 1, p, p0i);
  modp_NTT2(Gp, gm, logn - 1, p, p0i);
  for (size_t u = 0; u < n; u++) {
    ft[u] = modp_set(f[u], p);
    gt[u] = modp_set(g[u], p);
    // Builds the adjoint modulo x^n + 1: coefficient 0 stays and the others are reversed and
    // negated. For n = 4, (f0, f1, f2, f3) becomes (f0, -f3, -f2, -f1).
    fa[u] = modp_set(u == 0 ? f[0] : -f[n - u], p);
    ga[u] = modp_set(u == 0 ? g[0] : -g[n - u], p);
  }
  modp_NTT2(ft, gm, logn, p, p0i);
  modp_NTT2(gt, gm, logn, p, p0i);
  modp_NTT2(fa, gm, logn, p, p0i);
  modp_NTT2(ga, gm, logn, p, p0i);
  lift_FG(Fn, Gn, 1, Fp, Gp, ft, gt, hn, p, p0i, R2);

  // N is F*adj(f) + G*adj(g) and D is f*adj(f) + g*adj(g), the two sides of the quotient.
  for (size_t u = 0; u < n; u++) {
    uint32_t a = modp_montymul(modp_montymul(Fn[u], fa[u], p, p0i), R2, p, p0i);
    uint32_t b = modp_montymul(modp_montymul(Gn[u], ga[u], p, p0i), R2, p, p0i);
    N[u] = modp_add(a, b, p);
    a = modp_montymul(modp_montymul(ft[u], fa[u], p, p0i), R2, p, p0i);
    b = modp_montymul(modp_montymul(gt[u], ga[u], p, p0i), R2, p, p0i);
    D[u] = modp_add(a, b, p);
  }
  modp_iNTT2(N, igm, logn, p, p0i);
  modp_iNTT2(D, igm, logn, p, p0i);

  fpr* xN = fpr_view(rtN);
  fpr* xD = fpr_view(rtD);
  for (size_t u = 0; u < n; u++) {
    // modp_norm maps each residue to its signed representative, so N and D must have coefficients
    // below p/2 in size for the floating values to be the true integers.
    xN[u] = fpr_of(modp_norm(N[u], p));
    xD[u] = fpr_of(modp_norm(D[u], p));
  }
  falcon_FFT_32(rtN, logn);
  falcon_FFT_32(rtD, logn);
  falcon_poly_div_autoadj_fft_32(rtN, rtD, logn);
  falcon_iFFT_32(rtN, logn);
  for (size_t u = 0; u < n; u++) {
    // The remainder keeps the sign of the dividend in C++, so negative results are moved up into
    // the range 0 to p - 1: -3 becomes p - 3.
    int64_t z = fpr_rint(xN[u]) % static_cast<int64_t>(p);
    if (z < 0) z += p;
    kk[u] = static_cast<uint32_t>(z);
  }
  modp_NTT2(kk, gm, logn, p, p0i);
  for (size_t u = 0; u < n; u++) {
    uint32_t kf = modp_montymul(modp_montymul(kk[u], ft[u], p, p0i), R2, p, p0i);
    uint32_t kg = modp_montymul(modp_montymul(kk[u], gt[u], p, p0i), R2, p, p0i);
    Fn[u] = modp_sub(Fn[u], kf, p);
    Gn[u] = modp_sub(Gn[u], kg, p);
  }
  modp_iNTT2(Fn, igm, logn, p, p0i);
  modp_iNTT2(Gn, igm, logn, p, p0i);
  for (size_t u = 0; u < n; u++) {
    tmp[u] = static_cast<uint32_t>(modp_norm(Fn[u], p)) & 0x7FFFFFFF;
    tmp[n + u] = static_cast<uint32_t>(modp_norm(Gn[u], p)) & 0x7FFFFFFF;
  }
  return 1;
}

}  // namespace

// Returns 1 with f*G - g*F = q confirmed modulo the first prime, or 0. F and G may be partly
// written on failure, so their contents count only after a 1.
int solve_NTRU(unsigned logn, int16_t* F, int16_t* G, const int16_t* f, const int16_t* g, uint32_t* tmp) {
  size_t n = size_t(1) << logn;
  if (!solve_NTRU_deepest(logn, f, g, tmp)) return 0;
  // Small degrees use the general step down to depth 0. Otherwise it stops at depth 2 and the two
  // special steps finish: for logn 10 it runs depths 9 to 2, for logn 3 depth 2 alone.
  if (logn <= 2) {
    unsigned depth = logn;
    while (depth-- > 0) {
      if (!solve_NTRU_intermediate(logn, f, g, depth, tmp)) return 0;
    }
  } else {
    unsigned depth = logn;
    while (depth-- > 2) {
      if (!solve_NTRU_intermediate(logn, f, g, depth, tmp)) return 0;
    }
    if (!solve_NTRU_binary_depth1(logn, f, g, tmp)) return 0;
    if (!solve_NTRU_binary_depth0(logn, f, g, tmp)) return 0;
  }
  // F and G: one word per coefficient at the start of tmp.
  for (size_t u = 0; u < n; u++) {
    // Larger coefficients are rejected rather than cut, so a pair that was not reduced far enough
    // costs another draw of f and g.
    int32_t a = word_to_int(tmp[u]);
    int32_t b = word_to_int(tmp[n + u]);
    if (a < -2047 || a > 2047 || b < -2047 || b > 2047) return 0;
    F[u] = static_cast<int16_t>(a);
    G[u] = static_cast<int16_t>(b);
  }
  // Check f*G - g*F = q modulo the first prime.
  uint32_t p = primes2[0].p;
  uint32_t p0i = modp_ninv31(p);
  uint32_t R2 = modp_R2(p, p0i);
  // F and G are already copied to their output arrays, so the whole buffer is free for the check.
  uint32_t* ft = tmp;
  uint32_t* gt = ft + n;
  uint32_t* Ft = gt + n;
  uint32_t* Gt = Ft + n;
  uint32_t* gm = Gt + n;
  uint32_t* igm = gm + n;
  modp_mkgm2(gm, igm, logn, primes2[0].g, p, p0i);
  for (size_t u = 0; u < n; u++) {
    ft[u] = modp_set(f[u], p);
    gt[u] = modp_set(g[u], p);
    Ft[u] = modp_set(F[u], p);
    Gt[u] = modp_set(G[u], p);
  }
  modp_NTT2(ft, gm, logn, p, p0i);
  modp_NTT2(gt, gm, logn, p, p0i);
  modp_NTT2(Ft, gm, logn, p, p0i);
  modp_NTT2(Gt, gm, logn, p, p0i);
  uint32_t r = modp_montymul(FALCON_Q, 1, p, p0i);  // q / R: compared against products divided by R
  // The constant q has the same value at every transform point, so all n differences must equal r.
  // Each product went through one Montgomery multiplication, and r carries the same factor 1/R.
  for (size_t u = 0; u < n; u++) {
    uint32_t z = modp_sub(modp_montymul(ft[u], Gt[u], p, p0i), modp_montymul(gt[u], Ft[u], p, p0i), p);
    if (z != r) return 0;
  }
  (void)R2;
  return 1;
}

// Clears the work buffer and the generator state, both of which can reveal the private key.
falcon_keygen::~falcon_keygen() {
  if (!storage.empty()) wipe(storage.data(), storage.size() * sizeof(uint64_t));
  shake_wipe(&rng);
}

size_t temp_size(unsigned logn, unsigned ternary) {
  (void)ternary;
  // Largest level: the depth-0 solve (about 15n words) and the field-norm
  // steps of the intermediate levels; 20n words covers every level.
  size_t n = size_t(1) << logn;
  // Sizes for small degrees are raised to 8192 words, since the deep levels need long integers
  // even when n is small. logn 8 gives 5120, raised to 8192; logn 10 gives 20480 words, or 81920
  // bytes.
  size_t words = 20 * n;
  if (words < 8192) words = 8192;
  size_t bytes = words * sizeof(uint32_t);
  if (bytes % sizeof(uint32_t) != 0) {
    std::fputs("ERROR: temp_size(), temp_size must be a multiple of size32.\n", stderr);
    std::abort();
  }
  return bytes;
}

// Returns nullptr for logn outside 1 to 10, so callers must test the result; a ternary request
// aborts the process. The new object cannot make keys until falcon_keygen_set_seed has been
// called.
std::unique_ptr<falcon_keygen> falcon_keygen_new(unsigned logn, unsigned ternary) {
  if (ternary) {
    std::fputs("ERROR: falcon_keygen_new(), enter the ternary process.\n", stderr);
    std::abort();
  }
  if (logn == 0 || logn > 10) return nullptr;
  auto fk = std::make_unique<falcon_keygen>();
  fk->logn = logn;
  fk->ternary = 0;
  shake_init(&fk->rng, 512);
  fk->tmp_len = temp_size(logn, 0);
  // Allocated in 64-bit units, rounded up, for the alignment of the floating views. tmp points
  // into this vector, which must therefore not be resized afterwards.
  fk->storage.assign((fk->tmp_len + 7) / 8, 0);
  fk->tmp = reinterpret_cast<uint32_t*>(fk->storage.data());
  return fk;
}

// With replace set, the stream depends on this seed alone. Otherwise the seed is added to what was
// injected before, so several calls before the first key build up one seed.
void falcon_keygen_set_seed(falcon_keygen* fk, const void* seed, size_t len, int replace) {
  if (replace) {
    shake_init(&fk->rng, 512);
    shake_inject(&fk->rng, seed, len);
    fk->seeded = 1;
    fk->flipped = 0;
    return;
  }
  // Once flipped, the SHAKE state gives output and takes no more input. 32 bytes drawn from the
  // old stream open a new state, which carries the earlier seeding forward.
  if (fk->flipped) {
    uint8_t tmp[32];
    shake_extract(&fk->rng, tmp, sizeof tmp);
    shake_init(&fk->rng, 512);
    shake_inject(&fk->rng, tmp, sizeof tmp);
    wipe(tmp, sizeof tmp);
    fk->flipped = 0;
  }
  shake_inject(&fk->rng, seed, len);
  fk->seeded = 1;
}

// Refuses a generator that was never seeded. The switch to output happens once, so later keys
// continue the same stream instead of repeating the first key.
int rng_ready_fk(falcon_keygen* fk) {
  if (!fk->seeded) return 0;
  if (!fk->flipped) {
    shake_flip(&fk->rng);
    fk->flipped = 1;
  }
  return 1;
}

// Assembles the bytes in little-endian order whatever the host is, so that a seed gives the same
// key on every platform.
uint64_t get_rng_u64(shake_context* rng) {
  uint8_t b[8];
  shake_extract(rng, b, 8);
  uint64_t v = 0;
  for (int k = 7; k >= 0; k--) v = (v << 8) | b[k];
  return v;
}

int mkgauss(shake_context* rng, unsigned logn) {
  return mkgauss_with([rng] { return get_rng_u64(rng); }, logn);
}

// Makes the sum of the coefficients odd. Modulo 2, x^n + 1 equals (x + 1)^n, so an odd sum means
// an odd resultant, while two even resultants could never satisfy the Bezout step.
void poly_small_mkgauss(shake_context* rng, int16_t* f, unsigned logn) {
  size_t n = size_t(1) << logn;
  unsigned mod2 = 0;
  for (size_t u = 0; u + 1 < n; u++) {
    int s = mkgauss(rng, logn);
    f[u] = static_cast<int16_t>(s);
    mod2 ^= static_cast<unsigned>(s) & 1u;
  }
  int s;
  // Redraws the last coefficient until its parity differs from that of the others: if their sum is
  // odd, an even value is needed. Changing the number of draws would shift the stream and give
  // other keys for the same seed.
  do {
    s = mkgauss(rng, logn);
  } while (((static_cast<unsigned>(s) & 1u) ^ mod2) == 0);
  f[n - 1] = static_cast<int16_t>(s);
}

void poly_small_to_fp_32(uint32_t* x, const int16_t* f, unsigned logn) {
  fpr* d = fpr_view(x);
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) d[u] = fpr_of(f[u]);
}

// On entry the two lengths give the buffer capacities; they are replaced by the bytes written only
// on success. A return of 0 means no seed, an empty buffer or an encoding that did not fit, and
// the buffers may then be partly written.
int falcon_keygen_make(falcon_keygen* fk, int comp, void* privkey, size_t* privkey_len, void* pubkey,
                       size_t* pubkey_len) {
  if (!rng_ready_fk(fk)) return 0;
  // Each encoding starts with a header byte, so a capacity of zero is refused; this also keeps the
  // subtraction pk_max - 1 from wrapping.
  if (*privkey_len == 0 || *pubkey_len == 0) return 0;
  unsigned logn = fk->logn;
  size_t n = size_t(1) << logn;
  std::vector<int16_t> f(n), g(n), F(n), G(n);
  std::vector<uint16_t> h(n);
  uint32_t* tmp = fk->tmp;
  // Declared after the vectors, so it is destroyed before them and clears their memory while it is
  // still owned, on early returns too.
  struct Wiper {
    std::vector<int16_t>* v[4];
    ~Wiper() {
      for (auto* x : v) wipe(x->data(), x->size() * sizeof(int16_t));
    }
  } wiper{{&f, &g, &F, &G}};

  // Each rejection starts over with both polynomials. Random bytes are drawn only by the two calls
  // at the top, so the seed alone decides which pair is finally accepted.
  for (;;) {
    poly_small_mkgauss(&fk->rng, f.data(), logn);
    poly_small_mkgauss(&fk->rng, g.data(), logn);
    uint32_t norm = 0;
    for (size_t u = 0; u < n; u++) {
      norm += static_cast<uint32_t>(f[u] * f[u]);
      norm += static_cast<uint32_t>(g[u] * g[u]);
    }
    // The same limit as the floating-point test below, 16822.4121, written for an integer: 16822
    // passes and 16823 does not.
    if (norm >= 16823) continue;

    // Computes q*adj(f) and q*adj(g), each divided by f*adj(f) + g*adj(g). This is the other
    // vector whose squared length must stay under the limit, and it can be measured before F and G
    // are known.
    uint32_t* rt1 = tmp;
    uint32_t* rt2 = rt1 + 2 * n;
    uint32_t* rt3 = rt2 + 2 * n;
    poly_small_to_fp_32(rt1, f.data(), logn);
    poly_small_to_fp_32(rt2, g.data(), logn);
    falcon_FFT_32(rt1, logn);
    falcon_FFT_32(rt2, logn);
    falcon_poly_invnorm2_fft_32(rt3, rt1, rt2, logn);
    falcon_poly_adj_fft_32(rt1, logn);
    falcon_poly_adj_fft_32(rt2, logn);
    falcon_poly_mulconst_32(rt1, logn, fpr_of(FALCON_Q));
    falcon_poly_mulconst_32(rt2, logn, fpr_of(FALCON_Q));
    falcon_poly_mul_autoadj_fft_32(rt1, rt3, logn);
    falcon_poly_mul_autoadj_fft_32(rt2, rt3, logn);
    falcon_iFFT_32(rt1, logn);
    falcon_iFFT_32(rt2, logn);
    const fpr* x1 = fpr_view(rt1);
    const fpr* x2 = fpr_view(rt2);
    fpr bnorm = fpr_zero;
    for (size_t u = 0; u < n; u++) {
      bnorm = fpr_add(bnorm, fpr_sqr(x1[u]));
      bnorm = fpr_add(bnorm, fpr_sqr(x2[u]));
    }
    if (!fpr_lt(bnorm, fpr_div(fpr_of(168224121), fpr_of(10000)))) continue;

    // Fails when f has no inverse modulo q, as no public polynomial exists then. It runs before
    // the much more costly solve.
    if (!falcon_compute_public(h.data(), f.data(), g.data(), logn, 0)) continue;
    if (!solve_NTRU(logn, F.data(), G.data(), f.data(), g.data(), tmp)) continue;
    break;
  }

  uint8_t* sk = static_cast<uint8_t*>(privkey);
  size_t sk_max = *privkey_len;
  // The low bits hold logn and comp starts at bit 5: comp 0 with logn 10 gives 0x0A, comp 1 gives
  // 0x2A.
  sk[0] = static_cast<uint8_t>((comp << 5) | static_cast<int>(logn));
  size_t pos = 1;
  // The order f, g, F, G is part of the key format. Each call gets only the space left, and a
  // length of 0 reports that the polynomial did not fit.
  for (const std::vector<int16_t>* poly : {&f, &g, &F, &G}) {
    size_t w = falcon_encode_small(sk + pos, sk_max - pos, comp, FALCON_Q, poly->data(), logn);
    if (w == 0) return 0;
    pos += w;
  }
  uint8_t* pk = static_cast<uint8_t*>(pubkey);
  size_t pk_max = *pubkey_len;
  pk[0] = static_cast<uint8_t>(logn);
  size_t w = falcon_encode_12289(pk + 1, pk_max - 1, h.data(), logn);
  if (w == 0) return 0;
  *privkey_len = pos;
  *pubkey_len = 1 + w;
  // The last check of the solver left f, g, F and G here in transformed form, and the object may
  // live on for further keys.
  wipe(tmp, fk->tmp_len);
  return 1;
}

}  // namespace qc::crypto::falcon
