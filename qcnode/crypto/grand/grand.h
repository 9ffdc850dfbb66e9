// The process random source.
//
// Rand is the one source of random numbers for the node's non-cryptographic
// choices (peer and member selection, tags, jitter, seeds). GetReader is the
// byte source for all of the node's random bytes (keys, nonces, identifiers).
//
// Two modes: RT_CryptoRand (0, the default) draws from the secure reader of
// crypto/rand; RT_DebugRand (1) draws from one deterministic generator with a
// fixed built-in seed, so a single-threaded run repeats its numbers exactly.
// In release builds the deterministic mode reaches Rand only: GetReader keeps
// handing out the secure reader, so keys and nonces never become predictable.
//
// Every Rand method is safe from any thread (one mutex serialises the draws;
// in deterministic mode the generator's own mutex is taken after it). A draw
// whose secure source fails reports the failure in `err` when the caller
// passes one, and otherwise stops the process with a message: a number drawn
// from a failed source is never handed out. SetRandomType is called once at
// start-up, before other threads draw.
#pragma once

#include <cstdint>
#include <mutex>

#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::grand {

inline constexpr int RT_CryptoRand = 0;
inline constexpr int RT_DebugRand = 1;

// Selects the mode. Mode 1 also re-seeds the deterministic generator with the
// built-in seed. Any other mode stops the process with
// "ERROR: invalid random type @types.grand()".
void SetRandomType(int mode);

// The byte source for random bytes: the secure reader in mode 0; in mode 1 the
// deterministic reader, where this build allows it (see DeterministicReaderAllowed).
crypto::rand::IReader& GetReader();

// True when this build lets mode 1 reach GetReader (development builds).
bool DeterministicReaderAllowed();

// A source of 63-bit numbers.
class Source {
 public:
  virtual ~Source() = default;
  // A number in [0, 2^63); on failure sets err and returns 0.
  virtual int64_t Int63(Error& err) = 0;
  virtual void Seed(int64_t seed) = 0;
};

class globRand {
 public:
  constexpr explicit globRand(Source* src) : rnd_(src) {}
  globRand(const globRand&) = delete;
  globRand& operator=(const globRand&) = delete;

  // Uniform in [0, n). For n <= 0: 0, after a line on standard error.
  int64_t Intn(int64_t n, Error* err = nullptr);
  int64_t Int63n(int64_t n, Error* err = nullptr);
  // A 63-bit draw shifted right by 32: 0 .. 2^31 - 1.
  int32_t Int31(Error* err = nullptr);
  // A 63-bit draw shifted right by 31: any 32-bit value.
  uint32_t Uint32(Error* err = nullptr);
  // A uniform 64-bit value.
  uint64_t Uint64(Error* err = nullptr);

  // Puts the generator over `src` (under its mutex).
  void setSource(Source* src);

 private:
  int64_t single(Error* err);
  int64_t bounded(int64_t n, const char* refusal, Error* err);
  int64_t int63nLocked(int64_t n, Error& err);
  int64_t draw(Error& err);

  std::mutex mtx_;
  Source* rnd_;
};

// The process-wide generator; starts over the secure source.
extern globRand Rand;

namespace detail {
// The reader GetReader hands out for `mode` when the deterministic reader is
// or is not allowed.
crypto::rand::IReader& ReaderFor(int mode, bool allowDeterministic);
// Replaces the secure reader behind mode 0 (nullptr restores the system
// reader). For tests of failure handling only.
void SetSecureReader(crypto::rand::IReader* reader);
}  // namespace detail

}  // namespace qc::crypto::grand
