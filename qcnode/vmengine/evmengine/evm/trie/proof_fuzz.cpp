// Following keys through untrusted proof stores: a store built from fuzz
// input (nodes filed under the hash of their bytes) either yields a result or
// an error, never a fault.
#include <cstddef>
#include <cstdint>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/proof.h"

using namespace qc::vmengine::evmengine::evm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  trie::ByteView key(data, 32);
  trie::ByteView rest(data + 32, size - 32);
  ethdb::memorydb::Database db;
  qc::vmengine::evmengine::evm::common::Hash root{};
  bool first = true;
  // Chunks: a length byte, then that many node bytes.
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    trie::ByteView blob = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    if (blob.empty()) continue;
    auto h = crypto::Keccak256Hash(blob);
    (void)db.Put(h, blob);
    if (first) root = h;
    first = false;
  }
  auto r = trie::proofToPath(root, nullptr, key, &db, true);
  if (r.ok()) (void)trie::proofToPath(root, r->root, key, &db, false);
  return 0;
}
