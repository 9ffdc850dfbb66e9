// Following keys through untrusted proof stores and checking untrusted range
// proofs: a store built from fuzz input (nodes filed under the hash of their
// bytes) and a range taken from the input either yield a result or an
// error, never a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/proof.h"

using namespace qc::vmengine::evmengine::evm;

namespace {

// A length byte, then that many bytes (cut at the end of the input).
trie::ByteView take(trie::ByteView& in) {
  if (in.empty()) return {};
  size_t n = std::min<size_t>(in[0], in.size() - 1);
  trie::ByteView out = in.subspan(1, n);
  in = in.subspan(1 + n);
  return out;
}

// A two-byte big-endian length, then that many bytes (proof nodes reach
// beyond 255 bytes).
trie::ByteView take2(trie::ByteView& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  size_t n = std::min<size_t>(size_t{in[0]} << 8 | in[1], in.size() - 2);
  trie::ByteView out = in.subspan(2, n);
  in = in.subspan(2 + n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 34) return 0;
  const uint8_t mode = data[0];
  trie::ByteView key(data + 1, 32);
  trie::ByteView rest(data + 33, size - 33);
  // Range pairs first (for the range modes): a count, then key and value chunks.
  std::vector<trie::Bytes> keys, values;
  trie::Bytes lastKey(key.begin(), key.end());
  if (mode & 1) {
    size_t count = rest.empty() ? 0 : std::min<size_t>(rest[0] % 8, rest.size());
    rest = rest.subspan(rest.empty() ? 0 : 1);
    for (size_t i = 0; i < count; ++i) {
      trie::ByteView k = take(rest), v = take(rest);
      keys.emplace_back(k.begin(), k.end());
      values.emplace_back(v.begin(), v.end());
    }
    trie::ByteView lk = take(rest);
    if (!lk.empty()) lastKey.assign(lk.begin(), lk.end());
  }
  ethdb::memorydb::Database db;
  trie::Hash root{};
  bool first = true;
  while (!rest.empty()) {
    trie::ByteView blob = take2(rest);
    if (blob.empty()) continue;
    auto h = crypto::Keccak256Hash(blob);
    (void)db.Put(h, blob);
    if (first) root = h;
    first = false;
  }
  if (mode & 1) {
    // Sorted unique keys reach past the input checks into the proof walk.
    if (mode & 2) {
      std::vector<size_t> order(keys.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
      std::vector<trie::Bytes> ks, vs;
      for (size_t i : order) {
        if (!ks.empty() && ks.back() == keys[i]) continue;
        ks.push_back(keys[i]);
        vs.push_back(values[i].empty() ? trie::Bytes{1} : values[i]);
      }
      keys = std::move(ks);
      values = std::move(vs);
    }
    (void)trie::VerifyRangeProof(root, key, lastKey, keys, values, (mode & 4) ? nullptr : &db);
    return 0;
  }
  auto r = trie::proofToPath(root, nullptr, key, &db, true);
  if (r.ok()) (void)trie::proofToPath(root, r->root, key, &db, false);
  return 0;
}
