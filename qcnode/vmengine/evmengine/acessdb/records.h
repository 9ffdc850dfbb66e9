// Records of a block that may be large (its transactions, its logs, its
// function-call logs, the receipts kept beside it), stored among the
// engine's trie nodes, whose keys are hashes too.
//
// LevelDB closes a data block only after the entry that passes its block
// size, so the small entries whose keys sort just before a large value share
// its data block; a block larger than a shard of the block cache is never
// kept there, and every read of one of those entries (a trie node, read at
// every view) unpacks the whole block again. So a value of more than
// recordPieceBytes is stored in pieces of at most that size under
// recordPiecesPrefix + key + the piece's number (4 bytes big-endian), and
// its head, recordPiecesPrefix + key, holds its length (8 bytes big-endian);
// the head is put after every piece, so a head that is read names pieces
// that are all stored. A smaller value stays under the key itself, as every
// record did before: such records, whatever their size, read as they are.
//
// What peers are sent and receive is the whole value, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::acessdb {

inline constexpr size_t recordPieceBytes = 16 * 1024;
inline constexpr std::string_view recordPiecesPrefix = "EvxPieces";

std::vector<uint8_t> recordHeadKey(evm::ethdb::ByteView key);
std::vector<uint8_t> recordPieceKey(evm::ethdb::ByteView key, uint32_t piece);

// Puts value under key into w: whole, and then removes a head of the key;
// or its pieces, its head, and then removes the key's whole entry (a record
// of another size stored before under the key). Until the last step the
// record reads as it was: a write cut short leaves it readable, whole or
// from its pieces. Pieces that a record in pieces left behind when it is
// put again whole stay in place, out of reach (a record under a hash never
// changes). The first failure of w is returned.
Error PutRecord(evm::ethdb::KeyValueWriter& w, evm::ethdb::ByteView key, evm::ethdb::ByteView value);

// The value stored under key, whole or in pieces. A record that is not
// stored fails with the store's failure of a Get of the key (its "not
// found"); a head whose pieces are missing or of the wrong size fails
// naming the record.
Result<std::vector<uint8_t>> GetRecord(evm::ethdb::KeyValueReader& db, evm::ethdb::ByteView key);
// As GetRecord, but a record that is not stored is none; the store's
// failure is returned when it cannot be read.
Result<std::optional<std::vector<uint8_t>>> ReadRecord(evm::ethdb::KeyValueReader& db, evm::ethdb::ByteView key);

}  // namespace qc::vmengine::evmengine::acessdb
