/*
 * Chooses the cells of a pair and computes its checksum. The input bytes are hashed, the digest
 * seeds a generator, and its draws are reduced to cell indexes until all are distinct. The hash
 * context is kept per thread but started afresh for each hash, so the choice depends only on the
 * bytes and the two counts.
 */
#include "types/iblt/iblt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "util/alfg/alfg.h"

namespace qc::types::iblt {

namespace {

// MD5 of the bytes, with the digest fetched once and a context per thread.
void ibltMd5(std::span<const uint8_t> x, unsigned char* out) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  if (md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), x.data(), x.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1)
    return;
  EVP_Digest(x.data(), x.size(), out, &len, EVP_md5(), nullptr);
}

// The generator's outputs in order: the first ones from the seed alone, any
// later one from the whole generator.
class ibltDraw {
 public:
  explicit ibltDraw(int64_t seed) : seed_(seed), head_(seed) {}
  int64_t Next() {
    if (drawn_ < util::alfg::LaggedFibonacciHead::kSize) return head_.Int63(drawn_++);
    if (!tail_) {
      tail_.emplace(seed_);
      // The full generator starts from the seed again, so the outputs already handed out are
      // skipped to keep one unbroken sequence.
      for (int i = 0; i < drawn_; ++i) (void)tail_->Int63();
    }
    ++drawn_;
    return tail_->Int63();
  }

 private:
  int64_t seed_;
  util::alfg::LaggedFibonacciHead head_;
  std::optional<util::alfg::LaggedFibonacci> tail_;
  int drawn_ = 0;
};

}  // namespace

std::vector<int> DefaultHashFunc(std::span<const uint8_t> x, int mCellCount, int kHashCount) {
  // Fewer cells than hashes can never give distinct indexes, and the redraw loop below would not
  // end.
  if (kHashCount <= 0 || mCellCount < kHashCount) return {};
  unsigned char h[EVP_MAX_MD_SIZE];
  ibltMd5(x, h);
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | h[i];
  ibltDraw g(static_cast<int64_t>(s));
  const auto m = static_cast<int64_t>(mCellCount);
  std::vector<int> idx(static_cast<std::size_t>(kHashCount));
  for (auto& v : idx) v = static_cast<int>(g.Next() % m);
  // The order of draws decides the cells: a sorted 2, 2, 7 has its second 2 replaced by the next
  // draw, then is sorted and checked again.
  for (;;) {
    std::sort(idx.begin(), idx.end());
    auto dup = std::adjacent_find(idx.begin(), idx.end());
    if (dup == idx.end()) break;
    *(dup + 1) = static_cast<int>(g.Next() % m);
  }
  return idx;
}

ShortDigest PairChecksum(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const types::Digest d = types::GetSumDigest({types::ByteView(key), types::ByteView(value)});
  ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

}  // namespace qc::types::iblt
