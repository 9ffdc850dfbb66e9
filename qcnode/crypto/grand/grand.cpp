/*
 * Serves random numbers through Rand and random bytes through GetReader, both switched by
 * SetRandomType. Rand draws 63-bit values from a Source that is either the secure reader or a
 * shared SplitMix64 generator, and shapes them into ranges and widths under its own mutex. The
 * deterministic source and the deterministic byte reader advance the same generator, so drawing
 * from one shifts the sequence of the other. Draw errors are collected locally and settled after
 * the mutex is released.
 */
#include "crypto/grand/grand.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qc::crypto::grand {

namespace {

// The fixed seed of the deterministic mode: the same in every run.
constexpr uint64_t grandSeed = 0x51C0'DE5E'ED00'2718ULL;

// SplitMix64: a small, well-mixed deterministic generator.
class splitMix {
 public:
  constexpr explicit splitMix(uint64_t seed) : s_(seed) {}
  void Seed(uint64_t seed) { s_ = seed; }
  // Advances the state by an odd constant, so it runs through all 2^64 values before repeating,
  // then mixes a copy. It takes no lock itself; users of the shared instance hold mathMtx.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int64_t Int63() { return static_cast<int64_t>(Next() >> 1); }

 private:
  uint64_t s_;
};

// Constant initialisation makes the generator and its mutex usable from other static initialisers,
// whatever their order.
constinit splitMix mathRand(grandSeed);
constinit std::mutex mathMtx;

std::atomic<crypto::rand::IReader*> secureOverride{nullptr};

crypto::rand::IReader& secureReader() {
  // A null override selects the system reader. The acquire load pairs with the release store in
  // SetSecureReader, so a replacement is seen fully built.
  crypto::rand::IReader* r = secureOverride.load(std::memory_order_acquire);
  return r ? *r : crypto::rand::Reader();
}

class cryptoSource final : public Source {
 public:
  int64_t Int63(Error& err) override {
    uint8_t b[8];
    err = crypto::rand::ReadFull(secureReader(), b);
    if (err) return 0;
    // Clearing the top bit before the big-endian assembly keeps the result in [0, 2^63).
    b[0] &= 0x7F;
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return static_cast<int64_t>(v);
  }
  void Seed(int64_t) override {}
};

class mathSource final : public Source {
 public:
  int64_t Int63(Error&) override {
    std::lock_guard lock(mathMtx);
    return mathRand.Int63();
  }
  void Seed(int64_t seed) override {
    std::lock_guard lock(mathMtx);
    mathRand.Seed(static_cast<uint64_t>(seed));
  }
};

class mathReader final : public crypto::rand::IReader {
 public:
  size_t Read(std::span<uint8_t> buf, Error&) override {
    // One lock covers the whole buffer, so concurrent draws cannot interleave with it. Each byte
    // uses up a full draw.
    std::lock_guard lock(mathMtx);
    for (uint8_t& b : buf) b = static_cast<uint8_t>(mathRand.Int63() >> 32);
    return buf.size();
  }
};

constinit cryptoSource theCryptoSource;
constinit mathSource theMathSource;
constinit mathReader theMathReader;

std::atomic<int> grandType{RT_CryptoRand};

[[noreturn]] void invalidType() {
  std::fputs("ERROR: invalid random type @types.grand()\n", stderr);
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void sourceFailed(const Error& err) {
  std::fprintf(stderr, "grand: the secure random source failed, no number can be drawn: %s\n", err.text().c_str());
  std::fflush(stderr);
  std::abort();
}

// A draw's error goes to the caller's sink when there is one; without one the
// process stops rather than hand out a number from a failed source.
void settle(const Error& local, Error* err) {
  // Success is stored as well, so an error left in the caller's variable from an earlier draw is
  // cleared.
  if (err) {
    *err = local;
  } else if (local) {
    sourceFailed(local);
  }
}

}  // namespace

constinit globRand Rand(&theCryptoSource);

// The mode is checked before anything changes. The byte reader's mode, Rand's source and the seed
// are then set in separate steps, so a concurrent draw could fall between them.
void SetRandomType(int mode) {
  if (mode != RT_CryptoRand && mode != RT_DebugRand) invalidType();
  grandType.store(mode, std::memory_order_release);
  Rand.setSource(mode == RT_CryptoRand ? static_cast<Source*>(&theCryptoSource) : &theMathSource);
  if (mode == RT_DebugRand) {
    std::lock_guard lock(mathMtx);
    mathRand.Seed(grandSeed);
  }
}

bool DeterministicReaderAllowed() {
#ifdef QC_DETERMINISTIC_READER
  return true;
#else
  return false;
#endif
}

crypto::rand::IReader& GetReader() {
  return detail::ReaderFor(grandType.load(std::memory_order_acquire), DeterministicReaderAllowed());
}

namespace detail {
// Takes the mode and the permission as arguments, so each combination can be checked without
// changing the process-wide mode.
crypto::rand::IReader& ReaderFor(int mode, bool allowDeterministic) {
  switch (mode) {
    case RT_CryptoRand:
      return secureReader();
    case RT_DebugRand:
      if (allowDeterministic) return theMathReader;
      return secureReader();
    default:
      invalidType();
  }
}
void SetSecureReader(crypto::rand::IReader* reader) { secureOverride.store(reader, std::memory_order_release); }
}  // namespace detail

void globRand::setSource(Source* src) {
  std::lock_guard lock(mtx_);
  rnd_ = src;
}

// The caller must hold mtx_, which guards rnd_.
int64_t globRand::draw(Error& err) { return rnd_->Int63(err); }

int64_t globRand::int63nLocked(int64_t n, Error& err) {
  // For a power of two the mask is already uniform: n = 8 keeps the low three bits. n = 1 always
  // gives 0 but still uses up a draw.
  if ((n & (n - 1)) == 0) return draw(err) & (n - 1);
  // Reject the top partial block so every residue is equally likely.
  const int64_t max = static_cast<int64_t>((uint64_t{1} << 63) - 1 - (uint64_t{1} << 63) % static_cast<uint64_t>(n));
  int64_t v = draw(err);
  while (!err && v > max) v = draw(err);
  return err ? 0 : v % n;
}

int64_t globRand::bounded(int64_t n, const char* refusal, Error* err) {
  // A refused n draws nothing and leaves err untouched, so the returned 0 looks the same as a
  // drawn 0.
  if (n <= 0) {
    std::fputs(refusal, stderr);
    return 0;
  }
  Error local;
  int64_t v;
  {
    std::lock_guard lock(mtx_);
    v = int63nLocked(n, local);
  }
  settle(local, err);
  return v;
}

int64_t globRand::Intn(int64_t n, Error* err) {
  return bounded(n, "Critical Error: grnad.Rand.Intn(): argument must be positive number.\n", err);
}

int64_t globRand::Int63n(int64_t n, Error* err) {
  return bounded(n, "Critical Error: grnad.Rand.Int63n(): argument must be positive number.\n", err);
}

int64_t globRand::single(Error* err) {
  Error local;
  int64_t v;
  {
    std::lock_guard lock(mtx_);
    v = draw(local);
  }
  settle(local, err);
  return v;
}

int32_t globRand::Int31(Error* err) { return static_cast<int32_t>(single(err) >> 32); }

uint32_t globRand::Uint32(Error* err) { return static_cast<uint32_t>(single(err) >> 31); }

uint64_t globRand::Uint64(Error* err) {
  Error local;
  uint64_t v = 0;
  {
    std::lock_guard lock(mtx_);
    // The first draw supplies the low 32 bits from its upper part, the second the high 32 bits
    // from its lower part. Both happen under one lock, and a failed first draw skips the second.
    const uint64_t lo = static_cast<uint64_t>(draw(local));
    if (!local) v = (lo >> 31) | (static_cast<uint64_t>(draw(local)) << 32);
  }
  settle(local, err);
  return local ? 0 : v;
}

}  // namespace qc::crypto::grand
