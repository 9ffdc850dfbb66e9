// The password-protected key file (it holds a secret key: never log an
// AccountInfo or the record's plaintext): an account's node key pair, address and
// key bind as a JSON record (KeyStoreNormal, version 11). Only the node secret
// key is secret: it is sealed with AES-256-GCM (12-byte nonce, 16-byte tag, no
// additional data) under scrypt(password, 8-byte salt, N 32768, r 8, p 1, 32).
// Salt and nonce are fresh secure random bytes for every record.
//
// Decryption checks, after the cipher, that the node secret key belongs to the
// stored node public key, so a record whose readable fields were swapped is
// refused. Plaintext key material and derived keys are wiped after use; the
// returned secret key is the caller's to keep or wipe.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "types/core/address.h"
#include "types/core/flexkey.h"
#include "types/keys/keybind.h"
#include "util/cerrors/error.h"

namespace qc::types::keystore {

using types::Bytes;
using types::ByteView;
using types::FlexPublicKey;
using types::FlexSecretKey;
using types::FlexSignature;

// The key bind; blank (algorithm 0) when the record has none.
using types::KeyBindInfo;

struct AccountInfo {
  types::Address Addr{};
  FlexSecretKey Msk;
  FlexPublicKey Mpk;
  FlexSecretKey Nsk;
  FlexPublicKey Npk;
  KeyBindInfo KeyBind;
  std::string Err;
};

inline constexpr int KeystoreVersion = 11;

// The record's JSON bytes. Each key argument may be null; the node public key
// must be of algorithm 1 to 5 (else error 22 "invalid key algorithm").
Result<std::string> CreateNormalKeystore(const types::Address& addr, ByteView password, const FlexSecretKey* nsk,
                                         const FlexPublicKey* npk, const FlexPublicKey* mpk,
                                         const FlexSignature* keySign);

// Fills Addr, Nsk, Npk and KeyBind.
Result<AccountInfo> DecryptNormalKeystore(std::string_view password, std::string_view record);

// AES-256-GCM under a 32-byte key: the ciphertext followed by the 16-byte
// tag; `aad` is authenticated, not encrypted (may be empty). OpenAESGCM
// fails with "cipher: message authentication failed" for any change of key,
// nonce, aad or sealed bytes, and wipes what it decrypted then.
Result<Bytes> SealAESGCM(ByteView key, ByteView nonce, ByteView plain, ByteView aad);
Result<Bytes> OpenAESGCM(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace qc::types::keystore
