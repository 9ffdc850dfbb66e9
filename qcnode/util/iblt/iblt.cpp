/*
 * Derives repeatable cell indexes and short checksums for table entries, so equal input bytes give
 * equal results.
 */
#include "util/iblt/iblt.h"

#include <openssl/evp.h>

#include <algorithm>

#include "util/alfg/alfg.h"

namespace qc::util::iblt {

std::vector<int> DefaultHashFunc(std::span<const uint8_t> x, int mCellCount, int kHashCount) {
  // With fewer cells than hashes, distinct indexes cannot exist and the loop below would never
  // end.
  if (kHashCount <= 0 || mCellCount < kHashCount) return {};
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int hl = 0;
  EVP_Digest(x.data(), x.size(), h, &hl, EVP_md5(), nullptr);
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | h[i];
  alfg::LaggedFibonacci g(static_cast<int64_t>(s));
  const auto m = static_cast<int64_t>(mCellCount);
  std::vector<int> idx(static_cast<std::size_t>(kHashCount));
  for (auto& v : idx) v = static_cast<int>(g.Int63() % m);
  // Redraws the second of two equal neighbours until the sorted list has none: a draw of 5, 2, 5
  // sorts to 2, 5, 5 and the last 5 is replaced.
  for (;;) {
    std::sort(idx.begin(), idx.end());
    auto dup = std::adjacent_find(idx.begin(), idx.end());
    if (dup == idx.end()) break;
    *(dup + 1) = static_cast<int>(g.Int63() % m);
  }
  return idx;
}

ShortDigest PairChecksum(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const types::Digest d = types::GetSumDigest({types::ByteView(key), types::ByteView(value)});
  ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

}  // namespace qc::util::iblt
