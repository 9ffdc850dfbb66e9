// BLAKE2b (RFC 7693): the compression function F with a caller-chosen round
// count, and the incremental digest of 1 to 64 bytes, unkeyed or keyed.
//
// F is what the EVM's BLAKE2 F precompile calls: it runs `rounds` rounds,
// any 32-bit count, so its cost is linear in `rounds` (2^32 - 1 rounds take
// minutes of CPU). Callers on any outside-facing path must charge the
// precompile's gas (one unit per round) before calling it.
// F picks a vector implementation (AVX2, AVX, SSE4.1) by processor feature
// once at start-up, else the portable one; all give the same words.
//
// `digest` is a plain value serving one task at a time. The unkeyed
// BLAKE2b-256/384/512 constructors are in the hash registry under
// hashreg::BLAKE2b_256/384/512. F and f touch only the caller's words and
// may run on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "crypto/hashreg/hashreg.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::crypto::blake2b {

inline constexpr int BlockSize = 128;
inline constexpr int Size = 64;
inline constexpr int Size256 = 32;
inline constexpr int Size384 = 48;
inline constexpr int marshaledSize = 213;

inline constexpr const char* errHashSizeText = "blake2b: invalid hash size";
inline constexpr const char* errKeySizeText = "blake2b: invalid key size";

extern const uint64_t iv[8];
// The message schedule sigma[r] in the order the words are consumed: first
// inputs of the four column mixes, their second inputs, then the same for
// the four diagonal mixes.
extern const uint8_t precomputed[10][16];

// One compression of h with the message words m, the offset counter c and
// the final-block flag, running `rounds` rounds.
void F(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, const std::array<uint64_t, 2>& c, bool final,
       uint32_t rounds);

// The compression routines. f dispatches to the one chosen at start-up.
using compressFn = void (*)(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag,
                            uint64_t rounds);
void f(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds);
void fGeneric(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds);
// Only callable when the processor has the feature (see useAVX2 etc.).
void fAVX2(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds);
void fAVX(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds);
void fSSE4(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds);

// As f, for a caller that may have to stop part way (a view under a time
// limit): more than SliceRounds rounds run portably in slices of that many,
// and stop is asked before each slice after the first; once it says so the
// compression ends, h is left as it was and the answer is false. Fewer
// rounds run as f in one go.
inline constexpr uint64_t SliceRounds = 100'000;
bool fSliced(uint64_t h[8], const uint64_t m[16], uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds,
             const std::function<bool()>& stop);

// Processor features, read once at start-up.
extern const bool useAVX2;
extern const bool useAVX;
extern const bool useSSE4;

// Test hook: the routine f uses, or null to go back to the start-up choice.
// Not for concurrent use with running compressions.
void setCompressionForTest(compressFn fn);

// Compresses each whole 128-byte block of `blocks` into h with 12 rounds,
// advancing the counter c.
void hashBlocks(uint64_t h[8], uint64_t c[2], uint64_t flag, std::span<const uint8_t> blocks);

class digest final : public qc::crypto::hashreg::Hash {
 public:
  qc::Error Write(std::span<const uint8_t> p) override;
  std::vector<uint8_t> Sum(std::span<const uint8_t> in = {}) const override;
  void Reset() override;
  int Size() const override { return size; }
  int BlockSize() const override { return blake2b::BlockSize; }

  // The resumable state form (marshaledSize bytes); refused for a keyed digest.
  qc::Result<std::vector<uint8_t>> MarshalBinary() const;
  // Restores chaining value, counter, size and pending block; the digest
  // keeps its state on error.
  qc::Error UnmarshalBinary(std::span<const uint8_t> b);

 private:
  friend qc::Result<digest> newDigest(int hashSize, std::span<const uint8_t> key);
  digest() = default;
  void finalize(uint8_t out[64]) const;

  uint64_t h[8] = {};
  uint64_t c[2] = {};
  int size = 0;
  uint8_t block[blake2b::BlockSize] = {};
  int offset = 0;
  uint8_t key[blake2b::BlockSize] = {};
  int keyLen = 0;
};

qc::Result<digest> newDigest(int hashSize, std::span<const uint8_t> key);
qc::Result<digest> New256(std::span<const uint8_t> key = {});
qc::Result<digest> New384(std::span<const uint8_t> key = {});
qc::Result<digest> New512(std::span<const uint8_t> key = {});

}  // namespace qc::vmengine::evmengine::evm::crypto::blake2b
