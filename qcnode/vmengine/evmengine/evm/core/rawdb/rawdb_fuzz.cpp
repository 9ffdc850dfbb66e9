// Fuzzes the raw database's transaction lookup: outside bytes as a stored
// lookup entry (a block number, a block hash naming a stored number, or the
// RLP entry of older databases) and as the stored number it may point to
// (the first byte is that number's length). No crash; the answer is the one
// the entry's form gives.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

using namespace qc::vmengine::evmengine::evm;
using namespace qc::vmengine::evmengine::evm::rawdb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t numLen = std::min<size_t>(data[0] % 16, size - 1);
  const Bytes number(data + 1, data + 1 + numLen);
  const Bytes entry(data + 1 + numLen, data + size);
  auto db = ethdb::memorydb::New();
  const Hash tx = common::BytesToHash(Bytes(32, 0xAB));
  if (!entry.empty() && db->Put(txLookupKey(tx), entry)) std::abort();
  if (entry.size() == common::HashLength && db->Put(headerNumberKey(common::BytesToHash(entry)), number)) std::abort();

  const qc::Result<std::optional<uint64_t>> lookup = ReadTxLookupEntry(*db, tx);
  if (!lookup.ok()) std::abort();  // a store in memory does not fail
  const std::optional<uint64_t> got = *lookup;
  if (entry.empty()) {
    if (got) std::abort();
  } else if (entry.size() < common::HashLength) {
    uint64_t n = 0;
    for (uint8_t b : entry) n = n << 8 | b;
    if (got != n) std::abort();
  } else if (entry.size() == common::HashLength) {
    if (got != ReadHeaderNumber(*db, common::BytesToHash(entry))) std::abort();
    if (got.has_value() != (number.size() == 8)) std::abort();
  } else {
    LegacyTxLookupEntry e;
    const bool ok = !rlp::DecodeBytes(entry, &e);
    if (ok ? got != e.BlockIndex : got.has_value()) std::abort();
  }
  return 0;
}
