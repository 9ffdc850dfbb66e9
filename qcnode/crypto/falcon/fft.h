// FFT arithmetic over polynomials modulo X^n + 1 (n = 2^logn, logn 1..10).
//
// FFT form: n values holding n/2 complex slots, slot j real part at j and
// imaginary part at j + n/2. All functions work in place on caller-owned
// lists, never allocate and never fail. The "_32" forms take a buffer of
// 32-bit words in which floating value i occupies words 2i (low half) and
// 2i + 1 (high half); the view must start at an even word of an 8-byte
// aligned buffer. The order of floating operations is fixed.
#pragma once

#include <cstdint>

#include "crypto/falcon/fpr.h"

namespace qc::crypto::falcon {

void fpc_add(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im);
void fpc_sub(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im);
void fpc_mul(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im);
void fpc_div(fpr* d_re, fpr* d_im, fpr a_re, fpr a_im, fpr b_re, fpr b_im);

void falcon_FFT(fpr* f, unsigned logn);
void falcon_iFFT(fpr* f, unsigned logn);
void falcon_poly_add(fpr* a, const fpr* b, unsigned logn);
void falcon_poly_sub(fpr* a, const fpr* b, unsigned logn);
void falcon_poly_neg(fpr* a, unsigned logn);
void falcon_poly_adj_fft(fpr* a, unsigned logn);
void falcon_poly_mul_fft(fpr* a, const fpr* b, unsigned logn);
void falcon_poly_muladj_fft(fpr* a, const fpr* b, unsigned logn);
void falcon_poly_mulselfadj_fft(fpr* a, unsigned logn);
void falcon_poly_mulconst(fpr* a, unsigned logn, fpr x);
void falcon_poly_div_fft(fpr* a, const fpr* b, unsigned logn);
void falcon_poly_split_fft(fpr* f0, fpr* f1, const fpr* f, unsigned logn);
void falcon_poly_merge_fft(fpr* f, const fpr* f0, const fpr* f1, unsigned logn);

// Word-buffer forms.
inline fpr* fpr_view(uint32_t* w) { return reinterpret_cast<fpr*>(w); }
inline const fpr* fpr_view(const uint32_t* w) { return reinterpret_cast<const fpr*>(w); }

void falcon_FFT_32(uint32_t* f, unsigned logn);
void falcon_iFFT_32(uint32_t* f, unsigned logn);
void falcon_poly_add_32(uint32_t* a, const uint32_t* b, unsigned logn);
void falcon_poly_sub_32(uint32_t* a, const uint32_t* b, unsigned logn);
void falcon_poly_adj_fft_32(uint32_t* a, unsigned logn);
void falcon_poly_mul_fft_32(uint32_t* a, const uint32_t* b, unsigned logn);
void falcon_poly_mulconst_32(uint32_t* a, unsigned logn, fpr x);
// d[j] = 1 / (|a_j|^2 + |b_j|^2) for j < n/2 (self-adjoint form).
void falcon_poly_invnorm2_fft_32(uint32_t* d, const uint32_t* a, const uint32_t* b, unsigned logn);
// d = F*adj(f) + G*adj(g) per slot.
void falcon_poly_add_muladj_fft_32(uint32_t* d, const uint32_t* F, const uint32_t* G, const uint32_t* f,
                                   const uint32_t* g, unsigned logn);
void falcon_poly_mul_autoadj_fft_32(uint32_t* a, const uint32_t* b, unsigned logn);
void falcon_poly_div_autoadj_fft_32(uint32_t* a, const uint32_t* b, unsigned logn);

}  // namespace qc::crypto::falcon
