// The vector compressions: AVX2 (one 256-bit register per row), and AVX and
// SSE4.1 (two 128-bit registers per row, the same code compiled for each
// instruction set). Each is only called when the processor has its feature.
#include <immintrin.h>

#include "vmengine/evmengine/evm/crypto/blake2b/blake2b.h"

namespace qc::vmengine::evmengine::evm::crypto::blake2b {

namespace {

// The builtin accepts only a string literal, hence a switch on a number instead of a name passed
// in. It is called while globals are being initialised, so it first fills in the compiler's
// processor data itself.
bool cpuHas(int which) {
  __builtin_cpu_init();
  switch (which) {
    case 0:
      return __builtin_cpu_supports("avx2");
    case 1:
      return __builtin_cpu_supports("avx");
    default:
      return __builtin_cpu_supports("sse4.1");
  }
}

// The 32-byte alignment is required by the aligned loads in fAVX2, which fault otherwise; vecIV +
// 4 lies 32 bytes further on and is aligned too.
alignas(32) constexpr uint64_t vecIV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

}  // namespace

// These stay outside the unnamed namespace, and the header's extern declarations give them
// external linkage, which a const at namespace scope would otherwise lack.
const bool useAVX2 = cpuHas(0);
const bool useAVX = cpuHas(1);
const bool useSSE4 = cpuHas(2);

namespace {
// The two macros give the included code its namespace and its instruction set. They are undefined
// afterwards so that the second inclusion can set them again without the names clashing.
#define B2_VEC_NS sse4
#define B2_VEC_ATTR __attribute__((target("sse4.1")))
#include "vmengine/evmengine/evm/crypto/blake2b/blake2b_vec128.inc"
#undef B2_VEC_ATTR
#undef B2_VEC_NS
}  // namespace
__attribute__((target("sse4.1"))) void fSSE4(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) {
  sse4::compress(h, m, c0, c1, flag, rounds);
}
namespace {
#define B2_VEC_NS avx
#define B2_VEC_ATTR __attribute__((target("avx")))
#include "vmengine/evmengine/evm/crypto/blake2b/blake2b_vec128.inc"
#undef B2_VEC_ATTR
#undef B2_VEC_NS
}  // namespace
__attribute__((target("avx"))) void fAVX(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) {
  avx::compress(h, m, c0, c1, flag, rounds);
}
namespace {

// Swapping the two 32-bit halves of each 64-bit lane is a rotation by 32.
__attribute__((target("avx2"))) inline __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
// Rotating right by 63 is rotating left by 1: x + x shifts left and drops the top bit, and the
// shift by 63 brings that bit back at the bottom. 0x8000000000000001 gives 2 ^ 1 = 3.
__attribute__((target("avx2"))) inline __m256i rotr63(__m256i x) { return _mm256_xor_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63)); }

// Runs four mixes side by side, one per 64-bit lane, with rotations by 32, 24, 16 and 63. It works
// on a, b, c, d, r24 and r16 of the function that expands it.
#define B2_G4(mx, my)                                           \
  do {                                                          \
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), mx);           \
    d = rotr32(_mm256_xor_si256(d, a));                         \
    c = _mm256_add_epi64(c, d);                                 \
    b = _mm256_shuffle_epi8(_mm256_xor_si256(b, c), r24);       \
    a = _mm256_add_epi64(_mm256_add_epi64(a, b), my);           \
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), r16);       \
    c = _mm256_add_epi64(c, d);                                 \
    b = rotr63(_mm256_xor_si256(b, c));                         \
  } while (0)

// _mm256_set_epi64x takes the highest lane first, so the indices go in backwards to put m[i0] in
// lane 0.
#define B2_LOAD4(i0, i1, i2, i3)                                                                   \
  _mm256_set_epi64x(static_cast<long long>(m[i3]), static_cast<long long>(m[i2]),                  \
                    static_cast<long long>(m[i1]), static_cast<long long>(m[i0]))

// One round, or a jump to done when none are left; testing before every round allows any count,
// including 0. After the column mixes, rows b, c and d turn by one, two and three lanes so that
// each diagonal lines up: lane 0 then holds v0, v5, v10, v15. The second set of shuffles undoes
// this for the next round.
#define B2_ROUND4(r)                                                              \
  do {                                                                            \
    if (rounds == 0) goto done;                                                   \
    --rounds;                                                                     \
    const uint8_t* s = precomputed[r];                                            \
    B2_G4(B2_LOAD4(s[0], s[1], s[2], s[3]), B2_LOAD4(s[4], s[5], s[6], s[7]));    \
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));                     \
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));                     \
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));                     \
    B2_G4(B2_LOAD4(s[8], s[9], s[10], s[11]), B2_LOAD4(s[12], s[13], s[14], s[15])); \
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));                     \
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));                     \
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));                     \
  } while (0)

}  // namespace

__attribute__((target("avx2"))) void fAVX2(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) {
  // Result byte 0 comes from byte 3, a right rotation by three bytes. The byte shuffle works
  // within 128-bit halves, so the pattern is given twice.
  const __m256i r24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                       11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i r16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                       10, 11, 12, 13, 14, 15, 8, 9);
  // h need not be 32-byte aligned, so the loads are unaligned. h0 and h1 keep the old words for
  // the final xor.
  const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
  const __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4));
  __m256i a = h0, b = h1;
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(vecIV));
  // Lanes 0 to 3 receive c0, c1, flag and 0, so v12, v13 and v14 change and v15 keeps its
  // constant.
  __m256i d = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(vecIV + 4)),
                               _mm256_set_epi64x(0, static_cast<long long>(flag), static_cast<long long>(c1),
                                                 static_cast<long long>(c0)));
  // The loop ends only through the jump inside B2_ROUND4. Twelve rounds use rows 0 to 9 and then
  // rows 0 and 1 of a second pass.
  for (;;) {
    B2_ROUND4(0);
    B2_ROUND4(1);
    B2_ROUND4(2);
    B2_ROUND4(3);
    B2_ROUND4(4);
    B2_ROUND4(5);
    B2_ROUND4(6);
    B2_ROUND4(7);
    B2_ROUND4(8);
    B2_ROUND4(9);
  }
// Folds both halves of the working vector into the old words: h[0] becomes h[0] ^ v0 ^ v8, and
// h[4] becomes h[4] ^ v4 ^ v12. This relies on the rows being back in column order, which holds
// after every whole round.
done:
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), _mm256_xor_si256(h0, _mm256_xor_si256(a, c)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4), _mm256_xor_si256(h1, _mm256_xor_si256(b, d)));
}

#undef B2_ROUND4
#undef B2_LOAD4
#undef B2_G4

}  // namespace qc::vmengine::evmengine::evm::crypto::blake2b
