// RLP encode/decode throughput of 1,000 records (an integer, a 40-99 byte
// string, a 24-byte array) beside a plain coder that writes and reads the same
// bytes in one pass with no intermediate objects (BM_Plain*: the floor), and
// Keccak-256 with OpenSSL's SHA3-256 (the same permutation) as its reference.
//
// Side by side with an older commit (the machine is shared: only ratios from
// runs in turns mean anything), a second work tree at that commit built with
// the default preset (this file copied into it when it lacks the plain coder),
// then both programs in turns on one core, the median CPU time of each:
//   git worktree add /work/wt/base 3ef420d1
//   for t in /work/wt/base .; do (cd $t && cmake --preset default &&
//     cmake --build build/default -j4 --target qc_vmengine_evmengine_evm_rlp_bench); done
//   B=build/default/qcnode/vmengine/evmengine/evm/rlp/qc_vmengine_evmengine_evm_rlp_bench
//   for r in 1 2 3 4 5; do for t in /work/wt/base .; do taskset -c 9 $t/$B --benchmark_filter='BM_Rlp|BM_Plain'
//     --benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_out=/tmp/$(basename $(realpath $t)).$r.json; done; done
// (the last two lines are one command).
// Medians of the per-round ratios over ten rounds (the loop above run twice),
// the machine shared (single rounds spread by up to a third either way):
//                      codec / plain coder        this tree / base
//                      base      this tree
//   encode             3.13      2.03             0.68
//   decode             2.16      1.85             0.82
// What is left (perf): the encoder keeps list headers aside and merges them in
// a second copy of the whole content, with one header entry and one call per
// field; the decoder checks each header against the enclosing list and the
// input limit and passes an error value out of each step, one call per field;
// the string allocations (a third of the plain decoder's time) are common.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace rlp = qc::vmengine::evmengine::evm::rlp;
namespace crypto = qc::vmengine::evmengine::evm::crypto;

namespace {
struct Item {
  uint64_t Nonce = 0;
  std::vector<uint8_t> Data;
  std::array<uint8_t, 24> To{};
  static constexpr const char* kRlpName = "bench.Item";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Nonce", &Item::Nonce), rlp::F("Data", &Item::Data), rlp::F("To", &Item::To));
  }
};
std::vector<Item> sample() {
  std::vector<Item> v(1000);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i].Nonce = i * 977;
    v[i].Data.assign(40 + i % 60, static_cast<uint8_t>(i));
    v[i].To.fill(static_cast<uint8_t>(i));
  }
  return v;
}
}  // namespace

static void BM_RlpEncode(benchmark::State& st) {
  auto v = sample();
  size_t n = rlp::EncodeToBytes(v)->size();
  for (auto _ : st) benchmark::DoNotOptimize(rlp::EncodeToBytes(v));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_RlpEncode);

static void BM_RlpDecode(benchmark::State& st) {
  auto enc = *rlp::EncodeToBytes(sample());
  for (auto _ : st) {
    std::vector<Item> out;
    benchmark::DoNotOptimize(rlp::DecodeBytes(enc, &out));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * enc.size()));
}
BENCHMARK(BM_RlpDecode);

// The plain coder: the same bytes as the codec for the same items, written
// and read in one pass with no intermediate objects and the same canonical
// checks on reading. The floor the codec is measured against.
namespace {
size_t plainHead(uint8_t* p, uint8_t small, uint8_t large, size_t n) {
  if (n < 56) {
    p[0] = static_cast<uint8_t>(small + n);
    return 1;
  }
  size_t k = 0;
  for (size_t t = n; t; t >>= 8) ++k;
  p[0] = static_cast<uint8_t>(large + k);
  for (size_t i = 0; i < k; ++i) p[k - i] = static_cast<uint8_t>(n >> (8 * i));
  return 1 + k;
}
size_t plainHeadSize(size_t n) {
  size_t k = 1;
  if (n >= 56)
    for (size_t t = n; t; t >>= 8) ++k;
  return k;
}
size_t plainUintSize(uint64_t v) {
  if (v < 128) return 1;
  size_t k = 0;
  for (uint64_t t = v; t; t >>= 8) ++k;
  return 1 + k;
}
size_t plainItemPayload(const Item& it) {
  size_t d = it.Data.size() == 1 && it.Data[0] < 128 ? 1 : plainHeadSize(it.Data.size()) + it.Data.size();
  return plainUintSize(it.Nonce) + d + 1 + it.To.size();
}
std::vector<uint8_t> plainEncode(const std::vector<Item>& v) {
  size_t payload = 0;
  for (const auto& it : v) {
    size_t n = plainItemPayload(it);
    payload += plainHeadSize(n) + n;
  }
  std::vector<uint8_t> out(plainHeadSize(payload) + payload);
  uint8_t* p = out.data();
  p += plainHead(p, 0xC0, 0xF7, payload);
  for (const auto& it : v) {
    p += plainHead(p, 0xC0, 0xF7, plainItemPayload(it));
    if (it.Nonce == 0) {
      *p++ = 0x80;
    } else if (it.Nonce < 128) {
      *p++ = static_cast<uint8_t>(it.Nonce);
    } else {
      size_t k = plainUintSize(it.Nonce) - 1;
      *p++ = static_cast<uint8_t>(0x80 + k);
      for (size_t i = 0; i < k; ++i) p[k - 1 - i] = static_cast<uint8_t>(it.Nonce >> (8 * i));
      p += k;
    }
    if (it.Data.size() == 1 && it.Data[0] < 128) {
      *p++ = it.Data[0];
    } else {
      p += plainHead(p, 0x80, 0xB7, it.Data.size());
      std::memcpy(p, it.Data.data(), it.Data.size());
      p += it.Data.size();
    }
    *p++ = static_cast<uint8_t>(0x80 + it.To.size());
    std::memcpy(p, it.To.data(), it.To.size());
    p += it.To.size();
  }
  return out;
}
// One header at p (bounded by end): kind 0 byte, 1 string, 2 list; false on a
// short or non-canonical header or a body past end.
bool plainHeader(const uint8_t*& p, const uint8_t* end, int& kind, size_t& size) {
  if (p >= end) return false;
  uint8_t b = *p;
  if (b < 0x80) {
    kind = 0;
    size = 1;
    return true;
  }
  ++p;
  kind = b < 0xC0 ? 1 : 2;
  uint8_t base = b < 0xC0 ? 0x80 : 0xC0;
  if (b < base + 56) {
    size = b - base;
  } else {
    size_t k = b - base - 55;
    if (static_cast<size_t>(end - p) < k || p[0] == 0) return false;
    size = 0;
    for (size_t i = 0; i < k; ++i) size = (size << 8) | p[i];
    p += k;
    if (size < 56) return false;
  }
  return size <= static_cast<size_t>(end - p);
}
bool plainDecode(const std::vector<uint8_t>& in, std::vector<Item>& out) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  int kind;
  size_t n;
  if (!plainHeader(p, end, kind, n) || kind != 2 || p + n != end) return false;
  while (p < end) {
    if (!plainHeader(p, end, kind, n) || kind != 2) return false;
    const uint8_t* iend = p + n;
    Item& it = out.emplace_back();
    if (!plainHeader(p, iend, kind, n) || kind == 2) return false;
    if (kind == 0) {
      if (*p == 0) return false;
      it.Nonce = *p++;
    } else {
      if (n > 8 || (n > 0 && p[0] == 0) || (n == 1 && p[0] < 128)) return false;
      uint64_t x = 0;
      for (size_t i = 0; i < n; ++i) x = (x << 8) | p[i];
      it.Nonce = x;
      p += n;
    }
    if (!plainHeader(p, iend, kind, n) || kind == 2) return false;
    if (kind == 0) {
      it.Data.assign(1, *p++);
    } else {
      if (n == 1 && p[0] < 128) return false;
      it.Data.assign(p, p + n);
      p += n;
    }
    if (!plainHeader(p, iend, kind, n) || kind != 1 || n != it.To.size()) return false;
    std::memcpy(it.To.data(), p, n);
    p += n;
    if (p != iend) return false;
  }
  return true;
}
}  // namespace

static void BM_PlainEncode(benchmark::State& st) {
  auto v = sample();
  if (plainEncode(v) != *rlp::EncodeToBytes(v)) {
    st.SkipWithError("the plain coder writes other bytes");
    return;
  }
  size_t n = plainEncode(v).size();
  for (auto _ : st) benchmark::DoNotOptimize(plainEncode(v));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_PlainEncode);

static void BM_PlainDecode(benchmark::State& st) {
  auto enc = *rlp::EncodeToBytes(sample());
  std::vector<Item> check;
  if (!plainDecode(enc, check) || check.size() != 1000 || check[999].Data != sample()[999].Data) {
    st.SkipWithError("the plain coder reads other items");
    return;
  }
  for (auto _ : st) {
    std::vector<Item> out;
    benchmark::DoNotOptimize(plainDecode(enc, out));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * enc.size()));
}
BENCHMARK(BM_PlainDecode);

static void BM_Keccak256(benchmark::State& st) {
  std::vector<uint8_t> data(static_cast<size_t>(st.range(0)), 0x5a);
  for (auto _ : st) benchmark::DoNotOptimize(crypto::Keccak256Hash(data));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(1024)->Arg(65536);

static void BM_OpenSSL_SHA3_256(benchmark::State& st) {
  std::vector<uint8_t> data(static_cast<size_t>(st.range(0)), 0x5a);
  uint8_t out[32];
  unsigned len = 0;
  for (auto _ : st) {
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}
BENCHMARK(BM_OpenSSL_SHA3_256)->Arg(32)->Arg(1024)->Arg(65536);
