/*
 * Converts spans and big integers into the fixed buffers the C helpers read, and turns their 0
 * results into errors. Sizes are checked here because the helpers receive bare pointers without
 * lengths. Both operations share one context, built on first use.
 */
#include "crypto/secp256k1/secp256k1.h"

#include <secp256k1.h>

#include <cstring>

#include "crypto/secp256k1/ext.h"

namespace qc::crypto::secp256k1 {

const Error ErrInvalidMsgLen = Error::Text("invalid message length, need 32 bytes");
const Error ErrInvalidSignatureLen = Error::Text("invalid signature length");
const Error ErrInvalidRecoveryID = Error::Text("invalid signature recovery id");
const Error ErrRecoverFailed = Error::Text("recovery failed");

const secp256k1_context* Context() {
  // Initialization of a local static runs once even when threads race, and both callbacks are
  // installed before any caller gets the pointer.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create_sign_verify();
    secp256k1_context_set_illegal_callback(c, secp256k1PanicIllegal, nullptr);
    secp256k1_context_set_error_callback(c, secp256k1PanicError, nullptr);
    return c;
  }();
  return ctx;
}

Result<std::array<uint8_t, 65>> RecoverPubkey(std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (msg.size() != 32) return ErrInvalidMsgLen;
  if (sig.size() != 65) return ErrInvalidSignatureLen;
  // The helper would abort the process on such an id, so it has to become an error here.
  if (sig[64] >= 4) return ErrInvalidRecoveryID;
  std::array<uint8_t, 65> out{};
  if (secp256k1_ext_ecdsa_recover(Context(), out.data(), sig.data(), msg.data()) != 1) return ErrRecoverFailed;
  return out;
}

Result<std::pair<BigInt, BigInt>> ScalarMult(const BigInt& Bx, const BigInt& By, std::span<const uint8_t> scalar) {
  if (scalar.size() > 32) return Error::Text("can't handle scalars > 256 bits @scalarMult()");
  uint8_t sc[32] = {0};
  // Right-aligns a short big-endian scalar: the single byte 7 lands in sc[31]. An empty one stays
  // zero and is refused below.
  if (!scalar.empty()) std::memcpy(sc + (32 - scalar.size()), scalar.data(), scalar.size());
  uint8_t pt[64];
  BigPutFixed(Bx, std::span<uint8_t>(pt, 32));
  BigPutFixed(By, std::span<uint8_t>(pt + 32, 32));
  // The helper returns the same 0 for a bad scalar and an off-curve point; checking the scalar
  // first keeps the two errors apart.
  bool scalarOk = secp256k1_ec_seckey_verify(Context(), sc) == 1;
  int ok = scalarOk ? secp256k1_ext_scalar_mul(Context(), pt, sc) : 0;
  // The coordinates must be read before pt is wiped; on failure they are discarded.
  BigInt x = BigFromBytes(std::span<const uint8_t>(pt, 32));
  BigInt y = BigFromBytes(std::span<const uint8_t>(pt + 32, 32));
  Wipe(std::span<uint8_t>(pt, sizeof pt));
  Wipe(std::span<uint8_t>(sc, sizeof sc));
  if (!scalarOk) return Error::Text("scalar was invalid (zero or overflow) @scalarMult()");
  if (ok != 1) return Error::Text("point is not on the curve @scalarMult()");
  return std::make_pair(std::move(x), std::move(y));
}

}  // namespace qc::crypto::secp256k1
