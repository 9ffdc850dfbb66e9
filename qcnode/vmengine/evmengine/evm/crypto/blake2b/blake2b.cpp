/*
 * Computes BLAKE2b hashes, with or without a key, and exposes the bare compression step with a
 * caller-chosen number of rounds. Bytes given to Write gather in the digest's block buffer,
 * hashBlocks turns full blocks into message words and counts them, and f runs the compression
 * function picked for the CPU. Sum finishes on a copy of the state, so writing can go on
 * afterwards. Compression goes through one process-wide function pointer, which
 * setCompressionForTest can swap. At start-up the three digest sizes are entered in the hash
 * registry.
 */
#include "vmengine/evmengine/evm/crypto/blake2b/blake2b.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qc::vmengine::evmengine::evm::crypto::blake2b {

const uint64_t iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

namespace {

constexpr int blockLen = BlockSize;
constexpr int maxSize = Size;

constexpr uint8_t sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

struct Schedule {
  uint8_t rows[10][16];
};

// Regroups each sigma row by the order of use: the first words of the four column mixes, their
// second words, then the same for the diagonals. Row 1 starts 14, 10, 4, 8, 9, 15, 13, 6 and
// becomes 14, 4, 9, 13, then 10, 8, 15, 6.
constexpr Schedule makeSchedule() {
  Schedule s{};
  for (int r = 0; r < 10; ++r) {
    for (int k = 0; k < 4; ++k) {
      s.rows[r][k] = sigma[r][2 * k];
      s.rows[r][4 + k] = sigma[r][2 * k + 1];
      s.rows[r][8 + k] = sigma[r][8 + 2 * k];
      s.rows[r][12 + k] = sigma[r][8 + 2 * k + 1];
    }
  }
  return s;
}
constexpr Schedule schedule = makeSchedule();

inline uint64_t rotr(uint64_t v, int n) { return (v >> n) | (v << (64 - n)); }

inline uint64_t load64le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void store64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64be(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint64_t load64be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Updates a, b, c and d in place and names its arguments several times, so pass plain variables
// without side effects.
#define B2_G(a, b, c, d, x, y) \
  do {                         \
    a = a + b + (x);           \
    d = rotr(d ^ a, 32);       \
    c = c + d;                 \
    b = rotr(b ^ c, 24);       \
    a = a + b + (y);           \
    d = rotr(d ^ a, 16);       \
    c = c + d;                 \
    b = rotr(b ^ c, 63);       \
  } while (0)

// The widest instruction set wins, so the order of the tests matters on a CPU that has several.
compressFn chooseCompression() {
  if (useAVX2) return fAVX2;
  if (useAVX) return fAVX;
  if (useSSE4) return fSSE4;
  return fGeneric;
}

// A local static is set up once, on first use, even when threads race for it. The atomic lets a
// test swap the function while others hash.
std::atomic<compressFn>& activeCompression() {
  static std::atomic<compressFn> fn{chooseCompression()};
  return fn;
}

}  // namespace

// The same bytes as schedule, written out element by element because an array cannot be
// initialised from another array.
const uint8_t precomputed[10][16] = {
#define ROW(r)                                                                                                  \
  {schedule.rows[r][0],  schedule.rows[r][1],  schedule.rows[r][2],  schedule.rows[r][3],  schedule.rows[r][4],  \
   schedule.rows[r][5],  schedule.rows[r][6],  schedule.rows[r][7],  schedule.rows[r][8],  schedule.rows[r][9],  \
   schedule.rows[r][10], schedule.rows[r][11], schedule.rows[r][12], schedule.rows[r][13], schedule.rows[r][14], \
   schedule.rows[r][15]}
    ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7), ROW(8), ROW(9),
#undef ROW
};

namespace {
// The portable rounds [first, first + count) of the schedule on the working
// vector v, and the vector's start and its end into h.
inline void startVector(uint64_t v[16], const uint64_t h[8], uint64_t c0, uint64_t c1, uint64_t flag) {
  for (int i = 0; i < 8; ++i) v[i] = h[i];
  for (int i = 0; i < 8; ++i) v[8 + i] = iv[i];
  // The byte counter's two halves and the final-block flag enter here, so equal blocks at
  // different positions compress differently.
  v[12] ^= c0;
  v[13] ^= c1;
  v[14] ^= flag;
}
inline void endVector(uint64_t h[8], const uint64_t v[16]) {
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}
// Rounds are numbered from the start of the compression, since the number picks the schedule row:
// first = 25 goes on at row 5. Splitting a run into several calls therefore gives the same v as
// one call.
inline void roundsOn(uint64_t v[16], const uint64_t m[16], uint64_t first, uint64_t count) {
  uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3], v4 = v[4], v5 = v[5], v6 = v[6], v7 = v[7];
  uint64_t v8 = v[8], v9 = v[9], v10 = v[10], v11 = v[11], v12 = v[12], v13 = v[13], v14 = v[14], v15 = v[15];
  for (uint64_t i = first; i < first + count; ++i) {
    const uint8_t* s = schedule.rows[i % 10];
    B2_G(v0, v4, v8, v12, m[s[0]], m[s[4]]);
    B2_G(v1, v5, v9, v13, m[s[1]], m[s[5]]);
    B2_G(v2, v6, v10, v14, m[s[2]], m[s[6]]);
    B2_G(v3, v7, v11, v15, m[s[3]], m[s[7]]);
    // The second half of the round mixes the diagonals, so it needs the results of the four column
    // mixes above.
    B2_G(v0, v5, v10, v15, m[s[8]], m[s[12]]);
    B2_G(v1, v6, v11, v12, m[s[9]], m[s[13]]);
    B2_G(v2, v7, v8, v13, m[s[10]], m[s[14]]);
    B2_G(v3, v4, v9, v14, m[s[11]], m[s[15]]);
  }
  const uint64_t out[16] = {v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15};
  std::memcpy(v, out, sizeof(out));
}
}  // namespace

void fGeneric(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) {
  uint64_t v[16];
  startVector(v, h, c0, c1, flag);
  roundsOn(v, m, 0, rounds);
  endVector(h, v);
}

// Gives the same h as f, but asks stop between slices of SliceRounds rounds, never before the
// first. On false, h is unchanged, because only endVector writes to it.
bool fSliced(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds,
             const std::function<bool()>& stop) {
  if (rounds <= SliceRounds) {
    f(h, m, c0, c1, flag, rounds);
    return true;
  }
  uint64_t v[16];
  startVector(v, h, c0, c1, flag);
  for (uint64_t done = 0; done < rounds; done += SliceRounds) {
    if (done != 0 && stop()) return false;
    roundsOn(v, m, done, std::min(SliceRounds, rounds - done));
  }
  endVector(h, v);
  return true;
}

#undef B2_G

void f(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) {
  // Relaxed order is enough: the pointer publishes no other data.
  activeCompression().load(std::memory_order_relaxed)(h, m, c0, c1, flag, rounds);
}

void setCompressionForTest(compressFn fn) {
  // Null brings back the choice made for the CPU.
  activeCompression().store(fn ? fn : chooseCompression(), std::memory_order_relaxed);
}

void F(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, const std::array<uint64_t, 2>& c, bool final,
       uint32_t rounds) {
  const uint64_t flag = final ? ~uint64_t{0} : 0;
  f(h.data(), m.data(), c[0], c[1], flag, rounds);
}

// Takes whole blocks only; a shorter tail is ignored, so callers must buffer it. The caller's
// counter c is advanced in place, and before each compression, because it must include the block
// being compressed.
void hashBlocks(uint64_t h[8], uint64_t c[2], uint64_t flag, std::span<const uint8_t> blocks) {
  uint64_t m[16];
  for (size_t off = 0; off + blockLen <= blocks.size(); off += blockLen) {
    for (int i = 0; i < 16; ++i) m[i] = load64le(blocks.data() + off + 8 * i);
    c[0] += blockLen;
    // After the addition, a low half below blockLen means it wrapped, so one is carried into the
    // high half.
    if (c[0] < blockLen) ++c[1];
    f(h, m, c[0], c[1], flag, 12);
  }
}

qc::Result<digest> newDigest(int hashSize, std::span<const uint8_t> key) {
  if (hashSize < 1 || hashSize > maxSize) return qc::Error::Text(errHashSizeText);
  if (key.size() > static_cast<size_t>(maxSize)) return qc::Error::Text(errKeySizeText);
  digest d;
  d.size = hashSize;
  d.keyLen = static_cast<int>(key.size());
  if (!key.empty()) std::memcpy(d.key, key.data(), key.size());
  d.Reset();
  return d;
}

qc::Result<digest> New256(std::span<const uint8_t> key) { return newDigest(Size256, key); }
qc::Result<digest> New384(std::span<const uint8_t> key) { return newDigest(Size384, key); }
qc::Result<digest> New512(std::span<const uint8_t> key) { return newDigest(maxSize, key); }

void digest::Reset() {
  std::memcpy(h, iv, sizeof h);
  // Size and key length are mixed into the first word, so a shorter digest is not a prefix of a
  // longer one. Size 32 without a key XORs in 0x01010020.
  h[0] ^= static_cast<uint64_t>(size) | (static_cast<uint64_t>(keyLen) << 8) | 0x01010000ULL;
  c[0] = c[1] = 0;
  offset = 0;
  // The key fills a whole first block. It stays in the buffer uncompressed, because with no
  // message after it, it is also the last block and needs the final flag.
  if (keyLen > 0) {
    std::memcpy(block, key, blockLen);
    offset = blockLen;
  }
}

// Keeps offset within 0 to blockLen and holds back a full block until more bytes come, since only
// finalize may compress the last one. The error returned is always empty.
qc::Error digest::Write(std::span<const uint8_t> p) {
  if (offset > 0) {
    const size_t remaining = static_cast<size_t>(blockLen - offset);
    if (p.size() <= remaining) {
      if (!p.empty()) std::memcpy(block + offset, p.data(), p.size());
      offset += static_cast<int>(p.size());
      return {};
    }
    std::memcpy(block + offset, p.data(), remaining);
    hashBlocks(h, c, 0, std::span<const uint8_t>(block, blockLen));
    offset = 0;
    p = p.subspan(remaining);
  }
  if (p.size() > static_cast<size_t>(blockLen)) {
    size_t nn = p.size() & ~static_cast<size_t>(blockLen - 1);
    // An exact multiple leaves its last block for the buffer: 256 bytes compress 128 and keep 128,
    // while 300 compress 256 and keep 44.
    if (p.size() == nn) nn -= blockLen;
    hashBlocks(h, c, 0, p.first(nn));
    p = p.subspan(nn);
  }
  if (!p.empty()) {
    std::memcpy(block, p.data(), p.size());
    offset += static_cast<int>(p.size());
  }
  return {};
}

void digest::finalize(uint8_t out[64]) const {
  // Zeroed first, as block may still hold older bytes past offset.
  uint8_t last[blockLen] = {};
  std::memcpy(last, block, static_cast<size_t>(offset));
  uint64_t hh[8];
  std::memcpy(hh, h, sizeof hh);
  uint64_t cc[2] = {c[0], c[1]};
  // hashBlocks will add a full block, so the missing bytes are taken off beforehand. With 256
  // bytes compressed and 44 buffered, 256 - 84 + 128 gives 300. For an empty unkeyed message the
  // borrow here is undone by the carry there, leaving zero.
  const uint64_t back = static_cast<uint64_t>(blockLen - offset);
  if (cc[0] < back) --cc[1];
  cc[0] -= back;
  hashBlocks(hh, cc, ~uint64_t{0}, std::span<const uint8_t>(last, blockLen));
  for (int i = 0; i < 8; ++i) store64le(out + 8 * i, hh[i]);
}

// Returns in followed by the first size bytes of the hash.
std::vector<uint8_t> digest::Sum(std::span<const uint8_t> in) const {
  uint8_t out[64];
  finalize(out);
  std::vector<uint8_t> r(in.begin(), in.end());
  r.insert(r.end(), out, out + size);
  return r;
}

// Layout: tag at 0, h at 3, counter at 67 and 75, size at 83, block at 84, offset at 212. Words
// are big-endian here, unlike message words. Keyed digests are refused, as the layout has no field
// for a key.
qc::Result<std::vector<uint8_t>> digest::MarshalBinary() const {
  if (keyLen != 0) return qc::Error::Text("crypto/blake2b: cannot marshal MACs");
  std::vector<uint8_t> b(marshaledSize);
  std::memcpy(b.data(), "b2b", 3);
  for (int i = 0; i < 8; ++i) store64be(b.data() + 3 + 8 * i, h[i]);
  store64be(b.data() + 67, c[0]);
  store64be(b.data() + 75, c[1]);
  b[83] = static_cast<uint8_t>(size);
  std::memcpy(b.data() + 84, block, blockLen);
  b[212] = static_cast<uint8_t>(offset);
  return b;
}

// All checks come before the first assignment, so refused input leaves the digest as it was.
qc::Error digest::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() < 3 || std::memcmp(b.data(), "b2b", 3) != 0)
    return qc::Error::Text("crypto/blake2b: invalid hash state identifier");
  if (b.size() != static_cast<size_t>(marshaledSize)) return qc::Error::Text("crypto/blake2b: invalid hash state size");
  // The restored size and offset index the digest's buffers: values outside
  // their ranges are refused rather than trusted.
  if (b[83] < 1 || b[83] > maxSize) return qc::Error::Text("crypto/blake2b: invalid hash state digest size");
  if (b[212] > blockLen) return qc::Error::Text("crypto/blake2b: invalid hash state offset");
  for (int i = 0; i < 8; ++i) h[i] = load64be(b.data() + 3 + 8 * i);
  c[0] = load64be(b.data() + 67);
  c[1] = load64be(b.data() + 75);
  size = b[83];
  std::memcpy(block, b.data() + 84, blockLen);
  offset = b[212];
  return {};
}

namespace {


template <qc::Result<digest> (*Ctor)(std::span<const uint8_t>)>
std::unique_ptr<qc::crypto::hashreg::Hash> newHash() {
  // value() cannot fail here: the sizes are fixed and valid, and the key is empty.
  return std::make_unique<digest>(Ctor({}).value());
}

// The variable exists so that its initialiser runs the registration at program start.
const bool registered = [] {
  qc::crypto::hashreg::RegisterHash(qc::crypto::hashreg::BLAKE2b_256, newHash<New256>);
  qc::crypto::hashreg::RegisterHash(qc::crypto::hashreg::BLAKE2b_384, newHash<New384>);
  qc::crypto::hashreg::RegisterHash(qc::crypto::hashreg::BLAKE2b_512, newHash<New512>);
  return true;
}();

}  // namespace

}  // namespace qc::vmengine::evmengine::evm::crypto::blake2b
