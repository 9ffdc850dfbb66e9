// FFT arithmetic and its table of roots.
#include "crypto/falcon/fft.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/falcon/tables.h"

namespace qc::crypto::falcon {
namespace {

// Reverses the low bits of k, so rev(1, 10) is 512. With bits 0 the result is 0, which the logn 1
// case needs.
unsigned rev(unsigned k, unsigned bits) {
  unsigned r = 0;
  for (unsigned i = 0; i < bits; i++) r |= ((k >> i) & 1u) << (bits - 1 - i);
  return r;
}

TEST(Fft, RootTableIsCorrectlyRounded) {
  mpfr_t a, c, s;
  mpfr_inits2(200, a, c, s, (mpfr_ptr)0);
  // Entry k is the root at angle 2*pi*rev(k, 10)/2048. For k = 1 that is a quarter turn, hence 0
  // and 1 below. Index 0 is left out because the transforms start reading at root 2.
  for (unsigned k = 1; k < 1024; k++) {
    mpfr_set_ui(a, rev(k, 10), MPFR_RNDN);
    // Passing the angle as a fraction of 2048 units avoids rounding pi, so the quarter turn gives
    // an exact zero cosine.
    mpfr_cosu(c, a, 2048, MPFR_RNDN);
    mpfr_sinu(s, a, 2048, MPFR_RNDN);
    ASSERT_EQ(fpr_gm_tab[2 * k].v, mpfr_get_d(c, MPFR_RNDN)) << k;
    ASSERT_EQ(fpr_gm_tab[2 * k + 1].v, mpfr_get_d(s, MPFR_RNDN)) << k;
  }
  mpfr_clears(a, c, s, (mpfr_ptr)0);
  EXPECT_EQ(fpr_gm_tab[2].v, 0.0);
  EXPECT_EQ(fpr_gm_tab[3].v, 1.0);
  EXPECT_EQ(fpr_gm_tab[4].v, 0.7071067811865476);
  EXPECT_EQ(fpr_gm_tab[6].v, -0.7071067811865476);
  EXPECT_EQ(fpr_gm_tab[8].v, std::cos(M_PI / 8));
}

std::vector<fpr> random_poly(std::mt19937& rng, size_t n, int range) {
  std::vector<fpr> f(n);
  // The remainder lies in 0 to 2*range, so the shift gives integers from -range to range
  // inclusive.
  for (auto& v : f) v = fpr_of(static_cast<int>(rng() % (2 * range + 1)) - range);
  return f;
}

TEST(Fft, RoundTripAndSlotValues) {
  std::mt19937 rng(4);
  for (unsigned logn = 1; logn <= 10; logn++) {
    size_t n = size_t(1) << logn;
    auto f = random_poly(rng, n, 1000);
    auto g = f;
    falcon_FFT(g.data(), logn);
    // Slot j holds f at exp(i*pi*(4*rev(j)+1)/n), rev over logn-1 bits.
    for (size_t j = 0; j < n / 2; j += (n > 64 ? 37 : 1)) {
      // For n = 8 the slots 0 to 3 sit at 1, 9, 5 and 13 times pi/8, one from each conjugate pair.
      double ang = M_PI * (4.0 * rev(static_cast<unsigned>(j), logn - 1) + 1) / static_cast<double>(n);
      std::complex<double> z(0), w = std::polar(1.0, ang), p(1);
      for (size_t k = 0; k < n; k++, p *= w) z += f[k].v * p;
      // The tolerance grows with n because the reference sum and its running power p also gather
      // rounding error.
      EXPECT_NEAR(g[j].v, z.real(), 1e-6 * n) << logn << " " << j;
      EXPECT_NEAR(g[j + n / 2].v, z.imag(), 1e-6 * n) << logn << " " << j;
    }
    falcon_iFFT(g.data(), logn);
    for (size_t k = 0; k < n; k++) ASSERT_NEAR(g[k].v, f[k].v, 1e-9) << logn;
  }
  // logn 1: the form of a0 + a1*x is the slot a0 + i*a1, and back unchanged.
  fpr two[2] = {FPR(3), FPR(-5)};
  falcon_FFT(two, 1);
  EXPECT_EQ(two[0].v, 3);
  EXPECT_EQ(two[1].v, -5);
  falcon_iFFT(two, 1);
  EXPECT_EQ(two[0].v, 3);
  EXPECT_EQ(two[1].v, -5);
}

// Checks the slotwise products against direct O(n^2) sums of coefficients.
TEST(Fft, ProductsMatchSchoolbook) {
  std::mt19937 rng(5);
  const unsigned logn = 6;
  const size_t n = 64;
  auto a = random_poly(rng, n, 50), b = random_poly(rng, n, 50);
  std::vector<double> want(n, 0), wantadj(n, 0);
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) {
      double p = a[i].v * b[j].v;
      size_t k = i + j;
      // X^n equals -1, so overflowing terms wrap with a minus sign: i = 40 and j = 30 subtract
      // from coefficient 6.
      if (k >= n) want[k - n] -= p;
      else want[k] += p;
      // adj(b)(x) = b0 - b_{n-1} x - ... : a_i * b_j * x^(i - j)
      if (i >= j) wantadj[i - j] += p;
      else wantadj[i - j + n] -= p;
    }
  }
  auto fa = a, fb = b;
  falcon_FFT(fa.data(), logn);
  falcon_FFT(fb.data(), logn);
  auto m = fa;
  falcon_poly_mul_fft(m.data(), fb.data(), logn);
  falcon_iFFT(m.data(), logn);
  auto ma = fa;
  // The adjoint product is computed twice, here in one call and below by conjugating b first; both
  // must reach wantadj.
  falcon_poly_muladj_fft(ma.data(), fb.data(), logn);
  falcon_iFFT(ma.data(), logn);
  auto adjb = fb;
  falcon_poly_adj_fft(adjb.data(), logn);
  auto ma2 = fa;
  falcon_poly_mul_fft(ma2.data(), adjb.data(), logn);
  falcon_iFFT(ma2.data(), logn);
  for (size_t k = 0; k < n; k++) {
    EXPECT_NEAR(m[k].v, want[k], 1e-7);
    EXPECT_NEAR(ma[k].v, wantadj[k], 1e-7);
    EXPECT_NEAR(ma2[k].v, wantadj[k], 1e-7);
  }
  // Division undoes multiplication.
  auto d = fa;
  falcon_poly_mul_fft(d.data(), fb.data(), logn);
  falcon_poly_div_fft(d.data(), fb.data(), logn);
  for (size_t k = 0; k < n; k++) EXPECT_NEAR(d[k].v, fa[k].v, 1e-8 * (1 + std::fabs(fa[k].v)));
  // Self-adjoint product: real slots, imaginary parts exactly zero.
  auto s = fa;
  falcon_poly_mulselfadj_fft(s.data(), logn);
  for (size_t k = n / 2; k < n; k++) EXPECT_EQ(s[k].v, 0.0);
  // Exact equality is intended: the expectation repeats the same rounded operations, so it depends
  // on the build not fusing them.
  for (size_t k = 0; k < n / 2; k++) EXPECT_EQ(s[k].v, fa[k].v * fa[k].v + fa[k + n / 2].v * fa[k + n / 2].v);
}

TEST(Fft, SplitMergeAndWordBufferForms) {
  std::mt19937 rng(6);
  for (unsigned logn = 1; logn <= 10; logn++) {
    size_t n = size_t(1) << logn;
    auto f = random_poly(rng, n, 300);
    falcon_FFT(f.data(), logn);
    std::vector<fpr> f0(n / 2 + 1), f1(n / 2 + 1), g(n);
    falcon_poly_split_fft(f0.data(), f1.data(), f.data(), logn);
    // With logn 1 the split only copies the real and imaginary parts, so no tolerance is needed.
    if (logn == 1) {
      EXPECT_EQ(f0[0].v, f[0].v);
      EXPECT_EQ(f1[0].v, f[1].v);
    }
    falcon_poly_merge_fft(g.data(), f0.data(), f1.data(), logn);
    // Split and merge round on the way, so the bound is relative to each value, with 1 added for
    // values near zero.
    for (size_t k = 0; k < n; k++) ASSERT_NEAR(g[k].v, f[k].v, 1e-9 * (1 + std::fabs(f[k].v)));
  }
  // Word-buffer forms give the same bits as the plain forms.
  const unsigned logn = 8;
  const size_t n = 256;
  auto a = random_poly(rng, n, 99), b = random_poly(rng, n, 99);
  // Storage of 64-bit elements provides the 8-byte alignment that viewing the words as fpr values
  // requires.
  std::vector<uint64_t> wa(n), wb(n), wd(n);
  std::memcpy(wa.data(), a.data(), n * 8);
  std::memcpy(wb.data(), b.data(), n * 8);
  auto* ua = reinterpret_cast<uint32_t*>(wa.data());
  auto* ub = reinterpret_cast<uint32_t*>(wb.data());
  auto* ud = reinterpret_cast<uint32_t*>(wd.data());
  falcon_FFT_32(ua, logn);
  falcon_FFT_32(ub, logn);
  falcon_FFT(a.data(), logn);
  falcon_FFT(b.data(), logn);
  falcon_poly_mul_fft_32(ua, ub, logn);
  falcon_poly_mul_fft(a.data(), b.data(), logn);
  // By now ua holds the product while ub is still the plain transform of b, and a and b match
  // them. Only the lower half of ud is filled, so only that is compared.
  falcon_poly_invnorm2_fft_32(ud, ua, ub, logn);
  for (size_t j = 0; j < n / 2; j++) {
    fpr na = fpr_add(fpr_sqr(a[j]), fpr_sqr(a[j + n / 2]));
    fpr nb = fpr_add(fpr_sqr(b[j]), fpr_sqr(b[j + n / 2]));
    ASSERT_EQ(fpr_view(ud)[j].v, fpr_inv(fpr_add(na, nb)).v);
  }
  falcon_iFFT_32(ua, logn);
  falcon_iFFT(a.data(), logn);
  // Comparing bytes is stricter than comparing doubles, since it also tells 0.0 from -0.0.
  EXPECT_EQ(0, std::memcmp(wa.data(), a.data(), n * 8));
  // Low word first in the buffer.
  fpr one = fpr_one;
  uint32_t w[2];
  std::memcpy(w, &one, 8);
  // The bits of 1.0 are 0x3FF0000000000000, so a swapped word order would show up here.
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 0x3FF00000u);
}

}  // namespace
}  // namespace qc::crypto::falcon
