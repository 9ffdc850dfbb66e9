/*
 * Converts real polynomials to and from complex values at roots of X^n + 1, and does slotwise
 * arithmetic on those values. For real input one value of each conjugate pair is enough, so n/2
 * complex slots fill the same n places. Coefficients go through falcon_FFT before the functions
 * with fft in their names, and falcon_iFFT brings them back. Both transforms, split and merge
 * index the same bit-reversed root table, so a change to slot order in one must be matched in the
 * others.
 */
#include "crypto/falcon/fft.h"

#include <cstddef>

#include "crypto/falcon/tables.h"

namespace qc::crypto::falcon {

// Operands arrive by value, so the outputs may point at the places they were read from; the
// transforms rely on this to update slots in place.
void fpc_add(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im) {
  *d_re = fpr_add(a_re, b_re);
  *d_im = fpr_add(a_im, b_im);
}

void fpc_sub(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im) {
  *d_re = fpr_sub(a_re, b_re);
  *d_im = fpr_sub(a_im, b_im);
}

void fpc_mul(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im) {
  fpr re = fpr_sub(fpr_mul(a_re, b_re), fpr_mul(a_im, b_im));
  fpr im = fpr_add(fpr_mul(a_re, b_im), fpr_mul(a_im, b_re));
  *d_re = re;
  *d_im = im;
}

void fpc_div(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im) {
  // Multiplies a by conj(b) / |b|^2. For (1 + 2i) / (1 + i), m is 2, the inverse is 0.5 - 0.5i and
  // the result 1.5 + 0.5i. A zero b makes m zero and yields NaN.
  fpr m = fpr_add(fpr_sqr(b_re), fpr_sqr(b_im));
  fpr bre = fpr_div(b_re, m);
  fpr bim = fpr_div(fpr_neg(b_im), m);
  fpc_mul(d_re, d_im, a_re, a_im, bre, bim);
}

void falcon_FFT(fpr* f, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t t = hn;
  // The layer for m = 1 would join coefficients j and j + n/2 with the root i, which the split
  // layout already expresses, so logn - 1 layers remain. For n = 8, m = 2 pairs slots j and j + 2
  // using root 2, then m = 4 pairs neighbours using roots 4 and 5. With logn 1 nothing runs.
  for (unsigned u = 1, m = 2; u < logn; u++, m <<= 1) {
    size_t ht = t >> 1;
    size_t hm = m >> 1;
    for (size_t i1 = 0, j1 = 0; i1 < hm; i1++, j1 += t) {
      fpr s_re = fpr_gm_tab[((m + i1) << 1) + 0];
      fpr s_im = fpr_gm_tab[((m + i1) << 1) + 1];
      for (size_t j = j1; j < j1 + ht; j++) {
        fpr x_re = f[j], x_im = f[j + hn];
        fpr y_re = f[j + ht], y_im = f[j + ht + hn];
        fpc_mul(&y_re, &y_im, y_re, y_im, s_re, s_im);
        fpc_add(&f[j], &f[j + hn], x_re, x_im, y_re, y_im);
        fpc_sub(&f[j + ht], &f[j + ht + hn], x_re, x_im, y_re, y_im);
      }
    }
    t = ht;
  }
}

void falcon_iFFT(fpr* f, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t t = 1;
  size_t m = n;
  // Undoes the forward layers last to first: for n = 8, neighbours with roots 4 and 5, then
  // distance 2 with root 2.
  for (unsigned u = logn; u > 1; u--) {
    size_t hm = m >> 1;
    size_t dt = t << 1;
    for (size_t i1 = 0, j1 = 0; j1 < hn; i1++, j1 += dt) {
      fpr s_re = fpr_gm_tab[((hm + i1) << 1) + 0];
      // The roots lie on the unit circle, so the conjugate is the inverse of the forward factor.
      fpr s_im = fpr_neg(fpr_gm_tab[((hm + i1) << 1) + 1]);
      for (size_t j = j1; j < j1 + t; j++) {
        fpr x_re = f[j], x_im = f[j + hn];
        fpr y_re = f[j + t], y_im = f[j + t + hn];
        fpc_add(&f[j], &f[j + hn], x_re, x_im, y_re, y_im);
        fpc_sub(&x_re, &x_im, x_re, x_im, y_re, y_im);
        fpc_mul(&f[j + t], &f[j + t + hn], x_re, x_im, s_re, s_im);
      }
    }
    t = dt;
    m = hm;
  }
  if (logn > 0) {
    // Each of the logn - 1 layers doubles the values, so the factor is 2/n: 1/4 for n = 8, and
    // exactly 1 for logn 1.
    fpr ni = fpr_scaled(2, -static_cast<int>(logn));
    for (size_t u = 0; u < n; u++) f[u] = fpr_mul(f[u], ni);
  }
}

// Addition is linear, so this holds for coefficients and FFT form alike, provided both operands
// are in the same one.
void falcon_poly_add(fpr* a, const fpr* b, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) a[u] = fpr_add(a[u], b[u]);
}

void falcon_poly_sub(fpr* a, const fpr* b, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) a[u] = fpr_sub(a[u], b[u]);
}

void falcon_poly_neg(fpr* a, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) a[u] = fpr_neg(a[u]);
}

// Conjugates each slot by negating the imaginary half. It is valid in FFT form only; in
// coefficient form the adjoint also reverses the order.
void falcon_poly_adj_fft(fpr* a, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = n >> 1; u < n; u++) a[u] = fpr_neg(a[u]);
}

void falcon_poly_mul_fft(fpr* a, const fpr* b, unsigned logn) {
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    fpc_mul(&a[u], &a[u + hn], a[u], a[u + hn], b[u], b[u + hn]);
  }
}

void falcon_poly_muladj_fft(fpr* a, const fpr* b, unsigned logn) {
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    fpc_mul(&a[u], &a[u + hn], a[u], a[u + hn], b[u], fpr_neg(b[u + hn]));
  }
}

void falcon_poly_mulselfadj_fft(fpr* a, unsigned logn) {
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    // The norm must be stored before the next line clears the imaginary part it reads.
    a[u] = fpr_add(fpr_sqr(a[u]), fpr_sqr(a[u + hn]));
    a[u + hn] = fpr_zero;
  }
}

void falcon_poly_mulconst(fpr* a, unsigned logn, fpr x) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) a[u] = fpr_mul(a[u], x);
}

void falcon_poly_div_fft(fpr* a, const fpr* b, unsigned logn) {
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    fpc_div(&a[u], &a[u + hn], a[u], a[u + hn], b[u], b[u + hn]);
  }
}

// Finds f0 and f1 with f(x) = f0(x^2) + x*f1(x^2). Slots 2u and 2u + 1 hold f at w and -w, so half
// their sum gives f0 and half their difference times conj(w) gives f1. The outputs must not
// overlap f, whose later slots are still to be read.
void falcon_poly_split_fft(fpr* f0, fpr* f1, const fpr* f, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t qn = hn >> 1;
  // These copies are the whole result for logn 1, where qn is 0; for larger logn the loop
  // overwrites them.
  f0[0] = f[0];
  f1[0] = f[hn];
  for (size_t u = 0; u < qn; u++) {
    fpr a_re = f[(u << 1) + 0], a_im = f[(u << 1) + 0 + hn];
    fpr b_re = f[(u << 1) + 1], b_im = f[(u << 1) + 1 + hn];
    fpr t_re, t_im;
    fpc_add(&t_re, &t_im, a_re, a_im, b_re, b_im);
    f0[u] = fpr_half(t_re);
    f0[u + qn] = fpr_half(t_im);
    fpc_sub(&t_re, &t_im, a_re, a_im, b_re, b_im);
    fpc_mul(&t_re, &t_im, t_re, t_im, fpr_gm_tab[((u + hn) << 1) + 0], fpr_neg(fpr_gm_tab[((u + hn) << 1) + 1]));
    f1[u] = fpr_half(t_re);
    f1[u + qn] = fpr_half(t_im);
  }
}

// Inverse of the split: slots 2u and 2u + 1 become f0 + w*f1 and f0 - w*f1. No halving is needed
// here, and f must not overlap the inputs.
void falcon_poly_merge_fft(fpr* f, const fpr* f0, const fpr* f1, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t hn = n >> 1;
  size_t qn = hn >> 1;
  f[0] = f0[0];
  f[hn] = f1[0];
  for (size_t u = 0; u < qn; u++) {
    fpr a_re = f0[u], a_im = f0[u + qn];
    fpr b_re, b_im;
    fpc_mul(&b_re, &b_im, f1[u], f1[u + qn], fpr_gm_tab[((u + hn) << 1) + 0], fpr_gm_tab[((u + hn) << 1) + 1]);
    fpr t_re, t_im;
    fpc_add(&t_re, &t_im, a_re, a_im, b_re, b_im);
    f[(u << 1) + 0] = t_re;
    f[(u << 1) + 0 + hn] = t_im;
    fpc_sub(&t_re, &t_im, a_re, a_im, b_re, b_im);
    f[(u << 1) + 1] = t_re;
    f[(u << 1) + 1 + hn] = t_im;
  }
}

void falcon_FFT_32(uint32_t* f, unsigned logn) { falcon_FFT(fpr_view(f), logn); }
void falcon_iFFT_32(uint32_t* f, unsigned logn) { falcon_iFFT(fpr_view(f), logn); }
void falcon_poly_add_32(uint32_t* a, const uint32_t* b, unsigned logn) {
  falcon_poly_add(fpr_view(a), fpr_view(b), logn);
}
void falcon_poly_sub_32(uint32_t* a, const uint32_t* b, unsigned logn) {
  falcon_poly_sub(fpr_view(a), fpr_view(b), logn);
}
void falcon_poly_adj_fft_32(uint32_t* a, unsigned logn) { falcon_poly_adj_fft(fpr_view(a), logn); }
void falcon_poly_mul_fft_32(uint32_t* a, const uint32_t* b, unsigned logn) {
  falcon_poly_mul_fft(fpr_view(a), fpr_view(b), logn);
}
void falcon_poly_mulconst_32(uint32_t* a, unsigned logn, fpr x) { falcon_poly_mulconst(fpr_view(a), logn, x); }

// Writes only the lower half of d, as the result is real; the upper half keeps its old contents.
// The autoadj functions below read just that half of their second operand.
void falcon_poly_invnorm2_fft_32(uint32_t* dw, const uint32_t* aw, const uint32_t* bw, unsigned logn) {
  fpr* d = fpr_view(dw);
  const fpr* a = fpr_view(aw);
  const fpr* b = fpr_view(bw);
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    fpr na = fpr_add(fpr_sqr(a[u]), fpr_sqr(a[u + hn]));
    fpr nb = fpr_add(fpr_sqr(b[u]), fpr_sqr(b[u + hn]));
    d[u] = fpr_inv(fpr_add(na, nb));
  }
}

void falcon_poly_add_muladj_fft_32(uint32_t* dw, const uint32_t* Fw, const uint32_t* Gw, const uint32_t* fw,
                                   const uint32_t* gw, unsigned logn) {
  fpr* d = fpr_view(dw);
  const fpr* F = fpr_view(Fw);
  const fpr* G = fpr_view(Gw);
  const fpr* f = fpr_view(fw);
  const fpr* g = fpr_view(gw);
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    fpr a_re, a_im, b_re, b_im;
    fpc_mul(&a_re, &a_im, F[u], F[u + hn], f[u], fpr_neg(f[u + hn]));
    fpc_mul(&b_re, &b_im, G[u], G[u + hn], g[u], fpr_neg(g[u + hn]));
    d[u] = fpr_add(a_re, b_re);
    d[u + hn] = fpr_add(a_im, b_im);
  }
}

void falcon_poly_mul_autoadj_fft_32(uint32_t* aw, const uint32_t* bw, unsigned logn) {
  fpr* a = fpr_view(aw);
  const fpr* b = fpr_view(bw);
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    a[u] = fpr_mul(a[u], b[u]);
    a[u + hn] = fpr_mul(a[u + hn], b[u]);
  }
}

// One real divisor scales both parts of a slot, so b's upper half is not read. A zero divisor
// gives an infinity or NaN.
void falcon_poly_div_autoadj_fft_32(uint32_t* aw, const uint32_t* bw, unsigned logn) {
  fpr* a = fpr_view(aw);
  const fpr* b = fpr_view(bw);
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    a[u] = fpr_div(a[u], b[u]);
    a[u + hn] = fpr_div(a[u + hn], b[u]);
  }
}

}  // namespace qc::crypto::falcon
