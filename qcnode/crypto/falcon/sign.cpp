/*
 * Expands an encoded private key into FFT form and uses it to sample short lattice vectors that
 * serve as Falcon signatures. Setting the key decodes four small polynomials, builds the basis and
 * its Gram matrix, and factors that into a tree whose leaves are standard deviations. Generating
 * hashes nonce and message to a point, samples a lattice vector near it by walking the tree, and
 * repeats until the difference is short. A seed must be set before a nonce can be drawn or a
 * signature generated, and a key before generating. Contexts share nothing but a mutex-guarded
 * pool of work buffers.
 */
#include "crypto/falcon/sign.h"

#include <cstring>
#include <mutex>

#include "crypto/bigint.h"
#include "crypto/falcon/wipe.h"
#include "crypto/falcon/codec.h"
#include "crypto/falcon/fft.h"
#include "crypto/falcon/tables.h"

namespace qc::crypto::falcon {

namespace {



// Buffers of expanded keys are reused (always wiped first): allocating and
// faulting in 176 KiB per signature costs more than the signature itself.
constexpr size_t kStoreLen = (10 + 5 + 7) * 1024;
std::mutex pool_mu;
std::vector<std::unique_ptr<fpr[]>> pool;

std::unique_ptr<fpr[]> take_store() {
  std::lock_guard<std::mutex> lk(pool_mu);
  if (pool.empty()) return std::unique_ptr<fpr[]>(new fpr[kStoreLen]);
  auto b = std::move(pool.back());
  pool.pop_back();
  return b;
}

// Wiping happens before the lock is taken, so other threads do not wait for it. The pool keeps at
// most 8 buffers; a further one is freed when b goes out of scope.
void give_store(std::unique_ptr<fpr[]> b) {
  wipe(b.get(), kStoreLen * sizeof(fpr));
  std::lock_guard<std::mutex> lk(pool_mu);
  if (pool.size() < 8) pool.push_back(std::move(b));
}

// sk and tmp point into store and must be dropped with it. logn = 0 marks a context without a key,
// which falcon_sign_generate tests.
void clear_private(falcon_sign* fs) {
  if (fs->store) give_store(std::move(fs->store));
  fs->sk = fs->tmp = nullptr;
  fs->sk_len = fs->tmp_len = 0;
  fs->logn = 0;
}

void smallints_to_fpr(fpr* r, const int16_t* t, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) r[u] = fpr_of(t[u]);
}

// L10 = adj(g01/g00) into l10; d11 = g11 - ((g01/g00)*adj(g01/g00))*g00 into d11.
void LDL_fft(fpr* d11, fpr* l10, const fpr* g00, const fpr* g01, const fpr* g11, unsigned logn) {
  // Polynomials in FFT form hold real parts in the first half and the matching imaginary parts in
  // the second, so u and u + hn form one complex value.
  size_t hn = (size_t(1) << logn) >> 1;
  for (size_t u = 0; u < hn; u++) {
    fpr mu_re, mu_im;
    fpc_div(&mu_re, &mu_im, g01[u], g01[u + hn], g00[u], g00[u + hn]);
    fpr t_re, t_im;
    // Multiplying mu by its conjugate gives |mu|^2.
    fpc_mul(&t_re, &t_im, mu_re, mu_im, mu_re, fpr_neg(mu_im));
    fpc_mul(&t_re, &t_im, t_re, t_im, g00[u], g00[u + hn]);
    fpc_sub(&d11[u], &d11[u + hn], g11[u], g11[u + hn], t_re, t_im);
    l10[u] = mu_re;
    l10[u + hn] = fpr_neg(mu_im);
  }
}

// Destroys g0 and g1. Below the top level both diagonal entries of the matrix are equal, so g0
// stands for g00 and g11. The tree stores n values of l10, then the subtree of d00, then that of
// d11; for logn = 2 that is 4 + 4 + 4 = 12 values, as ffLDL_treesize gives.
void ffLDL_fft_inner(fpr* tree, fpr* g0, fpr* g1, unsigned logn, fpr* tmp) {
  size_t n = size_t(1) << logn;
  if (n == 1) {
    tree[0] = g0[0];
    return;
  }
  size_t hn = n >> 1;
  LDL_fft(tmp, tree, g0, g1, g0, logn);
  // g1 can be overwritten because LDL_fft has already used it. g0 has to be split before the next
  // line replaces it with the halves of d11.
  falcon_poly_split_fft(g1, g1 + hn, g0, logn);
  falcon_poly_split_fft(g0, g0 + hn, tmp, logn);
  ffLDL_fft_inner(tree + n, g1, g1 + hn, logn - 1, tmp);
  ffLDL_fft_inner(tree + n + ffLDL_treesize(logn - 1), g0, g0 + hn, logn - 1, tmp);
}

void ffLDL_fft(fpr* tree, const fpr* g00, const fpr* g01, const fpr* g11, unsigned logn, fpr* tmp) {
  size_t n = size_t(1) << logn;
  if (n == 1) {
    tree[0] = g00[0];
    return;
  }
  size_t hn = n >> 1;
  fpr* d00 = tmp;
  fpr* d11 = tmp + n;
  tmp += n << 1;
  std::memcpy(d00, g00, n * sizeof *g00);
  LDL_fft(d11, tree, g00, g01, g11, logn);
  // The halves of d00 wait in tmp while those of d11 take over the d00 buffer, then move into d11.
  // From here on the two names hold each other's halves.
  falcon_poly_split_fft(tmp, tmp + hn, d00, logn);
  falcon_poly_split_fft(d00, d00 + hn, d11, logn);
  std::memcpy(d11, tmp, n * sizeof *tmp);
  ffLDL_fft_inner(tree + n, d11, d11 + hn, logn - 1, tmp);
  ffLDL_fft_inner(tree + n + ffLDL_treesize(logn - 1), d00, d00 + hn, logn - 1, tmp);
}

// Turns each leaf d into sigma/sqrt(d), the deviation that sampler receives for that leaf; inner
// nodes stay as they are.
void ffLDL_binary_normalize(fpr* tree, unsigned logn, fpr sigma) {
  size_t n = size_t(1) << logn;
  if (n == 1) {
    tree[0] = fpr_div(sigma, fpr_sqrt(tree[0]));
    return;
  }
  ffLDL_binary_normalize(tree + n, logn - 1, sigma);
  ffLDL_binary_normalize(tree + n + ffLDL_treesize(logn - 1), logn - 1, sigma);
}

// Stores the basis rows (g, -f) and (G, -F) in FFT form, followed by the tree. The Gram matrix of
// the rows is built in tmp: g00 and g11 are the rows' products with their own adjoints, g01 is row
// 0 times the adjoint of row 1.
void load_skey(fpr* sk, const int16_t* f, const int16_t* g, const int16_t* F, const int16_t* G, unsigned logn,
               fpr* tmp) {
  size_t n = size_t(1) << logn;
  fpr* b00 = sk;
  fpr* b01 = b00 + n;
  fpr* b10 = b01 + n;
  fpr* b11 = b10 + n;
  fpr* tree = b11 + n;
  smallints_to_fpr(b01, f, logn);
  smallints_to_fpr(b00, g, logn);
  smallints_to_fpr(b11, F, logn);
  smallints_to_fpr(b10, G, logn);
  falcon_FFT(b01, logn);
  falcon_FFT(b00, logn);
  falcon_FFT(b11, logn);
  falcon_FFT(b10, logn);
  falcon_poly_neg(b01, logn);
  falcon_poly_neg(b11, logn);

  fpr* g00 = tmp;
  fpr* g01 = g00 + n;
  fpr* g11 = g01 + n;
  fpr* gxx = g11 + n;

  std::memcpy(g00, b00, n * sizeof *b00);
  falcon_poly_mulselfadj_fft(g00, logn);
  std::memcpy(gxx, b01, n * sizeof *b01);
  falcon_poly_mulselfadj_fft(gxx, logn);
  falcon_poly_add(g00, gxx, logn);

  std::memcpy(g01, b00, n * sizeof *b00);
  falcon_poly_muladj_fft(g01, b10, logn);
  std::memcpy(gxx, b01, n * sizeof *b01);
  falcon_poly_muladj_fft(gxx, b11, logn);
  falcon_poly_add(g01, gxx, logn);

  std::memcpy(g11, b10, n * sizeof *b10);
  falcon_poly_mulselfadj_fft(g11, logn);
  std::memcpy(gxx, b11, n * sizeof *b11);
  falcon_poly_mulselfadj_fft(gxx, logn);
  falcon_poly_add(g11, gxx, logn);

  // gxx is free by now and starts the work space of ffLDL_fft, which needs 3n values; with the 3n
  // of the Gram matrix that fits the 7n of tmp.
  ffLDL_fft(tree, g00, g01, g11, logn, gxx);
  ffLDL_binary_normalize(tree, logn, falcon_sigma());
}

// Samples integers z0, z1 near the targets t0, t1, starting with z1. The order is fixed: the
// target for z0 depends on the rounding error of z1, and both draw from the same random stream.
void ffSampling_fft(prng* rng, fpr* z0, fpr* z1, const fpr* tree, const fpr* t0, const fpr* t1, unsigned logn,
                    fpr* tmp) {
  size_t n = size_t(1) << logn;
  if (n == 1) {
    z0[0] = fpr_of(sampler(rng, t0[0], tree[0]));
    z1[0] = fpr_of(sampler(rng, t1[0], tree[0]));
    return;
  }
  size_t hn = n >> 1;
  const fpr* tree0 = tree + n;
  const fpr* tree1 = tree + n + ffLDL_treesize(logn - 1);

  falcon_poly_split_fft(z1, z1 + hn, t1, logn);
  ffSampling_fft(rng, tmp, tmp + hn, tree1, z1, z1 + hn, logn - 1, tmp + n);
  falcon_poly_merge_fft(z1, tmp, tmp + hn, logn);

  // Shifts the second target to t0 + (t1 - z1)*l10, with l10 read from the first n values of the
  // tree.
  std::memcpy(tmp, t1, n * sizeof *t1);
  falcon_poly_sub(tmp, z1, logn);
  falcon_poly_mul_fft(tmp, tree, logn);
  falcon_poly_add(tmp, t0, logn);

  falcon_poly_split_fft(z0, z0 + hn, tmp, logn);
  ffSampling_fft(rng, tmp, tmp + hn, tree0, z0, z0 + hn, logn - 1, tmp + n);
  falcon_poly_merge_fft(z0, tmp, tmp + hn, logn);
}

// Clamps instead of wrapping: 65536 would wrap to 0 and could make a long vector look short, while
// 32767 stays large.
int16_t to_i16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

void do_sign(prng* rng, int16_t* s1, int16_t* s2, const fpr* sk, const uint16_t* hm, unsigned logn, fpr* tmp) {
  size_t n = size_t(1) << logn;
  fpr* t0 = tmp;
  fpr* t1 = t0 + n;
  fpr* tx = t1 + n;
  fpr* ty = tx + n;
  fpr* tz = ty + n;
  const fpr* b00 = sk;
  const fpr* b01 = b00 + n;
  const fpr* b10 = b01 + n;
  const fpr* b11 = b10 + n;
  const fpr* tree = b11 + n;

  for (size_t u = 0; u < n; u++) t0[u] = fpr_of(hm[u]);
  falcon_FFT(t0, logn);
  fpr ni = fpr_inverse_of(static_cast<int32_t>(FALCON_Q));
  // The target is (hm, 0) times the inverse basis, that is (hm*b11/q, -hm*b01/q). t1 is formed
  // first because t0 still holds the transformed hash and is then overwritten.
  std::memcpy(t1, t0, n * sizeof *t0);
  falcon_poly_mul_fft(t1, b01, logn);
  falcon_poly_mulconst(t1, logn, fpr_neg(ni));
  falcon_poly_mul_fft(t0, b11, logn);
  falcon_poly_mulconst(t0, logn, ni);

  ffSampling_fft(rng, tx, ty, tree, t0, t1, logn, tz);

  // Computes the lattice point (z0*b00 + z1*b10, z0*b01 + z1*b11). tx and ty are overwritten on
  // the way, so t0 and t1 keep copies of z0 and z1.
  std::memcpy(t0, tx, n * sizeof *tx);
  std::memcpy(t1, ty, n * sizeof *ty);
  falcon_poly_mul_fft(tx, b00, logn);
  falcon_poly_mul_fft(ty, b10, logn);
  falcon_poly_add(tx, ty, logn);
  std::memcpy(ty, t0, n * sizeof *t0);
  falcon_poly_mul_fft(ty, b01, logn);
  falcon_poly_mul_fft(t1, b11, logn);
  falcon_poly_add(ty, t1, logn);
  falcon_iFFT(tx, logn);
  falcon_iFFT(ty, logn);
  for (size_t u = 0; u < n; u++) {
    s1[u] = to_i16(static_cast<int64_t>(hm[u]) - fpr_rint(tx[u]));
    s2[u] = to_i16(-fpr_rint(ty[u]));
  }
}

}  // namespace

// 1.55 * sqrt(12289), about 171.8.
fpr falcon_sigma() { return fpr_mul(fpr_sqrt(fpr_of(12289)), fpr_div(fpr_of(155), fpr_of(100))); }

// Draws a value from 0 to 27 by comparing a random number with decreasing thresholds. The first
// byte settles most draws; 128 more bits are fetched only when it equals a threshold byte or is
// zero.
int gaussian0_sampler(prng* p) {
  unsigned a = falcon_prng_get_u8(p);
  if (a != 0) {
    for (int k = 0; k < 6; k++) {
      if (a > cdf8[k]) return k;
      if (a == cdf8[k]) {
        uint64_t hi = falcon_prng_get_u64(p);
        uint64_t lo = falcon_prng_get_u64(p);
        bool ge = hi > cdfs[k][0] || (hi == cdfs[k][0] && lo >= cdfs[k][1]);
        // Returning k + 1 without testing the next threshold relies on the cdf8 entries being
        // strictly decreasing.
        return ge ? k : k + 1;
      }
    }
    return 6;  // not reached: a >= 1 = cdf8[5]
  }
  uint64_t hi = falcon_prng_get_u64(p);
  uint64_t lo = falcon_prng_get_u64(p);
  for (int k = 0; k < 22; k++) {
    if (hi > cdf0[k][0] || (hi == cdf0[k][0] && lo >= cdf0[k][1])) return 6 + k;
  }
  return 27;  // not reached: the last entry is 0
}

// Returns 1 with probability close to exp(-x), using exp(-x) = 2^-s * exp(-r) with r in [0, ln 2).
// For x = 1, s is 1, r about 0.307 and z about 0.368 * 2^64, whose top byte is 94: a first random
// byte below 94 accepts, one above rejects, and 94 itself moves on to the next byte.
int BerExp(prng* p, fpr x) {
  int s = fpr_floor(fpr_div(x, fpr_log2));
  fpr r = fpr_sub(x, fpr_mul(fpr_of(s), fpr_log2));
  // Shifting a 64-bit value by 64 or more is undefined, hence the cap at 63.
  int sc = s <= 63 ? s : 63;
  uint64_t v = static_cast<uint64_t>(fpr_rint(fpr_mul(fpr_p63, fpr_exp_small(fpr_neg(r)))));
  uint64_t z = sc < 0 ? 0 : ((v << 1) - 1) >> sc;
  int w = 0;
  for (int i = 56; i >= 0; i -= 8) {
    w = static_cast<int>(falcon_prng_get_u8(p)) - static_cast<int>((z >> i) & 0xFF);
    if (w != 0) break;
  }
  return w < 0 ? 1 : 0;
}

// Rejection sampling around mu. The sign bit b maps z0 to -z0 or z0 + 1, so z0 = 2 proposes -2 or
// 3. The term z0^2/8 removes the weight the proposal already has. Since r is in [0, 1), |z - r| is
// at least z0, so x cannot be negative as long as sigma is at most 2.
int sampler(prng* p, fpr mu, fpr sigma) {
  int s = fpr_floor(mu);
  fpr r = fpr_sub(mu, fpr_of(s));
  fpr dss = fpr_inv(fpr_mul(fpr_sqr(sigma), fpr_two));
  for (;;) {
    int z0 = gaussian0_sampler(p);
    int b = static_cast<int>(falcon_prng_get_u8(p) & 1);
    int z = b + ((b << 1) - 1) * z0;
    fpr x = fpr_mul(fpr_sqr(fpr_sub(fpr_of(z), r)), dss);
    x = fpr_sub(x, fpr_div(fpr_of(z0 * z0), fpr_of(8)));
    if (BerExp(p, x)) return s + z;
  }
}

falcon_sign::~falcon_sign() {
  clear_private(this);
  shake_wipe(&rng);
  shake_wipe(&sc);
}

std::unique_ptr<falcon_sign> falcon_sign_new() {
  auto fs = std::make_unique<falcon_sign>();
  shake_init(&fs->rng, 512);
  return fs;
}

void falcon_sign_set_seed(falcon_sign* fs, const void* seed, size_t len, int replace) {
  if (replace) {
    shake_init(&fs->rng, 512);
    shake_inject(&fs->rng, seed, len);
    fs->seeded = 1;
    fs->flipped = 0;
    return;
  }
  // A flipped sponge can no longer absorb. 32 bytes of its output seed a fresh one, so the new
  // seed adds to the earlier state instead of replacing it.
  if (fs->flipped) {
    uint8_t tmp[32];
    shake_extract(&fs->rng, tmp, sizeof tmp);
    shake_init(&fs->rng, 512);
    shake_inject(&fs->rng, tmp, sizeof tmp);
    wipe(tmp, sizeof tmp);
    fs->flipped = 0;
  }
  shake_inject(&fs->rng, seed, len);
  fs->seeded = 1;
}

int rng_ready_fs(falcon_sign* fs) {
  if (!fs->seeded) return 0;
  if (!fs->flipped) {
    shake_flip(&fs->rng);
    fs->flipped = 1;
  }
  return 1;
}

// The old key is dropped first, so a failed call leaves the context without a key. The header byte
// holds logn in its low four bits and the coding in bits 5 and 6: 0x29 means coding 1 and degree
// 512.
int falcon_sign_set_private_key(falcon_sign* fs, const void* skey, size_t len) {
  clear_private(fs);
  if (len < 1) return 0;
  const uint8_t* buf = static_cast<const uint8_t*>(skey);
  unsigned hdr = buf[0];
  unsigned logn = hdr & 0x0F;
  int comp = static_cast<int>((hdr >> 5) & 3u);
  if ((hdr & 0x80) != 0 || (hdr & 0x10) != 0 || logn < 1 || logn > 10) return 0;
  fs->q = FALCON_Q;
  size_t n = size_t(1) << logn;
  std::vector<int16_t> polys(4 * n);
  // Clears the decoded polynomials on every way out, including the early returns for bad input.
  struct Wiper {
    std::vector<int16_t>& v;
    ~Wiper() { wipe(v.data(), v.size() * sizeof(int16_t)); }
  } wiper{polys};
  size_t pos = 1;
  for (int i = 0; i < 4; i++) {
    size_t w = falcon_decode_small(polys.data() + i * n, logn, comp, FALCON_Q, buf + pos, len - pos);
    if (w == 0) return 0;
    pos += w;
  }
  if (pos != len) return 0;
  // The basis takes 4n values and the tree (logn + 1)*n. At logn = 10, sk and tmp together fill
  // kStoreLen exactly.
  fs->sk_len = (logn + 5) * n;
  fs->tmp_len = 7 * n;
  fs->store = take_store();
  fs->sk = fs->store.get();
  fs->tmp = fs->sk + fs->sk_len;
  load_skey(fs->sk, polys.data(), polys.data() + n, polys.data() + 2 * n, polys.data() + 3 * n, logn, fs->tmp);
  // Set only after load_skey, so a nonzero logn implies an expanded key.
  fs->logn = logn;
  fs->ternary = 0;
  return 1;
}

int falcon_sign_start(falcon_sign* fs, void* r) {
  if (!rng_ready_fs(fs)) return 0;
  shake_extract(&fs->rng, r, 40);
  falcon_sign_start_external_nonce(fs, r, 40);
  return 1;
}

// sc gets its rate here, so a start call must precede any update or generate.
void falcon_sign_start_external_nonce(falcon_sign* fs, const void* r, size_t rlen) {
  shake_init(&fs->sc, 512);
  shake_inject(&fs->sc, r, rlen);
}

void falcon_sign_update(falcon_sign* fs, const void* data, size_t len) { shake_inject(&fs->sc, data, len); }

size_t falcon_sign_generate(falcon_sign* fs, void* sig, size_t sig_max_len, int comp) {
  if (fs->logn == 0 || !rng_ready_fs(fs) || sig_max_len <= 1) return 0;
  unsigned logn = fs->logn;
  size_t n = size_t(1) << logn;
  std::vector<uint16_t> hm(n);
  std::vector<int16_t> s1(n), s2(n);
  // This ends the input of sc; another signature needs a new start.
  shake_flip(&fs->sc);
  falcon_hash_to_point(&fs->sc, FALCON_Q, hm.data(), logn);
  prng p;
  // Each attempt reseeds the sampler from the running rng stream, so a retry with the same hash
  // point yields a different vector.
  for (;;) {
    falcon_prng_init(&p, &fs->rng, 0);
    do_sign(&p, s1.data(), s2.data(), fs->sk, hm.data(), logn, fs->tmp);
    if (falcon_is_short(s1.data(), s2.data(), logn, 0)) break;
  }
  prng_wipe(&p);
  wipe(fs->tmp, fs->tmp_len * sizeof(fpr));
  uint8_t* out = static_cast<uint8_t*>(sig);
  size_t len = falcon_encode_small(out + 1, sig_max_len - 1, comp, FALCON_Q, s2.data(), logn);
  if (len == 0) return 0;
  out[0] = static_cast<uint8_t>((comp << 5) | static_cast<int>(logn));
  return len + 1;
}

}  // namespace qc::crypto::falcon
