/*
 * Turns byte views into fixed-size hash arrays and computes SHA-256 digests; Checksum hashes
 * through ComputeHash256Array and hands back a view into the caller's buffer.
 */
#include "vmengine/evmengine/evm/sync/utils/hashing/hashing.h"

#include <openssl/sha.h>

#include <algorithm>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::sync::utils::hashing {

Result<Hash256> ToHash256(ByteView b) {
  if (b.size() != 32) return Error::Text(util::strfmt::Sprintf("expected 32 bytes but got %d", b.size()));
  Hash256 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

Result<Hash160> ToHash160(ByteView b) {
  if (b.size() != 20) return Error::Text(util::strfmt::Sprintf("expected 20 bytes but got %d", b.size()));
  Hash160 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

Hash256 ComputeHash256Array(ByteView b) {
  Hash256 h{};
  SHA256(b.data(), b.size(), h.data());
  return h;
}

// The span points into scratch, so it holds only while scratch lives unchanged. n is cut to 32:
// asking for 4 gives digest bytes 28 to 31.
std::span<const uint8_t> Checksum(ByteView b, size_t n, Hash256& scratch) {
  scratch = ComputeHash256Array(b);
  n = std::min<size_t>(n, scratch.size());
  return std::span<const uint8_t>(scratch.data() + scratch.size() - n, n);
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils::hashing
