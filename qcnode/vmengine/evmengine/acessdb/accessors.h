// Block accessors of the engine's EVM key-value database: header numbers,
// bodies and receipts of blocks, and transaction-lookup entries.
//
// Key schema (numbers 8 bytes big-endian, hashes the raw 32 bytes):
//   "H" + block hash                 block height (8 bytes big-endian)
//   "b" + height + block hash        RLP of the block Body
//   "r" + height + block hash        RLP list of storage-form receipts
//   "l" + transaction hash           block height, minimal big-endian bytes
//                                    (empty for height 0)
// Reads of bodies and receipts consult the ancient store first: when its
// "hashes" table holds exactly this block hash at this height, the ancient
// "bodies" / "receipts" entry is the answer. Read errors yield no data.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/ethdb/database.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::acessdb {

using evm::common::Hash;
using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view headerNumberPrefix = "H";
inline constexpr std::string_view blockBodyPrefix = "b";
inline constexpr std::string_view blockReceiptsPrefix = "r";
inline constexpr std::string_view txLookupPrefix = "l";

Bytes headerNumberKey(const Hash& hash);
Bytes blockBodyKey(uint64_t number, const Hash& hash);
Bytes blockReceiptsKey(uint64_t number, const Hash& hash);
Bytes txLookupKey(const Hash& hash);
// The minimal big-endian bytes of a height (empty for 0).
Bytes txLookupValue(uint64_t number);

// The height stored under "H" + hash; none when missing or not 8 bytes.
std::optional<uint64_t> ReadHeaderNumber(evm::ethdb::KeyValueReader& db, const Hash& hash);
std::optional<Bytes> ReadBodyRLP(evm::ethdb::Database& db, const Hash& hash, uint64_t number);
std::optional<vmtypes::Body> ReadBody(evm::ethdb::Database& db, const Hash& hash, uint64_t number);
std::optional<Bytes> ReadReceiptsRLP(evm::ethdb::Database& db, const Hash& hash, uint64_t number);
std::optional<evm::core::types::Receipts> ReadRawReceipts(evm::ethdb::Database& db, const Hash& hash,
                                                          uint64_t number);
// The stored receipts when both receipts and body exist; no field derived.
std::optional<evm::core::types::Receipts> ReadReceipts(evm::ethdb::Database& db, const Hash& hash, uint64_t number,
                                                       const void* chainConfig = nullptr);

// One "l" entry per hash. A failed put is logged and returned; the entries
// put before it stay queued in w.
Error WriteTxLookupEntries(evm::ethdb::KeyValueWriter& w, uint64_t number, const std::vector<Hash>& hashes);
// The "l" entries of every transaction of the block, into the batch that
// carries the block's other entries.
Error WriteTxLookupEntriesByBlock(evm::ethdb::KeyValueWriter& batch, const vmtypes::Block& block);

}  // namespace qc::vmengine::evmengine::acessdb
