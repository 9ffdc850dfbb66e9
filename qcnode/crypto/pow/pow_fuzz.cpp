// Fuzzes the proof-of-work check with outside nonces (peers send them with
// their messages) over a small table: nonce (8 bytes), threshold (8 bytes),
// access count (1 byte), then the input. No crash; no nonce passes the
// highest threshold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/pow/pow.h"

using qc::crypto::pow::MemPow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemPow* pow = [] {
    auto* p = new MemPow();
    p->Init(1 << 12, true);
    return p;
  }();
  if (size < 17) return 0;
  uint64_t nonce = 0, threshold = 0;
  for (int i = 0; i < 8; ++i) nonce |= static_cast<uint64_t>(data[i]) << (8 * i);
  for (int i = 0; i < 8; ++i) threshold |= static_cast<uint64_t>(data[8 + i]) << (8 * i);
  const int accessCount = data[16];
  std::span<const uint8_t> input(data + 17, size - 17);
  (void)pow->VerifyProofOfWork(input, threshold, accessCount, nonce);
  if (pow->VerifyProofOfWork(input, UINT64_MAX, accessCount, nonce)) std::abort();
  return 0;
}
