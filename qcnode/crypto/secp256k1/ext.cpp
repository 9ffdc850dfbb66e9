/*
 * Combines libsecp256k1's public calls into helpers for point multiplication, key recovery,
 * verification and key re-encoding. Multiplication has two routes: the generator goes through
 * public key creation, and another point goes through ECDH with a hash that copies raw
 * coordinates. Values the library rejects give 0, whereas the explicit argument checks end in a
 * handler that aborts the process.
 */
#include "crypto/secp256k1/ext.h"

#include <secp256k1_ecdh.h>
#include <secp256k1_recovery.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/bigint.h"

namespace {

// Stored as x then y without a format tag, the layout of the point argument, so that memcmp can
// recognise it.
const unsigned char kGenerator[64] = {
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98,
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};

// ECDH "hash" that hands back the shared point's affine coordinates unchanged.
int copyPoint(unsigned char* output, const unsigned char* x32, const unsigned char* y32, void*) {
  std::memcpy(output, x32, 32);
  std::memcpy(output + 32, y32, 32);
  // secp256k1_ecdh passes this result on, so returning 0 would make the multiplication fail.
  return 1;
}

void illegal(const char* msg) { secp256k1PanicIllegal(msg, nullptr); }

}  // namespace

extern "C" {

void secp256k1PanicIllegal(const char* msg, void*) {
  std::fprintf(stderr, "illegal argument: %s\n", msg ? msg : "");
  std::abort();
}

void secp256k1PanicError(const char* msg, void*) {
  std::fprintf(stderr, "internal error: %s\n", msg ? msg : "");
  std::abort();
}

secp256k1_context* secp256k1_context_create_sign_verify(void) {
  return secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
}

int secp256k1_ext_scalar_mul(const secp256k1_context* ctx, unsigned char* point, const unsigned char* scalar) {
  if (point == nullptr) {
    illegal("point != NULL");
    return 0;
  }
  if (scalar == nullptr) {
    illegal("scalar != NULL");
    return 0;
  }
  if (!secp256k1_ec_seckey_verify(ctx, scalar)) return 0;  // zero or not below n
  // The generator route needs all 65 bytes for the tagged serialization; the ECDH route fills only
  // the first 64.
  unsigned char out[65];
  int ok = 0;
  if (std::memcmp(point, kGenerator, 64) == 0) {
    // The generator: the library's constant-time fixed-base multiplication.
    secp256k1_pubkey pk;
    size_t len = sizeof out;
    ok = secp256k1_ec_pubkey_create(ctx, &pk, scalar) &&
         secp256k1_ec_pubkey_serialize(ctx, out, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
    // Drops the leading 0x04 tag by moving x and y down one byte; the ranges overlap, so memcpy
    // would not do.
    if (ok) std::memmove(out, out + 1, 64);
  } else {
    // Parsing as a public key rejects coordinates that are not a curve point.
    unsigned char enc[65];
    // The tag for an uncompressed key turns the 64 coordinate bytes into the 65-byte form the
    // parser accepts.
    enc[0] = 0x04;
    std::memcpy(enc + 1, point, 64);
    secp256k1_pubkey pk;
    ok = secp256k1_ec_pubkey_parse(ctx, &pk, enc, sizeof enc) &&
         secp256k1_ecdh(ctx, out, &pk, scalar, copyPoint, nullptr);  // constant time in the scalar
  }
  // The caller's buffer is written only here, so a failure on either route leaves its point as it
  // was.
  if (ok) std::memcpy(point, out, 64);
  qc::crypto::Wipe(std::span<uint8_t>(out, sizeof out));
  return ok ? 1 : 0;
}

int secp256k1_ext_ecdsa_recover(const secp256k1_context* ctx, unsigned char* output, const unsigned char* sig,
                                const unsigned char* msg32) {
  if (output == nullptr || sig == nullptr || msg32 == nullptr) {
    illegal("output != NULL && sig != NULL && msg32 != NULL");
    return 0;
  }
  // The library's compact parser also treats an id outside 0 to 3 as an illegal argument, not as a
  // parse failure. Callers must therefore refuse such ids first, as RecoverPubkey does.
  if (sig[64] > 3) {
    illegal("recid >= 0 && recid <= 3");
    return 0;
  }
  secp256k1_ecdsa_recoverable_signature rs;
  secp256k1_pubkey pk;
  // Parsing fails when r or s is not below the group order.
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig, sig[64])) return 0;
  if (!secp256k1_ecdsa_recover(ctx, &pk, &rs, msg32)) return 0;
  // Goes in as the capacity of output and comes back as the length written.
  size_t len = 65;
  return secp256k1_ec_pubkey_serialize(ctx, output, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
}

int secp256k1_ext_ecdsa_verify(const secp256k1_context* ctx, const unsigned char* sig, const unsigned char* msg32,
                               const unsigned char* pubkey, size_t pubkeylen) {
  secp256k1_ecdsa_signature s;
  secp256k1_pubkey pk;
  // A high s still parses here; secp256k1_ecdsa_verify is what turns it down.
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &s, sig)) return 0;
  if (!secp256k1_ec_pubkey_parse(ctx, &pk, pubkey, pubkeylen)) return 0;
  return secp256k1_ecdsa_verify(ctx, &s, msg32, &pk);
}

int secp256k1_ext_reencode_pubkey(const secp256k1_context* ctx, unsigned char* out, size_t outlen,
                                  const unsigned char* pubkey, size_t pubkeylen) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_parse(ctx, &pk, pubkey, pubkeylen)) return 0;
  size_t len = outlen;
  // Any outlen other than 33 selects the 65-byte form. The library treats a smaller capacity as an
  // illegal argument, so an outlen of 64 would reach the context's handler instead of returning 0.
  unsigned int flags = outlen == 33 ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED;
  return secp256k1_ec_pubkey_serialize(ctx, out, &len, &pk, flags);
}
}
