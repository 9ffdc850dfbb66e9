/*
 * Generates a deterministic byte stream from a 48-byte seed with AES-256 in counter mode. The
 * constructor and Generate both end in update, which replaces key and counter; a cipher failure in
 * the constructor stays in initErr_ and is returned by each later Generate.
 */
#include "crypto/kattest/drbg.h"

#include <openssl/evp.h>

#include <memory>

namespace qc::crypto::kattest {

CtrDrbg::CtrDrbg(std::span<const uint8_t, 48> seed) { initErr_ = update(seed.data()); }

CtrDrbg::~CtrDrbg() {
  key_.fill(0);
  v_.fill(0);
}

void CtrDrbg::incrementV() {
  // The carry moves left only while a byte wraps to 0: .. 00 FF becomes .. 01 00, and sixteen FF
  // bytes become all zero.
  for (int j = 15; j >= 0; j--) {
    if (++v_[static_cast<size_t>(j)] != 0) break;
  }
}

Error CtrDrbg::encryptBlock(const uint8_t in[16], uint8_t out[16]) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_EncryptUpdate(ctx.get(), out, &len, in, 16) != 1 ||
      len != 16) {
    return Error::Text("kattest: AES-256 block encryption failed");
  }
  return Error();
}

Error CtrDrbg::update(const uint8_t* data) {
  uint8_t temp[48];
  for (int i = 0; i < 3; i++) {
    incrementV();
    if (Error e = encryptBlock(v_.data(), temp + 16 * i)) return e;
  }
  if (data) {
    for (int i = 0; i < 48; i++) temp[i] ^= data[i];
  }
  // The new key is stored only after all three blocks are done, since encryptBlock reads key_ for
  // each of them.
  std::copy(temp, temp + 32, key_.begin());
  std::copy(temp + 32, temp + 48, v_.begin());
  return Error();
}

Error CtrDrbg::Generate(std::span<uint8_t> out) {
  if (initErr_) return initErr_;
  uint8_t block[16];
  for (size_t done = 0; done < out.size(); done += 16) {
    incrementV();
    if (Error e = encryptBlock(v_.data(), block)) return e;
    // A request of 33 bytes runs three blocks and takes 1 byte of the last; the other 15 are
    // dropped.
    const size_t n = std::min<size_t>(16, out.size() - done);
    std::copy(block, block + n, out.begin() + static_cast<std::ptrdiff_t>(done));
  }
  return update(nullptr);
}

size_t CtrDrbg::Read(std::span<uint8_t> buf, Error& err) {
  if (Error e = Generate(buf)) {
    err = e;
    return 0;
  }
  return buf.size();
}

}  // namespace qc::crypto::kattest
