// Test support for known-answer files of signature and key-exchange schemes:
// the AES-256 counter-mode generator that drives the NIST known-answer
// harness, and a reader of its .rsp record files.
//
// CtrDrbg has no derivation function, no prediction resistance and is never
// reseeded. Its state is a 32-byte key and a 16-byte counter block V.
// Update(data): three times increment V (big-endian) and encrypt it; XOR the
// 48 bytes with data when given; the result is the new key and V.
// Init(seed): key and V zero, then Update(seed). Generate(n): increment V and
// emit AES(key, V) block by block until n bytes are out, then Update()
// without data. Each Read is one Generate call, so the split of requests
// matters (two 24-byte reads differ from one 48-byte read). One thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/rand/rand.h"
#include "util/cerrors/error.h"

namespace qc::crypto::kattest {

class CtrDrbg final : public rand::IReader {
 public:
  explicit CtrDrbg(std::span<const uint8_t, 48> seed);
  ~CtrDrbg() override;
  CtrDrbg(const CtrDrbg&) = delete;
  CtrDrbg& operator=(const CtrDrbg&) = delete;

  // One Generate call filling out; the error of the cipher when it fails.
  Error Generate(std::span<uint8_t> out);
  size_t Read(std::span<uint8_t> buf, Error& err) override;

 private:
  Error update(const uint8_t* data);
  Error encryptBlock(const uint8_t in[16], uint8_t out[16]);
  void incrementV();

  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 16> v_{};
  Error initErr_;
};

}  // namespace qc::crypto::kattest
