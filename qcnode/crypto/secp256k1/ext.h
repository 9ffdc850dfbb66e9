// C functions beside libsecp256k1 that give the node what the library's
// public interface does not offer in one call. Built over the library's
// public API only. Each returns 1 on success and 0 on failure; misuse
// (missing buffers) goes to the installed illegal-argument handler.
// They only read the shared context, so any thread may call them at once.
#pragma once

#include <secp256k1.h>

#include <cstddef>

extern "C" {

// A new context with the signing and verifying flags (0x301).
secp256k1_context* secp256k1_context_create_sign_verify(void);

// point: 64 bytes, x then y (32-byte big-endian each), overwritten with
// scalar·point. scalar: 32 bytes big-endian in [1, n-1]. A zero or too large
// scalar, and a point that is not on the curve, give 0 and leave the buffer.
int secp256k1_ext_scalar_mul(const secp256k1_context* ctx, unsigned char* point, const unsigned char* scalar);

// output: 65 bytes, receives the uncompressed key (0x04, x, y). sig: r, s, recovery id.
int secp256k1_ext_ecdsa_recover(const secp256k1_context* ctx, unsigned char* output, const unsigned char* sig,
                                const unsigned char* msg32);

// sig: 64-byte compact r ‖ s; only lower-half s verifies.
int secp256k1_ext_ecdsa_verify(const secp256k1_context* ctx, const unsigned char* sig, const unsigned char* msg32,
                               const unsigned char* pubkey, size_t pubkeylen);

// Re-encodes a parsed key: compressed when outputlen is 33, else uncompressed.
int secp256k1_ext_reencode_pubkey(const secp256k1_context* ctx, unsigned char* out, size_t outlen,
                                  const unsigned char* pubkey, size_t pubkeylen);

// The handlers the library's context calls on misuse and on internal errors.
// They end the process: reaching them is a programming error of this layer.
void secp256k1PanicIllegal(const char* msg, void* data);
void secp256k1PanicError(const char* msg, void* data);
}
