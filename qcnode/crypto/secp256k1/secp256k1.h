// A thin layer over libsecp256k1: the one process-wide library context,
// public-key recovery from recoverable ECDSA signatures, and multiplication
// of a curve point by a scalar.
//
// The context is made on first use with the signing and verifying flags and
// its misuse handlers installed; it is never freed and only read afterwards,
// so every function here may run on any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "crypto/bigint.h"
#include "util/cerrors/error.h"

struct secp256k1_context_struct;

namespace qc::crypto::secp256k1 {

const secp256k1_context_struct* Context();

// The fixed errors of RecoverPubkey; callers may compare with them.
extern const Error ErrInvalidMsgLen;        // "invalid message length, need 32 bytes"
extern const Error ErrInvalidSignatureLen;  // "invalid signature length"
extern const Error ErrInvalidRecoveryID;    // "invalid signature recovery id"
extern const Error ErrRecoverFailed;        // "recovery failed"

// The 65-byte uncompressed key (0x04, X, Y) that signed the 32-byte hash msg
// with the 65-byte signature r ‖ s ‖ recovery id. msg is used as it is.
Result<std::array<uint8_t, 65>> RecoverPubkey(std::span<const uint8_t> msg, std::span<const uint8_t> sig);

// scalar·(Bx, By) in affine coordinates. The scalar is big-endian of at most
// 32 bytes and must lie in [1, n-1]; the coordinates are taken as their low
// 256 bits. A point that is not on the curve (including all-zero
// coordinates) is refused. Constant time in the scalar.
Result<std::pair<BigInt, BigInt>> ScalarMult(const BigInt& Bx, const BigInt& By, std::span<const uint8_t> scalar);

}  // namespace qc::crypto::secp256k1
