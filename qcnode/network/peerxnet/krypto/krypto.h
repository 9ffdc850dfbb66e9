// Symmetric and public-key primitives of the peer network.
//
// The CBC body layout (AesEncrypt, AesEncryptDT, AesDecrypt): one byte with
// the pad length p (0 to 15), a 16-byte random IV, then the AES-CBC
// ciphertext of the plaintext followed by p zero bytes; 17 + n + p bytes in
// all for n plaintext bytes. The layout carries no authentication tag: the
// reader checks what it can (the pad length is at most 15 and the pad bytes
// are zero) and refuses anything else; authenticity of a connection's
// messages rests on the connection key agreed by the signed key exchange.
//
// AesCalculateHash: a 32-bit keyed hash of the first 16 bytes of a frame.
//
// GenerateKeyPair, EncryptWithPublicKey, DecryptWithPrivateKey: a P-256 key
// pair derived from a seed text, and ECIES (ephemeral ECDH, SHA-256 of the
// shared point as the AES-256-GCM key, 12-byte nonce, 16-byte tag): m bytes
// become m + 92.
//
// Randomness: IVs and GetRandomNumber from the process random source
// (crypto/grand's reader, which is the secure reader outside development
// builds); ephemeral keys and GCM nonces from the secure reader. A failing
// source is returned as an error.
//
// Stateless functions; a cipher is immutable once made and may be shared by
// any number of tasks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "network/netsub/datatrain/datatrain.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::krypto {

using types::ByteView;
using types::Bytes;

// An AES block cipher of a 16-, 24- or 32-byte key. The key is wiped when
// the cipher goes.
class AesCipher {
 public:
  explicit AesCipher(ByteView key);
  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  size_t KeySize() const { return keyLen_; }
  const uint8_t* key() const { return key_.data(); }

 private:
  std::array<uint8_t, 32> key_{};
  size_t keyLen_ = 0;
};

using Cipher = std::shared_ptr<const AesCipher>;

// The cipher of the key, or none for a key of another length.
Cipher AesNewCipher(ByteView key);

// The CBC body of plaintext (layout above).
Result<Bytes> AesEncrypt(const AesCipher& b, ByteView plaintext);
// The same bytes for a content held as chunks, fed to one encryptor in
// pieces of at most 1024 bytes without joining the chunks first.
Result<Bytes> AesEncryptDT(const AesCipher& b, const netsub::datatrain::DataSlice& plaintext);
// The plaintext of a CBC body: "invalid ciphertext size" unless the length
// is 17 + a multiple of 16; "invalid padding" for a pad length above 15 or
// above the decrypted length, or pad bytes that are not zero.
Result<Bytes> AesDecrypt(ByteView co, const AesCipher& b);
// The same with an IV chosen by the caller (the tests compare layouts).
Result<Bytes> AesEncryptWithIV(const AesCipher& b, ByteView plaintext, ByteView iv16);
Result<Bytes> AesEncryptDTWithIV(const AesCipher& b, const netsub::datatrain::DataSlice& plaintext, ByteView iv16);

// Bytes 0..3 (big-endian) of the AES encryption of the first 16 bytes of
// plaintext (zero-filled); 0 without a cipher.
uint32_t AesCalculateHash(const AesCipher* b, ByteView plaintext);

struct P256KeyPair {
  Bytes sk;  // the scalar, minimal big-endian bytes
  Bytes pk;  // 65-byte uncompressed point
};
// d = BLAKE2b-256(seed) mod n; the same seed always gives the same pair.
// Both empty in the (negligible) case d = 0.
P256KeyPair GenerateKeyPair(std::string_view seed);
// ECIES to the receiver's 65-byte point; empty with the error in *perr (when
// given) on failure ("invalid public key" for a key that is not a point).
Bytes EncryptWithPublicKey(ByteView message, ByteView pubByte, Error* perr = nullptr);
// The message, or empty with the error in *perr: "ciphertext too short",
// "invalid private key", "panic" (an ephemeral point off the curve) or
// "failed to decrypt message: %v".
Bytes DecryptWithPrivateKey(ByteView ciphertext, ByteView privBytes, Error* perr = nullptr);

// A random number below s (s >= 1): 4 bytes of the process random source,
// little-endian, modulo s.
Result<uint32_t> GetRandomNumber(uint32_t s);
// 32 random characters of "0-9a-zA-Z".
Result<std::array<uint8_t, 32>> GenRandom32bytes();

}  // namespace qc::network::peerxnet::krypto
