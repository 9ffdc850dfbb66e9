// The Keccak sponge over the Keccak-f[1600] permutation: the node library's
// one Keccak implementation.
//
// `state` is one sponge with a rate, an output length and a domain byte:
//   - SHA3-224/256/384/512 (domain byte 0x06): New224 ... New512, also made by
//     identifier through the hash registry (hashreg::SHA3_224 ... SHA3_512);
//   - Keccak-256 as the EVM uses it (domain byte 0x01): NewKeccak256;
//   - any other sponge, e.g. SHAKE128/256 (domain byte 0x1F, rates 168/136),
//     through the constructor state(rate, outputLen, dsbyte).
// Absorb with Write; Sum appends the digest without changing the sponge;
// Read squeezes an output stream of any length (the first Read closes the
// input; Write afterwards fails with a usage error until Reset).
// A sponge is a plain value (copying it duplicates it exactly, in either
// direction) and serves one task at a time. KeccakF1600 and the lane
// routines touch only what they are given and are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/hashreg/hashreg.h"
#include "util/cerrors/error.h"

namespace qc::crypto::sha3 {

// The largest rate the lane routines accept, in bytes.
inline constexpr int maxRate = 168;

// Domain bytes: the domain bits followed by the first 1 bit of pad10*1.
inline constexpr uint8_t dsbyteSHA3 = 0x06;
inline constexpr uint8_t dsbyteKeccak = 0x01;
inline constexpr uint8_t dsbyteSHAKE = 0x1F;

// The usage error of a Write on a squeezing sponge.
inline constexpr std::string_view errWriteAfterRead = "sha3: write to sponge after read";

// The 24 round constants of the permutation's iota step, in order.
extern const uint64_t RoundConstants[24];

// The Keccak-f[1600] permutation on 25 lanes in place. Lane i = x + 5y holds
// state bytes 8i..8i+7, least significant byte first. The fastest form this
// processor runs is chosen on the first call.
void KeccakF1600(uint64_t lanes[25]);

// One form of the permutation (all give the same result).
struct PermutationImpl {
  const char* name;
  void (*permute)(uint64_t lanes[25]);
};
// The forms this processor runs, the one KeccakF1600 uses first.
std::vector<PermutationImpl> PermutationImpls();

enum spongeDirection : int { spongeAbsorbing = 0, spongeSqueezing = 1 };

// Extendable output: an interface over any sponge.
class ShakeHash {
 public:
  virtual ~ShakeHash() = default;
  virtual std::unique_ptr<ShakeHash> Clone() const = 0;
  virtual size_t Read(std::span<uint8_t> out) = 0;
  virtual void Reset() = 0;
  virtual qc::Error Write(std::span<const uint8_t> p) = 0;
};

class state final : public hashreg::Hash, public ShakeHash {
 public:
  // A new absorbing sponge. rate must be a multiple of 8 in 8..maxRate and
  // rate >= 2 is needed for padding; the constructors below satisfy both.
  state(int rate, int outputLen, uint8_t dsbyte);

  // Absorbs p. Fails with errWriteAfterRead (absorbing nothing) when the
  // sponge is squeezing.
  qc::Error Write(std::span<const uint8_t> p) override;
  qc::Error Write(std::string_view p) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  // Fills out with the next output bytes; returns out.size().
  size_t Read(std::span<uint8_t> out) override;
  // in followed by outputLen digest bytes; the sponge is unchanged.
  std::vector<uint8_t> Sum(std::span<const uint8_t> in = {}) const override;
  // Writes the outputLen digest bytes to out (out.size() >= Size()); the
  // sponge is unchanged.
  void SumTo(std::span<uint8_t> out) const;
  void Reset() override;
  int Size() const override { return outputLen; }
  int BlockSize() const override { return rate; }
  std::unique_ptr<ShakeHash> Clone() const override { return std::make_unique<state>(*this); }

  spongeDirection direction() const { return dir; }
  const uint64_t* lanes() const { return a; }

 private:
  friend void xorInUnaligned(state& d, std::span<const uint8_t> buf);
  friend void copyOutUnaligned(const state& d, std::span<uint8_t> buf);

  void permute();
  void padAndPermute(uint8_t ds);
  // XORs the absorbed bytes not yet permuted and the padding (domain byte
  // ds) into lanes.
  void padInto(uint64_t* lanes, uint8_t ds) const;

  uint64_t a[25];
  // The window into storage: absorbing, bytes [0, bufLen); squeezing, bytes
  // [bufStart, rate). Bytes outside the window are never read (storage is not
  // cleared: a new sponge costs a clearing of its lanes only).
  int bufStart = 0;
  int bufLen = 0;
  int rate;
  uint8_t dsbyte;
  int outputLen;
  spongeDirection dir = spongeAbsorbing;
  uint8_t storage[maxRate];
};

// XORs buf (read as 64-bit little-endian words) into the first lanes:
// rate/8 lanes for a buffer of rate bytes (rates 72, 104, 136, 144, 168).
void xorInUnaligned(state& d, std::span<const uint8_t> buf);
// Copies min(buf.size(), maxRate) bytes of lane state into buf, lane 0 first,
// least significant byte first.
void copyOutUnaligned(const state& d, std::span<uint8_t> buf);

state New224();
state New256();
state New384();
state New512();
state NewKeccak256();

}  // namespace qc::crypto::sha3
