// The verifiable random function of Ed25519 keys: a holder of the 64-byte
// secret key (seed ‖ public key) turns a message into a 32-byte value and a
// 96-byte proof s ‖ t ‖ x·H (H the message hashed to the curve with
// Elligator 2 and cleared of the cofactor); anyone with the 32-byte public
// key checks both. Deterministic; the secret scalar and nonce go only through
// constant-time multiplications. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/cerrors/error.h"

namespace qc::crypto::vrf {

using ByteView = std::span<const uint8_t>;

struct Proof {
  std::array<uint8_t, 32> Value;
  std::array<uint8_t, 96> Proof;
};

// sk: at least 32 bytes; bytes 0-31 are the seed, the rest the public key.
Result<Proof> Prove(ByteView sk, ByteView msg);
// True only when every length is right, the value is the proof's and the
// proof verifies for pk and msg.
bool Verify(ByteView pk, ByteView msg, ByteView value, ByteView proof);

}  // namespace qc::crypto::vrf
